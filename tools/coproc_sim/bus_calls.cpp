/*
 * Plays the bus end of one call at a time as a state machine around a phase and the stored call
 * record, both guarded by one mutex. Calls from outside (place, divert, answer, hang up) and
 * messages found by a polling thread in the simulator's log both check the phase, change it,
 * record an event line and send the next message to the matching call task. A message that does
 * not fit the phase changes nothing. The record outlives the end of a call and is replaced only
 * when the next one starts.
 */
#include "coproc_sim/bus_calls.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace coproc_sim {

namespace {

constexpr uint8_t kCallerTask = 112;
constexpr uint8_t kBeCalledTask = 113;
constexpr uint8_t kDivertTask = 122;
constexpr int kPollMs = 100;

// Taken from the steady clock, so setting the system time does not move a pending automatic
// answer.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Dev(const Global_Addr_Stru& a)
{
    char s[48];
    snprintf(s, sizeof s, "%u-%u", a.rt, a.code);
    return s;
}

// Counts OutEnding too, so a far side that cancels or quits while our own hang-up is still
// unacknowledged also brings the call to Idle.
bool Outgoing(BusCalls::Phase p)
{
    return p == BusCalls::Phase::OutInviting || p == BusCalls::Phase::OutRinging || p == BusCalls::Phase::OutTalking ||
           p == BusCalls::Phase::OutEnding;
}

bool Incoming(BusCalls::Phase p)
{
    return p == BusCalls::Phase::InRinging || p == BusCalls::Phase::InTalking || p == BusCalls::Phase::InEnding;
}

}  // namespace

BusCalls::BusCalls(CoprocSim& sim) : sim_(sim) {}

// The thread uses the members, so it has to be joined before they are destroyed.
BusCalls::~BusCalls() { Stop(); }

void BusCalls::Start()
{
    // A second Start while running does nothing, so there is never more than one polling thread.
    if (run_.exchange(true)) return;
    // the messages from here on are the bus's, also those that come before the thread runs
    const size_t from = sim_.Messages().size();
    thread_ = std::thread([this, from] { Loop(from); });
}

void BusCalls::Stop()
{
    // Only the call that turns run_ off joins the thread. Loop waits at most kPollMs for messages
    // at a time, so it notices the change soon.
    if (!run_.exchange(false)) return;
    if (thread_.joinable()) thread_.join();
}

const char* BusCalls::PhaseName(Phase p)
{
    switch (p) {
    case Phase::Idle: return "idle";
    case Phase::OutInviting: return "calling out: inviting";
    case Phase::OutRinging: return "calling out: ringing";
    case Phase::OutTalking: return "calling out: talking";
    case Phase::OutEnding: return "calling out: hanging up";
    case Phase::InRinging: return "called: ringing";
    case Phase::InTalking: return "called: talking";
    case Phase::InEnding: return "called: hanging up";
    }
    return "?";
}

void BusCalls::SetAutoAnswer(int ms)
{
    // The value is read when a call starts to ring; changing it later does not move the answer
    // time of a call that already rings.
    std::lock_guard<std::mutex> g(mu_);
    auto_answer_ms_ = ms;
}

void BusCalls::SetEcho(bool on) { echo_ = on; }

BusCalls::Phase BusCalls::phase() const
{
    std::lock_guard<std::mutex> g(mu_);
    return phase_;
}

std::vector<std::string> BusCalls::Events() const
{
    std::lock_guard<std::mutex> g(mu_);
    return events_;
}

bool BusCalls::WaitEvent(const std::string& text, int ms) const
{
    std::unique_lock<std::mutex> g(mu_);
    // Searches all lines since construction, so an event that came before this call satisfies it
    // at once, and a text seen in an earlier call matches again.
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
        for (const std::string& e : events_)
            if (e.find(text) != std::string::npos) return true;
        return false;
    });
}

// with mu_ held
void BusCalls::Event(const std::string& line)
{
    events_.push_back(line);
    if (echo_) {
        printf("bus: %s\n", line.c_str());
        fflush(stdout);
    }
    cv_.notify_all();
}

void BusCalls::SendTo(uint8_t task, uint8_t type, const CALLER_STRUCT& call, bool with_ext)
{
    // Works on a copy so that call_ keeps its extra data: after Divert() the SIP target stays in
    // call_, but only the INVITE carries it, and later messages go out with ext_len 0.
    CALLER_STRUCT m = call;
    m.msg_head = {task, CALL_SERVER_OBJECT_ID, type, 0};
    if (!with_ext) m.ext_len = 0;
    sim_.SendCallMessage(task, m);
}

// with mu_ held: the task that serves the outgoing call
uint8_t BusCalls::CallerTask() const
{
    return call_.call_type == IpCallType_Sip || call_.call_type == IpCallType_SipTest ? kDivertTask : kCallerTask;
}

// with mu_ held: INVITE of a diverted call (type 2) or a SIP test call (type 3) to task 122
void BusCalls::StartOutgoing(uint8_t call_type, const Global_Addr_Stru& source, const std::string& target)
{
    call_ = CALLER_STRUCT{};
    call_.call_type = call_type;
    call_.s_addr = source;
    // A longer target is cut to the buffer; its length travels in ext_len, and no closing zero is
    // added when it fills the buffer.
    const size_t n = target.size() < CALL_EXT_BUF_LEN ? target.size() : CALL_EXT_BUF_LEN;
    memcpy(call_.ext_buf, target.data(), n);
    call_.ext_len = int32_t(n);
    Set(Phase::OutInviting);
    Event(std::string(call_type == IpCallType_Sip ? "divert: device " + Dev(source) : "sip test call") + " to " +
          target.substr(0, n));
    SendTo(kDivertTask, CALLER_MSG_INVITE, call_, true);
}

bool BusCalls::Divert(const Global_Addr_Stru& source, const std::string& sip_target)
{
    std::lock_guard<std::mutex> g(mu_);
    if (phase_ != Phase::Idle) return false;
    StartOutgoing(IpCallType_Sip, source, sip_target);
    return true;
}

bool BusCalls::Place(const Global_Addr_Stru& source, const Global_Addr_Stru& target)
{
    std::lock_guard<std::mutex> g(mu_);
    if (phase_ != Phase::Idle) return false;
    call_ = CALLER_STRUCT{};
    call_.call_type = IpCallType_ZafUnicast;
    call_.s_addr = source;
    call_.t_addr = target;
    Set(Phase::OutInviting);
    Event("invite: device " + Dev(source) + " calls device " + Dev(target) + " of gateway " +
          std::to_string(target.gatewayid));
    SendTo(kCallerTask, CALLER_MSG_INVITE, call_);
    return true;
}

bool BusCalls::Answer()
{
    // Reached from the user's thread and from Loop. The phase check under the lock settles a race:
    // the later one finds InTalking, returns false and sends no second ACK.
    std::lock_guard<std::mutex> g(mu_);
    if (phase_ != Phase::InRinging) return false;
    answer_due_ms_ = -1;
    Set(Phase::InTalking);
    Event("answer: device " + Dev(call_.t_addr) + " picks up, talking");
    SendTo(kBeCalledTask, CALLER_MSG_ACK, call_);
    return true;
}

bool BusCalls::HangUp()
{
    std::lock_guard<std::mutex> g(mu_);
    // Goes to an ending phase, not to Idle: Place() and Divert() stay refused until the other side
    // acknowledges, cancels or quits.
    if (phase_ == Phase::OutInviting || phase_ == Phase::OutRinging || phase_ == Phase::OutTalking) {
        Set(Phase::OutEnding);
        Event("hang-up: device " + Dev(call_.s_addr) + " hangs up");
        SendTo(CallerTask(), CALLER_MSG_CANCEL, call_);
        return true;
    }
    if (phase_ == Phase::InRinging || phase_ == Phase::InTalking) {
        answer_due_ms_ = -1;
        Set(Phase::InEnding);
        Event("hang-up: device " + Dev(call_.t_addr) + " hangs up");
        SendTo(kBeCalledTask, CALLER_MSG_BYE, call_);
        return true;
    }
    return false;
}

void BusCalls::OnCallServer(const CALLSERVER_STRU& m)
{
    // Held for the whole message, so phase, event line and reply change together; Event, SendTo
    // and StartOutgoing rely on this and do not lock themselves.
    std::lock_guard<std::mutex> g(mu_);
    const Phase p = phase_;
    switch (m.msg_head.msg_type) {
    case CallServer_Msg_IpStartCall:
        if (p != Phase::Idle) {
            Event("incoming call while busy: not rung");
            return;
        }
        call_ = CALLER_STRUCT{};
        call_.call_type = m.ipcall_type;
        call_.s_addr = m.s_addr;
        call_.t_addr = m.t_addr;
        Set(Phase::InRinging);
        Event("incoming: gateway " + std::to_string(m.s_addr.gatewayid) + " device " + Dev(m.s_addr) +
              " calls device " + Dev(m.t_addr) + ", ringing");
        // With 2000 ms set and ringing begun at 5000, the answer is due at 7000; Loop compares
        // this with the clock on each pass.
        if (auto_answer_ms_ >= 0) answer_due_ms_ = NowMs() + auto_answer_ms_;
        SendTo(kBeCalledTask, CALLER_MSG_INVITE, call_);
        return;
    case CallServer_Msg_InviteOk:
        if (p != Phase::OutInviting) return;
        Set(Phase::OutRinging);
        Event("ringing: the far device rings");
        SendTo(CallerTask(), CALLER_MSG_RINGING, call_);
        return;
    case CallServer_Msg_InviteFail:
        if (!Outgoing(p)) return;
        Set(Phase::Idle);
        Event("invite failed: code " + std::to_string(m.ext_len > 0 ? m.ext_buf[0] : 0));
        return;
    case CallServer_Msg_TargetOffhook:
        // OutInviting is accepted as well, so a pick-up counts even when no InviteOk came before
        // it.
        if (p != Phase::OutInviting && p != Phase::OutRinging) return;
        Set(Phase::OutTalking);
        Event("answered: the far device picked up, talking");
        SendTo(CallerTask(), CALLER_MSG_ACK, call_);
        return;
    case CallServer_Msg_TargetCancel:
        if (!Outgoing(p)) return;
        // Setting Idle first is harmless to the reply, because CallerTask() looks at call_ and not
        // at the phase.
        Set(Phase::Idle);
        Event("hang-up: the far device hung up");
        SendTo(CallerTask(), CALLER_MSG_BYE, call_);
        return;
    case CallServer_Msg_SourceCancel:
        if (!Incoming(p)) return;
        answer_due_ms_ = -1;
        Set(Phase::Idle);
        Event("hang-up: the calling station hung up");
        SendTo(kBeCalledTask, CALLER_MSG_CANCEL, call_);
        return;
    case CallServer_Msg_IpStateNoticeAckOk:
        // One message type acknowledges both kinds of hang-up; the phase tells which, and so
        // whether task and reply are the caller's BYE or the be-called task's ACK. A repeated one
        // finds Idle and is ignored.
        if (p == Phase::OutEnding) {
            Set(Phase::Idle);
            Event("ended: the far side acknowledged the hang-up");
            SendTo(CallerTask(), CALLER_MSG_BYE, call_);
        } else if (p == Phase::InEnding) {
            Set(Phase::Idle);
            Event("ended: the calling station acknowledged the hang-up");
            SendTo(kBeCalledTask, CALLER_MSG_ACK, call_);
        }
        return;
    case CallServer_Msg_IpCallerQuit:
        if (!Outgoing(p)) return;
        Set(Phase::Idle);
        Event("ended by the IP side (caller quit)");
        return;
    case CallServer_Msg_IpBeCalledQuit:
        if (!Incoming(p)) return;
        answer_due_ms_ = -1;
        Set(Phase::Idle);
        Event("ended by the IP side (be-called quit)");
        return;
    case CallServer_Msg_SipTestCall: {
        if (p != Phase::Idle) {
            Event("sip test call while busy: not placed");
            return;
        }
        // Keeps the length between 0 and the buffer size before it is used for the copy; a
        // negative ext_len gives an empty account.
        const int n = m.ext_len < CALL_EXT_BUF_LEN ? m.ext_len : CALL_EXT_BUF_LEN;
        std::string account(reinterpret_cast<const char*>(m.ext_buf), size_t(n > 0 ? n : 0));
        account = account.c_str();  // up to its zero
        StartOutgoing(IpCallType_SipTest, Global_Addr_Stru{}, account);
        return;
    }
    case CallServer_Msg_SourceRedialReq:
        if (p != Phase::OutRinging && p != Phase::OutTalking) return;
        Event("redial: the far end asks to call again");
        // a divert call that is redialled invites again and rings anew
        if (CallerTask() == kDivertTask && p == Phase::OutTalking) Set(Phase::OutInviting);
        SendTo(CallerTask(), CALLER_MSG_REDIAL, call_);
        return;
    case CallServer_Msg_TargetUnlockReq:
        // The byte counts from 0 and the line from 1: byte 2 reads "lock 3", and without extra
        // data it is lock 1. The phase stays as it is.
        Event("unlock: lock " + std::to_string(m.ext_len > 0 ? m.ext_buf[0] + 1 : 1) + " opens");
        return;
    default: return;
    }
}

void BusCalls::Loop(size_t seen)
{
    while (run_) {
        // The time limit matters even without messages, since run_ and the automatic answer are
        // checked only between waits.
        sim_.WaitMessages([&](const std::vector<Received>& all) { return all.size() > seen; }, kPollMs);
        const std::vector<Received> all = sim_.Messages();
        if (all.size() < seen) seen = 0;  // the log was cleared
        for (size_t i = seen; i < all.size(); i++) {
            const Received& r = all[i];
            // The log also holds messages for other objects and damaged ones; only those addressed
            // to the call server with a good checksum go on.
            if (!r.has_head || !r.sum_ok || r.head.msg_target_id != CALL_SERVER_OBJECT_ID) continue;
            if (r.head.msg_type & VDP_REPLY_BIT) continue;  // the call tasks' answers
            CALLSERVER_STRU m;
            if (CallServerMsg_Unpack(r.bytes.data(), int(r.bytes.size()), &m) == 0) OnCallServer(m);
        }
        seen = all.size();
        bool answer = false;
        {
            // The lock covers only the check and is released before Answer(), which takes the same
            // non-recursive mutex and would otherwise block forever.
            std::lock_guard<std::mutex> g(mu_);
            answer = phase_ == Phase::InRinging && answer_due_ms_ >= 0 && NowMs() >= answer_due_ms_;
        }
        if (answer) Answer();
    }
}

}  // namespace coproc_sim
