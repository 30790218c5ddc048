// The camera (/dev/video0) behind an ENCODE_OBJ_t handle: starting it for frames of a size,
// taking frames with their time stamps, stopping it, and the sensor controls. The handle
// belongs to the capture thread; the image levels (obj_adjust) reach the open camera through
// V4l_WithOpenCamera.
#pragma once

#include <cstdint>
#include <functional>

#include "app/video_service/media_obj.h"
#include "board/videodev.h"

typedef struct _V4lInfo_ {
    int32_t FD;              // descriptor of /dev/video0, 0 when closed
    char* Name;              // not used
    int32_t initV4L;         // not used
    int32_t FrameFmt;        // frame format last requested
    int32_t UseMMap;         // 1 when the frame buffers are mapped
    int32_t FrameSize;       // width x height x 2
    int32_t Frame;           // the capture buffer to be read next
    uint8_t* pu8VidBuf;      // base of the mapped capture buffers (the sensor frame at + 592)
    uint64_t TimeStamp;      // of the last frame read, microseconds
    video_window Win;
    video_mbuf MBufs;
    video_mmap MMap;
    video_capability Capab;
    video_picture Pict;
    int32_t FbFD;            // /dev/fb0, kept open for the display mode while the camera runs
} V4lInfo;

// the video standard: 0 PAL, 1 NTSC (nothing in the system changes it)
extern int pal0_ntst1;

// 0, or -1 with obj->Data left null and nothing left open or mapped
int InitV4l(ENCODE_OBJ_t* obj, int width, int height);
// the next frame: *frame = the physical address of its planar 4:2:0 picture (Y there, U at
// + width x height, V at + width x height x 5 / 4), *time_ms = its time stamp in
// milliseconds (the board-test form hands out the address only); 0 or -1
int ReadV4LPicture(ENCODE_OBJ_t* obj, uint32_t* frame, uint32_t* time_ms);
// the board-test form's requeue: waits for the current buffer, queues it again and moves to
// the next; 0 or -1
int TriggerV4LNextFrame(ENCODE_OBJ_t* obj);
// stops and closes the camera and frees the handle (obj->Data null after)
void CloseV4LDevice(ENCODE_OBJ_t* obj);

// sensor controls 1 (brightness), 2 (contrast), 3 (colour: V low 16 bits, U high 16 bits);
// 1, or -1 with "VIDIOC_S_CTRL fail"
int SetSensorBrigness(ENCODE_OBJ_t* obj, int32_t value);
int SetSensorContrast(ENCODE_OBJ_t* obj, int32_t value);
int SetSensorColor(ENCODE_OBJ_t* obj, int32_t value);
// sets and reads back control 4 on a descriptor of its own; 0 or -1
int set_sensor_vd_format(int standard);

// runs fn with the open camera's handle, under the lock that its close takes; -1 (fn not
// run) when no camera is open
int V4l_WithOpenCamera(const std::function<void(ENCODE_OBJ_t*)>& fn);

// The board-test program's forms, one row per program.
struct V4lForm {
    int sync_tries;            // answers EINTR / EAGAIN taken before " V4L fail"
    uint32_t sync_wait_us;     // between them
    bool pace;                 // sleep to 100 ms between frames (else only report a gap)
    uint64_t late_report_us;   // without pacing: a gap above this is printed
    bool requeue_in_read;      // ReadV4LPicture queues the buffer again and moves on
    bool start_preview;
};
const V4lForm& V4l_Form();

// a stop state the sync retries look at before each wait (the capture thread's own); a true
// answer ends the wait as failed, without its trace. nullptr: none
void V4l_SetStopCheck(bool (*stopped)(void));

// the sleep of the pacing and of the sync retries (microseconds); nullptr restores usleep
void V4l_SetSleepForTest(void (*sleep_us)(uint32_t));
// the once-per-process standard set-up and the previous time stamp forgotten, the sleep
// restored (tests)
void V4l_ResetForTest();
