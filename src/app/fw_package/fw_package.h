// Firmware packages: the upgrade.ini reader, the file placement rules and the three
// installers (network, SD card, resource 0). A package is a ".zip" or a gzip tar with one top
// folder holding upgrade.ini and firmware/. Archives are listed before they are unpacked and
// every file operation runs in process; only tar, unzip and the board's tools are started.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

constexpr const char* FW_TFTP_DIR = "/mnt/nand1-2/tftp";
constexpr const char* FW_HAVE_UPDATED_FILE = "/mnt/nand1-2/tftp/HaveUpdated";
constexpr const char* FW_HAVE_UPDATED_NEWRS_FILE = "/mnt/nand1-2/HaveUpdatedNewRs";
constexpr const char* FW_SD_TEMP_DIR = "/mnt/sdcard/fwtemp";
constexpr const char* FW_NEWRS_TEMP_DIR = "/mnt/nand1-2/fwtemp";
constexpr const char* FW_NANDWRITER_INI = "/mnt/nand1-2/bsp_update_tool/NANDWRITER.ini";
constexpr const char* FW_BSP_UPDATE_SCRIPT = "/mnt/nand1-2/bsp_update_tool/update.sh";
constexpr const char* FW_NAND_LOADER = "N32926_NANDLoader_240MHz_Fast_Logo.bin";
constexpr int UPGRADE_INI_LINE_MAX = 99;

enum UpgradeIniKey_Type {
    UpgradeIniKey_None = 0,
    UpgradeIniKey_DeviceType = 1,
    UpgradeIniKey_FwVer = 2,
    UpgradeIniKey_FwParser = 3,
    UpgradeIniKey_FwReset = 4,
    UpgradeIniKey_Stm32 = 5,
    UpgradeIniKey_End = 6,
};

struct N329fw_Stru {
    char fwname[40];       // file inside firmware/, or DELETE
    char update_path[80];  // destination on the unit
};

struct UpgradeIni_Parser_Stru {
    char device_type[20];
    char fw_ver[20];
    int n329fw_cnt;
    N329fw_Stru* n329fw_Items;  // heap array of n329fw_cnt items
    int reset_enble;
    int have_stm32fw;
    char stm32fwname[40];
    int stm32fw_update_enble;
};

// the section a line is a header of, UpgradeIniKey_None when it is no header
UpgradeIniKey_Type UpgradeIni_KeyOfLine(const char* line);
// 0 parsed, -1 the file (a unit path) cannot be opened or an item cannot be stored; the
// parser is cleared first
int UpgradeIni_Parser(UpgradeIni_Parser_Stru* parser, const char* path);
// the same over a text in memory (the fuzz target's entry)
int UpgradeIni_ParseText(UpgradeIni_Parser_Stru* parser, const char* text, size_t length);
void UpgradeIni_Free(UpgradeIni_Parser_Stru* parser);

// true when the item may be placed: fwname one safe name component (DELETE is one) and
// update_path an absolute unit path without "." or ".." components
bool UpgradeIni_ItemIsSafe(const N329fw_Stru& item);

// 0 or -1: places source at destination (unit paths) by the placement rules
int FwUpadte_FileCopy(const char* source, const char* destination);
// 0 or -1: the NAND image through the board's update tool, or moved on a FAT system
int BspUpdate_Process(const char* loader, const char* source, const char* destination);

// 1 installed (keeps running), 0 reboot started or co-processor updated, -1 failed
int start_updatefile_and_reboot(uint32_t server_ip, const char* package);
int start_updatefile_and_reboot_forsdcard(const char* package);
int start_updatefile_and_reboot_fornewrs(const char* package);

// in-process file helpers shared with the update commands (unit paths)
// copies as cp does: into the existing destination (same file and mode), created when missing
bool FwFile_Copy(const std::string& source, const std::string& destination);
// rename, or copy and delete across file systems
bool FwFile_Move(const std::string& source, const std::string& destination);
bool FwFile_Remove(const std::string& path);
void FwFile_RemoveTree(const std::string& path);
// writes all bytes to a new file of that mode, flushed
bool FwFile_Write(const std::string& path, const void* data, size_t length, unsigned mode = 0644);
// flushes the file systems before a reboot or a report
void FwFile_Flush();

// 0 when every entry of the archive (host path) unpacks inside its folder: no absolute name,
// no ".." component, no link that points outside; -1 otherwise or when it cannot be listed
int FwPackage_CheckListing(const std::string& host_package, bool zip);
// the same over the listing itself: names one an item (tar -t, unzip -Z1), the rows of the long
// listing (tar -tv, unzip -Z without its head and tail lines), and a zip link's target read by
// read_link (false: it cannot be read); package names the archive in traces
int FwPackage_CheckEntries(const std::string& package, const std::vector<std::string>& names,
                           const std::vector<std::string>& rows, bool zip,
                           const std::function<bool(const std::string& name, std::string* target)>& read_link);
// the pause between steps, real unless a test shortens it (ms; <0 restores)
void FwPackage_SetPauseScaleForTest(int divisor);
void FwPackage_Pause(int ms);
