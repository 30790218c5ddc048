/*
 * Sends one account command to a server and turns the answer into a result code.
 * remote_account_manage packs a fixed-length record, resolves the host through
 * parse_remote_server, passes both to connect_send_to_server and hands the received bytes to
 * RemoteAcct_AnswerResult. Request and answer of a command have the same length, which
 * RemoteAcct_RecordLen gives to packing, receiving and unpacking alike. The checksum factor is
 * read once per call, so the request and its answer are computed with the same value. Callers
 * share the lookup lock, the lookup function and the connect counter; each exchange has a socket
 * of its own.
 */
#include "app/task_net_manage/remote_account_manage.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/byte_order.h"
#include "app/net_helpers.h"
#include "app/trace.h"
#include "app/unit_settings.h"
#include "os/os_q.h"

namespace {

constexpr const char* kFactorKey = "acct_manage_checksum_factor";
constexpr uint32_t kDefaultFactor = 0x5A17C3E9u;  // the settings table holds the same value
constexpr int kServerTextMax = 99;
// Sizes LookupJob::name and is stricter than kServerTextMax: a host of 65 to 99 characters fits
// the host buffer but is refused by the lookup.
constexpr int kNameMax = 64;
constexpr int kLookupLimitMs = 3000;
constexpr int kConnectSeconds = 3;
constexpr int kRecvLimitMs = 3000;

int StandardLookup(const char* name, uint32_t* addr)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    // On failure there is no list to free, so returning here skips freeaddrinfo; past this line
    // every path must reach it.
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return -1;
    int rc = -1;
    for (struct addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(struct sockaddr_in)) {
            *addr = reinterpret_cast<struct sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
            rc = 0;
            break;
        }
    }
    freeaddrinfo(res);
    return rc;
}

// One lookup. The caller and the lookup thread share it; a caller that gives up leaves it to
// the thread, which finishes on its own (a thread inside the resolver is never cancelled: it
// may hold the resolver's locks).
struct LookupJob {
    std::mutex lock;
    std::condition_variable done_cv;
    // Written and read under lock. It tells a real result from a spurious wake-up, and also covers
    // a lookup that finishes before the caller starts to wait.
    bool done = false;
    int rc = -1;
    uint32_t addr = 0;
    char name[kNameMax + 1] = {};
    RemoteAcctLookupFn fn = nullptr;
};

struct RemoteAcct_Run_Stru {
    // Held from the creation of the job to its end or time limit. Exchanges do not take it, which
    // is why connect_count is atomic.
    std::mutex lookup_lock;  // one lookup at a time
    std::atomic<RemoteAcctLookupFn> lookup{StandardLookup};
    std::atomic<int> connect_count{0};
};
RemoteAcct_Run_Stru RemoteAcct_Run;

void* task_gethostbyname_process(void* arg)
{
    // The argument is a heap-allocated shared_ptr owned by this thread: copy it, then delete the
    // holder. The copy keeps the job alive even when the caller has timed out and dropped its own
    // reference.
    std::shared_ptr<LookupJob> job(*static_cast<std::shared_ptr<LookupJob>*>(arg));
    delete static_cast<std::shared_ptr<LookupJob>*>(arg);
    uint32_t addr = 0;
    // Runs without job->lock; holding it here would keep the caller from waking at its time limit.
    // The result goes into a local first and is published under the lock below.
    int rc = job->fn(job->name, &addr);
    std::lock_guard<std::mutex> g(job->lock);
    job->rc = rc;
    job->addr = addr;
    job->done = true;
    job->done_cv.notify_all();
    return nullptr;
}

// closes the exchange's socket on every path, 10 ms after the last byte
struct ExchangeSocket {
    // -1 means no socket is held, and the destructor then neither waits nor closes.
    int fd = -1;
    ~ExchangeSocket()
    {
        if (fd < 0) return;
        usleep(10 * 1000);
        close(fd);
    }
};

// the result texts of the traced commands; a state without a row prints nothing
struct ResultText {
    int result;
    const char* text;
};
const ResultText kChangePswTexts[] = {
    {.result = 0, .text = "modified current account password ok!"},
    {.result = -1, .text = "server notified that request package checksum err!"},
    {.result = -2, .text = "current account just not exist, CANNOT modify password!"},
    {.result = -3, .text = "current account password error, CANNOT modify password!"},
    {.result = -4, .text = "database operating err!"},
    {.result = -5, .text = "CANNOT connect to server!"},
    {.result = -6, .text = "received package checksum err!"},
};
// No row for 0 or above: for this command such a result is a count of locations, which TraceResult
// prints before it searches the table.
const ResultText kClearUrlTexts[] = {
    {.result = -1, .text = "server notified that request package checksum err!"},
    {.result = -2, .text = "current account just not exist, CANNOT clear location!"},
    {.result = -3, .text = "current account password error, CANNOT clear location!"},
    {.result = -4, .text = "database operating err!"},
    {.result = -5, .text = "CANNOT connect to server!"},
    {.result = -6, .text = "received package checksum err!"},
};
// The unit's own failures keep their texts: -5 no exchange, -6 bad answer, as for the other
// commands (the server's states for this command end at -3).
const ResultText kRestoreTexts[] = {
    {.result = 0, .text = "account exist, restore account password ok!"},
    {.result = 1, .text = "account NOT exist, CREATE one new account ok!"},
    {.result = -1, .text = "server notified that request package checksum err!"},
    {.result = -2, .text = "account exist, ALREADY default password!"},
    {.result = -3, .text = "database operating err!"},
    {.result = -5, .text = "CANNOT connect to server!"},
    {.result = -6, .text = "received package checksum err!"},
};

struct CmdTrace {
    int cmd;
    const char* prefix;
    const ResultText* texts;
    size_t n_texts;
};
// commands 1 and 4 (short form) have a trace line of their own, command 2 none
const CmdTrace kCmdTraces[] = {
    {.cmd = RemoteAcct_ChangePassword, .prefix = "change password", .texts = kChangePswTexts,
     .n_texts = std::size(kChangePswTexts)},
    {.cmd = RemoteAcct_ClearLocations, .prefix = "clear url", .texts = kClearUrlTexts,
     .n_texts = std::size(kClearUrlTexts)},
    {.cmd = RemoteAcct_RestoreDefaultPsw, .prefix = "restore_default_psw", .texts = kRestoreTexts,
     .n_texts = std::size(kRestoreTexts)},
};

void TraceResult(int cmd, const char* host, int result)
{
    const CmdTrace* row = nullptr;
    for (const auto& r : kCmdTraces)
        if (r.cmd == cmd) row = &r;
    // Commands without a row in kCmdTraces end here silently.
    if (!row) return;
    const CmdTrace& t = *row;
    if (cmd == RemoteAcct_ClearLocations && result >= 0) {
        TRACE_V("%s[%s],clear locations[%d] ok!", t.prefix, host, result);
        return;
    }
    for (size_t i = 0; i < t.n_texts; i++) {
        if (t.texts[i].result == result) {
            TRACE_V("%s[%s],%s", t.prefix, host, t.texts[i].text);
            return;
        }
    }
}

bool IsShortForm(int cmd) { return cmd == RemoteAcct_Cmd1 || cmd == RemoteAcct_DeleteAccount; }

// a text into a NUL-padded field, cut to its width
void PutField(uint8_t* field, size_t width, const char* text)
{
    memset(field, 0, width);
    if (!text) return;
    // strnlen stops at the field width, so a text that fills the field is stored without a
    // terminator, and longer text loses its tail: 20 characters into a 16-byte field keep the
    // first 16.
    size_t n = strnlen(text, width);
    memcpy(field, text, n);
}

int64_t RemainingMs(std::chrono::steady_clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Never negative, because poll takes a negative timeout as "wait forever". A deadline already
    // passed gives 0, which makes poll check once and return.
    return left.count() > 0 ? left.count() : 0;
}

// poll until the deadline, surviving signals; poll's result
int PollUntil(struct pollfd* p, std::chrono::steady_clock::time_point end)
{
    for (;;) {
        // The remaining time is worked out anew in each round, so repeated signals cannot stretch
        // the wait beyond the deadline.
        int rc = poll(p, 1, int(RemainingMs(end)));
        if (rc >= 0 || errno != EINTR) return rc;
    }
}

}  // namespace

uint32_t RemoteAcct_ChecksumFactor()
{
    std::string v = Settings_Get(kFactorKey);
    if (v.empty()) return kDefaultFactor;
    // strtoull sets errno only on failure, so an older error would otherwise make a good setting
    // look bad.
    errno = 0;
    char* end = nullptr;
    // Base 0 takes decimal, 0x hex and leading-zero octal: "16" and "0x10" both give 16, while
    // "010" gives 8.
    unsigned long long n = strtoull(v.c_str(), &end, 0);
    // The leading minus needs its own test because strtoull accepts it and returns the negated
    // value as unsigned. The *end test refuses trailing text such as "12x".
    if (errno != 0 || !end || *end != 0 || v[0] == '-' || n > 0xFFFFFFFFull) {
        TRACE_E("setting %s: not a 32-bit number, using the default", kFactorKey);
        return kDefaultFactor;
    }
    return uint32_t(n);
}

uint32_t RemoteAcct_Checksum(const uint8_t* bytes, size_t n, uint32_t factor)
{
    uint32_t sum = 0;
    // Sum and product wrap at 32 bits. Bytes 1, 2, 3 with factor 10 give 6 * 10 = 60.
    for (size_t i = 0; i < n; i++) sum += bytes[i];
    return sum * factor;
}

int RemoteAcct_RecordLen(int cmd)
{
    switch (cmd) {
    case RemoteAcct_Cmd1:
    case RemoteAcct_DeleteAccount: return REMOTE_ACCT_SHORT_LEN;
    case RemoteAcct_Cmd2:
    case RemoteAcct_ClearLocations:
    case RemoteAcct_RestoreDefaultPsw: return REMOTE_ACCT_CHECKED_LEN;
    case RemoteAcct_ChangePassword: return REMOTE_ACCT_NEWPSW_LEN;
    default: return 0;
    }
}

uint32_t RemoteAcct_PasswordNumber(const char* password)
{
    uint32_t n = 0;
    // Stops at the first character that is not a digit: "12a4" gives 12. A null, empty or
    // non-numeric password gives 0.
    for (const char* p = password; p && *p >= '0' && *p <= '9'; p++) n = n * 10u + uint32_t(*p - '0');
    return n;
}

int RemoteAcct_PackRequest(int cmd, const char* account, const char* password, const char* new_password,
                           uint32_t factor, uint8_t* out, size_t room)
{
    int len = RemoteAcct_RecordLen(cmd);
    if (len == 0 || !out || room < size_t(len)) return -1;
    memset(out, 0, size_t(len));
    PutLe32(out + 0, uint32_t(cmd));
    // Bytes 4 to 7 are the state field that RemoteAcct_UnpackAnswer reads from the answer; a
    // request carries 0 there.
    PutLe32(out + 4, 0);
    if (IsShortForm(cmd)) {
        PutField(out + 8, REMOTE_ACCT_SHORT_ACCOUNT, account);
        PutLe32(out + 24, RemoteAcct_PasswordNumber(password));
        return len;
    }
    PutField(out + 8, REMOTE_ACCT_ACCOUNT, account);
    PutField(out + 28, REMOTE_ACCT_PASSWORD, password);
    // The new password takes bytes 44 to 59 and so moves the checksum from offset 44 to 60.
    if (cmd == RemoteAcct_ChangePassword) PutField(out + 44, REMOTE_ACCT_PASSWORD, new_password);
    // Must come last, since the checksum covers every byte before it, padding included: 44 bytes
    // of a 48-byte record, 60 of a 64-byte one.
    PutLe32(out + len - 4, RemoteAcct_Checksum(out, size_t(len - 4), factor));
    return len;
}

int RemoteAcct_UnpackAnswer(int cmd, const uint8_t* answer, size_t len, uint32_t factor, int32_t* state)
{
    int need = RemoteAcct_RecordLen(cmd);
    if (need == 0) return -3;
    // Only a shorter answer is refused; bytes beyond the record length are ignored.
    if (!answer || len < size_t(need)) return -1;
    if (!IsShortForm(cmd)) {
        uint32_t got = GetLe32(answer + need - 4);
        if (got != RemoteAcct_Checksum(answer, size_t(need - 4), factor)) return -2;
    }
    // The state is signed on the wire: 0xFFFFFFFF becomes -1. On the error returns above *state
    // keeps its old value.
    if (state) *state = int32_t(GetLe32(answer + 4));
    return 0;
}

int parse_remote_server(const char* name, uint32_t* addr, char* dotted)
{
    // strnlen looks at 65 characters at most, enough to tell 64 (accepted) from anything longer.
    // The copy below relies on this check: job->name holds 65 zeroed bytes, so its terminator is
    // already in place.
    if (!name || !*name || strnlen(name, kNameMax + 1) > size_t(kNameMax)) {
        TRACE_E("parse_remote_server error");
        return -1;
    }
    // callers take turns; a lookup given up at its limit may still finish in its own record
    std::lock_guard<std::mutex> serial(RemoteAcct_Run.lookup_lock);
    auto job = std::make_shared<LookupJob>();
    memcpy(job->name, name, strlen(name));
    job->fn = RemoteAcct_Run.lookup.load();

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Detached because nobody joins it: after a timeout the thread may still be in the resolver,
    // and its resources are released when it ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    // Passed through the heap, not as the address of the local job, since this function can return
    // before the thread has read its argument. If the thread is not created, the holder is deleted
    // here instead.
    auto* arg = new std::shared_ptr<LookupJob>(job);
    int rc = pthread_create(&tid, &attr, task_gethostbyname_process, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        TRACE_E("Create task_gethostbyname pthread error! ");
        return -1;
    }

    std::unique_lock<std::mutex> g(job->lock);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLookupLimitMs);
    // wait_until releases the lock while waiting, which lets the thread store its result. It
    // returns the value of done, so rc is looked at only for a finished lookup.
    if (!job->done_cv.wait_until(g, end, [&] { return job->done; }) || job->rc != 0) {
        TRACE_E("parse_remote_server error");
        return -1;
    }
    struct in_addr a;
    a.s_addr = job->addr;
    if (addr) *addr = job->addr;
    if (dotted) inet_ntop(AF_INET, &a, dotted, INET_ADDRSTRLEN);
    return 0;
}

int connect_with_timeout(const char* ip, int port, int seconds, int* sock)
{
    if (!ip || !sock) return -1;
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, ip, &sin.sin_addr) != 1) {
        TRACE_E("connect error:bad address %s", ip);
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TRACE_E("connect error:%s", strerror(errno));
        return -1;
    }
    int on = 1;
    // Non-blocking mode must be set before connect, or connect itself would block for as long as
    // the system's own limit and the seconds argument would have no effect.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 || set_block_io(fd, 0) != 0) {
        TRACE_E("connect error:%s", strerror(errno));
        close(fd);
        return -1;
    }
    // connect may succeed at once even on a non-blocking socket; there is then nothing to wait
    // for.
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) == 0) {
        TRACE_V("Connect success");
        *sock = fd;
        return 0;
    }
    // EINPROGRESS is the normal start of a non-blocking connect; any other error is final.
    if (errno != EINPROGRESS) {
        TRACE_E("connect error:%s", strerror(errno));
        close(fd);
        return -1;
    }
    TRACE_V("Doing connection.");
    struct pollfd p = {.fd = fd, .events = POLLIN | POLLOUT, .revents = 0};
    // Zero or negative seconds make the deadline now, so the socket is polled once without
    // waiting.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
    int prc = PollUntil(&p, end);
    if (prc < 0) {
        TRACE_E("connect failed, error:%s.", strerror(errno));
        close(fd);
        return -1;
    }
    // count ready indications as select would report them (error and hang-up count for both)
    bool readable = prc > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP));
    bool writable = prc > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP));
    // 0 means the time ran out. A refused connection sets the error bits and counts as 2, the same
    // as a connected socket with data waiting, so this number alone does not show success.
    int rc = int(readable) + int(writable);
    TRACE_V("rc is: %d", rc);
    if (rc == 0) {
        TRACE_E("Connect timeout.");
        close(fd);
        return -1;
    }
    // SO_ERROR decides: a connected socket may already be readable (the peer spoke first), and a
    // failed one is ready both ways
    int err = 0;
    socklen_t elen = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) {
        TRACE_E("connect failed, error:%s.", strerror(errno));
        close(fd);
        return -1;
    }
    if (err != 0) {
        TRACE_E("connect error:%s", strerror(err));
        close(fd);
        return -1;
    }
    // Readable alone, with no error pending, does not prove that the connection is up; only
    // writability does.
    if (!writable) {
        TRACE_E("connect failed, error:%s.", strerror(EINPROGRESS));
        close(fd);
        return -1;
    }
    *sock = fd;
    return 0;
}

int connect_send_to_server(const char* ip, int port, const uint8_t* request, int len, uint8_t* answer,
                           int* capacity)
{
    ExchangeSocket s;
    if (connect_with_timeout(ip, port, kConnectSeconds, &s.fd) != 0) {
        // With fd at -1 the destructor leaves the descriptor alone; connect_with_timeout has
        // already closed its socket on failure.
        s.fd = -1;
        TRACE_E("connect error");
        return ConnectSend_NoConnection;
    }
    struct timeval tv = {.tv_sec = kRecvLimitMs / 1000, .tv_usec = 0};
    // The socket arrives non-blocking and is switched back so that send waits for buffer space.
    // The receive timeout bounds a recv that finds no data after poll reported some.
    if (set_block_io(s.fd, 1) != 0 || setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        TRACE_E("socket flags: %s", strerror(errno));
        return ConnectSend_FlagsFailed;
    }
    int n_ok = ++RemoteAcct_Run.connect_count;
    TRACE_V("connect %d times ok! [server:%s]", n_ok, ip);

    for (int sent = 0; sent < len;) {
        // send may take only part of the request, so the loop goes on from the first unsent byte.
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
        // SIGPIPE, which by default ends the process.
        ssize_t n = send(s.fd, request + sent, size_t(len - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            TRACE_E("send error");
            return ConnectSend_SendFailed;
        }
        sent += int(n);
    }
    if (!answer || !capacity) return ConnectSend_Ok;

    // the answer may come in pieces: gather up to the capacity within the receive limit
    int room = *capacity;
    int got = 0;
    // One deadline for the whole answer, not one per piece: a server sending single bytes cannot
    // hold the caller beyond it.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRecvLimitMs);
    while (got < room) {
        struct pollfd p = {.fd = s.fd, .events = POLLIN, .revents = 0};
        if (PollUntil(&p, end) <= 0) break;
        ssize_t n = recv(s.fd, answer + got, size_t(room - got), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += int(n);
    }
    // Any byte at all counts as success here. Whether the answer is complete is decided later by
    // RemoteAcct_UnpackAnswer against the command's record length.
    if (got == 0) {
        TRACE_E("recv error");
        *capacity = 0;
        return ConnectSend_RecvFailed;
    }
    *capacity = got;
    return ConnectSend_Ok;
}

int remote_account_manage(int cmd, const char* server, const char* account, const char* password,
                          const char* new_password)
{
    // Every command in this range has a record length and the request buffer has the size of the
    // longest record, so the packing below cannot fail.
    if (cmd < 1 || cmd > 6) {
        TRACE_E("remote_account_manage: unknown command %d", cmd);
        return -1;
    }
    char host[kServerTextMax + 1] = {};
    // Copies at most 99 characters into 100 zeroed bytes, which keeps the text terminated. A null
    // server leaves an empty host, which the lookup refuses.
    if (server) strncpy(host, server, kServerTextMax);
    // "host:5060" becomes "host"; REMOTE_ACCOUNT_PORT is used whatever port the text names.
    if (char* colon = strchr(host, ':')) *colon = 0;  // the account service has its own port
    const char* acc = account ? account : "";

    uint8_t request[REMOTE_ACCT_NEWPSW_LEN];
    uint32_t factor = RemoteAcct_ChecksumFactor();
    int len = RemoteAcct_PackRequest(cmd, acc, password, new_password, factor, request, sizeof request);
    uint8_t answer[REMOTE_ACCT_NEWPSW_LEN];
    memset(answer, 0, sizeof answer);

    uint32_t addr = 0;
    char dotted[INET_ADDRSTRLEN] = {};
    if (parse_remote_server(host, &addr, dotted) != 0) {
        TRACE_E("remote_account_manage[%s],parse_remote_server err!", host);
        return -1;
    }
    // Goes in as the room for the answer, one record of this command, and comes back as the number
    // of bytes received.
    int got = len;
    int rc = connect_send_to_server(dotted, REMOTE_ACCOUNT_PORT, request, len, answer, &got);

    return RemoteAcct_AnswerResult(cmd, host, acc, rc, answer, got, factor);
}

int RemoteAcct_AnswerResult(int cmd, const char* host, const char* account, int exchange_rc, const uint8_t* answer,
                            int len, uint32_t factor)
{
    if (RemoteAcct_RecordLen(cmd) == 0) return -1;
    if (!host) host = "";
    if (!account) account = "";
    // Zero stands for "nothing to unpack" and keeps a negative len from turning into a huge
    // size_t.
    size_t n = (exchange_rc == ConnectSend_Ok && answer && len > 0) ? size_t(len) : 0;
    int32_t state = 0;
    if (IsShortForm(cmd)) {
        // an answer cut short is no answer
        bool ok = n > 0 && RemoteAcct_UnpackAnswer(cmd, answer, n, factor, &state) == 0;
        TRACE_V("remote_account_manage[%s][%s],cmd=%d,ret=%d,state=%d", host, account, cmd, exchange_rc,
                int(ok ? state : 0));
        if (!ok) return -1;
        // Short forms reduce the state to a flag: 5 and -3 both give 1, and 0 stays 0.
        return state != 0 ? 1 : 0;
    }
    // For the checksummed forms the server's state is passed on unchanged. An exchange that worked
    // but brought 30 of 48 bytes, or a wrong checksum, gives -6.
    int result;
    if (exchange_rc != ConnectSend_Ok)
        result = -5;  // the answer buffer is not looked at
    else if (n > 0 && RemoteAcct_UnpackAnswer(cmd, answer, n, factor, &state) == 0)
        result = state;
    else
        result = -6;
    TraceResult(cmd, host, result);
    return result;
}

// The function is read once per lookup, when the job is created, so a lookup already running keeps
// the one it started with.
void RemoteAcct_SetLookupForTest(RemoteAcctLookupFn fn) { RemoteAcct_Run.lookup = fn ? fn : StandardLookup; }

void RemoteAcct_ResetForTest()
{
    RemoteAcct_Run.lookup = StandardLookup;
    RemoteAcct_Run.connect_count = 0;
}
