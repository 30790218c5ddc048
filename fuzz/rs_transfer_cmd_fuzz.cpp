// What a PC tool sends to the resource-transfer commands: any sequence of commands with any
// payloads, through RsTrsCmd_Process under a unit root with a registry. Input: records of
// {command index, payload length, payload}; the index picks one of the thirteen commands (or,
// past them, an unknown one).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "app/obj_RsTransferServer/obj_RsSync.h"
#include "app/obj_RsTransferServer/obj_RsTransferServer.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "fuzz_unit_root.h"

namespace {

const uint16_t kCmds[] = {RSTRS_CMD_SEND_REQ,  RSTRS_CMD_SEND_PACK,  RSTRS_CMD_SEND_END,  RSTRS_CMD_SEND_CANCEL,
                          RSTRS_CMD_UPDATE_REQ, RSTRS_CMD_GET_FW_VER, RSTRS_CMD_READ_REQ,  RSTRS_CMD_READ_PACK,
                          RSTRS_CMD_READ_END,  RSTRS_CMD_READ_CANCEL, RSTRS_CMD_FILE_CHECK, 0x3005};

int Quiet(int32_t, uint16_t, uint16_t, const void* dat, int len)
{
    // an answer never exceeds one datagram
    if (len < 0 || len > 1500 || (len > 0 && !dat)) abort();
    return 0;
}
const RsTrsEnv kQuiet = {.send_rsp = Quiet};

void SetUp()
{
    static bool done = false;
    if (done) return;
    done = true;
    FuzzUnitRoot_SetUp("rs_transfer_cmd_fuzz");
    const char registry[] =
        "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT\r\n"
        "max=,40,80,40,40,40,40\r\n[TABLE_KEY_VALUE]\r\nvalue=,1003,/mnt/nand1-2/rid1003_a.bin,1,0,0,0\r\n";
    FuzzUnitRoot_Write(RESOURCE_TABLE_FILE, registry, sizeof registry - 1);
    FuzzUnitRoot_Write("/mnt/nand1-2/rid1003_a.bin", "abc", 3);
    API_Load_ResourceTable();
    RsTrsServer_Init();  // no task queues here: task 120 does not start, applying is traced
    RsTrsServer_SetEnvForTest(&kQuiet);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SetUp();
    std::set<uint16_t> ids;
    size_t at = 0;
    uint16_t packet_id = 0;
    while (at + 2 <= size) {
        const uint16_t cmd = kCmds[data[at] % (sizeof kCmds / sizeof kCmds[0])];
        size_t n = data[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        // the payload with a sum byte, in a buffer of exactly that size
        std::vector<uint8_t> payload(data + at, data + at + n);
        payload.push_back(0);
        if (n >= 2) ids.insert(uint16_t(payload[0] << 8 | payload[1]));
        RsTrsCmd_Process(0x0B6433C6, cmd, ++packet_id, payload.data(), int(payload.size()));
        at += n;
    }
    // nothing outlives the input
    for (uint16_t id : ids) {
        RsTrsCtrl_SendCancel(0x0B6433C6, 0, id);
        RsTrsCtrl_ReadCancel(0x0B6433C6, 0, id);
    }
    int wr = 0, rd = 0;
    RsTrsServer_CountsForTest(&wr, &rd);
    if (wr != 0 || rd != 0) abort();
    RsSync_Init();  // apply functions that gave up keep no locks, but start clean regardless
    return 0;
}
