// Pixel loops of the PC stand-ins that the thread sanitizer is told not to watch pixel by
// pixel: each is over a picture its thread owns, or one scanned as a display controller would
// (a pixel caught mid-write shows in one picture only). Watching every pixel made a frame cost
// more than its encoding.
#pragma once

#define PIXELS_UNWATCHED __attribute__((noinline, no_sanitize("thread")))

// Pixel loops that a coverage-guided fuzzer is not told about branch by branch: the same
// branch taken for every pixel of a screen tells it nothing, and tracing it cost most of a
// fuzz run of the menu pages (clang builds the fuzzers; for gcc the mark is empty).
#if defined(__clang__)
#define PIXELS_UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define PIXELS_UNTRACED
#endif
