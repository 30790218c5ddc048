// ctest: tsan
// The co-processor firmware update over the real pseudo-terminal, judged by the simulator's
// boot loader: what it assembled, the sections and checksum it was sent, and when.
#include "app/stm32_fw_update.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/obj_Led/obj_Led.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "support/task_runner.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using coproc_sim::CoprocSim;
using coproc_sim::FirmwareScript;
using coproc_sim::FwAction;
using coproc_sim::Received;
using Bytes = std::vector<uint8_t>;

const char* const kFolder = "/mnt/nand1-2/fwtemp/pkg/firmware";
const char* const kName = "stm32.bin";

// bytes of every value, the link's SLIP specials (0xC0, 0xDB) among them
Bytes Image(size_t n, uint32_t seed = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        // A linear congruential step, so a seed gives the same image on each run. The byte is
        // taken from bits 16 to 23 because the low bits of such a generator repeat after short
        // periods.
        seed = seed * 1103515245u + 12345u;
        b[i] = uint8_t(seed >> 16);
    }
    return b;
}

// The image as the co-processor should receive it, filled with FF up to a whole number of 4-byte
// words: 130 bytes become 132. A size that is already a multiple of four, 0 included, stays as it
// is.
Bytes Padded(Bytes b)
{
    while (b.size() % 4) b.push_back(0xFF);
    return b;
}

// Adds the image up as little-endian 32-bit words, wrapping at 32 bits: 01 00 00 00 02 00 00 00
// gives 3. Up to three bytes after the last whole word are left out, so callers pass a padded
// image.
uint32_t WordSum(const Bytes& b)
{
    uint32_t s = 0;
    for (size_t i = 0; i + 4 <= b.size(); i += 4)
        s += uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]) << 16 | uint32_t(b[i + 3]) << 24;
    return s;
}

// A negative sub accepts every update message. has_head is tested first, so head is not consulted
// for a message without one.
bool IsFw(const Received& m, int sub)
{
    return m.has_head && m.head.msg_target_id == STM32_MAIN_OBJ_ID && m.head.msg_type == UPDATE_MSG_TYPE &&
           (sub < 0 || m.head.msg_sub_type == sub);
}

// A test writes an image under root, runs the update on a task's thread and then judges it from
// the simulator's side: Fw and SectionSends read the log of received messages, Firmware() tells
// what was installed. LinkFlushed comes before checks that something was not sent.
class CoprocUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(UnitRuntime_Start());
        // The single equals sign is meant: it stores the simulator and tests the pointer for null
        // in one go.
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(root));
    }
    void TearDown() override
    {
        VdpUart_ResetForTest();
        sim.reset();
        OS_TimerResetForTest();
        TaskTable_ResetForTest();
        // Undoes the selection of the Tarvisk test. TearDown also runs after a failed ASSERT, so
        // the variant cannot leak into the next test.
        Variant_Select(ProgramKind::Station);
    }

    void WriteImage(const Bytes& image, const char* name = kName) const
    {
        root.WriteFile(std::string(kFolder) + "/" + name, std::string(image.begin(), image.end()));
    }
    // runs the update of the file on a task's own thread, as an installer does
    int RunUpdate(FILE* f, vdp_task_t* task = &task_control)
    {
        // 99 marks an update that never ran and differs from the 0 and -1 the tests expect. The
        // lambda writes rc by reference, so this relies on Run returning only when the work is
        // done.
        int rc = 99;
        TaskRunner r(task);
        EXPECT_TRUE(r.ok());
        r.Run([&] { rc = Stm32FwUpdate(f); });
        return rc;
    }
    int Update(const Bytes& image)
    {
        WriteImage(image);
        FILE* f = Stm32FwImage_Open(kFolder, kName);
        EXPECT_NE(f, nullptr);
        // ASSERT cannot be used in a function that returns a value, so the null pointer is caught
        // by hand after the EXPECT.
        if (!f) return 99;
        int rc = RunUpdate(f);
        fclose(f);
        return rc;
    }
    std::vector<Received> Fw(int sub = -1) const
    {
        std::vector<Received> out;
        for (const Received& m : sim->Messages())
            if (IsFw(m, sub)) out.push_back(m);
        return out;
    }
    // everything queued for the link before now has reached the simulator
    bool LinkFlushed()
    {
        // The count is read before the LED command is queued, so its arrival cannot be missed. The
        // command works as a marker: it travels behind the earlier messages, and once it is
        // counted, one that is absent from the log was really not sent.
        const int before = sim->Led(LED_INUSE).updates;
        API_LedControl(0, 1, LED_INUSE, 0);
        return WaitUntil([&] { return sim->Led(LED_INUSE).updates > before; }, 5000);
    }
    int SectionSends(uint16_t num) const
    {
        int n = 0;
        // The section number sits in bytes 4 and 5, low byte first. Messages too short to hold it
        // are not counted.
        for (const Received& m : Fw(UpdateMsg_WriteOneSection))
            if (m.bytes.size() >= 6 && (m.bytes[4] | m.bytes[5] << 8) == num) n++;
        return n;
    }

    // Declared before sim, which is opened on it, so it is destroyed after sim.
    UnitRoot_Fixture root;
    std::unique_ptr<CoprocSim> sim;
};

TEST_F(CoprocUpdate, ImageArrivesWholeInOrderedSections)
{
    struct Row {
        const char* name;
        size_t size;
    };
    // Sections hold 128 bytes and the count rounds up: 130 bytes take 2 sections, 1000 take 8, 64
    // * 128 + 37 take 65 and an empty image none.
    const Row rows[] = {
        {"empty image: only the checksum", 0},
        {"one byte, padded to a word", 1},
        {"a full section and two bytes", 130},
        {"exactly two sections", 256},
        {"last section whole words, no padding", 1000},
        {"64 sections and 37 bytes", 64 * 128 + 37},
    };
    TraceCapture traces;
    uint32_t seed = 7;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sim->ClearLog();
        // The start counter runs on from row to row, so each row measures from its own base.
        const int starts = sim->Firmware().app_starts;
        const Bytes image = Image(row.size, seed++);
        const Bytes sent = Padded(image);
        const double called_ms = sim->NowMs();
        ASSERT_EQ(Update(image), 0);
        // The second application start is the last message of an update, so once it is counted the
        // log read below is complete.
        ASSERT_TRUE(WaitUntil([&] { return sim->Firmware().app_starts == starts + 2; }, 5000));

        const coproc_sim::FirmwareState fw = sim->Firmware();
        EXPECT_EQ(fw.installed, sent);  // byte for byte, the padding 0xFF included
        EXPECT_FALSE(fw.boot_mode);

        // boot loader, sections 0.. in order, checksum, two application starts
        const std::vector<Received> all = Fw();
        const size_t sections = (row.size + 127) / 128;
        // One boot request, the sections, one checksum and two starts: 130 bytes make 1 + 2 + 1 +
        // 2 = 6 messages.
        ASSERT_EQ(all.size(), 1 + sections + 1 + 2);
        EXPECT_EQ(all[0].bytes, (Bytes{10, 10, 108, 0}));
        for (size_t i = 0; i < sections; i++) {
            const Bytes& b = all[1 + i].bytes;
            // Every section message has the same size, 8 bytes in front and 128 of data, even when
            // the last section uses only part of it.
            ASSERT_EQ(b.size(), 136u);
            EXPECT_EQ(b[1], MSG_ID_SURVEY);
            EXPECT_EQ(b[3], UpdateMsg_WriteOneSection);
            EXPECT_EQ(b[4] | b[5] << 8, int(i));
            // The length in the last section counts the padding: 130 bytes are padded to 132, so
            // section 1 states 132 - 128 = 4.
            const size_t len = i + 1 < sections ? 128 : sent.size() - 128 * i;
            EXPECT_EQ(size_t(b[6] | b[7] << 8), len);
        }
        const Bytes& chk = all[1 + sections].bytes;
        Bytes want = {10, 10, 108, 2};
        const uint32_t n = uint32_t(sent.size()), s = WordSum(sent);
        // The padded length and then the word sum follow, each as four bytes with the lowest
        // first: a length of 132 goes out as 84 00 00 00.
        for (uint32_t v : {n, s})
            for (int k = 0; k < 4; k++) want.push_back(uint8_t(v >> (8 * k)));
        EXPECT_EQ(chk, want);
        EXPECT_EQ(all[2 + sections].bytes, (Bytes{10, 10, 108, 3}));
        EXPECT_EQ(all[3 + sections].bytes, (Bytes{10, 10, 108, 3}));
        // the 200 ms pauses after the boot request and between the two starts, bounded by what
        // surely came before the pause: a message's arrival can be late, never early, so the
        // first start's own arrival is no bound (the link may still hold it)
        EXPECT_GE(all[1].t_ms - called_ms, 200.0);
        EXPECT_GE(all[3 + sections].t_ms - all[1 + sections].t_ms, 200.0);  // from the checksum
    }
    // The capture spans all rows, so no successful update may have traced a line under this tag.
    for (const std::string& l : traces.Lines()) EXPECT_EQ(l.find("[stm32_fw_update]"), std::string::npos) << l;
}

TEST_F(CoprocUpdate, ShortLastSectionCarriesFFPaddingAndCountsInTheLength)
{
    const Bytes image = Image(130);
    ASSERT_EQ(Update(image), 0);
    const std::vector<Received> sec = Fw(UpdateMsg_WriteOneSection);
    ASSERT_EQ(sec.size(), 2u);
    // The image data begins at byte 8, after the section number in bytes 4 and 5 and the length in
    // bytes 6 and 7.
    EXPECT_EQ(Bytes(sec[0].bytes.begin() + 8, sec[0].bytes.end()), Bytes(image.begin(), image.begin() + 128));
    // Section 1, length 4, the last two image bytes and two of padding. The comparison stops at
    // byte 12, which leaves the unused rest of the message open.
    EXPECT_EQ(Bytes(sec[1].bytes.begin(), sec[1].bytes.begin() + 12),
              (Bytes{10, 10, 108, 1, 1, 0, 4, 0, image[128], image[129], 0xFF, 0xFF}));
    const std::vector<Received> chk = Fw(UpdateMsg_Checksum);
    ASSERT_EQ(chk.size(), 1u);
    EXPECT_EQ(chk[0].bytes[4] | chk[0].bytes[5] << 8, 132);
}

TEST_F(CoprocUpdate, RefusedSectionIsSentAgainAtMostElevenTimes)
{
    struct Row {
        const char* name;
        int refusals;
        int rc;
    };
    // The two rows sit on either side of the limit. Section 1 is sent eleven times in both, and
    // only the answer to the eleventh send decides between going on and giving up.
    const Row rows[] = {
        {"accepted at the eleventh send", 10, 0},
        {"refused eleven times", 11, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sim->ClearLog();
        FirmwareScript script;
        // One refusal is used up per send, after which the section is accepted: ten entries let
        // the eleventh send through.
        script.sections[1] = std::vector<FwAction>(size_t(row.refusals), FwAction::Refuse);
        sim->SetFirmwareScript(script);
        const int starts = sim->Firmware().app_starts;
        // 300 bytes make sections of 128, 128 and 44. This is a multiple of four, so the installed
        // bytes equal the image without padding.
        const Bytes image = Image(300);
        EXPECT_EQ(Update(image), row.rc);
        ASSERT_TRUE(LinkFlushed());
        EXPECT_EQ(SectionSends(0), 1);
        EXPECT_EQ(SectionSends(1), 11);
        if (row.rc == 0) {
            EXPECT_EQ(SectionSends(2), 1);
            ASSERT_TRUE(WaitUntil([&] { return sim->Firmware().app_starts == starts + 2; }, 5000));
            EXPECT_EQ(sim->Firmware().installed, image);
        } else {
            // given up: nothing after the last refusal, the co-processor stays in its boot loader
            EXPECT_EQ(SectionSends(2), 0);
            EXPECT_TRUE(Fw(UpdateMsg_Checksum).empty());
            EXPECT_TRUE(Fw(UpdateMsg_RebootToApp).empty());
            EXPECT_TRUE(sim->Firmware().boot_mode);
        }
    }
}

TEST_F(CoprocUpdate, SectionWithoutUsableAnswerIsSentAgain)
{
    // no answer at all, then an answer too short to carry its result: both cost a send
    FirmwareScript script;
    // The first send gets no answer, the second a short one and the third is accepted, which gives
    // the three sends expected below.
    script.sections[0] = {FwAction::Silent, FwAction::Short};
    sim->SetFirmwareScript(script);
    TraceCapture traces;
    const Bytes image = Image(200);
    const double called_ms = sim->NowMs();
    ASSERT_EQ(Update(image), 0);
    EXPECT_EQ(SectionSends(0), 3);
    EXPECT_EQ(SectionSends(1), 1);
    const std::vector<Received> sec = Fw(UpdateMsg_WriteOneSection);
    // Three sends of section 0 and one of section 1.
    ASSERT_EQ(sec.size(), 4u);
    // waited out the 2000 ms, after the boot request's 200 ms pause (the first send's own
    // arrival can be late, so it bounds nothing)
    EXPECT_GE(sec[1].t_ms - called_ms, 2200.0);
    EXPECT_TRUE(traces.Contains("too short"));
    ASSERT_TRUE(WaitUntil([&] { return sim->Firmware().app_starts == 2; }, 5000));
    EXPECT_EQ(sim->Firmware().installed, Padded(image));
}

TEST_F(CoprocUpdate, SilentCoprocessorEndsTheUpdateAfterElevenSends)
{
    coproc_sim::ObjectScript silent;
    silent.reply = coproc_sim::Reply::Silent;
    // Here the whole object stays silent, not just one scripted section, so each send has to run
    // into its timeout.
    sim->Script(STM32_MAIN_OBJ_ID, silent);
    EXPECT_EQ(Update(Image(300)), -1);
    ASSERT_TRUE(LinkFlushed());
    const std::vector<Received> sec = Fw(UpdateMsg_WriteOneSection);
    ASSERT_EQ(sec.size(), 11u);
    for (size_t i = 0; i < sec.size(); i++) {
        // The number stays 0: without an acceptance the update must not move on to section 1.
        EXPECT_EQ(sec[i].bytes[4] | sec[i].bytes[5] << 8, 0);
        // arrival times carry the link's scheduling delay: a single gap may look a little
        // short under load, the whole run cannot
        if (i > 0) {
            EXPECT_GE(sec[i].t_ms - sec[i - 1].t_ms, 1000.0);
        }
    }
    // Eleven sends have ten gaps of about 2000 ms between them. Counting 1900 for each leaves a
    // second of slack over the whole run.
    EXPECT_GE(sec.back().t_ms - sec.front().t_ms, 10 * 1900.0);
    EXPECT_TRUE(Fw(UpdateMsg_Checksum).empty());
    EXPECT_TRUE(Fw(UpdateMsg_RebootToApp).empty());
}

TEST_F(CoprocUpdate, ChecksumNotAcceptedFailsWithoutStartingTheApplication)
{
    struct Row {
        const char* name;
        FwAction action;
    };
    const Row rows[] = {{"refused", FwAction::Refuse}, {"no answer", FwAction::Silent}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sim->ClearLog();
        FirmwareScript script;
        // The sections stay unscripted and are accepted, 260 bytes as 128 + 128 + 4, so the update
        // gets as far as the checksum and fails there.
        script.checksum = {row.action};
        sim->SetFirmwareScript(script);
        EXPECT_EQ(Update(Image(260)), -1);
        ASSERT_TRUE(LinkFlushed());
        EXPECT_EQ(Fw(UpdateMsg_WriteOneSection).size(), 3u);
        EXPECT_EQ(Fw(UpdateMsg_Checksum).size(), 1u);  // never sent again
        EXPECT_TRUE(Fw(UpdateMsg_RebootToApp).empty());
        EXPECT_TRUE(sim->Firmware().boot_mode);
    }
}

TEST_F(CoprocUpdate, AnswerWaitingBeforeASectionDoesNotCountForIt)
{
    // an acceptance left over from an earlier exchange; section 0's own answer is a refusal
    const uint8_t stale[6] = {MSG_ID_SURVEY, STM32_MAIN_OBJ_ID, UPDATE_MSG_TYPE | 0x80, UpdateMsg_WriteOneSection, 0,
                              0};
    // This is the queue of task_control, the task that RunUpdate uses by default, so the stale
    // answer is already waiting when the update starts.
    ASSERT_EQ(push_vdp_common_queue(task_control.p_syc_buf, stale, sizeof stale), 0);
    FirmwareScript script;
    script.sections[0] = {FwAction::Refuse};
    sim->SetFirmwareScript(script);
    const Bytes image = Image(140);
    ASSERT_EQ(Update(image), 0);
    // Had the stale acceptance counted, one send would have been enough. The second send shows
    // that the refusal was taken as the answer.
    EXPECT_EQ(SectionSends(0), 2);
    ASSERT_TRUE(WaitUntil([&] { return sim->Firmware().app_starts == 2; }, 5000));
    EXPECT_EQ(sim->Firmware().installed, image);
}

// a file whose reads fail from a given offset on, as a flash page that cannot be read
struct FailingFile {
    off_t size;
    // Offset of the first byte that cannot be read.
    off_t fail_at;
    // Shared by FailingRead and FailingSeek, so a seek decides where the next read starts.
    off_t pos = 0;
};

ssize_t FailingRead(void* c, char* buf, size_t n)
{
    FailingFile* f = static_cast<FailingFile*>(c);
    if (f->pos >= f->fail_at) return -1;
    // A read that reaches past fail_at is cut short and the next one fails: with fail_at 200, a
    // request for 300 bytes from the start gives 200, then -1. The end of the file is not looked
    // at, so fail_at must lie within size.
    const size_t k = std::min<size_t>(n, size_t(f->fail_at - f->pos));
    memset(buf, 0x5A, k);
    f->pos += off_t(k);
    return ssize_t(k);
}

int FailingSeek(void* c, off64_t* off, int whence)
{
    FailingFile* f = static_cast<FailingFile*>(c);
    // SEEK_END counts from size, so a caller that measures the file by seeking finds all 300 bytes
    // although only 200 can be read.
    const off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->size;
    f->pos = base + off_t(*off);
    *off = f->pos;
    return 0;
}

TEST_F(CoprocUpdate, ReadFailureMidImageEndsTheUpdate)
{
    FailingFile ff{.size = 300, .fail_at = 200};
    // No close hook is needed, as ff lives on the stack. It has to outlive f, whose reads and
    // seeks go through it.
    cookie_io_functions_t io = {.read = FailingRead, .write = nullptr, .seek = FailingSeek, .close = nullptr};
    FILE* f = fopencookie(&ff, "r", io);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(RunUpdate(f), -1);
    fclose(f);
    ASSERT_TRUE(LinkFlushed());
    // Section 0 covers bytes 0 to 127 and can be read. Section 1 would need bytes 128 to 255 and
    // meets the failure at 200, so it must not go out in part.
    EXPECT_EQ(SectionSends(0), 1);
    EXPECT_EQ(SectionSends(1), 0);
    EXPECT_TRUE(Fw(UpdateMsg_Checksum).empty());
}

TEST_F(CoprocUpdate, NothingIsSentWhenTheUpdateCannotStart)
{
    WriteImage(Image(64));
    // more sections than the 16-bit section number counts
    const std::string big = root.Path(std::string(kFolder) + "/big.bin");
    FILE* b = fopen(big.c_str(), "wb");
    ASSERT_NE(b, nullptr);
    // Setting the length is enough to make the file oversized without writing data. The one byte
    // beyond UPDATE_MAX_SECTIONS full sections calls for one more section.
    ASSERT_EQ(ftruncate(fileno(b), off_t(UPDATE_MAX_SECTIONS * 128 + 1)), 0);
    fclose(b);

    FILE* missing = Stm32FwImage_Open(kFolder, "missing.bin");
    EXPECT_EQ(missing, nullptr);
    // A failed open may be passed straight on: the null file is refused with -1.
    EXPECT_EQ(RunUpdate(missing), -1);

    FILE* oversized = Stm32FwImage_Open(kFolder, "big.bin");
    ASSERT_NE(oversized, nullptr);
    EXPECT_EQ(RunUpdate(oversized), -1);
    fclose(oversized);

    FILE* good = Stm32FwImage_Open(kFolder, kName);
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(Stm32FwUpdate(good), -1);  // not on a task's thread: no reply queue to wait on
    fclose(good);

    ASSERT_TRUE(LinkFlushed());
    // Not even the boot request went out, so a refused update leaves the co-processor's
    // application alone.
    EXPECT_TRUE(Fw().empty());
}

TEST_F(CoprocUpdate, TwoInstallersTakeTurns)
{
    const Bytes a = Image(300, 11), b = Image(200, 12);
    WriteImage(a, "a.bin");
    WriteImage(b, "b.bin");
    FILE* fa = Stm32FwImage_Open(kFolder, "a.bin");
    FILE* fb = Stm32FwImage_Open(kFolder, "b.bin");
    ASSERT_TRUE(fa && fb);
    int ra = 99, rb = 99;
    {
        // Two tasks bring their own reply queues and source ids. Post leaves the work running, so
        // both updates compete for the link until the Waits below.
        TaskRunner control(&task_control), rsupdate(&task_rsupdate);
        control.Post([&] { ra = Stm32FwUpdate(fa); });
        rsupdate.Post([&] { rb = Stm32FwUpdate(fb); });
        control.Wait();
        rsupdate.Wait();
    }
    fclose(fa);
    fclose(fb);
    EXPECT_EQ(ra, 0);
    EXPECT_EQ(rb, 0);
    ASSERT_TRUE(WaitUntil([&] { return sim->Firmware().app_starts == 4; }, 5000));
    // each update's messages form one run: the other's never come in between
    const std::vector<Received> all = Fw();
    ASSERT_EQ(all.size(), size_t((1 + 3 + 1 + 2) + (1 + 2 + 1 + 2)));  // boot, sections, checksum, 2 starts
    const uint8_t first = all[0].head.msg_source_id;
    size_t switches = 0;
    for (size_t i = 1; i < all.size(); i++)
        if (all[i].head.msg_source_id != all[i - 1].head.msg_source_id) switches++;
    // One change of sender in the whole log means two unbroken runs. Interleaved messages would
    // give more.
    EXPECT_EQ(switches, 1u);
    // Either installer may win the race. If the first message carries MSG_ID_SURVEY, the control
    // task went first and the image of the other one, b, is what remains.
    EXPECT_EQ(sim->Firmware().installed, first == MSG_ID_SURVEY ? b : a);  // the later one runs
}

// the test program: each section and the start order sent once, both lengths traced
TEST_F(CoprocUpdate, TarviskSendsEachSectionOnceAndOneRefusalEndsIt)
{
    Variant_Select(ProgramKind::Tarvisk);
    TraceCapture traces;
    const Bytes image = Image(130);
    ASSERT_EQ(Update(image), 0);
    // One start here, where the station variant sends two.
    ASSERT_TRUE(WaitUntil([&] { return sim->Firmware().app_starts == 1; }, 5000));
    // Without the flush, a second start still on its way would escape the count below.
    ASSERT_TRUE(LinkFlushed());
    const std::vector<Received> sec = Fw(UpdateMsg_WriteOneSection);
    ASSERT_EQ(sec.size(), 2u);
    EXPECT_EQ(sec[0].bytes[6] | sec[0].bytes[7] << 8, 128);
    EXPECT_EQ(Bytes(sec[1].bytes.begin(), sec[1].bytes.begin() + 12),
              (Bytes{10, 10, 108, 1, 1, 0, 4, 0, image[128], image[129], 0xFF, 0xFF}));
    EXPECT_EQ(Fw(UpdateMsg_RebootToApp).size(), 1u);
    EXPECT_EQ(sim->Firmware().installed, Padded(image));
    char checksum[64];
    // The two traced lengths differ: pfwlen is the file's 130 bytes, checklen the 132 after
    // padding, and the sum is taken over the padded image.
    snprintf(checksum, sizeof checksum, "checklen = 132,checksum = %08x ", unsigned(WordSum(Padded(image))));
    EXPECT_TRUE(traces.Contains("[B]-[utility]-"));
    EXPECT_TRUE(traces.Contains("pfwlen = 130"));
    EXPECT_TRUE(traces.Contains(checksum));

    sim->ClearLog();
    FirmwareScript script;
    // Only one refusal is scripted, so a second send would be accepted. The -1 together with a
    // single send shows that this variant does not retry.
    script.sections[1] = {FwAction::Refuse};
    sim->SetFirmwareScript(script);
    EXPECT_EQ(Update(Image(300)), -1);
    ASSERT_TRUE(LinkFlushed());
    EXPECT_EQ(SectionSends(1), 1);
    EXPECT_EQ(SectionSends(2), 0);
    EXPECT_TRUE(Fw(UpdateMsg_Checksum).empty());
    EXPECT_TRUE(sim->Firmware().boot_mode);
}

}  // namespace
