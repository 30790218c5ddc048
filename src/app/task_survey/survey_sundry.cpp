/*
 * Handles the smaller system messages that other tasks and the co-processor send to the control
 * task, and relays fish-eye messages between the co-processor and the network. A message handler
 * works out its payload length where it needs one, drops what is too short, acts, and where a
 * reply is due sends it through Answer to the task named in msg[1]. Fish-eye traffic is routed by
 * two pieces of shared state, the call link and the monitor state, with the call tested first. The
 * handlers read the message head unchecked, so the dispatcher has to pass complete heads.
 */
#include "app/task_survey/survey_sundry.h"

#include <cstring>

#include "app/memo/memo_storage.h"
#include "app/net_helpers.h"
#include "app/obj_Call_Business/call_business.h"
#include "app/obj_Call_Business/task_IpBeCalled/task_IpBeCalled.h"
#include "app/obj_Call_Business/task_IpCaller/task_IpCaller.h"
#include "app/onvif/ipc_monres_table.h"
#include "app/sip/sip_account.h"
#include "app/task_debug_sbu/remote_debug_info.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_monitor/task_monitor.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_net_manage/task_net_manage.h"
#include "app/task_survey/device_identity.h"
#include "app/task_survey/device_manage.h"
#include "app/task_survey/key_control.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "app/task_survey/obj_CommandAnalyze/obj_ZafUnicastCommand_Analyze.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/vdp_uart.h"
#include "app/video_service/ip_video_cs_control.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"

namespace {

// Size of the int32_t that opens a log item; the two strings follow directly.
constexpr int LOG_LEVEL_LEN = 4;

// [source, 10, type | 0x80, sub-type, data]
void Answer(const uint8_t* msg, const void* data, int length)
{
    // The requester's id becomes the destination. The answer code holds the type with its top bit
    // set in the high byte and the sub-type in the low byte: type 0x6D, sub 2 gives 0xED02.
    if (API_Send_BusinessRsp_ByUart(msg[1], MSG_ID_SURVEY, (msg[2] | 0x80) << 8 | msg[3], data, length) != 0)
        TRACE_E("control task: answer to message %u not sent", msg[2]);
}

// True means too short and already traced; the caller just returns, and the sender gets no answer.
bool Short(const uint8_t* msg, int payload, int need)
{
    if (payload >= need) return false;
    TRACE_E("control task: message %u sub %u with %d bytes of %d, dropped", msg[2], msg[3], payload, need);
    return true;
}

// length of a NUL-terminated string starting at s within n bytes, -1 when it does not end there
int StrIn(const uint8_t* s, int n)
{
    // Without the n > 0 test, a negative n would turn into a huge size_t and the search would
    // leave the message. An empty string yields 0, which differs from the -1 for a missing NUL.
    const void* nul = n > 0 ? memchr(s, 0, size_t(n)) : nullptr;
    return nul ? int(static_cast<const uint8_t*>(nul) - s) : -1;
}

// The link status alone does not tell which side this unit is on, so the state of the matching
// caller or called task is tested as well.
bool InCallAsCaller() { return Get_IPCallLink_Status() == 1 && Get_IpCaller_State() != 0; }
bool InCallAsBeCalled() { return Get_IPCallLink_Status() == 1 && Get_BeCalled_State() != 0; }

void FishEyeToCoproc(uint8_t sub, uint8_t role, const uint8_t* bytes, int n)
{
    // Five leading bytes, then the data; bytes not filled stay 0. n must not exceed
    // FISHEYE_MSG_LEN - 5, as the copy is not checked.
    uint8_t out[FISHEYE_MSG_LEN] = {MSG_ID_SURVEY, MSG_ID_SURVEY, SUNDRY_FISHEYE, sub, role};
    memcpy(out + 5, bytes, size_t(n));
    if (vdp_uart_send_data(out, sizeof out) != 0) TRACE_E("fish-eye: message to the co-processor not sent");
}

}  // namespace

// A message from another known task carries its payload right up to the end. For a source that is
// the control task's own id or belongs to no task, one trailing byte is not counted. With 6 bytes
// after the head the result is 6 in the first case and 5 in the second, and it never drops below
// 0.
int Survey_SundryPayloadLen(const uint8_t* msg, int len)
{
    const int source = msg[1];
    const bool from_task = source != MSG_ID_SURVEY && GetTaskAccordingMsgID(source) != nullptr;
    const int n = len - VDP_MSG_HEAD_LEN - (from_task ? 0 : 1);
    return n < 0 ? 0 : n;
}

void Survey_CallLinkMsg(const uint8_t* msg, int len)
{
    const int n = Survey_SundryPayloadLen(msg, len);
    const uint8_t* p = msg + VDP_MSG_HEAD_LEN;
    const uint8_t sub = msg[3];
    if (sub == 0) {
        // A truncated request leaves the link status as it was.
        if (Short(msg, n, 1)) return;
        Set_IPCallLink_Status(p[0]);
        Answer(msg, nullptr, 0);
    } else if (sub == 1) {
        const uint8_t status = Get_IPCallLink_Status();
        Answer(msg, &status, 1);
    } else if (sub >= 2 && sub <= 4) {
        Global_Addr_Stru addr{};
        if (Short(msg, n, GLOBAL_ADDR_LEN)) return;
        GlobalAddr_Unpack(p, n, &addr);
        // Sub-types 2, 3 and 4 select address slots 0, 1 and 2.
        Set_IPCallLink_Data(sub - 2, &addr);
        Answer(msg, nullptr, 0);
    } else {
        // An unknown sub-type is still answered, with no data, and changes nothing.
        Answer(msg, nullptr, 0);
    }
}

namespace {

// Payload layout: a 4-byte level, source and text as NUL-terminated strings, then an optional
// detail string. All of them must end within the payload before anything is logged.
void LogItemMsg(const uint8_t* msg, int len, bool traced)
{
    const int n = Survey_SundryPayloadLen(msg, len);
    const uint8_t* p = msg + VDP_MSG_HEAD_LEN;
    // The smallest valid item is 6 bytes: the level and the NULs of two empty strings.
    if (Short(msg, n, LOG_LEVEL_LEN + 2)) return;
    int32_t level;
    // Copied because p need not be aligned for an int32_t.
    memcpy(&level, p, sizeof level);  // host order, as the sender wrote it
    int at = LOG_LEVEL_LEN;
    const int source_len = StrIn(p + at, n - at);
    // A source without an end makes text_len -1 too, so the one test below covers both strings.
    // With n = 12 and source "AB", source_len is 2 and the text search starts at offset 7 with 5
    // bytes left.
    const int text_len = source_len < 0 ? -1 : StrIn(p + at + source_len + 1, n - at - source_len - 1);
    if (text_len < 0) {
        TRACE_E("control task: log item of %d bytes whose strings run past it, dropped", n);
        return;
    }
    const char* source = reinterpret_cast<const char*>(p + at);
    at += source_len + 1;
    const char* text = reinterpret_cast<const char*>(p + at);
    at += text_len + 1;
    const char* detail = nullptr;
    // A missing detail and an empty one are treated alike: detail stays null.
    if (at < n && p[at] != 0) {
        if (StrIn(p + at, n - at) < 0) {
            TRACE_E("control task: log item whose detail runs past its %d bytes, dropped", n);
            return;
        }
        // The three pointers lead into the message buffer, so they are valid only as long as the
        // message is.
        detail = reinterpret_cast<const char*>(p + at);
    }
    if (traced)
        TRACE_TAG("B", "%s %s write log:level=%d,%s:%s", SysVerInfo_BuildDate(), SysVerInfo_BuildTime(), int(level),
                  source, text);
    API_add_log_item(level, source, text, detail);
}

}  // namespace

void Survey_LogItemMsg(const uint8_t* msg, int len) { LogItemMsg(msg, len, false); }

void Survey_LogItemMsgTraced(const uint8_t* msg, int len) { LogItemMsg(msg, len, true); }

void Survey_LocalIpMsg(const uint8_t* msg, int)
{
    const int32_t ip = GetLocalIp();  // network order, as stored
    uint8_t out[4];
    // Copied bytewise to keep network order, so the first octet goes out first.
    memcpy(out, &ip, sizeof out);
    Answer(msg, out, sizeof out);
}

void Survey_KeyEventMsg(const uint8_t* msg, int) { Key_Ctrl_Process(msg[3]); }

void Survey_RemoteDebugMsg(const uint8_t* msg, int) { RemoteDebugInfoStart(msg[3]); }

// False keeps the log file through the reset.
void Survey_FactoryResetMsg(const uint8_t*, int) { Unit_FactoryReset(false); }

void Survey_ExtendModeMsg(const uint8_t* msg, int)
{
    const uint8_t mode = uint8_t(Get_SelfUnitExtendMode());
    Answer(msg, &mode, 1);
}

void Survey_EchoMsg(const uint8_t* msg, int) { Answer(msg, nullptr, 0); }

void Survey_FishEyeMsg(const uint8_t* msg, int len)
{
    const int n = Survey_SundryPayloadLen(msg, len);
    const uint8_t* p = msg + VDP_MSG_HEAD_LEN;
    // Messages arriving here come from the unit's own side and go out to the network; the
    // Net_Recv_ functions serve the opposite direction. Other sub-types are ignored, and no answer
    // is sent.
    if (msg[3] == FISHEYE_SUB_REPORT)
        Unit_Recv_FishEye_Report(p, n);
    else if (msg[3] == FISHEYE_SUB_CTRL)
        Unit_Recv_FishEye_Ctrl(p, n);
}

void Net_Recv_FishEye_Ctrl(const uint8_t* bytes, int len)
{
    if (len < FISHEYE_CTRL_LEN) {
        TRACE_TAG_BURST(K4Ipc_DropTrace(UDP_DROP_HANDLER_SHORT), "E", "fish-eye control of %d bytes from the network, dropped",
                        len);
        return;
    }
    uint8_t data[FISHEYE_CTRL_LEN];
    // A local copy, because the monitor branch overwrites one byte and the caller's buffer is
    // const.
    memcpy(data, bytes, sizeof data);
    // Controls are accepted by the caller or the monitor server, reports by the called side or the
    // remote monitor. Role 1 marks a call and role 2 monitoring; in any other state the message is
    // dropped without a trace.
    if (InCallAsCaller()) {
        FishEyeToCoproc(FISHEYE_SUB_CTRL, 1, data, sizeof data);
    } else if (Get_Monitor_State() == MONITOR_SERVER) {
        // Index 3 here lands at 5 + 3 = 8 once FishEyeToCoproc has put its five bytes in front.
        data[3] = uint8_t(Get_Monitor_DevId() + FISHEYE_MONITOR_ID_BASE);  // byte 8 of the message
        FishEyeToCoproc(FISHEYE_SUB_CTRL, 2, data, sizeof data);
    }
}

void Net_Recv_FishEye_Report(const uint8_t* bytes, int len)
{
    if (len < FISHEYE_REPORT_LEN) {
        TRACE_TAG_BURST(K4Ipc_DropTrace(UDP_DROP_HANDLER_SHORT), "E", "fish-eye report of %d bytes from the network, dropped",
                        len);
        return;
    }
    // Two report bytes are used, padded with zeros to the length of a control, since both kinds
    // travel in the same fixed-size message.
    const uint8_t data[FISHEYE_CTRL_LEN] = {bytes[0], bytes[1], 0, 0, 0};
    if (InCallAsBeCalled())
        FishEyeToCoproc(FISHEYE_SUB_REPORT, 1, data, sizeof data);
    else if (Get_Monitor_State() == MONITOR_REMOTE)
        FishEyeToCoproc(FISHEYE_SUB_REPORT, 2, data, sizeof data);
}

void Unit_Recv_FishEye_Ctrl(const uint8_t* bytes, int len)
{
    if (len < FISHEYE_CTRL_LEN) {
        TRACE_E("fish-eye control of %d bytes from the co-processor, dropped", len);
        return;
    }
    // Mirror of Net_Recv_FishEye_Ctrl: the called side or the remote monitor sends what the caller
    // or the monitor server accepts. In a call the peer is the source address of the call link;
    // when monitoring it is the monitor's target IP.
    if (InCallAsBeCalled()) {
        Global_Addr_Stru source{};
        Get_IPCallLink_Source_GlobalAddr(&source);
        Send_ZafUnicastCmd_FishEye_Ctrl(&source, bytes, FISHEYE_CTRL_LEN);
    } else if (Get_Monitor_State() == MONITOR_REMOTE) {
        Send_ZafUnicastCmd_FishEye_Ctrl_ByIp(Get_Monitor_TargetIp(), bytes, FISHEYE_CTRL_LEN);
    }
}

void Unit_Recv_FishEye_Report(const uint8_t* bytes, int len)
{
    if (len < FISHEYE_REPORT_LEN) {
        TRACE_E("fish-eye report of %d bytes from the co-processor, dropped", len);
        return;
    }
    // Here this unit is the caller, so the peer is the target address of the link, not the source.
    if (InCallAsCaller()) {
        Global_Addr_Stru target{};
        Get_IPCallLink_Target_GlobalAddr(&target);
        Send_ZafUnicastCmd_FishEye_Report(&target, bytes, FISHEYE_REPORT_LEN);
    } else if (Get_Monitor_State() == MONITOR_SERVER) {
        Send_ZafUnicastCmd_FishEye_Report_ByIp(Get_Monitor_TargetIp(), bytes, FISHEYE_REPORT_LEN);
    }
}

// Each step runs whatever became of the one before; failures are traced and not returned. The
// reboot request comes last so that the stored data is already reset when the unit restarts.
void Unit_FactoryReset(bool with_log)
{
    if (API_SetLocalIpNodeId(DEVICE_RECOVER_NODE_ID) != 0) TRACE_E("factory reset: node id not stored");
    if (API_io_server_UDP_to_invite_factoryDefault(MSG_ID_SURVEY, -1, 0xFFFF) != 0)
        TRACE_E("factory reset: properties not restored");
    if (API_ResourceTb_ClearWithFail() != 0) TRACE_E("factory reset: resource files not all deleted");
    if (DivertInfo_RestoreToDefault() != 0) TRACE_E("factory reset: SIP files not all deleted");
    LocalNandMemo_RestoreToDefault();
    RemvoeIpcList();
    if (with_log) RemoveLogFile();
    // Here 1 means success, while the checked calls above return 0 for it.
    if (NetManageRequestFromN329ToStm32(NET_MANAGE_REQ_REBOOT) != 1)
        TRACE_E("factory reset: the co-processor did not answer the reboot request");
}

int API_VIDEO_C_SERVICE_TURN_OFF_MULTICAST(void) { return api_video_c_service_turn_off(); }

int API_VIDEO_C_SERVICE_TURN_ON_MULTICAST(void) { return 0; }
