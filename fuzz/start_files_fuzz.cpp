// The small text files the unit reads at start: the identity file mfg_sn, the network script
// route.sh, the settings file station.conf, the resource registry ResourceTable.csv and the SD
// card's parameter file ParaWrite.csv. The first byte picks the file, the rest is its content. Reading must not crash; a node id written
// into any identity file must read back, and the serial it held must survive that write; a
// registry row added to any registry must survive its write and a fresh load.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/task_io_server/io_para_sd_write.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_io_server/obj_TableProcess.h"
#include "app/task_survey/device_identity.h"
#include "app/trace.h"
#include "app/unit_settings.h"
#include "board/unit_path.h"
#include "os/os_timer.h"

namespace {

[[noreturn]] void Fail(const char* what)
{
    fprintf(stderr, "start_files_fuzz: %s\n", what);
    abort();
}

void Quiet(const char*, size_t) {}

void SetUpOnce()
{
    static bool done = false;
    if (done) return;
    done = true;
    Trace_SetSink(Quiet);
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    static std::string root = std::string(base) + "/start_files_fuzz." + std::to_string(getpid());
    std::filesystem::create_directories(root + "/mnt/nand1-1");
    std::filesystem::create_directories(root + "/mnt/nand1-2");
    std::filesystem::create_directories(root + "/tmp");
    std::filesystem::create_directories(root + "/mnt/sdcard/ParaWrite");
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    });
    setenv("STATION_ROOT", root.c_str(), 1);
    UnitPath_Reload();
    OS_TimerSetManualMode(true);
}

// every row of ids 0-99 reads with a name that fits its field
void CheckRegistryRows()
{
    for (int id = 0; id < 100; id++) {
        ResourceTb_OneRecord_Stru r{};
        if (API_ResourceTb_GetOneRecord(id, &r) != 0) continue;
        if (r.rid != id) Fail("a registry row read for another id");
        if (strnlen(r.filename, sizeof r.filename) > RESOURCE_FILENAME_MAX) Fail("a registry name past its field");
    }
}

void LoadRegistry()
{
    OS_TimerResetForTest();
    ResourceTb_ResetForTest();
    API_Load_ResourceTable();
}

void WriteFile(const char* unit_path, const uint8_t* data, size_t size)
{
    const std::string path = UnitPath(unit_path);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) Fail("cannot write a file of the unit root");
    if (size) fwrite(data, 1, size, f);
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SetUpOnce();
    if (size < 1 || size > 4096) return 0;
    const uint8_t* text = data + 1;
    const size_t len = size - 1;
    switch (data[0] % 5) {
    case 0: {
        std::filesystem::remove(UnitPath(MFG_SN_BAK_FILE));
        WriteFile(MFG_SN_FILE, text, len);
        uint8_t sn[6], again[6];
        const int had_sn = API_GetLocalSn(sn);
        API_GetDipSetIpNodeId();
        const uint16_t node = uint16_t(API_GetLocalIpNodeId() % 250 + 1);
        if (API_SetLocalIpNodeId(node) != 0) Fail("the node id could not be stored");
        if (API_GetLocalIpNodeId() != node) Fail("the node id written does not read back");
        if (had_sn == 0 && (API_GetLocalSn(again) != 0 || memcmp(sn, again, 6) != 0))
            Fail("writing the node id lost the serial");
        break;
    }
    case 1:
        WriteFile(ROUTE_SH_FILE, text, len);
        GetLocalGateway();
        break;
    case 3: {
        WriteFile(RESOURCE_TABLE_FILE, text, len);
        LoadRegistry();
        CheckRegistryRows();
        // a new row survives the write and a fresh load (which drops rows whose file is gone)
        WriteFile("/mnt/nand1-2/fuzz.bin", data, 1);
        if (API_ResourceTb_AddOneRecord(7, 0, "/mnt/nand1-2/fuzz.bin", nullptr) != 0) Fail("a row was not added");
        if (API_ResourceTb_Flush_Process(1) != 0) Fail("the registry was not written");
        LoadRegistry();
        CheckRegistryRows();
        ResourceTb_OneRecord_Stru r{};
        if (API_ResourceTb_GetOneRecord(7, &r) != 0 || strcmp(r.filename, "/mnt/nand1-2/fuzz.bin") != 0)
            Fail("the added row did not survive its write");
        break;
    }
    case 4: {
        WriteFile(PARA_SD_WRITE_TABLE, text, len);
        if (CheckParaSdWriteTable() != 1) Fail("the parameter file written is not seen");
        one_zaf_table* t = load_zaf_table_file(PARA_SD_WRITE_TABLE);
        const int loads = t != nullptr;
        if (t) free_zaf_table_file_buffer(t);
        // no task here: every row is parsed and matched, its write refused at once
        if (IoParaWriteBySd() != (loads ? 0 : -1)) Fail("the parameter file's result is not its load's");
        break;
    }
    default:
        WriteFile(Settings_FilePath(), text, len);
        Settings_Reload();
        Settings_Get("trace_debug");
        Settings_GetInt("acct_manage_checksum_factor", 0);
        break;
    }
    return 0;
}
