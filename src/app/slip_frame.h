// SLIP framing (RFC 1055) of the serial link to the co-processor, with the 8-bit sum that
// closes every frame. Shared by the unit's link and the co-processor simulator, so both ends
// speak exactly the same framing.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>

constexpr uint8_t SLIP_END = 0xC0;
constexpr uint8_t SLIP_ESC = 0xDB;
constexpr uint8_t SLIP_ESC_END = 0xDC;
constexpr uint8_t SLIP_ESC_ESC = 0xDD;

constexpr int SLIP_RX_FIFO_BYTES = 2048;  // raw received bytes not yet taken apart
constexpr int SLIP_FRAME_BYTES = 500;     // every frame buffer: the worst case of the longest message
// the longest message the unit sends (head, length word, 240 payload bytes): with its sum and every
// byte escaped its frame is exactly SLIP_FRAME_BYTES long
constexpr int SLIP_MSG_MAX = 248;

// the 8-bit sum of the bytes (carries dropped); 0 for length <= 0
uint8_t UartCheckSum(const uint8_t* bytes, int length);

// encodes size bytes as one frame (END, escaped bytes, END) into dst of dst_size bytes;
// the encoded length, 0 for size <= 0 or when the frame would not fit
int SetOneSlipFrame(uint8_t* dst, int dst_size, const uint8_t* src, int size);

// decodes the escaped bytes between two ENDs (without them) into dst of dst_size bytes:
// DB DC -> C0, DB DD -> DB, DB and any other byte -> nothing (both dropped); the decoded
// length (never more than size; bytes past dst_size are dropped)
int GetOneSlipFrame(uint8_t* dst, int dst_size, const uint8_t* src, int size);

// Results of UartFrameCheck
constexpr int UART_FRAME_EMPTY = -1;    // nothing decoded: ignored
constexpr int UART_FRAME_BAD_SUM = -2;  // the last byte is not the sum of the others

// checks a decoded frame (message followed by its sum): the message length (len - 1, may be 0),
// or UART_FRAME_EMPTY / UART_FRAME_BAD_SUM; *computed gets the sum over the message when given
int UartFrameCheck(const uint8_t* frame, int len, uint8_t* computed = nullptr);

// frames a message with its sum: the encoded length into dst, 0 when it does not fit
int UartFrameEncode(uint8_t* dst, int dst_size, const uint8_t* msg, int len);

// SLIP state of one end of the link. The byte ring is shared by the thread that reads the
// device and the one that takes frames apart (the same thread on the unit); the transmit
// buffers belong to the sending thread alone.
typedef struct Slip_Frame_Info_tag {
    int rx_fifo_w;
    int rx_fifo_r;
    uint8_t rx_fifo[SLIP_RX_FIFO_BYTES];
    sem_t rx_in_sem;       // posted when bytes are added, taken when they are processed
    pthread_mutex_t lock;  // guards the byte ring
    int rx_in_cnt;
    uint8_t rx_in_buf[SLIP_FRAME_BYTES];  // escaped bytes of the frame being collected
    bool rx_in_overrun;                    // the frame being collected outgrew rx_in_buf
    int rx_out_cnt;
    uint8_t rx_out_buf[SLIP_FRAME_BYTES];  // the last decoded frame
    int tx_in_cnt;
    uint8_t tx_in_buf[SLIP_FRAME_BYTES];   // message plus sum to send
    int tx_out_cnt;
    uint8_t tx_out_buf[SLIP_FRAME_BYTES];  // the encoded frame
    bool ready;                            // sem and lock exist
} Slip_Frame_Info;

// zeroes the counters and creates rx_in_sem and lock; 0, or -1 when either cannot be made
int slip_frame_process_init(Slip_Frame_Info* s);
// destroys what slip_frame_process_init made (tests and the simulator)
void slip_frame_process_destroy(Slip_Frame_Info* s);

// appends raw received bytes to the byte ring and posts rx_in_sem; the number stored
// (bytes that find no room are dropped with a trace)
int slip_push_fifo(Slip_Frame_Info* s, const uint8_t* bytes, int length);
// takes up to size raw bytes from the byte ring; the number taken
int slip_pop_fifo(Slip_Frame_Info* s, uint8_t* bytes, int size);

// called for each decoded frame of length >= 1 (message and sum, still unchecked)
typedef void (*slip_frame_cb)(const uint8_t* frame, int len, void* ctx);
// takes the byte ring apart until it is empty, calling on_frame for every decoded frame;
// the number of frames handed over
int SlipRecFrameProcess(Slip_Frame_Info* s, slip_frame_cb on_frame, void* ctx);

// encodes tx_in_buf (tx_in_cnt bytes) into tx_out_buf; tx_out_cnt, 0 when it does not fit
int SlipTrsFrameProcess(Slip_Frame_Info* s);
