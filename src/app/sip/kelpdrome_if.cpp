/*
 * Exchanges small binary packages with the agent at the other end of a unix socket. The command
 * functions build a type, a value and data bytes and leave through send_one_package, which packs
 * them and hands them to the link or counts a drop. Received bytes go through
 * kelpdrome_server_socket_recv_data into the framer, which calls OnPackage for each whole package;
 * its handlers set the registration state, message the call server or call the handoff table.
 * KelpdromeIf_Run holds the state shared by both directions, and init_kelpdrome_if_service has to
 * bring up the socket before commands can leave.
 */
#include "app/sip/kelpdrome_if.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "app/byte_order.h"
#include "app/obj_Call_Business/caller_state_machine.h"
#include "app/sip/sip_account.h"
#include "app/sip/task_DivertCaller.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_net_manage/heartbeat_service.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "app/trace.h"
#include "os/os_q.h"

// The owners of these steps fill their members here.
const KelpdromeHandoffs KELPDROME_HANDOFFS = {
    .repair = SipAccount_PostRepair,
    .register_local = [] { Register_LocalSipAccount(); },
    .heart_ack = Recv_KelpdromeHeartAck,
    .net_link_up = Get_NetLinkStatus,
    .sip_link_status = Get_SipLinkStatus,
    .divert_state = Get_DivertCaller_State,
    .divert_log_index = Get_Divert_LogIndex,
    .divert_video_answered = Set_Divert_Video_Flag,
};

namespace {

// Plain fields in the receive group have no lock, so only the receive callback may touch them
// while the socket runs. What other threads may use is atomic or sits behind reg_lock.
struct KelpdromeIf_Run_Stru {
    unix_socket_t socket;

    // the receive thread's own: the framer and the connection it framed for, the DTMF entry
    // and the heartbeat answers counted towards a new registration
    KelpdromeFramer framer{};
    uint32_t framer_gen = 0;
    // Not zero-terminated: only the first dtmf_count characters count, and older keys may remain
    // behind them.
    char dtmf_buf[KELPDROME_DTMF_DIGITS] = {};
    int dtmf_count = 0;
    int64_t dtmf_last_s = 0;
    int rereg_count = 0;
    std::atomic<int64_t (*)(void)> now_s{nullptr};

    // registration state and error code, written and read together
    std::mutex reg_lock;
    int SipReg_State = 0;
    int SipReg_ErrCode = 0;

    std::atomic<int> kelpdrome_vout_enable{1};

    // Never null, because the setter for tests turns null into the default table; Handoffs() can
    // therefore dereference it unchecked. Single members of a table may be null and are tested
    // before each call.
    std::atomic<const KelpdromeHandoffs*> handoffs{&KELPDROME_HANDOFFS};

    std::atomic<uint64_t> commands_sent{0}, commands_dropped{0}, notifications{0}, short_dropped{0}, bytes_skipped{0};
    // noise on the socket: the drop traces a stream of it may repeat, burst-limited
    TraceBurst skipped_trace, short_trace, ignored_trace;
};
KelpdromeIf_Run_Stru KelpdromeIf_Run;

// Blocks the calling thread. Used on the receive thread, it would also hold up the notifications
// behind it.
void Pause(int ms) { usleep(useconds_t(ms) * 1000); }

// Returns -1 so that a refusing path can count and return in one statement.
int Dropped()
{
    KelpdromeIf_Run.commands_dropped++;
    return -1;
}

// the text in a zero-filled 25-byte field; a longer text is cut and keeps no zero
int SendField(uint8_t type, const std::string& text)
{
    // The whole field is sent whatever the text length, so "quit" travels as four letters followed
    // by zeros.
    uint8_t field[KELPDROME_FIELD_LEN] = {};
    memcpy(field, text.data(), text.size() < sizeof field ? text.size() : sizeof field);
    return send_one_package(type, 0, field, sizeof field);
}

// Callers keep the reference for both the null test and the call, so a table swapped in between
// cannot separate the two.
const KelpdromeHandoffs& Handoffs() { return *KelpdromeIf_Run.handoffs.load(); }

int DivertLogIndex()
{
    const KelpdromeHandoffs& h = Handoffs();
    return h.divert_log_index ? h.divert_log_index() : 0;
}

// Without a divert_state step the state reads as waiting, which makes OnDtmf discard every key.
int DivertState()
{
    const KelpdromeHandoffs& h = Handoffs();
    return h.divert_state ? h.divert_state() : CALLER_STATE_WAITING;
}

void Repair(int code)
{
    const KelpdromeHandoffs& h = Handoffs();
    if (h.repair) h.repair(0, code);
}

void CallServer(uint8_t msg, const void* ext = nullptr, int ext_len = 0)
{
    API_CallServer_Common(msg, 0, 0, nullptr, nullptr, ext, ext_len);
}

// a notification too short for the fields it must carry
bool TooShort(const KelpdromePackage& p, int need, const char* what)
{
    // Data longer than needed is accepted. On true the package is already counted and traced, and
    // the caller has to return before reading the fields.
    if (p.len >= need) return false;
    KelpdromeIf_Run.short_dropped++;
    TRACE_TAG_BURST(&KelpdromeIf_Run.short_trace, "E", "agent notification %d: %s needs %d data bytes, %d came: dropped",
                    p.type, what, need, p.len);
    return true;
}

// The first data byte selects the event; only a registration failure needs two more bytes, for its
// error code.
void OnEvent(const KelpdromePackage& p)
{
    if (TooShort(p, 1, "an event")) return;
    const uint8_t event = p.data[0];
    // Tested before the log item is written, so a cut failure notice leaves neither a log entry
    // nor a changed registration state.
    if (event == KELPDROME_EVENT_REG_FAILED && TooShort(p, 3, "a registration error")) return;

    char item[48];
    // Log index 7 and event 3 give "T0007^Recv SIP cmd[3]".
    snprintf(item, sizeof item, "T%04d^Recv SIP cmd[%d]", DivertLogIndex(), event);
    API_add_log_item(KELPDROME_LOG_LEVEL, LOG_SOURCE_TRAN, item, nullptr);

    switch (event) {
    case KELPDROME_EVENT_REGISTERED:
        // The state is stored before the repair step is called, so a step that reads it finds the
        // account registered.
        Set_SipAccount_State(1, 0);
        Repair(0);
        break;
    case KELPDROME_EVENT_REG_FAILED: {
        // The high byte comes first, unlike the little-endian fields of the package head: bytes 1
        // and 147 give 1 * 256 + 147 = 403.
        const int code = p.data[1] * 256 + p.data[2];
        Set_SipAccount_State(0, code);
        if (code == KELPDROME_REG_REPAIR_CODE) Repair(code);
        TRACE_E("###############sip reg error ,error code =%d", code);
        break;
    }
    case KELPDROME_EVENT_INVITE:
        TRACE_V("sip invite started");
        break;
    case KELPDROME_EVENT_RINGING:
        CallServer(CallServer_Msg_InviteOk);
        break;
    case KELPDROME_EVENT_ANSWERED: {
        // Read before the call server gets its message, so the video decision rests on the state
        // in which the answer arrived.
        const bool in_ack = DivertState() == CALLER_STATE_ACK;
        CallServer(CallServer_Msg_TargetOffhook);
        const KelpdromeHandoffs& h = Handoffs();
        if (in_ack && h.divert_video_answered) h.divert_video_answered();
        break;
    }
    case KELPDROME_EVENT_ENDED:
    case KELPDROME_EVENT_CANCELLED:
    case KELPDROME_EVENT_CLOSED:
        CallServer(CallServer_Msg_TargetCancel);
        break;
    default:
        break;
    }
}

// the texts of notification 33, each up to its zero within the data
void OnAccount(const KelpdromePackage& p)
{
    const char* text[3] = {};
    int at = 0;
    // Each pass looks for a zero only inside the remaining data, then steps behind it. With the
    // data "a", 0, "bc", 0, "d", 0 the start moves from 0 to 2, 5 and 7. If a zero is missing, the
    // number traced is that of the first missing text, counted from 1.
    for (int i = 0; i < 3; i++) {
        const void* zero = at < p.len ? memchr(p.data + at, 0, size_t(p.len - at)) : nullptr;
        if (!zero) {
            // a text without its zero is missing
            TRACE_E("application: sip account err = %d........", i + 1);
            return;
        }
        // Points into the package, so the texts are valid only while this notification is handled.
        text[i] = reinterpret_cast<const char*>(p.data + at);
        at = int(static_cast<const uint8_t*>(zero) - p.data) + 1;
    }
    // the password (text[2]) is never shown
    TRACE_V("application: sip account proxy = %s, identity = %s", text[0], text[1]);
}

// the unit steps its wall clock: the DTMF rule counts monotonic seconds
int64_t NowSeconds()
{
    int64_t (*now)(void) = KelpdromeIf_Run.now_s.load();
    return now ? now() : os_monotonic_ms() / 1000;
}

// Collects keys over several notifications until '#' ends the entry: 1# and 2# request an unlock,
// 66# a redial, and other entries do nothing.
void OnDtmf(const KelpdromePackage& p)
{
    if (TooShort(p, 1, "a key")) return;
    auto& r = KelpdromeIf_Run;
    const char key = char(p.data[0]);
    if (DivertState() != CALLER_STATE_ACK) {
        // an unlock only from the answered divert call's far end
        r.dtmf_count = 0;
        TRACE_V("dtmf key %d while no divert call is answered: entry cleared", p.data[0]);
        return;
    }
    const int64_t now = NowSeconds();
    // A pause longer than the limit starts a new entry, so digits left over from an abandoned one
    // do not join it. This applies to '#' too: after such a pause it finds an empty entry.
    if (llabs(now - r.dtmf_last_s) > KELPDROME_DTMF_GAP_S) r.dtmf_count = 0;
    r.dtmf_last_s = now;
    if (key != '#') {
        // A full entry drops its oldest key and keeps the newest ones; the count stays at the
        // maximum, so the write never passes the end of the buffer.
        if (r.dtmf_count == KELPDROME_DTMF_DIGITS) {
            memmove(r.dtmf_buf, r.dtmf_buf + 1, KELPDROME_DTMF_DIGITS - 1);
            r.dtmf_buf[KELPDROME_DTMF_DIGITS - 1] = key;
        } else {
            r.dtmf_buf[r.dtmf_count++] = key;
        }
        return;
    }
    if (r.dtmf_count == 1 && (r.dtmf_buf[0] == '1' || r.dtmf_buf[0] == '2')) {
        // The call server gets the lock counted from 0: key '1' sends 0 and key '2' sends 1, while
        // the trace shows 1 and 2.
        const uint8_t lock = r.dtmf_buf[0] == '1' ? 0 : 1;
        TRACE_V("dtmf %c#: unlock %d", r.dtmf_buf[0], lock + 1);
        CallServer(CallServer_Msg_TargetUnlockReq, &lock, 1);
    } else if (r.dtmf_count == 2 && r.dtmf_buf[0] == '6' && r.dtmf_buf[1] == '6') {
        TRACE_V("dtmf 66#: redial");
        CallServer(CallServer_Msg_SourceRedialReq);
    }
    // Matched or not, an entry ends with its '#', so the next key starts afresh.
    r.dtmf_count = 0;
}

// Passes each heartbeat answer on, then counts those that arrive with the net link up and a
// nonzero SIP link status. If either status step is missing from the table, nothing is counted.
void OnHeartAck()
{
    const KelpdromeHandoffs& h = Handoffs();
    if (h.heart_ack) h.heart_ack();
    if (!h.net_link_up || !h.sip_link_status) return;
    if (!h.net_link_up() || h.sip_link_status() == 0) return;
    auto& r = KelpdromeIf_Run;
    // The limit itself does not trigger yet: if it were 3, three counted answers would return here
    // and the fourth would register and restart the count.
    if (++r.rereg_count <= KELPDROME_REREG_AFTER) return;
    r.rereg_count = 0;
    TRACE_V("sip not registered: the local account registers again");
    if (h.register_local) h.register_local();
}

// Called by the framer from within the receive callback, once per whole package. Types without a
// handler are traced and still counted as notifications.
void OnPackage(const KelpdromePackage& p, void*)
{
    switch (p.type) {
    case KELPDROME_NOTIFY_EVENT:
        OnEvent(p);
        break;
    case KELPDROME_NOTIFY_ACCOUNT:
        OnAccount(p);
        break;
    case KELPDROME_NOTIFY_DTMF:
        OnDtmf(p);
        break;
    case KELPDROME_NOTIFY_HEART_ACK:
        OnHeartAck();
        break;
    default:
        TRACE_TAG_BURST(&KelpdromeIf_Run.ignored_trace, "V", "agent notification %d (%d data bytes): ignored", p.type,
                        p.len);
        break;
    }
    KelpdromeIf_Run.notifications++;  // counted once handled: a reader of the count sees the effects
}

}  // namespace

// Writes the magic at byte 0, type at 2, len at 3 and value at 4, then the data behind the head,
// with magic and value in little-endian order. Gives the total length, or -1 with nothing written.
int KelpdromePackage_Pack(const KelpdromePackage& p, uint8_t* out, int room)
{
    if (p.len > KELPDROME_DATA_MAX || !out || room < KELPDROME_HEAD_LEN + p.len) return -1;
    PutLe16(out, KELPDROME_MAGIC);
    out[2] = p.type;
    out[3] = p.len;
    PutLe32(out + 4, p.value);
    memcpy(out + KELPDROME_HEAD_LEN, p.data, p.len);
    return KELPDROME_HEAD_LEN + p.len;
}

// A positive result is the number of bytes the package occupies, 0 means more bytes are needed,
// and -1 means no package starts here. The framer depends on the difference: it waits on 0 and
// searches on after -1.
int KelpdromePackage_Unpack(const uint8_t* b, int n, KelpdromePackage* p)
{
    if (!b || n < 1) return 0;
    if (b[0] != uint8_t(KELPDROME_MAGIC & 0xFF)) return -1;  // no package starts here, whatever follows
    if (n < 2) return 0;
    if (GetLe16(b) != KELPDROME_MAGIC) return -1;
    if (n < 4) return 0;
    const int len = b[3];
    // Refused as soon as the length byte is there; otherwise the framer would wait for a body that
    // no package can have.
    if (len > KELPDROME_DATA_MAX) return -1;
    if (n < KELPDROME_HEAD_LEN + len) return 0;
    // With a null p the package is only measured.
    if (p) {
        p->type = b[2];
        p->len = uint8_t(len);
        p->value = GetLe32(b + 4);
        memcpy(p->data, b + KELPDROME_HEAD_LEN, size_t(len));
    }
    return KELPDROME_HEAD_LEN + len;
}

// Clears the skip total as well as the waiting bytes; a change of connection clears only the
// latter.
void KelpdromeFramer_Reset(KelpdromeFramer* f)
{
    if (!f) return;
    f->have = 0;
    f->skipped = 0;
}

// Accepts any split of the stream: a package may come in pieces over several calls, or several in
// one call. The package given to fn is a local reused for the next one, so fn has to copy what it
// wants to keep.
void KelpdromeFramer_Feed(KelpdromeFramer* f, const uint8_t* bytes, int n, KelpdromePackageFn fn, void* ctx)
{
    if (!f || !bytes || n <= 0) return;
    KelpdromePackage p;
    while (n > 0) {
        // what waits is always less than one package, so every pass takes some bytes
        int take = KELPDROME_FRAMER_BYTES - f->have;
        if (take > n) take = n;
        memcpy(f->buf + f->have, bytes, size_t(take));
        f->have += take;
        bytes += take;
        n -= take;

        int at = 0;
        while (at < f->have) {
            const int rc = KelpdromePackage_Unpack(f->buf + at, f->have - at, &p);
            if (rc == 0) break;  // a beginning: the rest comes with the next bytes
            if (rc < 0) {
                // no magic here, or a head whose len no package has: search on behind it
                const int from = at;
                // Moves on by at least one byte, even if that byte looked like a magic, or the
                // same bad head would be tried forever. Five stray bytes without the magic's low
                // byte are passed in one go and add 5 to skipped.
                at++;
                while (at < f->have && f->buf[at] != uint8_t(KELPDROME_MAGIC & 0xFF)) at++;
                f->skipped += uint64_t(at - from);
                continue;
            }
            at += rc;
            if (fn) fn(p, ctx);
        }
        // The unfinished beginning moves to the front to make room for the next bytes; source and
        // target can overlap, hence memmove.
        f->have -= at;
        memmove(f->buf, f->buf + at, size_t(f->have));
    }
}

// ---- commands ----

int send_one_package(uint8_t type, uint32_t value, const void* data, int len)
{
    // The length is checked as an int, before the cast to uint8_t, in which 260 would become 4.
    if (len < 0 || len > KELPDROME_DATA_MAX || (len > 0 && !data)) {
        TRACE_E("command %d: %d data bytes do not fit a package: refused", type, len);
        return Dropped();
    }
    KelpdromePackage p;
    p.type = type;
    p.len = uint8_t(len);
    p.value = value;
    if (len > 0) memcpy(p.data, data, size_t(len));
    // a package cut by the link would have the agent take the next one's bytes for its rest
    static_assert(KELPDROME_PACKAGE_MAX <= UNIX_SOCKET_BUF_BYTES, "the link carries every package whole");
    uint8_t out[KELPDROME_PACKAGE_MAX];
    const int n = KelpdromePackage_Pack(p, out, sizeof out);
    // A command is not kept for a later connection: without an agent it is counted as dropped and
    // gone.
    if (!unix_socket_is_connected(&KelpdromeIf_Run.socket)) {
        TRACE_E("agent not connected: command %d dropped", type);
        return Dropped();
    }
    if (!unix_socket_send_data(&KelpdromeIf_Run.socket, out, n)) {
        TRACE_E("command %d: the link's send ring is full: dropped", type);
        return Dropped();
    }
    KelpdromeIf_Run.commands_sent++;
    TRACE_V("agent command %d, value %u, %d data bytes", type, unsigned(value), len);
    return 0;
}

// Like the other command functions here, it returns 0 even if the command was dropped; only the
// trace and commands_dropped tell. "sip:" anywhere in the target selects the SIP call type, so
// "sip:100@host" and "100" go out as different commands.
int API_kelpdrome_Invite(const char* target)
{
    const std::string t = target ? target : "";
    const uint8_t type = t.find("sip:") != std::string::npos ? KELPDROME_CMD_CALL_SIP : KELPDROME_CMD_CALL;
    SendField(type, "call " + t);
    return 0;
}

int API_kelpdrome_Answer(void)
{
    SendField(KELPDROME_CMD_ANSWER, "answer");
    return 0;
}

// Holds the caller for two pauses, one on each side of the command.
int API_kelpdrome_Close(void)
{
    Pause(KELPDROME_CLOSE_PAUSE_MS);
    SendField(KELPDROME_CMD_TERMINATE, "terminate");
    Pause(KELPDROME_CLOSE_PAUSE_MS);
    return 0;
}

int CloseKelpdromeCall_ByMonlink(void) { return API_kelpdrome_Close(); }

int API_kelpdrome_quit(void)
{
    SendField(KELPDROME_CMD_QUIT, "quit");
    // The pause follows the command, leaving the link that long to send it before the caller goes
    // on.
    Pause(KELPDROME_QUIT_PAUSE_MS);
    return 0;
}

int API_kelpdrome_Register_SipCurAccount(const char* server, const char* account, const char* password)
{
    // Clears the previous result first, so an old success or error code is not taken for the
    // outcome of this registration.
    Set_SipAccount_State(0, 0);
    const std::string srv = server ? server : "", acc = account ? account : "", pwd = password ? password : "";
    // Account 100, server s and password p give "register sip:100@s s p " with a space at the end.
    // No zero is sent, and a text too long for a package is refused whole, not cut.
    const std::string text = "register sip:" + acc + "@" + srv + " " + srv + " " + pwd + " ";
    // the text holds the password: send_one_package traces it by type and length only
    send_one_package(KELPDROME_CMD_REGISTER, 0, text.data(), int(text.size()));
    return 0;
}

int API_kelpdrome_Apply_Heartbeat(void)
{
    send_one_package(KELPDROME_CMD_HEARTBEAT, 0, nullptr, 0);
    return 0;
}

int API_kelpdrome_Set_VdQuant(int quantizer)
{
    send_one_package(KELPDROME_CMD_VD_QUANT, uint32_t(quantizer), nullptr, 0);
    return 0;
}

int API_kelpdrome_update_vdout_status(void)
{
    // Loaded once, so that the two commands below agree even if the setting changes during the
    // pause.
    const int enable = KelpdromeIf_Run.kelpdrome_vout_enable.load();
    send_one_package(KELPDROME_CMD_VDOUT, uint32_t(enable), nullptr, 0);
    Pause(KELPDROME_VDOUT_PAUSE_MS);
    // Press to talk gets the opposite of the video setting: enable 1 sends 0, enable 0 sends 1,
    // both with the text "(null) 0".
    API_kelpdrome_apply_start_press_to_talk(!enable, nullptr, 0);
    return 0;
}

int API_kelpdrome_apply_start_press_to_talk(int value, const char* word, int number)
{
    // the agent has always been sent "(null)" for no word: written here, never by a format
    std::string text = word ? word : "(null)";
    text += " " + std::to_string(number);
    // The + 1 sends the terminating zero too: "(null) 0" is eight characters and travels as nine
    // bytes.
    send_one_package(KELPDROME_CMD_PRESS_TO_TALK, uint32_t(value), text.c_str(), int(text.size()) + 1);
    return 0;
}

int API_kelpdrome_apply_update_audio_video(int a, int b)
{
    const std::string text = std::to_string(a) + " " + std::to_string(b);
    send_one_package(KELPDROME_CMD_AUDIO_VIDEO, 0, text.c_str(), int(text.size()) + 1);
    return 0;
}

// ---- state ----

void Set_SipAccount_State(int state, int err_code)
{
    std::lock_guard<std::mutex> g(KelpdromeIf_Run.reg_lock);
    KelpdromeIf_Run.SipReg_State = state;
    KelpdromeIf_Run.SipReg_ErrCode = err_code;
}

int Get_SipAccount_State(void)
{
    std::lock_guard<std::mutex> g(KelpdromeIf_Run.reg_lock);
    return KelpdromeIf_Run.SipReg_State;
}

int Get_SipReg_ErrCode(void)
{
    std::lock_guard<std::mutex> g(KelpdromeIf_Run.reg_lock);
    return KelpdromeIf_Run.SipReg_ErrCode;
}

// Gives both values from one moment; calling the two single getters in turn could mix an old state
// with a new code. Either pointer may be null.
void Get_SipAccount_StateAndCode(int* state, int* err_code)
{
    std::lock_guard<std::mutex> g(KelpdromeIf_Run.reg_lock);
    if (state) *state = KelpdromeIf_Run.SipReg_State;
    if (err_code) *err_code = KelpdromeIf_Run.SipReg_ErrCode;
}

// Only stores the setting, as 0 or 1; the agent is told by API_kelpdrome_update_vdout_status.
void API_set_kelpdrome_vdout_enable(int enable) { KelpdromeIf_Run.kelpdrome_vout_enable.store(enable ? 1 : 0); }

int API_kelpdrome_is_vdout_enable(void) { return KelpdromeIf_Run.kelpdrome_vout_enable.load(); }

// ---- the socket ----

int init_kelpdrome_if_service(void)
{
    if (init_unix_socket(&KelpdromeIf_Run.socket, 1, KELPDROME_SOCKET_PATH, kelpdrome_server_socket_recv_data) != 0)
        return -1;
    if (create_unix_socket_create(&KelpdromeIf_Run.socket) != 0) {
        TRACE_E("%s: the receive thread did not start", KELPDROME_SOCKET_PATH);
        return -1;
    }
    Pause(KELPDROME_INIT_PAUSE_MS);
    return 0;
}

// The socket's receive callback; the counts may end anywhere within a package, since the framer
// keeps the rest for the next call.
void kelpdrome_server_socket_recv_data(const uint8_t* bytes, int count)
{
    auto& r = KelpdromeIf_Run;
    // bytes a departed agent left half-way are no part of the next agent's packages
    const uint32_t gen = unix_socket_connection_gen(&r.socket);
    if (gen != r.framer_gen) {
        r.framer_gen = gen;
        r.framer.have = 0;
    }
    const uint64_t skipped = r.framer.skipped;
    KelpdromeFramer_Feed(&r.framer, bytes, count, OnPackage, nullptr);
    if (r.framer.skipped != skipped) {
        // The framer's total keeps growing, so only the difference made by this call is added.
        r.bytes_skipped += r.framer.skipped - skipped;
        TRACE_TAG_BURST(&r.skipped_trace, "E", "agent: %llu bytes that are no package skipped (%llu in all)",
                        static_cast<unsigned long long>(r.framer.skipped - skipped),
                        static_cast<unsigned long long>(r.bytes_skipped.load()));
    }
}

bool kelpdrome_is_connected(void) { return unix_socket_is_connected(&KelpdromeIf_Run.socket); }

// Each counter is loaded by itself, so figures read while traffic runs need not belong to the same
// moment.
KelpdromeIfStats KelpdromeIf_GetStats(void)
{
    auto& r = KelpdromeIf_Run;
    return {r.commands_sent.load(), r.commands_dropped.load(), r.notifications.load(), r.short_dropped.load(),
            r.bytes_skipped.load()};
}

void KelpdromeIf_SetClockForTest(int64_t (*now_s)(void)) { KelpdromeIf_Run.now_s.store(now_s); }

// Keeps the pointer, not a copy: the table has to outlive its use here. Null brings back the
// default table.
void KelpdromeIf_SetHandoffsForTest(const KelpdromeHandoffs* handoffs)
{
    KelpdromeIf_Run.handoffs.store(handoffs ? handoffs : &KELPDROME_HANDOFFS);
}

void KelpdromeIf_ResetForTest(void)
{
    auto& r = KelpdromeIf_Run;
    r.handoffs.store(&KELPDROME_HANDOFFS);
    // The socket is taken down before the receive callback's fields are cleared, as these have no
    // lock against it.
    deinit_unix_socket(&r.socket);
    KelpdromeFramer_Reset(&r.framer);
    r.framer_gen = 0;
    // An empty count is enough, since the old keys in dtmf_buf are not read beyond it.
    r.dtmf_count = 0;
    r.dtmf_last_s = 0;
    r.rereg_count = 0;
    r.now_s.store(nullptr);
    Set_SipAccount_State(0, 0);
    r.kelpdrome_vout_enable.store(1);
    r.commands_sent.store(0);
    r.commands_dropped.store(0);
    r.notifications.store(0);
    r.short_dropped.store(0);
    r.bytes_skipped.store(0);
    TraceBurst_Reset(&r.skipped_trace);
    TraceBurst_Reset(&r.short_trace);
    TraceBurst_Reset(&r.ignored_trace);
}
