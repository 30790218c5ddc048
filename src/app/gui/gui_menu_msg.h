// The menu message: the request other threads post into the menu task's queue. Target,
// sender, command and flag bytes, twelve 32-bit parameter words (w1 to w12, little-endian)
// and up to 250 text bytes.
#pragma once

#include <cstdint>

constexpr int MENU_MSG_WORDS = 12;
constexpr int MENU_MSG_HEAD_BYTES = 4 + 4 * MENU_MSG_WORDS;  // 52
constexpr int MENU_MSG_TEXT_MAX = 250;
constexpr int MENU_MSG_MAX_BYTES = MENU_MSG_HEAD_BYTES + MENU_MSG_TEXT_MAX;  // 302
constexpr uint8_t MENU_MSG_TARGET = 11;

struct MenuMsg {
    uint8_t target = MENU_MSG_TARGET;
    uint8_t sender = 0;
    uint8_t command = 0;
    uint8_t flag = 0;
    int32_t w[MENU_MSG_WORDS] = {};  // w[0] is w1
    int text_len = 0;
    uint8_t text[MENU_MSG_TEXT_MAX] = {};
};

// bytes written (52 + text length), or -1 for a text length outside 0..250 or too small a buffer
int MenuMsg_Pack(const MenuMsg& m, uint8_t* out, int cap);
// 0, or -1 for fewer than 52 or more than 302 bytes
int MenuMsg_Unpack(const uint8_t* in, int len, MenuMsg* m);
