// Splitting coded frames into NAL units and cutting them into RTP payloads, without sockets.
#include "app/video_service/rtp_video_send.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/trace_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds hand-made coded frames through rfc3984_split and rfc3984_packetize and compares what comes
// out with the NAL units that went in. Nal and Frame build the input, Packetize gathers what the
// packetizer's callback hands over, and Reassemble plays the receiver and joins the fragments
// again. A unit in the list is a bare pointer and length, so the buffer behind it has to live
// until packetizing is done.
const Bytes kStart = {0, 0, 0, 1};

// a NAL unit of len bytes: head byte, then a counting pattern
Bytes Nal(uint8_t head, size_t len)
{
    // len must be at least 1, since the head byte is written without a check. Neighbouring bytes
    // differ by 7 (mod 256), so two zeros never stand side by side and the pattern can't form a
    // start code inside the unit.
    Bytes b(len);
    b[0] = head;
    for (size_t i = 1; i < len; i++) b[i] = uint8_t(i * 7 + head);
    return b;
}

Bytes Frame(const std::vector<Bytes>& nals, const Bytes& start = kStart)
{
    Bytes f;
    for (const Bytes& n : nals) {
        f.insert(f.end(), start.begin(), start.end());
        f.insert(f.end(), n.begin(), n.end());
    }
    return f;
}

// Copies the unit out so that a failed comparison is made on content and length, not on pointers.
Bytes View(const RtpNalUnit& u) { return Bytes(u.data, u.data + u.len); }

struct Packet {
    Bytes payload;  // prefix and data, as it goes behind the RTP head
    bool marker;
};

std::vector<Packet> Packetize(const RtpNalList& nals)
{
    std::vector<Packet> out;
    // The lambda captures nothing; the output vector reaches it through ctx. The return value has
    // to equal the number of callback calls, which is checked below.
    int n = rfc3984_packetize(
        nals,
        [](void* ctx, const RtpPayload& p) {
            // A fragment's prefix holds its two FU bytes, while a single packet adds nothing in
            // front of the NAL unit. Joining prefix and data gives the payload as a receiver sees
            // it.
            Packet pk{Bytes(p.prefix, p.prefix + p.prefix_len), p.marker};
            pk.payload.insert(pk.payload.end(), p.data, p.data + p.len);
            static_cast<std::vector<Packet>*>(ctx)->push_back(pk);
        },
        &out);
    EXPECT_EQ(n, int(out.size()));
    return out;
}

// what a receiver rebuilds from the payloads: one NAL unit per single packet or FU-A run
std::vector<Bytes> Reassemble(const std::vector<Packet>& pkts)
{
    std::vector<Bytes> nals;
    bool in_fu = false;
    for (const Packet& p : pkts) {
        EXPECT_LE(p.payload.size(), RTP_MAX_PAYLOAD);
        // The low five bits of the first byte are the NAL type; 28 marks an FU-A fragment, and
        // every other value is taken as a whole unit in one packet.
        uint8_t type = p.payload[0] & 0x1F;
        if (type != 28) {
            EXPECT_FALSE(in_fu) << "single packet inside a fragmented unit";
            nals.push_back(p.payload);
            continue;
        }
        uint8_t fu = p.payload[1];
        bool s = fu & 0x80, e = fu & 0x40;
        EXPECT_EQ(s, !in_fu) << "start bit only on the first fragment";
        // The original head byte is not sent in a fragmented unit, so it is put together again:
        // the top three bits come from the indicator, the type from the FU header. 0x7C and 0x85
        // give 0x60 | 0x05 = 0x65.
        if (s) nals.push_back(Bytes{uint8_t((p.payload[0] & 0xE0) | (fu & 0x1F))});
        nals.back().insert(nals.back().end(), p.payload.begin() + 2, p.payload.end());
        // The unit stays open until a fragment with the end bit arrives, so the next packet must
        // continue it.
        in_fu = !e;
        EXPECT_TRUE(e || !p.marker) << "marker only on a last fragment";
    }
    EXPECT_FALSE(in_fu) << "fragmented unit without an end bit";
    return nals;
}

TEST(RtpSplit, SliceFrameIsOneUnitBehindTheFirstStartCode)
{
    // a P frame of 1000 bytes, and an IDR slice that carries a second slice inside it
    Bytes p = Frame({Nal(0x41, 996)});
    // A start code of 4 bytes and a unit of 996.
    ASSERT_EQ(p.size(), 1000u);
    RtpNalList nals;
    ASSERT_EQ(rfc3984_split(p.data(), p.size(), &nals), 1);
    EXPECT_FALSE(nals.parameter_sets);
    EXPECT_EQ(View(nals.unit[0]), Nal(0x41, 996));
    std::vector<Packet> pk = Packetize(nals);
    ASSERT_EQ(pk.size(), 1u);
    EXPECT_TRUE(pk[0].marker);
    EXPECT_EQ(pk[0].payload, Nal(0x41, 996));

    // The split doesn't look for further start codes once it has met a slice. The frame has 4 + 50
    // + 4 + 60 = 118 bytes, and the one unit takes the 114 behind the first start code, the second
    // start code included.
    Bytes two = Frame({Nal(0x65, 50), Nal(0x65, 60)});
    ASSERT_EQ(rfc3984_split(two.data(), two.size(), &nals), 1);
    EXPECT_EQ(nals.unit[0].len, two.size() - 4);
}

TEST(RtpSplit, KeyFrameGivesSpsPpsSliceInOrder)
{
    // The low five bits of the heads give the types: 7 for the SPS, 8 for the PPS, 6 for the SEI
    // and 5 for the IDR slice.
    const Bytes sps = Nal(0x67, 12), pps = Nal(0x68, 4), sei = Nal(0x06, 30), idr = Nal(0x65, 3000);
    struct Case {
        const char* name;
        Bytes frame;
    };
    const Case cases[] = {
        {"sps_pps_idr", Frame({sps, pps, idr})},
        // the SEI is not sent: the PPS ends where its start code begins
        {"sei_dropped", Frame({sps, pps, sei, idr})},
        {"pps_first", Frame({pps, sps, idr})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtpNalList nals;
        // All three layouts must give the same list. Even when the PPS comes first in the frame,
        // the SPS takes place 0 and the PPS place 1.
        ASSERT_EQ(rfc3984_split(c.frame.data(), c.frame.size(), &nals), 3);
        EXPECT_TRUE(nals.parameter_sets);
        EXPECT_EQ(View(nals.unit[0]), sps);
        EXPECT_EQ(View(nals.unit[1]), pps);
        EXPECT_EQ(View(nals.unit[2]), idr);
        std::vector<Packet> pk = Packetize(nals);
        ASSERT_EQ(pk.size(), 5u);  // SPS, PPS, three fragments
        // The marker closes the whole frame, so the parameter sets and the early fragments go
        // without it.
        for (size_t i = 0; i + 1 < pk.size(); i++) EXPECT_FALSE(pk[i].marker) << i;
        EXPECT_TRUE(pk.back().marker);
        EXPECT_EQ(Reassemble(pk), (std::vector<Bytes>{sps, pps, idr}));
    }
}

TEST(RtpSplit, FramesWithoutASliceOrStartCode)
{
    TraceCapture cap;
    RtpNalList nals;
    // parameter sets alone still go out, the last one with the marker
    Bytes ps = Frame({Nal(0x67, 12), Nal(0x68, 4)});
    // The two units are returned although the trace line for an unknown frame is written as well;
    // the message alone doesn't mean that nothing is sent.
    ASSERT_EQ(rfc3984_split(ps.data(), ps.size(), &nals), 2);
    EXPECT_EQ(View(nals.unit[1]), Nal(0x68, 4));
    EXPECT_TRUE(cap.Contains("Unknown H264 frame"));

    struct Case {
        const char* name;
        Bytes frame;
    };
    const Case cases[] = {
        {"empty", {}},
        {"start_code_only", kStart},
        {"three_byte_start_codes", Frame({Nal(0x65, 40)}, {0, 0, 1})},
        {"sei_only", Frame({Nal(0x06, 20)})},
        {"no_start_code", Nal(0x65, 40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the message from an earlier case would satisfy the check below. The list
        // is reused on purpose too: it comes in with two units the first time, and must go out
        // with a count of 0.
        cap.Clear();
        EXPECT_EQ(rfc3984_split(c.frame.data(), c.frame.size(), &nals), 0);
        EXPECT_EQ(nals.count, 0);
        EXPECT_TRUE(cap.Contains("Unknown H264 frame"));
    }
}

TEST(RtpPacketize, FuAFragmentSizes)
{
    struct Case {
        size_t nal_len;
        std::vector<size_t> payloads;  // RTP payload bytes of each packet
    };
    // Up to 1440 bytes a unit goes out whole. Beyond that its head byte is dropped and two FU
    // bytes lead each fragment; the first carries at most 1437 bytes, later ones 1438. For 2877,
    // the 2876 bytes behind the head split into 1437 + 1438 + 1.
    const Case cases[] = {
        {1440, {1440}},
        {1441, {2 + 1437, 2 + 3}},
        {2876, {2 + 1437, 2 + 1438}},
        {2877, {2 + 1437, 2 + 1438, 2 + 1}},
        {3000, {2 + 1437, 2 + 1438, 2 + 124}},
        {100000, {}},  // checked by reassembly only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nal_len);
        Bytes nal = Nal(0x65, c.nal_len);
        RtpNalList nals{{{nal.data(), nal.size()}}, 1, false};
        std::vector<Packet> pk = Packetize(nals);
        if (!c.payloads.empty()) {
            ASSERT_EQ(pk.size(), c.payloads.size());
            for (size_t i = 0; i < pk.size(); i++) EXPECT_EQ(pk[i].payload.size(), c.payloads[i]) << i;
        }
        EXPECT_EQ(Reassemble(pk), std::vector<Bytes>{nal});
        for (size_t i = 0; i < pk.size(); i++) EXPECT_EQ(pk[i].marker, i + 1 == pk.size()) << i;
    }
}

TEST(RtpPacketize, FuIndicatorAndHeaderCarryNriAndType)
{
    struct Case {
        uint8_t head;
        bool start, end;
        uint8_t indicator, header;
    };
    // The indicator keeps the NRI bits (0x60) and takes type 28 (0x1C): 0x41 gives 0x40 | 0x1C =
    // 0x5C. The header has 0x80 for start, 0x40 for end and the old type below, so 0x65 at the
    // start gives 0x85.
    const Case cases[] = {
        {0x65, true, false, 0x7C, 0x85},   // IDR, NRI 3
        {0x41, false, false, 0x5C, 0x01},  // P slice, NRI 2
        {0x01, false, true, 0x1C, 0x41},   // NRI 0
        {0xE5, true, false, 0x7C, 0x85},   // the forbidden bit is not copied
    };
    for (const Case& c : cases) {
        uint8_t out[2];
        prepend_fu_indicator_and_header(c.head, c.start, c.end, out);
        EXPECT_EQ(out[0], c.indicator) << int(c.head);
        EXPECT_EQ(out[1], c.header) << int(c.head);
    }
}

}  // namespace
