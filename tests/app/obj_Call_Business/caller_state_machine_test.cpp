// ctest: tsan
// The outgoing callers' state machine on manual ticks, over an object of the test's own whose
// callbacks only record what ran.
#include "app/obj_Call_Business/caller_state_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/variant.h"
#include "os/os_timer.h"

namespace {

// The callbacks and hooks are plain functions without a context argument, so they report through
// this global. Send runs the machine in the test's own thread and the names are appended as they
// run, a callback before its menu hook. SetUp and Reach empty the list, so a test sees only what
// its own messages caused.
std::vector<std::string> g_ran;  // callbacks and hooks, in order
int g_power_resets = 0;
// Global because the timer callback takes no argument and has to find its object by itself.
CALLER_OBJ g_obj;

void Rec(const char* what) { g_ran.push_back(what); }
void CbInvite(CALLER_STRUCT*) { Rec("ToInvite"); }
void CbRinging(CALLER_STRUCT*) { Rec("ToRinging"); }
void CbAck(CALLER_STRUCT*) { Rec("ToAck"); }
void CbBye(CALLER_STRUCT*) { Rec("ToBye"); }
void CbWaiting(CALLER_STRUCT*) { Rec("ToWaiting"); }
void CbUnlock(CALLER_STRUCT*) { Rec("ToUnlock"); }
void CbError(CALLER_STRUCT*) { Rec("ToError"); }
void CbTimeout(CALLER_STRUCT*) { Rec("ToTimeout"); }
void CbForceClose(CALLER_STRUCT*) { Rec("ToForceClose"); }
void CbRedial(CALLER_STRUCT*) { Rec("ToRedial"); }
void CbTransfer(CALLER_STRUCT*) { Rec("ToTransfer"); }
void HookInvite(CALLER_OBJ*) { Rec("menu-invite"); }
void HookRing(CALLER_OBJ*) { Rec("menu-ring"); }
void HookAck(CALLER_OBJ*) { Rec("menu-ack"); }
void HookBye(CALLER_OBJ*) { Rec("menu-bye"); }
void HookWait(CALLER_OBJ*) { Rec("menu-wait"); }
void PowerReset() { g_power_resets++; }
// All four limits differ, so the second at which a time-over is posted tells which state's limit
// was applied.
void Limits(CALLER_OBJ* o)
{
    o->limit_invite_time.store(8);
    o->limit_ringing_time.store(10);
    o->limit_ack_time.store(12);
    o->limit_bye_time.store(5);
}

// Builds a table with a single row for call type 0. Any other type finds no row, which the last
// test relies on.
#define ROW(table, cb) const CallBackRow table[] = {{.call_type = 0, .callback = cb}}
ROW(kInvite, CbInvite);
ROW(kRinging, CbRinging);
ROW(kAck, CbAck);
ROW(kBye, CbBye);
ROW(kWaiting, CbWaiting);
ROW(kUnlock, CbUnlock);
ROW(kError, CbError);
ROW(kTimeout, CbTimeout);
ROW(kForceClose, CbForceClose);
ROW(kRedial, CbRedial);
ROW(kTransfer, CbTransfer);
#undef ROW

// No slot is left absent, so a callback run for the wrong message shows up in g_ran instead of
// passing unnoticed.
const CallBackSet kCallbacks = {
    .ToInvite = CallBack_TableOf(kInvite),
    .ToRinging = CallBack_TableOf(kRinging),
    .ToAck = CallBack_TableOf(kAck),
    .ToBye = CallBack_TableOf(kBye),
    .ToWaiting = CallBack_TableOf(kWaiting),
    .ToUnlock = CallBack_TableOf(kUnlock),
    .ToError = CallBack_TableOf(kError),
    .ToTimeout = CallBack_TableOf(kTimeout),
    .ToForceClose = CallBack_TableOf(kForceClose),
    .ToRedial = CallBack_TableOf(kRedial),
    .ToTransfer = CallBack_TableOf(kTransfer),
};

OS_TIMER g_timer;
Loop_vdp_common_buffer g_queue;
vdp_task_t g_task;
void TimerCb() { Caller_Timer_Callback(&g_obj); }

// A period of 40 soft-timer ticks is one machine second, the step RunSeconds uses. The timeout
// length makes the posted messages full 45-byte ones.
const CALLER_OBJ_DESC kDesc = {
    .name = "test-caller",
    .ptask = &g_task,
    .ptimer = &g_timer,
    .timer_callback = TimerCb,
    .timer_period = 40,
    .timeout_msg_len = CALLER_STRUCT_LEN,
    .dispatch = CALLER_DISPATCH_MATRIX,
    .callbacks = &kCallbacks,
    .Config_Data_Init = Limits,
    .MenuDisplay_ToInvite = HookInvite,
    .MenuDisplay_ToRing = HookRing,
    .MenuDisplay_ToAck = HookAck,
    .MenuDisplay_ToBye = HookBye,
    .MenuDisplay_ToWait = HookWait,
    .AutoPowerOffReset = PowerReset,
};

// The default call type 0 is the one the tables have rows for. ext0 carries the unlock id or the
// error code, depending on the message type.
CALLER_STRUCT Msg(uint8_t type, uint8_t call_type = 0, uint8_t sub = 0, uint8_t ext0 = 0)
{
    CALLER_STRUCT m{};
    m.msg_head = {112, 111, type, sub};
    m.call_type = call_type;
    m.s_addr = {0, 0, 10, 1};
    m.t_addr = {7, 0, 0, 33};
    m.ext_len = 1;
    m.ext_buf[0] = ext0;
    return m;
}

class CallerMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        Variant_Select(ProgramKind::Station);
        // From here on time moves only through OS_TimerManualTick, so the tests need no sleeping
        // and every post falls on a known tick.
        OS_TimerSetManualMode(true);
        OS_TimerResetForTest();
        init_mul_timer();
        // The queue is created once and shared by all tests of the process; later tests only empty
        // it.
        if (!g_queue.pQBuf) {
            ASSERT_EQ(init_vdp_common_queue(&g_queue, 1000, nullptr, nullptr), 0);
        }
        Drain();
        g_task.task_id = 112;
        g_task.p_msg_buf = &g_queue;
        ASSERT_EQ(Caller_Obj_Init(&g_obj, &kDesc), 0);
        g_ran.clear();
        g_power_resets = 0;
    }
    void TearDown() override { Drain(); }

    // Calls the machine directly, not through g_queue. The new state can be checked on return, and
    // the queue holds nothing but what the timer posted.
    void Send(uint8_t type, uint8_t call_type = 0, uint8_t sub = 0, uint8_t ext0 = 0)
    {
        CALLER_STRUCT m = Msg(type, call_type, sub, ext0);
        zaf_TaskProcessEvent_Caller(&g_obj, &m);
    }
    // the machine in a state, reached by messages
    void Reach(uint8_t state)
    {
        OS_TimerResetForTest();  // a fresh object registers its timer again
        init_mul_timer();
        ASSERT_EQ(Caller_Obj_Init(&g_obj, &kDesc), 0);
        // INVITE is the only way out of WAITING; RINGING, ACK and BYE are each one further message
        // away, BYE by way of CANCEL.
        if (state != CALLER_STATE_WAITING) Send(CALLER_MSG_INVITE);
        if (state == CALLER_STATE_RINGING) Send(CALLER_MSG_RINGING);
        if (state == CALLER_STATE_ACK) Send(CALLER_MSG_ACK);
        if (state == CALLER_STATE_BYE) Send(CALLER_MSG_CANCEL);
        ASSERT_EQ(Caller_GetState(&g_obj), state);
        // Drops the names recorded on the way here, so that a matrix cell holds only the message
        // under test.
        g_ran.clear();
        Drain();
    }
    // the TIMEOUT messages posted so far, as their sub types
    std::vector<int> Posted()
    {
        std::vector<int> subs;
        uint8_t* p = nullptr;
        int n;
        // Empties the queue without passing the messages to the machine: a posted time-over is
        // seen by the test but does not end the call. Each message is unpacked and copied before
        // the purge gives it back to the queue.
        while ((n = pop_vdp_common_queue(&g_queue, &p, 1)) > 0) {
            last_len = n;
            CALLER_STRUCT m;
            EXPECT_EQ(CallMsg_Unpack(p, n, &m), 0);
            EXPECT_EQ(m.msg_head.msg_type, CALLER_MSG_TIMEOUT);
            subs.push_back(m.msg_head.msg_sub_type);
            last.assign(p, p + n);
            purge_vdp_common_queue(&g_queue);
        }
        return subs;
    }
    void Drain() { Posted(); }
    // seconds of machine time; the sub types posted at each second
    std::vector<std::pair<int, int>> RunSeconds(int s)
    {
        // Reading the queue after each second ties every post to its second: {8, 0} is sub type 0
        // posted at second 8. It also keeps the queue from filling up.
        std::vector<std::pair<int, int>> out;
        for (int i = 1; i <= s; i++) {
            OS_TimerManualTick(40);
            for (int sub : Posted()) out.push_back({i, sub});
        }
        return out;
    }

    int last_len = 0;
    // Raw bytes of the newest message Posted took out, for tests that check more than the sub
    // type.
    std::vector<uint8_t> last;
};

const char* const kStateNames[] = {"WAITING", "INVITE", "RINGING", "ACK", "BYE"};

// One line per state: what each message does, as "callback>new state" ("-" ignored, no
// callback and no change). Messages in the order INVITE, RINGING, ACK, CANCEL, BYE, TRANSFER,
// ERROR, REDIAL, UNLOCK1, UNLOCK2, TIMEOUT, FORCECLOSE.
const uint8_t kMsgs[] = {CALLER_MSG_INVITE,   CALLER_MSG_RINGING, CALLER_MSG_ACK,     CALLER_MSG_CANCEL,
                         CALLER_MSG_BYE,      CALLER_MSG_TRANSFER, CALLER_MSG_ERROR,  CALLER_MSG_REDIAL,
                         CALLER_MSG_UNLOCK1,  CALLER_MSG_UNLOCK2,  CALLER_MSG_TIMEOUT, CALLER_MSG_FORCECLOSE};
// Columns follow kMsgs and rows the numeric state values, so a change to either order must be made
// here too. Three cells are easy to misread: RINGING in ACK goes back to state 2, ACK in BYE ends
// the call, and TIMEOUT runs the wait hook although the state stays.
const char* const kMatrix[CALLER_STATE_COUNT][12] = {
    // WAITING
    {"ToInvite,menu-invite>1", "-", "-", "-", "-", "-", "ToError>0", "-", "-", "-", "-", "menu-wait>0"},
    // INVITE
    {"-", "ToRinging,menu-ring>2", "ToAck,menu-ack>3", "ToBye,menu-bye>4", "ToWaiting,menu-wait>0", "-",
     "ToError>1", "-", "-", "-", "ToTimeout,menu-wait>1", "ToForceClose,menu-wait>0"},
    // RINGING
    {"-", "-", "ToAck,menu-ack>3", "ToBye,menu-bye>4", "ToWaiting,menu-wait>0", "ToTransfer>2", "ToError>2",
     "ToRedial>2", "ToUnlock>2", "ToUnlock>2", "ToTimeout,menu-wait>2", "ToForceClose,menu-wait>0"},
    // ACK
    {"-", "ToRinging,menu-ring>2", "-", "ToBye,menu-bye>4", "ToWaiting,menu-wait>0", "-", "ToError>3", "ToRedial>3",
     "ToUnlock>3", "ToUnlock>3", "ToTimeout,menu-wait>3", "ToForceClose,menu-wait>0"},
    // BYE
    {"-", "-", "ToWaiting,menu-wait>0", "-", "ToWaiting,menu-wait>0", "-", "ToError>4", "-", "-", "-",
     "ToTimeout,menu-wait>4", "ToForceClose,menu-wait>0"},
};

}  // namespace

TEST_F(CallerMachine, DispatchMatrix)
{
    for (uint8_t s = 0; s < CALLER_STATE_COUNT; s++) {
        for (size_t i = 0; i < sizeof kMsgs; i++) {
            // Rebuilt for every one of the 60 cells, because the previous message may have changed
            // the state.
            Reach(s);
            Send(kMsgs[i], 0, CALLER_TOUT_CHECKLINK);  // a check: no call type's row ends the call
            std::string got;
            for (const std::string& r : g_ran) got += (got.empty() ? "" : ",") + r;
            got = (got.empty() ? "-" : got) + ">" + std::to_string(Caller_GetState(&g_obj));
            std::string want = kMatrix[s][i];
            // Gives an ignored message the same form as got: in state 1 it becomes "->1", meaning
            // nothing ran and the state is still 1.
            if (want == "-") want = "->" + std::to_string(s);
            EXPECT_EQ(got, want) << kStateNames[s] << " + message " << int(kMsgs[i]);
        }
    }
}

TEST_F(CallerMachine, InviteStoresTheCallAndTheLastErrorAndUnlockAreKept)
{
    Send(CALLER_MSG_INVITE, 0);
    EXPECT_EQ(g_obj.s_addr.rt, 10);
    EXPECT_EQ(g_obj.t_addr.gatewayid, 7);
    EXPECT_EQ(g_obj.limit_invite_time.load(), 8);
    Send(CALLER_MSG_RINGING);
    // The id kept is the ext byte, not something derived from the UNLOCK2 type.
    Send(CALLER_MSG_UNLOCK2, 0, 0, 1);
    EXPECT_EQ(g_obj.Caller_UnlockId, 1);
    // An error is only recorded and reported; by the matrix it leaves the call in its state.
    Send(CALLER_MSG_ERROR, 0, 0, CALLER_ERROR_YQCALLER_QUIT);
    EXPECT_EQ(g_obj.Caller_ErrorCode, CALLER_ERROR_YQCALLER_QUIT);
}

TEST_F(CallerMachine, InviteWithoutAnswerPostsTimeoverAfterEightSecondsAndStops)
{
    Send(CALLER_MSG_INVITE);
    // Runs 12 seconds past the limit, so a timer that kept going would post again and break the
    // count of one.
    auto posts = RunSeconds(20);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0], std::make_pair(8, int(CALLER_TOUT_TIMEOVER)));
    // the posted message: type and sub type, every other of the 45 bytes zero
    std::vector<uint8_t> want(CALLER_STRUCT_LEN, 0);
    // CALLER_TOUT_TIMEOVER is 0, so the sub type needs no line of its own. The message carries no
    // call type or address; the machine has to take those from the stored call.
    want[2] = CALLER_MSG_TIMEOUT;
    EXPECT_EQ(last, want);
    // Tick 8 posts and stops instead of re-arming, hence one fewer than the limit.
    EXPECT_EQ(g_power_resets, 7);  // before each of the re-arms of ticks 1 to 7
}

// Sub type 1 is the link check and 0 the time-over. Tick 10 is even and would be due for a check
// as well, but the limit takes precedence and only one message is posted.
TEST_F(CallerMachine, RingingChecksEverySecondTickAndTheLimitTickGivesTimeoverOnly)
{
    Send(CALLER_MSG_INVITE);
    Send(CALLER_MSG_RINGING);  // limit 10
    auto posts = RunSeconds(14);
    const std::vector<std::pair<int, int>> want = {{2, 1}, {4, 1}, {6, 1}, {8, 1}, {10, 0}};
    EXPECT_EQ(posts, want);
    // ACK, limit 12, counts from its own start
    Send(CALLER_MSG_ACK);
    posts = RunSeconds(13);
    const std::vector<std::pair<int, int>> want_ack = {{2, 1}, {4, 1}, {6, 1}, {8, 1}, {10, 1}, {12, 0}};
    EXPECT_EQ(posts, want_ack);
}

// BYE posts no link checks: ticks 2 and 4 stay silent and only the limit of 5 gives a message.
TEST_F(CallerMachine, ByeEndsAfterItsLimit)
{
    Send(CALLER_MSG_INVITE);
    Send(CALLER_MSG_CANCEL);
    auto posts = RunSeconds(8);
    const std::vector<std::pair<int, int>> want = {{5, 0}};
    EXPECT_EQ(posts, want);
}

TEST_F(CallerMachine, AFullQueueRetriesTheTimeoverOnEveryTickUntilItFits)
{
    Send(CALLER_MSG_INVITE);
    // Stops one tick short of the invite limit of 8, with nothing posted yet.
    RunSeconds(7);
    // fill the queue
    uint8_t filler[CALLER_STRUCT_LEN] = {0, 0, 0x55, 0};
    int stored = 0;
    while (push_vdp_common_queue(&g_queue, filler, sizeof filler) == 0) stored++;
    ASSERT_GT(stored, 0);
    OS_TimerManualTick(40 * 3);  // ticks 8, 8, 8: each try finds no room
    // A failed post does not advance the counter. It stays at 7, so the next tick reaches 8 again
    // and retries; otherwise the time-over would be lost and the call never ended.
    EXPECT_EQ(g_obj.timer.load(), 7);
    // make room for one
    uint8_t* p = nullptr;
    // The filler is as long as a timeout message, so taking out one leaves enough room.
    ASSERT_GT(pop_vdp_common_queue(&g_queue, &p, 1), 0);
    purge_vdp_common_queue(&g_queue);
    OS_TimerManualTick(40);
    EXPECT_EQ(g_obj.timer.load(), 8);
    int timeovers = 0;
    int n;
    while ((n = pop_vdp_common_queue(&g_queue, &p, 1)) > 0) {
        // Posted() cannot be used here: it expects every message to be a TIMEOUT, and the fillers
        // of type 0x55 are still in the queue.
        if (p[2] == CALLER_MSG_TIMEOUT) timeovers++;
        purge_vdp_common_queue(&g_queue);
    }
    EXPECT_EQ(timeovers, 1);
    OS_TimerManualTick(40 * 5);  // posted: the timer stays stopped
    EXPECT_TRUE(Posted().empty());
}

// The object does have a ToForceClose row for this call type, so its absence from g_ran comes from
// the state and not from a missing row.
TEST_F(CallerMachine, ForceCloseInWaitingRunsNoRowButTheWaitHook)
{
    Send(CALLER_MSG_FORCECLOSE);
    EXPECT_EQ(g_ran, std::vector<std::string>{"menu-wait"});
    EXPECT_EQ(Caller_GetState(&g_obj), CALLER_STATE_WAITING);
}

TEST_F(CallerMachine, ACallTypeWithoutRowsChangesStatesAndIsEndedByItsTimeover)
{
    Send(CALLER_MSG_INVITE, IpCallType_Sip);  // the test object has rows for type 0 only
    EXPECT_EQ(Caller_GetState(&g_obj), CALLER_STATE_INVITE);
    Send(CALLER_MSG_RINGING, IpCallType_Sip);
    EXPECT_EQ(Caller_GetState(&g_obj), CALLER_STATE_RINGING);
    // Hooks and state changes do not depend on a row being found; only the callbacks are missing
    // from the list.
    EXPECT_EQ(g_ran, (std::vector<std::string>{"menu-invite", "menu-ring"}));
    // The message itself says type 0, which has a ToTimeout row, but the lookup uses the type
    // stored by INVITE.
    Send(CALLER_MSG_TIMEOUT, 0, CALLER_TOUT_CHECKLINK);  // rows go by the stored type: none
    EXPECT_EQ(Caller_GetState(&g_obj), CALLER_STATE_RINGING);
    // With no row to end the call, the machine goes back to WAITING by itself; otherwise such a
    // call would stay in RINGING.
    Send(CALLER_MSG_TIMEOUT, 0, CALLER_TOUT_TIMEOVER);
    EXPECT_EQ(Caller_GetState(&g_obj), CALLER_STATE_WAITING);
    Drain();
    // Three seconds are enough: a timer still running in RINGING would have posted a link check at
    // its second tick.
    OS_TimerManualTick(40 * 3);
    EXPECT_TRUE(Posted().empty());  // the timer was stopped
}
