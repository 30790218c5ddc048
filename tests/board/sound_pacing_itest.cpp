// The unit root's capture device on real alsa-lib: the file plugin over the null device is held
// to its sample rate, and it still delivers the file's samples in order.
#include "board/sound_pacing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "app/audio_service/alsa.h"
#include "support/unit_root.h"

namespace {

using Clock = std::chrono::steady_clock;

void WriteRaw(const std::string& path, size_t n)
{
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < n; i++) {
        const uint16_t v = uint16_t(i * 7 + 3);
        out.put(char(v & 0xFF));
        out.put(char(v >> 8));
    }
}

}  // namespace

TEST(SoundPacing, CaptureUnderAUnitRootRunsAtItsRateAndKeepsTheFilesSamples)
{
    unsetenv("ALSA_CONFIG_PATH");  // the unit root's configuration
    UnitRoot_Fixture root;
    WriteRaw(root.Path("/tmp/sound/default1.in.raw"), 8000 * 4);
    // real time counts from the stream's start inside the open: the clock starts before it
    const auto t0 = Clock::now();
    snd_pcm_t* h = alsa_open_r("default:1", 16, 0, 8000);
    ASSERT_NE(h, nullptr);
    std::vector<int16_t> got;
    int16_t buf[64];
    while (Clock::now() - t0 < std::chrono::milliseconds(600)) {
        if (alsa_can_read(h) < 64) {
            alsa_wait(h, 4);
            continue;
        }
        const int k = alsa_read(h, buf, 64);
        ASSERT_GT(k, 0);
        got.insert(got.end(), buf, buf + k);
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    SoundPacing_Close(h);
    // never ahead of real time (one period of slack); unpaced this would be millions
    EXPECT_LE(double(got.size()), 8000.0 * s + 64.0);
    EXPECT_GE(got.size(), 64u);
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(uint16_t(got[i]), uint16_t(i * 7 + 3)) << i;
}
