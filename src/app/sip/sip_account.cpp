/*
 * Holds the unit's SIP configuration, its default accounts derived from the serial number and the
 * divert table with a record per monitor, and serves them to the menu, the agent and the
 * co-processor. SipConfig_Init settles the configuration on a private copy, publishes it in
 * SipAccount_Run and registers again when the agent's own file disagrees. State is shared through
 * SipAccount_Run; a function whose name ends in Locked expects the caller to hold its lock, which
 * is not recursive. Exchanges nobody waits for go through Post to one worker thread, so receive
 * paths and screens do not stand still for a server. A divert record can be stored only after
 * api_load_divertinfo_register has put a table in place.
 */
#include "app/sip/sip_account.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/md5.h"
#include "app/memo/memo_storage.h"
#include "app/onvif/ipc_monres_table.h"
#include "app/sip/kelpdrome_if.h"
#include "app/task_debug_sbu/remote_debug_info.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_io_server/obj_TableProcess.h"
#include "app/task_net_manage/heartbeat_service.h"
#include "app/task_net_manage/remote_account_manage.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/trace.h"
#include "app/unit_settings.h"
#include "app/vdp_uart.h"
#include "board/unit_path.h"

// Position matters: entry 0 is the key FindDivertLocked searches, entry i + 1 holds account i, and
// api_load_divertinfo_register accepts a table only when its columns stand in exactly this order.
const char* const DIVERTINFO_REGISTER_KEYNAME_TAB[4] = {"MONITOR_ADDR", "DIVERT_ACC1", "DIVERT_ACC2", "DIVERT_ACC3"};

namespace {

constexpr mode_t kSecretMode = 0600;  // every file here may hold a password
constexpr int kOwnTaskId = 10;        // the control task answers the co-processor
constexpr const char* kDefaultPort = "5060";
// An account that contains this word is a placeholder: SipConfig_Init replaces it, and its
// password, with the unit's own default pair.
constexpr const char* kDefaultWord = "default";
constexpr const char* kOwnAccountPassword = "xxxxx";
// Entry 0 picks the row; entries 1 to 4 are read into server, port, account and password, so entry
// c + 1 must stay matched to field c in ReadGatewayRow.
constexpr const char* const kGatewayColumns[5] = {"GATEWAY_SN", "SERVER", "PORT", "ACCOUNT", "PASSWORD"};

// The unit's own default pair, worked out once. The account is a 12-character serial number plus
// its zero; the password is a decimal number up to 65535, so five digits plus a zero.
struct SipAccDefault_Stru {
    bool made = false;
    char account[13] = {};
    char password[6] = {};
};

// Shared state of this module. When several locks are held, lock is taken last: load_lock or
// repair_lock comes before it, and the test reset takes work_lock, repair_lock, lock. Taking them
// the other way round could deadlock.
struct SipAccount_Run_Stru {
    std::mutex lock;  // cfg, gateway row, defaults, divert table
    SipCfg_Stru cfg{};
    SipCfg_Stru gateway{};  // resource 1016's row for this gateway
    // 1 once a load has finished, 0 while one runs. Register_LocalSipAccount and the repair do
    // nothing unless it is 1, so a half-loaded configuration is not sent to the agent.
    int init_flag = 0;
    SipAccDefault_Stru def;
    // Owned here. While it is null, lookups find no record and SetDivertLocked refuses to store.
    one_zaf_table* divert = nullptr;

    std::mutex load_lock;  // one load at a time (task 100, the resource update, the test update)

    std::mutex repair_lock;  // the repair's counters, one repair at a time
    // Counts calls with mode 0 and stops at SIP_REPAIR_FIRST_CALLS; after that only repeated 401
    // refusals or mode 1 can start a repair.
    int repair_calls = 0;
    // Refusals with 401 since the last code 0 or the last repair that went ahead.
    int repair_401 = 0;
    // Last result per cloud server. It starts at -1, and a server that still shows -1 is picked
    // again during the first calls.
    int server_result[2] = {-1, -1};

    // the worker: exchanges that nobody waits for, one at a time
    std::mutex work_lock;
    // Shared by the worker, the idle wait and the test reset, each with its own condition. Hence
    // notify_all throughout: notify_one might wake a waiter whose condition is still false and
    // leave the right one asleep.
    std::condition_variable work_cv;
    std::deque<std::function<void()>> jobs;
    // Jobs taken from the queue and still running; an empty queue alone does not mean that the
    // work is done.
    int busy = 0;
    bool stop = false;
    // Changed only under work_lock, so there is at most one worker thread, and the test reset can
    // tell when it has left its loop.
    bool worker_running = false;
};
// never destroyed: the worker may still wait on it while the program ends
SipAccount_Run_Stru& SipAccount_Run = *new SipAccount_Run_Stru;

// Cuts src to size - 1 characters and ends it with a zero; a 13-byte field takes 12 characters.
// size must be at least 1, and bytes after the zero keep their old content.
void CopyField(char* dst, int size, std::string_view src)
{
    const size_t n = std::min(src.size(), size_t(size - 1));
    memcpy(dst, src.data(), n);
    dst[n] = 0;
}

// ---- files ----

int WriteSecretFile(const char* unit_path, const std::string& text)
{
    // The text goes to a .tmp file beside the target, which then takes the target's name in one
    // step. A reader sees the old file or the whole new one, and a failed write leaves the old
    // file in place.
    const std::string host = UnitPath(unit_path);
    const std::string tmp = host + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kSecretMode);
    if (fd < 0) {
        TRACE_E("open %s.tmp: %s", unit_path, strerror(errno));
        return -1;
    }
    // The mode given to open counts only when the file is created. A .tmp left by an interrupted
    // write keeps its old mode, so it is set again before any password is written.
    bool ok = fchmod(fd, kSecretMode) == 0;
    // write may take only part of the text or be interrupted by a signal; done remembers how far
    // it got, and an interrupted call is simply repeated.
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += size_t(n);
    }
    // The call stands before "&& ok" so that it runs even after a failed write; the same order in
    // the next line makes sure the descriptor is closed. Syncing before the rename keeps the new
    // name from pointing at data that never reached storage.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), host.c_str()) != 0) {
        TRACE_E("write %s: %s", unit_path, strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// 0 and the whole file, -1 when it cannot be opened
int ReadWholeFile(const char* unit_path, std::string* text)
{
    FILE* f = fopen(UnitPath(unit_path).c_str(), "rb");
    if (!f) return -1;
    char buf[4096];
    size_t n;
    text->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
    fclose(f);
    return 0;
}

void RemoveUnitFile(const char* unit_path)
{
    // A file that is already gone is the wanted result, so ENOENT is not traced.
    if (unlink(UnitPath(unit_path).c_str()) != 0 && errno != ENOENT)
        TRACE_E("unlink %s: %s", unit_path, strerror(errno));
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// the line without blanks at its ends and around '[', '=' and ']'
std::string SqueezeLine(std::string_view line)
{
    // A run of blanks is looked at as a whole and kept only between two ordinary characters.
    // "server\t\t= my host\r\n" becomes "server=my host": the tabs stand before '=', the next
    // blank after it, the line end at the end, and only the blank inside the value stays.
    std::string out;
    for (size_t i = 0; i < line.size(); i++) {
        const char c = line[i];
        if (IsBlank(c)) {
            size_t j = i;
            while (j < line.size() && IsBlank(line[j])) j++;
            const bool at_end = j == line.size();
            const bool before_mark = !at_end && (line[j] == '[' || line[j] == '=' || line[j] == ']');
            const bool after_mark = out.empty() || out.back() == '[' || out.back() == '=' || out.back() == ']';
            if (!at_end && !before_mark && !after_mark) out.append(line.substr(i, j - i));
            // j is the first character after the run; the loop's own i++ moves on to it.
            i = j - 1;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

// the text in read pieces of at most SIPCFG_LINE_MAX characters, as a line reader hands them
template <typename Fn>
void ForEachLinePiece(const char* text, size_t len, Fn fn)
{
    // A line longer than SIPCFG_LINE_MAX reaches fn in several pieces, and fn stops the walk by
    // returning false. An empty line still yields its newline as a piece, so pos moves on each
    // time.
    size_t pos = 0;
    while (pos < len) {
        size_t end = pos;
        while (end < len && end - pos < size_t(SIPCFG_LINE_MAX) && text[end] != '\n') end++;
        // The newline belongs to its line only while there is room. After exactly SIPCFG_LINE_MAX
        // characters it becomes a piece of its own.
        if (end < len && text[end] == '\n' && end - pos < size_t(SIPCFG_LINE_MAX)) end++;
        if (!fn(std::string_view(text + pos, end - pos))) return;
        pos = end;
    }
}

bool SameField(const char* a, const char* b) { return strncmp(a, b, SIPCFG_FIELD_LEN) == 0; }

// Compares only the four account fields. The QR text is left out because a gateway row has none
// and would otherwise always look different.
bool ConfigDiffers(const SipCfg_Stru& a, const SipCfg_Stru& b)
{
    return !SameField(a.server, b.server) || !SameField(a.port, b.port) || !SameField(a.account, b.account) ||
           !SameField(a.password, b.password);
}

// ---- resource 1016 ----

// this gateway's row of resource 1016 into row; 0 usable, -1 not
int ReadGatewayRow(SipCfg_Stru* row)
{
    // The row is cleared here and again on failure, so the caller gets four filled fields or four
    // empty ones, never a mixture.
    memset(row, 0, sizeof *row);
    ResourceTb_OneRecord_Stru rec{};
    if (API_ResourceTb_GetOneRecord(SIP_GATEWAY_RESOURCE_ID, &rec) != 0 || !rec.filename[0]) return -1;
    one_zaf_table* t = load_zaf_table_file(rec.filename);
    if (!t) {
        TRACE_E("resource %d: %s cannot be loaded", SIP_GATEWAY_RESOURCE_ID, rec.filename);
        return -1;
    }
    const unsigned own = GetSysVerInfo_IP_NODE_ID();
    int rc = -1;
    for (int n = 0; n < t->record_cnt && rc != 0; n++) {
        char sn[21];
        int len = 20;
        // An empty number has to be skipped here: strtoul would read it as 0 without complaint,
        // and it would match a unit whose node id is 0.
        if (get_one_table_record_string(t, n, kGatewayColumns[0], sn, &len) != 0 || len == 0) continue;
        char* end = nullptr;
        const unsigned long id = strtoul(sn, &end, 10);
        // Numbers are compared by value, so "007" matches node id 7, while "7a" is passed over
        // because text is left after the digits.
        if (*end || id != own) continue;
        char* fields[4] = {row->server, row->port, row->account, row->password};
        rc = 0;
        for (int c = 0; c < 4; c++) {
            int flen = SIPCFG_FIELD_LEN - 1;
            if (get_one_table_record_string(t, n, kGatewayColumns[c + 1], fields[c], &flen) != 0 || flen == 0) rc = -1;
        }
        // a row with a missing field makes the table unusable, not a search for another row
        if (rc != 0) break;
    }
    free_zaf_table_file_buffer(t);
    if (rc != 0) memset(row, 0, sizeof *row);
    return rc;
}

// ---- default accounts ----

int MakeDefaultsLocked(SipAccount_Run_Stru& r)
{
    // Fills the cached pair on first use. made is set last, so a missing serial number or a failed
    // password calculation is tried again at the next call.
    if (r.def.made) return 0;
    SysVerInfo_Stru info{};
    GetSysVerInfo(&info);
    // The serial number must have exactly 12 characters. strnlen stops at the end of the array in
    // case the text has no zero there.
    if (strnlen(info.sn, sizeof info.sn) != 12) {
        TRACE_E("default SIP account: no serial number");
        return -1;
    }
    CopyField(r.def.account, sizeof r.def.account, std::string_view(info.sn, 12));
    if (SipAccount_DefaultPassword(r.def.account, r.def.password) != 0) return -1;
    r.def.made = true;
    return 0;
}

int MonitorDefaultLocked(SipAccount_Run_Stru& r, int monitor, char* account, char* password)
{
    // The account is the serial number followed by the monitor number with at least three digits,
    // so monitor 5 gets the suffix "005". Its password is derived from that longer name and so
    // differs from the unit's own calculation. password needs 6 bytes.
    if (MakeDefaultsLocked(r) != 0) return -1;
    char acc[DIVERT_ACC_LEN + 8];
    snprintf(acc, sizeof acc, "%s%03d", r.def.account, monitor);
    CopyField(account, DIVERT_ACC_LEN, acc);
    return SipAccount_DefaultPassword(account, password);
}

void SetLocalDefaultLocked(SipAccount_Run_Stru& r)
{
    // Without a serial number the account and password in the running configuration stay as they
    // are.
    if (MakeDefaultsLocked(r) != 0) return;
    CopyField(r.cfg.account, SIPCFG_FIELD_LEN, r.def.account);
    CopyField(r.cfg.password, SIPCFG_FIELD_LEN, r.def.password);
}

// ---- divert table ----

std::string FormatDivertRecord(const DivertInfo_Stru& info, bool* ok)
{
    // Room for the longest record: up to 5 address digits, 3 commas, three fields of 22 characters
    // and the zero make 75 of the 80 bytes.
    char line[8 + 3 * 24];
    char f[DIVERT_ACC_MAX][DIVERT_FIELD_WIDTH + 3];
    *ok = true;
    for (int i = 0; i < DIVERT_ACC_MAX; i++) {
        // Places past num are written as blank fields, so a record has the same length however
        // many accounts it holds: 4 + 3 + 3 * 22 = 73 characters for an address up to 9999.
        // SetDivertLocked depends on that to rewrite a record in place.
        const char* v = i < info.num ? info.acc[i] : "";
        if (strnlen(v, DIVERT_ACC_LEN) >= size_t(DIVERT_ACC_LEN) || DivertField_Format(v, f[i]) != 0 ||
            !zaf_table_field_ok(v))
            *ok = false;
    }
    if (!*ok) return "";
    snprintf(line, sizeof line, "%04d,%s,%s,%s", info.monitor_addr, f[0], f[1], f[2]);
    return line;
}

int FindDivertLocked(one_zaf_table* t, int addr)
{
    // Returns the index of the first record with this address, or -1. The column is compared as a
    // number, so "0005" is found for 5; an empty column is skipped because strtol would turn it
    // into address 0.
    if (!t) return -1;
    for (int n = 0; n < t->record_cnt; n++) {
        char text[DIVERT_COLUMN_MAX + 1];
        int len = DIVERT_COLUMN_MAX;
        if (get_one_table_record_string(t, n, DIVERTINFO_REGISTER_KEYNAME_TAB[0], text, &len) != 0 || len == 0)
            continue;
        char* end = nullptr;
        const long v = strtol(text, &end, 10);
        if (!*end && v == addr) return n;
    }
    return -1;
}

int GetDivertLocked(SipAccount_Run_Stru& r, DivertInfo_Stru* info)
{
    // monitor_addr is the input. The other members are replaced only when a record exists; a
    // record whose first field is blank gives 0 with num 0, which is not the same as having no
    // record.
    const int n = FindDivertLocked(r.divert, info->monitor_addr);
    if (n < 0) return -1;
    info->num = 0;
    memset(info->acc, 0, sizeof info->acc);
    for (int i = 0; i < DIVERT_ACC_MAX; i++) {
        char field[DIVERT_COLUMN_MAX + 1];
        int len = DIVERT_COLUMN_MAX;
        if (get_one_table_record_string(r.divert, n, DIVERTINFO_REGISTER_KEYNAME_TAB[i + 1], field, &len) != 0) break;
        if (DivertField_Parse(field, len, info->acc[info->num]) != 1) break;  // 20 blanks end the record
        info->num++;
    }
    return 0;
}

int SetDivertLocked(SipAccount_Run_Stru& r, const DivertInfo_Stru* info)
{
    // Replaces the monitor's record or appends a new one, in memory first and then in the file. If
    // the file step fails the memory step is undone, so the table does not show what the file
    // lacks.
    if (!r.divert || info->num > DIVERT_ACC_MAX) return -1;
    bool ok = false;
    const std::string text = FormatDivertRecord(*info, &ok);
    if (!ok) {
        TRACE_E("divert record of monitor %d refused: a field over 20 characters or not storable", info->monitor_addr);
        return -1;
    }
    // rec only borrows the bytes of text, which must outlive the Modify call. The append path
    // further down makes a copy of its own for the table to keep.
    one_zaf_dat rec{int(text.size()), const_cast<char*>(text.data())};
    const int n = FindDivertLocked(r.divert, info->monitor_addr);
    if (n >= 0) {
        one_zaf_dat* old = get_one_zaf_record_without_keyvalue(r.divert, n);
        // The record is rewritten in its place in the file, so it must keep its length. A record
        // written elsewhere as "5,..." is shorter than the "0005,..." formed here and is refused.
        if (!old || old->len != rec.len) {
            TRACE_E("divert record of monitor %d: length changed, not rewritten", info->monitor_addr);
            return -1;
        }
        // Copied before the change, because old points into the record that is about to be
        // replaced.
        const std::string before(old->pdat, size_t(old->len));
        if (Modify_one_zaf_record(&rec, r.divert, n) != 0) return -1;
        if (modify_zaf_table_file_buffer(r.divert, n, 1, DIVERTINFO_TABLE_FILE) != 0) {
            one_zaf_dat back{int(before.size()), const_cast<char*>(before.data())};
            Modify_one_zaf_record(&back, r.divert, n);
            TRACE_E("divert record of monitor %d: %s not rewritten", info->monitor_addr, DIVERTINFO_TABLE_FILE);
            return -1;
        }
        return 0;
    }
    one_zaf_dat owned{};
    // Makes a heap copy for the table. Once add_one_zaf_record succeeds the table owns it; until
    // then it has to be freed here.
    if (one_zaf_dat_set(&owned, text.data(), int(text.size())) != 0) return -1;
    if (add_one_zaf_record(r.divert, &owned) != 0) {
        free(owned.pdat);
        return -1;
    }
    const int at = r.divert->record_cnt - 1;
    if (save_zaf_table_file_buffer(r.divert, at, 1, DIVERTINFO_TABLE_FILE, kSecretMode) != ZAF_SAVE_OK) {
        delete_one_zaf_record(r.divert, at);
        TRACE_E("divert record of monitor %d: %s not appended", info->monitor_addr, DIVERTINFO_TABLE_FILE);
        return -1;
    }
    return 0;
}

void StoreDefaultPairLocked(SipAccount_Run_Stru& r, int monitor, const char* account, const char* password)
{
    // A record with two fields stands for the default account and its password; MenuViewLocked and
    // the password change read it that way. A single field is just an account to divert to.
    DivertInfo_Stru info{};
    info.monitor_addr = uint16_t(monitor);
    info.num = 2;
    CopyField(info.acc[0], DIVERT_ACC_LEN, account);
    CopyField(info.acc[1], DIVERT_ACC_LEN, password);
    SetDivertLocked(r, &info);
}

// ---- the worker ----

void Post(std::function<void()> job)
{
    // Queues a job and starts the worker with the first one. Jobs run one at a time in the order
    // posted, so a slow server delays the ones behind it.
    SipAccount_Run_Stru& r = SipAccount_Run;
    std::lock_guard<std::mutex> g(r.work_lock);
    if (r.stop) return;
    if (!r.worker_running) {
        r.worker_running = true;
        std::thread([&r] {
            std::unique_lock<std::mutex> lk(r.work_lock);
            for (;;) {
                r.work_cv.wait(lk, [&r] { return r.stop || !r.jobs.empty(); });
                // stop is looked at before the queue, so jobs still waiting at that moment are not
                // run.
                if (r.stop) {
                    r.worker_running = false;
                    r.work_cv.notify_all();
                    return;
                }
                std::function<void()> next = std::move(r.jobs.front());
                r.jobs.pop_front();
                // Raised before work_lock is released, so the idle wait cannot see an empty queue
                // while the job just taken has yet to run. The lock is free during the job itself,
                // which may therefore call Post.
                r.busy++;
                lk.unlock();
                next();
                lk.lock();
                r.busy--;
                r.work_cv.notify_all();
            }
        }).detach();
    }
    r.jobs.push_back(std::move(job));
    r.work_cv.notify_all();
}

void PostCheck(int monitor, const char* password)
{
    // The job owns a copy, since the caller's buffer may be gone before the worker reaches it.
    const std::string psw = password;
    Post([monitor, psw] { Monitor_DedaultSipAcc_Check(monitor, psw.c_str()); });
}

bool AgentAllowsExchange()
{
    int state = 0, code = 0;
    Get_SipAccount_StateAndCode(&state, &code);
    // An exchange needs the network link and a server known to answer: either the account is
    // registered, or it was refused with 401, which is also an answer. State and code are fetched
    // together so they belong to the same moment.
    return NetLinkIsUp() && (state == 1 || code == SIP_REG_ERR_401);
}

// the menu view without its check: 0 and the pair shown (*check: the password to check with,
// "" for none), or -1
int MenuViewLocked(SipAccount_Run_Stru& r, int monitor, char* account, char* password, std::string* check)
{
    // There are two kinds of -1. With no default account to be had, account is not touched; with a
    // monitor that diverts to one other account, account is filled. SipAccount_GetDivertAnswer
    // tells them apart by the first character. password is written only on 0.
    char def_acc[DIVERT_ACC_LEN], def_psw[6];
    check->clear();
    if (MonitorDefaultLocked(r, monitor, def_acc, def_psw) != 0) return -1;
    DivertInfo_Stru info{};
    info.monitor_addr = uint16_t(monitor);
    const bool have = GetDivertLocked(r, &info) == 0;
    if (have && info.num == 1 && strcmp(info.acc[0], def_acc) != 0) {
        CopyField(account, DIVERT_ACC_LEN, info.acc[0]);  // diverts to its own account
        return -1;
    }
    CopyField(account, DIVERT_ACC_LEN, def_acc);
    // Two fields mean that a password is stored, possibly one changed by the user, so that one is
    // shown. In the other cases the derived password is shown and the pair is stored, and the next
    // call finds two fields.
    if (have && info.num == 2) {
        CopyField(password, DIVERT_ACC_LEN, info.acc[1]);
    } else {
        CopyField(password, DIVERT_ACC_LEN, def_psw);
        StoreDefaultPairLocked(r, monitor, def_acc, def_psw);
    }
    *check = password;
    return 0;
}

std::string Setting(const char* key) { return Settings_Get(key); }

// ---- co-processor answers ----

uint16_t Addr(const uint8_t* msg) { return uint16_t(msg[5] | msg[6] << 8); }

void PutText(uint8_t* out, int size, const char* text)
{
    // The whole field is zeroed first, so no old bytes go out behind a short text; the last byte
    // stays zero even when the text is cut.
    memset(out, 0, size_t(size));
    memcpy(out, text, std::min(strlen(text), size_t(size - 1)));
}

}  // namespace

// ---- configuration ----

int SipConfig_FormatFile(const SipCfg_Stru& cfg, char* out, int room)
{
    char f[4][SIPCFG_FIELD_LEN];
    CopyField(f[0], SIPCFG_FIELD_LEN, std::string_view(cfg.server, strnlen(cfg.server, SIPCFG_FIELD_LEN - 1)));
    CopyField(f[1], SIPCFG_FIELD_LEN, std::string_view(cfg.port, strnlen(cfg.port, SIPCFG_FIELD_LEN - 1)));
    CopyField(f[2], SIPCFG_FIELD_LEN, std::string_view(cfg.account, strnlen(cfg.account, SIPCFG_FIELD_LEN - 1)));
    CopyField(f[3], SIPCFG_FIELD_LEN, std::string_view(cfg.password, strnlen(cfg.password, SIPCFG_FIELD_LEN - 1)));
    const int n = snprintf(out, size_t(room),
                           "# 1234646764444\r\n\r\nserver\t\t= %s\r\nport\t\t= %s\r\naccount\t\t= %s\r\n"
                           "password\t= %s\r\n",
                           f[0], f[1], f[2], f[3]);
    // snprintf returns the length the full text needs, so a value of room or more means it was
    // cut, and a cut file must not be saved.
    return n < room ? n : -1;
}

int SipConfig_ParseText(const char* text, size_t len, SipCfg_Stru* cfg)
{
    // The keys are expected in this order, and one that comes early is passed over. With port,
    // server, account, password in the file, only server is read: the search then waits for
    // "port", which does not come again, and the result is 1.
    static const char* const keys[4] = {"server", "port", "account", "password"};
    char* fields[4] = {cfg->server, cfg->port, cfg->account, cfg->password};
    int key = 0;
    ForEachLinePiece(text, len, [&](std::string_view piece) {
        // a line's text ends at a NUL, so its blanks are trimmed where its text ends
        const std::string line = SqueezeLine(piece.substr(0, piece.find('\0')));
        if (line.find(keys[key]) == std::string::npos) return true;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return false;  // a key line without '=' ends the reading
        // a value cut to its field keeps no blank at its cut end: the file written from it
        // would read back without that blank
        std::string_view value = std::string_view(line).substr(eq + 1).substr(0, SIPCFG_FIELD_LEN - 1);
        while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
        CopyField(fields[key], SIPCFG_FIELD_LEN, value);
        return ++key < 4;
    });
    // The number of fields read, 0 to 4. Fields after that keep what cfg held before.
    return key;
}

int SaveSipConfigFile(const SipCfg_Stru* cfg)
{
    if (!cfg) return -1;
    char text[512];
    const int n = SipConfig_FormatFile(*cfg, text, sizeof text);
    if (n < 0) return -1;
    return WriteSecretFile(SIPCFG_FILE, std::string(text, size_t(n)));
}

int SaveDefaultSipConfigFile(void)
{
    SipAccount_Run_Stru& r = SipAccount_Run;
    std::lock_guard<std::mutex> g(r.lock);
    // Only server, port and the account pair are reset, and the lock is held until the file is
    // written so that file and running configuration agree. Gateway row and agent are not
    // involved.
    CopyField(r.cfg.server, SIPCFG_FIELD_LEN, Setting("sip_default_server"));
    CopyField(r.cfg.port, SIPCFG_FIELD_LEN, kDefaultPort);
    SetLocalDefaultLocked(r);
    return SaveSipConfigFile(&r.cfg);
}

int KelpdromeConfig_ParseText(const char* text, size_t len, char* server, char* account, char* password)
{
    char identity[SIPCFG_FIELD_LEN] = {};
    // One bit for each value found: 1 proxy, 2 identity, 4 username, 8 password. A file without a
    // password line ends with 7 and is refused. On -1 the output buffers may already hold some of
    // the values.
    unsigned flags = 0;
    size_t pos = 0;
    while (pos < len) {
        size_t end = pos;
        while (end < len && text[end] != '\n' && text[end] != '\r') end++;
        const std::string_view line(text + pos, end - pos);
        pos = end + 1;
        // Copies what stands between open and the next close: "reg_proxy=<sip:host>" gives "host".
        // If either mark is missing dst is not touched and the flag stays unset.
        auto between = [&](const char* open, char close, char* dst) {
            const size_t a = line.find(open);
            if (a == std::string_view::npos) return false;
            const std::string_view rest = line.substr(a + strlen(open));
            const size_t b = rest.find(close);
            if (b == std::string_view::npos) return false;
            CopyField(dst, SIPCFG_FIELD_LEN, rest.substr(0, b));
            return true;
        };
        auto after = [&](const char* word, char* dst) {
            // The word is known to be in the line, as the caller has just searched for it, so the
            // position needs no check.
            const size_t a = line.find(word);
            CopyField(dst, SIPCFG_FIELD_LEN, line.substr(a + strlen(word)));
            return true;
        };
        if (line.find("reg_proxy=") != std::string_view::npos) {
            if (between("<sip:", '>', server)) flags |= 1;
        } else if (line.find("reg_identity=") != std::string_view::npos) {
            if (between("sip:", '@', identity)) flags |= 2;
        } else if (line.find("username=") != std::string_view::npos) {
            if (after("username=", account)) flags |= 4;
        } else if (line.find("passwd=") != std::string_view::npos) {
            if (after("passwd=", password)) flags |= 8;
        }
    }
    if (flags != 0xF) {
        TRACE_E("get flag err = %x", flags);
        return -1;
    }
    // The identity line and the username line must name the same account; otherwise the password
    // read may belong to another account.
    if (strcmp(identity, account) != 0) {
        TRACE_E("acc_temp:%s != pwd_acc_temp:%s", identity, account);
        return -1;
    }
    return 0;
}

int GetKelpdromeSipConfig(char* server, char* account, char* password)
{
    std::string text;
    if (ReadWholeFile(KELPDROME_CONFIG_FILE, &text) != 0) {
        TRACE_E("cannot open config.zpt");
        return -1;
    }
    return KelpdromeConfig_ParseText(text.data(), text.size(), server, account, password);
}

int SipConfig_Init(void)
{
    SipAccount_Run_Stru& r = SipAccount_Run;
    // Held for the whole load, so two loads cannot mix their file writes. The state lock is taken
    // only for short moments in between.
    std::lock_guard<std::mutex> load(r.load_lock);
    {
        std::lock_guard<std::mutex> g(r.lock);
        r.init_flag = 0;
        memset(&r.cfg, 0, sizeof r.cfg);
    }
    // the work runs on a copy: the agent's receive thread may ask for the lock meanwhile
    SipCfg_Stru cfg{}, row{};
    char def_acc[13] = {}, def_psw[6] = {};
    // Called without r.lock held, because it takes that lock itself.
    const bool have_def = Get_Local_DefaultSipAcc(def_acc, def_psw) == 0;
    auto local_default = [&] {
        if (!have_def) return;
        CopyField(cfg.account, SIPCFG_FIELD_LEN, def_acc);
        CopyField(cfg.password, SIPCFG_FIELD_LEN, def_psw);
    };
    const bool row_ok = ReadGatewayRow(&row) == 0;
    std::string text;
    const bool have_file = ReadWholeFile(SIPCFG_FILE, &text) == 0;
    bool built_in = false;
    // With no file of its own but a usable gateway row, the unit takes the row and writes its file
    // from it.
    if (!have_file && row_ok) {
        cfg = row;
        SaveSipConfigFile(&cfg);
    } else {
        bool readable = have_file;
        if (!have_file) {
            std::string factory;
            // The factory file is copied to the unit's own place and read back from there, so the
            // text parsed below is what was really stored.
            readable = ReadWholeFile(SIPCFG_DEFAULT_FILE, &factory) == 0 &&
                       WriteSecretFile(SIPCFG_FILE, factory) == 0 && ReadWholeFile(SIPCFG_FILE, &text) == 0;
        }
        if (!readable) {
            TRACE_E("%s: no file and no factory file, built-in configuration", SIPCFG_FILE);
            CopyField(cfg.server, SIPCFG_FIELD_LEN, Setting("sip_default_server"));
            CopyField(cfg.port, SIPCFG_FIELD_LEN, kDefaultPort);
            local_default();
            SaveSipConfigFile(&cfg);
            built_in = true;
        } else {
            SipConfig_ParseText(text.data(), text.size(), &cfg);
            // The gateway row wins over the file at every load: as long as resource 1016 has a
            // usable row for this unit, an account edited in the file is overwritten here.
            if (row_ok && ConfigDiffers(cfg, row)) {
                cfg = row;
                SaveSipConfigFile(&cfg);
            }
        }
    }
    // The built-in case is left out because it has already taken the default pair. When the serial
    // number is missing, the placeholder account stays.
    if (!built_in && strstr(cfg.account, kDefaultWord)) {
        local_default();
        SaveSipConfigFile(&cfg);
    }
    {
        std::lock_guard<std::mutex> g(r.lock);
        r.gateway = row;
        memcpy(r.cfg.server, cfg.server, 4 * SIPCFG_FIELD_LEN);  // the four fields; the QR text is the menu's
    }

    char server[SIPCFG_FIELD_LEN] = {}, account[SIPCFG_FIELD_LEN] = {}, password[SIPCFG_FIELD_LEN] = {};
    // The port is not compared, as the parser of the agent's file yields none. If that file cannot
    // be read or parsed, nothing is registered here.
    if (GetKelpdromeSipConfig(server, account, password) == 0 &&
        (!SameField(server, cfg.server) || !SameField(account, cfg.account) || !SameField(password, cfg.password))) {
        TRACE_V("SIP configuration differs from the agent's: registering %s", cfg.account);
        API_kelpdrome_Register_SipCurAccount(cfg.server, cfg.account, cfg.password);
    }
    std::lock_guard<std::mutex> g(r.lock);
    // Set last, after the configuration is published and any registration has been sent.
    r.init_flag = 1;
    return 0;
}

int Get_SipConfig_InitFlag(void)
{
    std::lock_guard<std::mutex> g(SipAccount_Run.lock);
    return SipAccount_Run.init_flag;
}

void GetSipConfig(SipCfg_Stru* cfg)
{
    std::lock_guard<std::mutex> g(SipAccount_Run.lock);
    *cfg = SipAccount_Run.cfg;
}

void get_sip_server(char* server)
{
    std::lock_guard<std::mutex> g(SipAccount_Run.lock);
    CopyField(server, SIPCFG_FIELD_LEN, SipAccount_Run.cfg.server);
}

void Get_SipConfig_Account(char* account)
{
    std::lock_guard<std::mutex> g(SipAccount_Run.lock);
    CopyField(account, SIPCFG_FIELD_LEN, SipAccount_Run.cfg.account);
}

int Register_LocalSipAccount(void)
{
    SipCfg_Stru cfg;
    {
        std::lock_guard<std::mutex> g(SipAccount_Run.lock);
        if (SipAccount_Run.init_flag != 1) return -1;
        // A copy, so the lock is free again before the command goes to the agent.
        cfg = SipAccount_Run.cfg;
    }
    API_kelpdrome_Register_SipCurAccount(cfg.server, cfg.account, cfg.password);
    return 0;
}

// ---- default accounts ----

int SipAccount_DefaultPassword(const char* account, char* psw)
{
    if (!account || !psw) return -1;
    // keyed, the password cannot be computed from the serial the QR text shows
    const std::string text = Setting("sip_default_psw_key") + account;
    unsigned char d[16];
    if (StringMd5_Calculate(text.c_str(), d) != 0) return -1;
    // The first two digest bytes read as one number, high byte first, without leading zeros: 0x01
    // 0x2C is 300 and gives "300". The largest value, 65535, just fits the 6 bytes with its zero.
    snprintf(psw, 6, "%u", unsigned(d[0] << 8 | d[1]));
    return 0;
}

int api_create_default_sip_info(void)
{
    std::lock_guard<std::mutex> g(SipAccount_Run.lock);
    return MakeDefaultsLocked(SipAccount_Run);
}

int Get_Local_DefaultSipAcc(char* account, char* password)
{
    SipAccount_Run_Stru& r = SipAccount_Run;
    std::lock_guard<std::mutex> g(r.lock);
    if (MakeDefaultsLocked(r) != 0) return -1;
    // The sizes are those of the cached fields, so the caller must bring at least 13 bytes for the
    // account and 6 for the password.
    CopyField(account, sizeof r.def.account, r.def.account);
    CopyField(password, sizeof r.def.password, r.def.password);
    return 0;
}

int Get_Monitor_DefaultSipAcc(int monitor, char* account, char* password)
{
    std::lock_guard<std::mutex> g(SipAccount_Run.lock);
    return MonitorDefaultLocked(SipAccount_Run, monitor, account, password);
}

int create_sipcfg_qrcode(const char* account, const char* password, char* out)
{
    SipAccount_Run_Stru& r = SipAccount_Run;
    std::lock_guard<std::mutex> g(r.lock);
    // User and password come from the caller, with null as an empty text; domain and home id come
    // from the running configuration, so the text is only meaningful after a load.
    const char* const tags[6][3] = {
        {"<USER>", account ? account : "", "</USER>"},
        {"<PSW>", password ? password : "", "</PSW>"},
        {"<DOMAIN>", r.cfg.server, "</DOMAIN>"},
        {"<HOME ID>", r.cfg.account, "</HOME ID>"},
        {"<MON CODE>", "1000", "</MON CODE>"},
        {"<CALL CODE>", "2000", "</CALL CODE>"},
    };
    std::string text;
    // The limit for a piece counts its tags and its value together; the next line then limits the
    // whole text.
    for (const auto& t : tags) text += (std::string(t[0]) + t[1] + t[2]).substr(0, SIPCFG_QR_PIECE_MAX);
    text.resize(std::min(text.size(), size_t(SIPCFG_QR_TEXT_MAX)));
    CopyField(r.cfg.qrcode, SIPCFG_QRCODE_LEN, text);
    if (out) CopyField(out, SIPCFG_QRCODE_LEN, text);
    return int(text.size());
}

// ---- divert table ----

int DivertField_Format(const char* value, char* out)
{
    const size_t n = strlen(value);
    // Longer values are refused rather than cut, since a shortened account would be a different
    // account. "123" becomes a slash, 17 blanks, "123" and a slash: 22 characters, so out needs 23
    // bytes.
    if (n > size_t(DIVERT_FIELD_WIDTH)) return -1;
    snprintf(out, DIVERT_FIELD_WIDTH + 3, "/%20s/", value);
    return 0;
}

int DivertField_Parse(const char* field, int len, char* out)
{
    // The reverse of DivertField_Format: 1 with a value, 0 for a blank field, -1 without the
    // opening slash, and out is a valid text in each case. The closing slash may be missing; only
    // blanks in front are removed.
    out[0] = 0;
    if (len < 1 || field[0] != '/') return -1;
    std::string_view v(field + 1, size_t(len - 1));
    if (!v.empty() && v.back() == '/') v.remove_suffix(1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    if (v.empty()) return 0;
    CopyField(out, DIVERT_ACC_LEN, v);
    return 1;
}

int api_load_divertinfo_register(void)
{
    SipAccount_Run_Stru& r = SipAccount_Run;
    std::lock_guard<std::mutex> g(r.lock);
    r.divert = free_zaf_table_file_buffer(r.divert);
    r.divert = load_zaf_table_file(DIVERTINFO_TABLE_FILE);
    // A file that loads is still refused when it has other columns or another order, because the
    // code addresses accounts by their place in the record.
    bool usable = r.divert && r.divert->keyname_cnt == 4;
    for (int i = 0; usable && i < 4; i++)
        usable = get_keyname_index(r.divert, DIVERTINFO_REGISTER_KEYNAME_TAB[i]) == i;
    if (usable) return 0;
    TRACE_E("%s cannot be loaded: made empty", DIVERTINFO_TABLE_FILE);
    r.divert = free_zaf_table_file_buffer(r.divert);
    const int maxes[4] = {DIVERT_COLUMN_MAX, DIVERT_COLUMN_MAX, DIVERT_COLUMN_MAX, DIVERT_COLUMN_MAX};
    r.divert = create_zaf_table_with_columns(4, DIVERTINFO_REGISTER_KEYNAME_TAB, maxes);
    if (!r.divert) return -1;
    // The empty table replaces the file. If saving fails the result is -1, yet the empty table
    // stays in memory and lookups simply find nothing.
    return save_zaf_table_file_whole(r.divert, DIVERTINFO_TABLE_FILE, kSecretMode) == ZAF_SAVE_OK ? 0 : -1;
}

int Api_Get_OneMonitor_DivertInfo(DivertInfo_Stru* info)
{
    if (!info) return -1;
    std::lock_guard<std::mutex> g(SipAccount_Run.lock);
    return GetDivertLocked(SipAccount_Run, info);
}

int Api_Set_OneMonitor_DivertInfo(const DivertInfo_Stru* info)
{
    if (!info) return -1;
    std::lock_guard<std::mutex> g(SipAccount_Run.lock);
    return SetDivertLocked(SipAccount_Run, info);
}

int DivertInfo_Regsiter_Init(void)
{
    // The result is not passed on: the SIP configuration is loaded even when there is no divert
    // table.
    api_load_divertinfo_register();
    return SipConfig_Init();
}

int ReloadDivertInfoTb(void)
{
    api_load_divertinfo_register();
    char name[RESOURCE_FILENAME_MAX + 1] = {};
    ResourceTb_OneRecord_Stru rec{};
    // The gateway record and its file are removed before the load below. Otherwise ReadGatewayRow
    // would find the row again and it would override the unit's own file.
    if (API_ResourceTb_GetOneRecord(SIP_GATEWAY_RESOURCE_ID, &rec) == 0) {
        API_ResourceTb_DelOneRecord(SIP_GATEWAY_RESOURCE_ID, name);
        if (name[0]) RemoveUnitFile(name);
        API_ResourceTb_Flush_Process(1);
    }
    return SipConfig_Init();
}

int DivertInfo_RestoreToDefault(void)
{
    {
        std::lock_guard<std::mutex> g(SipAccount_Run.lock);
        SipAccount_Run.divert = free_zaf_table_file_buffer(SipAccount_Run.divert);
    }
    RemoveUnitFile(DIVERTINFO_TABLE_FILE);
    ResourceTb_OneRecord_Stru rec{};
    if (API_ResourceTb_GetOneRecord(SIP_GATEWAY_RESOURCE_ID, &rec) == 0 && rec.filename[0])
        RemoveUnitFile(rec.filename);
    // With this file and the gateway file gone, the next SipConfig_Init starts from the factory
    // file or the built-in values. The running configuration is left alone until then.
    RemoveUnitFile(SIPCFG_FILE);
    sync();
    return 0;
}

// ---- menu and monitor accounts ----

int Menu_GetDivertSipInfo(int monitor, char* account, char* password)
{
    std::string check;
    int rc;
    {
        std::lock_guard<std::mutex> g(SipAccount_Run.lock);
        rc = MenuViewLocked(SipAccount_Run, monitor, account, password, &check);
    }
    // Posted after the lock is released: the check is an exchange with the server, and the menu
    // gets its answer without waiting for it. A monitor with its own divert account has no
    // password to check.
    if (rc == 0) PostCheck(monitor, check.c_str());
    return rc;
}

int Monitor_DedaultSipAcc_Check(int monitor, const char* password)
{
    // Asks the configured server about the monitor's default account with the password given. The
    // exchange runs on the calling thread, which is why other functions here reach it through
    // PostCheck.
    if (!password || !AgentAllowsExchange()) return -1;
    char acc[DIVERT_ACC_LEN], def_psw[6], server[SIPCFG_FIELD_LEN];
    if (Get_Monitor_DefaultSipAcc(monitor, acc, def_psw) != 0) return -1;
    get_sip_server(server);
    return remote_account_manage(RemoteAcct_RestoreDefaultPsw, server, acc, password, nullptr);
}

int Monitor_DedaultSipAcc_Clean(int monitor)
{
    char acc[DIVERT_ACC_LEN], psw[6];
    if (Get_Monitor_DefaultSipAcc(monitor, acc, psw) != 0) return -1;
    const std::string domains[2] = {Setting("sip_cloud_domain1"), Setting("sip_cloud_domain2")};
    // The account is deleted in both cloud domains and the results are not looked at; 0 says only
    // that both requests were made.
    for (const std::string& d : domains) remote_account_manage(RemoteAcct_DeleteAccount, d.c_str(), acc, psw, nullptr);
    return 0;
}

int Monitor_ChangeSipPwd_Process(int monitor, const char* new_password)
{
    if (!new_password || !AgentAllowsExchange()) return -1;
    // a password the request record or the table cannot hold whole would be stored other than the server keeps it
    const size_t n = strlen(new_password);
    if (n == 0 || n > size_t(REMOTE_ACCT_PASSWORD) || !zaf_table_field_ok(new_password)) {
        TRACE_E("monitor %d: new SIP password refused (%zu characters, or a comma, CR or LF)", monitor, n);
        return -1;
    }
    SipAccount_Run_Stru& r = SipAccount_Run;
    DivertInfo_Stru info{};
    char server[SIPCFG_FIELD_LEN];
    {
        std::lock_guard<std::mutex> g(r.lock);
        info.monitor_addr = uint16_t(monitor);
        // Exactly two fields are needed: the account, and the present password, which the request
        // has to carry along with the new one.
        if (GetDivertLocked(r, &info) != 0 || info.num != 2) return -1;
        // Copied together with the record so that the lock is free during the exchange; other
        // threads keep access to the configuration while the server takes its time.
        CopyField(server, SIPCFG_FIELD_LEN, r.cfg.server);
    }
    // The server comes first. If it refuses, the table keeps the old password, which is still the
    // one the server knows.
    if (remote_account_manage(RemoteAcct_ChangePassword, server, info.acc[0], info.acc[1], new_password) != 0)
        return -1;
    std::lock_guard<std::mutex> g(r.lock);
    CopyField(info.acc[1], DIVERT_ACC_LEN, new_password);
    return SetDivertLocked(r, &info);
}

// ---- repair ----

void auto_reg_defaultacc_sipserver_process(int mode, int err_code)
{
    SipAccount_Run_Stru& r = SipAccount_Run;
    // Held during the exchanges as well, so a second repair waits and then sees the results and
    // counters of the first.
    std::lock_guard<std::mutex> repair(r.repair_lock);
    char def_acc[13], def_psw[6];
    if (Get_Local_DefaultSipAcc(def_acc, def_psw) != 0) return;
    const std::string domains[2] = {Setting("sip_cloud_domain1"), Setting("sip_cloud_domain2")};
    const std::string servers[2] = {Setting("sip_cloud_server1"), Setting("sip_cloud_server2")};
    SipCfg_Stru cfg;
    GetSipConfig(&cfg);
    bool selected[2] = {false, false};
    if (mode == 1) {
        // Mode 1 is the forced repair: both servers, whatever the counters say.
        selected[0] = selected[1] = true;
    } else if (mode == 0) {
        if (r.repair_calls < SIP_REPAIR_FIRST_CALLS) {
            r.repair_calls++;
            // During the first calls each server that has not yet given a result other than -1 is
            // tried; one that answered is left out.
            for (int i = 0; i < 2; i++) selected[i] = r.server_result[i] == -1;
        }
        if (err_code == SIP_REG_ERR_401) {
            r.repair_401++;
            // Repeated refusals start a repair only while the unit uses its own default account,
            // and then only for the cloud domain it is configured for. An account entered by the
            // user is never recreated this way.
            if (r.repair_401 >= SIP_REPAIR_401_LIMIT && strcmp(cfg.account, def_acc) == 0)
                for (int i = 0; i < 2; i++)
                    if (domains[i] == cfg.server) selected[i] = true;
        } else if (err_code == 0) {
            r.repair_401 = 0;
        }
    } else {
        return;
    }
    if (!selected[0] && !selected[1]) return;
    // Tested after the counting, so a call that arrives during a load still counts although it
    // repairs nothing.
    if (Get_SipConfig_InitFlag() != 1) return;
    // A new run of SIP_REPAIR_401_LIMIT refusals is needed before they can start the next repair.
    r.repair_401 = 0;
    // The old account is deleted in both domains even when only one server is selected. The
    // deletion addresses the domain, the registration below the server.
    for (const std::string& d : domains)
        remote_account_manage(RemoteAcct_DeleteAccount, d.c_str(), def_acc, def_psw, nullptr);
    bool registered = false;
    for (int i = 0; i < 2; i++) {
        if (!selected[i]) continue;
        r.server_result[i] =
            remote_account_manage(RemoteAcct_RestoreDefaultPsw, servers[i].c_str(), def_acc, def_psw, nullptr);
        TRACE_V("default account repair: server %d result %d account %s", i + 1, r.server_result[i], def_acc);
        if (r.server_result[i] == 0) registered = true;
    }
    // One server that accepted is enough. The agent gets the running configuration, not the
    // default pair by itself; the two differ when the user has set another account.
    if (registered) API_kelpdrome_Register_SipCurAccount(cfg.server, cfg.account, cfg.password);
}

void SipAccount_PostRepair(int mode, int err_code)
{
    // A repair may need several exchanges in a row, which must not hold up a caller such as the
    // agent's receive thread.
    Post([mode, err_code] { auto_reg_defaultacc_sipserver_process(mode, err_code); });
}

void SipAccount_PostExchange(std::function<void()> job)
{
    // An empty function is dropped here, because calling it on the worker would throw.
    if (job) Post(std::move(job));
}

void SipAccount_PostClearLocations(const char* server, const char* account, const char* password)
{
    // copies: the caller's buffers may change before the worker gets to the job
    Post([server = std::string(server ? server : ""), account = std::string(account ? account : ""),
          password = std::string(password ? password : "")] {
        remote_account_manage(RemoteAcct_ClearLocations, server.c_str(), account.c_str(), password.c_str(), nullptr);
    });
}

// ---- co-processor ----

int SipAccount_SetDivertAnswer(const uint8_t* msg, int payload_len, uint8_t* out)
{
    // Bytes 5 and 6 hold the address, hence at least 7 bytes. A result of 0 means that there is no
    // answer to send; otherwise out must have room for SIP_SET_DIVERT_ANSWER_LEN bytes.
    if (!msg || payload_len < 7) return 0;
    const uint8_t sub = msg[3];
    const uint16_t addr = Addr(msg);
    uint16_t stored = 0;
    if (sub == 0 && payload_len >= 9) {
        const int count = msg[7] | msg[8] << 8;
        // The monitor number sits in bits 2 to 6 of the low address byte, with 0 standing for 32:
        // 0x14 gives 5 and 0x80 gives 32. It serves only to find the default account; the record
        // is stored under the full address.
        const int monitor = (msg[5] >> 2) & 0x1F ? (msg[5] >> 2) & 0x1F : 32;
        DivertInfo_Stru info{};
        info.monitor_addr = addr;
        bool ok = true;
        for (int i = 0; i < std::min(count, DIVERT_ACC_MAX); i++) {
            const int at = 9 + i * DIVERT_ACC_LEN;
            if (at + DIVERT_ACC_LEN > payload_len) break;  // only the accounts that arrived
            const uint8_t* f = msg + at;
            const void* nul = memchr(f, 0, DIVERT_ACC_LEN);
            const std::string_view v(reinterpret_cast<const char*>(f),
                                     nul ? size_t(static_cast<const uint8_t*>(nul) - f) : size_t(DIVERT_ACC_LEN));
            // A single bad field makes the whole message void, so a record is not stored with some
            // of its accounts missing.
            if (!nul || !zaf_table_field_ok(v)) ok = false;
            else CopyField(info.acc[info.num++], DIVERT_ACC_LEN, v);
        }
        std::lock_guard<std::mutex> g(SipAccount_Run.lock);
        char def_acc[DIVERT_ACC_LEN], def_psw[6];
        if (ok && MonitorDefaultLocked(SipAccount_Run, monitor, def_acc, def_psw) == 0) {
            // A message without accounts gives the monitor its default account. If the first
            // account is that default, whatever follows it is dropped and the record keeps one
            // field.
            if (info.num == 0) CopyField(info.acc[info.num++], DIVERT_ACC_LEN, def_acc);
            else if (strcmp(info.acc[0], def_acc) == 0) info.num = 1;
        }
        if (!ok) TRACE_E("0x77 for monitor %d: a field without its end or with a comma, CR or LF", addr);
        else if (SetDivertLocked(SipAccount_Run, &info) == 0) stored = info.num;
    } else if (sub == 1) {
        // The deletion runs on the worker, so the answer goes out before it is done and reports a
        // count of 0.
        Post([addr] { Monitor_DedaultSipAcc_Clean(addr); });
    }
    // The request's byte 1 comes back as the first byte, and 0xF7 is 0x77 with the top bit set.
    // The last two bytes are the number of fields stored, low byte first; 0 also tells that the
    // record was refused.
    const uint8_t a[SIP_SET_DIVERT_ANSWER_LEN] = {msg[1], kOwnTaskId, 0xF7, sub, 0, uint8_t(addr), uint8_t(addr >> 8),
                                                  uint8_t(stored), uint8_t(stored >> 8)};
    memcpy(out, a, sizeof a);
    return SIP_SET_DIVERT_ANSWER_LEN;
}

int SipAccount_GetDivertAnswer(const uint8_t* msg, int payload_len, uint8_t* out)
{
    if (!msg || payload_len < 7) return 0;
    SipAccount_Run_Stru& r = SipAccount_Run;
    const uint8_t sub = msg[3];
    const uint16_t addr = Addr(msg);
    // The answer has a fixed length whatever it holds, so unused places must go out as zeros.
    memset(out, 0, SIP_GET_DIVERT_ANSWER_LEN);
    out[0] = msg[1];
    out[1] = kOwnTaskId;
    out[2] = 0xF6;
    out[3] = sub;
    out[4] = uint8_t(Get_SipLinkStatus());
    out[5] = uint8_t(addr);
    out[6] = uint8_t(addr >> 8);
    std::lock_guard<std::mutex> g(r.lock);
    if (sub == 1) {
        char acc[DIVERT_ACC_LEN] = {}, psw[DIVERT_ACC_LEN] = {};
        std::string check;
        // a monitor that diverts to its own account shows it without a password
        if (MenuViewLocked(r, addr, acc, psw, &check) != 0)
            CopyField(psw, DIVERT_ACC_LEN, acc[0] ? kOwnAccountPassword : "");
        // The texts follow each other without gaps: 7 + 21 = 28, 28 + 6 = 34, 34 + 21 = 55, and
        // the password ends before byte 76.
        PutText(out + 7, 21, r.cfg.server);
        PutText(out + 28, 6, r.cfg.port);
        PutText(out + 34, 21, acc);
        PutText(out + 55, 21, psw);
        return SIP_GET_DIVERT_ANSWER_LEN;
    }
    DivertInfo_Stru info{};
    info.monitor_addr = addr;
    if (GetDivertLocked(r, &info) != 0) info.num = 0;
    // An address up to 127 without accounts is given its default account, which is stored at once
    // so that later requests find it. A higher address is answered with a count of 0.
    if (info.num == 0 && addr <= 127) {
        char def_psw[6];
        if (MonitorDefaultLocked(r, addr, info.acc[0], def_psw) == 0) {
            info.num = 1;
            SetDivertLocked(r, &info);
        }
    }
    out[7] = uint8_t(info.num);
    out[8] = uint8_t(info.num >> 8);
    for (int i = 0; i < info.num; i++) PutText(out + 9 + i * DIVERT_ACC_LEN, DIVERT_ACC_LEN, info.acc[i]);
    return SIP_GET_DIVERT_ANSWER_LEN;
}

void Get_DivertAcc_ByUart(const uint8_t* msg, int len)
{
    uint8_t out[SIP_GET_DIVERT_ANSWER_LEN];
    const int payload = len - 1;  // without the sum byte
    if (!msg || payload < 7) {
        TRACE_E("0x76: %d bytes, too short", len);
        return;
    }
    const int n = SipAccount_GetDivertAnswer(msg, payload, out);
    if (n > 0) vdp_uart_send_data(out, n);
    // Only the request for the account view, sub 1, is followed by a check, and the answer has
    // already gone out by now.
    if (msg[3] != 1) return;
    // the server check runs with the stored password once the monitor shows its default account
    DivertInfo_Stru info{};
    info.monitor_addr = Addr(msg);
    char def_acc[DIVERT_ACC_LEN], def_psw[6];
    // The record is read again because the answer does not hand back the password to check with. A
    // record that names another account in its first field is not checked against the server.
    if (Api_Get_OneMonitor_DivertInfo(&info) == 0 && info.num == 2 &&
        Get_Monitor_DefaultSipAcc(info.monitor_addr, def_acc, def_psw) == 0 && strcmp(info.acc[0], def_acc) == 0)
        PostCheck(info.monitor_addr, info.acc[1]);
}

void Set_DivertAcc_ByUart(const uint8_t* msg, int len)
{
    uint8_t out[SIP_SET_DIVERT_ANSWER_LEN];
    const int payload = len - 1;
    if (!msg || payload < 7) {
        TRACE_E("0x77: %d bytes, too short", len);
        return;
    }
    const int n = SipAccount_SetDivertAnswer(msg, payload, out);
    if (n > 0) vdp_uart_send_data(out, n);
}

void Get_SipState_ByUart(const uint8_t* msg, int len)
{
    if (!msg || len - 1 < 4) {
        TRACE_E("0x7B: %d bytes, too short", len);
        return;
    }
    // 0xFB is 0x7B with the top bit set; byte 3 of the request is returned unchanged, which is why
    // at least 4 bytes are needed before the sum byte.
    const uint8_t out[SIP_GET_STATE_ANSWER_LEN] = {msg[1], kOwnTaskId, 0xFB, msg[3], uint8_t(Get_SipLinkStatus()),
                                                   uint8_t(Get_IPC_MonRes_Num())};
    vdp_uart_send_data(out, sizeof out);
}

void Get_JOVOnline_Broacast(void)
{
    // Sent unasked, so there is no request whose sender and sub byte could be returned: the own
    // task id stands in both places and the sub byte is 0.
    const uint8_t out[SIP_GET_STATE_ANSWER_LEN] = {kOwnTaskId, kOwnTaskId, SIP_MSG_GET_STATE, 0,
                                                   uint8_t(Get_SipLinkStatus()), uint8_t(Get_IPC_MonRes_Num())};
    vdp_uart_send_data(out, sizeof out);
}

void DisplaySipInfoToRemote(int mode)
{
    char line[128];
    char server[SIPCFG_FIELD_LEN] = {}, account[SIPCFG_FIELD_LEN] = {}, password[SIPCFG_FIELD_LEN] = {};
    // Shows the agent's file, which is what the agent works with and may differ from the running
    // configuration. The password is read along with it but not put into a line.
    if (GetKelpdromeSipConfig(server, account, password) == 0) {
        snprintf(line, sizeof line, "[SipSer]%s", server);
        API_LogToRemoteDebugInfo(line, mode);
        const int status = Get_SipLinkStatus();
        // Any status other than 0 is shown as a number, so an account refused with 401, status 1,
        // reads "err1".
        if (status == 0) snprintf(line, sizeof line, "[SipAcc]%s ok", account);
        else snprintf(line, sizeof line, "[SipAcc]%s err%d", account, status);
        API_LogToRemoteDebugInfo(line, mode);
    } else {
        snprintf(line, sizeof line, "[SipErr]%s", "reed info error");
        API_LogToRemoteDebugInfo(line, mode);
    }
    uint64_t free_kb = 0, total_kb = 0;
    if (Judge_SdCardLink()) {
        // Sizes arrive in kilobytes and are shown in megabytes: 2097152 becomes 2048. Without a
        // card the same line reports the flash partition instead.
        if (API_GetSDCardSize(&free_kb, &total_kb) == 0)
            snprintf(line, sizeof line, "[Memo]SdCard:%d/%d Mb", int(free_kb / 1024), int(total_kb / 1024));
        else
            snprintf(line, sizeof line, "[Memo]SdCard:Size Err");
    } else if (getSdcardSize("/mnt/nand1-2", &free_kb, &total_kb) == 0) {
        snprintf(line, sizeof line, "[Memo]Flash:%d/%d Mb", int(free_kb / 1024), int(total_kb / 1024));
    } else {
        snprintf(line, sizeof line, "[Memo]Flash:Size Err");
    }
    API_LogToRemoteDebugInfo(line, mode);
}

// ---- tests ----

bool SipAccount_WaitIdleForTest(int ms)
{
    SipAccount_Run_Stru& r = SipAccount_Run;
    std::unique_lock<std::mutex> lk(r.work_lock);
    // True as soon as nothing is queued or running, false when the time runs out first.
    return r.work_cv.wait_for(lk, std::chrono::milliseconds(ms), [&r] { return r.jobs.empty() && r.busy == 0; });
}

void SipAccount_ResetForTest(void)
{
    SipAccount_Run_Stru& r = SipAccount_Run;
    std::unique_lock<std::mutex> w(r.work_lock);
    r.stop = true;
    r.work_cv.notify_all();
    // The wait releases work_lock, so a running job can finish and the worker can leave. Only then
    // is the state cleared; a job still at work would otherwise write into it.
    r.work_cv.wait(w, [&r] { return !r.worker_running; });
    std::lock_guard<std::mutex> rp(r.repair_lock);
    std::lock_guard<std::mutex> g(r.lock);
    r.jobs.clear();
    r.busy = 0;
    // Cleared after the worker has gone, so that the next Post starts a new one.
    r.stop = false;
    memset(&r.cfg, 0, sizeof r.cfg);
    memset(&r.gateway, 0, sizeof r.gateway);
    r.init_flag = 0;
    r.def = SipAccDefault_Stru{};
    r.divert = free_zaf_table_file_buffer(r.divert);
    r.repair_calls = 0;
    r.repair_401 = 0;
    r.server_result[0] = r.server_result[1] = -1;
}
