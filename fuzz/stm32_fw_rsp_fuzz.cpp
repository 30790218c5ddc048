// The co-processor's answers to the firmware update steps: any bytes, any length.
#include <cstdint>
#include <cstdlib>

#include "app/stm32_fw_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int len = size > 4096 ? 4096 : int(size);
    UpdateRspMsg_Stru r = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    const int rc = UpdateRspMsg_Unpack(data, len, &r);
    if ((rc == 0) != (len >= UPDATE_RSP_MSG_LEN)) abort();
    if (rc == 0 && (r.obj_id != data[0] || r.source_obj_id != data[1] || r.msg_type != data[2] ||
                    r.sub_msg_type != data[3] || r.result != data[4]))
        abort();
    if (rc != 0 && r.result != 0xAA) abort();  // nothing is read from a short answer
    return 0;
}
