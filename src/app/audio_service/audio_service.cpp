/*
 * Carries talk audio between PCM samples and datagrams. To send, a running head is packed, the
 * samples are encoded behind it, and the result goes out by UDP. To play, the payload behind the
 * head is decoded and written to the device once it has room. The running head belongs to the
 * caller and must be set by InitialAudioPackHead before the first send.
 */
#include "app/audio_service/audio_service.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "app/audio_service/alsa.h"
#include "app/audio_service/g711core.h"
#include "app/trace.h"

namespace {

// a playback device that has no room within this time is stalled: the datagram is dropped
// rather than blocking the thread that must also watch its stop state
constexpr int kPlayRoomWaitMs = 100;

}  // namespace

void InitialAudioPackHead(AUDIO_HEAD* head)
{
    if (!head) return;
    *head = AUDIO_HEAD{};
    memcpy(head->magic, kMediaMagic, MEDIA_MAGIC_LEN);
    head->head.DataType = MEDIA_TYPE_AUDIO;
    head->head.FrameNo = 1;
}

int AudioDatagram_Build(AUDIO_HEAD* head, const int16_t* samples, uint8_t* out, size_t room)
{
    if (!head || !samples || !out || room < AUDIO_DATAGRAM_LEN) return -1;
    AVPackHead& h = head->head;
    h.DataType = MEDIA_TYPE_AUDIO;
    h.Timestamp = 0;
    h.Framelen = AUDIO_FRAME_SAMPLES;
    h.TotalPackage = 1;
    h.CurrPackage = 1;
    // Mu-law takes one byte a sample, so 64 samples are 64 payload bytes and a frame fits in one
    // package.
    h.Datalen = AUDIO_FRAME_SAMPLES;
    h.PackLen = FRAGMENT_PACK_LEN;
    MediaHead_Pack(h, out, room);
    // Advanced after packing, so the datagram carries the earlier number: 5 goes out and 6 is
    // kept; 0xFFFE goes out and 1 is kept.
    h.FrameNo = (h.FrameNo >= AUDIO_FRAME_NO_LAST || h.FrameNo == 0) ? 1 : uint16_t(h.FrameNo + 1);
    G711Encoder2(samples, out + MEDIA_HEAD_LEN, AUDIO_FRAME_SAMPLES, 1);
    return int(AUDIO_DATAGRAM_LEN);
}

int SendAudioData(AUDIO_HEAD* head, int sd, const struct sockaddr_in* to, const int16_t* samples)
{
    uint8_t buf[AUDIO_DATAGRAM_LEN];
    if (AudioDatagram_Build(head, samples, buf, sizeof buf) < 0 || !to) return -1;
    // The frame number has already moved on, so a failed send leaves a gap in the numbering and
    // not a repeat.
    ssize_t n = sendto(sd, buf, sizeof buf, MSG_NOSIGNAL, reinterpret_cast<const struct sockaddr*>(to), sizeof *to);
    if (n < 0) TRACE_PRINT("can not send data from socket! errno:%d,means:%s\n", errno, strerror(errno));
    TRACE_DEBUG_PRINT("s%d\n", int(AUDIO_DATAGRAM_LEN));
    return n < 0 ? -1 : int(n);
}

int ReceiveAudioData(snd_pcm_t* handle, const uint8_t* data, int len)
{
    TRACE_DEBUG_PRINT("r%d\n", len);
    int16_t samples[AUDIO_FRAME_SAMPLES] = {};
    if (!data || len <= int(MEDIA_HEAD_LEN)) return 0;
    // the head is not examined; longer payloads are cut at one frame
    int n = len - int(MEDIA_HEAD_LEN);
    if (n > AUDIO_FRAME_SAMPLES) n = AUDIO_FRAME_SAMPLES;
    G711Decoder2(samples, data + MEDIA_HEAD_LEN, n, 1);
    // Only a timeout drops the datagram. A negative result goes on to alsa_write, where the stream
    // error is dealt with or returned.
    if (alsa_wait(handle, kPlayRoomWaitMs) == 0) return 0;
    return alsa_write(handle, samples, n);
}
