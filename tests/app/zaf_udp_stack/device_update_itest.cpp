// ctest: tsan
// The device-search instance on real multicast between namespaces: the unit in host 0, a PC
// tool or another station (the peer tool, raw datagrams on 25007) in host 1.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "app/obj_Led/obj_Led.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_survey/debug_led.h"
#include "app/task_table.h"
#include "app/vdp_uart.h"
#include "app/task_survey/device_identity.h"
#include "app/zaf_udp_stack/zaf_udp_stack_device_update.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "peer_station/peer_station.h"
#include "support/netns.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kIdentity = "#mfg_sn 02a0c633640a\r\n#ip_node_id 12\n#dip_set_node_id 0\n";

std::string Golden(const char* name)
{
    std::ifstream in(std::string(STATION_SOURCE_DIR) + "/tests/app/task_survey/golden/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<uint8_t> Datagram(uint16_t cmd, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> d(8 + payload.size());
    memcpy(d.data(), "SWITCH", 6);
    d[6] = uint8_t(cmd >> 8);
    d[7] = uint8_t(cmd);
    std::copy(payload.begin(), payload.end(), d.begin() + 8);
    return d;
}

PeerMatch Cmd(uint16_t cmd)
{
    return [cmd](const PeerPacket& p) {
        return p.bytes.size() >= 8 && memcmp(p.bytes.data(), "SWITCH", 6) == 0 &&
               (p.bytes[6] << 8 | p.bytes[7]) == cmd;
    };
}

class DeviceUpdateLan : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        lan = std::make_unique<NetLan>(2);
        ASSERT_EQ(lan->Enter(0), 0);
        root = std::make_unique<UnitRoot_Fixture>();
        root->WriteFile(MFG_SN_FILE, kIdentity);
        root->WriteFile(ROUTE_SH_FILE, Golden("route.sh"));
        SysVerInfo_ResetForTest();
        SysVerInfoInit(0);
        ASSERT_EQ(init_device_update_instance(), 0);
        DeviceUpdate_ResetDropTracesForTest();  // each test sees its first traces whole
        PeerStationConfig cfg;
        cfg.listen_port = 25007;
        cfg.send_port = 25007;
        cfg.framed = false;
        peer = std::make_unique<PeerStation>(cfg);
        lan->RunIn(1, [&] {
            ASSERT_EQ(peer->Start(), 0);
            ASSERT_EQ(peer->JoinGroup("236.6.6.1"), 0);
        });
    }
    void TearDown() override
    {
        if (peer) peer->Stop();
        DeviceUpdate_ResetForTest();
    }
    // the tool asks the whole group
    void Ask(uint16_t cmd, const std::vector<uint8_t>& payload)
    {
        ASSERT_EQ(peer->SendRaw(inet_addr("236.6.6.1"), Datagram(cmd, payload)), 0);
    }
    std::unique_ptr<NetLan> lan;
    std::unique_ptr<UnitRoot_Fixture> root;
    std::unique_ptr<PeerStation> peer;
};

TEST_F(DeviceUpdateLan, AllZeroReadGetsTheExact68ByteAnswer)
{
    std::vector<uint8_t> req(52, 0);
    Ask(0x9A01, req);
    PeerPacket p;
    ASSERT_TRUE(peer->WaitFor(Cmd(0x9A02), 3000, &p));
    EXPECT_EQ(p.src_ip, lan->IpNet(0));
    EXPECT_EQ(p.src_port != 0, true);
    std::vector<uint8_t> expect = Datagram(0x9A02, {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,       // the request's first 16 bytes
        198, 51, 100, 10, 255, 255, 255, 0, 198, 51, 100, 1,  // address, netmask, gateway of the record
        0x02, 0x00, 0xc6, 0x33, 0x64, 0x0a,                  // eth0's MAC
        '0', '2', 'a', '0', 'c', '6', '3', '3', '6', '4', '0', 'a',
        0, 12,
        'Y', 'Q', '-', 'J', 'O', 'V', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        1, 1,
    });
    EXPECT_EQ(p.bytes, expect);
    EXPECT_EQ(p.bytes.size(), 8u + 68u);
}

TEST_F(DeviceUpdateLan, ForeignNodeIdAndBadMagicGetSilence)
{
    TraceCapture cap;
    std::vector<uint8_t> req(52, 0);
    req[32] = 0;
    req[33] = 13;  // another unit's node id
    memcpy(&req[34], "YQ-JOV", 6);
    Ask(0x9A01, req);
    std::vector<uint8_t> bad = Datagram(0x9A01, std::vector<uint8_t>(52, 0));
    bad[5] = 'X';  // "SWITCX"
    ASSERT_EQ(peer->SendRaw(inet_addr("236.6.6.1"), bad), 0);
    // and a request for this unit afterwards, so the silence is not a slow unit
    std::vector<uint8_t> own(52, 0);
    own[33] = 12;
    size_t mark = peer->Mark();
    Ask(0x9A01, own);
    ASSERT_TRUE(peer->WaitFor(Cmd(0x9A02), 3000, nullptr, mark));
    EXPECT_EQ(peer->Count(Cmd(0x9A02)), 1);
    EXPECT_TRUE(cap.Contains("receive ip="));
}

TEST_F(DeviceUpdateLan, NodeIdWriteOnAUnitWithADipIdAnswersOne)
{
    root->WriteFile(MFG_SN_FILE, "#mfg_sn 02a0c633640a\r\n#ip_node_id 12\n#dip_set_node_id 4\n");
    std::vector<uint8_t> req(50, 0);
    memcpy(&req[8], "02a0c633640a", 12);
    req[21] = 40;
    Ask(0x9C02, req);
    PeerPacket p;
    ASSERT_TRUE(peer->WaitFor(Cmd(0x9C03), 3000, &p));
    ASSERT_EQ(p.bytes.size(), 8u + 51u);
    EXPECT_EQ(p.bytes[8 + 50], 1);
    EXPECT_EQ(p.bytes[8 + 20] << 8 | p.bytes[8 + 21], 12);  // the node id in force
    EXPECT_EQ(API_GetLocalIpNodeId(), 12);

    root->WriteFile(MFG_SN_FILE, kIdentity);  // without a DIP id the write takes effect
    size_t mark = peer->Mark();
    Ask(0x9C02, req);
    ASSERT_TRUE(peer->WaitFor(Cmd(0x9C03), 3000, &p, mark));
    EXPECT_EQ(p.bytes[8 + 50], 0);
    EXPECT_EQ(p.bytes[8 + 20] << 8 | p.bytes[8 + 21], 40);
    EXPECT_EQ(API_GetLocalIpNodeId(), 40);
    EXPECT_EQ(GetSysVerInfo_IP_NODE_ID(), 40);
}

TEST_F(DeviceUpdateLan, SearchWriteRewritesTheScriptAndLogsTheSender)
{
    TraceCapture cap;
    std::vector<uint8_t> req(54, 0);
    const uint8_t old_ip[4] = {198, 51, 100, 10}, new_ip[4] = {198, 51, 100, 77};
    memcpy(&req[0], old_ip, 4);
    memcpy(&req[4], new_ip, 4);
    Ask(0x9B01, req);
    PeerPacket p;
    ASSERT_TRUE(peer->WaitFor(Cmd(0x9B02), 5000, &p));
    ASSERT_EQ(p.bytes.size(), 8u + 54u);
    EXPECT_EQ(0, memcmp(&p.bytes[8], old_ip, 4));
    std::string script = root->ReadFile(ROUTE_SH_FILE);
    EXPECT_NE(script.find("/sbin/ifconfig eth0 198.51.100.77 up #ip\n"), std::string::npos);
    EXPECT_NE(root->ShellLog().find("script /mnt/nand1-1/route.sh"), std::string::npos);
    EXPECT_TRUE(cap.Contains("address write from 198.51.100.11"));
}

// the write that once rewrote every unit on the LAN: an all-zero identity names them all, and
// its values cannot be any unit's address. Each unit answers with the address it keeps.
TEST_F(DeviceUpdateLan, SearchWriteOfValuesThatCannotBeAnAddressIsRefusedAndAnswered)
{
    TraceCapture cap;
    std::vector<uint8_t> req(54, 0);
    const uint8_t old_ip[4] = {198, 51, 100, 10}, new_ip[4] = {0, 127, 0, 0}, gateway[4] = {128, 0, 0, 0};
    const uint8_t mac[6] = {0x80, 0, 0, 0, 0, 0};
    memcpy(&req[0], old_ip, 4);
    memcpy(&req[4], new_ip, 4);
    memcpy(&req[12], gateway, 4);
    memcpy(&req[16], mac, 6);
    Ask(0x9B01, req);
    PeerPacket p;
    ASSERT_TRUE(peer->WaitFor(Cmd(0x9B02), 5000, &p));
    ASSERT_EQ(p.bytes.size(), 8u + 54u);
    const uint8_t kept[16] = {198, 51, 100, 10, 198, 51, 100, 10, 255, 255, 255, 0, 198, 51, 100, 1};
    EXPECT_EQ(0, memcmp(&p.bytes[8], kept, 16));  // old address, then the address, mask and gateway in force
    const uint8_t eth0_mac[6] = {0x02, 0x00, 0xc6, 0x33, 0x64, 0x0a};
    EXPECT_EQ(0, memcmp(&p.bytes[8 + 16], eth0_mac, 6));
    EXPECT_EQ(root->ReadFile(ROUTE_SH_FILE), Golden("route.sh"));
    EXPECT_EQ(root->ShellLog().find("route.sh"), std::string::npos);  // the network was not restarted
    EXPECT_TRUE(cap.Contains("SetSysVerInfo: network values refused, address in 0.0.0.0/8"));
    EXPECT_TRUE(cap.Contains("address write from 198.51.100.11: ip 0.127.0.0 mask 0.0.0.0 gateway 128.0.0.0 "
                             "mac 80:00:00:00:00:00: refused"));
}

// A flood of requests the unit answers or refuses (searches naming every unit, address writes
// it cannot take, multi-control for another account and too short for one): each is handled,
// and the traces stay a few lines a second instead of some for every datagram.
TEST_F(DeviceUpdateLan, FloodOfAnsweredAndRefusedRequestsCostsAFewLines)
{
    constexpr int kRounds = 1500;
    std::vector<uint8_t> bad_write(54, 0);
    bad_write[4] = 127;  // new address 127.0.0.1
    bad_write[7] = 1;
    std::vector<uint8_t> foreign(24, 0);
    memcpy(foreign.data(), "gate-0102", 9);
    foreign[20] = 1;
    const std::vector<std::vector<uint8_t>> noise = {
        Datagram(0x9A01, std::vector<uint8_t>(52, 0)), Datagram(0x9B01, bad_write), Datagram(0x8888, foreign),
        Datagram(0x8888, std::vector<uint8_t>(10, 0))};
    size_t trace_bytes = 0;
    const auto t0 = Clock::now();
    {
        TraceCapture cap;
        // paced a little, so that most of it is handled rather than lost to the small queues
        for (int i = 0; i < kRounds; i++) {
            for (const auto& d : noise) ASSERT_EQ(peer->SendRaw(inet_addr("236.6.6.1"), d), 0);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        // a search marked in its echoed bytes, asked until answered: answers go in order, so
        // whatever of the flood was not lost on the way in has been handled by then
        std::vector<uint8_t> marker(52, 0);
        marker[0] = 0xEE;
        const PeerMatch marked = [](const PeerPacket& p) {
            return p.bytes.size() == 8 + 68 && p.bytes[7] == 0x02 && p.bytes[8] == 0xEE;
        };
        bool answered = false;
        for (int tries = 0; tries < 30 && !answered; tries++) {
            Ask(0x9A01, marker);
            answered = peer->WaitFor(marked, 2000);
        }
        ASSERT_TRUE(answered);
        for (const auto& l : cap.Lines()) trace_bytes += l.size();
    }
    const int answers = peer->Count(Cmd(0x9A02)), write_answers = peer->Count(Cmd(0x9B02));
    EXPECT_GT(answers, 1);
    EXPECT_GE(write_answers, 1);  // a refused write is answered with the address kept
    EXPECT_EQ(root->ReadFile(ROUTE_SH_FILE), Golden("route.sh"));
    // a receipt with its payload dump, an answer, a write and its refusal, the two multi-control
    // drops: well under 2 kB for each second the flood took, where it was 150 bytes a datagram
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count();
    EXPECT_LT(trace_bytes, size_t(secs + 2) * 2000) << "in " << secs << " s";
    RecordProperty("trace_bytes", int(trace_bytes));
    RecordProperty("flood_seconds", int(secs));
    RecordProperty("answers", answers + write_answers);
}

TEST_F(DeviceUpdateLan, TipAnnouncesThisUnitOnTheGroup)
{
    TipRequest();
    PeerPacket p;
    ASSERT_TRUE(peer->WaitFor(Cmd(0x9D01), 3000, &p));
    ASSERT_EQ(p.bytes.size(), 8u + 50u);
    const uint8_t ip[4] = {198, 51, 100, 10}, gw[4] = {198, 51, 100, 1};
    EXPECT_EQ(0, memcmp(&p.bytes[8], ip, 4));
    EXPECT_EQ(0, memcmp(&p.bytes[8 + 8], gw, 4));
    EXPECT_EQ(0, memcmp(&p.bytes[8 + 18], "02a0c633640a", 12));
    EXPECT_EQ(p.bytes[8 + 31], 12);
}

// the peer answers the unit's node-id query with the node id given
void AnswerQuery(PeerStation& peer, uint16_t node_id, const uint8_t ip[4])
{
    PeerPacket q;
    if (!peer.WaitFor(Cmd(0x9A01), 3000, &q)) return;
    std::vector<uint8_t> rsp(68, 0);
    memcpy(rsp.data(), &q.bytes[8], 16);
    memcpy(&rsp[16], ip, 4);
    rsp[46] = uint8_t(node_id >> 8);
    rsp[47] = uint8_t(node_id);
    peer.SendRaw(q.src_ip, Datagram(0x9A02, rsp));
}

TEST_F(DeviceUpdateLan, NodeIdQueryResolvesRejectsTheWrongNodeAndTimesOut)
{
    const uint8_t ip[4] = {198, 51, 100, 11};
    std::thread answer([&] { AnswerQuery(*peer, 21, ip); });
    int got = GetIpByNodeIdViaNet(21);
    answer.join();
    EXPECT_EQ(uint32_t(got), lan->IpNet(1));
    PeerPacket q = peer->Received(Cmd(0x9A01)).at(0);
    EXPECT_EQ(q.bytes[8 + 32] << 8 | q.bytes[8 + 33], 21);
    const uint8_t own[4] = {198, 51, 100, 10}, gw[4] = {198, 51, 100, 1};
    EXPECT_EQ(0, memcmp(&q.bytes[8 + 6], own, 4));  // req_source_ip
    EXPECT_EQ(0, memcmp(&q.bytes[8 + 16], gw, 4));  // req_target_ip_seg: the script's gateway

    peer->ClearReceived();
    std::thread wrong([&] { AnswerQuery(*peer, 22, ip); });
    EXPECT_EQ(GetIpByNodeIdViaNet(21), -1);
    wrong.join();

    peer->ClearReceived();
    auto t0 = Clock::now();
    EXPECT_EQ(GetIpByNodeIdViaNet(23), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(ms, 1550);
    EXPECT_LT(ms, 3000);
}

TEST_F(DeviceUpdateLan, ShortDatagramsAreDropped)
{
    TraceCapture cap;
    Ask(0x9A01, std::vector<uint8_t>(51, 0));
    std::vector<uint8_t> own(52, 0);
    size_t mark = peer->Mark();
    Ask(0x9A01, own);
    ASSERT_TRUE(peer->WaitFor(Cmd(0x9A02), 3000, nullptr, mark));
    EXPECT_EQ(peer->Count(Cmd(0x9A02)), 1);
    EXPECT_TRUE(cap.Contains("payload 51 bytes, needs 52: dropped"));
    // a second short request within the second is held back from the trace; once the burst
    // is forgotten it is written whole (the search read after it shows it was handled)
    DeviceUpdate_ResetDropTracesForTest();
    Ask(0x9C02, std::vector<uint8_t>(49, 0));
    mark = peer->Mark();
    Ask(0x9A01, own);
    ASSERT_TRUE(peer->WaitFor(Cmd(0x9A02), 3000, nullptr, mark));
    EXPECT_TRUE(cap.Contains("payload 49 bytes, needs 50: dropped"));
}

// the unit with its serial link, so the LED messages of a locate reach the co-processor
class DeviceUpdateLanWithLeds : public DeviceUpdateLan {
protected:
    void SetUp() override
    {
        DeviceUpdateLan::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        DebugLed_ResetForTest();
        ASSERT_TRUE(UnitRuntime_Start());
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(*root));
    }
    void TearDown() override
    {
        DeviceUpdateLan::TearDown();
        VdpUart_ResetForTest();
        sim.reset();
        OS_TimerResetForTest();
        DebugLed_ResetForTest();
        TaskTable_ResetForTest();
    }
    std::vector<std::vector<uint8_t>> LedBodies() const
    {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& m : sim->Messages())
            if (m.bytes.size() == 9 && m.bytes[0] == OBJ_ID_LED) out.emplace_back(m.bytes.begin() + 4, m.bytes.end());
        return out;
    }
    std::unique_ptr<coproc_sim::CoprocSim> sim;
};

std::vector<uint8_t> Ring(const char* sn, uint16_t node_id, uint32_t ip, const uint8_t* mac)
{
    std::vector<uint8_t> r(44, 0);
    const uint8_t tool[4] = {198, 51, 100, 11};
    memcpy(&r[6], tool, 4);
    if (sn) memcpy(&r[20], sn, 12);
    r[32] = uint8_t(node_id >> 8);
    r[33] = uint8_t(node_id);
    memcpy(&r[34], &ip, 4);
    if (mac) memcpy(&r[38], mac, 6);
    return r;
}

TEST_F(DeviceUpdateLanWithLeds, RingNamingThisUnitIsIgnoredAForeignOneFlashesTheLeds)
{
    const uint8_t mac[6] = {0x02, 0x00, 0xc6, 0x33, 0x64, 0x0a};
    Ask(0x9A00, Ring("02a0c633640a", 12, lan->IpNet(0), mac));
    Ask(0x9A00, Ring(nullptr, 0, 0, nullptr));  // names nothing: nothing differs either
    // a search read after them shows the unit handled both
    size_t mark = peer->Mark();
    Ask(0x9A01, std::vector<uint8_t>(52, 0));
    ASSERT_TRUE(peer->WaitFor(Cmd(0x9A02), 3000, nullptr, mark));
    EXPECT_EQ(peer->Count(Cmd(0x9A02)), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(LedBodies().empty());

    mark = peer->Mark();
    Ask(0x9A00, Ring("02a0c633640b", 0, 0, nullptr));  // only a different serial
    PeerPacket p;
    ASSERT_TRUE(peer->WaitFor(Cmd(0x9A02), 3000, &p, mark));
    ASSERT_EQ(p.bytes.size(), 8u + 68u);
    const uint8_t tool[4] = {198, 51, 100, 11}, own[4] = {198, 51, 100, 10};
    EXPECT_EQ(0, memcmp(&p.bytes[8 + 6], tool, 4));  // the request's first 16 bytes echoed
    EXPECT_EQ(0, memcmp(&p.bytes[8 + 16], own, 4));
    EXPECT_EQ(0, memcmp(&p.bytes[8 + 34], "02a0c633640a", 12));

    ASSERT_TRUE(sim->WaitMessages([](const std::vector<coproc_sim::Received>& all) { return all.size() >= 2; }, 5000));
    std::vector<std::vector<uint8_t>> leds = LedBodies();
    ASSERT_EQ(leds.size(), 2u);
    EXPECT_EQ(leds[0], (std::vector<uint8_t>{1, 2, 15, 15, 0}));  // the 5 s debug show
    EXPECT_EQ(leds[1], (std::vector<uint8_t>{2, 2, 15, 0, 0}));   // all fast flashing, debug going
    OS_TimerManualTick(5 * 40);
    ASSERT_TRUE(sim->WaitMessages([](const std::vector<coproc_sim::Received>& all) { return all.size() >= 3; }, 5000));
    EXPECT_EQ(LedBodies().back(), (std::vector<uint8_t>{3, 3, 15, 35, 0}));
}

}  // namespace
