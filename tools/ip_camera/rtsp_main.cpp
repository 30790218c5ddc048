// ip_camera_rtsp: the stand-in camera's RTSP stream, a process of its own so that GStreamer's
// threads and sockets all live in the camera's namespace (it is started there, and a test
// process built with a sanitizer never runs GStreamer). Each mount point serves the synthetic
// moving picture (board/synthetic_yuv.h, frame number stamped in) at its own size:
// appsrc -> x264enc -> rtph264pay. Lines on standard output: "ready PORT" once it listens,
// then "client ADDR" for each connection and "media PATH" for each stream made.
#include <glib-unix.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board/synthetic_yuv.h"

namespace {

const char kUsage[] =
    "usage: ip_camera_rtsp [--port N] --mount PATH=WxH [--mount ...] [--fps N] [--gop N]\n"
    "                      [--sps inband|sdp] [--aud on|off] [--user NAME --password-env VAR]\n"
    "  --port N        RTSP port (554)\n"
    "  --mount P=WxH   serves the moving picture of W x H at path P\n"
    "  --fps N         frames a second (25)\n"
    "  --gop N         frames from one intra frame to the next (25)\n"
    "  --sps MODE      parameter sets with every intra frame (inband) or only in the SDP (sdp)\n"
    "  --aud on|off    an access-unit delimiter before every picture (on)\n"
    "  --user NAME     asks for this basic-auth login; its password from the variable VAR\n";

// One --mount argument split at its '='. ParseArgs refuses sides below 16, so the zero sizes never
// reach the pipeline.
struct Mount {
    std::string path;
    int w = 0, h = 0;
};

struct Options {
    int port = 554;
    std::vector<Mount> mounts;
    int fps = 25;
    int gop = 25;
    bool in_band = true;
    bool aud = true;
    std::string user, password;
};
// ParseArgs fills this before GStreamer starts any thread and nothing writes it later, so the
// callbacks read it without a lock.
Options opts;

// one per stream made: its own frame count and clock
struct Feed {
    int w, h;
    // Frames made so far, which is also the number that the next frame is drawn, stamped and timed
    // with.
    uint64_t n = 0;
    std::chrono::steady_clock::time_point start;
    SyntheticYuv pic;
    Feed(int width, int height) : w(width), h(height), pic(width, height) {}
};

// appsrc calls this when it wants data, and each call makes one frame. It runs in that stream's
// own thread, so the sleep holds up no other mount.
void NeedData(GstAppSrc* src, guint, gpointer data)
{
    auto* f = static_cast<Feed*>(data);
    // The clock starts at the first request, so time spent on setup does not cause a burst of late
    // frames. Due times count from start and not from the previous frame, so delays do not add up:
    // at 25 fps frame 50 is due 2 s after start even if frame 49 was late.
    if (f->n == 0) f->start = std::chrono::steady_clock::now();
    // paced by the camera itself: the sinks do not hold the pipeline to the clock
    std::this_thread::sleep_until(f->start + std::chrono::microseconds(int64_t(f->n) * 1000000 / opts.fps));
    f->pic.Draw(int(f->n));
    f->pic.StampFrameNumber(uint32_t(f->n));
    // The picture is copied into a buffer of its own, so pic can be redrawn while the encoder
    // still holds earlier frames.
    GstBuffer* b = gst_buffer_new_allocate(nullptr, f->pic.bytes.size(), nullptr);
    gst_buffer_fill(b, 0, f->pic.bytes.data(), f->pic.bytes.size());
    // Scaled from the frame number each time, so rounding does not pile up: at 30 fps frame 1 is
    // at 33333333 ns, yet frame 30 is at exactly 1 s.
    GST_BUFFER_PTS(b) = gst_util_uint64_scale(f->n, GST_SECOND, uint64_t(opts.fps));
    GST_BUFFER_DURATION(b) = gst_util_uint64_scale(1, GST_SECOND, uint64_t(opts.fps));
    f->n++;
    // The push takes over the buffer's reference, so there is no unref here.
    gst_app_src_push_buffer(src, b);
}

// Runs for each media a factory makes, before it plays; data is the Mount given at connect time.
// Each media gets a new Feed, so its frame numbers start again at 0.
void MediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data)
{
    const Mount* m = static_cast<const Mount*>(data);
    GstElement* bin = gst_rtsp_media_get_element(media);
    // Finds the appsrc by the name the launch line gives it. This reference and the one on bin are
    // ours and are dropped at the end.
    GstElement* src = gst_bin_get_by_name_recurse_up(GST_BIN(bin), "src");
    // The buffers hold bare bytes, so these caps alone tell the encoder their layout. Width and
    // height must be the ones the Feed is built with.
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, m->w,
                                        "height", G_TYPE_INT, m->h, "framerate", GST_TYPE_FRACTION, opts.fps, 1,
                                        nullptr);
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, nullptr);
    gst_caps_unref(caps);
    auto* feed = new Feed(m->w, m->h);
    // The appsrc owns the Feed and deletes it when it is itself destroyed, so NeedData's pointer
    // lives as long as the element that calls it. That is why the callbacks below get no destroy
    // function: a second one would delete the Feed twice.
    g_object_set_data_full(G_OBJECT(src), "feed", feed, [](gpointer p) { delete static_cast<Feed*>(p); });
    GstAppSrcCallbacks cb{};
    cb.need_data = NeedData;
    gst_app_src_set_callbacks(GST_APP_SRC(src), &cb, feed, nullptr);
    gst_object_unref(src);
    gst_object_unref(bin);
    printf("media %s\n", m->path.c_str());
    fflush(stdout);
}

void ClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer)
{
    GstRTSPConnection* c = gst_rtsp_client_get_connection(client);
    printf("client %s\n", c ? gst_rtsp_connection_get_ip(c) : "?");
    fflush(stdout);
}

GMainLoop* loop = nullptr;
// Runs as a source of the main loop and not inside a signal handler, so it may call GLib freely.
gboolean Quit(gpointer)
{
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

bool ParseArgs(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) return false;
        i++;
        // For --sps any word but "sdp" means in band, and for --aud any word but "off" means on.
        if (a == "--port") opts.port = atoi(v);
        else if (a == "--fps") opts.fps = atoi(v);
        else if (a == "--gop") opts.gop = atoi(v);
        else if (a == "--sps") opts.in_band = strcmp(v, "sdp") != 0;
        else if (a == "--aud") opts.aud = strcmp(v, "off") != 0;
        else if (a == "--user") opts.user = v;
        else if (a == "--password-env") opts.password = getenv(v) ? getenv(v) : "";
        else if (a == "--mount") {
            Mount m;
            const char* eq = strchr(v, '=');
            // "/a=640x360" gives the path "/a", width 640 and height 360. The path ends at the
            // first '=', and both numbers must be there.
            if (!eq || sscanf(eq + 1, "%dx%d", &m.w, &m.h) != 2 || m.w < 16 || m.h < 16) return false;
            m.path.assign(v, size_t(eq - v));
            opts.mounts.push_back(m);
        } else return false;
    }
    // NeedData divides by fps, so zero must not get through.
    return !opts.mounts.empty() && opts.fps > 0 && opts.gop > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!ParseArgs(argc, argv)) {
        fputs(kUsage, stderr);
        return 2;
    }
    // Comes before any other GStreamer call, and gets no arguments because ParseArgs has dealt
    // with them all.
    gst_init(nullptr, nullptr);
    loop = g_main_loop_new(nullptr, FALSE);
    GstRTSPServer* server = gst_rtsp_server_new();
    gst_rtsp_server_set_service(server, std::to_string(opts.port).c_str());
    g_signal_connect(server, "client-connected", G_CALLBACK(ClientConnected), nullptr);
    if (!opts.user.empty()) {
        GstRTSPAuth* auth = gst_rtsp_auth_new();
        // The token ties the login to the role "user", a fixed name that is not opts.user and must
        // match the role each factory is given below.
        GstRTSPToken* token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "user", nullptr);
        gchar* basic = gst_rtsp_auth_make_basic(opts.user.c_str(), opts.password.c_str());
        gst_rtsp_auth_add_basic(auth, basic, token);
        g_free(basic);
        gst_rtsp_token_unref(token);
        gst_rtsp_server_set_auth(server, auth);
        g_object_unref(auth);
    }
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    // parameter sets only in the SDP: avc out of the encoder keeps them in its codec data,
    // and the payloader is told not to put them in the stream
    const std::string launch = std::string("( appsrc name=src ! x264enc tune=zerolatency speed-preset=ultrafast threads=1") +
                               " key-int-max=" + std::to_string(opts.gop) + " bitrate=2000 aud=" +
                               (opts.aud ? "true" : "false") + " ! video/x-h264,profile=baseline,stream-format=" +
                               (opts.in_band ? "byte-stream" : "avc") + " ! rtph264pay name=pay0 pt=96 config-interval=" +
                               (opts.in_band ? "-1" : "0") + " )";
    // By reference, because &m goes to MediaConfigure and is used while the server runs.
    // opts.mounts must not grow after this point, or those pointers would dangle.
    for (Mount& m : opts.mounts) {
        GstRTSPMediaFactory* f = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(f, launch.c_str());
        // Clients of one path share one media, and so one encoder and one Feed.
        gst_rtsp_media_factory_set_shared(f, TRUE);
        g_signal_connect(f, "media-configure", G_CALLBACK(MediaConfigure), &m);
        if (!opts.user.empty())
            gst_rtsp_media_factory_add_role(f, "user", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                            GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
        // The mount points take over the factory, so it is not unreferenced here.
        gst_rtsp_mount_points_add_factory(mounts, m.path.c_str(), f);
    }
    g_object_unref(mounts);
    // The port is opened here and 0 means failure, so "ready" below is printed only once clients
    // can connect. The null context is the default one, which loop runs too.
    if (gst_rtsp_server_attach(server, nullptr) == 0) {
        fprintf(stderr, "ip_camera_rtsp: cannot listen on port %d\n", opts.port);
        return 1;
    }
    g_unix_signal_add(SIGTERM, Quit, nullptr);
    g_unix_signal_add(SIGINT, Quit, nullptr);
    printf("ready %d\n", opts.port);
    fflush(stdout);
    g_main_loop_run(loop);
    g_object_unref(server);
    g_main_loop_unref(loop);
    return 0;
}
