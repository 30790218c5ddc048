/*
 * Plays a ring as alternating plays and pauses, each ended by a timer. RingCtrl_Start makes the
 * first play and arms the limit timer; the expiry is recorded in pending on the timer thread, and
 * RingCtrl_RunSteps picks it up on the sundry task, where RunStep chooses the next step, drives
 * the player and arms the timer again. Each start gets a number, carried through armed and
 * pending, by which expiries of an earlier ring are recognised and dropped. RingCtrl_Init must
 * come before the first start, and ring_run.lock guards ringCfg, ringCtrl and the decisions made
 * from them.
 */
#include "app/task_sundry/obj_RingControl.h"

#include "app/audio_service/IP_Audio_Control.h"
#include "app/audio_service/obj_PlayList.h"
#include "app/task_sundry/ring_run.h"
#include "app/task_sundry/task_sundry.h"
#include "app/trace.h"

namespace {

Ring_Run ring_run;

const RingPlayerEnv kWavePlayer = {
    .play = API_WavePlayer_Play,
    .stop = API_WavePlayer_Stop,
    .set_volume = API_WavePlayer_SetVolume,
    .length_ms = API_PlayList_GetUsingLength_ms,
};

// Indexed by RingStepKind, so the order must follow that enum: RingCtrl_Init gives timer k the
// callback at k.
const timer_proc kStepCallbacks[RING_STEP_KINDS] = {
    Timer_CountLimit_Callback,
    Timer_TimeLimit_Callback,
    Timer_Crescendo_Callback,
};

int Ticks(uint32_t ms)
{
    // a period of no tick would never expire
    uint32_t t = ms / OS_TIMER_TICK_MS;
    // The upper bound keeps the conversion to int from going negative. 40 ticks to the second make
    // a tick 25 ms, so 50 ms gives 2 ticks, while 10 ms gives 0 and is raised to 1.
    return t < 1 ? 1 : t > uint32_t(INT32_MAX) ? INT32_MAX : int(t);
}

// arms a timer for the ring that started last
void Arm(RingStepKind kind, int ticks)
{
    // Stored before the timer starts, so an expiry cannot pick up the number of the ring before.
    ring_run.armed[kind].store(ring_run.starts);
    OS_SetTimerPeriod(&ring_run.timers[kind], ticks);
    OS_RetriggerTimer(&ring_run.timers[kind]);
}

// the timer thread hands the expiry to the sundry task; the message only wakes it, what it
// runs is the expiry recorded here
void PostStep(RingStepKind kind)
{
    // Recorded before the wake message goes out, so the task finds it on waking. Two expiries of
    // one kind before the task runs merge into one step.
    ring_run.pending[kind].store(ring_run.armed[kind].load());
    const uint8_t wake[VDP_MSG_HEAD_LEN] = {MSG_ID_SUNDRY, MSG_ID_SUNDRY, SUNDRY_MSG_RING_STEP, uint8_t(kind)};
    if (push_vdp_common_queue(task_sundry.p_msg_buf, wake, sizeof wake) != 0)
        TRACE_E("ring timer %u: the sundry queue is full, its step is lost", unsigned(kind));
}

enum StepAction { STEP_NONE, STEP_PLAY, STEP_PAUSE, STEP_END };

// count limit: stop after RingCountLimit plays, else play and pause in turn
void CountStep(const Ring_Run& r, RingCtrl_TypeDef* c, StepAction* act, uint32_t* next_ms)
{
    // Tested first, so no pause follows the last play. With a limit of 2, RingCtrl_Start sets the
    // count to 1, the first expiry pauses, the second plays and makes it 2, and the third ends the
    // ring.
    if (c->RingCount >= r.ringCfg.RingCountLimit) {
        *act = STEP_END;
    } else if (c->RingCycleState == 1) {
        c->RingCycleState = 0;
        *act = STEP_PAUSE;
        *next_ms = r.ringCfg.RingCycleGap;
    } else {
        c->RingCycleState = 1;
        c->RingCount++;
        *act = STEP_PLAY;
        *next_ms = r.ringCfg.RingCycleTimeLimit;
    }
}

// time limit: stop once RingTimeLimit seconds are accounted, else play and pause in turn
void TimeStep(const Ring_Run& r, RingCtrl_TypeDef* c, StepAction* act, uint32_t* next_ms)
{
    // Tested only when a step expires, so a play under way is finished and not cut. With a 10 s
    // limit, a 3000 ms tune and a 2000 ms gap, RingTime goes 3000, 5000, 8000, 10000, and the next
    // expiry ends the ring.
    if (c->RingTime >= uint32_t(r.ringCfg.RingTimeLimit) * 1000) {
        *act = STEP_END;
        return;
    }
    if (c->RingCycleState == 1) {
        c->RingCycleState = 0;
        *act = STEP_PAUSE;
        *next_ms = r.ringCfg.RingCycleGap;
    } else {
        c->RingCycleState = 1;
        *act = STEP_PLAY;
        *next_ms = r.ringCfg.RingCycleTimeLimit;
    }
    // Adds the step now beginning, so by its expiry the total covers everything played and paused
    // so far.
    c->RingTime += *next_ms;
}

// Decides under the lock and acts after releasing it: the player calls do not hold up the
// accessors, and RingCtrl_Stop, which takes the same non-recursive mutex, can be called from here.
// ring is the start number recorded with the expiry.
void RunStep(RingStepKind kind, uint32_t ring)
{
    const RingPlayerEnv& player = RingCtrl_Player();
    StepAction act = STEP_NONE;
    uint32_t next_ms = 0;
    uint8_t tune, level = 0;
    bool more = false;
    {
        std::lock_guard<std::mutex> g(ring_run.lock);
        RingCtrl_TypeDef& c = ring_run.ringCtrl;
        // an expiry of a ring that stopped or was replaced meanwhile
        if (c.RingState != 1 || ring != ring_run.starts) {
            TRACE_TAG("D", "ring timer %u: its ring has ended, step dropped", unsigned(kind));
            return;
        }
        tune = ring_run.ringCfg.RingTune;
        if (kind == RING_STEP_COUNT) {
            CountStep(ring_run, &c, &act, &next_ms);
        } else if (kind == RING_STEP_TIME) {
            TimeStep(ring_run, &c, &act, &next_ms);
        } else {
            // RingCtrl_Start already set level 1, so with RingVolume 4 the expiries set 2, 3 and
            // 4, and the last one does not arm the timer again.
            c.RingCrescendoCnt++;
            level = c.RingCrescendoCnt;
            more = c.RingCrescendoCnt < ring_run.ringCfg.RingVolume;
        }
    }
    if (kind == RING_STEP_CRESCENDO) {
        player.set_volume(level);
        if (more) Arm(RING_STEP_CRESCENDO, RING_CRESCENDO_TICKS);
        return;
    }
    switch (act) {
    case STEP_END:
        // this is the sundry task already: the stop runs here instead of queueing behind
        // commands that may start the next ring
        TRACE_TAG("D", "ring limit reached, ring stop");
        RingCtrl_Stop(1);
        return;
    case STEP_PAUSE: player.stop(); break;
    case STEP_PLAY: player.play(tune); break;
    case STEP_NONE: return;
    }
    // Reached after a play or a pause; the same timer then measures the step just begun.
    Arm(kind, Ticks(next_ms));
}

}  // namespace

Ring_Run& RingRun(void) { return ring_run; }

const RingPlayerEnv& RingCtrl_Player(void)
{
    // Null stands for the wave player, which is also the state before any call to
    // RingCtrl_UsePlayer.
    const RingPlayerEnv* p = ring_run.player.load();
    return p ? *p : kWavePlayer;
}

// Keeps the pointer and not a copy, so *env must outlive its use as the player.
void RingCtrl_UsePlayer(const RingPlayerEnv* env) { ring_run.player.store(env); }

void RingCtrl_Init(void)
{
    if (ring_run.timers_made) return;
    for (int k = 0; k < RING_STEP_KINDS; k++) {
        // The 1 tick for the limit timers is a placeholder; Arm sets the real period before each
        // run.
        const int period = k == RING_STEP_CRESCENDO ? RING_CRESCENDO_TICKS : 1;
        if (OS_CreateTimer(&ring_run.timers[k], kStepCallbacks[k], period) < 0)
            TRACE_E("ring timer %d: no timer free", k);
    }
    ring_run.timers_made = true;
}

void RingCtrl_Start(void)
{
    const RingPlayerEnv& player = RingCtrl_Player();
    // start-up's tune ends by itself and nobody stops it: it would keep every ring silent
    if (API_GetAudioState() == AUDIO_CONTROL_RING) player.stop();
    RingCfg_TypeDef cfg;
    {
        std::lock_guard<std::mutex> g(ring_run.lock);
        // Makes expiries of the previous ring stale. It must come before Arm, which stores this
        // number; 0 is kept free because RingCtrl_RunSteps reads it as nothing pending.
        ring_run.starts++;
        // The whole start works from this one copy, so a setter on another thread cannot mix two
        // configurations.
        cfg = ring_run.ringCfg;
        ring_run.ringCtrl.RingCrescendoCnt = 0;
    }
    // A target of 0 or 1 leaves nothing to climb, so the level is then set directly.
    if (cfg.RingCrescendo == 1 && cfg.RingVolume > 1) {
        {
            std::lock_guard<std::mutex> g(ring_run.lock);
            ring_run.ringCtrl.RingCrescendoCnt = 1;
        }
        player.set_volume(1);
        Arm(RING_STEP_CRESCENDO, RING_CRESCENDO_TICKS);
    } else {
        TRACE_TAG("D", "ring volume set %u", cfg.RingVolume);
        player.set_volume(cfg.RingVolume);
        TRACE_TAG("D", "ring volume set over");
    }
    {
        std::lock_guard<std::mutex> g(ring_run.lock);
        RingCtrl_TypeDef& c = ring_run.ringCtrl;
        c.RingState = 1;
        c.RingCycleState = 1;
        // The first play is accounted for here, as CountStep and TimeStep add only the steps they
        // begin themselves.
        if (cfg.RingCtrlPriority == RING_LIMIT_BY_COUNT)
            c.RingCount = 1;
        else
            c.RingTime = cfg.RingCycleTimeLimit;
    }
    player.play(cfg.RingTune);
    Arm(cfg.RingCtrlPriority == RING_LIMIT_BY_COUNT ? RING_STEP_COUNT : RING_STEP_TIME, Ticks(cfg.RingCycleTimeLimit));
    TRACE_TAG("D", "ring priority:\nRingCtrlPriority = %d\ntimelimit = %d\nring count = %d\n", cfg.RingCtrlPriority,
              int(cfg.RingCycleTimeLimit), RingCtrl_Get().RingCount);
}

void RingCtrl_Stop(uint8_t powerOff)
{
    (void)powerOff;  // both stops are the same
    // The crescendo timer is left to run out: with RingState cleared below, or a newer start
    // number, RunStep drops its expiry without touching the volume.
    OS_StopTimer(&ring_run.timers[RING_STEP_COUNT]);
    OS_StopTimer(&ring_run.timers[RING_STEP_TIME]);
    RingCtrl_Player().stop();
    std::lock_guard<std::mutex> g(ring_run.lock);
    ring_run.ringCtrl = RingCtrl_TypeDef{};
}

void RingCtrl_RunSteps(void)
{
    for (int k = 0; k < RING_STEP_KINDS; k++) {
        // Reading and clearing in one atomic step runs an expiry once, and one recorded just
        // afterwards stays for the next call.
        const uint32_t ring = ring_run.pending[k].exchange(0);
        if (ring != 0) RunStep(RingStepKind(k), ring);
    }
}

uint8_t RingGetState(void)
{
    std::lock_guard<std::mutex> g(ring_run.lock);
    return ring_run.ringCtrl.RingState;
}

// Changes the flag alone; player and timers go on. With 0, RunStep drops the next expiry and does
// not arm the timer again, so the sequence of plays ends there.
void RingSetState(uint8_t state)
{
    std::lock_guard<std::mutex> g(ring_run.lock);
    ring_run.ringCtrl.RingState = state;
}

RingCtrl_TypeDef RingCtrl_Get(void)
{
    std::lock_guard<std::mutex> g(ring_run.lock);
    return ring_run.ringCtrl;
}

void Timer_CountLimit_Callback(void) { PostStep(RING_STEP_COUNT); }

void Timer_TimeLimit_Callback(void) { PostStep(RING_STEP_TIME); }

void Timer_Crescendo_Callback(void) { PostStep(RING_STEP_CRESCENDO); }

// Clears armed and pending along with starts, as numbering begins again at 1 and an old entry
// could otherwise match a new ring.
void RingCtrl_ResetForTest(void)
{
    std::lock_guard<std::mutex> g(ring_run.lock);
    ring_run.ringCfg = RingCfg_TypeDef{};
    ring_run.ringCtrl = RingCtrl_TypeDef{};
    ring_run.starts = 0;
    for (int k = 0; k < RING_STEP_KINDS; k++) {
        ring_run.armed[k].store(0);
        ring_run.pending[k].store(0);
        ring_run.timers[k] = OS_TIMER{};
    }
    ring_run.timers_made = false;
    ring_run.player.store(nullptr);
}
