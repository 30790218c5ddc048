// ctest: tsan
// The divert caller's calls to a SIP target: their steps in order, their lines in the business
// log, the counters, the limits on manual ticks, and the counters restored from a log text.
#include "app/sip/task_DivertCaller.h"

#include <string>

#include "app/sip/divert_fixture.h"

namespace {

using namespace divert_fixture;

using DivertCall = DivertUnit;

// Follows one call from invite to hang-up. The invite steps are checked for order only, while the
// later StepsFrom comparisons are exact, so an extra, missing or moved step fails them.
TEST_F(DivertCall, AnsweredWithVideoAtOnce)
{
    Invite("sip:8001@far.example");
    EXPECT_EQ(CALLER_STATE_INVITE, State());
    // the accepted invite, in its order
    const char* const invite_steps[] = {
        "rps 1 0", "talk off", "sleep 1000", "agent vdout", "sleep 200", "agent invite sip:8001@far.example",
        "sleep 50", "log 200 S_Tran T0001^Start:sip:8001@far.example",
        "push start 0 sip.example 0200c6336400 Pw-8kQz sip:8001@far.example"};
    // Each search starts one past the last match, so the steps must come in this order but others
    // may lie between them. A result below the start fails the ASSERT and ends the test before it
    // could be used as an index.
    long at = 0;
    for (const char* s : invite_steps) {
        const long next = Find(s, size_t(at));
        ASSERT_GE(next, at) << s << "\n" << Dump();
        at = next + 1;
    }

    Send(CALLER_MSG_RINGING);
    EXPECT_TRUE(Has("log 200 S_Tran T0001^Target Ring"));
    size_t m = Mark();
    Send(CALLER_MSG_ACK);
    EXPECT_EQ((std::vector<std::string>{"rps 3 0", "sleep 2000", "agent answer", "audio levels",
                                        "log 200 S_Tran T0001^Target Answer"}),
              StepsFrom(m));

    // the agent's second "answered" brings the video; a third changes nothing
    Set_Divert_Video_Flag();
    Set_Divert_Video_Flag();
    // Counted over the whole run, so one line and one LED step show that the second flag call
    // added nothing.
    EXPECT_EQ(1, Count("T0001^Video connected"));
    EXPECT_EQ(1, Count("led 0,1,4,0"));

    m = Mark();
    Send(CALLER_MSG_BYE);  // the far end hung up
    EXPECT_EQ(CALLER_STATE_WAITING, State());
    // The far end ended this call, so no "cs" message goes back to the call server. The zeros in
    // Call(S,0) and Talk(S,0) fit a call that needed no re-invite and no re-answer.
    EXPECT_EQ((std::vector<std::string>{"rps 5 0", "agent close", "log 200 S_Tran T0001^Target Cancel",
                                        "monlink close", "log 200 S_Tran T0001^Result:T1,Call(S,0),Talk(S,0)",
                                        "menu close", "led 0,0,4,0", "push stop"}),
              StepsFrom(m));
    // One clean call raises all six counters. The "once" pair is stricter: once_ring needs a ring
    // without a re-invite, video_once_ok needs video without a re-answer.
    const DivertStats s = Divert_GetStats();
    EXPECT_EQ(1, s.total);
    EXPECT_EQ(1, s.ring);
    EXPECT_EQ(1, s.once_ring);
    EXPECT_EQ(1, s.hook);
    EXPECT_EQ(1, s.video_ok);
    EXPECT_EQ(1, s.video_once_ok);
}

TEST_F(DivertCall, TargetOnlyFromTheExtBytesThatCame)
{
    // 20 bytes with no zero among them: the target ends after them
    Invite("sip:12345678@abcdefg");
    EXPECT_TRUE(Has("agent invite sip:12345678@abcdefg")) << Dump();
    // The first call is cancelled and given its closing time, so the next invite starts a new call
    // with the next log index, T0002.
    Send(CALLER_MSG_CANCEL);
    Seconds(DIVERT_LIMIT_BYE);
    // a shorter target next: nothing of the last one is left
    Invite("sip:7@x");
    EXPECT_TRUE(Has("T0002^Start:sip:7@x")) << Dump();
}

TEST_F(DivertCall, FarEndThatNeverRingsFailsAfterThirtySeconds)
{
    Invite();
    // Stops one tick short of the limit, so both sides of it are checked: with 30 seconds, the
    // call is still in INVITE after 29 and back in WAITING after the 30th.
    Seconds(DIVERT_LIMIT_INVITE - 1);
    EXPECT_EQ(CALLER_STATE_INVITE, State());
    const size_t m = Mark();
    Seconds(1);
    EXPECT_EQ(CALLER_STATE_WAITING, State());
    EXPECT_TRUE(Has("cs 4 0/2 \\109", m)) << Dump();
    EXPECT_TRUE(Has("T0001^Target Not found", m));
    EXPECT_TRUE(Has("log 200 S_Tran T0001^Result:T1,Call(F,0)", m));
    // The Talk part belongs to answered calls only. A call that was answered but got no video has
    // Talk(F,...) instead of no Talk part.
    EXPECT_FALSE(Has("Talk(", m));
    EXPECT_TRUE(Has("link status 0", m));
    EXPECT_TRUE(Has("push stop", m));
}

TEST_F(DivertCall, RedialOnlyWhileTalking)
{
    Invite();
    Send(CALLER_MSG_RINGING);
    size_t m = Mark();
    Send(CALLER_MSG_REDIAL);
    // The second number of the "rps" reply tells the outcome: 1 here for a refused redial, 0 below
    // for an accepted one. A refused redial must leave the ringing call as it was.
    EXPECT_EQ((std::vector<std::string>{"rps 8 1"}), StepsFrom(m));
    EXPECT_EQ(CALLER_STATE_RINGING, State());

    Send(CALLER_MSG_ACK);
    m = Mark();
    Send(CALLER_MSG_REDIAL);
    // A redial closes the agent's call and invites the same target again within the same business
    // call: the index stays T0001 and no second Start line is written.
    EXPECT_EQ((std::vector<std::string>{"rps 8 0", "agent close", "sleep 500", "agent invite sip:8001@far.example",
                                        "log 200 S_Tran T0001^Target Req Redial"}),
              StepsFrom(m));
    EXPECT_EQ(CALLER_STATE_INVITE, State());
    // the new invite has its own 30 s
    Seconds(DIVERT_LIMIT_INVITE - 1);
    EXPECT_EQ(CALLER_STATE_INVITE, State());
    // its ring and answer are not counted again
    Send(CALLER_MSG_RINGING);
    Send(CALLER_MSG_ACK);
    // Ring and hook count calls, not invites. Counting the redial again would let them exceed the
    // total.
    EXPECT_EQ(1, Divert_GetStats().ring);
    EXPECT_EQ(1, Divert_GetStats().hook);
}

TEST_F(DivertCall, RefusedAtOnce)
{
    struct Case {
        const char* name;
        int sip_link;
        int monlink;
        const char* line;
    };
    const Case cases[] = {
        {"not registered", 2, 0, "[Divert]T0001^Ser Not Found"},
        {"video path busy", 0, -1, "[Divert]T0001^System Busy"},
    };
    // Fresh at the top of each case brings the index and the counters back, so the second case can
    // also expect T0001 and a total of 1.
    for (const Case& c : cases) {
        Fresh();
        g_fake.sip_link = c.sip_link;
        g_fake.monlink = c.monlink;
        const size_t m = Mark();
        Invite();
        EXPECT_EQ(CALLER_STATE_WAITING, State()) << c.name;
        // Refusals are logged with 0 and S_CSER, unlike the 200 and S_Tran of a call that got
        // under way, but they still end with a Result line.
        EXPECT_TRUE(Has(std::string("log 0 S_CSER ") + c.line, m)) << c.name << "\n" << Dump();
        EXPECT_TRUE(Has("log 0 S_CSER T0001^Result:T1,Call(F,0)", m)) << c.name;
        EXPECT_TRUE(Has("rps 1 1", m)) << c.name;
        EXPECT_TRUE(Has("menu close", m)) << c.name;
        EXPECT_FALSE(Has("agent invite", m)) << c.name;
        EXPECT_FALSE(Has("log 200", m)) << c.name;  // nothing filed
        // counted all the same
        EXPECT_EQ(1, Divert_GetStats().total) << c.name;
        // and the machine is idle: its timer does not end a call that is not there
        Seconds(DIVERT_LIMIT_INVITE);
        EXPECT_FALSE(Has("cs 4", m)) << c.name;
    }
}

TEST_F(DivertCall, ReAnswersWhileTheVideoIsMissing)
{
    CallToAck();
    size_t m = Mark();
    // Re-answers come every 6 seconds after the answer: none after 5 ticks, then at 6, 12 and 18.
    // The mark is taken after the ACK, so the answer sent for the ACK itself is not in these
    // counts.
    Seconds(5);
    EXPECT_EQ(0, Count("agent answer", m));
    Seconds(1);
    EXPECT_TRUE(Has("T0001^ReAnswer1", m)) << Dump();
    Seconds(6);
    EXPECT_TRUE(Has("T0001^ReAnswer2", m));
    Seconds(6);
    EXPECT_TRUE(Has("T0001^ReAnswer3", m));
    // Thirty more ticks would have room for five further re-answers, so a count still at 3 shows
    // the limit.
    Seconds(30);
    EXPECT_EQ(3, Count("agent answer", m));
    EXPECT_FALSE(Has("ReAnswer4", m));

    Set_Divert_Video_Flag();
    EXPECT_EQ(1, Divert_GetStats().video_ok);
    // The video came, but only after re-answers, so video_ok rises and video_once_ok does not. The
    // same three re-answers are the 3 in Talk(S,3) below.
    EXPECT_EQ(0, Divert_GetStats().video_once_ok);
    Send(CALLER_MSG_BYE);
    EXPECT_TRUE(Has("T0001^Result:T1,Call(S,0),Talk(S,3)"));
}

TEST_F(DivertCall, NoReAnswerOnceTheVideoCame)
{
    CallToAck();
    Set_Divert_Video_Flag();
    const size_t m = Mark();
    // Twenty ticks go past 6, 12 and 18, the times at which the three re-answers would have come
    // without video.
    Seconds(20);
    EXPECT_EQ(0, Count("agent answer", m));
}

TEST_F(DivertCall, TimeOverByState)
{
    struct Case {
        const char* name;
        int to_state;
        int seconds;
        const char* msg;   // to the call server
        const char* line;  // "" none
    };
    const Case cases[] = {
        {"invite", CALLER_STATE_INVITE, DIVERT_LIMIT_INVITE, "cs 4 0/2 \\109", "T0001^Target Not found"},
        {"ringing", CALLER_STATE_RINGING, DIVERT_LIMIT_RINGING, "cs 13 0/2 ", "T0001^Target No answer"},
        {"ack", CALLER_STATE_ACK, DIVERT_LIMIT_ACK, "cs 13 0/2 ", "T0001^End: talkover"},
    };
    for (const Case& c : cases) {
        Fresh();
        Invite();
        if (c.to_state == CALLER_STATE_RINGING) Send(CALLER_MSG_RINGING);
        // The ACK is sent straight after the invite, with no RINGING before it, so this case also
        // shows that an answer is accepted from INVITE.
        if (c.to_state == CALLER_STATE_ACK) Send(CALLER_MSG_ACK);
        ASSERT_EQ(c.to_state, State()) << c.name;
        Seconds(c.seconds - 1);
        EXPECT_EQ(c.to_state, State()) << c.name;
        // Marked just before the last tick, so the message, the log line and the clean-up must all
        // come from that tick.
        const size_t m = Mark();
        Seconds(1);
        EXPECT_EQ(CALLER_STATE_WAITING, State()) << c.name;
        EXPECT_TRUE(Has(c.msg, m)) << c.name << "\n" << Dump();
        if (*c.line) {
            EXPECT_TRUE(Has(c.line, m)) << c.name;
        }
        EXPECT_TRUE(Has("T0001^Result:T1", m)) << c.name;
        EXPECT_TRUE(Has("push stop", m)) << c.name;
    }
}

TEST_F(DivertCall, BusCallerHangsUp)
{
    CallToAck();
    const size_t m = Mark();
    Send(CALLER_MSG_CANCEL);
    EXPECT_EQ(CALLER_STATE_WAITING, State());
    // Here the bus side ends the call, so the call server gets "cs 10", which a far-end BYE does
    // not cause. The call was answered but had no video, hence Call(S,0) with Talk(F,0).
    EXPECT_EQ((std::vector<std::string>{"rps 4 0", "agent close", "cs 10 0/2 ", "log 200 S_Tran T0001^Source Cancel",
                                        "monlink close", "log 200 S_Tran T0001^Result:T1,Call(S,0),Talk(F,0)",
                                        "menu close", "led 0,0,4,0", "push stop"}),
              StepsFrom(m));
    // nothing is left running
    Seconds(DIVERT_LIMIT_BYE + 1);
    // The list above has nine steps, so a mark of m + 9 after the closing time has run out means
    // that no timer added a step.
    EXPECT_EQ(m + 9, Mark());
}

TEST_F(DivertCall, ErrorsThatEndTheCall)
{
    CallToAck();
    size_t m = Mark();
    // The error code travels as the single ext byte of the message. This code is only replied to,
    // and the call stays in ACK.
    Send(CALLER_MSG_ERROR, IpCallType_Sip, std::string(1, char(CALLER_ERROR_YQCALLER_QUIT)));
    EXPECT_EQ((std::vector<std::string>{"rps 7 0"}), StepsFrom(m));
    EXPECT_EQ(CALLER_STATE_ACK, State());
    m = Mark();
    Send(CALLER_MSG_ERROR, IpCallType_Sip, std::string(1, char(CALLER_ERROR_UINTLINK_CLEAR)));
    // This code ends the call with a shorter clean-up than a BYE or CANCEL: no Result line, no
    // menu close and no LED step.
    EXPECT_EQ((std::vector<std::string>{"rps 7 0", "agent close", "monlink close", "push stop"}), StepsFrom(m));
    EXPECT_EQ(CALLER_STATE_WAITING, State());
}

TEST_F(DivertCall, GetStateAndForceClose)
{
    CallToAck();
    size_t m = Mark();
    Send(CALLER_MSG_GETSTATE);
    // A state query has this one answer and no side effect on the call.
    EXPECT_EQ((std::vector<std::string>{"state 3"}), StepsFrom(m));
    m = Mark();
    Send(CALLER_MSG_FORCECLOSE);
    EXPECT_EQ(CALLER_STATE_WAITING, State());
    // A forced close sends neither an "rps" reply nor a "cs" message, but it still files the
    // Result line and does the same final clean-up as a hang-up.
    EXPECT_EQ((std::vector<std::string>{"talk off", "agent close", "monlink close",
                                        "log 200 S_Tran T0001^Result:T1,Call(S,0),Talk(F,0)", "menu close",
                                        "led 0,0,4,0", "push stop"}),
              StepsFrom(m));
}

TEST_F(DivertCall, TooShortMessageDropped)
{
    // The ids and the INVITE command are filled in as for a real invite and the remaining bytes
    // are zero, so the length is what gets the message dropped.
    uint8_t b[10] = {MSG_ID_DIVERT_CALLER, CALL_SERVER_OBJECT_ID, CALLER_MSG_INVITE, 0, IpCallType_Sip};
    divertcaller_mesg_data_process(b, sizeof b);
    EXPECT_EQ(CALLER_STATE_WAITING, State());
    EXPECT_TRUE(traces.Contains("too short"));
}

TEST_F(DivertCall, LogIndexWrapsAfter9999)
{
    // The restored text sets the index to 9999 without placing that many calls. The next invite
    // must then go to 0, as the log index has four digits.
    const std::string log = "2026-01-01 10:00:00 S_Tran T9999^Result:T9999,Call(F,0) 200  \n";
    Divert_Stat_InitFromText(log.data(), log.size());
    EXPECT_EQ(9999, Get_Divert_LogIndex());
    Invite();
    EXPECT_EQ(0, Get_Divert_LogIndex());
    EXPECT_TRUE(Has("T0000^Start:")) << Dump();
}

TEST_F(DivertCall, StatisticsRestoredFromTheLog)
{
    const std::string long_line = "2026-01-01 09:00:00 S_NET " + std::string(170, 'x') + " Result:Call(S,0),Talk(S,0)";
    const std::string log =
        "2026-01-01 08:00:00 S_Tran T0003^Result:T3,Call(S,0),Talk(S,0) 200  \n"  // before the clear
        "2026-01-01 08:10:00 S_Tran T0007^StatClear 200  \n"
        "2026-01-01 08:20:00 S_Tran T0007^Result:T7,Call(S,0) 200  \n"            // the clear's own index
        "2026-01-01 08:30:00 S_Tran T0008^Start:sip:1@x 200  \n"
        "2026-01-01 08:31:00 S_Tran T0008^Result:T8,Call(S,1),Talk(S,0) 200  \n"  // rang after a re-invite
        "2026-01-01 08:31:01 S_Tran T0008^Result:T8,Call(S,1),Talk(S,0) 200  \n"  // the same call again
        + long_line + "\n" +                                                        // no S_Tran index in it
        "2026-01-01 08:40:00 S_Tran T0009^Result:T9,Call(S,0),Talk(F,2) 200  \n"
        "2026-01-01 08:50:00 S_Tran T0010^Result:T10,Call(F,0) 200  \n"
        "2026-01-01 08:55:00 S_Tran T00x1^Result:T?,Call(S,0) 200  \n"             // no decimal index
        "2026-01-01 09:00:00 S_Tran T0012^Result:T12,Call(S,0),Talk(S,1) 200  \n"
        "2026-01-01 09:10:00 S_Tran T0013^Start:sip:1@x 200  \n";
    Divert_Stat_InitFromText(log.data(), log.size());
    const DivertStats s = Divert_GetStats();
    EXPECT_EQ(4, s.total);     // 8, 9, 10, 12
    EXPECT_EQ(3, s.ring);      // 8, 9, 12
    // T0008 has Call(S,1): it rang, but only after a re-invite, so it is in ring and not here.
    EXPECT_EQ(2, s.once_ring); // 9, 12
    EXPECT_EQ(3, s.hook);      // 8, 9, 12
    EXPECT_EQ(2, s.video_ok);  // 8, 12
    // Only T0008, with Talk(S,0). T0012 has Talk(S,1), so its video needed a re-answer, and T0009
    // has Talk(F,2), so it had none.
    EXPECT_EQ(1, s.video_once_ok);
    // T0013 has a Start line but no Result, so it does not move the index, and the invite below
    // uses T0013 again.
    EXPECT_EQ(12, Get_Divert_LogIndex());  // from the last result line
    Invite();
    EXPECT_TRUE(Has("T0013^Start:"));
}

TEST_F(DivertCall, LongLineIsReadAsOne)
{
    // a second half that would read as a result line of its own if the line were cut in two
    const std::string log = std::string(DIVERT_STAT_LINE_MAX, 'y') +
                            "S_Tran T0005^Result:T5,Call(S,0),Talk(S,0)\n";
    // Nothing is taken from the overlong line, neither a count nor its index 5.
    Divert_Stat_InitFromText(log.data(), log.size());
    EXPECT_EQ(0, Divert_GetStats().total);
    EXPECT_EQ(0, Get_Divert_LogIndex());
}

TEST_F(DivertCall, StatisticsFromTheBusinessLogFile)
{
    UnitRoot_Fixture root;
    // Must run before the file is written: without a log the init reports -1, and the same call
    // returns 0 once the file exists.
    EXPECT_EQ(-1, Divert_Stat_Init());  // no log yet
    root.WriteFile("/mnt/nand1-2/business.log",
                   "2026-01-01 08:00:00 S_Tran T0041^Result:T41,Call(S,0),Talk(S,0) 200  \n");
    EXPECT_EQ(0, Divert_Stat_Init());
    EXPECT_EQ(1, Divert_GetStats().video_once_ok);
    EXPECT_EQ(41, Get_Divert_LogIndex());
}

}  // namespace
