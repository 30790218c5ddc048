/*
 * Records a memo as an AVI file of H.264 frames with silent audio chunks between them.
 * API_RecordStart writes a header with placeholder sizes, API_Recording appends each frame through
 * WriteFrame, and avi_end adds the index and rewrites the header once the frame budget is used up,
 * a write fails or API_RecordEnd is called. The one avi_t holds the state, the counts and both
 * index maps. Its Pos is where the next chunk belongs, and a failed write sets it back so that the
 * memo can still be ended with what came before.
 */
#include "app/video_service/ip_video_control/decoder/avi_record.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "app/byte_order.h"
#include "app/memo/memo_storage.h"
#include "app/trace.h"
#include "app/video_service/ip_video_control/video_process.h"
#include "board/unit_path.h"

namespace {

constexpr uint32_t kUsPerFrame = 1000000 / AVI_MEMO_FPS;
constexpr uint32_t kPlaceholder = 0xFFFFFFFF;
constexpr int kFramesPerSecond = int(AVI_MEMO_FPS);
// 11 chunks on every 20th frame and 6 on the others: 125 chunks of 128 bytes a second, 16,000
// bytes of 8 kHz 16-bit mono
constexpr int kAudioChunksFirst = 11;
constexpr int kAudioChunksOther = 6;

const uint8_t kSilence[AVI_MEMO_AUDIO_CHUNK] = {};
const uint8_t kPadByte[1] = {0};

struct AviRecordRun {
    std::mutex aviRecordLock;  // serialises start, feeding and end
    avi_t avi{};
};
AviRecordRun AviRecord_Run;

// A little-endian write cursor without a bounds check: the buffer must hold all that is put. The
// array type in Fcc admits only literals of four characters.
struct Put {
    uint8_t* b;
    size_t at = 0;
    void Fcc(const char (&s)[5])
    {
        std::memcpy(b + at, s, 4);
        at += 4;
    }
    void U32(uint32_t v)
    {
        PutLe32(b + at, v);
        at += 4;
    }
    void U16(uint16_t v)
    {
        PutLe16(b + at, v);
        at += 2;
    }
};

// the memo header; stored memos carry its quirks (one stream counted, a video sample size,
// cbSize 18), so they stay
void PackHeader(const avi_t& a, bool final_sizes, uint8_t* out)
{
    // The fields that PackHeader skips by moving p.at rely on this fill for their zeros.
    std::memset(out, 0, AVI_MEMO_HEADER_LEN);
    const uint32_t w = a.Width, h = a.Height;
    const uint32_t frames = final_sizes ? uint32_t(a.TotalFrame) : 0;
    const uint32_t audio = final_sizes ? uint32_t(a.AudioFrame) : 0;
    Put p{out};
    p.Fcc("RIFF");
    p.U32(final_sizes ? uint32_t(a.Riff - 8) : kPlaceholder);
    p.Fcc("AVI ");
    p.Fcc("LIST");
    // The list sizes are fixed sums: 4 for "hdrl", 64 for avih with its head, 124 and 102 for the
    // two stream lists make 294. A field added to a chunk must also be added to the size of each
    // list around it.
    p.U32(294);
    p.Fcc("hdrl");
    p.Fcc("avih");
    p.U32(56);
    p.U32(kUsPerFrame);
    p.U32(0xFFFFFFFF);  // dwMaxBytesPerSec
    p.U32(0);           // dwPaddingGranularity
    p.U32(0x910);       // has index, interleaved, trust chunk type
    p.U32(frames);
    p.U32(0);        // dwInitialFrames
    p.U32(1);        // dwStreams
    p.U32(1000000);  // dwSuggestedBufferSize
    p.U32(w);
    p.U32(h);
    p.at += 16;
    // video stream
    p.Fcc("LIST");
    p.U32(116);
    p.Fcc("strl");
    p.Fcc("strh");
    p.U32(56);
    p.Fcc("vids");
    p.Fcc("h264");
    p.U32(0);  // dwFlags
    p.U16(0);  // wPriority
    p.U16(0);  // wLanguage
    p.U32(0);  // dwInitialFrames
    // Rate divided by scale is the frame rate, so the 1000 cancels out.
    p.U32(1000);
    p.U32(AVI_MEMO_FPS * 1000);
    p.U32(0);  // dwStart
    p.U32(frames);
    p.U32(0x100000);
    p.U32(0xFFFFFFFF);  // dwQuality
    p.U32(w * h);       // dwSampleSize
    p.U16(0);
    p.U16(0);
    p.U16(uint16_t(w));
    p.U16(uint16_t(h));
    p.Fcc("strf");
    p.U32(40);
    p.U32(40);
    p.U32(w);
    p.U32(h);
    p.U16(1);   // biPlanes
    p.U16(24);  // biBitCount
    p.Fcc("h264");
    p.U32(w * h);
    p.at += 16;
    // audio stream
    p.Fcc("LIST");
    p.U32(94);
    p.Fcc("strl");
    p.Fcc("strh");
    p.U32(56);
    p.Fcc("auds");
    p.U32(1);
    p.U32(0);
    p.U16(0);
    p.U16(0);
    p.U32(1);  // dwInitialFrames
    p.U32(1);  // dwScale
    p.U32(8000);
    p.U32(0);
    p.U32(audio);
    p.U32(AVI_MEMO_AUDIO_CHUNK);
    p.U32(0);  // dwQuality
    p.U32(1);  // dwSampleSize
    p.at += 8;
    p.Fcc("strf");
    p.U32(18);
    p.U16(1);  // PCM
    p.U16(1);
    p.U32(8000);
    p.U32(16000);
    p.U16(2);
    p.U16(16);
    p.U16(18);  // cbSize
    p.Fcc("LIST");
    // Movi is the position of the "movi" fourcc itself, which the list size has to include.
    p.U32(final_sizes ? uint32_t(a.MoviEnd - a.Movi) : kPlaceholder);
    p.Fcc("movi");
}

// "/memo/a.avi" gives "/memo", "/a.avi" gives "/" and "a.avi" gives ".".
std::string FolderOf(const char* unit_path)
{
    const std::string p = unit_path;
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : p.substr(0, slash);
}

// Syncing a file does not by itself make its directory entry durable, so a new or removed name
// needs this as well. It is best effort: a failure is not reported.
void SyncFolder(const char* unit_path)
{
    const int fd = open(UnitPath(FolderOf(unit_path)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Swapping with an empty vector gives the memory back, which clear() would not; avi_init relies on
// the capacity being 0 afterwards.
void FreeIndex(avi_t& a)
{
    std::vector<AVIIndexEntry>().swap(a.pVideoIndexMap);
    std::vector<AVIIndexEntry>().swap(a.pAudioIndexMap);
}

// writes bytes at the current end; false on a short write (a full card)
bool WriteAll(avi_t& a, const void* data, size_t len)
{
    if (len == 0) return true;
    // Pos moves only after a full write. The stream is buffered, so a full card may not show until
    // a later fflush.
    if (fwrite(data, 1, len, a.File) != len) return false;
    a.Pos += int64_t(len);
    return true;
}

// one chunk and its index entry; an odd video chunk gets one 0 byte, counted in its size
bool WriteChunk(avi_t& a, const char (&fcc)[5], const uint8_t* data, uint32_t len, bool pad, uint32_t flags,
                std::vector<AVIIndexEntry>& map)
{
    const bool odd = pad && (len & 1);
    const uint32_t size = len + (odd ? 1 : 0);
    // Offsets count from the "movi" fourcc, so the first chunk has offset 4. A video frame of 101
    // bytes is entered and written with size 102. The entry goes in before the write, so after a
    // failure the caller has to cut the map back.
    const AVIIndexEntry e{AviFourcc(fcc), flags, uint32_t(a.Pos - a.Movi), size};
    try {
        map.push_back(e);
    } catch (const std::bad_alloc&) {
        TRACE_E("index of %s: out of memory", a.path);
        return false;
    }
    uint8_t head[8];
    std::memcpy(head, fcc, 4);
    PutLe32(head + 4, size);
    return WriteAll(a, head, sizeof head) && WriteAll(a, data, len) && (!odd || WriteAll(a, kPadByte, 1));
}

void CloseAndSync(avi_t& a)
{
    fflush(a.File);
    fsync(fileno(a.File));
    fclose(a.File);
    a.File = nullptr;
    SyncFolder(a.path);
}

// ends the file at a.Pos: idx1 (video entries, then audio), the final header, closed and
// flushed; then the end callback (under both locks, as the callers hold them)
void avi_end(avi_t& a)
{
    std::lock_guard<std::mutex> g(a.lock);
    a.TotalFrame = a.VideoFrame;
    a.MoviEnd = a.Pos;
    const size_t n = a.pVideoIndexMap.size() + a.pAudioIndexMap.size();
    std::vector<uint8_t> idx(8 + n * 16);
    std::memcpy(idx.data(), "idx1", 4);
    // The size leaves out the 8 bytes of the chunk head: 100 video and 625 audio entries give
    // 11600, in a buffer of 11608 bytes.
    PutLe32(idx.data() + 4, uint32_t(n * 16));
    size_t at = 8;
    for (const auto* map : {&a.pVideoIndexMap, &a.pAudioIndexMap})
        for (const AVIIndexEntry& e : *map) {
            PutLe32(&idx[at], e.dwChunkId);
            PutLe32(&idx[at + 4], e.dwFlags);
            PutLe32(&idx[at + 8], e.dwOffset);
            PutLe32(&idx[at + 12], e.dwSize);
            at += 16;
        }
    // After a failed frame the stream may stand beyond Pos, hence the seek.
    bool ok = fseeko(a.File, a.Pos, SEEK_SET) == 0 && WriteAll(a, idx.data(), idx.size());
    a.Riff = a.Pos;
    uint8_t head[AVI_MEMO_HEADER_LEN];
    PackHeader(a, true, head);
    // Plain fwrite, not WriteAll, because rewriting the header in place must not move Pos.
    ok = ok && fseeko(a.File, 0, SEEK_SET) == 0 && fwrite(head, 1, sizeof head, a.File) == sizeof head;
    // The flush runs even when an earlier step failed, so that no buffered bytes reach the file
    // after it is cut to length below.
    ok = fflush(a.File) == 0 && ok;
    // a chunk cut short by a full card may have left bytes past the index
    if (ftruncate(fileno(a.File), a.Riff) != 0) ok = false;
    if (!ok) TRACE_E("ending %s: %s", a.path, strerror(errno));
    FreeIndex(a);
    CloseAndSync(a);

    TRACE_PRINT("avi file written\n");
    TRACE_PRINT("  - codec: %4.4s\n", a.Fcc);
    TRACE_PRINT("  - size: %dx%d\n", a.Width, a.Height);
    TRACE_PRINT("  - fps: %.3f\n", double(a.Fps));
    TRACE_PRINT("  - TotalFrame: %d\n", a.TotalFrame);
    TRACE_PRINT("  - AudioFrame: %d\n", a.AudioFrame);
    TRACE_PRINT("  - VideoFrame: %d\n", a.VideoFrame);
    TRACE_PRINT("  - movi: %lld\n", (long long)a.Movi);
    TRACE_PRINT("  - movi end: %lld\n", (long long)a.MoviEnd);
    // The callback must not call the recorder's API: each of those functions takes aviRecordLock,
    // which is held here. The state becomes idle only after it returns.
    if (a.CallBack) a.CallBack();
}

// opens the file and writes the header with its placeholders; 0 or -1 (nothing left behind)
int avi_init(avi_t& a)
{
    std::lock_guard<std::mutex> g(a.lock);
    a.File = fopen(UnitPath(a.path).c_str(), "w+");
    if (!a.File) {
        TRACE_E("fopen %s: %s", a.path, strerror(errno));
        return -1;
    }
    AviMemo_VideoSize(&a.Width, &a.Height);
    a.Movi = a.MoviEnd = a.Riff = a.Pos = 0;
    a.TotalFrame = a.AudioFrame = a.VideoFrame = 0;
    FreeIndex(a);
    a.Fps = float(AVI_MEMO_FPS);
    std::memcpy(a.Fcc, "h264", 4);
    // the index never grows past the budget, so adding an entry does not allocate
    const size_t seconds = size_t(a.TotalSec / kFramesPerSecond) + 1;
    try {
        a.pVideoIndexMap.reserve(size_t(a.TotalSec));
        // TotalSec counts frames. For 60 seconds at 20 frames each this reserves 1200 * 6 + 61 * 5
        // = 7505 entries, a little above the 7500 that the frames add; the extra second covers a
        // started one.
        a.pAudioIndexMap.reserve(size_t(a.TotalSec) * kAudioChunksOther + seconds * (kAudioChunksFirst - kAudioChunksOther));
    } catch (const std::bad_alloc&) {
        TRACE_E("index of %s: out of memory", a.path);
    }
    uint8_t head[AVI_MEMO_HEADER_LEN];
    PackHeader(a, false, head);
    // Capacity 0 means that reserving the video map failed above, so this case shares the cleanup
    // of a failed write.
    if (!WriteAll(a, head, sizeof head) || fflush(a.File) != 0 || a.pVideoIndexMap.capacity() == 0) {
        TRACE_E("write %s: %s", a.path, strerror(errno));
        fclose(a.File);
        a.File = nullptr;
        unlink(UnitPath(a.path).c_str());
        FreeIndex(a);
        return -1;
    }
    // The header ends with "movi", and the index offsets are counted from there.
    a.Movi = a.Pos - 4;
    return 0;
}

// Reads five bytes without a length check; API_Recording has turned shorter frames away.
bool LeadsWithSps(const uint8_t* f) { return f[0] == 0 && f[1] == 0 && f[2] == 0 && f[3] == 1 && (f[4] & 0x1F) == 7; }

void GoIdle(avi_t& a)
{
    a.State = RECORD_IDLE;
    a.IDR = 0;
}

// the video chunk and the audio chunks of one frame; false when the card took them only in
// part (the index and counts are then as before the frame)
bool WriteFrame(avi_t& a, const uint8_t* frame, uint32_t len)
{
    std::lock_guard<std::mutex> g(a.lock);
    // Taken before anything is written, so that a failure at any chunk can restore the state
    // before this frame.
    const int64_t pos = a.Pos;
    const size_t nv = a.pVideoIndexMap.size(), na = a.pAudioIndexMap.size();
    const int vf = a.VideoFrame, af = a.AudioFrame;
    bool ok = WriteChunk(a, "00dc", frame, len, true, (frame[4] & 0x1F) == 7 ? AVIIF_KEYFRAME : 0, a.pVideoIndexMap);
    if (ok) a.VideoFrame++;
    // CurrSec is the number of frames already written, so at 20 frames a second frames 0, 20 and
    // 40 get 11 chunks and those between get 6: 11 + 19 * 6 = 125 for each second.
    const int chunks = a.CurrSec % kFramesPerSecond == 0 ? kAudioChunksFirst : kAudioChunksOther;
    for (int i = 0; ok && i < chunks; ++i) {
        ok = WriteChunk(a, "01wb", kSilence, AVI_MEMO_AUDIO_CHUNK, false, AVIIF_KEYFRAME, a.pAudioIndexMap);
        if (ok) a.AudioFrame++;
    }
    // the frame reaches the card now, so that a full card is seen at this frame
    if (ok && fflush(a.File) == 0) return true;
    TRACE_E("write %s: %s; the memo ends with the frames before", a.path, strerror(errno));
    // what the card did not take is dropped, the index goes where this frame began
    __fpurge(a.File);
    // The error mark of a stream stays set until cleared, and avi_end goes on writing to this one.
    clearerr(a.File);
    a.Pos = pos;
    a.pVideoIndexMap.resize(nv);
    a.pAudioIndexMap.resize(na);
    a.VideoFrame = vf;
    a.AudioFrame = af;
    return false;
}

}  // namespace

int API_RecordStart(const char* folder, const char* name, int seconds, RecordCallBackFun cb)
{
    std::lock_guard<std::mutex> g(AviRecord_Run.aviRecordLock);
    avi_t& a = AviRecord_Run.avi;
    if (a.State != RECORD_IDLE) {
        TRACE_E("record start: a recording runs");
        return -1;
    }
    if (getSdcardSpace() != 0) {
        TRACE_E("record start: too little space on the card");
        return -1;
    }
    // snprintf returns the length the whole path would need, so a result of at least the buffer
    // size means it was cut.
    if (!folder || !name || std::strlen(name) >= AVI_FILE_NAME_MAX ||
        snprintf(a.path, sizeof a.path, "%s/%s", folder, name) >= int(sizeof a.path)) {
        TRACE_E("record start: name or path too long");
        a.path[0] = 0;
        return -1;
    }
    if (create_multi_dir(a.path) != 0) return -1;
    snprintf(a.fileName, sizeof a.fileName, "%s", name);
    // Zero or negative seconds become 1 and too many become the maximum. The product is in frames:
    // 30 seconds at 20 frames make 600.
    a.TotalSec = std::clamp(seconds, 1, AVI_MEMO_MAX_SECONDS) * kFramesPerSecond;
    a.CallBack = cb;
    a.AudioFlag = 0;
    a.CurrSec = 0;
    a.IDR = 0;
    if (avi_init(a) != 0) return -1;
    // Set only once the file is open, so a start that fails leaves the recorder idle.
    a.State = RECORD_START;
    return 0;
}

void API_Recording(const uint8_t* frame, int len)
{
    std::lock_guard<std::mutex> g(AviRecord_Run.aviRecordLock);
    avi_t& a = AviRecord_Run.avi;
    if (a.State == RECORD_IDLE) return;
    // the NAL check reads five bytes
    if (!frame || len < 5) return;
    if (!a.IDR) {
        // Frames ahead of the first parameter set are dropped and do not use up the budget, so the
        // memo opens with one a decoder can start from.
        if (!LeadsWithSps(frame)) return;
        a.IDR = 1;
    }
    TRACE_DEBUG_PRINT("-----avi_write_video------\r");
    if (!WriteFrame(a, frame, uint32_t(len))) {
        avi_end(a);
        GoIdle(a);
        return;
    }
    // From here on the memo holds a frame, which makes API_RecordEnd finish the file instead of
    // deleting it.
    a.State = RECORD_RUN;
    if (++a.CurrSec >= a.TotalSec) {
        avi_end(a);
        GoIdle(a);
    }
}

// With frames written the memo is finished and the result is 0. Started but without a frame, the
// file is deleted, the callback still runs and the result is -1. When idle, as after a memo that
// reached its budget, nothing is written and the result is 0.
int API_RecordEnd(void)
{
    std::lock_guard<std::mutex> g(AviRecord_Run.aviRecordLock);
    avi_t& a = AviRecord_Run.avi;
    int rc = 0;
    if (a.State == RECORD_RUN) {
        TRACE_PRINT("----avi_end-----\r");
        avi_end(a);
    } else if (a.State == RECORD_START) {
        {
            std::lock_guard<std::mutex> l(a.lock);
            FreeIndex(a);
            fclose(a.File);
            a.File = nullptr;
            if (unlink(UnitPath(a.path).c_str()) != 0) TRACE_E("unlink %s: %s", a.path, strerror(errno));
            SyncFolder(a.path);
        }
        if (a.CallBack) a.CallBack();
        rc = -1;
    }
    GoIdle(a);
    return rc;
}

// Adds one audio chunk outside the fixed count per frame. The state does not change, so a memo
// that holds only such a chunk is still deleted by API_RecordEnd. A failed write is undone as in
// WriteFrame, but does not end the recording.
int API_WriteEmptyAudio(const uint8_t* data, int len)
{
    std::lock_guard<std::mutex> g(AviRecord_Run.aviRecordLock);
    avi_t& a = AviRecord_Run.avi;
    if (a.State == RECORD_IDLE || a.AudioFlag || !data || len <= 0) return -1;
    std::lock_guard<std::mutex> l(a.lock);
    const int64_t pos = a.Pos;
    const size_t na = a.pAudioIndexMap.size();
    if (WriteChunk(a, "01wb", data, uint32_t(len), true, AVIIF_KEYFRAME, a.pAudioIndexMap) && fflush(a.File) == 0) {
        a.AudioFrame++;
        return 0;
    }
    TRACE_E("write %s: %s", a.path, strerror(errno));
    __fpurge(a.File);
    clearerr(a.File);
    a.Pos = pos;
    a.pAudioIndexMap.resize(na);
    return -1;
}

void AviMemo_VideoSize(uint16_t* width, uint16_t* height)
{
    // Recorder and player both take their size from here; the player does not use the one in the
    // file's header.
    const H264_DEC_VIDEO_PARA size = GetH264DecVideo();
    *width = uint16_t(size.width);
    *height = uint16_t(size.height);
}

RECORD_STATE_t API_RecordState(void)
{
    std::lock_guard<std::mutex> g(AviRecord_Run.aviRecordLock);
    return AviRecord_Run.avi.State;
}

// Closes the file without index, final header or callback, and leaves it on the card.
void AviRecord_ResetForTest(void)
{
    std::lock_guard<std::mutex> g(AviRecord_Run.aviRecordLock);
    avi_t& a = AviRecord_Run.avi;
    std::lock_guard<std::mutex> l(a.lock);
    if (a.File) fclose(a.File);
    a.File = nullptr;
    FreeIndex(a);
    GoIdle(a);
}
