// Who is watching this unit's camera: up to 50 subscribers (address, period), each renewed by
// a new subscription and ended by its own expiry, a desubscribe, a cancel answer or delete-all.
// The address -1 stands for a local user of the stream (memo recorder, RTP push).
#pragma once

#include <cstdint>

constexpr int SUBSCRIBER_LIST_MAX = 50;
constexpr int SUBSCRIBER_PASS_MS = 100;
constexpr int32_t SUBSCRIBER_LOCAL = -1;

// counter 0 and the expiry thread started (unless passes are driven by hand); 0 or -1
int init_subscriber_list(void);
// appends (address, period s): the new count; -1 when full or when the address is listed
// (its timer then starts again)
int activate_subscriber_list(int32_t ip, int period);
// removes the address: the count afterwards (unchanged when it was not listed); *removed
// tells whether it was
int deactivate_subscriber_list(int32_t ip, bool* removed = nullptr);
int get_total_subscriber_list(void);
// cancels every entry, empties the list and stops the stream; nothing when empty
void delete_all_userlist(void);
// one expiry pass: every entry ages 100 ms; those run out are cancelled and removed, and the
// stream stops when the last one goes (the expiry thread's step; tests call it)
void server_userlist_monitor_pass(void);

// ---- tests ----
// the expiry thread is not started: passes come only from server_userlist_monitor_pass
void SubscriberList_ManualPassesForTest(bool on);
// stops the thread and empties the list
void SubscriberList_ResetForTest(void);
