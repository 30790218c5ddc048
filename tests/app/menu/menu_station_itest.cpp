// The menu in a whole station process: the co-processor opens and closes a menu and the
// unit's screen picture shows it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "coproc_sim/coproc_sim.h"
#include "support/netns.h"
#include "support/screen_check.h"
#include "support/station_process.h"
#include "support/unit_root.h"
#include "support/wait_until.h"

namespace {

using coproc_sim::CoprocSim;
using coproc_sim::Received;

TEST(MenuStation, Notice24ShowsMenu8AndKey7ClearsTheScreen)
{
    if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
    NetLan lan(1);
    UnitRoot_Fixture root;
    auto sim = std::make_unique<CoprocSim>(CoprocSim::LinkPathFor(root.root()), CoprocSim::LogPathFor(root.root()));
    ASSERT_EQ(sim->Open(), 0);
    StationProcess station(lan, 0, root);
    std::string why;
    ASSERT_TRUE(station.Start(&why)) << why;
    ASSERT_TRUE(WaitUntil([&] { return station.Traces().find("osd init ok") != std::string::npos; }, 20000))
        << station.Traces();
    const std::string png = root.Path("/tmp/screen.png");

    // the serial link may open after the menu task: repeat the notice until the page shows
    ScreenPicture pic;
    bool shown = false;
    for (int i = 0; i < 20 && !shown; ++i) {
        sim->SendMenuNotice(24);
        shown = Screen_WaitForPicture(
            png, [](const ScreenPicture& p) { return p.w == 640 && p.At(20, 380) == Screen_Rgb(0x07E0); }, &pic, 1000);
    }
    ASSERT_TRUE(shown) << station.Traces();
    EXPECT_TRUE(Screen_MatchesGolden(pic, "demo_menu_8"));

    sim->SendMenuKey(7, 1);
    sim->SendMenuKey(7, 4);
    EXPECT_TRUE(Screen_WaitForPicture(
        png,
        [](const ScreenPicture& p) {
            for (size_t i = 0; i < p.rgb.size(); ++i)
                if (p.rgb[i] != 0) return false;
            return p.w == 640;
        },
        &pic, 10000));
    EXPECT_TRUE(sim->WaitMessage(
        [](const Received& m) { return m.has_head && m.head.msg_target_id == 10 && m.head.msg_type == 122; }, 5000));
    EXPECT_TRUE(station.Alive());
}

}  // namespace
