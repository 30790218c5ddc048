// The media-transfer task's tests: a unit with the stand-in agent and the serial link (see
// kelpdrome_fixture.h) in namespace 0, task 123 started there, and the media-proxy stand-in
// listening in namespace 1.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/sip/kelpdrome_fixture.h"
#include "app/task_media_trans/task_ZafMediaTrans.h"
#include "app/video_service/rtp_video_send.h"
#include "media_proxy/media_proxy.h"
#include "support/netns.h"

namespace media_trans_test {

using namespace kelpdrome_test;
using media_proxy::Bytes;
using media_proxy::MediaProxy;

constexpr const char* kAccount = "gate-0101";
constexpr const char* kTarget = "sip:1002@voip";

class MediaTrans : public KelpdromeUnit {
protected:
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        KelpdromeUnit::SetUp();
        if (HasFatalFailure()) return;
        lan = std::make_unique<NetLan>(2);
        lan->RunIn(1, [&] { ASSERT_EQ(proxy.Start(), 0); });
        // the task and its control thread live in the unit's namespace
        ASSERT_EQ(lan->Enter(0), 0);
        API_set_kelpdrome_vdout_enable(0);
        ASSERT_EQ(zaf_TaskInit_ZafMediaTrans(), 0);
    }
    void TearDown() override
    {
        ZafMediaTrans_ResetForTest();
        RtpVideoSend_ResetForTest();
        proxy.Stop();
        KelpdromeUnit::TearDown();
        lan.reset();
    }
    std::string Server() const { return lan->Ip(1); }
    void Start(const char* password = kPassword)
    {
        ASSERT_EQ(API_ZafMediaTrans_StartJpgPush(0, (Server() + ":5060").c_str(), kAccount, password, kTarget), 0);
    }
    // starts and waits until the push stands
    void Pushing()
    {
        const uint64_t before = ZafMediaTrans_GetStatus().pushes;
        Start();
        ASSERT_TRUE(WaitUntil([&] { return ZafMediaTrans_GetStatus().pushes > before; }, kLong));
    }
    void Stop()
    {
        ASSERT_EQ(API_ZafMediaTrans_StopJpgPush(), 0);
        ASSERT_TRUE(WaitUntil([] { auto s = ZafMediaTrans_GetStatus(); return s.state == 0 && s.sock == -1 && !s.ctrl_running; }, kLong));
    }
    // the agent's commands of this type
    std::vector<sip_agent::Command> AgentCommands(uint8_t type)
    {
        std::vector<sip_agent::Command> out;
        for (const auto& c : agent->Commands())
            if (c.type == type) out.push_back(c);
        return out;
    }
    static std::string Word(const sip_agent::Command& c) { return std::string(c.Text().c_str()); }
    // the unit's messages to the proxy after the register, once there are n
    std::vector<Bytes> UnitMessages(size_t n)
    {
        EXPECT_TRUE(WaitUntil([&] { return MediaProxy::SplitUnitMessages(proxy.Control()).size() >= n; }, kLong));
        return MediaProxy::SplitUnitMessages(proxy.Control());
    }
    std::vector<CALLSERVER_STRU> Unlocks()
    {
        std::vector<CALLSERVER_STRU> out;
        for (const auto& m : sim->CallServer().messages)
            if (m.msg_head.msg_type == CallServer_Msg_TargetUnlockReq) out.push_back(m);
        return out;
    }

    std::unique_ptr<NetLan> lan;
    MediaProxy proxy;
};

}  // namespace media_trans_test
