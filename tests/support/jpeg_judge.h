// libjpeg-turbo and libswscale as judges of the unit's pictures, and makers of test pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct JudgedJpeg {
    bool ok = false;          // decoded without an error or a warning
    int w = 0, h = 0;
    int luma_h = 0, luma_v = 0;  // sampling factors of the first component
    bool progressive = false;
    std::vector<uint8_t> px;  // w x h x 3: Y Cb Cr (ycc) or R G B
};

// decodes a whole JPEG stream; ycc: the decoder's Y Cb Cr samples rather than RGB
JudgedJpeg Judge_DecodeJpeg(const uint8_t* data, size_t len, bool ycc = false);
JudgedJpeg Judge_DecodeJpegFile(const std::string& host_path, bool ycc = false);

// a JPEG of an RGB picture (w x h x 3)
std::vector<uint8_t> Judge_EncodeJpeg(const uint8_t* rgb, int w, int h, bool progressive = false, int quality = 90);

// an RGB picture scaled by libswscale (bicubic) and cut to RGB565, as a screen holds it
std::vector<uint16_t> Judge_ScaleTo565(const JudgedJpeg& pic, int w, int h);

// RGB565 pixels spread to 8 bits a channel, R G B
std::vector<uint8_t> Judge_565ToRgb(const uint16_t* px, size_t n);

// PSNR of two byte runs of equal length (99 when equal)
double Judge_Psnr(const uint8_t* a, const uint8_t* b, size_t n);

// one channel (0, 1, 2) of a three-channel picture
std::vector<uint8_t> Judge_Channel(const std::vector<uint8_t>& px, int channel);

// a smooth RGB test picture of bars and gradients with a bright square at (sx, sy)
std::vector<uint8_t> Judge_TestPicture(int w, int h, int sx = 0, int sy = 0);
