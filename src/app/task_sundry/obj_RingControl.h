// The ring in progress: plays and pauses cut by the count and time limit timers, and the
// crescendo. The timers only post their step to the sundry task; every change of the ring
// runs on that task's thread.
#pragma once

#include <cstdint>

struct RingCtrl_TypeDef {
    uint8_t RingState;       // 0 idle, 1 ringing
    uint8_t RingCycleState;  // 1 playing, 0 in the pause
    uint8_t RingCount;       // plays begun (count-limited)
    uint32_t RingTime;       // ms of the plays and pauses begun (time-limited)
    uint8_t RingCrescendoCnt;
};

// The player the ring control drives: the wave player, or a test's recorder.
struct RingPlayerEnv {
    int (*play)(int tune);                 // API_WavePlayer_Play
    int (*stop)(void);                     // API_WavePlayer_Stop
    int (*set_volume)(int level);          // API_WavePlayer_SetVolume
    int (*length_ms)(int tune, int* len);  // API_PlayList_GetUsingLength_ms
};
// the player in force; null installs the wave player again
const RingPlayerEnv& RingCtrl_Player(void);
void RingCtrl_UsePlayer(const RingPlayerEnv* env);

constexpr int RING_CRESCENDO_TICKS = 40;  // 1 s

// creates the count, time and crescendo timers (once)
void RingCtrl_Init(void);
// starts the ring ringCfg describes
void RingCtrl_Start(void);
// stops the ring: limit timers and player stopped, counters cleared (powerOff has no effect)
void RingCtrl_Stop(uint8_t powerOff);
// runs the timer steps posted since the last call (the sundry task's thread)
void RingCtrl_RunSteps(void);

uint8_t RingGetState(void);
void RingSetState(uint8_t state);
// a copy of ringCtrl
RingCtrl_TypeDef RingCtrl_Get(void);

// the timers' expiries: each posts its step to the sundry task
void Timer_CountLimit_Callback(void);
void Timer_TimeLimit_Callback(void);
void Timer_Crescendo_Callback(void);

// forgets the ring, its timers (after OS_TimerResetForTest) and a test's player (tests)
void RingCtrl_ResetForTest(void);
