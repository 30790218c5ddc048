// A coded frame split into NAL units and cut into RTP payloads. Every unit must lie inside
// the frame, every payload must fit 1440 bytes, and the fragments must give the unit back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/trace.h"
#include "app/video_service/rtp_video_send.h"

namespace {

void Quiet(const char*, size_t) {}

struct Rebuild {
    std::vector<std::vector<uint8_t>> units;
    bool in_fu = false;
};

void Collect(void* ctx, const RtpPayload& p)
{
    auto* r = static_cast<Rebuild*>(ctx);
    if (p.prefix_len + p.len > RTP_MAX_PAYLOAD) abort();
    if (p.prefix_len == 0) {
        if (r->in_fu) abort();
        r->units.emplace_back(p.data, p.data + p.len);
        return;
    }
    if (p.prefix_len != 2 || (p.prefix[0] & 0x1F) != 28) abort();
    bool start = p.prefix[1] & 0x80, end = p.prefix[1] & 0x40;
    if (start == r->in_fu) abort();
    if (start) r->units.push_back({uint8_t((p.prefix[0] & 0x60) | (p.prefix[1] & 0x1F))});
    r->units.back().insert(r->units.back().end(), p.data, p.data + p.len);
    r->in_fu = !end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        Trace_SetSink(Quiet);
        return true;
    }();
    (void)once;
    RtpNalList nals;
    int n = rfc3984_split(data, size, &nals);
    if (n != nals.count || n < 0 || n > RTP_NAL_MAX) abort();
    for (int i = 0; i < n; i++) {
        const RtpNalUnit& u = nals.unit[i];
        if (u.len == 0 || u.data < data || u.data + u.len > data + size) abort();
    }
    Rebuild r;
    rfc3984_packetize(nals, Collect, &r);
    if (r.in_fu || int(r.units.size()) != n) abort();
    for (int i = 0; i < n; i++) {
        const RtpNalUnit& u = nals.unit[i];
        // the forbidden bit is not carried by a fragmented unit
        uint8_t head = r.units[size_t(i)][0];
        if (u.len > RTP_MAX_PAYLOAD) head = uint8_t(head | (u.data[0] & 0x80));
        if (r.units[size_t(i)].size() != u.len || head != u.data[0] ||
            memcmp(r.units[size_t(i)].data() + 1, u.data + 1, u.len - 1) != 0)
            abort();
    }
    return 0;
}
