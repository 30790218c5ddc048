/*
 * Installs firmware packages, .zip or .gz archives with an upgrade.ini and a firmware folder. The
 * archive's listing is judged before anything is unpacked; then the ini is parsed into a list of
 * items, each item is checked and copied to its place, and the co-processor is updated, the unit
 * rebooted or the install reported as done. The network installer has its own sequence, while the
 * SD-card and resource-0 installers share InstallUnpacked. A marker file is written before the
 * co-processor update or reboot and taken back when that step fails. Paths go through UnitPath
 * just before they reach the system or a tool.
 */
#include "app/fw_package/fw_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "app/md5.h"
#include "app/obj_RsTransferServer/obj_RsUpdate.h"
#include "app/stm32_fw_update.h"
#include "app/trace.h"
#include "app/unit_settings.h"
#include "app/utility.h"
#include "app/variant.h"
#include "board/shell_tool.h"
#include "board/unit_path.h"

namespace fs = std::filesystem;

namespace {

// FwPackage_Pause divides its time by this value; the setter turns zero and negative divisors into
// 1, so the division always has a valid divisor.
struct FwPackageRun {
    std::atomic<int> pause_divisor{1};
};
FwPackageRun fw_package_run;

// Destinations that FwUpadte_FileCopy overwrites in place instead of truncating first. They are
// matched as substrings of the destination, and only a file that already exists is handled this
// way.
const char* const kExtDealList[] = {
    "/mnt/nand1-1/kelpdrome.bin",
    "/mnt/nand1-1/lib_romfs.bin",
    "/mnt/nand1-2/lib_romfs.bin",
};

struct HeaderName {
    const char* text;
    UpgradeIniKey_Type key;
};
// Two spellings of a header lead to the same key, so the rest of the parser sees only keys. The
// table is searched from the top and the first text found in the line wins.
const HeaderName kHeaders[] = {
    {"[DEVICE TYPE]", UpgradeIniKey_DeviceType},   {"[FIRMWARE VER]", UpgradeIniKey_FwVer},
    {"[FIREWARE VER]", UpgradeIniKey_FwVer},       {"[FIRMWARE PARSER]", UpgradeIniKey_FwParser},
    {"[FIREWARE PARSER]", UpgradeIniKey_FwParser}, {"[FIRMWARE RESET]", UpgradeIniKey_FwReset},
    {"[FIREWARE RESET]", UpgradeIniKey_FwReset},   {"[STM32]", UpgradeIniKey_Stm32},
    {"[END]", UpgradeIniKey_End},
};

// Cuts the text to fit and always terminates it: 20 characters into a 16-byte field keep the first
// 15. out_size must be at least 1, or out_size - 1 would wrap around.
void CopyCut(char* out, size_t out_size, const char* text, size_t length)
{
    const size_t n = length < out_size - 1 ? length : out_size - 1;
    memcpy(out, text, n);
    out[n] = '\0';
}

// the non-blank lines of the file, each cut at 99 characters as the line reader takes them
std::vector<std::string> IniLines(const char* text, size_t length)
{
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < length) {
        std::string line;
        // A longer line is split, not dropped: its rest is read as the next line. With a limit of
        // 99, a line of 250 characters becomes pieces of 99, 99 and 52, and a later piece is
        // parsed like a line of its own.
        while (i < length && line.size() < UPGRADE_INI_LINE_MAX) {
            const char c = text[i++];
            line += c;
            if (c == '\n') break;
        }
        // The helpers work on a terminated, writable C string, hence the copy. A NUL byte within
        // the line ends it here, because the result is taken from buf as a C string.
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back('\0');
        if (Judge_IsSpaceLine(buf.data())) continue;
        Delete_Linebreak(buf.data(), int(strlen(buf.data())));
        lines.emplace_back(buf.data());
    }
    return lines;
}

// index of the first line after the section's header, or -1 when the file has no such header
int SectionStart(const std::vector<std::string>& lines, UpgradeIniKey_Type key)
{
    // Only the first section with this key is found; a repeated one is ignored. When the header is
    // the last line the result equals lines.size(), so callers must check it before indexing.
    for (size_t i = 0; i < lines.size(); i++)
        if (UpgradeIni_KeyOfLine(lines[i].c_str()) == key) return int(i) + 1;
    return -1;
}

// False means out of memory only. A line that is no item is skipped with true, so that one stray
// line does not stop the parse.
bool AddItem(UpgradeIni_Parser_Stru* p, const std::string& line)
{
    // The first '=' splits the line and later ones belong to the path. "a=b" is skipped (1 >= 3 -
    // 2) while "a=bc" is taken; the size test comes first because size() - 2 would wrap for a
    // single character.
    const size_t eq = line.find('=');
    // an item needs its '=' before the line's last two characters
    if (eq == std::string::npos || line.size() < 2 || eq >= line.size() - 2) return true;
    N329fw_Stru item{};
    // untrimmed items that are no safe name or path then refuse the package
    const bool trim = !Variant().upgrade_items_untrimmed;
    CopyCut(item.fwname, sizeof item.fwname, line.data(), eq);
    if (trim) Delete_StrHeadTailSpace(item.fwname);
    CopyCut(item.update_path, sizeof item.update_path, line.data() + eq + 1, line.size() - eq - 1);
    // Must happen before UpgradeIni_ItemIsSafe sees the path, since that check splits at '/' only:
    // "\mnt\..\x" becomes "/mnt/../x" and its ".." is then found.
    for (char* c = item.update_path; *c; c++)
        if (*c == '\\') *c = '/';
    if (trim) Delete_StrHeadTailSpace(item.update_path);
    // The grown pointer is kept apart until it is known to be valid: when realloc fails the old
    // array still belongs to p, and UpgradeIni_ParseText frees it. Items are moved as raw bytes,
    // so the struct must stay trivially copyable.
    void* grown = realloc(p->n329fw_Items, sizeof(N329fw_Stru) * size_t(p->n329fw_cnt + 1));
    if (!grown) return false;
    p->n329fw_Items = static_cast<N329fw_Stru*>(grown);
    p->n329fw_Items[p->n329fw_cnt++] = item;
    return true;
}

// Lines without '=' are ignored, and a later line of the same kind overwrites an earlier one. The
// image name and the switch are stored separately; Stm32Wanted asks for both.
void ParseStm32Line(UpgradeIni_Parser_Stru* p, const std::string& line)
{
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    const std::string value = line.substr(eq + 1);
    // "fw_update=enable" names the switch, not an image; "update" is looked for before the
    // '=' only, so that an image named "fw=stm32_update.bin" stays an image
    if (line.substr(0, eq).find("update") != std::string::npos) {
        p->stm32fw_update_enble = value.find("enable") != std::string::npos ? 1 : 0;
    } else if (line.find("fw") != std::string::npos) {
        p->have_stm32fw = 1;
        CopyCut(p->stm32fwname, sizeof p->stm32fwname, value.data(), value.size());
        // untrimmed, "fw = a.bin" would miss its image
        Delete_StrHeadTailSpace(p->stm32fwname);
    }
}

// Gives "" both for a bare name and for an entry directly under the root, so the result does not
// tell "a" from "/a".
std::string Dirname(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string Basename(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EndsWith(const std::string& s, const char* tail)
{
    const size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Empty parts vanish: "/a//b/" gives a and b, the same as "a/b". Callers that care about an
// absolute path must therefore test the leading '/' themselves.
std::vector<std::string> Components(const std::string& path)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(path);
    while (std::getline(in, part, '/'))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

// Compares whole components, so "a/../b" is caught while a name such as "a..b" passes.
bool HasDotDot(const std::string& name)
{
    for (const auto& c : Components(name))
        if (c == "..") return true;
    return false;
}

// the path of an archive entry in one form: components joined by '/', "." and empty ones left out
std::string Normal(const std::string& name)
{
    // "./a//b/" becomes "a/b". A ".." is kept as it stands, not resolved. The set of links holds
    // this form, so every lookup in it must use the same form.
    std::string out;
    for (const auto& c : Components(name)) {
        if (c == ".") continue;
        if (!out.empty()) out += '/';
        out += c;
    }
    return out;
}

// a link's target stays inside the unpacking folder when resolved from the link's own folder;
// links: the archive's symbolic links (normal form). A target that walks on through another
// link goes wherever that link points ("a/l/.." with l -> ".."): refused
bool LinkStaysInside(const std::string& link_name, const std::string& target, const std::set<std::string>& links)
{
    // An absolute target would leave the unpacking folder at once. For the others the walk below
    // keeps the current folder in at: link "a/b/l" with target "../../x" goes a/b, a, top, x and
    // passes, while one more ".." finds at empty and is refused.
    if (target.empty() || target[0] == '/') return false;
    // the folder of the link's normal form: tar makes "a/l/" the link a/l, in folder a
    std::vector<std::string> at = Components(Dirname(Normal(link_name)));
    const std::vector<std::string> parts = Components(target);
    std::string path;
    for (size_t i = 0; i < parts.size(); i++) {
        const std::string& c = parts[i];
        if (c == ".") continue;
        if (c == "..") {
            if (at.empty()) return false;
            at.pop_back();
        } else {
            at.push_back(c);
        }
        path.clear();
        for (const auto& a : at) path += (path.empty() ? "" : "/") + a;
        // Only a step with more parts after it is tested, because the walk would then continue
        // through that link. A target that ends on another link is allowed here; that link's own
        // target is judged separately.
        if (i + 1 < parts.size() && links.count(path)) return false;
    }
    return true;
}

// true when the path lies below a symbolic link of the archive
bool BelowLink(const std::string& path, const std::set<std::string>& links)
{
    // Tests each folder above the entry but not the entry itself: for "a/b/c" these are "a" and
    // "a/b". A link is therefore not reported as lying below itself.
    const std::string n = Normal(path);
    for (size_t at = n.find('/'); at != std::string::npos; at = n.find('/', at + 1))
        if (links.count(n.substr(0, at))) return true;
    return false;
}

// every target that a long-listing row may give for the entry: the text after each place where
// the name and the separator stand, since a name or a target may itself hold the separator
std::vector<std::string> RowTargets(const std::string& row, const std::string& name, const char* separator)
{
    std::vector<std::string> targets;
    const std::string key = name + separator;
    // The search resumes one character on, so no later or overlapping place is missed. For name
    // "x" and separator " -> ", the row text "x -> x -> y" gives "x -> y" and "y"; the caller
    // requires every candidate to pass.
    for (size_t at = row.find(key); at != std::string::npos; at = row.find(key, at + 1))
        targets.push_back(row.substr(at + key.size()));
    return targets;
}

// Blank lines in the middle are kept and a final newline adds no extra line, which matters because
// names and rows are paired by their index.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

int Unpack(const std::string& package, const std::string& folder)
{
    const std::string host = UnitPath(package);
    const bool zip = EndsWith(package, ".zip");
    if (!zip && !EndsWith(package, ".gz")) {
        TRACE_E("package %s: neither .zip nor .gz", package.c_str());
        return -1;
    }
    // Has to come before the tool runs: once the archive is unpacked, an entry leading outside the
    // folder would already have been written.
    if (FwPackage_CheckListing(host, zip) != 0) return -1;
    const std::string to = UnitPath(folder) + "/";
    std::string listing;
    const int ms = Settings_GetMs(SETTING_TOOL_MS_UNPACK);
    // With -o unzip overwrites existing files without asking; a question would have nobody to
    // answer it. Any exit code other than 0 fails the unpacking, unzip's warnings included.
    const int rc = zip ? ShellTool_Run({"unzip", "-o", host, "-d", to}, ms, &listing)
                       : ShellTool_Run({"tar", "xzvf", host, "-C", to}, ms, &listing);
    if (rc != 0) {
        TRACE_E("unpack %s: exit %d", package.c_str(), rc);
        return -1;
    }
    return 0;
}

// 0, or the error of the mkdir
int MakeFolder(const std::string& folder)
{
    // Leftovers of an earlier run must go first: mkdir fails on an existing folder, and FirstEntry
    // could otherwise pick an old package's folder.
    FwFile_RemoveTree(folder);
    // 0700: a folder of 0600 could not be entered
    if (mkdir(UnitPath(folder).c_str(), 0700) != 0) {
        // Saved at once, because the trace call may change errno before it is returned.
        const int err = errno;
        TRACE_E("mkdir %s: %s", folder.c_str(), strerror(err));
        return err;
    }
    return 0;
}

// the first entry of the folder not starting with '.', "" when there is none
std::string FirstEntry(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(UnitPath(folder), ec)) {
        const std::string n = e.path().filename().string();
        if (!n.empty() && n[0] != '.') names.push_back(n);
    }
    if (names.empty()) return "";
    // Directory order is unspecified, so sorting makes the choice repeatable when a package holds
    // several top entries. A folder that cannot be opened gives "" like an empty one.
    std::sort(names.begin(), names.end());
    return names.front();
}

// each item placed; 0, or -1 at the first refused or failing item
int PlaceItems(const UpgradeIni_Parser_Stru& ini, const std::string& firmware, bool by_rules)
{
    // Items are placed in the order of the ini and nothing is rolled back: if the third of five
    // fails, the first two stay in their new state and the last two are not touched.
    for (int i = 0; i < ini.n329fw_cnt; i++) {
        const N329fw_Stru& it = ini.n329fw_Items[i];
        if (!UpgradeIni_ItemIsSafe(it)) {
            TRACE_E("upgrade.ini item \"%s\" -> \"%s\" refused", it.fwname, it.update_path);
            return -1;
        }
        const std::string source = firmware + "/" + it.fwname;
        // By rules, an item may delete its destination, be written to flash or overwrite a file in
        // place, as FwUpadte_FileCopy decides; otherwise every item is a plain copy, whatever its
        // name.
        if (by_rules) {
            if (FwUpadte_FileCopy(source.c_str(), it.update_path) != 0) return -1;
        } else if (!FwFile_Copy(source, it.update_path)) {
            return -1;
        }
    }
    return 0;
}

// An enabled switch without an image name, or an image with the switch off, leaves the
// co-processor alone, and the installers go on to look at reset_enble.
bool Stm32Wanted(const UpgradeIni_Parser_Stru& ini) { return ini.have_stm32fw && ini.stm32fw_update_enble; }

// -1 the image is named but missing, or the co-processor refused it; 0 updated
int UpdateStm32(const UpgradeIni_Parser_Stru& ini, const std::string& firmware)
{
    FILE* image = Stm32FwImage_Open(firmware.c_str(), ini.stm32fwname);
    if (!image) {
        TRACE_E("co-processor image %s/%s does not open", firmware.c_str(), ini.stm32fwname);
        return -1;
    }
    const int rc = Stm32FwUpdate(image);
    fclose(image);
    // Only -1 counts as a failure; any other result of the update is passed on as 0.
    return rc == -1 ? -1 : 0;
}

// Flushes first so that the files just placed are on storage before the unit goes down. 0 only
// means that the reboot command succeeded; the caller keeps running and must still finish its own
// work.
int Reboot()
{
    FwFile_Flush();
    return ShellTool_Run({"reboot"}, Settings_GetMs(SETTING_TOOL_MS_DEFAULT)) == 0 ? 0 : -1;
}

// Records which request this install belongs to, taken from the last apply request, together with
// the version. The full form also reads the package for its MD5 and size, so it must run while the
// package still exists.
bool WriteNewRsMarker(const std::string& package, const UpgradeIni_Parser_Stru& ini)
{
    uint32_t server = 0;
    int id = 0;
    RsUpdate_LastApplyRequest(&server, &id);
    char ip[16];
    ConvertIpInt2IpStr(server, ip);
    char text[160];
    if (Variant().newrs_plain_install) {
        // address, transfer id and version only
        const int n = snprintf(text, sizeof text, "%s\n%d\n%s\n", ip, id, ini.fw_ver);
        if (FwFile_Write(FW_HAVE_UPDATED_NEWRS_FILE, text, size_t(n))) return true;
        trace_line("B", "utility", __LINE__, "creat update flag fail\n");
        return false;
    }
    unsigned char digest[16];
    struct stat st {};
    if (FileMd5_Calculate(package.c_str(), digest) != 0 || stat(UnitPath(package).c_str(), &st) != 0) {
        TRACE_E("package %s cannot be read for its marker", package.c_str());
        return false;
    }
    // 32 hex digits and the NUL. Each snprintf writes two digits and a NUL that the next round
    // overwrites, so byte i lands at position 2 * i.
    char md5[33];
    for (int i = 0; i < 16; i++) snprintf(md5 + 2 * i, 3, "%02x", digest[i]);
    const int n = snprintf(text, sizeof text, "%s\n%d\n%s\n%s\n%d", ip, id, ini.fw_ver, md5, int(st.st_size));
    return FwFile_Write(FW_HAVE_UPDATED_NEWRS_FILE, text, size_t(n));
}

// Opens the tree to everyone, links excepted: changing a link's permissions would reach the file
// it points to. Errors are not reported to the caller.
void ChmodTree(const std::string& folder)
{
    std::error_code ec;
    const fs::path top = UnitPath(folder);
    fs::permissions(top, fs::perms::all, fs::perm_options::replace | fs::perm_options::nofollow, ec);
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_symlink()) continue;
        fs::permissions(it->path(), fs::perms::all, fs::perm_options::replace, ec);
    }
}

// the SD-card and resource-0 installers: one pattern, their own folder
int InstallUnpacked(const char* package_c, const std::string& folder, bool newrs)
{
    // the test program's resource-0 form: items copied as they stand, the package kept for the reboot
    const bool plain = newrs && Variant().newrs_plain_install;
    const std::string package = package_c ? package_c : "";
    // The common way out after the folder was made: it removes the folder and, for resource 0, the
    // package too. marker is true only once the marker has been written, and the return value lets
    // callers write "return fail(...)".
    auto fail = [&](bool marker) {
        FwFile_RemoveTree(folder);
        if (newrs) {
            FwFile_Remove(package);
            if (marker) FwFile_Remove(FW_HAVE_UPDATED_NEWRS_FILE);
        }
        FwFile_Flush();
        return -1;
    };
    if (const int err = MakeFolder(folder)) {
        if (plain) trace_line("B", "utility", __LINE__, "!!!!!FAIL:updatefile_and_reboot %s\n ", strerror(err));
        if (newrs) FwFile_Remove(package);
        return -1;
    }
    if (Unpack(package, folder) != 0) return fail(false);
    const std::string top = FirstEntry(folder);
    if (top.empty()) {
        TRACE_E("package %s holds no folder", package.c_str());
        return fail(false);
    }
    const std::string dir = folder + "/" + top;
    // Done before the items are placed, since FwFile_Copy creates a new destination with its
    // source's mode: the files copied from here start from 0777, less the umask.
    if (newrs && !plain) ChmodTree(dir + "/firmware");
    UpgradeIni_Parser_Stru ini{};
    // The order of the two tests matters: nothing is placed unless the ini was parsed. Freeing ini
    // is fine in either case, because the parser resets it before it opens the file.
    if (UpgradeIni_Parser(&ini, (dir + "/upgrade.ini").c_str()) != 0 ||
        PlaceItems(ini, dir + "/firmware", !plain) != 0) {
        UpgradeIni_Free(&ini);
        return fail(false);
    }
    // Written after all items are in place but before the co-processor update and the reboot,
    // because the marker must already be on storage when the unit restarts.
    if (newrs && !WriteNewRsMarker(package, ini)) {
        UpgradeIni_Free(&ini);
        return fail(false);
    }
    // 1 stands for files placed with no further step needed; the co-processor and reset branches
    // change it to 0. The co-processor comes first, so when both are asked for, the reset branch
    // is not entered.
    int result = 1;
    if (Stm32Wanted(ini)) {
        if (UpdateStm32(ini, dir + "/firmware") != 0) {
            UpgradeIni_Free(&ini);
            return fail(true);
        }
        if (!newrs) FwPackage_Pause(2000);
        result = 0;
    } else if (ini.reset_enble) {
        // The unpacked folder is removed before the restart, as nothing after it needs the files.
        // Only the resource-0 form runs the reboot itself; the SD-card form just returns 0.
        FwFile_RemoveTree(folder);
        FwPackage_Pause(50);
        result = 0;
        if (newrs) {
            if (!plain) FwFile_Remove(package);
            if (Reboot() != 0) {
                if (plain) trace_line("B", "utility", __LINE__, "reboot fail\n");
                UpgradeIni_Free(&ini);
                // a marker left behind would report success at the next start
                return fail(true);
            }
        }
    } else {
        // No restart follows here, so the result is reported at once to the server and transfer id
        // of the last apply request.
        FwFile_RemoveTree(folder);
        uint32_t server = 0;
        int id = 0;
        RsUpdate_LastApplyRequest(&server, &id);
        RsTrs_FwUpdateDoneReport(server, id, 0);
    }
    UpgradeIni_Free(&ini);
    FwFile_Flush();
    return result;
}

}  // namespace

// The header text may stand anywhere in the line and its case must match. A value line that
// happens to contain such a text therefore also counts as a header and ends the section before it.
UpgradeIniKey_Type UpgradeIni_KeyOfLine(const char* line)
{
    if (!line) return UpgradeIniKey_None;
    for (const auto& h : kHeaders)
        if (strstr(line, h.text)) return h.key;
    return UpgradeIniKey_None;
}

// A missing section is no error: its fields stay zero or empty and the result is 0. The struct is
// overwritten without a free, so one that still holds items must go through UpgradeIni_Free first.
int UpgradeIni_ParseText(UpgradeIni_Parser_Stru* p, const char* text, size_t length)
{
    if (!p) return -1;
    *p = UpgradeIni_Parser_Stru{};
    const std::vector<std::string> lines = IniLines(text ? text : "", text ? length : 0);
    // Takes the single line after the header. If the file ends there or another header follows at
    // once, the field keeps the empty string from the reset above.
    auto first_value = [&](UpgradeIniKey_Type key, char* out, size_t out_size) {
        const int at = SectionStart(lines, key);
        if (at < 0 || size_t(at) >= lines.size()) return;
        if (UpgradeIni_KeyOfLine(lines[size_t(at)].c_str()) != UpgradeIniKey_None) return;
        CopyCut(out, out_size, lines[size_t(at)].data(), lines[size_t(at)].size());
    };
    first_value(UpgradeIniKey_DeviceType, p->device_type, sizeof p->device_type);
    first_value(UpgradeIniKey_FwVer, p->fw_ver, sizeof p->fw_ver);
    // Hands each line up to the next known header to the callback. Sections are looked up by key,
    // so their order in the file does not matter; false is returned only when the callback gives
    // up.
    auto section = [&](UpgradeIniKey_Type key, auto&& each) {
        const int at = SectionStart(lines, key);
        if (at < 0) return true;
        for (size_t i = size_t(at); i < lines.size(); i++) {
            if (UpgradeIni_KeyOfLine(lines[i].c_str()) != UpgradeIniKey_None) break;
            if (!each(lines[i])) return false;
        }
        return true;
    };
    if (!section(UpgradeIniKey_FwParser, [&](const std::string& l) { return AddItem(p, l); })) {
        TRACE_E("upgrade.ini: no memory for item %d", p->n329fw_cnt + 1);
        UpgradeIni_Free(p);
        return -1;
    }
    // Only the first line with "ENABLE" decides: "ENABLE=1" sets the flag, "ENABLE=0" clears it,
    // and a second such line changes nothing.
    bool reset_seen = false;
    section(UpgradeIniKey_FwReset, [&](const std::string& l) {
        if (!reset_seen && l.find("ENABLE") != std::string::npos) {
            reset_seen = true;
            p->reset_enble = l.find('1') != std::string::npos ? 1 : 0;
        }
        return true;
    });
    section(UpgradeIniKey_Stm32, [&](const std::string& l) {
        ParseStm32Line(p, l);
        return true;
    });
    return 0;
}

int UpgradeIni_Parser(UpgradeIni_Parser_Stru* parser, const char* path)
{
    if (!parser) return -1;
    *parser = UpgradeIni_Parser_Stru{};
    FILE* f = path ? fopen(UnitPath(path).c_str(), "rb") : nullptr;
    if (!f) {
        TRACE_E("upgrade.ini %s: %s", path ? path : "(null)", strerror(errno));
        return -1;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return UpgradeIni_ParseText(parser, text.data(), text.size());
}

// Clearing the pointer and the count makes a second call harmless, so error paths may free without
// knowing how far the parse came. The other fields keep their values.
void UpgradeIni_Free(UpgradeIni_Parser_Stru* parser)
{
    if (!parser) return;
    free(parser->n329fw_Items);
    parser->n329fw_Items = nullptr;
    parser->n329fw_cnt = 0;
}

// The name must be a single component, so the source stays in the firmware folder. The destination
// must be absolute, more than "/" alone and free of "." and "..": "/mnt/a.bin" passes,
// "/mnt/../a.bin" does not.
bool UpgradeIni_ItemIsSafe(const N329fw_Stru& item)
{
    if (!IsSafeNameComponent(item.fwname)) return false;
    const std::string path = item.update_path;
    if (path.size() < 2 || path[0] != '/') return false;
    for (const auto& c : Components(path))
        if (c == ".." || c == ".") return false;
    return true;
}

int FwPackage_CheckListing(const std::string& host, bool zip)
{
    // Two listings are needed: the bare names are exact but carry no type, while the long rows
    // show type and link target but cannot be split reliably at the name.
    std::string names_text, long_text;
    const int ms = Settings_GetMs(SETTING_TOOL_MS_UNPACK);
    const int a = zip ? ShellTool_Run({"unzip", "-Z1", host}, ms, &names_text)
                      : ShellTool_Run({"tar", "-tzf", host}, ms, &names_text);
    const int b = zip ? ShellTool_Run({"unzip", "-Z", host}, ms, &long_text)
                      : ShellTool_Run({"tar", "-tvzf", host}, ms, &long_text);
    std::vector<std::string> names = SplitLines(names_text), rows = SplitLines(long_text);
    // unzip's long listing has two heading lines and a closing total. For two entries it prints
    // five lines, of which the middle two remain and match the two names.
    if (zip && rows.size() >= 3) rows = std::vector<std::string>(rows.begin() + 2, rows.end() - 1);
    if (a != 0 || b != 0) {
        TRACE_E("package %s cannot be listed", host.c_str());
        return -1;
    }
    // A zip stores a symbolic link's target as the member's content, so printing the member yields
    // it. A name with pattern characters could match other members; it returns false, and the link
    // is refused.
    return FwPackage_CheckEntries(host, names, rows, zip, [&](const std::string& name, std::string* target) {
        // unzip reads member names as patterns
        return name.find_first_of("*?[]\\") == std::string::npos &&
               ShellTool_Run({"unzip", "-p", host, name}, ms, target) == 0;
    });
}

int FwPackage_CheckEntries(const std::string& host, const std::vector<std::string>& names,
                           const std::vector<std::string>& rows, bool zip,
                           const std::function<bool(const std::string& name, std::string* target)>& read_link)
{
    // names[i] and rows[i] must describe the same entry, so differing counts make every later
    // verdict meaningless. An empty archive is refused here as well.
    if (names.empty() || names.size() != rows.size()) {
        TRACE_E("package %s cannot be listed", host.c_str());
        return -1;
    }
    auto refuse = [&](const std::string& name, const char* why) {
        TRACE_E("package %s: entry \"%s\" %s", host.c_str(), name.c_str(), why);
        return -1;
    };
    // the targets of the symbolic and the hard links, judged once every link is known
    std::vector<std::pair<size_t, std::vector<std::string>>> symlinks, hardlinks;
    // Filled completely before any target is judged, because a target may pass through a link
    // listed later in the archive.
    std::set<std::string> links;
    for (size_t i = 0; i < names.size(); i++) {
        const std::string& name = names[i];
        // The first character of a long row is the entry's type: 'l' for a symbolic link, 'h' for
        // a hard link in tar's listing.
        const char type = rows[i].empty() ? '?' : rows[i][0];
        if (name.empty() || name[0] == '/' || HasDotDot(name)) return refuse(name, "would land outside its folder");
        if (type == 'l') {
            std::vector<std::string> targets;
            if (zip) {
                std::string target;
                if (!read_link(name, &target)) return refuse(name, "is a link that cannot be read");
                targets.push_back(target);
            } else {
                targets = RowTargets(rows[i], name, " -> ");
            }
            if (targets.empty()) return refuse(name, "is a link without a target");
            symlinks.push_back({i, targets});
            links.insert(Normal(name));
        } else if (type == 'h') {
            // tar resolves a hard link's target from the unpacking folder, not from the link's own
            // folder, so the target is later compared directly with the entry names and needs no
            // walk.
            std::vector<std::string> targets = RowTargets(rows[i], name, " link to ");
            if (targets.empty()) return refuse(name, "is a hard link without a target");
            hardlinks.push_back({i, targets});
        }
    }
    for (const auto& [i, targets] : symlinks)
        for (const auto& t : targets)
            if (!LinkStaysInside(names[i], t, links)) return refuse(names[i], "is a link that points outside its folder");
    // a hard link to a symbolic link is one more symbolic link, with the same target but in
    // the hard link's own folder
    for (const auto& [i, targets] : hardlinks)
        for (const auto& t : targets)
            if (t.empty() || t[0] == '/' || HasDotDot(t) || links.count(Normal(t)) ||
                BelowLink(t, links))
                return refuse(names[i], "is a hard link to a file outside its folder or to a link");
    // an entry below a link would be written wherever the link points
    for (const auto& name : names)
        if (BelowLink(name, links)) return refuse(name, "lies below a link");
    return 0;
}

// Source and destination must be different files, since opening the destination empties it before
// the first read. After a failed copy, a partly written destination stays behind.
bool FwFile_Copy(const std::string& source, const std::string& destination)
{
    const int in = open(UnitPath(source).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        TRACE_E("cp %s %s: %s", source.c_str(), destination.c_str(), strerror(errno));
        return false;
    }
    struct stat st {};
    fstat(in, &st);
    // as cp: an existing destination keeps its inode and mode
    const int out = open(UnitPath(destination).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        TRACE_E("cp %s %s: %s", source.c_str(), destination.c_str(), strerror(errno));
        close(in);
        return false;
    }
    bool ok = true;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // write may take fewer bytes than asked: of 65536 it might take 40000, and the next round
        // then sends the remaining 25536 from buf + 40000.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(out, buf + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    // Some file systems report a failed write only on close, so its result counts towards success
    // too.
    if (close(out) != 0) ok = false;
    close(in);
    if (!ok) TRACE_E("cp %s %s: %s", source.c_str(), destination.c_str(), strerror(errno));
    return ok;
}

// A rename replaces the destination in one step but works only within one file system; EXDEV
// signals two, and only then is the file copied and the source removed. If that removal fails,
// both files exist and the result is false.
bool FwFile_Move(const std::string& source, const std::string& destination)
{
    if (rename(UnitPath(source).c_str(), UnitPath(destination).c_str()) == 0) return true;
    if (errno != EXDEV) {
        TRACE_E("mv %s %s: %s", source.c_str(), destination.c_str(), strerror(errno));
        return false;
    }
    return FwFile_Copy(source, destination) && FwFile_Remove(source);
}

bool FwFile_Remove(const std::string& path)
{
    if (unlink(UnitPath(path).c_str()) == 0) return true;
    TRACE_E("rm %s: %s", path.c_str(), strerror(errno));
    return false;
}

// A missing path is no error and failures are not reported. A symbolic link in the tree is removed
// itself; its target is left alone.
void FwFile_RemoveTree(const std::string& path)
{
    std::error_code ec;
    fs::remove_all(UnitPath(path), ec);
}

bool FwFile_Write(const std::string& path, const void* data, size_t length, unsigned mode)
{
    const int fd = open(UnitPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        TRACE_E("create %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    // A short write counts as a failure. The fsync puts the data on storage before success is
    // reported, which the markers rely on because a reboot may follow.
    const bool ok = write(fd, data, length) == ssize_t(length) && fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is closed even when the write
    // failed.
    if (close(fd) != 0 || !ok) {
        TRACE_E("write %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

void FwFile_Flush() { sync(); }

void FwPackage_SetPauseScaleForTest(int divisor) { fw_package_run.pause_divisor = divisor > 0 ? divisor : 1; }

void FwPackage_Pause(int ms)
{
    // Whole-number division: with divisor 100, a pause of 2000 ms lasts 20 ms and one of 50 ms is
    // 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms / fw_package_run.pause_divisor.load()));
}

int BspUpdate_Process(const char* loader, const char* source, const char* destination)
{
    std::string mounts;
    const int ms = Settings_GetMs(SETTING_TOOL_MS_DEFAULT);
    if (ShellTool_Run({"mount"}, ms, &mounts) < 0) {
        TRACE_E("BspUpdate_Process: the mount table cannot be read");
        return -1;
    }
    // Without a yaffs2 mount the image is an ordinary file and is simply moved, so the source is
    // gone afterwards and loader is not used. Otherwise the update script writes it, guided by the
    // ini file that has to exist first.
    if (mounts.find("yaffs2") == std::string::npos) {
        TRACE_PRINT("BspUpdate_Process:fat copy:%s\n", source);
        return FwFile_Move(source, destination) ? 0 : -1;
    }
    // the update tool's own layout: a blank line only before the image address
    std::string ini = "[NandLoader File Name]\n";
    ini += loader;
    ini += "\n[Execute File Name]\n";
    ini += source;
    ini += "\n[Execute Image Number]\n1\n\n[Execute Image Address]\n0\n";
    if (!FwFile_Write(FW_NANDWRITER_INI, ini.data(), ini.size())) return -1;
    ShellTool_Run({"ls", "-l"}, ms);
    FwPackage_Pause(3000);
    if (ShellTool_RunScript(FW_BSP_UPDATE_SCRIPT, Settings_GetMs(SETTING_TOOL_MS_NAND_UPDATE)) != 0) {
        TRACE_E("BspUpdate_Process: %s failed", FW_BSP_UPDATE_SCRIPT);
        return -1;
    }
    ShellTool_Run({"ls", "-l"}, ms);
    FwPackage_Pause(3000);
    return 0;
}

// The cases are tested in a fixed order: deletion by the source's name, then the flash image, then
// in-place files, and at last a plain copy. 0 means done, -1 failed.
int FwUpadte_FileCopy(const char* source_c, const char* destination_c)
{
    if (!source_c || !destination_c) return -1;
    const std::string source = source_c, destination = destination_c;
    // The item name DELETE is an instruction, so no such source file is needed. A failed unlink is
    // traced but still returns 0: an already missing file does not stop the remaining items.
    if (Basename(source) == "DELETE") {
        TRACE_PRINT("FwUpadte_remove:%s\n", destination_c);
        if (unlink(UnitPath(destination).c_str()) != 0) TRACE_E("%s", strerror(errno));
        return 0;
    }
    if (destination.find("conprog.bin") != std::string::npos) {
        // a failed NAND write must not count as placed: the caller would reboot into it
        return BspUpdate_Process(FW_NAND_LOADER, source_c, destination_c);
    }
    for (const char* ext : kExtDealList) {
        if (destination.find(ext) == std::string::npos) continue;
        TRACE_PRINT("FwUpadte_FileCopy Ext:%s\n", destination_c);
        // Without O_CREAT, a destination that does not exist fails to open, and the break leads on
        // to the plain copy, which creates it.
        const int out = open(UnitPath(destination).c_str(), O_RDWR | O_CLOEXEC);
        if (out < 0) {
            TRACE_PRINT("Change to_FileCopy normal:%s\n", destination_c);
            break;
        }
        const int in = open(UnitPath(source).c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = in >= 0;
        off_t total = 0;
        char block[512];
        while (ok) {
            const ssize_t n = read(in, block, sizeof block);
            if (n == 0) break;
            ok = n > 0 && write(out, block, size_t(n)) == n;
            total += n > 0 ? n : 0;
        }
        struct stat st {};
        // The file was not truncated on opening, so a longer old version leaves a tail: 600 new
        // bytes over an old 1000 are cut back to 600.
        if (ok && fstat(out, &st) == 0 && st.st_size > total) ok = ftruncate(out, total) == 0;
        if (ok) ok = fsync(out) == 0;
        if (!ok) TRACE_E("%s", strerror(errno));
        if (in >= 0) close(in);
        close(out);
        if (!ok) return -1;
        // The in-place form uses up its source, whereas the plain copy below leaves it in the
        // unpacked folder.
        unlink(UnitPath(source).c_str());
        return 0;
    }
    TRACE_PRINT("FwUpadte_FileCopy normal:%s\n", destination_c);
    if (!FwFile_Copy(source, destination)) {
        TRACE_E("%s", strerror(errno));
        return -1;
    }
    return 0;
}

int start_updatefile_and_reboot(uint32_t server_ip, const char* package_c)
{
    const std::string package = package_c ? package_c : "";
    const std::string name = Basename(package);
    std::string folder;
    // The archive's top folder must bear the package's own name: "fw1.zip" is expected to hold
    // "fw1/upgrade.ini". Any other ending leaves folder empty, which stops the install before
    // unpacking.
    if (EndsWith(name, ".gz")) folder = name.substr(0, name.size() - 3);
    else if (EndsWith(name, ".zip")) folder = name.substr(0, name.size() - 4);
    UpgradeIni_Parser_Stru ini{};
    int result = -1;
    bool marker = false;
    const std::string dir = std::string(FW_TFTP_DIR) + "/" + folder;
    // Runs once; each break leads to the shared cleanup below with result still -1 unless it was
    // set before.
    do {
        if (folder.empty() || Unpack(package, FW_TFTP_DIR) != 0) break;
        if (UpgradeIni_Parser(&ini, (dir + "/upgrade.ini").c_str()) != 0) break;
        if (PlaceItems(ini, dir + "/firmware", false) != 0) break;
        if (!ini.reset_enble && !Stm32Wanted(ini)) {
            result = 1;
            break;
        }
        // The marker holds the four bytes of server_ip as they lie in memory, so its reader must
        // use the same byte order.
        if (!FwFile_Write(FW_HAVE_UPDATED_FILE, &server_ip, 4)) break;
        marker = true;
        if (Stm32Wanted(ini)) {
            result = UpdateStm32(ini, dir + "/firmware");
            break;
        }
        FwFile_Remove(package);
        FwPackage_Pause(50);
        result = Reboot();
    } while (false);
    // a marker left behind would report success at the next start
    if (result == -1 && marker) FwFile_Remove(FW_HAVE_UPDATED_FILE);
    UpgradeIni_Free(&ini);
    // Runs on every path, also after the package was already removed for the reboot; the direct
    // unlink then fails silently where FwFile_Remove would trace an error.
    unlink(UnitPath(package).c_str());
    FwFile_Flush();
    return result;
}

// The package stays where it is, no marker is written and no reboot is run: 0 or 1 tells the
// caller which way the install ended, -1 that it failed.
int start_updatefile_and_reboot_forsdcard(const char* package)
{
    return InstallUnpacked(package, FW_SD_TEMP_DIR, false);
}

int start_updatefile_and_reboot_fornewrs(const char* package)
{
    return InstallUnpacked(package, FW_NEWRS_TEMP_DIR, true);
}
