/*
 * Acts as a TCP server for one connection at a time: it reads an 84-byte register, answers it
 * after a set delay and collects the bytes that follow. Loop does the reading on its own thread,
 * while callers look, wait and send from theirs; lock_ guards what they share and changed_
 * announces news. StartRtpSink adds a second thread that stores UDP packets, and it needs Start
 * first because it uses the same run_ and stop pipe. Stop wakes both threads through that pipe and
 * joins them before it closes the descriptors.
 */
#include "media_proxy/media_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>

namespace media_proxy {

namespace {

using Clock = std::chrono::steady_clock;

// Low byte first: the bytes 03 10 read as 0x1003.
uint16_t Le16(const uint8_t* b) { return uint16_t(b[0] | b[1] << 8); }
void PutLe16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

// Reads a fixed-width field up to its first zero byte, or all of room when it is full and has no
// terminator.
std::string Text(const uint8_t* b, size_t room)
{
    size_t n = 0;
    while (n < room && b[n]) n++;
    return std::string(reinterpret_cast<const char*>(b), n);
}

// send may take just part of the data, so this goes on until all is out. MSG_NOSIGNAL turns a
// write to a closed connection into an error, where SIGPIPE would end the process.
bool WriteAll(int fd, const uint8_t* b, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        b += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

MediaProxy::MediaProxy(unsigned short port) : port_(port) {}

MediaProxy::~MediaProxy() { Stop(); }

int MediaProxy::Start()
{
    if (run_) return 0;
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return -1;
    int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    // The pipe comes last, so on any failure the listening socket is the one thing to close.
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 4) != 0 ||
        pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return -1;
    }
    // Set before the thread starts, since Loop leaves as soon as it finds run_ false.
    run_ = true;
    thread_ = std::thread([this] { Loop(); });
    return 0;
}

void MediaProxy::Stop()
{
    // The exchange lets one caller through, so a second Stop, or the destructor after a Stop, does
    // nothing.
    if (!run_.exchange(false)) return;
    const char c = 0;
    // Nobody reads this byte, so the pipe stays readable and wakes both threads.
    if (write(stop_pipe_[1], &c, 1) < 0) {
    }
    thread_.join();
    if (rtp_thread_.joinable()) rtp_thread_.join();
    // Taken after the joins: the threads use lock_ themselves, and joining with it held could
    // deadlock.
    std::lock_guard<std::mutex> g(lock_);
    if (conn_fd_ >= 0) close(conn_fd_);
    conn_fd_ = -1;
    for (int* fd : {&listen_fd_, &rtp_fd_, &stop_pipe_[0], &stop_pipe_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void MediaProxy::SetAnswer(const RegisterAnswer& a)
{
    std::lock_guard<std::mutex> g(lock_);
    // Holds for registers completed from now on; an answer already waiting keeps the copy made in
    // Loop.
    answer_ = a;
}

void MediaProxy::Answer(int fd, const RegisterAnswer& a)
{
    // 90 zero bytes, then the command at 0, the ports at 84 and 86 and the result at 88.
    Bytes b(90, 0);
    PutLe16(b, 0, 0x1003);
    PutLe16(b, 84, a.audio_port);
    PutLe16(b, 86, a.video_port);
    PutLe16(b, 88, a.result);
    WriteAll(fd, b.data(), b.size());
}

void MediaProxy::Loop()
{
    Bytes head;  // the register being read
    bool registered = false;
    Clock::time_point answer_at{};
    bool answer_due = false;
    RegisterAnswer due;
    while (run_) {
        int fd;
        {
            // Copies the descriptor so that poll can wait without the lock; Send and Close may run
            // meanwhile.
            std::lock_guard<std::mutex> g(lock_);
            fd = conn_fd_;
        }
        pollfd p[3] = {{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
        // Wakes at least every 200 ms to look at run_ and conn_fd_ again. With an answer due the
        // wait is the time left until then, cut off at 0 because a negative timeout would block
        // without end.
        int wait = 200;
        if (answer_due)
            wait = int(std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(answer_at - Clock::now()).count()));
        if (poll(p, fd >= 0 ? 3 : 2, wait) < 0 && errno != EINTR) break;
        if (p[0].revents) break;
        if (answer_due && Clock::now() >= answer_at) {
            answer_due = false;
            std::lock_guard<std::mutex> g(lock_);
            // Close may have dropped the connection while the answer was waiting.
            if (conn_fd_ >= 0) Answer(conn_fd_, due);
        }
        if (p[1].revents & POLLIN) {
            int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                std::lock_guard<std::mutex> g(lock_);
                // A new connection replaces the old one and starts with no control bytes, no
                // partial register and no answer due. The registers of earlier connections stay.
                if (conn_fd_ >= 0) close(conn_fd_);
                conn_fd_ = c;
                closed_by_unit_ = false;
                connections_++;
                control_.clear();
                head.clear();
                registered = false;
                answer_due = false;
                changed_.notify_all();
            }
            // The descriptor polled above may just have been closed, so its events are dropped and
            // the next pass polls afresh.
            continue;
        }
        if (fd >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            uint8_t buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            std::lock_guard<std::mutex> g(lock_);
            // The connection was closed after fd was copied, so what was read is discarded.
            if (fd != conn_fd_) continue;
            if (n <= 0) {
                close(conn_fd_);
                conn_fd_ = -1;
                // Set when the other end closes or the read fails, but not by our own Close;
                // WaitClosed relies on the difference.
                closed_by_unit_ = true;
                answer_due = false;
                changed_.notify_all();
                continue;
            }
            size_t at = 0;
            if (!registered) {
                // A register may come in pieces. With 60 bytes in head and 30 arriving, 24
                // complete it and the other 6 go to control_ below.
                size_t take = std::min(size_t(n), 84 - head.size());
                head.insert(head.end(), buf, buf + take);
                at = take;
                if (head.size() == 84) {
                    registered = true;
                    Register r;
                    r.bytes = head;
                    // The fields lie at 0 (command), 4 (account, 32 bytes), 36 (password, 16) and
                    // 52 (target, 32), which ends at 84.
                    r.cmd = Le16(head.data());
                    r.account = Text(head.data() + 4, 32);
                    r.password = Text(head.data() + 36, 16);
                    r.target = Text(head.data() + 52, 32);
                    registers_.push_back(r);
                    // With never set the register is still recorded, but no answer goes out.
                    if (!answer_.never) {
                        due = answer_;
                        answer_due = true;
                        answer_at = Clock::now() + std::chrono::milliseconds(answer_.delay_ms);
                    }
                }
            }
            control_.insert(control_.end(), buf + at, buf + n);
            changed_.notify_all();
        }
    }
}

int MediaProxy::Connections() const
{
    std::lock_guard<std::mutex> g(lock_);
    return connections_;
}

bool MediaProxy::Connected() const
{
    std::lock_guard<std::mutex> g(lock_);
    return conn_fd_ >= 0;
}

std::vector<Register> MediaProxy::Registers() const
{
    std::lock_guard<std::mutex> g(lock_);
    return registers_;
}

Bytes MediaProxy::Control() const
{
    std::lock_guard<std::mutex> g(lock_);
    return control_;
}

void MediaProxy::ClearControl()
{
    std::lock_guard<std::mutex> g(lock_);
    control_.clear();
}

bool MediaProxy::WaitRegisters(size_t n, int ms) const
{
    std::unique_lock<std::mutex> g(lock_);
    // registers_ is never emptied, so n counts from the object's creation and not from this call.
    return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return registers_.size() >= n; });
}

bool MediaProxy::WaitControl(size_t n, int ms) const
{
    std::unique_lock<std::mutex> g(lock_);
    // Here n counts from the latest connection or ClearControl, since both empty control_.
    return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return control_.size() >= n; });
}

bool MediaProxy::WaitClosed(int ms) const
{
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return closed_by_unit_ && conn_fd_ < 0; });
}

bool MediaProxy::Send(const Bytes& b) { return SendSplit(b, {}, 0); }

// cuts are offsets into b in rising order: 10 bytes with a cut at 4 go out as 4 bytes, a pause of
// gap_ms, then 6. A bad cut returns false when it is reached, after the pieces before it were
// sent. The lock is held for each piece but not during the pause, so Loop keeps reading.
bool MediaProxy::SendSplit(const Bytes& b, const std::vector<size_t>& cuts, int gap_ms)
{
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(b.size());
    for (size_t end : ends) {
        if (end < from || end > b.size()) return false;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (conn_fd_ < 0 || !WriteAll(conn_fd_, b.data() + from, end - from)) return false;
        }
        from = end;
        if (end != b.size() && gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    }
    return true;
}

void MediaProxy::Close()
{
    std::lock_guard<std::mutex> g(lock_);
    if (conn_fd_ >= 0) close(conn_fd_);
    conn_fd_ = -1;
}

int MediaProxy::StartRtpSink(unsigned short port)
{
    if (!run_ || rtp_fd_ >= 0) return -1;
    rtp_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (rtp_fd_ < 0 || bind(rtp_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (rtp_fd_ >= 0) close(rtp_fd_);
        rtp_fd_ = -1;
        return -1;
    }
    rtp_thread_ = std::thread([this] { RtpLoop(); });
    return 0;
}

void MediaProxy::RtpLoop()
{
    while (run_) {
        pollfd p[2] = {{stop_pipe_[0], POLLIN, 0}, {rtp_fd_, POLLIN, 0}};
        if (poll(p, 2, 200) < 0 && errno != EINTR) break;
        if (p[0].revents) break;
        if (!(p[1].revents & POLLIN)) continue;
        uint8_t buf[2048];
        ssize_t n = recv(rtp_fd_, buf, sizeof buf, 0);
        // An empty datagram is not stored, so WaitRtp does not count it.
        if (n <= 0) continue;
        std::lock_guard<std::mutex> g(lock_);
        rtp_.emplace_back(buf, buf + n);
        changed_.notify_all();
    }
}

std::vector<Bytes> MediaProxy::RtpPackets() const
{
    std::lock_guard<std::mutex> g(lock_);
    return rtp_;
}

bool MediaProxy::WaitRtp(size_t n, int ms) const
{
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return rtp_.size() >= n; });
}

Bytes MediaProxy::Message(uint16_t cmd, uint16_t type, const Bytes& data)
{
    // A 6-byte header with the command at 0, zeros at 2 and the type at 4, then the data.
    Bytes b(6 + data.size(), 0);
    PutLe16(b, 0, cmd);
    PutLe16(b, 4, type);
    std::copy(data.begin(), data.end(), b.begin() + 6);
    return b;
}

Bytes MediaProxy::U16s(const std::vector<int>& v)
{
    Bytes b(v.size() * 2, 0);
    // Keeps the low 16 bits of each value: {1, 258} becomes 01 00 02 01.
    for (size_t i = 0; i < v.size(); i++) PutLe16(b, 2 * i, uint16_t(v[i]));
    return b;
}

std::vector<Bytes> MediaProxy::SplitUnitMessages(const Bytes& s)
{
    std::vector<Bytes> out;
    size_t at = 0;
    while (s.size() - at >= 6) {
        const uint16_t cmd = Le16(s.data() + at);
        // The command alone fixes the length. Of 20 bytes that begin with 0x1011 and go on with
        // 0x4000, the first 10 make a message; the second needs 14 and has 10, so the loop stops
        // and leaves it out. An unknown command stops it too.
        size_t len = cmd == 0x1011 ? 10 : cmd == 0x4000 ? 14 : cmd == 0x4001 ? 16 : 0;
        if (len == 0 || s.size() - at < len) break;
        out.emplace_back(s.begin() + long(at), s.begin() + long(at + len));
        at += len;
    }
    return out;
}

std::string MediaProxy::Describe(const Register& r)
{
    return "register account=" + r.account + " target=" + r.target + " password=(" +
           std::to_string(r.password.size()) + " characters)";
}

}  // namespace media_proxy
