/*
 * Turns a multi-control request from a LAN device into actions on this unit's RTP video senders.
 * MulCtrlBySipAcc_Plan does the parsing: it checks the length and the account, reads the code and
 * the item list, and fills a MulCtrlPlan with both the action and the ready answer bytes.
 * MulCtrlBySipAccReqProcess gathers the plan's inputs, applies the limit on unicast receivers,
 * sends the answer and drives the senders. The audio choices are parsed and echoed in the answer,
 * but the code here starts video senders alone.
 */
#include "app/task_media_trans/mul_ctrl_sip_acc.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "app/byte_order.h"
#include "app/sip/sip_account.h"
#include "app/trace.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_h264e.h"
#include "app/video_service/rtp_video_send.h"
#include "app/zaf_udp_stack/device_search_package.h"
#include "app/zaf_udp_stack/udp_comm_rt.h"
#include "app/zaf_udp_stack/zaf_udp_stack_device_update.h"

namespace {

// On a match, rest points into item itself, so it is valid as long as the request buffer is;
// without a match it is left unset. "vp:28080" with "vp:" gives "28080".
bool Prefix(const char* item, const char* prefix, const char** rest)
{
    const size_t n = strlen(prefix);
    if (strncmp(item, prefix, n) != 0) return false;
    *rest = item + n;
    return true;
}

// dotted IPv4 of at most 15 characters
bool DottedIpv4(const char* s)
{
    struct in_addr a;
    // The length limit guarantees that an accepted address fits video_addr with its NUL.
    return strlen(s) <= MULCTRL_ADDR_MAX && inet_pton(AF_INET, s, &a) == 1;
}

// a port of 1-65535 in at most 5 digits, else the default
int Port(const char* s, int fallback)
{
    const size_t n = strlen(s);
    // The digit and length checks come before atoi, so signs and blanks are refused and the value
    // cannot overflow: "99999" converts and then falls to the range check, "+80" gives the default
    // at once.
    if (n == 0 || n > 5 || strspn(s, "0123456789") != n) return fallback;
    const int p = atoi(s);
    return p >= 1 && p <= 65535 ? p : fallback;
}

// Appends text with its NUL, which separates the items. An item that does not fit in full is left
// out, so the list holds whole items and *items stays its exact byte length.
void AddItem(MulCtrlPlan* p, int* items, const char* text)
{
    const int n = int(strlen(text)) + 1;
    if (*items + n > MULCTRL_RSP_ITEMS_MAX) return;
    memcpy(p->answer + MULCTRL_RSP_HEAD_LEN + *items, text, size_t(n));
    *items += n;
}

// Bytes 22 and 23 stay zero from the memset, and the account is cut to leave a NUL in its field.
// Without items the answer is the bare head.
void Answer(MulCtrlPlan* p, const char* own_account, uint16_t code, bool with_items)
{
    memset(p->answer, 0, sizeof p->answer);
    strncpy(reinterpret_cast<char*>(p->answer), own_account, MULCTRL_ACCOUNT_LEN - 1);
    PutLe16(p->answer + 20, code);
    int items = 0;
    if (with_items) {
        char t[32];
        snprintf(t, sizeof t, "%s", p->video_multicast ? "vi-m:236.6.9.1" : "vi-u:");
        AddItem(p, &items, t);
        snprintf(t, sizeof t, "vp:%d", p->video_port);
        AddItem(p, &items, t);
        snprintf(t, sizeof t, "%s", p->audio_multicast ? "ai-m:236.6.9.2" : "ai-u:");
        AddItem(p, &items, t);
        snprintf(t, sizeof t, "ap:%d", p->audio_port);
        AddItem(p, &items, t);
    }
    // With the unicast defaults the items "vi-u:", "vp:28080", "ai-u:" and "ap:28081" take 6 + 9 +
    // 6 + 9 = 30 bytes, NULs included, so answer_len is 26 + 30 = 56.
    PutLe16(p->answer + 24, uint16_t(items));
    p->answer_len = MULCTRL_RSP_HEAD_LEN + items;
}

}  // namespace

void MulCtrlBySipAcc_Plan(const char* own_account, const char* sender, const uint8_t* req, int len, MulCtrlPlan* p)
{
    memset(p, 0, sizeof *p);
    p->action = MULCTRL_NONE;
    // requests that are dropped come as often as a neighbour sends them: their traces are
    // burst-limited on the device-search instance's records
    if (!req || len < MULCTRL_REQ_HEAD_LEN) {
        TRACE_TAG_BURST(DeviceUpdate_DropTrace(UDP_DROP_HANDLER_SHORT), "E",
                        "MulCtrlBySipAcc: request of %d bytes from %s dropped", len, sender);
        return;
    }
    // The field may fill all 20 bytes without a NUL; the extra zero byte ends the text for strcmp.
    char account[MULCTRL_ACCOUNT_LEN + 1] = {};
    memcpy(account, req, MULCTRL_ACCOUNT_LEN);
    const uint16_t code = GetLe16(req + 20);
    // a unit without a SIP account answers no one
    if (!own_account[0] || strcmp(account, own_account) != 0) {
        uint32_t held = 0;
        if (!TraceBurst_Pass(DeviceUpdate_DropTrace(UDP_DROP_FOREIGN), &held)) return;
        TRACE_PRINT("----------MulCtrlBySipAcc:sip:%s,self sip:%s,ctrl code:%d\n", account, own_account, code);
        if (held)
            TRACE_PRINT("ReqVideoRtp fail!!!!!!!!!! (%u more like it not shown)\n", held);
        else
            TRACE_PRINT("ReqVideoRtp fail!!!!!!!!!!\n");
        return;
    }
    TRACE_PRINT("----------MulCtrlBySipAcc:sip:%s,self sip:%s,ctrl code:%d\n", account, own_account, code);
    if (code == MULCTRL_PAUSE) {
        p->action = MULCTRL_DO_PAUSE;
        Answer(p, own_account, MULCTRL_PAUSED, false);
        return;
    }
    if (code != MULCTRL_START) return;

    // a start that names no transport streams by unicast to the requester
    p->video_port = MULCTRL_VIDEO_PORT;
    p->audio_port = MULCTRL_AUDIO_PORT;
    snprintf(p->video_addr, sizeof p->video_addr, "%s", sender);
    const int area = GetLe16(req + 22);
    // The stated item length is capped by what arrived: with len 40 and a stated 100, the smaller
    // value 16 gives end = 40, so the walk stays inside the request.
    const int end = MULCTRL_REQ_HEAD_LEN + (area < len - MULCTRL_REQ_HEAD_LEN ? area : len - MULCTRL_REQ_HEAD_LEN);
    int at = MULCTRL_REQ_HEAD_LEN;
    while (at < end) {
        const void* zero = memchr(req + at, 0, size_t(end - at));
        if (!zero) break;  // an item without its zero ends the walk
        const char* item = reinterpret_cast<const char*>(req + at);
        // Steps past the zero before the item is looked at, so an unknown or ignored item still
        // moves the walk on. Later items override earlier ones of the same kind.
        at = int(static_cast<const uint8_t*>(zero) - req) + 1;
        const char* rest;
        if (Prefix(item, "vi-u:", &rest)) {
            if (!rest[0]) {
                p->video_multicast = false;
                snprintf(p->video_addr, sizeof p->video_addr, "%s", sender);
            } else if (DottedIpv4(rest)) {
                p->video_multicast = false;
                snprintf(p->video_addr, sizeof p->video_addr, "%s", rest);
            } else {
                TRACE_E("MulCtrlBySipAcc: video address of %zu characters is no dotted IPv4: item ignored", strlen(rest));
            }
        } else if (Prefix(item, "vi-m:", &rest)) {
            p->video_multicast = true;
            snprintf(p->video_addr, sizeof p->video_addr, "%s", MULCTRL_VIDEO_GROUP);
        } else if (Prefix(item, "vp:", &rest)) {
            // A bad port returns to the default, even when an earlier "vp:" item had set another.
            p->video_port = Port(rest, MULCTRL_VIDEO_PORT);
        } else if (Prefix(item, "ai-u:", &rest)) {
            p->audio_multicast = false;
        } else if (Prefix(item, "ai-m:", &rest)) {
            p->audio_multicast = true;
        } else if (Prefix(item, "ap:", &rest)) {
            p->audio_port = Port(rest, MULCTRL_AUDIO_PORT);
        }
    }
    p->action = MULCTRL_DO_START;
    Answer(p, own_account, MULCTRL_STARTED, true);
}

// A request planned as MULCTRL_NONE ends without an answer, and so does a start refused for too
// many receivers.
void MulCtrlBySipAccReqProcess(uint32_t sender, const uint8_t* payload, int len)
{
    struct in_addr a = {.s_addr = sender};
    char from[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, from, sizeof from);
    char own[40] = {};
    Get_SipConfig_Account(own);
    own[sizeof own - 1] = 0;
    MulCtrlPlan plan;
    MulCtrlBySipAcc_Plan(own, from, payload, len, &plan);
    if (plan.action == MULCTRL_DO_PAUSE) {
        TRACE_V("MulCtrlBySipAcc: pause asked by %s", from);
        rtp_sender_pause_pkt_send_wan();
        api_udp_device_update_send_data(sender, DEVICE_SEARCH_MULCTRL_RSP, plan.answer, plan.answer_len);
        return;
    }
    if (plan.action != MULCTRL_DO_START) return;
    // A receiver already in the list may ask again when the list is full, since it adds no entry;
    // multicast does not count against the limit.
    if (!plan.video_multicast && !rtp_sender_unicast_listed(plan.video_addr) &&
        rtp_sender_unicast_count() >= MULCTRL_UNICAST_MAX) {
        TRACE_E("MulCtrlBySipAcc: %s asked for video to %s: %d receivers already, refused", from, plan.video_addr,
                MULCTRL_UNICAST_MAX);
        return;
    }
    TRACE_V("MulCtrlBySipAcc: start asked by %s: video %s %s:%d", from, plan.video_multicast ? "multicast" : "unicast",
            plan.video_addr, plan.video_port);
    // The answer leaves before the sender is started, so it confirms that the request was
    // accepted, not that video is flowing.
    api_udp_device_update_send_data(sender, DEVICE_SEARCH_MULCTRL_RSP, plan.answer, plan.answer_len);
    TRACE_PRINT("MulCtrlBySipAcc:ReqVideoRtp succ!!!!!!!!!!\n");
    if (plan.video_multicast) {
        if (start_video_rtp_sender_lan(plan.video_addr, plan.video_port) != 0)
            TRACE_V("MulCtrlBySipAcc: the LAN sender runs already or did not start");
        // group members can decode from the next frame on, as a new unicast receiver can
        trigger_send_key_frame();
    } else {
        if (rtp_sender_unicast_subscribe(plan.video_addr, plan.video_port) != 0)
            TRACE_E("MulCtrlBySipAcc: the sender to %s:%d did not start", plan.video_addr, plan.video_port);
        trigger_send_key_frame();
    }
}
