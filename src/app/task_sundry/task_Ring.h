// The ring control's commands: 6-byte messages on the sundry task's request queue, posted by
// the entry points below (from any thread) or sent by the co-processor, and handled on the
// sundry task's thread.
#pragma once

#include <cstdint>

#include "os/vdp_task.h"

constexpr int RING_STRUCT_LEN = 6;

enum RingCmd : uint8_t {
    RING_CMD_STOP = 0,
    RING_CMD_PLAY = 1,               // a scene 0-8
    RING_CMD_TUNE_SELECT = 2,        // a tune, once
    RING_CMD_VOL_SELECT = 3,         // a level: tried, or the level of the ring in progress
    RING_CMD_PLAY_DS_SEPERATED = 4,  // the ring of a door station of its own
    RING_CMD_STOP_KEEP_PWR = 5,
};

// head: target 2, source 0, type 3, sub-type 0
struct RING_STRUCT {
    VDP_MSG_HEAD head;
    uint8_t cmd;
    uint8_t subMsg;
};
// writes the 6 bytes
void RingStruct_Pack(const RING_STRUCT& m, uint8_t* out);
// 0, or -1 when len is shorter than 6 (a serial message's trailing sum byte may follow)
int RingStruct_Unpack(const uint8_t* b, int len, RING_STRUCT* m);

// the ring control's timers, then its start trace
void zaf_TaskInit_Ring(void);
// one ring message on the sundry task's thread
void zaf_TaskProcessEvent_RingCtrl(const uint8_t* msg, int len);

// Each posts its command to the sundry task: 0 queued, 1 refused (full or no queue).
int API_RingStop(void);
int API_RingPlay(uint8_t scene);
int API_RingTuneSelect(uint8_t tune);
int API_RingVolSelect(uint8_t level);
int API_RingPlayDsSeperated(uint8_t source);  // the source is not used
int API_RingStopKeepPwr(void);
