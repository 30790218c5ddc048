/*
 * Serves four requests that peers send over UDP: check one device, start a list check, reboot, and
 * recover. DeviceManage_Process, or one of the four entry points near the end, picks a handler,
 * which checks the payload length, unpacks the record, drops requests meant for another unit,
 * acts, and answers the sender. Actions go through the function pointers of DeviceManageEnv, so
 * the same handlers run against any table they are given. The pack and unpack functions fix the
 * byte layout of each record. The only state kept here is the registration of the discovery timer.
 */
#include "app/task_survey/device_manage.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "app/byte_order.h"
#include "app/net_helpers.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_net_manage/task_net_manage.h"
#include "app/task_survey/debug_led.h"
#include "app/task_survey/device_identity.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/variant.h"
#include "os/os_timer.h"

namespace {

// At 25 ms a tick (4 ticks are 100 ms in the linking timers), 40 ticks make 1 second.
constexpr int DEVICE_DISCOVERY_TICKS = 40;

// IpAddr travels in network order: its bytes as they stand in memory
void PutAddr(uint8_t* out, uint32_t net) { memcpy(out, &net, 4); }
// The bytes are copied without swapping, so the result compares directly with own_ip(). The copy
// also works at any alignment of b.
uint32_t GetAddr(const uint8_t* b)
{
    uint32_t v;
    memcpy(&v, b, 4);
    return v;
}

std::string PeerText(int32_t ip) { return Identity_IpPlain(uint32_t(ip)); }

// DeviceManageInit and the test reset both take the lock before they touch registered, so two
// callers cannot register the timer twice.
struct DeviceManage_Run {
    std::mutex lock;  // registration of the discovery timer
    bool registered = false;
    OS_TIMER discoveryTimer{};
};
DeviceManage_Run manage_run;

// device discovery is not run by this unit: the timer is registered and never started
void DiscoveryTimerProcess(void) {}

// Compares the address inside the record with the unit's own. On a mismatch the handler returns
// without an answer, so the sender sees silence and not a refusal.
bool ForThisUnit(const DeviceManageEnv* env, uint32_t ip_addr, const UDP_MSG_TYPE& msg)
{
    if (int32_t(ip_addr) == env->own_ip()) return true;
    TRACE_TAG_BURST(K4Ipc_DropTrace(UDP_DROP_FOREIGN), "V", "command 0x%04x from %s is for %s, ignored",
                    unsigned(msg.cmd), PeerText(msg.target_ip).c_str(), PeerText(int32_t(ip_addr)).c_str());
    return false;
}

// The length is a minimum: extra bytes pass and are ignored by the unpack functions. The handlers
// ignore the return value of unpack because the same minimum has already been checked here. A
// short command is dropped with a trace and gets no answer.
bool LongEnough(const UDP_MSG_TYPE& msg, int need)
{
    const int len = UdpMsg_PayloadLen(msg);
    if (len >= need) return true;
    TRACE_TAG_BURST(K4Ipc_DropTrace(UDP_DROP_HANDLER_SHORT), "E", "command 0x%04x of %d payload bytes from %s, dropped",
                    unsigned(msg.cmd), len, PeerText(msg.target_ip).c_str());
    return false;
}

// In a received message target_ip is the peer that sent it, so the answer goes back there, under
// the id of the request. n is the length returned by the pack call in the argument list. A failed
// send is only traced, not repeated.
void Answer(const DeviceManageEnv* env, const UDP_MSG_TYPE& msg, uint16_t cmd, const uint8_t* b, int n)
{
    if (env->send_rsp(msg.target_ip, cmd, uint16_t(msg.id), b, n) != 0)
        TRACE_E("answer 0x%04x to %s not sent", cmd, PeerText(msg.target_ip).c_str());
}

// reboot and recovery carry no authentication on the LAN: keep who asked
void LogRequest(const DeviceManageEnv* env, const char* what, const UDP_MSG_TYPE& msg, uint16_t sub_addr)
{
    // snprintf cuts the text at 95 characters and always terminates it.
    char text[96];
    snprintf(text, sizeof text, "%s of device %u requested by %s", what, sub_addr, PeerText(msg.target_ip).c_str());
    env->log(text);
}

// With the unit's own table this can hold the calling task for up to 3 seconds, while
// Device_SyncLinking waits for the bus device. Silence, a refused send and a negative reply all
// come out as DEVICE_NOT_LINKED, so the peer gets an answer in each case.
void SingleLinking(const DeviceManageEnv* env, const UDP_MSG_TYPE& msg)
{
    DEVICE_SINGLE_LINKING_REQ_T req{};
    if (!LongEnough(msg, DEVICE_SINGLE_LINKING_LEN)) return;
    DeviceSingleLinkingReq_Unpack(msg.pbuf, UdpMsg_PayloadLen(msg), &req);
    if (!ForThisUnit(env, req.IpAddr, msg)) return;
    // subAddr 0 is this unit itself: it answers, so it is linked
    const bool linked = req.subAddr == 0 || env->sync_linking(req.subAddr) == 0;
    const DEVICE_SINGLE_LINKING_RSP_T rsp{.IpAddr = req.IpAddr, .subAddr = req.subAddr,
                                          .result = linked ? DEVICE_LINKED : DEVICE_NOT_LINKED};
    uint8_t out[DEVICE_SINGLE_LINKING_LEN];
    Answer(env, msg, DEVICE_CMD_SINGLE_LINKING_RSP, out, DeviceSingleLinkingRsp_Pack(rsp, out, sizeof out));
}

// Answers only whether the run started; the result of each device follows later as its own report.
// LinkingMultipleDevices copies the addresses, so req may live on the stack. With no run under
// way, a count of 0 is accepted although nothing is checked.
void MultipleLinking(const DeviceManageEnv* env, const UDP_MSG_TYPE& msg)
{
    DEVICE_MULTIPLE_LINKING_START_REQ_T req{};
    if (!LongEnough(msg, DEVICE_MULTIPLE_LINKING_HEAD)) return;
    DeviceMultipleLinkingReq_Unpack(msg.pbuf, UdpMsg_PayloadLen(msg), &req);
    if (!ForThisUnit(env, req.IpAddr, msg)) return;
    // a refused start leaves the reports of the run under way with the peer that started it;
    // results come through the control task, so none is reported before the address is set
    const bool started = env->start_run(req.subAddrNum, req.subAddr) == 1;
    if (started) env->set_report_ip(msg.target_ip);
    const DEVICE_MULTIPLE_LINKING_START_RSP_T rsp{.result = started ? DEVICE_MANAGE_ACCEPTED : DEVICE_MANAGE_REFUSED};
    uint8_t out[1];
    Answer(env, msg, DEVICE_CMD_MULTIPLE_LINKING_RSP, out, DeviceMultipleLinkingRsp_Pack(rsp, out, sizeof out));
}

// Only subAddr 0, the unit itself, is rebooted; a request for another device is logged and
// answered but not passed on. The variant decides the order: either the co-processor is asked
// first and the answer carries its outcome, or the answer is sent first and the reboot follows.
void Reboot(const DeviceManageEnv* env, const UDP_MSG_TYPE& msg)
{
    DEVICE_REBOOT_REQ_T req{};
    if (!LongEnough(msg, DEVICE_REBOOT_REQ_LEN)) return;
    DeviceRebootReq_Unpack(msg.pbuf, UdpMsg_PayloadLen(msg), &req);
    if (!ForThisUnit(env, req.IpAddr, msg)) return;
    LogRequest(env, "reboot", msg, req.subAddr);
    const bool self = req.subAddr == 0;
    // The peer waits for its answer as long as net_request takes. The result is a refusal only
    // when the unit's own reboot was not taken; for another subAddr, net_request is skipped and
    // the time field carries DEVICE_REBOOT_REFUSED_TIME.
    if (Variant().reboot_answers_after_request) {
        // the answer tells whether the co-processor took the reboot (two tries of 5000 ms)
        const bool taken = self && env->net_request(NET_MANAGE_REQ_REBOOT) == 1;
        if (self && !taken) TRACE_E("reboot: the co-processor did not answer");
        const DEVICE_REBOOT_RSP_T rsp{.IpAddr = req.IpAddr, .subAddr = req.subAddr,
                                      .result = self && !taken ? DEVICE_MANAGE_REFUSED : DEVICE_MANAGE_ACCEPTED,
                                      .time = self ? DEVICE_REBOOT_SECONDS : DEVICE_REBOOT_REFUSED_TIME};
        uint8_t out[DEVICE_REBOOT_RSP_LEN];
        Answer(env, msg, DEVICE_CMD_REBOOT_RSP, out, DeviceRebootRsp_Pack(rsp, out, sizeof out));
        return;
    }
    // In this order the result says only whether the request was for this unit, as the
    // co-processor has not been asked yet.
    const DEVICE_REBOOT_RSP_T rsp{.IpAddr = req.IpAddr, .subAddr = req.subAddr,
                                  .result = self ? DEVICE_MANAGE_ACCEPTED : DEVICE_MANAGE_REFUSED,
                                  .time = self ? DEVICE_REBOOT_SECONDS : DEVICE_REBOOT_REFUSED_TIME};
    uint8_t out[DEVICE_REBOOT_RSP_LEN];
    Answer(env, msg, DEVICE_CMD_REBOOT_RSP, out, DeviceRebootRsp_Pack(rsp, out, sizeof out));
    // Asked after the answer, because a reboot could otherwise cut it off. The peer has already
    // been told the reboot is accepted, so a failure can only be traced.
    if (self && env->net_request(NET_MANAGE_REQ_REBOOT) != 1) TRACE_E("reboot: the co-processor did not answer");
}

// Acts only for subAddr 0, like the reboot. One variant restores the properties, reports the
// outcome and does not reboot; the other also resets the node id and the resource registry,
// answers, and then reboots.
void Recover(const DeviceManageEnv* env, const UDP_MSG_TYPE& msg)
{
    DEVICE_RECOVER_REQ_T req{};
    if (!LongEnough(msg, DEVICE_RECOVER_REQ_LEN)) return;
    DeviceRecoverReq_Unpack(msg.pbuf, UdpMsg_PayloadLen(msg), &req);
    if (!ForThisUnit(env, req.IpAddr, msg)) return;
    LogRequest(env, "recovery", msg, req.subAddr);
    const bool self = req.subAddr == 0;
    if (Variant().recovery_properties_only) {
        // node id, resources and the co-processor are left alone; result 1 when the restore failed
        bool failed = !self;
        if (self && env->factory_default() != 0) {
            TRACE_E("recovery: factory properties not restored");
            failed = true;
        }
        // The level is echoed only for the unit itself and is 0 for another subAddr.
        const DEVICE_RECOVER_RSP_T rsp{.IpAddr = req.IpAddr, .subAddr = req.subAddr, .level = self ? req.level : uint8_t(0),
                                       .result = failed ? DEVICE_MANAGE_REFUSED : DEVICE_MANAGE_ACCEPTED};
        uint8_t out[DEVICE_RECOVER_RSP_LEN];
        Answer(env, msg, DEVICE_CMD_RECOVER_RSP, out, DeviceRecoverRsp_Pack(rsp, out, sizeof out));
        return;
    }
    // The three steps are independent: each runs even if the one before it failed. Failures are
    // traced but do not change the answer, which stays accepted for subAddr 0.
    if (self) {
        if (env->set_node_id(DEVICE_RECOVER_NODE_ID) != 0) TRACE_E("recovery: node id not stored");
        if (env->factory_default() != 0) TRACE_E("recovery: factory properties not restored");
        if (env->resource_clear() != 0) TRACE_E("recovery: resource registry not cleared");
    }
    // level is echoed and chooses nothing
    const DEVICE_RECOVER_RSP_T rsp{.IpAddr = req.IpAddr, .subAddr = req.subAddr, .level = req.level,
                                   .result = self ? DEVICE_MANAGE_ACCEPTED : DEVICE_MANAGE_REFUSED};
    uint8_t out[DEVICE_RECOVER_RSP_LEN];
    Answer(env, msg, DEVICE_CMD_RECOVER_RSP, out, DeviceRecoverRsp_Pack(rsp, out, sizeof out));
    // Comes last, so that the stores above and the answer are done before the reboot is requested.
    if (self && env->net_request(NET_MANAGE_REQ_REBOOT) != 1) TRACE_E("recovery: the co-processor did not answer");
}

int32_t UnitOwnIp(void) { return GetLocalIp(); }
// Binds the fixed arguments, so the table entry takes none.
int UnitFactoryDefault(void) { return API_io_server_UDP_to_invite_factoryDefault(MSG_ID_SURVEY, -1, 0xFFFF); }
void UnitLog(const char* text) { API_add_log_item(DEVICE_MANAGE_LOG_LEVEL, DEVICE_MANAGE_LOG_SOURCE, text, nullptr); }

}  // namespace

// The entries do not share one success value, and a replacement table must keep the difference:
// start_run and net_request return 1 for success, while sync_linking, send_rsp, set_node_id,
// factory_default and resource_clear return 0.
const DeviceManageEnv DEVICE_MANAGE_UNIT_ENV = {
    .own_ip = UnitOwnIp,
    .sync_linking = Device_SyncLinking,
    .start_run = LinkingMultipleDevices,
    .set_report_ip = DeviceLinking_SetReportIp,
    .send_rsp = api_udp_k4_ipc_send_rsp,
    .net_request = NetManageRequestFromN329ToStm32,
    .set_node_id = API_SetLocalIpNodeId,
    .factory_default = UnitFactoryDefault,
    .resource_clear = API_ResourceTb_ClearWithFail,
    .log = UnitLog,
};

// ---- the records ----

int DeviceSingleLinkingReq_Pack(const DEVICE_SINGLE_LINKING_REQ_T& r, uint8_t* out, int room)
{
    // The pack functions check buffer and room before the first write, so on -1 the buffer is
    // untouched; otherwise they return the bytes used.
    if (!out || room < DEVICE_SINGLE_LINKING_LEN) return -1;
    PutAddr(out, r.IpAddr);
    // 16-bit fields are big-endian here, so subAddr 0x0102 travels as 01 02. The serial messages
    // of device_linking.cpp put the same address low byte first.
    PutBe16(out + 4, r.subAddr);
    out[6] = r.checkType;
    return DEVICE_SINGLE_LINKING_LEN;
}

int DeviceSingleLinkingReq_Unpack(const uint8_t* b, int len, DEVICE_SINGLE_LINKING_REQ_T* r)
{
    // The unpack functions leave *r unchanged when they return -1. r itself is not checked and
    // must not be null.
    if (!b || len < DEVICE_SINGLE_LINKING_LEN) return -1;
    r->IpAddr = GetAddr(b);
    r->subAddr = GetBe16(b + 4);
    r->checkType = b[6];
    return 0;
}

// Same layout as the request, with the result in byte 6 where the request has checkType.
int DeviceSingleLinkingRsp_Pack(const DEVICE_SINGLE_LINKING_RSP_T& r, uint8_t* out, int room)
{
    if (!out || room < DEVICE_SINGLE_LINKING_LEN) return -1;
    PutAddr(out, r.IpAddr);
    PutBe16(out + 4, r.subAddr);
    out[6] = r.result;
    return DEVICE_SINGLE_LINKING_LEN;
}

int DeviceSingleLinkingRsp_Unpack(const uint8_t* b, int len, DEVICE_SINGLE_LINKING_RSP_T* r)
{
    if (!b || len < DEVICE_SINGLE_LINKING_LEN) return -1;
    r->IpAddr = GetAddr(b);
    r->subAddr = GetBe16(b + 4);
    r->result = b[6];
    return 0;
}

int DeviceMultipleLinkingReq_Pack(const DEVICE_MULTIPLE_LINKING_START_REQ_T& r, uint8_t* out, int room)
{
    const int n = r.subAddrNum > DEVICE_LINKING_MAX_DEVICES ? DEVICE_LINKING_MAX_DEVICES : r.subAddrNum;
    // The length varies with the list: three addresses take the head plus 6 bytes.
    const int need = DEVICE_MULTIPLE_LINKING_HEAD + 2 * n;
    if (!out || room < need) return -1;
    PutAddr(out, r.IpAddr);
    out[4] = r.subAddrNum;
    for (int i = 0; i < n; i++) PutBe16(out + DEVICE_MULTIPLE_LINKING_HEAD + 2 * i, r.subAddr[i]);
    return need;
}

// The count becomes the smallest of three: the number declared, the 32 slots of the record, and
// the whole addresses that arrived. If 10 are declared but 7 bytes follow the head, 7 / 2 gives 3
// addresses and the odd byte is ignored.
int DeviceMultipleLinkingReq_Unpack(const uint8_t* b, int len, DEVICE_MULTIPLE_LINKING_START_REQ_T* r)
{
    if (!b || len < DEVICE_MULTIPLE_LINKING_HEAD) return -1;
    r->IpAddr = GetAddr(b);
    int n = b[4];
    if (n > DEVICE_LINKING_MAX_DEVICES) n = DEVICE_LINKING_MAX_DEVICES;
    if (n > (len - DEVICE_MULTIPLE_LINKING_HEAD) / 2) n = (len - DEVICE_MULTIPLE_LINKING_HEAD) / 2;
    r->subAddrNum = uint8_t(n);
    // Slots past the count are set to 0, and the condition keeps them from being read beyond the
    // payload.
    for (int i = 0; i < DEVICE_LINKING_MAX_DEVICES; i++)
        r->subAddr[i] = i < n ? GetBe16(b + DEVICE_MULTIPLE_LINKING_HEAD + 2 * i) : 0;
    return 0;
}

int DeviceMultipleLinkingRsp_Pack(const DEVICE_MULTIPLE_LINKING_START_RSP_T& r, uint8_t* out, int room)
{
    if (!out || room < 1) return -1;
    out[0] = r.result;
    return 1;
}

int DeviceMultipleLinkingRsp_Unpack(const uint8_t* b, int len, DEVICE_MULTIPLE_LINKING_START_RSP_T* r)
{
    if (!b || len < 1) return -1;
    r->result = b[0];
    return 0;
}

int DeviceLinkingReport_Pack(const DEVICE_MULTIPLE_LINKING_REPORT_REQ_T& r, uint8_t* out, int room)
{
    if (!out || room < DEVICE_LINKING_REPORT_LEN) return -1;
    // The record has the same length whatever the count, so unused slots go out as zeros and not
    // as leftover stack bytes.
    memset(out, 0, DEVICE_LINKING_REPORT_LEN);
    PutAddr(out, r.IpAddr);
    out[4] = r.subAddrNum;
    const int n = r.subAddrNum > DEVICE_LINKING_MAX_DEVICES ? DEVICE_LINKING_MAX_DEVICES : r.subAddrNum;
    // Each device takes 3 bytes, address then result: the first sits in bytes 5 to 7, the 32nd in
    // bytes 98 to 100.
    for (int i = 0; i < n; i++) {
        PutBe16(out + 5 + 3 * i, r.subDevice[i].addr);
        out[7 + 3 * i] = r.subDevice[i].result;
    }
    return DEVICE_LINKING_REPORT_LEN;
}

int DeviceLinkingReport_Unpack(const uint8_t* b, int len, DEVICE_MULTIPLE_LINKING_REPORT_REQ_T* r)
{
    if (!b || len < DEVICE_LINKING_REPORT_LEN) return -1;
    r->IpAddr = GetAddr(b);
    r->subAddrNum = b[4];
    // All 32 slots are read whatever the count says, which the full-length check above allows. The
    // count itself is passed on as received.
    for (int i = 0; i < DEVICE_LINKING_MAX_DEVICES; i++)
        r->subDevice[i] = {.addr = GetBe16(b + 5 + 3 * i), .result = b[7 + 3 * i]};
    return 0;
}

int DeviceLinkingReportRsp_Pack(const DEVICE_MULTIPLE_LINKING_REPORT_RSP_T& r, uint8_t* out, int room)
{
    if (!out || room < 1) return -1;
    out[0] = r.result;
    return 1;
}

int DeviceLinkingReportRsp_Unpack(const uint8_t* b, int len, DEVICE_MULTIPLE_LINKING_REPORT_RSP_T* r)
{
    if (!b || len < 1) return -1;
    r->result = b[0];
    return 0;
}

int DeviceRebootReq_Pack(const DEVICE_REBOOT_REQ_T& r, uint8_t* out, int room)
{
    if (!out || room < DEVICE_REBOOT_REQ_LEN) return -1;
    PutAddr(out, r.IpAddr);
    PutBe16(out + 4, r.subAddr);
    return DEVICE_REBOOT_REQ_LEN;
}

int DeviceRebootReq_Unpack(const uint8_t* b, int len, DEVICE_REBOOT_REQ_T* r)
{
    if (!b || len < DEVICE_REBOOT_REQ_LEN) return -1;
    r->IpAddr = GetAddr(b);
    r->subAddr = GetBe16(b + 4);
    return 0;
}

int DeviceRebootRsp_Pack(const DEVICE_REBOOT_RSP_T& r, uint8_t* out, int room)
{
    if (!out || room < DEVICE_REBOOT_RSP_LEN) return -1;
    PutAddr(out, r.IpAddr);
    PutBe16(out + 4, r.subAddr);
    out[6] = r.result;
    // The time follows the single result byte, so it starts at the odd offset 7: 300 is stored as
    // 01 2C in bytes 7 and 8.
    PutBe16(out + 7, r.time);
    return DEVICE_REBOOT_RSP_LEN;
}

int DeviceRebootRsp_Unpack(const uint8_t* b, int len, DEVICE_REBOOT_RSP_T* r)
{
    if (!b || len < DEVICE_REBOOT_RSP_LEN) return -1;
    r->IpAddr = GetAddr(b);
    r->subAddr = GetBe16(b + 4);
    r->result = b[6];
    r->time = GetBe16(b + 7);
    return 0;
}

int DeviceRecoverReq_Pack(const DEVICE_RECOVER_REQ_T& r, uint8_t* out, int room)
{
    if (!out || room < DEVICE_RECOVER_REQ_LEN) return -1;
    PutAddr(out, r.IpAddr);
    PutBe16(out + 4, r.subAddr);
    out[6] = r.level;
    return DEVICE_RECOVER_REQ_LEN;
}

int DeviceRecoverReq_Unpack(const uint8_t* b, int len, DEVICE_RECOVER_REQ_T* r)
{
    if (!b || len < DEVICE_RECOVER_REQ_LEN) return -1;
    r->IpAddr = GetAddr(b);
    r->subAddr = GetBe16(b + 4);
    r->level = b[6];
    return 0;
}

// The echoed level takes byte 6 and the result moves to byte 7, unlike the linking and reboot
// answers, which have the result in byte 6.
int DeviceRecoverRsp_Pack(const DEVICE_RECOVER_RSP_T& r, uint8_t* out, int room)
{
    if (!out || room < DEVICE_RECOVER_RSP_LEN) return -1;
    PutAddr(out, r.IpAddr);
    PutBe16(out + 4, r.subAddr);
    out[6] = r.level;
    out[7] = r.result;
    return DEVICE_RECOVER_RSP_LEN;
}

int DeviceRecoverRsp_Unpack(const uint8_t* b, int len, DEVICE_RECOVER_RSP_T* r)
{
    if (!b || len < DEVICE_RECOVER_RSP_LEN) return -1;
    r->IpAddr = GetAddr(b);
    r->subAddr = GetBe16(b + 4);
    r->level = b[6];
    r->result = b[7];
    return 0;
}

// ---- the handlers ----

void DeviceManage_Process(const DeviceManageEnv* env, const UDP_MSG_TYPE& msg)
{
    // A command outside these four is ignored without trace or answer.
    switch (msg.cmd) {
    case DEVICE_CMD_SINGLE_LINKING: SingleLinking(env, msg); break;
    case DEVICE_CMD_MULTIPLE_LINKING: MultipleLinking(env, msg); break;
    case DEVICE_CMD_REBOOT: Reboot(env, msg); break;
    case DEVICE_CMD_RECOVER: Recover(env, msg); break;
    default: break;
    }
}

// Despite its name, this takes the request and sends the answer. These four entry points bind the
// handlers to the unit's own table; DeviceManage_Process lets the caller choose one.
void DeviceManageSingleLinkingRsp(const UDP_MSG_TYPE& msg) { SingleLinking(&DEVICE_MANAGE_UNIT_ENV, msg); }
void DeviceManageMultipleLinkingStart(const UDP_MSG_TYPE& msg) { MultipleLinking(&DEVICE_MANAGE_UNIT_ENV, msg); }
void DeviceManageReboot(const UDP_MSG_TYPE& msg) { Reboot(&DEVICE_MANAGE_UNIT_ENV, msg); }
void DeviceManageRecover(const UDP_MSG_TYPE& msg) { Recover(&DEVICE_MANAGE_UNIT_ENV, msg); }

void DeviceManageInit(void)
{
    {
        std::lock_guard<std::mutex> g(manage_run.lock);
        // A repeated call does not register the timer again. If OS_CreateTimer fails, the flag
        // stays false and the next call tries once more.
        if (!manage_run.registered)
            manage_run.registered =
                OS_CreateTimer(&manage_run.discoveryTimer, DiscoveryTimerProcess, DEVICE_DISCOVERY_TICKS) > 0;
    }
    // Runs on each call, after the block above has released the lock.
    DebugLedInit();
}

void DeviceManage_ResetForTest(void)
{
    std::lock_guard<std::mutex> g(manage_run.lock);
    // Clears only the flag; the timer is not removed here, and the next DeviceManageInit registers
    // it again.
    manage_run.registered = false;
}
