/*
 * Parses an AVI file into one shared record and then reads single video or audio chunks from it by
 * number. parseAviFile clears the record, opens the file and walks its top-level chunks: the
 * header list gives the stream formats, the movi list its offset, and idx1 the two maps of chunk
 * positions. The frame getters look up a map entry and seek in the file, which stays open until
 * CloseAviFile or the next parse. A mutex in the record keeps parsing, reading and closing apart.
 */
#include "app/video_service/ip_video_control/decoder/avi_parse.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "app/byte_order.h"
#include "app/trace.h"
#include "board/unit_path.h"

namespace {

// The helpers taking this record expect its lock to be held already; std::mutex must not be locked
// twice by one thread, so they cannot call the public getters.
AVIFileParset aviParset{};

constexpr uint32_t kRiff = AviFourcc("RIFF");
constexpr uint32_t kAvi = AviFourcc("AVI ");
constexpr uint32_t kList = AviFourcc("LIST");
constexpr uint32_t kHdrl = AviFourcc("hdrl");
constexpr uint32_t kStrl = AviFourcc("strl");
constexpr uint32_t kMovi = AviFourcc("movi");
constexpr uint32_t kAvih = AviFourcc("avih");
constexpr uint32_t kStrh = AviFourcc("strh");
constexpr uint32_t kStrf = AviFourcc("strf");
constexpr uint32_t kJunk = AviFourcc("JUNK");
constexpr uint32_t kVprp = AviFourcc("vprp");
constexpr uint32_t kIdx1 = AviFourcc("idx1");
constexpr uint32_t kVids = AviFourcc("vids");
constexpr uint32_t kAuds = AviFourcc("auds");
// In AVI chunk ids the digits are the stream number, so only compressed video in stream 0 and
// audio in stream 1 are indexed.
constexpr uint32_t kVideoChunk = AviFourcc("00dc");
constexpr uint32_t kAudioChunk = AviFourcc("01wb");
constexpr size_t kIndexBlock = 4096;  // entries read at a time

// RIFF chunks start at even offsets: a size of 5 takes 6 bytes, 6 stays 6. The 64-bit type keeps
// 0xFFFFFFFF from wrapping to 0.
uint64_t Padded(uint64_t size) { return size + (size & 1); }

// All of len or false. The room is found by subtraction after at has been checked, so a huge at +
// len cannot wrap past the test.
bool ReadAt(AVIFileParset& p, uint64_t at, void* buf, size_t len)
{
    if (at > p.fileSize || len > p.fileSize - at) return false;
    return fseeko(p.aviFd, off_t(at), SEEK_SET) == 0 && fread(buf, 1, len, p.aviFd) == len;
}

// the sub-chunks of a list body: fn(fourcc, data, size) for each whole one; false when a
// chunk runs past the body (the list is cut) or fn says so
template <typename Fn>
bool EachChunk(const uint8_t* b, size_t len, Fn fn)
{
    size_t at = 0;
    // A tail shorter than a chunk header is ignored. A missing pad byte at the end does no harm:
    // with len 13 and size 5, at becomes 14 and the loop ends with success.
    while (at + 8 <= len) {
        const uint32_t fcc = GetLe32(b + at);
        const uint32_t size = GetLe32(b + at + 4);
        if (size > len - at - 8) return false;
        const int r = fn(fcc, b + at + 8, size);
        if (r < 0) return false;
        if (r == 0) return true;  // the rest of the list is not read
        at += 8 + size_t(Padded(size));
    }
    return true;
}

// The fields up to dwSampleSize take 48 bytes; a shorter chunk leaves the header all zero. The
// frame rectangle is optional and is read only from 56 bytes on.
void ReadStreamHeader(const uint8_t* b, uint32_t len, AVIStreamHeader* h)
{
    *h = AVIStreamHeader{};
    if (len < 48) return;
    h->fccType = GetLe32(b);
    h->fccHandler = GetLe32(b + 4);
    h->dwFlags = GetLe32(b + 8);
    h->wPriority = GetLe16(b + 12);
    h->wLanguage = GetLe16(b + 14);
    h->dwInitialFrames = GetLe32(b + 16);
    h->dwScale = GetLe32(b + 20);
    h->dwRate = GetLe32(b + 24);
    h->dwStart = GetLe32(b + 28);
    h->dwLength = GetLe32(b + 32);
    h->dwSuggestedBufferSize = GetLe32(b + 36);
    h->dwQuality = GetLe32(b + 40);
    h->dwSampleSize = GetLe32(b + 44);
    if (len >= 56)
        for (int i = 0; i < 4; ++i) h->rcFrame[i] = int16_t(GetLe16(b + 48 + 2 * i));
}

// one "strl" list: its stream header, then its format as the stream's type says
int ReadStreamList(AVIFileParset& p, const uint8_t* b, uint32_t len)
{
    AVIStreamHeader sh{};
    bool have_sh = false;
    const bool whole = EachChunk(b, len, [&](uint32_t fcc, const uint8_t* d, uint32_t size) {
        if (fcc == kStrh) {
            ReadStreamHeader(d, size, &sh);
            // A format is understood only through the stream header before it, so after a short
            // header the strf is skipped without failing the file.
            have_sh = size >= 48;
            return 1;
        }
        if (fcc == kStrf) {
            if (!have_sh) return 1;
            // The first video stream with a full 40-byte format wins; later ones change nothing.
            // The stream header is copied together with the format, so the two belong to the same
            // stream.
            if (sh.fccType == kVids && size >= 40 && !p.hasVideo) {
                BitmapInfo& bi = p.bitmapInfo;
                bi.biSize = GetLe32(d);
                bi.biWidth = int32_t(GetLe32(d + 4));
                bi.biHeight = int32_t(GetLe32(d + 8));
                bi.biPlanes = GetLe16(d + 12);
                bi.biBitCount = GetLe16(d + 14);
                bi.biCompression = GetLe32(d + 16);
                bi.biSizeImage = GetLe32(d + 20);
                bi.biXPelsPerMeter = int32_t(GetLe32(d + 24));
                bi.biYPelsPerMeter = int32_t(GetLe32(d + 28));
                bi.biClrUsed = GetLe32(d + 32);
                bi.biClrImportant = GetLe32(d + 36);
                p.aviVideoStreamHeader = sh;
                p.hasVideo = true;
            } else if (sh.fccType == kAuds && size >= 16 && !p.hasAudio) {
                WaveFormatEx& w = p.waveInfo;
                w.wFormatTag = GetLe16(d);
                w.nChannels = GetLe16(d + 2);
                w.nSamplesPerSec = GetLe32(d + 4);
                w.nAvgBytesPerSec = GetLe32(d + 8);
                w.nBlockAlign = GetLe16(d + 12);
                w.wBitsPerSample = GetLe16(d + 14);
                // The plain 16-byte format ends before cbSize, which then counts as 0.
                w.cbSize = size >= 18 ? GetLe16(d + 16) : 0;
                p.aviAudioStreamHeader = sh;
                p.hasAudio = true;
            }
            return 1;
        }
        if (fcc == kJunk || fcc == kVprp) return 1;
        return 0;  // any other chunk ends the stream list
    });
    return whole ? 0 : -1;
}

// the header list body (after "hdrl"); 0, or -1 malformed
int ReadHeaderList(AVIFileParset& p, const uint8_t* b, uint32_t len)
{
    const bool whole = EachChunk(b, len, [&](uint32_t fcc, const uint8_t* d, uint32_t size) {
        if (fcc == kAvih) {
            if (size < 40) return -1;
            AVIMainHeader& m = p.aviMainHeader;
            // The pointers stand in the order of the fields in the file: entry i is read from byte
            // 4 * i, so 10 fields need the 40 bytes checked above.
            uint32_t* f[] = {&m.dwMicroSecPerFrame, &m.dwMaxBytesPerSec, &m.dwPaddingGranularity, &m.dwFlags,
                             &m.dwTotalFrames,      &m.dwInitialFrames,  &m.dwStreams,            &m.dwSuggestedBufferSize,
                             &m.dwWidth,            &m.dwHeight};
            for (size_t i = 0; i < std::size(f); ++i) *f[i] = GetLe32(d + 4 * i);
            // Taken from the header flag, not from finding idx1: ReadFrame refuses to read without
            // the flag even when the maps are filled.
            p.hasIndex = (m.dwFlags & AVIF_HASINDEX) != 0;
            p.isValid = true;
            return 1;
        }
        if (fcc == kList) {
            // The size check comes first, as size - 4 below would otherwise wrap. A list of
            // another type makes the whole header malformed.
            if (size < 4 || GetLe32(d) != kStrl) return -1;
            return ReadStreamList(p, d + 4, size - 4) == 0 ? 1 : -1;
        }
        return 1;  // JUNK and the like
    });
    return whole ? 0 : -1;
}

// idx1 at `at` with `size` bytes claimed: entries past the file are dropped, so the maps
// never hold more than the file does
void ReadIndex(AVIFileParset& p, uint64_t at, uint32_t size)
{
    p.aviIndex.fcc = kIdx1;
    p.aviIndex.size = size;
    // The inner min keeps the subtraction from going below zero. Only whole 16-byte entries count:
    // 100 bytes of room give 6, and the last 4 bytes are left.
    const uint64_t room = std::min<uint64_t>(size, p.fileSize - std::min(p.fileSize, at));
    uint64_t n = room / 16;
    std::vector<uint8_t> block(kIndexBlock * 16);
    uint64_t dropped = 0;
    for (uint64_t i = 0; i < n;) {
        const size_t k = size_t(std::min<uint64_t>(kIndexBlock, n - i));
        // A failed read ends the index but keeps the entries already taken.
        if (!ReadAt(p, at + i * 16, block.data(), k * 16)) break;
        for (size_t j = 0; j < k; ++j) {
            const uint8_t* e = &block[j * 16];
            const AVIIndexEntry x{GetLe32(e), GetLe32(e + 4), GetLe32(e + 8), GetLe32(e + 12)};
            std::vector<AVIIndexEntry>* map =
                x.dwChunkId == kVideoChunk ? &p.aviIndex.videoMap : x.dwChunkId == kAudioChunk ? &p.aviIndex.audioMap : nullptr;
            if (!map) continue;
            // Offsets count from the "movi" code, so the movi list must come before idx1 in the
            // file. With that code at 2056 and an entry offset of 4, the chunk header is at 2060
            // and its data at 2068; the 8 is that header.
            const uint64_t end = uint64_t(p.moviOff) + x.dwOffset + 8 + x.dwSize;
            if (end > p.fileSize) {
                dropped++;
                continue;
            }
            map->push_back(x);
            // The largest chunk of both maps together, which is the buffer size a caller of either
            // getter needs.
            p.maxFrameSize = std::max(p.maxFrameSize, x.dwSize);
        }
        i += k;
    }
    if (dropped) TRACE_E("idx1: %llu entries point past the file, dropped", (unsigned long long)dropped);
}

int Parse(AVIFileParset& p)
{
    uint8_t h[12];
    if (!ReadAt(p, 0, h, 12) || GetLe32(h) != kRiff || GetLe32(h + 8) != kAvi) return AVI_PARSE_BAD;
    // Recorded only; the walk below goes by the real file size, so a wrong RIFF length does not
    // stop it.
    p.fLen = GetLe32(h + 4);
    uint64_t at = 12;
    // Each turn moves on by at least the 8 header bytes, so the walk ends. A chunk claiming more
    // than the file holds puts at past the end, and what was parsed until then is kept.
    while (at + 8 <= p.fileSize) {
        uint8_t c[12];
        if (!ReadAt(p, at, c, 8)) break;
        const uint32_t fcc = GetLe32(c);
        const uint32_t size = GetLe32(c + 4);
        const uint64_t body = at + 8;
        if (fcc == kList && size >= 4 && ReadAt(p, body, c + 8, 4)) {
            const uint32_t type = GetLe32(c + 8);
            if (type == kHdrl) {
                // Limits the allocation before it is made; size is at least 4 here, so size - 4
                // cannot wrap.
                if (size > AVI_HDRL_MAX || size > p.fileSize - body) return AVI_PARSE_BAD;
                std::vector<uint8_t> list(size - 4);
                if (!ReadAt(p, body + 4, list.data(), list.size())) return AVI_PARSE_BAD;
                if (ReadHeaderList(p, list.data(), uint32_t(list.size())) != 0) return AVI_PARSE_BAD;
            } else if (type == kMovi) {
                p.moviOff = uint32_t(std::min<uint64_t>(body, UINT32_MAX));
            }
        } else if (fcc == kIdx1) {
            ReadIndex(p, body, size);
        }
        // everything else (JUNK, INFO, the movi list itself) by its padded size
        at = body + Padded(size);
    }
    return AVI_PARSE_OK;
}

void Reset(AVIFileParset& p)
{
    if (p.aviFd) fclose(p.aviFd);
    p.aviFd = nullptr;
    p.isValid = p.hasVideo = p.hasAudio = p.hasIndex = false;
    p.fLen = 0;
    p.fileSize = 0;
    p.aviMainHeader = {};
    p.aviVideoStreamHeader = p.aviAudioStreamHeader = {};
    p.bitmapInfo = {};
    p.waveInfo = {};
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity
    // of a long file's index.
    std::vector<AVIIndexEntry>().swap(p.aviIndex.videoMap);
    std::vector<AVIIndexEntry>().swap(p.aviIndex.audioMap);
    p.aviIndex.fcc = p.aviIndex.size = 0;
    p.moviOff = 0;
    p.maxFrameSize = 0;
}

// The index must be below both the stream's stated length and the number of map entries. buf has
// no length argument and must hold maxFrameSize bytes. The result is the bytes read, 0 when
// refused and fewer than dwSize on a short read.
uint32_t ReadFrame(const std::vector<AVIIndexEntry>& map, uint32_t total, uint8_t* buf, uint32_t index)
{
    AVIFileParset& p = aviParset;
    if (!buf || !p.aviFd || !p.hasIndex || index >= total || index >= map.size()) return 0;
    const AVIIndexEntry& e = map[index];
    if (e.dwSize > p.maxFrameSize) return 0;
    if (fseeko(p.aviFd, off_t(uint64_t(p.moviOff) + e.dwOffset + 8), SEEK_SET) != 0) return 0;
    return uint32_t(fread(buf, 1, e.dwSize, p.aviFd));
}

}  // namespace

int parseAviFile(const char* path)
{
    AVIFileParset& p = aviParset;
    std::lock_guard<std::mutex> g(p.lock);
    // Done before the path is looked at, so even a null path closes the former file. After a
    // failed parse the record keeps what was read and the file stays open until the next reset.
    Reset(p);
    if (!path) return AVI_PARSE_NO_FILE;
    p.aviFd = fopen(UnitPath(path).c_str(), "rb");
    if (!p.aviFd) {
        TRACE_E("fopen %s: %s", path, strerror(errno));
        return AVI_PARSE_NO_FILE;
    }
    struct stat st {};
    // On Linux fopen can open a directory for reading, and only a regular file has an st_size that
    // the bounds checks can rely on.
    if (fstat(fileno(p.aviFd), &st) != 0 || !S_ISREG(st.st_mode)) {
        TRACE_E("%s: no regular file", path);
        return AVI_PARSE_BAD;
    }
    p.fileSize = uint64_t(st.st_size);
    int rc;
    try {
        rc = Parse(p);
    } catch (const std::bad_alloc&) {
        rc = AVI_PARSE_BAD;
    }
    if (rc != AVI_PARSE_OK) TRACE_E("%s: not an AVI file or a malformed header", path);
    return rc;
}

uint32_t getVideoFrame(uint8_t* buf, uint32_t index)
{
    std::lock_guard<std::mutex> g(aviParset.lock);
    return ReadFrame(aviParset.aviIndex.videoMap, aviParset.aviVideoStreamHeader.dwLength, buf, index);
}

// Gives samples per channel, not bytes: 16-bit stereo has 2 * 16 / 8 = 4 bytes per sample, so 4096
// bytes give 1024. Where the division comes to 0, as for 4-bit mono, the byte count is returned.
uint32_t getAudioFrame(uint8_t* buf, uint32_t index)
{
    std::lock_guard<std::mutex> g(aviParset.lock);
    const uint32_t bytes = ReadFrame(aviParset.aviIndex.audioMap, aviParset.aviAudioStreamHeader.dwLength, buf, index);
    const uint32_t per_sample = uint32_t(aviParset.waveInfo.nChannels) * aviParset.waveInfo.wBitsPerSample / 8;
    return per_sample ? bytes / per_sample : bytes;
}

// This is the length stated in the stream header, not the number of index entries: with 300 stated
// and 250 indexed, getVideoFrame gives 0 from index 250 on.
uint32_t getTotalVideoFrames(void)
{
    std::lock_guard<std::mutex> g(aviParset.lock);
    return aviParset.aviVideoStreamHeader.dwLength;
}

uint32_t getTotalAudioFrames(void)
{
    std::lock_guard<std::mutex> g(aviParset.lock);
    return aviParset.aviAudioStreamHeader.dwLength;
}

void CloseAviFile(void)
{
    std::lock_guard<std::mutex> g(aviParset.lock);
    Reset(aviParset);
}

// Handed out without the lock, so the caller must see to it that no parse or close runs while the
// reference is being read.
const AVIFileParset& AviParset(void) { return aviParset; }
