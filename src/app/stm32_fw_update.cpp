#include "app/stm32_fw_update.h"

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "app/byte_order.h"
#include "app/task_reply.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/utility.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "board/unit_path.h"

namespace {

struct Stm32FwUpdate_Run {
    // the co-processor has one boot loader: two interleaved images would corrupt each other
    std::mutex busy;
    std::atomic<int> boot_pause_ms{UPDATE_BOOT_PAUSE_MS};
};
Stm32FwUpdate_Run stm32_fw_update_run;

// the unit steps its wall clock: pause on the monotonic one
void PauseMs(int ms)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += long(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

uint32_t AddWords(uint32_t sum, const uint8_t* b, int len)
{
    for (int i = 0; i + 4 <= len; i += 4) sum += GetLe32(b + i);
    return sum;
}

// drops replies left from earlier exchanges, at most a bounded number; an empty ring is known
// without the 1 ms wait of a pop, which every section would pay
void DrainStale(p_Loop_vdp_common_buffer q)
{
    uint8_t* msg = nullptr;
    for (int i = 0; i < UPDATE_STALE_DRAIN_MAX && q->embosQ.MsgCnt > 0 && pop_vdp_common_queue(q, &msg, 1) > 0; i++)
        purge_vdp_common_queue(q);
}

// an answer to the step just sent: the same sub-type, long enough to carry its result
bool AnswersStep(const uint8_t* reply, int len, const void* ctx)
{
    const uint8_t step = *static_cast<const uint8_t*>(ctx);
    UpdateRspMsg_Stru r;
    if (UpdateRspMsg_Unpack(reply, len - 1, &r) != 0) {  // the link appends its sum byte
        TRACE_E("co-processor update answer too short: %d bytes, dropped", len - 1);
        return false;
    }
    return r.sub_msg_type == step;
}

// 1 accepted (result 0), 0 refused, no answer in time, or nothing that answers the step
int SendAndWait(p_Loop_vdp_common_buffer reply_q, const uint8_t* msg, int len, uint8_t step,
                std::vector<uint8_t>& buf)
{
    DrainStale(reply_q);
    vdp_uart_send_data(msg, len);  // a full send queue just costs this attempt its answer
    int got = 0;
    if (WaitForBusinessACK_Match(reply_q, UPDATE_MSG_TYPE, AnswersStep, &step, buf.data(), int(buf.size()), &got,
                                 UPDATE_ANSWER_WAIT_MS) != 1)
        return 0;
    UpdateRspMsg_Stru r;
    if (UpdateRspMsg_Unpack(buf.data(), got - 1, &r) != 0) return 0;
    return r.result == 0 ? 1 : 0;
}

void SendStep(uint8_t own_id, uint8_t step)
{
    const uint8_t msg[4] = {STM32_MAIN_OBJ_ID, own_id, UPDATE_MSG_TYPE, step};
    vdp_uart_send_data(msg, 4);
}

}  // namespace

int UpdateMsg_Pack(const UpdateMsg_Stru& m, uint8_t* out, int out_size)
{
    if (!out || out_size < UPDATE_MSG_LEN) return -1;
    if (m.data_len == 0 || m.data_len > UPDATE_SECTION_BYTES) return -1;
    out[0] = m.obj_id;
    out[1] = m.source_obj_id;
    out[2] = m.msg_type;
    out[3] = m.sub_msg_type;
    PutLe16(out + 4, m.section_num);
    PutLe16(out + 6, m.data_len);
    memset(out + 8, 0, UPDATE_SECTION_BYTES);
    memcpy(out + 8, m.data_buff, m.data_len);
    return UPDATE_MSG_LEN;
}

int UpdateChkMsg_Pack(const UpdateChkMsg_Stru& m, uint8_t* out, int out_size)
{
    if (!out || out_size < UPDATE_CHK_MSG_LEN) return -1;
    out[0] = m.obj_id;
    out[1] = m.source_obj_id;
    out[2] = m.msg_type;
    out[3] = m.sub_msg_type;
    PutLe32(out + 4, m.data_len);
    PutLe32(out + 8, m.check_sum);
    return UPDATE_CHK_MSG_LEN;
}

int UpdateRspMsg_Unpack(const uint8_t* b, int len, UpdateRspMsg_Stru* r)
{
    if (!b || !r || len < UPDATE_RSP_MSG_LEN) return -1;
    r->obj_id = b[0];
    r->source_obj_id = b[1];
    r->msg_type = b[2];
    r->sub_msg_type = b[3];
    r->result = b[4];
    return 0;
}

FILE* Stm32FwImage_Open(const char* folder, const char* name)
{
    if (!folder || !IsSafeNameComponent(name)) return nullptr;
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return fopen(UnitPath(path).c_str(), "rb");
}

int Stm32FwUpdate(FILE* image)
{
    vdp_task_t* task = GetCurrentTask();
    if (!image || !task || !task->p_syc_buf || !task->p_syc_buf->pQBuf) return -1;
    const uint8_t own_id = uint8_t(task->task_id);
    p_Loop_vdp_common_buffer reply_q = task->p_syc_buf;

    // the length is taken before the co-processor is told to boot, so an image that cannot be
    // sent never leaves it in its boot loader
    if (fseeko(image, 0, SEEK_END) != 0) return -1;
    const off_t file_len = ftello(image);
    if (file_len < 0 || fseeko(image, 0, SEEK_SET) != 0) return -1;
    if ((file_len + UPDATE_SECTION_BYTES - 1) / UPDATE_SECTION_BYTES > UPDATE_MAX_SECTIONS) return -1;
    // the test program sends each section once and traces the two lengths
    const bool single = Variant().stm32_single_send;
    const int sends = single ? 1 : UPDATE_SECTION_SENDS;
    if (single) trace_line("B", "utility", __LINE__, "pfwlen = %d\n", int(file_len));

    std::lock_guard<std::mutex> one_at_a_time(stm32_fw_update_run.busy);
    std::vector<uint8_t> reply(size_t(reply_q->QSize > 16 ? reply_q->QSize : 16));

    SendStep(own_id, UpdateMsg_RebootToBoot);
    PauseMs(stm32_fw_update_run.boot_pause_ms.load());

    UpdateMsg_Stru sec;
    memset(&sec, 0, sizeof sec);
    sec.obj_id = STM32_MAIN_OBJ_ID;
    sec.source_obj_id = own_id;
    sec.msg_type = UPDATE_MSG_TYPE;
    sec.sub_msg_type = UpdateMsg_WriteOneSection;
    uint32_t sum = 0;
    uint32_t sent_len = 0;  // with the padding
    off_t done = 0;
    uint8_t wire[UPDATE_MSG_LEN];
    while (done < file_len) {
        const int want = file_len - done < UPDATE_SECTION_BYTES ? int(file_len - done) : UPDATE_SECTION_BYTES;
        const size_t n = fread(sec.data_buff, 1, size_t(want), image);
        if (n == 0 || int(n) < want) return -1;
        int block = int(n);
        while (block % 4 != 0) sec.data_buff[block++] = 0xFF;
        sum = AddWords(sum, sec.data_buff, block);
        sec.data_len = uint16_t(block);
        if (UpdateMsg_Pack(sec, wire, sizeof wire) != UPDATE_MSG_LEN) return -1;
        bool accepted = false;
        for (int send = 0; send < sends && !accepted; send++)
            accepted = SendAndWait(reply_q, wire, UPDATE_MSG_LEN, UpdateMsg_WriteOneSection, reply) == 1;
        if (!accepted) return -1;
        sec.section_num++;
        done += off_t(n);
        sent_len += uint32_t(block);
    }

    const UpdateChkMsg_Stru chk = {.obj_id = STM32_MAIN_OBJ_ID,
                                   .source_obj_id = own_id,
                                   .msg_type = UPDATE_MSG_TYPE,
                                   .sub_msg_type = UpdateMsg_Checksum,
                                   .data_len = sent_len,
                                   .check_sum = sum};
    uint8_t chk_wire[UPDATE_CHK_MSG_LEN];
    UpdateChkMsg_Pack(chk, chk_wire, sizeof chk_wire);
    if (single) trace_line("B", "utility", __LINE__, "checklen = %d,checksum = %08x \n", int(sent_len), unsigned(sum));
    if (SendAndWait(reply_q, chk_wire, UPDATE_CHK_MSG_LEN, UpdateMsg_Checksum, reply) != 1) return -1;

    SendStep(own_id, UpdateMsg_RebootToApp);
    PauseMs(stm32_fw_update_run.boot_pause_ms.load());
    if (!single) SendStep(own_id, UpdateMsg_RebootToApp);
    return 0;
}

void Stm32FwUpdate_SetBootPauseForTest(int ms) { stm32_fw_update_run.boot_pause_ms.store(ms); }
