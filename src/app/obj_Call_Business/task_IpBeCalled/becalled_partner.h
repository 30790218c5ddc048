// The be-called task's partner: the source of the call that BeCalled_Run serves or served last
// (the calling station). The be-called task writes it when it stores a call's addresses; the
// control task's analyzer and relays read it from their own thread, so the address is kept
// whole under a lock.
#pragma once

#include "app/obj_Call_Business/call_business.h"

// stores the source of the current call (the be-called task on entering RINGING)
void Set_BeCalled_SourceAddr(const Global_Addr_Stru* addr);
// the source of the current or last call; all zero before any call
Global_Addr_Stru Get_BeCalled_SourceAddr(void);
// forgets the partner (tests only)
void BeCalled_Partner_ResetForTest(void);
