// What the ring control plays: ringCfg, loaded from a scene or a try command. Loads run on the
// sundry task's thread; the getters and setters may be called from any thread.
#pragma once

#include <cstdint>

enum Ring_Scene_Type : uint8_t {
    RING_SCENE_0 = 0,
    RING_SCENE_1,
    RING_SCENE_2,
    RING_SCENE_3,
    RING_SCENE_4,
    RING_SCENE_5,
    RING_SCENE_6,
    RING_SCENE_7,
    RING_SCENE_8,
};
constexpr int RING_SCENE_COUNT = 9;

enum RingCtrlPriority_t : uint8_t { RING_LIMIT_BY_COUNT = 0, RING_LIMIT_BY_TIME = 1 };
// the wave player's levels run 0 to 10; asked levels above it play at 10
constexpr uint8_t RING_VOLUME_MAX = 10;

struct RingCfg_TypeDef {
    uint8_t RingScene;
    uint8_t RingTune;
    uint8_t RingVolume;
    uint8_t RingCrescendo;     // 1: from level 1 up to RingVolume, one step a second
    uint8_t RingCtrlPriority;  // RingCtrlPriority_t
    uint8_t RingCountLimit;    // plays of a count-limited ring
    uint8_t RingTimeLimit;     // seconds of a time-limited ring
    uint32_t RingCycleTimeLimit;  // ms of one play
    uint32_t RingCycleGap;        // ms between plays
};

// Loads return 0, or -1 with a trace and nothing changed: a scene above 8, or a tune the ring
// list gives no length for.
int Ring_LoadScene(uint8_t scene);
// tune n once, at level 8
int Ring_ConfigTryTuneScene(uint8_t tune);
// tune 1 once at level v (v + 5 when v is not 0)
int Ring_ConfigTryVolumeScene(uint8_t level);
// tune 19 for a door station of its own
int Ring_LoadDsSeperatedScene(void);

uint8_t Ring_GetTune(void);
void Ring_SetTune(uint8_t tune);
uint8_t Ring_GetVolume(void);
// levels above 10 are taken as 10
void Ring_SetVolume(uint8_t level);
// a copy of ringCfg
RingCfg_TypeDef Ring_GetConfig(void);
