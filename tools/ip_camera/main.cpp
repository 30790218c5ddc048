// ip_camera: the stand-in ONVIF camera, for the demo and for people. Run it inside a peer
// namespace; it answers WS-Discovery Probes and the ONVIF calls until SIGINT or SIGTERM and
// writes one line per request (never the password) to standard output or --log.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ip_camera/ip_camera.h"

namespace {

const char kUsage[] =
    "usage: ip_camera --ip ADDR [--port N] [--name TEXT] [--user NAME] [--password-env VAR]\n"
    "                 [--services both|ver10first|media2|media1|none] [--profiles TOKEN:WxH,...]\n"
    "                 [--xaddrs URL] [--log FILE] [--stream on|auth|sdp]\n"
    "  --ip ADDR          this namespace's address, put into XAddrs and the service addresses\n"
    "  --port N           HTTP port (80)\n"
    "  --name TEXT        the name scope's text as sent, %xx escapes and all (Camera)\n"
    "  --user NAME        the login the camera accepts (admin)\n"
    "  --password-env VAR the environment variable that holds its password (admin when unset)\n"
    "  --services         the media services GetServices lists (both)\n"
    "  --profiles         media profiles and their resolutions (prof0:1920x1080,prof1:640x360)\n"
    "  --stream MODE      serve each profile's RTSP stream on port 554: on, auth (basic auth with the\n"
    "                     login), sdp (parameter sets only in the SDP)\n";

// The handler only sets this flag, since a signal can interrupt the program at nearly any point.
// volatile sig_atomic_t makes that write whole and has the loop in main read it afresh on each
// pass.
volatile sig_atomic_t stop_flag = 0;
void OnSignal(int)
{
    stop_flag = 1;
}

}  // namespace

int main(int argc, char** argv)
{
    ip_camera::CameraConfig cfg;
    std::string log_path;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        // Every option but --help takes a value, so one that stands last has a null v and ends in
        // the usage text on stderr with code 2.
        if (a == "--help" || !v) {
            fputs(kUsage, a == "--help" ? stdout : stderr);
            return a == "--help" ? 0 : 2;
        }
        i++;
        // An unset password variable leaves the config's own password in place, while one set to
        // "" makes it empty.
        if (a == "--ip") cfg.ip = v;
        else if (a == "--port") cfg.http_port = atoi(v);
        else if (a == "--name") cfg.name = v;
        else if (a == "--user") cfg.user = v;
        else if (a == "--password-env") cfg.password = getenv(v) ? getenv(v) : cfg.password;
        else if (a == "--xaddrs") cfg.xaddrs = v;
        else if (a == "--log") log_path = v;
        else if (a == "--stream") {
            // Whatever the value, the stream is on. "on" gives no login and in-band parameter
            // sets; "auth" changes the first, "sdp" the second.
            cfg.stream.on = true;
            cfg.stream.auth = strcmp(v, "auth") == 0;
            cfg.stream.in_band_sps = strcmp(v, "sdp") != 0;
        }
        else if (a == "--services") {
            std::string s = v;
            cfg.services = s == "ver10first" ? ip_camera::Services::Ver10First
                           : s == "media2"   ? ip_camera::Services::Media2Only
                           : s == "media1"   ? ip_camera::Services::Media1Only
                           : s == "none"     ? ip_camera::Services::None
                                             : ip_camera::Services::Both;
        } else if (a == "--profiles") {
            // The list replaces the default profiles instead of adding to them.
            cfg.profiles.clear();
            std::string s = v;
            size_t at = 0;
            // For "a:640x360,b" the first pass finds the comma at 9 and cuts out "a:640x360"; the
            // second starts at 10, finds no comma, takes "b" and breaks. A trailing comma ends the
            // loop without an extra empty profile.
            while (at < s.size()) {
                size_t end = s.find(',', at);
                std::string one = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
                ip_camera::Profile p;
                size_t colon = one.find(':');
                // Without a colon the whole piece becomes the token, and p keeps the size it was
                // constructed with.
                p.token = one.substr(0, colon);
                if (colon != std::string::npos) sscanf(one.c_str() + colon + 1, "%dx%d", &p.width, &p.height);
                cfg.profiles.push_back(p);
                if (end == std::string::npos) break;
                at = end + 1;
            }
        } else {
            fputs(kUsage, stderr);
            return 2;
        }
    }
    if (cfg.ip.empty()) {
        fputs(kUsage, stderr);
        return 2;
    }
    FILE* log = log_path.empty() ? stdout : fopen(log_path.c_str(), "a");
    if (!log) {
        perror(log_path.c_str());
        return 1;
    }
    ip_camera::IpCamera cam(cfg);
    if (cam.Start() != 0) {
        fprintf(stderr, "ip_camera: cannot bind UDP 3702 or TCP %d\n", cfg.http_port);
        return 1;
    }
    // Set after Start, so a signal during startup still ends the process by default; from here on
    // it ends the loop and Stop gets to run.
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    fprintf(log, "ip_camera %s: name %s, device service %s\n", cfg.ip.c_str(), cfg.name.c_str(),
            cam.DeviceUrl().c_str());
    fflush(log);
    // Counts the requests already printed. Requests returns the whole list each time, so with 3
    // printed and 5 in the list the loop below writes entries 3 and 4. This relies on the list
    // growing at its end.
    size_t shown = 0;
    while (!stop_flag) {
        // a person's tool: a quarter-second look at the request list is plenty
        usleep(250000);
        auto reqs = cam.Requests();
        for (; shown < reqs.size(); shown++) {
            const auto& r = reqs[shown];
            // A Probe gets "-" whatever digest_ok holds; the other operations show how their login
            // check went.
            fprintf(log, "%s %s user=%s digest=%s\n", ip_camera::OpName(r.op), r.path.c_str(), r.user.c_str(),
                    r.op == ip_camera::Op::Probe ? "-" : r.digest_ok ? "ok" : "refused");
        }
        // A file or pipe is block-buffered, so without the flush a reader would see the lines much
        // later.
        fflush(log);
    }
    cam.Stop();
    return 0;
}
