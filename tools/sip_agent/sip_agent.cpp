/*
 * Plays the peer on the unit's local socket: one thread connects, reads and answers, while other
 * threads send packages, change settings and wait for results. Received bytes pass through
 * ReadFrom(), Frame() and OnCommand(); outgoing ones end in Write(). Delayed answers and far end
 * events wait in pending_ until RunDue() sends them. mu_ guards settings, counters, received
 * commands and pending_; write_mu_ guards sending and the opening and closing of fd_. The two are
 * not held together, and since Write() takes mu_ itself, it must be called without it. Start()
 * creates the thread and Stop() joins it.
 */
#include "sip_agent/sip_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace sip_agent {

namespace {

constexpr uint8_t kMagicLo = 0xAA, kMagicHi = 0x55;  // 0x55AA, little-endian
// Two magic bytes, the type, the data length and four bytes of value, low byte first.
constexpr size_t kHead = 8;
// The length byte could say up to 255, so 241 to 255 tells Frame() that it is not looking at a
// real head.
constexpr size_t kDataMax = 240;
// The longest single wait of the loop; a pending answer that is due sooner shortens it.
constexpr int kPollMs = 100;

// Local time of day, for log lines only. Delays and the times of commands use the steady clock,
// which does not jump when the clock is set.
std::string WallClock()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t;
    localtime_r(&ts.tv_sec, &t);
    char b[32];
    snprintf(b, sizeof b, "%02d:%02d:%02d.%03ld", t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
    return b;
}

// printable bytes as they stand, others as \xHH; trailing zeros as a count
std::string Shown(const std::vector<uint8_t>& d)
{
    size_t end = d.size();
    while (end > 0 && d[end - 1] == 0) end--;
    // 41 00 00 is shown as "A (+2 zero bytes)", while a zero before the last nonzero byte appears
    // as \x00.
    std::string out;
    for (size_t i = 0; i < end; i++) {
        const uint8_t c = d[i];
        // The backslash is escaped too, so a backslash in the output always starts an escape.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += char(c);
        } else {
            char h[8];
            snprintf(h, sizeof h, "\\x%02X", c);
            out += h;
        }
    }
    if (end < d.size()) out += " (+" + std::to_string(d.size() - end) + " zero bytes)";
    return out;
}

// "register sip:A@S S PASSWORD ": everything after the third blank but the trailing blank
std::string MaskRegister(const std::string& text)
{
    // at ends up just behind the third blank: "register sip:7@s s pw " becomes "register sip:7@s s
    // *** ".
    size_t at = 0;
    for (int blanks = 0; blanks < 3; blanks++) {
        size_t sp = text.find(' ', at);
        // With fewer than three blanks the password cannot be located, so only the first eight
        // characters, the length of "register", are kept.
        if (sp == std::string::npos) return text.substr(0, std::min<size_t>(text.size(), 8)) + " ***";
        at = sp + 1;
    }
    // The size test keeps the third blank itself from being counted as a trailing one when nothing
    // follows it.
    const bool trailing = !text.empty() && text.back() == ' ' && text.size() > at;
    return text.substr(0, at) + "***" + (trailing ? " " : "");
}

void PutLe32(std::vector<uint8_t>* b, uint32_t v)
{
    // Low byte first: 0x0191 goes out as 91 01 00 00.
    for (int i = 0; i < 4; i++) b->push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

SipAgent::SipAgent(SipAgentConfig cfg) : cfg_(std::move(cfg)), t0_(std::chrono::steady_clock::now())
{
    // Each run starts the log afresh. If the file cannot be opened, log_ is null and LogLine()
    // skips it.
    if (!cfg_.log_path.empty()) log_ = fopen(cfg_.log_path.c_str(), "w");
}

SipAgent::~SipAgent()
{
    // The thread writes to the log, so it has to be gone before the file is closed.
    Stop();
    if (log_) fclose(log_);
}

std::string SipAgent::SocketPathFor(const std::string& root) { return root + "/tmp/server_socket"; }

std::string SipAgent::LogPathFor(const std::string& root) { return root + "/tmp/sip_agent.log"; }

std::string SipAgent::ConfigPathFor(const std::string& root) { return root + "/mnt/nand1-2/config.zpt"; }

std::string SipAgent::ConfigText(const std::string& server, const std::string& account, const std::string& password)
{
    return "reg_proxy=<sip:" + server + ">\nreg_identity=sip:" + account + "@" + server + "\nusername=" + account +
           "\npasswd=" + password + "\n";
}

// Writes a temporary file beside the target and renames it, so a reader finds either the old or
// the new content, not half of it. On failure the old file stays.
bool SipAgent::WriteConfig(const std::string& content)
{
    if (cfg_.config_path.empty()) return false;
    const std::string tmp = cfg_.config_path + ".tmp";
    // Only the owner may read the file, as it can hold a password.
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = write(fd, content.data(), content.size()) == ssize_t(content.size());
    close(fd);
    if (!ok || rename(tmp.c_str(), cfg_.config_path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    LogLine("wrote config.zpt (" + std::to_string(content.size()) + " bytes)");
    return true;
}

bool SipAgent::RemoveConfig()
{
    if (cfg_.config_path.empty()) return false;
    // A file that is already missing counts as removed.
    const bool ok = unlink(cfg_.config_path.c_str()) == 0 || errno == ENOENT;
    LogLine("removed config.zpt");
    return ok;
}

int SipAgent::Start()
{
    if (run_.load()) return -1;
    // Non-blocking, so the loop can drain the pipe until it is empty and a writer does not hang
    // when it is full.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    // Set before the thread starts, or Loop() could see false and return at once.
    run_.store(true);
    thread_ = std::thread([this] { Loop(); });
    return 0;
}

void SipAgent::Stop()
{
    // exchange() lets only one caller through, so the destructor may call this again after an
    // explicit Stop(). It must not run on the agent's own thread, which would be joining itself.
    if (!run_.exchange(false)) return;
    (void)!write(wake_[1], "x", 1);
    // Joined before the connection is closed, because a running loop would connect again.
    thread_.join();
    CloseConnection();
    close(wake_[0]);
    close(wake_[1]);
    wake_[0] = wake_[1] = -1;
}

void SipAgent::SetAway(bool away)
{
    {
        std::lock_guard<std::mutex> g(mu_);
        away_ = away;
    }
    // Without a running thread only the flag is kept; Loop() reads it after a later Start().
    if (!run_.load()) return;
    (void)!write(wake_[1], "x", 1);
    if (away) {
        // the thread closes the connection; come back once it has
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait_for(g, std::chrono::seconds(5), [this] { return fd_.load() < 0; });
    }
}

bool SipAgent::Connected() const { return fd_.load() >= 0; }

int SipAgent::Connections() const
{
    std::lock_guard<std::mutex> g(mu_);
    return connections_;
}

bool SipAgent::WaitConnections(int n, int ms) const
{
    std::unique_lock<std::mutex> g(mu_);
    // connections_ counts every connection since the object was made, so n = 2 waits for the first
    // reconnect. The connection must also be open at this moment.
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return connections_ >= n && fd_.load() >= 0; });
}

void SipAgent::SetHeartbeat(HeartbeatMode mode, int late_ms)
{
    // Applies to heartbeats received from now on; late answers already in pending_ keep their
    // time.
    std::lock_guard<std::mutex> g(mu_);
    heartbeat_ = mode;
    heartbeat_late_ms_ = late_ms;
}

void SipAgent::SetRegister(RegisterMode mode, int code)
{
    std::lock_guard<std::mutex> g(mu_);
    register_ = mode;
    register_code_ = code;
}

void SipAgent::SetSplit(int pieces, int gap_ms)
{
    std::lock_guard<std::mutex> g(mu_);
    // Write() divides by the number of pieces, so it must not fall below 1.
    pieces_ = std::max(1, pieces);
    gap_ms_ = std::max(0, gap_ms);
}

void SipAgent::SetEcho(bool on) { echo_.store(on); }

bool SipAgent::SendEvent(uint8_t event, const std::vector<uint8_t>& extra)
{
    // The event is the first data byte and the value stays 0. Event 2 with 01 91 goes out as AA 55
    // 10 03 00 00 00 00 02 01 91.
    std::vector<uint8_t> d = {event};
    d.insert(d.end(), extra.begin(), extra.end());
    return Write(Package(16, 0, d), "sent 16 event " + std::to_string(event) + (extra.empty() ? "" : " " + Shown(extra)));
}

bool SipAgent::SendDtmf(char key) { return Write(Package(17, 0, {uint8_t(key)}), std::string("sent 17 dtmf ") + key); }

bool SipAgent::SendAccount(const std::string& proxy, const std::string& identity, const std::string& password)
{
    std::vector<uint8_t> d;
    for (const std::string* s : {&proxy, &identity, &password}) {
        d.insert(d.end(), s->begin(), s->end());
        // Each string ends with a zero byte, which marks where the next begins: "p", "i" and "w"
        // become 70 00 69 00 77 00.
        d.push_back(0);
    }
    return Write(Package(33, 0, d), "sent 33 account " + proxy + " " + identity + " ***");
}

bool SipAgent::SendHeartAck() { return Write(Package(49, 0, {}), "sent 49 heartbeat answer"); }

bool SipAgent::SendPackage(uint8_t type, uint32_t value, const std::vector<uint8_t>& data)
{
    // a package the agent makes up itself may hold anything: its data is not shown
    return Write(Package(type, value, data),
                 "sent " + std::to_string(type) + " value " + std::to_string(value) + " len " +
                     std::to_string(data.size()));
}

bool SipAgent::SendMerged(const std::vector<std::vector<uint8_t>>& pieces)
{
    // Joined into one buffer, so that the unit can find several packages in a single read.
    std::vector<uint8_t> all;
    for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
    return Write(all, "sent " + std::to_string(pieces.size()) + " pieces in one write (" + std::to_string(all.size()) +
                          " bytes)");
}

bool SipAgent::SendRaw(const std::vector<uint8_t>& bytes)
{
    return Write(bytes, "sent " + std::to_string(bytes.size()) + " raw bytes");
}

std::vector<Command> SipAgent::Commands() const
{
    std::lock_guard<std::mutex> g(mu_);
    return commands_;
}

bool SipAgent::WaitCommands(size_t n, int ms) const
{
    std::unique_lock<std::mutex> g(mu_);
    // Commands received earlier count as well, so call ClearCommands() first to wait for new ones
    // only.
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return commands_.size() >= n; });
}

void SipAgent::ClearCommands()
{
    std::lock_guard<std::mutex> g(mu_);
    commands_.clear();
}

uint64_t SipAgent::SkippedBytes() const
{
    std::lock_guard<std::mutex> g(mu_);
    return skipped_;
}

std::vector<uint8_t> SipAgent::Package(uint8_t type, uint32_t value, const std::vector<uint8_t>& data)
{
    // Too much data gives an empty result, which Write() refuses to send.
    if (data.size() > kDataMax) return {};
    std::vector<uint8_t> b = {kMagicLo, kMagicHi, type, uint8_t(data.size())};
    PutLe32(&b, value);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

std::string SipAgent::Describe(const Command& c)
{
    // A register command carries a password, so its text is masked before it reaches a log or the
    // command list.
    std::string text = c.type == 34 ? MaskRegister(c.Text()) : Shown(c.data);
    return "recv " + std::to_string(c.type) + " value " + std::to_string(c.value) + " len " +
           std::to_string(c.data.size()) + (text.empty() ? "" : ": " + text);
}

// ---- the thread ----

void SipAgent::Loop()
{
    // Each pass sends what is due, works out how long it may sleep, sets the connection right, and
    // then waits for input or a wake byte.
    while (run_.load()) {
        RunDue();
        bool away;
        int wait_ms = kPollMs;
        {
            std::lock_guard<std::mutex> g(mu_);
            away = away_;
            auto now = std::chrono::steady_clock::now();
            for (const auto& p : pending_) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now).count();
                // An answer due in 30 ms cuts the wait from 100 to 30; one already overdue gives 0
                // and not a negative value, which poll() would take as no time limit.
                wait_ms = std::min<int>(wait_ms, std::max<int>(0, int(left)));
            }
        }
        int fd = fd_.load();
        if (fd >= 0 && away) {
            CloseConnection();
            continue;
        }
        if (fd < 0) {
            // After connecting, the pass starts over so that fd is read again. After a failure the
            // loop sleeps for at most reconnect_ms, and not longer than the wait found above.
            if (!away && Connect()) continue;
            wait_ms = away ? kPollMs : std::min(wait_ms, cfg_.reconnect_ms);
        }
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        // Without a connection only the wake pipe is polled.
        int rc = poll(p, fd >= 0 ? 2 : 1, wait_ms);
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        if (p[0].revents & POLLIN) {
            char b[64];
            // Emptied completely, or the next poll() would return at once for the same bytes.
            while (read(wake_[0], b, sizeof b) > 0) {
            }
        }
        // A hangup or an error is read as well, since recv() is what reports the end of the
        // connection.
        if (fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) ReadFrom(fd);
    }
}

bool SipAgent::Connect()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", cfg_.socket_path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return false;
    }
    // Half a package from the last connection must not be joined to the first bytes of this one.
    inbuf_.clear();
    {
        std::lock_guard<std::mutex> w(write_mu_);
        fd_.store(fd);
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        // Counted after fd_ is stored, so a waiter that sees the new count also finds the
        // connection open, unless it has closed again.
        connections_++;
    }
    cv_.notify_all();
    LogLine("connected to " + cfg_.socket_path);
    return true;
}

void SipAgent::CloseConnection()
{
    int fd;
    {
        // Waits for a write in progress, gaps included, so the descriptor is not closed, and its
        // number not reused, in the middle of a package.
        std::lock_guard<std::mutex> w(write_mu_);
        // A second call gets -1 and neither closes nor logs anything.
        fd = fd_.exchange(-1);
        if (fd >= 0) close(fd);
    }
    {
        // Empty on purpose: a waiter that has just found fd_ still open holds mu_ until it sleeps.
        // Passing through the lock first keeps the notification from arriving in between and being
        // lost.
        std::lock_guard<std::mutex> g(mu_);  // a waiter in SetAway sees the change
    }
    cv_.notify_all();
    if (fd >= 0) LogLine("disconnected");
}

void SipAgent::ReadFrom(int fd)
{
    uint8_t b[512];
    // Does not block even if poll() reported data that is no longer there.
    ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        // the unit went away: connect again on the next pass
        CloseConnection();
        return;
    }
    // A package may arrive over several reads, so the bytes are added to what is left from before.
    inbuf_.insert(inbuf_.end(), b, b + n);
    Frame();
}

void SipAgent::Frame()
{
    // at marks how far the buffer is used up. Incomplete packages stay behind it for the next
    // read, and whole ones are collected in got and handled after the buffer is trimmed.
    size_t at = 0;
    const size_t n = inbuf_.size();
    const uint8_t* b = inbuf_.data();
    uint64_t skipped = 0;
    std::vector<Command> got;
    for (;;) {
        while (at + 1 < n && !(b[at] == kMagicLo && b[at + 1] == kMagicHi)) {
            at++;
            skipped++;
        }
        if (at + 1 >= n) {
            // A last single byte is kept if it is AA, as the 55 may still come; otherwise it
            // cannot start a package and is skipped.
            if (at < n && b[at] != kMagicLo) {
                at++;
                skipped++;
            }
            break;
        }
        if (n - at < kHead) break;
        const size_t len = b[at + 3];
        // Only the two magic bytes are skipped, so a real package that starts inside the supposed
        // head is still found.
        if (len > kDataMax) {
            at += 2;
            skipped += 2;
            continue;
        }
        if (n - at < kHead + len) break;
        Command c;
        c.t_ms = NowMs();
        c.type = b[at + 2];
        // Widened before shifting: a plain byte becomes an int, and 0x80 or more shifted by 24
        // would not fit in it.
        c.value = uint32_t(b[at + 4]) | uint32_t(b[at + 5]) << 8 | uint32_t(b[at + 6]) << 16 | uint32_t(b[at + 7]) << 24;
        c.data.assign(b + at + kHead, b + at + kHead + len);
        c.bytes.assign(b + at, b + at + kHead + len);
        got.push_back(std::move(c));
        at += kHead + len;
    }
    // b points into this buffer, so the erase has to wait until the last package has been copied
    // out.
    inbuf_.erase(inbuf_.begin(), inbuf_.begin() + long(at));
    if (skipped) {
        std::lock_guard<std::mutex> g(mu_);
        skipped_ += skipped;
    }
    for (auto& c : got) OnCommand(std::move(c));
}

void SipAgent::OnCommand(Command c)
{
    LogLine(Describe(c));
    HeartbeatMode hb;
    int hb_late;
    RegisterMode reg;
    int code;
    {
        std::lock_guard<std::mutex> g(mu_);
        commands_.push_back(c);
        // placed with the command, so whoever sees the invite sees its call counted
        if (c.type == 1 || c.type == 2) PlaceFarEndLocked();
        // the unit ended the call: the far end says nothing more about it
        if (c.type == 4) DropFarEndLocked();
        // The settings are copied under the lock and used after it, because Answer() takes mu_
        // again and would otherwise deadlock.
        hb = heartbeat_;
        hb_late = heartbeat_late_ms_;
        reg = register_;
        code = register_code_;
    }
    cv_.notify_all();
    if (c.type == 34) {
        // "register sip:ACCOUNT@SERVER SERVER PASSWORD ": the agent keeps what it registers
        std::istringstream words(c.Text());
        std::string verb, uri, server, password;
        words >> verb >> uri >> server >> password;
        const size_t at = uri.find('@');
        // For "sip:7@s" the @ is at 5, so substr(4, 1) gives the account "7". The server comes
        // from the third word. The file is written whatever the register mode is.
        if (verb == "register" && uri.rfind("sip:", 0) == 0 && at != std::string::npos)
            WriteConfig(ConfigText(server, uri.substr(4, at - 4), password));
    }
    // A late answer is queued, so the loop goes on reading during the delay.
    if (c.type == 48 && hb != HeartbeatMode::Silent)
        Answer(Package(49, 0, {}), hb == HeartbeatMode::Late ? hb_late : 0, "sent 49 heartbeat answer");
    if (c.type == 34 && reg == RegisterMode::Accept) Answer(Package(16, 0, {1}), 0, "sent 16 event 1 (registered)");
    // The code follows the event byte high byte first: 401 becomes 02 01 91.
    if (c.type == 34 && reg == RegisterMode::Refuse)
        Answer(Package(16, 0, {2, uint8_t(code >> 8), uint8_t(code)}), 0,
               "sent 16 event 2 (refused, code " + std::to_string(code) + ")");
}

void SipAgent::SetFarEnd(const FarEnd& far)
{
    std::lock_guard<std::mutex> g(mu_);
    far_ = far;
}

int SipAgent::FarEndCalls() const
{
    std::lock_guard<std::mutex> g(mu_);
    return far_calls_;
}

void SipAgent::DropFarEndLocked()
{
    // Late heartbeat answers share this list and are not marked as far end, so they stay.
    for (auto it = pending_.begin(); it != pending_.end();) it = it->far_end ? pending_.erase(it) : it + 1;
}

// a new call: what the last one still had to come is dropped, this one's events are due
void SipAgent::PlaceFarEndLocked()
{
    DropFarEndLocked();
    // Calls are counted even when the far end is off.
    far_calls_++;
    if (!far_.on) return;
    const auto now = std::chrono::steady_clock::now();
    auto at = [&](int ms) { return now + std::chrono::milliseconds(ms); };
    if (far_.ring_ms >= 0) pending_.push_back({at(far_.ring_ms), Package(16, 0, {9}), "far end: rings (16/9)", true});
    // With answer_ms 1000, three answers and a gap of 200, they are due 1000, 1200 and 1400 ms
    // after the invite.
    if (far_.answer_ms >= 0)
        for (int i = 0; i < far_.answers; i++)
            pending_.push_back({at(far_.answer_ms + i * far_.answer_gap_ms), Package(16, 0, {10}),
                                "far end: answered (16/10)", true});
    // Measured from the invite like the others, not from the answer.
    if (far_.hangup_ms >= 0)
        pending_.push_back({at(far_.hangup_ms), Package(16, 0, {14}), "far end: hangs up (16/14)", true});
}

void SipAgent::Answer(std::vector<uint8_t> bytes, int delay_ms, const std::string& what)
{
    // Sent at once on the calling thread, before mu_ is taken, because Write() locks it too.
    if (delay_ms <= 0) {
        Write(bytes, what);
        return;
    }
    std::lock_guard<std::mutex> g(mu_);
    pending_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms), std::move(bytes), what});
}

// Moves the due entries out under the lock and sends them after releasing it. Entries due in the
// same pass go out in the order they were placed. They are gone from the list even if the write
// fails, so nothing is sent again after a reconnect.
void SipAgent::RunDue()
{
    std::vector<Pending> due;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto now = std::chrono::steady_clock::now();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->due <= now) {
                due.push_back(std::move(*it));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& p : due) Write(p.bytes, p.what);
}

bool SipAgent::Write(const std::vector<uint8_t>& bytes, const std::string& what)
{
    if (bytes.empty()) return false;
    int pieces, gap;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Not more pieces than bytes, so each write carries at least one.
        pieces = std::min<int>(pieces_, int(bytes.size()));
        gap = gap_ms_;
    }
    // Held for the whole package with its gaps, so that packages from different threads do not mix
    // on the wire.
    std::lock_guard<std::mutex> w(write_mu_);
    const int fd = fd_.load();
    if (fd < 0) return false;
    size_t at = 0;
    for (int i = 0; i < pieces; i++) {
        if (i > 0 && gap > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap));
        // Spreads the rounding: 11 bytes in 3 pieces end at 3, 7 and 11.
        const size_t end = bytes.size() * size_t(i + 1) / size_t(pieces);
        while (at < end) {
            // MSG_NOSIGNAL turns a vanished unit into an error return; otherwise SIGPIPE would end
            // the process. One send may take fewer bytes than offered, hence the loop.
            ssize_t k = send(fd, bytes.data() + at, end - at, MSG_NOSIGNAL);
            if (k < 0 && errno == EINTR) continue;
            // The descriptor stays open here; the loop closes it when its own read finds the end.
            if (k <= 0) return false;
            at += size_t(k);
        }
    }
    LogLine(what + (pieces > 1 ? " in " + std::to_string(pieces) + " writes" : ""));
    return true;
}

void SipAgent::LogLine(const std::string& text)
{
    const std::string line = WallClock() + " " + text + "\n";
    // Covers the file and the copy on standard output, so both show the lines in the same order.
    std::lock_guard<std::mutex> g(log_mu_);
    if (log_) {
        fputs(line.c_str(), log_);
        // Flushed line by line, so someone following the log sees each entry at once.
        fflush(log_);
    }
    if (echo_.load()) {
        fputs(line.c_str(), stdout);
        fflush(stdout);
    }
}

double SipAgent::NowMs() const
{
    // Milliseconds since the agent was constructed, not since it connected.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0_).count();
}

}  // namespace sip_agent
