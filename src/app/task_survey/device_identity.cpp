/*
 * Keeps the unit's serial and node ids in one text file and its network settings in a shell
 * script, both made of lines recognised by '#' tags, and brings serial and MAC into line with the
 * chip id reported by the co-processor. Identity reads go through a loader that can fall back to a
 * backup, and rewrites build the whole new text, write it to a temporary file and rename that over
 * the target. One mutex is held over each read or rewrite of either file; it is not recursive, so
 * a function that takes it must not be called with it held.
 */
#include "app/task_survey/device_identity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "app/net_helpers.h"
#include "app/task_reply.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/unit_settings.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "board/shell_tool.h"
#include "board/unit_path.h"

namespace {

struct Identity_Run {
    std::mutex lock;  // one rewrite of the identity file or the network script at a time
};
Identity_Run identity_run;

constexpr uint8_t OBJ_ID_NET_MANAGE_COPROC = 100;  // the co-processor's network object
constexpr int CHIP_ID_REQ_TYPE = 60;
// With two attempts, an unanswered request can hold the calling task for about 10 seconds (2 x
// 5000 ms).
constexpr int CHIP_ID_WAIT_MS = 5000;
constexpr int CHIP_ID_ATTEMPTS = 2;

constexpr const char* KEY_MFG_SN = "#mfg_sn";
constexpr const char* KEY_IP_NODE_ID = "#ip_node_id";
constexpr const char* KEY_DIP_NODE_ID = "#dip_set_node_id";

// one managed line of the network script: its tag, the command before the value and the tag text after it
struct RouteLine {
    const char* tag;
    const char* command;
    const char* tail;
};
// tested in this order: "#mac" before "#ip", "#mask" before "#gateway"
const RouteLine kRouteLines[] = {
    {.tag = "#mac", .command = "/sbin/ifconfig eth0 hw ether", .tail = "#mac"},
    {.tag = "#ip", .command = "/sbin/ifconfig eth0", .tail = "up #ip"},
    {.tag = "#mask", .command = "/sbin/route add -net 224.0.0.0 netmask", .tail = "dev eth0 #mask"},
    {.tag = "#gateway", .command = "/sbin/route add default gw", .tail = "dev eth0 #gateway"},
};

bool ReadWhole(const std::string& unit_path, std::string* text, int* err)
{
    std::ifstream in(UnitPath(unit_path), std::ios::binary);
    if (!in) {
        // A stream open is not required to set errno, so ENOENT stands in for 0 and the caller
        // gets a nonzero reason for the failure.
        if (err) *err = errno ? errno : ENOENT;
        return false;
    }
    std::stringstream s;
    // An empty file only sets the fail bit of s; the result is then an empty text and still a
    // successful read, which IdentitySound rejects later.
    s << in.rdbuf();
    *text = s.str();
    return true;
}

// whole lines, whatever their length; the '\n' is cut, a '\r' stays part of the line
std::vector<std::string> SplitLines(const std::string& text)
{
    // A closing newline yields no extra empty line, so the rewriters can add "\n" to each line
    // without the file growing.
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// the text of a line from its first '#', or "" when it has none
std::string FromHash(const std::string& line)
{
    size_t p = line.find('#');
    return p == std::string::npos ? std::string() : line.substr(p);
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The text must begin with the key, as LastKeyLine delivers it. Whitespace is dropped wherever it
// stands, including the '\r' that API_SetLocalSn writes, and exactly 12 digits must remain. Each
// pair makes one byte: "1b" becomes 1 * 16 + 11 = 27. A bad digit may leave sn partly filled, so
// callers pass a scratch array.
bool ParseSnValue(const std::string& tagged, uint8_t sn[6])
{
    std::string digits;
    for (char c : tagged.substr(strlen(KEY_MFG_SN)))
        if (!isspace(static_cast<unsigned char>(c))) digits += c;
    if (digits.size() != 12) return false;
    for (int i = 0; i < 6; i++) {
        unsigned v = 0;
        for (int k = 0; k < 2; k++) {
            char c = digits[size_t(i * 2 + k)];
            if (!isxdigit(static_cast<unsigned char>(c))) return false;
            v = v * 16 + unsigned(isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10));
        }
        sn[i] = uint8_t(v);
    }
    return true;
}

// the last line of the key; false when there is none
bool LastKeyLine(const std::vector<std::string>& lines, const char* key, std::string* tagged)
{
    // Keys are matched by prefix, so no identity key may be the beginning of another. When a key
    // occurs twice the later line wins, and tagged is left alone when none is found.
    bool found = false;
    for (const auto& l : lines) {
        std::string t = FromHash(l);
        if (StartsWith(t, key)) {
            *tagged = t;
            found = true;
        }
    }
    return found;
}

// a working or backup identity file that can be trusted: not empty, no NUL bytes, at least
// one tagged line, and a serial (when it has one) of 12 hexadecimal digits
bool IdentitySound(const std::string& text)
{
    if (text.empty() || text.find('\0') != std::string::npos) return false;
    std::vector<std::string> lines = SplitLines(text);
    bool tagged = false;
    for (const auto& l : lines)
        if (l.find('#') != std::string::npos) tagged = true;
    if (!tagged) return false;
    // Only the serial is checked for its form. A file without one is still sound, and a malformed
    // node id does not cause a switch to the backup.
    std::string sn_line;
    uint8_t sn[6];
    if (LastKeyLine(lines, KEY_MFG_SN, &sn_line) && !ParseSnValue(sn_line, sn)) return false;
    return true;
}

// The identity text to read: the working file, or its backup when the working file is
// missing or damaged. from_backup tells which; false when neither file can be read.
bool LoadIdentity(std::string* text, bool* from_backup, int* err)
{
    std::string work, bak;
    int work_err = 0;
    bool have_work = ReadWhole(MFG_SN_FILE, &work, &work_err);
    if (have_work && IdentitySound(work)) {
        *text = work;
        *from_backup = false;
        return true;
    }
    if (ReadWhole(MFG_SN_BAK_FILE, &bak, nullptr) && IdentitySound(bak)) {
        TRACE_E("identity: %s %s, using %s", MFG_SN_FILE, have_work ? "damaged" : "missing", MFG_SN_BAK_FILE);
        *text = bak;
        *from_backup = true;
        return true;
    }
    // Here neither file passed the check. A readable but damaged working file is still handed out,
    // so that its intact lines stay usable; with no working file the call fails, even if an
    // unsound backup exists.
    if (!have_work) {
        if (err) *err = work_err;
        return false;
    }
    *text = work;
    *from_backup = false;
    return true;
}

int WriteAllFd(int fd, const std::string& text)
{
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        // write may take only part of the data: if 200 of 300 bytes are accepted, p moves on by
        // 200 and the loop writes the remaining 100. An interrupted call is simply repeated.
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        left -= size_t(n);
    }
    return 0;
}

// writes text to a unit path and flushes it; 0 or -1 (errno set)
int WriteFlushed(const std::string& unit_path, const std::string& text, mode_t mode)
{
    int fd = open(UnitPath(unit_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    int rc = WriteAllFd(fd, text);
    // The data is flushed before the caller renames the file, so that after a power cut the new
    // name does not point to content that never reached storage.
    if (rc == 0) rc = fsync(fd);
    int saved = errno;
    // The mode given to open is cut by the umask and ignored for a file that already exists, so it
    // is set again here. errno is saved around this and the close because callers print it as the
    // reason for the failure.
    fchmod(fd, mode);
    close(fd);
    errno = saved;
    return rc;
}

// A rename changes the directory, so the folder needs its own flush to make the new name last.
// "/a/b/c" flushes "/a/b", and a file directly under the root flushes "/". Failures are ignored
// because the new content is already in place.
void FlushFolder(const std::string& unit_path)
{
    std::string host = UnitPath(unit_path);
    size_t slash = host.rfind('/');
    std::string dir = slash == std::string::npos || slash == 0 ? "/" : host.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// writes the temporary file and renames it over the target, so the target is always
// either its old or its new content
int ReplaceViaTemp(const char* target, const char* temp, const std::string& text, mode_t mode)
{
    if (WriteFlushed(temp, text, mode) != 0) {
        // The trace comes before the unlink, which could overwrite errno.
        TRACE_E("SetNetWork error:%s %s", temp, strerror(errno));
        unlink(UnitPath(temp).c_str());
        return -1;
    }
    // rename replaces the target in one step only within one filesystem, so temp and target must
    // lie on the same one.
    if (rename(UnitPath(temp).c_str(), UnitPath(target).c_str()) != 0) {
        TRACE_E("SetNetWork error:rename %s %s", target, strerror(errno));
        unlink(UnitPath(temp).c_str());
        return -1;
    }
    FlushFolder(target);
    return 0;
}

// Rewrites the identity file with the key's line replaced (appended when missing). The old
// content is kept as the backup first; a damaged working file never overwrites a sound backup.
int RewriteIdentityLocked(const char* key, const std::string& new_line)
{
    // Runs with identity_run.lock held by the caller and returns 0 or 1. When nothing can be
    // loaded, source stays empty and the new file holds just new_line, which must bring its own
    // line end. If the key occurs several times, each of its lines is replaced.
    std::string source;
    bool from_backup = false;
    bool have_source = LoadIdentity(&source, &from_backup, nullptr);

    std::string out;
    bool replaced = false;
    for (const auto& l : SplitLines(source)) {
        if (l.find('#') == std::string::npos) continue;  // only tagged lines are kept
        if (StartsWith(FromHash(l), key)) {
            out += new_line;
            replaced = true;
        } else {
            out += l + "\n";
        }
    }
    if (!replaced) out += new_line;

    if (WriteFlushed(MFG_SN_TEMP_FILE, out, 0644) != 0) {
        TRACE_E("SetNetWork error:%s %s", MFG_SN_TEMP_FILE, strerror(errno));
        unlink(UnitPath(MFG_SN_TEMP_FILE).c_str());
        return 1;
    }
    // The backup is written after the temporary file is complete and before the rename, so the
    // working file is still whole while the backup is being truncated. A source that came from the
    // backup is not written back to it. A failed backup is only traced and the update goes on.
    if (have_source && !from_backup && WriteFlushed(MFG_SN_BAK_FILE, source, 0644) != 0)
        TRACE_E("SetNetWork error:%s %s", MFG_SN_BAK_FILE, strerror(errno));
    if (rename(UnitPath(MFG_SN_TEMP_FILE).c_str(), UnitPath(MFG_SN_FILE).c_str()) != 0) {
        TRACE_E("SetNetWork error:rename %s %s", MFG_SN_FILE, strerror(errno));
        unlink(UnitPath(MFG_SN_TEMP_FILE).c_str());
        return 1;
    }
    FlushFolder(MFG_SN_FILE);
    return 0;
}

// the number of the key's last line; 0 when there is none, no file or no number
uint16_t ReadNodeId(const char* key)
{
    std::lock_guard<std::mutex> g(identity_run.lock);
    std::string text;
    bool from_backup = false;
    int err = 0;
    // 0 is also a number the file may hold, so callers cannot tell it from a missing file, key or
    // number.
    if (!LoadIdentity(&text, &from_backup, &err)) return 0;
    std::string tagged;
    if (!LastKeyLine(SplitLines(text), key, &tagged)) return 0;
    const char* p = tagged.c_str() + strlen(key);
    while (*p == ' ' || *p == '\t') p++;
    // Requiring a digit first keeps out a minus sign, which strtoul would accept and wrap to a
    // huge value.
    if (!isdigit(static_cast<unsigned char>(*p))) {
        TRACE_E("GetLocalIpNodeId error:%s has no number", key);
        return 0;
    }
    char* end = nullptr;
    unsigned long v = strtoul(p, &end, 10);
    // 65535 is the largest id; 70000 is refused instead of being cut to 4464. A number too long
    // for strtoul comes back as its maximum and is refused here too.
    if (v > 0xFFFF) {
        TRACE_E("GetLocalIpNodeId error:%s %lu out of range", key, v);
        return 0;
    }
    return uint16_t(v);
}

bool ParseDecimalOctets(const char* text, uint32_t* addr)
{
    if (!text) return false;
    const char* p = text;
    uint8_t b[4];
    for (int i = 0; i < 4; i++) {
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
        unsigned v = 0;
        int digits = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            v = v * 10 + unsigned(*p - '0');
            if (++digits > 3) return false;
            p++;
        }
        if (v > 255) return false;
        b[i] = uint8_t(v);
        if (i < 3) {
            if (*p != '.') return false;
            p++;
        }
    }
    if (*p != '\0') return false;
    // network order: the first octet is the lowest byte in memory
    uint32_t a;
    memcpy(&a, b, 4);
    *addr = a;
    return true;
}

// the chip-id answer carries its 6 bytes after the head (a sum byte follows)
bool ChipIdAnswerFits(const uint8_t*, int len, const void*) { return len >= 4 + 6; }

std::string ScriptLine(const RouteLine& row, const std::string& value)
{
    return std::string(row.command) + " " + value + " " + row.tail + "\n";
}

// why an address cannot be a host's, and how that reads for the unit's address and its gateway
enum HostFault { HOST_OK, HOST_ZERO_NET, HOST_LOOPBACK, HOST_MULTICAST, HOST_CLASS_E, HOST_NET_ADDR, HOST_BROADCAST };
struct HostFaultText {
    HostFault fault;
    const char* address;
    const char* gateway;
};
const HostFaultText kHostFaultTexts[] = {
    {.fault = HOST_ZERO_NET, .address = "address in 0.0.0.0/8", .gateway = "gateway in 0.0.0.0/8"},
    {.fault = HOST_LOOPBACK, .address = "address in 127.0.0.0/8", .gateway = "gateway in 127.0.0.0/8"},
    {.fault = HOST_MULTICAST, .address = "multicast address", .gateway = "multicast gateway"},
    {.fault = HOST_CLASS_E, .address = "class-E address", .gateway = "class-E gateway"},
    {.fault = HOST_NET_ADDR, .address = "address is the network's own",
     .gateway = "gateway is the network's own address"},
    {.fault = HOST_BROADCAST, .address = "address is the network's broadcast address",
     .gateway = "gateway is the network's broadcast address"},
};

// A new HostFault value needs a row in the table, otherwise it reads as the general text below.
const char* FaultText(HostFault f, bool gateway)
{
    for (const HostFaultText& t : kHostFaultTexts)
        if (t.fault == f) return gateway ? t.gateway : t.address;
    return "not a host address";
}

// host-order address h on its own
HostFault AddressClassFault(uint32_t h)
{
    switch (h >> 24) {
    case 0: return HOST_ZERO_NET;
    case 127: return HOST_LOOPBACK;
    default: break;
    }
    if ((h >> 28) == 0xE) return HOST_MULTICAST;
    if ((h >> 28) == 0xF) return HOST_CLASS_E;  // 255.255.255.255 too
    return HOST_OK;
}

// host-order address h inside the subnet of host-order mask m
HostFault SubnetFault(uint32_t h, uint32_t m)
{
    if (m == 0) return HOST_OK;  // a netmask not known: no network to be the address of
    if ((h & ~m) == 0) return HOST_NET_ADDR;
    if ((h | m) == 0xFFFFFFFFu) return HOST_BROADCAST;
    return HOST_OK;
}

bool ContiguousMask(uint32_t m)
{
    const uint32_t hosts = ~m;
    return (hosts & (hosts + 1)) == 0;
}

}  // namespace

// ---------------- network values ----------------

const char* Identity_NetValuesFault(const IdentityNetValues& now, const IdentityNetValues& next)
{
    // The values arrive in network order and are turned to host order for the bit tests. The
    // result is a fixed text for the first fault found, or nullptr when there is none.
    const uint32_t ip = ntohl(next.ip), mask = ntohl(next.mask), gateway = ntohl(next.gateway);
    const bool ip_changed = next.ip != now.ip, mask_changed = next.mask != now.mask;
    const bool gateway_changed = next.gateway != now.gateway;
    const bool mac_changed = memcmp(next.mac, now.mac, 6) != 0;

    if (ip_changed)
        if (HostFault f = AddressClassFault(ip)) return FaultText(f, false);
    if (mask_changed) {
        if (mask == 0) return "netmask 0.0.0.0";
        if (!ContiguousMask(mask)) return "netmask not contiguous";
    }
    if (ip_changed || mask_changed || gateway_changed) {
        if (HostFault f = SubnetFault(ip, mask)) return FaultText(f, false);
        if (gateway_changed)
            if (HostFault f = AddressClassFault(gateway)) return FaultText(f, true);
        // a gateway the unit already runs without stays none
        if (next.gateway != 0) {
            if ((gateway & mask) != (ip & mask)) return "gateway outside the new subnet";
            if (HostFault f = SubnetFault(gateway, mask)) return FaultText(f, true);
        }
    }
    if (mac_changed) {
        static const uint8_t zero[6] = {};
        if (memcmp(next.mac, zero, 6) == 0) return "MAC all zero";
        // The lowest bit of the first byte marks a group address, which also covers the broadcast
        // address ff:ff:ff:ff:ff:ff.
        if (next.mac[0] & 0x01) return "multicast MAC";
    }
    return nullptr;
}

// ---------------- address texts ----------------

bool Identity_ParseIp(const char* text, uint32_t* addr) { return ParseDecimalOctets(text, addr); }

bool Identity_ParseMac(const char* text, uint8_t mac[6])
{
    // Each group may have one or two digits in either case, so "0:1A:2b:3:4:5" reads as
    // 00:1a:2b:03:04:05. mac is filled as the parse goes on and may be partly written when false
    // is returned.
    if (!text) return false;
    const char* p = text;
    for (int i = 0; i < 6; i++) {
        unsigned v = 0;
        int digits = 0;
        while (isxdigit(static_cast<unsigned char>(*p))) {
            char c = *p;
            v = v * 16 + unsigned(isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10));
            if (++digits > 2) return false;
            p++;
        }
        if (digits == 0) return false;
        mac[i] = uint8_t(v);
        if (i < 5) {
            if (*p != ':') return false;
            p++;
        }
    }
    return *p == '\0';
}

std::string Identity_IpPadded(uint32_t addr)
{
    uint8_t b[4];
    // Copying the bytes in memory order undoes what ParseDecimalOctets did, whatever the
    // processor's byte order.
    memcpy(b, &addr, 4);
    char s[20];
    snprintf(s, sizeof s, "%03d.%03d.%03d.%03d", b[0], b[1], b[2], b[3]);
    return s;
}

std::string Identity_IpPlain(uint32_t addr)
{
    uint8_t b[4];
    memcpy(b, &addr, 4);
    char s[20];
    snprintf(s, sizeof s, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return s;
}

std::string Identity_MacText(const uint8_t mac[6])
{
    char s[20];
    snprintf(s, sizeof s, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return s;
}

std::string Identity_SnText(const uint8_t sn[6])
{
    char s[16];
    snprintf(s, sizeof s, "%02x%02x%02x%02x%02x%02x", sn[0], sn[1], sn[2], sn[3], sn[4], sn[5]);
    return s;
}

// ---------------- identity file ----------------

int API_GetLocalSn(uint8_t sn[6])
{
    std::lock_guard<std::mutex> g(identity_run.lock);
    std::string text;
    bool from_backup = false;
    int err = 0;
    if (!LoadIdentity(&text, &from_backup, &err)) {
        TRACE_E("GetLocalSn error:%s", strerror(err));
        return 1;
    }
    std::string tagged;
    // A file without a serial line counts as success with a serial of all zeros; an unreadable
    // file or malformed serial returns 1 and leaves sn as it was.
    if (!LastKeyLine(SplitLines(text), KEY_MFG_SN, &tagged)) {
        memset(sn, 0, 6);
        return 0;
    }
    uint8_t v[6];
    if (!ParseSnValue(tagged, v)) {
        TRACE_E("GetLocalSn error:serial is not 12 hexadecimal digits");
        return 1;
    }
    memcpy(sn, v, 6);
    return 0;
}

uint16_t API_GetLocalIpNodeId(void) { return ReadNodeId(KEY_IP_NODE_ID); }

uint16_t API_GetDipSetIpNodeId(void) { return ReadNodeId(KEY_DIP_NODE_ID); }

int API_SetLocalSn(const uint8_t sn[6])
{
    // The '\r' survives later rewrites of other keys, because SplitLines keeps it as part of the
    // line.
    std::string line = std::string(KEY_MFG_SN) + " " + Identity_SnText(sn) + "\r\n";
    std::lock_guard<std::mutex> g(identity_run.lock);
    return RewriteIdentityLocked(KEY_MFG_SN, line);
}

int API_SetLocalIpNodeId(uint16_t node_id)
{
    std::string line = std::string(KEY_IP_NODE_ID) + " " + std::to_string(node_id) + "\n";
    std::lock_guard<std::mutex> g(identity_run.lock);
    return RewriteIdentityLocked(KEY_IP_NODE_ID, line);
}

// The comparison calls a getter that takes the lock itself, so it has to come before the guard
// below. Since that getter returns 0 for a missing line, setting id 0 on a unit without one writes
// nothing unless the variant asks for rewriting.
int API_SetDipSetIpNodeId(uint16_t node_id)
{
    // the DIP id comes with every start of the co-processor: spare the flash when it is unchanged
    if (!Variant().dip_rewrite_unchanged && API_GetDipSetIpNodeId() == node_id) return 0;
    std::string line = std::string(KEY_DIP_NODE_ID) + " " + std::to_string(node_id) + "\n";
    std::lock_guard<std::mutex> g(identity_run.lock);
    return RewriteIdentityLocked(KEY_DIP_NODE_ID, line);
}

// ---------------- network script ----------------

int AssertParam(int kind, const char* text)
{
    if (!text) return 0;
    if (kind == IDENTITY_PARAM_MAC) {
        uint8_t mac[6];
        return Identity_ParseMac(text, mac) ? 1 : 0;
    }
    if (kind >= IDENTITY_PARAM_IP && kind <= IDENTITY_PARAM_MASK) {
        uint32_t a;
        return ParseDecimalOctets(text, &a) ? 1 : 0;
    }
    return 0;
}

int GetLocalGateway(void)
{
    std::string text;
    int err = 0;
    {
        std::lock_guard<std::mutex> g(identity_run.lock);
        if (!ReadWhole(ROUTE_SH_FILE, &text, &err)) {
            TRACE_E("GetLocalGateway error:%s", strerror(err));
            return -1;
        }
    }
    for (const auto& l : SplitLines(text)) {
        if (l.find('/') == std::string::npos || l.find("#gateway") == std::string::npos) continue;
        std::istringstream words(l);
        std::string w;
        // The address is the fifth word: "/sbin/route", "add", "default", "gw", then the value.
        // The first line that has both a '/' and the tag decides, and later ones are not looked
        // at. The address is returned in network order.
        for (int i = 0; i < 5 && (words >> w); i++) {
            if (i < 4) continue;
            uint32_t a;
            if (ParseDecimalOctets(w.c_str(), &a)) return int(a);
            TRACE_E("GetLocalGateway error:'%s' is no address", w.c_str());
            return -1;
        }
        TRACE_E("GetLocalGateway error:gateway line has no address");
        return -1;
    }
    TRACE_E("GetLocalGateway error:no #gateway line");
    return -1;
}

int SetNetWork(const char* mac, const char* ip, const char* mask, const char* gateway)
{
    // A null argument leaves that setting's line as it is. The result is 1 when the script was
    // replaced and 0 when nothing was changed.
    if (!mac && !ip && !mask && !gateway) return 0;

    // values go into a script the shell runs: each must be exactly an address or a MAC,
    // written in plain form, or nothing is written
    const char* given[4] = {mac, ip, mask, gateway};
    // given, kinds, value, written and kRouteLines share one index: 0 MAC, 1 address, 2 mask, 3
    // gateway. Reordering one of them alone would put a value under another setting's tag.
    const int kinds[4] = {IDENTITY_PARAM_MAC, IDENTITY_PARAM_IP, IDENTITY_PARAM_MASK, IDENTITY_PARAM_GATEWAY};
    std::string value[4];
    for (int i = 0; i < 4; i++) {
        if (!given[i]) continue;
        if (!AssertParam(kinds[i], given[i])) {
            TRACE_E("SetNetWork error:%s value refused", kRouteLines[i].tag);
            return 0;
        }
        if (kinds[i] == IDENTITY_PARAM_MAC) {
            uint8_t m[6];
            Identity_ParseMac(given[i], m);
            value[i] = Identity_MacText(m);
        } else {
            uint32_t a;
            ParseDecimalOctets(given[i], &a);
            value[i] = Identity_IpPlain(a);
        }
    }

    std::lock_guard<std::mutex> g(identity_run.lock);
    std::string text;
    int err = 0;
    mode_t mode = 0755;
    if (!ReadWhole(ROUTE_SH_FILE, &text, &err)) {
        TRACE_E("SetNetWork error:%s %s, creating it", ROUTE_SH_FILE, strerror(err));
        text.clear();
    } else {
        struct stat st;
        // The rename puts a new file in the script's place, so the old permissions are carried
        // over, or an executable script could stop being one. The mask removes the file type bits:
        // 0100755 becomes 0755.
        if (stat(UnitPath(ROUTE_SH_FILE).c_str(), &st) == 0) mode = st.st_mode & 07777;
    }

    std::string out;
    bool written[4] = {false, false, false, false};
    for (const auto& l : SplitLines(text)) {
        // Lines without a '/' are dropped, so shell words such as "fi" on a line of their own do
        // not survive a rewrite. A "#!/bin/sh" line has one, matches no tag and is kept.
        if (l.find('/') == std::string::npos) continue;
        std::string t = FromHash(l);
        int row = -1;
        if (l.find('#') != std::string::npos)
            for (int i = 0; i < 4 && row < 0; i++)
                if (StartsWith(t, kRouteLines[i].tag)) row = i;
        if (row >= 0 && given[row]) {
            out += ScriptLine(kRouteLines[row], value[row]);
            written[row] = true;
        } else {
            out += l + "\n";
        }
    }
    // Missing lines are added in table order, so in a script built from nothing the interface is
    // configured before the routes that need it.
    for (int i = 0; i < 4; i++)
        if (given[i] && !written[i]) out += ScriptLine(kRouteLines[i], value[i]);

    return ReplaceViaTemp(ROUTE_SH_FILE, ROUTE_TEMP_FILE, out, mode) == 0 ? 1 : 0;
}

int ResetNetWork(void)
{
    // A result of 1 means that the script ran, not that it succeeded: a nonzero exit status is
    // only traced.
    int rc = ShellTool_RunScript(ROUTE_SH_FILE, Settings_GetMs(SETTING_TOOL_MS_DEFAULT));
    if (rc < 0) {
        TRACE_E("ResetNetWork: %s could not be run", ROUTE_SH_FILE);
        return 0;
    }
    if (rc != 0) TRACE_E("ResetNetWork: %s ended with %d", ROUTE_SH_FILE, rc);
    return 1;
}

// ---------------- chip id and start-up ----------------

int RequestChipIdFromN329ToStm32(uint8_t chip_id[6])
{
    // Needs to run on a task that has a reply queue, since the answer is collected there;
    // otherwise it returns 0 without sending.
    vdp_task_t* task = GetCurrentTask();
    if (!task || !task->p_syc_buf) return 0;
    for (int attempt = 0; attempt < CHIP_ID_ATTEMPTS; attempt++) {
        // Replies left over from earlier requests are removed first, so that a late answer is not
        // taken for this one.
        DrainBusinessReplies(task->p_syc_buf);
        // The request carries its type in the high byte (60 << 8 = 0x3C00), while the wait below
        // matches on the plain 60.
        if (API_Send_BusinessRsp_ByUart(OBJ_ID_NET_MANAGE_COPROC, task->task_id, CHIP_ID_REQ_TYPE << 8, nullptr, 0) != 0)
            continue;
        uint8_t answer[64];
        int len = 0;
        if (WaitForBusinessACK_Match(task->p_syc_buf, CHIP_ID_REQ_TYPE, ChipIdAnswerFits, nullptr, answer,
                                     sizeof answer, &len, CHIP_ID_WAIT_MS) == 1) {
            memcpy(chip_id, answer + 4, 6);
            return 1;
        }
        TRACE_E("chip id: no answer from the co-processor (attempt %d)", attempt + 1);
    }
    return 0;
}

void GetPhMFGSnInit(void)
{
    uint8_t chip[6];
    // Without a chip id the stored serial and MAC stay as they are.
    if (RequestChipIdFromN329ToStm32(chip) != 1) return;
    uint8_t sn[6];
    // The order of the tests matters: sn is filled only when the read returned 0, so it must not
    // be compared otherwise.
    if (API_GetLocalSn(sn) != 0 || memcmp(sn, chip, 6) != 0) {
        TRACE_V("identity: serial %s from the chip id", Identity_SnText(chip).c_str());
        API_SetLocalSn(chip);
    }
    IdentityNetValues now, next;
    // An unreadable MAC is treated as all zero, so it differs from any nonzero chip id and gets
    // replaced.
    if (GetLocalMac(now.mac) != 0) memset(now.mac, 0, sizeof now.mac);
    if (memcmp(now.mac, chip, 6) == 0) return;
    memcpy(next.mac, chip, 6);
    std::string text = Identity_MacText(chip);
    // a chip id that cannot be a MAC (all zero, multicast) would leave eth0 without one
    if (const char* fault = Identity_NetValuesFault(now, next)) {
        TRACE_E("identity: chip id %s not taken as MAC: %s", text.c_str(), fault);
        return;
    }
    TRACE_V("identity: MAC %s from the chip id", text.c_str());
    // The script is run only after it was rewritten; after a failed rewrite the running network is
    // left alone.
    if (SetNetWork(text.c_str(), nullptr, nullptr, nullptr) == 1) ResetNetWork();
}
