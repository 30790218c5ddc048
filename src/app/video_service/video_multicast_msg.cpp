/*
 * Converts the video subscription messages between structs and fixed byte layouts, and works out
 * the group and port of this unit's camera stream. The pack functions do not check the room in
 * out, so the caller provides the full record length; the unpack functions check the length before
 * they read.
 */
#include "app/video_service/video_multicast_msg.h"

#include <arpa/inet.h>

#include <cstring>

#include "app/byte_order.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/trace.h"
#include "app/variant.h"

int VdSubscribeReq_Pack(const vd_subscribe_req_pack& m, uint8_t* out)
{
    PutLe32(out, m.result);
    PutLe32(out + 4, m.vd_multicast_time);
    PutLe32(out + 8, m.dev_id);
    return VD_SUBSCRIBE_REQ_LEN;
}

int VdSubscribeReq_Unpack(const uint8_t* b, int len, vd_subscribe_req_pack* m)
{
    if (!b || len < VD_SUBSCRIBE_REQ_LEN) return -1;
    m->result = GetLe32(b);
    m->vd_multicast_time = GetLe32(b + 4);
    m->dev_id = GetLe32(b + 8);
    return 0;
}

int VdSubscribeRsp_Pack(const vd_subscribe_rsp_pack& m, uint8_t* out)
{
    PutLe32(out, m.result);
    PutLe32(out + 4, m.vd_multicast_time);
    PutLe16(out + 8, m.vd_multicast_port);
    // Two reserved bytes put the address at offset 12. It is copied as it stands, since it is
    // already in network order.
    PutLe16(out + 10, 0);
    memcpy(out + 12, &m.vd_multicast_ip, 4);
    return VD_SUBSCRIBE_RSP_LEN;
}

int VdSubscribeRsp_Unpack(const uint8_t* b, int len, vd_subscribe_rsp_pack* m)
{
    if (!b || len < VD_SUBSCRIBE_RSP_LEN) return -1;
    m->result = GetLe32(b);
    m->vd_multicast_time = GetLe32(b + 4);
    m->vd_multicast_port = GetLe16(b + 8);
    memcpy(&m->vd_multicast_ip, b + 12, 4);
    return 0;
}

// n must be at least 4, as the result word is written whatever n is.
int VdResult_Pack(uint32_t result, int n, uint8_t* out)
{
    memset(out, 0, size_t(n));
    PutLe32(out, result);
    return n;
}

int VdResult_Unpack(const uint8_t* b, int len, int n, vd_result_pack* m)
{
    if (!b || len < n) return -1;
    m->result = GetLe32(b);
    return 0;
}

uint16_t VideoServerPortOf(uint16_t node_id)
{
    const int fixed = Variant().lan_video_port;
    // A nonzero port from the variant wins over the node id; otherwise node 5 gets 28100 + 5 =
    // 28105.
    return uint16_t(fixed ? fixed : VD_MULTICAST_PORT_BASE + node_id);
}

int get_server_multicast_addr_port(uint32_t* group, uint16_t* port)
{
    in_addr a{};
    inet_pton(AF_INET, VD_MULTICAST_GROUP, &a);
    *group = a.s_addr;
    *port = VideoServerPortOf(GetSysVerInfo_IP_NODE_ID());
    TRACE_PRINT("get server multicast addr = %s, port = %d\n", VD_MULTICAST_GROUP, *port);
    return 0;
}
