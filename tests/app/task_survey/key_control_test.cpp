// Key control on fakes of its owners: event sequences and what they do (LED messages, owner
// actions), the quiet rule of state 1 on a settable wall clock, and the window's end.
#include "app/task_survey/key_control.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "board/wall_clock.h"

namespace {

// what the fakes saw, one entry a call: "led m,p,l,t", "window n", "memo clear", ...
struct Fakes {
    std::vector<std::string> log;
    int64_t now = 1000;
    int sd_card = 0;
    int fw_update = -2;
    int ipc_count = 0;
    bool sip_running = false;
    std::vector<uint16_t> answering;
};
Fakes fakes;

void Log(const std::string& s) { fakes.log.push_back(s); }
const KeyCtrlEnv kFakeEnv = {
    .led = [](int m, int p, int l, int t) {
        Log("led " + std::to_string(m) + "," + std::to_string(p) + "," + std::to_string(l) + "," + std::to_string(t));
        return 0;
    },
    .window = [](int s) { Log("window " + std::to_string(s)); },
    .now = [] { return fakes.now; },
    .sleep_ms = [](int ms) { Log("sleep " + std::to_string(ms)); },
    .sd_card = [] { return fakes.sd_card; },
    .memo_pic_copy = [] { Log("photos to card"); return 0; },
    .log_save_to_sd = [] { Log("log to card"); },
    .tip_request = [] { Log("tip"); },
    .push_ds_all = [] { Log("push door stations"); return 0; },
    .push_im = [] { Log("push monitors"); return 0; },
    .sip_test_running = [] { return fakes.sip_running ? 1 : 0; },
    .sip_test_start = [] { Log("sip test start"); },
    .sip_test_stop = [] { Log("sip test stop"); },
    .sync_linking = [](uint16_t a) {
        Log("check " + std::to_string(a));
        for (uint16_t x : fakes.answering)
            if (x == a) return 0;
        return -1;
    },
    .ipc_count = [] { return fakes.ipc_count; },
    .online_broadcast = [] { Log("online broadcast"); },
    .fw_update_sd = [] { Log("sd update"); return fakes.fw_update; },
    .read_property = [](int id, void* dst) {
        const char* v = id == 61 ? "admin" : id == 62 ? "secret" : "\x02";
        strcpy(static_cast<char*>(dst), v);
        return 0;
    },
    .ipc_create = [](const char* u, const char* p, int ch) {
        Log(std::string("ipc create ") + u + "," + (strcmp(p, "secret") == 0 ? "pw" : "?") + "," + std::to_string(ch));
        return 2;
    },
    .ipc_clear = [] { Log("ipc clear"); },
    .clear_all_memo = [] { Log("memo clear"); },
    .factory_reset = [] { Log("factory reset"); },
};

const std::string kEnd = "led 3,3,15,35";
const std::string kStart = "led 1,2,15,15";

class KeyControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakes = Fakes{};
        Key_Ctrl_UseEnvForTest(&kFakeEnv);
        Key_Ctrl_Init(0);
    }
    void TearDown() override
    {
        Key_Ctrl_UseEnvForTest(nullptr);
        WallClock_ResetForTest();
    }
    // the events one after another, a second apart; what the fakes saw
    std::vector<std::string> Keys(const std::vector<int>& events)
    {
        fakes.log.clear();
        for (int e : events) {
            Key_Ctrl_Process(e);
            fakes.now++;
        }
        return fakes.log;
    }
    static bool Has(const std::vector<std::string>& log, const std::string& what)
    {
        for (const std::string& s : log)
            if (s == what) return true;
        return false;
    }
};

TEST_F(KeyControl, SequencesReachTheirActionsAndStates)
{
    const struct {
        std::vector<int> events;
        std::string action;  // the owner's call that must be there ("" none)
        int state, step;
    } cases[] = {
        {{6, 14, 5}, "", KEY_CTRL_KEY2_5S_RELEASE, 0},
        {{6, 14, 5, 14, 5}, "memo clear", KEY_CTRL_KEY2_5S_RELEASE, 1},
        {{14, 5, 6, 14, 5}, "memo clear", KEY_CTRL_KEY2_5S_RELEASE, 1},
        {{6, 5}, "push monitors", KEY_CTRL_IDLE, 0},
        {{14, 5}, "", KEY_CTRL_KEY2_5S_RELEASE, 0},
        {{12, 16, 11}, "", KEY_CTRL_KEY4_5S_RELEASE, 0},
        {{12, 16, 11, 16, 11}, "ipc clear", KEY_CTRL_KEY4_5S_RELEASE, 1},
        {{16, 16, 11, 12, 16, 11}, "ipc clear", KEY_CTRL_KEY4_5S_RELEASE, 1},
        {{12, 11}, "ipc create admin,pw,2", KEY_CTRL_IN_BUSINESS, 0},
        {{3}, "push door stations", KEY_CTRL_IDLE, 0},
        {{9, 9, 8, 9, 15, 9, 9}, "factory reset", KEY_CTRL_IN_BUSINESS, 3},
        {{2}, "", KEY_CTRL_IDLE, 0},
    };
    for (const auto& c : cases) {
        Key_Ctrl_Init(0);
        const auto log = Keys(c.events);
        if (!c.action.empty()) {
            EXPECT_TRUE(Has(log, c.action)) << c.action;
        }
        EXPECT_EQ(Key_Ctrl_Run.state.load(), c.state) << c.action;
        if (c.state != KEY_CTRL_IDLE && c.state != KEY_CTRL_IN_BUSINESS) {
            EXPECT_EQ(Key_Ctrl_Run.step, c.step) << c.action;
        }
    }
}

TEST_F(KeyControl, TheFactoryResetShowsOneLedAStepAndAStrayEventAborts)
{
    const auto log = Keys({9, 9, 9, 9, 9});
    const std::vector<std::string> want = {
        "window 10",                                  // enter
        "window 10", "led 2,1,8,0",                   // power
        "window 10", "led 2,1,1,0",                   // in use
        "window 10", "led 2,1,2,0",                   // net
        "window 20", "led 2,1,4,0", "factory reset",  // video, then the reset
        "window 2",
    };
    EXPECT_EQ(log, want);

    for (const std::vector<int>& stray : {std::vector<int>{9, 9, 3}, std::vector<int>{6, 3}, std::vector<int>{14, 6},
                                          std::vector<int>{12, 16, 11, 5}}) {
        Key_Ctrl_Init(0);
        const auto got = Keys(stray);
        EXPECT_EQ(got.back(), kEnd);
        EXPECT_EQ(Key_Ctrl_Run.state.load(), KEY_CTRL_IDLE);
        EXPECT_FALSE(Has(got, "factory reset"));
    }
}

TEST_F(KeyControl, CreatingTheCameraListOnlyWithoutAPackageOnTheCard)
{
    fakes.ipc_count = 2;
    auto log = Keys({12, 11});
    EXPECT_TRUE(Has(log, "ipc create admin,pw,2"));
    EXPECT_TRUE(Has(log, "led 2,1,9,0"));  // two cameras: in use and power
    EXPECT_TRUE(Has(log, "online broadcast"));

    Key_Ctrl_Init(0);
    fakes.fw_update = 0;  // a package was installed instead
    log = Keys({12, 11});
    EXPECT_EQ(log.back(), "sd update");
    EXPECT_EQ(Key_Ctrl_Run.state.load(), KEY_CTRL_KEY4_PRESS3S);
}

TEST_F(KeyControl, StateOneIgnoresKeysUntilTwentySecondsOfQuietInEitherDirection)
{
    for (int64_t jump : {0, 20, 21, -21}) {
        Key_Ctrl_Init(0);
        fakes.answering = {320, 32};
        const auto log = Keys({7});
        EXPECT_TRUE(Has(log, "led 2,1,8,0"));   // 320: power
        EXPECT_TRUE(Has(log, "led 2,1,2,0"));   // 32: net
        EXPECT_FALSE(Has(log, "led 2,1,1,0"));  // 321 silent
        ASSERT_EQ(Key_Ctrl_Run.state.load(), KEY_CTRL_IN_BUSINESS);
        fakes.now += jump - 1;  // Keys moved it on by one
        const auto next = Keys({3});
        const bool quiet = jump > 20 || jump < -20;
        EXPECT_EQ(Key_Ctrl_Run.state.load(), quiet ? KEY_CTRL_IDLE : KEY_CTRL_IN_BUSINESS) << jump;
        EXPECT_EQ(next, quiet ? std::vector<std::string>{kEnd} : std::vector<std::string>{}) << jump;
    }
}

// the unit's own clock is the wall-clock seam: a clock set forwards or backwards past the
// quiet span ends state 1 at the next key, a shorter step does not
TEST_F(KeyControl, StateOneReadsTheUnitsWallClock)
{
    KeyCtrlEnv env = kFakeEnv;
    env.now = KEY_CTRL_UNIT_ENV.now;
    Key_Ctrl_UseEnvForTest(&env);
    auto step = [](int seconds) {
        const time_t t = WallClock_Now() + seconds;
        struct tm local{};
        localtime_r(&t, &local);
        WallClock_SetForTest(local);
    };
    // margins of some seconds: the machine's own clock goes on meanwhile
    for (int jump : {10, 30, -30}) {
        WallClock_ResetForTest();
        Key_Ctrl_Init(0);
        Key_Ctrl_Process(KEY_EV_CHECK_DEVICES);
        ASSERT_EQ(Key_Ctrl_Run.state.load(), KEY_CTRL_IN_BUSINESS);
        step(jump);
        Key_Ctrl_Process(KEY_EV_PUSH_DS);
        EXPECT_EQ(Key_Ctrl_Run.state.load(), jump > 0 && jump < KEY_CTRL_QUIET_S ? KEY_CTRL_IN_BUSINESS : KEY_CTRL_IDLE)
            << jump;
        EXPECT_LE(std::llabs(int64_t(Key_Ctrl_Run.key_time) - int64_t(WallClock_Now())), 1) << jump;
    }
}

TEST_F(KeyControl, SingleEventsCountsAndTheWindowsEnd)
{
    // the camera count as one LED message: nothing for 0, all four from 4 on
    const std::pair<int, std::string> counts[] = {{0, ""},           {1, "led 2,1,8,0"},  {2, "led 2,1,9,0"},
                                                  {3, "led 2,1,11,0"}, {4, "led 2,1,15,0"}, {5, "led 2,1,15,0"}};
    for (const auto& [n, led] : counts) {
        Key_Ctrl_Init(0);
        fakes.ipc_count = n;
        const auto log = Keys({10});
        const std::vector<std::string> want =
            led.empty() ? std::vector<std::string>{"window 5", "online broadcast"}
                        : std::vector<std::string>{"window 5", led, "online broadcast"};
        EXPECT_EQ(log, want) << n;
    }

    // event 1: with a card the copies and the net LED around them; the tip either way
    Key_Ctrl_Init(0);
    EXPECT_EQ(Keys({1}), (std::vector<std::string>{kStart, "tip", "sleep 1000", kEnd}));
    fakes.sd_card = 1;
    EXPECT_EQ(Keys({1}), (std::vector<std::string>{kStart, "led 2,3,2,0", "photos to card", "log to card",
                                                   "sleep 5000", "led 2,0,2,0", "tip", "sleep 1000", kEnd}));
    EXPECT_EQ(Key_Ctrl_Run.state.load(), KEY_CTRL_IDLE);

    // event 4 starts a test that does not run and stops one that does
    EXPECT_EQ(Keys({4}), std::vector<std::string>{"sip test start"});
    fakes.sip_running = true;
    EXPECT_EQ(Keys({4}), std::vector<std::string>{"sip test stop"});

    // every state but idle returns to idle when its window ends
    for (const std::vector<int>& into : {std::vector<int>{6}, {14}, {14, 5}, {12}, {16}, {16, 11}, {9}, {7}}) {
        Key_Ctrl_Init(0);
        Keys(into);
        ASSERT_NE(Key_Ctrl_Run.state.load(), KEY_CTRL_IDLE);
        Key_Ctrl_Business_Stop();
        EXPECT_EQ(Key_Ctrl_Run.state.load(), KEY_CTRL_IDLE);
    }
}

}  // namespace
