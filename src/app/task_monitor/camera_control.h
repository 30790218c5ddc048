// The bus cameras, switched by the co-processor's camera object (116): on, off, and whether a
// video resource may be linked. A task with a reply queue waits up to 2000 ms for the answer;
// from any other thread the request only goes out.
#pragma once

#include <cstdint>

constexpr uint8_t OBJ_ID_CAMERA = 116;
constexpr int CAMERA_CONTROL_LEN = 9;
constexpr int CAMERA_CONTROL_RSP_LEN = 6;
constexpr int CAMERA_RSP_WAIT_MS = 2000;
enum { CAMERA_MSG_ON = 0, CAMERA_MSG_OFF = 1, CAMERA_MSG_REQ_LINK = 2 };

struct CAMERA_CONTROL_STRUCT {
    uint8_t obj_id;
    uint8_t source_obj_id;
    uint8_t msg_type;
    uint8_t msg_subtype;
    uint8_t dev_id;
    uint8_t apply_type;
    uint16_t limit_time;  // s
    uint8_t source_addr;
};
struct CAMERA_CONTROL_RSP_STRUCT {
    uint8_t obj_id;
    uint8_t source_obj_id;
    uint8_t msg_type;  // request's | 0x80
    uint8_t msg_subtype;
    uint8_t dev_id;
    uint8_t rsp;       // 0 done
};

int CameraControl_Pack(const CAMERA_CONTROL_STRUCT& m, uint8_t* out);
int CameraControlRsp_Unpack(const uint8_t* b, int len, CAMERA_CONTROL_RSP_STRUCT* m);

// 0 done, -1 refused or no answer
int API_Camera_On(void);
int API_Camera_Off(void);
// (resource, apply type): the answer's rsp (0 free), -1 without answer
int API_Camera_ReqLink(int dev_id, int apply_type);
// the SIP auto-test's: camera 1, nothing awaited; 0
int API_Camera_On_forsiptest(void);
int API_Camera_Off_forsiptest(void);
