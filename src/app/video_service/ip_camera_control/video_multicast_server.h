// The video server of this unit's camera: who is sent the stream, and how. Here so far: the
// RTP video mode that the media-transfer server switches and the encoder reads at its start.
#pragma once

// 1 while RTP video mode is on (the encoder then codes its reduced profile), else 0
int JudgeIsRtpVideo(void);
// switches RTP video mode (the media-transfer server's start and stop of the RTP video; tests)
void VideoMulticastServer_SetRtpVideo(int on);
