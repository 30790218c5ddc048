// The fixed layouts the unit reads from outside: ARP replies, device-search packages and their
// payloads (answers and announcements on 236.6.6.1:25007), property answers of other units on
// 25008, the media head of talk and video datagrams, call and call-server messages, the unicast
// command head, the co-processor's table queries and table-dispatch answers. The first byte
// picks the layout, the rest is the packet. A layout that unpacks must pack to bytes that
// unpack and pack to the same bytes again (no field read from beyond what came, nothing lost
// between the two forms); a refusal is only ever for a packet too short.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/net_helpers.h"
#include "app/obj_Call_Business/call_business.h"
#include "app/obj_TableDispatch/obj_TableDispatch.h"
#include "app/task_io_server/io_server_msg.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "app/task_survey/obj_CommandAnalyze/obj_ZafUnicastCommand_Analyze.h"
#include "app/video_service/udp_fragment_opt.h"
#include "app/zaf_udp_stack/device_search_package.h"

namespace {

[[noreturn]] void Fail(const char* layout, const char* what)
{
    fprintf(stderr, "outside_packets_fuzz: %s: %s\n", layout, what);
    abort();
}

constexpr int kRoom = 1024;

// unpack, pack, unpack the packed bytes, pack again: both packed forms must be the same
template <typename T, typename Unpack, typename Pack>
void RoundTrip(const char* name, const uint8_t* b, int len, Unpack unpack, Pack pack)
{
    T first{};
    if (unpack(b, len, &first) != 0) return;
    static uint8_t p1[kRoom], p2[kRoom];
    memset(p1, 0xA5, sizeof p1);
    memset(p2, 0x5A, sizeof p2);
    const int n1 = pack(first, p1, kRoom);
    if (n1 < 0 || n1 > kRoom) Fail(name, "what unpacked does not pack");
    T second{};
    if (unpack(p1, n1, &second) != 0) Fail(name, "the packed form does not unpack");
    const int n2 = pack(second, p2, kRoom);
    if (n2 != n1 || memcmp(p1, p2, size_t(n1)) != 0) Fail(name, "pack and unpack do not agree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 700) return 0;
    const uint8_t* b = data + 1;
    const int len = int(size - 1);
    switch (data[0] % 16) {
    case 0:
        RoundTrip<arpMsg>("arp", b, len, ArpMsg_Unpack, [](const arpMsg& m, uint8_t* out, int) {
            ArpMsg_Pack(m, out);
            return 42;
        });
        break;
    case 1: {
        device_search_package p{};
        if (DeviceSearch_Unpack(b, len, &p) == 0) {
            if (p.len < 0 || p.len > len - DEVICE_SEARCH_HEAD_LEN) Fail("device search", "payload beyond the packet");
            if (p.len && (p.buf < b || p.buf + p.len > b + len)) Fail("device search", "payload outside the packet");
            static uint8_t out[kRoom];
            const int n = DeviceSearch_Pack(p.cmd, p.buf, p.len, out, kRoom);
            if (n != DEVICE_SEARCH_HEAD_LEN + p.len || memcmp(out, b, size_t(n)) != 0)
                Fail("device search", "the package does not pack back");
        }
        break;
    }
    case 2: RoundTrip<device_search_read_req>("read request", b, len, ReadReq_Unpack, ReadReq_Pack); break;
    case 3: RoundTrip<device_search_read_rsp>("read answer", b, len, ReadRsp_Unpack, ReadRsp_Pack); break;
    case 4: RoundTrip<device_search_write_req>("write request", b, len, WriteReq_Unpack, WriteReq_Pack); break;
    case 5: RoundTrip<WRITE_NODE_ID_REQ_T>("node id request", b, len, NodeIdReq_Unpack, NodeIdReq_Pack); break;
    case 6: RoundTrip<WRITE_NODE_ID_RSP_T>("node id answer", b, len, NodeIdRsp_Unpack, NodeIdRsp_Pack); break;
    case 7: RoundTrip<RING_REQ_T>("ring request", b, len, RingReq_Unpack, RingReq_Pack); break;
    case 8: RoundTrip<TIP_REQ_T>("announcement", b, len, TipReq_Unpack, TipReq_Pack); break;
    case 9: RoundTrip<IoUdpAnswer>("property answer", b, len, IoUdpAnswer_Unpack, IoUdpAnswer_Pack); break;
    case 10:
        RoundTrip<AVPackHead>(
            "media head", b, len, [](const uint8_t* in, int n, AVPackHead* h) { return MediaHead_Unpack(in, size_t(n), h); },
            [](const AVPackHead& h, uint8_t* out, int room) { return MediaHead_Pack(h, out, size_t(room)); });
        break;
    case 11: RoundTrip<CALLER_STRUCT>("call message", b, len, CallMsg_Unpack, CallMsg_Pack); break;
    case 12: RoundTrip<CALLSERVER_STRU>("call-server message", b, len, CallServerMsg_Unpack, CallServerMsg_Pack); break;
    case 13: {
        ZafUnicastCmd_Stru c{};
        if (ZafUnicastCmd_Unpack(b, len, &c) != 0) Fail("unicast command", "a refusal of a real buffer");
        static uint8_t out[kRoom];
        ZafUnicastCmd_Pack(c, out, kRoom);
        break;
    }
    case 14: {
        REMOTE_TABLE_CMD_REQ q{};
        if ((RemoteTableReq_Unpack(b, len, &q) == 0) != (len >= 20)) Fail("table query", "refused for its length");
        TableDispatchMsg_Stru m{};
        TableDispatchMsg_Unpack(b, len, &m);
        break;
    }
    default: {
        TableDispatchRspMsg_Stru r{};
        TableDispatchRsp_Unpack(b, len, &r);
        CALLER_STRUCT task_msg{};
        CallMsg_UnpackTaskMessage(b, len, &task_msg);
        break;
    }
    }
    return 0;
}
