// Multi-control requests: any payload planned against a fixed account. A start's answer holds
// the four items in at most 128 bytes, its address is dotted IPv4 and its ports are 1-65535.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/task_media_trans/mul_ctrl_sip_acc.h"
#include "app/trace.h"

namespace {
void Silent(const char*, size_t) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Trace_SetSink(Silent);
    if (size > 2000) return 0;
    static MulCtrlPlan p;
    MulCtrlBySipAcc_Plan("gate-0101", "198.51.100.11", data, int(size), &p);
    if (p.action == MULCTRL_NONE) return 0;
    if (p.answer_len < MULCTRL_RSP_HEAD_LEN || p.answer_len > MULCTRL_RSP_HEAD_LEN + MULCTRL_RSP_ITEMS_MAX) abort();
    const int items = p.answer[24] | p.answer[25] << 8;
    if (items != p.answer_len - MULCTRL_RSP_HEAD_LEN) abort();
    if (p.action == MULCTRL_DO_PAUSE) return items == 0 ? 0 : (abort(), 0);
    // four zero-terminated items
    int zeros = 0;
    for (int i = MULCTRL_RSP_HEAD_LEN; i < p.answer_len; i++) zeros += p.answer[i] == 0;
    if (zeros != 4 || p.answer[p.answer_len - 1] != 0) abort();
    struct in_addr a;
    if (memchr(p.video_addr, 0, sizeof p.video_addr) == nullptr || inet_pton(AF_INET, p.video_addr, &a) != 1) abort();
    if (p.video_port < 1 || p.video_port > 65535 || p.audio_port < 1 || p.audio_port > 65535) abort();
    return 0;
}
