// The control task's handling of the video service: the image adjust command 0x0010 from the
// port-25000 instance, and the service's notices 106, 107, 110, 111 and 112.
#pragma once

#include <cstdint>

#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"

// applies the adjust in the payload and sends the record back as 0x0090 (state 1 when refused)
void UdpSurvey_ImageAdjust(const UDP_MSG_TYPE& msg);
// video server on: video LED (normal flashing while a memo records), camera on
void Survey_VideoServerOn(const uint8_t* msg, int len);
// video server off: camera off, video LED off
void Survey_VideoServerOff(const uint8_t* msg, int len);
// video client on: video LED normal flashing
void Survey_VideoClientOn(const uint8_t* msg, int len);
// video client off: video LED off, a memo recording the client video ended
void Survey_VideoClientOff(const uint8_t* msg, int len);
// video closed by the far end (the monitor's part comes with the monitor task)
void Survey_VideoClientClosed(const uint8_t* msg, int len);
// the test program's forms: client-open notice, LED, then "SURVEY_MSG_VIDEO_CLIENT_ON";
// LED off, then "SURVEY_MSG_VIDEO_CLIENT_OFF"
void Survey_VideoClientOnTraced(const uint8_t* msg, int len);
void Survey_VideoClientOffTraced(const uint8_t* msg, int len);
