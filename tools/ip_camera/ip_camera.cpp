/*
 * Plays an ONVIF camera with two threads, one answering discovery datagrams on UDP and one
 * answering SOAP calls over HTTP. A request is read by plain text search, stored by Record, then
 * answered as the configured Reply and CameraConfig say. The mutex mu_ guards the configuration,
 * replies and request list, so a test thread can change or wait on them while the camera serves.
 * Start opens the sockets and a wake pipe before it spawns the threads; Stop writes to that pipe,
 * joins the threads and only then closes the descriptors.
 */
#include "ip_camera/ip_camera.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace ip_camera {

namespace {

constexpr int kDiscoveryPort = 3702;
const char kGroup[] = "239.255.255.250";
// These namespaces decide which operation a request is and are also printed in the GetServices
// answer, so they must stay equal to the tds, trt and tr2 declarations in kEnvelopeHead.
const char kNsDevice[] = "http://www.onvif.org/ver10/device/wsdl";
const char kNsMedia1[] = "http://www.onvif.org/ver10/media/wsdl";
const char kNsMedia2[] = "http://www.onvif.org/ver20/media/wsdl";

// Declares each prefix the templates below use, including those inside fault codes such as
// ter:NoProfile, so a new prefix in a template needs a declaration here. The Envelope element is
// left open, and whoever appends to this must close it.
const char kEnvelopeHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
    " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
    " xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\""
    " xmlns:tt=\"http://www.onvif.org/ver10/schema\""
    " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
    " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
    " xmlns:tr2=\"http://www.onvif.org/ver20/media/wsdl\""
    " xmlns:ter=\"http://www.onvif.org/ver10/error\">";

// The apostrophe is left as it is, which is enough because the templates put attribute values in
// double quotes.
std::string XmlEscape(const std::string& s)
{
    std::string o;
    for (char c : s) {
        switch (c) {
            case '&': o += "&amp;"; break;
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '"': o += "&quot;"; break;
            default: o += c;
        }
    }
    return o;
}

// Works in a single pass, so text that was escaped twice loses one level only: "&amp;lt;" becomes
// "&lt;" and not "<". An entity outside the table, such as a numeric one, is kept as written.
std::string XmlUnescape(const std::string& s)
{
    std::string o;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '&') {
            o += s[i];
            continue;
        }
        static const struct { const char* ent; char c; } kEnt[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        bool done = false;
        for (const auto& e : kEnt) {
            if (s.compare(i, strlen(e.ent), e.ent) == 0) {
                o += e.c;
                // One less than the entity's length, because the loop's own i++ steps over the
                // last character.
                i += strlen(e.ent) - 1;
                done = true;
                break;
            }
        }
        if (!done) o += '&';
    }
    return o;
}

// the start of the first element whose local name is local (any prefix), or npos; *name_end
// gets the index after its name
size_t FindElement(const std::string& xml, const std::string& local, size_t from, size_t* name_end)
{
    // Closing tags, processing instructions, comments and declarations are passed over. The whole
    // local name is compared, so for "<wsa:To>" the name "wsa:To" is cut to "To", and a search for
    // "To" does not stop at "<x:Token>".
    for (size_t i = xml.find('<', from); i != std::string::npos; i = xml.find('<', i + 1)) {
        size_t j = i + 1;
        if (j < xml.size() && (xml[j] == '/' || xml[j] == '?' || xml[j] == '!')) continue;
        size_t e = j;
        while (e < xml.size() && !strchr(" \t\r\n/>", xml[e])) e++;
        std::string q = xml.substr(j, e - j);
        size_t colon = q.find(':');
        std::string l = colon == std::string::npos ? q : q.substr(colon + 1);
        if (l == local) {
            if (name_end) *name_end = e;
            return i;
        }
    }
    return std::string::npos;
}

// the text of the first element of that local name ("" when absent or empty)
std::string ElementText(const std::string& xml, const std::string& local, bool* found = nullptr)
{
    size_t ne = 0;
    size_t at = FindElement(xml, local, 0, &ne);
    // Reports only that a start tag exists, which lets a caller tell an empty element from an
    // absent one.
    if (found) *found = at != std::string::npos;
    if (at == std::string::npos) return "";
    // The search starts after the name, so attributes such as a Type on Password are skipped. A
    // self-closing element has no text and gives "".
    size_t gt = xml.find('>', ne);
    if (gt == std::string::npos || xml[gt - 1] == '/') return "";
    // The text ends at the first closing tag of whatever name, so this suits elements that hold
    // text and no children. Surrounding white space is kept.
    size_t end = xml.find("</", gt);
    if (end == std::string::npos) return "";
    return XmlUnescape(xml.substr(gt + 1, end - gt - 1));
}

// the local name and namespace of the first element inside the Body
void BodyOperation(const std::string& xml, std::string* local, std::string* ns)
{
    // Both results are cleared first, so a caller sees empty strings when there is no Body or the
    // Body is empty.
    local->clear();
    ns->clear();
    size_t ne = 0;
    size_t body = FindElement(xml, "Body", 0, &ne);
    if (body == std::string::npos) return;
    size_t i = xml.find('<', ne);
    while (i != std::string::npos && i + 1 < xml.size() && (xml[i + 1] == '!' || xml[i + 1] == '?'))
        i = xml.find('<', i + 1);
    if (i == std::string::npos || xml[i + 1] == '/') return;
    size_t e = i + 1;
    while (e < xml.size() && !strchr(" \t\r\n/>", xml[e])) e++;
    std::string q = xml.substr(i + 1, e - i - 1);
    size_t colon = q.find(':');
    std::string prefix = colon == std::string::npos ? "" : q.substr(0, colon);
    *local = colon == std::string::npos ? q : q.substr(colon + 1);
    // For "<tds:GetServices>" the prefix is "tds" and the text searched for is xmlns:tds=" with
    // its opening quote. The search covers the whole message, so the declaration may sit on the
    // Envelope or on the operation itself. Without one, local is set and ns stays empty, and the
    // call then counts as Op::Other.
    std::string decl = prefix.empty() ? "xmlns=\"" : "xmlns:" + prefix + "=\"";
    size_t d = xml.find(decl);
    if (d == std::string::npos) return;
    d += decl.size();
    size_t q2 = xml.find('"', d);
    if (q2 != std::string::npos) *ns = xml.substr(d, q2 - d);
}

std::string Base64(const unsigned char* p, size_t n)
{
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. A 20 byte SHA-1 digest needs 4 * 7 + 1 = 29 bytes, and the resize
    // below drops the NUL to leave 28.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), p, int(n));
    out.resize(size_t(len));
    return out;
}

// Gives "" for empty or malformed input, which the login check in ServeConnection treats as a
// failed login.
std::string Unbase64(const std::string& s)
{
    if (s.empty() || s.size() % 4) return "";
    std::string out(s.size() / 4 * 3 + 1, '\0');
    int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                              reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
    if (len < 0) return "";
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "YQ=="
    // decodes to 3 bytes, has 2 padding signs and leaves the 1 byte "a". The length check above
    // guarantees the two characters looked at exist.
    size_t pad = 0;
    if (s[s.size() - 1] == '=') pad++;
    if (s[s.size() - 2] == '=') pad++;
    out.resize(size_t(len) - pad);
    return out;
}

// The three strings go into the XML unescaped, so they must already be valid there, and the
// prefixes in code and subcode must be declared in kEnvelopeHead.
std::string Fault(const char* code, const char* subcode, const char* text)
{
    return std::string(kEnvelopeHead) + "<env:Body><env:Fault><env:Code><env:Value>" + code +
           "</env:Value><env:Subcode><env:Value>" + subcode + "</env:Value></env:Subcode></env:Code>" +
           "<env:Reason><env:Text xml:lang=\"en\">" + text + "</env:Text></env:Reason></env:Fault></env:Body></env:Envelope>";
}

// body must be finished XML; values from the configuration have to go through XmlEscape before
// they get here.
std::string Envelope(const std::string& body)
{
    return std::string(kEnvelopeHead) + "<env:Body>" + body + "</env:Body></env:Envelope>";
}

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a peer that has hung up into an error return; without it SIGPIPE would end the process.
bool SendAll(int fd, const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

}  // namespace

const char* OpName(Op op)
{
    // There is no default case, so a compiler that warns about switches over enums points here
    // when an Op is added.
    switch (op) {
        case Op::Probe: return "Probe";
        case Op::GetServices: return "GetServices";
        case Op::GetCapabilities: return "GetCapabilities";
        case Op::GetProfiles1: return "GetProfiles(media)";
        case Op::GetStreamUri1: return "GetStreamUri(media)";
        case Op::GetProfiles2: return "GetProfiles(media2)";
        case Op::GetStreamUri2: return "GetStreamUri(media2)";
        case Op::Other: break;
    }
    return "other";
}

// The nonce must be the decoded bytes and not its Base64 text. Lengths are passed explicitly, so
// zero bytes inside the nonce are hashed too.
std::string PasswordDigest(const std::string& nonce_bytes, const std::string& created, const std::string& password)
{
    std::string all = nonce_bytes + created + password;
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(all.data()), all.size(), md);
    return Base64(md, sizeof md);
}

IpCamera::IpCamera(CameraConfig cfg) : cfg_(std::move(cfg)) {}

IpCamera::~IpCamera()
{
    Stop();
}

int IpCamera::Start()
{
    // An open UDP socket marks a running camera, so a second Start fails and leaves the first one
    // serving. Stop resets it to -1, after which Start may be called again.
    if (udp_ >= 0) return -1;
    if (pipe(wake_) != 0) return -1;
    // On Linux a socket keeps the network namespace of the thread that made it, so both are
    // created here and not in the serving threads.
    udp_ = socket(AF_INET, SOCK_DGRAM, 0);
    http_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(udp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(http_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(kDiscoveryPort);
    // Each later step runs only while ok is still true, so the first failure skips the rest and a
    // single Stop below closes whatever was opened.
    bool ok = udp_ >= 0 && http_ >= 0 && bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ip_mreq m{};
    inet_pton(AF_INET, kGroup, &m.imr_multiaddr);
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    // Without the membership only probes sent straight to this host would arrive, not those sent
    // to the group.
    ok = ok && setsockopt(udp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    // The address is used again for the HTTP socket with only the port changed.
    a.sin_port = htons(uint16_t(cfg_.http_port));
    ok = ok && bind(http_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(http_, 8) == 0;
    if (!ok) {
        Stop();
        return -1;
    }
    if (cfg_.stream.on) {
        RtspConfig r;
        r.fps = cfg_.stream.fps;
        r.gop = cfg_.stream.gop;
        r.in_band_sps = cfg_.stream.in_band_sps;
        r.aud = cfg_.stream.aud;
        if (cfg_.stream.auth) {
            r.user = cfg_.user;
            r.password = cfg_.password;
        }
        for (size_t i = 0; i < cfg_.profiles.size(); i++) {
            const Profile& p = cfg_.profiles[i];
            // The path must match the one in StreamUri and in uri_of inside ServeConnection:
            // profile 0 is channel 101, profile 1 is channel 102. The mounts are fixed here, so
            // profiles changed later by SetConfig do not alter them.
            r.mounts.push_back({"/Streaming/Channels/" + std::to_string(101 + i), p.width ? p.width : 640,
                                p.height ? p.height : 480});
        }
        // spawned from this thread, so the stream lives in this namespace
        if (rtsp_.Start(r) != 0) {
            Stop();
            return -1;
        }
    }
    // The threads start last, after the steps that can fail, so the error paths above have no
    // thread to join.
    udp_thread_ = std::thread([this] { UdpLoop(); });
    http_thread_ = std::thread([this] { HttpLoop(); });
    return 0;
}

void IpCamera::Stop()
{
    // Also runs from the destructor and after a failed Start, so each step below copes with a
    // pipe, thread or socket that was never set up.
    rtsp_.Stop();
    if (wake_[1] >= 0) {
        // One byte is enough for both threads: the loops only poll the pipe and never read it, so
        // it stays readable and also ends a ServeConnection in progress.
        char c = 'q';
        (void)!write(wake_[1], &c, 1);
    }
    // Both joins must come before the closing loop, or a thread could still poll a descriptor
    // number that is closed or already given to something else.
    if (udp_thread_.joinable()) udp_thread_.join();
    if (http_thread_.joinable()) http_thread_.join();
    for (int* fd : {&udp_, &http_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void IpCamera::SetReply(Op op, Reply r)
{
    // The choice holds for each later request of this op until it is set again; ClearRequests does
    // not reset it.
    std::lock_guard<std::mutex> g(mu_);
    replies_[op] = r;
}

void IpCamera::SetName(const std::string& name)
{
    std::lock_guard<std::mutex> g(mu_);
    cfg_.name = name;
}

void IpCamera::SetConfig(const CameraConfig& cfg)
{
    std::lock_guard<std::mutex> g(mu_);
    int port = cfg_.http_port;
    cfg_ = cfg;
    cfg_.http_port = port;  // the socket is bound already
}

CameraConfig IpCamera::Config() const
{
    std::lock_guard<std::mutex> g(mu_);
    return cfg_;
}

std::string IpCamera::DeviceUrl() const
{
    std::lock_guard<std::mutex> g(mu_);
    std::string host = cfg_.ip;
    if (cfg_.http_port != 80) host += ":" + std::to_string(cfg_.http_port);
    return "http://" + host + "/onvif/device_service";
}

// An index past the last profile still gives a URI, with an empty token. The profile's own uri
// field is not looked at here, although GetStreamUri answers with it when it is set.
std::string IpCamera::StreamUri(size_t i) const
{
    std::lock_guard<std::mutex> g(mu_);
    const std::string token = i < cfg_.profiles.size() ? cfg_.profiles[i].token : "";
    return "rtsp://" + cfg_.ip + ":554/Streaming/Channels/" + std::to_string(101 + i) + "?proto=rtp&profile=" + token;
}

Reply IpCamera::ReplyOf(Op op) const
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = replies_.find(op);
    // An op that was never set gets the normal answer.
    return it == replies_.end() ? Reply::Answer : it->second;
}

void IpCamera::Record(const Request& r)
{
    std::lock_guard<std::mutex> g(mu_);
    requests_.push_back(r);
    // Waiters may be waiting for different ops, so each is woken and counts again for itself.
    cv_.notify_all();
}

std::vector<Request> IpCamera::Requests() const
{
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

// Counts since the last ClearRequests, or since construction.
int IpCamera::Count(Op op) const
{
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto& r : requests_) n += r.op == op;
    return n;
}

bool IpCamera::WaitCount(Op op, int n, int ms) const
{
    std::unique_lock<std::mutex> g(mu_);
    // Requests recorded before the call count as well, so a request that came early is not missed.
    // The predicate runs with mu_ held, which is why it counts by itself: calling Count would lock
    // the same mutex twice. On timeout the result is the predicate's last value.
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
        int c = 0;
        for (const auto& r : requests_) c += r.op == op;
        return c >= n;
    });
}

void IpCamera::ClearRequests()
{
    std::lock_guard<std::mutex> g(mu_);
    requests_.clear();
}

std::string IpCamera::FaultXml(const char* text)
{
    // The same code and subcode that UdpLoop sends for Reply::Fault, with the caller's text.
    return Fault("env:Receiver", "d:MatchingRuleNotSupported", text);
}

std::string IpCamera::ProbeMatchesXml(const std::string& relates_to) const
{
    // Works on a copy because Config and DeviceUrl each take mu_ themselves; holding the lock
    // across this function would deadlock.
    CameraConfig c = Config();
    std::string scopes = c.scopes.empty() ? "onvif://www.onvif.org/name/" + c.name + c.scopes_tail : c.scopes;
    std::string xaddrs = c.xaddrs.empty() ? DeviceUrl() : c.xaddrs;
    // The last digit of the ip makes the endpoint's identity, so it stays the same from one answer
    // to the next: an ip ending in 7 gives an uuid ending in 000000001007, and an empty ip gives
    // 1000.
    std::string uuid = "urn:uuid:4a6f7673-0000-4000-8000-" + std::string("00000000") +
                       std::to_string(1000 + (c.ip.empty() ? 0 : c.ip.back() - '0'));
    std::string match = "<d:ProbeMatch><wsa:EndpointReference><wsa:Address>" + uuid +
                        "</wsa:Address></wsa:EndpointReference><d:Types>dn:NetworkVideoTransmitter</d:Types>";
    // NoItem sends an empty Scopes element while NoScopes leaves the element out. For NoProbeMatch
    // and Empty the match is built too, but the body chosen below does not use it.
    if (c.probe_shape == ProbeShape::NoItem)
        match += "<d:Scopes></d:Scopes>";
    else if (c.probe_shape != ProbeShape::NoScopes)
        match += "<d:Scopes>" + XmlEscape(scopes) + "</d:Scopes>";
    match += "<d:XAddrs>" + XmlEscape(xaddrs) + "</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch>";
    std::string body;
    if (c.probe_shape == ProbeShape::NoProbeMatch)
        body = "<d:ProbeMatches></d:ProbeMatches>";
    else if (c.probe_shape == ProbeShape::Empty)
        body = "<d:ResolveMatches></d:ResolveMatches>";
    else
        body = "<d:ProbeMatches>" + match + "</d:ProbeMatches>";
    // RelatesTo carries the probe's own MessageID, by which the client pairs answer and probe.
    // ElementText unescaped it on the way in, so it is escaped again here.
    return std::string(kEnvelopeHead) + "<env:Header><wsa:MessageID>urn:uuid:5a6f7673-0000-4000-8000-00000000" +
           std::to_string(1000 + seq_) + "</wsa:MessageID><wsa:RelatesTo>" + XmlEscape(relates_to) +
           "</wsa:RelatesTo><wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
           "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action></env:Header>"
           "<env:Body>" + body + "</env:Body></env:Envelope>";
}

void IpCamera::UdpLoop()
{
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so a datagram is not cut short.
    std::string buf(65536, '\0');
    for (;;) {
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {udp_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        // The wake pipe is looked at before the socket, so a stop wins over datagrams still
        // waiting.
        if (p[0].revents) return;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(udp_, &buf[0], buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        std::string xml(buf.data(), size_t(n));
        std::string local, ns;
        BodyOperation(xml, &local, &ns);
        if (local != "Probe") continue;  // our own answers and other traffic
        Request r;
        r.op = Op::Probe;
        r.message_id = ElementText(xml, "MessageID");
        r.to = ElementText(xml, "To");
        r.action = ElementText(xml, "Action");
        r.body = xml;
        // Recorded before the reply is chosen, so a probe met with silence is counted too. A
        // waiter in WaitCount can therefore return before the answer has gone out.
        Record(r);
        Reply rep = ReplyOf(Op::Probe);
        if (rep == Reply::Silent) continue;
        std::string out = rep == Reply::Fault ? Fault("env:Receiver", "d:MatchingRuleNotSupported", "probe refused")
                                              : ProbeMatchesXml(r.message_id);
        seq_++;
        // The answer goes straight to the probe's sender, not to the group.
        sendto(udp_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
}

// Serves one connection at a time, so a call that is held silent delays the next until its caller
// hangs up. This loop closes fd, so ServeConnection must leave it open on each of its returns.
void IpCamera::HttpLoop()
{
    for (;;) {
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {http_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[0].revents) return;
        int fd = accept(http_, nullptr, nullptr);
        if (fd < 0) continue;
        ServeConnection(fd);
        close(fd);
    }
}

// Handles one request on the connection: reads head and body, records the call, then picks
// silence, a fault or an answer. It returns without answering when the peer closes early or Stop
// wakes it.
void IpCamera::ServeConnection(int fd)
{
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t want = 0;
    for (;;) {
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[0].revents) return;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, size_t(n));
        if (head_end == std::string::npos) {
            head_end = in.find("\r\n\r\n");
            // The continue also keeps the size check below from running without a head, where npos
            // + 4 would wrap round to 3 and end the loop too soon.
            if (head_end == std::string::npos) continue;
            std::string head = in.substr(0, head_end);
            // Header names may come in any case, so the search runs on a lower-case copy; the path
            // is later taken from the untouched input.
            for (char& c : head) c = char(tolower(c));
            size_t cl = head.find("content-length:");
            // 15 is the length of "content-length:", and strtoul skips the blank after it. Without
            // the header the body is taken as empty.
            want = cl == std::string::npos ? 0 : size_t(strtoul(head.c_str() + cl + 15, nullptr, 10));
        }
        // The 4 is the blank line's "\r\n\r\n": a head of 100 bytes with a Content-Length of 500
        // is complete at 604 bytes.
        if (in.size() >= head_end + 4 + want) break;
    }
    std::string path;
    size_t sp = in.find(' ');
    // For "POST /onvif/device_service HTTP/1.1" the spaces are at 4 and 26, which gives 26 - 4 - 1
    // = 21 characters of path.
    if (sp != std::string::npos) path = in.substr(sp + 1, in.find(' ', sp + 1) - sp - 1);
    std::string xml = in.substr(head_end + 4, want);

    Request r;
    r.path = path;
    r.body = xml;
    r.message_id = ElementText(xml, "MessageID");
    r.to = ElementText(xml, "To");
    r.action = ElementText(xml, "Action");
    r.token = ElementText(xml, "ProfileToken");
    r.protocol = ElementText(xml, "Protocol");
    std::string local, ns;
    BodyOperation(xml, &local, &ns);
    // Name and namespace must both match, since GetProfiles and GetStreamUri exist in both media
    // versions. The path plays no part yet, so a Media2 call sent to the version 1 path is still
    // recorded as a Media2 call. Anything else stays Op::Other.
    if (local == "GetServices" && ns == kNsDevice) r.op = Op::GetServices;
    if (local == "GetCapabilities" && ns == kNsDevice) r.op = Op::GetCapabilities;
    if (local == "GetProfiles" && ns == kNsMedia1) r.op = Op::GetProfiles1;
    if (local == "GetStreamUri" && ns == kNsMedia1) r.op = Op::GetStreamUri1;
    if (local == "GetProfiles" && ns == kNsMedia2) r.op = Op::GetProfiles2;
    if (local == "GetStreamUri" && ns == kNsMedia2) r.op = Op::GetStreamUri2;

    // One copy serves the login check and the whole answer, so a SetConfig meanwhile cannot mix
    // old and new values in it.
    CameraConfig c = Config();
    r.user = ElementText(xml, "Username");
    std::string digest = ElementText(xml, "Password");
    std::string nonce = Unbase64(ElementText(xml, "Nonce"));
    std::string created = ElementText(xml, "Created");
    r.digest_ok = !r.user.empty() && r.user == c.user && !nonce.empty() &&
                  digest == PasswordDigest(nonce, created, c.password);
    Record(r);

    Reply rep = ReplyOf(r.op);
    if (rep == Reply::Silent) {
        // hold the connection until the caller gives up
        for (;;) {
            // Whatever the caller still sends is read and dropped; recv returning 0 or an error
            // means it has gone.
            pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[0].revents || recv(fd, buf, sizeof buf, 0) <= 0) return;
        }
    }

    std::string status = "200 OK";
    std::string out;
    // Sets the HTTP status together with the body, so the two agree. Branches that do not call it
    // keep "200 OK".
    auto fault = [&](const char* st, const char* code, const char* sub, const char* text) {
        status = st;
        out = Fault(code, sub, text);
    };
    const bool device_path = path == "/onvif/device_service";
    const bool media1_path = path == "/onvif/media_service";
    const bool media2_path = path == "/onvif/media2_service";
    std::string host = c.ip + (c.http_port != 80 ? ":" + std::to_string(c.http_port) : std::string());
    // The pointer leads into the local copy c, so it stays valid until this function returns. If
    // two profiles share a token, the first one is found.
    auto profile_of = [&](const std::string& token) -> const Profile* {
        for (const auto& p : c.profiles)
            if (p.token == token) return &p;
        return nullptr;
    };
    // A uri set in the profile replaces the built one, which must follow the same pattern as
    // StreamUri and the mounts made in Start.
    auto uri_of = [&](const Profile& p, size_t i) {
        return p.uri.empty() ? "rtsp://" + c.ip + ":554/Streaming/Channels/" + std::to_string(101 + i) +
                                   "?proto=rtp&profile=" + p.token
                             : p.uri;
    };
    // The login comes first, so a call with a bad digest gets NotAuthorized even when Reply::Fault
    // is set for its op. Reply::Silent was dealt with earlier and needs no valid login.
    if (!r.digest_ok) {
        fault("400 Bad Request", "env:Sender", "ter:NotAuthorized", "Sender not authorized");
    } else if (rep == Reply::Fault) {
        fault("500 Internal Server Error", "env:Receiver", "ter:Action", "operation failed");
    } else if ((r.op == Op::GetServices || r.op == Op::GetCapabilities) && device_path) {
        if (r.op == Op::GetServices) {
            std::string s = "<tds:GetServicesResponse>";
            auto service = [&](const char* nspace, const char* p) {
                s += std::string("<tds:Service><tds:Namespace>") + nspace + "</tds:Namespace><tds:XAddr>http://" +
                     host + p + "</tds:XAddr><tds:Version><tt:Major>2</tt:Major><tt:Minor>60</tt:Minor>"
                     "</tds:Version></tds:Service>";
            };
            if (c.services != Services::None) service(kNsDevice, "/onvif/device_service");
            // The order of these four lines gives the order of the list: Both yields device,
            // ver20, ver10, and Ver10First yields device, ver10, ver20. The setting changes only
            // this list; the media paths answer whatever it says.
            if (c.services == Services::Both || c.services == Services::Media2Only)
                service(kNsMedia2, "/onvif/media2_service");
            if (c.services == Services::Ver10First || c.services == Services::Media1Only)
                service(kNsMedia1, "/onvif/media_service");
            if (c.services == Services::Both) service(kNsMedia1, "/onvif/media_service");
            if (c.services == Services::Ver10First) service(kNsMedia2, "/onvif/media2_service");
            out = Envelope(s + "</tds:GetServicesResponse>");
        } else {
            // Names the version 1 media service whatever c.services holds.
            out = Envelope("<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media><tt:XAddr>http://" + host +
                           "/onvif/media_service</tt:XAddr><tt:StreamingCapabilities><tt:RTPMulticast>false"
                           "</tt:RTPMulticast></tt:StreamingCapabilities></tt:Media></tds:Capabilities>"
                           "</tds:GetCapabilitiesResponse>");
        }
    } else if ((r.op == Op::GetProfiles1 && media1_path) || (r.op == Op::GetProfiles2 && media2_path)) {
        bool v2 = r.op == Op::GetProfiles2;
        std::string s = v2 ? "<tr2:GetProfilesResponse>" : "<trt:GetProfilesResponse>";
        for (const auto& p : c.profiles) {
            // Width alone decides whether a resolution is sent; with width 0 the height is
            // ignored.
            std::string res = p.width ? "<tt:Resolution><tt:Width>" + std::to_string(p.width) +
                                            "</tt:Width><tt:Height>" + std::to_string(p.height) +
                                            "</tt:Height></tt:Resolution>"
                                      : "";
            // Media2 nests the encoder inside a Configurations element, while version 1 puts it
            // directly under the profile.
            if (v2)
                s += "<tr2:Profiles token=\"" + XmlEscape(p.token) + "\" fixed=\"true\"><tr2:Name>" + XmlEscape(p.token) +
                     "</tr2:Name><tr2:Configurations><tr2:VideoSource token=\"vs\"><tt:Name>vs</tt:Name>"
                     "</tr2:VideoSource><tr2:VideoEncoder token=\"ve-" + XmlEscape(p.token) +
                     "\"><tt:Name>enc</tt:Name><tt:Encoding>H264</tt:Encoding>" + res +
                     "</tr2:VideoEncoder></tr2:Configurations></tr2:Profiles>";
            else
                s += "<trt:Profiles token=\"" + XmlEscape(p.token) + "\" fixed=\"true\"><tt:Name>" + XmlEscape(p.token) +
                     "</tt:Name><tt:VideoEncoderConfiguration token=\"ve-" + XmlEscape(p.token) +
                     "\"><tt:Name>enc</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>H264</tt:Encoding>" + res +
                     "</tt:VideoEncoderConfiguration></trt:Profiles>";
        }
        out = Envelope(s + (v2 ? "</tr2:GetProfilesResponse>" : "</trt:GetProfilesResponse>"));
    } else if ((r.op == Op::GetStreamUri1 && media1_path) || (r.op == Op::GetStreamUri2 && media2_path)) {
        const Profile* p = profile_of(r.token);
        if (!p) {
            fault("400 Bad Request", "env:Sender", "ter:NoProfile", "no such profile");
        } else {
            // Subtracting the start of the array gives the profile's index, so the second profile
            // yields 1 and channel 102. Escaping is needed because the default URI holds an "&"
            // between its parameters.
            std::string uri = XmlEscape(uri_of(*p, size_t(p - c.profiles.data())));
            if (r.op == Op::GetStreamUri2)
                out = Envelope("<tr2:GetStreamUriResponse><tr2:Uri>" + uri + "</tr2:Uri></tr2:GetStreamUriResponse>");
            else
                out = Envelope("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>" + uri +
                               "</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>"
                               "<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout>"
                               "</trt:MediaUri></trt:GetStreamUriResponse>");
        }
    } else {
        // Reached by unknown operations and also by known ones on the wrong path, such as a Media2
        // GetProfiles sent to /onvif/media_service.
        fault("400 Bad Request", "env:Sender", "ter:ActionNotSupported", "operation not supported here");
    }
    // Content-Length counts the bytes of the finished body, so out must be complete here. A failed
    // send needs no handling, as HttpLoop closes the connection next in either case.
    SendAll(fd, "HTTP/1.1 " + status + "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                    std::to_string(out.size()) + "\r\nConnection: close\r\n\r\n" + out);
}

}  // namespace ip_camera
