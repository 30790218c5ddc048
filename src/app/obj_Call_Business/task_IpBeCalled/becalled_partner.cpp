/*
 * Copies one address in and out under a single mutex, so a reader holds its own copy that later
 * writes cannot change; storing null clears the record, which is how the test reset works.
 */
#include "app/obj_Call_Business/task_IpBeCalled/becalled_partner.h"

#include <mutex>

namespace {

struct BeCalledPartner_Run {
    std::mutex lock;
    Global_Addr_Stru s_addr{};
};
BeCalledPartner_Run becalled_partner;

}  // namespace

void Set_BeCalled_SourceAddr(const Global_Addr_Stru* addr)
{
    std::lock_guard<std::mutex> g(becalled_partner.lock);
    becalled_partner.s_addr = addr ? *addr : Global_Addr_Stru{};
}

Global_Addr_Stru Get_BeCalled_SourceAddr(void)
{
    std::lock_guard<std::mutex> g(becalled_partner.lock);
    return becalled_partner.s_addr;
}

void BeCalled_Partner_ResetForTest(void) { Set_BeCalled_SourceAddr(nullptr); }
