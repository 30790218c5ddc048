// Which ALSA configuration alsa-lib reads. On the board: the system's own. Under a unit
// root on a PC: <root>/etc/asound.conf, where "default:0" and "default:1" are file plugins
// over the null device (playback lands in a file, capture reads one) and no mixer exists,
// so that nothing the unit does reaches this machine's sound card.
#pragma once

#include <string>

// the configuration file alsa-lib is to read; empty on the board
std::string SoundConfig_Path(void);
// under a unit root, points ALSA_CONFIG_PATH at the root's configuration (unless someone
// else set it); called before alsa-lib opens anything. Nothing happens on the board.
void SoundConfig_Prepare(void);
