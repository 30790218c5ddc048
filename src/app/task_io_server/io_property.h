// The unit's 65 typed properties: their descriptors (bus address, size, range), the property
// table io_data_table.csv with its factory file and backup, the local read and write of one
// property, the load check, the 5 s save and the factory restore. Runs on task 101 except
// for direct reads, which take the same module lock.
#pragma once

#include <cstdint>

#include "app/task_io_server/io_server_msg.h"

constexpr int IO_PROPERTY_COUNT = 65;
constexpr int IO_PROPERTY_VAR = 53;           // the variable value (KnxVar_S)
constexpr uint32_t IO_BUS_ADDRESS_BASE = 0x808001;  // bus address of property 0

// unit paths of the property files
constexpr const char* IO_DATA_TABLE = "/mnt/nand1-2/io_data_table.csv";
constexpr const char* IO_DATA_DEFAULT_TABLE = "/mnt/nand1-2/io_data_default_table.csv";
constexpr const char* IO_DATA_BAK_TABLE = "/mnt/nand1-2/io_data_bak_table.csv";

enum class IoKind : uint8_t { Number, Text, Var };

// One property descriptor (INFO with the range of its constant array). No default lives
// here: factory values come only from the factory file.
struct INFO {
    int id;
    const char* name;      // ID_0_DeviceAddr ...
    const char* knx_type;  // the KNX-style type name
    IoKind kind;
    uint32_t address;      // 0x808001 + id
    uint8_t level;         // access level 0..4 (not acted on)
    uint8_t dpt;           // 1..4 number bytes, 15..20 text capacity, 255 variable
    uint8_t init_type;     // 2 for every property (not acted on)
    uint32_t min;          // numbers only
    uint32_t max;
};

// the descriptor of a property id, or null for an id above 64
const INFO* IoProperty_Info(int property_id);
// the number of properties the program serves (65 in station, ids 0-53 in tarvisk); larger
// ids have no row and are answered with result 3
int IoProperty_Count(void);
// the number of bytes a number or text takes (dpt), 28 for the variable value; 0 for no id
int IoProperty_Size(int property_id);

// Parses a stored number: hexadecimal after "0x", otherwise decimal; only blanks may follow.
// 0 parsed, -1 not a number or above 32 bits.
int IoProperty_ParseNumber(const char* text, uint32_t* value);

// ---- the property table (task 101) ----

// pTable NULL, mustSaveFlag 0, the save timer created (stopped)
void IoServerStateInit(void);
// 0 loaded and tested; 1 no working, backup or factory table could be loaded; 2 the working
// table loaded but the factory file did not (values untested)
int load_io_data_table(void);
// msg_dat.result: 0 read; 1 no row; 2 stored number outside its range; 3 id above 64
int InnerRead(IoRemote_S* msg);
// msg_dat.result: 0 written; 2 no row; 3 id above 64, number outside its range, or a text
// that a table file cannot hold (comma, CR, LF, NUL). value_bytes: value bytes that came.
int InnerWrite(IoRemote_S* msg, int value_bytes = IO_VALUE_MAX);
// property 53; write != 0 writes. msg_dat.result: 0, 2 no row, 3 data a table file cannot hold
int InnerReadWriteVar(IoRemote_S* msg, int write, int value_bytes = IO_VALUE_MAX);
// 0 saved or nothing to save; 1 keeping the old file as the backup failed; 2 writing failed
int SaveIoDataTable(void);
// restores the factory values; msg_dat.result 0, or 1 when the working file could not be
// moved aside or the factory values could not be loaded
int FactoryDefaultProcess(IoRemote_S* msg);
// save timer (timer thread): posts the save message while a save is due, else stops
void SaveIoDataTimerCallback(void);

// 1 while the table in memory differs from the file
int IoProperty_MustSave(void);
// frees the table and forgets the timer registration (tests: after OS_TimerResetForTest)
void IoProperty_ResetForTest(void);
