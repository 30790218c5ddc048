/*
 * Drives the video LED, the camera, the monitor link and the memo from the video service's
 * notices, and applies image adjusts arriving as datagrams. The notice handlers ignore their
 * message bytes, because being called is all they need to know. No state is kept here, so each
 * handler sets the LED outright instead of toggling it.
 */
#include "app/task_survey/survey_video.h"

#include "app/memo/task_memo.h"
#include "app/obj_Led/obj_Led.h"
#include "app/task_monitor/camera_control.h"
#include "app/task_monitor/monitor_link.h"
#include "app/task_monitor/task_monitor.h"
#include "app/trace.h"
#include "app/video_service/ip_video_cs_control.h"

void UdpSurvey_ImageAdjust(const UDP_MSG_TYPE& msg)
{
    UDP_Image_t rec{};
    // A payload that cannot be unpacked gets no reply, only a trace.
    if (UdpImage_Unpack(msg.pbuf, UdpMsg_PayloadLen(msg), &rec) != 0) {
        TRACE_TAG_BURST(K4Ipc_DropTrace(UDP_DROP_HANDLER_SHORT), "SURVEY", "image adjust of %d bytes from %08x too short, dropped",
                        UdpMsg_PayloadLen(msg), unsigned(msg.target_ip));
        return;
    }
    // anyone on the LAN may write the levels: every adjust is logged with its sender
    TRACE_TAG("SURVEY", "image adjust dir %u type %u from %08x", rec.dir, rec.type, unsigned(msg.target_ip));
    // Any non-zero result becomes state 1, and the reply goes out either way, so a refusal is
    // answered too.
    rec.state = api_video_s_service_adjust(&rec) != 0 ? 1 : 0;
    api_video_s_service_adjust_reply(msg.target_ip, &rec);
}

void Survey_VideoServerOn(const uint8_t*, int)
{
    API_LedControl(LED_SBU_NORMAL,
                   Get_Monitor_State() == MONITOR_MEMO ? LED_STATUS_NormalFlashing : LED_STATUS_LightON, LED_VIDEO, 0);
    API_Camera_On();
}

void Survey_VideoServerOff(const uint8_t*, int)
{
    Monitor_ServerCloseNotify_Deal();
    API_Camera_Off();
    API_LedControl(LED_SBU_NORMAL, LED_STATUS_LightOFF, LED_VIDEO, 0);
}

void Survey_VideoClientOn(const uint8_t*, int)
{
    API_LedControl(LED_SBU_NORMAL, LED_STATUS_NormalFlashing, LED_VIDEO, 0);
    Monitor_ClientOpenNotify_Deal();
}

void Survey_VideoClientOff(const uint8_t*, int)
{
    API_LedControl(LED_SBU_NORMAL, LED_STATUS_LightOFF, LED_VIDEO, 0);
    // a memo of the client video that just ended ends with it; a local memo goes on
    Memo_ClientVideoOff();
}

void Survey_VideoClientClosed(const uint8_t*, int) { Monitor_ClientCloseNotify_Deal(); }

// Apart from the trace, differs from Survey_VideoClientOn in order: the monitor link is told
// before the LED changes.
void Survey_VideoClientOnTraced(const uint8_t*, int)
{
    Monitor_ClientOpenNotify_Deal();
    API_LedControl(LED_SBU_NORMAL, LED_STATUS_NormalFlashing, LED_VIDEO, 0);
    TRACE_TAG("B", "SURVEY_MSG_VIDEO_CLIENT_ON");
}

// Does not call Memo_ClientVideoOff, unlike Survey_VideoClientOff.
void Survey_VideoClientOffTraced(const uint8_t*, int)
{
    API_LedControl(LED_SBU_NORMAL, LED_STATUS_LightOFF, LED_VIDEO, 0);
    TRACE_TAG("B", "SURVEY_MSG_VIDEO_CLIENT_OFF");
}
