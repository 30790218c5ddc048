// The port-25008 packet handler on any datagram as the transport queues it, followed by the
// parameter server's handling of whatever it posts: nothing may crash, read outside the
// datagram or leave the property table unreadable. The first byte selects the program (bit 0:
// tarvisk, properties 0 to 53 only); the datagram follows it.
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
#include "app/task_io_server/task_io_server.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/variant.h"
#include "app/zaf_udp_stack/udp_io_server.h"
#include "board/unit_path.h"
#include "os/os_timer.h"

namespace {

void Quiet(const char*, size_t) {}

void SetUpOnce()
{
    static bool done = false;
    if (done) return;
    done = true;
    Trace_SetSink(Quiet);
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    static std::string root = std::string(base) + "/udp_io_server_fuzz." + std::to_string(getpid());
    mkdir(root.c_str(), 0700);
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    });
    mkdir((root + "/mnt").c_str(), 0700);
    mkdir((root + "/mnt/nand1-2").c_str(), 0700);
    setenv("STATION_ROOT", root.c_str(), 1);
    UnitPath_Reload();
    std::string text = "[TABLE_KEY_NAME]\r\nkey=,addr,value\r\nmax=,10,40\r\n[TABLE_KEY_VALUE]\r\n";
    for (int id = 0; id < IO_PROPERTY_COUNT; id++) {
        const INFO* d = IoProperty_Info(id);
        char row[80];
        if (d->kind == IoKind::Number)
            snprintf(row, sizeof row, "value=,0x%08x,0x%0*x\r\n", d->address, 2 * d->dpt, d->min);
        else if (d->kind == IoKind::Text)
            snprintf(row, sizeof row, "value=,0x%08x,text %d\r\n", d->address, id);
        else
            snprintf(row, sizeof row, "value=,0x%08x,0x0000 0x0000\r\n", d->address);
        text += row;
    }
    FILE* f = fopen(UnitPath(IO_DATA_DEFAULT_TABLE).c_str(), "wb");
    if (!f) abort();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    // the instance and the serial link are not started: answers and co-processor requests
    // find no transmit queue and fail at once
    TaskTable_CreateQueues();
    OS_TimerSetManualMode(true);
    init_mul_timer();
    IoServerStateInit();
    load_io_data_table();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SetUpOnce();
    if (size < 1 || size > 1501) return 0;  // the transport never queues more
    Variant_Select((data[0] & 1) ? ProgramKind::Tarvisk : ProgramKind::Station);
    // an exact-size copy, so that any read past the datagram is caught
    std::vector<uint8_t> dgram(data + 1, data + size);
    udp_io_server_udp_recv_anaylasis(nullptr, dgram.data(), int(dgram.size()));
    uint8_t* msg = nullptr;
    int len;
    while ((len = pop_vdp_common_queue(task_io_server.p_msg_buf, &msg, 1)) > 0) {
        std::vector<uint8_t> copy(msg, msg + len);
        purge_vdp_common_queue(task_io_server.p_msg_buf);
        vdp_io_server_mesg_data_process(copy.data(), int(copy.size()));
    }
    // whatever was asked, the table still serves property 0
    IoRemote_S m{};
    m.msg_dat.property_id = 0;
    m.msg_dat.len = 2;
    if (InnerRead(&m) != 0) abort();
    return 0;
}
