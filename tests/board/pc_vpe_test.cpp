// The PC scaler behind /dev/vpe: conversions judged by libswscale called directly, the line
// offsets, and the records it refuses.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "board/dev_layer.h"
#include "board/pc_vpe.h"
#include "board/vpe_drv.h"
#include "support/dev_driver_suite.h"
#include "support/synthetic_yuv.h"
#include "support/vpe_judge.h"

namespace {

// memory with a physical address for the life of the object
struct PhysBuf {
    // Declared before addr because members are initialised in that order and the mapping needs the
    // vector's memory. Do not resize it afterwards: the memory could move while the address still
    // stood for the old place.
    std::vector<uint8_t> bytes;
    uint32_t addr;
    explicit PhysBuf(size_t n, uint8_t fill = 0) : bytes(n, fill), addr(DevPhys_Map(bytes.data(), n)) {}
    // Runs before the vector is destroyed, so the address is given up while its memory still
    // exists.
    ~PhysBuf() { DevPhys_Unmap(addr); }
};

// Gives each test an open, initialised scaler. Set and Trigger turn a failure into a negative
// errno, so the case tables can state success and the kind of refusal as one number.
class PcVpeTest : public DevDriverSuite {
protected:
    void SetUp() override
    {
        DevDriverSuite::SetUp();
        fd_ = DevLayer_Open(VPE_DEVICE, O_RDWR);
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(DevLayer_IoctlValue(fd_, VPE_INIT, 0), 0);
    }
    void TearDown() override
    {
        // Closed before the base class tears down, the reverse of the order in SetUp.
        DevLayer_Close(fd_);
        DevDriverSuite::TearDown();
    }
    int Set(const vpe_transform_t& t)
    {
        uint8_t b[VPE_TRANSFORM_LEN];
        VpeTransform_Pack(t, b, sizeof b);
        return DevLayer_Ioctl(fd_, VPE_SET_FORMAT_TRANSFORM, b, sizeof b) < 0 ? -errno : 0;
    }
    int Trigger() { return DevLayer_IoctlValue(fd_, VPE_TRIGGER, 0) < 0 ? -errno : 0; }
    int fd_ = -1;
};

// Describes a planar 4:2:0 source and a packed destination with no line offsets. The destination
// is a bare address, so its memory must be large enough for the size and format given.
vpe_transform_t Transform(const PhysBuf& src, int sw, int sh, uint32_t dest, int dw, int dh, uint32_t fmt)
{
    vpe_transform_t t{};
    t.src_addrPacY = src.addr;
    // The U plane follows the luma and V follows U, each a quarter of the luma's size. For 640x480
    // they start at 307200 and 384000.
    t.src_addrU = src.addr + uint32_t(sw * sh);
    t.src_addrV = src.addr + uint32_t(sw * sh * 5 / 4);
    t.src_format = VPE_SRC_PLANAR_YUV420;
    t.src_width = uint32_t(sw);
    t.src_height = uint32_t(sh);
    t.dest_addrPac = dest;
    t.dest_format = fmt;
    t.dest_width = uint32_t(dw);
    t.dest_height = uint32_t(dh);
    t.algorithm = VPE_SCALE_DDA;
    return t;
}

TEST(VpeTransformRecord, WordsInTheirOrder)
{
    vpe_transform_t t{};
    uint32_t* w = &t.src_addrPacY;
    // Treats the record as sixteen consecutive words and gives word i four equal bytes of i + 1,
    // so a misplaced word is recognised from any one of its bytes.
    for (uint32_t i = 0; i < 16; ++i) w[i] = 0x01010101u * (i + 1);
    // One byte longer than the record, to catch a write past its end.
    uint8_t b[VPE_TRANSFORM_LEN + 1];
    memset(b, 0xEE, sizeof b);
    ASSERT_EQ(VpeTransform_Pack(t, b, VPE_TRANSFORM_LEN), int(VPE_TRANSFORM_LEN));
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[4 * 8], 9) << "dest_addrPac is the ninth word";
    EXPECT_EQ(b[60], 16) << "rotation last";
    EXPECT_EQ(b[VPE_TRANSFORM_LEN], 0xEE) << "nothing written past the record";
    vpe_transform_t back{};
    ASSERT_EQ(VpeTransform_Unpack(b, VPE_TRANSFORM_LEN, &back), int(VPE_TRANSFORM_LEN));
    EXPECT_EQ(memcmp(&back, &t, sizeof t), 0);
    EXPECT_EQ(VpeTransform_Pack(t, b, VPE_TRANSFORM_LEN - 1), -1);
    EXPECT_EQ(VpeTransform_Unpack(b, VPE_TRANSFORM_LEN - 1, &back), -1);
}

// Each destination form against libswscale on the same picture; the line offsets leave the
// bytes beside the picture as they were.
TEST_F(PcVpeTest, ConvertsLikeSwscaleInsideTheOffsets)
{
    struct Case {
        const char* name;
        int sw, sh, dw, dh;
        uint32_t fmt, algorithm, left, right;
    };
    // The centred case puts 320 pixels between two offsets of 160, which makes lines of 640
    // pixels. The last case is the only one that changes the size.
    const Case cases[] = {
        {"565 same size", 640, 480, 640, 480, VPE_DST_PACKET_RGB565, VPE_SCALE_DDA, 0, 0},
        {"xrgb same size", 640, 480, 640, 480, VPE_DST_PACKET_RGB888, VPE_SCALE_DDA, 0, 0},
        {"565 centred", 320, 240, 320, 240, VPE_DST_PACKET_RGB565, VPE_SCALE_DDA, 160, 160},
        {"565 bilinear up", 320, 240, 640, 480, VPE_DST_PACKET_RGB565, VPE_SCALE_BILINEAR, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticYuv pic(c.sw, c.sh);
        pic.Draw(7, true);
        PhysBuf src(pic.bytes.size());
        memcpy(src.bytes.data(), pic.bytes.data(), pic.bytes.size());
        // The RGB888 form occupies four bytes a pixel, not three.
        const int bpp = c.fmt == VPE_DST_PACKET_RGB888 ? 4 : 2;
        // Offsets are counted in pixels, so the centred case has (160 + 320 + 160) * 2 = 1280
        // bytes a line.
        const size_t line = (c.left + c.dw + c.right) * size_t(bpp);
        PhysBuf dst(line * c.dh, 0x5A);
        vpe_transform_t t = Transform(src, c.sw, c.sh, dst.addr, c.dw, c.dh, c.fmt);
        t.algorithm = c.algorithm;
        t.dest_leftoffset = c.left;
        t.dest_rightoffset = c.right;
        ASSERT_EQ(Set(t), 0);
        ASSERT_EQ(Trigger(), 0);
        // The destination is read only after this wait has returned.
        ASSERT_EQ(DevLayer_IoctlValue(fd_, VPE_WAIT_INTERRUPT, 0), 0);

        std::vector<uint8_t> want =
            VpeJudge_Convert(pic.bytes.data(), c.sw, c.sh, c.dw, c.dh, bpp, c.algorithm == VPE_SCALE_BILINEAR);
        const size_t pic_line = size_t(c.dw) * bpp;
        // Differences are counted over the whole picture, so a bad conversion gives one failure
        // with its extent instead of one for each line or byte.
        int bad_lines = 0, bad_pad = 0;
        for (int r = 0; r < c.dh; ++r) {
            const uint8_t* got = dst.bytes.data() + size_t(r) * line;
            bad_lines += memcmp(got + c.left * bpp, want.data() + size_t(r) * pic_line, pic_line) != 0;
            for (size_t i = 0; i < c.left * bpp; ++i) bad_pad += got[i] != 0x5A;
            for (size_t i = c.left * bpp + pic_line; i < line; ++i) bad_pad += got[i] != 0x5A;
        }
        EXPECT_EQ(bad_lines, 0);
        EXPECT_EQ(bad_pad, 0);
    }
    // One job is kept for each trigger, in order, so index 2 is the centred case and index 3 the
    // enlargement.
    auto jobs = PcVpe_Jobs();
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_EQ(jobs[2].t.dest_leftoffset, 160u);
    EXPECT_EQ(jobs[3].result, 0);
}

// Records the hardware would not take are refused, at the transform or at the trigger, and
// a refused trigger writes nothing.
TEST_F(PcVpeTest, RefusesWhatTheHardwareWouldNotTake)
{
    EXPECT_EQ(DevLayer_IoctlValue(fd_, VPE_IO_SET, 90), 0);
    EXPECT_EQ(DevLayer_IoctlValue(fd_, VPE_SET_MMU_MODE, 0), 0);
    EXPECT_EQ(PcVpe_IoSet(), 90);
    EXPECT_EQ(PcVpe_MmuMode(), 0);

    PhysBuf src(64 * 48 * 3 / 2, 0x80);
    // Exactly 6144 bytes, the size of the good picture, so the slightest overrun leaves the
    // mapping.
    PhysBuf dst(64 * 48 * 2, 0x5A);
    const vpe_transform_t good = Transform(src, 64, 48, dst.addr, 64, 48, VPE_DST_PACKET_RGB565);
    EXPECT_EQ(Trigger(), -EINVAL) << "a trigger before any transform";

    struct Case {
        const char* name;
        void (*edit)(vpe_transform_t*);
        // The results expected from Set and from Trigger. When at_set is an error the trigger is
        // not tried and at_trigger has no effect.
        int at_set, at_trigger;
    };
    const Case cases[] = {
        {"rotation right", [](vpe_transform_t* t) { t->rotation = VPE_OP_RIGHT; }, -EINVAL, 0},
        {"upside down", [](vpe_transform_t* t) { t->rotation = VPE_OP_UPSIDEDOWN; }, -EINVAL, 0},
        {"zero source width", [](vpe_transform_t* t) { t->src_width = 0; }, -EINVAL, 0},
        {"zero destination height", [](vpe_transform_t* t) { t->dest_height = 0; }, -EINVAL, 0},
        {"packed source", [](vpe_transform_t* t) { t->src_format = VPE_SRC_PACKET_YUV422; }, -EINVAL, 0},
        {"yuv destination", [](vpe_transform_t* t) { t->dest_format = VPE_DST_PACKET_YUV422; }, -EINVAL, 0},
        {"unknown algorithm", [](vpe_transform_t* t) { t->algorithm = 1; }, -EINVAL, 0},
        {"destination unmapped", [](vpe_transform_t* t) { t->dest_addrPac = 0x10; }, 0, -EFAULT},
        {"destination runs past", [](vpe_transform_t* t) { t->dest_height = 49; }, 0, -EFAULT},
        {"offsets run past", [](vpe_transform_t* t) { t->dest_rightoffset = 1; }, 0, -EFAULT},
        {"chroma plane past", [](vpe_transform_t* t) { t->src_addrV += 64; }, 0, -EFAULT},
        {"no source address", [](vpe_transform_t* t) { t->src_addrPacY = 0; }, 0, -EFAULT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vpe_transform_t t = good;
        c.edit(&t);
        EXPECT_EQ(Set(t), c.at_set);
        // A refused transform does not replace the earlier one, so a trigger here would not test
        // this row.
        if (c.at_set != 0) continue;
        EXPECT_EQ(Trigger(), c.at_trigger);
        // A refused trigger is recorded as a job too, with its error as the result.
        EXPECT_EQ(PcVpe_Jobs().back().result, c.at_trigger);
        // ASSERT stops at the first changed byte, which avoids up to 6144 failures for one stray
        // write.
        for (uint8_t b : dst.bytes) ASSERT_EQ(b, 0x5A);
    }
    // a refused transform left the last good one in place
    ASSERT_EQ(Set(good), 0);
    vpe_transform_t bad = good;
    bad.rotation = VPE_OP_FLIP;
    EXPECT_EQ(Set(bad), -EINVAL);
    EXPECT_EQ(Trigger(), 0);
    // The source is 0x80 throughout, a mid grey whose RGB565 bytes differ from the 0x5A fill, so a
    // change here proves that the kept transform was carried out.
    EXPECT_NE(dst.bytes[0], 0x5A);
}

}  // namespace
