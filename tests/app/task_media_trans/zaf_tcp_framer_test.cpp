// ctest: tsan
// The media proxy's control stream: the length of each command, and the framer that takes whole
// messages out of reads cut anywhere.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/task_media_trans/task_ZafMediaTrans.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds control messages byte by byte and holds three things to them: the length function against
// tables of messages and expected results, the framer against streams cut at chosen offsets, and
// the register packer against fixed byte positions. Msg writes a 6-byte head, made of the command,
// two zero bytes and the type, low byte first, and puts the data behind it. The framer tests copy
// each read into the framer's own buffer, let it hand whole messages to a callback that collects
// them, then compare that list and the framer's counters.
Bytes Msg(uint16_t cmd, uint16_t type, Bytes data = {})
{
    data.insert(data.begin(), {uint8_t(cmd), uint8_t(cmd >> 8), 0, 0, uint8_t(type), uint8_t(type >> 8)});
    return data;
}
// The top byte goes through uint32_t so that a negative count is shifted as plain bits: -2 gives
// fe ff ff ff.
Bytes Le32(int32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(uint32_t(v) >> 24)}; }
Bytes Le16(int16_t v) { return {uint8_t(v), uint8_t(uint16_t(v) >> 8)}; }
Bytes Cat(std::vector<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// resize also shortens, so n must be at least the size of b for the head and count to survive. The
// filler is not '#', which would end a text message early.
Bytes Pad(Bytes b, size_t n)
{
    b.resize(n, 'x');
    return b;
}

TEST(ZafTcpLength, EachCommandByItsTable)
{
    // The text types run up to and including '#': at data position 5 the length is 6 + 5 + 1 = 12.
    const Bytes hash_at_0 = {'#'}, hash_at_5 = {'a', 'b', 'c', 'd', 'e', '#'};
    const struct {
        const char* name;
        Bytes msg;
        // The whole length with the head, or a ZAF_TCP_LEN code. A count is added to the bytes
        // before it, so 20 in type 5 of 0x1010 gives 6 + 4 + 20 = 30. The count 0x7FFFFFFF comes
        // back unchanged, because adding those 10 bytes would overflow an int.
        int len;
    } cases[] = {
        {"1000", Msg(0x1000, 0), 52},
        {"1001", Msg(0x1001, 0), 58},
        {"1002", Msg(0x1002, 0), 84},
        {"1003", Msg(0x1003, 0), 90},
        {"1010_unlock", Msg(0x1010, 1), 8},
        {"1010_t2_hash_first", Msg(0x1010, 2, hash_at_0), 7},
        {"1010_t4_hash_at_5", Msg(0x1010, 4, hash_at_5), 12},
        {"1010_t3_no_hash", Pad(Msg(0x1010, 3), 26), 26},
        {"1010_t5_count", Msg(0x1010, 5, Le32(20)), 30},
        {"1010_t5_count_0", Msg(0x1010, 5, Le32(0)), 10},
        {"1010_t6_negative", Msg(0x1010, 6, Le32(-100)), ZAF_TCP_LEN_BAD_COUNT},
        {"1010_t5_minus_1", Msg(0x1010, 5, Le32(-1)), ZAF_TCP_LEN_BAD_COUNT},
        {"1010_t5_huge", Msg(0x1010, 5, Le32(0x7FFFFFFF)), 0x7FFFFFFF},
        {"1010_type_0_unknown", Msg(0x1010, 0), 0},
        {"1011_answer", Msg(0x1011, 1), 10},
        {"1011_t2_hash_first", Msg(0x1011, 2, hash_at_0), 9},
        {"1011_t2_no_hash", Pad(Msg(0x1011, 2), 26), 28},
        {"1011_t6_count", Msg(0x1011, 6, Cat({Le16(0), Le32(4)})), 16},
        {"1011_t5_minus_2", Msg(0x1011, 5, Cat({Le16(0), Le32(-2)})), ZAF_TCP_LEN_BAD_COUNT},
        {"1020", Msg(0x1020, 0, Cat({Le16(0), Le16(3)})), 13},
        {"1023_negative", Msg(0x1023, 0, Cat({Le16(0), Le16(-20)})), ZAF_TCP_LEN_BAD_COUNT},
        {"1023_minus_1", Bytes{0x23, 0x10, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, ZAF_TCP_LEN_BAD_COUNT},
        {"1022", Msg(0x1022, 0), 8},
        {"1031", Msg(0x1031, 0, Le16(7)), 16},
        {"1030_minus_2", Msg(0x1030, 0, Le16(-2)), ZAF_TCP_LEN_BAD_COUNT},
        {"2000", Msg(0x2000, 1), 8},
        {"4000", Msg(0x4000, 3), 14},
        {"4001", Msg(0x4001, 4), 16},
        {"unknown", Msg(0x7777, 1), ZAF_TCP_LEN_UNKNOWN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetZafTcpCtrlCmdDataLen(c.msg.data(), int(c.msg.size())), c.len) << c.name;
}

TEST(ZafTcpLength, MoreBytesNeededToTell)
{
    // Each message stops short of what its length rests on: half a type field, a cut count, or
    // text still without its '#'. The framer has to wait for more here, whereas a bad count is
    // dropped.
    const struct {
        const char* name;
        Bytes msg;
    } cases[] = {
        {"head_only_5", Bytes{0x10, 0x10, 0, 0, 5}},
        {"1010_t2_hash_not_yet", Msg(0x1010, 2, {'a', 'b'})},
        {"1010_t5_count_cut", Msg(0x1010, 5, {1, 0})},
        {"1011_t5_count_cut", Msg(0x1011, 5, {0, 0, 1})},
        {"1020_count_cut", Msg(0x1020, 0, {0, 0, 1})},
        {"1030_count_cut", Msg(0x1030, 0, {1})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetZafTcpCtrlCmdDataLen(c.msg.data(), int(c.msg.size())), ZAF_TCP_LEN_MORE) << c.name;
}

class Framer : public ::testing::Test {
protected:
    // Tests call this again for an empty buffer and zeroed counters; out is left alone and has to
    // be cleared separately.
    void SetUp() override
    {
        memset(&f, 0, sizeof f);
        ZafTcpFramer_Reset(&f);
    }
    // feeds the stream in reads cut at the offsets
    void Feed(const Bytes& s, std::vector<size_t> cuts = {})
    {
        // The stream's end is the last cut, so without cuts all of it is one read. Cuts must not
        // decrease: end - from is unsigned and would wrap to a huge size that fails the room
        // check.
        cuts.push_back(s.size());
        size_t from = 0;
        for (size_t end : cuts) {
            ASSERT_LE(end - from, size_t(ZafTcpFramer_Room(&f)));
            // New bytes go behind the f.len bytes already waiting; the framer updates f.len
            // itself.
            memcpy(f.buf + f.len, s.data() + from, end - from);
            ZafTcpFramer_Feed(&f, int(end - from), Take, this);
            from = end;
        }
    }
    // ctx must be the fixture. The bytes are copied, so out stays valid whatever happens to the
    // framer's buffer later.
    static void Take(const uint8_t* m, int len, void* ctx)
    {
        static_cast<Framer*>(ctx)->out.emplace_back(m, m + len);
    }
    ZafTcpFramer f;
    std::vector<Bytes> out;
};

TEST_F(Framer, MessagesOfOneReadAndAcrossReadsComeOutOnceEach)
{
    const Bytes key = Msg(0x2000, 1, {0, 0}), unlock = Msg(0x1010, 1, Le16(2)), chan = Msg(0x4000, 3, Bytes(8, 1));
    const Bytes s = Cat({key, unlock, chan});
    // every cut of the stream into two reads, and one byte a read
    for (size_t cut = 0; cut <= s.size(); cut++) {
        // The framer is not reset between rounds, so bytes left over from one cut would spoil the
        // next. The stream has 8 + 8 + 14 = 30 bytes, and the cuts at 0 and 30 add an empty read.
        out.clear();
        Feed(s, {cut});
        EXPECT_EQ(out, (std::vector<Bytes>{key, unlock, chan})) << "cut at " << cut;
        EXPECT_EQ(f.len, 0);
    }
    out.clear();
    std::vector<size_t> each;
    for (size_t i = 1; i < s.size(); i++) each.push_back(i);
    Feed(s, each);
    EXPECT_EQ(out, (std::vector<Bytes>{key, unlock, chan}));
}

TEST_F(Framer, ABadHeadIsDroppedAndTheMessageBehindItStillComesOutWhereverTheReadsEnd)
{
    const Bytes key = Msg(0x2000, 1, {0, 0});
    const struct {
        const char* name;
        Bytes bad;
    } cases[] = {
        // counts that would end the message before its own count field
        {"1023_minus_1", Bytes{0x23, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff}},
        {"1030_minus_2", Msg(0x1030, 0, Le16(-2))},
        {"1031_minus_3", Cat({Msg(0x1031, 0, Le16(-3)), {'x'}})},
        {"1010_t5_minus_1", Msg(0x1010, 5, Le32(-1))},
        {"1010_t6_minus_4", Cat({Msg(0x1010, 6, Le32(-4)), {1, 2}})},
        {"1011_t5_minus_2", Msg(0x1011, 5, Cat({Le16(0), Le32(-2)}))},
        {"1011_t6_minus_12", Msg(0x1011, 6, Cat({Le16(0), Le32(-12)}))},
        {"count_5000", Msg(0x1010, 5, Le32(5000))},
        {"unknown_command", Msg(0x0BAD, 1, {0, 0})},
        // inside what follows a bad head, a known command without the head's zero field starts
        // nothing: no unlock comes of it
        {"unlock_lookalike_behind", Cat({Msg(0x0BAD, 1), {0x10, 0x10, 0x07, 0x00, 0x01, 0x00, 0x02, 0x00}})},
    };
    for (const auto& c : cases) {
        const Bytes s = Cat({c.bad, key});
        // the key-frame request in the same read, or in any later one
        for (size_t cut = 0; cut <= s.size(); cut++) {
            SetUp();
            out.clear();
            Feed(s, {cut});
            EXPECT_EQ(out, std::vector<Bytes>{key}) << c.name << ", cut at " << cut;
            EXPECT_EQ(f.len, 0) << c.name;
            // A run of bad bytes is one drop however long it is, while skipped counts its bytes:
            // the lookalike case gives 1 and 6 + 8 = 14.
            EXPECT_EQ(f.dropped, 1u) << c.name;
            EXPECT_EQ(f.skipped, c.bad.size()) << c.name;
        }
        // framing goes on as before
        Feed(Cat({key, key}));
        // The first key is still in out from the last cut, so two more make three.
        EXPECT_EQ(out, (std::vector<Bytes>{key, key, key})) << c.name;
        EXPECT_EQ(f.dropped, 1u) << c.name;
    }
    // the search runs over noise of any length, and counts it once
    SetUp();
    out.clear();
    Bytes noise(700);
    // Neighbouring bytes differ by 7, so two zero bytes never stand side by side and no place in
    // the noise can pass for a head.
    for (size_t i = 0; i < noise.size(); i++) noise[i] = uint8_t(0x9D + i * 7);
    Feed(Cat({noise, key}), {100, 400, 650});
    EXPECT_EQ(out, std::vector<Bytes>{key});
    EXPECT_EQ(f.dropped, 1u);
    EXPECT_EQ(f.skipped, noise.size());
}

TEST_F(Framer, AWholeMessageOver256BytesIsConsumedUnqueued)
{
    // 6 + 4 + 290 = 300 bytes; the cut at 299 lets the last one arrive together with the key
    // message.
    const Bytes big = Pad(Msg(0x1010, 5, Le32(290)), 300), key = Msg(0x2000, 1, {0, 0});
    Feed(Cat({big, key}), {100, 299});
    EXPECT_EQ(out, std::vector<Bytes>{key});
    EXPECT_EQ(f.oversize, 1u);
    EXPECT_EQ(f.dropped, 0u);
    // a message of the largest size the buffer holds still passes through whole
    const Bytes full = Pad(Msg(0x1010, 5, Le32(1190)), 1200);
    out.clear();
    // The cut lets the 1200 bytes fill the buffer alone; the key follows once there is room again.
    Feed(Cat({full, key}), {1200});
    EXPECT_EQ(out, std::vector<Bytes>{key});
}

TEST(ZafRegister, PackCutsEachTextToItsField)
{
    uint8_t r[MEDIA_REG_REQ_LEN];
    ZafMediaRegister_Pack("acct-1", "p123456789abcdefghij", "sip:1002", r);
    EXPECT_EQ(r[0] | r[1] << 8, 0x1002);
    EXPECT_EQ(r[2] | r[3], 0);
    EXPECT_STREQ(reinterpret_cast<char*>(r + 4), "acct-1");
    // The field is bytes 36 to 51 with the last kept for the ending zero, so 15 of the 20
    // characters fit.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r + 36)), "p123456789abcde");
    EXPECT_EQ(r[51], 0);
    EXPECT_STREQ(reinterpret_cast<char*>(r + 52), "sip:1002");
    EXPECT_EQ(r[83], 0);
}

}  // namespace
