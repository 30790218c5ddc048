/*
 * Serves a Unix stream socket to one peer at a time: a thread accepts it, cuts the incoming bytes
 * into requests of fixed length, records each one and answers on the same connection. Other
 * threads change the answers, send unasked bytes or wait for arrivals; mu_ guards the connection,
 * the records and the settings, and cv_ wakes the waiters. Start must succeed before a peer can
 * connect. Stop wakes the thread through a pipe and joins it before closing what it used.
 */
#include "unit_helpers/unit_helper.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace unit_helpers {

UnitHelper::UnitHelper(Kind kind, std::string socket_path) : kind_(kind), path_(std::move(socket_path)) {}

UnitHelper::~UnitHelper() { Stop(); }

double UnitHelper::NowMs() const
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0_).count();
}

int UnitHelper::Start()
{
    if (running_.load()) return 0;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path needs room for its closing zero, which the zeroed struct supplies.
    if (path_.size() >= sizeof a.sun_path) return -1;
    memcpy(a.sun_path, path_.c_str(), path_.size());
    // A socket file left by an earlier run would make bind fail.
    unlink(path_.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return -1;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 4) != 0 ||
        pipe(wake_) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return -1;
    }
    // Set before the thread starts, since Loop ends at once when it finds this false.
    running_.store(true);
    thread_ = std::thread([this] { Loop(); });
    return 0;
}

void UnitHelper::Stop()
{
    // The exchange lets one call do the shutdown; a repeated Stop, such as the destructor's,
    // returns here.
    if (!running_.exchange(false)) return;
    // Loop polls without a timeout, so clearing running_ alone would not wake it.
    if (write(wake_[1], "x", 1) < 0) {
    }
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
    close(listen_fd_);
    listen_fd_ = -1;
    {
        std::lock_guard<std::mutex> l(mu_);
        if (conn_fd_ >= 0) close(conn_fd_);
        conn_fd_ = -1;
    }
    unlink(path_.c_str());
}

void UnitHelper::SetSilent(bool silent)
{
    std::lock_guard<std::mutex> l(mu_);
    silent_ = silent;
}

void UnitHelper::SetDelivery(Delivery d)
{
    std::lock_guard<std::mutex> l(mu_);
    delivery_ = d;
}

void UnitHelper::SetTimeAnswer(int32_t code, uint32_t server)
{
    std::lock_guard<std::mutex> l(mu_);
    time_code_ = code;
    time_server_ = server;
}

void UnitHelper::SetStateAfterOpen(int state)
{
    std::lock_guard<std::mutex> l(mu_);
    state_after_open_ = state;
}

bool UnitHelper::Connected() const
{
    std::lock_guard<std::mutex> l(mu_);
    return conn_fd_ >= 0;
}

int UnitHelper::Send(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> l(mu_);
    if (conn_fd_ < 0) return -1;
    // With MSG_NOSIGNAL a peer that has gone gives an error instead of a SIGPIPE that would end
    // the process. A short send counts as failure too.
    return send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()) ? 0 : -1;
}

int UnitHelper::SendState(uint8_t state) { return Send({3, state}); }

std::vector<Request> UnitHelper::Requests() const
{
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
}

bool UnitHelper::WaitRequests(size_t n, int ms) const
{
    std::unique_lock<std::mutex> l(mu_);
    // True at once when enough requests are already recorded, false when the time runs out first.
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return requests_.size() >= n; });
}

bool UnitHelper::WaitConnections(int n, int ms) const
{
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return connections_.load() >= n && conn_fd_ >= 0; });
}

// under mu_
void UnitHelper::Answer(const std::vector<uint8_t>& bytes)
{
    if (conn_fd_ < 0 || silent_) return;
    // Whatever was held back goes out in front, even if the delivery mode has changed since.
    std::vector<uint8_t> out = held_;
    out.insert(out.end(), bytes.begin(), bytes.end());
    held_.clear();
    // Equal sizes mean nothing was held, so this answer waits. With two 4-byte answers the first
    // stays here and the second sends all 8 bytes in one write.
    if (delivery_ == Delivery::Merge && out.size() == bytes.size()) {
        held_ = out;  // goes out with the next answer
        return;
    }
    if (delivery_ == Delivery::Split && out.size() > 1) {
        const size_t half = out.size() / 2;
        send(conn_fd_, out.data(), half, MSG_NOSIGNAL);
        // mu_ stays locked through the pause, so Send cannot put bytes between the halves.
        usleep(20000);  // two reads on the unit's side, most likely; correct either way
        send(conn_fd_, out.data() + half, out.size() - half, MSG_NOSIGNAL);
        return;
    }
    send(conn_fd_, out.data(), out.size(), MSG_NOSIGNAL);
}

// under mu_
void UnitHelper::OnRequest(const std::vector<uint8_t>& req)
{
    // Recorded before any answer is considered, so silent mode still counts requests.
    requests_.push_back({NowMs(), req});
    cv_.notify_all();
    if (kind_ == Kind::TimeSync) {
        std::vector<uint8_t> a(4);
        memcpy(a.data(), &time_code_, 4);
        // Code 129 makes an 8-byte answer, the code and then the server, both in host byte order;
        // other codes go out as 4 bytes alone.
        if (time_code_ == 129) {
            a.resize(8);
            memcpy(a.data() + 4, &time_server_, 4);
        }
        Answer(a);
        return;
    }
    if (req[0] == 1) {
        std::vector<uint8_t> a = {0x81, 0};
        // A negative state leaves the notice out. With state 2 an open is answered by 81 00 03 02,
        // handed over as one answer.
        if (state_after_open_ >= 0) {
            a.push_back(3);
            a.push_back(uint8_t(state_after_open_));
        }
        Answer(a);
    } else if (req[0] == 2) {
        Answer({0x82, 0});
    }
}

void UnitHelper::Loop()
{
    std::vector<uint8_t> pending;
    while (running_.load()) {
        int fd;
        {
            std::lock_guard<std::mutex> l(mu_);
            fd = conn_fd_;
        }
        // The listener is polled only while no peer is connected, so a second one waits in the
        // backlog until the first leaves.
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd >= 0 ? fd : listen_fd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[0].revents) break;
        if (!(p[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (fd < 0) {
            int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard<std::mutex> l(mu_);
            conn_fd_ = c;
            // Held answers and half a request belong to the old connection and must not run into
            // the new one.
            held_.clear();
            pending.clear();
            connections_.fetch_add(1);
            cv_.notify_all();
            continue;
        }
        uint8_t buf[256];
        // Read without the lock. The copy in fd stays valid because this thread closes the
        // connection itself, and Stop does so only after the join.
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        std::lock_guard<std::mutex> l(mu_);
        if (n <= 0) {
            // End of stream and errors are treated alike; the next turn polls the listener again.
            close(conn_fd_);
            conn_fd_ = -1;
            cv_.notify_all();
            continue;
        }
        pending.insert(pending.end(), buf, buf + n);
        const size_t len = size_t(RequestLen(kind_));
        // A stream keeps no message borders: one read may bring several requests, or part of one,
        // which stays in pending until the rest arrives.
        while (pending.size() >= len) {
            OnRequest(std::vector<uint8_t>(pending.begin(), pending.begin() + long(len)));
            pending.erase(pending.begin(), pending.begin() + long(len));
        }
    }
}

}  // namespace unit_helpers
