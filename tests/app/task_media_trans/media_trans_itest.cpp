// ctest: tsan
// The media-transfer task against the media-proxy stand-in in a peer namespace: the register,
// the push and its stop, the retries, the proxy's control messages as the call server, the
// stand-in agent and the proxy see them, and the control thread's end.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/task_media_trans/media_trans_fixture.h"

namespace {

using namespace media_trans_test;

TEST_F(MediaTrans, RegisterThenPushOrNotByWhetherTheAgentSendsVideo)
{
    const struct {
        int agent_video;
        int own;  // press-to-talk and channel flag
    } cases[] = {{0, 1}, {1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("agent video " + std::to_string(c.agent_video));
        agent->ClearCommands();
        proxy.SetAnswer({.result = 0, .audio_port = 30010, .video_port = 30012});
        API_set_kelpdrome_vdout_enable(c.agent_video);
        const size_t regs = proxy.Registers().size();
        Pushing();

        auto r = proxy.Registers();
        ASSERT_EQ(r.size(), regs + 1);
        EXPECT_EQ(r.back().bytes.size(), size_t(MEDIA_REG_REQ_LEN));
        EXPECT_EQ(r.back().cmd, 0x1002);
        EXPECT_EQ(r.back().account, kAccount);
        EXPECT_EQ(r.back().password, kPassword);
        EXPECT_EQ(r.back().target, kTarget);
        auto st = ZafMediaTrans_GetStatus();
        EXPECT_EQ(st.audio_port, 30010);
        EXPECT_EQ(st.video_port, 30012);

        // the channel request, and press-to-talk with the server cut at its ':' and the audio port
        auto msgs = UnitMessages(1);
        ASSERT_GE(msgs.size(), 1u);
        EXPECT_EQ(msgs[0], MediaProxy::Message(0x4000, 1, MediaProxy::U16s({6, c.own, 0, 0})));
        ASSERT_TRUE(agent->WaitCommands(1, kLong));
        ASSERT_TRUE(WaitUntil([&] { return !AgentCommands(112).empty(); }, kLong));
        auto ptt = AgentCommands(112);
        EXPECT_EQ(ptt[0].value, uint32_t(c.own));
        EXPECT_EQ(Word(ptt[0]), Server() + " 30010");
        // the RTP sender to the proxy stands only when the unit pushes its own camera
        const uint8_t frame[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
        EXPECT_EQ(rtp_sender_send_with_ts_wan(frame, sizeof frame, 40), c.own ? 0 : -1);
        // a multi-control start during the push streams to the group
        ASSERT_EQ(start_video_rtp_sender_lan("236.6.9.1", 30000), 0);

        Stop();
        EXPECT_TRUE(proxy.WaitClosed(kLong));
        EXPECT_EQ(rtp_sender_send_with_ts_wan(frame, sizeof frame, 80), -1);
        // the multi-control streams end with the push: receivers and the group
        EXPECT_EQ(rtp_sender_unicast_count(), 0);
        EXPECT_EQ(rtp_sender_send_with_ts_lan(frame, sizeof frame, 80), -1);
        ASSERT_TRUE(WaitUntil([&] { return AgentCommands(112).size() >= 2; }, kLong));
        ptt = AgentCommands(112);
        EXPECT_EQ(ptt[1].value, uint32_t(c.own));
        EXPECT_EQ(Word(ptt[1]), "(null) 0");
    }
}

TEST_F(MediaTrans, APasswordOfTwentyCharactersGoesAsItsFirstFifteen)
{
    const std::string pw = std::string(kPassword) + "abcdefghijkl";
    ASSERT_EQ(pw.size(), 20u);
    Start(pw.c_str());
    ASSERT_TRUE(proxy.WaitRegisters(1, kLong));
    EXPECT_EQ(proxy.Registers()[0].password, pw.substr(0, 15));
    EXPECT_EQ(proxy.Registers()[0].bytes[51], 0);
}

TEST_F(MediaTrans, AFailedRegisterIsRepeatedUntilTheStop)
{
    const struct {
        const char* name;
        media_proxy::RegisterAnswer answer;
    } cases[] = {
        {"refused", {.result = 1}},
        {"never_answered", {.never = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxy.SetAnswer(c.answer);
        const size_t before = proxy.Registers().size();
        Start();
        // each round closes its socket before the next connects
        ASSERT_TRUE(proxy.WaitRegisters(before + 3, 30000));
        EXPECT_EQ(ZafMediaTrans_GetStatus().pushes, 0u);
        Stop();
        const int conns = proxy.Connections();
        // a retry would come 1 s after the failed round: none may follow the stop
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_EQ(proxy.Connections(), conns);
        EXPECT_EQ(ZafMediaTrans_GetStatus().state, 0);
    }
}

TEST_F(MediaTrans, AStopRacingAQueuedRetryLeavesNoPush)
{
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        proxy.SetAnswer({.result = 1});
        const size_t before = proxy.Registers().size();
        Start();
        ASSERT_TRUE(proxy.WaitRegisters(before + 1, kLong));
        // the next round would be accepted: only the stop keeps it from standing
        proxy.SetAnswer({.result = 0});
        std::this_thread::sleep_for(std::chrono::milliseconds(200 * round));
        Stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        auto st = ZafMediaTrans_GetStatus();
        EXPECT_EQ(st.state, 0);
        EXPECT_EQ(st.sock, -1);
        EXPECT_EQ(st.pushes, 0u);
    }
}

TEST_F(MediaTrans, UnlockKeyFrameAndChannelCommandsFromTheProxy)
{
    Pushing();
    UnitMessages(1);  // the channel request
    proxy.ClearControl();

    // one write: a key-frame request and the unlock of lock 2
    Bytes both = MediaProxy::Message(0x2000, 1, {0, 0});
    const Bytes unlock2 = MediaProxy::Message(0x1010, 1, MediaProxy::U16s({2}));
    both.insert(both.end(), unlock2.begin(), unlock2.end());
    ASSERT_TRUE(proxy.Send(both));
    auto msgs = UnitMessages(1);
    EXPECT_EQ(msgs[0], MediaProxy::Message(0x1011, 1, MediaProxy::U16s({2, 0})));
    ASSERT_TRUE(WaitUntil([&] { return Unlocks().size() >= 1; }, kLong));
    EXPECT_EQ(Unlocks()[0].ext_len, 1);
    EXPECT_EQ(Unlocks()[0].ext_buf[0], 1);
    EXPECT_TRUE(traces.Contains("media proxy: key frame"));
    EXPECT_GE(ZafMediaTrans_GetStatus().ctrl_handled, 2u);

    // the unlock of lock 1 split over two writes: handled once
    proxy.ClearControl();
    ASSERT_TRUE(proxy.SendSplit(MediaProxy::Message(0x1010, 1, MediaProxy::U16s({1})), {3}, 50));
    msgs = UnitMessages(1);
    EXPECT_EQ(msgs[0], MediaProxy::Message(0x1011, 1, MediaProxy::U16s({1, 0})));
    ASSERT_TRUE(WaitUntil([&] { return Unlocks().size() >= 2; }, kLong));
    EXPECT_EQ(Unlocks()[1].ext_buf[0], 0);

    // channel commands: kind 5 answered with 1 and nothing else, kind 6 with 0 and the update
    proxy.ClearControl();
    agent->ClearCommands();
    ASSERT_TRUE(proxy.Send(MediaProxy::Message(0x4000, 3, MediaProxy::U16s({5, 11, 22, 33}))));
    msgs = UnitMessages(1);
    EXPECT_EQ(msgs[0], MediaProxy::Message(0x4001, 4, MediaProxy::U16s({8, 11, 22, 33, 1})));
    ASSERT_TRUE(proxy.Send(MediaProxy::Message(0x4000, 3, MediaProxy::U16s({6, 1, 2, 3}))));
    msgs = UnitMessages(2);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1], MediaProxy::Message(0x4001, 4, MediaProxy::U16s({8, 1, 2, 3, 0})));
    ASSERT_TRUE(WaitUntil([&] { return !AgentCommands(128).empty(); }, kLong));
    EXPECT_EQ(AgentCommands(128).size(), 1u);
    EXPECT_EQ(Word(AgentCommands(128)[0]), "2 1");

    // a bad head is dropped, traced, and the unlock behind it in the same write still acted on
    const struct {
        const char* name;
        int32_t count;
    } bad[] = {{"negative", -8}, {"5000", 5000}};
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        proxy.ClearControl();
        const size_t unlocks = Unlocks().size();
        Bytes m = MediaProxy::Message(0x1010, 5, {uint8_t(b.count), uint8_t(b.count >> 8), uint8_t(b.count >> 16),
                                                  uint8_t(uint32_t(b.count) >> 24)});
        Bytes u = MediaProxy::Message(0x1010, 1, MediaProxy::U16s({2}));
        m.insert(m.end(), u.begin(), u.end());
        ASSERT_TRUE(proxy.Send(m));
        msgs = UnitMessages(1);
        EXPECT_EQ(msgs.size(), 1u);
        ASSERT_TRUE(WaitUntil([&] { return Unlocks().size() == unlocks + 1; }, kLong));
    }
    // the first of the burst is traced whole; the second comes within a second and is held back
    EXPECT_TRUE(traces.Contains(
        "media proxy: command 0x1010 has a count below zero: dropped, the next message searched for (10 bytes skipped so far)"));
}

TEST_F(MediaTrans, AProxyCloseEndsTheControlThreadAndTheStopClosesTheSocket)
{
    Pushing();
    proxy.Close();
    ASSERT_TRUE(WaitUntil([] { return ZafMediaTrans_GetStatus().disconnects == 1 && !ZafMediaTrans_GetStatus().ctrl_running; }, kLong));
    // the push stays until the divert call stops it
    EXPECT_EQ(ZafMediaTrans_GetStatus().state, 1);
    EXPECT_GE(ZafMediaTrans_GetStatus().sock, 0);
    Stop();
    // and a new divert call registers again
    const size_t before = proxy.Registers().size();
    Pushing();
    EXPECT_EQ(proxy.Registers().size(), before + 1);
    EXPECT_TRUE(ZafMediaTrans_GetStatus().ctrl_running);
}

TEST_F(MediaTrans, FiftyStartStopCycles)
{
    const std::string server = Server();
    for (int i = 0; i < 50; i++) {
        // the 500-byte queue holds a few messages only: wait for room as the divert call would
        ASSERT_TRUE(WaitUntil([&] { return API_ZafMediaTrans_StartJpgPush(0, server.c_str(), kAccount, kPassword, kTarget) == 0; }, kLong));
        if (i % 2) std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
        ASSERT_TRUE(WaitUntil([] { return API_ZafMediaTrans_StopJpgPush() == 0; }, kLong));
    }
    ASSERT_TRUE(WaitUntil([] { auto s = ZafMediaTrans_GetStatus(); return s.state == 0 && s.sock == -1 && !s.ctrl_running; }, kLong));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto s = ZafMediaTrans_GetStatus();
    EXPECT_EQ(s.state, 0);
    EXPECT_EQ(s.sock, -1);
    EXPECT_EQ(rtp_sender_unicast_count(), 0);
}

TEST_F(MediaTrans, WithStandardInputClosedTheSocketIsDescriptorZero)
{
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);
    Pushing();
    EXPECT_EQ(ZafMediaTrans_GetStatus().sock, 0);
    Stop();
    EXPECT_TRUE(proxy.WaitClosed(kLong));
    EXPECT_EQ(fcntl(0, F_GETFD), -1);
    dup2(saved, 0);
    close(saved);
}

}  // namespace
