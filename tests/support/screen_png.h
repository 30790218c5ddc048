// Reads the unit's screen picture (<root>/tmp/screen.png) with libpng.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// RGB bytes of the picture; false when it cannot be read
inline bool ScreenPng_Read(const std::string& path, std::vector<uint8_t>* rgb, int* w = nullptr, int* h = nullptr)
{
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
    img.format = PNG_FORMAT_RGB;
    rgb->resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, rgb->data(), 0, nullptr)) {
        png_image_free(&img);
        return false;
    }
    if (w) *w = int(img.width);
    if (h) *h = int(img.height);
    return true;
}

// the luma of RGB pixels (BT.601, studio range as the camera's picture uses it)
inline std::vector<uint8_t> ScreenPng_Luma(const std::vector<uint8_t>& rgb)
{
    std::vector<uint8_t> y(rgb.size() / 3);
    for (size_t i = 0; i < y.size(); ++i) {
        const double v = 16 + (65.481 * rgb[3 * i] + 128.553 * rgb[3 * i + 1] + 24.966 * rgb[3 * i + 2]) / 255.0;
        y[i] = uint8_t(v > 255 ? 255 : v);
    }
    return y;
}
