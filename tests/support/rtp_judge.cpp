/*
 * Writes an SDP file, runs ffmpeg on it from a thread and reads the results out of the framemd5
 * text. That thread fills rc_ and output_ without a lock. Finish joins it, so Decoded and
 * Dimensions have to come after Finish.
 */
#include "support/rtp_judge.h"

#include <fstream>
#include <sstream>

#include "support/wait_until.h"

bool RtpJudge::Start(const std::string& sdp_path, const std::string& origin, const std::string& connection,
                     int port)
{
    {
        // The block closes the file, so its text is written out before ffmpeg opens it.
        std::ofstream out(sdp_path);
        out << "v=0\no=- 0 0 IN IP4 " << origin << "\ns=camera\nc=IN IP4 " << connection << "\nt=0 0\nm=video "
            << port << " RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n";
    }
    run_ = std::thread([this, sdp_path] {
        rc_ = lan_.Exec(host_, {"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-protocol_whitelist",
                                "file,udp,rtp", "-listen_timeout", "5", "-i", sdp_path, "-f", "framemd5", "-"},
                        &output_);
    });
    return WaitUntil(
        [&] {
            std::string ss;
            // -H drops the header line, so output appears only once a UDP socket holds the port.
            lan_.Exec(host_, {"ss", "-Hlun", "sport = :" + std::to_string(port)}, &ss);
            return !ss.empty();
        },
        20000);
}

int RtpJudge::Finish()
{
    if (run_.joinable()) run_.join();
    return rc_;
}

int RtpJudge::Decoded() const
{
    int n = 0;
    std::istringstream lines(output_);
    for (std::string line; std::getline(lines, line);) n += !line.empty() && line[0] != '#';
    return n;
}

std::string RtpJudge::Dimensions() const
{
    const std::string head = "#dimensions 0: ";
    const size_t at = output_.find(head);
    if (at == std::string::npos) return "";
    // "#dimensions 0: 640x480" gives "640x480"; without a newline the rest of the text is taken.
    return output_.substr(at + head.size(), output_.find('\n', at) - at - head.size());
}
