/*
 * Checks how the unit's identity file and its network script are read and rewritten, and which
 * network values are accepted. Each file test builds its own root directory through the fixture,
 * writes a starting file there, calls the setter or getter and compares the resulting file byte
 * for byte, often with its backup and the trace text. Two tables drive the parameterised tests:
 * one of serial number lines, one of network value changes judged against a fixed starting
 * configuration. The program variant is the state shared across tests, so the one test that
 * switches it has to switch it back.
 */
#include "app/task_survey/device_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "app/variant.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

// Reads an expected script from the source tree. The path starts at STATION_SOURCE_DIR, which is
// fixed at build time, and the bytes are taken unchanged so that line ends count in the
// comparison.
std::string Golden(const char* name)
{
    std::ifstream in(std::string(STATION_SOURCE_DIR) + "/tests/app/task_survey/golden/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One identity file and what reading the serial number from it gives. The sn bytes are compared
// only when result is 0, so the failing rows leave them empty.
struct SnCase {
    const char* name;
    const char* file;  // nullptr: no identity file
    int result;
    uint8_t sn[6];
};

// Exactly twelve hexadecimal digits make a serial number, in either case and with blanks or tabs
// between the pairs; eleven, thirteen or a stray letter fail with 1. A file without a serial line
// is not a failure: it gives 0 and six zero bytes, while having no file at all gives 1. When the
// tag occurs twice the later line wins, and the tag need not stand at the start of its line.
const SnCase kSnCases[] = {
    {"twelve_digits", "#mfg_sn 0a1b2c3d4e5f\r\n#ip_node_id 3\n", 0, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
    {"blanks_between_pairs", "#mfg_sn 0a 1b 2c\t3d 4e 5f \r\n", 0, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
    {"upper_case_digits", "#mfg_sn 0A1B2C3D4E5F\r\n", 0, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
    {"eleven_digits", "#mfg_sn 0a1b2c3d4e5\r\n", 1, {}},
    {"thirteen_digits", "#mfg_sn 0a1b2c3d4e5f6\r\n", 1, {}},
    {"not_hexadecimal", "#mfg_sn 0a1b2c3d4e5g\r\n", 1, {}},
    {"no_serial_line", "#ip_node_id 3\n", 0, {0, 0, 0, 0, 0, 0}},
    {"last_line_counts", "#mfg_sn 000000000001\r\n#mfg_sn 0a1b2c3d4e5f\r\n", 0, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
    {"tag_after_text", "serial #mfg_sn 0a1b2c3d4e5f\r\n", 0, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
    {"no_file", nullptr, 1, {}},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages;
// without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const SnCase& c, std::ostream* os) { *os << c.name; }

class SerialNumber : public ::testing::TestWithParam<SnCase> {};

TEST_P(SerialNumber, ReadsAsTheRulesSay)
{
    const SnCase& c = GetParam();
    UnitRoot_Fixture r;
    if (c.file) r.WriteFile(MFG_SN_FILE, c.file);
    TraceCapture cap;
    uint8_t sn[6];
    // The buffer starts as 0xEE so that the row without a serial line proves the zeros were
    // written by the call and were not there before.
    memset(sn, 0xEE, sizeof sn);
    EXPECT_EQ(API_GetLocalSn(sn), c.result);
    if (c.result == 0) {
        EXPECT_EQ(0, memcmp(sn, c.sn, 6));
    }
    if (!c.file) {
        EXPECT_TRUE(cap.Contains("GetLocalSn error:"));
    }
}

// The row names become part of the test names, so a new row needs a unique name made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SerialNumber, ::testing::ValuesIn(kSnCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first two reads run with no file present. In the next file the tag #ip_node_id stands twice,
// with 4 and then 12, and the carriage return after 12 does not disturb the number.
TEST(IdentityFile, NodeIdsComeFromTheLastLineAndDefaultToZero)
{
    UnitRoot_Fixture r;
    EXPECT_EQ(API_GetLocalIpNodeId(), 0);
    EXPECT_EQ(API_GetDipSetIpNodeId(), 0);
    r.WriteFile(MFG_SN_FILE, "#ip_node_id 4\n#dip_set_node_id 7\n#ip_node_id 12\r\n");
    EXPECT_EQ(API_GetLocalIpNodeId(), 12);
    EXPECT_EQ(API_GetDipSetIpNodeId(), 7);
    // Neither text is a usable id: x is no number, and 70000 lies above the 16-bit limit of 65535.
    // Cutting it down to 16 bits would give 4464, so the expected 0 shows that the value is
    // rejected and not wrapped.
    r.WriteFile(MFG_SN_FILE, "#ip_node_id x\n#dip_set_node_id 70000\n");
    EXPECT_EQ(API_GetLocalIpNodeId(), 0);
    EXPECT_EQ(API_GetDipSetIpNodeId(), 0);
}

// A rewrite changes one tagged line in place and copies the other tagged lines with their order
// and line ends, so the serial line keeps its CR LF. Lines without a tag are dropped from the new
// file, but the backup holds the old file whole, the untagged line included. The temporary file
// must be gone afterwards.
TEST(IdentityFile, SetterReplacesItsLineKeepsTaggedLinesAndBacksUp)
{
    UnitRoot_Fixture r;
    const std::string old = "#mfg_sn 0a1b2c3d4e5f\r\nuntagged line\n#ip_node_id 3\n#dip_set_node_id 0\n";
    r.WriteFile(MFG_SN_FILE, old);
    EXPECT_EQ(API_SetLocalIpNodeId(199), 0);
    EXPECT_EQ(r.ReadFile(MFG_SN_FILE), "#mfg_sn 0a1b2c3d4e5f\r\n#ip_node_id 199\n#dip_set_node_id 0\n");
    EXPECT_EQ(r.ReadFile(MFG_SN_BAK_FILE), old);
    EXPECT_FALSE(r.Exists(MFG_SN_TEMP_FILE));
    EXPECT_EQ(API_GetLocalIpNodeId(), 199);

    // The bytes 0x00 and 0x0b need their leading zero in the text: written as 0 and b they would
    // leave fewer than twelve digits, and the line could not be read back.
    const uint8_t sn[6] = {0x02, 0x00, 0xc6, 0x33, 0x64, 0x0b};
    EXPECT_EQ(API_SetLocalSn(sn), 0);
    EXPECT_EQ(r.ReadFile(MFG_SN_FILE), "#mfg_sn 0200c633640b\r\n#ip_node_id 199\n#dip_set_node_id 0\n");
    uint8_t back[6];
    EXPECT_EQ(API_GetLocalSn(back), 0);
    EXPECT_EQ(0, memcmp(back, sn, 6));
}

// The first write finds no file and creates one with a single line, leaving no backup. The second
// adds its own line at the end, and the backup then holds the one-line file from before that
// write.
TEST(IdentityFile, MissingLineIsAppendedAndMissingFileCreated)
{
    UnitRoot_Fixture r;
    EXPECT_EQ(API_SetLocalIpNodeId(5), 0);
    EXPECT_EQ(r.ReadFile(MFG_SN_FILE), "#ip_node_id 5\n");
    EXPECT_FALSE(r.Exists(MFG_SN_BAK_FILE));  // there was nothing to keep
    EXPECT_EQ(API_SetDipSetIpNodeId(9), 0);
    EXPECT_EQ(r.ReadFile(MFG_SN_FILE), "#ip_node_id 5\n#dip_set_node_id 9\n");
    EXPECT_EQ(r.ReadFile(MFG_SN_BAK_FILE), "#ip_node_id 5\n");
}

TEST(IdentityFile, StoringTheSameDipNodeIdLeavesTheFileUntouched)
{
    UnitRoot_Fixture r;
    r.WriteFile(MFG_SN_FILE, "#mfg_sn 0a1b2c3d4e5f\r\n#ip_node_id 3\n#dip_set_node_id 6\n");
    // Two marks are compared because each catches a different kind of write: a new inode shows
    // that the file was replaced by rename, a new modification time that it was written in place.
    struct stat before{}, after{};
    ASSERT_EQ(stat(r.Path(MFG_SN_FILE).c_str(), &before), 0);
    EXPECT_EQ(API_SetDipSetIpNodeId(6), 0);
    ASSERT_EQ(stat(r.Path(MFG_SN_FILE).c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced by a rename
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_FALSE(r.Exists(MFG_SN_BAK_FILE));
    // A different value must still go through, otherwise a setter that never writes would pass the
    // checks above.
    EXPECT_EQ(API_SetDipSetIpNodeId(7), 0);
    EXPECT_EQ(API_GetDipSetIpNodeId(), 7);
    EXPECT_TRUE(r.Exists(MFG_SN_BAK_FILE));
}

TEST(IdentityFile, TarviskRewritesEvenAnUnchangedDipNodeId)
{
    UnitRoot_Fixture r;
    r.WriteFile(MFG_SN_FILE, "#mfg_sn 0a1b2c3d4e5f\r\n#ip_node_id 3\n#dip_set_node_id 6\n");
    struct stat before{}, after{};
    ASSERT_EQ(stat(r.Path(MFG_SN_FILE).c_str(), &before), 0);
    Variant_Select(ProgramKind::Tarvisk);
    EXPECT_EQ(API_SetDipSetIpNodeId(6), 0);
    // The variant is global and outlives this test. It is put back before the next ASSERT, which
    // would leave the function on failure and let later tests run as Tarvisk.
    Variant_Select(ProgramKind::Station);
    ASSERT_EQ(stat(r.Path(MFG_SN_FILE).c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);  // replaced by the rename of a rewritten copy
    EXPECT_EQ(r.ReadFile(MFG_SN_FILE), "#mfg_sn 0a1b2c3d4e5f\r\n#ip_node_id 3\n#dip_set_node_id 6\n");
    EXPECT_TRUE(r.Exists(MFG_SN_BAK_FILE));
}

TEST(IdentityFile, DamagedOrMissingWorkingFileFallsBackToTheBackup)
{
    UnitRoot_Fixture r;
    const std::string good = "#mfg_sn 0a1b2c3d4e5f\r\n#ip_node_id 8\n";
    r.WriteFile(MFG_SN_BAK_FILE, good);
    TraceCapture cap;
    uint8_t sn[6];
    EXPECT_EQ(API_GetLocalSn(sn), 0);  // missing working file
    EXPECT_EQ(sn[5], 0x5f);
    EXPECT_TRUE(cap.Contains("missing, using /mnt/nand1-1/mfg_sn.bak"));

    // The damaged files are an empty one, one with a serial of only six digits, and one of four
    // zero bytes, which needs the explicit length because a plain C string would end at the first
    // zero. Damage to the serial line turns the whole file down: the node id is read from the
    // backup as well and comes out as 8.
    for (const std::string& damaged : {std::string(), std::string("#mfg_sn 0a1b2c\r\n"), std::string("\0\0\0\0", 4)}) {
        r.WriteFile(MFG_SN_FILE, damaged);
        EXPECT_EQ(API_GetLocalIpNodeId(), 8);
        EXPECT_EQ(API_GetLocalSn(sn), 0);
    }
    // a rewrite starts from the backup and never copies the damaged file over it
    EXPECT_EQ(API_SetLocalIpNodeId(9), 0);
    EXPECT_EQ(r.ReadFile(MFG_SN_FILE), "#mfg_sn 0a1b2c3d4e5f\r\n#ip_node_id 9\n");
    EXPECT_EQ(r.ReadFile(MFG_SN_BAK_FILE), good);
}

// The note is longer than a usual line buffer. If it were read in pieces, the later pieces would
// carry no tag and the rewrite would drop them as untagged lines, so the exact comparison at the
// end would fail.
TEST(IdentityFile, LongLinesAreReadWhole)
{
    UnitRoot_Fixture r;
    std::string filler(5000, 'x');
    r.WriteFile(MFG_SN_FILE, "#note " + filler + "\n#ip_node_id 21\n");
    EXPECT_EQ(API_GetLocalIpNodeId(), 21);
    EXPECT_EQ(API_SetDipSetIpNodeId(2), 0);
    EXPECT_EQ(r.ReadFile(MFG_SN_FILE), "#note " + filler + "\n#ip_node_id 21\n#dip_set_node_id 2\n");
}

// ---------------- network script ----------------

TEST(NetworkScript, GatewayOnlyChangeMatchesTheGoldenScript)
{
    UnitRoot_Fixture r;
    r.WriteFile(ROUTE_SH_FILE, Golden("route.sh"));
    // The mode is set beforehand so that the check below can show that the rewritten script is
    // still executable.
    chmod(r.Path(ROUTE_SH_FILE).c_str(), 0755);
    // The octet 051 is padded decimal. Read as octal it would be 41, and both the script and the
    // gateway value below would differ.
    EXPECT_EQ(SetNetWork(nullptr, nullptr, nullptr, "198.051.100.254"), 1);
    EXPECT_EQ(r.ReadFile(ROUTE_SH_FILE), Golden("route_gateway.sh"));
    EXPECT_FALSE(r.Exists(ROUTE_TEMP_FILE));
    struct stat st{};
    ASSERT_EQ(stat(r.Path(ROUTE_SH_FILE).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The first octet sits in the lowest byte: 198 is C6, 51 is 33, 100 is 64 and 254 is FE, which
    // gives 0xFE6433C6.
    EXPECT_EQ(GetLocalGateway(), int(0xFE6433C6));  // 198.51.100.254 in network order
}

TEST(NetworkScript, AllValuesAreWrittenPlainBehindTheirCommands)
{
    UnitRoot_Fixture r;
    r.WriteFile(ROUTE_SH_FILE, Golden("route.sh"));
    EXPECT_EQ(SetNetWork("02:00:C6:33:64:0B", "192.168.001.050", "255.255.255.000", "192.168.1.1"), 1);
    EXPECT_EQ(r.ReadFile(ROUTE_SH_FILE),
              "#!/bin/sh\n"
              "/sbin/ifconfig eth0 down\n"
              "/sbin/ifconfig eth0 hw ether 02:00:c6:33:64:0b #mac\n"
              "/sbin/ifconfig eth0 192.168.1.50 up #ip\n"
              "/sbin/route add -net 224.0.0.0 netmask 255.255.255.0 dev eth0 #mask\n"
              "/sbin/route add default gw 192.168.1.1 dev eth0 #gateway\n");
}

TEST(NetworkScript, MissingScriptIsCreatedAndMissingLinesAppended)
{
    UnitRoot_Fixture r;
    // Minus one means that no gateway is known. It is returned both without a script and, further
    // down, with a script that has no gateway line yet.
    EXPECT_EQ(GetLocalGateway(), -1);
    EXPECT_EQ(SetNetWork(nullptr, "198.51.100.10", nullptr, nullptr), 1);
    EXPECT_EQ(r.ReadFile(ROUTE_SH_FILE), "/sbin/ifconfig eth0 198.51.100.10 up #ip\n");
    EXPECT_EQ(GetLocalGateway(), -1);
    EXPECT_EQ(SetNetWork(nullptr, nullptr, nullptr, "198.51.100.1"), 1);
    EXPECT_EQ(r.ReadFile(ROUTE_SH_FILE),
              "/sbin/ifconfig eth0 198.51.100.10 up #ip\n/sbin/route add default gw 198.51.100.1 dev eth0 #gateway\n");
    // With all four values null there is nothing to write, and the call returns 0, the same value
    // as for a refusal.
    EXPECT_EQ(SetNetWork(nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(NetworkScript, ValuesThatAreNotExactlyAddressesAreRefused)
{
    // These values end up inside a script run by a shell, so the whole text has to be an address
    // and a valid beginning is not enough: the tail of the first entry would otherwise run as a
    // command. Padding is accepted up to three digits, as in 001, but 0004 has four.
    const char* bad_addresses[] = {
        "192.168.1.1 ; reboot", "192.168.1", "192.168.1.256", "-1.2.3.4", "1.2.3.4.5", "1.2.3.4 ", " 1.2.3.4",
        "1..2.3", "", "a.b.c.d", "1.2.3.0004",
    };
    // A MAC needs six pairs of hexadecimal digits parted by colons. The last entry begins with a
    // valid one, and its line break would put a second command line into the script.
    const char* bad_macs[] = {"02:00:c6:33:64", "02:00:c6:33:64:0b:11", "02-00-c6-33-64-0b", "02:00:c6:33:64:0g",
                              "02:00:c6:33:64:100", "02:00:c6:33:64:0b\n/sbin/reboot"};
    UnitRoot_Fixture r;
    r.WriteFile(ROUTE_SH_FILE, Golden("route.sh"));
    TraceCapture cap;
    // Each value goes through the check alone and then through the write, as gateway and as
    // address, so a write that skipped the check would show up here.
    for (const char* v : bad_addresses) {
        EXPECT_EQ(AssertParam(IDENTITY_PARAM_GATEWAY, v), 0) << v;
        EXPECT_EQ(SetNetWork(nullptr, nullptr, nullptr, v), 0) << v;
        EXPECT_EQ(SetNetWork(nullptr, v, nullptr, nullptr), 0) << v;
    }
    for (const char* v : bad_macs) {
        EXPECT_EQ(AssertParam(IDENTITY_PARAM_MAC, v), 0) << v;
        EXPECT_EQ(SetNetWork(v, nullptr, nullptr, nullptr), 0) << v;
    }
    // one bad value refuses the whole write
    EXPECT_EQ(SetNetWork("02:00:c6:33:64:0b", "192.168.1.300", nullptr, nullptr), 0);
    EXPECT_EQ(AssertParam(IDENTITY_PARAM_MAC, nullptr), 0);
    EXPECT_EQ(r.ReadFile(ROUTE_SH_FILE), Golden("route.sh"));  // untouched, not even its dropped lines
    EXPECT_TRUE(cap.Contains("SetNetWork error:#gateway value refused"));
}

TEST(NetworkScript, ResetRunsTheScriptThroughTheRunnerOnly)
{
    UnitRoot_Fixture r;
    // Without a script there is nothing to run and the result is 0; once the file exists the same
    // call gives 1.
    EXPECT_EQ(ResetNetWork(), 0);  // no script
    r.WriteFile(ROUTE_SH_FILE, Golden("route.sh"));
    EXPECT_EQ(ResetNetWork(), 1);
    std::string log = r.ShellLog();
    // The log holds the script's path and its lines, which shows that the script reached the
    // runner with its content.
    EXPECT_NE(log.find("script /mnt/nand1-1/route.sh\n"), std::string::npos);
    EXPECT_NE(log.find("  | /sbin/route add default gw 198.51.100.1 dev eth0 #gateway"), std::string::npos);
    EXPECT_TRUE(r.ToolCalls().empty());  // its /sbin lines did not run on this machine
}

TEST(NetworkScript, GatewayLineWithoutAnAddressGivesMinusOne)
{
    UnitRoot_Fixture r;
    // The tag is present in both lines but no usable address goes with it: the first is no route
    // command, and the second has nothing between gw and the tag.
    r.WriteFile(ROUTE_SH_FILE, "#gateway without slash 1.2.3.4\n/sbin/route add default gw #gateway\n");
    EXPECT_EQ(GetLocalGateway(), -1);
    r.WriteFile(ROUTE_SH_FILE, "/sbin/route add default gw 10.0.0.1x dev eth0 #gateway\n");
    EXPECT_EQ(GetLocalGateway(), -1);
    // As octal, 010 would be 8 and the result 0x01000008; as decimal it is 10, hence the 0A in the
    // lowest byte.
    r.WriteFile(ROUTE_SH_FILE, "/sbin/route add default gw 010.000.000.001 dev eth0 #gateway\n");
    EXPECT_EQ(GetLocalGateway(), 0x0100000A);  // leading zeros are decimal, not octal
}

// The unit's network values before a write: 198.51.100.10/24 behind gateway .1. A case names
// the values the write gives (nullptr: unchanged) and the fault expected (nullptr: taken).
struct NetCase {
    const char* name;
    const char* ip;
    const char* mask;
    const char* gateway;
    const char* mac;
    const char* fault;
};

const NetCase kNetCases[] = {
    // writes that set a unit up
    {"same_values", "198.51.100.10", "255.255.255.0", "198.51.100.1", "02:00:c6:33:64:0a", nullptr},
    {"address_in_the_subnet", "198.51.100.77", nullptr, nullptr, nullptr, nullptr},
    {"whole_move_to_another_net", "10.1.2.3", "255.255.0.0", "10.1.0.1", nullptr, nullptr},
    {"wider_mask", nullptr, "255.255.0.0", nullptr, nullptr, nullptr},
    {"narrow_mask_keeping_the_gateway", "198.51.100.2", "255.255.255.252", nullptr, nullptr, nullptr},
    {"gateway_only", nullptr, nullptr, "198.51.100.254", nullptr, nullptr},
    {"link_local", "169.254.7.9", "255.255.0.0", "169.254.0.1", nullptr, nullptr},
    {"mac_only", nullptr, nullptr, nullptr, "02:00:c6:33:64:0b", nullptr},
    // the address
    {"write_that_rewrote_a_unit", "0.127.0.0", nullptr, "128.0.0.0", "80:00:00:00:00:00", "address in 0.0.0.0/8"},
    {"address_zero", "0.0.0.0", nullptr, nullptr, nullptr, "address in 0.0.0.0/8"},
    {"loopback", "127.0.0.5", "255.0.0.0", "127.0.0.1", nullptr, "address in 127.0.0.0/8"},
    {"multicast", "236.6.6.1", nullptr, nullptr, nullptr, "multicast address"},
    {"class_e", "240.0.0.1", nullptr, nullptr, nullptr, "class-E address"},
    {"limited_broadcast", "255.255.255.255", nullptr, nullptr, nullptr, "class-E address"},
    {"network_address", "198.51.100.0", nullptr, nullptr, nullptr, "address is the network's own"},
    {"broadcast_address", "198.51.100.255", nullptr, nullptr, nullptr, "address is the network's broadcast address"},
    {"mask_making_it_the_network_address", nullptr, "255.255.255.254", nullptr, nullptr,
     "address is the network's own"},
    // the netmask
    {"mask_with_a_hole", nullptr, "255.0.255.0", nullptr, nullptr, "netmask not contiguous"},
    {"mask_not_from_the_top", nullptr, "0.255.255.255", nullptr, nullptr, "netmask not contiguous"},
    {"mask_zero", nullptr, "0.0.0.0", nullptr, nullptr, "netmask 0.0.0.0"},
    // the gateway
    {"gateway_elsewhere", nullptr, nullptr, "203.0.113.1", nullptr, "gateway outside the new subnet"},
    {"address_moved_without_its_gateway", "10.1.2.3", nullptr, nullptr, nullptr, "gateway outside the new subnet"},
    {"mask_leaving_the_gateway_out", "198.51.100.130", "255.255.255.128", nullptr, nullptr,
     "gateway outside the new subnet"},
    {"gateway_zero", nullptr, nullptr, "0.0.0.0", nullptr, "gateway in 0.0.0.0/8"},
    {"gateway_loopback", nullptr, nullptr, "127.0.0.1", nullptr, "gateway in 127.0.0.0/8"},
    {"gateway_multicast", nullptr, nullptr, "224.0.0.1", nullptr, "multicast gateway"},
    {"gateway_broadcast", nullptr, nullptr, "198.51.100.255", nullptr, "gateway is the network's broadcast address"},
    // the MAC
    {"mac_zero", nullptr, nullptr, nullptr, "00:00:00:00:00:00", "MAC all zero"},
    {"mac_multicast", nullptr, nullptr, nullptr, "01:00:5e:00:00:01", "multicast MAC"},
    {"mac_broadcast", nullptr, nullptr, nullptr, "ff:ff:ff:ff:ff:ff", "multicast MAC"},
};

void PrintTo(const NetCase& c, std::ostream* os) { *os << c.name; }

// Parses four texts into one set of values. The checks are EXPECT because ASSERT can only be used
// in a function returning void, and the text is printed so that a mistyped table row is easy to
// find.
IdentityNetValues Values(const char* ip, const char* mask, const char* gateway, const char* mac)
{
    IdentityNetValues v;
    EXPECT_TRUE(Identity_ParseIp(ip, &v.ip)) << ip;
    EXPECT_TRUE(Identity_ParseIp(mask, &v.mask)) << mask;
    EXPECT_TRUE(Identity_ParseIp(gateway, &v.gateway)) << gateway;
    EXPECT_TRUE(Identity_ParseMac(mac, v.mac)) << mac;
    return v;
}

class NetValues : public ::testing::TestWithParam<NetCase> {};

TEST_P(NetValues, OnlyValuesAUnitCanRunWithAreTaken)
{
    const NetCase& c = GetParam();
    const char *ip = "198.51.100.10", *mask = "255.255.255.0", *gateway = "198.51.100.1", *mac = "02:00:c6:33:64:0a";
    const IdentityNetValues now = Values(ip, mask, gateway, mac);
    // A null in the row keeps the unit's present value, so the fault is judged on the complete set
    // that would be in force after the write.
    const IdentityNetValues next =
        Values(c.ip ? c.ip : ip, c.mask ? c.mask : mask, c.gateway ? c.gateway : gateway, c.mac ? c.mac : mac);
    const char* fault = Identity_NetValuesFault(now, next);
    if (c.fault) {
        EXPECT_STREQ(fault, c.fault);
    } else {
        // The text after the check is evaluated only when the check fails, and then fault is not
        // null, so streaming it is valid.
        EXPECT_EQ(fault, nullptr) << fault;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NetValues, ::testing::ValuesIn(kNetCases),
                         [](const ::testing::TestParamInfo<NetCase>& i) { return std::string(i.param.name); });

// what the unit already runs with is not judged again: a unit that does not know its own address
// or runs without a gateway still takes a MAC or an address
TEST(NetValuesInForce, UnchangedValuesAreNotJudged)
{
    const IdentityNetValues unknown = Values("0.0.0.0", "0.0.0.0", "0.0.0.0", "00:00:00:00:00:00");
    IdentityNetValues next = unknown;
    ASSERT_TRUE(Identity_ParseMac("02:00:c6:33:64:0b", next.mac));
    EXPECT_EQ(Identity_NetValuesFault(unknown, next), nullptr);
    ASSERT_TRUE(Identity_ParseIp("198.51.100.10", &next.ip));
    EXPECT_EQ(Identity_NetValuesFault(unknown, next), nullptr);  // no netmask known, no gateway
    ASSERT_TRUE(Identity_ParseIp("255.255.255.0", &next.mask));
    EXPECT_EQ(Identity_NetValuesFault(unknown, next), nullptr);
}

TEST(AddressTexts, PaddedAndPlainForms)
{
    // The padded form has three digits per octet and parses back to the same address, so either
    // form can be stored and read again.
    uint32_t a = 0;
    ASSERT_TRUE(Identity_ParseIp("192.0.2.5", &a));
    EXPECT_EQ(Identity_IpPadded(a), "192.000.002.005");
    EXPECT_EQ(Identity_IpPlain(a), "192.0.2.5");
    ASSERT_TRUE(Identity_ParseIp("192.000.002.005", &a));
    EXPECT_EQ(Identity_IpPlain(a), "192.0.2.5");
    // The same six bytes have two spellings, with colons as a MAC and without as a serial number;
    // both use small letters and keep leading zeros.
    const uint8_t mac[6] = {0x02, 0, 0xC6, 0x33, 0x64, 0x0A};
    EXPECT_EQ(Identity_MacText(mac), "02:00:c6:33:64:0a");
    EXPECT_EQ(Identity_SnText(mac), "0200c633640a");
}

}  // namespace
