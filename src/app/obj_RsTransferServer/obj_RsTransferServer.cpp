/*
 * Serves the resource-transfer commands: peers send files to the unit in numbered packs, read
 * registered files back the same way, and ask for digests and versions. RsTrsCmd_Process unpacks a
 * payload and calls a handler, which changes the transfer lists under the server lock and answers
 * after letting it go. Long file work runs without that lock on a copy of the transfer marked
 * busy, and finds the list entry again by its serial. A transfer holds the RsSync lock of its
 * resource from request to end. RsTrsServer_Init must have set ready before a send or read request
 * is accepted.
 */
#include "app/obj_RsTransferServer/obj_RsTransferServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "app/byte_order.h"
#include "app/fw_package/fw_package.h"
#include "app/fw_update/fw_update.h"
#include "app/md5.h"
#include "app/obj_RsTransferServer/obj_RsSync.h"
#include "app/obj_RsTransferServer/obj_RsUpdate.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/trace.h"
#include "app/utility.h"
#include "app/variant.h"
#include "app/zaf_udp_stack/udp_io_server.h"
#include "board/unit_path.h"
#include "os/os_timer.h"

namespace {

constexpr uint8_t RESULT_OK = 0;
constexpr uint8_t RESULT_FAIL = 1;

// the temporary file of a transfer
struct DataOptObj_Stru {
    FILE* pfile = nullptr;
    uint32_t file_len = 0;
    uint32_t pack_len = 0;
    uint32_t pack_no = 0;      // packs of the file, rounded up
    uint32_t cur_pack_no = 0;  // receiving: the next pack expected; reading: the last pack read
};

// One transfer in either direction. It is copied by value for the work outside the server lock,
// the FILE pointer included, so only one of the copies may close the file.
struct RsTrs_TaskCtrl_Stru {
    uint16_t rid = 0;
    int32_t server_ip = 0;
    int32_t id = 0;
    uint8_t file_md5[16]{};
    char file_name[RSTRS_TEMP_NAME_MAX + 1]{};
    DataOptObj_Stru data_opt_obj;
    // Watchdog ticks since the peer was last heard; a repeated request or a pack sets it back to
    // 0.
    int timer = 0;
    // its long work (a send end's check and placing, a read request's copy) runs without the
    // server lock; meanwhile the transfer takes no commands and the watchdog leaves it alone
    bool busy = false;
    bool drop = false;     // a read ended or cancelled while busy: dropped when the work is done
    uint32_t serial = 0;   // finds it again after the work
};

// answers are sent from the port's processing thread: waiting there for a peer's
// acknowledgement would hold every other packet of the port meanwhile
int RealSendRsp(int32_t ip, uint16_t cmd, uint16_t id, const void* dat, int len)
{
    return api_udp_io_server_post_rsp(ip, cmd, id, dat, len);
}
const RsTrsEnv kRealEnv = {.send_rsp = RealSendRsp};

struct RsTrsCtrl_Run_Stru {
    std::mutex lock;
    OS_TIMER wait_timer{};
    bool timer_made = false;
    // Kept equal to the size of wr_task by hand: whoever adds or erases an entry must change it
    // too. The same goes for rd_task_cnt.
    int wr_task_cnt = 0;
    std::list<RsTrs_TaskCtrl_Stru> wr_task;
    int rd_task_cnt = 0;
    std::list<RsTrs_TaskCtrl_Stru> rd_task;
    // Goes on counting through a restart of the server, so that work begun before the restart
    // cannot mistake a new transfer for its own.
    uint32_t next_serial = 0;
    // port 25008 takes commands from the moment it is bound, before the control task's start
    // work stands the server up: until then nothing may be accepted that the start would forget
    std::atomic<bool> ready{false};
    std::atomic<void (*)(int)> send_end_hook{nullptr};
    std::atomic<const RsTrsEnv*> env{&kRealEnv};
};
RsTrsCtrl_Run_Stru RsTrsCtrl_Run;


// An answer carries the command's own number with RSTRS_RSP_BIT set and the id of the request, by
// which the peer matches the two.
int Send(int32_t peer, uint16_t cmd, uint16_t id, const uint8_t* b, int n)
{
    return RsTrsCtrl_Run.env.load()->send_rsp(peer, uint16_t(cmd | RSTRS_RSP_BIT), id, b, n);
}

std::string PeerText(int32_t peer)
{
    char ip[16];
    ConvertIpInt2IpStr(uint32_t(peer), ip);
    return ip;
}

std::string Hex(const uint8_t md5[16])
{
    char s[33];
    // Each step writes two digits and a terminator that the next step overwrites. The last one
    // starts at 30 and ends in s[32], hence 33 bytes.
    for (int i = 0; i < 16; i++) snprintf(s + 2 * i, 3, "%02x", md5[i]);
    return s;
}

// Tells the test hook, if one is set, how far PlaceReceived has come: 0 before the digest check, 1
// after the move, 2 after the registration, 3 after the registry flush. The pointer is loaded
// once, so clearing it in between cannot lead to a null call.
void Hook(int step)
{
    if (auto h = RsTrsCtrl_Run.send_end_hook.load()) h(step);
}

// True when the folder is there or could be made. Only the last part of the path is created, so
// its parent must exist. EEXIST from mkdir counts as success because someone else may have made
// the folder since the stat.
bool MakeFolder(const char* dir)
{
    const std::string host = UnitPath(dir);
    struct stat st {};
    if (stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    // only the unit's own process reads what is staged here (resource 1016 holds passwords)
    if (mkdir(host.c_str(), 0700) != 0 && errno != EEXIST) {
        TRACE_E("mkdir %s: %s", dir, strerror(errno));
        return false;
    }
    FwFile_Flush();
    return true;
}

// A file that is already gone is no error, so clean-up paths may call this without knowing whether
// the file was ever made. Other failures are only traced.
void Remove(const std::string& unit_path)
{
    if (unlink(UnitPath(unit_path).c_str()) != 0 && errno != ENOENT)
        TRACE_E("remove %s: %s", unit_path.c_str(), strerror(errno));
}

std::string WrPath(const RsTrs_TaskCtrl_Stru& t) { return std::string(RSTRS_WR_TEMP_DIR) + t.file_name; }
std::string RdPath(const RsTrs_TaskCtrl_Stru& t) { return std::string(RSTRS_RD_TEMP_DIR) + t.file_name; }

// The cleared pointer makes a second call do nothing, which lets the drop functions run on a
// transfer whose file is closed already.
void CloseFile(RsTrs_TaskCtrl_Stru& t)
{
    if (t.data_opt_obj.pfile) fclose(t.data_opt_obj.pfile);
    t.data_opt_obj.pfile = nullptr;
}

using TaskList = std::list<RsTrs_TaskCtrl_Stru>;

// The server lock must be held for the search and for as long as the iterator is used. There is at
// most one transfer per resource in a list.
TaskList::iterator FindTask(TaskList& l, uint16_t rid)
{
    return std::find_if(l.begin(), l.end(), [&](const RsTrs_TaskCtrl_Stru& t) { return t.rid == rid; });
}

// Finds a transfer again after work done without the lock. The resource id would not do: after a
// restart of the server, a new transfer of the same resource may stand in the list.
TaskList::iterator FindSerial(TaskList& l, uint32_t serial)
{
    return std::find_if(l.begin(), l.end(), [&](const RsTrs_TaskCtrl_Stru& t) { return t.serial == serial; });
}

// where a received file is stored: "rid<id>_<name>" in the resource folder, or the bare name
// there; "" when the registry could not hold it
std::string TargetOf(uint16_t rid, const char* name)
{
    char target[RESOURCE_FILENAME_MAX + 32];
    const int len = Variant().rstrs_plain_names ? snprintf(target, sizeof target, "%s%s", RSTRS_RESOURCE_DIR, name)
                                                : snprintf(target, sizeof target, "%srid%d_%s", RSTRS_RESOURCE_DIR, rid, name);
    // snprintf returns the length the whole path would have had, so a path cut to fit the buffer
    // is refused here as well.
    if (len < 0 || len > RESOURCE_FILENAME_MAX) return "";
    return target;
}

// a bare name could land on a file of the unit's own (another resource's, the property table,
// the update marker): only the resource's own registered file may be replaced
bool TargetTaken(uint16_t rid, const std::string& target)
{
    // With the id in the name, two resources cannot end up on one path, so the check is for bare
    // names only.
    if (!Variant().rstrs_plain_names) return false;
    struct stat st {};
    // lstat does not follow links, so a link that points nowhere still counts as a file that is
    // there. Only ENOENT proves the place free; after another error the registry decides.
    if (lstat(UnitPath(target).c_str(), &st) != 0 && errno == ENOENT) return false;
    ResourceTb_OneRecord_Stru row{};
    // Taken unless the registry names exactly this path for this resource; a resource without a
    // record owns no file yet.
    return API_ResourceTb_GetOneRecord(rid, &row) != 0 || target != row.filename;
}

// ends a receiving transfer: its file deleted, its writer lock released
void DropWr(TaskList::iterator it)
{
    CloseFile(*it);
    Remove(WrPath(*it));
    // Must come before the erase, which destroys the entry the id is read from.
    RsSync_Write_Release(it->rid);
    RsTrsCtrl_Run.wr_task.erase(it);
    RsTrsCtrl_Run.wr_task_cnt--;
}

// Deletes the temporary copy, not the registered file it was made from, and gives the reader lock
// back. Not for a busy transfer, whose copy is still being written: there the drop flag is set
// instead.
void DropRd(TaskList::iterator it)
{
    CloseFile(*it);
    Remove(RdPath(*it));
    RsSync_Read_Release(it->rid);
    RsTrsCtrl_Run.rd_task.erase(it);
    RsTrsCtrl_Run.rd_task_cnt--;
}

// Rounds up, in 64 bits so that the sum cannot overflow: 1025 bytes in packs of 512 give (1025 +
// 511) / 512 = 3. An empty file has 0 packs. pack_len must not be 0, which SendReqLocked checks
// beforehand.
uint32_t Packs(uint32_t file_len, uint32_t pack_len)
{
    return uint32_t((uint64_t(file_len) + pack_len - 1) / pack_len);
}

// Opens a receiving transfer or resumes one, with the server lock held by the caller. Checks that
// need no clean-up come first; once RsSync_Write has succeeded, a refusal must go through refuse,
// which gives the writer lock back.
uint8_t SendReqLocked(int32_t peer, uint16_t id, uint16_t resid, const char* name, const uint8_t md5[16],
                      uint32_t file_length, uint16_t pack_length)
{
    RsTrsCtrl_Run_Stru& R = RsTrsCtrl_Run;
    if (!R.ready.load()) {
        TRACE_E("send request for resource %d from %s refused: the server is not started yet", resid,
                PeerText(peer).c_str());
        return RESULT_FAIL;
    }
    char temp[RSTRS_TEMP_NAME_MAX + 1];
    if (name && name[0]) {
        // The name comes from the peer and becomes the last part of a path, so it has to be a
        // single plain component.
        if (!IsSafeNameComponent(name)) {
            TRACE_E("send request for resource %d from %s: name \"%s\" refused", resid, PeerText(peer).c_str(), name);
            return RESULT_FAIL;
        }
        snprintf(temp, sizeof temp, "%s", name);
    } else {
        // A request without a name gets one from the id: resource 12 becomes RESID0012_Resource.
        snprintf(temp, sizeof temp, "RESID%04d_Resource", resid);
    }
    // Worked out now, although the file is placed only at the send end, so that a name that cannot
    // be registered is refused before a single pack is sent.
    const std::string target = TargetOf(resid, temp);
    if (target.empty()) {
        TRACE_E("send request for resource %d: name %s too long for the registry", resid, temp);
        return RESULT_FAIL;
    }
    if (TargetTaken(resid, target)) {
        TRACE_E("send request for resource %d from %s: %s is another file of the unit, refused", resid,
                PeerText(peer).c_str(), target.c_str());
        return RESULT_FAIL;
    }
    // the test program made its folders at start
    if (!Variant().rstrs_plain_names && !MakeFolder(RSTRS_WR_TEMP_DIR)) return RESULT_FAIL;
    auto it = FindTask(R.wr_task, resid);
    if (it != R.wr_task.end()) {
        // A second peer cannot take over a running transfer, and one whose send end is being
        // worked on cannot be restarted.
        if (it->server_ip != peer || it->busy) return RESULT_FAIL;
        // The same digest means the same file, so the open file and cur_pack_no stay. A peer that
        // begins again at pack 0 while cur_pack_no is 7 has packs 0 to 6 acknowledged without a
        // write, and pack 7 is the next one stored.
        if (memcmp(it->file_md5, md5, 16) == 0) {
            it->id = id;
            it->timer = 0;
            return RESULT_OK;  // resumes where it stands
        }
        // Other content for the same resource: the old transfer has to go together with its writer
        // lock, or RsSync_Write below would find the resource busy.
        DropWr(it);
    }
    if (RsSync_Write(resid) != 0) {
        TRACE_E("send request for resource %d: the resource is busy", resid);
        return RESULT_FAIL;
    }
    auto refuse = [&](const char* why) {
        TRACE_E("send request for resource %d: %s", resid, why);
        RsSync_Write_Release(resid);
        return RESULT_FAIL;
    };
    // A transfer of this same resource was resumed, refused or dropped above, so whatever is left
    // in the list belongs to another one. This keeps receiving to one resource at a time.
    if (!R.wr_task.empty()) return refuse("another resource is being received");
    if (pack_length == 0) return refuse("pack length 0");
    RsTrs_TaskCtrl_Stru t;
    t.rid = resid;
    t.server_ip = peer;
    t.id = id;
    memcpy(t.file_md5, md5, 16);
    snprintf(t.file_name, sizeof t.file_name, "%s", temp);
    t.serial = ++R.next_serial;
    const std::string host = UnitPath(WrPath(t));
    // O_TRUNC empties a file of this name left by an earlier transfer, so that old bytes cannot
    // trail behind the new ones.
    const int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || !(t.data_opt_obj.pfile = fdopen(fd, "wb"))) {
        // fdopen takes the descriptor over only when it succeeds; after a failure it is still ours
        // to close.
        if (fd >= 0) close(fd);
        return refuse(("open " + WrPath(t) + ": " + strerror(errno)).c_str());
    }
    t.data_opt_obj.file_len = file_length;
    t.data_opt_obj.pack_len = pack_length;
    t.data_opt_obj.pack_no = Packs(file_length, pack_length);
    TRACE_V("receiving resource %d from %s: %u bytes in %u packs, md5 %s", resid, PeerText(peer).c_str(),
            file_length, t.data_opt_obj.pack_no, Hex(md5).c_str());
    R.wr_task.push_back(t);
    R.wr_task_cnt++;
    return RESULT_OK;
}

// -1 no transfer (no answer), else the result
int SendOnePackLocked(uint16_t id, uint16_t resid, uint16_t pack_no, uint16_t pack_length, const uint8_t* data,
                      uint32_t data_len)
{
    // The caller holds the server lock, so the order check, the write and the step to the next
    // pack cannot mix with those of another command.
    auto it = FindTask(RsTrsCtrl_Run.wr_task, resid);
    // an ending transfer has closed its file
    if (it == RsTrsCtrl_Run.wr_task.end() || it->busy) return -1;
    it->id = id;
    it->timer = 0;
    DataOptObj_Stru& d = it->data_opt_obj;
    if (pack_no < d.cur_pack_no) return RESULT_OK;  // a repeat: taken already
    // d.pack_no is a count while pack_no is an index from 0: of 3 packs, number 2 is the last, and
    // the only one that may be shorter than pack_len.
    const bool last = uint32_t(pack_no) + 1 == d.pack_no;
    // never more than arrived
    if (pack_no != d.cur_pack_no || pack_no >= d.pack_no || pack_length > d.pack_len || pack_length > data_len ||
        (!last && pack_length != d.pack_len) || !d.pfile)
        return RESULT_FAIL;
    if (pack_length && fwrite(data, 1, pack_length, d.pfile) != size_t(pack_length)) {
        TRACE_E("resource %d: write of pack %u failed", resid, pack_no);
        return RESULT_FAIL;
    }
    d.cur_pack_no++;
    return RESULT_OK;
}

// the test program's send-end traces
#define RSTRS_TRACE(...) trace_line("B", "obj_RsTrsControl", __LINE__, __VA_ARGS__)

// the file into place and registered; 0 or -1. Runs without the server lock: the transfer is
// off the list's commands (busy) and its writer lock is still held.
int PlaceReceived(const RsTrs_TaskCtrl_Stru& t)
{
    const bool traced = Variant().rstrs_plain_names;
    const std::string temp = WrPath(t);
    Hook(0);
    // The digest is checked before anything in the resource folder is touched, so a broken
    // transfer costs only its temporary file.
    if (FileMd5_Check(temp.c_str(), t.file_md5) != 0) {
        if (traced) RSTRS_TRACE("FileMd5_Check Fail\n");
        TRACE_E("resource %d: md5 mismatch, the registered resource stays", t.rid);
        Remove(temp);
        return -1;
    }
    const std::string target = TargetOf(t.rid, t.file_name);
    if (target.empty()) {
        TRACE_E("resource %d: name %s too long for the registry", t.rid, t.file_name);
        Remove(temp);
        return -1;
    }
    // taken since the request
    if (TargetTaken(t.rid, target)) {
        TRACE_E("resource %d: %s is another file of the unit, refused", t.rid, target.c_str());
        Remove(temp);
        return -1;
    }
    if (traced) RSTRS_TRACE("cmd_line:mv %s%s   %s\n", RSTRS_WR_TEMP_DIR, t.file_name, target.c_str());
    if (!FwFile_Move(temp, target)) {
        if (traced) RSTRS_TRACE("move file Fail\n");
        TRACE_E("resource %d: move %s to %s failed", t.rid, temp.c_str(), target.c_str());
        Remove(temp);
        return -1;
    }
    FwFile_Flush();
    Hook(1);
    char prev[RESOURCE_FILENAME_MAX + 1] = "";
    // The order matters: the new file is in place before the record names it, and the old file is
    // removed only after the record has changed and the flush was called. A stop between two steps
    // thus leaves the old or the new record with its file still there.
    if (API_ResourceTb_AddOneRecord(t.rid, 0, target.c_str(), prev) != 0) {
        if (traced) RSTRS_TRACE("AddOneRecord Fail\n");
        TRACE_E("resource %d: %s not registered", t.rid, target.c_str());
        ResourceTb_OneRecord_Stru row{};
        // the file stays when the registry still names it
        if (API_ResourceTb_GetOneRecord(t.rid, &row) != 0 || target != row.filename) Remove(target);
        return -1;
    }
    Hook(2);
    API_ResourceTb_Flush_Process(1);
    Hook(3);
    // the old file goes last, and never when the new one took its place
    if (prev[0] && target != prev) {
        // The earlier record may name a file elsewhere on the unit. Only one below the resource
        // folder is deleted, and a path with /../ in it could lead out of that folder again.
        if (strncmp(prev, RSTRS_RESOURCE_DIR, strlen(RSTRS_RESOURCE_DIR)) == 0 && !strstr(prev, "/../"))
            Remove(prev);
        else
            TRACE_E("resource %d: previous file %s lies outside %s, left alone", t.rid, prev, RSTRS_RESOURCE_DIR);
    }
    TRACE_V("resource %d received: %s", t.rid, target.c_str());
    return 0;
}

// Serves both a new read and a repeated request, so the peer gets the same length, pack length,
// digest and name each time.
void FillReadRsp(const RsTrs_TaskCtrl_Stru& t, RsTrsCmd_ReadRsp_Stru* rsp)
{
    rsp->agree = RESULT_OK;
    rsp->file_length = t.data_opt_obj.file_len;
    rsp->pack_length = uint16_t(t.data_opt_obj.pack_len);
    memcpy(rsp->file_md5, t.file_md5, 16);
    // the wire carries at most 44 bytes of it
    memset(rsp->file_name, 0, sizeof rsp->file_name);
    memcpy(rsp->file_name, t.file_name, std::min(strlen(t.file_name), size_t(RSTRS_NAME_MAX)));
}

// a read request's first half, under the server lock: false when it is answered at once
// (rsp filled); true with a busy transfer made, the file to copy in *source
bool ReadReqBegin(int32_t peer, uint16_t id, uint16_t resid, RsTrsCmd_ReadRsp_Stru* rsp, std::string* source,
                  RsTrs_TaskCtrl_Stru* made)
{
    RsTrsCtrl_Run_Stru& R = RsTrsCtrl_Run;
    rsp->resid = resid;
    // The answer is a refusal until FillReadRsp turns it into an agreement, so each early return
    // below leaves a complete answer behind.
    rsp->agree = RESULT_FAIL;
    if (!R.ready.load()) {
        TRACE_E("read request for resource %d from %s refused: the server is not started yet", resid,
                PeerText(peer).c_str());
        return false;
    }
    if (!Variant().rstrs_plain_names && !MakeFolder(RSTRS_RD_TEMP_DIR)) return false;
    auto it = FindTask(R.rd_task, resid);
    if (it != R.rd_task.end()) {
        // The reader itself may ask again and gets the same answer from the copy already made.
        // Another peer is refused, and so is a repeat while the copy is still under way.
        if (it->server_ip != peer || it->busy) return false;
        it->id = id;
        it->timer = 0;
        FillReadRsp(*it, rsp);
        return false;
    }
    // no copy is made while another resource is read
    if (!R.rd_task.empty()) {
        TRACE_E("read request for resource %d: another resource is being read", resid);
        return false;
    }
    if (RsSync_Read(resid) != 0) {
        TRACE_E("read request for resource %d: the resource is being received", resid);
        return false;
    }
    auto refuse = [&](const char* why) {
        TRACE_E("read request for resource %d: %s", resid, why);
        // Every refusal after RsSync_Read has succeeded must pass here; a reader lock left behind
        // would keep the resource from being received until the server is started again.
        RsSync_Read_Release(resid);
        return false;
    };
    ResourceTb_OneRecord_Stru row{};
    if (API_ResourceTb_GetOneRecord(resid, &row) != 0) return refuse("not registered");
    // The part after the last slash names both the temporary copy and the file in the answer: a
    // path ending in /rid7_a.bin gives rid7_a.bin.
    const char* slash = strrchr(row.filename, '/');
    if (!slash || !slash[1]) return refuse("the registered name has no folder");
    RsTrs_TaskCtrl_Stru t;
    t.rid = resid;
    t.server_ip = peer;
    t.id = id;
    snprintf(t.file_name, sizeof t.file_name, "%s", slash + 1);
    // Listed as busy before the lock is let go: a second request is refused meanwhile, and neither
    // a pack read nor the watchdog touches the unfinished copy.
    t.busy = true;
    t.serial = ++R.next_serial;
    R.rd_task.push_back(t);
    R.rd_task_cnt++;
    *source = row.filename;
    *made = t;
    return true;
}

// the copy of a read, its MD5 and length, without the server lock; false refused (no copy left)
bool ReadCopy(const std::string& source, RsTrs_TaskCtrl_Stru* t)
{
    const std::string copy = RdPath(*t);
    auto refuse = [&](const char* why) {
        TRACE_E("read request for resource %d: %s", t->rid, why);
        CloseFile(*t);
        Remove(copy);
        return false;
    };
    if (!FwFile_Copy(source, copy)) return refuse("copy failed");
    // Taken from the copy, not the source, so that the digest told to the peer belongs to the very
    // bytes the packs are read from.
    if (GetFileMd5_Check(copy.c_str(), t->file_md5) != 0) return refuse("copy unreadable");
    t->data_opt_obj.pfile = fopen(UnitPath(copy).c_str(), "rb");
    if (!t->data_opt_obj.pfile) return refuse("copy does not open");
    struct stat st {};
    // The length has 32 bits on the wire, so a file that does not fit is refused instead of being
    // announced with a wrong length.
    if (fstat(fileno(t->data_opt_obj.pfile), &st) != 0 || uint64_t(st.st_size) > UINT32_MAX)
        return refuse("copy has no length");
    t->data_opt_obj.file_len = uint32_t(st.st_size);
    t->data_opt_obj.pack_len = RSTRS_READ_PACK_LEN;
    t->data_opt_obj.pack_no = Packs(t->data_opt_obj.file_len, RSTRS_READ_PACK_LEN);
    return true;
}

// the second half, under the server lock again: the transfer ready, or gone with its lock
void ReadReqFinish(RsTrs_TaskCtrl_Stru& t, bool ready, RsTrsCmd_ReadRsp_Stru* rsp)
{
    RsTrsCtrl_Run_Stru& R = RsTrsCtrl_Run;
    auto it = FindSerial(R.rd_task, t.serial);
    // The read goes on only if the copy was made, the entry is still listed and no read end or
    // cancel set drop meanwhile.
    const bool keep = ready && it != R.rd_task.end() && !it->drop;
    // A failed ReadCopy has closed and removed its copy itself, so only a finished copy that
    // nobody wants any more is cleaned up here. The open file is known to t alone, not yet to the
    // list entry.
    if (!keep && ready) {
        CloseFile(t);
        Remove(RdPath(t));
    }
    // a transfer forgotten by a restart of the server took its lock with it
    if (it == R.rd_task.end()) return;
    if (!keep) {
        R.rd_task.erase(it);
        R.rd_task_cnt--;
        RsSync_Read_Release(t.rid);
        return;
    }
    // Cleared in t before t replaces the list entry. From that assignment on the entry has the
    // open file, the length and the digest, and pack reads are served.
    t.busy = false;
    t.timer = 0;
    *it = t;
    FillReadRsp(t, rsp);
    TRACE_V("resource %d read by %s: %u bytes", t.rid, PeerText(t.server_ip).c_str(), t.data_opt_obj.file_len);
}

std::vector<uint8_t> Bytes(int n) { return std::vector<uint8_t>(size_t(n)); }

}  // namespace

// ---- payloads ----

int RsTrsCmd_Head_Unpack(const uint8_t* b, int n, RsTrsCmd_Head_Stru* h)
{
    if (!b || n < 2) return -1;
    h->resid = GetBe16(b);
    return 0;
}

// Layout: id at 0, file length at 2, pack length at 6, digest at 8 and the name from 24 on,
// numbers big-endian. The name has neither padding nor terminator; the receiver takes its length
// from the size of the payload.
int RsTrsCmd_SendReq_Pack(const RsTrsCmd_SendReq_Stru& r, uint8_t* out, int room)
{
    const int name = int(strnlen(r.file_name, RSTRS_NAME_MAX));
    if (room < RSTRS_SEND_REQ_HEAD_LEN + name) return -1;
    PutBe16(out, r.resid);
    PutBe32(out + 2, r.file_length);
    PutBe16(out + 6, r.pack_length);
    memcpy(out + 8, r.file_md5, 16);
    memcpy(out + 24, r.file_name, size_t(name));
    return RSTRS_SEND_REQ_HEAD_LEN + name;
}

int RsTrsCmd_SendReq_Unpack(const uint8_t* b, int n, RsTrsCmd_SendReq_Stru* r)
{
    if (!b || n < RSTRS_SEND_REQ_HEAD_LEN) return -1;
    r->resid = GetBe16(b);
    r->file_length = GetBe32(b + 2);
    r->pack_length = GetBe16(b + 6);
    memcpy(r->file_md5, b + 8, 16);
    // Whatever follows the head is the name. Bytes beyond RSTRS_NAME_MAX are ignored, and if none
    // follow the name stays empty, for which SendReqLocked makes one up.
    const int name = std::min(n - RSTRS_SEND_REQ_HEAD_LEN, RSTRS_NAME_MAX);
    memset(r->file_name, 0, sizeof r->file_name);
    memcpy(r->file_name, b + 24, size_t(name));
    return 0;
}

int RsTrsCmd_SendReqRsp_Pack(const RsTrsCmd_SendReqRsp_Stru& r, uint8_t* out, int room)
{
    if (room < 5) return -1;
    PutBe16(out, r.resid);
    out[2] = r.result;
    PutBe16(out + 3, r.pack_len);
    return 5;
}

int RsTrsCmd_SendReqRsp_Unpack(const uint8_t* b, int n, RsTrsCmd_SendReqRsp_Stru* r)
{
    if (!b || n < 5) return -1;
    r->resid = GetBe16(b);
    r->result = b[2];
    r->pack_len = GetBe16(b + 3);
    return 0;
}

int RsTrsCmd_SendOnePack_Pack(const RsTrsCmd_SendOnePack_Stru& r, uint8_t* out, int room)
{
    // The room is measured with data_len, the bytes really copied; pack_length is only the number
    // written into the head.
    if (room < RSTRS_PACK_HEAD_LEN + int(r.data_len)) return -1;
    PutBe16(out, r.resid);
    PutBe16(out + 2, r.pack_no);
    PutBe16(out + 4, r.pack_length);
    if (r.data_len) memcpy(out + 6, r.data, r.data_len);
    return RSTRS_PACK_HEAD_LEN + int(r.data_len);
}

int RsTrsCmd_SendOnePack_Unpack(const uint8_t* b, int n, RsTrsCmd_SendOnePack_Stru* r)
{
    if (!b || n < RSTRS_PACK_HEAD_LEN) return -1;
    r->resid = GetBe16(b);
    r->pack_no = GetBe16(b + 2);
    r->pack_length = GetBe16(b + 4);
    // Points into the payload without a copy, so r may be used only as long as b is.
    r->data = b + 6;
    // What really arrived, kept beside the pack_length the peer states so that SendOnePackLocked
    // can compare the two before it writes.
    r->data_len = uint32_t(n - RSTRS_PACK_HEAD_LEN);
    return 0;
}

int RsTrsCmd_SendRsp_Pack(const RsTrsCmd_SendRsp_Stru& r, uint8_t* out, int room)
{
    if (room < 3) return -1;
    PutBe16(out, r.resid);
    out[2] = r.result;
    return 3;
}

int RsTrsCmd_SendRsp_Unpack(const uint8_t* b, int n, RsTrsCmd_SendRsp_Stru* r)
{
    if (!b || n < 3) return -1;
    r->resid = GetBe16(b);
    r->result = b[2];
    return 0;
}

int RsTrsCmd_GetFwVerRsp_Pack(const RsTrsCmd_GetFwVerRsp_Stru& r, uint8_t* out, int room)
{
    if (room < RSTRS_FW_VER_RSP_LEN) return -1;
    PutBe16(out, r.resid);
    out[2] = r.result;
    // The version has a field of fixed size, copied whole, so the length stays at 21 and the
    // digest at 25 however short the version text is.
    memcpy(out + 3, r.ver, RSTRS_FW_VER_LEN);
    PutBe32(out + 21, r.file_length);
    memcpy(out + 25, r.file_md5, 16);
    return RSTRS_FW_VER_RSP_LEN;
}

int RsTrsCmd_GetFwVerRsp_Unpack(const uint8_t* b, int n, RsTrsCmd_GetFwVerRsp_Stru* r)
{
    if (!b || n < RSTRS_FW_VER_RSP_LEN) return -1;
    r->resid = GetBe16(b);
    r->result = b[2];
    memcpy(r->ver, b + 3, RSTRS_FW_VER_LEN);
    r->file_length = GetBe32(b + 21);
    memcpy(r->file_md5, b + 25, 16);
    return 0;
}

int RsTrsCmd_ReadRsp_Pack(const RsTrsCmd_ReadRsp_Stru& r, uint8_t* out, int room)
{
    // resid 2, agree 1, length 4, pack length 2, MD5 16, then the name
    const int name = r.agree == RESULT_OK ? int(strnlen(r.file_name, RSTRS_NAME_MAX)) : 0;
    const int n = RSTRS_READ_RSP_REFUSED_LEN + name;
    if (room < n) return -1;
    // A refusal returns right after the agree byte, so the rest of its fixed part must already be
    // zero rather than whatever the caller's buffer held.
    memset(out, 0, size_t(n));
    PutBe16(out, r.resid);
    out[2] = r.agree;
    if (r.agree != RESULT_OK) return n;
    PutBe32(out + 3, r.file_length);
    PutBe16(out + 7, r.pack_length);
    memcpy(out + 9, r.file_md5, 16);
    memcpy(out + 25, r.file_name, size_t(name));
    return n;
}

int RsTrsCmd_ReadRsp_Unpack(const uint8_t* b, int n, RsTrsCmd_ReadRsp_Stru* r)
{
    if (!b || n < 3) return -1;
    memset(r, 0, sizeof *r);
    r->resid = GetBe16(b);
    r->agree = b[2];
    // A refusal is accepted from 3 bytes on and leaves the other fields 0; an agreement needs the
    // whole fixed part of 25 bytes.
    if (r->agree != RESULT_OK) return 0;
    if (n < 25) return -1;
    r->file_length = GetBe32(b + 3);
    r->pack_length = GetBe16(b + 7);
    memcpy(r->file_md5, b + 9, 16);
    memcpy(r->file_name, b + 25, size_t(std::min(n - 25, RSTRS_NAME_MAX)));
    return 0;
}

int RsTrsCmd_ReadOnePackReq_Pack(const RsTrsCmd_ReadOnePackReq_Stru& r, uint8_t* out, int room)
{
    if (room < 4) return -1;
    PutBe16(out, r.resid);
    PutBe16(out + 2, r.pack_no);
    return 4;
}

int RsTrsCmd_ReadOnePackReq_Unpack(const uint8_t* b, int n, RsTrsCmd_ReadOnePackReq_Stru* r)
{
    if (!b || n < 4) return -1;
    r->resid = GetBe16(b);
    r->pack_no = GetBe16(b + 2);
    return 0;
}

int RsTrsCmd_ReadOnePackRsp_Pack(const RsTrsCmd_ReadOnePackRsp_Stru& r, uint8_t* out, int room)
{
    // Seven bytes stand ahead of the data: id 2, result 1, pack number 2, length 2. A failed read
    // has pack_length 0 and is just these seven.
    const int n = 7 + r.pack_length;
    if (room < n) return -1;
    PutBe16(out, r.resid);
    out[2] = r.result;
    PutBe16(out + 3, r.pack_no);
    PutBe16(out + 5, r.pack_length);
    if (r.pack_length) memcpy(out + 7, r.data, r.pack_length);
    return n;
}

int RsTrsCmd_ReadOnePackRsp_Unpack(const uint8_t* b, int n, RsTrsCmd_ReadOnePackRsp_Stru* r)
{
    if (!b || n < 7) return -1;
    r->resid = GetBe16(b);
    r->result = b[2];
    r->pack_no = GetBe16(b + 3);
    r->pack_length = GetBe16(b + 5);
    // A stated length beyond the bytes that arrived is refused here, so a reader of r->data can
    // rely on pack_length. The data is not copied and lives only as long as b.
    if (n - 7 < r->pack_length) return -1;
    r->data = b + 7;
    return 0;
}

int RsTrsCmd_FileChkReq_Pack(const RsTrsCmd_FileChkReq_Stru& r, uint8_t* out, int room)
{
    // The count on the wire is a single byte, so no more than 255 ids are written. The byte itself
    // comes from req_num, which the caller has to keep in step with ids.
    const int ids = std::clamp(r.ids, 0, 255);
    if (room < 1 + 2 * ids) return -1;
    out[0] = r.req_num;
    for (int i = 0; i < ids; i++) PutBe16(out + 1 + 2 * i, r.resid[i]);
    return 1 + 2 * ids;
}

int RsTrsCmd_FileChkReq_Unpack(const uint8_t* b, int n, RsTrsCmd_FileChkReq_Stru* r)
{
    if (!b || n < 1) return -1;
    r->req_num = b[0];
    // The count byte may promise more ids than arrived: 5 announced in a payload of 7 bytes gives
    // min(5, 6 / 2) = 3. An odd byte at the end is ignored.
    r->ids = std::min(int(r->req_num), (n - 1) / 2);
    for (int i = 0; i < r->ids; i++) r->resid[i] = GetBe16(b + 1 + 2 * i);
    return 0;
}

// Returns the length of the entry written, because entries differ in size: a failed one ends after
// the result byte. The caller adds this to its position to place the next entry.
int RsTrsCmd_FileChkRspResult_Pack(const RsTrsCmd_FileChkRspResult_Stru& r, uint8_t* out, int room)
{
    const int n = r.result == RESULT_OK ? RSTRS_FILECHK_ENTRY_OK : RSTRS_FILECHK_ENTRY_FAIL;
    if (room < n) return -1;
    PutBe16(out, r.resid);
    out[2] = r.result;
    if (r.result != RESULT_OK) return n;
    memcpy(out + 3, r.file_md5, 16);
    PutBe32(out + 19, r.upgraded_time);
    return n;
}

// Returns the bytes used, so that a caller can step through a row of long and short entries; -1
// when the entry is cut off.
int RsTrsCmd_FileChkRspResult_Unpack(const uint8_t* b, int n, RsTrsCmd_FileChkRspResult_Stru* r)
{
    if (!b || n < RSTRS_FILECHK_ENTRY_FAIL) return -1;
    memset(r, 0, sizeof *r);
    r->resid = GetBe16(b);
    r->result = b[2];
    if (r->result != RESULT_OK) return RSTRS_FILECHK_ENTRY_FAIL;
    if (n < RSTRS_FILECHK_ENTRY_OK) return -1;
    memcpy(r->file_md5, b + 3, 16);
    r->upgraded_time = GetBe32(b + 19);
    return RSTRS_FILECHK_ENTRY_OK;
}

// ---- dispatch ----

int RsTrsCmd_Process(int32_t peer, uint16_t cmd, uint16_t id, const uint8_t* payload, int len)
{
    const int n = len - 1;  // without the sum byte
    auto too_short = [&]() {
        TRACE_E("resource-transfer command %04x of %d bytes from %s dropped: too short", cmd, n < 0 ? 0 : n,
                PeerText(peer).c_str());
        return 0;
    };
    // A null payload with nothing in it passes this test and is turned down by the unpack
    // functions, which check the pointer themselves.
    if (!payload && n > 0) return too_short();
    // Handled ahead of the others because its payload begins with a count, not with a resource id
    // as the common head does.
    if (cmd == RSTRS_CMD_FILE_CHECK) {
        RsTrsCmd_FileChkReq_Stru req;
        if (RsTrsCmd_FileChkReq_Unpack(payload, n, &req) != 0) return too_short();
        RsTrsCtrl_Filecheck(peer, id, req);
        return 0;
    }
    RsTrsCmd_Head_Stru head;
    if (RsTrsCmd_Head_Unpack(payload, n, &head) != 0) return too_short();
    switch (cmd) {
    case RSTRS_CMD_SEND_REQ: {
        RsTrsCmd_SendReq_Stru r;
        if (RsTrsCmd_SendReq_Unpack(payload, n, &r) != 0) return too_short();
        RsTrsCtrl_SendReq(peer, id, r.resid, r.file_name, r.file_md5, r.file_length, r.pack_length);
        break;
    }
    case RSTRS_CMD_SEND_PACK: {
        RsTrsCmd_SendOnePack_Stru r;
        if (RsTrsCmd_SendOnePack_Unpack(payload, n, &r) != 0) return too_short();
        RsTrsCtrl_SendOnePack(peer, id, r.resid, r.pack_no, r.pack_length, r.data, r.data_len);
        break;
    }
    case RSTRS_CMD_SEND_END:
        // Only a file that was placed and registered is handed on to the update, and only for ids
        // from 1000 up: 999 is stored and nothing more. The peer has its answer to the send end by
        // then.
        if (RsTrsCtrl_SendEnd(peer, id, head.resid) == 0 && head.resid >= 1000) ReqOneRsUpdate(head.resid);
        break;
    case RSTRS_CMD_SEND_CANCEL:
        RsTrsCtrl_SendCancel(peer, id, head.resid);
        break;
    case RSTRS_CMD_UPDATE_REQ:
        // the server's start forgets what was queued before it
        if (!RsTrsCtrl_Run.ready.load()) {
            TRACE_E("apply request for resource %d from %s refused: the server is not started yet", head.resid,
                    PeerText(peer).c_str());
            RsTrs_FwUpdateRsp(peer, id, head.resid, RESULT_FAIL);
            break;
        }
        RsUpdateReq_Process(peer, id, head.resid);
        break;
    case RSTRS_CMD_GET_FW_VER:
        GetFwVerReq_Process(peer, id, head.resid);
        break;
    case RSTRS_CMD_READ_REQ:
        RsTrsCtrl_ReadReq(peer, id, head.resid);
        break;
    case RSTRS_CMD_READ_PACK: {
        RsTrsCmd_ReadOnePackReq_Stru r;
        if (RsTrsCmd_ReadOnePackReq_Unpack(payload, n, &r) != 0) return too_short();
        RsTrsCtrl_ReadOnePack(peer, id, r.resid, r.pack_no);
        break;
    }
    case RSTRS_CMD_READ_END:
        RsTrsCtrl_ReadEnd(peer, id, head.resid);
        break;
    case RSTRS_CMD_READ_CANCEL:
        RsTrsCtrl_ReadCancel(peer, id, head.resid);
        break;
    // An unknown command is dropped without an answer.
    default:
        break;
    }
    return 0;
}

// ---- answers ----

int RsTrs_SendReqRsp(int32_t peer, uint16_t id, uint16_t resid, uint8_t result, uint16_t pack_len)
{
    uint8_t b[5];
    const int n = RsTrsCmd_SendReqRsp_Pack({.resid = resid, .result = result, .pack_len = pack_len}, b, sizeof b);
    return Send(peer, RSTRS_CMD_SEND_REQ, id, b, n);
}

// The answer of id and result shared by the send pack, send end, send cancel, read cancel and
// update commands. cmd is the number of the request; Send adds the answer bit.
int RsTrs_SendRsp_Common(int32_t peer, uint16_t cmd, uint16_t id, uint16_t resid, uint8_t result)
{
    uint8_t b[3];
    const int n = RsTrsCmd_SendRsp_Pack({.resid = resid, .result = result}, b, sizeof b);
    return Send(peer, cmd, id, b, n);
}

int RsTrs_ReadRsp(int32_t peer, uint16_t id, const RsTrsCmd_ReadRsp_Stru& rsp)
{
    uint8_t b[25 + RSTRS_NAME_MAX];
    const int n = RsTrsCmd_ReadRsp_Pack(rsp, b, sizeof b);
    return Send(peer, RSTRS_CMD_READ_REQ, id, b, n);
}

int RsTrs_ReadOnePackRsp(int32_t peer, uint16_t id, const RsTrsCmd_ReadOnePackRsp_Stru& rsp)
{
    uint8_t b[7 + RSTRS_READ_PACK_LEN];
    const int n = RsTrsCmd_ReadOnePackRsp_Pack(rsp, b, sizeof b);
    // The buffer is sized for this server's own pack length; a longer pack does not fit, and then
    // nothing is sent.
    if (n < 0) return -1;
    return Send(peer, RSTRS_CMD_READ_PACK, id, b, n);
}

int RsTrs_ReadEndRsp(int32_t peer, uint16_t id, uint16_t resid)
{
    uint8_t b[2];
    PutBe16(b, resid);
    return Send(peer, RSTRS_CMD_READ_END, id, b, 2);
}

int RsTrs_ReadCancelRsp(int32_t peer, uint16_t id, uint16_t resid, uint8_t result)
{
    return RsTrs_SendRsp_Common(peer, RSTRS_CMD_READ_CANCEL, id, resid, result);
}

int RsTrs_FwUpdateRsp(int32_t peer, uint16_t id, uint16_t resid, uint8_t result)
{
    return RsTrs_SendRsp_Common(peer, RSTRS_CMD_UPDATE_REQ, id, resid, result);
}

int RsTrs_GetFwVerRsp(int32_t peer, uint16_t id, const RsTrsCmd_GetFwVerRsp_Stru& rsp)
{
    uint8_t b[RSTRS_FW_VER_RSP_LEN];
    const int n = RsTrsCmd_GetFwVerRsp_Pack(rsp, b, sizeof b);
    return Send(peer, RSTRS_CMD_GET_FW_VER, id, b, n);
}

namespace {

constexpr uint8_t RESULT_NO_FILE = 255;

// the test program's query: digest and length of the registered file, the version from the
// update marker; both files are deleted, so a second query answers 1 or 255
int GetFwVerFromFiles(int32_t peer, uint16_t id, uint16_t resid)
{
    RsTrsCmd_GetFwVerRsp_Stru rsp{};
    rsp.resid = resid;
    rsp.result = RESULT_FAIL;
    // an update under way, being received or applied, has no version yet
    RsSyncReadGuard reading(resid);
    if (!reading.ok() || RsUpdate_InProgress(resid)) return RsTrs_GetFwVerRsp(peer, id, rsp);
    // The reader guard lasts until the function returns, so no new file can be put in place
    // between the digest and the delete below.
    ResourceTb_OneRecord_Stru row{};
    struct stat st {};
    if (API_ResourceTb_GetOneRecord(resid, &row) != 0 || GetFileMd5_Check(row.filename, rsp.file_md5) != 0 ||
        stat(UnitPath(row.filename).c_str(), &st) != 0) {
        // Started afresh because the digest may be filled in already when only the stat failed.
        rsp = RsTrsCmd_GetFwVerRsp_Stru{};
        rsp.resid = resid;
        rsp.result = RESULT_NO_FILE;
        return RsTrs_GetFwVerRsp(peer, id, rsp);
    }
    rsp.file_length = uint32_t(st.st_size);
    Remove(row.filename);
    // Without a marker the answer keeps RESULT_FAIL, although length and digest are filled in.
    if (FILE* f = fopen(UnitPath(FW_HAVE_UPDATED_NEWRS_FILE).c_str(), "r")) {
        char text[512];
        // fread adds no terminator, so the parser is given the number of bytes read.
        const size_t n = fread(text, 1, sizeof text, f);
        fclose(f);
        FwNewRsMarker m{};
        FwUpdate_ParseNewRsMarker(text, n, &m);
        memcpy(rsp.ver, m.fw_ver, sizeof rsp.ver);
        Remove(FW_HAVE_UPDATED_NEWRS_FILE);
        rsp.result = RESULT_OK;
    }
    return RsTrs_GetFwVerRsp(peer, id, rsp);
}

}  // namespace

int GetFwVerReq_Process(int32_t peer, uint16_t id, uint16_t resid)
{
    // no version to tell before the server stands (the test program's query would delete the
    // marker the start work reports from)
    const bool ready = RsTrsCtrl_Run.ready.load();
    // Only this variant answers from the files; otherwise the saved version is told and nothing is
    // deleted, so the query can be repeated.
    if (ready && Variant().newrs_marker_kept) return GetFwVerFromFiles(peer, id, resid);
    // All three start out empty and stay so while the server is not ready; the empty ver then
    // leaves the answer at RESULT_FAIL.
    char ver[RSTRS_FW_VER_LEN] = {};
    char md5[33] = {};
    int length = 0;
    if (ready) FwUpdate_SavedVersion(ver, md5, &length);
    RsTrsCmd_GetFwVerRsp_Stru rsp{};
    rsp.resid = resid;
    rsp.result = RESULT_FAIL;
    if (ver[0]) {
        rsp.result = RESULT_OK;
        memcpy(rsp.ver, ver, sizeof rsp.ver);
        rsp.ver[RSTRS_FW_VER_LEN - 1] = '\0';
        rsp.file_length = uint32_t(length);
        // 32 hex digits, or zeros for an older marker without them
        for (int i = 0; i < 16 && strlen(md5) == 32; i++) {
            unsigned v = 0;
            // Two digits make one byte: 0a1f gives 0x0A, then 0x1F. A pair that sscanf cannot read
            // ends the loop and the remaining bytes stay zero.
            if (sscanf(md5 + 2 * i, "%2x", &v) != 1) break;
            rsp.file_md5[i] = uint8_t(v);
        }
    }
    return RsTrs_GetFwVerRsp(peer, id, rsp);
}

// ---- the server ----

int RsTrsServer_Init(void)
{
    // Taken back first, so that send and read requests arriving while the lists and locks are
    // rebuilt are refused.
    RsTrsCtrl_Run.ready.store(false);
    if (Variant().rstrs_plain_names) {
        // what a reboot left in the temporary folders goes
        for (const char* dir : {RSTRS_WR_TEMP_DIR, RSTRS_RD_TEMP_DIR})
            FwFile_RemoveTree(std::string(dir, strlen(dir) - 1));
        FwPackage_Pause(50);
        for (const char* dir : {RSTRS_WR_TEMP_DIR, RSTRS_RD_TEMP_DIR}) MakeFolder(dir);
    }
    {
        std::lock_guard<std::mutex> g(RsTrsCtrl_Run.lock);
        RsTrsCtrl_Run_Stru& R = RsTrsCtrl_Run;
        // Running transfers are forgotten without releasing their locks one by one, since
        // RsSync_Init below empties the whole lock list. Work still under way finds its serial
        // missing afterwards and leaves the new locks alone.
        for (auto& t : R.wr_task) CloseFile(t);
        for (auto& t : R.rd_task) CloseFile(t);
        R.wr_task.clear();
        R.rd_task.clear();
        R.wr_task_cnt = R.rd_task_cnt = 0;
        // The timer is made once and a later start only restarts it. When no slot is free the
        // server runs without a watchdog, and the next start tries again.
        if (!R.timer_made) {
            if (OS_CreateTimer(&R.wait_timer, RsTrsCtrl_Timer_Callback, Variant().rstrs_watchdog_ticks) < 0)
                TRACE_E("resource transfer: no timer slot for the watchdog");
            else
                R.timer_made = true;
        }
        if (R.timer_made) OS_RetriggerTimer(&R.wait_timer);
    }
    RsSync_Init();
    const int rc = RsUpdate_Init();
    // everything above is seen by a receiver that sees the server ready
    RsTrsCtrl_Run.ready.store(true, std::memory_order_release);
    // The server takes commands even when RsUpdate_Init failed; the caller learns of it from this
    // value alone.
    return rc;
}

int RsTrsCtrl_SendReq(int32_t peer, uint16_t id, uint16_t resid, const char* name, const uint8_t md5[16],
                      uint32_t file_length, uint16_t pack_length)
{
    uint8_t result;
    {
        std::lock_guard<std::mutex> g(RsTrsCtrl_Run.lock);
        result = SendReqLocked(peer, id, resid, name, md5, file_length, pack_length);
    }
    // The peer's pack length is sent back as it came, in a refusal too.
    RsTrs_SendReqRsp(peer, id, resid, result, pack_length);
    return result;
}

int RsTrsCtrl_SendOnePack(int32_t peer, uint16_t id, uint16_t resid, uint16_t pack_no, uint16_t pack_length,
                          const uint8_t* data, uint32_t data_len)
{
    int result;
    {
        std::lock_guard<std::mutex> g(RsTrsCtrl_Run.lock);
        result = SendOnePackLocked(id, resid, pack_no, pack_length, data, data_len);
    }
    if (result < 0) return -1;
    RsTrs_SendRsp_Common(peer, RSTRS_CMD_SEND_PACK, id, resid, uint8_t(result));
    return result;
}

// Works in three steps: the transfer is marked busy under the lock, PlaceReceived runs on the copy
// t without it, and the entry is removed under the lock again. With no transfer to end, rc stays
// -1 and the peer is told of a failure.
int RsTrsCtrl_SendEnd(int32_t peer, uint16_t id, uint16_t resid)
{
    RsTrsCtrl_Run_Stru& R = RsTrsCtrl_Run;
    int rc = -1;
    RsTrs_TaskCtrl_Stru t;
    bool ending = false;
    {
        std::lock_guard<std::mutex> g(R.lock);
        auto it = FindTask(R.wr_task, resid);
        if (it != R.wr_task.end() && it->server_ip == peer && !it->busy) {
            // Closed before the copy is taken: this writes out the bytes still buffered, so the
            // digest sees the whole file, and leaves no second FILE pointer in t.
            CloseFile(*it);
            it->busy = true;
            t = *it;
            ending = true;
        }
    }
    if (ending) {
        // the check and the placing hold only the writer lock: other transfers and the
        // watchdog go on meanwhile
        rc = PlaceReceived(t);
        std::lock_guard<std::mutex> g(R.lock);
        auto it = FindSerial(R.wr_task, t.serial);
        // A missing entry means that the server was started again meanwhile and the old writer
        // lock went with it. Releasing here regardless could take the lock from a new transfer of
        // the same resource.
        if (it != R.wr_task.end()) {
            R.wr_task.erase(it);
            R.wr_task_cnt--;
            RsSync_Write_Release(resid);
        }
    }
    RsTrs_SendRsp_Common(peer, RSTRS_CMD_SEND_END, id, resid, rc == 0 ? RESULT_OK : RESULT_FAIL);
    return rc;
}

int RsTrsCtrl_SendCancel(int32_t peer, uint16_t id, uint16_t resid)
{
    {
        std::lock_guard<std::mutex> g(RsTrsCtrl_Run.lock);
        auto it = FindTask(RsTrsCtrl_Run.wr_task, resid);
        // an ending transfer is past cancelling
        if (it != RsTrsCtrl_Run.wr_task.end() && !it->busy) DropWr(it);
    }
    // Success is answered even when there was nothing to cancel, so a peer that repeats a cancel
    // whose answer was lost is not refused.
    RsTrs_SendRsp_Common(peer, RSTRS_CMD_SEND_CANCEL, id, resid, RESULT_OK);
    return 0;
}

int RsTrsCtrl_ReadReq(int32_t peer, uint16_t id, uint16_t resid)
{
    RsTrsCmd_ReadRsp_Stru rsp{};
    RsTrs_TaskCtrl_Stru t;
    std::string source;
    bool copying;
    {
        std::lock_guard<std::mutex> g(RsTrsCtrl_Run.lock);
        copying = ReadReqBegin(peer, id, resid, &rsp, &source, &t);
    }
    if (copying) {
        // the copy and its MD5 hold only the reader lock
        const bool ready = ReadCopy(source, &t);
        std::lock_guard<std::mutex> g(RsTrsCtrl_Run.lock);
        ReadReqFinish(t, ready, &rsp);
    }
    RsTrs_ReadRsp(peer, id, rsp);
    return rsp.agree;
}

int RsTrsCtrl_ReadOnePack(int32_t peer, uint16_t id, uint16_t resid, uint16_t pack_no)
{
    uint8_t data[RSTRS_READ_PACK_LEN];
    RsTrsCmd_ReadOnePackRsp_Stru rsp{.resid = resid, .result = RESULT_FAIL, .pack_no = pack_no, .pack_length = 0,
                                     .data = data};
    {
        std::lock_guard<std::mutex> g(RsTrsCtrl_Run.lock);
        auto it = FindTask(RsTrsCtrl_Run.rd_task, resid);
        // A pack of an unknown or still unfinished read gets no answer at all, unlike one out of
        // range, which is answered with a failure.
        if (it == RsTrsCtrl_Run.rd_task.end() || it->busy) return -1;
        it->id = id;
        it->timer = 0;
        DataOptObj_Stru& d = it->data_opt_obj;
        // Each pack is read from its own offset, so the peer may ask in whatever order and repeat
        // a pack: with a pack_len of 512, pack 3 begins at byte 1536. A number past the end leaves
        // the prepared failure with length 0.
        if (pack_no < d.pack_no && d.pfile && fseek(d.pfile, long(pack_no) * long(d.pack_len), SEEK_SET) == 0) {
            // The last pack may come out shorter, and its true size is what goes into pack_length:
            // of 1025 bytes in packs of 512, pack 2 holds 1 byte.
            const size_t got = fread(data, 1, std::min<size_t>(d.pack_len, sizeof data), d.pfile);
            rsp.result = RESULT_OK;
            rsp.pack_length = uint16_t(got);
            d.cur_pack_no = pack_no;
        }
    }
    RsTrs_ReadOnePackRsp(peer, id, rsp);
    return rsp.result;
}

int RsTrsCtrl_ReadEnd(int32_t peer, uint16_t id, uint16_t resid)
{
    {
        std::lock_guard<std::mutex> g(RsTrsCtrl_Run.lock);
        auto it = FindTask(RsTrsCtrl_Run.rd_task, resid);
        if (it != RsTrsCtrl_Run.rd_task.end()) {
            // The entry of a busy read has to stay listed: ReadReqFinish looks there for drop, and
            // gives the reader lock back only if it finds the entry.
            if (it->busy)
                it->drop = true;  // its copy is still being made
            else
                DropRd(it);
        }
    }
    RsTrs_ReadEndRsp(peer, id, resid);
    return 0;
}

// Does the same as a read end, but its answer carries a result byte. It too answers success when
// there is nothing to cancel.
int RsTrsCtrl_ReadCancel(int32_t peer, uint16_t id, uint16_t resid)
{
    {
        std::lock_guard<std::mutex> g(RsTrsCtrl_Run.lock);
        auto it = FindTask(RsTrsCtrl_Run.rd_task, resid);
        if (it != RsTrsCtrl_Run.rd_task.end()) {
            if (it->busy)
                it->drop = true;  // its copy is still being made
            else
                DropRd(it);
        }
    }
    RsTrs_ReadCancelRsp(peer, id, resid, RESULT_OK);
    return 0;
}

int RsTrsCtrl_Filecheck(int32_t peer, uint16_t id, const RsTrsCmd_FileChkReq_Stru& req)
{
    // Ids beyond RSTRS_FILECHK_MAX are left out; the count byte of the answer tells how many were
    // looked at.
    const int count = std::min(req.ids, RSTRS_FILECHK_MAX);
    // Sized as if each entry had the long form. Failed ones are shorter, so only the first at
    // bytes are sent.
    std::vector<uint8_t> b = Bytes(1 + count * RSTRS_FILECHK_ENTRY_OK);
    b[0] = uint8_t(count);
    int at = 1;
    for (int i = 0; i < count; i++) {
        RsTrsCmd_FileChkRspResult_Stru e{};
        e.resid = req.resid[i];
        e.result = RESULT_FAIL;
        ResourceTb_OneRecord_Stru row{};
        // An id without a record and a record whose file cannot be read look the same to the peer:
        // both give the short failure entry.
        if (API_ResourceTb_GetOneRecord(e.resid, &row) == 0 && GetFileMd5_Check(row.filename, e.file_md5) == 0) {
            e.result = RESULT_OK;
            e.upgraded_time = uint32_t(row.get_time);
        }
        at += RsTrsCmd_FileChkRspResult_Pack(e, b.data() + at, int(b.size()) - at);
    }
    Send(peer, RSTRS_CMD_FILE_CHECK, id, b.data(), at);
    return 0;
}

void RsTrsCtrl_Timer_Callback(void)
{
    RsTrsCtrl_Run_Stru& R = RsTrsCtrl_Run;
    // never waits behind a transfer step: a busy period is counted by the next one
    std::unique_lock<std::mutex> g(R.lock, std::try_to_lock);
    if (g.owns_lock()) {
        for (auto it = R.wr_task.begin(); it != R.wr_task.end();) {
            // The iterator moves on before DropWr may erase cur; stepping from an erased entry
            // would be undefined.
            auto cur = it++;
            // A transfer lives through the tick that reaches RSTRS_WATCHDOG_LIMIT and is dropped
            // on the next one. A busy transfer is not even counted, because its work without the
            // lock still needs the entry and the file.
            if (!cur->busy && ++cur->timer > RSTRS_WATCHDOG_LIMIT) {
                TRACE_E("resource %d: sender %s went quiet, transfer dropped", cur->rid, PeerText(cur->server_ip).c_str());
                DropWr(cur);
            }
        }
        for (auto it = R.rd_task.begin(); it != R.rd_task.end();) {
            auto cur = it++;
            if (!cur->busy && ++cur->timer > RSTRS_WATCHDOG_LIMIT) {
                TRACE_E("resource %d: reader %s went quiet, transfer dropped", cur->rid, PeerText(cur->server_ip).c_str());
                DropRd(cur);
            }
        }
    }
    // Stands outside the lock test, so that a tick skipped because the lock was taken re-arms the
    // timer as well.
    OS_RetriggerTimer(&R.wait_timer);
}

int FileMd5_Check(const char* path, const uint8_t md5[16])
{
    uint8_t got[16];
    // An unreadable file and a differing digest both give -1; only the second one prints the two
    // digests, the expected one first.
    if (GetFileMd5_Check(path, got) != 0) return -1;
    if (memcmp(got, md5, 16) == 0) return 0;
    TRACE_PRINT("%scalmd5:%s\n", Hex(md5).c_str(), Hex(got).c_str());
    return -1;
}

int GetFileMd5_Check(const char* path, uint8_t md5[16])
{
    if (!path || FileMd5_Calculate(path, md5) != 0) return -1;
    return 0;
}

// ---- tests ----

void RsTrsServer_SetEnvForTest(const RsTrsEnv* env) { RsTrsCtrl_Run.env.store(env ? env : &kRealEnv); }

void RsTrsServer_SetSendEndHookForTest(void (*hook)(int step)) { RsTrsCtrl_Run.send_end_hook.store(hook); }

void RsTrsServer_ResetForTest(void)
{
    RsUpdate_ResetForTest();
    std::lock_guard<std::mutex> g(RsTrsCtrl_Run.lock);
    RsTrsCtrl_Run_Stru& R = RsTrsCtrl_Run;
    for (auto& t : R.wr_task) CloseFile(t);
    for (auto& t : R.rd_task) CloseFile(t);
    R.wr_task.clear();
    R.rd_task.clear();
    R.wr_task_cnt = R.rd_task_cnt = 0;
    // Makes the next RsTrsServer_Init create its timer again. The RsSync locks are not touched
    // here; that start clears them.
    R.timer_made = false;
    R.ready.store(false);
    R.send_end_hook.store(nullptr);
    RsTrsCtrl_Run.env.store(&kRealEnv);
}

bool RsTrsServer_ReadyForTest(void) { return RsTrsCtrl_Run.ready.load(); }

// Either pointer may be null when only the other count is wanted.
void RsTrsServer_CountsForTest(int* wr, int* rd)
{
    std::lock_guard<std::mutex> g(RsTrsCtrl_Run.lock);
    if (wr) *wr = RsTrsCtrl_Run.wr_task_cnt;
    if (rd) *rd = RsTrsCtrl_Run.rd_task_cnt;
}
