/*
 * Converts the capture driver's records between host structs and the byte blocks its requests
 * carry. Each record has a Pack and an Unpack that must use the same offsets, so a change to one
 * needs the same change in the other. Both check pointers and length before touching anything, so
 * a failed call leaves its output as it was. A longer buffer is accepted and the bytes past the
 * record are ignored. Field values are carried as they are, with no range checks.
 */
#include "board/videodev.h"

#include <cstring>

#include "app/byte_order.h"

int VideoCapability_Pack(const video_capability& r, uint8_t* out, size_t room)
{
    if (!out || room < VIDEO_CAPABILITY_LEN) return -1;
    // All 32 bytes are copied, including whatever follows the terminator, so the numbers start at
    // offset 32 whatever the name's length.
    memcpy(out, r.name, sizeof r.name);
    // Signed fields pass through uint32_t with their bits unchanged, so -1 is written as FF FF FF
    // FF and Unpack's cast to int32_t gives -1 again.
    PutLe32(out + 32, uint32_t(r.type));
    PutLe32(out + 36, uint32_t(r.channels));
    PutLe32(out + 40, uint32_t(r.audios));
    PutLe32(out + 44, uint32_t(r.maxwidth));
    PutLe32(out + 48, uint32_t(r.maxheight));
    PutLe32(out + 52, uint32_t(r.minwidth));
    PutLe32(out + 56, uint32_t(r.minheight));
    return int(VIDEO_CAPABILITY_LEN);
}

int VideoCapability_Unpack(const uint8_t* in, size_t len, video_capability* r)
{
    if (!in || !r || len < VIDEO_CAPABILITY_LEN) return -1;
    memcpy(r->name, in, sizeof r->name);
    r->name[sizeof r->name - 1] = 0;   // a driver's name may fill the field
    r->type = int32_t(GetLe32(in + 32));
    r->channels = int32_t(GetLe32(in + 36));
    r->audios = int32_t(GetLe32(in + 40));
    r->maxwidth = int32_t(GetLe32(in + 44));
    r->maxheight = int32_t(GetLe32(in + 48));
    r->minwidth = int32_t(GetLe32(in + 52));
    r->minheight = int32_t(GetLe32(in + 56));
    return 0;
}

int VideoPicture_Pack(const video_picture& r, uint8_t* out, size_t room)
{
    if (!out || room < VIDEO_PICTURE_LEN) return -1;
    // Seven 16-bit fields, 2 bytes apart with no padding: the last starts at 12 and ends at 14,
    // the record's length.
    PutLe16(out + 0, r.brightness);
    PutLe16(out + 2, r.hue);
    PutLe16(out + 4, r.colour);
    PutLe16(out + 6, r.contrast);
    PutLe16(out + 8, r.whiteness);
    PutLe16(out + 10, r.depth);
    PutLe16(out + 12, r.palette);
    return int(VIDEO_PICTURE_LEN);
}

int VideoPicture_Unpack(const uint8_t* in, size_t len, video_picture* r)
{
    if (!in || !r || len < VIDEO_PICTURE_LEN) return -1;
    r->brightness = GetLe16(in + 0);
    r->hue = GetLe16(in + 2);
    r->colour = GetLe16(in + 4);
    r->contrast = GetLe16(in + 6);
    r->whiteness = GetLe16(in + 8);
    r->depth = GetLe16(in + 10);
    r->palette = GetLe16(in + 12);
    return 0;
}

int VideoMbuf_Pack(const video_mbuf& r, uint8_t* out, size_t room)
{
    if (!out || room < VIDEO_MBUF_LEN) return -1;
    PutLe32(out + 0, uint32_t(r.size));
    PutLe32(out + 4, uint32_t(r.frames));
    // All 32 slots are written whatever r.frames says, because the record has a fixed size; the
    // last starts at 8 + 4 * 31 = 132 and ends at 136. Slots beyond the frames in use carry what
    // the caller left there, so it should clear the struct first.
    for (int i = 0; i < VIDEO_MAX_FRAME; ++i) PutLe32(out + 8 + 4 * i, uint32_t(r.offsets[i]));
    return int(VIDEO_MBUF_LEN);
}

int VideoMbuf_Unpack(const uint8_t* in, size_t len, video_mbuf* r)
{
    if (!in || !r || len < VIDEO_MBUF_LEN) return -1;
    r->size = int32_t(GetLe32(in + 0));
    r->frames = int32_t(GetLe32(in + 4));
    // Every slot is filled, but frames is not compared with VIDEO_MAX_FRAME here; a caller that
    // uses it to index offsets has to bound it itself.
    for (int i = 0; i < VIDEO_MAX_FRAME; ++i) r->offsets[i] = int32_t(GetLe32(in + 8 + 4 * i));
    return 0;
}

int VideoMmap_Pack(const video_mmap& r, uint8_t* out, size_t room)
{
    if (!out || room < VIDEO_MMAP_LEN) return -1;
    PutLe32(out + 0, r.frame);
    // Height comes before width in this record, the reverse of video_window, where width is at 8
    // and height at 12.
    PutLe32(out + 4, uint32_t(r.height));
    PutLe32(out + 8, uint32_t(r.width));
    PutLe32(out + 12, r.format);
    return int(VIDEO_MMAP_LEN);
}

int VideoMmap_Unpack(const uint8_t* in, size_t len, video_mmap* r)
{
    if (!in || !r || len < VIDEO_MMAP_LEN) return -1;
    r->frame = GetLe32(in + 0);
    r->height = int32_t(GetLe32(in + 4));
    r->width = int32_t(GetLe32(in + 8));
    r->format = GetLe32(in + 12);
    return 0;
}

int VideoWindow_Pack(const video_window& r, uint8_t* out, size_t room)
{
    if (!out || room < VIDEO_WINDOW_LEN) return -1;
    PutLe32(out + 0, r.x);
    PutLe32(out + 4, r.y);
    PutLe32(out + 8, r.width);
    PutLe32(out + 12, r.height);
    PutLe32(out + 16, r.chromakey);
    PutLe32(out + 20, r.flags);
    // The clip list travels as a 32-bit address number, not a host pointer; nothing here follows
    // it or copies the clips.
    PutLe32(out + 24, r.clips);
    PutLe32(out + 28, uint32_t(r.clipcount));
    return int(VIDEO_WINDOW_LEN);
}

int VideoWindow_Unpack(const uint8_t* in, size_t len, video_window* r)
{
    if (!in || !r || len < VIDEO_WINDOW_LEN) return -1;
    r->x = GetLe32(in + 0);
    r->y = GetLe32(in + 4);
    r->width = GetLe32(in + 8);
    r->height = GetLe32(in + 12);
    r->chromakey = GetLe32(in + 16);
    r->flags = GetLe32(in + 20);
    r->clips = GetLe32(in + 24);
    r->clipcount = int32_t(GetLe32(in + 28));
    return 0;
}

int V4l2FrameInfo_Pack(const v4l2_frame_info& r, uint8_t* out, size_t room)
{
    if (!out || room < V4L2_BUFFER_LEN) return -1;
    // Cleared first because the struct has no members for the timecode (28 to 43), input (60) and
    // reserved (64) bytes; without this they would carry whatever the buffer held before.
    memset(out, 0, V4L2_BUFFER_LEN);
    PutLe32(out + 0, r.index);
    PutLe32(out + 4, r.type);
    PutLe32(out + 8, r.bytesused);
    PutLe32(out + 12, r.flags);
    PutLe32(out + 16, r.field);
    PutLe32(out + 20, r.ts_sec);
    PutLe32(out + 24, r.ts_usec);
    // Jumps from 24 to 44 over the 16 timecode bytes, which start at 28.
    PutLe32(out + 44, r.sequence);
    PutLe32(out + 48, r.memory);
    PutLe32(out + 52, r.m);
    PutLe32(out + 56, r.length);
    return int(V4L2_BUFFER_LEN);
}

int V4l2FrameInfo_Unpack(const uint8_t* in, size_t len, v4l2_frame_info* r)
{
    if (!in || !r || len < V4L2_BUFFER_LEN) return -1;
    r->index = GetLe32(in + 0);
    r->type = GetLe32(in + 4);
    r->bytesused = GetLe32(in + 8);
    r->flags = GetLe32(in + 12);
    r->field = GetLe32(in + 16);
    r->ts_sec = GetLe32(in + 20);
    r->ts_usec = GetLe32(in + 24);
    // The timecode, input and reserved bytes are dropped, so unpacking a record and packing it
    // again writes zeros in their place.
    r->sequence = GetLe32(in + 44);
    r->memory = GetLe32(in + 48);
    r->m = GetLe32(in + 52);
    r->length = GetLe32(in + 56);
    return 0;
}

int V4l2Control_Pack(const v4l2_control& r, uint8_t* out, size_t room)
{
    if (!out || room < V4L2_CONTROL_LEN) return -1;
    PutLe32(out + 0, r.id);
    // The value is signed, unlike the id, so a negative setting survives the round trip.
    PutLe32(out + 4, uint32_t(r.value));
    return int(V4L2_CONTROL_LEN);
}

int V4l2Control_Unpack(const uint8_t* in, size_t len, v4l2_control* r)
{
    if (!in || !r || len < V4L2_CONTROL_LEN) return -1;
    r->id = GetLe32(in + 0);
    r->value = int32_t(GetLe32(in + 4));
    return 0;
}
