/*
 * Carries messages over the serial link as SLIP frames closed by an 8-bit sum. Received bytes go
 * through slip_push_fifo into a locked ring; SlipRecFrameProcess drains it, cuts the stream at
 * each END, decodes the run and hands it to a callback, with the sum still to be tested by
 * UartFrameCheck. UartFrameEncode adds the sum before framing, while SlipTrsFrameProcess frames
 * tx_in_buf as it stands. The ring functions do nothing until slip_frame_process_init has
 * succeeded.
 */
#include "app/slip_frame.h"

#include <cerrno>
#include <cstring>

#include "app/trace.h"

uint8_t UartCheckSum(const uint8_t* bytes, int length)
{
    uint8_t sum = 0;
    for (int i = 0; i < length; i++) sum = uint8_t(sum + bytes[i]);
    return sum;
}

// Escaping keeps END out of the payload: C0 01 is sent as C0 DB DC 01 C0. On a 0 return dst may
// already hold part of a frame.
int SetOneSlipFrame(uint8_t* dst, int dst_size, const uint8_t* src, int size)
{
    if (!dst || !src || size <= 0) return 0;
    int n = 0;
    auto put = [&](uint8_t b) {
        if (n >= dst_size) return false;
        dst[n++] = b;
        return true;
    };
    if (!put(SLIP_END)) return 0;
    for (int i = 0; i < size; i++) {
        bool ok;
        if (src[i] == SLIP_END)
            ok = put(SLIP_ESC) && put(SLIP_ESC_END);
        else if (src[i] == SLIP_ESC)
            ok = put(SLIP_ESC) && put(SLIP_ESC_ESC);
        else
            ok = put(src[i]);
        if (!ok) return 0;
    }
    if (!put(SLIP_END)) return 0;
    return n;
}

int GetOneSlipFrame(uint8_t* dst, int dst_size, const uint8_t* src, int size)
{
    if (!dst || !src || size <= 0) return 0;
    int n = 0;
    for (int i = 0; i < size; i++) {
        uint8_t b = src[i];
        if (b == SLIP_ESC) {
            if (i + 1 >= size) break;  // an escape with nothing after it ends the frame
            uint8_t e = src[++i];
            if (e == SLIP_ESC_END)
                b = SLIP_END;
            else if (e == SLIP_ESC_ESC)
                b = SLIP_ESC;
            else
                continue;  // an invalid escape drops both bytes
        }
        if (n < dst_size) dst[n++] = b;
    }
    return n;
}

int UartFrameCheck(const uint8_t* frame, int len, uint8_t* computed)
{
    if (!frame || len < 1) return UART_FRAME_EMPTY;
    uint8_t sum = UartCheckSum(frame, len - 1);
    if (computed) *computed = sum;
    // A frame of one byte is an empty message, whose sum is 0: the byte 00 gives length 0, any
    // other value gives UART_FRAME_BAD_SUM.
    return sum == frame[len - 1] ? len - 1 : UART_FRAME_BAD_SUM;
}

int UartFrameEncode(uint8_t* dst, int dst_size, const uint8_t* msg, int len)
{
    // The strict limit leaves room for the sum: at 499 bytes it lands in plain[499], the last
    // element.
    if (!msg || len <= 0 || len >= SLIP_FRAME_BYTES) return 0;
    uint8_t plain[SLIP_FRAME_BYTES];
    memcpy(plain, msg, size_t(len));
    plain[len] = UartCheckSum(msg, len);
    return SetOneSlipFrame(dst, dst_size, plain, len + 1);
}

int slip_frame_process_init(Slip_Frame_Info* s)
{
    if (!s) return -1;
    s->rx_fifo_w = s->rx_fifo_r = 0;
    s->rx_in_cnt = s->rx_out_cnt = s->tx_in_cnt = s->tx_out_cnt = 0;
    s->rx_in_overrun = false;
    s->ready = false;
    if (sem_init(&s->rx_in_sem, 0, 0) != 0) {
        TRACE_E("slip sem init failure!msg:%s\n", strerror(errno));
        return -1;
    }
    // pthread calls return their error code instead of setting errno, hence strerror(rc).
    int rc = pthread_mutex_init(&s->lock, nullptr);
    if (rc != 0) {
        TRACE_E("slip pthread_mutex_init failure!msg:%s\n", strerror(rc));
        sem_destroy(&s->rx_in_sem);
        return -1;
    }
    s->ready = true;
    return 0;
}

void slip_frame_process_destroy(Slip_Frame_Info* s)
{
    if (!s || !s->ready) return;
    sem_destroy(&s->rx_in_sem);
    pthread_mutex_destroy(&s->lock);
    s->ready = false;
}

int slip_push_fifo(Slip_Frame_Info* s, const uint8_t* bytes, int length)
{
    if (!s || !s->ready || !bytes || length <= 0) return 0;
    int stored = 0;
    pthread_mutex_lock(&s->lock);
    while (stored < length) {
        // One slot stays free so that equal indexes can only mean empty; the ring therefore holds
        // at most 2047 bytes.
        int next = (s->rx_fifo_w + 1) % SLIP_RX_FIFO_BYTES;
        if (next == s->rx_fifo_r) break;  // full: unread bytes are never overwritten
        s->rx_fifo[s->rx_fifo_w] = bytes[stored++];
        s->rx_fifo_w = next;
    }
    pthread_mutex_unlock(&s->lock);
    if (stored < length) TRACE_E("slip fifo full: %d received bytes dropped", length - stored);
    if (stored > 0) sem_post(&s->rx_in_sem);
    return stored;
}

int slip_pop_fifo(Slip_Frame_Info* s, uint8_t* bytes, int size)
{
    if (!s || !s->ready || !bytes || size <= 0) return 0;
    int taken = 0;
    pthread_mutex_lock(&s->lock);
    while (taken < size && s->rx_fifo_r != s->rx_fifo_w) {
        bytes[taken++] = s->rx_fifo[s->rx_fifo_r];
        s->rx_fifo_r = (s->rx_fifo_r + 1) % SLIP_RX_FIFO_BYTES;
    }
    pthread_mutex_unlock(&s->lock);
    return taken;
}

int SlipRecFrameProcess(Slip_Frame_Info* s, slip_frame_cb on_frame, void* ctx)
{
    if (!s || !s->ready) return 0;
    // Old posts are cleared before the ring is read. A push that comes later posts again, so its
    // bytes cannot be left behind without a wake-up.
    while (sem_trywait(&s->rx_in_sem) == 0) {
    }
    int frames = 0;
    uint8_t chunk[256];
    int n;
    // The lock is held only while a chunk is copied, so on_frame runs without it and a push can go
    // on meanwhile.
    while ((n = slip_pop_fifo(s, chunk, int(sizeof chunk))) > 0) {
        for (int i = 0; i < n; i++) {
            uint8_t b = chunk[i];
            if (b != SLIP_END) {
                // A run without its END stays in rx_in_buf for the next call, so a frame may
                // arrive in several pieces.
                if (s->rx_in_cnt < SLIP_FRAME_BYTES)
                    s->rx_in_buf[s->rx_in_cnt++] = b;
                else
                    s->rx_in_overrun = true;
                continue;
            }
            if (s->rx_in_overrun) {
                // no frame of the co-processor is this long: the run is line noise, not a frame
                TRACE_E("slip: more than %d bytes between two ENDs, discarded", SLIP_FRAME_BYTES);
                s->rx_in_overrun = false;
                s->rx_in_cnt = 0;
                continue;
            }
            // Between back-to-back frames, C0 closes one and the next C0 finds nothing collected.
            if (s->rx_in_cnt == 0) continue;  // an END that only opens a frame
            s->rx_out_cnt = GetOneSlipFrame(s->rx_out_buf, SLIP_FRAME_BYTES, s->rx_in_buf, s->rx_in_cnt);
            s->rx_in_cnt = 0;
            if (s->rx_out_cnt >= 1) {
                frames++;
                // rx_out_buf is overwritten by the next frame, so the callback must copy whatever
                // it keeps.
                if (on_frame) on_frame(s->rx_out_buf, s->rx_out_cnt, ctx);
            }
        }
    }
    return frames;
}

int SlipTrsFrameProcess(Slip_Frame_Info* s)
{
    if (!s) return 0;
    s->tx_out_cnt = SetOneSlipFrame(s->tx_out_buf, SLIP_FRAME_BYTES, s->tx_in_buf, s->tx_in_cnt);
    return s->tx_out_cnt;
}
