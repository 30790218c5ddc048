// The table requests: a list pushed again on the co-processor's or the keys' request, from the
// file the resource registry names for it.
#include <memory>
#include <mutex>
#include <optional>

#include "app/obj_RsTransferServer/obj_RsSync.h"
#include "app/obj_RsTransferServer/obj_RsUpdate.h"
#include "app/obj_TableDispatch/obj_TableDispatch.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_io_server/obj_TableProcess_utf8.h"
#include "app/task_monitor/obj_MonResTable.h"
#include "app/trace.h"
#include "app/variant.h"

namespace {

// Deleter for TablePtr, so a loaded table is freed on each return path of a request; unique_ptr
// does not call it for a null pointer.
struct TableFree {
    void operator()(one_zaf_table* t) const { free_zaf_table_file_buffer(t); }
};
using TablePtr = std::unique_ptr<one_zaf_table, TableFree>;

TablePtr Registered(int rid, bool utf8) { return TablePtr(LoadRegistered(rid, utf8)); }


// Turns a refused read guard into a trace and true. Callers then return -1, and guards they
// already hold are released as they go out of scope.
bool Busy(const RsSyncReadGuard& g, int rid)
{
    if (g.ok()) return false;
    TRACE_E("table request: resource %d is being received", rid);
    return true;
}

// door station n (1 to 4): its own list, or else the list of all door stations
int ReqDsNTb_Process(int n)
{
    std::lock_guard<std::mutex> g(RsUpdate_PushLock());
    // With n = 3 this gives 1007 + 3 - 1 = 1009, while the push below goes to door station n - 1 =
    // 2.
    const int own = RID_DS1_NAMELIST + n - 1;
    // Both lists are locked although one is pushed: whether the list of all is needed is known
    // only after the own list fails to load.
    RsSyncReadGuard all_lock(RID_DSA_NAMELIST), own_lock(own);
    if (Busy(all_lock, RID_DSA_NAMELIST) || Busy(own_lock, own)) return -1;
    // The fallback depends on loading alone. If the own list loads but its push fails, that result
    // is recorded for it and the list of all is not tried. The result goes to the resource that
    // was really pushed.
    if (TablePtr t = Registered(own, false)) {
        API_Resource_HaveUpdated(own, DsTable_UnicastDispatch(n - 1, t.get()));
    } else if (TablePtr all = Registered(RID_DSA_NAMELIST, false)) {
        API_Resource_HaveUpdated(RID_DSA_NAMELIST, DsTable_UnicastDispatch(n - 1, all.get()));
    }
    // Reached even when neither list loaded; the return value stays 0, so a failed push shows only
    // in the recorded result.
    API_ResourceTb_Flush_Process(1);
    return 0;
}

// the test program's form: the list of all door stations, then each door station's own list
int ReqDsEachTb_Process(void)
{
    std::lock_guard<std::mutex> g(RsUpdate_PushLock());
    const int rids[] = {RID_DSA_NAMELIST, RID_DS1_NAMELIST, RID_DS1_NAMELIST + 1, RID_DS1_NAMELIST + 2,
                        RID_DS1_NAMELIST + 3};
    // taken in this order; the ones taken are released on the way out
    std::optional<RsSyncReadGuard> locks[5];
    // emplace builds the guard inside the array, so it lives until the function ends and all five
    // lists stay locked during the pushes.
    for (int i = 0; i < 5; i++)
        if (Busy(locks[i].emplace(rids[i]), rids[i])) return -1;
    // The shared list goes first, then the own lists. A list that does not load is skipped without
    // stopping the rest.
    if (TablePtr all = Registered(RID_DSA_NAMELIST, false))
        API_Resource_HaveUpdated(RID_DSA_NAMELIST, DsTable_Dispatch(all.get()));
    for (int ds = 0; ds < 4; ds++)
        if (TablePtr t = Registered(RID_DS1_NAMELIST + ds, false))
            API_Resource_HaveUpdated(RID_DS1_NAMELIST + ds, DsTable_UnicastDispatch(ds, t.get()));
    API_ResourceTb_Flush_Process(1);
    return 0;
}

}  // namespace

one_zaf_table* LoadRegistered(int rid, bool utf8)
{
    ResourceTb_OneRecord_Stru row{};
    // A resource without a row gives null silently; only a file that is named but does not load is
    // traced.
    if (API_ResourceTb_GetOneRecord(rid, &row) != 0) return nullptr;
    one_zaf_table* t = utf8 ? load_zaf_table_file_utf8(row.filename) : load_zaf_table_file(row.filename);
    if (!t) TRACE_E("resource %d: %s does not load", rid, row.filename);
    return t;
}

int ReqImGlMapTb_Process(void)
{
    std::lock_guard<std::mutex> g(RsUpdate_PushLock());
    {
        // This scope gives the video-resource lock back before the guard map's lock is taken. The
        // map is therefore already pushed when a busy or missing guard map makes the request
        // return -1.
        RsSyncReadGuard vres(RID_MON_VRES_TABLE);
        if (Busy(vres, RID_MON_VRES_TABLE)) return -1;
        VresTable_Dispatch();
    }
    RsSyncReadGuard glmap(RID_IM_GLMAP);
    if (Busy(glmap, RID_IM_GLMAP)) return -1;
    TablePtr t = Registered(RID_IM_GLMAP, false);
    // Unlike the name-list requests, which return 0 when nothing loads, this one reports a missing
    // list.
    if (!t) return -1;
    ImGlMapTable_Dispatch(t.get());
    return 0;
}

int ReqDsAllTb_Process(void)
{
    // Must come before the push lock is taken: ReqDsEachTb_Process takes the same non-recursive
    // mutex and would block for ever.
    if (Variant().rsupdate_no_utf8_list) return ReqDsEachTb_Process();
    std::lock_guard<std::mutex> g(RsUpdate_PushLock());
    RsSyncReadGuard plain_lock(RID_DSA_NAMELIST), utf8_lock(RID_DSA_NAMELIST_UTF8);
    if (Busy(plain_lock, RID_DSA_NAMELIST) || Busy(utf8_lock, RID_DSA_NAMELIST_UTF8)) return -1;
    // The 8-bit list is loaded only when the UTF-8 one is not registered or does not load.
    if (TablePtr t = Registered(RID_DSA_NAMELIST_UTF8, true)) {
        API_Resource_HaveUpdated(RID_DSA_NAMELIST_UTF8, DsTable_Dispatch_utf8(t.get()));
    } else if (TablePtr plain = Registered(RID_DSA_NAMELIST, false)) {
        API_Resource_HaveUpdated(RID_DSA_NAMELIST, DsTable_Dispatch(plain.get()));
    }
    API_ResourceTb_Flush_Process(1);
    return 0;
}

int ReqDs1Tb_Process(void) { return ReqDsNTb_Process(1); }
int ReqDs2Tb_Process(void) { return ReqDsNTb_Process(2); }
int ReqDs3Tb_Process(void) { return ReqDsNTb_Process(3); }
int ReqDs4Tb_Process(void) { return ReqDsNTb_Process(4); }

int ReqImTb_Process(void)
{
    std::lock_guard<std::mutex> g(RsUpdate_PushLock());
    RsSyncReadGuard lock(RID_IM_NAMELIST);
    if (Busy(lock, RID_IM_NAMELIST)) return -1;
    // When the list does not load, no result is recorded and the request still returns 0.
    if (TablePtr t = Registered(RID_IM_NAMELIST, false)) API_Resource_HaveUpdated(RID_IM_NAMELIST, ImTable_Dispatch(t.get()));
    API_ResourceTb_Flush_Process(1);
    return 0;
}
