// The installers with real tar and zip packages under a unit root: what lands where, the
// markers, the reboot stand-in, and the refusal of entries that would land outside.
#include "app/fw_package/fw_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/md5.h"
#include "app/obj_RsTransferServer/obj_RsUpdate.h"
#include "app/variant.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

class FwPackage : public ::testing::Test {
protected:
    void SetUp() override { FwPackage_SetPauseScaleForTest(1000); }
    void TearDown() override
    {
        FwPackage_SetPauseScaleForTest(-1);
        RsUpdate_SetLastApplyRequest(0, 0);
        Variant_Select(ProgramKind::Station);
    }

    // a package: top folder, upgrade.ini and firmware files, packed by the real tools
    void MakePackage(const std::string& unit_package, const std::string& top, const std::string& ini,
                     const std::map<std::string, std::string>& firmware)
    {
        const std::string src = "/tmp/pkgsrc";
        root.WriteFile(src + "/" + top + "/upgrade.ini", ini);
        for (const auto& f : firmware) root.WriteFile(src + "/" + top + "/firmware/" + f.first, f.second);
        root.WriteFile(unit_package, "");
        const std::string out = root.Path(unit_package);
        std::remove(out.c_str());
        const bool zip = out.size() > 4 && out.compare(out.size() - 4, 4, ".zip") == 0;
        std::string cmd_out;
        if (zip) {
            ASSERT_EQ(Test_RunProgram({"sh", "-c", "cd \"$0\" && zip -qry \"$1\" \"$2\"", root.Path(src), out, top},
                                      &cmd_out), 0);
        } else {
            ASSERT_EQ(Test_RunProgram({"tar", "czf", out, "-C", root.Path(src), top}, &cmd_out), 0);
        }
        std::filesystem::remove_all(root.Path(src));
    }

    // a hand-made archive with the given member (python's tarfile and zipfile take any name)
    void MakeCrafted(const std::string& unit_package, const std::string& member, bool symlink, const std::string& target)
    {
        MakeCraftedMembers(unit_package, {{member, symlink ? 'l' : 'f', target}});
    }

    struct Member {
        std::string name;
        char kind;  // 'f' a file, 'l' a symbolic link, 'h' a hard link (tar only)
        std::string target;
    };
    // a hand-made archive: upgrade.ini and a.bin of folder pkg, then the members in order
    void MakeCraftedMembers(const std::string& unit_package, const std::vector<Member>& members)
    {
        root.WriteFile(unit_package, "");
        const char* script = R"PY(
import sys, tarfile, zipfile, io
out, rest = sys.argv[1], sys.argv[2:]
members = [rest[i:i + 3] for i in range(0, len(rest), 3)]
ini = b"[FIRMWARE PARSER]\na.bin=/mnt/nand1-2/a.bin\n"
if out.endswith(".zip"):
    z = zipfile.ZipFile(out, "w")
    z.writestr("pkg/upgrade.ini", ini)
    z.writestr("pkg/firmware/a.bin", b"a")
    for member, kind, target in members:
        if kind == "l":
            info = zipfile.ZipInfo(member)
            info.create_system = 3
            info.external_attr = (0o120777 << 16)
            z.writestr(info, target)
        else:
            z.writestr(member, b"evil")
    z.close()
else:
    t = tarfile.open(out, "w:gz")
    for name, data in (("pkg/upgrade.ini", ini), ("pkg/firmware/a.bin", b"a")):
        i = tarfile.TarInfo(name); i.size = len(data); t.addfile(i, io.BytesIO(data))
    for member, kind, target in members:
        i = tarfile.TarInfo(member)
        if kind in "lh":
            i.type = tarfile.SYMTYPE if kind == "l" else tarfile.LNKTYPE; i.linkname = target; t.addfile(i)
        else:
            i.size = 4; t.addfile(i, io.BytesIO(b"evil"))
    t.close()
)PY";
        std::vector<std::string> argv{"python3", "-c", script, root.Path(unit_package)};
        for (const Member& m : members) {
            argv.push_back(m.name);
            argv.push_back(std::string(1, m.kind));
            argv.push_back(m.target);
        }
        ASSERT_EQ(Test_RunProgram(argv), 0);
    }

    bool Has(const std::string& call) const
    {
        const auto calls = root.ToolCalls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }

    UnitRoot_Fixture root;
};

constexpr uint32_t kPeer = 0x3201a8c0;  // 192.168.1.50 as it lies in memory

TEST_F(FwPackage, NetworkResetWritesThePeerRebootsAndDeletesThePackage)
{
    MakePackage("/mnt/nand1-2/tftp/fw1.gz", "fw1",
                "[FIREWARE PARSER]\nstation=/mnt/nand1-1/station\n[FIREWARE RESET]\nENABLE=1\n", {{"station", "new"}});
    root.WriteFile("/mnt/nand1-1/station", "old program");
    chmod(root.Path("/mnt/nand1-1/station").c_str(), 0755);
    EXPECT_EQ(start_updatefile_and_reboot(kPeer, "/mnt/nand1-2/tftp/fw1.gz"), 0);
    EXPECT_EQ(root.ReadFile("/mnt/nand1-1/station"), "new");
    struct stat st {};
    stat(root.Path("/mnt/nand1-1/station").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);  // written into as cp does
    EXPECT_EQ(root.ReadFile(FW_HAVE_UPDATED_FILE), std::string("\xc0\xa8\x01\x32", 4));
    EXPECT_TRUE(Has("reboot "));
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/tftp/fw1.gz"));
}

TEST_F(FwPackage, NetworkWithoutResetKeepsRunning)
{
    MakePackage("/mnt/nand1-2/tftp/fw2.zip", "fw2", "[FIRMWARE PARSER]\nres.bin=/mnt/nand1-2/res.bin\n[FIRMWARE RESET]\nENABLE\n",
                {{"res.bin", "res"}});
    EXPECT_EQ(start_updatefile_and_reboot(kPeer, "/mnt/nand1-2/tftp/fw2.zip"), 1);
    EXPECT_EQ(root.ReadFile("/mnt/nand1-2/res.bin"), "res");
    EXPECT_FALSE(root.Exists(FW_HAVE_UPDATED_FILE));
    EXPECT_FALSE(Has("reboot "));
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/tftp/fw2.zip"));
}

TEST_F(FwPackage, NetworkFailures)
{
    // top folder not named like the package
    MakePackage("/mnt/nand1-2/tftp/fw3.gz", "other", "[FIRMWARE RESET]\nENABLE 1\n", {});
    EXPECT_EQ(start_updatefile_and_reboot(kPeer, "/mnt/nand1-2/tftp/fw3.gz"), -1);
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/tftp/fw3.gz"));
    // an item leaving the unit's paths
    MakePackage("/mnt/nand1-2/tftp/fw4.gz", "fw4", "[FIRMWARE PARSER]\na=/mnt/../../x\n[FIRMWARE RESET]\nENABLE 1\n",
                {{"a", "a"}});
    EXPECT_EQ(start_updatefile_and_reboot(kPeer, "/mnt/nand1-2/tftp/fw4.gz"), -1);
    // a named co-processor image that is missing: no marker stays to report success
    MakePackage("/mnt/nand1-2/tftp/fw5.gz", "fw5", "[STM32]\nfw=missing.bin\nupdate=enable\n", {});
    EXPECT_EQ(start_updatefile_and_reboot(kPeer, "/mnt/nand1-2/tftp/fw5.gz"), -1);
    EXPECT_FALSE(root.Exists(FW_HAVE_UPDATED_FILE));
    EXPECT_FALSE(Has("reboot "));
    // neither ending
    root.WriteFile("/mnt/nand1-2/tftp/fw6.rar", "x");
    EXPECT_EQ(start_updatefile_and_reboot(kPeer, "/mnt/nand1-2/tftp/fw6.rar"), -1);
}

TEST_F(FwPackage, SdPlacementRules)
{
    root.WriteFile("/mnt/nand1-2/old.cfg", "old");
    root.WriteFile("/mnt/nand1-1/kelpdrome.bin", std::string(2000, 'o'));
    root.WriteFile("/mnt/nand1-2/plain.bin", "plain old");
    struct stat before {};
    stat(root.Path("/mnt/nand1-1/kelpdrome.bin").c_str(), &before);
    MakePackage("/mnt/sdcard/YQJOV_D_FwUpdate/pkg.zip", "anything",
                "[FIRMWARE PARSER]\nDELETE=/mnt/nand1-2/old.cfg\nkelp=/mnt/nand1-1/kelpdrome.bin\n"
                "plain=/mnt/nand1-2/plain.bin\n[FIRMWARE RESET]\nENABLE 1\n",
                {{"kelp", std::string(700, 'n')}, {"plain", "plain new"}});
    EXPECT_EQ(start_updatefile_and_reboot_forsdcard("/mnt/sdcard/YQJOV_D_FwUpdate/pkg.zip"), 0);
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/old.cfg"));
    EXPECT_EQ(root.ReadFile("/mnt/nand1-1/kelpdrome.bin"), std::string(700, 'n'));
    struct stat after {};
    stat(root.Path("/mnt/nand1-1/kelpdrome.bin").c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(root.ReadFile("/mnt/nand1-2/plain.bin"), "plain new");
    EXPECT_FALSE(root.Exists(FW_SD_TEMP_DIR));
    EXPECT_TRUE(root.Exists("/mnt/sdcard/YQJOV_D_FwUpdate/pkg.zip"));
    EXPECT_FALSE(Has("reboot "));  // the SD caller reboots
}

TEST_F(FwPackage, NandImageThroughTheUpdateTool)
{
    const std::string ini = "[FIRMWARE PARSER]\nconprog.bin=/mnt/nand1-1/conprog.bin\n[FIRMWARE RESET]\nENABLE 1\n";
    root.WriteFile("/tmp/mount.out", "/dev/mtdblock2 on /mnt/nand1-1 type yaffs2 (rw)\n");
    root.WriteFile(FW_BSP_UPDATE_SCRIPT, "#!/bin/sh\nnandwriter\n");
    MakePackage("/mnt/sdcard/p.tar.gz", "p", ini, {{"conprog.bin", "image"}});
    EXPECT_EQ(start_updatefile_and_reboot_forsdcard("/mnt/sdcard/p.tar.gz"), 0);
    // the update tool's file, piece by piece; the one blank line is before the image address
    EXPECT_EQ(root.ReadFile(FW_NANDWRITER_INI), std::string("[NandLoader File Name]\n") +
                                                    "N32926_NANDLoader_240MHz_Fast_Logo.bin" + "\n" +
                                                    "[Execute File Name]\n" +
                                                    "/mnt/sdcard/fwtemp/p/firmware/conprog.bin" + "\n" +
                                                    "[Execute Image Number]\n" + "1\n" + "\n" +
                                                    "[Execute Image Address]\n" + "0\n");
    EXPECT_NE(root.ShellLog().find("script " + std::string(FW_BSP_UPDATE_SCRIPT)), std::string::npos);
    EXPECT_FALSE(root.Exists("/mnt/nand1-1/conprog.bin"));

    // a failing update script fails the install
    std::remove(root.Path(FW_BSP_UPDATE_SCRIPT).c_str());
    MakePackage("/mnt/sdcard/p.tar.gz", "p", ini, {{"conprog.bin", "image"}});
    EXPECT_EQ(start_updatefile_and_reboot_forsdcard("/mnt/sdcard/p.tar.gz"), -1);

    // on a FAT system the image is moved into place
    std::remove(root.Path("/tmp/mount.out").c_str());
    MakePackage("/mnt/sdcard/p.tar.gz", "p", ini, {{"conprog.bin", "image"}});
    EXPECT_EQ(start_updatefile_and_reboot_forsdcard("/mnt/sdcard/p.tar.gz"), 0);
    EXPECT_EQ(root.ReadFile("/mnt/nand1-1/conprog.bin"), "image");
}

TEST_F(FwPackage, OutwardEntriesAreRefused)
{
    struct Row {
        const char* package;
        const char* member;
        bool link;
        const char* target;
    };
    const std::string outside = root.Path("/tmp/outside");
    const Row rows[] = {
        {"/mnt/sdcard/a.tar.gz", "/tmp/abs-member", false, ""},
        {"/mnt/sdcard/a.tar.gz", "pkg/../../../escaped", false, ""},
        {"/mnt/sdcard/a.tar.gz", "pkg/firmware/l", true, "../../../../../tmp"},
        {"/mnt/sdcard/a.tar.gz", "pkg/firmware/l", true, "/tmp"},
        {"/mnt/sdcard/a.zip", "pkg/../../../escaped", false, ""},
        {"/mnt/sdcard/a.zip", "/tmp/abs-member", false, ""},
        {"/mnt/sdcard/a.zip", "pkg/firmware/l", true, "../../../../../tmp"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.package) + " " + r.member + " -> " + r.target);
        MakeCrafted(r.package, r.member, r.link, r.target);
        EXPECT_EQ(start_updatefile_and_reboot_forsdcard(r.package), -1);
        EXPECT_FALSE(root.Exists("/mnt/nand1-2/a.bin"));
        EXPECT_FALSE(root.Exists("/escaped"));
        EXPECT_FALSE(root.Exists("/mnt/escaped"));
        EXPECT_FALSE(std::filesystem::exists("/tmp/abs-member"));
    }
    // links that lead outside only when followed as unpacked: a target that holds the link's
    // own name and an arrow, a link named with a trailing slash (tar makes it the link l in
    // folder firmware), a target walked through another link, a hard link of a link (one more
    // symbolic link, in the hard link's folder)
    struct Members {
        const char* package;
        std::vector<Member> members;
    };
    const Members crafted[] = {
        {"/mnt/sdcard/a.tar.gz", {{"pkg/firmware/l", 'l', "/tmp/pkg/firmware/l -> a.bin"}}},
        {"/mnt/sdcard/a.tar.gz", {{"pkg/firmware/l/", 'l', "../../.."}}},
        {"/mnt/sdcard/a.tar.gz", {{"pkg/firmware/d/l1", 'l', ".."}, {"pkg/firmware/q", 'l', "d/l1/../../../.."}}},
        {"/mnt/sdcard/a.zip", {{"pkg/firmware/d/l1", 'l', ".."}, {"pkg/firmware/q", 'l', "d/l1/../../../.."}}},
        {"/mnt/sdcard/a.tar.gz", {{"pkg/x/y/l", 'l', "../../.."}, {"l2", 'h', "pkg/x/y/l"}}},
    };
    for (const Members& c : crafted) {
        SCOPED_TRACE(std::string(c.package) + " " + c.members.back().name + " -> " + c.members.back().target);
        MakeCraftedMembers(c.package, c.members);
        EXPECT_EQ(start_updatefile_and_reboot_forsdcard(c.package), -1);
        EXPECT_FALSE(root.Exists("/mnt/nand1-2/a.bin"));
    }
    // a link that stays inside is fine, also one to another link that stays inside
    MakeCraftedMembers("/mnt/sdcard/a.tar.gz", {{"pkg/firmware/l", 'l', "a.bin"}, {"pkg/firmware/m", 'l', "l"}});
    EXPECT_EQ(start_updatefile_and_reboot_forsdcard("/mnt/sdcard/a.tar.gz"), 1);
    EXPECT_EQ(root.ReadFile("/mnt/nand1-2/a.bin"), "a");
}

// the unpacking folders are the unit's alone, and can be entered: 0700
TEST_F(FwPackage, UnpackingFoldersAre0700)
{
    MakePackage("/mnt/sdcard/a.zip", "a", "[FIRMWARE PARSER]\nx=/mnt/nand1-2/x\n", {{"x", "x"}});
    MakePackage("/mnt/nand1-2/rid0000_fw.tar.gz", "rsfw", "[FIRMWARE PARSER]\ny=/mnt/nand1-2/y\n", {{"y", "y"}});
    // the root's tar and unzip note the mode of the folder they unpack into
    for (const char* tool : {"tar", "unzip"}) {
        const std::string bin = root.Path(std::string("/bin/") + tool);
        const std::string real = std::filesystem::read_symlink(bin).string();
        std::filesystem::remove(bin);
        root.WriteFile(std::string("/bin/") + tool,
                       "#!/bin/sh\nprev=\nfor a in \"$@\"; do\n  case \"$prev\" in -C|-d) stat -c %a \"$a\" >> " +
                           root.Path("/tmp/unpack-modes") + ";; esac\n  prev=$a\ndone\nexec " + real + " \"$@\"\n");
        chmod(bin.c_str(), 0755);
    }
    EXPECT_EQ(start_updatefile_and_reboot_forsdcard("/mnt/sdcard/a.zip"), 1);
    EXPECT_EQ(start_updatefile_and_reboot_fornewrs("/mnt/nand1-2/rid0000_fw.tar.gz"), 1);
    EXPECT_EQ(root.ReadFile("/mnt/nand1-2/x") + root.ReadFile("/mnt/nand1-2/y"), "xy");
    EXPECT_EQ(root.ReadFile("/tmp/unpack-modes"), "700\n700\n");
}

TEST_F(FwPackage, ResourceZeroMarker)
{
    RsUpdate_SetLastApplyRequest(kPeer, 77);
    MakePackage("/mnt/nand1-2/rid0000_fw.tar.gz", "rsfw", "[FIRMWARE VER]\nV1.7.0\n[FIRMWARE PARSER]\na=/mnt/nand1-2/a\n",
                {{"a", "a"}});
    unsigned char d[16];
    ASSERT_EQ(FileMd5_Calculate("/mnt/nand1-2/rid0000_fw.tar.gz", d), 0);
    char md5[33];
    for (int i = 0; i < 16; i++) snprintf(md5 + 2 * i, 3, "%02x", d[i]);
    const size_t length = std::filesystem::file_size(root.Path("/mnt/nand1-2/rid0000_fw.tar.gz"));
    EXPECT_EQ(start_updatefile_and_reboot_fornewrs("/mnt/nand1-2/rid0000_fw.tar.gz"), 1);
    EXPECT_EQ(root.ReadFile(FW_HAVE_UPDATED_NEWRS_FILE),
              "192.168.1.50\n77\nV1.7.0\n" + std::string(md5) + "\n" + std::to_string(length));
    EXPECT_EQ(root.ReadFile("/mnt/nand1-2/a"), "a");
    EXPECT_FALSE(root.Exists(FW_NEWRS_TEMP_DIR));

    // a named image that is missing: package and marker gone
    MakePackage("/mnt/nand1-2/rid0000_fw.tar.gz", "rsfw", "[STM32]\nfw=none.bin\nupdate=enable\n", {});
    EXPECT_EQ(start_updatefile_and_reboot_fornewrs("/mnt/nand1-2/rid0000_fw.tar.gz"), -1);
    EXPECT_FALSE(root.Exists(FW_HAVE_UPDATED_NEWRS_FILE));
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/rid0000_fw.tar.gz"));

    // reset: the installer reboots by itself
    MakePackage("/mnt/nand1-2/rid0000_fw.tar.gz", "rsfw", "[FIRMWARE RESET]\nENABLE 1\n", {});
    EXPECT_EQ(start_updatefile_and_reboot_fornewrs("/mnt/nand1-2/rid0000_fw.tar.gz"), 0);
    EXPECT_TRUE(Has("reboot "));
    EXPECT_TRUE(root.Exists(FW_HAVE_UPDATED_NEWRS_FILE));
}

// the test program's resource-0 installer: each item copied as it stands, in process, without
// a mode change or placement rules; a three-line marker; the reboot with the package in place
TEST_F(FwPackage, TarviskResourceZeroCopiesPlainlyAndRebootsWithThePackage)
{
    Variant_Select(ProgramKind::Tarvisk);
    RsUpdate_SetLastApplyRequest(kPeer, 77);
    const std::string pkg = "/mnt/nand1-2/fw.tar.gz";
    root.WriteFile("/mnt/nand1-2/old.cfg", "old");
    MakePackage(pkg, "rsfw",
                "[FIRMWARE VER]\nV1.0.02\n[FIRMWARE PARSER]\napp=/mnt/nand1-1/app\nDELETE=/mnt/nand1-2/old.cfg\n"
                "[FIRMWARE RESET]\nENABLE 1\n",
                {{"app", "new app"}, {"DELETE", "a file named DELETE"}});
    TraceCapture traces;
    EXPECT_EQ(start_updatefile_and_reboot_fornewrs(pkg.c_str()), 0);
    EXPECT_EQ(root.ReadFile("/mnt/nand1-1/app"), "new app");
    EXPECT_EQ(root.ReadFile("/mnt/nand1-2/old.cfg"), "a file named DELETE") << "no placement rules";
    struct stat st {};
    ASSERT_EQ(stat(root.Path("/mnt/nand1-1/app").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the package's mode, no chmod";
    EXPECT_EQ(root.ReadFile(FW_HAVE_UPDATED_NEWRS_FILE), "192.168.1.50\n77\nV1.0.02\n");
    EXPECT_TRUE(Has("reboot "));
    EXPECT_TRUE(root.Exists(pkg)) << "the package stays for the reboot";
    EXPECT_FALSE(root.Exists(FW_NEWRS_TEMP_DIR));
    EXPECT_EQ(root.ShellLog().find("run cp"), std::string::npos) << "copied in process";

    // untrimmed items that are no safe name refuse the package, before anything is placed
    root.WriteFile("/mnt/nand1-1/app", "old app");
    MakePackage(pkg, "rsfw", "[FIRMWARE PARSER]\napp = /mnt/nand1-1/app\n", {{"app", "new app"}, {"app ", "x"}});
    EXPECT_EQ(start_updatefile_and_reboot_fornewrs(pkg.c_str()), -1);
    EXPECT_EQ(root.ReadFile("/mnt/nand1-1/app"), "old app");
    EXPECT_FALSE(root.Exists(pkg));

    // a marker that cannot be written, then a reboot that fails: traced, package and marker gone
    std::filesystem::remove(root.Path(FW_HAVE_UPDATED_NEWRS_FILE));
    std::filesystem::create_directories(root.Path(std::string(FW_HAVE_UPDATED_NEWRS_FILE) + "/x"));
    MakePackage(pkg, "rsfw", "[FIRMWARE RESET]\nENABLE 1\n", {});
    EXPECT_EQ(start_updatefile_and_reboot_fornewrs(pkg.c_str()), -1);
    EXPECT_TRUE(traces.Contains("[B]-[utility]-"));
    EXPECT_TRUE(traces.Contains("creat update flag fail"));
    EXPECT_FALSE(root.Exists(pkg));
    std::filesystem::remove_all(root.Path(FW_HAVE_UPDATED_NEWRS_FILE));
    root.WriteFile("/bin/reboot", "#!/bin/sh\nexit 1\n");
    MakePackage(pkg, "rsfw", "[FIRMWARE RESET]\nENABLE 1\n", {});
    EXPECT_EQ(start_updatefile_and_reboot_fornewrs(pkg.c_str()), -1);
    EXPECT_TRUE(traces.Contains("reboot fail"));
    EXPECT_FALSE(root.Exists(FW_HAVE_UPDATED_NEWRS_FILE)) << "it would report a success at the next start";
    EXPECT_FALSE(root.Exists(pkg));
}

}  // namespace
