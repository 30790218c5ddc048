/*
 * Holds the target's address behind one mutex; the setter overwrites the whole record, with zeros
 * for null, and the getter hands out a copy, so no caller keeps a reference into it.
 */
#include "app/obj_Call_Business/task_IpCaller/ipcaller_partner.h"

#include <mutex>

namespace {

struct IpCallerPartner_Run {
    std::mutex lock;
    Global_Addr_Stru t_addr{};
};
IpCallerPartner_Run ipcaller_partner;

}  // namespace

void Set_IpCaller_TargetAddr(const Global_Addr_Stru* addr)
{
    std::lock_guard<std::mutex> g(ipcaller_partner.lock);
    ipcaller_partner.t_addr = addr ? *addr : Global_Addr_Stru{};
}

Global_Addr_Stru Get_IpCaller_TargetAddr(void)
{
    std::lock_guard<std::mutex> g(ipcaller_partner.lock);
    return ipcaller_partner.t_addr;
}

void IpCaller_Partner_ResetForTest(void) { Set_IpCaller_TargetAddr(nullptr); }
