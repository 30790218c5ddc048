// ctest: tsan
// The Unix-socket link over real Unix sockets under a unit root, against peers made of plain
// sockets in the test (and, once, the module on both ends).
#include "app/unix_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/wait_until.h"

namespace {

constexpr int kLong = 10000;  // bound for anything that should happen at once

// What a link's callback got: one entry per call. The callback takes no context, so each
// record in a test has a recorder slot of its own.
struct Received {
    std::mutex lock;
    std::vector<int> counts;
    std::string bytes;

    void Clear()
    {
        std::lock_guard<std::mutex> g(lock);
        counts.clear();
        bytes.clear();
    }
    std::string Bytes()
    {
        std::lock_guard<std::mutex> g(lock);
        return bytes;
    }
    std::vector<int> Counts()
    {
        std::lock_guard<std::mutex> g(lock);
        return counts;
    }
};
Received rx[2];

template <int N>
void OnBytes(const uint8_t* b, int n)
{
    std::lock_guard<std::mutex> g(rx[N].lock);
    rx[N].counts.push_back(n);
    rx[N].bytes.append(reinterpret_cast<const char*>(b), size_t(n));
}

sockaddr_un AddrOf(const std::string& host_path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", host_path.c_str());
    return a;
}

// a peer's listening socket at a host path; -1 on failure
int ListenAt(const std::string& host_path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = AddrOf(host_path);
    unlink(host_path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// a peer's connection to a host path; -1 on failure (errno kept)
int ConnectTo(const std::string& host_path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = AddrOf(host_path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool Readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

int AcceptWithin(int lfd, int ms) { return Readable(lfd, ms) ? accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC) : -1; }

// reads until n bytes came, the stream ended or ms passed without data
std::string ReadUpTo(int fd, size_t n, int ms = kLong)
{
    std::string out;
    char buf[512];
    while (out.size() < n && Readable(fd, ms)) {
        ssize_t k = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (k <= 0) break;
        out.append(buf, size_t(k));
    }
    return out;
}

// true when nothing more arrives within ms (the stream may also have ended)
bool NothingMore(int fd, int ms)
{
    if (!Readable(fd, ms)) return true;
    char c;
    return read(fd, &c, 1) <= 0;
}

Interactive_Buffer* Send(unix_socket_t* s, const std::string& text)
{
    return unix_socket_send_data(s, text.data(), int(text.size()));
}

size_t CountLines(const TraceCapture& tc, const std::string& text)
{
    size_t n = 0;
    for (const auto& l : tc.Lines())
        if (l.find(text) != std::string::npos) n++;
    return n;
}

class UnixSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        rx[0].Clear();
        rx[1].Clear();
    }
    void TearDown() override
    {
        deinit_unix_socket(&a_);
        deinit_unix_socket(&b_);
        for (int fd : fds_) close(fd);
        if (HasFailure() || getenv("UNIX_SOCKET_TEST_TRACE"))
            for (const auto& l : trace_.Lines()) fputs(l.c_str(), stderr);
    }
    int Keep(int fd)
    {
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }
    // starts a link as the unit's users do
    void Start(unix_socket_t* s, int is_server, const char* path, f_unix_socket_rcv cb)
    {
        ASSERT_EQ(0, init_unix_socket(s, is_server, path, cb));
        ASSERT_EQ(0, create_unix_socket_create(s));
    }
    // a peer client of the server at path, once the server listens
    int ClientOf(const char* path)
    {
        int fd = -1;
        WaitUntil([&] { return (fd = ConnectTo(root_.Path(path))) >= 0; }, kLong);
        return Keep(fd);
    }

    TraceCapture trace_;
    UnitRoot_Fixture root_;
    unix_socket_t a_;
    unix_socket_t b_;
    std::vector<int> fds_;
};

TEST(UnixSocketRing, KeepsTenBuffersInOrderAndRefusesWhatDoesNotFit)
{
    Loop_Interactive_Buffer ring;
    ASSERT_EQ(0, Init_Interactive_Buffer(&ring));
    EXPECT_EQ(nullptr, pop_Interactive_Buffer(&ring, 0));
    EXPECT_EQ(nullptr, pop_Interactive_Buffer(&ring, 1));
    std::string big(UNIX_SOCKET_BUF_BYTES, 'x');
    EXPECT_EQ(nullptr, push_Interactive_Buffer(&ring, big.data(), UNIX_SOCKET_BUF_BYTES + 1));
    EXPECT_EQ(nullptr, push_Interactive_Buffer(&ring, big.data(), 0));
    for (int i = 0; i < INTERACTIVE_BUFFER_SLOTS; i++) {
        uint8_t b[UNIX_SOCKET_BUF_BYTES];
        memset(b, i, sizeof b);
        ASSERT_NE(nullptr, push_Interactive_Buffer(&ring, b, i == 0 ? UNIX_SOCKET_BUF_BYTES : i));
    }
    EXPECT_EQ(nullptr, push_Interactive_Buffer(&ring, "z", 1)) << "an eleventh buffer is refused";
    for (int i = 0; i < INTERACTIVE_BUFFER_SLOTS; i++) {
        Interactive_Buffer* b = pop_Interactive_Buffer(&ring, 0);
        ASSERT_NE(nullptr, b);
        EXPECT_EQ(i == 0 ? UNIX_SOCKET_BUF_BYTES : i, b->len);
        EXPECT_EQ(i, b->padding[b->len - 1]);
        EXPECT_EQ(i + 1 < INTERACTIVE_BUFFER_SLOTS, pop_Interactive_Buffer(&ring, 1) != nullptr);
    }
    EXPECT_EQ(nullptr, pop_Interactive_Buffer(&ring, 0));
    // wrapped around: room again
    EXPECT_NE(nullptr, push_Interactive_Buffer(&ring, "again", 5));
    sem_destroy(&ring.sem);
    pthread_mutex_destroy(&ring.lock);
}

TEST_F(UnixSocketTest, ClientBeforeServerRetriesEverySecondThenKeepsTenOfElevenQueued)
{
    Start(&a_, 0, "/tmp/sntp_server_socket", OnBytes<0>);
    // tried every second, traced once: the errors of the retries are held back and counted
    ASSERT_TRUE(WaitUntil([&] { return a_.connect_errors.load() >= 3; }, kLong));
    EXPECT_EQ(1u, CountLines(trace_, "connect ERROR"));
    EXPECT_TRUE(trace_.Contains("connect ERROR: con_rtn = -1, errno = 2 No such file or directory"));
    EXPECT_TRUE(unix_socket_is_running(&a_));
    EXPECT_FALSE(unix_socket_is_connected(&a_));

    // eleven buffers with no connection: ten kept, the eleventh refused
    std::string expect;
    for (int i = 0; i < 11; i++) {
        std::string msg = "m" + std::to_string(i) + ";";
        if (i < 10) {
            EXPECT_NE(nullptr, Send(&a_, msg)) << i;
            expect += msg;
        } else {
            EXPECT_EQ(nullptr, Send(&a_, msg));
        }
    }

    int lfd = Keep(ListenAt(root_.Path("/tmp/sntp_server_socket")));
    ASSERT_GE(lfd, 0);
    int c = Keep(AcceptWithin(lfd, kLong));
    ASSERT_GE(c, 0) << "the client connects once the server listens";
    EXPECT_EQ(expect, ReadUpTo(c, expect.size()));
    EXPECT_TRUE(unix_socket_is_connected(&a_));
    EXPECT_EQ(1u, CountLines(trace_, "connect ERROR"));
    EXPECT_TRUE(trace_.Contains("/tmp/sntp_server_socket: connected after " +
                                std::to_string(a_.connect_errors.load() - 1) + " more connect errors not shown"));

    ASSERT_EQ(3, write(c, "now", 3));
    EXPECT_TRUE(WaitUntil([] { return rx[0].Bytes() == "now"; }, kLong));
    EXPECT_NE(nullptr, Send(&a_, "after"));
    EXPECT_EQ("after", ReadUpTo(c, 5));
}

TEST_F(UnixSocketTest, ServerAcceptsTheNextClientAndSendsWhatWasQueuedMeanwhile)
{
    Start(&a_, 1, "/tmp/server_socket", OnBytes<0>);
    int c1 = ClientOf("/tmp/server_socket");
    ASSERT_GE(c1, 0);
    ASSERT_TRUE(WaitUntil([&] { return unix_socket_is_connected(&a_); }, kLong));
    ASSERT_NE(nullptr, Send(&a_, "one"));
    EXPECT_EQ("one", ReadUpTo(c1, 3));

    close(c1);
    fds_.erase(std::find(fds_.begin(), fds_.end(), c1));
    ASSERT_TRUE(WaitUntil([&] { return !unix_socket_is_connected(&a_); }, kLong));
    EXPECT_TRUE(trace_.Contains("client is active disconnected!"));
    ASSERT_NE(nullptr, Send(&a_, "two"));
    ASSERT_NE(nullptr, Send(&a_, "three"));

    int c2 = ClientOf("/tmp/server_socket");
    ASSERT_GE(c2, 0);
    EXPECT_EQ("twothree", ReadUpTo(c2, 8));
    ASSERT_EQ(2, write(c2, "hi", 2));
    EXPECT_TRUE(WaitUntil([] { return rx[0].Bytes() == "hi"; }, kLong));
    EXPECT_TRUE(unix_socket_is_running(&a_));
}

TEST_F(UnixSocketTest, ReadsAtMost200BytesAndKeepsNoPeerBoundaries)
{
    Start(&a_, 1, "/tmp/server_socket", OnBytes<0>);
    int c = ClientOf("/tmp/server_socket");
    ASSERT_GE(c, 0);
    std::string data(250, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = char('a' + i % 26);
    ASSERT_EQ(250, write(c, data.data(), data.size()));  // one write, two reads
    ASSERT_TRUE(WaitUntil([] { return rx[0].Bytes().size() == 250; }, kLong));
    EXPECT_EQ(data, rx[0].Bytes());
    EXPECT_EQ((std::vector<int>{200, 50}), rx[0].Counts());
}

TEST_F(UnixSocketTest, PeerClosingWhileTheServerWritesDropsThatBufferAndListeningGoesOn)
{
    Start(&a_, 1, "/tmp/server_socket", OnBytes<0>);
    int c1 = ClientOf("/tmp/server_socket");
    ASSERT_GE(c1, 0);
    ASSERT_TRUE(WaitUntil([&] { return unix_socket_is_connected(&a_); }, kLong));
    // the peer stops reading: the next send breaks the pipe (and must raise no SIGPIPE)
    ASSERT_EQ(0, shutdown(c1, SHUT_RD));
    ASSERT_NE(nullptr, Send(&a_, "lost"));
    ASSERT_TRUE(WaitUntil([&] { return trace_.Contains("send failure!msg:Broken pipe"); }, kLong));
    ASSERT_TRUE(WaitUntil([&] { return !unix_socket_is_connected(&a_); }, kLong));
    EXPECT_TRUE(unix_socket_is_running(&a_));

    ASSERT_NE(nullptr, Send(&a_, "kept"));
    int c2 = ClientOf("/tmp/server_socket");
    ASSERT_GE(c2, 0);
    EXPECT_EQ("kept", ReadUpTo(c2, 4));
    EXPECT_TRUE(NothingMore(c2, 300));
}

TEST_F(UnixSocketTest, ServerSocketIsPrivateAndRefusesAnotherUsersClient)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    const uid_t stranger = 65534;
    // the root folder lets the stranger reach the socket file; only the file's mode guards it
    ASSERT_EQ(0, chmod(root_.root().c_str(), 0755));
    const std::string path = root_.Path("/tmp/server_socket");
    Start(&a_, 1, "/tmp/server_socket", OnBytes<0>);
    struct stat st {};
    ASSERT_TRUE(WaitUntil([&] { return lstat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600; }, kLong));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // the mode is set before the socket listens: a connect in between would be refused
    ASSERT_TRUE(WaitUntil([&] { return trace_.Contains("uart server listenning...!"); }, kLong));
    ASSERT_NE(nullptr, Send(&a_, "private"));

    // Runs a client as the stranger: 0 connect refused by the file mode, 1 connected and then
    // closed by the server without data, 2 data arrived, 3 the connection stayed open, 4 could
    // not become the stranger, 10 + errno another connect failure.
    auto run_stranger = [&]() {
        sockaddr_un addr = AddrOf(path);
        pid_t pid = fork();
        if (pid == 0) {
            if (setgid(stranger) != 0 || setuid(stranger) != 0) _exit(4);
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(errno == EACCES ? 0 : 10 + errno);
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, kLong) != 1) _exit(3);
            char c;
            ssize_t n = read(fd, &c, 1);
            _exit(n > 0 ? 2 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    EXPECT_EQ(0, run_stranger()) << "mode 0600 keeps another user out";
    // even with the mode widened behind the unit's back, the server refuses the stranger
    ASSERT_EQ(0, chmod(path.c_str(), 0666));
    EXPECT_EQ(1, run_stranger());
    EXPECT_EQ(1, a_.clients_refused.load());
    EXPECT_TRUE(trace_.Contains("not the unit's own user"));
    EXPECT_EQ(0, a_.clients_accepted.load());

    int c = ClientOf("/tmp/server_socket");
    ASSERT_GE(c, 0);
    EXPECT_EQ("private", ReadUpTo(c, 7)) << "the unit's own client still gets what was queued";
}

TEST_F(UnixSocketTest, StaleSocketFileIsReplacedButOtherFilesAreLeft)
{
    // a socket file left by an earlier run that ended without removing it
    const std::string path = root_.Path("/tmp/server_socket");
    close(ListenAt(path));
    ASSERT_TRUE(root_.Exists("/tmp/server_socket"));
    Start(&a_, 1, "/tmp/server_socket", OnBytes<0>);
    int c = ClientOf("/tmp/server_socket");
    ASSERT_GE(c, 0);
    ASSERT_NE(nullptr, Send(&a_, "ok"));
    EXPECT_EQ("ok", ReadUpTo(c, 2));

    // anything else at the path is not the link's to remove: bind fails and the link ends
    root_.WriteFile("/tmp/other_socket", "keep me");
    Start(&b_, 1, "/tmp/other_socket", OnBytes<1>);
    ASSERT_TRUE(WaitUntil([&] { return !unix_socket_is_running(&b_); }, kLong));
    EXPECT_TRUE(trace_.Contains("bind call failure!msg:Address already in use"));
    EXPECT_EQ("keep me", root_.ReadFile("/tmp/other_socket"));
}

TEST_F(UnixSocketTest, ClientReconnectsWheneverTheServerComesBack)
{
    const std::string path = root_.Path("/tmp/autoip_server_socket");
    int lfd = Keep(ListenAt(path));
    ASSERT_GE(lfd, 0);
    Start(&a_, 0, "/tmp/autoip_server_socket", OnBytes<0>);
    int c1 = AcceptWithin(lfd, kLong);
    ASSERT_GE(c1, 0);
    close(c1);  // the server ends this connection but still listens
    int c2 = Keep(AcceptWithin(lfd, kLong));
    ASSERT_GE(c2, 0) << "the client connects again at once";
    EXPECT_TRUE(trace_.Contains("server is active disconnected!"));
    ASSERT_TRUE(WaitUntil([&] { return unix_socket_is_connected(&a_); }, kLong));
    ASSERT_NE(nullptr, Send(&a_, "open"));
    EXPECT_EQ("open", ReadUpTo(c2, 4));

    // the server goes away altogether and comes back, twice: each time the client is back
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        close(lfd);
        unlink(path.c_str());
        fds_.erase(std::find(fds_.begin(), fds_.end(), lfd));
        close(c2);
        fds_.erase(std::find(fds_.begin(), fds_.end(), c2));
        ASSERT_TRUE(WaitUntil([&] { return trace_.Contains("connect ERROR: con_rtn = -1, errno = 2"); }, kLong));
        EXPECT_TRUE(unix_socket_is_running(&a_));
        trace_.Clear();
        ASSERT_NE(nullptr, Send(&a_, "late"));  // waits in the ring for the next connection
        lfd = Keep(ListenAt(path));
        ASSERT_GE(lfd, 0);
        c2 = Keep(AcceptWithin(lfd, kLong));
        ASSERT_GE(c2, 0);
        EXPECT_EQ("late", ReadUpTo(c2, 4));
    }
}

TEST_F(UnixSocketTest, ClientSendFailureConnectsAgain)
{
    int lfd = Keep(ListenAt(root_.Path("/tmp/sntp_server_socket")));
    Start(&a_, 0, "/tmp/sntp_server_socket", OnBytes<0>);
    int c = Keep(AcceptWithin(lfd, kLong));
    ASSERT_GE(c, 0);
    ASSERT_TRUE(WaitUntil([&] { return unix_socket_is_connected(&a_); }, kLong));
    ASSERT_EQ(0, shutdown(c, SHUT_RD));
    ASSERT_NE(nullptr, Send(&a_, "req"));
    ASSERT_TRUE(WaitUntil([&] { return trace_.Contains("send failure!msg:Broken pipe"); }, kLong));
    int c2 = Keep(AcceptWithin(lfd, kLong));
    ASSERT_GE(c2, 0) << "the failed connection is given up and a new one made";
    EXPECT_TRUE(unix_socket_is_running(&a_));
    ASSERT_NE(nullptr, Send(&a_, "again"));
    EXPECT_EQ("again", ReadUpTo(c2, 5));
}

TEST_F(UnixSocketTest, ServerAndClientOfTheModuleTalkBothWays)
{
    Start(&a_, 1, "/tmp/server_socket", OnBytes<0>);
    Start(&b_, 0, "/tmp/server_socket", OnBytes<1>);
    std::string to_server, to_client;
    for (int i = 0; i < 30; i++) {
        std::string up = "up" + std::to_string(i) + ";", down = "down" + std::to_string(i) + ";";
        // the ring holds ten: a refused buffer is offered again once the sender made room
        ASSERT_TRUE(WaitUntil([&] { return Send(&b_, up) != nullptr; }, kLong));
        ASSERT_TRUE(WaitUntil([&] { return Send(&a_, down) != nullptr; }, kLong));
        to_server += up;
        to_client += down;
    }
    EXPECT_TRUE(WaitUntil([&] { return rx[0].Bytes() == to_server; }, kLong)) << rx[0].Bytes();
    EXPECT_TRUE(WaitUntil([&] { return rx[1].Bytes() == to_client; }, kLong)) << rx[1].Bytes();
}

}  // namespace
