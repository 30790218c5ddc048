#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <vector>

#include "app/video_service/ip_camera_control/encoder_vin/ratecontrol.h"

namespace {

struct RcStart {
    unsigned rate = 800000;
    float fps = 15;
    int qmax = 40, qmin = 0;
    unsigned quant = 30;
    unsigned gop = 31;
};

H264RateControl Start(const RcStart& s)
{
    H264RateControl rc;
    H264RateControlInit(&rc, s.rate, 4, 100, 10, s.fps, s.qmax, s.qmin, s.quant, s.gop);
    return rc;
}

// as the encoder drives it: each frame is coded at the quantiser chosen before it
int Feed(H264RateControl* rc, int size, int key = 0)
{
    int used = rc->rtn_quant;
    H264RateControlUpdate(rc, int16_t(used), size, key);
    return rc->rtn_quant;
}

TEST(RateControl, StartValues)
{
    H264RateControl rc = Start({});
    EXPECT_NEAR(rc.target_framesize, 6666.67, 0.005);
    EXPECT_DOUBLE_EQ(rc.avg_framesize, rc.target_framesize);
    EXPECT_DOUBLE_EQ(rc.sequence_quality, 2.0 / 30);
    EXPECT_EQ(rc.rtn_quant, 30);
    EXPECT_EQ(rc.pre_rtn_quant, 30);
    EXPECT_EQ(rc.frames, 0);
    EXPECT_EQ(rc.total_size, 0.0);
    EXPECT_EQ(rc.IPIntervalCnt, 0u);
    EXPECT_EQ(rc.max_quant, 40);
    EXPECT_EQ(rc.min_quant, 0);
    for (double e : rc.quant_error) EXPECT_EQ(e, 0.0);
}

// Far too large frames, then far too small ones: the quantiser walks, but never faster
// than the frame rate allows, and it does walk that fast.
TEST(RateControl, QuantiserStepIsLimitedByFrameRate)
{
    struct Case {
        const char* name;
        float fps;
        int step;
    } const cases[] = {{"15fps", 15, 1}, {"10fps", 10, 3}, {"5fps", 5, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        H264RateControl rc = Start({.rate = 800000, .fps = c.fps, .qmax = 51, .qmin = 1, .quant = 26});
        const int target = int(rc.target_framesize);
        int prev = rc.rtn_quant, widest = 0;
        std::vector<int> sizes(40, target * 10);
        sizes.insert(sizes.end(), 60, target / 20);
        for (int s : sizes) {
            int q = Feed(&rc, s);
            int d = std::abs(q - prev);
            EXPECT_LE(d, c.step);
            widest = std::max(widest, d);
            prev = q;
        }
        EXPECT_EQ(widest, c.step);
    }
}

// Frames cut off by a quantiser limit are left out of the rate; the others count.
TEST(RateControl, FramesAtAQuantiserLimitAreNotCounted)
{
    struct Case {
        const char* name;
        int quant;
        double size_of_target;
        bool counted;
    } const cases[] = {
        {"large_at_max", 40, 3.0, false},
        {"small_at_min", 2, 0.2, false},
        {"large_below_max", 39, 3.0, true},
        {"small_at_max", 40, 0.2, true},
        {"large_at_min", 2, 3.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        H264RateControl rc = Start({.qmax = 40, .qmin = 2});
        int size = int(rc.target_framesize * c.size_of_target);
        H264RateControlUpdate(&rc, int16_t(c.quant), size, 0);
        EXPECT_EQ(rc.frames, c.counted ? 1 : 0);
        EXPECT_EQ(rc.total_size, c.counted ? double(size) : 0.0);
    }
}

// A huge overshoot drives the target quality below that of quantiser 52: the next
// quantiser is the coarsest step allowed.
TEST(RateControl, TargetBelowTheCoarsestQualityStepsUp)
{
    struct Case {
        const char* name;
        float fps;
        int qmax;
        int expect;
    } const cases[] = {
        {"15fps", 15, 51, 31},
        {"10fps", 10, 51, 33},
        {"capped_by_max", 15, 30, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        H264RateControl rc = Start({.rate = 800000, .fps = c.fps, .qmax = c.qmax, .qmin = 0, .quant = 30});
        H264RateControlUpdate(&rc, 29, 5000000, 0);
        EXPECT_EQ(rc.rtn_quant, c.expect);
        EXPECT_EQ(rc.pre_rtn_quant, c.expect);
    }
}

// A tiny frame gives a target above 2: quantiser 1 before the limits, one step down.
TEST(RateControl, TargetAboveTwoStepsDown)
{
    H264RateControl rc = Start({.qmax = 51, .qmin = 0, .quant = 30});
    Feed(&rc, 1);
    EXPECT_EQ(rc.rtn_quant, 29);
}

// The fraction of 2 / target that the integer quantiser leaves is carried in quant_error[n]
// from frame to frame; on the frame where the entry reaches 1 it loses 1 and the quantiser is
// one coarser. Frames of exactly the target size keep the size terms neutral, so the target is
// the sequence quality alone: started between 15 and 16, each frame carries about 0.49.
TEST(RateControl, RoundingFractionsCarryIntoACoarserQuantiser)
{
    H264RateControl rc = Start({.rate = 960000, .fps = 15, .qmax = 51, .qmin = 1, .quant = 15});
    ASSERT_EQ(rc.target_framesize, 8000.0);
    rc.sequence_quality = 2.0 / 15.5;
    struct Frame {
        int quant;     // chosen for the next frame
        double carry;  // quant_error[15] afterwards
    };
    const Frame want[] = {{15, 0.494835}, {15, 0.984560}, {16, 0.469230}, {15, 0.958888},
                          {16, 0.443492}, {15, 0.933086}, {16, 0.417625}, {15, 0.907154}};
    for (size_t i = 0; i < std::size(want); i++) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(Feed(&rc, 8000), want[i].quant);
        EXPECT_NEAR(rc.quant_error[15], want[i].carry, 1e-6);
        EXPECT_EQ(rc.quant_error[16], 0.0);  // 2 / target never reached 16
    }
}

// At 10 fps or less and 128 kbit/s or less, the frame where the encoder's own intra frame
// falls gets a quantiser 5 lower (not below 25) for that frame only; a key frame restarts
// the count. A quantiser already at or below 25 is left as it is.
TEST(RateControl, LowRateRefreshLowersOneFrame)
{
    struct Case {
        const char* name;
        int qmax, qmin;
        unsigned quant;
        bool lowered;
    } const cases[] = {{"above_floor", 51, 31, 40, true}, {"at_or_below_floor", 24, 0, 22, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        H264RateControl rc = Start({.rate = 64000, .fps = 10, .qmax = c.qmax, .qmin = c.qmin, .quant = c.quant, .gop = 5});
        const int target = int(rc.target_framesize);
        int refreshes = 0;
        for (int i = 1; i <= 20; ++i) {
            int q = Feed(&rc, target);
            ASSERT_EQ(rc.IPIntervalCnt, unsigned(i));
            int pre = rc.pre_rtn_quant;
            if (i % 5 == 0) {
                ++refreshes;
                EXPECT_EQ(q, c.lowered ? std::max(pre - 5, 25) : pre) << "frame " << i;
            } else {
                EXPECT_EQ(q, pre) << "frame " << i;
            }
        }
        EXPECT_EQ(refreshes, 4);
    }

    // a key frame sets the count to 1: the next refresh is four frames after it
    H264RateControl rc = Start({.rate = 64000, .fps = 10, .qmax = 51, .qmin = 30, .quant = 40, .gop = 5});
    const int target = int(rc.target_framesize);
    Feed(&rc, target);
    Feed(&rc, target, 1);
    EXPECT_EQ(rc.IPIntervalCnt, 1u);
    for (int i = 0; i < 3; ++i) {
        int q = Feed(&rc, target);
        EXPECT_EQ(q, rc.pre_rtn_quant);
    }
    int q = Feed(&rc, target);
    EXPECT_EQ(q, std::max(rc.pre_rtn_quant - 5, 25));

    // above 128 kbit/s there is no refresh at all
    H264RateControl fast = Start({.rate = 800000, .fps = 10, .qmax = 51, .qmin = 0, .quant = 40, .gop = 5});
    for (int i = 0; i < 10; ++i) {
        int fq = Feed(&fast, int(fast.target_framesize));
        EXPECT_EQ(fq, fast.pre_rtn_quant);
    }
    EXPECT_EQ(fast.IPIntervalCnt, 0u);
}

// A rate control started with interval 0 or quantiser 0 stays defined.
TEST(RateControl, DegenerateStartsStayWithinLimits)
{
    H264RateControl rc = Start({.rate = 64000, .fps = 10, .qmax = 40, .qmin = 0, .quant = 0, .gop = 0});
    for (int i = 0; i < 30; ++i) {
        int q = Feed(&rc, i % 3 ? 100 : 20000);
        EXPECT_GE(q, 0);
        EXPECT_LE(q, 40);
    }
}

}  // namespace
