#include "board/sound_config.h"

#include <cstdlib>
#include <mutex>

#include "board/unit_path.h"

namespace {

struct SoundConfig_Run {
    std::mutex lock;
    std::string set_by_us;  // the value this module last put into the environment
};
SoundConfig_Run sound_config_run;

}  // namespace

std::string SoundConfig_Path(void)
{
    if (!UnitRootIsHost()) return "";
    return UnitPath("/etc/asound.conf");
}

void SoundConfig_Prepare(void)
{
    std::string want = SoundConfig_Path();
    if (want.empty()) return;
    std::lock_guard<std::mutex> g(sound_config_run.lock);
    const char* now = getenv("ALSA_CONFIG_PATH");
    if (now && want == now) return;
    // a value a person or a test set on purpose stays; ours follows the unit root, which
    // the programs set once and tests change between cases (alsa-lib re-reads on change)
    if (now && *now && sound_config_run.set_by_us != now) return;
    setenv("ALSA_CONFIG_PATH", want.c_str(), 1);
    sound_config_run.set_by_us = want;
}
