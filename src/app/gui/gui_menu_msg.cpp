/*
 * Turns a menu message into its queue bytes and back. The text length is not stored: Unpack takes
 * it from the total length, so 60 bytes give 60 - 52 = 8 text bytes.
 */
#include "app/gui/gui_menu_msg.h"

#include <cstring>

#include "app/byte_order.h"

int MenuMsg_Pack(const MenuMsg& m, uint8_t* out, int cap)
{
    // Checked before the first write, so a refused message leaves out untouched.
    if (m.text_len < 0 || m.text_len > MENU_MSG_TEXT_MAX || !out || cap < MENU_MSG_HEAD_BYTES + m.text_len) return -1;
    out[0] = m.target;
    out[1] = m.sender;
    out[2] = m.command;
    out[3] = m.flag;
    for (int i = 0; i < MENU_MSG_WORDS; ++i) PutLe32(out + 4 + 4 * i, uint32_t(m.w[i]));
    memcpy(out + MENU_MSG_HEAD_BYTES, m.text, size_t(m.text_len));
    return MENU_MSG_HEAD_BYTES + m.text_len;
}

int MenuMsg_Unpack(const uint8_t* in, int len, MenuMsg* m)
{
    // The upper bound also keeps the text copy within m->text.
    if (!in || len < MENU_MSG_HEAD_BYTES || len > MENU_MSG_MAX_BYTES) return -1;
    m->target = in[0];
    m->sender = in[1];
    m->command = in[2];
    m->flag = in[3];
    for (int i = 0; i < MENU_MSG_WORDS; ++i) m->w[i] = int32_t(GetLe32(in + 4 + 4 * i));
    m->text_len = len - MENU_MSG_HEAD_BYTES;
    memcpy(m->text, in + MENU_MSG_HEAD_BYTES, size_t(m->text_len));
    return 0;
}
