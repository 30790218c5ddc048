// The unit's SIP accounts: the one account it registers with the user agent (sipCfg and its
// files), the default accounts made from the serial number, the divert accounts of each indoor
// monitor, the co-processor's queries about them, and the repair of the default account on the
// cloud SIP hosts through account management (TCP 8848).
//
// One module lock guards the configuration, the default accounts and the divert table; callers
// get copies. Loads are serialised. TCP exchanges nobody waits for run on the module's one
// worker thread, one at a time; passwords and the register text never reach a trace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

constexpr const char* SIPCFG_FILE = "/mnt/nand1-2/sipcfg.cfg";
constexpr const char* SIPCFG_DEFAULT_FILE = "/mnt/nand1-2/sipcfg_default.cfg";
constexpr const char* KELPDROME_CONFIG_FILE = "/mnt/nand1-2/config.zpt";
constexpr const char* DIVERTINFO_TABLE_FILE = "/mnt/nand1-2/devertinfo_register_table.csv";
constexpr int SIP_GATEWAY_RESOURCE_ID = 1016;

constexpr int SIPCFG_FIELD_LEN = 40;      // server, port, account, password (39 characters kept)
constexpr int SIPCFG_QRCODE_LEN = 301;
constexpr int SIPCFG_QR_PIECE_MAX = 49;   // each tagged piece of the QR text
constexpr int SIPCFG_QR_TEXT_MAX = 299;
constexpr int SIPCFG_LINE_MAX = 100;      // characters of one read piece of a line

constexpr int DIVERT_ACC_MAX = 3;
constexpr int DIVERT_ACC_LEN = 21;        // 20 characters and the zero
constexpr int DIVERT_FIELD_WIDTH = 20;
constexpr int DIVERT_COLUMN_MAX = 40;

constexpr int SIP_REPAIR_FIRST_CALLS = 10;
constexpr int SIP_REPAIR_401_LIMIT = 10;
constexpr int SIP_REG_ERR_401 = 401;

constexpr uint8_t SIP_MSG_GET_DIVERT = 0x76;
constexpr uint8_t SIP_MSG_SET_DIVERT = 0x77;
constexpr uint8_t SIP_MSG_GET_STATE = 0x7B;
constexpr int SIP_GET_DIVERT_ANSWER_LEN = 76;
constexpr int SIP_SET_DIVERT_ANSWER_LEN = 9;
constexpr int SIP_GET_STATE_ANSWER_LEN = 6;

extern const char* const DIVERTINFO_REGISTER_KEYNAME_TAB[4];

// the unit's SIP configuration, 461 bytes
struct SipCfg_Stru {
    char server[SIPCFG_FIELD_LEN];
    char port[SIPCFG_FIELD_LEN];
    char account[SIPCFG_FIELD_LEN];
    char password[SIPCFG_FIELD_LEN];
    char qrcode[SIPCFG_QRCODE_LEN];
};
static_assert(sizeof(SipCfg_Stru) == 461, "sipCfg keeps its size");

// the divert information of one monitor (68 bytes): accounts to divert to (num 1 to 3), or the
// pair {default account, its password} (num 2)
struct DivertInfo_Stru {
    uint16_t monitor_addr;
    uint16_t num;
    char acc[DIVERT_ACC_MAX][DIVERT_ACC_LEN];
};
static_assert(sizeof(DivertInfo_Stru) == 68, "divert record keeps its size");

// ---- configuration ----

// the file text SaveSipConfigFile writes for cfg (header, tab-aligned keys, CR LF); its length
int SipConfig_FormatFile(const SipCfg_Stru& cfg, char* out, int room);
// the four fields of a sipcfg.cfg text into cfg (others kept); the number of keys found
int SipConfig_ParseText(const char* text, size_t len, SipCfg_Stru* cfg);
// writes cfg to sipcfg.cfg (mode 0600, by temporary file and rename, synced); 0 or -1
int SaveSipConfigFile(const SipCfg_Stru* cfg);
// the built-in configuration (server setting, "5060", the local default account) into sipCfg
// and saved; 0, or -1 when it could not be saved
int SaveDefaultSipConfigFile(void);
// server, account and password of the agent's config.zpt text (each 40 bytes); 0, or -1
int KelpdromeConfig_ParseText(const char* text, size_t len, char* server, char* account, char* password);
// the same read from config.zpt; -1 also when the file is missing
int GetKelpdromeSipConfig(char* server, char* account, char* password);
// loads the configuration in its eight steps; 0
int SipConfig_Init(void);
// 1 once the configuration is loaded
int Get_SipConfig_InitFlag(void);
// a copy of all 461 bytes of sipCfg
void GetSipConfig(SipCfg_Stru* cfg);
// the server (40 bytes)
void get_sip_server(char* server);
// the account (40 bytes)
void Get_SipConfig_Account(char* account);
// registers the configuration with the agent when loaded; 0, or -1 not loaded
int Register_LocalSipAccount(void);

// ---- default accounts ----

// the decimal default password of an account text (key setting, digest bytes 0 and 1) into
// psw (6 bytes); 0, or -1
int SipAccount_DefaultPassword(const char* account, char* psw);
// makes the local default account once; 0, or -1 when the serial cannot be read
int api_create_default_sip_info(void);
// the local default account and password (13 and 6 bytes); 0, or -1 when not made
int Get_Local_DefaultSipAcc(char* account, char* password);
// monitor n's default account ("%s%03d") and password (21 and 6 bytes); 0, or -1
int Get_Monitor_DefaultSipAcc(int monitor, char* account, char* password);
// the QR text of account and password, stored in sipCfg.qrcode and, when out is given, copied
// there (301 bytes); its length
int create_sipcfg_qrcode(const char* account, const char* password, char* out);

// ---- divert table ----

// one divert field as the table keeps it ("/", 20 right-aligned characters, "/") into out (23
// bytes); 0, or -1 for a value over 20 characters
int DivertField_Format(const char* value, char* out);
// the value of a table field into out (21 bytes); 1 a value, 0 empty (20 blanks), -1 no field
int DivertField_Parse(const char* field, int len, char* out);
// loads the divert table; one that cannot be loaded is made empty and written; 0 or -1
int api_load_divertinfo_register(void);
// fills the record of info->monitor_addr; 0, or -1 absent
int Api_Get_OneMonitor_DivertInfo(DivertInfo_Stru* info);
// stores the record (in place, or appended) and writes the file; 0, or -1 (no table, a field
// that cannot be stored, the record's length changed)
int Api_Set_OneMonitor_DivertInfo(const DivertInfo_Stru* info);
// the divert table and then the configuration (network management, 7 s after its start)
int DivertInfo_Regsiter_Init(void);
// the production-test update: divert table again, resource 1016 removed, configuration again
int ReloadDivertInfoTb(void);
// factory reset: removes the divert table, resource 1016's file and sipcfg.cfg
int DivertInfo_RestoreToDefault(void);

// ---- menu and monitor accounts ----

// monitor n's account and password for the menu (21 bytes each); 0, or -1 (no default
// accounts, or the monitor diverts to its own account)
int Menu_GetDivertSipInfo(int monitor, char* account, char* password);
// changes monitor n's default-account password at the configuration's server; 0 or -1 (blocks)
int Monitor_ChangeSipPwd_Process(int monitor, const char* new_password);
// request 6 for monitor n's default account with password, when link and agent allow (blocks)
int Monitor_DedaultSipAcc_Check(int monitor, const char* password);
// request 4 for monitor n's default account to both cloud domains (blocks)
int Monitor_DedaultSipAcc_Clean(int monitor);

// ---- repair ----

// the default-account repair (blocks for its exchanges); mode 0 after the agent's results,
// 1 forces both servers
void auto_reg_defaultacc_sipserver_process(int mode, int err_code);
// the same queued for the module's worker thread (the agent's receive thread calls it)
void SipAccount_PostRepair(int mode, int err_code);
// queues an account exchange whose result nobody waits for on the same worker, after the ones
// queued before it (the menu's and the production test's callers)
void SipAccount_PostExchange(std::function<void()> job);
// queues request 5 (clear the account's registered locations at server) on the same worker;
// its result is only traced
void SipAccount_PostClearLocations(const char* server, const char* account, const char* password);

// ---- co-processor ----

// 0x76, 0x77, 0x7B on the control task's thread: (message, length with the sum byte)
void Get_DivertAcc_ByUart(const uint8_t* msg, int len);
void Set_DivertAcc_ByUart(const uint8_t* msg, int len);
void Get_SipState_ByUart(const uint8_t* msg, int len);
// answer bytes of the handlers above (tests and fuzzing): its length, or 0 for none
int SipAccount_GetDivertAnswer(const uint8_t* msg, int payload_len, uint8_t* out);
int SipAccount_SetDivertAnswer(const uint8_t* msg, int payload_len, uint8_t* out);
// {10, 10, 0x7B, 0, SIP link status, IP camera count} unasked
void Get_JOVOnline_Broacast(void);
// the SIP and storage lines of the remote-debug channel (only channel 0 is sent)
void DisplaySipInfoToRemote(int mode);

// ---- tests ----
// waits until the worker has run every job queued so far; true when it did within ms
bool SipAccount_WaitIdleForTest(int ms);
// stops the worker and forgets configuration, defaults, table and counters
void SipAccount_ResetForTest(void);
