// ffmpeg as the judge of an RTP H.264 stream (payload type 96) that an SDP file describes: it
// runs in a host of a NetLan and prints a checksum line for each picture it decodes. ffmpeg
// gives up when no packet comes within its wait (5 s) and ends by itself as long after the
// last one: start the judge once the sender's camera runs, since a camera start on a loaded
// machine can take longer than that wait, and have the sender ask for a key frame then.
#pragma once

#include <string>
#include <thread>

#include "support/netns.h"

class RtpJudge {
public:
    RtpJudge(const NetLan& lan, int host) : lan_(lan), host_(host) {}
    ~RtpJudge() { Finish(); }
    RtpJudge(const RtpJudge&) = delete;
    RtpJudge& operator=(const RtpJudge&) = delete;

    // writes the SDP file (the origin's address, the connection address as the c= line gives
    // it, e.g. "224.0.2.1/1", and the port), starts ffmpeg on it and waits for ffmpeg to bind
    // the port; false when it did not
    bool Start(const std::string& sdp_path, const std::string& origin, const std::string& connection, int port);
    // waits for ffmpeg to end by itself after the stream: its exit status
    int Finish();
    // after Finish: the pictures decoded, the size line of the first stream ("" when none),
    // and all that ffmpeg printed
    int Decoded() const;
    std::string Dimensions() const;
    const std::string& Output() const { return output_; }

private:
    const NetLan& lan_;
    int host_;
    std::thread run_;
    int rc_ = -1;
    std::string output_;
};
