// The hardware H.264 decoder (/dev/w55fa92_264dec) behind a DECODE_OBJ_t handle; pictures
// land in the decoder's own output buffer, planar 4:2:0, which the scaler reads by address.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/video_service/media_obj.h"
#include "board/favc_avc.h"

// the decoded picture's planes: data[0..2] = 32-bit physical addresses of Y, U, V
struct video_coded_frame {
    uint32_t data[4];
};

struct video_profile {
    video_coded_frame coded;
};

typedef struct _H264DecInfo_ {
    int FD;
    char* Name;                 // not used
    int Bitstreamsize;          // as the driver reports it
    uint8_t* OutPutVirBuf;      // the output buffer, mapped
    avc_workbuf_t OutPutBuf;
    FAVC_DEC_PARAM Param;
    video_profile Profile;
} H264DecInfo;

// 0, or -1 with obj->Data left null
int InitH264Dec(DECODE_OBJ_t* obj, uint32_t width, uint32_t height);
// -1 when the driver refused the unit, got_picture (1) when a picture is ready for display,
// else 0
int DecodeH264(DECODE_OBJ_t* obj, const uint8_t* au, uint32_t len);
// unmaps the output buffer, closes the device, frees the handle (obj->Data null after)
void CloseH264Dec(DECODE_OBJ_t* obj);
