// Memo file names as listed from a card: any name of any length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "app/memo/memo_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string name(reinterpret_cast<const char*>(data), size);
    struct tm t {};
    char ext[4] = {};
    if (memo_name_parse(name.c_str(), &t, ext) != 0) return 0;
    // an accepted name is of the fixed form, so its extension stands at position 14
    if (strlen(name.c_str()) != size_t(MEMO_NAME_LEN) || strcmp(ext, name.c_str() + 14) != 0) abort();
    if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
        t.tm_sec > 59)
        abort();
    return 0;
}
