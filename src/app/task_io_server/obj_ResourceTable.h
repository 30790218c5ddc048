// The resource registry: for each resource id, the file that holds it, when it arrived and how
// its last application went. Kept in memory as a table of ResourceTable.csv from the parameter
// server's start on and written back lazily: at once by callers that flush with op 1, else by
// the autosave timer once a change is older than 600 s.
// Every operation takes the module lock; callers only ever get copies of rows and names.
#pragma once

#include <ctime>

constexpr const char* RESOURCE_TABLE_FILE = "/mnt/nand1-2/ResourceTable.csv";
constexpr int RESOURCE_FILENAME_MAX = 80;        // FILENAME characters kept
constexpr int RESOURCE_AUTOSAVE_TICKS = 3000;    // 75 s of 25 ms ticks
constexpr int RESOURCE_AUTOSAVE_AGE_S = 600;     // a change is written once it is older

// One registry row as handed to callers.
struct ResourceTb_OneRecord_Stru {
    int rid;
    char filename[RESOURCE_FILENAME_MAX + 1];
    time_t get_time;      // clock seconds when the file was received
    int err_code;         // given when it was registered (0 a good transfer)
    time_t last_update;   // clock seconds of the last application, 0 never
    int update_result;    // result of that application (0 success)
};

// 0: lock, counters and autosave timer ready, the registry loaded and verified (or, without a
// readable file, an empty registry with the six columns; nothing is written until a change)
int API_Load_ResourceTable(void);
// 0 and a copy of the id's row, -1 (no registry, no row, a field that cannot be read)
int API_ResourceTb_GetOneRecord(int id, ResourceTb_OneRecord_Stru* record);
// 0: the id's row becomes {id, filename, now, err_code, 0, 0}, replacing its old row in place
// (whose FILENAME goes to prev_name) or appended (prev_name ""); -1 (no registry, a name that
// a table file cannot hold or longer than 80, no memory). prev_name: null or 81 bytes.
int API_ResourceTb_AddOneRecord(int id, int err_code, const char* filename, char* prev_name);
// 0: removes the id's row and gives its FILENAME (or "" when it had none); -1 no registry.
// removed_name: null or 81 bytes.
int API_ResourceTb_DelOneRecord(int id, char* removed_name);
// 0: the id's row keeps RID, FILENAME, GET_TIME and ERR_CODE and gets LAST_UPDATE now and
// UPDATE_RESULT result; -1 (no registry, no row)
int API_Resource_HaveUpdated(int id, int result);
// 0 written or nothing due, -1 the write failed (counters kept for the next try). op 1 writes
// any change, op 0 only a change older than 600 s.
int API_ResourceTb_Flush_Process(int op);
// 0: every registered file and then the registry file deleted (the rows in memory stay);
// -1 no registry, or a deletion failed
int API_ResourceTb_ClearWithFail(void);
// 0: rows whose file is missing or unreadable removed, and then the file written at once;
// -1 no registry, or that write failed
int API_ResourceTb_Verify(void);
// autosave (timer thread): flush with op 0, then re-arm
void ResourceTable_AutoSave_Timer_Callback(void);

// ---- tests ----
// forgets the registry, its counters and its timer registration (after OS_TimerResetForTest),
// and returns to the real clocks
void ResourceTb_ResetForTest(void);
// from now on both the wall clock (stored times) and the age clock read seconds
void ResourceTb_SetTimeForTest(long long seconds);
