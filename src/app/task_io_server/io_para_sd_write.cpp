/*
 * Applies settings from a CSV table on the SD card to the unit's properties. Each row's NAME is
 * looked up in a fixed list, and its VALUE goes to the parameter server as little-endian bytes or
 * as text, depending on the kind listed there. A bad row is passed over and the rest still apply,
 * so only a table that does not load makes the run fail.
 */
#include "app/task_io_server/io_para_sd_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "app/task_io_server/io_property.h"
#include "app/task_io_server/obj_TableProcess.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "board/unit_path.h"

namespace {

constexpr int PARA_FIELD_MAX = 40;

enum ParaKind { PARA_NUMBER = 1, PARA_TEXT = 2 };

struct ParaNameMap {
    int property_id;
    ParaKind kind;
    const char* name;
};

// ParaNameMapTb: the settings a parameter file may name
const ParaNameMap ParaNameMapTb[] = {
    {.property_id = 57, .kind = PARA_NUMBER, .name = "TIME_ZONE"},
    {.property_id = 60, .kind = PARA_NUMBER, .name = "NTP_ENABLE"},
    {.property_id = 61, .kind = PARA_TEXT, .name = "IPC_LOGIN_NAME"},
    {.property_id = 62, .kind = PARA_TEXT, .name = "IPC_LOGIN_PWD"},
    {.property_id = 63, .kind = PARA_NUMBER, .name = "IPC_MONITOR_CHANNEL"},
    {.property_id = 64, .kind = PARA_NUMBER, .name = "DATE_FORMAT"},
};

// a plain decimal number that fits the property's bytes, little-endian into out
bool DecimalFor(const char* text, int size, uint8_t* out)
{
    if (!*text) return false;
    uint64_t v = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + uint64_t(*p - '0');
        // Checked at each digit, so v stays below 2^32 before the next multiply and a long digit
        // string cannot wrap the 64 bits.
        if (v > 0xFFFFFFFFull) return false;
    }
    // For one byte, 255 passes and 256 leaves 1 after the shift and is refused. Only the width is
    // tested: 30 for TIME_ZONE passes, though its property row ends at 24.
    if (size < 4 && v >> (8 * size)) return false;
    for (int i = 0; i < size; i++) out[i] = uint8_t(v >> (8 * i));
    return true;
}

void ApplyRow(const char* name, const char* value)
{
    const int src = GetCurrentTaskId();
    for (const ParaNameMap& e : ParaNameMapTb) {
        // The match is exact and case-sensitive; a name not in the list leaves no trace line.
        if (strcmp(e.name, name) != 0) continue;
        int rc;
        if (e.kind == PARA_NUMBER) {
            uint8_t bytes[4] = {};
            if (!DecimalFor(value, IoProperty_Size(e.property_id), bytes)) {
                TRACE_TAG("IO", "ParaWrite: %s skipped: not a number for property %d", name, e.property_id);
                continue;
            }
            rc = API_io_server_write_local(src, e.property_id, bytes);
        } else {
            rc = API_io_server_write_local(src, e.property_id, value);
        }
        // the value itself stays out of the trace: one of these is a password
        TRACE_TAG("IO", "ParaWrite: %s -> property %d: %d", name, e.property_id, rc);
    }
}

}  // namespace

int CheckParaSdWriteTable(void)
{
    int fd = open(UnitPath(PARA_SD_WRITE_TABLE).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

int IoParaWriteBySd(void)
{
    one_zaf_table* t = load_zaf_table_file(PARA_SD_WRITE_TABLE);
    if (!t) {
        TRACE_E("ParaWrite: %s does not load", PARA_SD_WRITE_TABLE);
        return -1;
    }
    for (int i = 0; i < t->record_cnt; i++) {
        char name[PARA_FIELD_MAX + 1], value[PARA_FIELD_MAX + 1];
        // The lengths are passed by pointer, so they are set afresh for each row; the buffers hold
        // one byte more.
        int nlen = PARA_FIELD_MAX, vlen = PARA_FIELD_MAX;
        if (get_one_table_record_string(t, i, "NAME", name, &nlen) != 0) continue;
        if (get_one_table_record_string(t, i, "VALUE", value, &vlen) != 0) continue;
        ApplyRow(name, value);
    }
    free_zaf_table_file_buffer(t);
    return 0;
}
