/*
 * Runs a small TCP account service whose answers a test can delay, split, shorten or spoil. Start
 * opens the socket and an accept thread; each connection gets its own thread, which reads one
 * request, applies it to the accounts in memory, sends one answer and closes. One mutex guards the
 * accounts, the answer settings and the log of requests, and a condition variable wakes callers
 * waiting for that log to grow. A stop pipe is part of each poll, so Stop can end blocked threads
 * and join them.
 */
#include "account_server/account_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

// Builds the value byte by byte, so neither the host's byte order nor the buffer's alignment
// matters.
uint32_t Le32(const uint8_t* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; }

void SetLe32(uint8_t* b, uint32_t v)
{
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v >> 16);
    b[3] = uint8_t(v >> 24);
}

// A field filled to its full width has no terminating zero, so the width limits the scan.
std::string Text(const uint8_t* b, size_t width)
{
    size_t n = 0;
    while (n < width && b[n]) n++;
    return std::string(reinterpret_cast<const char*>(b), n);
}

// Takes leading digits only: "0012" gives 12, "12a4" gives 12 and "" gives 0. Larger values wrap
// modulo 2^32.
uint32_t Number(const std::string& s)
{
    uint32_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        n = n * 10u + uint32_t(c - '0');
    }
    return n;
}

// Short requests carry a 16-byte account and a numeric password, and have no checksum in either
// direction.
bool IsShort(int cmd) { return cmd == 1 || cmd == 4; }

}  // namespace

AccountServer::AccountServer(AccountServerConfig cfg) : cfg_(cfg) {}

AccountServer::~AccountServer() { Stop(); }

// The sum and the product wrap modulo 2^32. With factor 10, the bytes 1, 2, 3 give 6 * 10 = 60.
uint32_t AccountServer::Checksum(const uint8_t* b, size_t n, uint32_t factor)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i++) sum += b[i];
    return sum * factor;
}

// Length of the whole record, the same for request and answer. 28 is 8 + 16 + 4, 48 is 8 + 20 + 16
// + 4, and 64 has another 16 for the new password. 0 means an unknown command.
int AccountServer::RecordLen(int cmd)
{
    switch (cmd) {
    case 1:
    case 4: return 28;
    case 2:
    case 5:
    case 6: return 48;
    case 3: return 64;
    default: return 0;
    }
}

// Passwords are shown only by their length, or as a fixed word for short requests, so the text can
// go to a log.
std::string AccountServer::Describe(const AccountRequest& r)
{
    std::ostringstream o;
    o << "cmd=" << r.cmd << " account=" << r.account;
    if (IsShort(r.cmd))
        o << " password=(number)";
    else
        o << " password=(" << r.password.size() << " chars)" << (r.checksum_ok ? " sum ok" : " sum BAD");
    if (r.cmd == 3) o << " new=(" << r.new_password.size() << " chars)";
    o << " -> state " << r.state;
    return o.str();
}

int AccountServer::Start()
{
    // Calling Start on a running server changes nothing and counts as success.
    if (run_) return 0;
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) return -1;
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return -1;
    int on = 1;
    // Lets a restarted server bind the port while old connections are still in TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(cfg_.port);
    if (bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0 || listen(listen_fd_, 8) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return -1;
    }
    // Set before the thread starts, because AcceptLoop returns as soon as it sees false.
    run_ = true;
    accept_thread_ = std::thread([this] { AcceptLoop(); });
    return 0;
}

void AccountServer::Stop()
{
    // The exchange lets a single caller do the shutdown; a second call, or one before Start,
    // returns here.
    if (!run_.exchange(false)) return;
    // The byte is never read back, so the pipe stays readable and wakes each thread that polls it,
    // now or later.
    if (write(stop_pipe_[1], "x", 1) < 0) {
    }
    // The accept thread goes first; after that no new connection thread can be added to the list
    // taken below.
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(lock_);
        // The threads are joined outside the lock, since Serve needs it to finish and would
        // otherwise deadlock with this call.
        threads.swap(conn_threads_);
    }
    for (auto& t : threads) t.join();
    // Descriptors are closed only after the joins, as the threads poll them until they end.
    close(listen_fd_);
    listen_fd_ = -1;
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
    stop_pipe_[0] = stop_pipe_[1] = -1;
}

// Sleeps for ms but returns true early on a stop or a poll error; false means the time has passed.
// The time left is worked out again after each interruption, so signals do not lengthen the wait.
bool AccountServer::WaitStop(int ms)
{
    struct pollfd p = {.fd = stop_pipe_[0], .events = POLLIN, .revents = 0};
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        int rc = poll(&p, 1, int(left));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return true;
    }
}

void AccountServer::AcceptLoop()
{
    while (run_) {
        struct pollfd p[2] = {{.fd = listen_fd_, .events = POLLIN, .revents = 0},
                              {.fd = stop_pipe_[0], .events = POLLIN, .revents = 0}};
        int rc = poll(p, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || p[1].revents) return;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Held until the thread is in the list. Finished threads also stay there until Stop joins
        // them.
        std::lock_guard<std::mutex> g(lock_);
        connections_++;
        changed_.notify_all();
        conn_threads_.emplace_back([this, fd] {
            Serve(fd);
            close(fd);
        });
    }
}

// reads exactly n bytes (the request may come in pieces); false on close, stop or time-out
bool AccountServer::ReadFull(int fd, uint8_t* b, size_t n, int ms)
{
    size_t got = 0;
    // One deadline covers all n bytes, so a client sending slowly in small pieces cannot extend
    // it.
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (got < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        struct pollfd p[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                              {.fd = stop_pipe_[0], .events = POLLIN, .revents = 0}};
        int rc = poll(p, 2, int(left));
        if (rc < 0 && errno == EINTR) continue;
        // A stop wins even when data is waiting on the socket.
        if (rc <= 0 || p[1].revents) return false;
        ssize_t r = recv(fd, b + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

void AccountServer::Serve(int fd)
{
    uint8_t b[64];
    // The command is read alone because the length of the rest depends on it.
    if (!ReadFull(fd, b, 4, 5000)) return;
    AccountRequest r;
    r.cmd = int(Le32(b));
    int len = RecordLen(r.cmd);
    if (len == 0) {  // not a request of this service: drop the connection
        r.bytes.assign(b, b + 4);
        std::lock_guard<std::mutex> g(lock_);
        received_.push_back(r);
        changed_.notify_all();
        return;
    }
    if (!ReadFull(fd, b + 4, size_t(len - 4), 5000)) return;
    r.bytes.assign(b, b + len);
    // The account starts at byte 8 in both layouts. The short one has its number at 24; the long
    // one has the password at 28 and, for command 3, the new password at 44.
    if (IsShort(r.cmd)) {
        r.account = Text(b + 8, 16);
        r.password_number = Le32(b + 24);
    } else {
        r.account = Text(b + 8, 20);
        r.password = Text(b + 28, 16);
        if (r.cmd == 3) r.new_password = Text(b + 44, 16);
        // The checksum is the last 4 bytes and covers everything before them.
        r.checksum_ok = Le32(b + len - 4) == Checksum(b, size_t(len - 4), cfg_.factor);
    }

    AccountAnswerMode mode;
    int short_len, delay, pieces, gap;
    {
        // The database step, the answer and the copy of the settings happen under one lock, so a
        // change of mode applies wholly or not at all to a request. The request is logged last, so
        // a waiter sees it with its state and answer filled in.
        std::lock_guard<std::mutex> g(lock_);
        Handle(&r);
        r.answer = PackAnswer(r);
        mode = mode_;
        short_len = short_len_;
        delay = delay_ms_;
        pieces = pieces_;
        gap = gap_ms_;
        received_.push_back(r);
        changed_.notify_all();
    }
    std::vector<uint8_t> out = r.answer;
    switch (mode) {
    case AccountAnswerMode::Normal: break;
    // The request has already been applied and logged, so an account change stands although the
    // client gets no answer.
    case AccountAnswerMode::CloseAtOnce: return;
    case AccountAnswerMode::Silent: {
        // keep the connection until the client gives up
        char c;
        for (;;) {
            struct pollfd p[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                                  {.fd = stop_pipe_[0], .events = POLLIN, .revents = 0}};
            int rc = poll(p, 2, -1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0 || p[1].revents) return;
            if (recv(fd, &c, 1, 0) <= 0) return;
        }
    }
    case AccountAnswerMode::BadChecksum:
        // Only the sent copy is altered; the logged answer keeps the right checksum. In a short
        // answer this changes the last 4 bytes, which hold no checksum.
        if (out.size() >= 4) SetLe32(out.data() + out.size() - 4, Le32(out.data() + out.size() - 4) + 1);
        break;
    // Never lengthens the answer: of 48 bytes, a short_len of 10 sends 10 and one of 100 sends 48.
    case AccountAnswerMode::Short: out.resize(size_t(short_len) < out.size() ? size_t(short_len) : out.size()); break;
    }
    if (delay > 0 && WaitStop(delay)) return;
    if (pieces < 1) pieces = 1;
    size_t at = 0;
    for (int i = 0; i < pieces && at < out.size(); i++) {
        // The piece size is rounded up: 48 bytes in 5 pieces go out as 10, 10, 10, 10 and 8.
        size_t n = (i == pieces - 1) ? out.size() - at : (out.size() + size_t(pieces) - 1) / size_t(pieces);
        // Rounding up can use up the bytes early: 28 in 11 pieces makes nine of 3, and the tenth
        // is cut to 1.
        if (n > out.size() - at) n = out.size() - at;
        if (i > 0 && gap > 0 && WaitStop(gap)) return;
        // MSG_NOSIGNAL turns a client that has gone into an error return instead of a SIGPIPE that
        // would end the process.
        if (send(fd, out.data() + at, n, MSG_NOSIGNAL) != ssize_t(n)) return;
        at += n;
    }
}

// the database step of a request; the lock is held
void AccountServer::Handle(AccountRequest* r)
{
    auto it = accounts_.find(r->account);
    bool exists = it != accounts_.end();
    // A long request with a wrong sum gets -1 before any account is looked at or changed.
    if (!IsShort(r->cmd) && !r->checksum_ok) {
        r->state = -1;
        return;
    }
    switch (r->cmd) {
    case 1: r->state = exists ? 1 : 0; break;
    case 4:
        // Passwords are compared as numbers here, so a stored "0012" matches 12.
        if (exists && Number(it->second.password) == r->password_number) {
            accounts_.erase(it);
            r->state = 1;
        } else {
            r->state = 0;
        }
        break;
    // -2 is an unknown account, -3 a wrong password and 0 a match; commands 3 and 5 use the same
    // two error codes.
    case 2: r->state = !exists ? -2 : it->second.password != r->password ? -3 : 0; break;
    case 3:
        if (!exists)
            r->state = -2;
        else if (it->second.password != r->password)
            r->state = -3;
        else if (db_fault_)
            r->state = -4;
        else {
            it->second.password = r->new_password;
            r->state = 0;
        }
        break;
    case 5:
        if (!exists)
            r->state = -2;
        else if (it->second.password != r->password)
            r->state = -3;
        else if (db_fault_)
            r->state = -4;
        else {
            // Reading the count also clears it: with 3 stored, the first request gets 3 and the
            // next one 0.
            r->state = it->second.locations;
            it->second.locations = 0;
        }
        break;
    // The codes differ from the other commands: -3 is a database fault, tested first, 1 a new
    // account, -2 an unchanged password and 0 a replaced one.
    case 6:
        if (db_fault_)
            r->state = -3;
        else if (!exists) {
            accounts_[r->account] = Account{r->password, 0};
            r->state = 1;
        } else if (it->second.password == r->password)
            r->state = -2;
        else {
            it->second.password = r->password;
            r->state = 0;
        }
        break;
    default: break;
    }
}

// the answer: command, state, the account as it came, the rest zero, and the checksum
std::vector<uint8_t> AccountServer::PackAnswer(const AccountRequest& r) const
{
    int len = RecordLen(r.cmd);
    std::vector<uint8_t> a(size_t(len), 0);
    SetLe32(a.data(), uint32_t(r.cmd));
    SetLe32(a.data() + 4, uint32_t(r.state));
    size_t width = IsShort(r.cmd) ? 16 : 20;
    // Copies the raw field, so bytes after the terminating zero come back too. Serve has turned
    // away unknown commands, so the record is long enough.
    memcpy(a.data() + 8, r.bytes.data() + 8, width);
    if (!IsShort(r.cmd)) SetLe32(a.data() + len - 4, Checksum(a.data(), size_t(len - 4), cfg_.factor));
    return a;
}

// Replaces both password and count if the account is already there.
void AccountServer::SetAccount(const std::string& account, const std::string& password, int locations)
{
    std::lock_guard<std::mutex> g(lock_);
    accounts_[account] = Account{password, locations};
}

void AccountServer::RemoveAccount(const std::string& account)
{
    std::lock_guard<std::mutex> g(lock_);
    accounts_.erase(account);
}

bool AccountServer::HasAccount(const std::string& account) const
{
    std::lock_guard<std::mutex> g(lock_);
    return accounts_.count(account) != 0;
}

// An unknown account and an empty password both give ""; HasAccount tells them apart.
std::string AccountServer::Password(const std::string& account) const
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = accounts_.find(account);
    return it == accounts_.end() ? "" : it->second.password;
}

// -1 stands for an unknown account, 0 for a known one with nothing stored.
int AccountServer::Locations(const std::string& account) const
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = accounts_.find(account);
    return it == accounts_.end() ? -1 : it->second.locations;
}

// Affects commands 3, 5 and 6 only; 1, 2 and 4 do not look at the flag.
void AccountServer::SetDatabaseFault(bool on)
{
    std::lock_guard<std::mutex> g(lock_);
    db_fault_ = on;
}

// short_len matters only in Short mode. Requests already past the locked step in Serve keep the
// old mode.
void AccountServer::SetMode(AccountAnswerMode mode, int short_len)
{
    std::lock_guard<std::mutex> g(lock_);
    mode_ = mode;
    short_len_ = short_len;
}

void AccountServer::SetDelay(int delay_ms)
{
    std::lock_guard<std::mutex> g(lock_);
    delay_ms_ = delay_ms;
}

// A value below 1 is treated as 1 when sending. The gap comes between pieces, not before the
// first.
void AccountServer::SetSplit(int pieces, int gap_ms)
{
    std::lock_guard<std::mutex> g(lock_);
    pieces_ = pieces;
    gap_ms_ = gap_ms;
}

int AccountServer::Connections() const
{
    std::lock_guard<std::mutex> g(lock_);
    return connections_;
}

std::vector<AccountRequest> AccountServer::Received() const
{
    std::lock_guard<std::mutex> g(lock_);
    return received_;
}

// Counts the requests logged since the last ClearReceived, including those dropped for an unknown
// command. False means the time ran out first.
bool AccountServer::WaitForRequests(size_t count, int ms) const
{
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return received_.size() >= count; });
}

// Resets the log and the connection count but keeps the accounts and the answer settings.
void AccountServer::ClearReceived()
{
    std::lock_guard<std::mutex> g(lock_);
    received_.clear();
    connections_ = 0;
}
