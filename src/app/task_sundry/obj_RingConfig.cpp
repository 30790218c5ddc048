/*
 * Fills ringCfg from constant rows, one per scene plus one each for the try commands and the
 * separate door station. Load turns a row into settings: negative markers in it stand for a kept
 * field, a looked-up play length or the command's argument. Nothing sounds here; RingCtrl_Start
 * later copies the result and plays it. ringCfg lives in the Ring_Run shared with the ring
 * control, so loads and accessors alike take its lock.
 */
#include "app/task_sundry/obj_RingConfig.h"

#include "app/task_sundry/ring_run.h"
#include "app/trace.h"

namespace {

// indexed by scene - 3 (scene 3 plays tune 1 outright: index 0 is not read)
constexpr uint8_t RingAlamSceneTune[4] = {1, 2, 3, 4};
// Play time in ms for scenes 4 to 6; index 0 is unread because scene 3 takes its tune's own
// length. With the 50 ms gap one cycle is 150 ms, so the 255 s limit is reached after 1700 cycles.
constexpr uint32_t RingAlamSceneCycleTimeLimit[4] = {100, 100, 100, 100};
// by scene 0-6
constexpr uint32_t RingCycleGap[7] = {2000, 2000, 2000, 50, 50, 50, 50};
// by scene - 7
constexpr uint8_t RingPrompt[2] = {100, 101};

// The markers are negative so that they cannot collide with a real tune, level, count or time.
constexpr int kKeep = -1;        // the field keeps its value
constexpr int kTuneLength = -2;  // the play length of the tune as the ring list gives it
constexpr int kArg = -3;         // the command's argument

// one way of loading ringCfg
struct RingLoadRow {
    int tune;
    int volume;
    int crescendo;
    int priority;
    int count;
    int time;   // s
    int cycle;  // ms
    int gap;    // ms
};

// A ring ended by its accumulated time; count is stored but does not decide the end.
constexpr RingLoadRow TimeRow(int tune, int volume, int count, int time, int cycle, int gap)
{
    return {.tune = tune, .volume = volume, .crescendo = 0, .priority = RING_LIMIT_BY_TIME, .count = count,
            .time = time, .cycle = cycle, .gap = gap};
}

// One play, so the kept gap is not used: the first expiry already meets the count limit. The
// crescendo setting carries over from the previous load.
constexpr RingLoadRow PromptRow(int tune)
{
    return {.tune = tune, .volume = 8, .crescendo = kKeep, .priority = RING_LIMIT_BY_COUNT, .count = 1,
            .time = kKeep, .cycle = kTuneLength, .gap = kKeep};
}

// by scene
const RingLoadRow kSceneRows[RING_SCENE_COUNT] = {
    TimeRow(0, 14, 1, 10, kTuneLength, RingCycleGap[0]),
    TimeRow(0, 14, 1, 10, kTuneLength, RingCycleGap[1]),
    TimeRow(0, 14, 1, 10, kTuneLength, RingCycleGap[2]),
    TimeRow(1, 8, 2, 1, kTuneLength, RingCycleGap[3]),
    TimeRow(RingAlamSceneTune[1], 8, kKeep, 255, RingAlamSceneCycleTimeLimit[1], RingCycleGap[4]),
    TimeRow(RingAlamSceneTune[2], 8, kKeep, 255, RingAlamSceneCycleTimeLimit[2], RingCycleGap[5]),
    TimeRow(RingAlamSceneTune[3], 8, kKeep, 255, RingAlamSceneCycleTimeLimit[3], RingCycleGap[6]),
    PromptRow(RingPrompt[0]),
    PromptRow(RingPrompt[1]),
};
const RingLoadRow kDsSeperatedRow = TimeRow(19, kKeep, 1, 10, kTuneLength, 2000);
const RingLoadRow kTryTuneRow = {.tune = kArg, .volume = 8, .crescendo = 0, .priority = RING_LIMIT_BY_COUNT,
                                 .count = 1, .time = 10, .cycle = kTuneLength, .gap = 1000};
const RingLoadRow kTryVolumeRow = {.tune = 1, .volume = kArg, .crescendo = 0, .priority = RING_LIMIT_BY_COUNT,
                                   .count = 1, .time = kKeep, .cycle = kTuneLength, .gap = 1000};

// Clamps to 0 to RING_VOLUME_MAX, so the 14 in scenes 0 to 2 is stored as 10.
uint8_t Level(int v) { return v > RING_VOLUME_MAX ? RING_VOLUME_MAX : uint8_t(v < 0 ? 0 : v); }

template <typename T>
void Set(T* field, int v)
{
    // The cast narrows to the field's type, so values meant for the uint8_t fields must stay
    // within 255.
    if (v != kKeep) *field = T(v);
}

// loads a row; scene kKeep leaves RingScene. 0, or -1 when the tune has no length
int Load(const RingLoadRow& row, int scene, int arg, bool trace_length)
{
    const int tune = row.tune == kArg ? arg : row.tune;
    int cycle = row.cycle;
    // Looked up before the lock is taken and before any field is written, so a tune without a
    // length leaves ringCfg as it was. The return value is taken as the length in ms, negative
    // meaning none.
    if (cycle == kTuneLength) {
        int len = 0;
        int rc = RingCtrl_Player().length_ms(tune, &len);
        if (trace_length) TRACE_TAG("D", "RingCycleTimeLimit = %d\n", rc);
        if (rc < 0) {
            TRACE_E("ring tune %d: the ring list gives no play length (%d), no ring", tune, rc);
            return -1;
        }
        cycle = rc;
    }
    Ring_Run& run = RingRun();
    std::lock_guard<std::mutex> g(run.lock);
    RingCfg_TypeDef& c = run.ringCfg;
    // The try commands pass kKeep here, so RingScene still names the last scene loaded.
    Set(&c.RingScene, scene);
    c.RingTune = uint8_t(tune);
    // Tested before the plain levels because kArg is negative and Level would turn it into 0.
    // Argument 0 stays silent, 3 gives 8, and 7 gives 12, cut to 10.
    if (row.volume == kArg)
        c.RingVolume = Level(arg == 0 ? 0 : arg + 5);
    else if (row.volume != kKeep)
        c.RingVolume = Level(row.volume);
    Set(&c.RingCrescendo, row.crescendo);
    Set(&c.RingCtrlPriority, row.priority);
    Set(&c.RingCountLimit, row.count);
    Set(&c.RingTimeLimit, row.time);
    c.RingCycleTimeLimit = uint32_t(cycle);
    Set(&c.RingCycleGap, row.gap);
    return 0;
}

}  // namespace

int Ring_LoadScene(uint8_t scene)
{
    // Guards the table index: kSceneRows is indexed directly by scene, so its rows must stay in
    // scene order.
    if (scene >= RING_SCENE_COUNT) {
        TRACE_E("ring scene %u: no such scene, no ring", scene);
        return -1;
    }
    return Load(kSceneRows[scene], scene, 0, false);
}

int Ring_ConfigTryTuneScene(uint8_t tune) { return Load(kTryTuneRow, kKeep, tune, true); }

int Ring_ConfigTryVolumeScene(uint8_t level) { return Load(kTryVolumeRow, kKeep, level, false); }

int Ring_LoadDsSeperatedScene(void) { return Load(kDsSeperatedRow, RING_SCENE_0, 0, false); }

uint8_t Ring_GetTune(void)
{
    std::lock_guard<std::mutex> g(RingRun().lock);
    return RingRun().ringCfg.RingTune;
}

// A ring in progress picks the new tune up at its next play, since RunStep reads RingTune at each
// step. RingCycleTimeLimit stays as loaded.
void Ring_SetTune(uint8_t tune)
{
    std::lock_guard<std::mutex> g(RingRun().lock);
    RingRun().ringCfg.RingTune = tune;
}

uint8_t Ring_GetVolume(void)
{
    std::lock_guard<std::mutex> g(RingRun().lock);
    return RingRun().ringCfg.RingVolume;
}

// Stores the level without calling the player; a ring without crescendo takes it at the next
// RingCtrl_Start.
void Ring_SetVolume(uint8_t level)
{
    std::lock_guard<std::mutex> g(RingRun().lock);
    RingRun().ringCfg.RingVolume = Level(level);
}

// Copied under one lock, so the fields belong together even while another thread is setting them.
RingCfg_TypeDef Ring_GetConfig(void)
{
    std::lock_guard<std::mutex> g(RingRun().lock);
    return RingRun().ringCfg;
}
