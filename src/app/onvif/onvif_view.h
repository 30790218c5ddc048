// An IP-camera view on the screen: the show stage started at the camera's size, then the
// RTSP pull. The monitor task and the monitor-list menu open and close views from their own
// threads; one view at a time.
#pragma once

#include <atomic>

// 1 while a view is open
extern std::atomic<int> onvifMonitorState;

// the picture size on the screen for a camera of width x height: 640 x 480 below 640 wide, the
// camera's own size when it fits 640 x 480, else 640 x 480
void OnvifView_OutputSize(int width, int height, int* out_width, int* out_height);

// opens a view: 0 (also when one is open already: nothing changes), -1 when the show stage
// could not start (nothing is left open)
int api_onvif_start_mointor_one_stream(const char* url, int channel, int width, int height, int rate);
// closes the open view (pull joined, show stopped, screen cleared); 0
int api_onvif_stop_mointor_one_stream(void);
