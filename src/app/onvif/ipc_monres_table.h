// The IP-camera table: the ONVIF cameras the unit can show (display name, login, media
// profile, device-service URL, ONVIF name), kept in "/mnt/nand1-2/IPC_MonRes_table.csv"
// (mode 0600: it holds camera passwords) and in memory, with an info table beside it that
// holds each row's RTSP address and picture size. Readers get copies of rows and entries, so
// a rebuild or clear never frees what a reader holds.
#pragma once

#include <mutex>

#include "app/onvif/onvif_discovery.h"

#define IPC_MONRES_TABLE_FILE "/mnt/nand1-2/IPC_MonRes_table.csv"

struct ipc_monres_record {
    char IPC_NAME[41];
    char USER_NAME[41];
    char USER_PWD[41];
    int CHANNEL;
    char DEVICE_URL[101];
    char IPC_ID[41];
};

// start-up and re-creation: name mode on, the file loaded (or an empty one made), the info
// table rebuilt; the rebuild's result (Create_Ipc_InfoTb)
int IPC_MonRes_Table_Init(void);
// rows of the table (0 without a table)
int Get_IPC_MonRes_Num(void);
// 0 and a copy of the row, or -1 (past the end, no table)
int Get_IPC_MonRes_Record(int row, ipc_monres_record* record);
// 0 appended and the file rewritten; -1 (no table, a field that cannot stand in a row, the
// file not written)
int Add_IPC_MonRes_Record(const ipc_monres_record* record);
// 0 row replaced and the file rewritten; -1 as above or a row past the end
int Modify_IPC_MonRes_Record(int row, const ipc_monres_record* record);
// in name mode the first row of the same IPC_ID, else the first of the same DEVICE_URL, is
// modified; with no match the record is appended. 0 or -1 as above
int Add_Or_Modify_IPC_MonRes_Record(const ipc_monres_record* record);
// sorts the rows by the last octet of the camera address (the file rewritten after a swap)
void IpcListSortByIP(void);
// discovers the cameras and adds or updates those that answer the login; the number added
// or updated. Holds IpcProcess_Lock.
int Auto_Create_IpcMonlist(const char* user, const char* password, int channel);
// rebuilds the info table (online check and stream address of every row); the last row's
// result, 0 with no rows
int Create_Ipc_InfoTb(void);
// 0 and a copy of the row's info entry, -1 for a row past the info table
int Get_OneIpcInfoTb_Entry(int row, ipc_info_entry* entry);
// 0 and the row's info entry replaced (the monitor's refresh), -1 for a row past the table
int Set_OneIpcInfoTb_Entry(int row, const ipc_info_entry* entry);
// rows in the info table (0 when there is none)
int Get_IpcInfoTb_Num(void);
void Free_Ipc_InfoTb(void);
// empties the table and its file (a new file with the header only) and the info table
void Clear_IpcMonlist(void);
// deletes the file and frees the info table; the rows stay in memory until the next start-up
void RemvoeIpcList(void);
// camera-name mode: 1 rows are matched to cameras by IPC_ID, 0 by DEVICE_URL
void Set_ipcDhcpEnable(int enable);
int Get_ipcDhcpEnable(void);
// the last octet of the camera address in a device URL, 255 when it has none
int getIpcMonResIpTail(const char* device_url);
// the IP-camera process lock: held by the automatic creation and the periodic online check
std::mutex& IpcProcess_Lock(void);

// ---- tests ----
// forgets the table and the info table (nothing on disk changes)
void IpcMonRes_ResetForTest(void);
