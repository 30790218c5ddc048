#include "app/obj_RsTransferServer/obj_RsUpdate.h"

#include "app/byte_order.h"
#include "app/trace.h"
#include "app/utility.h"
#include "app/zaf_udp_stack/udp_io_server.h"

namespace {

struct RsUpdate_Run_Stru {
    std::mutex lock;
    std::mutex peer_lock;
    uint32_t serverip = 0;
    int id = 0;
};
RsUpdate_Run_Stru RsUpdate_Run;

}  // namespace

std::mutex& RsUpdate_Lock(void) { return RsUpdate_Run.lock; }

void RsUpdate_LastApplyRequest(uint32_t* serverip, int* id)
{
    std::lock_guard<std::mutex> g(RsUpdate_Run.peer_lock);
    if (serverip) *serverip = RsUpdate_Run.serverip;
    if (id) *id = RsUpdate_Run.id;
}

void RsUpdate_SetLastApplyRequest(uint32_t serverip, int id)
{
    std::lock_guard<std::mutex> g(RsUpdate_Run.peer_lock);
    RsUpdate_Run.serverip = serverip;
    RsUpdate_Run.id = id;
}

int RsTrs_FwUpdateDoneReport(uint32_t server, int id, int result)
{
    char ip[16];
    ConvertIpInt2IpStr(server, ip);
    if (server == 0) {
        TRACE_V("firmware update done (%d): no server to report to", result);
        return -1;
    }
    uint8_t payload[3];
    PutBe16(payload, 0);  // the firmware resource
    payload[2] = uint8_t(result);
    const int rc = api_udp_io_server_send_data(int32_t(server), RSTRS_CMD_FW_UPDATE_DONE, payload, 3);
    TRACE_V("firmware update done: 0x3013 {0, %d} to %s (transfer %d): %d", result, ip, id, rc);
    return rc;
}
