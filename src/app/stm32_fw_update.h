// Co-processor firmware update over the serial link: the image goes to the co-processor's
// main object in 128-byte sections, each acknowledged, then its length and sum, then the
// order to start the new application. Runs on the installing task's thread and waits for the
// answers on that task's reply queue.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr uint8_t STM32_MAIN_OBJ_ID = 10;  // the co-processor's main object
constexpr uint8_t UPDATE_MSG_TYPE = 108;

enum UpdateMsg_SubType : uint8_t {
    UpdateMsg_RebootToBoot = 0,
    UpdateMsg_WriteOneSection = 1,
    UpdateMsg_Checksum = 2,
    UpdateMsg_RebootToApp = 3,
};

constexpr int UPDATE_SECTION_BYTES = 128;
constexpr int UPDATE_MSG_LEN = 136;     // a section message, whatever its data_len
constexpr int UPDATE_CHK_MSG_LEN = 12;
constexpr int UPDATE_RSP_MSG_LEN = 5;   // without the link's sum byte
constexpr int UPDATE_ANSWER_WAIT_MS = 2000;
constexpr int UPDATE_SECTION_SENDS = 11;  // the first send and 10 resends
constexpr int UPDATE_BOOT_PAUSE_MS = 200;
constexpr int UPDATE_STALE_DRAIN_MAX = 1000;
constexpr long UPDATE_MAX_SECTIONS = 65536;  // section_num is 16 bits

struct UpdateMsg_Stru {
    uint8_t obj_id;
    uint8_t source_obj_id;
    uint8_t msg_type;
    uint8_t sub_msg_type;
    uint16_t section_num;
    uint16_t data_len;  // 4..128; the last section's is padded to a multiple of 4
    uint8_t data_buff[UPDATE_SECTION_BYTES];
};

struct UpdateChkMsg_Stru {
    uint8_t obj_id;
    uint8_t source_obj_id;
    uint8_t msg_type;
    uint8_t sub_msg_type;
    uint32_t data_len;   // image length with its padding
    uint32_t check_sum;  // sum of the padded image's little-endian words
};

struct UpdateRspMsg_Stru {
    uint8_t obj_id;
    uint8_t source_obj_id;
    uint8_t msg_type;
    uint8_t sub_msg_type;
    uint8_t result;  // 0 accepted
};

// the 136-byte section message (bytes past data_len are zero), or -1 when out_size is too
// small or data_len is 0 or above 128
int UpdateMsg_Pack(const UpdateMsg_Stru& m, uint8_t* out, int out_size);
// the 12-byte checksum message, or -1 when out_size is too small
int UpdateChkMsg_Pack(const UpdateChkMsg_Stru& m, uint8_t* out, int out_size);
// 0 unpacked, -1 when fewer than 5 bytes (len counts the message without the link's sum byte)
int UpdateRspMsg_Unpack(const uint8_t* b, int len, UpdateRspMsg_Stru* r);

// the image file name inside a package folder (both unit paths) opened for binary reading, or
// null when name is not one safe file name component or the file cannot be opened
FILE* Stm32FwImage_Open(const char* folder, const char* name);

// 0 when the co-processor accepted every section and the checksum, -1 otherwise (also when
// not called on a task's thread, for a null or unreadable file, or an image of more than
// 65536 sections). The caller keeps and closes the file. One update runs at a time: a second
// caller waits until the first has finished. A refused section is sent again up to 10 times,
// except in a variant with stm32_single_send (one send, one start order, the lengths traced).
int Stm32FwUpdate(FILE* image);

// the pause after each order to reboot, UPDATE_BOOT_PAUSE_MS unless a test shortens it
void Stm32FwUpdate_SetBootPauseForTest(int ms);
