// What an ordering station sends (the 0x9002 and 0x9004 payloads) and the resource-0 marker
// read at start: any bytes. The first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/fw_update/fw_update.h"
#include "app/utility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t* b = data + 1;
    const int len = size - 1 > 4096 ? 4096 : int(size - 1);
    switch (data[0] % 3) {
    case 0: {
        fw_download_start_request r;
        memset(&r, 0xAA, sizeof r);
        const int rc = FwDownloadReq_Unpack(b, len, &r);
        if (rc == 0 && (len < FW_DOWNLOAD_REQ_LEN || !memchr(r.filename, 0, sizeof r.filename))) abort();
        if (rc == 0) IsSafeNameComponent(r.filename);
        if (rc != 0 && r.file_type != int32_t(0xAAAAAAAA)) abort();  // nothing read from a refused payload
        break;
    }
    case 1: {
        fw_download_verify_request r{};
        if ((FwVerifyReq_Unpack(b, len, &r) == 0) != (len >= FW_VERIFY_REQ_LEN)) abort();
        break;
    }
    default: {
        FwNewRsMarker m;
        memset(&m, 0xAA, sizeof m);
        const int rc = FwUpdate_ParseNewRsMarker(reinterpret_cast<const char*>(b), size_t(len), &m);
        if (rc < 0 || !memchr(m.address, 0, sizeof m.address) || !memchr(m.fw_ver, 0, sizeof m.fw_ver) ||
            !memchr(m.md5, 0, sizeof m.md5))
            abort();
        if (rc == 1 && strlen(m.md5) != 32) abort();
        break;
    }
    }
    return 0;
}
