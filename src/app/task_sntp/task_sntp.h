// Time sync: keeps the board's clock, the co-processor's real-time clock and the outside
// time-sync helper behind "/tmp/sntp_server_socket" in step. At start the time comes from the
// co-processor; a sync is asked of the helper when property 60 allows it; every new time is
// copied to the co-processor; the sync repeats every 30 minutes, or when the link returns while
// the clock is still unset. The control task runs the steps its message 120 asks for.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

constexpr const char* SNTP_SOCKET_PATH = "/tmp/sntp_server_socket";
constexpr uint8_t RTC_MSG_TYPE = 120;
constexpr int RTC_MSG_LEN = 12;
constexpr int SNTP_REQUEST_LEN = 20;
constexpr int RTC_TIMER_TICKS = 2400;       // 60 s
constexpr int RTC_SYNC_MINUTES = 30;
constexpr int RTC_SYNC_IN_CALL = 28;        // a sync asked during a call follows 2 minutes later
constexpr int RTC_READ_WAIT_MS = 2000;
constexpr int RTC_MOVE_BROADCAST_S = 60;    // a sync that moves the clock further is broadcast
constexpr int RTC_UNSET_YEAR = 2014;        // up to this year the clock counts as unset
constexpr int SNTP_START_PAUSE_S = 5;
constexpr int SNTP_SYNC_ANSWER_WAIT_MS = 5000;

enum RtcSubType : uint8_t {
    RTC_SUB_BROADCAST = 1,
    RTC_SUB_BUS_SET = 2,    // the co-processor reports a time set on the bus
    RTC_SUB_BROADCAST_NOW = 3,
    RTC_SUB_SYNC = 4,       // read the co-processor's clock, then sync
    RTC_SUB_READ = 5,
    RTC_SUB_SET = 6,
};
enum SntpAnswer : int32_t { SNTP_CMD_SYNC = 1, SNTP_ANSWER_SET = 17, SNTP_ANSWER_FAILED = 129 };

// BCD of a value (tens digit at most 9), and back
uint8_t Rtc_ToBcd(int v);
int Rtc_FromBcd(uint8_t b);

struct RtcDateTime {
    int year;  // 2000 + the message's year
    int month, day, hour, minute, second, weekday;
};
// the 12-byte clock message of sub-type sub for local time t and zone byte
void RtcMsg_Pack(uint8_t sub, const struct tm& t, uint8_t zone, uint8_t out[RTC_MSG_LEN]);
enum RtcUnpackResult { RTC_OK = 0, RTC_SHORT = -1, RTC_UNSET = -2, RTC_BAD_FIELD = -3 };
// the date and time of a clock message (len without the sum byte): RTC_OK; RTC_SHORT;
// RTC_UNSET for a year byte 0 or 0xFF; RTC_BAD_FIELD for a nibble above 9 or a field out of range
int RtcMsg_Unpack(const uint8_t* b, int len, RtcDateTime* out);

// the 20-byte request: sync with the zone offset and server (0 = the helper's default)
void SntpRequest_Pack(int32_t zone_offset, int32_t server, uint8_t out[SNTP_REQUEST_LEN]);

// re-frames the helper's answers across reads: a 4-byte code, 4 more bytes after 129; an
// unknown code drops what is buffered (traced)
struct SntpFramer {
    uint8_t buf[8] = {};
    int have = 0;
};
struct SntpAnswerMsg {
    int32_t code;
    uint32_t server;  // after 129
};
void SntpFramer_Feed(SntpFramer* f, const uint8_t* bytes, int count, std::vector<SntpAnswerMsg>* out);

// connects to the helper, starts the 60 s timer, pauses 5 s and asks the control task for
// {10, 10, 120, 4}; 0
int init_sntp_client(void);
// the helper link's receive handler
void sntp_client_socket_recv_data(const uint8_t* bytes, int count);

// the control task's row 120: sub-types 2, 3 and 4 (length with the trailing sum byte)
void Survey_RtcMessage(const uint8_t* msg, int len);
// reads the co-processor's clock (control task's thread) and sets the system clock from it;
// 0 set, -1 no answer, -2 unset or bad
int Get_Rtc_FromStm32(void);
// "date -s" with "%d-%d-%d %d:%d:%d", then "hwclock -w", as argument lists; 0, or -1 when
// either could not be started
int set_system_date_time(int year, int month, int day, int hour, int minute, int second);
void Rtc_Sync_Request(void);
// asks the helper for a sync with server (network order) and waits up to 5000 ms (monotonic)
// for its answer: 0 when it set the clock, -1 on failure or silence; without the helper link
// (tarvisk never opens it) nothing is sent and the wait ends in -1
int sync_time_from_sntp_server(uint32_t server);
void RtcService_Broacast(void);
void Set_Rtc_ToStm32(void);
// the time set on the bus: clock set, time sync off (property 60 = 0), sub 6, 200 ms, sub 1
void Set_RtcService_ByDt(const uint8_t* msg, int len);
void RtcService_Timer_Callback(void);

// state as at power-on, link closed (tests only)
void Sntp_ResetForTest(void);
