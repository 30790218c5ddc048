// The version record: the unit's identity as other modules and other units see it (device
// type, software version, node id, serial and network settings as text, IP method).
#pragma once

#include <cstdint>

// Texts as the record holds them; sizes include the terminator.
struct SysVerInfo_Stru {
    char type[10];         // device type, "YQ-JOV"
    char version[60];      // "V1.6.1.211122171604": code version, build date yymmdd, time hhmmss
    uint16_t ip_node_id;
    char sn[13];           // 12 lower-case hex digits
    char ip[16];           // "%03d.%03d.%03d.%03d"
    char mac[18];          // "%02x:%02x:%02x:%02x:%02x:%02x"
    char mask[16];
    char gateway[16];
    uint8_t ip_method;     // property 58: 1 = addresses by DHCP
};

// builds the record from the identity module and eth0; with flag 1 also brings
// properties 2 (device model) and 5 (software revision) in step with the software; a program
// without a version record (tarvisk) builds none
void SysVerInfoInit(int flag);
// applies a new record: node id and serial to the identity file, changed network values
// to the network script and, when any changed, restarts the network. 0, or -1 when the new
// network values cannot be the unit's (Identity_NetValuesFault: traced, none of them written)
int SetSysVerInfo(const SysVerInfo_Stru* info);
// a copy of the whole record in dest; dest. Without a version record: the identity file's
// node id and serial, eth0's address, netmask, gateway and MAC as they are now, IP method 0
SysVerInfo_Stru* GetSysVerInfo(SysVerInfo_Stru* dest);
// the record's node id
uint16_t GetSysVerInfo_IP_NODE_ID(void);
// the record's IP method (1 = DHCP)
uint8_t GetSysVerInfo_IP_Method(void);

// ---- the pieces of the record that come from the build ----
// the device type text of the program in force ("YQ-JOV")
const char* SysVerInfo_DeviceType(void);
// the code version text of the program in force ("V1.6.1")
const char* SysVerInfo_CodeVersion(void);
// the build date and time the library was compiled with ("Nov 22 2021", "17:16:04")
const char* SysVerInfo_BuildDate(void);
const char* SysVerInfo_BuildTime(void);
// "%s.%s%s": code version, date as yymmdd, time as hhmmss, into out (at most size bytes);
// 0, or -1 when the date or time text cannot be read
int SysVerInfo_FormatVersion(const char* code_version, const char* build_date, const char* build_time, char* out,
                             int size);
// major * 2048 + minor * 64 + patch of a "V%d.%d.%d" text (2433 for V1.6.1), -1 when it is none
int SysVerInfo_RevisionNumber(const char* version);

// forgets the record (tests only)
void SysVerInfo_ResetForTest(void);
