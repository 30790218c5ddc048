// ctest: tsan
// The transfer commands as the dispatcher decodes them, with the answers caught at the answer
// channel; and a send end cut short at each of its steps by a child process that ends there.
#include "app/obj_RsTransferServer/obj_RsTransferServer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "app/fw_update/fw_update.h"
#include "app/md5.h"
#include "app/obj_RsTransferServer/obj_RsSync.h"
#include "app/obj_RsTransferServer/obj_RsUpdate.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/fw_package/fw_package.h"
#include "app/task_io_server/io_property.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "os/os_timer.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One caught answer, with its payload copied so that it outlives the call that delivered it. Cmd
// returns one with cmd 0 to say that no answer came.
struct Answer {
    uint16_t cmd;
    uint16_t id;
    Bytes payload;
};
// Guards answers, because a send end running on its own thread can answer while the test thread
// reads the list.
std::mutex answers_lock;
std::vector<Answer> answers;

// Stands in for the sending function of the answer channel. It ignores the peer address, appends
// the answer in arrival order and returns 0. It takes answers_lock itself, so a caller must not
// hold that lock while a command is processed.
int Catch(int32_t, uint16_t cmd, uint16_t id, const void* dat, int len)
{
    std::lock_guard<std::mutex> g(answers_lock);
    const auto* b = static_cast<const uint8_t*>(dat);
    answers.push_back({cmd, id, Bytes(b, b + len)});
    return 0;
}
// Has static storage, so the pointer handed over in SetUp stays valid for the whole test program.
const RsTrsEnv kCatch = {.send_rsp = Catch};

// The first part of the address sits in the lowest byte: 0xC6 is 198, 0x33 is 51, 0x64 is 100 and
// 0x0B is 11.
constexpr int32_t kPeer = 0x0B6433C6;  // 198.51.100.11 as stored

// Gives the digest as 16 raw bytes, the form in which send requests and file check answers carry
// it.
Bytes Md5(const std::string& s)
{
    Bytes d(16);
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, reinterpret_cast<const unsigned char*>(s.data()), unsigned(s.size()));
    MD5Final(&c, d.data());
    return d;
}
// High byte first: 1003 is 0x03EB and becomes 03 EB.
Bytes Be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
// Takes the first operand by value, so the caller's bytes stay as they are and calls can be nested
// to build a payload from left to right.
Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Builds id (2 bytes), length (4), pack size (2), MD5 (16), then the name up to the end of the
// payload. The part before the name is 24 bytes, and the name has neither a length field nor a
// closing zero.
Bytes SendReqPayload(uint16_t rid, const std::string& data, uint16_t pack, const std::string& name)
{
    const uint32_t n = uint32_t(data.size());
    Bytes b = Cat(Be16(rid), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    return Cat(Cat(Cat(b, Be16(pack)), Md5(data)), Text(name));
}

const char kRegistry[] =
    "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT\r\n"
    "max=,40,80,40,40,40,40\r\n[TABLE_KEY_VALUE]\r\n";
// One gateway, serial number 300 at 198.51.100.30. The room table below refers to the same number.
const char kGateways[] =
    "[TABLE_KEY_NAME]\r\nkey=,IP_ADDR,GATEWAY_SN,DEVICE_TYPE,EXTEND_MODE,INPUT_PREFIX\r\n"
    "max=,20,20,20,20,20\r\n[TABLE_KEY_VALUE]\r\nvalue=,198.51.100.30,300,Gateway_JOV,NOEXTEND,0300\r\n";
const char kRooms[] =
    "[TABLE_KEY_NAME]\r\nkey=,GATEWAY_SN,ADDR,INPUT,BTN_NUM\r\nmax=,20,20,20,20\r\n[TABLE_KEY_VALUE]\r\n"
    "value=,300,65,030202,4\r\n";

// Runs the transfer server in process, with a fresh unit root for each test. Commands go straight
// into RsTrsCmd_Process, and the answers land in the global list through Catch. Derived fixtures
// choose another program kind by overriding Kind.
class RsTransferCmd : public ::testing::Test {
protected:
    virtual ProgramKind Kind() const { return ProgramKind::Station; }
    void SetUp() override
    {
        // State kept in globals by an earlier test is dropped before the runtime starts.
        FwUpdate_ResetForTest();
        ResourceTb_ResetForTest();
        ASSERT_TRUE(UnitRuntime_Start(Kind()));
        root.WriteFile(RESOURCE_TABLE_FILE, kRegistry);
        // The registry file has to be on disk before this load, which is why it is written one
        // line earlier.
        ASSERT_EQ(0, API_Load_ResourceTable());
        {
            // The list is global and outlives a fixture, so answers of the previous test must go
            // before the first command.
            std::lock_guard<std::mutex> g(answers_lock);
            answers.clear();
        }
        ASSERT_EQ(0, RsTrsServer_Init());
        RsTrsServer_SetEnvForTest(&kCatch);
    }
    void TearDown() override
    {
        RsTrsServer_ResetForTest();
        free_ip_device_table();
        ResourceTb_ResetForTest();
        OS_TimerResetForTest();
        TaskTable_ResetForTest();
        FwUpdate_ResetForTest();
        // The program kind is global too. Without this a Tarvisk test would pass its kind on to
        // whatever runs next.
        Variant_Select(ProgramKind::Station);
    }

    // one command as port 25008 hands it (with a sum byte); the answer, or cmd 0 for none
    Answer Cmd(uint16_t cmd, const Bytes& payload)
    {
        // The number of answers before the command is the only way to tell a dropped command from
        // an answered one. This works because the command is processed on this thread and has
        // answered, or not, when the call returns.
        size_t before;
        {
            std::lock_guard<std::mutex> g(answers_lock);
            before = answers.size();
        }
        // The length passed on includes the extra byte, so a 23-byte payload arrives as 24 bytes
        // and the receiver has to leave the last one out of its checks. 0xEE is not calculated
        // from the payload.
        Bytes with_sum = payload;
        with_sum.push_back(0xEE);
        const uint16_t id = ++next_id;
        // Called with answers_lock free: Catch takes that lock, and std::mutex cannot be taken
        // twice by one thread.
        RsTrsCmd_Process(kPeer, cmd, id, with_sum.data(), int(with_sum.size()));
        std::lock_guard<std::mutex> g(answers_lock);
        if (answers.size() == before) return {0, 0, {}};
        Answer a = answers.back();
        // An answer carries the request's command with bit 0x80 set and the request's own id. The
        // cast brings the int result of the OR back to 16 bits for the comparison.
        EXPECT_EQ(uint16_t(cmd | 0x80), a.cmd);
        EXPECT_EQ(id, a.id);
        return a;
    }
    // a whole send in one pack; the end's answer payload
    Bytes Send(uint16_t rid, const std::string& data, const std::string& name)
    {
        // Byte 2 of an answer is the result, after the two-byte resource id. Using at() makes an
        // unanswered command, whose payload is empty, throw and fail the test instead of reading
        // outside the vector.
        EXPECT_EQ(0, Cmd(RSTRS_CMD_SEND_REQ, SendReqPayload(rid, data, 1024, name)).payload.at(2));
        const uint16_t n = uint16_t(data.size());
        // A pack is id, pack number, byte count and data. Only pack 0 is sent, so data must fit
        // into the announced 1024 bytes.
        EXPECT_EQ(0, Cmd(RSTRS_CMD_SEND_PACK, Cat(Cat(Cat(Be16(rid), Be16(0)), Be16(n)), Text(data))).payload.at(2));
        return Cmd(RSTRS_CMD_SEND_END, Be16(rid)).payload;
    }
    // The stored path of a resource, or an empty string when the registry has no row for it.
    std::string Registered(int rid)
    {
        ResourceTb_OneRecord_Stru row{};
        return API_ResourceTb_GetOneRecord(rid, &row) == 0 ? row.filename : "";
    }

    UnitRoot_Fixture root;
    // Incremented before use, so the first command of each test has id 1.
    uint16_t next_id = 0;
};

// The request decides the temporary name: an empty name is replaced by one made from the id, a
// 60-byte name is cut to 44, and a short one is kept. The stored file gets the prefix rid1003_.
// The cases share one id, so the second and third replace the resource left by the one before.
TEST_F(RsTransferCmd, NamesOfTheSendRequest)
{
    const std::string name60(60, 'n');
    const struct {
        const char* what;
        std::string name;
        std::string temp;  // the temporary file's name
    } cases[] = {
        {"no name", "", "RESID1003_Resource"},
        {"60 bytes", name60, std::string(44, 'n')},
        {"44 safe bytes", "list-1_v2.csv", "list-1_v2.csv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The contents differ from case to case, so a file left by the previous case could not
        // pass for the new one.
        const std::string data = "bytes of " + c.temp;
        Answer a = Cmd(RSTRS_CMD_SEND_REQ, SendReqPayload(1003, data, 1024, c.name));
        // Id, result 0 and the pack size, here the same 1024 that was asked for.
        EXPECT_EQ(Cat(Cat(Be16(1003), {0}), Be16(1024)), a.payload);
        // The temporary file exists as soon as the request is accepted, before the first pack.
        EXPECT_TRUE(root.Exists(std::string(RSTRS_WR_TEMP_DIR) + c.temp));
        Cmd(RSTRS_CMD_SEND_PACK, Cat(Cat(Cat(Be16(1003), Be16(0)), Be16(uint16_t(data.size()))), Text(data)));
        EXPECT_EQ(Cat(Be16(1003), {0}), Cmd(RSTRS_CMD_SEND_END, Be16(1003)).payload);
        EXPECT_EQ("/mnt/nand1-2/rid1003_" + c.temp, Registered(1003));
        EXPECT_EQ(data, root.ReadFile("/mnt/nand1-2/rid1003_" + c.temp));
    }
    // received files may hold passwords (resource 1016): all are kept for the unit alone
    ASSERT_EQ(Cat(Be16(1006), {0}), Send(1006, "[sip]", "sip.csv"));
    struct stat st {};
    ASSERT_EQ(0, stat(root.Path("/mnt/nand1-2/rid1006_sip.csv").c_str(), &st));
    // The mask drops the file type bits from st_mode. 0600 leaves reading and writing to the
    // owner, and 0700 below lets only the owner into the folder.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(root.Path(RSTRS_WR_TEMP_DIR).c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

// An answer starts with a count byte. A registered resource then takes 23 bytes: id, 0, MD5 and
// the four-byte time of receipt. An unknown one takes 3: id and 1.
TEST_F(RsTransferCmd, FileCheckAnswers)
{
    ASSERT_EQ(Cat(Be16(1001), {0}), Send(1001, "room table", "rooms.csv"));
    ResourceTb_OneRecord_Stru row{};
    ASSERT_EQ(0, API_ResourceTb_GetOneRecord(1001, &row));
    // The time is set when the file is received, so the expected bytes are built from the registry
    // row and not from a constant.
    const uint32_t t = uint32_t(row.get_time);
    const Bytes ok_1001 =
        Cat(Cat(Cat(Be16(1001), {0}), Md5("room table")), {uint8_t(t >> 24), uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)});
    // Asks for 200 unregistered ids, 1999 down to 1800. The answer stops after 65 entries, at
    // 1935, and its count byte says 65, not 200.
    Bytes many = {200};
    for (int i = 0; i < 200; i++) many = Cat(many, Be16(uint16_t(1999 - i)));
    Bytes many_rsp = {65};
    for (int i = 0; i < 65; i++) many_rsp = Cat(Cat(many_rsp, Be16(uint16_t(1999 - i))), {1});

    // In the second case the request claims 255 ids but carries two. The answer counts the ids
    // that are really there, in the order asked.
    const struct {
        const char* what;
        Bytes req, rsp;
    } cases[] = {
        {"registered and not", Cat(Cat({2}, Be16(1001)), Be16(1999)), Cat(Cat({2}, ok_1001), Cat(Be16(1999), {1}))},
        {"count beyond the ids", Cat(Cat({255}, Be16(1999)), Be16(1001)), Cat(Cat({2}, Cat(Be16(1999), {1})), ok_1001)},
        {"count 0", {0}, {0}},
        {"at most 65 entries", many, many_rsp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.rsp, Cmd(RSTRS_CMD_FILE_CHECK, c.req).payload);
    }
    // 1 count byte, 23 bytes for 1001 and 3 bytes for 1999.
    EXPECT_EQ(27u, Cmd(RSTRS_CMD_FILE_CHECK, cases[0].req).payload.size());
}

TEST_F(RsTransferCmd, VersionQueryBeforeAnyUpdate)
{
    // The answer has its full length even with nothing to report: id 2, result 1, version 18,
    // length 4 and MD5 16 make 41 bytes. This program kind says 1 here, where the Tarvisk kind
    // says 255.
    Bytes want = Cat(Be16(0), {1});
    want.resize(41, 0);
    EXPECT_EQ(want, Cmd(RSTRS_CMD_GET_FW_VER, Be16(0)).payload);
}

TEST_F(RsTransferCmd, GatewayTableReloadedBeforeTheNextCommand)
{
    ASSERT_EQ(Cat(Be16(1001), {0}), Send(1001, kRooms, "rooms.csv"));
    // The room table names gateway 300, but that gives no address. Only the gateway table sent
    // next does.
    EXPECT_EQ(0u, GetIpFromTableByNodeId(300));
    // the end of 1002 applies 1001 and 1002 on this thread before it returns
    ASSERT_EQ(Cat(Be16(1002), {0}), Send(1002, kGateways, "gw.csv"));
    EXPECT_NE(0u, GetIpFromTableByNodeId(300));
}

// A finished transfer of resource 0 stores and registers the file but does not start an update, so
// bytes that are no package are accepted here.
TEST_F(RsTransferCmd, AFirmwarePackageIsOnlyRegistered)
{
    ASSERT_EQ(Cat(Be16(0), {0}), Send(0, "not really a package", "fw.tar.gz"));
    EXPECT_EQ("/mnt/nand1-2/rid0_fw.tar.gz", Registered(0));
    // Starts at 0, which is also the id of the resource just sent. The -1 expected below, meaning
    // that nothing is being applied, must therefore come from the call.
    int doing = 0;
    EXPECT_EQ(0, RsUpdate_PendingForTest(nullptr, 0, &doing));
    EXPECT_EQ(-1, doing);
    EXPECT_TRUE(root.Exists("/mnt/nand1-2/rid0_fw.tar.gz"));
}

// Cmd adds a sum byte to each payload. The 23 bytes of the send request therefore arrive as 24,
// the length of its fixed part, and a check that counted the sum byte would let them through.
TEST_F(RsTransferCmd, ShortPayloadsAreDroppedUnanswered)
{
    const struct {
        uint16_t cmd;
        Bytes payload;
    } cases[] = {
        {RSTRS_CMD_SEND_REQ, Bytes(23, 0)}, {RSTRS_CMD_SEND_PACK, Bytes(5, 0)}, {RSTRS_CMD_READ_PACK, Bytes(3, 0)},
        {RSTRS_CMD_FILE_CHECK, {}},         {RSTRS_CMD_SEND_END, {0x03}},        {RSTRS_CMD_UPDATE_REQ, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        // Command 0 is how Cmd reports that no answer was caught.
        EXPECT_EQ(0, Cmd(c.cmd, c.payload).cmd);
    }
    // packs and reads of resources without a transfer get no answer either
    EXPECT_EQ(0, Cmd(RSTRS_CMD_SEND_PACK, Cat(Cat(Be16(1003), Be16(0)), Be16(0))).cmd);
    EXPECT_EQ(0, Cmd(RSTRS_CMD_READ_PACK, Cat(Be16(1003), Be16(0))).cmd);
    // The dropped commands must not leave a lock on a resource, which would block later transfers
    // of it.
    EXPECT_EQ(0, RsSync_EntryCount());
}

TEST_F(RsTransferCmd, ReadRefusalIs25Bytes)
{
    // Id, result 1 and zeros up to the fixed length. A reader gets the full length of a refusal,
    // not a short answer of three bytes.
    Bytes want = Cat(Be16(1013), {1});
    want.resize(RSTRS_READ_RSP_REFUSED_LEN, 0);
    EXPECT_EQ(want, Cmd(RSTRS_CMD_READ_REQ, Be16(1013)).payload);
    EXPECT_EQ(0, RsSync_EntryCount());
}

void (*exit_at_step)(int) = nullptr;
// Set in the parent before fork, so the child starts with its own copy of the value.
int crash_step = 0;
void ExitAtStep(int step)
{
    // _exit ends the process at once, without destructors, exit handlers or flushed streams, which
    // is close to a sudden stop. Status 0 tells the parent that the wanted step was reached. Other
    // steps return and let the send end go on.
    if (step == crash_step) _exit(0);
}

// a send end that ends at a step boundary never leaves a registry row without its file
TEST_F(RsTransferCmd, AnEndCutShortLeavesTheOldOrTheNewResource)
{
    exit_at_step = ExitAtStep;
    // With old.bin the new file takes the path of the registered one. With new.bin it lands beside
    // it and the registry row has to change to another path.
    for (const char* name : {"old.bin", "new.bin"}) {
        // Step 0, the MD5 check, is left out here. The test further down that holds a send end
        // uses it.
        for (int step = 1; step <= 3; step++) {
            SCOPED_TRACE(std::string(name) + " step " + std::to_string(step));
            // the resource as it stood, written
            ResourceTb_ResetForTest();
            // Written again in each round, since the child of an earlier round may have replaced
            // or removed it.
            root.WriteFile("/mnt/nand1-2/rid1003_old.bin", "old");
            root.WriteFile(RESOURCE_TABLE_FILE,
                           std::string(kRegistry) + "value=,1003,/mnt/nand1-2/rid1003_old.bin,1,0,0,0\r\n");
            ASSERT_EQ(0, API_Load_ResourceTable());
            crash_step = step;
            // The hook has to be in place before fork for the child to inherit it.
            RsTrsServer_SetSendEndHookForTest(exit_at_step);
            // the whole transfer in the child: the parent's server keeps nothing of it
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                Cmd(RSTRS_CMD_SEND_REQ, SendReqPayload(1003, "new", 1024, name));
                Cmd(RSTRS_CMD_SEND_PACK, Cat(Cat(Cat(Be16(1003), Be16(0)), Be16(3)), Text("new")));
                // Called directly and not through Cmd, because the process is expected to end
                // inside this call. The pack before it holds the whole three-byte file.
                RsTrsCtrl_SendEnd(kPeer, 1, 1003);
                // Reached only if the send end runs through without stopping at the step, and
                // status 1 then fails the parent's check.
                _exit(1);
            }
            int status = 0;
            ASSERT_EQ(child, waitpid(child, &status, 0));
            EXPECT_EQ(0, WEXITSTATUS(status)) << "ended at the step";
            RsTrsServer_SetSendEndHookForTest(nullptr);
            // a fresh start
            ResourceTb_ResetForTest();
            // The child changed only files, not the parent's memory. Loading the registry again
            // shows what a restarted unit would find.
            ASSERT_EQ(0, API_Load_ResourceTable());
            const std::string file = Registered(1003);
            ASSERT_FALSE(file.empty());
            ASSERT_TRUE(root.Exists(file)) << file;
            const std::string text = root.ReadFile(file);
            // Before the last step both outcomes are allowed, and with old.bin the old path may
            // already hold the new bytes. A mixed, empty or missing file is not allowed.
            EXPECT_TRUE(text == "old" || text == "new") << text;
            // A row that names the new file must never point at the old contents.
            if (file == "/mnt/nand1-2/rid1003_new.bin") {
                EXPECT_EQ("new", text);
            }
            // past the registry write the new resource stands
            if (step == 3) {
                EXPECT_EQ("/mnt/nand1-2/rid1003_" + std::string(name), file);
                EXPECT_EQ("new", text);
            }
        }
    }
}

// a send end held inside its MD5 step by the test seam until the test lets it go
struct HoldAtMd5 {
    // Guards both flags. inside is set by the hook when the send end has reached the step, and go
    // is set by the test to release it.
    std::mutex m;
    std::condition_variable cv;
    bool inside = false;
    bool go = false;
};
// Global because the hook is a plain function pointer and cannot carry a capture.
HoldAtMd5 hold;
void HoldInMd5(int step)
{
    // The hook is called at the later steps as well, and only step 0 is to be held.
    if (step != 0) return;
    std::unique_lock<std::mutex> l(hold.m);
    hold.inside = true;
    hold.cv.notify_all();
    // The predicate covers wakeups without cause and a go that was set before the wait began.
    hold.cv.wait(l, [] { return hold.go; });
}

TEST_F(RsTransferCmd, OtherTransfersAndTheWatchdogGoOnWhileASendEndChecksItsFile)
{
    root.WriteFile("/mnt/nand1-2/rid1004_read.bin", "to be read");
    root.WriteFile(RESOURCE_TABLE_FILE, std::string(kRegistry) + "value=,1004,/mnt/nand1-2/rid1004_read.bin,1,0,0,0\r\n");
    ResourceTb_ResetForTest();
    ASSERT_EQ(0, API_Load_ResourceTable());
    // Kept for a second use: the same pack is sent once before the end and once while the end is
    // held.
    const Bytes pack0 = Cat(Cat(Cat(Be16(1003), Be16(0)), Be16(3)), Text("new"));
    ASSERT_EQ(0, Cmd(RSTRS_CMD_SEND_REQ, SendReqPayload(1003, "new", 1024, "new.bin")).payload.at(2));
    ASSERT_EQ(0, Cmd(RSTRS_CMD_SEND_PACK, pack0).payload.at(2));
    {
        std::lock_guard<std::mutex> g(hold.m);
        // Both flags must be false before the hook is set. A go left at true would let the send
        // end pass without stopping.
        hold.inside = hold.go = false;
    }
    RsTrsServer_SetSendEndHookForTest(HoldInMd5);
    // Runs on its own thread because it blocks in the hook. Id 900 is far from the ids Cmd counts
    // up from 1, so its answer can be told apart.
    std::thread ending([] { RsTrsCtrl_SendEnd(kPeer, 900, 1003); });
    {
        std::unique_lock<std::mutex> l(hold.m);
        // From here on the send end is known to be inside the step, so the commands below overlap
        // with it and do not just come before it.
        hold.cv.wait(l, [] { return hold.inside; });
    }
    // a reader of another resource gets its copy, digest and packs
    const Answer read = Cmd(RSTRS_CMD_READ_REQ, Be16(1004));
    ASSERT_EQ(0, read.payload.at(2));
    EXPECT_EQ(Cat(Cat(Cat(Cat(Be16(1004), {0}), Be16(0)), Be16(10)), Text("to be read")),
              Cmd(RSTRS_CMD_READ_PACK, Cat(Be16(1004), Be16(0))).payload);
    // a second sender is answered at once: one receiving transfer at a time
    EXPECT_EQ(1, Cmd(RSTRS_CMD_SEND_REQ, SendReqPayload(1005, "x", 1024, "x.bin")).payload.at(2));
    // the ending transfer takes no packs and is past cancelling
    EXPECT_EQ(0, Cmd(RSTRS_CMD_SEND_PACK, pack0).cmd);
    // The cancel is answered with 0 although the transfer goes on; the count of one receiving
    // transfer further down shows it is still there.
    EXPECT_EQ(0, Cmd(RSTRS_CMD_SEND_CANCEL, Be16(1003)).payload.at(2));
    // the watchdog counts its periods: the quiet reader goes, the ending transfer stays
    OS_TimerManualTick(6 * RSTRS_WATCHDOG_TICKS);
    int wr = -1, rd = -1;
    RsTrsServer_CountsForTest(&wr, &rd);
    EXPECT_EQ(1, wr);
    EXPECT_EQ(0, rd);
    {
        std::lock_guard<std::mutex> g(hold.m);
        // Changed under the lock, so the waiting thread cannot check the flag and fall asleep
        // between the change and the notification.
        hold.go = true;
    }
    hold.cv.notify_all();
    // The join comes before the answers are examined, as the send end answers on that thread.
    ending.join();
    RsTrsServer_SetSendEndHookForTest(nullptr);
    {
        std::lock_guard<std::mutex> g(answers_lock);
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(RSTRS_CMD_SEND_END | 0x80, answers.back().cmd);
        // The commands sent meanwhile have been answered already, so the last answer in the list
        // belongs to the held send end.
        EXPECT_EQ(900, answers.back().id);
        EXPECT_EQ(Cat(Be16(1003), {0}), answers.back().payload);
    }
    EXPECT_EQ("/mnt/nand1-2/rid1003_new.bin", Registered(1003));
    EXPECT_EQ("new", root.ReadFile("/mnt/nand1-2/rid1003_new.bin"));
    RsTrsServer_CountsForTest(&wr, &rd);
    EXPECT_EQ(0, wr);
    EXPECT_EQ(0, RsSync_EntryCount());
}

// The same commands under the Tarvisk program kind, which stores a file under its bare name,
// without the rid prefix. Names of different resources can therefore collide, and the tests below
// cover the refusals that follow from this.
class RsTransferCmdTarvisk : public RsTransferCmd {
protected:
    ProgramKind Kind() const override { return ProgramKind::Tarvisk; }
    // Writes the file and a registry with this one row, so rows that were there before are gone.
    // The table in memory is reset before the load, and the file is written before both.
    void Register(int rid, const std::string& file, const std::string& text)
    {
        root.WriteFile(file, text);
        root.WriteFile(RESOURCE_TABLE_FILE,
                       std::string(kRegistry) + "value=," + std::to_string(rid) + "," + file + ",1,0,0,0\r\n");
        ResourceTb_ResetForTest();
        ASSERT_EQ(0, API_Load_ResourceTable());
    }
};

TEST_F(RsTransferCmdTarvisk, ABareNameIsStoredAndNoOtherFileOfTheUnitIsReplaced)
{
    TraceCapture traces;
    // Two files the unit keeps in the same folder as the resources. Their names are then used as
    // names of received files.
    root.WriteFile(IO_DATA_TABLE, "properties");
    root.WriteFile(FW_HAVE_UPDATED_NEWRS_FILE, "marker");
    ASSERT_EQ(Cat(Be16(1003), {0}), Send(1003, "list v1", "list.csv"));
    EXPECT_EQ("/mnt/nand1-2/list.csv", Registered(1003));
    EXPECT_TRUE(traces.Contains("[B]-[obj_RsTrsControl]-"));
    EXPECT_TRUE(traces.Contains("cmd_line:mv /mnt/nand1-2/rswr_temp/list.csv   /mnt/nand1-2/list.csv"));
    // its own file: replaced, and not deleted as the old one
    ASSERT_EQ(Cat(Be16(1003), {0}), Send(1003, "list v2", "list.csv"));
    // The second send has the path of the resource's own old file. Deleting the old file after the
    // move would delete the new one.
    EXPECT_EQ("list v2", root.ReadFile("/mnt/nand1-2/list.csv"));

    // Each name is refused by the request itself with result 1, before any data is sent. list.csv
    // is refused for 1004 because it belongs to 1003, which may replace it.
    const struct {
        const char* what;
        uint16_t rid;
        std::string name;
    } refused[] = {
        {"out of the folder", 1004, "../x"},
        {"another resource's file", 1004, "list.csv"},
        {"the property table", 1004, "io_data_table.csv"},
        {"the update marker", 0, "HaveUpdatedNewRs"},
        {"a folder of the unit", 1004, "tftp"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(1, Cmd(RSTRS_CMD_SEND_REQ, SendReqPayload(c.rid, "evil", 1024, c.name)).payload.at(2));
    }
    EXPECT_EQ("list v2", root.ReadFile("/mnt/nand1-2/list.csv"));
    EXPECT_EQ("properties", root.ReadFile(IO_DATA_TABLE));
    EXPECT_EQ("marker", root.ReadFile(FW_HAVE_UPDATED_NEWRS_FILE));
    EXPECT_EQ("", Registered(1004));
    EXPECT_EQ(0, RsSync_EntryCount());

    // a file that appears between the request and the end stays too
    ASSERT_EQ(0, Cmd(RSTRS_CMD_SEND_REQ, SendReqPayload(1005, "late", 1024, "late.csv")).payload.at(2));
    ASSERT_EQ(0, Cmd(RSTRS_CMD_SEND_PACK, Cat(Cat(Cat(Be16(1005), Be16(0)), Be16(4)), Text("late"))).payload.at(2));
    // At the time of the request the name was free, so the send end has to look again before it
    // moves the file. It answers 1 and removes the temporary file.
    root.WriteFile("/mnt/nand1-2/late.csv", "someone else's");
    EXPECT_EQ(Cat(Be16(1005), {1}), Cmd(RSTRS_CMD_SEND_END, Be16(1005)).payload);
    EXPECT_EQ("someone else's", root.ReadFile("/mnt/nand1-2/late.csv"));
    EXPECT_EQ("", Registered(1005));
    EXPECT_FALSE(root.Exists(std::string(RSTRS_WR_TEMP_DIR) + "late.csv"));

    // a corrupted file: traced, the resource stays
    ASSERT_EQ(0, Cmd(RSTRS_CMD_SEND_REQ, SendReqPayload(1003, "good", 1024, "list.csv")).payload.at(2));
    // Four bytes, as announced, but not the ones the digest was made from. The length matches, so
    // only the MD5 check can notice.
    ASSERT_EQ(0, Cmd(RSTRS_CMD_SEND_PACK, Cat(Cat(Cat(Be16(1003), Be16(0)), Be16(4)), Text("bad!"))).payload.at(2));
    EXPECT_EQ(Cat(Be16(1003), {1}), Cmd(RSTRS_CMD_SEND_END, Be16(1003)).payload);
    EXPECT_TRUE(traces.Contains("FileMd5_Check Fail"));
    EXPECT_EQ("list v2", root.ReadFile("/mnt/nand1-2/list.csv"));

    // another name: the old file goes
    ASSERT_EQ(Cat(Be16(1003), {0}), Send(1003, "list v3", "list3.csv"));
    EXPECT_EQ("/mnt/nand1-2/list3.csv", Registered(1003));
    // The new file has another path, so here the old one has to be deleted or it would stay
    // without a registry row.
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/list.csv"));
}

TEST_F(RsTransferCmdTarvisk, StartEmptiesTheFoldersAndTheWatchdogWaits250Ticks)
{
    root.WriteFile(std::string(RSTRS_WR_TEMP_DIR) + "left", "from before the reboot");
    // A file in a subfolder: emptying has to go down into folders, since a folder with contents
    // cannot be removed directly.
    root.WriteFile(std::string(RSTRS_RD_TEMP_DIR) + "sub/left", "from before the reboot");
    // SetUp has already started the server once. This second start finds the files left in both
    // folders and keeps the folders themselves.
    ASSERT_EQ(0, RsTrsServer_Init());
    EXPECT_FALSE(root.Exists(std::string(RSTRS_WR_TEMP_DIR) + "left"));
    EXPECT_FALSE(root.Exists(std::string(RSTRS_RD_TEMP_DIR) + "sub"));
    for (const char* dir : {RSTRS_WR_TEMP_DIR, RSTRS_RD_TEMP_DIR}) {
        struct stat st {};
        ASSERT_EQ(0, stat(root.Path(dir).c_str(), &st)) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    ASSERT_EQ(0, Cmd(RSTRS_CMD_SEND_REQ, SendReqPayload(1003, "data", 1024, "d.bin")).payload.at(2));
    int wr = 0;
    OS_TimerManualTick(5 * 250);  // six periods of 200 ticks
    RsTrsServer_CountsForTest(&wr, nullptr);
    // 1250 ticks are five periods of 250, so the quiet transfer is still there. With periods of
    // 200 the sixth would have passed at 1200 and it would be gone.
    EXPECT_EQ(1, wr);
    OS_TimerManualTick(250);
    RsTrsServer_CountsForTest(&wr, nullptr);
    // The sixth period, at 1500 ticks, ends the transfer and releases its lock.
    EXPECT_EQ(0, wr);
    EXPECT_EQ(0, RsSync_EntryCount());
}

TEST_F(RsTransferCmdTarvisk, VersionQueryReadsThePackageAndTheMarkerAndDeletesBoth)
{
    const std::string pkg = "/mnt/nand1-2/fw.tar.gz";
    // Each call sends a new command, which matters here because a successful query deletes what it
    // has read.
    auto query = [&] { return Cmd(RSTRS_CMD_GET_FW_VER, Be16(0)).payload; };
    auto be32 = [](uint32_t v) { return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; };
    // With nothing registered the result is 255 and the rest is zeros up to the full length.
    Bytes none = Cat(Be16(0), {255});
    none.resize(RSTRS_FW_VER_RSP_LEN, 0);
    EXPECT_EQ(none, query()) << "nothing registered";

    Register(0, pkg, "a package");
    root.WriteFile(FW_HAVE_UPDATED_NEWRS_FILE, "192.168.1.50\n77\nV1.0.02-a-long-version\n");
    Bytes ver = Text("V1.0.02-a-long-ve");  // 17 characters
    // The field has 18 bytes and the version is cut to 17, so a closing zero remains.
    ver.resize(RSTRS_FW_VER_LEN, 0);
    // Result 0, the cut version, length 9 for "a package" and its digest.
    EXPECT_EQ(Cat(Cat(Cat(Cat(Be16(0), {0}), ver), be32(9)), Md5("a package")), query());
    EXPECT_FALSE(root.Exists(pkg));
    EXPECT_FALSE(root.Exists(FW_HAVE_UPDATED_NEWRS_FILE));
    EXPECT_EQ(none, query()) << "the second query: the package is gone";

    // no marker: 1, with the package's length and digest
    root.WriteFile(pkg, "a package");
    // The result is 1 and the version field is zeros, but length and digest are filled in, and the
    // package is deleted all the same.
    EXPECT_EQ(Cat(Cat(Cat(Cat(Be16(0), {1}), Bytes(RSTRS_FW_VER_LEN, 0)), be32(9)), Md5("a package")), query());
    EXPECT_FALSE(root.Exists(pkg));

    // a package being received: 1 and zeros, nothing read or deleted
    root.WriteFile(pkg, "a package");
    root.WriteFile(FW_HAVE_UPDATED_NEWRS_FILE, "192.168.1.50\n77\nV1\n");
    // Takes the write lock of resource 0 by hand, as a transfer in progress would hold it. It must
    // be released below, or the lock would outlive the test's query.
    ASSERT_EQ(0, RsSync_Write(0));
    Bytes busy = Cat(Be16(0), {1});
    busy.resize(RSTRS_FW_VER_RSP_LEN, 0);
    EXPECT_EQ(busy, query());
    RsSync_Write_Release(0);
    EXPECT_TRUE(root.Exists(pkg));
    EXPECT_TRUE(root.Exists(FW_HAVE_UPDATED_NEWRS_FILE));
}

}  // namespace
