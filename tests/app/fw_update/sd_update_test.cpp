// The SD-card update: which of its sources wins, the resource files of SdRsFileUpdate.csv, the
// production-test copy and the package, each with its reboot or none.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "app/fw_package/fw_package.h"
#include "app/fw_update/fw_update.h"
#include "app/sip/sip_account.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "support/unit_root.h"

namespace {

// Column names and widths of the resource registry; SetUp appends its single row to this text.
const std::string kRegistryHead =
    "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT\r\n"
    "max=,40,80,40,40,40,40\r\n[TABLE_KEY_VALUE]\r\n";

// Each test starts with resource 1012 registered on an old file and with nothing on the card. The
// test itself lays out the card's folders, and which of them exist decides the path the update
// takes.
class SdUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        FwPackage_SetPauseScaleForTest(1000);
        ResourceTb_ResetForTest();
        SipAccount_ResetForTest();
        root.WriteFile("/mnt/nand1-2/rid1012_old.csv", "old list");
        // The row has to be on disk before the load below, which brings the registry into memory.
        root.WriteFile(RESOURCE_TABLE_FILE, kRegistryHead + "value=,1012,/mnt/nand1-2/rid1012_old.csv,1,0,0,0\r\n");
        ASSERT_EQ(API_Load_ResourceTable(), 0);
    }
    void TearDown() override
    {
        SipAccount_ResetForTest();
        ResourceTb_ResetForTest();
        FwPackage_SetPauseScaleForTest(-1);
    }
    // Counts entries equal to "reboot ", the recorded name without arguments. The record grows
    // during a test, so an unchanged total after a second update means that update did not reboot.
    int Reboots() const
    {
        const auto calls = root.ToolCalls();
        return int(std::count(calls.begin(), calls.end(), "reboot "));
    }
    // Builds a package with one firmware file and the given upgrade.ini. The source tree is
    // reused, so a later call in the same test replaces the ini and the archive.
    void ZipPackage(const std::string& name, const std::string& ini)
    {
        root.WriteFile("/tmp/src/pkg/upgrade.ini", ini);
        root.WriteFile("/tmp/src/pkg/firmware/app.bin", "sd app");
        std::filesystem::create_directories(root.Path("/mnt/sdcard/YQJOV_D_FwUpdate"));
        // zip adds to an archive that already exists, so the old one is removed to let every
        // package start fresh.
        std::filesystem::remove(root.Path("/mnt/sdcard/YQJOV_D_FwUpdate/" + name));
        // The two paths arrive as $0 and $1, quoted inside the script so that special characters
        // do no harm. Changing directory first makes the stored names begin with pkg.
        ASSERT_EQ(Test_RunProgram({"sh", "-c", "cd \"$0\" && zip -qr \"$1\" pkg", root.Path("/tmp/src"),
                                   root.Path("/mnt/sdcard/YQJOV_D_FwUpdate/" + name)}),
                  0);
    }
    UnitRoot_Fixture root;
};

TEST_F(SdUpdate, NoCardOrNoPackage)
{
    // The result -2 means nothing to install, whether the card is absent or its folder holds just
    // a file that is no package; -1 is left for an update that fails.
    EXPECT_EQ(Api_FwUpdate_UseSdCard(), -2);
    root.WriteFile("/mnt/sdcard/YQJOV_D_FwUpdate/readme.txt", "x");
    EXPECT_EQ(Api_FwUpdate_UseSdCard(), -2);
    EXPECT_EQ(Reboots(), 0);
}

TEST_F(SdUpdate, ResourceFilesGoFirstAndReboot)
{
    // A complete package lies beside the resource list, so the test can show that the list is
    // taken and the package ignored.
    ZipPackage("pkg.zip", "[FIRMWARE PARSER]\napp.bin=/mnt/nand1-2/app.bin\n");
    root.WriteFile("/mnt/sdcard/YQJOV_D_FwUpdate/im.csv", "new list");
    // Of the four rows the first alone is usable: 12x is no number, 70000 does not fit in 16 bits,
    // and ../im.csv leads out of the folder. The bad rows neither stop the good one nor turn the
    // result into a failure.
    root.WriteFile("/mnt/sdcard/YQJOV_D_FwUpdate/SdRsFileUpdate.csv",
                   "[TABLE_KEY_NAME]\r\nkey=,RSID,RSFILE\r\nmax=,40,40\r\n[TABLE_KEY_VALUE]\r\n"
                   "value=,1012,im.csv\r\nvalue=,12x,im.csv\r\nvalue=,70000,im.csv\r\nvalue=,1013,../im.csv\r\n");
    EXPECT_EQ(Api_FwUpdate_UseSdCard(), 0);
    // The installed name is the card's file name behind a prefix made from the id, so im.csv
    // becomes rid1012_im.csv.
    EXPECT_EQ(root.ReadFile("/mnt/nand1-2/rid1012_im.csv"), "new list");
    ResourceTb_OneRecord_Stru row{};
    ASSERT_EQ(API_ResourceTb_GetOneRecord(1012, &row), 0);
    EXPECT_STREQ(row.filename, "/mnt/nand1-2/rid1012_im.csv");
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/rid1012_old.csv"));
    EXPECT_NE(API_ResourceTb_GetOneRecord(1013, &row), 0);
    // The registry on disk has to name the new file as well, since the copy in memory is lost in
    // the reboot.
    EXPECT_NE(root.ReadFile(RESOURCE_TABLE_FILE).find("rid1012_im.csv"), std::string::npos);
    EXPECT_EQ(Reboots(), 1);
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/app.bin"));  // the package is not looked at
    EXPECT_TRUE(root.Exists("/mnt/sdcard/YQJOV_D_FwUpdate/pkg.zip"));
}

TEST_F(SdUpdate, PackageInstalledThenReboot)
{
    ZipPackage("pkg.zip", "[FIRMWARE PARSER]\napp.bin=/mnt/nand1-2/app.bin\n[FIRMWARE RESET]\nENABLE=1\n");
    EXPECT_EQ(Api_FwUpdate_UseSdCard(), 0);
    EXPECT_EQ(root.ReadFile("/mnt/nand1-2/app.bin"), "sd app");
    EXPECT_EQ(Reboots(), 1);

    // without reset: installed, no reboot; a failing package: -1
    ZipPackage("pkg.zip", "[FIRMWARE PARSER]\napp.bin=/mnt/nand1-2/app2.bin\n");
    EXPECT_EQ(Api_FwUpdate_UseSdCard(), 0);
    EXPECT_EQ(root.ReadFile("/mnt/nand1-2/app2.bin"), "sd app");
    // Still the one reboot from the first package, so the second was installed without another.
    EXPECT_EQ(Reboots(), 1);
    // The ini asks for a file that the package does not contain.
    ZipPackage("pkg.zip", "[FIRMWARE PARSER]\nmissing.bin=/mnt/nand1-2/app3.bin\n");
    EXPECT_EQ(Api_FwUpdate_UseSdCard(), -1);
}

TEST_F(SdUpdate, ProductionTestCopyWinsOverThePackage)
{
    // Had this package been used, app.bin would appear and a reboot would be recorded; the checks
    // below find neither.
    ZipPackage("pkg.zip", "[FIRMWARE PARSER]\napp.bin=/mnt/nand1-2/app.bin\n[FIRMWARE RESET]\nENABLE=1\n");
    // the test program with its divert table; the SIP resource 1016 of the unit goes
    const std::string divert = "[TABLE_KEY_NAME]\r\nkey=,MONITOR_ADDR,DIVERT_ACC1,DIVERT_ACC2,DIVERT_ACC3\r\n"
                               "max=,40,40,40,40\r\n[TABLE_KEY_VALUE]\r\nvalue=,0005,/" + std::string(16, ' ') +
                               "8001/,/" + std::string(20, ' ') + "/,/" + std::string(20, ' ') + "/\r\n";
    root.WriteFile("/mnt/sdcard/YQJOV_ProductionTest/upgrade.ini",
                   "[FIRMWARE PARSER]\ntest.bin = /mnt/nand1-2/test.bin\ndivert.csv = " +
                       std::string(DIVERTINFO_TABLE_FILE) + "\n");
    root.WriteFile("/mnt/sdcard/YQJOV_ProductionTest/firmware/test.bin", "test program");
    root.WriteFile("/mnt/sdcard/YQJOV_ProductionTest/firmware/divert.csv", divert);
    // Registered together with a real file, so that the test can see both the record and the file
    // disappear.
    root.WriteFile("/mnt/nand1-2/rid1016_sip.csv", "sip");
    ASSERT_EQ(API_ResourceTb_AddOneRecord(SIP_GATEWAY_RESOURCE_ID, 0, "/mnt/nand1-2/rid1016_sip.csv", nullptr), 0);
    // Loaded before the update, so the account read afterwards shows that the update itself loaded
    // the new table.
    ASSERT_EQ(api_load_divertinfo_register(), 0);
    EXPECT_EQ(Api_FwUpdate_UseSdCard(), 0);
    EXPECT_EQ(root.ReadFile("/mnt/nand1-2/test.bin"), "test program");
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/app.bin"));
    EXPECT_EQ(Reboots(), 0);
    // the divert table reloaded, 1016 removed, the SIP configuration made again
    DivertInfo_Stru d{};
    // The table writes the address as 0005, and it is looked up as the number 5.
    d.monitor_addr = 5;
    ASSERT_EQ(Api_Get_OneMonitor_DivertInfo(&d), 0);
    // The table holds the account between slashes, padded on the left to 20 characters; the
    // padding must be gone when it is read back.
    EXPECT_STREQ(d.acc[0], "8001");
    ResourceTb_OneRecord_Stru row{};
    EXPECT_NE(API_ResourceTb_GetOneRecord(SIP_GATEWAY_RESOURCE_ID, &row), 0);
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/rid1016_sip.csv"));
    EXPECT_EQ(Get_SipConfig_InitFlag(), 1);

    // The package is still on the card, so -1 also shows that a failed production-test copy does
    // not fall back to it.
    root.WriteFile("/mnt/sdcard/YQJOV_ProductionTest/upgrade.ini", "[FIRMWARE PARSER]\nnone.bin = /mnt/nand1-2/none.bin\n");
    EXPECT_EQ(Api_FwUpdate_UseSdCard(), -1);
}

}  // namespace
