/*
 * Keeps the list of IP cameras in a table file and, beside it, an in-memory list with the stream
 * data obtained for each row. Edits change the loaded table and then rewrite the whole file; the
 * stream list follows only when Create_Ipc_InfoTb runs again. Automatic creation discovers
 * cameras, chooses whether they are told apart by identifier or by URL, logs in to each, stores
 * those that answer and rebuilds the stream list. Helpers ending in Locked expect table_lock to be
 * held, and since the mutexes are not recursive, they must not call the public functions that take
 * it.
 */
#include "app/onvif/ipc_monres_table.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/task_io_server/obj_TableProcess.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "board/unit_path.h"

namespace {

constexpr mode_t kTableMode = 0600;  // it holds camera passwords
constexpr int kPropIpcDhcpEnable = 59;

// The order is the column order of a new table and of the fields in BuildLocked, so the three must
// change together.
enum IpcCol { ColName, ColUser, ColPwd, ColChannel, ColUrl, ColId, ColCount };
struct IpcColumn {
    const char* name;
    int max;
};
const IpcColumn kColumns[ColCount] = {
    [ColName] = {"IPC_NAME", 40},  [ColUser] = {"USER_NAME", 40}, [ColPwd] = {"USER_PWD", 40},
    [ColChannel] = {"CHANNEL", 1}, [ColUrl] = {"DEVICE_URL", 100}, [ColId] = {"IPC_ID", 40},
};

struct IpcMonResRun {
    std::mutex table_lock;  // the table pointer; held across each read or rewrite
    one_zaf_table* ipcMonListTable = nullptr;
    std::mutex info_lock;
    // Entry i belongs to table row i as it stood at the last build; adding or sorting rows makes a
    // rebuild necessary.
    std::vector<ipc_info_entry> ipc_info_table;
    // 1 matches cameras by IPC_ID, 0 by DEVICE_URL. Guarded by table_lock, not by info_lock.
    int ipcDhcpEnable = 1;
    // Held for a whole automatic creation and taken before table_lock, which is taken and released
    // many times within it.
    std::mutex process_lock;
};
IpcMonResRun ipc_run;

one_zaf_table* CreateEmptyTable()
{
    const char* names[ColCount];
    int maxes[ColCount];
    for (int i = 0; i < ColCount; i++) {
        names[i] = kColumns[i].name;
        maxes[i] = kColumns[i].max;
    }
    return create_zaf_table_with_columns(ColCount, names, maxes);
}

// table_lock held
int SaveLocked()
{
    // When this fails, the row has already changed in memory, so -1 from an add or modify does not
    // mean that the table is unchanged.
    int r = save_zaf_table_file_whole(ipc_run.ipcMonListTable, IPC_MONRES_TABLE_FILE, kTableMode);
    if (r != ZAF_SAVE_OK) TRACE_E("IP-camera table: writing %s failed (%d)", IPC_MONRES_TABLE_FILE, r);
    return r == ZAF_SAVE_OK ? 0 : -1;
}

// A field that cannot be read becomes an empty string. max leaves out the closing NUL, as with
// ch[5] and 4 below.
void Field(one_zaf_table* t, int row, int col, char* dst, int max)
{
    int len = max;
    if (get_one_table_record_string(t, row, kColumns[col].name, dst, &len) != 0) dst[0] = '\0';
}

// table_lock held
int ReadLocked(int row, ipc_monres_record* r)
{
    one_zaf_table* t = ipc_run.ipcMonListTable;
    // Row numbers come from callers that did not hold the lock when they got them, so they may be
    // out of range by now.
    if (!t || row < 0 || row >= t->record_cnt) return -1;
    memset(r, 0, sizeof *r);
    Field(t, row, ColName, r->IPC_NAME, 40);
    Field(t, row, ColUser, r->USER_NAME, 40);
    Field(t, row, ColPwd, r->USER_PWD, 40);
    char ch[5];
    Field(t, row, ColChannel, ch, 4);
    // The channel is stored as text: "2" gives 2, and an unreadable field is an empty string and
    // gives 0.
    r->CHANNEL = atoi(ch);
    Field(t, row, ColUrl, r->DEVICE_URL, 100);
    Field(t, row, ColId, r->IPC_ID, 40);
    return 0;
}

// the row's record bytes; -1 when a field cannot stand in a row (the camera login is the
// camera's text: a comma or line break in it would split the row)
int BuildLocked(const ipc_monres_record* r, one_zaf_dat* rec)
{
    char channel[12];
    snprintf(channel, sizeof channel, "%d", r->CHANNEL);
    // Stops at room - 1 characters even if the field has no NUL. The views point into the record
    // and the channel buffer, so both must outlive the build call.
    auto bounded = [](const char* s, size_t room) { return std::string_view(s, strnlen(s, room - 1)); };
    const std::string_view fields[ColCount] = {
        bounded(r->IPC_NAME, sizeof r->IPC_NAME), bounded(r->USER_NAME, sizeof r->USER_NAME),
        bounded(r->USER_PWD, sizeof r->USER_PWD), channel,
        bounded(r->DEVICE_URL, sizeof r->DEVICE_URL), bounded(r->IPC_ID, sizeof r->IPC_ID),
    };
    int rc = build_one_zaf_record(ipc_run.ipcMonListTable, fields, ColCount, rec);
    // The trace names the camera but not the refused text, which may be its password.
    if (rc == -2) TRACE_E("IP-camera table: a field of camera \"%s\" holds a comma or line break: refused",
                          r->IPC_NAME);
    return rc == 0 ? 0 : -1;
}

int AddLocked(const ipc_monres_record* r)
{
    if (!ipc_run.ipcMonListTable) return -1;
    one_zaf_dat rec{};
    if (BuildLocked(r, &rec) != 0) return -1;
    // The record's buffer is freed here only when the table refuses it; after a successful add it
    // stays with the table.
    if (add_one_zaf_record(ipc_run.ipcMonListTable, &rec) != 0) {
        free(rec.pdat);
        return -1;
    }
    return SaveLocked();
}

int ModifyLocked(int row, const ipc_monres_record* r)
{
    one_zaf_table* t = ipc_run.ipcMonListTable;
    if (!t || row < 0 || row >= t->record_cnt) return -1;
    one_zaf_dat rec{};
    if (BuildLocked(r, &rec) != 0) return -1;
    int rc = Modify_one_zaf_record(&rec, t, row);
    // Freed on success and failure alike, unlike in AddLocked: the buffer remains this function's
    // own after a modify.
    free(rec.pdat);
    return rc == 0 ? SaveLocked() : -1;
}

// The last number of the URL's address, used as sort key: an address ending in .20 gives 20.
// Whatever cannot be parsed gives 255 and so sorts to the end.
int LastOctet(const char* url)
{
    char ip[ONVIF_IP_MAX + 1];
    if (Onvif_UrlAddress(url, ip) != 0) return 255;
    const char* dot = strrchr(ip, '.');
    if (!dot || !dot[1]) return 255;
    char* end = nullptr;
    long v = strtol(dot + 1, &end, 10);
    // The end check refuses trailing characters, so a tail such as "20x" gives 255 and not 20.
    return (end && *end == '\0' && v >= 0 && v <= 255) ? int(v) : 255;
}

// the field keeps what fits its column: longer camera text is cut
void CopyField(char* dst, size_t room, const char* src)
{
    // A null source gives an empty string. With room 41, a text of 60 characters is cut to 40 and
    // then closed with a NUL.
    size_t n = src ? strnlen(src, room - 1) : 0;
    if (n) memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

int IPC_MonRes_Table_Init(void)
{
    // Called before the lock below because it takes table_lock itself. Each initialisation goes
    // back to matching by IPC_ID.
    Set_ipcDhcpEnable(1);
    {
        std::lock_guard<std::mutex> g(ipc_run.table_lock);
        free_zaf_table_file_buffer(ipc_run.ipcMonListTable);
        ipc_run.ipcMonListTable = load_zaf_table_file(IPC_MONRES_TABLE_FILE);
        // Without a loadable file an empty table is made and written at once. If even that fails
        // the pointer stays null: the row count is then 0 and edits return -1.
        if (!ipc_run.ipcMonListTable) {
            ipc_run.ipcMonListTable = CreateEmptyTable();
            if (ipc_run.ipcMonListTable) SaveLocked();
        }
    }
    // Outside the locked scope, since building the stream list reads rows through functions that
    // take table_lock.
    return Create_Ipc_InfoTb();
}

int Get_IPC_MonRes_Num(void)
{
    std::lock_guard<std::mutex> g(ipc_run.table_lock);
    return ipc_run.ipcMonListTable ? ipc_run.ipcMonListTable->record_cnt : 0;
}

int Get_IPC_MonRes_Record(int row, ipc_monres_record* record)
{
    if (!record) return -1;
    std::lock_guard<std::mutex> g(ipc_run.table_lock);
    return ReadLocked(row, record);
}

int Add_IPC_MonRes_Record(const ipc_monres_record* record)
{
    if (!record) return -1;
    std::lock_guard<std::mutex> g(ipc_run.table_lock);
    return AddLocked(record);
}

int Modify_IPC_MonRes_Record(int row, const ipc_monres_record* record)
{
    if (!record) return -1;
    std::lock_guard<std::mutex> g(ipc_run.table_lock);
    return ModifyLocked(row, record);
}

int Add_Or_Modify_IPC_MonRes_Record(const ipc_monres_record* record)
{
    if (!record) return -1;
    // Read before the lock is taken, because the getter locks the same mutex.
    const bool by_name = Get_ipcDhcpEnable() == 1;
    std::lock_guard<std::mutex> g(ipc_run.table_lock);
    one_zaf_table* t = ipc_run.ipcMonListTable;
    if (!t) return -1;
    // Search and change happen under one lock, so two callers with the same camera cannot both
    // miss it and add it twice. The first matching row is replaced.
    for (int i = 0; i < t->record_cnt; i++) {
        ipc_monres_record r;
        if (ReadLocked(i, &r) != 0) continue;
        bool same = by_name ? strcmp(r.IPC_ID, record->IPC_ID) == 0 : strcmp(r.DEVICE_URL, record->DEVICE_URL) == 0;
        if (same) return ModifyLocked(i, record);
    }
    return AddLocked(record);
}

void IpcListSortByIP(void)
{
    std::lock_guard<std::mutex> g(ipc_run.table_lock);
    one_zaf_table* t = ipc_run.ipcMonListTable;
    if (!t || t->record_cnt < 2) return;
    const int n = t->record_cnt;
    std::vector<int> key(static_cast<size_t>(n), 255);
    for (int i = 0; i < n; i++) {
        ipc_monres_record r;
        // Keys are worked out once before sorting, so URLs are not parsed again for each
        // comparison; they are swapped along with their rows below.
        key[size_t(i)] = ReadLocked(i, &r) == 0 ? LastOctet(r.DEVICE_URL) : 255;
    }
    bool swapped = false;
    {
        // The table's own lock is taken inside table_lock, and released before the file is
        // written.
        std::lock_guard<std::mutex> tl(t->lock);
        for (int i = 0; i < n - 1; i++) {
            int best = i;
            // Selection sort: keys 30, 10, 20 become 10, 30, 20 after the first pass and 10, 20,
            // 30 after the second.
            for (int j = i + 1; j < n; j++)
                if (key[size_t(j)] < key[size_t(best)]) best = j;
            if (best == i) continue;
            std::swap(t->precord[i], t->precord[best]);
            std::swap(key[size_t(i)], key[size_t(best)]);
            swapped = true;
        }
    }
    // A list already in order costs no file write.
    if (swapped) SaveLocked();
}

int Auto_Create_IpcMonlist(const char* user, const char* password, int channel)
{
    std::lock_guard<std::mutex> process(IpcProcess_Lock());
    Set_ipcDhcpEnable(0);
    onvif_device_discovery();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const int found = onvif_discovery_device_list_total();
    // Names can identify cameras only if they differ. With names A, B, A the first and third
    // match, mode becomes 0 and cameras are matched by URL.
    int mode = 1;
    for (int i = 0; i < found && mode == 1; i++) {
        char a[ONVIF_NAME_MAX + 1], b[ONVIF_NAME_MAX + 1];
        if (onvif_discovery_device_list_get_name(i, a) != 0) continue;
        for (int j = i + 1; j < found; j++)
            if (onvif_discovery_device_list_get_name(j, b) == 0 && strcmp(a, b) == 0) mode = 0;
    }
    uint8_t stored[4] = {};
    // The property is written only when it cannot be read or differs from the new mode.
    if (API_io_server_read_local(MSG_ID_SURVEY, kPropIpcDhcpEnable, stored) != 0 || stored[0] != mode) {
        uint8_t v[4] = {uint8_t(mode)};
        if (int rc = API_io_server_write_local(MSG_ID_SURVEY, kPropIpcDhcpEnable, v))
            TRACE_E("IP-camera table: property %d not written (%d)", kPropIpcDhcpEnable, rc);
    }
    // Must be set before the loop, since Add_Or_Modify_IPC_MonRes_Record picks its matching field
    // by this mode.
    Set_ipcDhcpEnable(mode);

    int count = 0;
    for (int i = 0; i < found; i++) {
        char url[ONVIF_URL_MAX + 1], name[ONVIF_NAME_MAX + 1], ip[ONVIF_IP_MAX + 1];
        if (onvif_device_get_addr(i, url, name) != 0) continue;
        Onvif_UrlAddress(url, ip);
        ipc_monres_record r{};
        CopyField(r.USER_NAME, sizeof r.USER_NAME, user);
        CopyField(r.USER_PWD, sizeof r.USER_PWD, password);
        r.CHANNEL = channel;
        char id[ONVIF_NAME_MAX + 1];
        if (GetNameByIp(ip, id) != 0) {
            TRACE_PRINT("!!!!!!!!!!fail GetNameByIp %d\n", i);
            continue;
        }
        CopyField(r.IPC_ID, sizeof r.IPC_ID, id);
        // Receives what the login finds; the device URL stored in the row is taken from here and
        // not from discovery.
        ipc_info_entry scratch{};
        if (onvif_Login(url, user, password, channel, &scratch) != 0) {
            TRACE_PRINT("!!!!!!!!!!fail onvif_Login %d\n", i);
            continue;
        }
        // The number counts stored cameras, not discovered ones: if the second of three fails to
        // log in, the third becomes IP-CAM2.
        snprintf(r.IPC_NAME, sizeof r.IPC_NAME, "IP-CAM%d", count + 1);
        CopyField(r.DEVICE_URL, sizeof r.DEVICE_URL, scratch.device_url);
        if (Add_Or_Modify_IPC_MonRes_Record(&r) != 0) continue;  // refused: no number used
        count++;
        TRACE_PRINT("!!!!!!!!!!add tb ok %d,%s\n", count, r.IPC_NAME);
    }
    // Sorting comes before the rebuild below, because the stream list takes over the row order.
    // The IP-CAM numbers stay with their rows and may then be out of sequence.
    if (mode == 0) IpcListSortByIP();
    sync();
    Create_Ipc_InfoTb();
    return count;
}

int Create_Ipc_InfoTb(void)
{
    // The old list goes first, so readers find no entries while the cameras are being asked.
    Free_Ipc_InfoTb();
    const int rows = Get_IPC_MonRes_Num();
    if (rows <= 0) return 0;
    std::vector<ipc_info_entry> fresh;
    try {
        // Sized for all rows in advance so that index i fits table row i. If memory runs out, the
        // list stays empty and the result is 0.
        fresh.assign(size_t(rows), ipc_info_entry{});
    } catch (const std::bad_alloc&) {
        return 0;
    }
    int result = 0;
    for (int i = 0; i < rows; i++) {
        ipc_monres_record r;
        // table_lock is taken for each row alone, so slow camera calls do not block other users of
        // the table. If rows vanish meanwhile, the loop ends and the remaining entries stay blank.
        if (Get_IPC_MonRes_Record(i, &r) != 0) break;
        const bool online = onvif_check_online(r.DEVICE_URL, r.IPC_ID) == 0;
        if (!online) Get_IPC_MonRes_Record(i, &r);  // in name mode the row may have moved
        // A camera that gives no stream still keeps its entry, so the rows after it do not shift.
        result = onvif_get_rtsp_rul_by_deviceUrl(r.DEVICE_URL, r.USER_NAME, r.USER_PWD, r.CHANNEL, &fresh[size_t(i)]);
        char shown[256];
        // The stream URL is masked before it reaches the trace.
        Onvif_MaskRtsp(fresh[size_t(i)].rtsp_url, shown);
        TRACE_V("IP camera %d (%s): %s, rtsp %s", i + 1, r.IPC_NAME, online ? "online" : "offline",
                result == 0 ? shown : "none");
    }
    std::lock_guard<std::mutex> g(ipc_run.info_lock);
    // Readers see either the empty list or the finished one, never a half-built one.
    ipc_run.ipc_info_table.swap(fresh);
    return result;
}

int Get_OneIpcInfoTb_Entry(int row, ipc_info_entry* entry)
{
    std::lock_guard<std::mutex> g(ipc_run.info_lock);
    if (!entry || row < 0 || size_t(row) >= ipc_run.ipc_info_table.size()) return -1;
    *entry = ipc_run.ipc_info_table[size_t(row)];
    return 0;
}

// Changes the entry in memory only; the table file is not touched, and the next rebuild replaces
// the entry.
int Set_OneIpcInfoTb_Entry(int row, const ipc_info_entry* entry)
{
    std::lock_guard<std::mutex> g(ipc_run.info_lock);
    if (!entry || row < 0 || size_t(row) >= ipc_run.ipc_info_table.size()) return -1;
    ipc_run.ipc_info_table[size_t(row)] = *entry;
    return 0;
}

int Get_IpcInfoTb_Num(void)
{
    std::lock_guard<std::mutex> g(ipc_run.info_lock);
    return int(ipc_run.ipc_info_table.size());
}

void Free_Ipc_InfoTb(void)
{
    // Declared before the guard, so the old entries are destroyed after info_lock is released.
    std::vector<ipc_info_entry> old;
    std::lock_guard<std::mutex> g(ipc_run.info_lock);
    ipc_run.ipc_info_table.swap(old);
}

void Clear_IpcMonlist(void)
{
    {
        std::lock_guard<std::mutex> g(ipc_run.table_lock);
        // Table and file go under one lock, so no save can write the old rows back in between.
        ipc_run.ipcMonListTable = free_zaf_table_file_buffer(ipc_run.ipcMonListTable);
        unlink(UnitPath(IPC_MONRES_TABLE_FILE).c_str());
    }
    // Writes a new empty table file and resets the matching mode; it takes table_lock itself,
    // hence the scope above.
    IPC_MonRes_Table_Init();
    Free_Ipc_InfoTb();
}

// Removes the file and the stream list but keeps the rows in memory, unlike Clear_IpcMonlist; a
// later add or modify writes the file again with them.
void RemvoeIpcList(void)
{
    {
        std::lock_guard<std::mutex> g(ipc_run.table_lock);
        unlink(UnitPath(IPC_MONRES_TABLE_FILE).c_str());
    }
    Free_Ipc_InfoTb();
}

void Set_ipcDhcpEnable(int enable)
{
    std::lock_guard<std::mutex> g(ipc_run.table_lock);
    // Any nonzero value is stored as 1, which the matching code compares with.
    ipc_run.ipcDhcpEnable = enable ? 1 : 0;
}

int Get_ipcDhcpEnable(void)
{
    std::lock_guard<std::mutex> g(ipc_run.table_lock);
    return ipc_run.ipcDhcpEnable;
}

int getIpcMonResIpTail(const char* device_url)
{
    return LastOctet(device_url);
}

// Auto_Create_IpcMonlist takes this lock itself, so a thread that already holds it must not call
// that function.
std::mutex& IpcProcess_Lock(void)
{
    return ipc_run.process_lock;
}

// Puts the in-memory state back to its start values; the table file stays as it is.
void IpcMonRes_ResetForTest(void)
{
    {
        std::lock_guard<std::mutex> g(ipc_run.table_lock);
        ipc_run.ipcMonListTable = free_zaf_table_file_buffer(ipc_run.ipcMonListTable);
        ipc_run.ipcDhcpEnable = 1;
    }
    Free_Ipc_InfoTb();
}
