// media_proxy: the SIP service's media proxy from the command line. Run it inside the proxy's
// network namespace (ip netns exec NAME media_proxy ...); it serves for SECONDS (0: until
// interrupted), prints each register (password masked) and, at the end, the RTP packets that
// reached its video port.
//
//   media_proxy [--port N (8850)] [--result R] [--audio-port N] [--video-port N] [--late MS]
//               [--never] SECONDS
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "media_proxy/media_proxy.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage()
{
    fprintf(stderr,
            "usage: media_proxy [--port N] [--result R] [--audio-port N] [--video-port N] [--late MS] [--never] SECONDS\n");
    return 2;
}

bool Number(const char* t, long lo, long hi, long* out)
{
    char* end = nullptr;
    long v = strtol(t, &end, 10);
    if (!*t || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    long port = 8850, seconds = -1, v = 0;
    media_proxy::RegisterAnswer a;
    for (int i = 1; i < argc; i++) {
        const std::string o = argv[i];
        const bool has = i + 1 < argc;
        if (o == "--never") {
            a.never = true;
        } else if (o == "--port" && has && Number(argv[++i], 1, 65535, &port)) {
        } else if (o == "--result" && has && Number(argv[++i], 0, 65535, &v)) {
            a.result = uint16_t(v);
        } else if (o == "--audio-port" && has && Number(argv[++i], 1, 65535, &v)) {
            a.audio_port = uint16_t(v);
        } else if (o == "--video-port" && has && Number(argv[++i], 1, 65535, &v)) {
            a.video_port = uint16_t(v);
        } else if (o == "--late" && has && Number(argv[++i], 0, 600000, &v)) {
            a.delay_ms = int(v);
        } else if (o[0] != '-' && seconds < 0 && Number(argv[i], 0, 86400, &v)) {
            seconds = v;
        } else {
            return Usage();
        }
    }
    if (seconds < 0) return Usage();
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    media_proxy::MediaProxy proxy{uint16_t(port)};
    proxy.SetAnswer(a);
    if (proxy.Start() != 0 || proxy.StartRtpSink(a.video_port) != 0) {
        fprintf(stderr, "media_proxy: cannot listen on port %ld or %u: %s\n", port, a.video_port, strerror(errno));
        return 1;
    }
    printf("media_proxy: listening on %ld, RTP sink on %u\n", port, a.video_port);
    fflush(stdout);
    size_t shown = 0;
    for (long t = 0; !g_stop && (seconds == 0 || t < seconds * 10); t++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto regs = proxy.Registers();
        for (; shown < regs.size(); shown++) printf("%s\n", media_proxy::MediaProxy::Describe(regs[shown]).c_str());
        fflush(stdout);
    }
    printf("media_proxy: %zu RTP packets\n", proxy.RtpPackets().size());
    proxy.Stop();
    return 0;
}
