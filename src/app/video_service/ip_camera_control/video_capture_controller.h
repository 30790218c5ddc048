// The capture controller: a thread with a message queue that starts and stops the capture
// and encode thread on behalf of the video server, and the capture state both share.
#pragma once

#include <cstdint>

enum CAPUTRE_STATE_t { CAPUTRE_IDLE = 0, CAPUTRE_START = 1, CAPUTRE_RUN = 2, CAPUTRE_STOP = 3 };

// where the fragments go: the LAN video group and port of this unit
struct H264_SEND_t {
    int Sd;
    uint32_t addr;   // IPv4 address, network byte order
    uint16_t Port;   // network byte order
};

enum { TO_AVI_FILE = 0, TO_JPG_FILE = 1, TO_SENSOR = 2, TO_CAPTURE_START = 3, TO_CAPTURE_STOP = 4 };

struct SUB_MSG_TO_CAPTURE_t {
    uint32_t Ip;     // network byte order
    uint16_t Port;   // host byte order
};

// 12 bytes in the queue: Source at 0, Ip at 4, Port at 8
struct MsgVideoCaptureController_t {
    int8_t Source;
    SUB_MSG_TO_CAPTURE_t ToCapture;
};
constexpr uint32_t VIDEO_CAPTURE_MSG_LEN = 12;
constexpr uint32_t VIDEO_CAPTURE_Q_LEN = 100;

// capture state IDLE, controller thread started (detached); ends the process with status 1
// when the thread cannot be created; a second call starts no second thread
void zaf_VideoCaptureController(void);
// post a start {3, group, port} or a stop {4}; 0 posted, 1 the queue was full (it is emptied
// and the message then kept, so the latest start or stop wins)
int API_CaptureStart(uint32_t ip, uint16_t port);
int API_CaptureStop(void);
// the video server's names for them
int API_ToMulticastJoin(uint32_t ip, uint16_t port);
int API_ToMulticastLeave(void);

// run on the controller thread
void EnableCapture(uint32_t ip, uint16_t port);
void DisableCapture(void);

// the capture state under its mutex (the capture thread and tests)
CAPUTRE_STATE_t GetCaptureState(void);
void SetCaptureState(CAPUTRE_STATE_t s);
// the destination recorded by the last start
H264_SEND_t GetCaptureSend(void);
// times the queue was found full
int VideoCaptureController_ResetCount(void);
// messages the controller thread has finished with (tests wait on it)
uint64_t VideoCaptureController_Handled(void);

// the 200 ms pause between two tries of a stop that finds the capture still starting (ms);
// tests step through the tries with their own, nullptr restores usleep
void VideoCaptureController_SetTryPauseForTest(void (*pause_ms)(int));
// ends the controller thread and a capture thread, forgets the queue and the state, restores
// the pause (tests)
void VideoCaptureController_ResetForTest(void);

// packs or unpacks the 12 bytes; 12, or -1 when room is short
int MsgVideoCaptureController_Pack(const MsgVideoCaptureController_t& m, uint8_t* b, uint32_t room);
int MsgVideoCaptureController_Unpack(const uint8_t* b, uint32_t len, MsgVideoCaptureController_t* m);
