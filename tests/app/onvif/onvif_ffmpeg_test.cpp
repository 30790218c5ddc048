// How the pull puts a packet into its unit buffer: every unit leaves with a four-byte start
// code, and one that would not fit the buffer (counting the 00 put before it) is refused.
#include "app/onvif/onvif_ffmpeg.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Sized(Bytes head, size_t n)
{
    head.resize(n, 0x5A);
    return head;
}

TEST(Ffmpeg4OnvifPutUnit, FourByteStartCodesAndTheRoomLeft)
{
    constexpr int kRoom = 16;
    struct Row {
        const char* name;
        Bytes packet;
        int room;
        Bytes unit;  // what the buffer holds; empty when refused
    };
    const Row rows[] = {
        {"four-byte code kept", {0, 0, 0, 1, 0x65, 1, 2}, kRoom, {0, 0, 0, 1, 0x65, 1, 2}},
        {"three-byte code gets a 00 before it", {0, 0, 1, 0x09, 0xF0}, kRoom, {0, 0, 0, 1, 0x09, 0xF0}},
        {"no start code kept as it came", {0x65, 0, 0, 1}, kRoom, {0x65, 0, 0, 1}},
        {"a code further in is not touched", {0, 0, 0, 1, 0x09, 0, 0, 1, 0x67}, kRoom,
         {0, 0, 0, 1, 0x09, 0, 0, 1, 0x67}},
        {"fits the room exactly", Sized({0, 0, 0, 1}, kRoom), kRoom, Sized({0, 0, 0, 1}, kRoom)},
        {"the 00 makes it one too many", Sized({0, 0, 1}, kRoom), kRoom, {}},
        {"a byte over the room", Sized({0, 0, 0, 1}, kRoom + 1), kRoom, {}},
        {"a unit over the pull's buffer", Sized({0, 0, 0, 1}, FFMPEG4ONVIF_BUF_SIZE + 1), FFMPEG4ONVIF_BUF_SIZE, {}},
        {"the pull's buffer full", Sized({0, 0, 0, 1}, FFMPEG4ONVIF_BUF_SIZE), FFMPEG4ONVIF_BUF_SIZE,
         Sized({0, 0, 0, 1}, FFMPEG4ONVIF_BUF_SIZE)},
        {"empty packet", {}, kRoom, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes buf(size_t(r.room) + 8, 0xEE);  // bytes past the room show an overrun
        const int n = Ffmpeg4Onvif_PutUnit(r.packet.data(), int(r.packet.size()), buf.data(), r.room);
        if (r.unit.empty()) {
            EXPECT_EQ(n, -1);
        } else {
            ASSERT_EQ(n, int(r.unit.size()));
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), r.unit);
        }
        for (size_t i = size_t(r.room); i < buf.size(); i++) ASSERT_EQ(buf[i], 0xEE) << "written past the room";
    }
}

}  // namespace
