// The call server's own side of calls between the bus and the IP side, as far as a person at
// the demo or an end-to-end test needs it: a bus device that calls a device behind another
// station, a called bus device that rings and answers, and the hang-up of either side. It
// watches what the unit tells object 111 and drives the unit's call tasks (112 caller,
// 113 be-called) with the call messages a real call server would send next.
//
// Outgoing (a device on this bus calls out): Place() sends INVITE to 112; InviteOk gives
// RINGING, TargetOffhook gives ACK, TargetCancel gives BYE; HangUp() sends CANCEL and the
// far side's acknowledgement (IpStateNoticeAckOk) gives BYE. InviteFail, IpCallerQuit end it.
// Incoming (a station calls a device on this bus): IpStartCall gives INVITE to 113; Answer()
// (or the automatic answer) sends ACK; SourceCancel gives CANCEL; HangUp() sends BYE and the
// acknowledgement gives ACK (which ends BYE). IpBeCalledQuit ends it.
// Diverted (a bus call the call server diverts to a SIP account, task 122): Divert() sends
// INVITE of call type 2 with the SIP target as extra data; the SIP auto-test's SipTestCall gives
// INVITE of call type 3 with its account. They go on as outgoing calls: InviteOk, TargetOffhook,
// TargetCancel and HangUp() as above, SourceRedialReq gives REDIAL, InviteFail, IpCallerQuit and
// IpStateNoticeAckOk end it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coproc_sim/coproc_sim.h"

namespace coproc_sim {

class BusCalls {
public:
    enum class Phase { Idle, OutInviting, OutRinging, OutTalking, OutEnding, InRinging, InTalking, InEnding };

    explicit BusCalls(CoprocSim& sim);
    ~BusCalls();
    BusCalls(const BusCalls&) = delete;
    BusCalls& operator=(const BusCalls&) = delete;

    // starts watching the unit's call-server messages (those that came before are not acted on)
    void Start();
    void Stop();

    // the bus device source calls target (gateway id, and the IP when known); false while a call runs
    bool Place(const Global_Addr_Stru& source, const Global_Addr_Stru& target);
    // the bus device source is diverted to the SIP target (at most 20 characters); false while
    // a call runs
    bool Divert(const Global_Addr_Stru& source, const std::string& sip_target);
    // the called bus device answers; false when nothing rings
    bool Answer();
    // this bus side hangs up; false when no call runs
    bool HangUp();
    // the called device answers by itself this long after it starts ringing (-1: never)
    void SetAutoAnswer(int ms);
    // also print every event line to standard output
    void SetEcho(bool on);

    Phase phase() const;
    // what happened, one line each ("invite 0-1 to gateway 11 device 0-1", "ringing", ...)
    std::vector<std::string> Events() const;
    // waits until an event line containing text has come; false when ms passed first
    bool WaitEvent(const std::string& text, int ms) const;

    // a short name of a phase
    static const char* PhaseName(Phase p);

private:
    void Loop(size_t seen);
    void OnCallServer(const CALLSERVER_STRU& m);
    void SendTo(uint8_t task, uint8_t type, const CALLER_STRUCT& call, bool with_ext = false);
    void StartOutgoing(uint8_t call_type, const Global_Addr_Stru& source, const std::string& target);
    uint8_t CallerTask() const;
    void Event(const std::string& line);
    void Set(Phase p) { phase_ = p; }

    CoprocSim& sim_;
    mutable std::mutex mu_;  // phase, call, events, auto answer
    mutable std::condition_variable cv_;
    Phase phase_ = Phase::Idle;
    CALLER_STRUCT call_{};  // addresses of the call in progress
    std::vector<std::string> events_;
    int auto_answer_ms_ = -1;
    int64_t answer_due_ms_ = -1;  // monotonic ms of the automatic answer
    std::atomic<bool> echo_{false};
    std::atomic<bool> run_{false};
    std::thread thread_;
};

}  // namespace coproc_sim
