// Firmware update on port 25000 (0x9001 link, 0x9002 download, 0x9004 verify, 0x9005 update),
// the markers that carry a finished update across the reboot, and the SD-card update. The
// commands run on the control task; payload numbers are little-endian, addresses four bytes
// in network order.
#pragma once

#include <cstdint>

#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"

constexpr uint16_t FW_CMD_LINK_REQ = 0x9001;
constexpr uint16_t FW_CMD_LINK_RSP = 0x9081;
constexpr uint16_t FW_CMD_DOWNLOAD_REQ = 0x9002;
constexpr uint16_t FW_CMD_DOWNLOAD_RSP = 0x9082;
constexpr uint16_t FW_CMD_VERIFY_REQ = 0x9004;
constexpr uint16_t FW_CMD_VERIFY_RSP = 0x9084;
constexpr uint16_t FW_CMD_UPDATE_REQ = 0x9005;
constexpr uint16_t FW_CMD_UPDATE_RSP = 0x9085;

constexpr int FW_LINK_RSP_LEN = 42;
constexpr int FW_DOWNLOAD_REQ_LEN = 48;
constexpr int FW_VERIFY_REQ_LEN = 8;
constexpr int FW_RESULT_LEN = 4;
constexpr int FW_UPDATE_RSP_LEN = 84;
constexpr int FW_RECORD_MAX = 60;
constexpr int FW_TFTP_BLOCK = 512;

struct fw_link_response {
    uint8_t device_type_rsp;
    uint8_t fireware_ver_rsp;
    char device_type[20];
    char fireware_ver[20];
};

struct fw_download_start_request {
    uint32_t server_ip_addr;  // as stored in memory (network order)
    int32_t file_type;        // resource id; 0 the firmware package
    char filename[40];
};

struct fw_download_verify_request {
    int32_t file_len;
    int32_t checksum;
};

struct fw_download_update_response {
    int32_t result;  // 0 done, -1 failed
    int32_t rids[20];
};

struct Updater_Resource_Record {
    int32_t rid;
    char filename[40];
};

struct Updater_Run_Stru {
    int32_t server_ip_addr;
    int32_t configfile_cnt;
    Updater_Resource_Record resource_record[FW_RECORD_MAX];
};

// payload length of a firmware command, 0 for other commands
int get_upgrade_data_package_len(uint16_t cmd);

int FwLinkRsp_Pack(const fw_link_response& r, uint8_t* out, int room);
int FwLinkRsp_Unpack(const uint8_t* b, int len, fw_link_response* r);
// 0, or -1 for fewer than 48 bytes or a filename without its zero
int FwDownloadReq_Unpack(const uint8_t* b, int len, fw_download_start_request* r);
int FwDownloadReq_Pack(const fw_download_start_request& r, uint8_t* out, int room);
// 0, or -1 for fewer than 8 bytes
int FwVerifyReq_Unpack(const uint8_t* b, int len, fw_download_verify_request* r);
int FwVerifyReq_Pack(const fw_download_verify_request& r, uint8_t* out, int room);
int FwUpdateRsp_Pack(const fw_download_update_response& r, uint8_t* out, int room);
int FwUpdateRsp_Unpack(const uint8_t* b, int len, fw_download_update_response* r);

// 0 sent and acknowledged, -1 not; payload of get_upgrade_data_package_len(cmd) bytes
int api_fireware_upgrade_cmd_send(int32_t peer, uint16_t cmd, const void* payload);
// 0x9001 as a request, waiting for its answer; 0 answered, -1 not
int api_fireware_upgrade_apply(int32_t peer, const uint8_t request[2]);

// 0 with the file's length and the sum of its bytes modulo 2^32 (a unit path); -1 missing
int FwUpdate_FileSum(const char* path, int32_t* length, uint32_t* sum);

// the command handlers of the control task's filter
void FwUpdate_LinkReq(const UDP_MSG_TYPE& msg);
void FwUpdate_DownloadReq(const UDP_MSG_TYPE& msg);
void FwUpdate_VerifyReq(const UDP_MSG_TYPE& msg);
void FwUpdate_UpdateReq(const UDP_MSG_TYPE& msg);

// 0 the downloads registered and moved into place, -1 a step failed
int UpdateResourceTable(void);
// 1 applied (unit keeps running), 0 a reboot or co-processor update is under way, -1 failed
int UpdateFwAndResource(void);

// 0 and the stored address when the network update marker existed (the download folder is
// cleared), -1 otherwise
int IsHaveUpdate(uint32_t* address);
// the lines of /mnt/nand1-2/HaveUpdatedNewRs
struct FwNewRsMarker {
    char address[30];  // dotted, up to 29 characters
    int id;
    char fw_ver[18];   // up to 17 characters
    char md5[33];      // 32 hex digits, "" in an older marker
    int length;
};
// 1 the marker has its MD5 line, 0 an older marker without it (md5 "", length 0); -1 null marker
int FwUpdate_ParseNewRsMarker(const char* text, size_t length, FwNewRsMarker* marker);
// the report after a resource-0 update; 0 reported, -1 no marker. The marker is deleted,
// except with newrs_marker_kept (the version query deletes it there)
int IsHaveUpdateNewRs(void);
// the version, MD5 (32 hex digits) and length of the last firmware package (for 0x3012)
void FwUpdate_SavedVersion(char ver[18], char md5[33], int* length);

// 0 done, -1 failed, -2 no SD card or no package on it
int Api_FwUpdate_UseSdCard(void);

// ---- tests ----
const Updater_Run_Stru& FwUpdate_RunForTest(void);
const char* FwUpdate_LocalFileForTest(void);
void FwUpdate_ResetForTest(void);
