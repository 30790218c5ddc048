// The automatic creation of the IP-camera table against stand-in cameras in peer namespaces,
// with the property server running and a real table file under the unit root.
#include "app/onvif/ipc_monres_table.h"

#include <gtest/gtest.h>

#include <set>

#include "onvif_lan_fixture.h"
#include "support/trace_capture.h"

namespace {

class IpcTableLan : public OnvifLan {
protected:
    int Create(const char* user, const char* pwd, int channel)
    {
        int n = -1;
        AsControlTask([&] { n = Auto_Create_IpcMonlist(user, pwd, channel); });
        return n;
    }
    std::vector<ipc_monres_record> Rows() const
    {
        std::vector<ipc_monres_record> v;
        for (int i = 0; i < Get_IPC_MonRes_Num(); i++) {
            ipc_monres_record r;
            if (Get_IPC_MonRes_Record(i, &r) == 0) v.push_back(r);
        }
        return v;
    }
    int Property59() const
    {
        uint8_t v[4] = {0xEE};
        EXPECT_EQ(API_io_server_read_local(0, 59, v), 0);
        return v[0];
    }
};

TEST_F(IpcTableLan, CamerasWithOneNameSwitchToUrlModeAndAreSortedByAddress)
{
    StartLan(2);
    Cam(0).SetName("Twin");
    Cam(1).SetName("Twin");
    ASSERT_EQ(IPC_MonRes_Table_Init(), 0);
    EXPECT_EQ(Property59(), 1);
    EXPECT_EQ(Create("admin", "admin", 1), 2);
    EXPECT_EQ(Get_ipcDhcpEnable(), 0);
    EXPECT_EQ(Property59(), 0);
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].DEVICE_URL, Url(0));  // .11 before .12, whichever answered first
    EXPECT_EQ(rows[1].DEVICE_URL, Url(1));
    for (const auto& r : rows) {
        EXPECT_STREQ(r.IPC_ID, "Twin");
        EXPECT_EQ(r.CHANNEL, 1);
    }
    ipc_info_entry e;
    ASSERT_EQ(Get_OneIpcInfoTb_Entry(1, &e), 0);
    EXPECT_EQ(std::string(e.rtsp_url), "rtsp://admin:admin@" + lan->Ip(2) + ":554/Streaming/Channels/102?proto=rtp&profile=prof1");
    EXPECT_EQ(e.width, 640);

    // unique names again: back to name mode, property 59 follows
    Cam(1).SetName("Solo");
    Create("admin", "admin", 1);
    EXPECT_EQ(Get_ipcDhcpEnable(), 1);
    EXPECT_EQ(Property59(), 1);
}

TEST_F(IpcTableLan, ACameraRefusingTheLoginLeavesNoGapInTheNumbers)
{
    StartLan(3);
    auto cfg = Cam(1).Config();
    cfg.password = "other";
    Cam(1).SetConfig(cfg);
    ASSERT_EQ(IPC_MonRes_Table_Init(), 0);
    TraceCapture traces;
    EXPECT_EQ(Create("admin", "admin", 0), 2);
    std::set<std::string> names, urls;
    for (const auto& r : Rows()) {
        names.insert(r.IPC_NAME);
        urls.insert(r.DEVICE_URL);
    }
    EXPECT_EQ(names, (std::set<std::string>{"IP-CAM1", "IP-CAM2"}));
    EXPECT_EQ(urls, (std::set<std::string>{Url(0), Url(2)}));
    EXPECT_TRUE(traces.Contains("!!!!!!!!!!fail onvif_Login"));
    EXPECT_TRUE(traces.Contains("!!!!!!!!!!add tb ok 2,IP-CAM2"));
    EXPECT_FALSE(Cam(1).Requests().empty());
    for (const auto& r : Cam(1).Requests()) {
        if (r.op != ip_camera::Op::Probe) {
            EXPECT_FALSE(r.digest_ok);
        }
    }
}

TEST_F(IpcTableLan, AnUpdatedCameraKeepsItsRowWithTheNewNameAndKnownOnesStay)
{
    StartLan(2);
    ASSERT_EQ(IPC_MonRes_Table_Init(), 0);
    ipc_monres_record old{"Front door", "admin", "admin", 0, "http://198.51.100.99/onvif/device_service", "Cam1"};
    ASSERT_EQ(Add_IPC_MonRes_Record(&old), 0);
    ipc_monres_record known{"Gate", "admin", "admin", 0, "", "Cam2"};
    snprintf(known.DEVICE_URL, sizeof known.DEVICE_URL, "%s", Url(1).c_str());
    ASSERT_EQ(Add_IPC_MonRes_Record(&known), 0);

    EXPECT_EQ(Create("admin", "admin", 0), 1);  // the known camera is not listed
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_STREQ(rows[0].IPC_NAME, "IP-CAM1");
    EXPECT_EQ(rows[0].DEVICE_URL, Url(0));
    EXPECT_STREQ(rows[1].IPC_NAME, "Gate");
    const std::string file = root.ReadFile(IPC_MONRES_TABLE_FILE);
    EXPECT_NE(file.find("value=,IP-CAM1,admin,admin,0," + Url(0) + ",Cam1\r\n"), std::string::npos) << file;
}

TEST_F(IpcTableLan, StartUpTracesEachCameraOnlineWithItsPasswordMasked)
{
    StartLan(2);
    for (int i = 0; i < 2; i++) {
        auto cfg = Cam(i).Config();
        cfg.password = "S3cret:pw";
        Cam(i).SetConfig(cfg);
    }
    ASSERT_EQ(IPC_MonRes_Table_Init(), 0);
    TraceCapture traces;
    EXPECT_EQ(Create("admin", "S3cret:pw", 0), 2);
    IpcMonRes_ResetForTest();
    EXPECT_EQ(IPC_MonRes_Table_Init(), 0);  // a start with the table naming both cameras
    for (int i = 0; i < 2; i++) {
        ipc_info_entry e;
        ASSERT_EQ(Get_OneIpcInfoTb_Entry(i, &e), 0);
        EXPECT_EQ(std::string(e.rtsp_url).rfind("rtsp://admin:S3cret%3Apw@", 0), 0u) << e.rtsp_url;
    }
    int online = 0;
    for (const auto& l : traces.Lines()) {
        EXPECT_EQ(l.find("S3cret"), std::string::npos) << l;
        if (l.find("online, rtsp rtsp://admin:***@198.51.100.1") != std::string::npos) online++;
    }
    EXPECT_EQ(online, 4);  // two cameras, after the creation and at the start
}

}  // namespace
