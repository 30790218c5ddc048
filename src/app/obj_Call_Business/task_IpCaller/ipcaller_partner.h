// The IP caller's partner: the target of the call that IpCaller_Obj places or placed last. The
// caller task writes it when it stores a call's addresses; the control task's analyzer and
// relays read it from their own thread, so the address is kept whole under a lock.
#pragma once

#include "app/obj_Call_Business/call_business.h"

// stores the target of the current call (the caller task at INVITE)
void Set_IpCaller_TargetAddr(const Global_Addr_Stru* addr);
// the target of the current or last call; all zero before any call
Global_Addr_Stru Get_IpCaller_TargetAddr(void);
// forgets the partner (tests only)
void IpCaller_Partner_ResetForTest(void);
