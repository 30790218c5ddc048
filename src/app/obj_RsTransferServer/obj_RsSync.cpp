/*
 * Keeps one list entry per locked resource id, whose sync_mode tells the writer from a count of
 * readers; an id without an entry is free. The lock and release calls hold the one mutex over both
 * the look-up and the change, so two threads cannot both find an id free.
 */
#include "app/obj_RsTransferServer/obj_RsSync.h"

#include <cstdint>
#include <list>
#include <mutex>

namespace {

struct RsSync_Entry_Stru {
    uint16_t rid;
    uint16_t sync_mode;  // RSSYNC_WRITER, or the number of readers (1 or more)
};

struct RsSync_Run_Stru {
    std::mutex lock;
    std::list<RsSync_Entry_Stru> sync_entry;  // new entries go to the front
};
RsSync_Run_Stru RsSync_Run;

// The caller must hold the lock, and keep it as long as it uses the iterator. Ids are compared as
// 16 bits: 65537 finds the entry of 1.
std::list<RsSync_Entry_Stru>::iterator Find(int id)
{
    for (auto it = RsSync_Run.sync_entry.begin(); it != RsSync_Run.sync_entry.end(); ++it)
        if (it->rid == uint16_t(id)) return it;
    return RsSync_Run.sync_entry.end();
}

}  // namespace

int RsSync_Init(void)
{
    std::lock_guard<std::mutex> g(RsSync_Run.lock);
    RsSync_Run.sync_entry.clear();
    return 0;
}

int RsSync_Write(int id)
{
    std::lock_guard<std::mutex> g(RsSync_Run.lock);
    if (Find(id) != RsSync_Run.sync_entry.end()) return -1;
    RsSync_Run.sync_entry.push_front({.rid = uint16_t(id), .sync_mode = uint16_t(RSSYNC_WRITER)});
    return 0;
}

int RsSync_Read(int id)
{
    std::lock_guard<std::mutex> g(RsSync_Run.lock);
    auto it = Find(id);
    if (it == RsSync_Run.sync_entry.end()) {
        RsSync_Run.sync_entry.push_front({.rid = uint16_t(id), .sync_mode = 1});
        return 0;
    }
    // the count stops one short of the writer's mark
    if (it->sync_mode >= RSSYNC_WRITER - 1) return -1;
    it->sync_mode++;
    return 0;
}

int RsSync_Write_Release(int id)
{
    std::lock_guard<std::mutex> g(RsSync_Run.lock);
    auto it = Find(id);
    if (it == RsSync_Run.sync_entry.end() || it->sync_mode != RSSYNC_WRITER) return -1;
    RsSync_Run.sync_entry.erase(it);
    return 0;
}

int RsSync_Read_Release(int id)
{
    std::lock_guard<std::mutex> g(RsSync_Run.lock);
    auto it = Find(id);
    if (it == RsSync_Run.sync_entry.end() || it->sync_mode == RSSYNC_WRITER) return -1;
    // The last reader takes the entry away; one left at 0 would still make RsSync_Write answer -1.
    if (--it->sync_mode == 0) RsSync_Run.sync_entry.erase(it);
    return 0;
}

int RsSync_EntryCount(void)
{
    std::lock_guard<std::mutex> g(RsSync_Run.lock);
    return int(RsSync_Run.sync_entry.size());
}
