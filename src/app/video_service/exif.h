// The EXIF block of a memo photo: 132 bytes written 6 bytes into the coded picture (behind
// the engine's SOI and marker), little-endian ("II"), with the date and time in IFD0 and the
// Exif IFD and the thumbnail's place in IFD1. Offsets from the block's start:
//     0 "Exif" 0 0         6 "II" 42, IFD0 at 8 (TIFF offsets count from byte 6)
//    14 IFD0: DateTime (ASCII 20 at 38), Exif IFD pointer 58, next IFD 96
//    44 the date "yyyy:mm:dd hh:mm:ss" and a zero byte
//    64 Exif IFD: DateTimeOriginal (ASCII 20 at 76), next 0     82 the date again
//   102 IFD1: JPEGInterchangeFormat, JPEGInterchangeFormatLength, next 0
#pragma once

#include <cstdint>
#include <ctime>

constexpr uint32_t EXIF_BLOCK_LEN = 132;
// where the block starts in the coded picture, and where the TIFF header starts there
constexpr uint32_t EXIF_BLOCK_AT = 6;
constexpr uint32_t EXIF_TIFF_AT = EXIF_BLOCK_AT + 6;

// the byte order of Put16u and Put32u: 1 big-endian ("MM"), 0 little-endian ("II")
void Exif_SetMotorolaOrder(int motorola);
int Exif_MotorolaOrder(void);
// writes a 16- or 32-bit value in the current byte order
void Put16u(void* short_ptr, int value);
void Put32u(void* long_ptr, uint32_t value);

// writes the block at dst (EXIF_BLOCK_LEN bytes) with the local time of now; the thumbnail's
// TIFF offset and length go into IFD1; the block's length
uint32_t create_simple_EXIF(uint8_t* dst, uint32_t thumb_offset, uint32_t thumb_len);

// the clock the date is read from (null: the real one)
void Exif_SetClockForTest(time_t (*now)(void));
