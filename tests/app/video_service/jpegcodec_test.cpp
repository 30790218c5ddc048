// JPEG snapshots and playback on the PC engine, frame buffer and memo storage, judged by
// exiftool, libjpeg-turbo and libswscale.
#include <gtest/gtest.h>

#include <png.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "app/byte_order.h"
#include "app/memo/memo_storage.h"
#include "app/variant.h"
#include "app/video_service/jpegcodec.h"
#include "board/dev_layer.h"
#include "board/jpeg_engine.h"
#include "board/pc_fb.h"
#include "support/jpeg_judge.h"
#include "support/jpegcodec_suite.h"
#include "support/sensor_frame.h"
#include "support/synthetic_yuv.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/wait_until.h"

namespace {

// Drives photo taking and playback through the JPEG calls on a simulated engine and frame buffer,
// then judges the outcome from outside with independent decoders. A snapshot test arms, hands in
// one frame and checks the result, the state, the callback count, the written file and the device
// call log; a playback test starts a file and compares the screen with the same picture scaled by
// the judge. The fixtures build on each other and share process-wide codec state and one call log,
// so table-driven tests tear down and set up again between cases. The size parser needs none of
// this and is tested on plain byte arrays.
class JpegCodecTest : public JpegCodecSuite {
protected:
    // a decoded video frame: planar 4:2:0, 640 x 480
    SyntheticYuv decoded_{640, 480};

    // Arms in kRoom with the suite's counting callback unless a test passes another. A null
    // pointer is a valid argument: the photo is then taken with nobody told, which the
    // null_callback case checks.
    int ArmPhoto(const char* name, JpegCaptureCallBack cb = &JpegCodecSuite::Ended)
    {
        return API_JpegCaptureStart(kRoom, name, cb);
    }
    // Redraws the picture for t before handing it in, so frames with different t can be told apart
    // in the finished photo. Kind 0 selects the decoded-frame path; the result is 0 when a photo
    // was taken and -1 when nothing was armed.
    int DecodedFrame(int t)
    {
        decoded_.Draw(t);
        return API_JpegCaptureing(decoded_.bytes.data(), 0);
    }
    std::string PhotoPath(const char* name) { return root_->Path(std::string(kRoom) + "/" + name); }
    // Counts only opens that succeeded. Refused tries are logged too, with a negative result, and
    // would otherwise inflate the number.
    int EngineOpens()
    {
        int n = 0;
        for (const DevCall& c : DevLayer_Calls(JPEG_DEVICE_ENGINE)) n += c.op == DevOp::Open && c.result >= 0;
        return n;
    }
};

// A photo of a decoded frame: the EXIF head, exiftool's dates and a 320 x 240 thumbnail, the
// 640 x 480 photo close to the frame it was taken from, registered as a NAND photo.
TEST_F(JpegCodecTest, DecodedFrameSnapshot)
{
    TraceCapture trace;
    ASSERT_EQ(ArmPhoto("231122_171604.jpg"), 0);
    // The whole sleep log is compared, so this also shows that the engine opened on the first try:
    // each refused open would have put a 100 in front of the 500.
    EXPECT_EQ(Sleeps(), std::vector<int>{500}) << "the arming pause";
    ASSERT_EQ(DecodedFrame(7), 0);
    EXPECT_EQ(callbacks_, 1);
    // The callback is told the running state, 2, although the codec is already back at idle when
    // the call returns on the next line.
    EXPECT_EQ(callback_state_, CAPTURE_RUN);
    EXPECT_EQ(JpegInfo_Get().state, JPEG_STATE_IDLE);
    EXPECT_EQ(JpegInfo_Get().fd, -1);
    EXPECT_TRUE(trace.Contains("Get JPEG Encode information2..."));
    EXPECT_TRUE(trace.Contains("---------JPG Capture Success!--------"));
    EXPECT_TRUE(trace.Contains("Please check /mnt/nand1-2/photo/231122_171604.jpg"));

    PhotoVerdict v = JudgePhoto(PhotoPath("231122_171604.jpg"));
    ASSERT_GT(v.bytes.size(), 200u);
    EXPECT_EQ(std::vector<uint8_t>(v.bytes.begin(), v.bytes.begin() + 4), (std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xE1}));
    EXPECT_EQ(0, memcmp(v.bytes.data() + 6, "Exif\0\0II", 8));
    // The APP1 length at bytes 4 and 5 counts its own two bytes, so a reserved area that is a
    // multiple of 4 gives a length with remainder 2. With 20000 reserved bytes the field reads
    // 20002, and 20002 % 4 = 2.
    EXPECT_EQ(GetBe16(v.bytes.data() + 4) % 4, 2u) << "the reserved area is a multiple of 4";
    EXPECT_LE(SecondsFromNow(v.date_time), 60) << v.date_time;
    EXPECT_LE(SecondsFromNow(v.date_time_original), 60) << v.date_time_original;
    ASSERT_TRUE(v.thumbnail.ok);
    EXPECT_EQ(v.thumbnail.w, 320);
    EXPECT_EQ(v.thumbnail.h, 240);
    ASSERT_TRUE(v.photo.ok);
    EXPECT_EQ(v.photo.w, 640);
    EXPECT_EQ(v.photo.h, 480);
    EXPECT_EQ(v.photo.luma_v, 2) << "4:2:0";
    std::vector<uint8_t> y = Judge_Channel(v.photo.px, 0);
    const double same = Judge_Psnr(y.data(), decoded_.y(), y.size());
    EXPECT_GE(same, 30.0);
    // A floor of 30 dB alone could be met by another picture of the same pattern. Frame 10 serves
    // as the counterexample: the photo must be more than 3 dB closer to frame 7.
    SyntheticYuv other(640, 480);
    other.Draw(10);
    EXPECT_GT(same, Judge_Psnr(y.data(), other.y(), y.size()) + 3) << "the frame it was taken from";
    EXPECT_TRUE(Registered(kRoom, "231122_171604.jpg"));
}

// Each value stands for one call into the codec. ArmNandShort first swaps in the small NAND
// figures, and Stop and ShowStop are separate because a snapshot and a playback are ended by
// different functions.
enum class Act { Arm, ArmNull, ArmNandShort, Frame, Stop, Show, ShowStop };

// The result is what the call itself returns and state_after is read straight after it, so a
// refused call can be shown to leave the state alone, as in {Arm, -1, 2}.
struct Step {
    Act act;
    int result;
    int state_after;
};

// Both totals are read after the last step. Engine opens count successes, so nand_short with 0
// shows that the room check comes before the engine is touched, and armed_again_after_a_photo with
// 2 shows that the engine is closed between snapshots.
struct StateCase {
    const char* name;
    std::vector<Step> steps;
    int callbacks;
    int engine_opens;
};

// State 0 idle, 2 armed, 4 shown; each arming ends with one callback, told 2.
const StateCase kStates[] = {
    {"arm_twice", {{Act::Arm, 0, 2}, {Act::Arm, -1, 2}, {Act::Stop, 0, 0}}, 1, 1},
    {"nand_short", {{Act::ArmNandShort, -2, 0}}, 0, 0},
    {"arm_while_shown", {{Act::Show, 0, 4}, {Act::Arm, -1, 4}, {Act::ShowStop, 0, 0}}, 0, 1},
    {"show_while_armed", {{Act::Arm, 0, 2}, {Act::Show, 2, 2}, {Act::Stop, 0, 0}}, 1, 1},
    {"show_over_shown", {{Act::Show, 0, 4}, {Act::Show, 1, 4}, {Act::ShowStop, 0, 0}}, 0, 1},
    {"stop_with_nothing", {{Act::Stop, -1, 0}, {Act::ShowStop, -1, 0}}, 0, 0},
    {"photo_ends_the_snapshot",
     {{Act::Arm, 0, 2}, {Act::Frame, 0, 0}, {Act::Frame, -1, 0}, {Act::Stop, -1, 0}}, 1, 1},
    {"cancelled_without_a_photo", {{Act::Arm, 0, 2}, {Act::Stop, 0, 0}, {Act::Frame, -1, 0}}, 1, 1},
    {"null_callback", {{Act::ArmNull, 0, 2}, {Act::Frame, 0, 0}}, 0, 1},
    {"armed_again_after_a_photo", {{Act::Arm, 0, 2}, {Act::Frame, 0, 0}, {Act::Arm, 0, 2}, {Act::Stop, 0, 0}}, 2, 2},
};

// Reports 4000 KB free of 100000, too little for the station program to arm, which answers -2. The
// return value 0 means the query itself worked, so the refusal comes from the figures and not from
// a failed call.
int ShortNand(const char*, uint64_t* free_kb, uint64_t* total_kb)
{
    *free_kb = 4000;
    *total_kb = 100000;
    return 0;
}

TEST_F(JpegCodecTest, StatesAsOneTable)
{
    const std::string shown = "/mnt/nand1-2/shown.jpg";
    std::vector<uint8_t> rgb = Judge_TestPicture(320, 240);
    std::vector<uint8_t> j = Judge_EncodeJpeg(rgb.data(), 320, 240);
    root_->WriteFile(shown, std::string(j.begin(), j.end()));
    for (const StateCase& c : kStates) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp for this test, so each case first undoes that and
        // then starts afresh. The callback count and the engine opens are compared as absolute
        // numbers and would otherwise carry over from the case before. The framework's own
        // TearDown cleans up after the last case.
        TearDown();
        SetUp();
        int n = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(n++);
            int r = 0;
            switch (s.act) {
            // The trace line has already raised n, so step 0 arms 231121_171604.jpg and step 2
            // arms 231123_171604.jpg. Two photos in one case therefore never share a name, and the
            // date part keeps its six digits as long as a case has fewer than ten steps.
            case Act::Arm: r = ArmPhoto(("23112" + std::to_string(n) + "_171604.jpg").c_str()); break;
            case Act::ArmNull: r = ArmPhoto("231122_171605.jpg", nullptr); break;
            case Act::ArmNandShort:
                MemoStorage_SetStatfsForTest(ShortNand);
                r = ArmPhoto("231122_171606.jpg");
                break;
            case Act::Frame: r = DecodedFrame(n); break;
            case Act::Stop: r = API_JpegCaputureStop(); break;
            case Act::Show: r = API_JpegPlaybackStart(shown.c_str()); break;
            case Act::ShowStop: r = API_jpegPlaybackStop(); break;
            }
            EXPECT_EQ(r, s.result);
            EXPECT_EQ(JpegInfo_Get().state, s.state_after);
        }
        EXPECT_EQ(callbacks_, c.callbacks);
        // Without a callback there is no reported state to judge, so the value is compared only
        // where the case expects one.
        if (c.callbacks) {
            EXPECT_EQ(callback_state_, CAPTURE_RUN);
        }
        EXPECT_EQ(EngineOpens(), c.engine_opens);
    }
}

// ---- the sensor frame ----

class JpegSensorTest : public JpegCodecTest {
protected:
    SensorBuffer camera_;

    int SensorFrame(int t)
    {
        camera_.Draw(t);
        return API_JpegCaptureing(camera_.data(), JPEG_CAPTURE_KIND_SENSOR);
    }
    // Returns the parameter blocks handed to the engine in call order, which for a snapshot means
    // the thumbnail first and the photo second. The request is tested before unpacking because
    // other requests carry different data; a block that does not unpack is left out and then shows
    // up as a wrong job count.
    std::vector<jpeg_param_t> EncodeParams()
    {
        std::vector<jpeg_param_t> out;
        for (const DevCall& c : DevLayer_Calls(JPEG_DEVICE_ENGINE)) {
            jpeg_param_t p{};
            if (c.op == DevOp::Ioctl && c.request == JPEG_IOCTL_SET_PARAM &&
                JpegParam_Unpack(c.block.data(), c.block.size(), &p) == 0)
                out.push_back(p);
        }
        return out;
    }
    // the values of one plain-value request, in order
    std::vector<uint32_t> Values(uint32_t request)
    {
        std::vector<uint32_t> out;
        for (const DevCall& c : DevLayer_Calls(JPEG_DEVICE_ENGINE))
            if (c.op == DevOp::Ioctl && c.request == request) out.push_back(c.value);
        return out;
    }
};

// A photo of the camera's sensor frame, judged from outside: the EXIF head, exiftool's dates
// and a 360 x 288 thumbnail, ffprobe's and libjpeg-turbo's 720 x 576 picture close to the
// frame it was taken from, registered as a NAND photo; the engine got the two jobs as asked.
TEST_F(JpegSensorTest, SensorSnapshot)
{
    const char* name = "231122_171604.jpg";
    ASSERT_EQ(ArmPhoto(name), 0);
    ASSERT_EQ(SensorFrame(12), 0);
    EXPECT_EQ(callbacks_, 1);
    EXPECT_EQ(callback_state_, CAPTURE_RUN);

    const std::string path = PhotoPath(name);
    PhotoVerdict v = JudgePhoto(path);
    ASSERT_GT(v.bytes.size(), 1000u);
    EXPECT_EQ(std::vector<uint8_t>(v.bytes.begin(), v.bytes.begin() + 4), (std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xE1}));
    // The length is counted from its own first byte at offset 4, so the segment ends at 4 + app1.
    // The next marker must stand exactly there: 0xFF 0xDB, the photo's quantization tables.
    const uint32_t app1 = GetBe16(v.bytes.data() + 4);
    EXPECT_EQ(0, memcmp(v.bytes.data() + 6, "Exif\0\0II", 8));
    EXPECT_EQ(v.bytes[4 + app1], 0xFF) << "a marker follows the APP1 segment";
    EXPECT_EQ(v.bytes[5 + app1], 0xDB);
    EXPECT_EQ(v.bytes[140], 0xFF) << "the thumbnail's SOI";
    EXPECT_EQ(v.bytes[141], 0xD8);
    // IFD1 names the thumbnail exactly: from its SOI at byte 140 of the file (128 from the TIFF
    // header at 12) through its EOI, nothing more
    ASSERT_GE(v.thumbnail_bytes.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(v.bytes.begin() + 140, v.bytes.begin() + 140 + long(v.thumbnail_bytes.size())),
              v.thumbnail_bytes);
    // An entry whose length ran on into padding, or stopped short, would not end in the
    // end-of-image marker 0xFF 0xD9.
    EXPECT_EQ(v.thumbnail_bytes[v.thumbnail_bytes.size() - 2], 0xFF);
    EXPECT_EQ(v.thumbnail_bytes.back(), 0xD9);
    EXPECT_LE(SecondsFromNow(v.date_time), 60) << v.date_time;
    EXPECT_LE(SecondsFromNow(v.date_time_original), 60) << v.date_time_original;
    ASSERT_TRUE(v.thumbnail.ok);
    EXPECT_EQ(v.thumbnail.w, 360);
    EXPECT_EQ(v.thumbnail.h, 288);
    ASSERT_TRUE(v.photo.ok);
    EXPECT_EQ(v.photo.w, 720);
    EXPECT_EQ(v.photo.h, 576);
    // Sensor frames keep full vertical colour resolution, so luma has a vertical factor of 1,
    // where the photo of a decoded 4:2:0 frame has 2.
    EXPECT_EQ(v.photo.luma_v, 1) << "4:2:2";
    std::vector<uint8_t> y = Judge_Channel(v.photo.px, 0);
    const double same = Judge_Psnr(y.data(), camera_.pic.y(), y.size());
    EXPECT_GE(same, 30.0);
    // Frame 13 is the direct neighbour of the one handed in, so a photo taken from a frame only
    // one step away would fail the 3 dB margin.
    SyntheticYuv next(kSensorW, kSensorH);
    next.Draw(13);
    EXPECT_GT(same, Judge_Psnr(y.data(), next.y(), y.size()) + 3) << "the frame it was taken from";
    std::string probe;
    // A second decoder, independent of libjpeg-turbo, must agree on the format and size. The
    // option p=0 drops the section name, which leaves just the three values and a line end to
    // compare.
    EXPECT_EQ(Test_RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "stream=codec_name,width,height", "-of", "csv=p=0", path},
                              &probe),
              0);
    EXPECT_EQ(probe, "mjpeg,720,576\n");
    EXPECT_TRUE(Registered(kRoom, name));

    std::vector<jpeg_param_t> jobs = EncodeParams();
    ASSERT_EQ(jobs.size(), 2u);
    for (const jpeg_param_t& p : jobs) {
        // The source is 720 x 576 pixels at two bytes each for 4:2:2, 720 * 576 * 2 = 829440. The
        // output gets all of the engine's buffer behind it, so the two sizes always add up to
        // PC_JPEG_BUFFER_SIZE.
        EXPECT_EQ(p.src_bufsize, 829440u);
        EXPECT_EQ(p.dst_bufsize, PC_JPEG_BUFFER_SIZE - 829440u);
        EXPECT_EQ(p.encode, 1u);
        EXPECT_EQ(p.encode_width, 720u);
        EXPECT_EQ(p.encode_height, 576u);
        EXPECT_EQ(p.encode_source_format, 1u);
        EXPECT_EQ(p.encode_image_format, 168u);
        EXPECT_EQ(p.buffersize, 0u);
        EXPECT_EQ(p.buffercount, 1u);
    }
    // Both jobs read the same full-size source. The first halves it in each direction, 720 / 2 =
    // 360 and 576 / 2 = 288, for the thumbnail; the second runs with scaling off and equal sizes
    // for the photo.
    EXPECT_EQ(jobs[0].scale, 1u);
    EXPECT_EQ(jobs[0].scaled_width, 360u);
    EXPECT_EQ(jobs[0].scaled_height, 288u);
    EXPECT_EQ(jobs[1].scale, 0u);
    EXPECT_EQ(jobs[1].scaled_width, 720u);
    EXPECT_EQ(jobs[1].scaled_height, 576u);
    std::vector<uint32_t> reserved = Values(JPEG_IOCTL_ENCODE_RESERVED);
    ASSERT_EQ(reserved.size(), 2u);
    EXPECT_EQ(reserved[0], 136u);
    EXPECT_EQ(reserved[1] % 4, 0u);
    // The engine is told the reserved bytes without the length field, while the file's APP1 length
    // includes it, hence the difference of 2.
    EXPECT_EQ(reserved[1] + 2, app1);
    EXPECT_EQ(Values(JPEG_IOCTL_ENCODE_OPTION), (std::vector<uint32_t>{0, 0}));
}

// NAND photo list entries whose files cannot be removed (folders), the list full: the next
// registration cannot make room and is refused
void FillNandListWithUndeletable(const UnitRoot_Fixture& root)
{
    const std::string folder = "/mnt/nand1-2/photo/stuck";
    for (int i = 0; i < Max_LocalMemo_Nums; ++i) {
        char name[32];
        // The running number makes every name different, so each call adds an entry of its own and
        // the list really reaches its limit.
        snprintf(name, sizeof name, "230101_%06d.jpg", i);
        std::filesystem::create_directories(root.Path(folder + "/" + name));
        // A fatal assertion returns from this helper only; the test that called it goes on and is
        // marked as failed.
        ASSERT_EQ(AddMemoToLocalNand(folder.c_str(), name), 0);
    }
}

// a write that stops early: the file system takes this many bytes of a file, no more
class FileSizeLimit {
public:
    // The signal has to be ignored before the limit drops: by default SIGXFSZ ends the process,
    // while ignored it lets the write fail with EFBIG, the errno 27 the fault table expects. Only
    // the soft limit is lowered, so the old value can be put back without privileges. The limit
    // holds for the whole process, so keep the object's scope short.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit l = old_;
        l.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    // Undone in reverse order: the limit goes up first, so there is no moment in which a low limit
    // meets the default handler that would end the process.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    sighandler_t old_handler_;
};

// Each fault leaves no photo file behind and the snapshot armed; the stop then ends it with
// one callback.
TEST_F(JpegSensorTest, FaultsLeaveNoPhoto)
{
    // A null arrange means that the fault cannot be set up ahead and is applied around the call
    // itself. The trace text identifies the cause, so a case cannot pass because of some other
    // failure.
    struct Fault {
        const char* name;
        std::function<void()> arrange;
        const char* trace;
    };
    // The two buffer sizes probe different limits: 829440 + 20000 holds the sensor frame but
    // leaves only 20000 bytes for output, while exactly 829440 leaves no output space at all.
    const std::vector<Fault> faults = {
        {"registration_refused", [] { FillNandListWithUndeletable(*root_); }, "Is a directory"},
        {"write_cut_short", nullptr, "write to file, errno=27"},
        {"folder_full", [this] {
             // The folder must exist before the link can be made in it. Every write to /dev/full
             // fails with ENOSPC, errno 28, so the photo's name opens normally and the fault
             // appears only when data is written.
             std::filesystem::create_directories(root_->Path(kRoom));
             std::filesystem::create_symlink("/dev/full", PhotoPath("231122_171604.jpg"));
         }, "write to file, errno=28"},
        {"engine_memory_short", [] { PcJpeg_SetBufferSizeForTest(829440 + 20000); },
         "Memory Stortage"},
        {"thumbnail_too_large_for_app1", [this] {
             // Overwrites the drawn frame with pseudo-random bytes, which JPEG compresses badly,
             // so even the thumbnail outgrows the 65535 bytes an APP1 length can express. The byte
             // is taken from bit 23 upwards because the low bits of such a generator repeat after
             // short periods. The fixed seed gives the same frame on every run.
             uint32_t x = 12345;
             for (size_t i = kSensorOffset; i < camera_.base.size(); ++i) {
                 x = x * 1103515245u + 12345u;
                 camera_.base[i] = uint8_t(x >> 23);
             }
         }, "APP1 would pass 65535 bytes"},
        {"reservation_refused",
         [] { DevLayer_Refuse(JPEG_DEVICE_ENGINE, DevOp::Ioctl, JPEG_IOCTL_ENCODE_RESERVED, EINVAL); },
         "ioctl jpeg encode reservation"},
        {"no_room_for_the_sensor_frame", [] { PcJpeg_SetBufferSizeForTest(829440); },
         "holds no sensor frame"},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        TearDown();
        SetUp();
        // The frame is drawn before the fault is arranged; the other way round, the drawing would
        // wipe out the noise of the thumbnail case.
        camera_.Draw(3);
        if (f.arrange) f.arrange();
        ASSERT_EQ(ArmPhoto("231122_171604.jpg"), 0);
        // Capture begins after the arming, so the expected message must come from the frame call.
        TraceCapture trace;
        int r;
        if (std::string(f.name) == "write_cut_short") {
            // The limit lives only for this one call and is lifted before the checks below run.
            FileSizeLimit limit(20000);
            r = API_JpegCaptureing(camera_.data(), JPEG_CAPTURE_KIND_SENSOR);
        } else {
            r = API_JpegCaptureing(camera_.data(), JPEG_CAPTURE_KIND_SENSOR);
        }
        EXPECT_EQ(r, -1);
        if (f.trace) {
            EXPECT_TRUE(trace.Contains(f.trace)) << f.trace;
        }
        // symlink_status looks at the name itself and does not follow it, so in the folder_full
        // case a link left behind counts as a leftover photo. The failed photo has to remove the
        // link, not its target.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(PhotoPath("231122_171604.jpg"))));
        EXPECT_FALSE(Registered(kRoom, "231122_171604.jpg"));
        EXPECT_EQ(JpegInfo_Get().state, CAPTURE_RUN);
        EXPECT_EQ(callbacks_, 0);
        EXPECT_EQ(API_JpegCaputureStop(), 0);
        EXPECT_EQ(callbacks_, 1);
    }
}

// The test program's photo is a plain file: armed whatever room the NAND has, never listed
// as a memo; a refused write leaves no file either.
TEST_F(JpegSensorTest, TheTestProgramsPhotoIsAPlainFile)
{
    Variant_Select(ProgramKind::Tarvisk);
    // These are the same figures that make the station program refuse with -2; here the arming
    // must still succeed.
    MemoStorage_SetStatfsForTest(ShortNand);
    ASSERT_EQ(ArmPhoto("231122_171604.jpg"), 0);
    ASSERT_EQ(SensorFrame(12), 0);
    EXPECT_EQ(callbacks_, 1);
    EXPECT_TRUE(Judge_DecodeJpegFile(PhotoPath("231122_171604.jpg")).ok);
    EXPECT_FALSE(Registered(kRoom, "231122_171604.jpg"));

    TearDown();
    SetUp();
    // Selected again after the fresh SetUp, so the second half does not depend on which program
    // that leaves active.
    Variant_Select(ProgramKind::Tarvisk);
    std::filesystem::create_directories(root_->Path(kRoom));
    std::filesystem::create_symlink("/dev/full", PhotoPath("231122_171605.jpg"));
    ASSERT_EQ(ArmPhoto("231122_171605.jpg"), 0);
    EXPECT_EQ(SensorFrame(13), -1);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(PhotoPath("231122_171605.jpg"))));
    // The stop returns 0 because the failed write left the snapshot armed, just as in the station
    // program.
    EXPECT_EQ(API_JpegCaputureStop(), 0);
    Variant_Select(ProgramKind::Station);
}

// The engine is opened on the fourth try after three refusals, 100 ms apart; refused
// throughout, the arming gives up after 100 tries.
TEST_F(JpegSensorTest, EngineOpenRetries)
{
    DevLayer_Refuse(JPEG_DEVICE_ENGINE, DevOp::Open, 0, EBUSY, 3);
    {
        TraceCapture trace;
        ASSERT_EQ(ArmPhoto("231122_171604.jpg"), 0);
        EXPECT_TRUE(trace.Contains("JPEG open times=4"));
        // Three refusals give three pauses of 100, and the 500 of a normal arming follows once the
        // engine is open.
        EXPECT_EQ(Sleeps(), (std::vector<int>{100, 100, 100, 500}));
        ASSERT_EQ(API_JpegCaputureStop(), 0);
    }
    TearDown();
    SetUp();
    // The refusal count is far above the 100 tries, so it cannot run out and let one succeed.
    DevLayer_Refuse(JPEG_DEVICE_ENGINE, DevOp::Open, 0, EBUSY, 1000);
    TraceCapture trace;
    EXPECT_EQ(ArmPhoto("231122_171604.jpg"), -1);
    EXPECT_TRUE(trace.Contains("JPEG open times=100"));
    EXPECT_TRUE(trace.Contains("JPEG Engine is busy"));
    // A hundred tries have 99 gaps, so there is no pause after the last one. The 500 is missing
    // too, because the arming never got as far as its own pause.
    EXPECT_EQ(Sleeps(), std::vector<int>(99, 100));
    EXPECT_EQ(JpegInfo_Get().state, JPEG_STATE_IDLE);
    // An arming that failed leaves nothing to stop and owes no callback.
    EXPECT_EQ(API_JpegCaputureStop(), -1);
    EXPECT_EQ(callbacks_, 0);
}

// Without the second video device the engine's name is the camera's.
TEST_F(JpegSensorTest, WithoutTheSecondVideoDeviceTheNameIsTheCamera)
{
    std::filesystem::remove(root_->Path("/sys/class/video4linux/video1"));
    TraceCapture trace;
    EXPECT_EQ(ArmPhoto("231122_171604.jpg"), -1);
    EXPECT_TRUE(trace.Contains("jpegcodec is /dev/video0"));
    // Put back because the unit root is shared with the tests that follow, which need the second
    // device to find the engine.
    std::filesystem::create_directories(root_->Path("/sys/class/video4linux/video1"));
    EXPECT_TRUE(DevLayer_Calls(JPEG_DEVICE_ENGINE).empty());
}

// ---- playback ----

// a PNG file's pixels, R G B; empty when it cannot be read
std::vector<uint8_t> ReadPng(const std::string& host_path)
{
    // The simplified libpng interface requires a zeroed structure with its version set before the
    // first call.
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, host_path.c_str())) return {};
    // The format must be chosen before the size is computed, since the macro derives it from the
    // format: three bytes per pixel, 640 * 480 * 3 = 921600.
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) {
        png_image_free(&img);
        return {};
    }
    // The caller compares as many bytes as this returns against a 640 x 480 reference, so any
    // other size is turned away here to keep that comparison in bounds.
    if (img.width != 640 || img.height != 480) return {};
    return px;
}

// Adds what playback needs: pictures with a known decoded content, the screen as a comparable
// image, and counts over the device log that show whether a decode was started and whether
// everything opened was given back.
class JpegPlaybackTest : public JpegCodecTest {
protected:
    // a JPEG file under the unit root; the picture it holds, as libjpeg-turbo decodes it
    JudgedJpeg PutPicture(const std::string& unit_path, int w, int h, bool progressive = false, int sx = 0)
    {
        std::vector<uint8_t> rgb = Judge_TestPicture(w, h, sx, h / 3);
        std::vector<uint8_t> j = Judge_EncodeJpeg(rgb.data(), w, h, progressive);
        root_->WriteFile(unit_path, std::string(j.begin(), j.end()));
        // Decodes the very bytes that were written. The reference thus already contains the loss
        // of JPEG coding, and what remains to be measured is the engine's decoding and scaling.
        return Judge_DecodeJpeg(j.data(), j.size());
    }
    // PSNR of the screen against a picture scaled to fill it
    static double ScreenPsnr(const std::vector<uint16_t>& screen, const JudgedJpeg& pic)
    {
        // The reference is reduced to RGB565 and both sides are then expanded in the same way, so
        // the coarse colour steps of the screen do not count as an error.
        std::vector<uint16_t> want = Judge_ScaleTo565(pic, 640, 480);
        std::vector<uint8_t> a = Judge_565ToRgb(screen.data(), screen.size());
        std::vector<uint8_t> b = Judge_565ToRgb(want.data(), want.size());
        return Judge_Psnr(a.data(), b.data(), a.size());
    }
    static std::vector<uint8_t> ScreenRgb()
    {
        std::vector<uint16_t> s = PcFb_Screen();
        return Judge_565ToRgb(s.data(), s.size());
    }
    // opens and mappings of a device that nothing has given back
    static int StillHeld(const char* path)
    {
        // Each successful open or mapping adds one and each close or unmapping takes one away:
        // open, map, unmap, close runs 1, 2, 1, 0. Failed calls are skipped because they acquired
        // or released nothing.
        int held = 0;
        for (const DevCall& c : DevLayer_Calls(path)) {
            if (c.result < 0) continue;
            held += c.op == DevOp::Open || c.op == DevOp::Mmap;
            held -= c.op == DevOp::Close || c.op == DevOp::Munmap;
        }
        return held;
    }
    // Counts the jobs actually started, so an unchanged number proves that a picture was refused
    // before the engine had to work.
    static int Triggers()
    {
        int n = 0;
        for (const DevCall& c : DevLayer_Calls(JPEG_DEVICE_ENGINE))
            n += c.op == DevOp::Ioctl && c.request == JPEG_IOCTL_TRIGGER;
        return n;
    }
};

// A 320 x 240 baseline picture fills the 640 x 480 screen, in the frame buffer and in the
// screen picture; the engine wrote at the video plane's base, in display mode 1.
TEST_F(JpegPlaybackTest, BaselinePictureFillsTheScreen)
{
    const JudgedJpeg pic = PutPicture("/mnt/nand1-2/photo/room01/231122_171604.jpg", 320, 240, false, 100);
    ASSERT_TRUE(pic.ok);
    ASSERT_EQ(API_JpegPlaybackStart("/mnt/nand1-2/photo/room01/231122_171604.jpg"), 0);
    EXPECT_EQ(JpegInfo_Get().state, PLAYBACK_RUN);
    EXPECT_GE(ScreenPsnr(PcFb_Screen(), pic), 30.0);

    std::vector<uint16_t> want565 = Judge_ScaleTo565(pic, 640, 480);
    std::vector<uint8_t> want = Judge_565ToRgb(want565.data(), want565.size());
    const std::string png = root_->Path(PcFb_ScreenPath());
    // The screen picture is written separately from the frame buffer and may lag behind or be
    // unreadable for a moment. An empty result therefore means not yet, and the check is repeated.
    EXPECT_TRUE(WaitUntil([&] {
        std::vector<uint8_t> got = ReadPng(png);
        return !got.empty() && Judge_Psnr(got.data(), want.data(), got.size()) >= 30.0;
    }, 10000)) << "the screen picture shows it";

    bool dma_base = false, display_mode = false;
    uint32_t paddr = 0;
    for (const DevCall& c : DevLayer_Calls("/dev/fb0")) {
        if (c.op != DevOp::Ioctl) continue;
        dma_base |= c.request == 0x80047620 && c.result == 0;
        display_mode |= c.request == 0x40047632 && c.value == 1;
    }
    for (const DevCall& c : DevLayer_Calls(JPEG_DEVICE_ENGINE)) {
        jpeg_param_t p{};
        if (c.op == DevOp::Ioctl && c.request == JPEG_IOCTL_SET_PARAM &&
            JpegParam_Unpack(c.block.data(), c.block.size(), &p) == 0) {
            // Keeps the destination address of the last decode. It starts at 0, so the final check
            // for a nonzero value also proves that at least one parameter block was found and the
            // checks in this loop ran.
            paddr = p.paddr_dst;
            EXPECT_EQ(p.scale, 1u);
            EXPECT_EQ(p.scaled_width, 640u);
            EXPECT_EQ(p.scaled_height, 480u);
            EXPECT_EQ(p.dec_stride, 640u);
            EXPECT_EQ(p.decode_output_format, JPEG_DEC_RGB565);
            EXPECT_EQ(p.src_bufsize % 4, 0u);
            // Bitstream and output share one window of 716800 bytes: whatever the file takes,
            // rounded to a multiple of 4, is missing from the output side.
            EXPECT_EQ(p.src_bufsize + p.dst_bufsize, 716800u);
        }
    }
    EXPECT_TRUE(dma_base);
    EXPECT_TRUE(display_mode);
    EXPECT_NE(paddr, 0u);
}

// Refusals leave the screen as it was (nothing decoded) or cleared (decoded and failed); a
// failed decode keeps the engine open in state 1 until the playback is stopped, and the stop
// gives back every handle and mapping.
TEST_F(JpegPlaybackTest, RefusedPicturesAndTheStop)
{
    PutPicture("/mnt/nand1-2/photo/a.jpg", 640, 480);
    PutPicture("/mnt/nand1-2/photo/progressive.jpg", 320, 240, true);
    {
        std::vector<uint8_t> rgb = Judge_TestPicture(320, 240);
        std::vector<uint8_t> big = Judge_EncodeJpeg(rgb.data(), 320, 240);
        // The front of the file remains a valid baseline picture, so its size is the only ground
        // for refusing it.
        big.resize(716800, 0);  // the picture and padding: past the engine's window
        root_->WriteFile("/mnt/nand1-2/photo/big.jpg", std::string(big.begin(), big.end()));
    }
    ASSERT_EQ(API_JpegPlaybackStart("/mnt/nand1-2/photo/a.jpg"), 0);
    const std::vector<uint8_t> before = ScreenRgb();

    const int triggers = Triggers();
    EXPECT_EQ(API_JpegPlaybackStart("/mnt/nand1-2/photo/big.jpg"), -1);
    EXPECT_EQ(Triggers(), triggers) << "nothing decoded";
    EXPECT_EQ(ScreenRgb(), before);
    EXPECT_EQ(JpegInfo_Get().state, PLAYBACK_RUN);

    EXPECT_EQ(API_JpegPlaybackStart("/mnt/nand1-2/photo/progressive.jpg"), -1);
    EXPECT_EQ(JpegInfo_Get().state, PLAYBACK_RUN) << "the shown picture's state stays";
    ASSERT_EQ(API_jpegPlaybackStop(), 0);

    TraceCapture trace;
    EXPECT_EQ(API_JpegPlaybackStart("/mnt/nand1-2/photo/progressive.jpg"), -1);
    EXPECT_TRUE(trace.Contains("Decode Parameter Error"));
    EXPECT_EQ(JpegInfo_Get().state, JPEG_INIT);
    // A start that is blocked answers with the blocking state, as show_while_armed gets 2 in the
    // table. The same value 1 also comes back when a picture replaces a shown one, so a caller has
    // to look at the state to tell them apart.
    EXPECT_EQ(API_JpegPlaybackStart("/mnt/nand1-2/photo/a.jpg"), JPEG_INIT) << "until stopped";
    EXPECT_EQ(API_JpegCaptureStart(kRoom, "231122_171604.jpg", Ended), -1);
    ASSERT_EQ(API_jpegPlaybackStop(), 0);
    // One pause for each of the two successful stops and nothing else: the refused arming above
    // did not reach its pause of 500.
    EXPECT_EQ(Sleeps(), std::vector<int>({10, 10})) << "the pause after closing the engine";
    EXPECT_EQ(JpegInfo_Get().state, JPEG_STATE_IDLE);
    EXPECT_EQ(StillHeld(JPEG_DEVICE_ENGINE), 0);
    EXPECT_EQ(StillHeld("/dev/fb0"), 0);
    // The handles and pointers must be reset as well as released, so that nothing later works on a
    // closed descriptor or an unmapped buffer.
    const JPEG_INFO_T info = JpegInfo_Get();
    EXPECT_EQ(info.fd, -1);
    EXPECT_EQ(info.fb_fd, -1);
    EXPECT_EQ(info.pJpegBuffer, nullptr);
    EXPECT_EQ(info.pVideoBuffer, nullptr);
    EXPECT_EQ(API_jpegPlaybackStop(), -1);
}

// A wedged engine (never ready for the bitstream) fails the decode after a bounded wait of
// pauses, never a spin; the control lock is free again, so the stop and the next snapshot
// are served while it stays wedged, and the playback once it is back. The engine is wedged
// before it is opened, then while it shows a picture.
TEST_F(JpegPlaybackTest, WedgedEngineFailsTheDecodeAfterABoundedWait)
{
    const JudgedJpeg pic = PutPicture("/mnt/nand1-2/photo/a.jpg", 320, 240);
    // The total wait divided by the length of one pause gives the number of pauses; the
    // parentheses build that many equal entries, not a list of two.
    const std::vector<int> bounded(JPEG_ENGINE_READY_WAIT_MS / JPEG_ENGINE_READY_PAUSE_MS, JPEG_ENGINE_READY_PAUSE_MS);
    const char* gave_up = "JPEG engine not ready for 2000 ms, 0 of ";

    PcJpeg_SetStallForTest(true);
    {
        TraceCapture trace;
        EXPECT_EQ(API_JpegPlaybackStart("/mnt/nand1-2/photo/a.jpg"), -1);
        EXPECT_TRUE(trace.Contains(gave_up));
        EXPECT_TRUE(trace.Contains("decode of /mnt/nand1-2/photo/a.jpg failed"));
    }
    // Compares the complete log since SetUp, so the failed start paused for the bounded wait and
    // for nothing else.
    EXPECT_EQ(Sleeps(), bounded);
    EXPECT_EQ(Triggers(), 0) << "nothing given to the engine";
    EXPECT_EQ(JpegInfo_Get().state, JPEG_INIT);
    ASSERT_EQ(API_jpegPlaybackStop(), 0);
    ASSERT_EQ(API_JpegCaptureStart(kRoom, "231122_171604.jpg", Ended), 0);
    EXPECT_EQ(DecodedFrame(3), 0) << "a snapshot does not wait on the engine's readiness";
    EXPECT_TRUE(Registered(kRoom, "231122_171604.jpg"));

    PcJpeg_SetStallForTest(false);
    ASSERT_EQ(API_JpegPlaybackStart("/mnt/nand1-2/photo/a.jpg"), 0);
    EXPECT_GE(ScreenPsnr(PcFb_Screen(), pic), 30.0);
    PcJpeg_SetStallForTest(true);
    {
        TraceCapture trace;
        // By now the log also holds the pauses of the earlier stop and arming, so only the growth
        // during this start is compared.
        const size_t before = Sleeps().size();
        EXPECT_EQ(API_JpegPlaybackStart("/mnt/nand1-2/photo/a.jpg"), -1);
        EXPECT_TRUE(trace.Contains(gave_up));
        EXPECT_EQ(Sleeps().size() - before, bounded.size());
    }
    // A failed replacement leaves the shown picture's state in place, and the stop on the next
    // line succeeds although the engine is still wedged.
    EXPECT_EQ(JpegInfo_Get().state, PLAYBACK_RUN);
    EXPECT_EQ(API_jpegPlaybackStop(), 0);
    PcJpeg_SetStallForTest(false);
    EXPECT_EQ(API_JpegPlaybackStart("/mnt/nand1-2/photo/a.jpg"), 0);
    EXPECT_EQ(API_jpegPlaybackStop(), 0);
}

// A file that cannot be opened shows the unit root's background picture in its place, its
// label on the screen rather than the other still picture's; without it too, the playback fails.
TEST_F(JpegPlaybackTest, MissingFileShowsTheBackground)
{
    const JudgedJpeg bg = Judge_DecodeJpegFile(root_->Path(JPEG_BACKGROUND));
    const JudgedJpeg inner = Judge_DecodeJpegFile(root_->Path("/mnt/nand1-2/Video_InnerPlay.jpg"));
    ASSERT_TRUE(bg.ok && inner.ok) << "the unit root carries both still pictures";
    TraceCapture trace;
    ASSERT_EQ(API_JpegPlaybackStart("/mnt/nand1-2/photo/none.jpg"), 0);
    EXPECT_TRUE(trace.Contains("JPEG_BACKGROUND = /mnt/nand1-2/res/background.jpg"));
    const std::vector<uint16_t> screen = PcFb_Screen();
    EXPECT_GE(ScreenPsnr(screen, bg), 30.0);
    // the label band across the middle of the bars
    auto band = [](const std::vector<uint8_t>& rgb) {
        return std::vector<uint8_t>(rgb.begin() + 130 * 640 * 3, rgb.begin() + 230 * 640 * 3);
    };
    std::vector<uint16_t> bg565 = Judge_ScaleTo565(bg, 640, 480), inner565 = Judge_ScaleTo565(inner, 640, 480);
    const std::vector<uint8_t> shown = band(Judge_565ToRgb(screen.data(), screen.size()));
    const std::vector<uint8_t> want = band(Judge_565ToRgb(bg565.data(), bg565.size()));
    const std::vector<uint8_t> other = band(Judge_565ToRgb(inner565.data(), inner565.size()));
    EXPECT_GE(Judge_Psnr(shown.data(), want.data(), shown.size()), 30.0);
    EXPECT_LT(Judge_Psnr(shown.data(), other.data(), shown.size()), 20.0);
    ASSERT_EQ(API_jpegPlaybackStop(), 0);

    // The background belongs to the shared unit root, so its bytes are kept and written back at
    // the end for the other tests.
    const std::string kept = root_->ReadFile(JPEG_BACKGROUND);
    std::remove(root_->Path(JPEG_BACKGROUND).c_str());
    EXPECT_EQ(API_JpegPlaybackStart("/mnt/nand1-2/photo/none.jpg"), -1);
    // The stop returns 0 even though nothing was shown: a failed start leaves something open that
    // has to be given back.
    EXPECT_EQ(API_jpegPlaybackStop(), 0);
    root_->WriteFile(JPEG_BACKGROUND, kept);
}

// ---- the picture size ----

struct ParseCase {
    // For a result of -1 the expected width and height are 0, the values the test starts with.
    const char* name;
    std::vector<uint8_t> bytes;
    int result, width, height;
};

std::vector<uint8_t> Sof0(int w, int h)
{
    // Height comes before width, both with the high byte first: 640 x 480 ends in 01 E0 02 80 03.
    // The length field announces 17 bytes, but the component table is left out, so the parser must
    // be content once it has the size.
    return {0xFF, 0xC0, 0x00, 0x11, 0x08, uint8_t(h >> 8), uint8_t(h), uint8_t(w >> 8), uint8_t(w), 3};
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// a segment of the marker with n payload bytes of the given value
std::vector<uint8_t> Segment(uint8_t marker, size_t n, uint8_t fill = 0x11)
{
    // The length field counts itself but not the marker, so 65 payload bytes are written as 67,
    // 0x00 0x43. The resize then adds the payload behind these four header bytes.
    std::vector<uint8_t> s = {0xFF, marker, uint8_t((n + 2) >> 8), uint8_t(n + 2)};
    s.resize(4 + n, fill);
    return s;
}

// Must stay above the table, which copies it during start-up initialization; within one source
// file that runs from top to bottom.
const std::vector<uint8_t> kSoi = {0xFF, 0xD8};

// Several payloads contain bytes that look like frame markers, such as FF C2 inside the APP1
// segment, so a parser that searched the payload and did not jump by the length would fail or
// report a wrong size. In segment_past_the_end the length 0x40 reaches beyond the data, and the
// valid frame header behind it must not be accepted.
const ParseCase kParse[] = {
    {"sof0", Cat({kSoi, Sof0(640, 480)}), 0, 640, 480},
    {"sof0_needs_nine_bytes", Cat({kSoi, {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02}}), -1, 0, 0},
    {"sof2_progressive", Cat({kSoi, {0xFF, 0xC2, 0x00, 0x11, 0x08, 0x00, 0xF0, 0x01, 0x40}}), -1, 0, 0},
    {"dqt_65_skipped", Cat({kSoi, Segment(0xDB, 65, 0xC2), Sof0(320, 240)}), 0, 320, 240},
    {"dqt_130_skipped", Cat({kSoi, Segment(0xDB, 130, 0xC2), Sof0(320, 240)}), 0, 320, 240},
    {"dqt_64_fails", Cat({kSoi, Segment(0xDB, 64), Sof0(320, 240)}), -1, 0, 0},
    {"app_and_com_skipped",
     Cat({kSoi, Segment(0xE0, 14), {0xFF, 0xE1, 0x00, 0x06, 0xFF, 0xC2, 0xFF, 0xC0}, Segment(0xFE, 9, 0xFF),
          Sof0(720, 576)}),
     0, 720, 576},
    {"dht_and_sos_skipped",
     Cat({kSoi, {0xFF, 0xC4, 0x00, 0x05, 0xFF, 0xC1, 0x00}, {0xFF, 0xDA, 0x00, 0x04, 0xFF, 0xC3}, Sof0(16, 8)}), 0, 16, 8},
    {"length_cut_by_the_end", Cat({kSoi, {0xFF, 0xE0, 0x00}}), -1, 0, 0},
    {"segment_past_the_end", Cat({kSoi, {0xFF, 0xE0, 0x00, 0x40, 1, 2, 3}, Sof0(64, 64)}), -1, 0, 0},
    {"fill_bytes", Cat({kSoi, {0xFF, 0xFF, 0xFF}, Sof0(352, 288)}), 0, 352, 288},
    {"other_markers_pass", Cat({kSoi, {0xFF, 0xD0, 0xFF, 0x00, 0x12}, Sof0(176, 144)}), 0, 176, 144},
    {"no_marker", {0x00, 0x01, 0x02, 0x03}, -1, 0, 0},
    {"lone_ff_at_the_end", {0x00, 0xFF}, -1, 0, 0},
    {"empty", {}, -1, 0, 0},
};

// Runs every row with the size preset to 0, so a failing row also proves that no half-read size is
// reported. The nine-byte row stops after the first width byte and would otherwise yield a height
// without a width.
TEST(ParsingJpeg, PictureSizeAsOneTable)
{
    for (const ParseCase& c : kParse) {
        SCOPED_TRACE(c.name);
        int w = 0, h = 0;
        EXPECT_EQ(ParsingJPEG(c.bytes.data(), uint32_t(c.bytes.size()), &w, &h), c.result);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
    }
    // every start-of-frame marker but baseline fails
    for (int m : {0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF}) {
        // A valid baseline header follows each unsupported one. If the parser let the marker pass,
        // as it does with 0xD0, it would find 8 x 8 and return 0. 0xC4 and 0xCC are not in the
        // list because they do not start a frame.
        std::vector<uint8_t> b = Cat({kSoi, {0xFF, uint8_t(m)}, {0x00, 0x11, 0x08, 0x00, 0xF0, 0x01, 0x40}, Sof0(8, 8)});
        int w = 0, h = 0;
        EXPECT_EQ(ParsingJPEG(b.data(), uint32_t(b.size()), &w, &h), -1) << std::hex << m;
    }
}

}  // namespace
