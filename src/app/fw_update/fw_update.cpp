/*
 * Serves the firmware and resource upgrade of the unit, ordered over UDP or found on an SD card.
 * On the network path a link request empties the download folder and the record list, each
 * download request fetches a file and appends a record, a verify request compares the latest file,
 * and an update request moves, registers and applies the recorded files, firmware last. The
 * handlers share one run state behind a mutex and copy out what they need before slow work. After
 * a restart, marker files tell whom to report to. The SD card path runs separately and uses only
 * the first kind of content it finds.
 */
#include "app/fw_update/fw_update.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/byte_order.h"
#include "app/fw_package/fw_package.h"
#include "app/md5.h"
#include "app/memo/memo_storage.h"
#include "app/obj_Led/obj_Led.h"
#include "app/obj_RsTransferServer/obj_RsUpdate.h"
#include "app/obj_TableDispatch/obj_TableDispatch.h"
#include "app/sip/sip_account.h"
#include "app/task_io_server/io_para_sd_write.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_io_server/obj_TableProcess.h"
#include "app/task_monitor/obj_MonResTable.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/trace.h"
#include "app/unit_settings.h"
#include "app/utility.h"
#include "app/variant.h"
#include "board/shell_tool.h"
#include "board/unit_path.h"

namespace {

constexpr const char* kSdUpdateDir = "/mnt/sdcard/YQJOV_D_FwUpdate";
constexpr const char* kSdProductionDir = "/mnt/sdcard/YQJOV_ProductionTest";
constexpr const char* kNandDir = "/mnt/nand1-2";

// State that outlives a single command. The lock covers short reads and writes only; transfers,
// checksums, file moves and installers run on copies taken under it, so a slow step does not block
// the other handlers.
struct FwUpdateRun {
    std::mutex lock;
    Updater_Run_Stru updater{};
    // Path of the latest accepted download order, which is the file a verify request checks. The
    // folder takes 17 characters, the slash 1 and the name at most 39, so 57 characters fit.
    char tftp_local_file[101] = "";
    char tftp_ip_str[21] = "";
    // Version, digest and length of the installed package, filled by IsHaveUpdateNewRs and read
    // through FwUpdate_SavedVersion. They stay empty in the variant that keeps its marker.
    char FW_Ver_Save[18] = "";
    char FW_Md5_Save[33] = "";
    int FW_Length_Save = 0;
};
FwUpdateRun fw_update_run;

void PowerLed(int status) { API_LedControl(LED_SBU_NORMAL, status, LED_POWER, 0); }

std::string IpText(uint32_t address)
{
    // Fifteen characters for the longest dotted address plus the closing zero.
    char ip[16];
    ConvertIpInt2IpStr(address, ip);
    return ip;
}

// Fills a fixed-width text field. Clearing it first means no stale bytes go out and the last byte
// is always zero: with size 20 at most 19 characters are copied. A null text gives an all-zero
// field; size must be at least 1.
void PutText(uint8_t* out, const char* text, int size)
{
    memset(out, 0, size_t(size));
    if (text) memcpy(out, text, strnlen(text, size_t(size - 1)));
}

// The buffer has the size of the update response, the largest result message built here. The other
// commands fill only its first four bytes, and the length really sent follows from cmd in
// api_fireware_upgrade_cmd_send.
void SendResult(int32_t peer, uint16_t cmd, int32_t result)
{
    uint8_t b[FW_UPDATE_RSP_LEN] = {};
    if (cmd == FW_CMD_UPDATE_RSP) {
        // The value initialisation leaves all 20 resource ids zero, so only the result carries
        // information.
        fw_download_update_response r{};
        r.result = result;
        FwUpdateRsp_Pack(r, b, sizeof b);
    } else {
        PutLe32(b, uint32_t(result));
    }
    const int rc = api_fireware_upgrade_cmd_send(peer, cmd, b);
    TRACE_V("firmware 0x%04x {%d} to %s: %d", cmd, result, IpText(uint32_t(peer)).c_str(), rc);
}

// one download record of the last 0x9002s: resource id with its file at /mnt/nand1-2
struct Placed {
    int rid;
    std::string path, old;
};

}  // namespace

// Gives the payload length for a command, which senders use instead of passing one. A command not
// listed yields 0, so its payload would go out empty. A new command therefore needs a case here.
int get_upgrade_data_package_len(uint16_t cmd)
{
    switch (cmd) {
    case FW_CMD_LINK_REQ: return 2;
    case FW_CMD_LINK_RSP: return FW_LINK_RSP_LEN;
    case FW_CMD_DOWNLOAD_REQ: return FW_DOWNLOAD_REQ_LEN;
    case FW_CMD_DOWNLOAD_RSP: return FW_RESULT_LEN;
    case FW_CMD_VERIFY_REQ: return FW_VERIFY_REQ_LEN;
    case FW_CMD_VERIFY_RSP: return FW_RESULT_LEN;
    case FW_CMD_UPDATE_REQ: return FW_UPDATE_RSP_LEN;
    case FW_CMD_UPDATE_RSP: return FW_UPDATE_RSP_LEN;
    default: return 0;
    }
}

// Layout: two flag bytes, the device type at offset 2 and the version at offset 22, each 20 bytes
// wide. Too little room returns -1 before anything is written.
int FwLinkRsp_Pack(const fw_link_response& r, uint8_t* out, int room)
{
    if (!out || room < FW_LINK_RSP_LEN) return -1;
    out[0] = r.device_type_rsp;
    out[1] = r.fireware_ver_rsp;
    PutText(out + 2, r.device_type, 20);
    PutText(out + 22, r.fireware_ver, 20);
    return FW_LINK_RSP_LEN;
}

int FwLinkRsp_Unpack(const uint8_t* b, int len, fw_link_response* r)
{
    if (!b || !r || len < FW_LINK_RSP_LEN) return -1;
    r->device_type_rsp = b[0];
    r->fireware_ver_rsp = b[1];
    memcpy(r->device_type, b + 2, 20);
    memcpy(r->fireware_ver, b + 22, 20);
    // The texts come from the peer and may fill all 20 bytes, so the last byte is forced to zero
    // before they are used as strings.
    r->device_type[19] = r->fireware_ver[19] = '\0';
    return 0;
}

int FwDownloadReq_Unpack(const uint8_t* b, int len, fw_download_start_request* r)
{
    if (!b || !r || len < FW_DOWNLOAD_REQ_LEN) return -1;
    // a name without its zero is refused like a bad name
    if (!memchr(b + 8, '\0', 40)) return -1;
    // The address is copied byte for byte and keeps the order it has in the message, while
    // file_type is decoded as little endian. The pack function mirrors this, so both must change
    // together.
    memcpy(&r->server_ip_addr, b, 4);
    r->file_type = int32_t(GetLe32(b + 4));
    memcpy(r->filename, b + 8, 40);
    return 0;
}

int FwDownloadReq_Pack(const fw_download_start_request& r, uint8_t* out, int room)
{
    if (!out || room < FW_DOWNLOAD_REQ_LEN) return -1;
    memcpy(out, &r.server_ip_addr, 4);
    PutLe32(out + 4, uint32_t(r.file_type));
    // All 40 bytes are copied, so the name must have its zero within them; FwDownloadReq_Unpack
    // refuses the message otherwise.
    memcpy(out + 8, r.filename, 40);
    return FW_DOWNLOAD_REQ_LEN;
}

int FwVerifyReq_Unpack(const uint8_t* b, int len, fw_download_verify_request* r)
{
    if (!b || !r || len < FW_VERIFY_REQ_LEN) return -1;
    r->file_len = int32_t(GetLe32(b));
    // The checksum field is signed but carries an unsigned bit pattern: a sum of 0xFFFFFFFE is
    // read as -2 and must be cast back before it is compared.
    r->checksum = int32_t(GetLe32(b + 4));
    return 0;
}

int FwVerifyReq_Pack(const fw_download_verify_request& r, uint8_t* out, int room)
{
    if (!out || room < FW_VERIFY_REQ_LEN) return -1;
    PutLe32(out, uint32_t(r.file_len));
    PutLe32(out + 4, uint32_t(r.checksum));
    return FW_VERIFY_REQ_LEN;
}

int FwUpdateRsp_Pack(const fw_download_update_response& r, uint8_t* out, int room)
{
    if (!out || room < FW_UPDATE_RSP_LEN) return -1;
    PutLe32(out, uint32_t(r.result));
    // The ids follow the result at offset 4 + 4 * i, so the last one starts at 80 and the message
    // fills 84 bytes.
    for (int i = 0; i < 20; i++) PutLe32(out + 4 + 4 * i, uint32_t(r.rids[i]));
    return FW_UPDATE_RSP_LEN;
}

int FwUpdateRsp_Unpack(const uint8_t* b, int len, fw_download_update_response* r)
{
    if (!b || !r || len < FW_UPDATE_RSP_LEN) return -1;
    r->result = int32_t(GetLe32(b));
    for (int i = 0; i < 20; i++) r->rids[i] = int32_t(GetLe32(b + 4 + 4 * i));
    return 0;
}

// The payload must hold at least the length listed for cmd, because no size is passed to check it
// against. Any non-zero code of the send becomes -1.
int api_fireware_upgrade_cmd_send(int32_t peer, uint16_t cmd, const void* payload)
{
    return api_udp_k4_ipc_send_data(peer, cmd, payload, get_upgrade_data_package_len(cmd)) == 0 ? 0 : -1;
}

// Sends a link request and waits for its response. The response's content is dropped; the caller
// learns only whether the exchange succeeded.
int api_fireware_upgrade_apply(int32_t peer, const uint8_t request[2])
{
    uint8_t rsp[FW_LINK_RSP_LEN + 16];
    uint32_t rsp_len = sizeof rsp;
    return api_udp_k4_ipc_send_req(peer, FW_CMD_LINK_REQ, request, 2, rsp, &rsp_len) == 0 ? 0 : -1;
}

// Adds up all bytes as unsigned values modulo 2^32, so the bytes 0x01 and 0xFF give 256. The order
// of the bytes does not affect the sum. A null or empty path fails like a missing file, and the
// outputs are written only on success; either may be null.
int FwUpdate_FileSum(const char* path, int32_t* length, uint32_t* sum)
{
    const int fd = path && path[0] ? open(UnitPath(path).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) return -1;
    uint32_t s = 0;
    int64_t total = 0;
    unsigned char buf[65536];
    ssize_t n;
    // An interrupted read goes round again with n at -1: the inner loop then does nothing and the
    // total gains 0. The loop ends with n at 0 for the end of the file or negative for a real
    // error.
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        for (ssize_t i = 0; i < n; i++) s += buf[i];
        total += n > 0 ? n : 0;
    }
    close(fd);
    if (n < 0) return -1;
    if (length) *length = int32_t(total);
    if (sum) *sum = s;
    return 0;
}

// Starts a new session. The answer goes out before the folder is cleared, so the peer does not
// wait for the deletion. The request's payload is not read.
void FwUpdate_LinkReq(const UDP_MSG_TYPE& msg)
{
    TRACE_V("firmware link request from %s", IpText(uint32_t(msg.target_ip)).c_str());
    // the program's own texts: "YQ-JOV" / "V1.6.1" in station, "YQ-JOV 1.0" / "V1.0.01" in tarvisk
    fw_link_response r{1, 1, {}, {}};
    snprintf(r.device_type, sizeof r.device_type, "%s", SysVerInfo_DeviceType());
    snprintf(r.fireware_ver, sizeof r.fireware_ver, "%s", SysVerInfo_CodeVersion());
    uint8_t b[FW_LINK_RSP_LEN];
    FwLinkRsp_Pack(r, b, sizeof b);
    api_fireware_upgrade_cmd_send(msg.target_ip, FW_CMD_LINK_RSP, b);
    {
        std::lock_guard<std::mutex> g(fw_update_run.lock);
        // Forgets the files of an earlier session; without this an update request would try to
        // move files that are about to be deleted.
        fw_update_run.updater.configfile_cnt = 0;
    }
    // The HaveUpdated marker lies in this folder too and goes with it.
    FwFile_RemoveTree(FW_TFTP_DIR);
    FwPackage_Pause(50);
    if (mkdir(UnitPath(FW_TFTP_DIR).c_str(), 0755) != 0) TRACE_E("mkdir %s: %s", FW_TFTP_DIR, strerror(errno));
}

// Runs the transfer to its end within the handler and sends no response of its own. Failure shows
// on the power LED and in the trace; the peer finds out through its verify request.
void FwUpdate_DownloadReq(const UDP_MSG_TYPE& msg)
{
    fw_download_start_request req{};
    if (FwDownloadReq_Unpack(msg.pbuf, UdpMsg_PayloadLen(msg), &req) != 0) {
        TRACE_E("firmware download from %s: payload of %d bytes refused", IpText(uint32_t(msg.target_ip)).c_str(),
                UdpMsg_PayloadLen(msg));
        return;
    }
    {
        std::lock_guard<std::mutex> g(fw_update_run.lock);
        // Only while nothing has been recorded yet, so further files of the same session do not
        // restart the flashing.
        if (fw_update_run.updater.configfile_cnt == 0) PowerLed(LED_STATUS_LongIrregularFlashing);
    }
    // The name becomes part of a path here and again in UpdateResourceTable, so it must be a
    // single component that cannot lead out of the folder.
    if (!IsSafeNameComponent(req.filename)) {
        TRACE_E("firmware download from %s: name \"%s\" refused", IpText(uint32_t(msg.target_ip)).c_str(), req.filename);
        PowerLed(LED_STATUS_LightON);
        return;
    }
    const std::string ip = IpText(req.server_ip_addr);
    const std::string local = std::string(FW_TFTP_DIR) + "/" + req.filename;
    {
        // Stored before the transfer, so a verify request after a failed download looks at this
        // file and not at the previous one.
        std::lock_guard<std::mutex> g(fw_update_run.lock);
        snprintf(fw_update_run.tftp_local_file, sizeof fw_update_run.tftp_local_file, "%s", local.c_str());
        snprintf(fw_update_run.tftp_ip_str, sizeof fw_update_run.tftp_ip_str, "%s", ip.c_str());
    }
    TRACE_V("firmware download ordered by %s", IpText(uint32_t(msg.target_ip)).c_str());
    // The arguments stay separate strings, with the local name turned into a host path for the
    // external tool.
    const std::vector<std::string> argv = {"tftp", "-g", "-r", req.filename, "-l", UnitPath(local), "-b",
                                           std::to_string(FW_TFTP_BLOCK), ip};
    std::string args;
    for (size_t i = 1; i < argv.size(); i++) args += (i > 1 ? " " : "") + argv[i];
    TRACE_PRINT("start_tftp_download -- %s\n", args.c_str());
    std::string out;
    const int rc = ShellTool_Run(argv, Settings_GetMs(SETTING_TOOL_MS_TFTP), &out);
    // Only a negative code ends the order here. Any other value goes on to the record; the file's
    // content is compared by FwUpdate_VerifyReq.
    if (rc < 0) {
        // errno is taken before the unlink and the trace, since either may overwrite it.
        const int err = rc == SHELL_TOOL_TIMED_OUT ? ETIMEDOUT : errno;
        // a transfer cut at its deadline leaves no part of the file to pass for a download
        // (gone before the trace: the trace tells the download is over)
        if (rc == SHELL_TOOL_TIMED_OUT) unlink(UnitPath(local).c_str());
        TRACE_PRINT("start_tftp_download error:%s\n", strerror(err));
        PowerLed(LED_STATUS_LightON);
        return;
    }
    TRACE_PRINT("start_tftp_download -- over\n");
    std::lock_guard<std::mutex> g(fw_update_run.lock);
    Updater_Run_Stru& u = fw_update_run.updater;
    // Keeps the index inside the record array. A file beyond FW_RECORD_MAX stays in the folder
    // without a record, so the update does not move or register it.
    if (u.configfile_cnt < FW_RECORD_MAX) {
        u.resource_record[u.configfile_cnt].rid = req.file_type;
        snprintf(u.resource_record[u.configfile_cnt].filename, 40, "%s", req.filename);
        u.configfile_cnt++;
    }
}

// Answers 0 when length and sum both match and 1 otherwise. A payload that is too short gets no
// answer.
void FwUpdate_VerifyReq(const UDP_MSG_TYPE& msg)
{
    fw_download_verify_request req{};
    if (FwVerifyReq_Unpack(msg.pbuf, UdpMsg_PayloadLen(msg), &req) != 0) {
        TRACE_E("firmware verify from %s: payload of %d bytes refused", IpText(uint32_t(msg.target_ip)).c_str(),
                UdpMsg_PayloadLen(msg));
        return;
    }
    std::string local;
    {
        std::lock_guard<std::mutex> g(fw_update_run.lock);
        local = fw_update_run.tftp_local_file;
    }
    int32_t length = 0;
    uint32_t sum = 0;
    // Stays 1 when the file cannot be read or nothing was ordered yet. In that case the LED keeps
    // its state; only a mismatch changes it.
    int result = 1;
    if (FwUpdate_FileSum(local.c_str(), &length, &sum) == 0) {
        result = (length == req.file_len && sum == uint32_t(req.checksum)) ? 0 : 1;
        if (result) PowerLed(LED_STATUS_LightON);
    }
    TRACE_V("firmware verify %s: %d bytes sum %08x, asked %d %08x: %d", local.c_str(), length, sum, req.file_len,
            uint32_t(req.checksum), result);
    SendResult(msg.target_ip, FW_CMD_VERIFY_RSP, result);
}

// Moves each recorded download to the NAND folder and registers it under its id. The first failure
// ends the loop, but files placed before it stay registered, and the flush and the clean-up still
// run for them. An empty list returns 0.
int UpdateResourceTable(void)
{
    std::vector<Updater_Resource_Record> records;
    {
        std::lock_guard<std::mutex> g(fw_update_run.lock);
        records.assign(fw_update_run.updater.resource_record,
                       fw_update_run.updater.resource_record + fw_update_run.updater.configfile_cnt);
    }
    std::vector<std::string> old_files;
    int result = 0;
    for (const auto& r : records) {
        const std::string from = std::string(FW_TFTP_DIR) + "/" + r.filename;
        const std::string to = std::string(kNandDir) + "/" + r.filename;
        // the new file first, registered next, the old one deleted last
        if (!FwFile_Move(from, to)) {
            result = -1;
            break;
        }
        char prev[RESOURCE_FILENAME_MAX + 1] = "";
        if (API_ResourceTb_AddOneRecord(r.rid, 0, to.c_str(), prev) != 0) {
            TRACE_E("resource %d: %s cannot be registered", r.rid, to.c_str());
            result = -1;
            break;
        }
        // When the new file has the same path as the registered one, the move has already replaced
        // it, and deleting prev would delete the new file.
        if (prev[0] && to != prev) old_files.emplace_back(prev);
    }
    // Flushed before the replaced files are removed, so the table is not left naming files that
    // are already gone.
    API_ResourceTb_Flush_Process(1);
    for (const auto& f : old_files) FwFile_Remove(f);
    return result;
}

// Applies what UpdateResourceTable has registered, so it must run after it. Returns 1 when the
// unit keeps running, -1 on failure, or the installer's result when a firmware package was among
// the records.
int UpdateFwAndResource(void)
{
    std::vector<Updater_Resource_Record> records;
    uint32_t server = 0;
    {
        std::lock_guard<std::mutex> g(fw_update_run.lock);
        records.assign(fw_update_run.updater.resource_record,
                       fw_update_run.updater.resource_record + fw_update_run.updater.configfile_cnt);
        server = uint32_t(fw_update_run.updater.server_ip_addr);
    }
    if (records.empty()) {
        API_ResourceTb_Flush_Process(1);
        return 1;
    }
    bool firmware = false, ip_tables_loaded = false;
    int result = 1;
    for (const auto& r : records) {
        if (r.rid == 0) {
            // Id 0 is the firmware package. It is only noted here and installed after the loop,
            // because the installer may restart the unit before the other resources are applied.
            firmware = true;
            continue;
        }
        ResourceTb_OneRecord_Stru row{};
        if (API_ResourceTb_GetOneRecord(r.rid, &row) != 0) {
            result = -1;
            break;
        }
        // Loads the registered table, hands it to the dispatcher and frees it whatever the
        // outcome. A table that cannot be loaded counts as failure and is not reported as updated.
        auto push = [&](int (*dispatch)(one_zaf_table*), bool stamp) {
            one_zaf_table* t = LoadRegistered(r.rid, false);
            const int rc = t ? dispatch(t) : -1;
            if (t) free_zaf_table_file_buffer(t);
            if (t && stamp) API_Resource_HaveUpdated(r.rid, rc);
            return rc == 0;
        };
        // one list at a time on the co-processor
        std::lock_guard<std::mutex> push_guard(RsUpdate_PushLock());
        // An id that matches no branch below needs nothing beyond its registration and counts as
        // applied.
        bool ok = true;
        if (r.rid == RID_ROOM_TABLE || r.rid == RID_GATEWAY_TABLE) {
            // One load serves both the room and the gateway table, so it runs once even when both
            // were sent.
            if (!ip_tables_loaded) load_ip_device_table();
            ip_tables_loaded = true;
        } else if (r.rid >= RID_DS1_NAMELIST && r.rid < RID_DS1_NAMELIST + 4) {
            one_zaf_table* t = LoadRegistered(r.rid, false);
            // The offset from the first id selects the target: RID_DS1_NAMELIST + 2 is dispatched
            // with index 2, and the range check keeps the index within 0 to 3.
            const int rc = t ? DsTable_UnicastDispatch(r.rid - RID_DS1_NAMELIST, t) : -1;
            if (t) {
                free_zaf_table_file_buffer(t);
                API_Resource_HaveUpdated(r.rid, rc);
            }
            ok = rc == 0;
        } else if (r.rid == RID_DSA_NAMELIST) {
            ok = push(DsTable_Dispatch, true);
        } else if (r.rid == RID_IM_NAMELIST) {
            ok = push(ImTable_Dispatch, true);
        } else if (r.rid == RID_IM_GLMAP) {
            ok = push(ImGlMapTable_Dispatch, false);
        } else if (r.rid == RID_MON_VRES_TABLE) {
            // The table in memory is dropped and built again before the dispatch, so that the
            // dispatch follows the newly registered file.
            MonRes_Table_Release();
            MonRes_Table_Init();
            ok = VresTable_Dispatch() == 0;
        }
        if (!ok) {
            TRACE_E("resource %d could not be applied", r.rid);
            result = -1;
            break;
        }
    }
    API_ResourceTb_Flush_Process(1);
    // A list that failed keeps the firmware from being installed.
    if (result != 1 || !firmware) return result;
    ResourceTb_OneRecord_Stru fw{};
    // UpdateResourceTable registered the package at its NAND path, and this row gives that path to
    // the installer.
    if (API_ResourceTb_GetOneRecord(0, &fw) != 0) return -1;
    return start_updatefile_and_reboot(server, fw.filename);
}

void FwUpdate_UpdateReq(const UDP_MSG_TYPE& msg)
{
    TRACE_V("firmware update ordered by %s", IpText(uint32_t(msg.target_ip)).c_str());
    int result = UpdateResourceTable();
    if (result == 0) {
        {
            std::lock_guard<std::mutex> g(fw_update_run.lock);
            // Saved for UpdateFwAndResource, which passes it to the installer as the server's
            // address.
            fw_update_run.updater.server_ip_addr = msg.target_ip;
        }
        result = UpdateFwAndResource();
    }
    PowerLed(LED_STATUS_LightON);
    if (result == 0) return;  // the marker makes the next start answer
    // The internal 1 for success becomes 0 in the message; everything else becomes -1.
    SendResult(msg.target_ip, FW_CMD_UPDATE_RSP, result == 1 ? 0 : -1);
}

// Tells once after a network update which address waits for the result: 0 with the address, -1
// when there is no usable marker.
int IsHaveUpdate(uint32_t* address)
{
    const int fd = open(UnitPath(FW_HAVE_UPDATED_FILE).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    uint32_t a = 0;
    // Four raw bytes in memory order. They are read before the folder is cleared because the
    // marker lies in it; clearing also uses it up, so the next call finds none.
    const bool whole = read(fd, &a, 4) == 4;
    close(fd);
    FwFile_RemoveTree(FW_TFTP_DIR);
    mkdir(UnitPath(FW_TFTP_DIR).c_str(), 0755);
    if (!whole) {
        TRACE_E("%s: not 4 bytes", FW_HAVE_UPDATED_FILE);
        return -1;
    }
    if (address) *address = a;
    return 0;
}

// Reads up to five lines: address, id, version, digest and length. Returns 1 when a digest is
// present and 0 when not, which includes an empty or null text; -1 only for a null m. Missing
// lines stay empty and their numbers become 0. For example, "7" on the second line and "V1.6.1" on
// the third, with nothing after, give id 7, that version and 0.
int FwUpdate_ParseNewRsMarker(const char* text, size_t length, FwNewRsMarker* m)
{
    if (!m) return -1;
    *m = FwNewRsMarker{};
    std::string lines[5];
    size_t at = 0;
    for (int n = 0; n < 5 && text && at < length; n++) {
        size_t end = at;
        while (end < length && text[end] != '\n') end++;
        lines[n].assign(text + at, end - at);
        while (!lines[n].empty() && lines[n].back() == '\r') lines[n].pop_back();
        at = end + 1;
    }
    snprintf(m->address, sizeof m->address, "%.*s", int(strnlen(lines[0].c_str(), 29)), lines[0].c_str());
    m->id = int(strtol(lines[1].c_str(), nullptr, 10));
    snprintf(m->fw_ver, sizeof m->fw_ver, "%s", lines[2].c_str());
    // Only exactly 32 lower-case hex digits count as a digest. The length line is used only
    // together with it, so the two are either both taken or both left cleared.
    if (lines[3].size() == 32 && strspn(lines[3].c_str(), "0123456789abcdef") == 32) {
        // 33 bytes, to bring the closing zero along.
        memcpy(m->md5, lines[3].c_str(), 33);
        m->length = int(strtol(lines[4].c_str(), nullptr, 10));
        return 1;
    }
    return 0;
}

// Reports a finished resource-server update after the restart. Returns -1 when no marker can be
// opened and 0 once the report has been handed on.
int IsHaveUpdateNewRs(void)
{
    FILE* f = fopen(UnitPath(FW_HAVE_UPDATED_NEWRS_FILE).c_str(), "r");
    if (!f) return -1;
    char text[512];
    // The text is not zero-terminated, so the parser works from the count n alone.
    const size_t n = fread(text, 1, sizeof text, f);
    fclose(f);
    FwNewRsMarker m{};
    const bool have_md5 = FwUpdate_ParseNewRsMarker(text, n, &m) == 1;
    in_addr a{};
    if (Variant().newrs_marker_kept) {
        // address and id only; the marker stays for the version query
        RsTrs_FwUpdateDoneReport(inet_pton(AF_INET, m.address, &a) == 1 ? a.s_addr : 0, m.id, 0);
        return 0;
    }
    char* ver = m.fw_ver;
    char* md5 = m.md5;
    int length = m.length;
    const char* ip = m.address;
    const int id = m.id;
    if (!have_md5) {
        // an older marker: the package registered as resource 0 gives digest and length
        FwPackage_Pause(3000);
        ResourceTb_OneRecord_Stru fw{};
        unsigned char d[16];
        struct stat st {};
        // All three steps must succeed; otherwise digest and length stay empty and 0 and the
        // package is not deleted.
        if (API_ResourceTb_GetOneRecord(0, &fw) == 0 && FileMd5_Calculate(fw.filename, d) == 0 &&
            stat(UnitPath(fw.filename).c_str(), &st) == 0) {
            // Each pass writes two digits and a zero that the next one overwrites. The last pass
            // writes at 30 and 31 and leaves the final zero at 32.
            for (int i = 0; i < 16; i++) snprintf(md5 + 2 * i, 3, "%02x", d[i]);
            length = int(st.st_size);
            FwFile_Remove(fw.filename);
        }
    }
    {
        // Saved before the marker is deleted and the report goes out, so a version query that
        // follows the report already finds the new values.
        std::lock_guard<std::mutex> g(fw_update_run.lock);
        memcpy(fw_update_run.FW_Ver_Save, ver, sizeof fw_update_run.FW_Ver_Save);
        memcpy(fw_update_run.FW_Md5_Save, md5, sizeof fw_update_run.FW_Md5_Save);
        fw_update_run.FW_Length_Save = length;
    }
    // The marker is removed and the removal flushed before the report, so a restart during the
    // pause does not report the same update again.
    FwFile_Remove(FW_HAVE_UPDATED_NEWRS_FILE);
    FwFile_Flush();
    FwPackage_Pause(3000);
    const uint32_t server = inet_pton(AF_INET, ip, &a) == 1 ? a.s_addr : 0;
    RsTrs_FwUpdateDoneReport(server, id, 0);
    return 0;
}

// Copies the three values under one lock, so they belong to the same package. Each pointer may be
// null; the arrays must hold 18 and 33 bytes.
void FwUpdate_SavedVersion(char ver[18], char md5[33], int* length)
{
    std::lock_guard<std::mutex> g(fw_update_run.lock);
    if (ver) memcpy(ver, fw_update_run.FW_Ver_Save, 18);
    if (md5) memcpy(md5, fw_update_run.FW_Md5_Save, 33);
    if (length) *length = fw_update_run.FW_Length_Save;
}

const Updater_Run_Stru& FwUpdate_RunForTest(void) { return fw_update_run.updater; }
const char* FwUpdate_LocalFileForTest(void) { return fw_update_run.tftp_local_file; }

void FwUpdate_ResetForTest(void)
{
    std::lock_guard<std::mutex> g(fw_update_run.lock);
    fw_update_run.updater = Updater_Run_Stru{};
    fw_update_run.tftp_local_file[0] = fw_update_run.tftp_ip_str[0] = '\0';
    fw_update_run.FW_Ver_Save[0] = fw_update_run.FW_Md5_Save[0] = '\0';
    fw_update_run.FW_Length_Save = 0;
}

namespace {

// Flushes first so that files just written survive the restart. When the command fails this
// returns, and the caller carries on.
void RebootUnit()
{
    FwFile_Flush();
    if (ShellTool_Run({"reboot"}, Settings_GetMs(SETTING_TOOL_MS_DEFAULT)) != 0) TRACE_E("reboot failed");
}

void SdWorkLeds()
{
    API_LedControl(LED_SBU_DEBUG_END, LED_STATUS_NormalFlashing, LED_ALL, 35);
    PowerLed(LED_STATUS_LongIrregularFlashing);
}

bool IsDir(const std::string& unit_path)
{
    struct stat st {};
    return stat(UnitPath(unit_path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Copies the files listed in upgrade.ini from the card's firmware folder to their places on the
// unit. The first failure stops it, and files copied before that stay in place.
int ProductionTestCopy()
{
    UpgradeIni_Parser_Stru ini{};
    const std::string dir = kSdProductionDir;
    bool ok = UpgradeIni_Parser(&ini, (dir + "/upgrade.ini").c_str()) == 0;
    for (int i = 0; ok && i < ini.n329fw_cnt; i++) {
        const N329fw_Stru& it = ini.n329fw_Items[i];
        // The check comes first and the && stops there, so an item with an unsuitable name or path
        // never reaches the copy.
        ok = UpgradeIni_ItemIsSafe(it) && FwFile_Copy(dir + "/firmware/" + it.fwname, it.update_path);
        if (!ok) TRACE_E("production test: %s -> %s failed", it.fwname, it.update_path);
    }
    if (!ok) {
        UpgradeIni_Free(&ini);
        PowerLed(LED_STATUS_FastFlashing);
        return -1;
    }
    FwFile_Flush();
    UpgradeIni_Free(&ini);
    ReloadDivertInfoTb();
    FwPackage_Pause(3000);
    PowerLed(LED_STATUS_LightON);
    return 0;
}

// Accepts one to five digits up to 65535: "00012" gives 12, while "65536", "+5" and an empty text
// are refused. The length limit also keeps strtol from overflowing.
bool DecimalId(const char* text, int* id)
{
    if (!text[0] || strspn(text, "0123456789") != strlen(text) || strlen(text) > 5) return false;
    const long v = strtol(text, nullptr, 10);
    if (v > 65535) return false;
    *id = int(v);
    return true;
}

// 1 when the table named files and they were placed (the unit reboots), 0 when it has no rows
int SdResourceFiles()
{
    const std::string csv = std::string(kSdUpdateDir) + "/SdRsFileUpdate.csv";
    one_zaf_table* t = load_zaf_table_file(csv.c_str());
    if (!t) return 0;
    // Without rows or without both columns the table counts as absent, and the caller goes on to
    // look for a package.
    if (t->record_cnt <= 0 || get_keyname_index(t, "RSID") < 0 || get_keyname_index(t, "RSFILE") < 0) {
        free_zaf_table_file_buffer(t);
        return 0;
    }
    TRACE_PRINT("Api_RsFileUpdate_UseSdCard start cnt=%d\n", t->record_cnt);
    PowerLed(LED_STATUS_LongIrregularFlashing);
    std::vector<std::string> old_files;
    // A row that is refused, cannot be copied or cannot be registered is passed over and the rest
    // continue; the function still returns 1.
    for (int n = 0; n < t->record_cnt; n++) {
        char rsid[41] = "", rsfile[41] = "";
        // The lengths go in as room for 40 characters, which leaves the last byte of each buffer
        // for the zero.
        int l1 = 40, l2 = 40;
        int id = 0;
        if (get_one_table_record_string(t, n, "RSID", rsid, &l1) != 0 ||
            get_one_table_record_string(t, n, "RSFILE", rsfile, &l2) != 0 || !DecimalId(rsid, &id) ||
            !IsSafeNameComponent(rsfile)) {
            TRACE_E("SdRsFileUpdate.csv row %d (\"%s\", \"%s\") skipped", n + 1, rsid, rsfile);
            continue;
        }
        char target[128];
        // The id is part of the name: id 7 with "a.csv" becomes rid0007_a.csv in the NAND folder.
        // Four digits are a minimum, so larger ids simply make the name longer.
        snprintf(target, sizeof target, "%s/rid%04d_%s", kNandDir, id, rsfile);
        TRACE_PRINT("API_ResourceTb_AddOneRecord :%s\n", target);
        // Copied, not moved, so the card can be used for further units.
        if (!FwFile_Copy(std::string(kSdUpdateDir) + "/" + rsfile, target)) continue;
        char prev[RESOURCE_FILENAME_MAX + 1] = "";
        if (API_ResourceTb_AddOneRecord(id, 0, target, prev) != 0) continue;
        if (prev[0] && strcmp(prev, target) != 0) old_files.emplace_back(prev);
    }
    free_zaf_table_file_buffer(t);
    API_ResourceTb_Flush_Process(1);
    for (const auto& f : old_files) FwFile_Remove(f);
    return 1;
}

std::string SdPackage()
{
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code given, a missing folder yields an empty loop instead of an exception,
    // and the result is an empty string.
    for (const auto& e : std::filesystem::directory_iterator(UnitPath(kSdUpdateDir), ec)) {
        const std::string n = e.path().filename().string();
        // The match may be anywhere in the name, not only at its end.
        if (n.find(".zip") != std::string::npos) names.push_back(n);
    }
    if (names.empty()) return "";
    // The directory's order is unspecified, so sorting makes the choice repeatable. It compares
    // characters, not numbers: "a10.zip" comes before "a9.zip".
    std::sort(names.begin(), names.end());
    return std::string(kSdUpdateDir) + "/" + names.front();
}

}  // namespace

// Looks for a parameter table, then the production folder, then resource files, then a package,
// and handles only the first one found. Returns -2 when there is no card or nothing to do, -1 on
// failure and 0 otherwise.
int Api_FwUpdate_UseSdCard(void)
{
    if (!Judge_SdCardLink()) return -2;
    if (CheckParaSdWriteTable()) {
        SdWorkLeds();
        IoParaWriteBySd();
        FwPackage_Pause(3000);
        PowerLed(LED_STATUS_LightON);
        return 0;
    }
    if (IsDir(kSdProductionDir)) {
        SdWorkLeds();
        return ProductionTestCopy();
    }
    if (SdResourceFiles()) {
        RebootUnit();
        return 0;
    }
    const std::string package = SdPackage();
    if (package.empty()) return -2;
    SdWorkLeds();
    const int rc = start_updatefile_and_reboot_forsdcard(package.c_str());
    // Steady light is the state for an installer that keeps the unit running; the branches below
    // replace it for a restart or a failure.
    PowerLed(LED_STATUS_LightON);
    if (rc == 0) {
        PowerLed(LED_STATUS_NormalFlashing);
        FwPackage_Pause(1000);
        RebootUnit();
        return 0;
    }
    if (rc == -1) {
        PowerLed(LED_STATUS_FastFlashing);
        return -1;
    }
    return 0;
}
