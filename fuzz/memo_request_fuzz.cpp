// The memo task's handler of the co-processor's requests: any type, sub-request and data, on a
// unit root with a few memos in one room; the recorder, player, server and OSD answer at once.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/memo/memo_storage.h"
#include "app/memo/task_memo.h"
#include "fuzz_unit_root.h"

namespace {

// Drives memo_mesg_data_process with one request per input, over a table of stubs that is put in
// place once. The stubs return fixed results at once, and those given a callback drop it, so no
// end of a recording or playback is reported through them. The three memo files are written again
// before each request, whatever an earlier one did to them.
int Ok0() { return 0; }
int Started(const char*, const char*, int, void (*)(void)) { return 0; }
int Armed(const char*, const char*, void (*)(int)) { return 0; }
int Playing(const char*, int* seconds, void (*)(void))
{
    *seconds = 10;
    return 0;
}
int Shown(const char*) { return 0; }
int Served(int, int) { return 0; }
int Format() { return 1; }
void Text(int, int, const char*) {}
void Clear(int, int, int, int) {}
void NoWait(int) {}
int64_t Mono()
{
    // Static, so the clock runs on across inputs: readings are 1000, 2000, 3000, and elapsed time
    // grows without real waiting.
    static int64_t t = 0;
    return t += 1000;
}
time_t Wall() { return 1637597764; }

const MemoEnv kEnv = {
    .record_start = Started,
    .record_end = Ok0,
    .capture_start = Armed,
    .capture_stop = Ok0,
    .playback_start = Playing,
    .playback_pause = Ok0,
    .playback_continue = Ok0,
    .playback_close = Ok0,
    .jpeg_show = Shown,
    .jpeg_stop = Ok0,
    .server_start = Served,
    .server_stop = Ok0,
    .remote_link = Ok0,
    .date_format = Format,
    .osd_text = Text,
    .osd_clear = Clear,
    .wait_ms = NoWait,
    .mono_ms = Mono,
    .wall = Wall,
};

void Memos()
{
    create_multi_dir("/mnt/nand1-2/photo/0101/x");
    const char* names[] = {"211120_080000.jpg", "211121_090000.jpg", "211122_171604.jpg"};
    for (const char* n : names) {
        const std::string path = std::string("/mnt/nand1-2/photo/0101/") + n;
        FuzzUnitRoot_Write(path.c_str(), "memo", 4);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        FuzzUnitRoot_SetUp("memo_request_fuzz");
        MemoTask_SetEnvForTest(&kEnv);
        return true;
    }();
    (void)once;
    Memos();
    std::vector<uint8_t> msg(data, data + size);
    // The handler's length counts this byte too, so an empty input still arrives as a message of
    // one byte.
    msg.push_back(0);  // the trailing sum byte
    memo_mesg_data_process(msg.data(), int(msg.size()));
    return 0;
}
