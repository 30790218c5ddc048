/*
 * Sends call messages to the call server over the serial line and keeps the unit's record of its
 * current IP call link. API_CallServer_Common fills in the addresses, packs the message and queues
 * it; only an unlink then waits for the server's answer. The link record is written and read
 * through the setters and getters, each of which takes its lock. Get_Call_Link_Respones answers
 * another station's query from a copy of that record, with the status adjusted to whether the
 * wanted bus device answers.
 */
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"

#include <cstring>
#include <mutex>

#include "app/byte_order.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_reply.h"
#include "app/task_survey/device_linking.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"

namespace {

constexpr int kUnlinkAnswerLen = CALLSERVER_FIXED_LEN + 1;  // the answer's first extra byte is its result

struct CallLink_Run {
    std::mutex lock;  // every store and read of the record is whole
    IP_Call_Link_Run_Stru rec{};
};
CallLink_Run IP_Call_Link_Run;

// An address with only one of gateway id and IP gets the other one from the gateway table.
Global_Addr_Stru Completed(const Global_Addr_Stru& a)
{
    // An address with both parts set, or with neither, goes back unchanged, without a lookup.
    Global_Addr_Stru out = a;
    if (a.gatewayid != 0 && a.ip == 0) {
        const int ip = GatewayId_Trs2_IpAddr(a.gatewayid);
        // -1 is a failed network query, not the broadcast address: the IP stays unknown
        if (ip != -1) out.ip = ip;
    } else if (a.gatewayid == 0 && a.ip != 0) {
        out.gatewayid = uint16_t(IpAddr_Trs2_GatewayId(uint32_t(a.ip)));
    }
    return out;
}

int SyncLinking(uint16_t logic_addr) { return Device_SyncLinking(logic_addr); }

// A shorter message under the same number is passed over, so the result byte read after the wait
// has really arrived.
bool IsUnlinkAnswer(const uint8_t*, int len, const void*) { return len >= kUnlinkAnswerLen; }

}  // namespace

// The extension length is clamped before it is written, so the length field and the bytes that
// follow agree: -5 is sent as 0 with no extension bytes. The caller's record stays as it was.
int CallServerMsg_Pack(const CALLSERVER_STRU& m, uint8_t* out, int room)
{
    int ext_len = m.ext_len;
    if (ext_len < 0) ext_len = 0;
    if (ext_len > CALLSERVER_EXT_MAX) ext_len = CALLSERVER_EXT_MAX;
    if (!out || room < CALLSERVER_FIXED_LEN + ext_len) return -1;
    VdpMsgHead_Pack(m.msg_head, out);
    out[4] = m.yqcall_type;
    out[5] = m.ipcall_type;
    GlobalAddr_Pack(m.s_addr, out + 6, GLOBAL_ADDR_LEN);
    GlobalAddr_Pack(m.t_addr, out + 14, GLOBAL_ADDR_LEN);
    PutLe32(out + 22, uint32_t(ext_len));
    memcpy(out + CALLSERVER_FIXED_LEN, m.ext_buf, size_t(ext_len));
    return CALLSERVER_FIXED_LEN + ext_len;
}

int CallServerMsg_Unpack(const uint8_t* b, int len, CALLSERVER_STRU* m)
{
    if (!b || !m || len < CALLSERVER_FIXED_LEN) return -1;
    memset(m, 0, sizeof *m);
    VdpMsgHead_Unpack(b, len, &m->msg_head);
    m->yqcall_type = b[4];
    m->ipcall_type = b[5];
    GlobalAddr_Unpack(b + 6, GLOBAL_ADDR_LEN, &m->s_addr);
    GlobalAddr_Unpack(b + 14, GLOBAL_ADDR_LEN, &m->t_addr);
    // The extension kept is the smallest of the length claimed, the bytes that came and the
    // buffer's size. With 3 bytes after the fixed part, a claim of 10 gives 3 and a claim of 2
    // gives 2. A claim that turns negative as a signed number counts as 0.
    int came = len - CALLSERVER_FIXED_LEN;
    if (came > CALLSERVER_EXT_MAX) came = CALLSERVER_EXT_MAX;
    int32_t ext_len = int32_t(GetLe32(b + 22));
    if (ext_len < 0) ext_len = 0;
    if (ext_len > came) ext_len = came;
    m->ext_len = ext_len;
    memcpy(m->ext_buf, b + CALLSERVER_FIXED_LEN, size_t(ext_len));
    return 0;
}

// For everything but an unlink, 0 means only that the message was accepted for sending. For an
// unlink it means the call server answered with result 0; a refused send, no answer in time and a
// nonzero result all give -1.
int API_CallServer_Common(uint8_t msg, uint8_t yqcall_type, uint8_t ipcall_type, const Global_Addr_Stru* s_addr,
                          const Global_Addr_Stru* t_addr, const void* ext, int ext_len)
{
    CALLSERVER_STRU m{};
    vdp_task_t* task = GetCurrentTask();
    m.msg_head = {CALL_SERVER_OBJECT_ID, uint8_t(task ? task->task_id : 0), msg, 0};
    m.yqcall_type = yqcall_type;
    m.ipcall_type = ipcall_type;
    if (s_addr) m.s_addr = Completed(*s_addr);
    if (t_addr) m.t_addr = Completed(*t_addr);
    m.ext_len = 0;
    if (ext && ext_len > 0) {
        m.ext_len = ext_len > CALLSERVER_EXT_MAX ? CALLSERVER_EXT_MAX : ext_len;
        memcpy(m.ext_buf, ext, size_t(m.ext_len));
    }

    const bool unlink = msg == CallServer_Msg_Unlink;
    if (unlink) {
        // the answer is awaited on the sender's reply queue: only a task can wait for it
        if (!task || !task->p_syc_buf) {
            TRACE_E("API_CallServer_Common: unlink from a thread that is no task");
            return -1;
        }
        // Replies left from earlier requests are removed so that a late one cannot pass for this
        // unlink's answer. It has to happen before the send, or the new answer itself could be
        // thrown away.
        DrainBusinessReplies(task->p_syc_buf);
    }
    uint8_t out[CALLSERVER_MAX_LEN];
    const int n = CallServerMsg_Pack(m, out, sizeof out);
    if (vdp_uart_send_data(out, n) != 0) {
        TRACE_E("API_CallServer_Common: serial send queue refused message %d", msg);
        return -1;
    }
    if (!unlink) return 0;

    uint8_t reply[100];
    int len = 0;
    if (!WaitForBusinessACK_Match(task->p_syc_buf, CallServer_Msg_Unlink, IsUnlinkAnswer, nullptr, reply, sizeof reply,
                                  &len, CALLSERVER_UNLINK_WAIT_MS)) {
        TRACE_E("API_CallServer_Common: no unlink answer from the call server");
        return -1;
    }
    return reply[CALLSERVER_FIXED_LEN] == 0 ? 0 : -1;
}

// ---- the call link ----

int CallLink_Pack(const IP_Call_Link_Run_Stru& r, uint8_t* out, int room)
{
    // Byte 0 is the status, then come the source at 1, the target at 9 and the transferred device
    // at 17. CallLink_Unpack reads the same offsets, so the two must change together.
    if (!out || room < IP_CALL_LINK_LEN) return -1;
    out[0] = r.Status;
    GlobalAddr_Pack(r.BeCalled_Data.Call_Source, out + 1, GLOBAL_ADDR_LEN);
    GlobalAddr_Pack(r.Caller_Data.Call_Target, out + 9, GLOBAL_ADDR_LEN);
    GlobalAddr_Pack(r.Transferred_Data.Transferred_Device, out + 17, GLOBAL_ADDR_LEN);
    return IP_CALL_LINK_LEN;
}

int CallLink_Unpack(const uint8_t* b, int len, IP_Call_Link_Run_Stru* r)
{
    if (!b || !r || len < IP_CALL_LINK_LEN) return -1;
    r->Status = b[0];
    GlobalAddr_Unpack(b + 1, GLOBAL_ADDR_LEN, &r->BeCalled_Data.Call_Source);
    GlobalAddr_Unpack(b + 9, GLOBAL_ADDR_LEN, &r->Caller_Data.Call_Target);
    GlobalAddr_Unpack(b + 17, GLOBAL_ADDR_LEN, &r->Transferred_Data.Transferred_Device);
    return 0;
}

void Set_IPCallLink_Status(uint8_t newstatus)
{
    std::lock_guard<std::mutex> g(IP_Call_Link_Run.lock);
    IP_Call_Link_Run.rec.Status = newstatus;
}

uint8_t Get_IPCallLink_Status(void)
{
    std::lock_guard<std::mutex> g(IP_Call_Link_Run.lock);
    return IP_Call_Link_Run.rec.Status;
}

// A null address or an unknown data_type changes nothing and is not reported. The status is not
// touched; it has its own setter.
void Set_IPCallLink_Data(int data_type, const Global_Addr_Stru* addr)
{
    if (!addr) return;
    std::lock_guard<std::mutex> g(IP_Call_Link_Run.lock);
    switch (data_type) {
    case CLINK_DATA_TARGET: IP_Call_Link_Run.rec.Caller_Data.Call_Target = *addr; break;
    case CLINK_DATA_SOURCE: IP_Call_Link_Run.rec.BeCalled_Data.Call_Source = *addr; break;
    case CLINK_DATA_TRANSFERRED: IP_Call_Link_Run.rec.Transferred_Data.Transferred_Device = *addr; break;
    default: break;
    }
}

void Get_IPCallLink_Target_GlobalAddr(Global_Addr_Stru* out)
{
    if (!out) return;
    std::lock_guard<std::mutex> g(IP_Call_Link_Run.lock);
    *out = IP_Call_Link_Run.rec.Caller_Data.Call_Target;
}

void Get_IPCallLink_Source_GlobalAddr(Global_Addr_Stru* out)
{
    if (!out) return;
    std::lock_guard<std::mutex> g(IP_Call_Link_Run.lock);
    *out = IP_Call_Link_Run.rec.BeCalled_Data.Call_Source;
}

// The one getter that copies status and addresses under a single lock. Use it where they must
// belong to the same moment, as separate getters may see a change in between.
IP_Call_Link_Run_Stru Get_IPCallLink_Run(void)
{
    std::lock_guard<std::mutex> g(IP_Call_Link_Run.lock);
    return IP_Call_Link_Run.rec;
}

// Device address 0/0 returns the stored status without asking the bus. Otherwise rt and code form
// the logical address, for example 10 and 3 give 10 * 32 + 3 = 323, and the answer sets or clears
// only the no-device bit. A null sync_linking counts as no answer.
uint8_t CallLink_AnswerStatus(uint8_t stored, uint8_t rt, uint8_t code, int extend_mode,
                              int (*sync_linking)(uint16_t logic_addr))
{
    if (rt == 0 && code == 0) return stored;
    // a YQ_128 bus is not asked device by device
    if (extend_mode == JOV_Extend_Yq128) return uint8_t(stored & ~CLINK_NO_DEVICE_BIT);
    const bool answers = sync_linking && sync_linking(uint16_t(rt * 32 + code)) == 0;
    return answers ? uint8_t(stored & ~CLINK_NO_DEVICE_BIT) : uint8_t(stored | CLINK_NO_DEVICE_BIT);
}

// Differs from CallLink_AnswerStatus in two ways: outside YQ_32 the whole status becomes 0, not
// just one bit, and a device that answers leaves the stored value as it is, without clearing the
// no-device bit.
uint8_t CallLink_AnswerStatus_SingleCaller(uint8_t stored, uint8_t rt, uint8_t code, int extend_mode,
                                           int (*sync_linking)(uint16_t logic_addr))
{
    if (rt == 0 && code == 0) return stored;
    // outside YQ_32 the room is not asked and its busy state not told: the caller sees it free
    if (extend_mode != JOV_Extend_Yq32) return 0;
    const bool answers = sync_linking && sync_linking(uint16_t(rt * 32 + code)) == 0;
    return answers ? stored : uint8_t(stored | CLINK_NO_DEVICE_BIT);
}

void CallLink_ResetForTest(void)
{
    std::lock_guard<std::mutex> g(IP_Call_Link_Run.lock);
    IP_Call_Link_Run.rec = IP_Call_Link_Run_Stru{};
}

int Get_Call_Link_Respones(const UDP_MSG_TYPE& req)
{
    // bytes 4-5 name the bus device the asking station wants to reach
    const int n = UdpMsg_PayloadLen(req);
    if (n < 6) {
        TRACE_E("Get_Call_Link_Respones: link query of %d payload bytes from node %u, dropped", n, req.node_id);
        return -1;
    }
    // Works on a copy, so the no-device bit goes into this answer only and the stored record stays
    // as it was. The lock is already released when the bus device is asked, so setters need not
    // wait for that check.
    IP_Call_Link_Run_Stru rec = Get_IPCallLink_Run();
    const auto answer = Variant().single_caller ? CallLink_AnswerStatus_SingleCaller : CallLink_AnswerStatus;
    rec.Status = answer(rec.Status, req.pbuf[4], req.pbuf[5], Get_SelfUnitExtendMode(), SyncLinking);
    uint8_t out[IP_CALL_LINK_LEN];
    CallLink_Pack(rec, out, sizeof out);
    // The request's id goes back with the answer, so the asking station can match the two.
    return api_udp_k4_ipc_send_rsp(req.target_ip, CALL_LINK_RSP_CMD, uint16_t(req.id), out, sizeof out);
}
