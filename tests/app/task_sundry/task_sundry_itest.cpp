// ctest: tsan
// The sundry task on its own thread in tarvisk's runtime: ring commands from the co-processor
// simulator over the pseudo-terminal, a stop racing a timer step, and the first ring after
// start-up's tune with the real wave player on the paced sound stand-in.
#include "app/task_sundry/task_sundry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/audio_service/IP_Audio_Control.h"
#include "app/audio_service/IP_Audio_Ring.h"
#include "app/task_sundry/obj_RingControl.h"
#include "app/task_sundry/task_Ring.h"
#include "app/vdp_uart.h"
#include "board/unit_path.h"
#include "os/os_timer.h"
#include "support/alsa_paced.h"
#include "support/trace_capture.h"
#include "support/wait_until.h"
#include "app/task_sundry/ring_recorder.h"

namespace {

class SundryTask : public ::testing::Test {
protected:
    void SetUp() override
    {
        UnitPath_Reload();
        ASSERT_TRUE(TarviskRuntime_Start());
        RingCtrl_ResetForTest();
        rec_.Use();
        rec_.SetLength(0, 3000);
        rec_.SetLength(100, 800);
        ASSERT_EQ(zaf_TaskInit_sundry(0), 0);
    }
    void TearDown() override
    {
        SundryTask_ResetForTest();
        // the player before the stand-in it may still use
        AudioRing_ResetForTest();
        paced_.reset();
        VdpUart_ResetForTest();
        sim_.reset();
        OS_TimerResetForTest();
        TaskTable_ResetForTest();
        API_SetAudioState(AUDIO_CONTROL_IDLE);
        Variant_Select(ProgramKind::Station);
    }
    // until the task has served everything queued
    static bool Settle()
    {
        return WaitUntil([] { return uint32_t(task_sundry.p_msg_buf->embosQ.MsgCnt) == 0; }, 5000);
    }
    void Tick(int n)
    {
        for (int i = 0; i < n; i++) {
            rec_.tick++;
            OS_TimerManualTick(1);
            ASSERT_TRUE(Settle());
        }
    }
    bool Recorded(const std::string& call) const
    {
        return WaitUntil([&] {
            for (const std::string& c : rec_.Calls())
                if (c == call) return true;
            return false;
        });
    }
    UnitRoot_Fixture root_;
    RingRecorder rec_;
    std::unique_ptr<coproc_sim::CoprocSim> sim_;
    std::unique_ptr<AlsaPaced> paced_;
};

TEST_F(SundryTask, ARingCommandFromTheSimulatorPlays)
{
    ASSERT_TRUE(sim_ = UnitRuntime_OpenSerial(root_));
    // another type to task 2 is ignored
    ASSERT_TRUE(sim_->Send({2, 0, 5, 0, 1, 0}));
    ASSERT_TRUE(sim_->Send({2, 0, 3, 0, 1, 7}));
    ASSERT_TRUE(Recorded("0 play 100"));
    ASSERT_TRUE(Settle());
    Tick(100);
    EXPECT_EQ(rec_.Calls(), (std::vector<std::string>{"0 level 8", "0 play 100", "32 stop"}));
}

TEST_F(SundryTask, AStopRacingAStepEndsTheRing)
{
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        rec_.Clear();
        const int start = rec_.tick;
        ASSERT_EQ(API_RingPlay(0), 0);
        ASSERT_TRUE(Settle());
        Tick(119);
        // the stop from another thread while the tick posts the play's end
        rec_.tick++;
        std::thread stopper([] { API_RingStop(); });
        OS_TimerManualTick(1);
        stopper.join();
        ASSERT_TRUE(Settle());
        Tick(600);
        const std::vector<std::string> calls = rec_.Calls();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[1], std::to_string(start) + " play 0");
        // the step may have paused the tune before the stop came: then both stop it
        for (size_t i = 2; i < calls.size(); i++) EXPECT_EQ(calls[i], std::to_string(start + 120) + " stop");
        EXPECT_LE(calls.size(), 4u);
        EXPECT_EQ(RingGetState(), 0);
    }
}

TEST_F(SundryTask, TheFirstRingAfterStartUpsTunePlays)
{
    paced_ = std::make_unique<AlsaPaced>();
    AlsaPaced& paced = *paced_;
    TraceCapture trace;
    RingCtrl_UsePlayer(nullptr);  // the wave player itself
    ASSERT_TRUE(sim_ = UnitRuntime_OpenSerial(root_));
    // start-up's tune 5 (1.5 s, 12000 frames) ends by itself and is never stopped
    ASSERT_EQ(API_WavePlayer_Play(5), 0);
    ASSERT_TRUE(WaitUntil([&] { return trace.Contains(" AudioRingCleanup "); }, 10000));
    const size_t tune5 = paced.SinkSamples().size();
    EXPECT_EQ(tune5, 12000u);
    ASSERT_TRUE(sim_->Send({2, 0, 3, 0, 1, 7}));
    // prompt tune 100 plays whole: 800 ms
    EXPECT_TRUE(paced.WaitSinkSamples(tune5 + 6398, 10000));
    EXPECT_TRUE(trace.Contains("/mnt/nand1-2/rings/ring100.wav opened: rate=8000,channel=1,d->samplesize=2"));
    EXPECT_EQ(API_GetAudioState(), AUDIO_CONTROL_RING);
}

}  // namespace
