// The PC JPEG engine behind /dev/video1: the driver contract the snapshot and the playback
// rely on, judged by libjpeg-turbo.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/select.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "app/byte_order.h"
#include "board/dev_layer.h"
#include "board/jpeg_engine.h"
#include "board/pc_jpeg.h"
#include "support/dev_driver_suite.h"
#include "support/jpeg_judge.h"
#include "support/sensor_frame.h"

namespace {

// Runs encode and decode jobs through the device layer and checks both the job information and the
// pixels. Engine owns one open with its mapped buffer, and its Run takes a job from the parameter
// record through the trigger to the information read back. A job's input lies at the start of that
// buffer; encoded output follows at src_bufsize, while decoded pixels go to separate memory named
// by its physical address. EncodeParam and DecodeParam build records the engine accepts, and the
// refusal tables spoil them one case at a time. The device admits a single holder, so an Engine
// has to be destroyed before the next one opens.
constexpr const char* kEngine = JPEG_DEVICE_ENGINE;

// one open of the engine with its buffer mapped
class Engine {
public:
    // A failed step leaves its field at the default instead of reporting, so callers have to
    // assert ok() before touching buf(). The size is asked first because the mapping length
    // depends on it.
    Engine()
    {
        fd_ = DevLayer_Open(kEngine, O_RDWR);
        uint8_t b[4] = {};
        if (fd_ >= 0 && DevLayer_Ioctl(fd_, JPEG_IOCTL_GET_BUFFER_SIZE, b, sizeof b) == 0) size_ = GetLe32(b);
        void* m = fd_ >= 0 ? DevLayer_Mmap(fd_, size_, PROT_READ | PROT_WRITE, MAP_SHARED, 0) : MAP_FAILED;
        // MAP_FAILED is not a null pointer, so it is kept out of buf_, where ok() and the
        // destructor test for null.
        if (m != MAP_FAILED) buf_ = static_cast<uint8_t*>(m);
    }
    // Closing is what lets the next case open the device; a second open while this one lives gets
    // EBUSY.
    ~Engine()
    {
        if (buf_) DevLayer_Munmap(buf_, size_);
        if (fd_ >= 0) DevLayer_Close(fd_);
    }
    bool ok() const { return fd_ >= 0 && buf_; }
    int fd() const { return fd_; }
    uint8_t* buf() { return buf_; }
    uint32_t size() const { return size_; }

    // a job as the unit runs one; the information read after it
    jpeg_info_t Run(const jpeg_param_t& p, uint32_t reserved = 0)
    {
        // The reserved length and the option are separate requests, not fields of the parameter
        // record, and have to be in place before the trigger. A decode job skips them.
        if (p.encode) {
            EXPECT_EQ(DevLayer_IoctlValue(fd_, JPEG_IOCTL_ENCODE_RESERVED, reserved), 0);
            EXPECT_EQ(DevLayer_IoctlValue(fd_, JPEG_IOCTL_ENCODE_OPTION, 0), 0);
        }
        uint8_t rec[JPEG_PARAM_LEN];
        JpegParam_Pack(p, rec, sizeof rec);
        // A job the engine refuses still gets 0 from both the parameter request and the trigger;
        // the refusal appears only as the state in the information read afterwards. The checks are
        // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
        EXPECT_EQ(DevLayer_Ioctl(fd_, JPEG_IOCTL_SET_PARAM, rec, sizeof rec), 0);
        EXPECT_EQ(DevLayer_IoctlValue(fd_, JPEG_IOCTL_TRIGGER, 0), 0);
        uint8_t b[JPEG_INFO_LEN];
        jpeg_info_t info{};
        EXPECT_EQ(DevLayer_Read(fd_, b, sizeof b), ssize_t(JPEG_INFO_LEN));
        JpegJobInfo_Unpack(b, sizeof b, &info);
        return info;
    }

private:
    int fd_ = -1;
    uint8_t* buf_ = nullptr;
    uint32_t size_ = 0;
};

// Describes a job whose source starts the buffer and whose output may take all the rest of it. The
// buffer has to be at least as large as the source, since the subtraction is unsigned.
jpeg_param_t EncodeParam(uint32_t src_fmt, uint32_t w, uint32_t h, uint32_t img_fmt, uint32_t sw, uint32_t sh,
                         uint32_t buffer)
{
    jpeg_param_t p{};
    p.encode = 1;
    p.encode_source_format = src_fmt;
    p.encode_image_format = img_fmt;
    p.encode_width = w;
    p.encode_height = h;
    // YUYV takes two bytes a pixel, so 720x576 needs 829440; planar 4:2:0 takes one and a half, so
    // 640x480 needs 460800.
    p.src_bufsize = src_fmt == JPEG_SRC_YUYV422 ? w * h * 2 : w * h * 3 / 2;
    // Source and output together fill the buffer exactly, which is why one byte more in
    // output_past_buffer is already too much.
    p.dst_bufsize = buffer - p.src_bufsize;
    p.scale = sw != w || sh != h;
    p.scaled_width = sw;
    p.scaled_height = sh;
    p.buffercount = 1;
    return p;
}

// the engine's output as a JPEG of its own: its SOI, then what follows the reserved area
std::vector<uint8_t> Standalone(const uint8_t* out, uint32_t reserved, uint32_t image_size)
{
    const uint8_t* from = out + JPEG_ENCODE_HEAD_LEN + reserved;
    // image_size counts from out, so it includes the head and the reserved area that are dropped
    // here. It must reach past both or the length would go negative; the encode test asserts that
    // before calling.
    std::vector<uint8_t> j(2 + size_t(out + image_size - from));
    j[0] = 0xFF;
    j[1] = 0xD8;
    memcpy(j.data() + 2, from, j.size() - 2);
    return j;
}

class PcJpegTest : public DevDriverSuite {};

// One accepted encode: w and h are the source size, sw and sh the size asked for, and reserved the
// bytes to be kept free behind the APP0 length.
struct EncodeCase {
    const char* name;
    uint32_t src_fmt, w, h, img_fmt, sw, sh, reserved;
    int luma_v;  // 2 for 4:2:0 output, 1 for 4:2:2
};

const EncodeCase kEncodes[] = {
    {"sensor_thumbnail", JPEG_SRC_YUYV422, 720, 576, JPEG_IMG_YUV422, 360, 288, 136, 1},
    {"sensor_primary", JPEG_SRC_YUYV422, 720, 576, JPEG_IMG_YUV422, 720, 576, 5000, 1},
    {"decoded_thumbnail", JPEG_SRC_YUV420P, 640, 480, JPEG_IMG_YUV420, 320, 240, 136, 2},
    {"decoded_primary", JPEG_SRC_YUV420P, 640, 480, JPEG_IMG_YUV420, 640, 480, 0, 2},
};

// Output at offset src_bufsize: SOI, APP0 with length reserved + 2, the reserved bytes as they
// were, the picture from its first table; image_size ends on the EOI; the picture decodes at
// the scaled size with the asked sampling and, unscaled, close to the source.
TEST_F(PcJpegTest, EncodeLaysOutHeadReservedAreaAndPicture)
{
    for (const EncodeCase& c : kEncodes) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that the device is closed again before the next case opens
        // it.
        Engine e;
        ASSERT_TRUE(e.ok());
        SyntheticYuv pic(int(c.w), int(c.h));
        pic.Draw(3);
        std::vector<uint8_t> src = c.src_fmt == JPEG_SRC_YUYV422 ? PackYuyv(pic) : pic.bytes;
        memcpy(e.buf(), src.data(), src.size());
        jpeg_param_t p = EncodeParam(c.src_fmt, c.w, c.h, c.img_fmt, c.sw, c.sh, e.size());
        uint8_t* out = e.buf() + p.src_bufsize;
        // A known pattern goes over the output's start, so a write by the engine into the reserved
        // bytes shows up. The head is covered too and must come back overwritten.
        memset(out, 0xA5, JPEG_ENCODE_HEAD_LEN + c.reserved);

        jpeg_info_t info = e.Run(p, c.reserved);
        ASSERT_EQ(info.state, uint32_t(JPEG_ENCODED_IMAGE));
        EXPECT_EQ(info.width, c.sw);
        EXPECT_EQ(info.height, c.sh);
        // Keeps the later reads of the first table's marker and the EOI apart, and keeps the
        // length computed in Standalone positive.
        ASSERT_GT(info.image_size, JPEG_ENCODE_HEAD_LEN + c.reserved + 4);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xE0}));
        // The APP0 length is big-endian and counts its own two bytes, so 136 reserved bytes give
        // 138.
        EXPECT_EQ(GetBe16(out + 4), c.reserved + 2);
        bool untouched = true;
        for (uint32_t i = 0; i < c.reserved; ++i) untouched &= out[JPEG_ENCODE_HEAD_LEN + i] == 0xA5;
        EXPECT_TRUE(untouched);
        EXPECT_EQ(out[JPEG_ENCODE_HEAD_LEN + c.reserved], 0xFF);
        EXPECT_EQ(out[JPEG_ENCODE_HEAD_LEN + c.reserved + 1], 0xDB) << "the first table: quantisation";
        EXPECT_EQ(out[info.image_size - 2], 0xFF);
        EXPECT_EQ(out[info.image_size - 1], 0xD9);

        std::vector<uint8_t> j = Standalone(out, c.reserved, info.image_size);
        JudgedJpeg d = Judge_DecodeJpeg(j.data(), j.size(), true);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.w, int(c.sw));
        EXPECT_EQ(d.h, int(c.sh));
        // Both 4:2:2 and 4:2:0 halve the chroma across, so the horizontal factor is 2 in every
        // case; only the vertical one tells them apart.
        EXPECT_EQ(d.luma_h, 2);
        EXPECT_EQ(d.luma_v, c.luma_v);
        EXPECT_FALSE(d.progressive);
        // Only an unscaled output can be compared sample by sample with the luma that was drawn.
        // The loss of JPEG coding is allowed for by asking for 30 dB and not for equality.
        if (c.sw == c.w) {
            EXPECT_GE(Judge_Psnr(Judge_Channel(d.px, 0).data(), pic.y(), size_t(c.w) * c.h), 30.0);
        }
    }
}

struct RefusalCase {
    const char* name;
    // Spoils a record that was valid until then. The buffer size is passed for the row that has to
    // place the source beyond its end.
    void (*change)(jpeg_param_t& p, uint32_t buffer);
    uint32_t state;
};

// Each row changes one field of a 720x576 YUYV job. source_short leaves 829438 bytes where the
// picture needs 829440. no_room differs from the rest: its record is consistent, but 2000 bytes
// cannot hold the result, so the state is a memory shortage and not a parameter error.
const RefusalCase kEncodeRefusals[] = {
    {"source_format", [](jpeg_param_t& p, uint32_t) { p.encode_source_format = 2; }, JPEG_ENCODE_PARAM_ERROR},
    {"image_format", [](jpeg_param_t& p, uint32_t) { p.encode_image_format = 0; }, JPEG_ENCODE_PARAM_ERROR},
    {"odd_width", [](jpeg_param_t& p, uint32_t) { p.encode_width = 719; }, JPEG_ENCODE_PARAM_ERROR},
    {"no_height", [](jpeg_param_t& p, uint32_t) { p.encode_height = 0; }, JPEG_ENCODE_PARAM_ERROR},
    {"source_short", [](jpeg_param_t& p, uint32_t) { p.src_bufsize -= 2; }, JPEG_ENCODE_PARAM_ERROR},
    {"output_past_buffer", [](jpeg_param_t& p, uint32_t) { p.dst_bufsize += 1; }, JPEG_ENCODE_PARAM_ERROR},
    {"source_past_buffer", [](jpeg_param_t& p, uint32_t b) { p.src_bufsize = b + 4; }, JPEG_ENCODE_PARAM_ERROR},
    {"scaled_to_nothing", [](jpeg_param_t& p, uint32_t) { p.scaled_width = 0; }, JPEG_ENCODE_PARAM_ERROR},
    {"no_room", [](jpeg_param_t& p, uint32_t) { p.dst_bufsize = 2000; }, JPEG_MEM_SHORTAGE},
};

TEST_F(PcJpegTest, EncodeRefusesWhatItCannotDo)
{
    for (const RefusalCase& c : kEncodeRefusals) {
        SCOPED_TRACE(c.name);
        Engine e;
        ASSERT_TRUE(e.ok());
        jpeg_param_t p = EncodeParam(JPEG_SRC_YUYV422, 720, 576, JPEG_IMG_YUV422, 360, 288, e.size());
        c.change(p, e.size());
        EXPECT_EQ(e.Run(p, 136).state, c.state);
    }
}

// Describes a decode to RGB565 with scaling switched on even when the sizes are equal. The stride
// is in pixels, not bytes.
jpeg_param_t DecodeParam(uint32_t src_len, uint32_t paddr, uint32_t stride, uint32_t sw, uint32_t sh)
{
    jpeg_param_t p{};
    p.encode = 0;
    // The input length is rounded up to a multiple of four, so 1001 bytes become 1004. Up to three
    // bytes behind the stream thus belong to the input, and callers clear them first.
    p.src_bufsize = (src_len + 3) / 4 * 4;
    p.paddr_dst = paddr;
    p.dec_stride = stride;
    p.decode_output_format = JPEG_DEC_RGB565;
    p.scale = 1;
    p.scaled_width = sw;
    p.scaled_height = sh;
    p.buffercount = 1;
    return p;
}

// RGB565 at the physical address, lines dec_stride pixels apart, scaled as asked; what lies
// between the lines is left alone.
TEST_F(PcJpegTest, DecodeWritesScaledRgb565AtThePhysicalAddress)
{
    Engine e;
    ASSERT_TRUE(e.ok());
    std::vector<uint8_t> rgb = Judge_TestPicture(320, 240, 100, 60);
    std::vector<uint8_t> j = Judge_EncodeJpeg(rgb.data(), 320, 240);
    memset(e.buf(), 0, 4096 + j.size());
    memcpy(e.buf(), j.data(), j.size());
    // Wider than the 640 pixels drawn, which leaves 60 pixels after each line that the engine must
    // not touch.
    constexpr uint32_t kStride = 700;
    std::vector<uint16_t> screen(size_t(kStride) * 480, 0x1234);
    // Takes its length in bytes, hence the factor of two. It is declared after the vector, so it
    // is destroyed before the memory it refers to.
    DevUserAddr dst(screen.data(), screen.size() * 2);

    jpeg_info_t info = e.Run(DecodeParam(uint32_t(j.size()), dst.addr(), kStride, 640, 480));
    ASSERT_EQ(info.state, uint32_t(JPEG_DECODED_IMAGE));
    // After a decode the information carries the size of the JPEG itself, 320x240, although
    // 640x480 pixels were written. After an encode it carries the scaled size.
    EXPECT_EQ(info.width, 320u);
    EXPECT_EQ(info.height, 240u);
    EXPECT_EQ(info.dec_stride, kStride);

    JudgedJpeg ref = Judge_DecodeJpeg(j.data(), j.size());
    ASSERT_TRUE(ref.ok);
    std::vector<uint16_t> want = Judge_ScaleTo565(ref, 640, 480);
    std::vector<uint16_t> got;
    bool gaps_kept = true;
    for (int y = 0; y < 480; ++y) {
        // Gathers the drawn pixels without the gaps, so they line up with the tightly packed
        // reference.
        got.insert(got.end(), screen.begin() + y * kStride, screen.begin() + y * kStride + 640);
        for (uint32_t x = 640; x < kStride; ++x) gaps_kept &= screen[y * kStride + x] == 0x1234;
    }
    EXPECT_TRUE(gaps_kept);
    // Both sides are expanded from RGB565, so the precision lost to that format does not count
    // against the engine.
    std::vector<uint8_t> a = Judge_565ToRgb(got.data(), got.size()), b = Judge_565ToRgb(want.data(), want.size());
    EXPECT_GE(Judge_Psnr(a.data(), b.data(), a.size()), 40.0);
}

struct DecodeRefusal {
    const char* name;
    // changes the stream or the parameters
    void (*change)(std::vector<uint8_t>& j, jpeg_param_t& p);
    uint32_t state;
};

// Damage to the stream itself ends in a decode error, while a request the engine does not support
// ends in a parameter error. The progressive row belongs to the second kind: its stream is intact,
// and its null change tells the test to encode it that way. stride_short is one pixel less than
// the 640 asked for.
const DecodeRefusal kDecodeRefusals[] = {
    {"cut_short", [](std::vector<uint8_t>& j, jpeg_param_t& p) {
         // The length has to follow the cut, or the cleared bytes behind the stream would be
         // passed off as part of it.
         j.resize(j.size() / 2);
         p.src_bufsize = uint32_t(j.size());
     }, JPEG_DECODE_ERROR},
    {"not_a_jpeg", [](std::vector<uint8_t>& j, jpeg_param_t&) { j[0] = 0x00; }, JPEG_DECODE_ERROR},
    {"damaged_tables", [](std::vector<uint8_t>& j, jpeg_param_t&) {
         // Starts at byte 20 so that the SOI survives and the stream still begins like a JPEG; the
         // damage is met only when its headers are parsed.
         for (size_t i = 20; i < 200; ++i) j[i] = uint8_t(i * 7);
     }, JPEG_DECODE_ERROR},
    {"progressive", nullptr, JPEG_DECODE_PARAM_ERROR},
    {"output_format", [](std::vector<uint8_t>&, jpeg_param_t& p) { p.decode_output_format = 0x6020; },
     JPEG_DECODE_PARAM_ERROR},
    {"stride_short", [](std::vector<uint8_t>&, jpeg_param_t& p) { p.dec_stride = 639; }, JPEG_DECODE_PARAM_ERROR},
    {"no_destination", [](std::vector<uint8_t>&, jpeg_param_t& p) { p.paddr_dst = 0; }, JPEG_DECODE_PARAM_ERROR},
    {"window", [](std::vector<uint8_t>&, jpeg_param_t& p) { p.windec_en = 1; }, JPEG_DECODE_PARAM_ERROR},
    {"no_input", [](std::vector<uint8_t>&, jpeg_param_t& p) { p.src_bufsize = 0; }, JPEG_DECODE_PARAM_ERROR},
    {"scaled_to_nothing", [](std::vector<uint8_t>&, jpeg_param_t& p) { p.scaled_height = 0; },
     JPEG_DECODE_PARAM_ERROR},
};

TEST_F(PcJpegTest, DecodeRefusesCorruptStreamsAndUnmetParameters)
{
    std::vector<uint8_t> rgb = Judge_TestPicture(320, 240);
    std::vector<uint16_t> screen(640 * 480);
    DevUserAddr dst(screen.data(), screen.size() * 2);
    for (const DecodeRefusal& c : kDecodeRefusals) {
        SCOPED_TRACE(c.name);
        Engine e;
        ASSERT_TRUE(e.ok());
        std::vector<uint8_t> j = Judge_EncodeJpeg(rgb.data(), 320, 240, c.change == nullptr);
        jpeg_param_t p = DecodeParam(uint32_t(j.size()), dst.addr(), 640, 640, 480);
        // Has to run before the copy into the buffer, since it may alter or shorten the stream as
        // well as the record.
        if (c.change) c.change(j, p);
        memset(e.buf(), 0, j.size() + 4);
        memcpy(e.buf(), j.data(), j.size());
        EXPECT_EQ(e.Run(p).state, c.state);
    }
}

// The rest of the contract: the buffer, one holder at a time, the requests' refusals, the
// information before any job and the descriptor's readiness.
TEST_F(PcJpegTest, DriverContract)
{
    Engine e;
    ASSERT_TRUE(e.ok());
    EXPECT_GE(e.size(), 2u * 1024 * 1024);
    EXPECT_EQ(e.size(), PC_JPEG_BUFFER_SIZE);
    EXPECT_EQ(DevLayer_Open(kEngine, O_RDWR), -1);
    EXPECT_EQ(errno, EBUSY);

    uint8_t b[JPEG_INFO_LEN];
    ASSERT_EQ(DevLayer_Read(e.fd(), b, sizeof b), ssize_t(JPEG_INFO_LEN));
    jpeg_info_t info{};
    JpegJobInfo_Unpack(b, sizeof b, &info);
    EXPECT_EQ(info.state, uint32_t(JPEG_IDLE));
    // A read too short for the whole information record fails and does not return part of it.
    EXPECT_EQ(DevLayer_Read(e.fd(), b, JPEG_INFO_LEN - 1), -1);

    EXPECT_EQ(DevLayer_IoctlValue(e.fd(), JPEG_IOCTL_TRIGGER, 0), -1) << "no parameters yet";
    EXPECT_EQ(errno, EINVAL);
    // The APP0 length adds two for itself: 65533 gives 65535, the largest 16-bit value, and 65534
    // would need 65536.
    EXPECT_EQ(DevLayer_IoctlValue(e.fd(), JPEG_IOCTL_ENCODE_RESERVED, 65533), 0);
    EXPECT_EQ(DevLayer_IoctlValue(e.fd(), JPEG_IOCTL_ENCODE_RESERVED, 65534), -1) << "past a 16-bit length";
    EXPECT_EQ(DevLayer_IoctlValue(e.fd(), JPEG_IOCTL_ENCODE_OPTION, 1), -1);
    uint8_t rec[JPEG_PARAM_LEN] = {};
    EXPECT_EQ(DevLayer_Ioctl(e.fd(), JPEG_IOCTL_SET_PARAM, rec, JPEG_PARAM_LEN - 4), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(DevLayer_Mmap(e.fd(), e.size() + 1, PROT_READ, MAP_SHARED, 0), MAP_FAILED);

    fd_set wr;
    FD_ZERO(&wr);
    FD_SET(e.fd(), &wr);
    // A zero timeout makes select return at once, so the result shows that the descriptor is
    // already writable with no job run.
    timeval tv{0, 0};
    EXPECT_EQ(DevLayer_Select(e.fd() + 1, nullptr, &wr, nullptr, &tv), 1);

}

TEST_F(PcJpegTest, BufferSizeForTestTakesEffectAtTheNextOpen)
{
    // Has to come before the Engine is built, because its constructor opens the device and asks
    // for the size straight away.
    PcJpeg_SetBufferSizeForTest(900000);
    Engine e;
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.size(), 900000u);
}

// Both records keep their byte layout: qadjust and qscaling share the word at 96.
TEST(JpegRecords, PackAndUnpackByteByByte)
{
    jpeg_param_t p{};
    p.vaddr_src = 0x01020304;
    p.paddr_dst = 0x11121314;
    p.src_bufsize = 829440;
    p.encode_height = 576;
    p.qadjust = 0xA1A2;
    p.qscaling = 0xB1B2;
    p.encode_source_format = 1;
    p.buffercount = 0xC1C2C3C4;
    uint8_t b[JPEG_PARAM_LEN];
    ASSERT_EQ(JpegParam_Pack(p, b, sizeof b), 0);
    EXPECT_EQ(GetLe32(b + 0), 0x01020304u);
    EXPECT_EQ(GetLe32(b + 24), 0x11121314u);
    EXPECT_EQ(GetLe32(b + 28), 829440u);
    EXPECT_EQ(GetLe32(b + 92), 576u);
    // Little-endian order puts qadjust in the low half, bytes 96 and 97, and qscaling in the high
    // half, bytes 98 and 99.
    EXPECT_EQ(GetLe32(b + 96), 0xB1B2A1A2u);
    EXPECT_EQ(GetLe32(b + 100), 1u);
    EXPECT_EQ(GetLe32(b + 112), 0xC1C2C3C4u);
    jpeg_param_t q{};
    ASSERT_EQ(JpegParam_Unpack(b, sizeof b, &q), 0);
    // Comparing whole records also covers the fields left at zero above, which must come back as
    // zero.
    EXPECT_EQ(memcmp(&p, &q, sizeof p), 0);
    EXPECT_EQ(JpegParam_Pack(p, b, JPEG_PARAM_LEN - 1), -1);
    EXPECT_EQ(JpegParam_Unpack(b, JPEG_PARAM_LEN - 1, &q), -1);

    jpeg_info_t i{1, 2, 3, 4, 5, JPEG_MEM_SHORTAGE, 0x70717273};
    uint8_t ib[JPEG_INFO_LEN];
    ASSERT_EQ(JpegJobInfo_Pack(i, ib, sizeof ib), 0);
    // The state is the sixth word, at offset 20, and JPEG_MEM_SHORTAGE is stored as 15.
    EXPECT_EQ(GetLe32(ib + 20), 15u);
    EXPECT_EQ(GetLe32(ib + 24), 0x70717273u);
    jpeg_info_t j{};
    ASSERT_EQ(JpegJobInfo_Unpack(ib, sizeof ib, &j), 0);
    EXPECT_EQ(memcmp(&i, &j, sizeof i), 0);
    EXPECT_EQ(JpegJobInfo_Unpack(ib, JPEG_INFO_LEN - 1, &j), -1);
}

}  // namespace
