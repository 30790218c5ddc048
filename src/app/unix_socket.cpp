#include "app/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/trace.h"
#include "board/unit_path.h"
#include "os/os_q.h"

namespace {

bool Running(p_unix_socket s) { return s->unix_socket_rcv_run.load() != 0; }

void Wake(p_unix_socket s)
{
    uint64_t one = 1;
    if (s->wake_fd >= 0) (void)!write(s->wake_fd, &one, sizeof one);
}

// Waits up to ms (< 0: without limit) for events on fd or for the wake-up. 1 when fd is ready
// (revents set), 0 on time-out, 2 when woken, -1 on a failed wait. The wake-up only ever ends
// the link, so it is never drained: every later wait returns at once.
int WaitFd(p_unix_socket s, int fd, short events, int ms, short* revents)
{
    struct pollfd p[2] = {{fd, events, 0}, {s->wake_fd, POLLIN, 0}};
    int n = fd >= 0 ? 2 : 1;
    struct pollfd* first = fd >= 0 ? &p[0] : &p[1];
    for (;;) {
        int rc = poll(first, nfds_t(n), ms);  // poll times out on the monotonic clock
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        if (rc == 0) return 0;
        if (p[1].revents & POLLIN) return 2;
        if (revents) *revents = p[0].revents;
        return 1;
    }
}

// a pause that a stop ends early
void Pause(p_unix_socket s, int ms) { WaitFd(s, -1, 0, ms, nullptr); }

// a Unix stream socket set up as the link wants it; -1 (traced) on failure
int OpenStreamSocket()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TRACE_E("socket open failure,msg:%s\n", strerror(errno));
        return -1;
    }
    struct linger lg = {1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
        TRACE_E("setsockopt SOL_SOCKET::SO_LINGER call failure!msg:%s\n", strerror(errno));
        close(fd);
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        TRACE_E("setsockopt SOL_SOCKET::SO_REUSEADDR call failure!msg:%s\n", strerror(errno));
        close(fd);
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        TRACE_E("Cant Not Set Socket Flags Block!");
        close(fd);
        return -1;
    }
    return fd;
}

// the connection the sender writes to, and its generation; -1 while none
int SendFd(p_unix_socket s, uint32_t* gen)
{
    pthread_mutex_lock(&s->task_rs_lock);
    int fd = s->is_server ? (s->client_broken ? -1 : s->client_fd) : s->socket_fd;
    *gen = s->conn_gen;
    pthread_mutex_unlock(&s->task_rs_lock);
    return fd;
}

void CloseClient(p_unix_socket s)
{
    pthread_mutex_lock(&s->task_rs_lock);
    if (s->client_fd >= 0) close(s->client_fd);
    s->client_fd = -1;
    s->client_broken = 0;
    s->conn_gen++;
    pthread_mutex_unlock(&s->task_rs_lock);
}

// the sender's end of the link: the receive thread sees the flag and finishes the ending
void SenderEndsLink(p_unix_socket s)
{
    s->unix_socket_rcv_run.store(0);
    Wake(s);
}

void* unix_socket_sender_pthread(void* arg)
{
    auto* s = static_cast<p_unix_socket>(arg);
    TRACE_V(s->is_server ? "server sub sender task working!" : "client sub sender task working!");
    // progress of a buffer the socket took only in part, on the connection it went to
    int sent = 0;
    uint32_t sent_gen = 0;
    while (Running(s)) {
        // a buffer the connection would not take waits for the retry; anything else for the
        // ring's semaphore alone (posted per buffer, per new connection and by a stop)
        bool retry = false;
        for (;;) {
            Interactive_Buffer* b = pop_Interactive_Buffer(&s->sendqueue, 0);
            if (!b) break;
            uint32_t gen = 0;
            int fd = SendFd(s, &gen);
            if (fd < 0) break;  // stays queued until a connection exists
            if (gen != sent_gen) sent = 0;
            short rev = 0;
            int w = WaitFd(s, fd, POLLOUT, UNIX_SOCKET_WAIT_MS, &rev);
            if (w < 0) {
                TRACE_E("select call failure!msg:%s\n", strerror(errno));
                SenderEndsLink(s);
                return nullptr;
            }
            if (w != 1 || !Running(s)) {
                retry = w == 0;
                break;
            }
            ssize_t n = -1;
            int err = 0;
            bool stale = false;
            pthread_mutex_lock(&s->task_rs_lock);
            if (s->conn_gen != gen) {
                stale = true;  // the connection changed during the wait
            } else {
                n = send(fd, b->padding + sent, size_t(b->len - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
                err = errno;
                if (n < 0 && err != EINTR && err != EAGAIN && err != EWOULDBLOCK) {
                    // Only the receive thread closes descriptors: the failed connection is
                    // marked and shut down, which also ends the receive thread's wait on it
                    // (a client then connects again). Done under the lock, so it can only ever
                    // hit the connection that failed.
                    if (s->is_server) s->client_broken = 1;
                    shutdown(fd, SHUT_RDWR);
                }
            }
            pthread_mutex_unlock(&s->task_rs_lock);
            if (stale) continue;
            if (n >= 0) {
                sent += int(n);
                sent_gen = gen;
                if (sent < b->len) continue;  // the rest follows on the next writable wait
                sent = 0;
                if (pop_Interactive_Buffer(&s->sendqueue, 1)) continue;
                break;
            }
            if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
            TRACE_E("send failure!msg:%s\n", strerror(err));
            sent = 0;
            pop_Interactive_Buffer(&s->sendqueue, 1);
            break;  // the server listens for the next client, a client connects again
        }
        if (!Running(s)) break;
        if (sem_wait_ex(&s->sendqueue.sem, retry ? UNIX_SOCKET_SENDER_IDLE_MS : 0) != 0) {
            TRACE_E("sem_wait_ex call failure!msg:%s\n", strerror(errno));
            SenderEndsLink(s);
            return nullptr;
        }
    }
    return nullptr;
}

// Listening socket: a stale socket file is removed, the new one made 0600 before it listens,
// so no other user's client can ever reach it. 0, or -1 (traced).
int ServerListen(p_unix_socket s, int fd)
{
    struct stat st;
    if (lstat(s->sockaddr.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(s->sockaddr.sun_path);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&s->sockaddr), sizeof s->sockaddr) != 0) {
        TRACE_E("bind call failure!msg:%s\n", strerror(errno));
        return -1;
    }
    if (chmod(s->sockaddr.sun_path, S_IRUSR | S_IWUSR) != 0) {
        TRACE_E("chmod %s call failure!msg:%s\n", s->p_unix_socket_path, strerror(errno));
        return -1;
    }
    if (listen(fd, 1) != 0) {
        TRACE_E("listen call failure!msg:%s\n", strerror(errno));
        return -1;
    }
    // traced once it listens: a client that comes after the line is taken
    TRACE_V("uart server listenning...!");
    return 0;
}

// Waits without limit for a client and accepts it into client_fd when it runs as the unit's own
// user. 0 (a client, a refused client, or a stop: the caller looks at client_fd and the run
// flag), -1 when accepting failed.
int AcceptClient(p_unix_socket s)
{
    int w = WaitFd(s, s->socket_fd, POLLIN, -1, nullptr);
    if (w == 2) return 0;
    if (w < 0) {
        TRACE_E("select call failure!msg:%s\n", strerror(errno));
        return -1;
    }
    struct sockaddr_un peer;
    socklen_t plen = sizeof peer;
    memset(&peer, 0, sizeof peer);
    int cfd = accept4(s->socket_fd, reinterpret_cast<struct sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (cfd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) return 0;
        TRACE_E("accept one client failure!msg:%s\n", strerror(errno));
        return -1;
    }
    struct ucred cred;
    socklen_t clen = sizeof cred;
    if (getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) {
        TRACE_E("refused client on %s: SO_PEERCRED: %s", s->p_unix_socket_path, strerror(errno));
        s->clients_refused++;
        close(cfd);
        return 0;
    }
    if (cred.uid != geteuid()) {
        TRACE_E("refused client on %s: pid %d runs as uid %u, not the unit's own user", s->p_unix_socket_path,
                int(cred.pid), unsigned(cred.uid));
        s->clients_refused++;
        close(cfd);
        return 0;
    }
    pthread_mutex_lock(&s->task_rs_lock);
    s->client_fd = cfd;
    s->client_broken = 0;
    s->client_sockaddr = peer;
    s->conn_gen++;
    pthread_mutex_unlock(&s->task_rs_lock);
    s->clients_accepted++;
    TRACE_V("accept one client ok!");
    sem_post(&s->sendqueue.sem);  // buffers queued meanwhile go out now, not after the idle wait
    return 0;
}

// one connect on a fresh socket: its descriptor, -1 when the connect failed (its result in
// *rtn, errno kept), -2 when no socket could be set up (traced)
int ConnectOnce(p_unix_socket s, int* rtn)
{
    int fd = OpenStreamSocket();
    *rtn = -1;
    if (fd < 0) return -2;
    *rtn = connect(fd, reinterpret_cast<struct sockaddr*>(&s->sockaddr), sizeof s->sockaddr);
    if (*rtn != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void SetConnection(p_unix_socket s, int fd)
{
    pthread_mutex_lock(&s->task_rs_lock);
    s->socket_fd = fd;
    s->conn_gen++;
    pthread_mutex_unlock(&s->task_rs_lock);
    if (fd >= 0) sem_post(&s->sendqueue.sem);
}

// retried every second for as long as the helper is away: burst-limited
void PrintConnectError(p_unix_socket s, int rtn, int e)
{
    TRACE_TAG_BURST(&s->connect_trace, "E", "connect ERROR: con_rtn = %d, errno = %d %s", rtn, e, strerror(e));
}

// connects, every second until it succeeds; false when the link is stopped first or no
// socket can be set up. A failed connect may leave a socket unusable: every attempt takes a
// fresh one.
bool ConnectRetrying(p_unix_socket s)
{
    while (Running(s)) {
        int rtn = -1;
        int fd = ConnectOnce(s, &rtn);
        if (fd >= 0) {
            SetConnection(s, fd);
            // the next absence shows its first error at once
            const uint32_t held = s->connect_trace.held.exchange(0);
            if (held) TRACE_V("%s: connected after %u more connect errors not shown", s->p_unix_socket_path, held);
            TraceBurst_Reset(&s->connect_trace);
            return true;
        }
        if (fd == -2) return false;
        s->connect_errors++;
        PrintConnectError(s, rtn, errno);
        Pause(s, UNIX_SOCKET_CONNECT_RETRY_MS);
    }
    return false;
}

// Steps 2 and 3: the listening socket with its first client, or the connection to the server.
// false when the link ends.
bool OpenLink(p_unix_socket s)
{
    if (s->is_server) {
        int fd = OpenStreamSocket();
        if (fd < 0) return false;
        pthread_mutex_lock(&s->task_rs_lock);
        s->socket_fd = fd;
        pthread_mutex_unlock(&s->task_rs_lock);
        if (ServerListen(s, fd) != 0) return false;
        while (Running(s) && s->client_fd < 0)
            if (AcceptClient(s) != 0) return false;
        return Running(s);
    }
    return ConnectRetrying(s);
}

// Step 5, one pass on the connection. false when the link ends.
bool ServeConnection(p_unix_socket s)
{
    int fd = s->is_server ? s->client_fd : s->socket_fd;
    short rev = 0;
    // without a time-out: a stop wakes the wait, and a connection the sender shut down reads
    // as its end
    int w = WaitFd(s, fd, POLLIN, -1, &rev);
    if (w < 0) {
        TRACE_E("select call failure!msg:%s\n", strerror(errno));
        return false;
    }
    if (w != 1) return true;
    pthread_mutex_lock(&s->task_rs_lock);
    bool broken = s->is_server && s->client_broken;
    ssize_t n = recv(fd, s->r_buf, sizeof s->r_buf, MSG_DONTWAIT);
    int err = errno;
    s->r_len = int32_t(n);
    pthread_mutex_unlock(&s->task_rs_lock);
    if (n > 0) {
        if (s->callback_rcv) s->callback_rcv(s->r_buf, int(n));
        return true;
    }
    if (n < 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) return true;
    if (s->is_server) {
        // the server survives its client: whatever ended this connection, wait for the next
        if (broken) {
        } else if (n == 0) {
            TRACE_V("client is active disconnected!");
        } else {
            TRACE_E("recv failure!msg:%s\n", strerror(err));
        }
        CloseClient(s);
        return true;
    }
    if (n < 0) {
        TRACE_E("recv failure!msg:%s\n", strerror(err));
    } else {
        TRACE_V("server is active disconnected!");
    }
    SetConnection(s, -1);
    close(fd);
    // the helper may come back any number of times: keep trying every second while the link runs
    return ConnectRetrying(s);
}

void EndLink(p_unix_socket s)
{
    s->unix_socket_rcv_run.store(0);
    if (s->trs_started) {
        sem_post(&s->sendqueue.sem);
        pthread_join(s->p_uinx_socket_trs_id, nullptr);
        s->trs_started = false;
    }
    pthread_mutex_lock(&s->task_rs_lock);
    if (s->client_fd >= 0) close(s->client_fd);
    if (s->socket_fd >= 0) close(s->socket_fd);
    s->client_fd = -1;
    s->socket_fd = -1;
    s->client_broken = 0;
    s->conn_gen++;
    pthread_mutex_unlock(&s->task_rs_lock);
}

void* unix_socket_pthread(void* arg)
{
    auto* s = static_cast<p_unix_socket>(arg);
    pthread_mutex_lock(&s->task_rs_lock);
    s->socket_fd = -1;
    s->client_fd = -1;
    pthread_mutex_unlock(&s->task_rs_lock);
    TRACE_V(s->is_server ? "start uart unix socket server thread...." : "start uart unix socket client thread....");
    if (OpenLink(s)) {
        TRACE_V(s->is_server ? "server interactive task working!" : "client Interactive task working!");
        int rc = pthread_create(&s->p_uinx_socket_trs_id, nullptr, unix_socket_sender_pthread, s);
        if (rc != 0) {
            TRACE_E("Create interactive_sender_task_thread Failure,%s\n", strerror(rc));
        } else {
            s->trs_started = true;
            while (Running(s)) {
                if (s->is_server && s->client_fd < 0) {
                    if (AcceptClient(s) != 0) break;
                    continue;
                }
                if (!ServeConnection(s)) break;
            }
        }
    }
    EndLink(s);
    s->rcv_ended.store(true);
    return nullptr;
}

}  // namespace

int Init_Interactive_Buffer(Loop_Interactive_Buffer* ring)
{
    if (!ring) return -1;
    ring->w_p = ring->r_p = 0;
    ring->is_full = 0;
    int rc = pthread_mutex_init(&ring->lock, nullptr);
    if (rc != 0) {
        TRACE_E("pthread_mutex_init call failure!msg:%s\n", strerror(rc));
        return -1;
    }
    if (sem_init(&ring->sem, 0, 0) != 0) {
        TRACE_E("sem_init call failure!msg:%s\n", strerror(errno));
        pthread_mutex_destroy(&ring->lock);
        return -1;
    }
    return 0;
}

Interactive_Buffer* push_Interactive_Buffer(Loop_Interactive_Buffer* ring, const void* bytes, int length)
{
    if (!ring || !bytes || length <= 0 || length > UNIX_SOCKET_BUF_BYTES) return nullptr;
    pthread_mutex_lock(&ring->lock);
    if (ring->is_full) {
        pthread_mutex_unlock(&ring->lock);
        return nullptr;
    }
    Interactive_Buffer* slot = &ring->buf[ring->w_p];
    memcpy(slot->padding, bytes, size_t(length));
    slot->len = length;
    ring->w_p = (ring->w_p + 1) % INTERACTIVE_BUFFER_SLOTS;
    if (ring->w_p == ring->r_p) ring->is_full = 1;
    pthread_mutex_unlock(&ring->lock);
    sem_post(&ring->sem);
    return slot;
}

Interactive_Buffer* pop_Interactive_Buffer(Loop_Interactive_Buffer* ring, int advance)
{
    if (!ring) return nullptr;
    pthread_mutex_lock(&ring->lock);
    Interactive_Buffer* slot = nullptr;
    bool empty = ring->r_p == ring->w_p && !ring->is_full;
    if (!empty && !advance) {
        slot = &ring->buf[ring->r_p];
    } else if (!empty) {
        ring->r_p = (ring->r_p + 1) % INTERACTIVE_BUFFER_SLOTS;
        ring->is_full = 0;
        if (ring->r_p != ring->w_p) slot = &ring->buf[ring->r_p];
    }
    pthread_mutex_unlock(&ring->lock);
    return slot;
}

int init_unix_socket(p_unix_socket s, int is_server, const char* path, f_unix_socket_rcv callback)
{
    if (!s || !path || !*path) {
        TRACE_E("init_unix_socket: no record or path");
        return -1;
    }
    if (s->ready) {
        TRACE_E("init_unix_socket %s: record already in use", path);
        return -1;
    }
    std::string host = UnitPath(path);
    if (host.size() >= sizeof s->sockaddr.sun_path) {
        TRACE_E("init_unix_socket %s: path %s is too long for a socket address", path, host.c_str());
        return -1;
    }
    s->is_server = is_server ? 1 : 0;
    s->p_unix_socket_path = path;
    s->callback_rcv = callback;
    s->socket_fd = -1;
    s->client_fd = -1;
    s->r_len = 0;
    s->client_broken = 0;
    s->conn_gen = 0;
    s->clients_accepted.store(0);
    s->clients_refused.store(0);
    s->connect_errors.store(0);
    TraceBurst_Reset(&s->connect_trace);
    s->unix_socket_rcv_run.store(0);
    memset(&s->sockaddr, 0, sizeof s->sockaddr);
    memset(&s->client_sockaddr, 0, sizeof s->client_sockaddr);
    s->sockaddr.sun_family = AF_UNIX;
    memcpy(s->sockaddr.sun_path, host.c_str(), host.size() + 1);
    if (Init_Interactive_Buffer(&s->sendqueue) != 0) return -1;
    int rc = pthread_mutex_init(&s->task_rs_lock, nullptr);
    if (rc != 0) {
        TRACE_E("pthread_mutex_init call failure!msg:%s\n", strerror(rc));
        sem_destroy(&s->sendqueue.sem);
        pthread_mutex_destroy(&s->sendqueue.lock);
        return -1;
    }
    s->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wake_fd < 0) {
        TRACE_E("eventfd call failure!msg:%s\n", strerror(errno));
        pthread_mutex_destroy(&s->task_rs_lock);
        sem_destroy(&s->sendqueue.sem);
        pthread_mutex_destroy(&s->sendqueue.lock);
        return -1;
    }
    s->ready = true;
    return 0;
}

int create_unix_socket_create(p_unix_socket s)
{
    if (!s || !s->ready || s->rcv_started) return -1;
    s->rcv_ended.store(false);
    s->unix_socket_rcv_run.store(1);
    s->rcv_started = true;  // before the thread exists, so whoever sees the thread sees this
    int rc = pthread_create(&s->p_uinx_socket_rcv_id, nullptr, unix_socket_pthread, s);
    if (rc != 0) {
        s->rcv_started = false;
        s->unix_socket_rcv_run.store(0);
        return rc;
    }
    return 0;
}

Interactive_Buffer* unix_socket_send_data(p_unix_socket s, const void* bytes, int length)
{
    if (!s || !s->ready) return nullptr;
    return push_Interactive_Buffer(&s->sendqueue, bytes, length);
}

bool unix_socket_is_running(p_unix_socket s) { return s && s->ready && s->rcv_started && !s->rcv_ended.load(); }

bool unix_socket_is_connected(p_unix_socket s)
{
    if (!s || !s->ready) return false;
    pthread_mutex_lock(&s->task_rs_lock);
    bool up = s->is_server ? s->client_fd >= 0 && !s->client_broken : s->socket_fd >= 0;
    pthread_mutex_unlock(&s->task_rs_lock);
    return up;
}

uint32_t unix_socket_connection_gen(p_unix_socket s)
{
    if (!s || !s->ready) return 0;
    pthread_mutex_lock(&s->task_rs_lock);
    uint32_t gen = s->conn_gen;
    pthread_mutex_unlock(&s->task_rs_lock);
    return gen;
}

void deinit_unix_socket(p_unix_socket s)
{
    if (!s || !s->ready) return;
    s->unix_socket_rcv_run.store(0);
    Wake(s);
    sem_post(&s->sendqueue.sem);
    if (s->rcv_started) {
        pthread_join(s->p_uinx_socket_rcv_id, nullptr);
        s->rcv_started = false;
    }
    close(s->wake_fd);
    s->wake_fd = -1;
    pthread_mutex_destroy(&s->task_rs_lock);
    sem_destroy(&s->sendqueue.sem);
    pthread_mutex_destroy(&s->sendqueue.lock);
    s->ready = false;
}
