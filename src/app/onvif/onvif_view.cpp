#include "app/onvif/onvif_view.h"

#include <mutex>

#include "app/onvif/onvif_ffmpeg.h"
#include "app/onvif/onvif_h264_show.h"
#include "app/trace.h"

std::atomic<int> onvifMonitorState{0};

namespace {
// the monitor task and the menu task may open and close views at the same time
std::mutex view_lock;
}  // namespace

void OnvifView_OutputSize(int width, int height, int* out_width, int* out_height)
{
    // wider or taller than the screen would be drawn outside the frame buffer
    const bool fits = width == H264_SHOW_LINE && height > 0 && height <= H264_SHOW_HEIGHT;
    *out_width = fits ? width : H264_SHOW_LINE;
    *out_height = fits ? height : H264_SHOW_HEIGHT;
}

int api_onvif_start_mointor_one_stream(const char* url, int channel, int width, int height, int rate)
{
    std::lock_guard<std::mutex> g(view_lock);
    if (onvifMonitorState.load()) return 0;
    onvifMonitorState.store(1);
    api_h264_show_initial();
    int ow = 0, oh = 0;
    OnvifView_OutputSize(width, height, &ow, &oh);
    api_h264_show_start(width, height, ow, oh);
    if (api_h264_show_just_running() != 1) {
        // a view left marked open would turn every later start into a no-op until a stop
        onvifMonitorState.store(0);
        return -1;
    }
    TRACE_PRINT("start_mointor: ch = %d, width = %d, height = %d, rate = %d\n", channel, width, height, rate);
    api_start_ffmpeg4onvif(url, channel, width, height, rate);
    return 0;
}

int api_onvif_stop_mointor_one_stream(void)
{
    std::lock_guard<std::mutex> g(view_lock);
    if (!onvifMonitorState.load()) return 0;
    api_stop_ffmpeg4onvif();
    api_h264_show_stop();
    onvifMonitorState.store(0);
    return 0;
}
