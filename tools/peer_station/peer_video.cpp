/*
 * Receives video frames cut into "SWITCH" datagrams and joins them again, and sends H.264 access
 * units cut up the same way. On the receiving side one thread feeds OnDatagram, which logs each
 * datagram, gathers pieces by frame number and moves a whole frame to the finished list, where
 * waiting callers are woken. lock_ guards these lists, so they can be read while reception runs.
 * On the sending side a stream read from a file is split into access units, which the sender
 * numbers, stamps and paces from the caller's thread; it needs Open first.
 */
#include "peer_station/peer_video.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

namespace {

// Little-endian layout: "SWITCH" at 0, the word 0x8001 at 6, frame number 8, time stamp 10, frame
// length 14, piece count 18, piece number 20, data length 22, full piece size 24, data from 26.
// OnDatagram and SendUnit both use these offsets and must change together.
constexpr size_t kHead = 26;
// With the 26-byte head a datagram carries 1226 bytes, which fits a 1500-byte Ethernet packet
// without IP fragmentation.
constexpr size_t kPiece = 1200;
// A longer datagram is cut to this size on receipt. Its data length then exceeds what is left, and
// it is not used for a frame.
constexpr size_t kMaxDatagram = 2048;

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint16_t Le16(const uint8_t* b) { return uint16_t(b[0] | b[1] << 8); }
// Each byte is widened before the shift; a top byte of 0x80 or more shifted by 24 as an int would
// run into the sign bit.
uint32_t Le32(const uint8_t* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; }
void Put16(uint8_t* b, uint16_t v)
{
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(v >> (8 * i));
}

}  // namespace

PeerVideoReceiver::~PeerVideoReceiver() { Stop(); }

// Stops an earlier run first, but keeps its records and frames until Clear. Each failure closes
// the socket again, so fd_ is -1 whenever -1 is returned.
int PeerVideoReceiver::Start(const std::string& group, unsigned short port, const std::string& ifname)
{
    Stop();
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return -1;
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd_);
        fd_ = -1;
        return -1;
    }
    if (!group.empty()) {
        ip_mreqn m{};
        if (inet_pton(AF_INET, group.c_str(), &m.imr_multiaddr) != 1) {
            close(fd_);
            fd_ = -1;
            return -1;
        }
        m.imr_ifindex = int(if_nametoindex(ifname.c_str()));
        if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
            close(fd_);
            fd_ = -1;
            return -1;
        }
    }
    run_ = true;
    thread_ = std::thread([this] { Loop(); });
    return 0;
}

// Also fine without a Start. The thread is joined before its socket is closed, and the frames stay
// readable afterwards.
void PeerVideoReceiver::Stop()
{
    run_ = false;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void PeerVideoReceiver::Loop()
{
    uint8_t b[kMaxDatagram];
    while (run_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd_, b, sizeof b, 0);
        if (n < 0) continue;
        OnDatagram(b, size_t(n), NowMs());
    }
}

void PeerVideoReceiver::OnDatagram(const uint8_t* b, size_t n, int64_t at)
{
    PeerVideoDatagram d;
    d.len = n;
    d.at_ms = at;
    // The length test comes first, so the compares and field reads stay inside the datagram.
    d.head_ok = n >= kHead && memcmp(b, "SWITCH", 6) == 0 && Le16(b + 6) == 0x8001;
    std::lock_guard<std::mutex> g(lock_);
    if (d.head_ok) {
        d.frame_no = Le16(b + 8);
        d.pieces = Le16(b + 18);
        d.piece = Le16(b + 20);
    }
    datagrams_.push_back(d);
    if (!d.head_ok) return;
    const uint32_t ts = Le32(b + 10), frame_len = Le32(b + 14);
    const uint16_t data_len = Le16(b + 22), pack_len = Le16(b + 24);
    // Piece numbers run from 1 to the count. The frame length must fit the pieces: 3 pieces of
    // 1200 allow at most 3600 bytes. n is at least kHead here, so the subtraction cannot wrap.
    if (d.pieces == 0 || d.piece == 0 || d.piece > d.pieces || data_len > n - kHead || pack_len == 0 ||
        frame_len > size_t(d.pieces) * pack_len)
        return;
    Partial& p = partial_[d.frame_no];
    // Whichever piece arrives first sets the frame's data, as every piece carries the same frame
    // fields.
    if (p.got.empty()) {
        p.timestamp = ts;
        p.frame_len = frame_len;
        p.pieces = d.pieces;
        p.first_ms = at;
    }
    // Keyed by piece number, so a duplicate replaces its twin instead of counting twice, and
    // pieces may arrive in any order. The map hands them back in ascending order when they are
    // joined.
    p.got[d.piece].assign(b + kHead, b + kHead + data_len);
    if (p.got.size() != p.pieces) return;
    PeerVideoFrame f;
    f.frame_no = d.frame_no;
    f.timestamp = p.timestamp;
    f.first_ms = p.first_ms;
    f.last_ms = at;
    for (auto& [k, v] : p.got) f.bytes.insert(f.bytes.end(), v.begin(), v.end());
    // p refers into this entry and ends with it; what is needed later has already been copied to
    // f.
    partial_.erase(d.frame_no);
    // Pieces that do not add up to the announced length are dropped, not delivered as a frame.
    if (f.bytes.size() != frame_len) return;
    // pieces of frames older than this one will not be completed any more
    for (auto it = partial_.begin(); it != partial_.end();)
        it = it->second.first_ms < f.first_ms ? partial_.erase(it) : std::next(it);
    frames_.push_back(std::move(f));
    cv_.notify_all();
}

std::vector<PeerVideoDatagram> PeerVideoReceiver::Datagrams() const
{
    std::lock_guard<std::mutex> g(lock_);
    return datagrams_;
}

std::vector<PeerVideoFrame> PeerVideoReceiver::Frames() const
{
    std::lock_guard<std::mutex> g(lock_);
    return frames_;
}

size_t PeerVideoReceiver::FrameCount() const
{
    std::lock_guard<std::mutex> g(lock_);
    return frames_.size();
}

bool PeerVideoReceiver::WaitFrames(size_t n, int ms) const
{
    std::unique_lock<std::mutex> l(lock_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return frames_.size() >= n; });
}

// Holds the lock while writing, so frames arriving meanwhile wait. With no frames the file is
// created empty.
int PeerVideoReceiver::WriteFile(const std::string& path) const
{
    std::ofstream os(path, std::ios::binary | std::ios::trunc);
    if (!os) return -1;
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& f : frames_) os.write(reinterpret_cast<const char*>(f.bytes.data()), std::streamsize(f.bytes.size()));
    return os.good() ? 0 : -1;
}

// Pieces of unfinished frames go too, so a frame in the middle of arriving is lost unless those
// pieces are sent again.
void PeerVideoReceiver::Clear()
{
    std::lock_guard<std::mutex> g(lock_);
    datagrams_.clear();
    frames_.clear();
    partial_.clear();
}

std::vector<std::vector<uint8_t>> PeerVideo_SplitAccessUnits(const std::vector<uint8_t>& s)
{
    // the start of every NAL unit (at its start code)
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // A zero before 00 00 01 belongs to a four-byte start code, so the unit starts one
            // byte earlier.
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    std::vector<std::vector<uint8_t>> units;
    // Bytes before the first start code are skipped; a stream without one yields no units.
    size_t from = starts.empty() ? s.size() : starts[0];
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t at = starts[k];
        const size_t code = s[at + 2] == 1 ? 3 : 4;
        const int type = s[at + code] & 0x1F;
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        // Types 1 and 5 are slices and close the unit. NAL bytes 67, 68, 65, 41 (hex) have types
        // 7, 8, 5, 1 and give two units: the first three together, then the last alone. This
        // relies on one slice per picture.
        if (type == 1 || type == 5) {
            units.emplace_back(s.begin() + std::ptrdiff_t(from), s.begin() + std::ptrdiff_t(end));
            from = end;
        }
    }
    // What follows the last slice becomes a unit of its own.
    if (from < s.size()) units.emplace_back(s.begin() + std::ptrdiff_t(from), s.end());
    return units;
}

// An empty file gives true and an empty vector; when the file cannot be opened, out is left as it
// was.
bool PeerVideo_ReadFile(const std::string& path, std::vector<uint8_t>* out)
{
    std::ifstream is(path, std::ios::binary);
    if (!is) return false;
    out->assign(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>());
    return true;
}

PeerVideoSender::~PeerVideoSender() { Close(); }

int PeerVideoSender::Open(const std::string& ifname)
{
    Close();
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return -1;
    ip_mreqn mif{};
    mif.imr_ifindex = int(if_nametoindex(ifname.c_str()));
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &mif, sizeof mif);
    base_ms_ = NowMs();
    frame_no_ = 1;
    return 0;
}

void PeerVideoSender::Close()
{
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

int PeerVideoSender::SendUnit(uint32_t ip, unsigned short port, const std::vector<uint8_t>& unit)
{
    if (fd_ < 0 || unit.empty()) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    to.sin_port = htons(port);
    // Rounded up: 3000 bytes give 4199 / 1200 = 3 pieces, of 1200, 1200 and 600 bytes.
    const uint16_t pieces = uint16_t((unit.size() + kPiece - 1) / kPiece);
    const uint32_t ts = uint32_t(NowMs() - base_ms_);
    uint8_t b[kHead + kPiece];
    for (uint16_t k = 1; k <= pieces; ++k) {
        const size_t off = size_t(k - 1) * kPiece;
        const size_t n = std::min(kPiece, unit.size() - off);
        memcpy(b, "SWITCH", 6);
        Put16(b + 6, 0x8001);
        Put16(b + 8, frame_no_);
        Put32(b + 10, ts);
        Put32(b + 14, uint32_t(unit.size()));
        Put16(b + 18, pieces);
        Put16(b + 20, k);
        Put16(b + 22, uint16_t(n));
        // The full piece size, even in a shorter last piece, whose own length is in the field
        // before.
        Put16(b + 24, uint16_t(kPiece));
        memcpy(b + kHead, unit.data() + off, n);
        if (sendto(fd_, b, kHead + n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return -1;
    }
    frame_no_++;
    return 0;
}

int PeerVideoSender::SendUnits(uint32_t ip, unsigned short port, const std::vector<std::vector<uint8_t>>& units,
                               int fps)
{
    int sent = 0;
    // At 25 fps the period is 40000 microseconds; with fps 0 or less the units go out without
    // pause.
    const auto period = std::chrono::microseconds(fps > 0 ? 1000000 / fps : 0);
    auto next = std::chrono::steady_clock::now();
    for (const auto& u : units) {
        std::this_thread::sleep_until(next);
        // Advances from the planned time, not from now, so the time spent sending does not add up.
        // After a delay the next units follow at once until the schedule is met.
        next += period;
        if (SendUnit(ip, port, u) == 0) ++sent;
    }
    return sent;
}
