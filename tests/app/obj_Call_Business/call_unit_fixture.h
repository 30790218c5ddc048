// The unit's call side in one network namespace (host 0, gateway 10): port-25000 instance,
// control task with the call-command analyzer, serial link to the co-processor simulator, the
// call tasks on manual soft-timer ticks; a peer station (host 1, gateway 11) speaks for the
// other station of the call.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/audio_service/IP_Audio_Capture.h"
#include "app/audio_service/IP_Audio_Control.h"
#include "app/audio_service/IP_Audio_Playback.h"
#include "app/obj_Call_Business/task_Caller/task_Caller.h"
#include "app/obj_Call_Business/task_IpBeCalled/becalled_partner.h"
#include "app/obj_Call_Business/task_IpBeCalled/task_IpBeCalled.h"
#include "app/obj_Call_Business/task_IpCaller/ipcaller_partner.h"
#include "app/obj_Call_Business/task_IpCaller/task_IpCaller.h"
#include "app/obj_RsTransferServer/obj_RsTransferServer.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_survey/device_identity.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "app/task_survey/obj_CommandAnalyze/obj_ZafUnicastCommand_Analyze.h"
#include "app/task_survey/task_survey.h"
#include "app/task_table.h"
#include "app/vdp_uart.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "peer_station/peer_station.h"
#include "support/netns.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace call_fixture {

using Bytes = std::vector<uint8_t>;
using coproc_sim::CoprocSim;
using coproc_sim::Received;

constexpr uint16_t kUnitGw = 10;
constexpr uint16_t kPeerGw = 11;

inline const std::string kRegistry =
    "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT\r\n"
    "max=,40,80,40,40,40,40\r\n[TABLE_KEY_VALUE]\r\n"
    "value=,1001,/mnt/nand1-2/device_map_table.csv,1,0,0,0\r\n"
    "value=,1002,/mnt/nand1-2/ip_map_table.csv,1,0,0,0\r\n";
inline const std::string kRoomTable =
    "[TABLE_KEY_NAME]\r\nkey=,GATEWAY_SN,ADDR,INPUT,NAME,VIRTUAL_DEVICE\r\nmax=,20,20,20,20,20\r\n"
    "[TABLE_KEY_VALUE]\r\n";
inline const std::string kGatewayTable =
    "[TABLE_KEY_NAME]\r\nkey=,IP_ADDR,GATEWAY_SN,DEVICE_TYPE,EXTEND_MODE,NAME,INPUT_PREFIX,PROPERTY\r\n"
    "max=,20,20,20,20,30,20,20\r\n[TABLE_KEY_VALUE]\r\n"
    "value=,198.51.100.10,10,Gateway_JOV,YQ_32,Unit,0010,0\r\n"
    "value=,198.51.100.11,11,Gateway_JOV,YQ_32,Peer,0011,0\r\n";

// a call message from the call server
inline CALLER_STRUCT CallMsg(uint8_t type, const Global_Addr_Stru& s, const Global_Addr_Stru& t, uint8_t ext0 = 0,
                             int ext_len = 0)
{
    CALLER_STRUCT m{};
    m.msg_head.msg_type = type;
    m.call_type = IpCallType_ZafUnicast;
    m.s_addr = s;
    m.t_addr = t;
    m.ext_len = ext_len;
    m.ext_buf[0] = ext0;
    return m;
}

class CallUnit : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        CallLink_ResetForTest();
        ZafUnicastCmdAnalyze_ResetForTest();
        IpCaller_Partner_ResetForTest();
        BeCalled_Partner_ResetForTest();
        IpCaller_ResetForTest();
        Caller_ResetForTest();
        BeCalled_ResetForTest();
        ResourceTb_ResetForTest();
        IpDeviceTable_ResetForTest();
        SysVerInfo_ResetForTest();
        ASSERT_TRUE(UnitRuntime_Start(program));
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(root));

        lan = std::make_unique<NetLan>(2);
        root.WriteFile(MFG_SN_FILE, "#mfg_sn 0200c633640a\r\n#ip_node_id 10\n#dip_set_node_id 0\n");
        root.WriteFile(RESOURCE_TABLE_FILE, kRegistry);
        root.WriteFile("/mnt/nand1-2/device_map_table.csv", kRoomTable);
        root.WriteFile("/mnt/nand1-2/ip_map_table.csv", kGatewayTable);
        int rc = -9;
        lan->RunIn(0, [&] {
            SysVerInfoInit(0);
            API_Load_ResourceTable();
            rc = load_ip_device_table();
            Get_SelfUnitExtendMode();
            audio_to_process_state_init();
            audio_fm_process_state_init();
            init_k4_ipc_instance();
            ZafUnicastCmdAnalyze_Init();
            zaf_TaskInit_survey();
        });
        ASSERT_EQ(0, rc);
        peer = std::make_unique<PeerStation>();
        lan->RunIn(1, [&] { rc = peer->Start(); });
        ASSERT_EQ(0, rc);
    }
    void TearDown() override
    {
        API_talk_off();
        IpCaller_ResetForTest();
        Caller_ResetForTest();
        BeCalled_ResetForTest();
        Survey_ResetForTest();
        K4Ipc_ResetForTest();
        peer.reset();
        VdpUart_ResetForTest();
        sim.reset();
        lan.reset();
        IpDeviceTable_ResetForTest();
        ResourceTb_ResetForTest();
        SysVerInfo_ResetForTest();
        OS_TimerResetForTest();
        // the control task's start work started the resource-update task: it ends before its queues
        RsTrsServer_ResetForTest();
        TaskTable_ResetForTest();
        Variant_Select(ProgramKind::Station);
    }

    uint32_t UnitIp() const { return lan->IpNet(0); }
    int32_t PeerIp() const { return int32_t(lan->IpNet(1)); }
    Global_Addr_Stru PeerAddr(uint8_t rt, uint8_t code, bool with_ip = true) const
    {
        return {.gatewayid = kPeerGw, .ip = with_ip ? PeerIp() : 0, .rt = rt, .code = code};
    }
    Global_Addr_Stru UnitAddr(uint8_t rt, uint8_t code) const
    {
        return {.gatewayid = kUnitGw, .ip = int32_t(UnitIp()), .rt = rt, .code = code};
    }

    // every frame the unit sent to the call server (111) from index from, messages and answers
    std::vector<Received> ToCallServer(size_t from = 0) const
    {
        std::vector<Received> out;
        auto all = sim->Messages();
        for (size_t i = from; i < all.size(); i++)
            if (all[i].has_head && all[i].head.msg_target_id == CALL_SERVER_OBJECT_ID) out.push_back(all[i]);
        return out;
    }
    // waits for a frame to the call server of this type (bit 7 for answers) from index from
    bool WaitCallServer(uint8_t type, int ms, Received* out = nullptr, size_t from = 0) const
    {
        return WaitUntil(
            [&] {
                for (const Received& r : ToCallServer(from))
                    if (r.head.msg_type == type) {
                        if (out) *out = r;
                        return true;
                    }
                return false;
            },
            ms);
    }
    size_t SimMark() const { return sim->Messages().size(); }

    // the call-server message the unit sends as its 26 + ext bytes
    static Bytes CallServerBytes(uint8_t src_task, uint8_t msg, const Bytes& ext)
    {
        Bytes b = {CALL_SERVER_OBJECT_ID, src_task, msg, 0, 0, 0};
        b.resize(22, 0);
        b.push_back(uint8_t(ext.size()));
        b.push_back(0);
        b.push_back(0);
        b.push_back(0);
        b.insert(b.end(), ext.begin(), ext.end());
        return b;
    }
    // the business answer to m from task: [111, task, type | 0x80, sub, call type, s, t, 1, 0, 0, 0, result]
    static Bytes AnswerBytes(uint8_t task, const CALLER_STRUCT& m, uint8_t result)
    {
        uint8_t b[CALLER_STRUCT_LEN];
        CALLER_STRUCT c = m;
        c.msg_head = {task, CALL_SERVER_OBJECT_ID, m.msg_head.msg_type, m.msg_head.msg_sub_type};
        CallMsg_Pack(c, b, sizeof b);
        Bytes out(CALL_BUSINESS_RSP_LEN, 0);
        out[0] = CALL_SERVER_OBJECT_ID;
        out[1] = task;
        out[2] = uint8_t(m.msg_head.msg_type | VDP_REPLY_BIT);
        out[3] = m.msg_head.msg_sub_type;
        for (int i = 4; i < 21; i++) out[size_t(i)] = b[i];  // call type and both addresses
        out[21] = 1;                                         // ext_len 1
        out[25] = result;
        return out;
    }

    // commands of cmd the peer received from index from on
    std::vector<PeerPacket> PeerGot(uint16_t cmd, size_t from = 0) const
    {
        std::vector<PeerPacket> out;
        auto all = peer->Received();
        for (size_t i = from; i < all.size(); i++)
            if (all[i].framed && !all[i].IsAck() && all[i].cmd == cmd) out.push_back(all[i]);
        return out;
    }
    bool PeerWait(uint16_t cmd, int ms, PeerPacket* out = nullptr, size_t from = 0) const
    {
        return peer->WaitFor([cmd](const PeerPacket& p) { return p.framed && !p.IsAck() && p.cmd == cmd; }, ms, out,
                             from);
    }

    // the 25-byte link record a peer answers a link query with
    static Bytes LinkRecord(uint8_t status, const Global_Addr_Stru& source = {}, const Global_Addr_Stru& target = {})
    {
        IP_Call_Link_Run_Stru r{};
        r.Status = status;
        r.BeCalled_Data.Call_Source = source;
        r.Caller_Data.Call_Target = target;
        Bytes b(IP_CALL_LINK_LEN);
        CallLink_Pack(r, b.data(), int(b.size()));
        return b;
    }

    // answers the unit's link query by hand with a free link, after holding back the
    // acknowledgements of the next acks_held data packets (the invite comes next; -1: all)
    void AnswerLinkByHand(size_t mark, int acks_held)
    {
        PeerPacket link;
        ASSERT_TRUE(PeerWait(ZAF_CMD_LINK_1001, 5000, &link, mark));
        if (acks_held < 0)
            peer->SetAutoAck(false);
        else
            peer->WithholdAcks(acks_held);
        const Bytes answer = LinkRecord(CLink_Idle);
        ASSERT_EQ(0, peer->SendPacket(UnitIp(), UDP_PACK_TYPE_DATA, ZAF_CMD_LINK_1001 + 0x80, link.id, answer));
    }
    // seconds of the callers' time (40 soft-timer ticks each)
    static void Seconds(int s) { OS_TimerManualTick(40 * s); }
    // ticks of the be-called timer (50 soft-timer ticks each)
    static void BeCalledTicks(int n) { OS_TimerManualTick(BECALLED_TIMER_PERIOD * n); }

    ProgramKind program = ProgramKind::Station;  // a fixture of the test program sets it first
    UnitRoot_Fixture root;
    std::unique_ptr<CoprocSim> sim;
    std::unique_ptr<NetLan> lan;
    std::unique_ptr<PeerStation> peer;
};

}  // namespace call_fixture
