/*
 * Applies registered resources by looking each id up in one table of functions and running the one
 * found over the file name in the registry. A request normally goes into a small pending array
 * under a mutex, and a queue message wakes the worker, which takes entries oldest first until the
 * array is empty. The functions either reload local tables or load a list and send it row by row
 * through the dispatch calls, holding a read guard on the resource so a file still being received
 * is not used. The firmware function also uses the remembered requester to report a failed start.
 */
#include "app/obj_RsTransferServer/obj_RsUpdate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/byte_order.h"
#include "app/fw_package/fw_package.h"
#include "app/obj_Led/obj_Led.h"
#include "app/obj_RsTransferServer/obj_RsSync.h"
#include "app/obj_RsTransferServer/obj_RsTransferServer.h"
#include "app/obj_TableDispatch/obj_TableDispatch.h"
#include "app/sip/sip_account.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_io_server/obj_TableProcess_utf8.h"
#include "app/task_monitor/obj_MonResTable.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/utility.h"
#include "app/variant.h"
#include "app/zaf_udp_stack/udp_io_server.h"

namespace {

constexpr int RID_ROOM_TB = 1001;
constexpr int RID_GATEWAY_TB = 1002;
constexpr int RID_INTERCOM_ROOM_TB = 1015;
constexpr int REBOOT_WAIT_MS = 10000;

// Two mutexes with different spans: lock is held briefly around the fields, while push_lock stays
// held through a whole serial transfer. Keeping them apart lets requests and progress queries go
// on while a long list is being sent.
struct RsUpdate_Run_Stru {
    std::mutex lock;       // this record
    std::mutex push_lock;  // every list push, for its whole list
    uint32_t serverip = 0;
    int id = 0;
    // Entries 0 to reg_task_num - 1 of reg_task_table are pending, oldest first; whatever lies
    // beyond is stale.
    int reg_task_num = 0;
    // Nonzero while the worker applies doing_task. When it is 0, doing_task still holds the
    // previous entry, so readers must test status first.
    int status = 0;
    RsUpdateTask_Stru doing_task{};
    RsUpdateTask_Stru reg_task_table[RSUPDATE_TASK_MAX]{};
    // Atomic because the worker reads it without taking lock.
    std::atomic<int> reboot_wait_ms{REBOOT_WAIT_MS};
};
RsUpdate_Run_Stru RsUpdate_Run;

// Lets unique_ptr free a table on every return path. It is not called for a null pointer, so a
// failed load needs no special handling.
struct TableFree {
    void operator()(one_zaf_table* t) const { free_zaf_table_file_buffer(t); }
};
using TablePtr = std::unique_ptr<one_zaf_table, TableFree>;

// The result is empty when the file does not load, and callers must test it before pushing. utf8
// has to match the push function used afterwards, since the 8-bit and UTF-8 lists are read by
// different parsers.
TablePtr Load(int rid, const char* file, bool utf8)
{
    TablePtr t(utf8 ? load_zaf_table_file_utf8(file) : load_zaf_table_file(file));
    if (!t) TRACE_E("resource %d: %s does not load", rid, file ? file : "(none)");
    return t;
}

bool Locked(const RsSyncReadGuard& g, int rid)
{
    if (g.ok()) return true;
    TRACE_E("resource %d is being received, not applied", rid);
    return false;
}

// a registered file is deleted only inside the resource folder: its name came from a peer
bool InResourceFolder(const std::string& path)
{
    // rfind with position 0 can match only at the start, so this is a prefix test and does not
    // search the rest of the path.
    if (path.rfind(RSTRS_RESOURCE_DIR, 0) != 0) return false;
    return path.find("/../") == std::string::npos && path.find("/./") == std::string::npos;
}

// removes resource other from the registry with its file (the registry written when it existed)
void DropOther(int other)
{
    // An unregistered resource ends here, which avoids rewriting the registry when there is
    // nothing to drop.
    ResourceTb_OneRecord_Stru row{};
    if (API_ResourceTb_GetOneRecord(other, &row) != 0) return;
    char removed[RESOURCE_FILENAME_MAX + 1] = "";
    API_ResourceTb_DelOneRecord(other, removed);
    // An empty name, or one outside the resource folder, leaves the file alone, but the registry
    // row is gone either way.
    if (removed[0] && InResourceFolder(removed) && !FwFile_Remove(removed))
        TRACE_E("resource %d: remove %s failed", other, removed);
    API_ResourceTb_Flush_Process(1);
}

// load, push under the push lock, record the outcome
int PushList(int rid, const char* file, bool utf8, int (*push)(one_zaf_table*), bool record)
{
    std::lock_guard<std::mutex> g(RsUpdate_Run.push_lock);
    RsSyncReadGuard lock(rid);
    if (!Locked(lock, rid)) return -1;
    TablePtr t = Load(rid, file, utf8);
    if (!t) return -1;
    const int rc = push(t.get());
    if (record) API_Resource_HaveUpdated(rid, rc);
    return rc == 0 ? 0 : -1;
}

// Follows the steps of PushList, written out because the dispatch call also needs the door station
// number. ds runs from 0 to 3 and is also the offset from the first name list id, so ds 2 means
// the third list.
int DsUnicast(int ds, const char* file)
{
    const int rid = RID_DS1_NAMELIST + ds;
    std::lock_guard<std::mutex> g(RsUpdate_Run.push_lock);
    RsSyncReadGuard lock(rid);
    if (!Locked(lock, rid)) return -1;
    TablePtr t = Load(rid, file, false);
    if (!t) return -1;
    const int rc = DsTable_UnicastDispatch(ds, t.get());
    API_Resource_HaveUpdated(rid, rc);
    return rc == 0 ? 0 : -1;
}

int IpTables(void)
{
    // Both guards are needed whichever of the two resources was requested, because the single load
    // below rereads both tables.
    RsSyncReadGuard room(RID_ROOM_TB), gateway(RID_GATEWAY_TB);
    if (!Locked(room, RID_ROOM_TB) || !Locked(gateway, RID_GATEWAY_TB)) return -1;
    // the load replaces both tables under the table lock
    return load_ip_device_table() == 0 ? 0 : -1;
}

// Row position matters: a variant may see only the leading rows. A row added above the divider
// needs kTestProgramRows raised with it, or the last leading row drops out of that variant.
const RsUpdateProcessRow RsUpdateProcessTb[] = {
    {.rid = RID_FIRMWARE, .rs_update_process = Rid0000Firmwire_Update},
    {.rid = RID_IO_PARA, .rs_update_process = Rid1000IoPara_Update},
    {.rid = 1001, .rs_update_process = Rid1001RoomTb_Update},
    {.rid = 1002, .rs_update_process = Rid1002GatewayTb_Update},
    {.rid = 1003, .rs_update_process = Rid1003Ds1Btnmap_Update},
    {.rid = 1004, .rs_update_process = Rid1004Ds2Btnmap_Update},
    {.rid = 1005, .rs_update_process = Rid1005Ds3Btnmap_Update},
    {.rid = 1006, .rs_update_process = Rid1006Ds4Btnmap_Update},
    {.rid = 1007, .rs_update_process = Rid1007Ds1Namelist_Update},
    {.rid = 1008, .rs_update_process = Rid1008Ds2Namelist_Update},
    {.rid = 1009, .rs_update_process = Rid1009Ds3Namelist_Update},
    {.rid = 1010, .rs_update_process = Rid1010Ds4Namelist_Update},
    {.rid = 1011, .rs_update_process = Rid1011DsANamelist_Update},
    {.rid = 1012, .rs_update_process = Rid1012ImNamelist_Update},
    {.rid = 1013, .rs_update_process = Rid1013ImGlMap_Update},
    {.rid = 1014, .rs_update_process = Rid1014MonVresTb_Update},
    // the test program's table ends here (ids are unique: the order only groups them)
    {.rid = 2011, .rs_update_process = Rid2011DsANamelistUtf8_Update},
    {.rid = 1015, .rs_update_process = Rid1015IntercomTbRoom_Update},
    {.rid = 1016, .rs_update_process = RID1016SipConfig_Update},
};

// Counts the rows above the divider: ids 0 and 1000, then 1001 to 1014, which makes 2 + 14 = 16.
constexpr int kTestProgramRows = 16;

int Rows()
{
    return Variant().rsupdate_no_utf8_list ? kTestProgramRows : int(sizeof RsUpdateProcessTb / sizeof RsUpdateProcessTb[0]);
}

// Searches only the rows the variant exposes, so with rsupdate_no_utf8_list ids 2011, 1015 and
// 1016 give null.
const RsUpdateProcessRow* FindRow(int rid)
{
    for (int i = 0; i < Rows(); i++)
        if (RsUpdateProcessTb[i].rid == rid) return &RsUpdateProcessTb[i];
    return nullptr;
}

// the row's function over the registered file, with the power LED flashing meanwhile
void Apply(int rid)
{
    const RsUpdateProcessRow* row = FindRow(rid);
    ResourceTb_OneRecord_Stru rec{};
    // An id without a row or a registry record is dropped here silently, before the LED is
    // touched.
    if (!row || !row->rs_update_process || API_ResourceTb_GetOneRecord(rid, &rec) != 0) return;
    API_LedControl(LED_SBU_NORMAL, LED_STATUS_LongIrregularFlashing, LED_POWER, 0);
    const int rc = row->rs_update_process(rec.filename);
    // The LED goes back to steady light whether or not the update succeeded; the result appears
    // only in the trace.
    API_LedControl(LED_SBU_NORMAL, LED_STATUS_LightON, LED_POWER, 0);
    TRACE_V("resource %d applied: %d", rid, rc);
}

// the first pending resource becomes doing_task; false when none is pending
bool TakeOne(int* rid)
{
    std::lock_guard<std::mutex> g(RsUpdate_Run.lock);
    RsUpdate_Run_Stru& R = RsUpdate_Run;
    if (R.reg_task_num <= 0) return false;
    R.doing_task = R.reg_task_table[0];
    // Closes the gap at the front to keep arrival order. With 1007, 1011 and 1014 pending, 1007
    // moves to doing_task, the array becomes 1011, 1014 and the count 2. std::copy may overlap
    // here because the destination starts before the source.
    std::copy(R.reg_task_table + 1, R.reg_task_table + R.reg_task_num, R.reg_task_table);
    R.reg_task_num--;
    R.status = 1;
    *rid = R.doing_task.rsid;
    return true;
}

void* vdp_rsupdate_task(void* arg)
{
    auto* task = static_cast<vdp_task_t*>(arg);
    while (task->task_run_flag.load()) {
        uint8_t* msg = nullptr;
        const int len = pop_vdp_common_queue(task->p_msg_buf, &msg, 0);
        if (len < 1) continue;
        // The flag is read again because the message may be the one sent to wake the task for
        // stopping; pending work is then left unapplied.
        if (!task->task_run_flag.load()) {
            purge_vdp_common_queue(task->p_msg_buf);
            break;
        }
        int rid = 0;
        // The message's content is ignored: one wake-up empties the whole pending array, so
        // messages and applied resources need not match one to one.
        while (TakeOne(&rid)) {
            // Must run without RsUpdate_Run.lock: the firmware function takes that non-recursive
            // mutex itself to read the last requester, and would deadlock.
            Apply(rid);
            // Scoped to the loop body, so the mutex is free again before TakeOne locks it for the
            // next entry.
            std::lock_guard<std::mutex> g(RsUpdate_Run.lock);
            RsUpdate_Run.status = 0;
        }
        purge_vdp_common_queue(task->p_msg_buf);
    }
    return nullptr;
}

}  // namespace

// Returns the static table itself; callers must stay within *count, since the array can hold more
// rows than the variant uses.
const RsUpdateProcessRow* RsUpdate_ProcessTable(int* count)
{
    *count = Rows();
    return RsUpdateProcessTb;
}

std::mutex& RsUpdate_PushLock(void) { return RsUpdate_Run.push_lock; }

int RsUpdate_Init(void)
{
    {
        std::lock_guard<std::mutex> g(RsUpdate_Run.lock);
        RsUpdate_Run.reg_task_num = 0;
        RsUpdate_Run.status = 0;
    }
    // A repeated call clears the pending entries but keeps the task that is already running.
    if (task_rsupdate.task_pid.load() != 0) return 0;
    if (TaskTable_StartTask(&task_rsupdate, vdp_rsupdate_task, nullptr) != 0) {
        TRACE_E("resource update: task 120 does not start");
        return -1;
    }
    return 0;
}

int ReqOneRsUpdate(int id)
{
    // On this direct path the result is 0 even if the reload fails, and the resource never shows
    // up as pending or in progress.
    if (!Variant().rsupdate_queue_all && (id == RID_ROOM_TB || id == RID_GATEWAY_TB)) {
        Apply(id);
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(RsUpdate_Run.lock);
        RsUpdate_Run_Stru& R = RsUpdate_Run;
        // Tested before the duplicate checks, so with ten entries pending even an id already among
        // them gets -1 instead of 1.
        if (R.reg_task_num >= RSUPDATE_TASK_MAX) {
            TRACE_E("resource update: %d pending, %d refused", R.reg_task_num, id);
            return -1;
        }
        if (R.status && R.doing_task.rsid == id) return 1;
        for (int i = 0; i < R.reg_task_num; i++)
            if (R.reg_task_table[i].rsid == id) return 1;
        R.reg_task_table[R.reg_task_num++] = {.rsid = id, .reg_time = time(nullptr)};
    }
    uint8_t msg[4];
    PutLe32(msg, uint32_t(id));
    // Only a wake-up: the entry is already in the array, so a refused message delays the work but
    // does not lose it, and the request still counts as queued.
    if (push_vdp_common_queue(task_rsupdate.p_msg_buf, msg, sizeof msg) != 0)
        TRACE_E("resource update: task 120's queue refused resource %d (it runs with the next)", id);
    return 0;
}

int RsUpdateReq_Process(int32_t peer, uint16_t id, uint16_t resid)
{
    char ip[16];
    ConvertIpInt2IpStr(uint32_t(peer), ip);
    TRACE_V("apply request for resource %d from %s", resid, ip);
    // Stored before queueing, because the worker may start at once and a failing firmware update
    // reads this peer for its report.
    RsUpdate_SetLastApplyRequest(uint32_t(peer), id);
    ResourceTb_OneRecord_Stru row{};
    uint8_t result = 0;
    // The registry is checked first, so an unregistered resource is never queued. Already pending
    // (1) is answered as success, like 0.
    if (API_ResourceTb_GetOneRecord(resid, &row) != 0 || ReqOneRsUpdate(resid) == -1) result = 1;
    RsTrs_FwUpdateRsp(peer, id, resid, result);
    return 0;
}

void RsUpdate_LastApplyRequest(uint32_t* serverip, int* id)
{
    std::lock_guard<std::mutex> g(RsUpdate_Run.lock);
    if (serverip) *serverip = RsUpdate_Run.serverip;
    if (id) *id = RsUpdate_Run.id;
}

void RsUpdate_SetLastApplyRequest(uint32_t serverip, int id)
{
    std::lock_guard<std::mutex> g(RsUpdate_Run.lock);
    RsUpdate_Run.serverip = serverip;
    RsUpdate_Run.id = id;
}

// The payload is the big-endian resource id followed by the result, so a failure with result 1
// goes out as the bytes 00 00 01.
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

int Rid0000Firmwire_Update(const char* file)
{
    RsSyncReadGuard lock(RID_FIRMWARE);
    if (!Locked(lock, RID_FIRMWARE)) return -1;
    const int rc = start_updatefile_and_reboot_fornewrs(file);
    // Released by hand so that the guard does not stay held through the report or the reboot wait
    // below.
    lock.Release();
    // Three outcomes are told apart: -1 is reported to the last requester as result 1, any other
    // nonzero value returns 0 at once, and 0 means a reboot was started.
    if (rc == -1) {
        uint32_t server = 0;
        int id = 0;
        RsUpdate_LastApplyRequest(&server, &id);
        RsTrs_FwUpdateDoneReport(server, id, 1);
        return -1;
    }
    if (rc != 0) return 0;
    // the reboot is under way
    std::this_thread::sleep_for(std::chrono::milliseconds(RsUpdate_Run.reboot_wait_ms.load()));
    return -1;
}

// Has a row so that the id is recognised, but applying it does nothing: the file is not opened and
// 0 is returned. The four Btnmap functions below work the same way.
int Rid1000IoPara_Update(const char*) { return 0; }
int Rid1001RoomTb_Update(const char*) { return IpTables(); }
int Rid1002GatewayTb_Update(const char*) { return IpTables(); }
int Rid1003Ds1Btnmap_Update(const char*) { return 0; }
int Rid1004Ds2Btnmap_Update(const char*) { return 0; }
int Rid1005Ds3Btnmap_Update(const char*) { return 0; }
int Rid1006Ds4Btnmap_Update(const char*) { return 0; }
int Rid1007Ds1Namelist_Update(const char* file) { return DsUnicast(0, file); }
int Rid1008Ds2Namelist_Update(const char* file) { return DsUnicast(1, file); }
int Rid1009Ds3Namelist_Update(const char* file) { return DsUnicast(2, file); }
int Rid1010Ds4Namelist_Update(const char* file) { return DsUnicast(3, file); }

int Rid1011DsANamelist_Update(const char* file)
{
    // The 8-bit and UTF-8 forms of this list replace each other, so applying one unregisters the
    // other. Without UTF-8 support in the variant there is no counterpart to drop.
    if (!Variant().rsupdate_no_utf8_list) DropOther(RID_DSA_NAMELIST_UTF8);
    return PushList(RID_DSA_NAMELIST, file, false, DsTable_Dispatch, true);
}

int Rid1012ImNamelist_Update(const char* file) { return PushList(RID_IM_NAMELIST, file, false, ImTable_Dispatch, true); }

// Unlike the name lists, the outcome of this push is not recorded in the registry.
int Rid1013ImGlMap_Update(const char* file) { return PushList(RID_IM_GLMAP, file, false, ImGlMapTable_Dispatch, false); }

int Rid2011DsANamelistUtf8_Update(const char* file)
{
    DropOther(RID_DSA_NAMELIST);
    return PushList(RID_DSA_NAMELIST_UTF8, file, true, DsTable_Dispatch_utf8, true);
}

int Rid1014MonVresTb_Update(const char*)
{
    RsSyncReadGuard lock(RID_MON_VRES_TABLE);
    if (!Locked(lock, RID_MON_VRES_TABLE)) return -1;
    // The rebuild has to come before the dispatch, which takes its rows from the in-memory monitor
    // map and not from the file.
    MonRes_Table_Release();
    MonRes_Table_Init();
    std::lock_guard<std::mutex> g(RsUpdate_Run.push_lock);
    return VresTable_Dispatch() == 0 ? 0 : -1;
}

int Rid1015IntercomTbRoom_Update(const char*)
{
    RsSyncReadGuard lock(RID_INTERCOM_ROOM_TB);
    if (!Locked(lock, RID_INTERCOM_ROOM_TB)) return -1;
    return load_intercom_room_table() == 0 ? 0 : -1;
}

int RID1016SipConfig_Update(const char*)
{
    RsSyncReadGuard lock(RID_SIP_CONFIG);
    if (!Locked(lock, RID_SIP_CONFIG)) return -1;
    SipConfig_Init();
    return 0;
}

bool RsUpdate_InProgress(int id)
{
    std::lock_guard<std::mutex> g(RsUpdate_Run.lock);
    const RsUpdate_Run_Stru& R = RsUpdate_Run;
    if (R.status && R.doing_task.rsid == id) return true;
    for (int i = 0; i < R.reg_task_num; i++)
        if (R.reg_task_table[i].rsid == id) return true;
    return false;
}

// Returns the full pending count even when ids is smaller: with 3 pending and room 2, two ids are
// written and 3 is returned.
int RsUpdate_PendingForTest(int* ids, int room, int* doing)
{
    std::lock_guard<std::mutex> g(RsUpdate_Run.lock);
    const int n = RsUpdate_Run.reg_task_num;
    for (int i = 0; i < n && i < room; i++) ids[i] = RsUpdate_Run.reg_task_table[i].rsid;
    if (doing) *doing = RsUpdate_Run.status ? RsUpdate_Run.doing_task.rsid : -1;
    return n;
}

void RsUpdate_ResetForTest(void)
{
    // The task is stopped before the lock is taken, since a worker finishing its current resource
    // needs that same lock. The wake message brings it out of its queue wait to see the cleared
    // run flag.
    if (task_rsupdate.task_pid.load() != 0) {
        const uint8_t wake[4] = {};
        vdp_task_stop(&task_rsupdate, wake, sizeof wake);
    }
    std::lock_guard<std::mutex> g(RsUpdate_Run.lock);
    RsUpdate_Run.reg_task_num = 0;
    RsUpdate_Run.status = 0;
    RsUpdate_Run.serverip = 0;
    RsUpdate_Run.id = 0;
}

void RsUpdate_SetRebootWaitForTest(int ms) { RsUpdate_Run.reboot_wait_ms.store(ms < 0 ? REBOOT_WAIT_MS : ms); }
