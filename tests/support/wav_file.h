// WAV files for the ring player's tests, written byte by byte as the RIFF layout has them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct WavSpec {
    uint16_t channels = 1;
    uint32_t rate = 8000;
    uint16_t fmt_extra = 0;  // bytes after the 16 of the format chunk
    // chunks before "data": {name, body}
    std::vector<std::pair<std::string, std::vector<uint8_t>>> chunks;
};

inline void WavPutLe(std::vector<uint8_t>* out, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) out->push_back(uint8_t(v >> (8 * i)));
}

inline void WavPutTag(std::vector<uint8_t>* out, const std::string& tag)
{
    for (int i = 0; i < 4; i++) out->push_back(i < int(tag.size()) ? uint8_t(tag[i]) : ' ');
}

// the whole file: RIFF head, format chunk, the extra chunks, "data" with data
inline std::vector<uint8_t> WavFile(const WavSpec& s, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> body;
    WavPutTag(&body, "WAVE");
    WavPutTag(&body, "fmt ");
    WavPutLe(&body, 16u + s.fmt_extra, 4);
    WavPutLe(&body, 1, 2);  // PCM
    WavPutLe(&body, s.channels, 2);
    WavPutLe(&body, s.rate, 4);
    WavPutLe(&body, s.rate * 2u * s.channels, 4);
    WavPutLe(&body, 2u * s.channels, 2);
    WavPutLe(&body, 16, 2);
    body.insert(body.end(), s.fmt_extra, 0);
    for (const auto& [name, chunk] : s.chunks) {
        WavPutTag(&body, name);
        WavPutLe(&body, uint32_t(chunk.size()), 4);
        body.insert(body.end(), chunk.begin(), chunk.end());
    }
    WavPutTag(&body, "data");
    WavPutLe(&body, uint32_t(data.size()), 4);
    body.insert(body.end(), data.begin(), data.end());
    std::vector<uint8_t> file;
    WavPutTag(&file, "RIFF");
    WavPutLe(&file, uint32_t(body.size()), 4);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// n bytes of samples that differ from one position to the next
inline std::vector<uint8_t> WavSampleBytes(size_t n, int seed = 1)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t((i * 7 + size_t(seed) * 31 + i / 256) & 0xFF);
    return b;
}

inline std::string WavText(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
