// The AVI reader: the header list and the idx1 index of an AVI file (the unit's memos and AVI
// files in general) into one record with a video and an audio index map, and the chunks read
// by their index. Every read stays inside its chunk and inside the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "app/video_service/ip_video_control/decoder/avi_record.h"

struct AVIMainHeader {
    uint32_t dwMicroSecPerFrame;
    uint32_t dwMaxBytesPerSec;
    uint32_t dwPaddingGranularity;
    uint32_t dwFlags;
    uint32_t dwTotalFrames;
    uint32_t dwInitialFrames;
    uint32_t dwStreams;
    uint32_t dwSuggestedBufferSize;
    uint32_t dwWidth;
    uint32_t dwHeight;
};

struct AVIStreamHeader {
    uint32_t fccType;
    uint32_t fccHandler;
    uint32_t dwFlags;
    uint16_t wPriority;
    uint16_t wLanguage;
    uint32_t dwInitialFrames;
    uint32_t dwScale;
    uint32_t dwRate;
    uint32_t dwStart;
    uint32_t dwLength;
    uint32_t dwSuggestedBufferSize;
    uint32_t dwQuality;
    uint32_t dwSampleSize;
    int16_t rcFrame[4];  // left, top, right, bottom
};

struct BitmapInfo {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};

struct WaveFormatEx {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize;  // 0 when the format chunk stops before it
};

struct AVIIndex {
    uint32_t fcc;   // "idx1"
    uint32_t size;  // as the chunk head says
    std::vector<AVIIndexEntry> videoMap;  // "00dc" entries in file order
    std::vector<AVIIndexEntry> audioMap;  // "01wb" entries in file order
};

// the reader record, one for the system
struct AVIFileParset {
    FILE* aviFd;
    std::mutex lock;  // held while parsing and while reading a chunk
    bool isValid;     // the main header was read
    bool hasVideo, hasAudio;
    bool hasIndex;    // dwFlags carries AVIF_HASINDEX: frames can be read
    uint32_t fLen;    // the RIFF size field
    uint64_t fileSize;
    AVIMainHeader aviMainHeader;
    AVIStreamHeader aviVideoStreamHeader, aviAudioStreamHeader;
    BitmapInfo bitmapInfo;
    WaveFormatEx waveInfo;
    AVIIndex aviIndex;
    uint32_t moviOff;       // position of the "movi" fourcc
    uint32_t maxFrameSize;  // the largest chunk of both maps
};

constexpr int AVI_PARSE_OK = 2;
constexpr int AVI_PARSE_BAD = 1;       // not an AVI file, or a malformed header list
constexpr int AVI_PARSE_NO_FILE = 0;   // cannot be opened
constexpr uint32_t AVI_HDRL_MAX = 0x20000;

// AVI_PARSE_*; the file (a unit path) stays open until CloseAviFile, also after a failure
int parseAviFile(const char* path);
// bytes of video frame index read into buf, which holds at least maxFrameSize bytes; 0 when
// the file has no index, the index is out of range or no file is open
uint32_t getVideoFrame(uint8_t* buf, uint32_t index);
// samples of audio frame index read into buf (at least maxFrameSize bytes); 0 as above
uint32_t getAudioFrame(uint8_t* buf, uint32_t index);
// the stream headers' dwLength
uint32_t getTotalVideoFrames(void);
uint32_t getTotalAudioFrames(void);
// frees the maps and closes the file
void CloseAviFile(void);

// the reader record, for the player and tests (read it only between parse and close)
const AVIFileParset& AviParset(void);
