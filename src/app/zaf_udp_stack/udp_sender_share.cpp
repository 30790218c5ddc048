/*
 * Keeps a small table of the queue room each sender holds, under one lock. UdpShare_Take adds to a
 * sender's row and UdpShare_Give subtracts from it; a row that falls to zero is free for the next
 * sender.
 */
#include "app/zaf_udp_stack/udp_sender_share.h"

namespace {

UdpSenderShare::Row* FindLocked(UdpSenderShare* s, int32_t ip)
{
    for (auto& r : s->rows)
        if (r.held > 0 && r.ip == ip) return &r;
    return nullptr;
}

}  // namespace

void UdpShare_Reset(UdpSenderShare* s, int cap)
{
    std::lock_guard<std::mutex> g(s->lock);
    for (auto& r : s->rows) r = {};
    s->cap = cap;
}

bool UdpShare_Take(UdpSenderShare* s, int32_t ip, int amount)
{
    std::lock_guard<std::mutex> g(s->lock);
    if (s->cap <= 0 || amount <= 0) return true;
    UdpSenderShare::Row* r = FindLocked(s, ip);
    if (r) {
        // With a cap of 1000, a holder of 900 may add 100 but not 104.
        if (r->held + amount > s->cap) return false;
        r->held += amount;
        return true;
    }
    for (auto& free_row : s->rows) {
        if (free_row.held > 0) continue;
        free_row = {ip, amount};
        return true;
    }
    return true;  // every row in use: many senders at once, none of them followed further
}

void UdpShare_Give(UdpSenderShare* s, int32_t ip, int amount)
{
    std::lock_guard<std::mutex> g(s->lock);
    UdpSenderShare::Row* r = FindLocked(s, ip);
    if (!r) return;  // let through unfollowed
    // A sender first let through unfollowed may get a row later, so more can come back than the
    // row holds.
    r->held = r->held > amount ? r->held - amount : 0;
}

int UdpShare_Held(UdpSenderShare* s, int32_t ip)
{
    std::lock_guard<std::mutex> g(s->lock);
    const UdpSenderShare::Row* r = FindLocked(s, ip);
    return r ? r->held : 0;
}
