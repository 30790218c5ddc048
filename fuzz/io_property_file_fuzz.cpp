// The property-file loader on any working file: with a complete factory file beside it, the
// load must not crash, must leave every number readable inside its range, and what it saved
// must load back to the same values.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/task_io_server/io_property.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "board/unit_path.h"
#include "os/os_timer.h"

namespace {

// Aborts so that libFuzzer keeps the input as a crash; id is -1 where no single property is at
// fault.
[[noreturn]] void Fail(const char* what, int id)
{
    fprintf(stderr, "io_property_file_fuzz: %s (property %d)\n", what, id);
    abort();
}

void Quiet(const char*, size_t) {}

// Indexed by property id. The array size is fixed, so a missing entry would compile as a null
// pointer and reach the %s in SetUpOnce.
const char* const kFactory[IO_PROPERTY_COUNT] = {
    "0x0037", "YQ JOV", "YQ-JOV", "YQ JOV", "YQ_JOV a1.0", "0x0040", "0x0040", "0x10000000", "0x0e081e", "0x1234",
    "YQ JOV", "JOV", "-", "-", "-", "0x0e081e", "0x00000001", "0x00", "0x1234", "0x0000", "192.168.001.100",
    "02:00:00:00:00:01", "192.168.001.001", "255.255.255.000", "0x13", "0x13", "0x13", "0x13", "0x13", "0x13",
    "0x13", "0x04", "0x04", "0x00", "0x01", "0x0a", "0x01", "0x01", "0x0a", "0x01", "0x01", "0x0a", "0x01", "0x00",
    "0x08", "0x08", "0x08", "0x08", "0x00", "0x001e", "0x00", "0x00", "0x0612", "0x0000 0x0000", "0x0a", "0x0a",
    "0x0a", "0x14", "0x00", "0x01", "0x01", "camuser", "pw-placeholder", "0x01", "0x00",
};

void WriteFile(const std::string& unit_path, const void* data, size_t size)
{
    FILE* f = fopen(UnitPath(unit_path).c_str(), "wb");
    if (!f) Fail("cannot write a file of the unit root", -1);
    // An empty input still leaves an empty file, since "wb" has already truncated it.
    if (size) fwrite(data, 1, size, f);
    fclose(f);
}

void SetUpOnce()
{
    static bool done = false;
    if (done) return;
    done = true;
    Trace_SetSink(Quiet);
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    // Static because the exit handler uses it without a capture; it is built before atexit is
    // called, so it is destroyed only after the handler has run.
    static std::string root = std::string(base) + "/io_property_file_fuzz." + std::to_string(getpid());
    mkdir(root.c_str(), 0700);
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    });
    mkdir((root + "/mnt").c_str(), 0700);
    mkdir((root + "/mnt/nand1-2").c_str(), 0700);
    // The root has to be in place before the first WriteFile, which finds its path through
    // UnitPath.
    setenv("STATION_ROOT", root.c_str(), 1);
    UnitPath_Reload();
    std::string text = "[TABLE_KEY_NAME]\r\nkey=,addr,value\r\nmax=,10,40\r\n[TABLE_KEY_VALUE]\r\n";
    for (int id = 0; id < IO_PROPERTY_COUNT; id++) {
        char row[80];
        // Id 0 becomes address 0x00808001 and id 16 becomes 0x00808011. The fixed parts and the
        // NUL take 21 of the 80 bytes, so a value over 59 characters would lose its line end.
        snprintf(row, sizeof row, "value=,0x%08x,%s\r\n", 0x808001 + id, kFactory[id]);
        text += row;
    }
    WriteFile(IO_DATA_DEFAULT_TABLE, text.data(), text.size());
    TaskTable_CreateQueues();
    OS_TimerSetManualMode(true);
    init_mul_timer();
    IoServerStateInit();
}

struct Value {
    int result;
    std::vector<uint8_t> bytes;
    // The result counts as well as the bytes, so a text that fails to read must fail with the same
    // code after the reload.
    bool operator==(const Value&) const = default;
};

std::vector<Value> ReadAll()
{
    std::vector<Value> all;
    for (int id = 0; id < IO_PROPERTY_COUNT; id++) {
        IoRemote_S m{};
        m.targetIp = IO_TARGET_SELF;
        m.addr = IO_ADDR_SELF;
        m.msg_dat.property_id = uint16_t(id);
        // len goes in as the room for the value and is used below as the length of the answer.
        m.msg_dat.len = IO_VALUE_MAX;
        int r = InnerRead(&m);
        const INFO* d = IoProperty_Info(id);
        if (d->kind == IoKind::Number) {
            if (r != 0) Fail("a number is not readable after the load check", id);
            uint32_t v = 0;
            // Lowest byte first: 1e 08 0e gives 0x0e081e.
            for (int i = 0; i < m.msg_dat.len; i++) v |= uint32_t(m.msg_dat.ptr_data[i]) << (8 * i);
            if (m.msg_dat.len != d->dpt || v < d->min || v > d->max) Fail("a number outside its range", id);
        }
        // Tested before the copy below, which takes len bytes from the message.
        if (m.msg_dat.len > IO_VALUE_MAX) Fail("a value longer than 28 bytes", id);
        all.push_back({r, std::vector<uint8_t>(m.msg_dat.ptr_data, m.msg_dat.ptr_data + m.msg_dat.len)});
    }
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SetUpOnce();
    // A backup left from an earlier input could make the result depend on more than these bytes; a
    // missing one is no error.
    unlink(UnitPath(IO_DATA_BAK_TABLE).c_str());
    WriteFile(IO_DATA_TABLE, data, size);
    int rc = load_io_data_table();
    // The load's return code is printed in the property's place.
    if (rc != 0) Fail("a complete factory file did not load", rc);
    const std::vector<Value> first = ReadAll();
    if (SaveIoDataTable() != 0 || IoProperty_MustSave()) Fail("the checked table was not saved", -1);
    if (load_io_data_table() != 0) Fail("the saved table did not load", -1);
    // Both reads go through every id in the same order, so the lists compare entry by entry.
    if (ReadAll() != first) Fail("the saved table reads differently", -1);
    // the table freed within the run, or libFuzzer runs each input once more for a leak
    IoServerStateInit();
    return 0;
}
