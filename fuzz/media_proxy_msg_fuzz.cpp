// The media proxy's messages past the framer: the register answer, then whole messages handed
// to the media-transfer task as its control data (unlock requests, key-frame requests, channel
// commands and anything else), as the control thread queues them. Input: records of a length
// byte and that many bytes; the first record is the register answer. A register is accepted
// only whole, with command 0x1003 and result 0; only an unlock request of type 1 with its lock
// field reaches the co-processor, as one call-server unlock with the extension byte of lock 2.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/byte_order.h"
#include "app/task_media_trans/task_ZafMediaTrans.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/vdp_uart.h"

namespace {

void Quiet(const char*, size_t) {}

[[noreturn]] void Fail(const char* what)
{
    fprintf(stderr, "media_proxy_msg_fuzz: %s\n", what);
    abort();
}

std::vector<std::vector<uint8_t>> serial;

void OnSerial(const uint8_t* msg, int len) { serial.emplace_back(msg, msg + len); }

// the control-data message of the task, as API_ZafMediaTrans_TcpCtrl queues one
std::vector<uint8_t> CtrlMsg(const uint8_t* m, int n)
{
    std::vector<uint8_t> msg(8 + size_t(n));
    VdpMsgHead_Pack({MSG_ID_MEDIA_TRANS, 0, ZafMediaTrans_CtrlData, 0}, msg.data());
    PutLe32(msg.data() + 4, uint32_t(n));
    if (n) memcpy(msg.data() + 8, m, size_t(n));
    return msg;
}

void Register(const uint8_t* r, int n)
{
    uint16_t audio = 0xAAAA, video = 0xAAAA;
    std::vector<uint8_t> exact(r, r + n);  // exactly n bytes: overreads show
    const int rc = ZafMediaRegister_Unpack(exact.data(), n, &audio, &video);
    const bool ok = n >= MEDIA_REG_RSP_LEN && GetLe16(r) == ZAF_TCP_REGISTER_RSP && GetLe16(r + 88) == 0;
    if ((rc == 0) != ok) Fail("a register answer misjudged");
    if (ok && (audio != GetLe16(r + 84) || video != GetLe16(r + 86))) Fail("the proxy's ports misread");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        Trace_SetSink(Quiet);
        VdpUart_SetSendHookForTest(OnSerial);
        return true;
    }();
    (void)once;
    size_t at = 0;
    bool first = true;
    while (at < size) {
        const size_t len = data[at++];
        const int n = int(len < size - at ? len : size - at);
        const uint8_t* m = data + at;
        at += size_t(n);
        if (first) {
            first = false;
            Register(m, n);
            continue;
        }
        serial.clear();
        std::vector<uint8_t> msg = CtrlMsg(m, n);
        vdp_ZafMediaTrans_mesg_data_process(msg.data(), int(msg.size()));
        const bool unlock = n >= 8 && GetLe16(m) == ZAF_TCP_CTRL_REQ && GetLe16(m + 4) == 1;
        if (serial.size() != (unlock ? 1u : 0u)) Fail("a co-processor message for a message that asks none");
        if (unlock) {
            CALLSERVER_STRU cs;
            if (CallServerMsg_Unpack(serial[0].data(), int(serial[0].size()), &cs) != 0) Fail("an unlock unreadable");
            const uint8_t ext = GetLe16(m + 6) == 2 ? 1 : 0;
            if (cs.msg_head.msg_type != CallServer_Msg_TargetUnlockReq || cs.ext_len != 1 || cs.ext_buf[0] != ext)
                Fail("an unlock of another lock");
        }
    }
    serial.clear();
    return 0;
}
