#include "app/onvif/onvif_ffmpeg.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "app/onvif/onvif_discovery.h"
#include "app/onvif/onvif_h264_show.h"
#include "app/trace.h"

ffmpeg4onvif_dat_t ffmpeg4onvif_dat;
std::atomic<int> ffmpeg4onvif_protect_flag{0};
one_tiny_task_t task_ffmpeg4onvif;

namespace {

std::mutex count_lock;
Ffmpeg4OnvifCounts counts{};
void Count(uint64_t Ffmpeg4OnvifCounts::*f)
{
    std::lock_guard<std::mutex> g(count_lock);
    ++(counts.*f);
}
void SetOpened(int v)
{
    std::lock_guard<std::mutex> g(count_lock);
    counts.opened = v;
}

int Interrupt(void* user) { return static_cast<ffmpeg4onvif_dat_t*>(user)->abort.load(); }

// the address without its password, for traces
std::string Masked(const char* url)
{
    char out[256];
    Onvif_MaskRtsp(url, out);
    return out;
}

bool Annexb(const uint8_t* d, int len)
{
    return len >= 4 && d[0] == 0 && d[1] == 0 && (d[2] == 1 || (d[2] == 0 && d[3] == 1));
}

void Hand(const uint8_t* buf, int len)
{
    Count(&Ffmpeg4OnvifCounts::handed);
    api_h264_show_dump_buf(buf, len);
}

}  // namespace

int Ffmpeg4Onvif_PutUnit(const uint8_t* data, int len, uint8_t* buf, int room)
{
    if (!data || len <= 0) return -1;
    const int lead = len >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1 ? 1 : 0;
    if (len + lead > room) return -1;
    if (lead) buf[0] = 0;
    memcpy(buf + lead, data, size_t(len));
    return len + lead;
}

int task_ffmpeg4onvif_init(void* user)
{
    auto* d = static_cast<ffmpeg4onvif_dat_t*>(user);
    d->video_index = -1;
    d->ctx = avformat_alloc_context();
    if (!d->ctx) {
        SetOpened(-1);
        return -1;
    }
    d->ctx->interrupt_callback.callback = Interrupt;
    d->ctx->interrupt_callback.opaque = d;
    d->ctx->video_codec_id = AVCodecID(d->params.video_codec);
    AVDictionary* opts = nullptr;
    av_dict_set_int(&opts, "sample_rate", d->params.sample_rate, 0);
    av_dict_set_int(&opts, "channels", d->params.channels, 0);
    char size[32];
    snprintf(size, sizeof size, "%dx%d", d->params.width, d->params.height);
    av_dict_set(&opts, "video_size", size, 0);
    av_dict_set_int(&opts, "initial_pause", d->params.initial_pause, 0);
    av_dict_set_int(&opts, "timeout", FFMPEG4ONVIF_SOCKET_TIMEOUT_US, 0);
    // a failed open frees the context and clears the pointer
    const int rc = avformat_open_input(&d->ctx, d->url, nullptr, &opts);
    av_dict_free(&opts);
    if (rc < 0) {
        TRACE_PRINT("cannot open %s\n", Masked(d->url).c_str());
        SetOpened(-1);
        return -1;
    }
    // the stream search reads as little as it may, so the view starts quickly
    d->ctx->probesize = FFMPEG4ONVIF_PROBE_SIZE;
    d->ctx->max_analyze_duration = 0;
    if (avformat_find_stream_info(d->ctx, nullptr) < 0) {
        TRACE_PRINT("%s: could not find codec parameters\n", Masked(d->url).c_str());
        SetOpened(-1);
        return -1;
    }
    if (d->ctx->nb_streams == 0) {
        TRACE_PRINT("not found stream");
        SetOpened(-1);
        return -1;
    }
    for (unsigned i = 0; i < d->ctx->nb_streams; i++)
        if (d->ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            d->video_index = int(i);
            break;
        }
    TRACE_PRINT(" video stream number=%d \n", d->video_index);
    SetOpened(1);
    return 0;
}

int task_ffmpeg4onvif_process(void* user)
{
    auto* d = static_cast<ffmpeg4onvif_dat_t*>(user);
    std::vector<uint8_t> buf(FFMPEG4ONVIF_BUF_SIZE, 0);
    int len = 0;
    bool first = true;
    // parameter sets that came only in the SDP go to the decoder first: without them a
    // camera that never repeats them in the stream stays black
    if (d->video_index >= 0) {
        const AVCodecParameters* par = d->ctx->streams[d->video_index]->codecpar;
        if (par->extradata_size > 0 && Annexb(par->extradata, par->extradata_size)) {
            const int n = Ffmpeg4Onvif_PutUnit(par->extradata, par->extradata_size, buf.data(), int(buf.size()));
            if (n > 0) Hand(buf.data(), n);
        }
    }
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return -1;
    while (one_tiny_task_is_running(&task_ffmpeg4onvif)) {
        if (av_read_frame(d->ctx, pkt) < 0) {
            Count(&Ffmpeg4OnvifCounts::read_failures);
            std::this_thread::sleep_for(std::chrono::milliseconds(FFMPEG4ONVIF_READ_RETRY_MS));
            continue;
        }
        if (pkt->stream_index != d->video_index) {
            av_packet_unref(pkt);
            continue;
        }
        Count(&Ffmpeg4OnvifCounts::packets);
        if (!first && len > 0) Hand(buf.data(), len);
        len = 0;
        const int n = Ffmpeg4Onvif_PutUnit(pkt->data, pkt->size, buf.data(), int(buf.size()));
        if (n < 0) {
            Count(&Ffmpeg4OnvifCounts::oversize);
            TRACE_PRINT("onvif pull: a unit of %d bytes does not fit, dropped\n", pkt->size);
        } else {
            len = n;
        }
        first = false;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return 0;
}

void task_ffmpeg4onvif_exit(void* user)
{
    auto* d = static_cast<ffmpeg4onvif_dat_t*>(user);
    if (d->ctx) avformat_close_input(&d->ctx);
    d->ctx = nullptr;
}

int api_start_ffmpeg4onvif(const char* url, int channel, int width, int height, int rate)
{
    if (!url) return -1;
    int expected = 0;
    if (!ffmpeg4onvif_protect_flag.compare_exchange_strong(expected, 1)) return -1;
    ffmpeg4onvif_dat_t& d = ffmpeg4onvif_dat;
    snprintf(d.url, sizeof d.url, "%s", url);
    d.params = ffmpeg4onvif_params{.sample_rate = rate, .channels = channel, .width = width, .height = height,
                                   .initial_pause = 0, .video_codec = AV_CODEC_ID_H264};
    d.abort.store(0);
    {
        std::lock_guard<std::mutex> g(count_lock);
        counts = Ffmpeg4OnvifCounts{};
    }
    if (one_tiny_task_start(&task_ffmpeg4onvif, task_ffmpeg4onvif_init, task_ffmpeg4onvif_process,
                            task_ffmpeg4onvif_exit, &d) != 0) {
        ffmpeg4onvif_protect_flag.store(0);
        return -1;
    }
    return 0;
}

int api_stop_ffmpeg4onvif(void)
{
    if (!ffmpeg4onvif_protect_flag.load()) return 0;
    ffmpeg4onvif_dat.abort.store(1);
    // joined before the guard is cleared: a new pull never meets this one's thread or context
    one_tiny_task_stop(&task_ffmpeg4onvif);
    ffmpeg4onvif_protect_flag.store(0);
    return 0;
}

Ffmpeg4OnvifCounts Ffmpeg4Onvif_Counts(void)
{
    std::lock_guard<std::mutex> g(count_lock);
    return counts;
}
