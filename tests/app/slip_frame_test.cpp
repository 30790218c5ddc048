/*
 * Checks SLIP framing in both directions. Tables of bytes pin the encoder's output: an end byte
 * C0, the escaped message, its escaped one-byte sum and a closing C0. Decoding goes through a
 * small harness that pushes wire bytes into the FIFO and runs the frame processor after each
 * piece, so that finished frames arrive by callback and are compared whole. The remaining cases
 * probe the limits: the longest message, an overlong run, a full FIFO and the sum check on a
 * decoded frame.
 */
#include "app/slip_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Encode(const Bytes& msg)
{
    // The buffer starts at the largest frame size and is cut to the returned length, so comparing
    // the result with an expected wire checks that length too.
    Bytes out(SLIP_FRAME_BYTES);
    int n = UartFrameEncode(out.data(), int(out.size()), msg.data(), int(msg.size()));
    out.resize(size_t(n));
    return out;
}

struct Decoder {
    Slip_Frame_Info s;
    std::vector<Bytes> frames;
    Decoder() { EXPECT_EQ(0, slip_frame_process_init(&s)); }
    ~Decoder() { slip_frame_process_destroy(&s); }
    // feeds the wire bytes in pieces of step bytes
    void Feed(const Bytes& wire, size_t step)
    {
        // Processing runs after each piece, so a frame or escape pair cut by a piece boundary has
        // to survive in s until the next call. With step 3, seven wire bytes go in as 3, 3 and 1.
        // A step of 0 would never advance off.
        for (size_t off = 0; off < wire.size(); off += step) {
            size_t n = std::min(step, wire.size() - off);
            slip_push_fifo(&s, wire.data() + off, int(n));
            // The frame is copied out of f, so the collected frames do not depend on the decoder's
            // buffer after the callback returns.
            SlipRecFrameProcess(&s, [](const uint8_t* f, int len, void* ctx) {
                static_cast<Decoder*>(ctx)->frames.emplace_back(f, f + len);
            }, this);
        }
    }
};

struct EncodeCase {
    const char* name;
    Bytes msg;
    Bytes wire;
};

// The sum is kept modulo 256: 0A + 64 + 50 = BE goes out as it is, while 0A + 64 + 52 = C0 has to
// become DB DC or it would read as the end of the frame.
const EncodeCase kEncode[] = {
    {"plain", {0x0A, 0x64, 0x50, 0x00}, {0xC0, 0x0A, 0x64, 0x50, 0x00, 0xBE, 0xC0}},
    {"sum_is_end", {0x0A, 0x64, 0x52, 0x00}, {0xC0, 0x0A, 0x64, 0x52, 0x00, 0xDB, 0xDC, 0xC0}},
    {"sum_is_esc", {0x0A, 0x64, 0x6D, 0x00}, {0xC0, 0x0A, 0x64, 0x6D, 0x00, 0xDB, 0xDD, 0xC0}},
    // the sum is taken over the unescaped bytes
    {"end_and_esc_in_body", {0x0A, 0x64, 0xC0, 0xDB}, {0xC0, 0x0A, 0x64, 0xDB, 0xDC, 0xDB, 0xDD, 0x09, 0xC0}},
    {"acknowledgement", {0x01, 0x01}, {0xC0, 0x01, 0x01, 0x02, 0xC0}},
};

TEST(SlipFrame, EncodesMessageWithItsSum)
{
    for (const auto& c : kEncode) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Encode(c.msg), c.wire);
    }
    EXPECT_EQ(0, UartCheckSum(nullptr, 0));
    Bytes none(8);
    EXPECT_EQ(0, SetOneSlipFrame(none.data(), int(none.size()), none.data(), 0));
}

TEST(SlipFrame, WorstCaseOfLongestMessageFitsAFrameBuffer)
{
    // 184 x C0 and 64 x DB sum to C0: every byte of message and sum is escaped
    Bytes msg(184, 0xC0);
    msg.insert(msg.end(), 64, 0xDB);
    ASSERT_EQ(SLIP_MSG_MAX, int(msg.size()));
    ASSERT_EQ(0xC0, UartCheckSum(msg.data(), int(msg.size())));
    Bytes wire = Encode(msg);
    // Two wire bytes for each of the 248 message bytes and for the sum, plus the two ends: 2 * 249
    // + 2 = 500.
    ASSERT_EQ(size_t(SLIP_FRAME_BYTES), wire.size());

    Decoder d;
    d.Feed(wire, wire.size());
    ASSERT_EQ(1u, d.frames.size());
    EXPECT_EQ(int(msg.size()), UartFrameCheck(d.frames[0].data(), int(d.frames[0].size())));
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), d.frames[0].begin()));

    // one more escaped byte no longer fits: nothing is written past the buffer
    msg.push_back(0xC0);
    // The added C0 moves the sum to 80, which needs no escape, so the wire would take 2 * 249 + 1
    // + 2 = 501 bytes.
    Bytes small(SLIP_FRAME_BYTES);
    EXPECT_EQ(0, UartFrameEncode(small.data(), int(small.size()), msg.data(), int(msg.size())));
}

struct DecodeCase {
    const char* name;
    Bytes wire;
    std::vector<Bytes> frames;  // decoded frames (message and sum)
};

// The decoder passes bodies on without judging their sum: 0A 0B and 11 22 count as frames here
// although the last byte does not match. UartFrameCheck does that as a separate step.
const DecodeCase kDecode[] = {
    {"one_frame", {0xC0, 0x0A, 0x64, 0x50, 0x00, 0xBE, 0xC0}, {{0x0A, 0x64, 0x50, 0x00, 0xBE}}},
    {"empty_frame_gives_nothing", {0xC0, 0xC0}, {}},
    {"escapes", {0xC0, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}, {{0xC0, 0xDB}}},
    {"invalid_escape_drops_both_bytes", {0xC0, 0x0A, 0xDB, 0x41, 0x0B, 0xC0}, {{0x0A, 0x0B}}},
    {"escape_at_end_of_frame_dropped", {0xC0, 0x0A, 0xDB, 0xC0}, {{0x0A}}},
    {"frames_share_an_end", {0xC0, 0x01, 0x01, 0x02, 0xC0, 0x05, 0x05, 0xC0}, {{0x01, 0x01, 0x02}, {0x05, 0x05}}},
    {"bytes_before_first_end_form_a_frame", {0x11, 0x22, 0xC0}, {{0x11, 0x22}}},
    {"only_escape_pair_invalid_gives_nothing", {0xC0, 0xDB, 0x41, 0xC0}, {}},
    {"unterminated_frame_is_held", {0xC0, 0x0A, 0x0B}, {}},
};

TEST(SlipFrame, DecodesFramesWhateverTheReadSizes)
{
    for (const auto& c : kDecode) {
        // Step 1 separates the two bytes of every escape pair; the full size delivers the whole
        // wire in one read.
        for (size_t step : {size_t(1), size_t(3), c.wire.size()}) {
            SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
            Decoder d;
            d.Feed(c.wire, step);
            EXPECT_EQ(d.frames, c.frames);
        }
    }
}

TEST(SlipFrame, OverlongRunIsDiscardedAndNextFrameStands)
{
    Decoder d;
    Bytes wire = {0xC0};
    wire.insert(wire.end(), SLIP_FRAME_BYTES + 1, 0x33);
    wire.push_back(0xC0);
    Bytes good = Encode({0x0A, 0x0A, 0x01, 0x00});
    wire.insert(wire.end(), good.begin(), good.end());
    // Pieces of 300 bytes split the run, so the count of collected bytes must carry over from one
    // call to the next for the overflow to be noticed.
    d.Feed(wire, 300);
    ASSERT_EQ(1u, d.frames.size());
    EXPECT_EQ(d.frames[0], (Bytes{0x0A, 0x0A, 0x01, 0x00, 0x15}));

    // exactly SLIP_FRAME_BYTES collected bytes still form a frame
    Decoder e;
    Bytes full = {0xC0};
    full.insert(full.end(), SLIP_FRAME_BYTES, 0x01);
    full.push_back(0xC0);
    e.Feed(full, 300);
    ASSERT_EQ(1u, e.frames.size());
    EXPECT_EQ(size_t(SLIP_FRAME_BYTES), e.frames[0].size());
}

TEST(SlipFrame, FifoNeverOverwritesUnreadBytes)
{
    Decoder d;
    Bytes fill(SLIP_RX_FIFO_BYTES + 10, 0x42);
    // The ring holds one byte fewer than its size. The 11 surplus bytes are refused, and the
    // return value counts only those taken.
    EXPECT_EQ(SLIP_RX_FIFO_BYTES - 1, slip_push_fifo(&d.s, fill.data(), int(fill.size())));
    Bytes out(SLIP_RX_FIFO_BYTES);
    EXPECT_EQ(SLIP_RX_FIFO_BYTES - 1, slip_pop_fifo(&d.s, out.data(), int(out.size())));
    EXPECT_EQ(0, slip_pop_fifo(&d.s, out.data(), int(out.size())));
    // wraps around the end of the ring
    Bytes abc = {1, 2, 3};
    EXPECT_EQ(3, slip_push_fifo(&d.s, abc.data(), 3));
    EXPECT_EQ(3, slip_pop_fifo(&d.s, out.data(), 3));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), abc);
}

struct CheckCase {
    const char* name;
    Bytes frame;
    int result;
};

// A good frame gives the message length without its sum, so 0 is a valid result for a lone 00. FF
// + FF = 1FE is kept as FE.
const CheckCase kCheck[] = {
    {"good", {0x0A, 0x64, 0x50, 0x00, 0xBE}, 4},
    {"bad_sum", {0x0A, 0x64, 0x50, 0x00, 0xBF}, UART_FRAME_BAD_SUM},
    {"sum_only_of_empty_message", {0x00}, 0},
    {"single_nonzero_byte", {0x01}, UART_FRAME_BAD_SUM},
    {"nothing", {}, UART_FRAME_EMPTY},
    {"sum_wraps", {0xFF, 0xFF, 0xFE}, 2},
};

TEST(SlipFrame, FrameCheckComparesLastByteWithSum)
{
    for (const auto& c : kCheck) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, UartFrameCheck(c.frame.data(), int(c.frame.size())));
    }
}

}  // namespace
