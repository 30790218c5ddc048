// The test program's JPEG loop: a snapshot of the camera written as test.jpg, then that
// file shown on the screen.
#pragma once

constexpr const char* MEMO_TEST_FOLDER = "/tmp/core_test";
constexpr const char* MEMO_TEST_FILE = "test.jpg";
constexpr int MEMO_TEST_PATH_LEN = 100;

// stops any JPEG playback, then arms one snapshot of the next camera frame as test.jpg in the
// test folder (made when missing); API_JpegCaptureStart's result: 0 armed, -1 not
int memo_test_record(void);

// stops whatever the JPEG codec does (an armed snapshot without its frame is dropped), then
// shows test.jpg, or the decoder's fallback picture while there is none;
// API_JpegPlaybackStart's result
int memo_test_playback(void);
