#include "app/video_service/rtp_video_send.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <ortp/ortp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "app/trace.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kNalSlice = 1;
constexpr uint8_t kNalIdr = 5;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kNalFuA = 28;
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;
constexpr size_t kRtpHeadLen = 12;
constexpr size_t kScratchSlack = 100;

// One sender (one destination). `life` orders start and stop; `lock` covers the session,
// the NAL queue, the frame queue and every send, so a frame is split and sent completely
// before a stop proceeds, and the pacing thread never sends beside the capture thread.
struct RtpSender {
    RtpSession* session = nullptr;
    char address[RTP_ADDR_LEN] = {};
    int port = 0;
    std::thread thread;
    std::deque<std::vector<uint8_t>> frame_queue;
    RtpNalList nal_queue{};
    uint32_t queued_count = 0;  // counted, not used
    std::atomic<bool> send_flag{false};
    std::mutex life;
    std::mutex lock;
    std::condition_variable wake;  // a frame queued for the pacing thread, or the stop
    bool quit = false;

    RtpSender() = default;
    RtpSender(const RtpSender&) = delete;
    RtpSender& operator=(const RtpSender&) = delete;
    ~RtpSender();
};

struct RtpVideoSend_Run {
    // oRTP's own init count and the profile are process-wide and not thread-safe
    std::mutex ortp_lock;
    PayloadType* pt96 = nullptr;  // made once, never replaced while sessions use it

    // key frames are copied here; grown to the largest frame seen, never shrunk
    std::mutex scratch_lock;
    std::unique_ptr<uint8_t[]> s_pu8IFrameBuf;
    size_t scratch_cap = 0;

    RtpSender ZafRtpSend_WAN;
    RtpSender ZafRtpSend_LAN;

    // unicast subscribers in the order they came; the lock also covers the walk of a send,
    // so a clear never frees a sender that a frame is being handed to
    std::mutex uni_lock;
    std::list<std::unique_ptr<RtpSender>> ZafRtpSendUni_List;
    uint32_t uni_frames = 0;
};
RtpVideoSend_Run rtp_run;

// H.264 is not in the audio-video profile at 96; oRTP's first init empties the profile again,
// so the one copy made for the process is put back after each
void user_assign_payload_type()
{
    if (!rtp_run.pt96) {
        PayloadType* pt = payload_type_clone(&payload_type_h264);
        payload_type_set_user_data(pt, reinterpret_cast<void*>(intptr_t(RTP_H264_PAYLOAD_TYPE)));
        rtp_run.pt96 = pt;
    }
    if (rtp_profile_get_payload(&av_profile, RTP_H264_PAYLOAD_TYPE) != rtp_run.pt96) {
        rtp_profile_set_payload(&av_profile, RTP_H264_PAYLOAD_TYPE, rtp_run.pt96);
    }
}

void OrtpUse_Begin()
{
    std::lock_guard<std::mutex> g(rtp_run.ortp_lock);
    ortp_init();
    // no scheduler: the sessions run with scheduling off, and oRTP's scheduler thread would
    // only wake every 10 ms for nothing
    ortp_set_log_level_mask(ORTP_LOG_DOMAIN, ORTP_WARNING | ORTP_ERROR | ORTP_FATAL);
    user_assign_payload_type();
}

void OrtpUse_End()
{
    std::lock_guard<std::mutex> g(rtp_run.ortp_lock);
    ortp_exit();
}

bool ValidAddress(const char* address, int port)
{
    if (!address || port <= 0 || port > 65535) return false;
    if (strnlen(address, RTP_ADDR_LEN) >= RTP_ADDR_LEN) return false;
    // dotted IPv4 only: a name would make oRTP ask a resolver
    in_addr a{};
    return inet_pton(AF_INET, address, &a) == 1;
}

RtpSession* rtpsession_new_s(const char* address, int port)
{
    RtpSession* s = rtp_session_new(RTP_SESSION_SENDONLY);
    if (!s) return nullptr;
    rtp_session_set_scheduling_mode(s, 0);
    rtp_session_set_blocking_mode(s, 0);
    rtp_session_set_payload_type(s, RTP_H264_PAYLOAD_TYPE);  // before the address: oRTP reads it there
    if (rtp_session_set_remote_addr(s, address, port) != 0) {
        TRACE_E("rtp_session_set_remote_addr %s:%d failed", address, port);
        rtp_session_destroy(s);
        return nullptr;
    }
    TRACE_V("rtpsession_new_s OK!!!");
    return s;
}

void set_high_prio()
{
    sched_param sp{};
    sp.sched_priority = sched_get_priority_max(SCHED_RR);
    int rc = pthread_setschedparam(pthread_self(), SCHED_RR, &sp);
    if (rc == 0) {
        TRACE_V("priority set to %s and value (%i)", "SCHED_RR", sp.sched_priority);
    } else if (rc == EPERM) {
        // on Linux this is the calling thread's nice value
        if (setpriority(PRIO_PROCESS, 0, -20) == 0) {
            TRACE_V("priority increased to maximum.");
        } else {
            TRACE_V("setpriority() failed: %s, nevermind.", strerror(errno));
        }
    } else {
        TRACE_V("Set pthread_setschedparam failed: %s", strerror(rc));
    }
}

// with rec->lock held
void send_packet(RtpSender* rec, const RtpPayload& p, uint32_t ts)
{
    uint8_t buf[RTP_MAX_PAYLOAD];
    size_t n = p.prefix_len + p.len;
    if (n > sizeof buf) return;  // the packetiser never makes one
    memcpy(buf, p.prefix, p.prefix_len);
    if (p.len) memcpy(buf + p.prefix_len, p.data, p.len);
    mblk_t* mp = rtp_session_create_packet(rec->session, kRtpHeadLen, buf, n);
    if (!mp) return;
    // byte 1 of the RTP head: marker in bit 7, payload type below it
    if (p.marker) mp->b_rptr[1] = uint8_t(mp->b_rptr[1] | 0x80);
    else mp->b_rptr[1] = uint8_t(mp->b_rptr[1] & 0x7F);
    rtp_session_sendm_with_ts(rec->session, mp, ts);
}

struct SendCtx {
    RtpSender* rec;
    uint32_t ts;
};

void SendSink(void* ctx, const RtpPayload& p)
{
    auto* c = static_cast<SendCtx*>(ctx);
    send_packet(c->rec, p, c->ts);
}

// with rec->lock held
void rfc3984_pack_send(RtpSender* rec, const uint8_t* frame, size_t len, uint32_t ts)
{
    RtpNalList& nals = rec->nal_queue;
    if (rfc3984_split(frame, len, &nals) == 0) return;
    SendCtx ctx{rec, ts};
    if (!nals.parameter_sets) {
        rfc3984_packetize(nals, SendSink, &ctx);
        nals.count = 0;
        return;
    }
    std::lock_guard<std::mutex> g(rtp_run.scratch_lock);
    if (rtp_run.scratch_cap < len) {
        rtp_run.s_pu8IFrameBuf.reset();
        rtp_run.scratch_cap = 0;
        rtp_run.s_pu8IFrameBuf.reset(new (std::nothrow) uint8_t[len + kScratchSlack]);
        if (!rtp_run.s_pu8IFrameBuf) {
            TRACE_V("h264_nals_to_msgb: s_pu8IFrameBuf is null");
            nals.count = 0;
            return;
        }
        rtp_run.scratch_cap = len + kScratchSlack;
    }
    uint8_t* copy = rtp_run.s_pu8IFrameBuf.get();
    memcpy(copy, frame, len);
    for (int i = 0; i < nals.count; i++) nals.unit[i].data = copy + (nals.unit[i].data - frame);
    rfc3984_packetize(nals, SendSink, &ctx);
    nals.count = 0;
}

// vd_send_dat_process: sends queued frames one per 20 ms tick on a 90 kHz clock of its own.
// The clock runs from the thread's start; with nothing queued the thread sleeps until a frame
// or the stop comes (the capture thread sends its frames itself, so the queue is mostly empty)
// and then takes up the ticks where the clock stands.
void vd_send_dat_process(RtpSender* rec)
{
    set_high_prio();
    const Clock::time_point start = Clock::now();
    const auto tick_len = std::chrono::milliseconds(RTP_PACE_TICK_MS);
    int64_t tick = 0;  // ticks since the start; the RTP timestamp is tick x 1800
    std::unique_lock<std::mutex> lk(rec->lock);
    while (!rec->quit) {
        if (!rec->frame_queue.empty()) {
            std::vector<uint8_t> f = std::move(rec->frame_queue.front());
            rec->frame_queue.pop_front();
            const uint32_t ts = uint32_t(uint64_t(tick) * RTP_PACE_TICK_TS);
            rfc3984_pack_send(rec, f.data(), f.size(), ts);
            TRACE_PRINT("------rfc3984_pack_send[len=%d][ts=%d]------\n", int(f.size()), int(ts));
        }
        int64_t next = tick + 1;
        if (rec->frame_queue.empty()) {
            rec->wake.wait(lk, [rec] { return rec->quit || !rec->frame_queue.empty(); });
            if (rec->quit) break;
            // the first tick not yet begun
            const int64_t now_ticks = (Clock::now() - start) / tick_len + 1;
            if (now_ticks > next) next = now_ticks;
        }
        rec->wake.wait_until(lk, start + next * tick_len, [rec] { return rec->quit; });
        tick = next;
    }
}

int start_video_rtp_sender(RtpSender* rec, const char* address, int port)
{
    std::lock_guard<std::mutex> life(rec->life);
    std::unique_lock<std::mutex> lk(rec->lock);
    if (rec->session) return -1;
    if (!ValidAddress(address, port)) {
        TRACE_E("start_video_rtp_sender: bad destination %.*s:%d", int(RTP_ADDR_LEN),
                address ? address : "(null)", port);
        return -1;
    }
    OrtpUse_Begin();
    RtpSession* s = rtpsession_new_s(address, port);
    if (!s) {
        OrtpUse_End();
        return -1;
    }
    snprintf(rec->address, sizeof rec->address, "%s", address);
    rec->port = port;
    rec->session = s;
    rec->frame_queue.clear();
    rec->nal_queue.count = 0;
    rec->queued_count = 0;
    rec->quit = false;
    TRACE_PRINT("----------------start_video_rtp_sender[%s][%d]----------------------\n", rec->address,
                rec->port);
    try {
        rec->thread = std::thread(vd_send_dat_process, rec);
    } catch (const std::system_error& e) {
        TRACE_E("start_video_rtp_sender: pacing thread: %s", e.what());
        rtp_session_destroy(s);
        rec->session = nullptr;
        OrtpUse_End();
        return -1;
    }
    return 0;
}

int stop_video_rtp_sender(RtpSender* rec)
{
    std::lock_guard<std::mutex> life(rec->life);
    {
        std::lock_guard<std::mutex> lk(rec->lock);
        rec->send_flag = false;
        if (!rec->session) return -1;
        rec->quit = true;
    }
    // the pacing thread stops at its flag; it is never cancelled while it sends
    rec->wake.notify_all();
    if (rec->thread.joinable()) rec->thread.join();
    {
        std::lock_guard<std::mutex> lk(rec->lock);
        TRACE_PRINT("----------------stop_video_rtp_sender[%s][%d]----------------------\n", rec->address,
                    rec->port);
        rec->frame_queue.clear();
        rec->nal_queue.count = 0;
        rtp_session_destroy(rec->session);
        rec->session = nullptr;
    }
    OrtpUse_End();
    return 0;
}

RtpSender::~RtpSender() { stop_video_rtp_sender(this); }

int rtp_sender_send_with_ts(RtpSender* rec, const uint8_t* frame, int len, uint32_t ts_ms)
{
    std::lock_guard<std::mutex> lk(rec->lock);
    if (!rec->session || !rec->send_flag) return -1;
    if (!frame || len <= 0) return -1;
    if (ts_ms != 0) {
        rfc3984_pack_send(rec, frame, size_t(len), ts_ms * RTP_CLOCK_PER_MS);  // 32-bit wrap as RTP does
        return 0;
    }
    try {
        rec->frame_queue.emplace_back(frame, frame + len);
    } catch (const std::bad_alloc&) {
        TRACE_E("rtp_sender_send_with_ts: no memory for a frame of %d bytes", len);
        return -1;
    }
    rec->queued_count++;
    rec->wake.notify_all();
    return 0;
}

bool IsStartCode(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1; }

}  // namespace

// ---- splitting and packetising ----

int rfc3984_split(const uint8_t* frame, size_t len, RtpNalList* out)
{
    out->count = 0;
    out->parameter_sets = false;
    if (!frame || len < 5) {
        TRACE_V("Unknown H264 frame ");
        return 0;
    }
    if (IsStartCode(frame)) {
        uint8_t type = frame[4] & 0x1F;
        if (type == kNalIdr || type == kNalSlice) {
            out->unit[0] = {frame + 4, len - 4};
            out->count = 1;
            return 1;
        }
    }
    out->parameter_sets = true;
    RtpNalUnit sps{nullptr, 0}, pps{nullptr, 0}, slice{nullptr, 0};
    RtpNalUnit* open = nullptr;  // a parameter set ends where the next start code begins
    for (size_t i = 0; i + 4 <= len;) {
        if (!IsStartCode(frame + i)) {
            i++;
            continue;
        }
        const uint8_t* at = frame + i;
        if (open) {
            open->len = size_t(at - open->data);
            open = nullptr;
        }
        size_t start = i + 4;
        if (start >= len) break;
        uint8_t type = frame[start] & 0x1F;
        if (type == kNalSps && !sps.data) {
            sps.data = frame + start;
            open = &sps;
        } else if (type == kNalPps && !pps.data) {
            pps.data = frame + start;
            open = &pps;
        } else if (type == kNalIdr || type == kNalSlice) {
            slice = {frame + start, len - start};
            break;
        }
        i = start;
    }
    if (open) open->len = size_t(frame + len - open->data);
    if (!slice.data) TRACE_V("Unknown H264 frame ");
    for (const RtpNalUnit& u : {sps, pps, slice}) {
        if (u.data && u.len) out->unit[out->count++] = u;
    }
    return out->count;
}

void prepend_fu_indicator_and_header(uint8_t nal_head, bool start, bool end, uint8_t out[2])
{
    out[0] = uint8_t((nal_head & 0x60) | kNalFuA);
    out[1] = uint8_t((start ? kFuStart : 0) | (end ? kFuEnd : 0) | (nal_head & 0x1F));
}

int rfc3984_packetize(const RtpNalList& nals, RtpPayloadSink sink, void* ctx)
{
    int packets = 0;
    for (int k = 0; k < nals.count; k++) {
        const RtpNalUnit& u = nals.unit[k];
        const bool last_unit = k == nals.count - 1;
        if (u.len == 0) continue;
        if (u.len <= RTP_MAX_PAYLOAD) {
            sink(ctx, RtpPayload{{0, 0}, 0, u.data, u.len, last_unit});
            packets++;
            continue;
        }
        const uint8_t head = u.data[0];
        const uint8_t* p = u.data + 1;
        size_t rem = u.len - 1;
        RtpPayload frag{{0, 0}, 2, p, RTP_FU_FIRST_DATA, false};
        prepend_fu_indicator_and_header(head, true, false, frag.prefix);
        sink(ctx, frag);
        packets++;
        p += RTP_FU_FIRST_DATA;
        rem -= RTP_FU_FIRST_DATA;
        while (rem > RTP_FU_DATA) {
            frag = RtpPayload{{0, 0}, 2, p, RTP_FU_DATA, false};
            prepend_fu_indicator_and_header(head, false, false, frag.prefix);
            sink(ctx, frag);
            packets++;
            p += RTP_FU_DATA;
            rem -= RTP_FU_DATA;
        }
        frag = RtpPayload{{0, 0}, 2, p, rem, last_unit};
        prepend_fu_indicator_and_header(head, false, true, frag.prefix);
        sink(ctx, frag);
        packets++;
    }
    return packets;
}

// ---- the three senders ----

int start_video_rtp_sender_wan(const char* address, int port)
{
    int rc = start_video_rtp_sender(&rtp_run.ZafRtpSend_WAN, address, port);
    rtp_run.ZafRtpSend_WAN.send_flag = true;
    return rc;
}

int start_video_rtp_sender_lan(const char* address, int port)
{
    int rc = start_video_rtp_sender(&rtp_run.ZafRtpSend_LAN, address, port);
    rtp_run.ZafRtpSend_LAN.send_flag = true;
    return rc;
}

int stop_video_rtp_sender_wan(void) { return stop_video_rtp_sender(&rtp_run.ZafRtpSend_WAN); }
int stop_video_rtp_sender_lan(void) { return stop_video_rtp_sender(&rtp_run.ZafRtpSend_LAN); }

int rtp_sender_start_pkt_send_wan(void)
{
    rtp_run.ZafRtpSend_WAN.send_flag = true;
    return 0;
}

int rtp_sender_start_pkt_send_lan(void)
{
    rtp_run.ZafRtpSend_LAN.send_flag = true;
    return 0;
}

int rtp_sender_pause_pkt_send_wan(void)
{
    rtp_run.ZafRtpSend_WAN.send_flag = false;
    return 0;
}

int rtp_sender_pause_pkt_send_lan(void)
{
    rtp_run.ZafRtpSend_LAN.send_flag = false;
    return 0;
}

int rtp_sender_send_with_ts_wan(const uint8_t* frame, int len, uint32_t ts_ms)
{
    return rtp_sender_send_with_ts(&rtp_run.ZafRtpSend_WAN, frame, len, ts_ms);
}

int rtp_sender_send_with_ts_lan(const uint8_t* frame, int len, uint32_t ts_ms)
{
    return rtp_sender_send_with_ts(&rtp_run.ZafRtpSend_LAN, frame, len, ts_ms);
}

// ---- unicast subscribers ----

int rtp_sender_unicast_list_init(void) { return rtp_sender_unicast_list_clear(); }

int rtp_sender_unicast_subscribe(const char* address, int port)
{
    if (!address) return -1;
    // the duplicate check and the append are one step, or two subscribers could slip in
    std::lock_guard<std::mutex> g(rtp_run.uni_lock);
    for (const auto& node : rtp_run.ZafRtpSendUni_List) {
        if (strncmp(node->address, address, RTP_ADDR_LEN) == 0) return 0;
    }
    std::unique_ptr<RtpSender> node(new (std::nothrow) RtpSender);
    if (!node) return -1;
    if (start_video_rtp_sender(node.get(), address, port) != 0) return -1;
    try {
        rtp_run.ZafRtpSendUni_List.push_back(std::move(node));
    } catch (const std::bad_alloc&) {
        return -1;  // the node's destructor stops its sender
    }
    RtpSender* added = rtp_run.ZafRtpSendUni_List.back().get();
    added->send_flag = true;
    TRACE_PRINT("rtp_sender_unicast_subscribe succ ip:%s,port:%d\n", added->address, added->port);
    return 0;
}

int rtp_sender_unicast_list_clear(void)
{
    std::lock_guard<std::mutex> g(rtp_run.uni_lock);
    rtp_run.uni_frames = 0;
    while (!rtp_run.ZafRtpSendUni_List.empty()) {
        std::unique_ptr<RtpSender> node = std::move(rtp_run.ZafRtpSendUni_List.front());
        rtp_run.ZafRtpSendUni_List.pop_front();
        stop_video_rtp_sender(node.get());
    }
    return 0;
}

int rtp_sender_send_with_ts_uni(const uint8_t* frame, int len, uint32_t ts_ms)
{
    std::lock_guard<std::mutex> g(rtp_run.uni_lock);
    int taken = 0;
    for (const auto& node : rtp_run.ZafRtpSendUni_List) {
        uint32_t old = rtp_run.uni_frames++;
        if (old % 50 == 0) TRACE_PRINT("rtp_sender_send_with_ts_uni %d\n", int(rtp_run.uni_frames));
        if (rtp_sender_send_with_ts(node.get(), frame, len, ts_ms) == 0) taken++;
    }
    return taken;
}

int rtp_sender_unicast_count(void)
{
    std::lock_guard<std::mutex> g(rtp_run.uni_lock);
    return int(rtp_run.ZafRtpSendUni_List.size());
}

int rtp_sender_unicast_listed(const char* address)
{
    if (!address) return 0;
    std::lock_guard<std::mutex> g(rtp_run.uni_lock);
    for (const auto& node : rtp_run.ZafRtpSendUni_List)
        if (strncmp(node->address, address, RTP_ADDR_LEN) == 0) return 1;
    return 0;
}

void RtpVideoSend_ResetForTest(void)
{
    stop_video_rtp_sender_wan();
    stop_video_rtp_sender_lan();
    rtp_sender_unicast_list_clear();
}
