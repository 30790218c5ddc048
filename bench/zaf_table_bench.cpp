// Loading and searching a table of 10,000 rows, the size of a large installation's room table.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/task_io_server/obj_TableProcess.h"

namespace {

constexpr int kRows = 10000;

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
    static const std::string text = TableText();
    return text;
}

// the table file in a folder of this process, written before each run
std::string WriteFile()
{
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string p = std::string(dir) + "/zaf_table_bench." + std::to_string(getpid()) + ".csv";
    FILE* f = fopen(p.c_str(), "wb");
    fwrite(Text().data(), 1, Text().size(), f);
    fclose(f);
    return p;
}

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

void BM_SearchExactLastRow(benchmark::State& state)
{
    Loaded l;
    for (auto _ : state) {
        one_zaf_table* v = search_zaf_table_with_key_value(l.t, "NAME", "room 09999", 1);
        if (!v || v->record_cnt != 1) state.SkipWithError("search failed");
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
        int len = 20;
        get_one_table_record_string(l.t, n, "ADDR", dst, &len);
        n = (n + 7919) % kRows;
        benchmark::DoNotOptimize(dst);
    }
}
BENCHMARK(BM_FieldReadByName);

}  // namespace
