// The monitor service's handlers of outside bytes: the '4' commands of port 25000 (link
// request, talk, unlock, others) and task 119's requests from the serial link, on a unit with
// no peers and no co-processor. The first byte picks the handler, the second the record's
// state before it; the rest is the payload or message. Both programs' forms.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "app/task_monitor/monitor_link.h"
#include "app/task_monitor/task_monitor.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "fuzz_udp_msg.h"
#include "fuzz_unit_root.h"

namespace {

void NoWait(int) {}
void NoEnd(void) {}

const uint16_t kCommands[] = {MON_CMD_LINK_REQ, MON_CMD_TALK, MON_CMD_UNLOCK, 0x1002};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        FuzzUnitRoot_SetUp("monitor_link_fuzz");
        MonitorLink_SetWaitForTest(NoWait);
        for (int s = MONITOR_MEMO; s <= MONITOR_IP_CAMERA; s++) MonitorLink_SetHandOffForTest(s, NoEnd);
        return true;
    }();
    (void)once;
    if (size < 2) return 0;
    const uint8_t pick = data[0] % 5;
    // bit 7 of the first byte: the test program's form of the same handlers
    Variant_Select(data[0] & 0x80 ? ProgramKind::Tarvisk : ProgramKind::Station);
    Monitor_Clear();
    // never the sender: talk and unlock stay refused, no audio starts
    one_monitor.state.store(data[1] % 8 == MONITOR_REMOTE ? MONITOR_IDLE : data[1] % 8);
    one_monitor.target_ip.store(0x0b6433c6);
    std::vector<uint8_t> rest(data + 2, data + size);
    if (pick < 4) {
        const UDP_MSG_TYPE m = FuzzSurveyMsg(kCommands[pick], rest);
        if (pick == 0)
            recv_ip_mon_link_req(m);
        else if (pick == 2)
            Monitor_IpUnlockReq_Deal(m);
        else
            ip_mon_command_process(m);
        return 0;
    }
    // type 2 opens a client over the LAN: left to the tests with peers
    if (rest.size() > 2 && rest[2] == MonMsgType_YqReqCleint) return 0;
    rest.push_back(0);  // the trailing sum byte
    monitor_mesg_data_process(rest.data(), int(rest.size()));
    return 0;
}
