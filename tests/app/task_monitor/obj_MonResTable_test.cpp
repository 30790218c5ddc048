/*
 * Checks how the map of video resources is read from CSV tables and split into two lists, one of
 * resources valid in the whole installation and one of entries belonging to this unit's gateway.
 * The tables are written into a private file root, Load registers and loads them, and the lists
 * are read back through their getters into plain vectors that can be compared whole. The unit's
 * own address is a shared variable, so a test can turn the unit into another gateway before it
 * builds the lists again. Two further tests cover the type texts and the translation of door
 * station addresses into resource numbers.
 */
#include "app/task_monitor/obj_MonResTable.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/variant.h"
#include "os/os_timer.h"
#include "support/unit_root.h"

namespace {

// Read by the environment's callback at lookup time, so a new value takes effect without
// installing kEnv again.
std::atomic<uint32_t> unit_ip{0};
const IpDeviceTableEnv kEnv = {
    .local_ip = [] { return unit_ip.load(); },
    .local_node_id = []() -> uint16_t { return 7; },
    .ip_method = []() -> uint8_t { return 0; },
    .ip_by_node_via_net = [](uint16_t) { return -1; },
};

// Ends with a complete row, so Load can append the row of the map file to it.
const std::string kRegistry =
    "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT\r\n"
    "max=,40,80,40,40,40,40\r\n[TABLE_KEY_VALUE]\r\n"
    "value=,1001,/mnt/nand1-2/rooms.csv,1,0,0,0\r\n"
    "value=,1002,/mnt/nand1-2/gateways.csv,1,0,0,0\r\n";
const char kGateways[] =
    "[TABLE_KEY_NAME]\r\nkey=,IP_ADDR,GATEWAY_SN,DEVICE_TYPE\r\nmax=,20,20,20\r\n[TABLE_KEY_VALUE]\r\n"
    "value=,198.51.100.10,7,Gateway_JOV\r\nvalue=,198.51.100.20,20,Gateway_JOV\r\n";
const char kRooms[] =
    "[TABLE_KEY_NAME]\r\nkey=,GATEWAY_SN,ADDR,INPUT\r\nmax=,20,20,20\r\n[TABLE_KEY_VALUE]\r\nvalue=,7,33,0101\r\n";
// Rows 7/2 and 20/2 point to another gateway's resource and so stay out of the valid list, though
// their own gateway still lists them as map entries. Empty map columns read as 0.
const char kMap[] =
    "[TABLE_KEY_NAME]\r\n"
    "key=,LOCAL_GATEWAY_SN,LOCAL_VRES_ID,MAP_GATEWAY_SN,MAP_VRES_ID,TYPE,NAME\r\n"
    "max=,20,20,20,20,20,30\r\n"
    "[TABLE_KEY_VALUE]\r\n"
    "value=,7,1,,,Door Station,Front door\r\n"
    "value=,7,2,20,5,Unit\t Camera,Mapped camera\r\n"
    "value=,7,3,x20,7,door station,Lower case\r\n"
    "value=,20,1,,,IP Camera,Other gateway\r\n"
    "value=,7,4,0,0,Unit\t QuardCamera,Quad\r\n"
    "value=,20,2,7,1,VIDEORECORD,Mapped elsewhere\r\n"
    "value=,7,5,,,VIDEORECORD,A name longer than twenty\r\n";

struct Valid {
    uint16_t gw, res;
    MonRes_Type type;
    std::string name;
    bool operator==(const Valid&) const = default;
};
struct Map {
    uint16_t gw, res, map_gw, map_res;
    bool operator==(const Map&) const = default;
};
// Lets a failed vector comparison print readable entries; the type goes out as its number.
std::ostream& operator<<(std::ostream& o, const Valid& v)
{
    return o << "{" << v.gw << "," << v.res << "," << int(v.type) << "," << v.name << "}";
}
std::ostream& operator<<(std::ostream& o, const Map& m)
{
    return o << "{" << m.gw << "," << m.res << "," << m.map_gw << "," << m.map_res << "}";
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void.
std::vector<Valid> ValidEntries()
{
    std::vector<Valid> out;
    for (int i = 0; i < Get_MonRes_ValidEntryTb_Num(); i++) {
        MonRes_ValidEntry_Stru e;
        EXPECT_EQ(Get_MonRes_ValidEntryTb_Record(i, &e), 0);
        out.push_back({e.gw_id, e.res_id, e.res_type, e.res_name});
    }
    return out;
}
std::vector<Map> MapEntries()
{
    std::vector<Map> out;
    for (int i = 0; i < Get_MonRes_MapEntryTb_Num(); i++) {
        Map m{};
        EXPECT_EQ(Get_MonRes_MapEntryTb_Record(i, &m.gw, &m.res, &m.map_gw, &m.map_res), 0);
        out.push_back(m);
    }
    return out;
}

class MonResTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Manual mode comes before the timer set-up, so time does not advance by itself during a
        // test.
        OS_TimerSetManualMode(true);
        OS_TimerResetForTest();
        init_mul_timer();
        ResourceTb_ResetForTest();
        IpDeviceTable_ResetForTest();
        IpDeviceTable_SetEnvForTest(&kEnv);
        MonRes_Table_Release();
        unit_ip = inet_addr("198.51.100.10");
        root.WriteFile("/mnt/nand1-2/gateways.csv", kGateways);
        root.WriteFile("/mnt/nand1-2/rooms.csv", kRooms);
        root.WriteFile("/mnt/nand1-2/vres.csv", kMap);
    }
    void TearDown() override
    {
        MonRes_Table_Release();
        IpDeviceTable_ResetForTest();
        ResourceTb_ResetForTest();
        OS_TimerResetForTest();
    }
    // The registry is loaded first because it names the table files, and the lists are built last
    // because they need the unit's gateway number. A failed ASSERT leaves just this function, not
    // the calling test.
    void Load(bool with_map)
    {
        // SetUp has already written vres.csv, so without this row the file exists but is not
        // registered.
        root.WriteFile(RESOURCE_TABLE_FILE, kRegistry + (with_map ? "value=,1014,/mnt/nand1-2/vres.csv,1,0,0,0\r\n" : ""));
        ASSERT_EQ(API_Load_ResourceTable(), 0);
        ASSERT_EQ(load_ip_device_table(), 0);
        MonRes_Table_Init();
    }
    UnitRoot_Fixture root;
};

// In file order, which the comparison depends on. The last name is cut to 20 characters.
const std::vector<Valid> kValid = {
    {7, 1, MonResType_UnitDs, "Front door"},
    {7, 3, MonResType_Unkown, "Lower case"},  // "x20" is no gateway: not mapped; case counts
    {20, 1, MonResType_IpCmr, "Other gateway"},
    {7, 4, MonResType_UnitQsw, "Quad"},
    {7, 5, MonResType_VideoRecord, "A name longer than t"},
};

TEST_F(MonResTableTest, TheMapListsValidResourcesAndThisGatewaysEntries)
{
    Load(true);
    EXPECT_EQ(ValidEntries(), kValid);
    // "x20" gives map gateway 0, yet its resource 7 is kept.
    const std::vector<Map> map = {{7, 1, 0, 0}, {7, 2, 20, 5}, {7, 3, 0, 7}, {7, 4, 0, 0}, {7, 5, 0, 0}};
    EXPECT_EQ(MapEntries(), map);

    uint16_t gw = 0;
    EXPECT_EQ(Get_MonRes_MapEntryTb_Record(1, &gw, nullptr, nullptr, nullptr), 0) << "outs may be absent";
    EXPECT_EQ(gw, 7);
    // Five entries have indexes 0 to 4, so 5 is the first one out of range.
    EXPECT_EQ(Get_MonRes_MapEntryTb_Record(5, &gw, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(Get_MonRes_MapEntryTb_Record(-1, nullptr, nullptr, nullptr, nullptr), -1);

    // another gateway of the installation sees its own entries
    unit_ip = inet_addr("198.51.100.20");
    // Building again replaces the old entries; were they appended, the valid list would be twice
    // as long.
    MonRes_Table_Init();
    EXPECT_EQ(ValidEntries(), kValid);
    EXPECT_EQ(MapEntries(), (std::vector<Map>{{20, 1, 0, 0}, {20, 2, 7, 1}}));

    MonRes_Table_Release();
    EXPECT_EQ(Get_MonRes_MapEntryTb_Num(), 0);
    EXPECT_EQ(Get_MonRes_ValidEntryTb_Num(), 0);
}

TEST_F(MonResTableTest, AUnitMissingFromTheGatewayTableHasNoMapEntries)
{
    // No gateway row has this address. The valid list does not depend on the unit's own gateway
    // and stays complete.
    unit_ip = inet_addr("198.51.100.99");
    Load(true);
    EXPECT_EQ(Get_MonRes_MapEntryTb_Num(), 0);
    EXPECT_EQ(ValidEntries(), kValid);
}

TEST_F(MonResTableTest, WithoutTheResourceBothListsStayEmpty)
{
    Load(false);
    EXPECT_EQ(Get_MonRes_MapEntryTb_Num(), 0);
    EXPECT_EQ(Get_MonRes_ValidEntryTb_Num(), 0);
    // a registered file that has gone
    Load(true);
    // The lists were filled by the Load before, so this also shows that a failed read leaves no
    // old entries behind.
    std::filesystem::remove(root.Path("/mnt/nand1-2/vres.csv"));
    MonRes_Table_Init();
    EXPECT_EQ(Get_MonRes_MapEntryTb_Num(), 0);
    EXPECT_EQ(Get_MonRes_ValidEntryTb_Num(), 0);
}

TEST_F(MonResTableTest, TypeTextsAreComparedExactly)
{
    const std::pair<const char*, MonRes_Type> cases[] = {
        {"Door Station", MonResType_UnitDs},      {"Door station", MonResType_Unkown},
        {"Unit\t Camera", MonResType_UnitCmr},    {"Unit Camera", MonResType_Unkown},
        {"Unit\t QuardCamera", MonResType_UnitQsw}, {"VIDEORECORD", MonResType_VideoRecord},
        {"IP Camera", MonResType_IpCmr},          {"", MonResType_Unkown},
    };
    for (const auto& [text, type] : cases) EXPECT_EQ(MonRes_TypeFromText(text), type) << text;
}

TEST_F(MonResTableTest, DoorStationAddressesGiveVideoResourcesInBothPrograms)
{
    // {address, station's resource, tarvisk's resource}; -1: none
    const struct {
        // The station counts from 1 and tarvisk from 0: 322 gives 3 and 2, as does 386 in the
        // second block. 512 gives 1 in both.
        int addr, station, tarvisk;
    } cases[] = {
        {319, -1, -1}, {320, 1, 0}, {321, 2, 1}, {322, 3, 2}, {323, 4, 3}, {324, -1, -1}, {383, -1, -1},
        {384, 1, 0},   {386, 3, 2}, {387, 4, 3}, {388, -1, -1}, {511, -1, -1}, {512, 1, 1}, {513, -1, -1},
        {0, -1, -1},   {-320, -1, -1},
    };
    for (ProgramKind kind : {ProgramKind::Station, ProgramKind::Tarvisk}) {
        Variant_Select(kind);
        for (const auto& c : cases) {
            const int vres = kind == ProgramKind::Station ? c.station : c.tarvisk;
            // A value no case expects, so an id written on failure would show.
            uint8_t id = 0xEE;
            int r = DevLogicAddrTrs2VresId(c.addr, &id);
            if (vres < 0) {
                EXPECT_EQ(r, -1) << Variant().name << " " << c.addr;
                EXPECT_EQ(id, 0xEE) << Variant().name << " " << c.addr;
            } else {
                EXPECT_EQ(r, 0) << Variant().name << " " << c.addr;
                EXPECT_EQ(id, vres) << Variant().name << " " << c.addr;
            }
        }
    }
    // The variant is global to the process, so it is put back for the tests that follow.
    Variant_Select(ProgramKind::Station);
}

}  // namespace
