/*
 * Writes one camera snapshot to a fixed file and then shows that file, each step first stopping
 * whatever is playing.
 */
#include "tarvisk/memo_test.h"

#include <cstdio>

#include "app/video_service/jpegcodec.h"

int memo_test_record(void)
{
    API_jpegPlaybackStop();
    return API_JpegCaptureStart(MEMO_TEST_FOLDER, MEMO_TEST_FILE, nullptr);
}

int memo_test_playback(void)
{
    API_jpegPlaybackStop();
    char path[MEMO_TEST_PATH_LEN];
    snprintf(path, sizeof path, "%s/%s", MEMO_TEST_FOLDER, MEMO_TEST_FILE);
    return API_JpegPlaybackStart(path);
}
