// account_server: the SIP hosts' account service from the command line. Run it inside the
// server's network namespace (ip netns exec NAME account_server ...); it serves for SECONDS
// (0: until interrupted) and prints each request, passwords masked.
//
//   account_server [options] SECONDS
// options:
//   --port N (8848)  --factor F (the unit's default; decimal or 0x hex)
//   --account NAME:PASSWORD[:LOCATIONS]  (repeatable)  --db-fault
//   --delay MS  --split PIECES:GAP_MS  --silent  --close  --bad-checksum  --short N
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "account_server/account_server.h"

namespace {

// The handler only sets this flag, because little else may be done inside a signal handler; the
// serving loop in main polls it.
volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

// Returns the exit code 2 so that a parse branch can print and leave in one statement; --help
// drops that value and exits with 0.
int Usage()
{
    fprintf(stderr,
            "usage: account_server [--port N] [--factor F] [--account NAME:PASSWORD[:LOCATIONS]]... [--db-fault]\n"
            "                      [--delay MS] [--split PIECES:GAP_MS] [--silent | --close | --bad-checksum | --short N]\n"
            "                      SECONDS\n");
    return 2;
}

// Takes a text only when the whole of it is a number: for "12x" end stops at the x, and an empty
// text is refused by its first character. out is written on success only, so a rejected value
// leaves the caller's default.
bool ParseLong(const char* text, long* out, int base = 10)
{
    char* end = nullptr;
    long v = strtol(text, &end, base);
    if (!*text || *end) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    AccountServerConfig cfg;
    struct Acc {
        std::string name, password;
        int locations;
    };
    std::vector<Acc> accounts;
    bool db_fault = false;
    long delay = 0, pieces = 1, gap = 0, short_len = 0, seconds = -1;
    AccountAnswerMode mode = AccountAnswerMode::Normal;

    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Steps i onto the value, so a branch must compare the option name first or it would
        // swallow an argument that is not its own. After the last argument it gives null, no
        // branch matches and the final else prints the usage.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        long n = 0;
        if (a == "--help") {
            Usage();
            return 0;
        }
        if (a == "--port" && (v = next()) && ParseLong(v, &n) && n > 0 && n < 65536) {
            cfg.port = static_cast<unsigned short>(n);
        } else if (a == "--factor" && (v = next())) {
            char* end = nullptr;
            // Base 0 takes decimal and 0x hex. Reading into the wider type lets 0x100000000 be
            // refused instead of being cut to 0.
            unsigned long long f = strtoull(v, &end, 0);
            if (*end || f > 0xFFFFFFFFull) return Usage();
            cfg.factor = uint32_t(f);
        } else if (a == "--account" && (v = next())) {
            std::string s = v;
            size_t c1 = s.find(':');
            if (c1 == std::string::npos) return Usage();
            size_t c2 = s.find(':', c1 + 1);
            // "a101:pw:3" gives c1 = 4 and c2 = 7, so the password is the 2 characters from index
            // 5. A second colon starts the location count, so a password cannot contain one.
            Acc acc{s.substr(0, c1), s.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1), 0};
            if (c2 != std::string::npos && !(ParseLong(s.c_str() + c2 + 1, &n) && n >= 0)) return Usage();
            if (c2 != std::string::npos) acc.locations = int(n);
            accounts.push_back(acc);
        } else if (a == "--db-fault") {
            db_fault = true;
        } else if (a == "--delay" && (v = next()) && ParseLong(v, &delay) && delay >= 0) {
        } else if (a == "--split" && (v = next())) {
            if (sscanf(v, "%ld:%ld", &pieces, &gap) != 2 || pieces < 1 || gap < 0) return Usage();
        } else if (a == "--silent") {
            mode = AccountAnswerMode::Silent;
        } else if (a == "--close") {
            mode = AccountAnswerMode::CloseAtOnce;
        } else if (a == "--bad-checksum") {
            mode = AccountAnswerMode::BadChecksum;
        } else if (a == "--short" && (v = next()) && ParseLong(v, &short_len) && short_len >= 0) {
            mode = AccountAnswerMode::Short;
        } else if (a[0] != '-' && seconds < 0 && ParseLong(a.c_str(), &seconds) && seconds >= 0) {
        } else {
            return Usage();
        }
    }
    // Still -1 when no SECONDS was given; 0 is a valid value and means no time limit.
    if (seconds < 0) return Usage();

    AccountServer server(cfg);
    for (const auto& acc : accounts) server.SetAccount(acc.name, acc.password, acc.locations);
    server.SetDatabaseFault(db_fault);
    server.SetMode(mode, int(short_len));
    server.SetDelay(int(delay));
    server.SetSplit(int(pieces), int(gap));
    if (server.Start() != 0) {
        fprintf(stderr, "account_server: cannot listen on port %u: %s\n", cfg.port, strerror(errno));
        return 1;
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    printf("account_server: listening on port %u, factor 0x%08X\n", cfg.port, cfg.factor);
    // Standard output is buffered when it goes to a pipe, so without the flush a waiting script
    // would not see that the server is ready.
    fflush(stdout);

    size_t shown = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!g_stop && (seconds == 0 || std::chrono::steady_clock::now() < end)) {
        // Wakes for the next unseen request, or after 100 ms so that g_stop and the end time are
        // looked at even when nothing arrives.
        server.WaitForRequests(shown + 1, 100);
        auto got = server.Received();
        for (; shown < got.size(); shown++) printf("%s\n", AccountServer::Describe(got[shown]).c_str());
        fflush(stdout);
    }
    server.Stop();
    return 0;
}
