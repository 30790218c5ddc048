// The monitor video-resource map (resource 1014): the video resources of the installation and
// which resources of this gateway stand for resources of another, loaded from its table file;
// and the fixed rule that maps door stations' bus logic addresses to video resource ids.
#pragma once

#include <cstdint>

#include "app/task_io_server/obj_TableProcess.h"

constexpr int RID_MON_VRES_TABLE = 1014;

enum MonRes_Type : uint8_t {
    MonResType_UnitDs = 0,         // "Door Station"
    MonResType_UnitCmr = 1,        // "Unit\t Camera"
    MonResType_UnitQsw = 2,        // "Unit\t QuardCamera"
    MonResType_VideoRecord = 3,    // "VIDEORECORD"
    MonResType_IpCmr = 4,          // "IP Camera"
    MonResType_Unkown = 5,         // any other text
};

// a resource that is not mapped to another gateway's
struct MonRes_ValidEntry_Stru {
    uint16_t gw_id;
    uint16_t res_id;
    MonRes_Type res_type;
    char res_name[21];
};

// a resource of this gateway and what it stands for (0, 0 when not mapped)
struct MonRes_MapEntry_Stru {
    uint16_t gw_id;
    uint16_t res_id;
    uint16_t map_gw_id;
    uint16_t map_res_id;
};

// the type of a TYPE text, compared exactly
MonRes_Type MonRes_TypeFromText(const char* text);

// empties both lists and fills them from the registered file of 1014 (both stay empty without
// it); the lists are replaced as a whole under the lock
void MonRes_Table_Init(void);
// fills both lists from a loaded map table (the table stays the caller's)
void MonRes_Table_InitFromTable(one_zaf_table* table);
// empties both lists
void MonRes_Table_Release(void);

// the number of map entries of this gateway
int Get_MonRes_MapEntryTb_Num(void);
// 0 and entry index (each out may be null), or -1 when index is not below the count
int Get_MonRes_MapEntryTb_Record(int index, uint16_t* gw_id, uint16_t* res_id, uint16_t* map_gw_id,
                                 uint16_t* map_res_id);
// the number of resources that are not mapped
int Get_MonRes_ValidEntryTb_Num(void);
// 0 and a copy of valid entry index, or -1 when index is not below the count
int Get_MonRes_ValidEntryTb_Record(int index, MonRes_ValidEntry_Stru* entry);

// 0 and the video resource of a door station's logic address (320-323 and 384-387 give 1-4,
// 512 gives 1), or -1 for an address that is no door station
int DevLogicAddrTrs2VresId(int logic_addr, uint8_t* vres_id);
