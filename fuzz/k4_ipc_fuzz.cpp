// The port-25000 packet handler on a fake unit, and the control task's reading of what it
// posts: any datagram as the receive queue holds it, and any message of that layout. The first
// byte selects the program (bit 0: tarvisk); the datagram follows it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/task_survey/task_survey.h"
#include "app/trace.h"
#include "app/variant.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"

namespace {

volatile unsigned touched;

void Silent(const char*, size_t) {}

// reads every byte handed out, so a sanitizer sees any read past the end
void Touch(const uint8_t* p, int n)
{
    if (n < 0) abort();
    for (int i = 0; i < n; i++) touched = touched + p[i];
}

void Dispatch(const uint8_t* msg, int len)
{
    survey_sys_message_processing(msg, len);
}

const K4IpcEnv kEnv = {
    .offer_waiter = [](uint16_t id, uint16_t cmd, const uint8_t* p, int len) -> int {
        Touch(p, len);
        return id == 7 && cmd == 0x1081 ? 1 : 0;
    },
    .post_to_survey = [](const uint8_t* m, int len) -> int {
        UDP_MSG_TYPE back;
        // what the handler posts is always a whole message of its own layout
        if (len < UDP_MSG_HEAD_BYTES || len > UDP_MSG_HEAD_BYTES + UDP_MSG_PBUF_BYTES) abort();
        if (UdpMsg_Unpack(m, len, &back) != 0 || UDP_MSG_HEAD_BYTES + back.len != len) abort();
        Dispatch(m, len);
        return 0;
    },
    .send_direct = [](int32_t, const uint8_t* b, int len) {
        if (len != K4_IPC_PROBE_LEN) abort();
        Touch(b, len);
    },
    .node_id_of = [](int32_t ip) -> uint16_t { return uint16_t(ip); },
};

void Filter(const UDP_MSG_TYPE& m) { Touch(m.pbuf, m.len); }
void Analyzer(uint16_t, int32_t, int, int, const uint8_t* p, int len) { Touch(p, len); }
void Sundry(const uint8_t* m, int len) { Touch(m, len); }

const UdpSurveyFilterRow kFilter[] = {{.cmd = 0x1003, .handler = Filter}, {.cmd = 0x1004, .handler = Filter}};
const SurveySundryRow kSundry[] = {{.msg_type = 101, .handler = Sundry}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Trace_SetSink(Silent);
    Survey_UseRowsForTest(kFilter, 2, kSundry, 1);
    Survey_SetUnicastCmdAnalyzer(Analyzer);
    if (size < 1 || size > 1600) return 0;
    Variant_Select((data[0] & 1) ? ProgramKind::Tarvisk : ProgramKind::Station);
    data++;
    size--;
    K4Ipc_HandlePacket(&kEnv, data, int(size));
    // the same bytes as a message for the control task
    Dispatch(data, int(size));
    return 0;
}
