// A tune file of the ring list: any bytes behind the header walk. The first byte chooses the
// format the last tune left (none, or 16000 Hz stereo). Afterwards the file stands at the
// first sample to play (byte 0 for a raw file; chunks skipped past the end leave it there), a WAV file has at least one channel, and a raw
// file plays in a format with a rate and channels.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "app/audio_service/IP_Audio_Ring.h"
#include "app/trace.h"

namespace {
void Quiet(const char*, size_t) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    Trace_SetSink(Quiet);
    static const int fd = memfd_create("tune", MFD_CLOEXEC);
    if (fd < 0) abort();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data + 1, size - 1, 0) != ssize_t(size - 1)) abort();
    lseek(fd, 0, SEEK_SET);
    WAVE_DATA d = {fd, 0, 0, 0, 0, 0};
    if (data[0] & 1) d.rate = 16000, d.nchannels = 2;
    WaveHeader_Read(&d, "/mnt/nand1-2/rings/fuzz.wav");
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (d.fd != fd || d.nchannels < 1 || d.samplesize < 0) abort();
    if (d.is_raw) {
        if (at != 0 || d.hsize != 0 || d.rate <= 0) abort();
    } else if (d.is_raw != 0 || (at <= INT32_MAX && at != off_t(d.hsize))) {
        abort();
    }
    return 0;
}
