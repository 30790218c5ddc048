// The command-packet parser and the queue-record readers on arbitrary datagrams.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/zaf_udp_stack/udp_comm_rt.h"
#include "app/zaf_udp_stack/udp_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    const int len = int(size);
    UdpPackView v;
    int rc = UdpPack_Unpack(data, len, &v);
    if (rc == UDP_PACK_OK || rc == UDP_PACK_BAD_SUM) {
        if (v.dat_len < 0 || v.dat + v.dat_len > data + size) abort();
        // a packet that parses packs back to the same bytes, apart from the unchecked length bytes
        if (rc == UDP_PACK_OK && v.head.type == UDP_PACK_TYPE_DATA && v.dat_len <= UDP_PACK_MAX_DAT) {
            std::vector<uint8_t> out(UDP_PACK_MAX_LEN);
            int n = UdpPack_Pack(v.head.type, uint32_t(v.target.ip), v.target.cmd, v.target.id, v.dat, v.dat_len,
                                 out.data(), int(out.size()));
            if (n != len) abort();
            out[2] = data[2];
            out[3] = data[3];
            if (memcmp(out.data(), data, size) != 0) abort();
        }
    }
    UdpPack_QueuedView(data, len, &v);
    pack_buf pb;
    if (PackBuf_Unpack(data, len, &pb) == 0 && (pb.len < 0 || pb.len > UDP_PACK_MAX_DAT)) abort();
    ext_pack_buf eb;
    if (ExtPackBuf_Unpack(data, len, &eb) == 0 && (eb.len < 0 || eb.len > len - EXT_PACK_BUF_HEAD_LEN)) abort();
    return 0;
}
