// ctest: tsan
// The SIP user agent's DTMF keys (unlock and redial, on the clock seam) and heartbeat answers
// (the heart-ack hand-off and the re-registration rule), over the real socket.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/sip/kelpdrome_if.h"
#include "app/sip/kelpdrome_fixture.h"

namespace {

using namespace kelpdrome_test;

struct Key {
    char key;
    int after_s;  // seconds since the key before
};

struct Msg {
    int type;
    std::vector<uint8_t> ext;
    bool operator==(const Msg&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Msg& m)
{
    o << m.type << "/";
    for (uint8_t b : m.ext) o << int(b) << " ";
    return o;
}

class KelpdromeKeys : public KelpdromeUnit {
protected:
    // sends the keys, then event 9 as a marker, and gives the call-server messages in between
    std::vector<Msg> Press(const std::vector<Key>& keys)
    {
        const size_t before = sim->CallServer().messages.size();
        for (const Key& k : keys) {
            fakes.now_s += k.after_s;
            const uint64_t n = KelpdromeIf_GetStats().notifications;
            EXPECT_TRUE(agent->SendDtmf(k.key));
            EXPECT_TRUE(Handled(n + 1));
        }
        EXPECT_TRUE(agent->SendEvent(9));
        auto all = CallServerMsgs(before + 1);
        EXPECT_TRUE(WaitUntil([&] { return sim->CallServer().messages.back().msg_head.msg_type == 3; }, kLong));
        all = sim->CallServer().messages;
        std::vector<Msg> out;
        for (size_t i = before; i + 1 < all.size(); i++)
            out.push_back({all[i].msg_head.msg_type, std::vector<uint8_t>(all[i].ext_buf, all[i].ext_buf + all[i].ext_len)});
        return out;
    }
};

std::vector<Key> Keys(const std::string& s, int first_after_s = 1)
{
    std::vector<Key> k;
    for (char c : s) k.push_back({c, k.empty() ? first_after_s : 1});
    return k;
}

TEST_F(KelpdromeKeys, KeysOfTheAnsweredDivertCallUnlockAndRedial)
{
    const std::vector<Msg> none;
    const std::vector<Msg> unlock1 = {{CallServer_Msg_TargetUnlockReq, {0}}};
    const std::vector<Msg> unlock2 = {{CallServer_Msg_TargetUnlockReq, {1}}};
    const std::vector<Msg> redial = {{CallServer_Msg_SourceRedialReq, {}}};
    struct Row {
        const char* name;
        std::vector<Key> keys;
        std::vector<Msg> want;
    };
    const Row rows[] = {
        {"1#", Keys("1#", 10), unlock1},
        {"2#", Keys("2#", 10), unlock2},
        {"66#", Keys("66#", 10), redial},
        {"1_then_#_5s_later", {{'1', 10}, {'#', 5}}, none},
        {"1_then_#_4s_later", {{'1', 10}, {'#', 4}}, unlock1},
        {"3#", Keys("3#", 10), none},
        {"four_digits", Keys("1234#", 10), none},
        {"five_digits", Keys("55661#", 10), none},
        {"66#_after_a_pause", {{'6', 5}, {'6', 1}, {'#', 1}}, redial},
        {"#_alone", Keys("#", 10), none},
        {"two_entries", Keys("1#2#", 10), {unlock1[0], unlock2[0]}},
    };
    fakes.divert_state = 3;  // ACK
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.want, Press(r.keys));
    }
    // the gap is a distance: an earlier time than the last key's counts as well
    fakes.now_s = 500;
    EXPECT_EQ(none, Press({{'1', 0}, {'#', -10}}));
}

TEST_F(KelpdromeKeys, KeysOutsideAnAnsweredDivertCallDoNothing)
{
    for (int state : {0, 1, 2, 4}) {
        SCOPED_TRACE(state);
        fakes.divert_state = state;
        traces.Clear();
        EXPECT_EQ(std::vector<Msg>{}, Press(Keys("1#2#66#", 10)));
        EXPECT_TRUE(traces.Contains("while no divert call is answered: entry cleared"));
    }
    // a key before the answer is no part of an entry after it
    fakes.divert_state = 2;
    EXPECT_EQ(std::vector<Msg>{}, Press(Keys("1", 10)));
    fakes.divert_state = 3;
    EXPECT_EQ(std::vector<Msg>{}, Press({{'#', 1}}));
}

TEST_F(KelpdromeUnit, HeartbeatAnswersRegisterAgainWhileSipIsDown)
{
    struct Step {
        const char* name;
        int net_up, sip_status, answers;
        int register_local;  // in all, after the step
    };
    const Step steps[] = {
        {"unregistered_12", 1, 2, 12, 2},     // the 6th and the 12th
        {"unregistered_3", 1, 1, 3, 2},       // refused with 401 counts as unregistered too
        {"registered_10", 1, 0, 10, 2},       // the count stays at 3
        {"link_down_4", 0, 2, 4, 2},          // and stays
        {"unregistered_2", 1, 2, 2, 2},
        {"unregistered_1", 1, 2, 1, 3},       // 3 + 2 + 1: the sixth
    };
    uint64_t n = 0;
    int acks = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        fakes.net_up = s.net_up;
        fakes.sip_status = s.sip_status;
        for (int i = 0; i < s.answers; i++) {
            ASSERT_TRUE(agent->SendHeartAck());
            ASSERT_TRUE(Handled(++n));
        }
        acks += s.answers;
        EXPECT_EQ(acks, fakes.heart_acks.load());
        EXPECT_EQ(s.register_local, fakes.register_local.load());
    }

    // the stand-in answers the unit's heartbeat, at once or late
    agent->SetHeartbeat(sip_agent::HeartbeatMode::Answer);
    API_kelpdrome_Apply_Heartbeat();
    ASSERT_TRUE(Handled(++n));
    EXPECT_EQ(acks + 1, fakes.heart_acks.load());
    agent->SetHeartbeat(sip_agent::HeartbeatMode::Late, 300);
    const auto t0 = std::chrono::steady_clock::now();
    API_kelpdrome_Apply_Heartbeat();
    ASSERT_TRUE(Handled(++n));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    EXPECT_EQ(acks + 2, fakes.heart_acks.load());
}

TEST_F(KelpdromeUnit, WithoutItsOwnersTheHandoffsSkipTheirSteps)
{
    KelpdromeIf_SetHandoffsForTest(nullptr);
    for (int i = 0; i < 7; i++) ASSERT_TRUE(agent->SendHeartAck());
    ASSERT_TRUE(agent->SendEvent(1));
    ASSERT_TRUE(agent->SendDtmf('1'));
    ASSERT_TRUE(agent->SendDtmf('#'));
    ASSERT_TRUE(agent->SendEvent(10));
    ASSERT_TRUE(Handled(11));
    EXPECT_EQ(1, Get_SipAccount_State());
    // the divert caller counts as WAITING: no unlock, only the answer
    const auto msgs = CallServerMsgs(1);
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(CallServer_Msg_TargetOffhook, msgs[0].msg_head.msg_type);
    EXPECT_NE(std::string::npos, BusinessLog().find("S_Tran T0000^Recv_SIP_cmd[10] 200 "));
    EXPECT_EQ(0, fakes.heart_acks.load() + fakes.register_local.load() + fakes.video_answered.load());
    EXPECT_TRUE(fakes.Repairs().empty());
}

}  // namespace
