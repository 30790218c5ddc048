// The co-processor firmware update against a scripted co-processor whose answers the fuzzer
// chooses: for every section and for the checksum it may first send stray answers (short
// ones, other steps, other types) and then answers the step, accepting or refusing it. The
// co-processor keeps the sections it accepted; an update reported as done must have handed it
// every section once, in order, and a checksum that matches what it stored.
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/stm32_fw_update.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "os/os_q.h"

namespace {

[[noreturn]] void Fail(const char* what)
{
    fprintf(stderr, "stm32_fw_update_fuzz: %s\n", what);
    abort();
}

void Quiet(const char*, size_t) {}

struct Coprocessor {
    const uint8_t* script = nullptr;  // the fuzzer's choices, taken one byte at a time
    size_t left = 0;
    std::vector<uint8_t> stored;  // the accepted sections, in order
    int next_section = 0;
    bool in_boot = false;
    bool checksum_ok = false;
    int app_starts = 0;

    uint8_t Take()
    {
        if (!left) return 0;
        left--;
        return *script++;
    }
};
Coprocessor cop;

uint32_t Le(const uint8_t* b, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | b[i];
    return v;
}

void Answer(const uint8_t* msg, uint8_t sub, uint8_t result, int len = UPDATE_RSP_MSG_LEN)
{
    uint8_t a[UPDATE_RSP_MSG_LEN + 8] = {msg[1], STM32_MAIN_OBJ_ID, uint8_t(UPDATE_MSG_TYPE | 0x80), sub, result};
    uint8_t sum = 0;
    for (int i = 0; i < len; i++) sum = uint8_t(sum + a[i]);
    a[len] = sum;  // the link hands the sum byte along
    push_vdp_common_queue(task_io_server.p_syc_buf, a, len + 1);
}

void Stray(const uint8_t* msg, uint8_t sub)
{
    const uint8_t kind = cop.Take();
    switch (kind % 4) {
    case 0: Answer(msg, sub, 0, kind % UPDATE_RSP_MSG_LEN); break;  // too short to carry a result
    case 1: Answer(msg, uint8_t(sub ^ (1 + ((kind >> 4) & 7))), 0); break;  // answers another step
    case 2: {  // another type altogether
        uint8_t other[6] = {msg[1], 10, uint8_t(kind | 0x80), sub, 0, 0};
        push_vdp_common_queue(task_io_server.p_syc_buf, other, sizeof other);
        break;
    }
    default: Answer(msg, uint8_t(sub ^ 3), uint8_t(kind >> 2), UPDATE_RSP_MSG_LEN + kind % 4); break;
    }
}

void OnSend(const uint8_t* msg, int len)
{
    if (len < 4 || msg[0] != STM32_MAIN_OBJ_ID || msg[2] != UPDATE_MSG_TYPE) Fail("a message not for the update");
    const uint8_t sub = msg[3];
    if (sub == UpdateMsg_RebootToBoot) {
        cop.in_boot = true;
        return;
    }
    if (sub == UpdateMsg_RebootToApp) {
        cop.app_starts++;
        return;
    }
    if (!cop.in_boot) Fail("data before the order to boot");
    const uint8_t c = cop.Take();
    for (int i = 0; i < (c & 3); i++) Stray(msg, sub);
    const uint8_t result = (c & 0x0C) == 0x0C ? uint8_t(1 + (c >> 4)) : 0;  // refuses a quarter
    if (sub == UpdateMsg_WriteOneSection) {
        if (len != UPDATE_MSG_LEN) Fail("a section message of another length");
        const int num = int(Le(msg + 4, 2)), dlen = int(Le(msg + 6, 2));
        if (dlen == 0 || dlen > UPDATE_SECTION_BYTES || dlen % 4) Fail("a section length");
        if (num != cop.next_section) Fail("a section out of order");
        if (result == 0) {
            cop.stored.insert(cop.stored.end(), msg + 8, msg + 8 + dlen);
            cop.next_section++;
        }
    } else if (sub == UpdateMsg_Checksum) {
        if (len != UPDATE_CHK_MSG_LEN) Fail("a checksum message of another length");
        uint32_t sum = 0;
        for (size_t i = 0; i + 4 <= cop.stored.size(); i += 4) sum += Le(&cop.stored[i], 4);
        cop.checksum_ok = Le(msg + 4, 4) == cop.stored.size() && Le(msg + 8, 4) == sum;
        if (result == 0 && !cop.checksum_ok) Fail("a checksum that does not match what was stored");
    } else {
        Fail("an unknown step");
    }
    Answer(msg, sub, result);
}

void SetUpOnce()
{
    static bool done = false;
    if (done) return;
    done = true;
    Trace_SetSink(Quiet);
    Variant_Select(ProgramKind::Station);
    TaskTable_CreateQueues();
    // this thread stands for the parameter server's: the update waits on that task's replies
    task_io_server.task_pid.store(pthread_self());
    VdpUart_SetSendHookForTest(OnSend);
    Stm32FwUpdate_SetBootPauseForTest(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SetUpOnce();
    if (size < 2 || size > 2048) return 0;
    const size_t image_len = size_t(data[0] | (data[1] & 0x03) << 8);  // up to 8 sections and a bit
    std::vector<uint8_t> image(image_len);
    for (size_t i = 0; i < image_len; i++) image[i] = uint8_t(i * 7 + data[0]);
    // the image read from memory: nothing is written to disk
    FILE* f = image_len ? fmemopen(image.data(), image_len, "rb") : fopen("/dev/null", "rb");
    if (!f) return 0;
    cop = Coprocessor{};
    cop.script = data + 2;
    cop.left = size - 2;
    const int rc = Stm32FwUpdate(f);
    fclose(f);
    if (rc == 0) {
        std::vector<uint8_t> padded = image;
        while (padded.size() % 4) padded.push_back(0xFF);
        if (cop.stored != padded) Fail("reported done without the whole image stored once, in order");
        if (!cop.checksum_ok) Fail("reported done without a matching checksum");
        if (cop.app_starts != 2) Fail("reported done without the order to start the application");
    } else if (cop.app_starts) {
        Fail("a failed update started the application");
    }
    // nothing of this run is left for the next one
    uint8_t* m = nullptr;
    while (task_io_server.p_syc_buf->embosQ.MsgCnt > 0 && pop_vdp_common_queue(task_io_server.p_syc_buf, &m, 1) > 0)
        purge_vdp_common_queue(task_io_server.p_syc_buf);
    return 0;
}
