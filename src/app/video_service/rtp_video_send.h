// The camera stream as RTP: H.264 coded frames cut into single NAL unit and FU-A packets
// (payload type 96, 90 kHz clock) on oRTP sessions, towards the media proxy (WAN), a
// multicast group (LAN) and a list of unicast subscribers. Each sender has a pacing thread
// for frames handed in without a timestamp.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int RTP_H264_PAYLOAD_TYPE = 96;
constexpr size_t RTP_MAX_PAYLOAD = 1440;       // fits an Ethernet frame with IP, UDP and RTP heads
constexpr size_t RTP_FU_FIRST_DATA = 1437;     // bytes behind the NAL head in the first fragment
constexpr size_t RTP_FU_DATA = 1438;           // bytes in every further fragment
constexpr uint32_t RTP_CLOCK_PER_MS = 90;      // 90 kHz video clock
constexpr int RTP_PACE_TICK_MS = 20;
constexpr uint32_t RTP_PACE_TICK_TS = RTP_PACE_TICK_MS * RTP_CLOCK_PER_MS;  // 1800
constexpr size_t RTP_ADDR_LEN = 20;            // dotted IPv4 text, terminating zero included
constexpr int RTP_NAL_MAX = 3;                 // SPS, PPS, slice

// ---- the three senders ----

// starts the media-proxy sender towards address:port and sets its send flag; 0, or -1 when
// it runs already or cannot start (address not a dotted IPv4 text, session refused)
int start_video_rtp_sender_wan(const char* address, int port);
// the same for the multicast sender
int start_video_rtp_sender_lan(const char* address, int port);
// stops the sender, its pacing thread and its session; 0, or -1 when it was not started
int stop_video_rtp_sender_wan(void);
int stop_video_rtp_sender_lan(void);
// set or clear the send flag only; always 0
int rtp_sender_start_pkt_send_wan(void);
int rtp_sender_start_pkt_send_lan(void);
int rtp_sender_pause_pkt_send_wan(void);
int rtp_sender_pause_pkt_send_lan(void);

// sends a coded frame (Annex-B, four-byte start codes): a non-zero timestamp (ms) goes out at
// once with RTP timestamp ms x 90, zero queues it for the pacing thread; 0, or -1 when the
// sender is stopped or paused (the frame is dropped)
int rtp_sender_send_with_ts_wan(const uint8_t* frame, int len, uint32_t ts_ms);
int rtp_sender_send_with_ts_lan(const uint8_t* frame, int len, uint32_t ts_ms);

// ---- unicast subscribers ----

// empties the list (stopping any sender still in it); always 0
int rtp_sender_unicast_list_init(void);
// adds and starts a sender unless one for the same address text is listed (the port is not
// compared); 0, or -1 when no memory or the sender cannot start
int rtp_sender_unicast_subscribe(const char* address, int port);
// stops and removes every unicast sender; always 0
int rtp_sender_unicast_list_clear(void);
// hands the frame to every unicast sender; how many of them took it
int rtp_sender_send_with_ts_uni(const uint8_t* frame, int len, uint32_t ts_ms);
// senders in the list
int rtp_sender_unicast_count(void);
// 1 when a sender for this address text is listed, else 0
int rtp_sender_unicast_listed(const char* address);

// ---- splitting and packetising (no session needed) ----

struct RtpNalUnit {
    const uint8_t* data;  // from the NAL head byte on, no start code
    size_t len;
};

struct RtpNalList {
    RtpNalUnit unit[RTP_NAL_MAX];
    int count;
    bool parameter_sets;  // the frame began with something other than a slice (key frame path)
};

// the NAL units of one frame in sending order: the whole frame behind the first start code when
// it begins with a slice (type 1 or 5), else the SPS, PPS and first slice that were found; the
// number of units (0 when nothing can be sent)
int rfc3984_split(const uint8_t* frame, size_t len, RtpNalList* out);

// writes the FU indicator and FU header of a fragment of the NAL unit with this head byte
void prepend_fu_indicator_and_header(uint8_t nal_head, bool start, bool end, uint8_t out[2]);

// one packet's payload: a two-byte FU prefix (prefix_len 0 or 2) and data behind it
struct RtpPayload {
    uint8_t prefix[2];
    size_t prefix_len;
    const uint8_t* data;
    size_t len;
    bool marker;
};
using RtpPayloadSink = void (*)(void* ctx, const RtpPayload& p);

// cuts the units into packet payloads of at most 1440 bytes, marker on the frame's last
// packet; the number of packets
int rfc3984_packetize(const RtpNalList& nals, RtpPayloadSink sink, void* ctx);

// stops every sender and empties the list (tests start from a clean module with it)
void RtpVideoSend_ResetForTest(void);
