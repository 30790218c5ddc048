// The rows a received list file makes, on any bytes loaded as an 8-bit and as a UTF-8 table:
// no crash, never more rows than records, and every row keeps its fields' bounds (the input
// code and the names end in NULs inside their fields). The first byte selects the program
// (bit 0: tarvisk, 8-bit names and every indoor-monitor row); the file follows it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/obj_TableDispatch/obj_TableDispatch.h"
#include "app/task_io_server/obj_TableProcess_utf8.h"
#include "app/variant.h"

namespace {

[[noreturn]] void Fail(const char* what)
{
    fprintf(stderr, "table_dispatch_fuzz: %s\n", what);
    abort();
}

void Check(TableDispatch_List list, one_zaf_table* t)
{
    std::vector<TableDispatchMsg_Stru> rows;
    if (TableDispatch_ListRows(list, t, 3, 2, &rows) != 0) {
        if (!rows.empty()) Fail("rows given with a refusal");
        return;
    }
    if (int(rows.size()) > t->record_cnt) Fail("more rows than records");
    for (const TableDispatchMsg_Stru& m : rows) {
        if (m.msg_head.msg_target_id != TABLE_DISPATCH_OBJECT_ID || m.msg_head.msg_type != 3 || m.dispatch_target != 2)
            Fail("head or target not as asked");
        if (m.input[16] || m.input[17]) Fail("input code past 16 characters");
        if (m.name[40] || m.name[41]) Fail("name without its two zero bytes");
        if (list == TableDispatch_ListIm || list == TableDispatch_ListGlMap)
            for (uint8_t b : m.input)
                if (b) Fail("input code in a list without one");
        if (list == TableDispatch_ListGlMap)
            for (uint8_t b : m.name)
                if (b) Fail("name in the guard map");
        if (list != TableDispatch_ListGlMap && m.ip_addr != 0) Fail("ip field in a name list");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    Variant_Select((data[0] & 1) ? ProgramKind::Tarvisk : ProgramKind::Station);
    data++;
    size--;
    const char* bytes = reinterpret_cast<const char*>(data);
    if (one_zaf_table* t = load_zaf_table_bytes(bytes, size)) {
        Check(TableDispatch_ListDs, t);
        Check(TableDispatch_ListIm, t);
        Check(TableDispatch_ListGlMap, t);
        free_zaf_table_file_buffer(t);
    }
    if (one_zaf_table* t = load_zaf_table_bytes_utf8(bytes, size)) {
        Check(TableDispatch_ListDsUtf8, t);
        free_zaf_table_file_buffer_utf8(t);
    }
    return 0;
}
