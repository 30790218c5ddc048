// A stand-in ONVIF camera for one network namespace (the one of the thread that starts it).
// It answers WS-Discovery 2005/04 Probes on UDP 3702 (group 239.255.255.250 and unicast) with
// a ProbeMatches datagram, and SOAP 1.2 over HTTP on its port: device GetServices and
// GetCapabilities on /onvif/device_service, media GetProfiles and GetStreamUri on
// /onvif/media_service (version 1) and /onvif/media2_service (Media2). A call that reaches a
// service of the other media version gets a fault, as a real camera answers it.
//
// Every SOAP call must carry a WS-Security UsernameToken whose digest is
// Base64(SHA-1(nonce + created + password)) for the camera's login; a wrong or missing one is
// refused with a NotAuthorized fault. Every request is recorded (never the password).
//
// Its XML is written from templates and read by plain text search: it shares no code with the
// unit's gSOAP client, so each side judges the other.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ip_camera/rtsp_stream.h"

namespace ip_camera {

enum class Op { Probe, GetServices, GetCapabilities, GetProfiles1, GetStreamUri1, GetProfiles2, GetStreamUri2, Other };
const char* OpName(Op op);

enum class Reply {
    Answer,  // the normal answer
    Fault,   // a SOAP fault
    Silent,  // no answer at all
};

// which media services GetServices lists, in this order after the device service
enum class Services {
    Both,        // ver20, then ver10
    Ver10First,  // ver10, then ver20
    Media2Only,
    Media1Only,
    None,        // no Service element at all
};

// what the ProbeMatches carries
enum class ProbeShape {
    Full,
    NoProbeMatch,  // an empty ProbeMatches
    NoScopes,
    NoItem,        // Scopes without text
    Empty,         // a Body with another element than ProbeMatches
};

struct Profile {
    std::string token;
    int width = 0;  // 0: the encoder configuration carries no resolution
    int height = 0;
    std::string uri;  // the stream URI ("" = rtsp://<ip>:554/Streaming/Channels/<n>?proto=rtp&profile=<token>)
};

struct CameraConfig {
    std::string ip;           // this namespace's address (XAddrs, service addresses)
    int http_port = 80;
    std::string name = "Camera";  // the name scope's text as sent (may hold %xx escapes)
    std::string scopes_tail = " onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/location/country/any";
    std::string scopes;       // the whole Scopes text instead ("" = name scope + tail)
    std::string xaddrs;       // "" = "http://<ip>[:port]/onvif/device_service"
    Services services = Services::Both;
    ProbeShape probe_shape = ProbeShape::Full;
    std::vector<Profile> profiles = {{"prof0", 1920, 1080, ""}, {"prof1", 640, 360, ""}};
    std::string user = "admin";
    std::string password = "admin";
    // the RTSP stream that the default stream URIs name: one mount a profile, at its size
    // (640 x 480 for a profile without one), served on port 554 of this namespace
    struct Stream {
        bool on = false;
        int fps = 25;
        int gop = 25;
        bool in_band_sps = true;  // false: parameter sets only in the SDP
        bool aud = true;          // access-unit delimiters
        bool auth = false;        // basic auth with the camera's login
    } stream;
};

struct Request {
    Op op = Op::Other;
    std::string path;        // HTTP path ("" for a Probe)
    std::string user;        // UsernameToken name ("" none)
    bool digest_ok = false;  // the digest matched the camera's login
    std::string message_id;  // WS-Addressing MessageID
    std::string to, action;  // WS-Addressing To and Action
    std::string token;       // ProfileToken asked for
    std::string protocol;    // Media2 GetStreamUri protocol
    std::string body;        // the request as it came
};

class IpCamera {
public:
    explicit IpCamera(CameraConfig cfg);
    ~IpCamera();
    IpCamera(const IpCamera&) = delete;
    IpCamera& operator=(const IpCamera&) = delete;

    // binds UDP 3702 and the HTTP port in the calling thread's namespace and starts serving;
    // 0, or -1 (a socket could not be made)
    int Start();
    void Stop();

    // -- what the camera says (any thread, takes effect for the next request)
    void SetReply(Op op, Reply r);
    void SetName(const std::string& name);
    void SetConfig(const CameraConfig& cfg);
    CameraConfig Config() const;
    // the URL the camera's XAddrs names by default
    std::string DeviceUrl() const;
    // the stream URI GetStreamUri gives for profile i by default (no login in it)
    std::string StreamUri(size_t i) const;
    // the RTSP stream (when cfg.stream.on)
    const RtspStream& Stream() const { return rtsp_; }

    // -- what it was asked
    std::vector<Request> Requests() const;
    int Count(Op op) const;
    // waits until at least n requests of op came; false after ms
    bool WaitCount(Op op, int n, int ms) const;
    void ClearRequests();

    // the ProbeMatches datagram the camera sends now, answering the MessageID relates_to
    std::string ProbeMatchesXml(const std::string& relates_to) const;
    // a SOAP 1.2 fault datagram
    static std::string FaultXml(const char* text);

private:
    void UdpLoop();
    void HttpLoop();
    void ServeConnection(int fd);
    void Record(const Request& r);
    Reply ReplyOf(Op op) const;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    CameraConfig cfg_;
    std::map<Op, Reply> replies_;
    std::vector<Request> requests_;
    int udp_ = -1, http_ = -1;
    int wake_[2] = {-1, -1};
    std::thread udp_thread_, http_thread_;
    unsigned seq_ = 0;
    RtspStream rtsp_;
};

// the digest a UsernameToken carries: Base64(SHA-1(nonce bytes + created + password))
std::string PasswordDigest(const std::string& nonce_bytes, const std::string& created, const std::string& password);

}  // namespace ip_camera
