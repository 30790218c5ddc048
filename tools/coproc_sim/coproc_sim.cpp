/*
 * Plays the peer of a serial line over a pseudo-terminal. One reader thread reads the master side,
 * cuts the bytes into frames, acknowledges each good one, lets a script or the object's handler
 * answer it, and then lists it and wakes the waiting threads. Other threads send frames, change
 * scripts and models, and block in the Wait methods on the same condition variable. Lists,
 * scripts, models and the schedule share mu_, the line has write_mu_ and the log log_mu_; no
 * method here takes one of them while holding another. Open comes before traffic, and Close joins
 * the reader before it releases the line.
 */
#include "coproc_sim/coproc_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace coproc_sim {

namespace {

// The longest the reader sleeps in one poll, so it is also about how late it notices a stop
// request or an answer another thread has just scheduled.
constexpr int kPollMs = 20;
// Already a complete frame with its delimiters, so it goes straight to WriteWire or Schedule and
// must not pass through Frame.
const std::vector<uint8_t> kAckWire = {SLIP_END, 0x01, 0x01, 0x02, SLIP_END};

// Two digits per byte with a space between: {0x0A, 0xFF} gives "0A FF". The buffer of 4 just fits
// the space, two digits and the NUL.
std::string Hex(const std::vector<uint8_t>& b)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); i++) {
        snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
        s += t;
    }
    return s;
}

// answers a handler gives while it runs on the reader thread; they go out once its model is
// stored, so whoever sees the answer also sees the model it left
struct DeferredAnswer {
    Received request;
    std::vector<uint8_t> payload;
    int delay_ms;
    bool bad_sum;
};
// Set only around a handler call in Dispatch. Being per thread, it leaves an Answer from a test
// thread alone while a handler runs, and comparing the simulator keeps one instance from
// collecting answers meant for another.
thread_local const void* t_deferring_sim = nullptr;
thread_local std::vector<DeferredAnswer>* t_deferred = nullptr;

// Milliseconds are cut, not rounded: 7999999 ns prints as .007.
std::string WallNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char buf[32];
    snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
    return buf;
}

}  // namespace

CoprocSim::CoprocSim(std::string link_path, std::string log_path)
    : link_path_(std::move(link_path)), log_path_(std::move(log_path)), t0_(std::chrono::steady_clock::now())
{
    // Open runs slip_frame_process_init on this later; until then the state is at least defined.
    memset(static_cast<void*>(&slip_), 0, sizeof slip_);
    if (!log_path_.empty()) {
        std::error_code ec;
        // Errors are ignored here. If the file then cannot be opened, log_file_ stays null and
        // LogLine skips it.
        std::filesystem::create_directories(std::filesystem::path(log_path_).parent_path(), ec);
        log_file_ = fopen(log_path_.c_str(), "a");
    }
}

CoprocSim::~CoprocSim()
{
    // Close must come first: it writes a last log line, and it joins the reader, whose std::thread
    // would end the process if destroyed while joinable.
    Close();
    if (log_file_) fclose(log_file_);
}

std::string CoprocSim::LinkPathFor(const std::string& root) { return root + "/dev/ttyS0"; }
std::string CoprocSim::LogPathFor(const std::string& root) { return root + "/tmp/coproc_sim.log"; }

// The time base shared by Received::t_ms, the acknowledgement times and Pending::due_ms. It is
// steady, so a change of the wall clock does not move scheduled answers.
double CoprocSim::NowMs() const
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0_).count();
}

void CoprocSim::SetEcho(bool on) { echo_.store(on); }

int CoprocSim::Open()
{
    // A second Open keeps the running line and reports success.
    if (master_ >= 0) return 0;
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) return -1;
    char name[128];
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
        close(m);
        return -1;
    }
    int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) {
        close(m);
        return -1;
    }
    // raw from the start: nothing is echoed or translated before the unit sets the line up
    struct termios t;
    tcgetattr(s, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(s, TCSANOW, &t);
    // Non-blocking, so that a full line gives EAGAIN and WriteWire can bound its wait with poll.
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);

    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(link_path_).parent_path(), ec);
    std::string tmp = link_path_ + ".new";
    // A leftover temporary link would make symlink fail with EEXIST.
    unlink(tmp.c_str());
    // symlink cannot replace an existing name, but rename can, and does so in one step: whoever
    // opens the path finds the old link or the new one, never a gap.
    if (symlink(name, tmp.c_str()) != 0 || rename(tmp.c_str(), link_path_.c_str()) != 0) {
        unlink(tmp.c_str());
        close(s);
        close(m);
        return -1;
    }
    if (slip_frame_process_init(&slip_) != 0) {
        unlink(link_path_.c_str());
        close(s);
        close(m);
        return -1;
    }
    // Both descriptors must be set before the reader starts, because ReaderLoop polls master_ from
    // its first pass.
    master_ = m;
    slave_ = s;
    {
        std::lock_guard<std::mutex> g(mu_);
        pty_name_ = name;
    }
    // A Close before this left stop_ true, and the new reader would end at once. A stall from the
    // earlier session is lifted too.
    stop_.store(false);
    hold_reading_.store(false);
    reader_ = std::thread([this] { ReaderLoop(); });
    LogLine(std::string("pty ") + name + " linked at " + link_path_);
    return 0;
}

void CoprocSim::Close()
{
    if (master_ < 0) return;
    stop_.store(true);
    // The reader uses master_ and slip_, so it has to be gone before either is released. Don't
    // hold mu_ here, as the reader needs it to finish, and don't call Close from a handler, which
    // would make the reader join itself.
    if (reader_.joinable()) reader_.join();
    std::string name;
    {
        std::lock_guard<std::mutex> g(mu_);
        name = pty_name_;
        pty_name_.clear();
        // Answers still waiting are dropped, so they cannot go out on a line opened later.
        pending_.clear();
    }
    // readlink adds no NUL; the zeroed array and the byte kept free at its end supply it.
    char target[128] = {};
    ssize_t n = readlink(link_path_.c_str(), target, sizeof target - 1);
    // The link is removed only while it still names our own terminal. Another simulator may have
    // renamed its link over it, and that one must stay.
    if (n > 0 && name == target) unlink(link_path_.c_str());
    {
        // Waits for a frame another thread is still writing. Later writers find master_ at -1
        // under the same lock and give up, so no one writes to a closed descriptor.
        std::lock_guard<std::mutex> g(write_mu_);
        close(master_);
        master_ = -1;
    }
    close(slave_);
    slave_ = -1;
    slip_frame_process_destroy(&slip_);
    LogLine("pty " + name + " closed");
}

bool CoprocSim::IsOpen() const { return master_ >= 0; }

std::string CoprocSim::PtyName() const
{
    std::lock_guard<std::mutex> g(mu_);
    return pty_name_;
}

void CoprocSim::Script(uint8_t object_id, const ObjectScript& script)
{
    std::lock_guard<std::mutex> g(mu_);
    // The stored copy also carries the running withhold_acks count, so scripting an object again
    // starts that count afresh.
    scripts_[object_id] = script;
    scripted_[object_id] = true;
}

void CoprocSim::ClearScripts()
{
    std::lock_guard<std::mutex> g(mu_);
    for (int i = 0; i < 256; i++) {
        scripts_[i] = ObjectScript{};
        scripted_[i] = false;
    }
}

// Appends the sum to the message and wraps the result for the line. A wrong sum is the right one
// plus 1, wrapping at 8 bits (0xFF becomes 0x00), so it always differs.
std::vector<uint8_t> CoprocSim::Frame(const std::vector<uint8_t>& msg, bool bad_sum)
{
    std::vector<uint8_t> plain(msg);
    plain.push_back(uint8_t(UartCheckSum(msg.data(), int(msg.size())) + (bad_sum ? 1 : 0)));
    // SLIP turns a byte into two at worst and adds a delimiter at each end: a 5-byte message with
    // its sum is 6 bytes and needs at most 14. The vector is then cut to the length really used.
    std::vector<uint8_t> wire(2 * plain.size() + 2);
    int n = SetOneSlipFrame(wire.data(), int(wire.size()), plain.data(), int(plain.size()));
    wire.resize(size_t(n));
    return wire;
}

// Writes one whole frame under write_mu_, so the reader's acknowledgements and a test thread's
// messages cannot mix on the line. Returns false when the line is closed or fails; part of the
// frame may have gone out by then. An empty what writes no log line.
bool CoprocSim::WriteWire(const std::vector<uint8_t>& wire, const std::string& what)
{
    bool ok = true;
    {
        std::lock_guard<std::mutex> g(write_mu_);
        if (master_ < 0) return false;
        size_t off = 0;
        while (off < wire.size()) {
            ssize_t n = write(master_, wire.data() + off, wire.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                struct pollfd p = {master_, POLLOUT, 0};
                // Each wait for room lasts at most 1 s. As the reader thread also writes through
                // here, a peer that stops reading holds up reception for that long.
                if (poll(&p, 1, 1000) <= 0) {
                    ok = false;
                    break;
                }
                continue;
            }
            if (n < 0) {
                ok = false;
                break;
            }
            off += size_t(n);
        }
    }
    if (!what.empty()) LogLine(what + (ok ? "" : " (line refused it)"));
    return ok;
}

bool CoprocSim::Send(const std::vector<uint8_t>& msg, bool bad_sum)
{
    if (msg.empty()) return false;
    // This Received exists only for the log text. A message under 4 bytes is still sent, but
    // described without a head.
    Received r;
    r.bytes = msg;
    r.has_head = msg.size() >= 4;
    if (r.has_head) VdpMsgHead_Unpack(msg.data(), int(msg.size()), &r.head);
    r.sum_ok = true;
    std::string what = "tx " + Describe(r) + (bad_sum ? " with a wrong sum" : "");
    return WriteWire(Frame(msg, bad_sum), what);
}

void CoprocSim::SendLater(const std::vector<uint8_t>& msg, int delay_ms)
{
    if (msg.empty()) return;
    Received r;
    r.bytes = msg;
    r.has_head = msg.size() >= 4;
    if (r.has_head) VdpMsgHead_Unpack(msg.data(), int(msg.size()), &r.head);
    r.sum_ok = true;
    // The frame is built now and only its writing waits, so later changes to the caller's vector
    // do not matter.
    Schedule(delay_ms, Frame(msg, false), "tx " + Describe(r));
}

bool CoprocSim::SendRaw(const std::vector<uint8_t>& wire) { return WriteWire(wire, "tx raw [" + Hex(wire) + "]"); }

bool CoprocSim::SendAndWaitAck(const std::vector<uint8_t>& msg, int ms)
{
    // Counted before sending, since the acknowledgement can arrive before Send returns. With 3 so
    // far it waits for a total of 4. Acknowledgements are counted, not matched to messages, so use
    // this while no other send is awaiting one.
    int before = Acks();
    if (!Send(msg)) return false;
    return WaitAcks(before + 1, ms);
}

void CoprocSim::Answer(const Received& request, const std::vector<uint8_t>& payload, int delay_ms, bool bad_sum)
{
    if (!request.has_head) return;
    // Inside a handler the answer is only noted. Dispatch calls Answer again once the models are
    // stored, and the delay counts from then.
    if (t_deferring_sim == this && t_deferred) {
        t_deferred->push_back(DeferredAnswer{request, payload, delay_ms, bad_sum});
        return;
    }
    std::vector<uint8_t> msg;
    msg.reserve(4 + payload.size());
    // The request's source becomes the target and the other way round: a request {100, 112, 60, 0}
    // is answered with {112, 100, 0xBC, 0} and the payload, as 60 | 0x80 is 0xBC.
    msg.assign({request.head.msg_source_id, request.head.msg_target_id,
                uint8_t(request.head.msg_type | VDP_REPLY_BIT), request.head.msg_sub_type});
    msg.insert(msg.end(), payload.begin(), payload.end());
    Received r;
    r.bytes = msg;
    r.has_head = true;
    VdpMsgHead_Unpack(msg.data(), int(msg.size()), &r.head);
    r.sum_ok = true;
    std::string what = "tx " + Describe(r) + (bad_sum ? " with a wrong sum" : "");
    if (delay_ms > 0)
        Schedule(delay_ms, Frame(msg, bad_sum), what);
    else
        WriteWire(Frame(msg, bad_sum), what);
}

// Takes mu_, so the caller must not hold it. The due time is absolute on the NowMs clock, and the
// reader thread does the writing.
void CoprocSim::Schedule(double delay_ms, std::vector<uint8_t> wire, std::string what)
{
    std::lock_guard<std::mutex> g(mu_);
    pending_.push_back(Pending{NowMs() + delay_ms, std::move(wire), std::move(what)});
}

void CoprocSim::RunDue()
{
    // Due frames are moved out under the lock and written after it, because WriteWire may block
    // and the other threads need mu_ meanwhile.
    std::vector<Pending> due;
    {
        std::lock_guard<std::mutex> g(mu_);
        double now = NowMs();
        // The index stays put after an erase, as the next entry moves into its place. Frames go
        // out in the order they were scheduled: with due times 100, 250 and 90 at time 120, the
        // first and third are sent in that order and 250 stays.
        for (size_t i = 0; i < pending_.size();) {
            if (pending_[i].due_ms <= now) {
                due.push_back(std::move(pending_[i]));
                pending_.erase(pending_.begin() + long(i));
            } else {
                i++;
            }
        }
    }
    for (const Pending& p : due) WriteWire(p.wire, p.what);
}

void CoprocSim::ReaderLoop()
{
    uint8_t buf[1024];
    while (!stop_.load()) {
        int timeout = kPollMs;
        {
            std::lock_guard<std::mutex> g(mu_);
            double now = NowMs();
            for (const Pending& p : pending_) {
                // Sleep no longer than until the next due frame: 7.6 ms left gives a timeout of 7,
                // and an overdue one gives 0, so poll only looks.
                int left = int(p.due_ms - now);
                if (left < 0) left = 0;
                if (left < timeout) timeout = left;
            }
        }
        // While the line is stalled no input is asked for, and poll serves as the sleep. RunDue
        // still runs, so scheduled frames go out during a stall.
        struct pollfd p = {master_, short(hold_reading_.load() ? 0 : POLLIN), 0};
        int rc = poll(&p, 1, timeout);
        if (rc > 0 && (p.revents & POLLIN)) {
            ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) {
                {
                    std::lock_guard<std::mutex> g(mu_);
                    // Raw bytes are stored and announced before they are cut into frames, so
                    // WaitWire can return before the message they carry is listed.
                    wire_.insert(wire_.end(), buf, buf + n);
                }
                cv_.notify_all();
                // Only this thread touches slip_ between Open and Close, so it needs no lock.
                // OnFrame is called back from here, on this thread.
                slip_push_fifo(&slip_, buf, int(n));
                SlipRecFrameProcess(&slip_, &CoprocSim::OnFrameThunk, this);
            }
        } else if (rc > 0 && !hold_reading_.load()) {
            // a hang-up cannot come while the slave is held open; do not spin on one anyway
            usleep(kPollMs * 1000);
        }
        RunDue();
    }
}

void CoprocSim::OnFrameThunk(const uint8_t* frame, int len, void* ctx)
{
    static_cast<CoprocSim*>(ctx)->OnFrame(frame, len);
}

void CoprocSim::OnFrame(const uint8_t* frame, int len)
{
    Received r;
    r.t_ms = NowMs();
    r.wall = WallNow();
    // Negative for a bad sum, otherwise the length without the sum. A bad frame is kept whole in
    // the list, but it has no head, is not acknowledged and reaches no object.
    int msg_len = UartFrameCheck(frame, len);
    r.sum_ok = msg_len >= 0;
    r.bytes.assign(frame, frame + (r.sum_ok ? msg_len : len));
    // An acknowledgement is only timed and counted. It is neither listed nor acknowledged itself,
    // or both sides would go on acknowledging each other.
    if (r.sum_ok && msg_len >= 1 && frame[0] == 0x01) {
        {
            std::lock_guard<std::mutex> g(mu_);
            acks_.push_back(r.t_ms);
        }
        cv_.notify_all();
        LogLine("ack from the unit");
        return;
    }
    r.has_head = r.sum_ok && msg_len >= VDP_MSG_HEAD_LEN;
    if (r.has_head) VdpMsgHead_Unpack(frame, msg_len, &r.head);

    ObjectScript script;
    bool ack = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        listing_ = true;  // until the message is listed below (ClearLog waits for it)
        uint8_t target = r.bytes.empty() ? 0 : r.bytes[0];
        // A copy, so a Script call from another thread cannot change the settings halfway through
        // this message.
        if (scripted_[target]) script = scripts_[target];
        if (r.sum_ok) {
            // The countdown needs the stored script, not the copy. With withhold_acks 2, two good
            // frames go unacknowledged and the third is acknowledged; -1 never counts down. Frames
            // with a bad sum do not use up the count, and a withheld one is still acted on.
            ObjectScript& s = scripts_[target];
            if (scripted_[target] && s.withhold_acks != 0) {
                if (s.withhold_acks > 0) s.withhold_acks--;
            } else {
                ack = true;
            }
        }
    }
    r.acked = ack;
    // Sent before Dispatch, so the acknowledgement normally precedes the answer. With an
    // ack_delay_ms of 300 and no answer delay, the answer comes first.
    if (ack) {
        if (script.ack_delay_ms > 0)
            Schedule(script.ack_delay_ms, kAckWire, "ack (late)");
        else
            WriteWire(kAckWire, "");
    }
    std::string line = "rx " + Describe(r);
    if (!r.sum_ok)
        line += " BAD SUM, not acknowledged";
    else if (!ack)
        line += " not acknowledged (scripted)";
    else
        line += script.ack_delay_ms > 0 ? " acknowledged late" : " acknowledged";
    // Logged before Dispatch, so the "tx" lines of the answers follow the "rx" line that caused
    // them.
    LogLine(line);
    // the object acts (models, answers) before the message is listed, so whoever waits for
    // the message sees its effect
    if (r.has_head) Dispatch(r, script);
    {
        std::lock_guard<std::mutex> g(mu_);
        messages_.push_back(r);
        listing_ = false;
    }
    // This also wakes the waits on models, since Dispatch stores models_ without notifying.
    cv_.notify_all();
}

void CoprocSim::Dispatch(const Received& msg, const ObjectScript& script)
{
    // Any reply other than Handler bypasses the object's handler, so the message leaves no trace
    // in the models.
    switch (script.reply) {
    case Reply::Silent:
        return;
    case Reply::Answer:
        Answer(msg, script.payload, script.answer_delay_ms, script.bad_sum);
        return;
    case Reply::Refuse:
        Answer(msg, script.payload.empty() ? std::vector<uint8_t>{1} : script.payload, script.answer_delay_ms,
               script.bad_sum);
        return;
    case Reply::Handler:
        break;
    }
    const ObjectRow* row = FindObject(msg.head.msg_target_id);
    if (!row || !row->on_message) return;
    // The handler works on a copy with mu_ free, because it may call methods that lock mu_ and the
    // mutex is not recursive. The copy then replaces models_ as a whole, so a handler must make
    // its changes in its models argument and not through the simulator's setters.
    Models models;
    {
        std::lock_guard<std::mutex> g(mu_);
        models = models_;
    }
    std::vector<DeferredAnswer> answers;
    t_deferring_sim = this;
    t_deferred = &answers;
    row->on_message(*this, msg, script, models);
    // Must be cleared before the loop below; otherwise Answer would append to the very vector
    // being walked.
    t_deferring_sim = nullptr;
    t_deferred = nullptr;
    {
        std::lock_guard<std::mutex> g(mu_);
        models_ = models;
    }
    for (const DeferredAnswer& a : answers) Answer(a.request, a.payload, a.delay_ms, a.bad_sum);
}

// A message is acted on (models, answers) before it is listed. The log is read only between
// two messages, so what a reader sees of the log agrees with the models it saw before.
std::vector<Received> CoprocSim::Messages() const
{
    std::unique_lock<std::mutex> g(mu_);
    // Must not be called from a handler: listing_ stays true until the handler returns, so the
    // reader would wait for itself.
    cv_.wait(g, [&] { return !listing_; });
    return messages_;
}

// pred sees the whole list since the last ClearLog and runs with mu_ held, so it must not call
// methods of the simulator that lock it.
bool CoprocSim::WaitMessages(const std::function<bool(const std::vector<Received>&)>& pred, int ms) const
{
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return !listing_ && pred(messages_); });
}

// Searches from the oldest message, so one that arrived before the call satisfies it at once; call
// ClearLog first to wait for a new one. match runs with mu_ held.
bool CoprocSim::WaitMessage(const std::function<bool(const Received&)>& match, int ms, Received* out) const
{
    std::unique_lock<std::mutex> g(mu_);
    const Received* found = nullptr;
    bool ok = cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
        if (listing_) return false;
        for (const Received& r : messages_)
            if (match(r)) {
                found = &r;
                return true;
            }
        return false;
    });
    // found points into messages_. It is still valid because the lock is held from the successful
    // check to this copy.
    if (ok && out) *out = *found;
    return ok;
}

int CoprocSim::Acks() const
{
    std::lock_guard<std::mutex> g(mu_);
    return int(acks_.size());
}

std::vector<double> CoprocSim::AckTimes() const
{
    std::lock_guard<std::mutex> g(mu_);
    return acks_;
}

// count is the total since the last ClearLog, not the number of further acknowledgements.
bool CoprocSim::WaitAcks(int count, int ms) const
{
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return int(acks_.size()) >= count; });
}

std::vector<uint8_t> CoprocSim::Wire() const
{
    std::lock_guard<std::mutex> g(mu_);
    return wire_;
}

bool CoprocSim::WaitWire(const std::function<bool(const std::vector<uint8_t>&)>& pred, int ms) const
{
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return pred(wire_); });
}

void CoprocSim::ClearLog()
{
    // a message the unit has already seen answered must not land in the fresh log
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return !listing_; });
    // Models, scripts and scheduled frames are kept; only what was received is forgotten.
    messages_.clear();
    acks_.clear();
    wire_.clear();
}

void CoprocSim::SetBusProperty(uint16_t addr, uint16_t property_id, const std::vector<uint8_t>& value)
{
    std::lock_guard<std::mutex> g(mu_);
    // The address fills the upper half of the key: 0x1101 and property 0x0034 give 0x11010034. The
    // cast comes before the shift so that it is done unsigned in 32 bits.
    models_.bus_properties[uint32_t(addr) << 16 | property_id] = value;
}

bool CoprocSim::BusProperty(uint16_t addr, uint16_t property_id, std::vector<uint8_t>* value) const
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = models_.bus_properties.find(uint32_t(addr) << 16 | property_id);
    if (it == models_.bus_properties.end()) return false;
    if (value) *value = it->second;
    return true;
}

// Takes a single-bit mask, not an index: 4 is 1 << 2 and reads leds[2]. A value such as 3 or 16
// matches none and gives the default state with mode -1.
LedState CoprocSim::Led(int led_bit) const
{
    std::lock_guard<std::mutex> g(mu_);
    for (int i = 0; i < 4; i++)
        if (led_bit == (1 << i)) return models_.leds[i];
    return LedState{};
}

void CoprocSim::SetBusDeviceAnswers(uint16_t logic_addr, bool answers)
{
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uint16_t>& a = models_.linking.answering;
    // Removed first in either case, so an address is in the list at most once however often it is
    // set.
    a.erase(std::remove(a.begin(), a.end(), logic_addr), a.end());
    if (answers) a.push_back(logic_addr);
}

void CoprocSim::SetBusDeviceSilent(uint16_t logic_addr, bool silent)
{
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uint16_t>& a = models_.linking.silent;
    a.erase(std::remove(a.begin(), a.end(), logic_addr), a.end());
    if (silent) a.push_back(logic_addr);
}

void CoprocSim::SetBusDeviceDelay(uint16_t logic_addr, int delay_ms)
{
    std::lock_guard<std::mutex> g(mu_);
    models_.linking.delay_ms[logic_addr] = delay_ms;
}

std::vector<uint16_t> CoprocSim::LinkingListChecks() const
{
    std::lock_guard<std::mutex> g(mu_);
    return models_.linking.list_checked;
}

std::vector<uint16_t> CoprocSim::LinkingChecks() const
{
    std::lock_guard<std::mutex> g(mu_);
    return models_.linking.checked;
}

CallServerState CoprocSim::CallServer() const
{
    std::lock_guard<std::mutex> g(mu_);
    return models_.call_server;
}

void CoprocSim::SetUnlinkResult(int result)
{
    std::lock_guard<std::mutex> g(mu_);
    models_.call_server.unlink_result = result;
}

void CoprocSim::SetIdleUnlockResult(int result)
{
    std::lock_guard<std::mutex> g(mu_);
    models_.call_server.idle_unlock_result = result;
}

bool CoprocSim::SendSundry(uint8_t type, uint8_t sub, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> msg = {10, 10, type, sub};
    msg.insert(msg.end(), data.begin(), data.end());
    return Send(msg);
}

bool CoprocSim::SendCallMessage(uint8_t task_id, const CALLER_STRUCT& msg)
{
    // Works on a copy: both addresses in the head are overwritten, and the caller's message stays
    // as it was.
    CALLER_STRUCT m = msg;
    m.msg_head.msg_target_id = task_id;
    m.msg_head.msg_source_id = CALL_SERVER_OBJECT_ID;
    std::vector<uint8_t> bytes(CALLER_STRUCT_LEN);
    CallMsg_Pack(m, bytes.data(), int(bytes.size()));
    return Send(bytes);
}

// Searches the model's messages, which ClearLog leaves alone, so an earlier match returns at once.
// match runs with mu_ held.
bool CoprocSim::WaitCallServerMessage(const std::function<bool(const CALLSERVER_STRU&)>& match, int ms,
                                      CALLSERVER_STRU* out) const
{
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
        for (const CALLSERVER_STRU& m : models_.call_server.messages)
            if (match(m)) {
                if (out) *out = m;
                return true;
            }
        return false;
    });
}

std::vector<std::string> CoprocSim::RemoteDebugLines() const
{
    std::lock_guard<std::mutex> g(mu_);
    return models_.remote_debug_lines;
}

// count is a total that ClearLog does not reset. To wait for a new line, take the present size and
// ask for one more.
bool CoprocSim::WaitRemoteDebugLines(size_t count, int ms) const
{
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms),
                        [&] { return models_.remote_debug_lines.size() >= count; });
}

std::vector<LogItem> CoprocSim::LogItems() const
{
    std::lock_guard<std::mutex> g(mu_);
    return models_.log_items;
}

bool CoprocSim::WaitLogItems(size_t count, int ms) const
{
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return models_.log_items.size() >= count; });
}

std::vector<DebugAnswer> CoprocSim::DebugAnswers() const
{
    std::lock_guard<std::mutex> g(mu_);
    return models_.debug_answers;
}

bool CoprocSim::SendDebugCommand(uint8_t cmd, uint8_t state) { return Send({110, 110, 1, 0, cmd, state}); }

NetworkState CoprocSim::Network() const
{
    std::lock_guard<std::mutex> g(mu_);
    return models_.network;
}

void CoprocSim::SetChipId(const uint8_t chip_id[6])
{
    std::lock_guard<std::mutex> g(mu_);
    memcpy(models_.network.chip_id, chip_id, 6);
}

ClockState CoprocSim::Clock() const
{
    std::lock_guard<std::mutex> g(mu_);
    return models_.clock;
}

void CoprocSim::SetClock(time_t local_now, int year_byte)
{
    std::lock_guard<std::mutex> g(mu_);
    // Stored as a distance from this machine's time, so the clock goes on running: a local_now
    // 3600 s ahead stays 3600 s ahead.
    models_.clock.offset_s = static_cast<long long>(local_now) - static_cast<long long>(time(nullptr));
    models_.clock.year_byte = year_byte;
}

bool CoprocSim::SendBusTime()
{
    // Clock returns a copy and lets go of mu_, so the lock is not held while Send writes.
    ClockState c = Clock();
    std::vector<uint8_t> m = {10, 10, 120, 2};
    std::vector<uint8_t> f = Clock_Fields(c);
    m.insert(m.end(), f.begin(), f.end());
    return Send(m);
}

TablesState CoprocSim::Tables() const
{
    std::lock_guard<std::mutex> g(mu_);
    return models_.tables;
}

TableList CoprocSim::TableListOf(const std::string& name) const
{
    std::lock_guard<std::mutex> g(mu_);
    // find, not operator[], so that asking for an unknown name does not create a list.
    auto it = models_.tables.lists.find(name);
    return it == models_.tables.lists.end() ? TableList{} : it->second;
}

void CoprocSim::SetTablePushAnswer(int push_number, int result)
{
    std::lock_guard<std::mutex> g(mu_);
    models_.tables.answer_by_push[push_number] = result;
}

void CoprocSim::SetTableOptionAnswer(uint8_t option, int result)
{
    std::lock_guard<std::mutex> g(mu_);
    models_.tables.answer_by_option[option] = result;
}

void CoprocSim::ClearTables()
{
    std::lock_guard<std::mutex> g(mu_);
    models_.tables = TablesState{};
}

bool CoprocSim::WaitTablePushes(size_t count, int ms) const
{
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return models_.tables.pushes.size() >= count; });
}

FirmwareState CoprocSim::Firmware() const
{
    std::lock_guard<std::mutex> g(mu_);
    return models_.firmware;
}

void CoprocSim::SetFirmwareScript(const FirmwareScript& script)
{
    std::lock_guard<std::mutex> g(mu_);
    models_.firmware.script = script;
}

// Fills the line one byte at a time, so that not even a single free byte is left. True means it is
// full; false means the line is closed or the byte limit was reached. In the latter case, too,
// reading stays held until ReleaseLine.
bool CoprocSim::StallLine()
{
    if (slave_ < 0) return false;
    // Set before filling, or the reader would drain the filler. A poll already under way may still
    // read once; the run of refusals below outlasts it.
    hold_reading_.store(true);
    // our own slave descriptor writes towards the master; the unit's writes then find no room
    int fl = fcntl(slave_, F_GETFL);
    // A blocking write would hang here as soon as the line is full. The flag belongs to our own
    // open of the slave, so the unit's descriptor keeps its mode.
    fcntl(slave_, F_SETFL, fl | O_NONBLOCK);
    const uint8_t filler = SLIP_END;
    int refused = 0;
    long written = 0;
    // Full means 50 refusals in a row, about 100 ms without room; one accepted byte starts the
    // count again. The limit of 16777216 bytes ends the loop if the line never fills.
    while (refused < 50 && written < (1L << 24)) {
        if (write(slave_, &filler, 1) == 1) {
            written++;
            refused = 0;
        } else {
            refused++;
            usleep(2000);  // the kernel moves buffered bytes on in the background: make sure it is full
        }
    }
    fcntl(slave_, F_SETFL, fl);
    LogLine("line stalled after " + std::to_string(written) + " filler bytes");
    return refused >= 50;
}

void CoprocSim::ReleaseLine()
{
    // The reader then takes in the filler like other input, so those bytes show up in Wire until
    // ClearLog.
    hold_reading_.store(false);
    LogLine("line released");
}

bool CoprocSim::SlaveTermios(struct termios* t) const
{
    // Line settings belong to the terminal, not to one descriptor, so our own slave descriptor
    // shows what the unit set.
    return slave_ >= 0 && tcgetattr(slave_, t) == 0;
}

// Gives, for instance, "100<-112 type 60 sub 0", target first, then the object's name if its id is
// known, the bytes in hex and the object's own decoding. An answer shows as "type 60|0x80".
std::string CoprocSim::Describe(const Received& msg)
{
    char head[96];
    if (msg.has_head) {
        const ObjectRow* row = FindObject(msg.head.msg_target_id);
        snprintf(head, sizeof head, "%d<-%d type %d%s sub %d%s%s", msg.head.msg_target_id, msg.head.msg_source_id,
                 msg.head.msg_type & 0x7F, (msg.head.msg_type & VDP_REPLY_BIT) ? "|0x80" : "", msg.head.msg_sub_type,
                 row ? " " : "", row ? row->name : "");
    } else {
        snprintf(head, sizeof head, "%zu bytes, no head", msg.bytes.size());
    }
    std::string s = std::string(head) + " [" + Hex(msg.bytes) + "]";
    if (msg.has_head) {
        const ObjectRow* row = FindObject(msg.head.msg_target_id);
        if (row && row->describe) {
            std::string d = row->describe(msg);
            if (!d.empty()) s += " " + d;
        }
    }
    return s;
}

void CoprocSim::LogLine(const std::string& text)
{
    char stamp[48];
    snprintf(stamp, sizeof stamp, "%s %10.1f ", WallNow().c_str(), NowMs());
    std::string line = stamp + text + "\n";
    // The line is put together before the lock is taken. A mutex of its own keeps slow output from
    // holding up threads that need mu_ or the line.
    std::lock_guard<std::mutex> g(log_mu_);
    if (log_file_) {
        fputs(line.c_str(), log_file_);
        // Flushed line by line, so the log is complete up to the last event even if the process
        // dies.
        fflush(log_file_);
    }
    if (echo_.load()) {
        fputs(line.c_str(), stdout);
        fflush(stdout);
    }
}

}  // namespace coproc_sim
