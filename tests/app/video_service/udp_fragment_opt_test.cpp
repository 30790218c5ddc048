// ctest: tsan
#include "app/video_service/udp_fragment_opt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks both ends of sending a video frame in UDP pieces: the sender that cuts it into at most
// 1200 bytes behind a 26-byte head, and the receive store that puts the pieces together. Datagram,
// PieceOf and FrameBytes make the input, and Offer hands it to the store. A finished frame gives
// one wake-up, which ReleaseSemaphore_Timed waits for, and Take then picks the frame, copies it
// and returns its node. The store and the sender's frame counter live outside the test objects, so
// the fixture builds and clears the store and the sender tests reset the counter.
struct Piece {
    uint16_t type = MEDIA_TYPE_VIDEO;
    uint16_t frame_no = 7;
    // Three full pieces of 1200 bytes, so an unchanged Piece is a valid first piece of frame 7.
    uint32_t framelen = 3600;
    uint16_t total = 3;
    // Pieces count from 1 up to total; 0 is refused.
    uint16_t cur = 1;
    // The nominal piece size, from which the store works out where a piece belongs. It is kept
    // apart from the payload's real size so that a test can make the two disagree.
    uint16_t packlen = 1200;
    std::vector<uint8_t> payload = std::vector<uint8_t>(1200, 0xAB);
};

std::vector<uint8_t> Datagram(const Piece& p)
{
    AVPackHead h{};
    h.DataType = p.type;
    h.FrameNo = p.frame_no;
    h.Timestamp = 40;
    h.Framelen = p.framelen;
    h.TotalPackage = p.total;
    h.CurrPackage = p.cur;
    // Taken from the payload itself, so the head and the bytes behind it agree until a test cuts
    // the datagram short.
    h.Datalen = uint16_t(p.payload.size());
    h.PackLen = p.packlen;
    std::vector<uint8_t> d(MEDIA_HEAD_LEN + p.payload.size());
    EXPECT_EQ(MediaHead_Pack(h, d.data(), d.size()), 26);
    // An empty vector may give a null pointer, which memcpy must not get even for a length of 0.
    if (!p.payload.empty()) memcpy(d.data() + MEDIA_HEAD_LEN, p.payload.data(), p.payload.size());
    return d;
}

int Offer(const std::vector<uint8_t>& d) { return CVideoPackProcessor_ProcPack(d.data(), int(d.size())); }

// the frame's bytes: byte i is a function of frame number and position
std::vector<uint8_t> FrameBytes(uint16_t frame_no, size_t len)
{
    std::vector<uint8_t> f(len);
    // A piece put in the wrong place shows up: 1200 bytes further on, the pattern differs by 1200
    // * 31 mod 256 = 80. The frame number shifts it as well, so bytes of two neighbouring frames
    // can't be mistaken for each other.
    for (size_t i = 0; i < len; i++) f[i] = uint8_t(i * 31 + frame_no);
    return f;
}

// the piece cur (1-based) of a frame cut into 1200-byte pieces
std::vector<uint8_t> PieceOf(uint16_t frame_no, const std::vector<uint8_t>& frame, uint16_t cur)
{
    Piece p;
    p.frame_no = frame_no;
    p.framelen = uint32_t(frame.size());
    // Rounds up: 2400 bytes give 3599 / 1200 = 2 pieces, 2401 give 3600 / 1200 = 3.
    p.total = uint16_t((frame.size() + 1199) / 1200);
    p.cur = cur;
    size_t off = size_t(cur - 1) * 1200;
    // The last piece takes only what is left. For 3000 bytes, piece 3 runs from 2400 to 3000 and
    // has 600 bytes. cur must not be 0, or the offset would wrap.
    p.payload.assign(frame.begin() + long(off), frame.begin() + long(std::min(frame.size(), off + 1200)));
    return Datagram(p);
}

// takes the next complete frame: its bytes, or empty when there is none
std::vector<uint8_t> Take(uint16_t* frame_no = nullptr)
{
    // The lock is held from the pick to the return, so the receiving side can't change the node
    // while it is being read. The bytes are copied out before the node goes back, because it can
    // then be filled with another frame.
    CVideoPackProcessor_LockNode();
    AVPackNode* n = CVideoPackProcessor_PickPack();
    std::vector<uint8_t> out;
    if (n) {
        out.assign(n->pack.Buffer, n->pack.Buffer + n->pack.Len);
        if (frame_no) *frame_no = n->pack.FrameNo;
        CVideoPackProcessor_ReturnNode(n);
    }
    CVideoPackProcessor_UnLockNode();
    return out;
}

// Gives each test a freshly built store with ten free nodes and takes it down afterwards, so no
// frame or wake-up is carried into the next test.
class PackStore : public ::testing::Test {
protected:
    void SetUp() override { CVideoPackProcessor_InitNode(); }
    void TearDown() override { CVideoPackProcessor_ClearNode(); }
};

}  // namespace

// ---- the head and the sender ----

TEST(MediaHead, PacksEveryFieldLittleEndianBehindTheMagic)
{
    // The values have different bytes in their high and low halves, so a swapped byte order shows:
    // 0x8001 must appear as 01 80, and 1200 = 0x04B0 as B0 04.
    AVPackHead h{0x8001, 0x1234, 0x01020304, 0x000A0B0C, 0x0203, 0x0102, 0x04B0, 1200};
    uint8_t b[26];
    ASSERT_EQ(MediaHead_Pack(h, b, sizeof b), 26);
    const uint8_t want[26] = {'S', 'W', 'I', 'T', 'C', 'H', 0x01, 0x80, 0x34, 0x12, 0x04, 0x03, 0x02,
                              0x01, 0x0C, 0x0B, 0x0A, 0x00, 0x03, 0x02, 0x02, 0x01, 0xB0, 0x04, 0xB0, 0x04};
    EXPECT_EQ(0, memcmp(b, want, 26));
    AVPackHead back{};
    ASSERT_EQ(MediaHead_Unpack(b, 26, &back), 0);
    // back starts as zeros and no field of h is zero, so a field that Unpack forgot would differ
    // here.
    EXPECT_EQ(0, memcmp(&back, &h, sizeof h));
    // One byte less than the head needs is refused in both directions.
    EXPECT_EQ(MediaHead_Pack(h, b, 25), -1);
    EXPECT_EQ(MediaHead_Unpack(b, 25, &back), -1);
}

struct CutCase {
    const char* name;
    uint32_t len;
    std::vector<int> pieces;
};

TEST(FragmentSender, CutsFramesIntoPiecesOfAtMost1200)
{
    const CutCase cases[] = {
        {"exactly_1200_is_one_piece", 1200, {1200}},
        {"1201_is_1200_and_1", 1201, {1200, 1}},
        {"2500_is_1200_1200_100", 2500, {1200, 1200, 100}},
        {"small", 90, {90}},
    };
    // Sets the frame counter back, so that the first frame started below has number 1.
    UdpFragmentSend_ResetForTest();
    udp_fragment_t d;
    init_send_fragment_head(&d);
    uint16_t expect_no = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> frame = FrameBytes(expect_no, c.len);
        // Starting a frame moves the frame number on and sets the piece count. Then each round
        // pulls one piece into d.bytes and prepares the next; a result of 1 from the latter means
        // the frame is done.
        start_send_fragment_head(&d, c.len);
        std::vector<uint8_t> rebuilt;
        std::vector<int> got;
        // Keeps a sender that never reports the end from hanging the test; the list of sizes would
        // then be wrong.
        for (int guard = 0; guard < 10; guard++) {
            // The start of the frame is passed every time: the descriptor itself remembers how far
            // it has got.
            int n = pull_send_fragment_data(&d, frame.data());
            AVPackHead h{};
            ASSERT_EQ(MediaHead_Unpack(d.bytes, sizeof d.bytes, &h), 0);
            EXPECT_EQ(h.DataType, MEDIA_TYPE_VIDEO);
            EXPECT_EQ(h.FrameNo, expect_no);
            EXPECT_EQ(h.Framelen, c.len);
            EXPECT_EQ(h.TotalPackage, c.pieces.size());
            EXPECT_EQ(h.CurrPackage, got.size() + 1);
            // The nominal size stays at 1200 even for a short last piece, as the receiver
            // multiplies it to find the offset. For 1201 bytes the second piece has PackLen 1200
            // and Datalen 1.
            EXPECT_EQ(h.PackLen, 1200);
            EXPECT_EQ(h.Datalen, n);
            EXPECT_LT(h.Timestamp, 60000u);
            got.push_back(n);
            rebuilt.insert(rebuilt.end(), d.bytes + 26, d.bytes + 26 + n);
            if (prepare_for_next_fragment(&d) == 1) break;
        }
        EXPECT_EQ(got, c.pieces);
        EXPECT_EQ(rebuilt, frame);
        expect_no++;
    }
}

TEST(FragmentSender, FrameNumberWrapsFrom65535To0)
{
    UdpFragmentSend_ResetForTest();
    udp_fragment_t d;
    init_send_fragment_head(&d);
    AVPackHead h{};
    for (int i = 1; i <= 65537; i++) {
        // The head is already written by the start, so no piece has to be pulled to read the
        // number.
        start_send_fragment_head(&d, 10);
        if (i >= 65535) {
            MediaHead_Unpack(d.bytes, sizeof d.bytes, &h);
            EXPECT_EQ(h.FrameNo, uint16_t(i)) << i;  // 65535, 0, 1
        }
    }
}

// ---- the receive store ----

TEST_F(PackStore, RefusesForeignAndMalformedDatagrams)
{
    struct RefuseCase {
        const char* name;
        std::vector<uint8_t> dgram;
        int result;
    };
    // Builds a valid piece and lets the case change what it is about, so a refusal can be put down
    // to that change.
    auto with = [](auto change) {
        Piece p;
        change(p);
        return Datagram(p);
    };
    std::vector<uint8_t> switch_off = Datagram(Piece{});
    switch_off[3] = 'c';  // "SWIcCH"
    std::vector<uint8_t> last_off = Datagram(Piece{});
    last_off[5] = 'X';
    std::vector<uint8_t> valid = Datagram(Piece{});
    std::vector<uint8_t> head_only(valid.begin(), valid.begin() + 26);
    // The head still speaks of 1200 bytes although only one follows. A result of 0 doesn't say
    // that bytes were stored: this is piece 1 of frame 7, which the first case has already
    // delivered.
    std::vector<uint8_t> head_and_one(valid.begin(), valid.begin() + 27);
    // The limits are tried on both sides: 200 pieces and 240,000 bytes (200 * 1200) pass, one more
    // of either is refused. The accepted limit cases use frames 8 and 9, because frame 7 already
    // has a node with other totals.
    const RefuseCase cases[] = {
        {"valid", valid, 0},
        {"one_letter_off_in_SWITCH", switch_off, -1},
        {"last_letter_off", last_off, -1},
        {"26_bytes", head_only, -1},
        {"25_bytes", std::vector<uint8_t>(valid.begin(), valid.begin() + 25), -1},
        {"27_bytes_taken", head_and_one, 0},
        {"audio_type", with([](Piece& p) { p.type = MEDIA_TYPE_AUDIO; }), -1},
        {"curr_package_0", with([](Piece& p) { p.cur = 0; }), -1},
        {"curr_above_total", with([](Piece& p) { p.cur = 4; }), -1},
        {"total_package_0", with([](Piece& p) { p.total = 0; p.cur = 0; }), -1},
        {"total_package_201", with([](Piece& p) { p.total = 201; }), -1},
        {"total_package_200", with([](Piece& p) { p.total = 200; p.frame_no = 8; }), 0},
        {"framelen_240001", with([](Piece& p) { p.framelen = 240001; }), -1},
        {"framelen_240000", with([](Piece& p) { p.framelen = 240000; p.frame_no = 9; }), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Offer(c.dgram), c.result) << c.name;
    EXPECT_EQ(CVideoPackProcessor_ProcPack(nullptr, 100), -1);
}

// A plain TEST without the fixture, since the fixture's set-up would build the store before the
// first refusal could be seen.
TEST(PackStoreLife, RefusesBeforeItIsBuiltAndAfterItIsCleared)
{
    std::vector<uint8_t> d = Datagram(Piece{});
    EXPECT_EQ(Offer(d), -1);
    CVideoPackProcessor_InitNode();
    EXPECT_EQ(CVideoPackProcessor_Info().nodes, 10);
    EXPECT_EQ(CVideoPackProcessor_Info().free_nodes, 10);
    EXPECT_EQ(Offer(d), 0);
    CVideoPackProcessor_ClearNode();
    EXPECT_EQ(Offer(d), -1);
    EXPECT_EQ(ReleaseSemaphore_Timed(1), -1);  // nothing left waiting
}

TEST_F(PackStore, PiecesInAnyOrderBuildTheSameFrameAndDuplicatesCountOnce)
{
    // The last two orders repeat pieces before the frame is whole. In 2, 1, 2, 3 the third
    // datagram must not count as the third piece, or the frame would be handed out without its
    // end.
    const std::vector<std::vector<uint16_t>> orders = {{1, 2, 3}, {2, 1, 3}, {3, 3, 2, 2, 1}, {2, 1, 2, 3}};
    uint16_t no = 100;
    for (const auto& order : orders) {
        std::vector<uint8_t> frame = FrameBytes(no, 3000);
        for (uint16_t cur : order) EXPECT_EQ(Offer(PieceOf(no, frame, cur)), 0);
        // one wake-up per frame, whatever arrived twice
        EXPECT_EQ(ReleaseSemaphore_Timed(1000), 0);
        // A second wake-up would send the frame thread looking for a frame that isn't there.
        EXPECT_EQ(ReleaseSemaphore_Timed(1), -1);
        uint16_t got_no = 0;
        EXPECT_EQ(Take(&got_no), frame);
        EXPECT_EQ(got_no, no);
        no++;
    }
    EXPECT_EQ(CVideoPackProcessor_Info().free_nodes, 10);
}

TEST_F(PackStore, OnePieceFrameIsCompleteAtOnceAndALatePieceDoesNotWakeAgain)
{
    std::vector<uint8_t> frame = FrameBytes(5, 700);
    std::vector<uint8_t> d = PieceOf(5, frame, 1);
    EXPECT_EQ(Offer(d), 0);
    EXPECT_EQ(ReleaseSemaphore_Timed(1000), 0);
    // The late copy still returns 0, and it neither opens a second node nor signals again.
    EXPECT_EQ(Offer(d), 0);  // again, before the frame is taken: dropped
    EXPECT_EQ(ReleaseSemaphore_Timed(1), -1);
    EXPECT_EQ(CVideoPackProcessor_Info().complete, 1);
    EXPECT_EQ(Take(), frame);
}

TEST_F(PackStore, TakingAFrameGivesUpOlderIncompleteOnes)
{
    std::vector<uint8_t> a = FrameBytes(1, 2400), b = FrameBytes(2, 2400);
    Offer(PieceOf(1, a, 1));  // A misses piece 2
    Offer(PieceOf(2, b, 2));
    // Completes B, while A still waits for its second piece. The count below is 2, so a finished
    // frame stays in it until it is taken.
    Offer(PieceOf(2, b, 1));
    EXPECT_EQ(CVideoPackProcessor_Info().collecting, 2);
    ASSERT_EQ(ReleaseSemaphore_Timed(1000), 0);
    uint16_t no = 0;
    EXPECT_EQ(Take(&no), b);
    EXPECT_EQ(no, 2);
    AVPackStoreInfo info = CVideoPackProcessor_Info();
    // A's node went back together with B's: once a newer frame has been taken, an older one would
    // come too late.
    EXPECT_EQ(info.collecting, 0);
    EXPECT_EQ(info.free_nodes, 10);
    // A's missing piece now starts a new node, given up when a later frame is taken
    Offer(PieceOf(1, a, 2));
    std::vector<uint8_t> c = FrameBytes(3, 100);
    Offer(PieceOf(3, c, 1));
    // Taken without waiting first: the pick looks at the store itself and doesn't need the
    // semaphore.
    EXPECT_EQ(Take(), c);
    EXPECT_EQ(CVideoPackProcessor_Info().free_nodes, 10);
    EXPECT_TRUE(Take().empty());
}

TEST_F(PackStore, TenIncompleteFramesDoNotBlockAnEleventh)
{
    // Each frame needs two pieces and gets one, so all ten nodes are in use and none can be
    // finished.
    for (uint16_t no = 1; no <= 10; no++) Offer(PieceOf(no, FrameBytes(no, 2400), 1));
    EXPECT_EQ(CVideoPackProcessor_Info().free_nodes, 0);
    std::vector<uint8_t> eleventh = FrameBytes(11, 2400);
    Offer(PieceOf(11, eleventh, 1));
    Offer(PieceOf(11, eleventh, 2));
    ASSERT_EQ(ReleaseSemaphore_Timed(1000), 0);
    uint16_t no = 0;
    EXPECT_EQ(Take(&no), eleventh);
    EXPECT_EQ(no, 11);
    // frame 1 was given up for it; 2..10 were given up by the take
    EXPECT_EQ(CVideoPackProcessor_Info().free_nodes, 10);
}

TEST_F(PackStore, TenCompleteFramesWaitingDropANewFrameButLoseNothing)
{
    std::vector<std::vector<uint8_t>> frames;
    // A frame of 500 bytes is whole with its one piece, so this fills the store with finished
    // frames. Unlike unfinished ones, they are not given up to make room.
    for (uint16_t no = 1; no <= 10; no++) {
        frames.push_back(FrameBytes(no, 500));
        Offer(PieceOf(no, frames.back(), 1));
    }
    EXPECT_EQ(Offer(PieceOf(11, FrameBytes(11, 500), 1)), 0);  // no room: dropped
    for (uint16_t no = 1; no <= 10; no++) {
        ASSERT_EQ(ReleaseSemaphore_Timed(1000), 0);
        EXPECT_EQ(Take(), frames[no - 1]);
    }
    // Ten wake-ups for ten frames; the dropped eleventh left none behind.
    EXPECT_EQ(ReleaseSemaphore_Timed(1), -1);
}

TEST_F(PackStore, PiecesNeverReachBeyondTheFrameBuffer)
{
    // the last possible piece of 1200 bytes ends exactly at 240,000
    Piece last;
    // The offset is (200 - 1) * 1200 = 238,800, and 1200 more bytes make 240,000.
    last.frame_no = 1;
    last.total = 200;
    last.cur = 200;
    last.framelen = 240000;
    EXPECT_EQ(Offer(Datagram(last)), 0);
    EXPECT_EQ(CVideoPackProcessor_Info().collecting, 1);
    // a larger nominal size puts it past the end: dropped, no node taken
    last.frame_no = 2;
    // Now the offset is 199 * 1300 = 258,700, beyond the buffer before the first byte is written.
    last.packlen = 1300;
    EXPECT_EQ(Offer(Datagram(last)), 0);
    EXPECT_EQ(CVideoPackProcessor_Info().collecting, 1);
    // pieces that all land at 0 (nominal size 0) add up to 260,000 bytes: the ones that would
    // take the frame past its buffer are dropped, so it is never handed out too long
    Piece zero;
    // 184 pieces of 1300 bytes make 239,200; the 185th would make 240,500 and is dropped, like
    // those after it. The frame therefore never reaches its 200 pieces, and no wake-up follows.
    zero.frame_no = 3;
    zero.packlen = 0;
    zero.total = 200;
    zero.framelen = 240000;
    zero.payload.assign(1300, 0x11);
    for (uint16_t cur = 1; cur <= 200; cur++) {
        zero.cur = cur;
        Offer(Datagram(zero));
    }
    EXPECT_EQ(ReleaseSemaphore_Timed(1), -1);
    // the store goes on working
    std::vector<uint8_t> f = FrameBytes(4, 1000);
    Offer(PieceOf(4, f, 1));
    ASSERT_EQ(ReleaseSemaphore_Timed(1000), 0);
    EXPECT_EQ(Take(), f);
}

TEST_F(PackStore, ReceiverAndFrameThreadTogether)
{
    // the receive thread offers while the frame thread waits, picks and returns
    constexpr int kFrames = 200;
    // Frame numbers start at 1, so the check against last = 0 holds for the first one. 5000 bytes
    // make five pieces, four of 1200 and one of 200, sent from last to first.
    std::thread rx([] {
        for (uint16_t no = 1; no <= kFrames; no++) {
            // keep below ten waiting frames, or the store drops a new one
            while (CVideoPackProcessor_Info().complete >= 8) std::this_thread::yield();
            std::vector<uint8_t> f = FrameBytes(no, 5000);
            for (uint16_t cur = 5; cur >= 1; cur--) Offer(PieceOf(no, f, cur));
        }
    });
    int got = 0;
    uint16_t last = 0;
    // The long wait bounds the test: if a wake-up gets lost, the loop ends and the count below
    // fails instead of the test hanging.
    while (got < kFrames && ReleaseSemaphore_Timed(5000) == 0) {
        uint16_t no = 0;
        std::vector<uint8_t> f = Take(&no);
        ASSERT_EQ(f, FrameBytes(no, 5000));
        // Frames must come out in the order they were sent, with none handed out twice.
        EXPECT_GT(no, last);
        last = no;
        got++;
    }
    rx.join();
    EXPECT_EQ(got, kFrames);
}
