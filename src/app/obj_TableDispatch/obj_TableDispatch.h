// Table pushes to the co-processor: its table object (117) keeps its own copies of the lists
// the bus devices need (door-station names, the indoor-monitor list, the guard map, the monitor
// video-resource map). Each list goes one row at a time, each row a 72-byte message that the
// co-processor answers on the sending task's reply queue; and the table requests by which the
// control task and the keys ask for a list to be pushed again.
#pragma once

#include <cstdint>
#include <vector>

#include "app/task_io_server/obj_TableProcess.h"
#include "os/vdp_task.h"

constexpr uint8_t TABLE_DISPATCH_OBJECT_ID = 117;
constexpr int TABLE_DISPATCH_MSG_LEN = 72;
constexpr int TABLE_DISPATCH_RSP_LEN = 5;        // head and result
constexpr int TABLE_DISPATCH_INPUT_LEN = 18;     // field bytes
constexpr int TABLE_DISPATCH_INPUT_MAX = 16;     // characters of the input code kept
constexpr int TABLE_DISPATCH_NAME_LEN = 42;      // field bytes
constexpr int TABLE_DISPATCH_UCS2_CHARS = 20;    // door-station names, in UCS-2
constexpr int TABLE_DISPATCH_IM_NAME_MAX = 40;   // indoor-monitor names, 8-bit text
constexpr int TABLE_DISPATCH_IM_ADDR_MAX = 32;   // indoor monitors above it are not pushed
constexpr int TABLE_DISPATCH_WAIT_MS = 3500;     // per row

// resources whose lists are pushed
constexpr int RID_DS1_NAMELIST = 1007;         // door stations 1 to 4: 1007 to 1010
constexpr int RID_DSA_NAMELIST = 1011;         // all door stations
constexpr int RID_IM_NAMELIST = 1012;
constexpr int RID_IM_GLMAP = 1013;
constexpr int RID_DSA_NAMELIST_UTF8 = 2011;

// what a row asks of the table object (the message type)
enum TableDispatch_Option : uint8_t {
    TableDispatch_AddCdsItemUnicast = 0,
    TableDispatch_AddCdsItemBoardcast = 1,
    TableDispatch_AddDsItemUnicast = 2,
    TableDispatch_AddDsItemBoardcast = 3,
    TableDispatch_AddImItemUnicast = 4,
    TableDispatch_AddImItemBoardcast = 5,
    TableDispatch_AddImGlMapItem = 6,
    TableDispatch_DelCdsItemUnicast = 7,
    TableDispatch_DelCdsItemBoardcast = 8,
    TableDispatch_DelDsItemUnicast = 9,
    TableDispatch_DelDsItemBoardcast = 10,
    TableDispatch_DelImItemUnicast = 11,
    TableDispatch_DelImItemBoardcast = 12,
    TableDispatch_DelImGlMapItem = 13,
    TableDispatch_ClearCdsItemUnicast = 14,
    TableDispatch_ClearCdsItemBoardcast = 15,
    TableDispatch_ClearDsItemUnicast = 16,
    TableDispatch_ClearDsItemBoardcast = 17,
    TableDispatch_ClearImItemUnicast = 18,
    TableDispatch_ClearImItemBoardcast = 19,
    TableDispatch_ClearImGlMapItem = 20,
    TableDispatch_StartImItemUnicast = 21,
    TableDispatch_StartImItemBoardcast = 22,
    TableDispatch_EndImItemUnicast = 23,
    TableDispatch_EndImItemBoardcast = 24,
    TableDispatch_AddVresMapItem = 25,
    TableDispatch_DelVresMapItem = 26,
    TableDispatch_ClearVresMapItem = 27,
    TableDispatch_OptionCount = 28,
};

// One row as it travels (numbers little-endian on the line).
struct TableDispatchMsg_Stru {
    VDP_MSG_HEAD msg_head;                  // {117, sending task, option, 0}
    uint16_t dispatch_target;               // door station 0-3; option 25: the mapped video resource
    uint32_t ip_addr;                       // option 6: guard unit's gateway id; 25: mapped gateway id
    uint16_t device_addr;                   // the row's logic address; 25: the local video resource
    uint8_t input[TABLE_DISPATCH_INPUT_LEN];  // input code, NUL-padded
    uint8_t name[TABLE_DISPATCH_NAME_LEN];    // UCS-2 high byte first, or 8-bit text; NUL-padded
};

// The table object's answer.
struct TableDispatchRspMsg_Stru {
    VDP_MSG_HEAD msg_head;  // type option | 0x80
    uint8_t result;         // 0 accepted
};

// TABLE_DISPATCH_MSG_LEN, or -1 when room is short
int TableDispatchMsg_Pack(const TableDispatchMsg_Stru& msg, uint8_t* out, int room);
// 0, or -1 when fewer than TABLE_DISPATCH_MSG_LEN bytes
int TableDispatchMsg_Unpack(const uint8_t* b, int len, TableDispatchMsg_Stru* msg);
// 0, or -1 when fewer than TABLE_DISPATCH_RSP_LEN bytes
int TableDispatchRsp_Unpack(const uint8_t* b, int len, TableDispatchRspMsg_Stru* rsp);

// the list files whose records become rows
enum TableDispatch_List {
    TableDispatch_ListDs,      // door-station names, 8-bit table: INPUT, NAME, ADDR
    TableDispatch_ListDsUtf8,  // the same from a UTF-8 table
    TableDispatch_ListIm,      // indoor monitors: NAME, ADDR
    TableDispatch_ListGlMap,   // guard map: GATEWAY_SN, ADDR
};
// 0 and the rows a list's records make, in table order, with option as type and target (a
// record without readable fields or a decimal logic address is left out); -1 when the table is
// missing or lacks a column of a list that has records
int TableDispatch_ListRows(TableDispatch_List list, one_zaf_table* table, uint8_t option, uint16_t target,
                           std::vector<TableDispatchMsg_Stru>* rows);

// 0 when the co-processor accepted the row; -1 when the calling thread is no task, the row
// could not be queued, no answer came within 3500 ms, another message came first or the
// result is not 0. input: text (at most 16 characters kept) or null; name: name_len bytes (at
// most 42 kept) or null. Drains the task's reply queue first; blocks for the answer.
int API_TableDispatch_Common(uint8_t option, uint16_t target, uint32_t ip_addr, uint16_t device_addr,
                             const char* input, const uint8_t* name, int name_len);

// 0 or -1: the name list of door station ds (0 to 3), from an 8-bit table
int DsTable_UnicastDispatch(int ds, one_zaf_table* table);
// 0 or -1: one name list for all door stations, from an 8-bit table
int DsTable_Dispatch(one_zaf_table* table);
// 0 or -1: the same from a UTF-8 table
int DsTable_Dispatch_utf8(one_zaf_table* table);
// 0 or -1 (a row refused): the indoor-monitor list
int ImTable_Dispatch(one_zaf_table* table);
// 0 or -1: the guard map
int ImGlMapTable_Dispatch(one_zaf_table* table);
// 0: this gateway's entries of the monitor video-resource map in memory (refusals ignored)
int VresTable_Dispatch(void);

// Table requests: each holds the push lock (RsUpdate_PushLock) for its whole run and gives -1 at once
// when a list it needs is being received.
// -1 busy, or the guard map not registered or not loading; else 0 (video-resource map, guard map)
int ReqImGlMapTb_Process(void);
// the loaded table file the registry names for rid (8-bit or UTF-8), freed by the caller with
// free_zaf_table_file_buffer; null when rid has no row or its file does not load
one_zaf_table* LoadRegistered(int rid, bool utf8);
// -1 busy, else 0: the UTF-8 list of all door stations, or else the 8-bit one; result recorded.
// With rsupdate_no_utf8_list: the 8-bit list, then lists 1007-1010 to door stations 0-3, under
// the read locks of all five
int ReqDsAllTb_Process(void);
// -1 busy, else 0: door station n's own list, or else the list of all, to door station n - 1
int ReqDs1Tb_Process(void);
int ReqDs2Tb_Process(void);
int ReqDs3Tb_Process(void);
int ReqDs4Tb_Process(void);
// -1 busy, else 0: the indoor-monitor list; result recorded
int ReqImTb_Process(void);
