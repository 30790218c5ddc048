// The serial link's receive side: raw line bytes through the SLIP decoder and the frame check,
// in reads of varying size; and every input as a message through encode and decode.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/slip_frame.h"

namespace {

struct Seen {
    int frames = 0;
};

void OnFrame(const uint8_t* frame, int len, void* ctx)
{
    static_cast<Seen*>(ctx)->frames++;
    if (len < 1 || len > SLIP_FRAME_BYTES) abort();
    uint8_t sum = 0;
    int msg = UartFrameCheck(frame, len, &sum);
    if (msg != UART_FRAME_BAD_SUM && msg != len - 1) abort();
    if ((msg == len - 1) != (sum == frame[len - 1])) abort();
    // what was decoded encodes and decodes back to itself
    uint8_t wire[2 * SLIP_FRAME_BYTES + 2];
    int n = SetOneSlipFrame(wire, int(sizeof wire), frame, len);
    if (n < len + 2) abort();
    uint8_t back[SLIP_FRAME_BYTES];
    int m = GetOneSlipFrame(back, int(sizeof back), wire + 1, n - 2);
    if (m != len || memcmp(back, frame, size_t(len)) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    Slip_Frame_Info* s = new Slip_Frame_Info;
    if (slip_frame_process_init(s) != 0) abort();
    // the first byte picks the size of the reads the line is taken in
    size_t step = size_t(data[0] % 64) + 1;
    Seen seen;
    for (size_t off = 1; off < size; off += step) {
        size_t n = size - off < step ? size - off : step;
        slip_push_fifo(s, data + off, int(n));
        SlipRecFrameProcess(s, OnFrame, &seen);
    }
    slip_frame_process_destroy(s);
    delete s;

    // any message up to the longest one frames into a frame buffer and comes back unchanged
    size_t len = size - 1 > size_t(SLIP_MSG_MAX) ? size_t(SLIP_MSG_MAX) : size - 1;
    if (len > 0) {
        uint8_t wire[SLIP_FRAME_BYTES];
        int n = UartFrameEncode(wire, int(sizeof wire), data + 1, int(len));
        if (n <= 0 || wire[0] != SLIP_END || wire[n - 1] != SLIP_END) abort();
        for (int i = 1; i < n - 1; i++)
            if (wire[i] == SLIP_END) abort();
        uint8_t back[SLIP_FRAME_BYTES];
        int m = GetOneSlipFrame(back, int(sizeof back), wire + 1, n - 2);
        if (UartFrameCheck(back, m) != int(len) || memcmp(back, data + 1, len) != 0) abort();
    }
    return 0;
}
