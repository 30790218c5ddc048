// The SIP user agent's re-framer and notification handler: any bytes, cut into reads at
// random, over recording hand-offs. Where the reads end must not matter: the handler takes as
// many packages, and skips as many bytes, as one framer fed the whole stream at once.
// Input: two bytes that choose the cuts (and the divert caller's state), then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/obj_Call_Business/caller_state_machine.h"
#include "app/sip/kelpdrome_if.h"
#include "app/trace.h"

namespace {

volatile unsigned touched;
uint32_t g_seed;
int64_t g_now;

void Silent(const char*, size_t) {}

void Touch(const uint8_t* p, int n)
{
    if (n < 0 || n > KELPDROME_DATA_MAX) abort();
    for (int i = 0; i < n; i++) touched = touched + p[i];
}

void Count(const KelpdromePackage& p, void* ctx)
{
    Touch(p.data, p.len);
    ++*static_cast<uint64_t*>(ctx);
}

uint32_t Next()
{
    g_seed = g_seed * 1103515245u + 12345u;
    return g_seed >> 8;
}

const KelpdromeHandoffs kRecording = {
    .repair = [](int mode, int code) { touched = touched + unsigned(mode + code); },
    .register_local = [] { touched = touched + 1; },
    .heart_ack = [] { touched = touched + 2; },
    .net_link_up = [] { return int(g_seed & 1); },
    .sip_link_status = [] { return int(g_seed >> 1 & 3); },
    .divert_state = [] { return g_seed & 4 ? int(CALLER_STATE_ACK) : int(CALLER_STATE_WAITING); },
    .divert_log_index = [] { return int(g_seed % 10000); },
    .divert_video_answered = [] { touched = touched + 3; },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    Trace_SetSink(Silent);
    KelpdromeIf_ResetForTest();
    KelpdromeIf_SetHandoffsForTest(&kRecording);
    KelpdromeIf_SetClockForTest([] { return g_now; });
    g_seed = uint32_t(data[0] | data[1] << 8);
    g_now = 0;
    const uint8_t* b = data + 2;
    const size_t n = size - 2;

    KelpdromeFramer whole;
    KelpdromeFramer_Reset(&whole);
    uint64_t want = 0;
    KelpdromeFramer_Feed(&whole, b, int(n), Count, &want);

    for (size_t at = 0; at < n;) {
        size_t k = 1 + Next() % 200;  // the link hands over 1 to 200 bytes a read
        if (k > n - at) k = n - at;
        kelpdrome_server_socket_recv_data(b + at, int(k));
        g_now += Next() % 7;
        at += k;
    }
    const KelpdromeIfStats st = KelpdromeIf_GetStats();
    if (st.notifications != want || st.bytes_skipped != whole.skipped) abort();
    return 0;
}
