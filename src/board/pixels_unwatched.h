// Pixel loops of the PC stand-ins that the thread sanitizer is told not to watch pixel by
// pixel: each is over a picture its thread owns, or one scanned as a display controller would
// (a pixel caught mid-write shows in one picture only). Watching every pixel made a frame cost
// more than its encoding.
#pragma once

#define PIXELS_UNWATCHED __attribute__((noinline, no_sanitize("thread")))
