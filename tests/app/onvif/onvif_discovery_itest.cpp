// Discovery, name probes, online checks and stream addresses of the unit's gSOAP client,
// judged by stand-in cameras in peer namespaces.
#include "app/onvif/onvif_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "onvif_lan_fixture.h"
#include "support/trace_capture.h"

namespace {

using ip_camera::Op;
using ip_camera::ProbeShape;
using ip_camera::Reply;
using ip_camera::Services;

class OnvifDiscovery : public OnvifLan {};

TEST_F(OnvifDiscovery, TwoCamerasAnswerWithBareAddressesAndDecodedNames)
{
    StartLan(2);
    auto c0 = Cam(0).Config();
    c0.name = "Cam%20One";  // the scopes go on after a blank
    Cam(0).SetConfig(c0);
    auto c1 = Cam(1).Config();
    c1.name = "%2C%0D%0Ax";
    c1.xaddrs = "http://" + lan->Ip(2) + ":8080/onvif/device_service http://[fe80::1]/onvif/device_service";
    Cam(1).SetConfig(c1);
    ASSERT_EQ(IPC_MonRes_Table_Init(), 0);

    EXPECT_NE(onvif_device_discovery(), 0);  // ends with the receive time-out
    ASSERT_EQ(onvif_discovery_device_list_total(), 2);
    std::map<std::string, std::pair<std::string, std::string>> seen;  // ip -> url, name
    for (int i = 0; i < 2; i++) {
        char ip[16], name[100], url[250];
        ASSERT_EQ(onvif_discovery_device_list_get_ip(i, ip), 0);
        ASSERT_EQ(onvif_device_get_addr(i, url, name), 0);
        seen[ip] = {url, name};
    }
    EXPECT_EQ(seen[lan->Ip(1)], std::make_pair(Url(0), std::string("Cam One")));
    EXPECT_EQ(seen[lan->Ip(2)], std::make_pair(Url(1), std::string("___x")));
    char out[250];
    EXPECT_EQ(onvif_discovery_device_list_get_ip(2, out), -1);
    EXPECT_EQ(onvif_discovery_device_list_get_name(-1, out), -1);

    // the Probe as the cameras saw it
    auto probes = Cam(0).Requests();
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].to, "urn:schemas-xmlsoap-org:ws:2005:04:discovery");
    EXPECT_EQ(probes[0].action, "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe");
    EXPECT_NE(probes[0].body.find("NetworkVideoTransmitter</"), std::string::npos);
    EXPECT_NE(probes[0].body.find("http://www.onvif.org/ver10/network/wsdl"), std::string::npos);
    EXPECT_EQ(probes[0].message_id.substr(probes[0].message_id.size() - 12), "010203040506");
}

TEST_F(OnvifDiscovery, AnswersWithoutTheirPartsAreSkippedWithTheirTrace)
{
    StartLan(2);
    ASSERT_EQ(IPC_MonRes_Table_Init(), 0);
    struct Case {
        ProbeShape shape;
        const char* trace;  // "" for none
    };
    const Case kCases[] = {
        {ProbeShape::NoProbeMatch, "wsdd__ProbeMatches->ProbeMatch just null"},
        {ProbeShape::NoScopes, "resp.wsdd__ProbeMatches->ProbeMatch->Scopes just null"},
        {ProbeShape::NoItem, "resp.wsdd__ProbeMatches->ProbeMatch->Scopes->__item just null"},
        {ProbeShape::Empty, ""},
    };
    for (const Case& c : kCases) {
        auto cfg = Cam(0).Config();
        cfg.probe_shape = c.shape;
        Cam(0).SetConfig(cfg);
        TraceCapture traces;
        onvif_device_discovery();
        EXPECT_EQ(ListedUrls(), std::vector<std::string>{Url(1)}) << c.trace;
        if (*c.trace) {
            EXPECT_TRUE(traces.Contains(c.trace)) << c.trace;
        }
        EXPECT_TRUE(traces.Contains("onvif_device_discovery result["));
    }
    // an XAddrs host that is not a dotted IPv4 address is skipped with a trace
    auto cfg = Cam(0).Config();
    cfg.probe_shape = ProbeShape::Full;
    cfg.xaddrs = "http://camera.local/onvif/device_service";
    Cam(0).SetConfig(cfg);
    TraceCapture traces;
    onvif_device_discovery();
    EXPECT_EQ(ListedUrls(), std::vector<std::string>{Url(1)});
    EXPECT_TRUE(traces.Contains("no dotted IPv4"));
}

TEST_F(OnvifDiscovery, ProbesWithinOneSecondShareTheirMessageId)
{
    StartLan(1);
    ASSERT_EQ(IPC_MonRes_Table_Init(), 0);
    char name[100];
    for (int attempt = 0; attempt < 5; attempt++) {
        Cam(0).ClearRequests();
        time_t t0 = time(nullptr);
        ASSERT_EQ(GetNameByIp(lan->Ip(1).c_str(), name), 0);
        ASSERT_EQ(GetNameByIp(lan->Ip(1).c_str(), name), 0);
        if (time(nullptr) != t0) continue;  // the second turned between them
        auto r = Cam(0).Requests();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].message_id, r[1].message_id);
        EXPECT_STREQ(name, "Cam1");
        return;
    }
    FAIL() << "no two probes within one second";
}

TEST_F(OnvifDiscovery, NameProbeRefusesBadAddressesAndFailsOnSilenceOrFault)
{
    StartLan(1);
    char name[100];
    for (const char* bad : {"", "1.2.3", "1.2.3.256", "1.2.3.4.5", "a.b.c.d", "01.2.3.4x", "1111.2.3.4"})
        EXPECT_EQ(GetNameByIp(bad, name), -1) << bad;
    Cam(0).SetReply(Op::Probe, Reply::Fault);
    EXPECT_NE(GetNameByIp(lan->Ip(1).c_str(), name), 0);
    Cam(0).SetReply(Op::Probe, Reply::Silent);
    EXPECT_NE(GetNameByIp(lan->Ip(1).c_str(), name), 0);
    Cam(0).SetReply(Op::Probe, Reply::Answer);
    auto cfg = Cam(0).Config();
    cfg.probe_shape = ProbeShape::NoItem;
    Cam(0).SetConfig(cfg);
    EXPECT_NE(GetNameByIp(lan->Ip(1).c_str(), name), 0);
}

TEST_F(OnvifDiscovery, KnownCameraIsNotListedAndAMovedOneIsFollowedInNameMode)
{
    StartLan(2);
    ASSERT_EQ(IPC_MonRes_Table_Init(), 0);
    ipc_monres_record known{"IP-CAM1", "admin", "admin", 0, "", "Cam1"};
    snprintf(known.DEVICE_URL, sizeof known.DEVICE_URL, "%s", Url(0).c_str());
    ipc_monres_record moved{"IP-CAM2", "admin", "admin", 0, "http://198.51.100.99/onvif/device_service", "Cam2"};
    ASSERT_EQ(Add_IPC_MonRes_Record(&known), 0);
    ASSERT_EQ(Add_IPC_MonRes_Record(&moved), 0);

    Set_ipcDhcpEnable(0);  // by URL: listed, row untouched
    onvif_device_discovery();
    EXPECT_EQ(ListedUrls(), std::vector<std::string>{Url(1)});
    ipc_monres_record r;
    ASSERT_EQ(Get_IPC_MonRes_Record(1, &r), 0);
    EXPECT_STREQ(r.DEVICE_URL, moved.DEVICE_URL);

    Set_ipcDhcpEnable(1);  // by name: listed and the row follows, in the file too
    onvif_device_discovery();
    EXPECT_EQ(ListedUrls(), std::vector<std::string>{Url(1)});
    ASSERT_EQ(Get_IPC_MonRes_Record(1, &r), 0);
    EXPECT_EQ(r.DEVICE_URL, Url(1));
    EXPECT_NE(root.ReadFile(IPC_MONRES_TABLE_FILE).find(Url(1)), std::string::npos);
}

TEST_F(OnvifDiscovery, OnlineCheckInBothModes)
{
    StartLan(2);
    ASSERT_EQ(IPC_MonRes_Table_Init(), 0);
    ipc_monres_record row{"IP-CAM1", "admin", "admin", 0, "", "Cam1"};
    snprintf(row.DEVICE_URL, sizeof row.DEVICE_URL, "%s", Url(0).c_str());
    ASSERT_EQ(Add_IPC_MonRes_Record(&row), 0);

    Set_ipcDhcpEnable(0);
    EXPECT_EQ(onvif_check_online(Url(0).c_str(), "Cam1"), 0);
    EXPECT_EQ(onvif_check_online(Url(0).c_str(), "any name"), 0);  // by URL: the answer counts
    EXPECT_EQ(onvif_check_online("http://198.51.100.99/onvif/device_service", "Cam1"), -1);
    EXPECT_EQ(onvif_check_online("http://198.51.100.111.1234/onvif/device_service", "Cam1"), -1);

    Set_ipcDhcpEnable(1);
    EXPECT_EQ(onvif_check_online(Url(0).c_str(), "Cam1"), 0);
    EXPECT_EQ(Cam(0).Count(Op::Probe), 3);  // unicast probes only, no discovery yet
    // the cameras swap names: the check fails, runs a discovery and the row follows "Cam1"
    Cam(0).SetName("Cam2");
    Cam(1).SetName("Cam1");
    EXPECT_EQ(onvif_check_online(Url(0).c_str(), "Cam1"), -1);
    ipc_monres_record r;
    ASSERT_EQ(Get_IPC_MonRes_Record(0, &r), 0);
    EXPECT_EQ(r.DEVICE_URL, Url(1));
}

// ---- stream address ----

struct StreamCase {
    const char* name;
    Services services;
    Op fails;               // an operation that faults (Op::Other: none)
    int channel;
    const char* password;   // the unit's; the camera's is "admin"
    int result;
    Op uri_from;            // the GetStreamUri that gave the address
    int width, height;
};

const StreamCase kStreamCases[] = {
    {"media2_only", Services::Media2Only, Op::Other, 0, "admin", 0, Op::GetStreamUri2, 1920, 1080},
    {"media1_only", Services::Media1Only, Op::Other, 1, "admin", 0, Op::GetStreamUri1, 640, 360},
    {"no_services", Services::None, Op::Other, 0, "admin", 0, Op::GetStreamUri1, 1920, 1080},
    {"ver10_first_media1_failing", Services::Ver10First, Op::GetProfiles1, 1, "admin", 0, Op::GetStreamUri2, 640,
     360},
    {"services_fault", Services::Both, Op::GetServices, 0, "admin", 0, Op::GetStreamUri1, 1920, 1080},
    {"channel_past_profiles", Services::Both, Op::Other, 2, "admin", -1, Op::Other, 0, 0},
    {"wrong_password", Services::Both, Op::Other, 0, "nimda", -1, Op::Other, 0, 0},
    {"media2_uri_fault_media1_fault", Services::Media2Only, Op::GetStreamUri2, 0, "admin", 0, Op::GetStreamUri1,
     1920, 1080},
};

TEST_F(OnvifDiscovery, StreamAddressByServices)
{
    StartLan(1);
    for (const StreamCase& c : kStreamCases) {
        SCOPED_TRACE(c.name);
        auto cfg = Cam(0).Config();
        cfg.services = c.services;
        Cam(0).SetConfig(cfg);
        for (Op op : {Op::GetServices, Op::GetCapabilities, Op::GetProfiles1, Op::GetStreamUri1, Op::GetProfiles2,
                      Op::GetStreamUri2})
            Cam(0).SetReply(op, op == c.fails ? Reply::Fault : Reply::Answer);
        Cam(0).ClearRequests();
        ipc_info_entry info{};
        EXPECT_EQ(onvif_Login(Url(0).c_str(), "admin", c.password, c.channel, &info), c.result);
        EXPECT_EQ(info.device_url, Url(0));
        auto reqs = Cam(0).Requests();
        ASSERT_FALSE(reqs.empty());
        for (const auto& r : reqs) {
            EXPECT_EQ(r.user, "admin");  // every call carries the UsernameToken
            EXPECT_EQ(r.digest_ok, std::string(c.password) == "admin") << ip_camera::OpName(r.op);
            EXPECT_EQ(r.action, "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe");
        }
        if (c.result != 0) {
            EXPECT_STREQ(info.rtsp_url, "");
            continue;
        }
        const std::string base = std::string("rtsp://admin:admin@") + lan->Ip(1) + ":554/Streaming/Channels/";
        EXPECT_EQ(info.rtsp_url, base + std::to_string(101 + c.channel) + "?proto=rtp&profile=prof" +
                                     std::to_string(c.channel));
        EXPECT_EQ(info.channel, c.channel);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        auto last_uri = std::find_if(reqs.rbegin(), reqs.rend(), [](const ip_camera::Request& r) {
            return r.op == Op::GetStreamUri1 || r.op == Op::GetStreamUri2;
        });
        ASSERT_NE(last_uri, reqs.rend());
        EXPECT_EQ(last_uri->op, c.uri_from);
        EXPECT_EQ(last_uri->token, "prof" + std::to_string(c.channel));
        if (c.uri_from == Op::GetStreamUri2) {
            EXPECT_EQ(last_uri->protocol, "tcp");
        }
    }
}

TEST_F(OnvifDiscovery, LoginIsPercentEncodedBeforeTheUntouchedCameraUri)
{
    StartLan(1);
    auto cfg = Cam(0).Config();
    cfg.password = "p@s:s/w";
    cfg.profiles = {{"main", 1280, 720, "rtsp://" + lan->Ip(1) + ":8554/live/main.sdp?token=a&b=c"}};
    Cam(0).SetConfig(cfg);
    TraceCapture traces;
    ipc_info_entry info{};
    ASSERT_EQ(onvif_get_rtsp_rul_by_deviceUrl(Url(0).c_str(), "admin", "p@s:s/w", 0, &info), 0);
    EXPECT_EQ(info.rtsp_url, "rtsp://admin:p%40s%3As%2Fw@" + lan->Ip(1) + ":8554/live/main.sdp?token=a&b=c");
    EXPECT_EQ(info.width, 1280);
    EXPECT_EQ(info.height, 720);
    char masked[256];
    Onvif_MaskRtsp(info.rtsp_url, masked);
    EXPECT_EQ(masked, "rtsp://admin:***@" + lan->Ip(1) + ":8554/live/main.sdp?token=a&b=c");
    for (const auto& l : traces.Lines()) EXPECT_EQ(l.find("p@s"), std::string::npos) << l;
}

TEST_F(OnvifDiscovery, SilentCameraIsASoapErrorAndTheOtherPathIsTried)
{
    StartLan(1);
    Cam(0).SetReply(Op::GetServices, Reply::Silent);
    ipc_info_entry info{};
    EXPECT_EQ(onvif_get_rtsp_rul_by_deviceUrl(Url(0).c_str(), "admin", "admin", 0, &info), 0);
    EXPECT_EQ(Cam(0).Count(Op::GetStreamUri1), 1);
    Cam(0).SetReply(Op::GetCapabilities, Reply::Silent);
    EXPECT_EQ(onvif_get_rtsp_rul_by_deviceUrl(Url(0).c_str(), "admin", "admin", 0, &info), -1);
    // nobody at the address
    EXPECT_EQ(onvif_get_rtsp_rul_by_deviceUrl("http://198.51.100.99/onvif/device_service", "admin", "admin", 0, &info),
              -1);
}

}  // namespace
