// How much of one queue each sender holds, so that no single sender on the LAN can take a whole
// queue: a sender that already holds some of it may add more only within its share (the other
// part stays free for everyone else). The first record of a sender is always let through, so a
// record that fits the queue is never refused for its size alone.
#pragma once

#include <cstdint>
#include <mutex>

constexpr int UDP_SHARE_ROWS = 16;  // senders followed at once; beyond that one is let through unfollowed

struct UdpSenderShare {
    struct Row {
        int32_t ip;
        int held;  // 0: the row is free
    };
    std::mutex lock;
    Row rows[UDP_SHARE_ROWS] = {};
    int cap = 0;  // what one sender may hold; 0 follows nobody
};

// the room a record of len bytes takes in a queue's ring (OS_Q): its length word and its
// bytes in whole words; what a share counts
inline int UdpShare_RecordRoom(int len) { return 4 + ((len + 3) & ~3); }

// starts over with the share cap (0: none); what was held is forgotten
void UdpShare_Reset(UdpSenderShare* s, int cap);
// true when ip may add amount (it is counted then); false when ip already holds some and
// would go past the share
bool UdpShare_Take(UdpSenderShare* s, int32_t ip, int amount);
// ip no longer holds amount (of what it took)
void UdpShare_Give(UdpSenderShare* s, int32_t ip, int amount);
// what ip holds now
int UdpShare_Held(UdpSenderShare* s, int32_t ip);
