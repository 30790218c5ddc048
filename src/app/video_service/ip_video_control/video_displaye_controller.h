// The display controller: a thread with a message queue that would start and stop the video
// display on request. Nothing in the system posts to it; the multicast client calls the
// pipeline directly.
#pragma once

#include <cstdint>

enum VIDEO_SOURCE_t { FROM_AVI_FILE = 0, FROM_JPG_FILE = 1, FROM_SENSOR = 2, FROM_MULTICAST = 3, FROM_UNICAST = 4 };
enum { VIDEO_DISPLAY_JOIN = 0, VIDEO_DISPLAY_LEAVE = 1 };

struct SUB_MSG_VIDEO_DISPLAY_t {
    uint32_t Ip;     // network byte order
    uint16_t Port;   // host byte order
    uint8_t Cmd;     // VIDEO_DISPLAY_JOIN or VIDEO_DISPLAY_LEAVE
};

// 12 bytes in the queue: Source at 0 (32-bit), Ip at 4, Port at 8, Cmd at 10
struct MsgVideoDisplayerController_t {
    int32_t Source;
    SUB_MSG_VIDEO_DISPLAY_t VideoDisplay;
};
constexpr uint32_t VIDEO_DISPLAY_MSG_LEN = 12;

// display state IDLE, queue created, controller thread started; ends the process with
// status 1 when the thread cannot be created; a second call starts no second thread
void zaf_VideoDisplayerController(void);
// posts a message (tests: nothing in the system posts); 0, or 1 when the queue was full
int VideoDisplayerController_Post(const MsgVideoDisplayerController_t& m);
// messages the thread has finished with
uint64_t VideoDisplayerController_Handled(void);
// ends the thread (tests)
void VideoDisplayerController_ResetForTest(void);

int MsgVideoDisplayerController_Pack(const MsgVideoDisplayerController_t& m, uint8_t* b, uint32_t room);
int MsgVideoDisplayerController_Unpack(const uint8_t* b, uint32_t len, MsgVideoDisplayerController_t* m);
