// Loading, saving and searching a table of 10,000 rows, the size of a large installation's room
// table; loading and saving beside a plain read/split and write of the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/task_io_server/obj_TableProcess.h"

namespace {

// The searches below rely on this count: they expect row 9999 to be the last, and kRows / 250 rows
// for each gateway.
constexpr int kRows = 10000;

// Builds the file text from the row number alone, so that each search knows its answer. Row 9999
// becomes gateway 249, input 00990099, name Room 09999 and address 9999.
std::string TableText()
{
    std::string s = "[TABLE_KEY_NAME]\r\nkey=,GATEWAY_SN,INPUT,NAME,ADDR,VIRTUAL_DEVICE\r\nmax=,20,20,20,20,20\r\n"
                    "[TABLE_KEY_VALUE]\r\n";
    char line[128];
    for (int i = 0; i < kRows; i++) {
        snprintf(line, sizeof line, "value=,%d,%04d%04d,Room %05d,%d,0\r\n", i % 250, i / 100, i % 100, i, i);
        s += line;
    }
    return s;
}

const std::string& Text()
{
    // Built on the first call and kept, so later loads and file writes share the same bytes.
    static const std::string text = TableText();
    return text;
}

// the table file in a folder of this process, written before each run
std::string WriteFile()
{
    // The memory-backed folder is preferred, since it keeps the speed of a disk out of the
    // figures. The process id in the name keeps parallel runs apart, and the caller removes the
    // file.
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string p = std::string(dir) + "/zaf_table_bench." + std::to_string(getpid()) + ".csv";
    FILE* f = fopen(p.c_str(), "wb");
    fwrite(Text().data(), 1, Text().size(), f);
    fclose(f);
    return p;
}

// Holds one table for the length of a search benchmark, loaded before the timing starts. It owns t
// and must not be copied, or both copies would free the same table.
struct Loaded {
    one_zaf_table* t = load_zaf_table_bytes(Text().data(), Text().size());
    ~Loaded() { free_zaf_table_file_buffer(t); }
};

void BM_LoadFile(benchmark::State& state)
{
    const std::string file = WriteFile();
    const char* path = file.c_str();
    for (auto _ : state) {
        one_zaf_table* t = load_zaf_table_file(path);
        if (!t || t->record_cnt != kRows) state.SkipWithError("load failed");
        free_zaf_table_file_buffer(t);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    unlink(path);
}
BENCHMARK(BM_LoadFile)->Unit(benchmark::kMillisecond);

// The least a loader that keeps records does with the same file: read it, cut it into lines,
// split each at its commas into views, and keep each line's fields as a string of its own.
size_t PlainReadSplit(const char* path, std::vector<std::string>* rows)
{
    // Freeing the strings of the previous pass falls within this function's time, while the vector
    // keeps its capacity.
    rows->clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    std::string bytes(fstat(fd, &st) == 0 ? size_t(st.st_size) : 0, '\0');
    ssize_t n = read(fd, bytes.data(), bytes.size());
    close(fd);
    // Cut to what was really read; a failed read leaves no bytes, and so no rows and a result of
    // 0.
    bytes.resize(n > 0 ? size_t(n) : 0);
    std::string_view views[16];
    size_t fields = 0;
    for (size_t pos = 0; pos < bytes.size();) {
        const char* start = bytes.data() + pos;
        const char* nl = static_cast<const char*>(memchr(start, '\n', bytes.size() - pos));
        size_t len = nl ? size_t(nl - start) : bytes.size() - pos;
        // The extra one steps over the newline. After a last line without a newline, pos ends one
        // past the size, which also stops the loop.
        pos += len + 1;
        std::string_view line(start, len);
        // Section names and the key= and max= lines are passed over. The 7 is the length of
        // "value=,", which PlainWrite puts back.
        if (line.substr(0, 7) != "value=,") continue;
        line.remove_prefix(7);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t n = 0;
        for (size_t f = 0; n < 16;) {
            size_t comma = line.find(',', f);
            // The views point into bytes and are overwritten by the next line; only their number
            // is kept. "249,00990099,Room 09999,9999,0" has four commas and counts as 5 fields,
            // and the last field has no comma to end it.
            views[n++] = line.substr(f, comma == std::string_view::npos ? std::string_view::npos : comma - f);
            if (comma == std::string_view::npos) break;
            f = comma + 1;
        }
        fields += n;
        rows->emplace_back(line);
    }
    return fields;
}

// the same rows written back as a plain program would, with the engine's durable steps: one
// buffer to a temporary file, flushed and renamed over the file
bool PlainWrite(const std::vector<std::string>& rows, const std::string& path)
{
    std::string text = "[TABLE_KEY_NAME]\r\nkey=,GATEWAY_SN,INPUT,NAME,ADDR,VIRTUAL_DEVICE\r\nmax=,20,20,20,20,20\r\n"
                       "[TABLE_KEY_VALUE]\r\n";
    for (const std::string& r : rows) {
        text += "value=,";
        text += r;
        text += "\r\n";
    }
    std::string temp = path + ".temp";
    // The temporary file lies in the same folder as the target, because rename cannot move a file
    // to another file system.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The data is flushed before the rename, so that after a crash the name does not stand for a
    // half-written file.
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
    // close comes first in the expression so that it runs even when the write has failed.
    ok = close(fd) == 0 && ok;
    return ok && rename(temp.c_str(), path.c_str()) == 0;
}

// load and whole-file save by the engine beside the plain read/split and write of the same
// file, interleaved so that both meet the same load
void BM_LoadSaveVersusPlain(benchmark::State& state)
{
    const std::string file = WriteFile();
    const std::string saved = file + ".saved", plain = file + ".plain";
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    double load_s = 0, split_s = 0, save_s = 0, write_s = 0;
    std::vector<std::string> rows;
    for (auto _ : state) {
        auto t0 = Clock::now();
        one_zaf_table* t = load_zaf_table_file(file.c_str());
        auto t1 = Clock::now();
        // Besides its own timing, this step fills the rows that PlainWrite saves below, so it has
        // to come first.
        size_t fields = PlainReadSplit(file.c_str(), &rows);
        auto t2 = Clock::now();
        int rc = save_zaf_table_file_whole(t, saved.c_str(), 0600);
        auto t3 = Clock::now();
        bool ok = PlainWrite(rows, plain);
        auto t4 = Clock::now();
        // The check stands after the last time stamp and costs none of the four steps anything.
        // Five fields in each of 10,000 rows make 50,000.
        if (!t || t->record_cnt != kRows || fields != size_t(kRows) * 5 || rc != ZAF_SAVE_OK || !ok)
            state.SkipWithError("load or save failed");
        free_zaf_table_file_buffer(t);
        load_s += seconds(t0, t1);
        split_s += seconds(t1, t2);
        save_s += seconds(t2, t3);
        write_s += seconds(t3, t4);
    }
    const double n = double(state.iterations());
    state.counters["load_ms"] = 1e3 * load_s / n;
    state.counters["plain_split_ms"] = 1e3 * split_s / n;
    // A ratio of the summed times, not a mean of ratios per pass; above 1 the engine was slower
    // than the plain code.
    state.counters["load_ratio"] = load_s / split_s;
    state.counters["save_ms"] = 1e3 * save_s / n;
    state.counters["plain_write_ms"] = 1e3 * write_s / n;
    state.counters["save_ratio"] = save_s / write_s;
    for (const std::string& f : {file, saved, plain}) unlink(f.c_str());
}
BENCHMARK(BM_LoadSaveVersusPlain)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SearchExactLastRow(benchmark::State& state)
{
    Loaded l;
    for (auto _ : state) {
        // The lower-case key has to find "Room 09999", so this also checks that the search ignores
        // case.
        one_zaf_table* v = search_zaf_table_with_key_value(l.t, "NAME", "room 09999", 1);
        if (!v || v->record_cnt != 1) state.SkipWithError("search failed");
        // A search result goes back through this call, while the table itself is freed by
        // free_zaf_table_file_buffer.
        release_one_zaf_tabl(v);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SearchExactLastRow)->Unit(benchmark::kMicrosecond);

void BM_SearchEqualsGateway(benchmark::State& state)
{
    Loaded l;
    for (auto _ : state) {
        // the rooms behind gateway 17: 40 rows spread over the table
        one_zaf_table* v = search_zaf_table_with_key_value(l.t, "GATEWAY_SN", "17", 1);
        if (!v || v->record_cnt != kRows / 250) state.SkipWithError("search failed");
        release_one_zaf_tabl(v);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SearchEqualsGateway)->Unit(benchmark::kMicrosecond);

void BM_SearchContainsName(benchmark::State& state)
{
    Loaded l;
    for (auto _ : state) {
        // The 0 asks for text within the field. Ten names contain it, Room 09990 to Room 09999.
        one_zaf_table* v = search_zaf_table_with_key_value(l.t, "NAME", "ROOM 0999", 0);
        if (!v || v->record_cnt != 10) state.SkipWithError("search failed");
        release_one_zaf_tabl(v);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SearchContainsName)->Unit(benchmark::kMicrosecond);

void BM_FirstContainingRecord(benchmark::State& state)
{
    Loaded l;
    for (auto _ : state) {
        // Only row 9999 has this input, so the search passes over all the rows before it. The
        // record found is not released here, unlike the tables that the searches return.
        one_zaf_dat* r = get_one_zaf_record(l.t, "INPUT", "00990099", 0);
        if (!r) state.SkipWithError("not found");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_FirstContainingRecord)->Unit(benchmark::kMicrosecond);

void BM_FieldReadByName(benchmark::State& state)
{
    Loaded l;
    int n = 0;
    char dst[32];
    for (auto _ : state) {
        // Set again on each pass because the call receives a pointer to it and may change it.
        int len = 20;
        get_one_table_record_string(l.t, n, "ADDR", dst, &len);
        // 7919 shares no factor with 10,000, so the steps 0, 7919, 5838, 3757 and so on reach
        // every row before one repeats, and neighbouring rows are not read in turn.
        n = (n + 7919) % kRows;
        benchmark::DoNotOptimize(dst);
    }
}
BENCHMARK(BM_FieldReadByName);

}  // namespace
