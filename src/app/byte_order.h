// Byte order on wires and in files: every multi-byte field is written and read byte by byte.
#pragma once

#include <cstdint>

inline void PutLe16(uint8_t* b, uint16_t v)
{
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
}

// The value's own layout in memory plays no part: 0x12345678 is stored as 78 56 34 12 on any CPU,
// and b needs no alignment.
inline void PutLe32(uint8_t* b, uint32_t v)
{
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v >> 16);
    b[3] = uint8_t(v >> 24);
}

inline void PutBe16(uint8_t* b, uint16_t v)
{
    b[0] = uint8_t(v >> 8);
    b[1] = uint8_t(v);
}

inline void PutBe32(uint8_t* b, uint32_t v)
{
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
}

inline uint16_t GetLe16(const uint8_t* b) { return uint16_t(b[0] | b[1] << 8); }

inline uint32_t GetLe32(const uint8_t* b)
{
    // Each byte is widened to unsigned 32 bits before its shift; as a promoted int, a byte of 0x80
    // or more shifted by 24 would reach the sign bit.
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

inline uint16_t GetBe16(const uint8_t* b) { return uint16_t(b[0] << 8 | b[1]); }

inline uint32_t GetBe32(const uint8_t* b)
{
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}
