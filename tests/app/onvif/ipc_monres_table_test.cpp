// The IP-camera table over a fake SOAP record: file, matching, sorting, refusals, and a
// rebuild of the info table while other threads read it.
// ctest: tsan
#include "app/onvif/ipc_monres_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/task_io_server/obj_TableProcess.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

// cameras of the fake LAN, by address: their ONVIF name (every camera answers every call)
struct FakeLan {
    std::mutex mu;
    std::map<std::string, std::string> names;
    std::string last_probe_endpoint;
} fake;

// the fake's context: the answers still to come
struct FakeCtx {
    std::vector<std::string> ips;
};
FakeCtx* Of(OnvifSoapCtx* c)
{
    return reinterpret_cast<FakeCtx*>(c);
}

OnvifSoapCtx* FakeCreate(int)
{
    return reinterpret_cast<OnvifSoapCtx*>(new FakeCtx);
}
void FakeDestroy(OnvifSoapCtx* c)
{
    delete Of(c);
}
void FakeHeader(OnvifSoapCtx*, const char*, const char*, const char*) {}
int FakeDigest(OnvifSoapCtx*, const char*, const char*, const char*)
{
    return 0;
}
int FakeSendProbe(OnvifSoapCtx* c, const char* endpoint, const char*)
{
    std::lock_guard<std::mutex> g(fake.mu);
    std::string ep = endpoint;
    for (const auto& [ip, name] : fake.names)
        if (ep == "soap.udp://239.255.255.250:3702" || ep == "soap.udp://" + ip + ":3702") Of(c)->ips.push_back(ip);
    return 0;
}
int FakeRecv(OnvifSoapCtx* c, OnvifProbeAnswer* a)
{
    std::lock_guard<std::mutex> g(fake.mu);
    std::vector<std::string>& ips = Of(c)->ips;
    if (ips.empty()) return 28;  // the receive time-out
    std::string ip = ips.front();
    ips.erase(ips.begin());
    *a = OnvifProbeAnswer();
    a->has_matches = a->has_match = a->has_scopes = a->has_item = a->has_xaddrs = true;
    a->scopes = "onvif://www.onvif.org/name/" + fake.names[ip];
    a->xaddrs = "http://" + ip + "/onvif/device_service";
    return 0;
}
int FakeServices(OnvifSoapCtx*, const char* endpoint, std::vector<OnvifService>* s)
{
    std::string ep = endpoint;
    *s = {{"http://www.onvif.org/ver20/media/wsdl", ep.substr(0, ep.find("/onvif")) + "/media2"}};
    return 0;
}
int FakeCaps(OnvifSoapCtx*, const char*, bool* has, std::string*)
{
    *has = false;
    return 0;
}
int FakeProfiles(OnvifSoapCtx*, OnvifMediaVersion, const char*, bool* has, std::vector<OnvifProfile>* p)
{
    *has = true;
    *p = {{"main", true, 1280, 720}};
    return 0;
}
int FakeUri(OnvifSoapCtx*, OnvifMediaVersion, const char* endpoint, const char*, std::string* uri)
{
    std::string ep = endpoint;
    *uri = "rtsp://" + ep.substr(7, ep.find("/media2") - 7) + "/live";
    return 0;
}
void FakeFault(OnvifSoapCtx*, std::string* code, std::string* text)
{
    code->clear();
    text->clear();
}

const OnvifSoapOps kFake = {
    .fault_error = 12,
    .create = FakeCreate,
    .destroy = FakeDestroy,
    .set_header = FakeHeader,
    .add_digest = FakeDigest,
    .send_probe = FakeSendProbe,
    .recv_probe_matches = FakeRecv,
    .get_services = FakeServices,
    .get_capabilities_media = FakeCaps,
    .get_profiles = FakeProfiles,
    .get_stream_uri = FakeUri,
    .fault = FakeFault,
};

ipc_monres_record Row(const char* name, const char* pwd, const std::string& url, const char* id)
{
    ipc_monres_record r{};
    snprintf(r.IPC_NAME, sizeof r.IPC_NAME, "%s", name);
    snprintf(r.USER_NAME, sizeof r.USER_NAME, "admin");
    snprintf(r.USER_PWD, sizeof r.USER_PWD, "%s", pwd);
    snprintf(r.DEVICE_URL, sizeof r.DEVICE_URL, "%s", url.c_str());
    snprintf(r.IPC_ID, sizeof r.IPC_ID, "%s", id);
    return r;
}

std::string UrlOf(const std::string& ip)
{
    return "http://" + ip + "/onvif/device_service";
}

class IpcTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(fake.mu);
            fake.names.clear();
        }
        Onvif_UseSoapOpsForTest(&kFake);
        Onvif_ResetForTest();
        IpcMonRes_ResetForTest();
    }
    void TearDown() override
    {
        IpcMonRes_ResetForTest();
        Onvif_ResetForTest();
        Onvif_UseSoapOpsForTest(nullptr);
    }
    int FileMode() const
    {
        struct stat st {};
        if (stat(root.Path(IPC_MONRES_TABLE_FILE).c_str(), &st) != 0) return -1;
        return int(st.st_mode & 0777);
    }
    std::vector<std::string> Urls() const
    {
        std::vector<std::string> v;
        for (int i = 0; i < Get_IPC_MonRes_Num(); i++) {
            ipc_monres_record r;
            if (Get_IPC_MonRes_Record(i, &r) == 0) v.push_back(r.DEVICE_URL);
        }
        return v;
    }
    UnitRoot_Fixture root;
};

TEST_F(IpcTable, MissingFileGivesTheHeaderOnlyAndEveryRewriteKeepsMode0600)
{
    EXPECT_EQ(Get_IPC_MonRes_Num(), 0);
    ipc_monres_record r;
    EXPECT_EQ(Get_IPC_MonRes_Record(0, &r), -1);  // no table yet
    ASSERT_EQ(IPC_MonRes_Table_Init(), 0);
    EXPECT_EQ(root.ReadFile(IPC_MONRES_TABLE_FILE),
              "[TABLE_KEY_NAME]\r\nkey=,IPC_NAME,USER_NAME,USER_PWD,CHANNEL,DEVICE_URL,IPC_ID\r\n"
              "max=,40,40,40,1,100,40\r\n[TABLE_KEY_VALUE]\r\n");
    EXPECT_EQ(FileMode(), 0600);
    chmod(root.Path(IPC_MONRES_TABLE_FILE).c_str(), 0644);
    ASSERT_EQ(Add_IPC_MonRes_Record(&(r = Row("IP-CAM1", "pw", UrlOf("198.51.100.9"), "A"))), 0);
    EXPECT_EQ(FileMode(), 0600);
    EXPECT_EQ(Get_IPC_MonRes_Record(1, &r), -1);

    // the file reads back whole: a fresh start finds the row
    IpcMonRes_ResetForTest();
    IPC_MonRes_Table_Init();
    ASSERT_EQ(Get_IPC_MonRes_Num(), 1);
    ASSERT_EQ(Get_IPC_MonRes_Record(0, &r), 0);
    EXPECT_STREQ(r.IPC_NAME, "IP-CAM1");
    EXPECT_STREQ(r.USER_PWD, "pw");
    EXPECT_EQ(r.CHANNEL, 0);
    EXPECT_EQ(r.DEVICE_URL, UrlOf("198.51.100.9"));
    EXPECT_STREQ(r.IPC_ID, "A");
}

TEST_F(IpcTable, MatchingByNameOrByUrl)
{
    IPC_MonRes_Table_Init();
    ipc_monres_record a = Row("IP-CAM1", "pw", UrlOf("198.51.100.21"), "Door");
    ASSERT_EQ(Add_IPC_MonRes_Record(&a), 0);
    // same name, new URL: name mode modifies the row, URL mode appends
    ipc_monres_record moved = Row("IP-CAM1", "pw", UrlOf("198.51.100.22"), "Door");
    Set_ipcDhcpEnable(0);
    ASSERT_EQ(Add_Or_Modify_IPC_MonRes_Record(&moved), 0);
    EXPECT_EQ(Urls(), (std::vector<std::string>{UrlOf("198.51.100.21"), UrlOf("198.51.100.22")}));
    Set_ipcDhcpEnable(1);
    ipc_monres_record renamed = Row("IP-CAM7", "pw", UrlOf("198.51.100.23"), "Door");
    ASSERT_EQ(Add_Or_Modify_IPC_MonRes_Record(&renamed), 0);
    EXPECT_EQ(Urls(), (std::vector<std::string>{UrlOf("198.51.100.23"), UrlOf("198.51.100.22")}));
    // by URL: the row of that URL takes the new name
    Set_ipcDhcpEnable(0);
    ipc_monres_record by_url = Row("IP-CAM9", "pw", UrlOf("198.51.100.22"), "Gate");
    ASSERT_EQ(Add_Or_Modify_IPC_MonRes_Record(&by_url), 0);
    ipc_monres_record r;
    ASSERT_EQ(Get_IPC_MonRes_Record(1, &r), 0);
    EXPECT_STREQ(r.IPC_ID, "Gate");
    EXPECT_EQ(Get_IPC_MonRes_Num(), 2);
    EXPECT_EQ(Modify_IPC_MonRes_Record(2, &r), -1);
}

TEST_F(IpcTable, FieldsThatWouldSplitARowAreRefusedAndTheFileStaysWhole)
{
    IPC_MonRes_Table_Init();
    ipc_monres_record ok = Row("IP-CAM1", "pw", UrlOf("198.51.100.21"), "Door");
    ASSERT_EQ(Add_IPC_MonRes_Record(&ok), 0);
    const std::string before = root.ReadFile(IPC_MONRES_TABLE_FILE);
    for (const char* pwd : {"a,b", "a\rb", "a\nb"}) {
        ipc_monres_record bad = Row("IP-CAM2", pwd, UrlOf("198.51.100.22"), "Gate");
        EXPECT_EQ(Add_IPC_MonRes_Record(&bad), -1);
        EXPECT_EQ(Modify_IPC_MonRes_Record(0, &bad), -1);
    }
    EXPECT_EQ(root.ReadFile(IPC_MONRES_TABLE_FILE), before);
    EXPECT_EQ(Get_IPC_MonRes_Num(), 1);
}

TEST_F(IpcTable, SortByTheLastOctetAsANumber)
{
    IPC_MonRes_Table_Init();
    const std::string urls[] = {UrlOf("198.51.100.10"), "http://camera.example/onvif/device_service",
                                UrlOf("198.51.100.9"), UrlOf("10.0.0.10"), UrlOf("198.51.100.200")};
    int n = 0;
    for (const auto& u : urls) {
        ipc_monres_record r = Row(("IP-CAM" + std::to_string(++n)).c_str(), "pw", u, "x");
        ASSERT_EQ(Add_IPC_MonRes_Record(&r), 0);
    }
    IpcListSortByIP();
    // equal keys keep their order; a URL without an address counts as 255
    EXPECT_EQ(Urls(), (std::vector<std::string>{urls[2], urls[0], urls[3], urls[4], urls[1]}));
    IPC_MonRes_Table_Init();  // and so does the file
    EXPECT_EQ(Urls(), (std::vector<std::string>{urls[2], urls[0], urls[3], urls[4], urls[1]}));

    struct TailCase {
        const char* url;
        int tail;
    };
    const TailCase kTails[] = {
        {"http://198.51.100.9/onvif/device_service", 9},
        {"http://1.2.3.255/onvif/device_service", 255},
        {"http://1.2.3.0/onvif/device_service", 0},
        {"http://1.2.3.4:80/onvif/device_service", 255},
        {"http://198.51.100.100.5/onvif/device_service", 255},  // 17 characters
        {"rtsp://1.2.3.4/", 255},
        {"", 255},
    };
    for (const auto& c : kTails) EXPECT_EQ(getIpcMonResIpTail(c.url), c.tail) << c.url;
}

TEST_F(IpcTable, AutomaticCreationAndRebuildOnTheFake)
{
    {
        std::lock_guard<std::mutex> g(fake.mu);
        fake.names = {{"198.51.100.31", "Door"}, {"198.51.100.32", "Gate"}};
    }
    IPC_MonRes_Table_Init();
    TraceCapture traces;
    EXPECT_EQ(Auto_Create_IpcMonlist("admin", "Secr3t", 0), 2);
    ASSERT_EQ(Get_IPC_MonRes_Num(), 2);
    ASSERT_EQ(Get_IpcInfoTb_Num(), 2);
    ipc_info_entry e;
    ASSERT_EQ(Get_OneIpcInfoTb_Entry(0, &e), 0);
    EXPECT_EQ(std::string(e.rtsp_url).rfind("rtsp://admin:Secr3t@198.51.100.3", 0), 0u) << e.rtsp_url;
    EXPECT_EQ(e.width, 1280);
    EXPECT_EQ(Get_OneIpcInfoTb_Entry(2, &e), -1);
    EXPECT_TRUE(traces.Contains("rtsp rtsp://admin:***@198.51.100.3"));
    for (const auto& l : traces.Lines()) EXPECT_EQ(l.find("Secr3t"), std::string::npos) << l;

    RemvoeIpcList();  // the file and info table go, the rows stay until the next start
    EXPECT_FALSE(root.Exists(IPC_MONRES_TABLE_FILE));
    EXPECT_EQ(Get_IpcInfoTb_Num(), 0);
    EXPECT_EQ(Get_IPC_MonRes_Num(), 2);
    Clear_IpcMonlist();
    EXPECT_EQ(Get_IPC_MonRes_Num(), 0);
    EXPECT_EQ(root.ReadFile(IPC_MONRES_TABLE_FILE).find("value="), std::string::npos);
    EXPECT_EQ(FileMode(), 0600);
}

TEST_F(IpcTable, RebuildWhileOtherThreadsReadCopies)
{
    {
        std::lock_guard<std::mutex> g(fake.mu);
        for (int i = 0; i < 8; i++) fake.names["198.51.100." + std::to_string(40 + i)] = "Cam" + std::to_string(i);
    }
    IPC_MonRes_Table_Init();
    ASSERT_EQ(Auto_Create_IpcMonlist("admin", "pw", 0), 8);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    auto reader = [&] {
        while (!stop) {
            for (int i = 0; i < 8; i++) {
                ipc_info_entry e;
                ipc_monres_record r;
                if (Get_OneIpcInfoTb_Entry(i, &e) == 0) {
                    EXPECT_TRUE(e.rtsp_url[0] == '\0' || strncmp(e.rtsp_url, "rtsp://", 7) == 0);
                }
                if (Get_IPC_MonRes_Record(i, &r) == 0) {
                    EXPECT_EQ(strncmp(r.DEVICE_URL, "http://", 7), 0);
                }
            }
            reads++;
        }
    };
    std::thread a(reader), b(reader);
    for (int round = 0; round < 5; round++) {
        Create_Ipc_InfoTb();
        Free_Ipc_InfoTb();
    }
    ipc_monres_record r = Row("IP-CAM9", "pw", UrlOf("198.51.100.99"), "New");
    Add_IPC_MonRes_Record(&r);
    Clear_IpcMonlist();
    // the readers ran alongside (no time is waited: they must have done at least one pass)
    while (reads.load() < 2) std::this_thread::yield();
    stop = true;
    a.join();
    b.join();
    EXPECT_EQ(Get_IPC_MonRes_Num(), 0);
}

}  // namespace
