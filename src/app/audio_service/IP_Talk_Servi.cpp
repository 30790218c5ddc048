/*
 * Starts and stops the two halves of a talk. Both get the peer from one copy of the talk record,
 * so they agree even if the record changes meanwhile.
 */
#include "app/audio_service/IP_Talk_Servi.h"

#include "app/audio_service/IP_Audio_Capture.h"
#include "app/audio_service/IP_Audio_Control.h"
#include "app/audio_service/IP_Audio_Playback.h"
#include "app/trace.h"

int api_talk_turn_on(void)
{
    AUDIO_DATA_t d;
    GetAudioType(&d);
    api_audio_capture_handle(d.target_ip_address, d.target_port);
    api_audio_playback_handle(d.target_ip_address, d.source_port);
    return 0;
}

int api_talk_turn_off(void)
{
    TRACE_PRINT("api_talk_turn_off\n");
    api_audio_capture_cancel();
    api_audio_playback_cancel();
    return 0;
}
