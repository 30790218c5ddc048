// AVI files the unit plays lie on a removable card: any bytes. The reader parses them, then
// every frame both maps name is read into a buffer of exactly maxFrameSize bytes (ASan sees
// any byte beyond it); nothing it keeps may outgrow the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/trace.h"
#include "app/video_service/ip_video_control/decoder/avi_parse.h"

namespace {
void Quiet(const char*, size_t) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int fd = [] {
        Trace_SetSink(Quiet);
        return memfd_create("avi_fuzz", MFD_CLOEXEC);
    }();
    static char path[64];
    if (fd < 0) abort();
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) abort();

    if (parseAviFile(path) == AVI_PARSE_OK) {
        const AVIFileParset& p = AviParset();
        if ((p.aviIndex.videoMap.size() + p.aviIndex.audioMap.size()) * 16 > size) abort();
        if (p.maxFrameSize > size) abort();
        std::vector<uint8_t> buf(p.maxFrameSize);
        const uint32_t nv = getTotalVideoFrames(), na = getTotalAudioFrames();
        for (uint32_t i = 0; i < nv && i < p.aviIndex.videoMap.size(); ++i)
            if (getVideoFrame(buf.data(), i) > p.maxFrameSize) abort();
        for (uint32_t i = 0; i < na && i < p.aviIndex.audioMap.size(); ++i) getAudioFrame(buf.data(), i);
    }
    CloseAviFile();
    return 0;
}
