#include "app/task_io_server/io_property.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t U8 = 0xFF, U16 = 0xFFFF, U24 = 0xFFFFFF, U32 = 0xFFFFFFFFu;

#define IO_NUM(id_, name_, knx_, size_, level_, min_, max_)                                                   \
    {.id = id_, .name = name_, .knx_type = knx_, .kind = IoKind::Number, .address = IO_BUS_ADDRESS_BASE + id_, \
             .level = level_, .dpt = size_, .init_type = 2, .min = min_, .max = max_}
#define IO_TXT(id_, name_, knx_, size_, level_)                                                               \
    {.id = id_, .name = name_, .knx_type = knx_, .kind = IoKind::Text, .address = IO_BUS_ADDRESS_BASE + id_,   \
             .level = level_, .dpt = size_, .init_type = 2, .min = 0, .max = 0}

// EEPROM_ADDR with the ranges of the descriptor arrays, by property id. The image levels
// 54..56 take 0..10: the image code steps 0..9 and the factory value is 10.
constexpr INFO EEPROM_ADDR[IO_PROPERTY_COUNT] = {
    IO_NUM(0, "ID_0_DeviceAddr", "KNX_006_B2_USHORT", 2, 4, 0, U16),
    IO_TXT(1, "ID_1_DeviceName", "KNX_018_B14_STR14", 15, 0),
    IO_TXT(2, "ID_2_DeviceModel", "KNX_018_B14_STR14", 15, 0),
    IO_TXT(3, "ID_3_Description", "KNX_018_B14_STR14", 15, 0),
    IO_TXT(4, "ID_4_FWRevision", "KNX_018_B14_STR14", 15, 0),
    IO_NUM(5, "ID_5_SWRevision", "KNX_009_B2_VERSION", 2, 0, 0, U16),
    IO_NUM(6, "ID_6_ProtocolVersion", "KNX_009_B2_VERSION", 2, 0, 0, U16),
    IO_NUM(7, "ID_7_SerialNumber", "KNX_015_B4_ACCESS", 4, 1, 0, U32),
    IO_NUM(8, "ID_8_MFgDate", "KNX_011_B3_DATE", 3, 1, 0, U24),
    IO_NUM(9, "ID_9_ControlCode", "KNX_006_B2_USHORT", 2, 1, 0, U16),
    IO_TXT(10, "ID_10_DeviceTypeID", "KNX_018_B14_STR14", 15, 0),
    IO_TXT(11, "ID_11_DisplayName", "KNX_018_B14_STR14", 15, 2),
    IO_TXT(12, "ID_12_DisplayMode", "KNX_018_B14_STR14", 15, 2),
    IO_TXT(13, "ID_13_Installation", "KNX_018_B14_STR14", 15, 3),
    IO_TXT(14, "ID_14_Location", "KNX_018_B14_STR14", 15, 3),
    IO_NUM(15, "ID_15_UpdateDate", "KNX_011_B3_DATE", 3, 3, 0, U24),
    IO_NUM(16, "ID_16_AccessPassword", "KNX_012_B4_UINT", 4, 3, 0, U32),
    IO_NUM(17, "ID_17_EventUpload", "KNX_001_B1_BIT0", 1, 3, 0, 1),
    IO_NUM(18, "ID_18_WaitVoltage", "KNX_006_B2_USHORT", 2, 0, 0, U16),
    IO_NUM(19, "ID_19_WorkVoltage", "KNX_006_B2_USHORT", 2, 0, 0, U16),
    IO_TXT(20, "ID_20_IPAddress", "KNX_020_B19_STR19", 16, 0),
    IO_TXT(21, "ID_21_MACAddress", "KNX_020_B19_STR19", 18, 0),
    IO_TXT(22, "ID_22_GWAddress", "KNX_020_B19_STR19", 16, 0),
    IO_TXT(23, "ID_23_Mask", "KNX_020_B19_STR19", 16, 0),
    IO_NUM(24, "ID_24_SCENE0_TUNE", "KNX_004_B1_UCHAR", 1, 0, 1, 20),
    IO_NUM(25, "ID_25_SCENE1_TUNE", "KNX_004_B1_UCHAR", 1, 0, 1, 20),
    IO_NUM(26, "ID_26_SCENE2_TUNE", "KNX_004_B1_UCHAR", 1, 0, 1, 20),
    IO_NUM(27, "ID_27_SCENE3_TUNE", "KNX_004_B1_UCHAR", 1, 0, 1, 20),
    IO_NUM(28, "ID_28_DS2_TUNE", "KNX_004_B1_UCHAR", 1, 0, 1, 20),
    IO_NUM(29, "ID_29_DS3_TUNE", "KNX_004_B1_UCHAR", 1, 0, 1, 20),
    IO_NUM(30, "ID_30_DS4_TUNE", "KNX_004_B1_UCHAR", 1, 0, 1, 20),
    IO_NUM(31, "ID_31_DAY_CALL_VOLUME", "KNX_004_B1_UCHAR", 1, 0, 0, 9),
    IO_NUM(32, "ID_32_NIGHT_CALL_VOLUME", "KNX_004_B1_UCHAR", 1, 0, 0, 9),
    IO_NUM(33, "ID_33_SCENE0_EXTEND", "KNX_004_B1_UCHAR", 1, 0, 0, 1),
    IO_NUM(34, "ID_34_SCENE0_COUNT_LIMIT", "KNX_004_B1_UCHAR", 1, 0, 1, U8),
    IO_NUM(35, "ID_35_SCENE0_TIME_LIMIT", "KNX_004_B1_UCHAR", 1, 0, 3, U8),
    IO_NUM(36, "ID_36_SCENE0_CONTROL_PRIORITY", "KNX_004_B1_UCHAR", 1, 0, 0, 1),
    IO_NUM(37, "ID_37_SCENE1_COUNT_LIMIT", "KNX_004_B1_UCHAR", 1, 0, 1, U8),
    IO_NUM(38, "ID_38_SCENE1_TIME_LIMIT", "KNX_004_B1_UCHAR", 1, 0, 3, U8),
    IO_NUM(39, "ID_39_SCENE1_CONTROL_PRIORITY", "KNX_004_B1_UCHAR", 1, 0, 0, 1),
    IO_NUM(40, "ID_40_SCENE2_COUNT_LIMIT", "KNX_004_B1_UCHAR", 1, 0, 1, U8),
    IO_NUM(41, "ID_41_SCENE2_TIME_LIMIT", "KNX_004_B1_UCHAR", 1, 0, 3, U8),
    IO_NUM(42, "ID_42_SCENE2_CONTROL_PRIORITY", "KNX_004_B1_UCHAR", 1, 0, 0, 1),
    IO_NUM(43, "ID_43_RING_CRESCENDO", "KNX_004_B1_UCHAR", 1, 0, 0, 1),
    IO_NUM(44, "ID_44_SCENE3_VOLUME", "KNX_004_B1_UCHAR", 1, 0, 0, 9),
    IO_NUM(45, "ID_45_SCENE4_VOLUME", "KNX_004_B1_UCHAR", 1, 0, 0, 9),
    IO_NUM(46, "ID_46_SCENE5_VOLUME", "KNX_004_B1_UCHAR", 1, 0, 0, 9),
    IO_NUM(47, "ID_47_SCENE6_VOLUME", "KNX_004_B1_UCHAR", 1, 0, 0, 9),
    IO_NUM(48, "ID_48_RTC_SYNC_DISABLE", "KNX_004_B1_UCHAR", 1, 0, 0, 1),
    IO_NUM(49, "ID_49_MONITOR_TIME_LIMIT", "KNX_006_B2_USHORT", 2, 0, 6, 600),
    IO_NUM(50, "ID_50_TIME_FORMAT", "KNX_004_B1_UCHAR", 1, 0, 0, 1),
    IO_NUM(51, "ID_51_DATE_FORMAT", "KNX_004_B1_UCHAR", 1, 0, 0, 1),
    IO_NUM(52, "ID_52_DAY_NIGHIT_DELIMIT", "KNX_006_B2_USHORT", 2, 0, 0, U16),
    {.id = 53, .name = "ID_53", .knx_type = "KnxVar_S", .kind = IoKind::Var, .address = IO_BUS_ADDRESS_BASE + 53,
            .level = 0, .dpt = 255, .init_type = 2, .min = 0, .max = 0},
    IO_NUM(54, "ID_54", "number", 1, 0, 0, 10),
    IO_NUM(55, "ID_55", "number", 1, 0, 0, 10),
    IO_NUM(56, "ID_56", "number", 1, 0, 0, 10),
    IO_NUM(57, "ID_57_TIME_ZONE", "number", 1, 0, 0, 24),
    IO_NUM(58, "ID_58_DHCP_ENABLE", "number", 1, 0, 0, 1),
    IO_NUM(59, "ID_59_IPCDHCP_ENABLE", "number", 1, 0, 0, 1),
    IO_NUM(60, "ID_60_TIME_NTP_ENABLE", "number", 1, 0, 0, 1),
    IO_TXT(61, "ID_61_IPC_LOGIN_NAME", "text", 20, 0),
    IO_TXT(62, "ID_62_IPC_LOGIN_PWD", "text", 20, 0),
    IO_NUM(63, "ID_63_IPC_MONITOR_CHANNEL", "number", 1, 0, 0, 10),
    IO_NUM(64, "ID_64_DATE_FORMAT", "number", 1, 0, 0, 2),
};

#undef IO_NUM
#undef IO_TXT

// a row out of place would give a property another's range
constexpr bool RowsInIdOrder()
{
    for (int i = 0; i < IO_PROPERTY_COUNT; i++)
        if (EEPROM_ADDR[i].id != i || EEPROM_ADDR[i].address != IO_BUS_ADDRESS_BASE + uint32_t(i)) return false;
    return true;
}
static_assert(RowsInIdOrder(), "property rows must stand in id order");

}  // namespace

const INFO* IoProperty_Info(int property_id)
{
    if (property_id < 0 || property_id >= IO_PROPERTY_COUNT) return nullptr;
    return &EEPROM_ADDR[property_id];
}

int IoProperty_Size(int property_id)
{
    const INFO* d = IoProperty_Info(property_id);
    if (!d) return 0;
    return d->kind == IoKind::Var ? KNX_VAR_LEN : d->dpt;
}

int IoProperty_ParseNumber(const char* text, uint32_t* value)
{
    if (!text) return -1;
    const char* hex = strstr(text, "0x");
    const char* p = hex ? hex + 2 : text;
    while (!hex && (*p == ' ' || *p == '\t')) p++;
    const int base = hex ? 16 : 10;
    // strtoul would take a sign or blanks: only digits of the base may start the number
    if (!(base == 16 ? isxdigit(uint8_t(*p)) : isdigit(uint8_t(*p)))) return -1;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(p, &end, base);
    if (errno != 0 || v > 0xFFFFFFFFull) return -1;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') end++;
    if (*end != '\0') return -1;
    *value = uint32_t(v);
    return 0;
}
