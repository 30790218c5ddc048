// Parameter write from the SD card: an installer's ParaWrite.csv sets a few properties
// (time zone, NTP, camera login and channel, date format) through the parameter server.
#pragma once

constexpr const char* PARA_SD_WRITE_TABLE = "/mnt/sdcard/ParaWrite/ParaWrite.csv";

// 1 when the parameter file can be opened for reading, else 0
int CheckParaSdWriteTable(void);
// 0 (every row applied that names a setting), or -1 when the file does not load
int IoParaWriteBySd(void);
