// The firmware command payloads byte by byte, the 32-bit byte sum, and the markers a finished
// update leaves for the next start.
#include "app/fw_update/fw_update.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/fw_package/fw_package.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/variant.h"
#include "support/unit_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(FwUpdatePayloads, LengthsOfTheCommands)
{
    // Answers carry the request's code plus 0x80. The last two codes have no payload length in
    // this family, and the function gives 0 for them.
    const std::pair<uint16_t, int> rows[] = {{0x9001, 2},  {0x9081, 42}, {0x9002, 48}, {0x9082, 4}, {0x9004, 8},
                                             {0x9084, 4},  {0x9005, 84}, {0x9085, 84}, {0x9003, 0}, {0x3013, 0}};
    for (const auto& r : rows) EXPECT_EQ(get_upgrade_data_package_len(r.first), r.second) << std::hex << r.first;
}

TEST(FwUpdatePayloads, PackAndUnpack)
{
    // Sized for the longest payload, 84 bytes, and used again for shorter ones, so each comparison
    // stops at the length that was packed.
    uint8_t b[84];
    fw_link_response link{1, 1, "YQ-JOV", "V1.6.1"};
    ASSERT_EQ(FwLinkRsp_Pack(link, b, sizeof b), 42);
    Bytes want(42, 0);
    want[0] = want[1] = 1;
    // Six characters go into a 20-byte field; the 14 zeros after them are compared too, so stray
    // bytes behind a text would fail the test.
    memcpy(&want[2], "YQ-JOV", 6);
    memcpy(&want[22], "V1.6.1", 6);
    EXPECT_EQ(Bytes(b, b + 42), want);
    // With room for 41 bytes, one too few, packing has to refuse.
    EXPECT_EQ(FwLinkRsp_Pack(link, b, 41), -1);

    // download: address as it lies in memory, the id little-endian, a terminated name
    Bytes req = {192, 168, 1, 9, 0xef, 0x03, 0, 0};
    // Growing to 48 fills the name field with zeros, so the 13 characters copied next are already
    // terminated. The id bytes ef 03 read as 0x03ef, which is 1007.
    req.resize(48, 0);
    memcpy(&req[8], "rid1007_a.csv", 13);
    fw_download_start_request d{};
    ASSERT_EQ(FwDownloadReq_Unpack(req.data(), 48, &d), 0);
    EXPECT_EQ(d.file_type, 1007);
    // Compared as raw memory, so the check does not depend on the host's byte order.
    EXPECT_EQ(memcmp(&d.server_ip_addr, req.data(), 4), 0);
    EXPECT_STREQ(d.filename, "rid1007_a.csv");
    EXPECT_EQ(FwDownloadReq_Pack(d, b, sizeof b), 48);
    EXPECT_EQ(Bytes(b, b + 48), req);
    EXPECT_EQ(FwDownloadReq_Unpack(req.data(), 47, &d), -1);
    memset(&req[8], 'a', 40);  // no zero in the name
    EXPECT_EQ(FwDownloadReq_Unpack(req.data(), 48, &d), -1);

    // The first four bytes are 0x2710, or 10000; the last four read from the highest down as
    // 0x12345678.
    const Bytes verify = {0x10, 0x27, 0, 0, 0x78, 0x56, 0x34, 0x12};
    fw_download_verify_request v{};
    ASSERT_EQ(FwVerifyReq_Unpack(verify.data(), 8, &v), 0);
    EXPECT_EQ(v.file_len, 10000);
    EXPECT_EQ(v.checksum, 0x12345678);
    EXPECT_EQ(FwVerifyReq_Unpack(verify.data(), 7, &v), -1);

    fw_download_update_response u{};
    u.result = -1;
    ASSERT_EQ(FwUpdateRsp_Pack(u, b, sizeof b), 84);
    Bytes failed(84, 0);
    failed[0] = failed[1] = failed[2] = failed[3] = 0xff;
    EXPECT_EQ(Bytes(b, b + 84), failed);
}

TEST(FwUpdateSum, SumOfUnsignedBytesWrapsAt32Bits)
{
    UnitRoot_Fixture root;
    std::string data;
    // The bytes run from 0xff down to 0xf9 and repeat. Read as signed they would count as -1 to
    // -7, so the expected 17640000 comes out only with unsigned bytes. The length is also more
    // than 16 bits can hold.
    for (int i = 0; i < 70000; i++) data += char(0xff - i % 7);
    root.WriteFile("/mnt/nand1-2/tftp/f", data);
    uint64_t want = 0;
    for (unsigned char c : data) want += c;
    int32_t len = 0;
    uint32_t sum = 0;
    ASSERT_EQ(FwUpdate_FileSum("/mnt/nand1-2/tftp/f", &len, &sum), 0);
    EXPECT_EQ(len, 70000);
    EXPECT_EQ(sum, uint32_t(want));
    // A missing file and an empty name both have to give -1.
    EXPECT_EQ(FwUpdate_FileSum("/mnt/nand1-2/tftp/missing", &len, &sum), -1);
    EXPECT_EQ(FwUpdate_FileSum("", &len, &sum), -1);
}

TEST(FwUpdateMarkers, NetworkMarkerGivesThePeerAndClearsTheFolder)
{
    UnitRoot_Fixture root;
    // Without a marker the answer is -1, even when the caller passes no place for the address.
    EXPECT_EQ(IsHaveUpdate(nullptr), -1);
    // The explicit length makes the marker exactly four raw bytes, with no text form and no
    // terminator.
    root.WriteFile(FW_HAVE_UPDATED_FILE, std::string("\xc0\xa8\x01\x32", 4));
    root.WriteFile("/mnt/nand1-2/tftp/fw1/upgrade.ini", "x");
    uint32_t a = 0;
    ASSERT_EQ(IsHaveUpdate(&a), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a), 4), "\xc0\xa8\x01\x32");
    EXPECT_FALSE(root.Exists(FW_HAVE_UPDATED_FILE));
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/tftp/fw1"));
    // The folder's contents go but the folder itself stays, ready for the next download.
    EXPECT_TRUE(root.Exists("/mnt/nand1-2/tftp"));
}

TEST(FwUpdateMarkers, ResourceZeroMarkerBothForms)
{
    UnitRoot_Fixture root;
    FwPackage_SetPauseScaleForTest(1000);
    // The saved version and the registry outlive a single test, so both are cleared before
    // anything is read from them.
    FwUpdate_ResetForTest();
    ResourceTb_ResetForTest();
    EXPECT_EQ(IsHaveUpdateNewRs(), -1);

    // the current form: every value from the marker (no server to report to: 0)
    root.WriteFile(FW_HAVE_UPDATED_NEWRS_FILE, "0.0.0.0\n5\nV1.7.0-long-version-text\n0123456789abcdef0123456789abcdef\n4096");
    ASSERT_EQ(IsHaveUpdateNewRs(), 0);
    // Room for 17 characters and a zero, so the longer version text is expected cut to
    // "V1.7.0-long-versi"; the digest takes 32 characters and a zero.
    char ver[18], md5[33];
    int len = 0;
    FwUpdate_SavedVersion(ver, md5, &len);
    EXPECT_STREQ(ver, "V1.7.0-long-versi");
    EXPECT_STREQ(md5, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(len, 4096);
    EXPECT_FALSE(root.Exists(FW_HAVE_UPDATED_NEWRS_FILE));

    // the older form: digest and length of the package registered as resource 0, then deleted
    root.WriteFile(RESOURCE_TABLE_FILE,
                   "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT\r\n"
                   "max=,40,80,40,40,40,40\r\n[TABLE_KEY_VALUE]\r\nvalue=,0,/mnt/nand1-2/rid0000_fw.zip,1,0,0,0\r\n");
    root.WriteFile("/mnt/nand1-2/rid0000_fw.zip", "abc");
    ASSERT_EQ(API_Load_ResourceTable(), 0);
    // This marker ends after the version, so digest and length have to come from the registered
    // file: three bytes, with the well-known MD5 of "abc".
    root.WriteFile(FW_HAVE_UPDATED_NEWRS_FILE, "0.0.0.0\n5\nV1.6.9\n");
    ASSERT_EQ(IsHaveUpdateNewRs(), 0);
    FwUpdate_SavedVersion(ver, md5, &len);
    EXPECT_STREQ(ver, "V1.6.9");
    EXPECT_STREQ(md5, "900150983cd24fb0d6963f7d28e17f72");  // MD5 of "abc"
    EXPECT_EQ(len, 3);
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/rid0000_fw.zip"));
    EXPECT_FALSE(root.Exists(FW_HAVE_UPDATED_NEWRS_FILE));
    ResourceTb_ResetForTest();
    FwPackage_SetPauseScaleForTest(-1);
}

// the test program reads address and id only and keeps the marker for the version query
TEST(FwUpdateMarkers, TarviskReportKeepsTheMarker)
{
    UnitRoot_Fixture root;
    // Clears a version saved by an earlier test, which would otherwise make the check for an empty
    // one fail.
    FwUpdate_ResetForTest();
    Variant_Select(ProgramKind::Tarvisk);
    root.WriteFile(FW_HAVE_UPDATED_NEWRS_FILE, "0.0.0.0\n5\nV1.0.02\n");
    EXPECT_EQ(IsHaveUpdateNewRs(), 0);
    EXPECT_EQ(root.ReadFile(FW_HAVE_UPDATED_NEWRS_FILE), "0.0.0.0\n5\nV1.0.02\n");
    // Starting with "x" proves that the call writes the empty text itself. The two null arguments
    // show that digest and length may be left out.
    char ver[18] = "x";
    FwUpdate_SavedVersion(ver, nullptr, nullptr);
    EXPECT_STREQ(ver, "");
    // The variant is shared by the whole test program, so the usual one is selected again.
    Variant_Select(ProgramKind::Station);
}

}  // namespace
