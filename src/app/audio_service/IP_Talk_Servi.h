// Talk on and off from the talk record: the capture side towards the peer's port, the
// playback side on the local port.
#pragma once

// starts both sides from the talk record; 0
int api_talk_turn_on(void);
// stops the capture side, then the playback side; 0
int api_talk_turn_off(void);
