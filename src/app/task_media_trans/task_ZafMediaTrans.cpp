/*
 * Pushes this unit's media to a remote target through a media proxy and serves the proxy's control
 * connection. The API functions post messages to the task's queue, and the task thread handles
 * them one after another: a start connects, registers and starts the sender, a stop takes all of
 * it down. A second thread reads the proxy's TCP stream, cuts it into messages with ZafTcpFramer
 * and posts them back to the same queue, so commands run on the task thread. That thread also
 * repeats a start whose registration failed. Both threads share ZafMediaTrans_Run under its lock,
 * and its generation number voids retries packed before a stop.
 */
#include "app/task_media_trans/task_ZafMediaTrans.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/byte_order.h"
#include "app/net_helpers.h"
#include "app/sip/kelpdrome_if.h"
#include "app/task_net_manage/remote_account_manage.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_h264e.h"
#include "app/video_service/ip_camera_control/video_multicast_server.h"
#include "app/video_service/rtp_video_send.h"

namespace {

constexpr int kStartRetryLen = MEDIA_START_MSG_LEN + 4;  // a retry carries the generation it was made in
constexpr int kCtrlMsgHead = 8;
constexpr int kIdleSleepMs = 100;

// State of the push, guarded by lock. State 1 with trans_tcp_fd -1 means the connection is being
// made; state 0 with retry 1 means the last attempt failed and the control thread should post a
// new start from the kept texts.
struct ZafMediaTrans_Run_Stru {
    std::mutex lock;
    int state = 0;          // 0 idle, 1 pushing (connection being made or made)
    int trans_tcp_fd = -1;  // -1 when none: descriptor 0 is a valid socket
    char server[MEDIA_TEXT_LEN] = {};
    char account[MEDIA_TEXT_LEN] = {};
    char password[MEDIA_TEXT_LEN] = {};
    char target[MEDIA_TEXT_LEN] = {};
    uint16_t audio_port = 0, video_port = 0;
    int retry = 0;
    uint32_t generation = 0;  // raised by every stop: retries made before it are void
    uint64_t ctrl_handled = 0, disconnects = 0, pushes = 0;
};
ZafMediaTrans_Run_Stru ZafMediaTrans_Run;

// The control thread and what is needed to stop it. StartZafMediaTcpCtrl sets running before the
// thread exists, so a second start returns at once; the thread clears it when it ends.
struct ZafMediaTcpCtrl_Stru {
    std::mutex lock;  // guards thread; the waits of the thread use it too
    std::condition_variable wake;
    std::thread thread;
    std::atomic<int> running{0};
    std::atomic<bool> stop{false};
    ZafTcpFramer framer;  // the control thread's own
    TraceBurst bad_head_trace;
};
ZafMediaTcpCtrl_Stru task_ZafMediaTcpCtrl;

// The result is NUL-terminated and zero-filled to room, so no old bytes go out in a packed
// message; a null s gives an empty text, a long one is cut to room - 1 characters.
void CopyText(char* out, int room, const char* s)
{
    memset(out, 0, size_t(room));
    if (s) strncpy(out, s, size_t(room - 1));
}

int PushMsg(const uint8_t* msg, int len)
{
    if (!task_ZafMediaTrans.p_msg_buf) return 1;
    return push_vdp_common_queue(task_ZafMediaTrans.p_msg_buf, msg, len);
}

// Layout that StartPush reads back: the 4-byte head, then server, account, password and target in
// MEDIA_TEXT_LEN bytes each. The message holds the password, so callers wipe their buffer after
// posting it.
void PackStart(uint8_t* m, int sub, const char* server, const char* account, const char* password,
               const char* target)
{
    memset(m, 0, MEDIA_START_MSG_LEN);
    VdpMsgHead_Pack({MSG_ID_MEDIA_TRANS, 0, ZafMediaTrans_StartPush, uint8_t(sub)}, m);
    const char* texts[4] = {server, account, password, target};
    for (int i = 0; i < 4; i++) CopyText(reinterpret_cast<char*>(m + 4 + i * MEDIA_TEXT_LEN), MEDIA_TEXT_LEN, texts[i]);
}

// send may take just part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a connection closed by the peer into an error return instead of a SIGPIPE that would end
// the process.
bool SendAll(int sock, const uint8_t* b, int len)
{
    while (len > 0) {
        ssize_t n = send(sock, b, size_t(len), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        b += n;
        len -= int(n);
    }
    return true;
}

bool WaitFor(int sock, short events, int ms)
{
    struct pollfd p = {.fd = sock, .events = events, .revents = 0};
    int rc;
    // An interrupted poll starts again with the full ms, so signals can lengthen the wait.
    do rc = poll(&p, 1, ms);
    while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & events);
}

// reads exactly len bytes within ms; the number read
int ReadWhole(int sock, uint8_t* b, int len, int ms)
{
    // The deadline covers the whole read, not each piece: an answer that trickles in gets no extra
    // time. On a timeout, close or error the caller sees a count below len.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int got = 0;
    while (got < len) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0 || !WaitFor(sock, POLLIN, left)) break;
        ssize_t n = recv(sock, b + got, size_t(len - got), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        got += int(n);
    }
    return got;
}

// Takes the run lock, which is not recursive, so it must not be called with that lock held.
int Sock()
{
    std::lock_guard<std::mutex> g(ZafMediaTrans_Run.lock);
    return ZafMediaTrans_Run.trans_tcp_fd;
}

// 1 when this unit pushes its own camera: the agent sends no video
int OwnVideo() { return API_kelpdrome_is_vdout_enable() ? 0 : 1; }

// Runs on the task thread and blocks it while it connects and registers, so a stop posted
// meanwhile is handled afterwards. A start that finds a push active is ignored.
void StartPush(const uint8_t* msg, int len)
{
    const int sub = msg[3];
    ZafMediaTrans_Run_Stru& r = ZafMediaTrans_Run;
    char server[MEDIA_TEXT_LEN], account[MEDIA_TEXT_LEN], password[MEDIA_TEXT_LEN], target[MEDIA_TEXT_LEN];
    {
        std::lock_guard<std::mutex> g(r.lock);
        if (sub == ZafMediaStart_Retry) {
            // A retry packed with generation 4 is dropped once a stop has raised the number to 5,
            // even if it was already waiting in the queue.
            if (len < kStartRetryLen || GetLe32(msg + MEDIA_START_MSG_LEN) != r.generation) {
                TRACE_V("media push: retry from before a stop, dropped");
                return;
            }
        }
        if (r.state != 0) return;
        // State is claimed before the slow connect, so the control thread sees an attempt under
        // way and packs no retry.
        r.state = 1;
    }
    // Started before the connection exists, because this thread is also the one that repeats a
    // failed registration.
    StartZafMediaTcpCtrl();
    const char* texts = reinterpret_cast<const char*>(msg + 4);
    CopyText(server, MEDIA_TEXT_LEN, texts);
    CopyText(account, MEDIA_TEXT_LEN, texts + MEDIA_TEXT_LEN);
    CopyText(password, MEDIA_TEXT_LEN, texts + 2 * MEDIA_TEXT_LEN);
    CopyText(target, MEDIA_TEXT_LEN, texts + 3 * MEDIA_TEXT_LEN);
    if (char* colon = strchr(server, ':')) *colon = 0;
    {
        std::lock_guard<std::mutex> g(r.lock);
        memcpy(r.server, server, sizeof server);
        memcpy(r.account, account, sizeof account);
        memcpy(r.password, password, sizeof password);
        memcpy(r.target, target, sizeof target);
    }
    uint16_t aport = 0, vport = 0;
    const int sock = Api_media_transfer_cennect_req2(server, account, password, target, &aport, &vport);
    // A retry takes the password from the run record, so the local copy is no longer needed.
    memset(password, 0, sizeof password);
    {
        std::lock_guard<std::mutex> g(r.lock);
        if (sock < 0) {
            // Going back to idle with retry set hands the next attempt to the control thread,
            // which waits MEDIA_RETRY_GAP_MS and posts a new start.
            r.retry = 1;
            r.state = 0;
            return;
        }
        // From here the run record owns the socket: the control thread begins to read it, and
        // StopPush closes it.
        r.trans_tcp_fd = sock;
        r.audio_port = aport;
        r.video_port = vport;
    }
    // Asked once, so that the agent, the proxy and the sender below all act on the same answer.
    const int own = OwnVideo();
    API_kelpdrome_apply_start_press_to_talk(own, server, aport);
    RTP_ChannelChangeReq(own);
    if (own) {
        Api_RtpVideo_VideoServer_Start(0, MEDIA_PUSH_SUBSCRIBE_S);
        // A first failure is followed by one stop and a second try; if that fails too, the push
        // goes on without the video sender and an error is traced.
        if (start_video_rtp_sender_wan(server, vport) == -1) {
            stop_video_rtp_sender_wan();
            if (start_video_rtp_sender_wan(server, vport) == -1) TRACE_E("media push: the RTP sender to %s:%d did not start", server, vport);
        }
    }
    {
        std::lock_guard<std::mutex> g(r.lock);
        r.pushes++;
    }
    TRACE_V("!!!!!!!!creat media push successfull");
}

void StopPush()
{
    ZafMediaTrans_Run_Stru& r = ZafMediaTrans_Run;
    int state, sock;
    {
        std::lock_guard<std::mutex> g(r.lock);
        state = r.state;
        // The descriptor is copied but stays in the record, because StopZafMediaTcpCtrl needs it
        // to wake a blocked read.
        sock = r.trans_tcp_fd;
        r.state = 0;
        r.retry = 0;
    }
    // also a thread left from a failed register: no retry may follow a stop
    StopZafMediaTcpCtrl();
    // After a failed registration there is no connection or sender to take down.
    if (state == 0 || sock < 0) return;
    stop_video_rtp_sender_wan();
    rtp_sender_unicast_list_clear();
    // the group of a multi-control start is fed by the capture like its receivers: it ends with them
    stop_video_rtp_sender_lan();
    Api_RtpVideo_VideoServer_Stop();
    // Closed after the control thread has been joined, so that thread cannot read from a
    // descriptor number that was closed and given out again.
    Api_media_transfer_discennect(sock);
    API_kelpdrome_apply_start_press_to_talk(OwnVideo(), nullptr, 0);
    std::lock_guard<std::mutex> g(r.lock);
    r.trans_tcp_fd = -1;
    r.audio_port = r.video_port = 0;
}

// The answer echoes the kind's three values and adds a result, 0 for ZAF_CHANNEL_KIND_AV and 1 for
// other kinds. It is sent before the change is applied; v3 is just echoed.
void ChannelCommand(const uint8_t* m)
{
    const uint16_t kind = GetLe16(m + 6), v1 = GetLe16(m + 8), v2 = GetLe16(m + 10), v3 = GetLe16(m + 12);
    const uint16_t result = kind == ZAF_CHANNEL_KIND_AV ? 0 : 1;
    uint8_t a[10];
    PutLe16(a, ZAF_CHANNEL_RSP_KIND);
    PutLe16(a + 2, v1);
    PutLe16(a + 4, v2);
    PutLe16(a + 6, v3);
    PutLe16(a + 8, result);
    send_ZafTcpReq(Sock(), ZAF_TCP_CHANNEL_RSP, 4, a, sizeof a);
    if (result == 0) API_kelpdrome_apply_update_audio_video(v2, v1);
}

void CtrlData(const uint8_t* msg, int len)
{
    if (len < kCtrlMsgHead) return;
    int n = int(GetLe32(msg + 4));
    // The stated count is capped by the bytes present and by the largest control message. A count
    // above INT_MAX turns negative in the conversion and fails the next check.
    n = std::min({n, len - kCtrlMsgHead, MEDIA_CTRL_DATA_MAX});
    if (n < MEDIA_CTRL_HEAD_LEN) return;
    const uint8_t* m = msg + kCtrlMsgHead;
    const uint16_t cmd = GetLe16(m), type = GetLe16(m + 4);
    {
        std::lock_guard<std::mutex> g(ZafMediaTrans_Run.lock);
        ZafMediaTrans_Run.ctrl_handled++;
    }
    if (cmd == ZAF_TCP_CTRL_REQ) {
        zafTcpControlReq_Process(type, m, n);
    } else if (cmd == ZAF_TCP_KEY_FRAME && type == 1) {
        TRACE_V("media proxy: key frame");
        // The new key frame lets a viewer start decoding without waiting for the next regular one.
        trigger_send_key_frame();
    } else if (cmd == ZAF_TCP_CHANNEL_REQ && type == 3 && n >= 14) {
        ChannelCommand(m);
    }
}

void QueueMessage(const uint8_t* m, int len, void*) { API_ZafMediaTrans_TcpCtrl(m, len); }

// the '#' rule of 0x1010/0x1011 types 2-4: base plus the position of the first '#' among bytes
// 6..25, or base + 19 when none is; -1 while the bytes read cannot tell yet
int HashLen(const uint8_t* msg, int avail, int base)
{
    for (int i = 0; i < 20; i++) {
        if (6 + i >= avail) return -1;
        // With base 7 and '#' at byte 10, i is 4 and the length 11, so the message ends with the
        // '#'. With base 9 two more bytes follow it.
        if (msg[6 + i] == '#') return base + i;
    }
    return base + 19;
}

// base plus a count; a count below zero would make the message end before its own count field
int CountLen(int64_t base, int64_t count)
{
    if (count < 0) return ZAF_TCP_LEN_BAD_COUNT;
    // Added in 64 bits, as a count near INT_MAX plus base would overflow an int. The capped result
    // is over what the framer can hold and is treated there as bad.
    const int64_t l = base + count;
    return l > INT_MAX ? INT_MAX : int(l);
}

// True when a stop was asked for, at once if it was set before the call; false when ms ran out.
bool CtrlWait(int ms)
{
    std::unique_lock<std::mutex> g(task_ZafMediaTcpCtrl.lock);
    return task_ZafMediaTcpCtrl.wake.wait_for(g, std::chrono::milliseconds(ms), [] { return task_ZafMediaTcpCtrl.stop.load(); });
}

}  // namespace

// ---- the task ----

int zaf_TaskInit_ZafMediaTrans(void)
{
    if (!task_ZafMediaTrans.p_msg_buf || !task_ZafMediaTrans.p_syc_buf) {
        TRACE_E("task 123: its queues were not created");
        return -1;
    }
    return TaskTable_StartTask(&task_ZafMediaTrans, vdp_ZafMediaTrans_task, vdp_ZafMediaTrans_mesg_data_process);
}

void* vdp_ZafMediaTrans_task(void* task)
{
    // The receiver list is set up before the first message is served, since a stop clears it.
    rtp_sender_unicast_list_init();
    vdp_task_serve(static_cast<vdp_task_t*>(task));
    return nullptr;
}

void vdp_ZafMediaTrans_mesg_data_process(uint8_t* msg, int len)
{
    if (len < VDP_MSG_HEAD_LEN) return;
    switch (msg[2]) {
    case ZafMediaTrans_StartPush:
        if (len >= MEDIA_START_MSG_LEN) StartPush(msg, len);
        break;
    case ZafMediaTrans_StopPush:
        StopPush();
        break;
    case ZafMediaTrans_CtrlData:
        CtrlData(msg, len);
        break;
    case ZafMediaTrans_Disconnect: {
        // the push stays until the divert call's stop ends it
        std::lock_guard<std::mutex> g(ZafMediaTrans_Run.lock);
        ZafMediaTrans_Run.disconnects++;
        TRACE_V("media proxy: connection closed by the proxy");
        break;
    }
    default:
        break;
    }
}

// The result tells whether the start was queued, not whether the push came up; that is seen later
// through ZafMediaTrans_GetStatus.
int API_ZafMediaTrans_StartJpgPush(int sub, const char* server, const char* account, const char* password,
                                   const char* target)
{
    uint8_t m[MEDIA_START_MSG_LEN];
    PackStart(m, sub, server, account, password, target);
    const int rc = PushMsg(m, sizeof m);
    memset(m, 0, sizeof m);
    return rc;
}

int API_ZafMediaTrans_StopJpgPush(void)
{
    {
        std::lock_guard<std::mutex> g(ZafMediaTrans_Run.lock);
        // Raised when the stop is posted, not when it is handled, so a retry ahead of it in the
        // queue is already void when its turn comes.
        ZafMediaTrans_Run.generation++;
        ZafMediaTrans_Run.retry = 0;
    }
    uint8_t m[4];
    VdpMsgHead_Pack({MSG_ID_MEDIA_TRANS, 0, ZafMediaTrans_StopPush, 0}, m);
    return PushMsg(m, sizeof m);
}

int API_ZafMediaTrans_TcpCtrl(const uint8_t* data, int len)
{
    if (!data || len < 0) return 1;
    // Longer data is cut to MEDIA_CTRL_DATA_MAX, which also bounds the stack buffer; the count
    // written at offset 4 is the cut one.
    len = std::min(len, MEDIA_CTRL_DATA_MAX);
    uint8_t m[kCtrlMsgHead + MEDIA_CTRL_DATA_MAX];
    VdpMsgHead_Pack({MSG_ID_MEDIA_TRANS, 0, ZafMediaTrans_CtrlData, 0}, m);
    PutLe32(m + 4, uint32_t(len));
    memcpy(m + kCtrlMsgHead, data, size_t(len));
    return PushMsg(m, kCtrlMsgHead + len);
}

int API_ZafMediaTrans_TcpDisconnect(void)
{
    uint8_t m[kCtrlMsgHead] = {};
    VdpMsgHead_Pack({MSG_ID_MEDIA_TRANS, 0, ZafMediaTrans_Disconnect, 0}, m);
    return PushMsg(m, sizeof m);
}

// ---- the proxy connection ----

void ZafMediaRegister_Pack(const char* account, const char* password, const char* target,
                           uint8_t out[MEDIA_REG_REQ_LEN])
{
    memset(out, 0, MEDIA_REG_REQ_LEN);
    PutLe16(out, ZAF_TCP_REGISTER_REQ);
    // The fields take 32, 16 and 32 bytes from offset 4, so the texts are cut to 31, 15 and 31
    // characters and end at byte 84.
    CopyText(reinterpret_cast<char*>(out + 4), 32, account);
    CopyText(reinterpret_cast<char*>(out + 36), 16, password);
    CopyText(reinterpret_cast<char*>(out + 52), 32, target);
}

// Returns a connected and registered socket that the caller must close, or -1 with nothing left
// open. Each failed connect but the last is followed by a one-second pause.
int Api_media_transfer_cennect_req2(const char* server, const char* account, const char* password,
                                    const char* target, uint16_t* audio_port, uint16_t* video_port)
{
    int sock = -1;
    for (int i = 0; i < MEDIA_CONNECT_TRIES; i++) {
        if (connect_with_timeout(server, MEDIA_PROXY_PORT, MEDIA_CONNECT_SECONDS, &sock) == 0) break;
        sock = -1;
        if (i + 1 < MEDIA_CONNECT_TRIES) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (sock < 0) {
        TRACE_E("media proxy %s: no connection", server ? server : "");
        return -1;
    }
    struct timeval tv = {.tv_sec = MEDIA_ANSWER_WAIT_MS / 1000, .tv_usec = 0};
    if (set_block_io(sock, 1) != 0) {
        TRACE_E("Set flags error:%s", strerror(errno));
        close(sock);
        return -1;
    }
    // This timeout stays on the socket after registration: it makes the control thread's recv
    // return from time to time, so its loop looks at the stop flag again.
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    TRACE_V("connect ok! [server:%s]", server);

    uint8_t req[MEDIA_REG_REQ_LEN];
    ZafMediaRegister_Pack(account, password, target, req);
    // The request must go out in one send; a partial one counts as a failure.
    bool sent = WaitFor(sock, POLLOUT, MEDIA_ANSWER_WAIT_MS) &&
                send(sock, req, sizeof req, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(sizeof req);
    memset(req, 0, sizeof req);
    uint8_t rsp[MEDIA_REG_RSP_LEN] = {};
    const int got = sent ? ReadWhole(sock, rsp, sizeof rsp, MEDIA_ANSWER_WAIT_MS) : 0;
    if (!sent)
        TRACE_E("media proxy: the register request could not be sent");
    else if (ZafMediaRegister_Unpack(rsp, got, audio_port, video_port) == 0)
        return sock;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    close(sock);
    return -1;
}

// The ports are written once command and result have been accepted, so a refused or short answer
// leaves the caller's values as they were.
int ZafMediaRegister_Unpack(const uint8_t* rsp, int len, uint16_t* audio_port, uint16_t* video_port)
{
    if (!rsp || len < MEDIA_REG_RSP_LEN) {
        TRACE_E("media proxy: register answer of %d bytes within 3 s", len);
        return -1;
    }
    const uint16_t cmd = GetLe16(rsp), result = GetLe16(rsp + 88);
    if (cmd != ZAF_TCP_REGISTER_RSP || result != 0) {
        TRACE_E("media proxy: register refused (command 0x%04x, result %u)", cmd, result);
        return -1;
    }
    const uint16_t audio = GetLe16(rsp + 84), video = GetLe16(rsp + 86);
    if (audio_port) *audio_port = audio;
    if (video_port) *video_port = video;
    TRACE_V("media proxy: registered, audio port %u, video port %u", audio, video);
    return 0;
}

void Api_media_transfer_discennect(int sock)
{
    if (sock >= 0) close(sock);
}

// Without a connection Sock() gives -1, which is refused here, so callers can pass it unchecked.
// Bytes 2 and 3 are the zero field of the head.
int send_ZafTcpReq(int sock, uint16_t cmd, uint16_t type, const uint8_t* data, int len)
{
    if (sock < 0 || len < 0 || len > MEDIA_CTRL_DATA_MAX) return -1;
    uint8_t b[MEDIA_CTRL_HEAD_LEN + MEDIA_CTRL_DATA_MAX];
    PutLe16(b, cmd);
    PutLe16(b + 2, 0);
    PutLe16(b + 4, type);
    if (len > 0) memcpy(b + MEDIA_CTRL_HEAD_LEN, data, size_t(len));
    if (SendAll(sock, b, MEDIA_CTRL_HEAD_LEN + len)) return 0;
    TRACE_E("media proxy: command 0x%04x not sent: %s", cmd, strerror(errno));
    return -1;
}

int send_ZafTcpCtrlRsp(int sock, uint16_t type, const uint8_t* data, int len)
{
    return send_ZafTcpReq(sock, ZAF_TCP_CTRL_RSP, type, data, len);
}

int RTP_ChannelChangeReq(int own_video)
{
    uint8_t d[8] = {};
    PutLe16(d, ZAF_CHANNEL_KIND_AV);
    PutLe16(d + 2, uint16_t(own_video));
    return send_ZafTcpReq(Sock(), ZAF_TCP_CHANNEL_REQ, 1, d, sizeof d);
}

void zafTcpControlReq_Process(uint16_t type, const uint8_t* msg, int len)
{
    if (type != 1 || len < 8) return;
    const uint16_t lock = GetLe16(msg + 6);
    // The extra byte tells the locks apart: lock 2 gives 1, any other number gives 0.
    const uint8_t ext = lock == 2 ? 1 : 0;
    TRACE_V("media proxy: unlock %u", lock);
    API_CallServer_Common(CallServer_Msg_TargetUnlockReq, 0, 0, nullptr, nullptr, &ext, 1);
    uint8_t a[4];
    PutLe16(a, lock);
    PutLe16(a + 2, 0);
    send_ZafTcpCtrlRsp(Sock(), 1, a, sizeof a);
}

// Works out the whole message length, head included, from the bytes read so far. Some commands
// have a fixed length; others carry a count or end at a '#', and ask for more bytes until that can
// be read.
int GetZafTcpCtrlCmdDataLen(const uint8_t* msg, int avail)
{
    if (avail < MEDIA_CTRL_HEAD_LEN) return ZAF_TCP_LEN_MORE;
    const uint16_t cmd = GetLe16(msg), type = GetLe16(msg + 4);
    switch (cmd) {
    case 0x1000: return 52;
    case 0x1001: return 58;
    case 0x1002: return 84;
    case 0x1003: return 90;
    case 0x1010:
        if (type == 1) return 8;
        if (type >= 2 && type <= 4) return HashLen(msg, avail, 7);
        // A count of 100 at offset 6 gives 10 + 100 = 110 bytes.
        if (type == 5 || type == 6) return avail < 10 ? ZAF_TCP_LEN_MORE : CountLen(10, int32_t(GetLe32(msg + 6)));
        return ZAF_TCP_LEN_UNKNOWN;
    case 0x1011:
        if (type == 1) return 10;
        if (type >= 2 && type <= 4) return HashLen(msg, avail, 9);
        if (type == 5 || type == 6) return avail < 12 ? ZAF_TCP_LEN_MORE : CountLen(12, int32_t(GetLe32(msg + 8)));
        return ZAF_TCP_LEN_UNKNOWN;
    case 0x1020:
    case 0x1021:
    case 0x1023: return avail < 10 ? ZAF_TCP_LEN_MORE : CountLen(10, int16_t(GetLe16(msg + 8)));
    case 0x1022: return 8;
    case 0x1030:
    case 0x1031: return avail < 8 ? ZAF_TCP_LEN_MORE : CountLen(9, int16_t(GetLe16(msg + 6)));
    // The base is one more than the 8 bytes up to the end of the count: a count of 5 gives 14.
    case 0x2000: return 8;
    case 0x4000: return 14;
    case 0x4001: return 16;
    default: return ZAF_TCP_LEN_UNKNOWN;
    }
}

// ---- the control stream ----

void ZafTcpFramer_Reset(ZafTcpFramer* f)
{
    f->len = 0;
    f->searching = 0;
}

int ZafTcpFramer_Room(const ZafTcpFramer* f) { return MEDIA_READ_LEN - f->len; }

// The caller has already written n new bytes at buf + len. One read may hold several messages or
// part of one: whole messages go to fn in order, and the unfinished rest moves to the front for
// the next read.
void ZafTcpFramer_Feed(ZafTcpFramer* f, int n, ZafTcpMsgFn fn, void* ctx)
{
    if (n <= 0) return;
    f->len = std::min(f->len + n, MEDIA_READ_LEN);
    int at = 0;
    while (f->len - at >= MEDIA_CTRL_HEAD_LEN) {
        const uint8_t* m = f->buf + at;
        const int avail = f->len - at;
        const int l = GetZafTcpCtrlCmdDataLen(m, avail);
        if (l == ZAF_TCP_LEN_MORE) break;
        // searching, a known command must also carry the head's zero field to count as a start:
        // bytes inside a bad message are not taken for an unlock lightly
        const bool bad = l < MEDIA_CTRL_HEAD_LEN || l > MEDIA_READ_LEN || (f->searching && GetLe16(m + 2) != 0);
        if (bad) {
            // A run of bad bytes counts once in dropped and keeps the command and length that
            // began it, while skipped counts each byte passed over.
            if (!f->searching) {
                f->searching = 1;
                f->dropped++;
                f->bad_cmd = GetLe16(m);
                f->bad_len = l;
            }
            f->skipped++;
            at++;
            continue;
        }
        // Here l is at most MEDIA_READ_LEN, so the unfinished message leaves room for its
        // remaining bytes. A full buffer would make recv return 0, which reads as a close.
        if (l > avail) break;
        f->searching = 0;
        if (l <= MEDIA_CTRL_DATA_MAX)
            fn(m, l, ctx);
        else
            f->oversize++;
        at += l;
    }
    if (at > 0) {
        memmove(f->buf, f->buf + at, size_t(f->len - at));
        f->len -= at;
    }
}

// 0 means go on, also after a timeout or a signal; -1 means the connection was closed or failed.
int RecvTry_ZafTcpCtrlReq(int sock)
{
    ZafTcpFramer& f = task_ZafMediaTcpCtrl.framer;
    ssize_t n = recv(sock, f.buf + f.len, size_t(ZafTcpFramer_Room(&f)), 0);
    if (n == 0) return -1;
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        return -1;
    }
    const uint64_t dropped = f.dropped;
    ZafTcpFramer_Feed(&f, int(n), QueueMessage, nullptr);
    // When one read held several bad runs, the trace describes the last, as bad_cmd and bad_len
    // are overwritten by each.
    if (f.dropped != dropped) {
        char why[64];
        if (f.bad_len == ZAF_TCP_LEN_UNKNOWN)
            snprintf(why, sizeof why, "is unknown");
        else if (f.bad_len == ZAF_TCP_LEN_BAD_COUNT)
            snprintf(why, sizeof why, "has a count below zero");
        else
            snprintf(why, sizeof why, "has length %d, over the %d held", f.bad_len, MEDIA_READ_LEN);
        TRACE_TAG_BURST(&task_ZafMediaTcpCtrl.bad_head_trace, "E",
                        "media proxy: command 0x%04x %s: dropped, the next message searched for (%llu bytes skipped so far)",
                        f.bad_cmd, why, static_cast<unsigned long long>(f.skipped));
    }
    return 0;
}

// Each round takes a snapshot under the lock and then acts without it: it reads the socket, posts
// a retry after a pause, or sleeps briefly while idle.
void* vdp_ZafMediaTcpCtrl_task(void*)
{
    ZafMediaTrans_Run_Stru& r = ZafMediaTrans_Run;
    ZafTcpFramer_Reset(&task_ZafMediaTcpCtrl.framer);
    int framed_sock = -1;
    while (!task_ZafMediaTcpCtrl.stop.load()) {
        int state, sock;
        bool retry = false;
        uint8_t m[kStartRetryLen];
        {
            std::lock_guard<std::mutex> g(r.lock);
            state = r.state;
            sock = r.trans_tcp_fd;
            if (state == 0 && r.retry) {
                // The flag is consumed here, so one failure leads to one new start; if that fails
                // as well, StartPush sets it again.
                r.retry = 0;
                retry = true;
                PackStart(m, ZafMediaStart_Retry, r.server, r.account, r.password, r.target);
                PutLe32(m + MEDIA_START_MSG_LEN, r.generation);
            }
        }
        if (state != 0 && sock >= 0) {
            if (sock != framed_sock) {
                // Bytes left from an earlier connection must not be joined to the first message of
                // a new one.
                ZafTcpFramer_Reset(&task_ZafMediaTcpCtrl.framer);
                framed_sock = sock;
            }
            if (RecvTry_ZafTcpCtrlReq(sock) != 0) {
                // A stop shuts the socket down for reading, which looks like a close by the proxy;
                // checking the flag first keeps it from being reported as a disconnect.
                if (task_ZafMediaTcpCtrl.stop.load()) break;
                API_ZafMediaTrans_TcpDisconnect();
                break;
            }
        } else if (retry) {
            // a refused register is tried again, never in a tight loop
            const bool stopped = CtrlWait(MEDIA_RETRY_GAP_MS);
            if (!stopped) PushMsg(m, sizeof m);
            memset(m, 0, sizeof m);
            if (stopped) break;
        } else {
            CtrlWait(kIdleSleepMs);
        }
    }
    task_ZafMediaTcpCtrl.running.store(0);
    return nullptr;
}

int StartZafMediaTcpCtrl(void)
{
    ZafMediaTcpCtrl_Stru& c = task_ZafMediaTcpCtrl;
    std::lock_guard<std::mutex> g(c.lock);
    if (c.running.load()) return 0;
    // A thread that ended after a disconnect is still joinable, and assigning over a joinable
    // std::thread would terminate the program.
    if (c.thread.joinable()) c.thread.join();  // ended by itself
    c.stop.store(false);
    c.running.store(1);
    c.thread = std::thread(vdp_ZafMediaTcpCtrl_task, nullptr);
    return 0;
}

// Must not be called from the control thread, which would then join itself.
int StopZafMediaTcpCtrl(void)
{
    ZafMediaTcpCtrl_Stru& c = task_ZafMediaTcpCtrl;
    std::thread t;
    {
        std::lock_guard<std::mutex> g(c.lock);
        if (!c.thread.joinable()) return 0;
        // Set under the lock that CtrlWait holds while testing it, so the wake-up cannot slip in
        // between its test and its sleep.
        c.stop.store(true);
        // Moved out so that the join happens without the lock; the thread needs that lock to
        // return from CtrlWait.
        t = std::move(c.thread);
    }
    c.wake.notify_all();
    const int sock = Sock();
    if (sock >= 0) shutdown(sock, SHUT_RD);  // wakes a read under way
    t.join();
    c.running.store(0);
    return 0;
}

ZafMediaTransStatus ZafMediaTrans_GetStatus(void)
{
    ZafMediaTrans_Run_Stru& r = ZafMediaTrans_Run;
    std::lock_guard<std::mutex> g(r.lock);
    return {r.state, r.trans_tcp_fd, r.retry, r.audio_port, r.video_port, task_ZafMediaTcpCtrl.running.load(),
            r.ctrl_handled, r.disconnects, r.pushes};
}

void ZafMediaTrans_ResetForTest(void)
{
    const uint8_t wake = 0xFF;
    // The task thread goes first, as a start it handles could launch the control thread again. The
    // single wake byte is shorter than a message head, so the handler ignores it.
    vdp_task_stop(&task_ZafMediaTrans, &wake, 1);
    StopZafMediaTcpCtrl();
    TraceBurst_Reset(&task_ZafMediaTcpCtrl.bad_head_trace);
    ZafMediaTrans_Run_Stru& r = ZafMediaTrans_Run;
    std::lock_guard<std::mutex> g(r.lock);
    Api_media_transfer_discennect(r.trans_tcp_fd);
    r.trans_tcp_fd = -1;
    r.state = r.retry = 0;
    r.audio_port = r.video_port = 0;
    r.ctrl_handled = r.disconnects = r.pushes = 0;
    memset(r.server, 0, sizeof r.server);
    memset(r.account, 0, sizeof r.account);
    memset(r.password, 0, sizeof r.password);
    memset(r.target, 0, sizeof r.target);
}
