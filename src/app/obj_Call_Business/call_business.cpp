/*
 * Converts call messages between CALLER_STRUCT and their little-endian wire bytes, builds and
 * sends the two answers, and runs the behaviour that belongs to a call type. Bytes from a task's
 * queue become a struct through CallMsg_UnpackTaskMessage; that struct is what CallBack_Run passes
 * on and what an answer takes its head from. The functions keep no state between calls, and the
 * public packing ones check the room before they write a byte.
 */
#include "app/obj_Call_Business/call_business.h"

#include <cstdio>
#include <cstring>

#include "app/byte_order.h"
#include "app/vdp_uart.h"

namespace {

// bytes 0-3 of an answer: [request's source, request's target, type, sub type]
void PutAnswerHead(const CALLER_STRUCT& req, uint8_t type, uint8_t sub, uint8_t* out)
{
    // The request's source becomes the answer's target: a request from 111 to 112 is answered with
    // 111, 112 in front.
    out[0] = req.msg_head.msg_source_id;
    out[1] = req.msg_head.msg_target_id;
    out[2] = type;
    out[3] = sub;
}

}  // namespace

int GlobalAddr_Pack(const Global_Addr_Stru& a, uint8_t* out, int room)
{
    if (!out || room < GLOBAL_ADDR_LEN) return -1;
    PutLe16(out, a.gatewayid);
    PutLe32(out + 2, uint32_t(a.ip));
    out[6] = a.rt;
    out[7] = a.code;
    return GLOBAL_ADDR_LEN;
}

int GlobalAddr_Unpack(const uint8_t* b, int len, Global_Addr_Stru* a)
{
    if (!b || !a || len < GLOBAL_ADDR_LEN) return -1;
    a->gatewayid = uint16_t(b[0] | b[1] << 8);
    a->ip = int32_t(GetLe32(b + 2));
    a->rt = b[6];
    a->code = b[7];
    return 0;
}

int CallMsg_Pack(const CALLER_STRUCT& m, uint8_t* out, int room)
{
    if (!out || room < CALLER_STRUCT_LEN) return -1;
    VdpMsgHead_Pack(m.msg_head, out);
    out[4] = m.call_type;
    // The room was checked above, so the inner packs cannot fail. The addresses fill bytes 5-12
    // and 13-20, ext_len 21-24 and the ext bytes 25-44.
    GlobalAddr_Pack(m.s_addr, out + 5, GLOBAL_ADDR_LEN);
    GlobalAddr_Pack(m.t_addr, out + 13, GLOBAL_ADDR_LEN);
    PutLe32(out + 21, uint32_t(m.ext_len));
    memcpy(out + CALL_MSG_EXT_OFFSET, m.ext_buf, CALL_EXT_BUF_LEN);
    return CALLER_STRUCT_LEN;
}

int CallMsg_Unpack(const uint8_t* b, int len, CALLER_STRUCT* m)
{
    if (!b || !m || len < CALL_MSG_FIXED_LEN) return -1;
    memset(m, 0, sizeof *m);
    VdpMsgHead_Unpack(b, len, &m->msg_head);
    m->call_type = b[4];
    GlobalAddr_Unpack(b + 5, GLOBAL_ADDR_LEN, &m->s_addr);
    GlobalAddr_Unpack(b + 13, GLOBAL_ADDR_LEN, &m->t_addr);
    // Never negative, as len is at least 25 here. A 46-byte message with its sum byte gives 21,
    // cut to 20; a 26-byte one gives 1, and an ext_len of 5 in it then becomes 1.
    int came = len - CALL_MSG_EXT_OFFSET;
    if (came > CALL_EXT_BUF_LEN) came = CALL_EXT_BUF_LEN;
    memcpy(m->ext_buf, b + CALL_MSG_EXT_OFFSET, size_t(came));
    int32_t ext_len = int32_t(GetLe32(b + 21));
    if (ext_len < 0) ext_len = 0;
    if (ext_len > came) ext_len = came;
    m->ext_len = ext_len;
    return 0;
}

int CallMsg_UnpackTaskMessage(const uint8_t* b, int len, CALLER_STRUCT* m)
{
    if (!b || len < VDP_MSG_HEAD_LEN) return -1;
    constexpr uint8_t kCallServer = 111;
    // Leaving off the sum byte keeps it from being taken for an ext byte; a 25-byte message from
    // 111 counts as 24 and is refused.
    return CallMsg_Unpack(b, b[1] == kCallServer ? len - 1 : len, m);
}

int CallMsg_PackBusinessRsp(const CALLER_STRUCT& req, uint8_t result, uint8_t* out, int room)
{
    if (!out || room < CALL_BUSINESS_RSP_LEN) return -1;
    // The type keeps its value under the reply bit, so INVITE (1) is answered as 0x81.
    PutAnswerHead(req, uint8_t(req.msg_head.msg_type | VDP_REPLY_BIT), req.msg_head.msg_sub_type, out);
    out[4] = req.call_type;
    GlobalAddr_Pack(req.s_addr, out + 5, GLOBAL_ADDR_LEN);
    GlobalAddr_Pack(req.t_addr, out + 13, GLOBAL_ADDR_LEN);
    PutLe32(out + 21, 1);
    out[25] = result;
    return CALL_BUSINESS_RSP_LEN;
}

int CallMsg_PackStateRsp(const CALLER_STRUCT& req, uint8_t state, uint8_t* out, int room)
{
    if (!out || room < CALL_BUSINESS_RSP_LEN) return -1;
    // Clears bytes 4 to 20, since this answer carries neither call type nor addresses.
    memset(out, 0, CALL_BUSINESS_RSP_LEN);
    PutAnswerHead(req, CALL_STATE_RSP_TYPE, 0, out);
    PutLe32(out + 21, 1);
    out[25] = state;
    return CALL_BUSINESS_RSP_LEN;
}

int API_CallBusiness_Rps(const CALLER_STRUCT* req, uint8_t result)
{
    // A null request returns 1, the same as a dropped send.
    if (!req) return 1;
    uint8_t out[CALL_BUSINESS_RSP_LEN];
    CallMsg_PackBusinessRsp(*req, result, out, sizeof out);
    return vdp_uart_send_data(out, sizeof out);
}

int API_CallBusiness_StateRsp(const CALLER_STRUCT* req, uint8_t state)
{
    if (!req) return 1;
    uint8_t out[CALL_BUSINESS_RSP_LEN];
    CallMsg_PackStateRsp(*req, state, out, sizeof out);
    return vdp_uart_send_data(out, sizeof out);
}

int Get_Caller_ByType_CallbackID(const CallBackRow* table, int numbers, uint8_t call_type)
{
    if (!table) return -1;
    for (int i = 0; i < numbers; i++)
        if (table[i].call_type == call_type) return i;
    return -1;
}

int Get_Caller_ByType_CallbackID_Common(const CallBackRow* table, int numbers, uint8_t call_type)
{
    // The -1 for no match becomes 0, and index 0 becomes position 1.
    return Get_Caller_ByType_CallbackID(table, numbers, call_type) + 1;
}

bool CallBack_Run(const CallBackTable& table, uint8_t call_type, CALLER_STRUCT* msg)
{
    const int i = Get_Caller_ByType_CallbackID(table.rows, table.numbers, call_type);
    if (i < 0 || !table.rows[i].callback) return false;  // an empty slot fails softly
    table.rows[i].callback(msg);
    return true;
}

int CallLog_Format(char* out, size_t size, const char* what, const Global_Addr_Stru& a, const char* result)
{
    if (!out || size == 0) return 0;
    int n = snprintf(out, size, "%s(%03d,%04d)%s", what ? what : "", a.gatewayid, GlobalAddr_LogicAddr(a),
                     result ? result : "");
    if (n < 0) {
        out[0] = 0;
        return 0;
    }
    // snprintf returns the length the full text needs. For a text of 21 characters and size 10
    // that is 21, but only 9 were written, so 9 is returned.
    return n < int(size) ? n : int(size) - 1;
}
