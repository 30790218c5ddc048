// unit_helper sntp|autoip ROOT: serves ROOT/tmp/sntp_server_socket or
// ROOT/tmp/autoip_server_socket until stopped, printing each request. The time-sync helper
// answers 17 (clock set); the address helper answers opens with state 2.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "unit_helpers/unit_helper.h"

namespace {
// The handler only sets a flag, as little else is allowed in a signal handler; the main loop does
// the shutdown.
volatile std::sig_atomic_t stop = 0;
void OnSignal(int) { stop = 1; }
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || (strcmp(argv[1], "sntp") != 0 && strcmp(argv[1], "autoip") != 0)) {
        fprintf(stderr, "usage: unit_helper sntp|autoip ROOT\n");
        return 2;
    }
    const bool sntp = strcmp(argv[1], "sntp") == 0;
    const std::string path = std::string(argv[2]) + (sntp ? "/tmp/sntp_server_socket" : "/tmp/autoip_server_socket");
    unit_helpers::UnitHelper h(sntp ? unit_helpers::Kind::TimeSync : unit_helpers::Kind::Address, path);
    // Affects the address helper alone; the time-sync answers do not use it.
    h.SetStateAfterOpen(2);
    if (h.Start() != 0) {
        fprintf(stderr, "unit_helper: cannot serve %s\n", path.c_str());
        return 1;
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    printf("unit_helper: serving %s\n", path.c_str());
    fflush(stdout);
    size_t shown = 0;
    while (!stop) {
        // Returns as soon as one request more than those printed is there, or after 500 ms, so a
        // stop is noticed even when nothing arrives.
        h.WaitRequests(shown + 1, 500);
        auto reqs = h.Requests();
        // Several requests may have come since the last copy; shown carries on where the previous
        // pass ended.
        for (; shown < reqs.size(); shown++) {
            printf("%.0f ms request:", reqs[shown].t_ms);
            for (uint8_t b : reqs[shown].bytes) printf(" %02x", b);
            printf("\n");
            // Flushed per request so that a reader on a pipe sees it at once.
            fflush(stdout);
        }
    }
    h.Stop();
    return 0;
}
