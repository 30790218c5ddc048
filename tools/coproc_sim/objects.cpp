// The co-processor's objects: what each one does with the messages the unit sends it.
// An object without a handler takes its messages (they are acknowledged and logged) and says
// nothing unless a script makes it answer. To give an object behaviour: write its handler (it
// checks the message length before it reads a field, updates Models, answers with
// sim.Answer(msg, payload, script.answer_delay_ms, script.bad_sum)), optionally a describe
// function for the log, and put both into its row below.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/obj_TableDispatch/obj_TableDispatch.h"
#include "app/task_io_server/io_server_msg.h"
#include "app/task_survey/device_linking.h"
#include "coproc_sim/coproc_sim.h"

namespace coproc_sim {

namespace {

// ---- object 116: camera control ----

constexpr size_t kCameraMsgLen = 9;  // head, dev, apply type, limit (u16 little-endian), source address

std::string Camera_Describe(const Received& m)
{
    if (m.bytes.size() < kCameraMsgLen) return "camera message too short";
    static const char* const kinds[] = {"on", "off", "link-request"};
    const uint8_t type = m.bytes[2];
    std::string s = "camera ";
    s += type < 3 ? kinds[type] : std::to_string(type);
    s += " dev=" + std::to_string(m.bytes[4]) + " apply=" + std::to_string(m.bytes[5]) +
         " limit=" + std::to_string(m.bytes[6] | m.bytes[7] << 8) + " source=" + std::to_string(m.bytes[8]);
    return s;
}

// answers {dev, rsp}: rsp is the script payload's first byte (0, done, without one)
void Camera_OnMessage(CoprocSim& sim, const Received& m, const ObjectScript& script, Models&)
{
    if (m.bytes.size() < kCameraMsgLen) return;
    const uint8_t rsp = script.payload.empty() ? 0 : script.payload[0];
    sim.Answer(m, {m.bytes[4], rsp}, script.answer_delay_ms, script.bad_sum);
}

// ---- object 118: LEDs ----

const char* const kLedModes[] = {"normal", "debug-start", "debug-going", "debug-end"};
const char* const kLedPatterns[] = {"off", "on", "fast-flashing", "normal-flashing", "short-irregular",
                                    "long-irregular"};
const char* const kLedNames[] = {"inuse", "net", "video", "power"};

constexpr size_t kLedMsgLen = 9;  // head, mode, pattern, mask, time (u16 little-endian)

std::string Led_Describe(const Received& m)
{
    if (m.bytes.size() < kLedMsgLen) return "LED message too short";
    const uint8_t mode = m.bytes[4], pattern = m.bytes[5], mask = m.bytes[6];
    const int time = m.bytes[7] | m.bytes[8] << 8;
    std::string leds;
    for (int i = 0; i < 4; i++)
        if (mask & (1 << i)) leds += (leds.empty() ? "" : "+") + std::string(kLedNames[i]);
    if (leds.empty()) leds = "none";
    std::string s = "LED mode=";
    s += mode < 4 ? kLedModes[mode] : std::to_string(mode);
    s += " pattern=";
    s += pattern < 6 ? kLedPatterns[pattern] : std::to_string(pattern);
    s += " leds=" + leds + " time=" + std::to_string(time);
    return s;
}

void Led_OnMessage(CoprocSim&, const Received& m, const ObjectScript&, Models& models)
{
    if (m.bytes.size() < kLedMsgLen) return;  // a short command changes nothing
    const uint8_t mask = m.bytes[6];
    for (int i = 0; i < 4; i++) {
        if (!(mask & (1 << i))) continue;
        LedState& led = models.leds[i];
        led.mode = m.bytes[4];
        led.pattern = m.bytes[5];
        led.time = m.bytes[7] | m.bytes[8] << 8;
        led.updates++;
    }
}

// ---- object 10 (main): the linking checks ----
// A check (10 bytes: head, length i32, logic address u16 LE) of type 105 is answered with
// 105 | 0x80: the address and 1 when the device answers, 0 when it does not. A list check
// (104) gets its result as a message of its own to the control task: {10, 10, 104, 0,
// address LE, state}. A silent device gets neither.

std::string Linking_Describe(const Received& m)
{
    if (m.head.msg_type == DEVICE_LINKING_LIST_CHECK && m.bytes.size() == 7)
        return "list linking result of logic address " + std::to_string(m.bytes[4] | m.bytes[5] << 8) +
               (m.bytes[6] == 1 ? ": answered" : ": no answer");
    if (m.bytes.size() < size_t(DEVICE_LINKING_MSG_LEN)) return "linking check too short";
    return std::string(m.head.msg_type == DEVICE_LINKING_LIST_CHECK ? "list " : "") +
           "linking check of logic address " + std::to_string(m.bytes[8] | m.bytes[9] << 8);
}

void Linking_OnMessage(CoprocSim& sim, const Received& m, const ObjectScript& script, Models& models)
{
    if (m.bytes.size() < size_t(DEVICE_LINKING_MSG_LEN)) return;
    const uint16_t addr = uint16_t(m.bytes[8] | m.bytes[9] << 8);
    const bool list = m.head.msg_type == DEVICE_LINKING_LIST_CHECK;
    (list ? models.linking.list_checked : models.linking.checked).push_back(addr);
    const std::vector<uint16_t>& quiet = models.linking.silent;
    if (std::find(quiet.begin(), quiet.end(), addr) != quiet.end()) return;
    const std::vector<uint16_t>& on = models.linking.answering;
    const uint8_t result = std::find(on.begin(), on.end(), addr) != on.end() ? 1 : 0;
    auto d = models.linking.delay_ms.find(addr);
    const int delay = d != models.linking.delay_ms.end() ? d->second : script.answer_delay_ms;
    if (list)
        sim.SendLater({m.head.msg_source_id, m.head.msg_target_id, DEVICE_LINKING_RESULT_MSG, 0,
                       uint8_t(addr), uint8_t(addr >> 8), result},
                      delay);
    else
        sim.Answer(m, {uint8_t(addr), uint8_t(addr >> 8), result}, delay, script.bad_sum);
}

// ---- object 111: call server ----
// Takes call-server messages (26 bytes and ext_len extra bytes) and the call tasks' 26-byte
// business answers (type with bit 7); answers the unlink (18) with the request's bytes 4-25,
// ext_len 1 and the unlink result as its extra byte.

const char* const kCallServerMsgNames[] = {
    "YqStartCall", "IpStartCall", "JovForceStartCall", "InviteOk", "InviteFail", "TargetOffhook",
    "TargetCancel", "SourceCancel", "YqStateNoticeAckOk", "YqStateNoticeAckFail", "IpStateNoticeAckOk",
    "IpStateNoticeAckFail", "YqCallerQuit", "IpCallerQuit", "YqBeCalledQuit", "IpBeCalledQuit", "GetCallLink",
    "GetMonLink", "Unlink", "UnitLinkClear", "TargetUnlockReq", "21", "SipTestCall", "23", "SourceRedialReq",
    "TransferReq"};

std::string AddrText(const Global_Addr_Stru& a)
{
    char s[64];
    snprintf(s, sizeof s, "{gw %u, ip %u.%u.%u.%u, rt %u, code %u}", a.gatewayid, uint32_t(a.ip) & 0xFF,
             uint32_t(a.ip) >> 8 & 0xFF, uint32_t(a.ip) >> 16 & 0xFF, uint32_t(a.ip) >> 24, a.rt, a.code);
    return s;
}

std::string CallServer_Describe(const Received& m)
{
    if (m.head.msg_type & VDP_REPLY_BIT) {
        CALLER_STRUCT a;
        if (CallMsg_Unpack(m.bytes.data(), int(m.bytes.size()), &a) != 0) return "call answer too short";
        return "call answer from task " + std::to_string(m.head.msg_source_id) + " to type " +
               std::to_string(m.head.msg_type & 0x7F) + ", result " + std::to_string(a.ext_buf[0]);
    }
    CALLSERVER_STRU c;
    if (CallServerMsg_Unpack(m.bytes.data(), int(m.bytes.size()), &c) != 0) return "call-server message too short";
    const uint8_t t = c.msg_head.msg_type;
    std::string s = "call server ";
    s += t < sizeof kCallServerMsgNames / sizeof kCallServerMsgNames[0] ? kCallServerMsgNames[t] : std::to_string(t);
    s += " yq " + std::to_string(c.yqcall_type) + " ip " + std::to_string(c.ipcall_type);
    s += " s " + AddrText(c.s_addr) + " t " + AddrText(c.t_addr) + " ext " + std::to_string(c.ext_len);
    return s;
}

void CallServer_OnMessage(CoprocSim& sim, const Received& m, const ObjectScript& script, Models& models)
{
    if (m.head.msg_type & VDP_REPLY_BIT) {
        CALLER_STRUCT a;
        if (m.bytes.size() < size_t(CALL_BUSINESS_RSP_LEN) ||
            CallMsg_Unpack(m.bytes.data(), int(m.bytes.size()), &a) != 0)
            return;
        a.ext_buf[0] = m.bytes[25];  // the answer's result
        models.call_server.answers.push_back(a);
        return;
    }
    CALLSERVER_STRU c;
    if (CallServerMsg_Unpack(m.bytes.data(), int(m.bytes.size()), &c) != 0) return;
    models.call_server.messages.push_back(c);
    if (c.msg_head.msg_type != CallServer_Msg_Unlink || models.call_server.unlink_result < 0) return;
    // bytes 4-25 of the request, then its extra byte
    std::vector<uint8_t> payload(CALLSERVER_FIXED_LEN + 1 - 4, 0);
    std::copy(m.bytes.begin() + 4, m.bytes.begin() + 22, payload.begin());
    payload[18] = 1;  // ext_len 1 (bytes 22-25 of the answer)
    payload[22] = uint8_t(models.call_server.unlink_result);
    sim.Answer(m, payload, script.answer_delay_ms, script.bad_sum);
}

// ---- object 10 (main): remote-debug lines ----

constexpr uint8_t kRemoteDebugType = 115;
constexpr size_t kRemoteDebugHead = 5;  // head and the line's length

// the line's text: n bytes after its length, never past the message
bool RemoteDebugText(const Received& m, std::string* text)
{
    if (m.head.msg_type != kRemoteDebugType || m.bytes.size() < kRemoteDebugHead) return false;
    const size_t n = std::min<size_t>(m.bytes[4], m.bytes.size() - kRemoteDebugHead);
    text->assign(m.bytes.begin() + kRemoteDebugHead, m.bytes.begin() + long(kRemoteDebugHead + n));
    return true;
}

std::string RemoteDebug_Describe(const Received& m)
{
    std::string text;
    if (m.head.msg_type == kRemoteDebugType && !RemoteDebugText(m, &text)) return "remote-debug line too short";
    if (m.head.msg_type != kRemoteDebugType) return "";
    return "remote-debug \"" + text + "\"";
}

void RemoteDebug_OnMessage(const Received& m, Models& models)
{
    std::string text;
    if (RemoteDebugText(m, &text)) models.remote_debug_lines.push_back(text);
}

// ---- object 10: the unit's log items (type 102) ----

constexpr uint8_t kLogItemType = 102;
constexpr size_t kLogItemLen = 75;  // head, source 6, text 64, a closing 0
constexpr size_t kLogSourceLen = 6;
constexpr size_t kLogTextLen = 64;

std::string CutAtNul(const uint8_t* p, size_t n)
{
    size_t k = 0;
    while (k < n && p[k] != 0) k++;
    return std::string(reinterpret_cast<const char*>(p), k);
}

std::string LogItem_Describe(const Received& m)
{
    if (m.bytes.size() < kLogItemLen) return "log item too short";
    return "log item " + CutAtNul(m.bytes.data() + 4, kLogSourceLen) + ": \"" +
           CutAtNul(m.bytes.data() + 4 + kLogSourceLen, kLogTextLen) + "\"";
}

void LogItem_OnMessage(const Received& m, Models& models)
{
    LogItem item;
    item.length = m.bytes.size();
    // a short item is kept with what came, so a test sees it was short
    if (m.bytes.size() >= 4 + kLogSourceLen) item.source = CutAtNul(m.bytes.data() + 4, kLogSourceLen);
    if (m.bytes.size() >= 4 + kLogSourceLen + kLogTextLen)
        item.text = CutAtNul(m.bytes.data() + 4 + kLogSourceLen, kLogTextLen);
    models.log_items.push_back(item);
}

// ---- object 110 (remote debug): answers of the unit's debug task ----

constexpr uint8_t kDebugAnswerType = 0x81;
constexpr size_t kDebugAnswerLen = 6;  // head, cmd, state

std::string Debug_Describe(const Received& m)
{
    if (m.head.msg_type != kDebugAnswerType) return "";
    if (m.bytes.size() < kDebugAnswerLen) return "debug answer too short";
    return "debug answer cmd=" + std::to_string(m.bytes[4]) + " state=" + std::to_string(m.bytes[5]);
}

void Debug_OnMessage(CoprocSim&, const Received& m, const ObjectScript&, Models& models)
{
    if (m.head.msg_type != kDebugAnswerType || m.bytes.size() < kDebugAnswerLen) return;
    models.debug_answers.push_back(DebugAnswer{.cmd = m.bytes[4], .state = m.bytes[5]});
}

// ---- object 10 (main): firmware update (type 108) ----
// The fields are read here byte by byte, apart from the unit's packing code, so that the
// simulator judges what the unit sends: sub-type 0 boot loader, 1 section {num u16, len u16,
// 128 data bytes}, 2 checksum {len u32, sum u32}, 3 application start; little-endian.

constexpr uint8_t kFwType = 108;
constexpr size_t kFwSectionMsgLen = 136;
constexpr size_t kFwSectionData = 128;
constexpr size_t kFwChecksumMsgLen = 12;

uint32_t Le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

std::string Firmware_Describe(const Received& m)
{
    switch (m.head.msg_sub_type) {
    case 0: return "firmware: boot loader";
    case 1:
        if (m.bytes.size() < 8) return "firmware section too short";
        return "firmware section " + std::to_string(m.bytes[4] | m.bytes[5] << 8) + ", " +
               std::to_string(m.bytes[6] | m.bytes[7] << 8) + " bytes";
    case 2: {
        if (m.bytes.size() < kFwChecksumMsgLen) return "firmware checksum too short";
        char s[64];
        snprintf(s, sizeof s, "firmware checksum: %u bytes, sum %08x", Le32(m.bytes, 4), Le32(m.bytes, 8));
        return s;
    }
    case 3: return "firmware: start the application";
    default: return "firmware step " + std::to_string(m.head.msg_sub_type);
    }
}

// the next scripted action for this arrival (Accept once the script is used up)
FwAction NextAction(std::vector<FwAction>* actions)
{
    if (!actions || actions->empty()) return FwAction::Accept;
    FwAction a = actions->front();
    actions->erase(actions->begin());
    return a;
}

// answers per action; false when the data must not be taken
bool FwScripted(CoprocSim& sim, const Received& m, const ObjectScript& script, FwAction a, int* result)
{
    switch (a) {
    case FwAction::Accept: return true;
    case FwAction::Refuse:
        *result = 1;
        sim.Answer(m, {1}, script.answer_delay_ms, script.bad_sum);
        return false;
    case FwAction::Silent: return false;
    case FwAction::Short: sim.Answer(m, {}, script.answer_delay_ms, script.bad_sum); return false;
    }
    return false;
}

void Firmware_Section(CoprocSim& sim, const Received& m, const ObjectScript& script, FirmwareState& fw)
{
    FwSection rec;
    rec.source = m.head.msg_source_id;
    if (m.bytes.size() >= 8) {
        rec.num = uint16_t(m.bytes[4] | m.bytes[5] << 8);
        rec.len = uint16_t(m.bytes[6] | m.bytes[7] << 8);
    }
    auto it = fw.script.sections.find(rec.num);
    if (FwScripted(sim, m, script, NextAction(it == fw.script.sections.end() ? nullptr : &it->second), &rec.result)) {
        const size_t next = fw.image.size() / kFwSectionData + (fw.image.size() % kFwSectionData ? 1 : 0);
        const bool after_short = fw.image.size() % kFwSectionData != 0;
        const bool shape_ok = m.bytes.size() == kFwSectionMsgLen && rec.len > 0 && rec.len <= kFwSectionData &&
                              rec.len % 4 == 0;
        rec.result = 1;
        if (fw.boot_mode && shape_ok) {
            const auto data = m.bytes.begin() + 8;
            if (rec.num == next && !after_short) {
                fw.image.insert(fw.image.end(), data, data + rec.len);
                rec.result = 0;
            } else if (next > 0 && rec.num == next - 1) {  // a resend after a lost answer
                fw.image.resize((next - 1) * kFwSectionData);
                fw.image.insert(fw.image.end(), data, data + rec.len);
                rec.result = 0;
            }
        }
        sim.Answer(m, {uint8_t(rec.result)}, script.answer_delay_ms, script.bad_sum);
    }
    fw.sections.push_back(rec);
}

void Firmware_Checksum(CoprocSim& sim, const Received& m, const ObjectScript& script, FirmwareState& fw)
{
    fw.checksums++;
    int result = 1;
    if (!FwScripted(sim, m, script, NextAction(&fw.script.checksum), &result)) return;
    fw.checksum_ok = false;
    if (fw.boot_mode && m.bytes.size() >= kFwChecksumMsgLen) {
        fw.checksum_len = Le32(m.bytes, 4);
        fw.checksum_sum = Le32(m.bytes, 8);
        uint32_t sum = 0;
        for (size_t i = 0; i + 4 <= fw.image.size(); i += 4) sum += Le32(fw.image, i);
        fw.checksum_ok = fw.image.size() % 4 == 0 && fw.checksum_len == fw.image.size() && fw.checksum_sum == sum;
    }
    sim.Answer(m, {uint8_t(fw.checksum_ok ? 0 : 1)}, script.answer_delay_ms, script.bad_sum);
}

void Firmware_OnMessage(CoprocSim& sim, const Received& m, const ObjectScript& script, Models& models)
{
    FirmwareState& fw = models.firmware;
    switch (m.head.msg_sub_type) {
    case 0:
        fw.boot_requests++;
        fw.boot_mode = true;
        fw.image.clear();
        fw.checksum_ok = false;
        break;
    case 1: Firmware_Section(sim, m, script, fw); break;
    case 2: Firmware_Checksum(sim, m, script, fw); break;
    case 3:
        fw.app_starts++;
        if (fw.boot_mode && fw.checksum_ok) fw.installed = fw.image;
        fw.boot_mode = false;
        break;
    default: break;
    }
}

// ---- object 10 (main): by message type ----

constexpr uint8_t kClockType = 120;  // the real-time clock; sub-type 5 reads it
constexpr uint8_t kClockRead = 5;

// the menu's notices: closed, and an indoor monitor asked for password input
constexpr uint8_t kMenuClosed = 122, kMenuImInput = 124;
// the SIP auto-test runs (1) or not (0)
constexpr uint8_t kSipTestState = 60;

std::string Main_Describe(const Received& m)
{
    if (m.head.msg_type == DEVICE_LINKING_SYNC_CHECK || m.head.msg_type == DEVICE_LINKING_LIST_CHECK)
        return Linking_Describe(m);
    if (m.head.msg_type == kFwType) return Firmware_Describe(m);
    if (m.head.msg_type == 113 && m.bytes.size() >= 7)
        return "unlock door station " + std::to_string(m.bytes[4]) + " lock " + std::to_string(m.bytes[5]);
    if (m.head.msg_type == kSipTestState)
        return m.bytes.size() > 4 ? std::string("SIP test ") + (m.bytes[4] ? "running" : "off") : "SIP test: no state";
    if (m.head.msg_type == kLogItemType) return LogItem_Describe(m);
    if (m.head.msg_type == kMenuClosed || m.head.msg_type == kMenuImInput)
        return std::string(m.head.msg_type == kMenuClosed ? "menu closed" : "password input") + " address " +
               (m.bytes.size() > 4 ? std::to_string(m.bytes[4]) : std::string("?"));
    return RemoteDebug_Describe(m);
}

uint8_t Bcd(int v) { return uint8_t(((v / 10) % 10) << 4 | (v % 10)); }

}  // namespace

std::vector<uint8_t> Clock_Fields(const ClockState& c)
{
    const time_t now = time(nullptr) + time_t(c.offset_s);
    struct tm t{};
    localtime_r(&now, &t);
    const uint8_t year = c.year_byte >= 0 ? uint8_t(c.year_byte) : Bcd(t.tm_year + 1900 - 2000);
    return {Bcd(t.tm_wday), Bcd(t.tm_mon + 1), Bcd(t.tm_mday), year, Bcd(t.tm_hour), Bcd(t.tm_min), Bcd(t.tm_sec), 0};
}

namespace {

constexpr uint8_t kIdleUnlockType = 113;  // {10, task, 113, 0, door station, lock, 0}

void Main_OnMessage(CoprocSim& sim, const Received& m, const ObjectScript& script, Models& models)
{
    if (m.head.msg_type == kIdleUnlockType && m.bytes.size() >= 7) {
        models.call_server.idle_unlocks++;
        if (models.call_server.idle_unlock_result >= 0)
            sim.Answer(m, {m.bytes[4], m.bytes[5], uint8_t(models.call_server.idle_unlock_result)},
                       script.answer_delay_ms, script.bad_sum);
    } else if (m.head.msg_type == kClockType && m.head.msg_sub_type == kClockRead) {
        models.clock.reads++;
        sim.Answer(m, Clock_Fields(models.clock), script.answer_delay_ms, script.bad_sum);
    } else if (m.head.msg_type == DEVICE_LINKING_SYNC_CHECK || m.head.msg_type == DEVICE_LINKING_LIST_CHECK)
        Linking_OnMessage(sim, m, script, models);
    else if (m.head.msg_type == kFwType)
        Firmware_OnMessage(sim, m, script, models);
    else if (m.head.msg_type == kLogItemType)
        LogItem_OnMessage(m, models);
    else
        RemoteDebug_OnMessage(m, models);
}

// ---- object 100: network ----

constexpr uint8_t kNetChipId = 60;  // answered with the 6-byte chip id
constexpr uint8_t kNetStart = 80;   // the unit's start notice, answered without data
constexpr uint8_t kNetRestart = 81; // the unit asks to be restarted, answered without data

std::string Net_Describe(const Received& m)
{
    if (m.bytes.size() < 4) return "";
    switch (m.bytes[2]) {
    case kNetChipId: return "network: chip id request";
    case kNetStart: return "network: start request";
    default: return "";
    }
}

void Net_OnMessage(CoprocSim& sim, const Received& m, const ObjectScript& script, Models& models)
{
    if (m.bytes.size() < 4) return;
    NetworkState& net = models.network;
    if (m.bytes[2] == kNetChipId) {
        net.chip_id_requests++;
        sim.Answer(m, std::vector<uint8_t>(net.chip_id, net.chip_id + 6), script.answer_delay_ms, script.bad_sum);
    } else if (m.bytes[2] == kNetStart || m.bytes[2] == kNetRestart) {
        (m.bytes[2] == kNetStart ? net.start_requests : net.restart_requests)++;
        sim.Answer(m, {}, script.answer_delay_ms, script.bad_sum);
    }
}

// ---- object 101: properties of the devices on the bus ----
// A request is an IoRemote_S (type 17 read, 19 write) naming a device, a property, a first
// element and a length; the answer is the same layout with type | 0x80. Element 0 of a value
// is its length and elements 1.. its bytes; a short value (start 0, more than one byte) is
// read and written from its first byte.

std::string Property_Describe(const Received& m)
{
    IoRemote_S r;
    if (IoRemote_Unpack(m.bytes.data(), int(m.bytes.size()), &r) != 0) return "property message too short";
    const bool write = m.head.msg_type == IO_MSG_BUS_WRITE_PIECE;
    if (!write && m.head.msg_type != IO_MSG_BUS_READ_PIECE) return "";
    char s[96];
    snprintf(s, sizeof s, "property %s device 0x%04x property %d from %d, %d bytes", write ? "write" : "read", r.addr,
             r.msg_dat.property_id, r.msg_dat.startIndex, r.msg_dat.len);
    return s;
}

void Property_OnMessage(CoprocSim& sim, const Received& m, const ObjectScript&, Models& models)
{
    const bool write = m.head.msg_type == IO_MSG_BUS_WRITE_PIECE;
    if (!write && m.head.msg_type != IO_MSG_BUS_READ_PIECE) return;
    IoRemote_S r;
    int came = 0;
    if (IoRemote_Unpack(m.bytes.data(), int(m.bytes.size()), &r, &came) != 0) return;
    IoServer_STRUCT& d = r.msg_dat;
    auto it = models.bus_properties.find(uint32_t(r.addr) << 16 | d.property_id);
    const int start = d.startIndex, len = std::min<int>(d.len, IO_VALUE_MAX);
    if (it == models.bus_properties.end()) {
        d.result = 1;  // no such device or property
        d.len = 0;
    } else if (write) {
        std::vector<uint8_t>& v = it->second;
        if (start == 0 && len == 1) {
            v.resize(d.ptr_data[0]);
        } else {
            const int at = start == 0 ? 0 : start - 1;
            const int n = std::min(len, came);
            if (int(v.size()) < at + n) v.resize(size_t(at + n));
            std::copy(d.ptr_data, d.ptr_data + n, v.begin() + at);
        }
        d.result = 0;
    } else {
        const std::vector<uint8_t>& v = it->second;
        std::vector<uint8_t> out;
        if (start == 0 && len == 1) {
            out.push_back(uint8_t(v.size()));
        } else {
            const int at = start == 0 ? 0 : start - 1;
            for (int i = at; i < at + len && i < int(v.size()); i++) out.push_back(v[size_t(i)]);
        }
        memset(d.ptr_data, 0, sizeof d.ptr_data);
        std::copy(out.begin(), out.end(), d.ptr_data);
        d.len = uint8_t(out.size());
        d.result = 0;
    }
    uint8_t msg[IO_REMOTE_MAX_LEN];
    const int n = IoRemote_Pack(r, msg, sizeof msg);
    sim.Answer(m, std::vector<uint8_t>(msg + VDP_MSG_HEAD_LEN, msg + n));
}

// ---- object 117: tables ----
// Takes one 72-byte row per push into the list its option names and answers each with
// {option | 0x80, result}: 0 unless a rule of the model says otherwise; a rule of -1 gives no
// answer. A short push, an unknown option or a door station above 3 is refused (result 1).

enum class TableAct { Add, Del, Clear, Start, End };

struct TableOptionRow {
    uint8_t option;
    const char* name;
    TableAct act;
    const char* list;  // list name; unicast lists add the door station's number
    bool unicast;
    bool ucs2;         // the name field holds UCS-2
};

const TableOptionRow kTableOptions[] = {
    {.option = 0, .name = "AddCdsItemUnicast", .act = TableAct::Add, .list = "cds", .unicast = true, .ucs2 = true},
    {.option = 1, .name = "AddCdsItemBoardcast", .act = TableAct::Add, .list = "cds", .unicast = false, .ucs2 = true},
    {.option = 2, .name = "AddDsItemUnicast", .act = TableAct::Add, .list = "ds", .unicast = true, .ucs2 = true},
    {.option = 3, .name = "AddDsItemBoardcast", .act = TableAct::Add, .list = "ds", .unicast = false, .ucs2 = true},
    {.option = 4, .name = "AddImItemUnicast", .act = TableAct::Add, .list = "im", .unicast = true, .ucs2 = false},
    {.option = 5, .name = "AddImItemBoardcast", .act = TableAct::Add, .list = "im", .unicast = false, .ucs2 = false},
    {.option = 6, .name = "AddImGlMapItem", .act = TableAct::Add, .list = "glmap", .unicast = false, .ucs2 = false},
    {.option = 7, .name = "DelCdsItemUnicast", .act = TableAct::Del, .list = "cds", .unicast = true, .ucs2 = true},
    {.option = 8, .name = "DelCdsItemBoardcast", .act = TableAct::Del, .list = "cds", .unicast = false, .ucs2 = true},
    {.option = 9, .name = "DelDsItemUnicast", .act = TableAct::Del, .list = "ds", .unicast = true, .ucs2 = true},
    {.option = 10, .name = "DelDsItemBoardcast", .act = TableAct::Del, .list = "ds", .unicast = false, .ucs2 = true},
    {.option = 11, .name = "DelImItemUnicast", .act = TableAct::Del, .list = "im", .unicast = true, .ucs2 = false},
    {.option = 12, .name = "DelImItemBoardcast", .act = TableAct::Del, .list = "im", .unicast = false, .ucs2 = false},
    {.option = 13, .name = "DelImGlMapItem", .act = TableAct::Del, .list = "glmap", .unicast = false, .ucs2 = false},
    {.option = 14, .name = "ClearCdsItemUnicast", .act = TableAct::Clear, .list = "cds", .unicast = true, .ucs2 = true},
    {.option = 15, .name = "ClearCdsItemBoardcast", .act = TableAct::Clear, .list = "cds", .unicast = false, .ucs2 = true},
    {.option = 16, .name = "ClearDsItemUnicast", .act = TableAct::Clear, .list = "ds", .unicast = true, .ucs2 = true},
    {.option = 17, .name = "ClearDsItemBoardcast", .act = TableAct::Clear, .list = "ds", .unicast = false, .ucs2 = true},
    {.option = 18, .name = "ClearImItemUnicast", .act = TableAct::Clear, .list = "im", .unicast = true, .ucs2 = false},
    {.option = 19, .name = "ClearImItemBoardcast", .act = TableAct::Clear, .list = "im", .unicast = false, .ucs2 = false},
    {.option = 20, .name = "ClearImGlMapItem", .act = TableAct::Clear, .list = "glmap", .unicast = false, .ucs2 = false},
    {.option = 21, .name = "StartImItemUnicast", .act = TableAct::Start, .list = "im", .unicast = true, .ucs2 = false},
    {.option = 22, .name = "StartImItemBoardcast", .act = TableAct::Start, .list = "im", .unicast = false, .ucs2 = false},
    {.option = 23, .name = "EndImItemUnicast", .act = TableAct::End, .list = "im", .unicast = true, .ucs2 = false},
    {.option = 24, .name = "EndImItemBoardcast", .act = TableAct::End, .list = "im", .unicast = false, .ucs2 = false},
    {.option = 25, .name = "AddVresMapItem", .act = TableAct::Add, .list = "vres", .unicast = false, .ucs2 = false},
    {.option = 26, .name = "DelVresMapItem", .act = TableAct::Del, .list = "vres", .unicast = false, .ucs2 = false},
    {.option = 27, .name = "ClearVresMapItem", .act = TableAct::Clear, .list = "vres", .unicast = false, .ucs2 = false},
};

const TableOptionRow* FindTableOption(uint8_t option)
{
    for (const TableOptionRow& row : kTableOptions)
        if (row.option == option) return &row;
    return nullptr;
}

// UCS-2 (high byte first) up to a zero character, as UTF-8
std::string Ucs2ToUtf8(const uint8_t* b, size_t n)
{
    std::string s;
    for (size_t i = 0; i + 1 < n; i += 2) {
        const unsigned c = unsigned(b[i]) << 8 | b[i + 1];
        if (c == 0) break;
        if (c < 0x80) {
            s += char(c);
        } else if (c < 0x800) {
            s += char(0xC0 | c >> 6);
            s += char(0x80 | (c & 0x3F));
        } else {
            s += char(0xE0 | c >> 12);
            s += char(0x80 | (c >> 6 & 0x3F));
            s += char(0x80 | (c & 0x3F));
        }
    }
    return s;
}

std::string TextUpToNul(const uint8_t* b, size_t n)
{
    size_t k = 0;
    while (k < n && b[k]) k++;
    return std::string(reinterpret_cast<const char*>(b), k);
}

std::string Tables_Describe(const Received& m)
{
    if (m.head.msg_type & VDP_REPLY_BIT) return "";
    const TableOptionRow* row = FindTableOption(m.head.msg_type);
    TableDispatchMsg_Stru t;
    if (TableDispatchMsg_Unpack(m.bytes.data(), int(m.bytes.size()), &t) != 0) return "table push too short";
    std::string s = "table ";
    s += row ? row->name : "option " + std::to_string(m.head.msg_type);
    s += " target " + std::to_string(t.dispatch_target) + " ip " + std::to_string(t.ip_addr) + " addr " +
         std::to_string(t.device_addr);
    const std::string input = TextUpToNul(t.input, sizeof t.input);
    if (!input.empty()) s += " input \"" + input + "\"";
    const std::string name = row && row->ucs2 ? Ucs2ToUtf8(t.name, sizeof t.name) : TextUpToNul(t.name, sizeof t.name);
    if (!name.empty()) s += " name \"" + name + "\"";
    return s;
}

void Tables_OnMessage(CoprocSim& sim, const Received& m, const ObjectScript& script, Models& models)
{
    if (m.head.msg_type & VDP_REPLY_BIT) return;
    TablesState& tables = models.tables;
    const int number = int(tables.pushes.size());
    TableRow r;
    r.option = m.head.msg_type;
    r.bytes = m.bytes;
    TableDispatchMsg_Stru t;
    const bool whole = TableDispatchMsg_Unpack(m.bytes.data(), int(m.bytes.size()), &t) == 0;
    const TableOptionRow* row = FindTableOption(r.option);
    if (whole) {
        r.target = t.dispatch_target;
        r.ip = t.ip_addr;
        r.addr = t.device_addr;
        r.input = TextUpToNul(t.input, sizeof t.input);
        r.name.assign(t.name, t.name + sizeof t.name);
        r.name_text = row && row->ucs2 ? Ucs2ToUtf8(t.name, sizeof t.name) : TextUpToNul(t.name, sizeof t.name);
    }
    tables.pushes.push_back(r);

    int result = 0;
    if (auto it = tables.answer_by_push.find(number); it != tables.answer_by_push.end())
        result = it->second;
    else if (auto o = tables.answer_by_option.find(r.option); o != tables.answer_by_option.end())
        result = o->second;
    if (result < 0) return;  // scripted silence
    if (!whole || !row || (row->unicast && r.target > 3)) result = 1;
    if (result == 0) {
        TableList& list = tables.lists[std::string(row->list) + (row->unicast ? std::to_string(r.target) : "")];
        switch (row->act) {
        case TableAct::Add:
            list.rows.push_back(r);
            break;
        case TableAct::Del:
            list.rows.erase(std::remove_if(list.rows.begin(), list.rows.end(),
                                           [&](const TableRow& x) { return x.addr == r.addr; }),
                            list.rows.end());
            break;
        case TableAct::Clear:
        case TableAct::Start:
            list.rows.clear();
            list.clears++;
            list.open = row->act == TableAct::Start;
            break;
        case TableAct::End:
            list.ends++;
            list.open = false;
            break;
        }
    }
    sim.Answer(m, {uint8_t(result)}, script.answer_delay_ms, script.bad_sum);
}

// ---- object 119: monitor ----

// what the unit's task 119 sends it: answers {.., type | 0x80, sub, result}, the state report
// {119, 119, 18, 0, state} and the 15-byte notices (byte 6 the resource)
std::string Monitor_Describe(const Received& m)
{
    const std::vector<uint8_t>& b = m.bytes;
    if (b.size() < 4) return "monitor message too short";
    if (b.size() == 5 && b[2] == 18) return "monitor state " + std::to_string(b[4]);
    if (b.size() == 5 && (b[2] & 0x80))
        return "monitor answer " + std::to_string(b[2] & 0x7F) + " result " + std::to_string(b[4]);
    if (b.size() == 15) return "monitor notice " + std::to_string(b[2]) + " resource " + std::to_string(b[6]);
    return "monitor message " + std::to_string(b[2]);
}

// Every object of the co-processor, by id.
const ObjectRow kObjects[] = {
    {.id = 10, .name = "main", .on_message = Main_OnMessage, .describe = Main_Describe},
    {.id = 100, .name = "network", .on_message = Net_OnMessage, .describe = Net_Describe},
    {.id = 101, .name = "property-server", .on_message = Property_OnMessage, .describe = Property_Describe},
    {.id = 110, .name = "remote-debug", .on_message = Debug_OnMessage, .describe = Debug_Describe},
    {.id = 111, .name = "call-server", .on_message = CallServer_OnMessage, .describe = CallServer_Describe},
    {.id = 116, .name = "camera-control", .on_message = Camera_OnMessage, .describe = Camera_Describe},
    {.id = 117, .name = "tables", .on_message = Tables_OnMessage, .describe = Tables_Describe},
    {.id = 118, .name = "LEDs", .on_message = Led_OnMessage, .describe = Led_Describe},
    {.id = 119, .name = "monitor", .on_message = nullptr, .describe = Monitor_Describe},
    {.id = 121, .name = "memo", .on_message = nullptr, .describe = Memo_Describe},
};

}  // namespace

const ObjectRow* FindObject(uint8_t id)
{
    for (const ObjectRow& row : kObjects)
        if (row.id == id) return &row;
    return nullptr;
}

}  // namespace coproc_sim
