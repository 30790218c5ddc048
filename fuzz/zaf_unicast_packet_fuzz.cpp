// Whole port-25000 datagrams, as the receive queue holds them, through the packet handler, the
// control task's message reading and the real call-command analyzer with its hand-offs (the
// call-server message to a co-processor that is not there, the unlock log, the fish-eye
// relays). The first byte sets the call situation: role, link state and which partner the
// sender is; the rest is the datagram. A monitor payload never reaches the call server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/obj_Call_Business/task_IpBeCalled/becalled_partner.h"
#include "app/obj_Call_Business/task_IpCaller/ipcaller_partner.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "app/task_survey/obj_CommandAnalyze/obj_ZafUnicastCommand_Analyze.h"
#include "app/task_survey/task_survey.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"
#include "fuzz_unit_root.h"

namespace {

volatile unsigned touched;
bool call_server_reached;

void Touch(const uint8_t* p, int n)
{
    if (n < 0 || n > ZAF_ANALYZE_EXT_MAX) abort();
    for (int i = 0; i < n; i++) touched = touched + p[i];
}

// the only trace of a call-server message with no serial link behind it
void Sink(const char* line, size_t)
{
    if (strstr(line, "API_CallServer_Common")) call_server_reached = true;
}

const K4IpcEnv kEnv = {
    .offer_waiter = [](uint16_t, uint16_t, const uint8_t*, int) -> int { return 0; },
    .post_to_survey = [](const uint8_t* m, int len) -> int {
        survey_sys_message_processing(m, len);
        return 0;
    },
    .send_direct = [](int32_t, const uint8_t*, int) {},
    .node_id_of = [](int32_t ip) -> uint16_t { return uint16_t(ip); },
};

void Relay(const uint8_t* b, int len) { Touch(b, len); }
void NoSipTest(void) {}
const ZafAnalyze_Receivers kReceivers = {.fisheye_report = Relay, .fisheye_ctrl = Relay, .stop_sip_test = NoSipTest};

void Ignore(const UDP_MSG_TYPE&) {}
void IgnoreSundry(const uint8_t*, int) {}
// no filter handlers (they have targets of their own): the analyzer alone behind the control task
const SurveySundryRow kSundry[] = {{.msg_type = 255, .handler = IgnoreSundry}};
const UdpSurveyFilterRow kFilter[] = {{.cmd = 0x1004, .handler = Ignore}};

bool CallCommand(int cmd)
{
    return cmd == ZAF_CMD_INVITE_1003 || cmd == ZAF_CMD_STATE_1005 || cmd == ZAF_CMD_INVITE_RSP_1083 ||
           cmd == ZAF_CMD_STATE_REP_1085 || cmd == ZAF_CMD_UNLOCK_E003 || cmd == ZAF_CMD_REDAIL_E011;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        FuzzUnitRoot_SetUp("zaf_unicast_packet_fuzz");
        Trace_SetSink(Sink);
        ZafUnicastCmdAnalyze_Init();
        ZafUnicastCmdAnalyze_SetReceivers(&kReceivers);
        Survey_UseRowsForTest(kFilter, 1, kSundry, 1);
        return true;
    }();
    (void)once;
    if (size < 1 || size > 1600) return 0;
    const uint8_t s = data[0];
    const uint8_t* dat = data + 1;
    const int len = int(size - 1);
    UdpPackView v;
    const bool viewed = UdpPack_QueuedView(dat, len, &v) == 0;
    // the sender is the partner of the role, another station, or no partner is known
    const int32_t sender = viewed ? v.target.ip : 0;
    const int32_t partner = (s & 0x30) == 0x00 ? sender : (s & 0x30) == 0x10 ? int32_t(0x0d6433c6) : 0;
    ZafUnicastCmdAnalyze_ResetForTest();
    Set_ZafUnicastCmdAnalyze_State(s & 1);
    Set_IPCallLink_Status(uint8_t((s >> 1) & 7) % 6);
    const Global_Addr_Stru target = {.gatewayid = uint16_t(partner), .ip = partner, .rt = 0, .code = 5};
    const Global_Addr_Stru source = {.gatewayid = uint16_t(partner), .ip = partner, .rt = 4, .code = 2};
    Set_IpCaller_TargetAddr(&target);
    Set_BeCalled_SourceAddr(&source);

    call_server_reached = false;
    K4Ipc_HandlePacket(&kEnv, dat, len);
    if (viewed && v.head.type == UDP_PACK_TYPE_DATA && CallCommand(v.target.cmd) && v.dat_len > 0 &&
        v.dat[0] == ZAF_SERVICE_MONITOR && call_server_reached)
        abort();
    return 0;
}
