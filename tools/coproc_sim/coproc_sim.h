// The co-processor as the unit sees it: the master side of a pseudo-terminal whose slave side
// is linked where the unit opens its serial device (<root>/dev/ttyS0). It speaks the link's
// framing (the unit's own SLIP and sum code), acknowledges every good frame at once, logs every
// message that arrives, answers per object as scripted, and keeps models of what the unit
// drives (the LEDs). Tests drive it in process; coproc_sim is its command-line front end.
#pragma once

#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/obj_Call_Business/call_business.h"
#include "app/slip_frame.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "os/vdp_task.h"

namespace coproc_sim {

// One frame the unit sent.
struct Received {
    double t_ms = 0;             // monotonic ms since the simulator was made
    std::string wall;            // local time of day, for people
    std::vector<uint8_t> bytes;  // the message without its sum (the whole frame when the sum is bad)
    bool sum_ok = false;
    bool has_head = false;       // 4 bytes or more
    VDP_MSG_HEAD head{};
    bool acked = false;          // the simulator acknowledged it (or will, when delayed)
};

enum class Reply {
    Handler,  // the object's own behaviour (nothing for an object without one)
    Answer,   // type | 0x80 with the script's payload, to the requesting task
    Refuse,   // type | 0x80 with the payload, {1} when it is empty
    Silent,   // no answer
};

// What the simulator does with the messages for one object id.
struct ObjectScript {
    Reply reply = Reply::Handler;
    std::vector<uint8_t> payload;  // bytes after the answer's head
    int answer_delay_ms = 0;       // answer late
    int ack_delay_ms = 0;          // acknowledge late
    int withhold_acks = 0;         // frames left unacknowledged: a count, or -1 for all
    bool bad_sum = false;          // answers go out with a wrong sum
};

// The last command each LED got (mode and pattern as the unit sends them; -1 before any).
struct LedState {
    int mode = -1;
    int pattern = -1;
    int time = 0;
    int updates = 0;
};

// The main object's device-linking checks (type 105, and 104 within a list run): which bus
// devices answer. A list check's result goes to the control task later as message 104.
struct LinkingState {
    std::vector<uint16_t> answering;  // logic addresses of devices that answer; others do not
    std::vector<uint16_t> silent;     // devices whose checks get no answer or result at all
    std::map<uint16_t, int> delay_ms; // a device's answer or result this late
    std::vector<uint16_t> checked;    // every address asked about (type 105), in order
    std::vector<uint16_t> list_checked;  // every list check (type 104), in order
};

// The call server (object 111): what the unit told it, and how it answers the unlink.
struct CallServerState {
    std::vector<CALLSERVER_STRU> messages;  // call-server messages, in order
    std::vector<CALLER_STRUCT> answers;     // business answers of the call tasks (ext_buf[0] = result)
    int unlink_result = 0;                  // extra byte of the answer to message 18 (0 = done); < 0: no answer
    int idle_unlock_result = 0;             // result byte of the answer 0xF1 to an unlock outside a call; < 0: none
    int idle_unlocks = 0;                   // unlock requests (113) seen by the main object
};

// The answer of the unit's debug task to one debug command (object 110).
struct DebugAnswer {
    int cmd = 0;
    int state = 0;
};

// The network object (100): the chip id it answers request 60 with, and what it was asked.
struct NetworkState {
    uint8_t chip_id[6] = {0x02, 0xc0, 0x5e, 0x00, 0x00, 0x01};
    int chip_id_requests = 0;  // request 60
    int start_requests = 0;    // request 80
    int restart_requests = 0;  // request 81: the unit asks to be restarted
};

// The main object's real-time clock (type 120): read requests (5) are answered from it.
struct ClockState {
    long long offset_s = 0;  // the clock runs this far from this machine's
    int year_byte = -1;      // answer this year byte (0 or 0xFF: an unset clock); -1 the real one
    int reads = 0;
};

// One row the table object (117) took: the push's fields as they came; name_text is the name
// decoded (UCS-2 to UTF-8 for door-station lists, the 8-bit text up to its NUL otherwise).
struct TableRow {
    uint8_t option = 0;
    uint16_t target = 0;
    uint32_t ip = 0;
    uint16_t addr = 0;
    std::string input;             // up to its first NUL
    std::vector<uint8_t> name;     // the 42 bytes of the name field
    std::string name_text;
    std::vector<uint8_t> bytes;    // the whole message
};

// One list the table object keeps.
struct TableList {
    std::vector<TableRow> rows;  // added rows, in order (a deleted address leaves it)
    int clears = 0;              // clear and start options taken
    int ends = 0;                // end options taken
    bool open = false;           // started and not yet ended
};

// The table object: every push, the lists as they stand, and how it answers. Lists are named
// "ds0".."ds3" and "ds" (door stations: one each, and the list of all), "cds0".."cds3" and
// "cds", "im0".."im3" and "im", "glmap" (guard map) and "vres" (video-resource map).
struct TablesState {
    std::vector<TableRow> pushes;            // every push taken, oldest first (malformed ones too)
    std::map<std::string, TableList> lists;
    std::map<int, int> answer_by_push;       // push number (from 0) -> result; -1 no answer
    std::map<int, int> answer_by_option;     // option -> result; -1 no answer
};

// What the main object does with one firmware section or checksum when it arrives.
enum class FwAction {
    Accept,  // judged as usual
    Refuse,  // answered with result 1, the data not taken
    Silent,  // no answer, the data not taken
    Short,   // answered with the head only (no result byte), the data not taken
};

// The firmware update script: per section number, the actions for its next arrivals in order
// (once they are used up the section is judged as usual); the same for the checksum.
struct FirmwareScript {
    std::map<uint16_t, std::vector<FwAction>> sections;
    std::vector<FwAction> checksum;
};

// One firmware section as it arrived.
struct FwSection {
    uint8_t source = 0;  // the unit's task that sent it
    uint16_t num = 0;
    uint16_t len = 0;
    int result = -1;  // the result answered, -1 for none
};

// The main object's firmware update (type 108): its boot loader takes sections in order (a
// repeat of the last one replaces it), refuses sections outside the boot loader, out of order,
// of another size than 136 bytes, with a length that is 0, above 128 or not a multiple of 4, or
// after a short section; it accepts the checksum when length and word sum match what it
// assembled, and runs that image at the application start.
struct FirmwareState {
    bool boot_mode = false;
    int boot_requests = 0;
    int app_starts = 0;
    std::vector<uint8_t> image;      // assembled since the last boot request, padding included
    std::vector<FwSection> sections; // every section that arrived, oldest first
    int checksums = 0;               // checksum messages that arrived
    uint32_t checksum_len = 0;       // what the last one said
    uint32_t checksum_sum = 0;
    bool checksum_ok = false;        // the last checksum matched the assembled image
    std::vector<uint8_t> installed;  // the image started by the last application start
    FirmwareScript script;
};

// One log item the unit sent the main object (type 102): source and text as they came, NUL-cut.
struct LogItem {
    std::string source;  // 6 bytes on the wire
    std::string text;    // 64 bytes on the wire
    size_t length = 0;   // the message's length without its sum
};

// What the object handlers model; guarded by the simulator while a handler runs.
struct Models {
    LedState leds[4];                             // by bit: in use, net, video, power
    std::vector<std::string> remote_debug_lines;  // type-115 lines to the main object, oldest first
    std::vector<LogItem> log_items;               // type-102 log items to the main object, oldest first
    std::vector<DebugAnswer> debug_answers;       // answers to debug commands, oldest first
    LinkingState linking;
    CallServerState call_server;
    NetworkState network;
    ClockState clock;
    TablesState tables;
    // properties of devices on the bus, by (bus address << 16 | property id): the value's
    // bytes; object 101 serves them, element 0 being the value's length
    std::map<uint32_t, std::vector<uint8_t>> bus_properties;
    FirmwareState firmware;
};

class CoprocSim;

// one 9-byte answer of the memo task: {121, 121, type | 0x80, sub, result, unread, total}
struct MemoAnswer {
    uint8_t type = 0;  // without the answer bit
    uint8_t sub = 0;
    uint8_t result = 0;
    uint16_t unread = 0;
    uint16_t total = 0;
};
// true and the fields of a memo answer (a good sum, 9 bytes, for object 121)
bool MemoAnswer_Unpack(const Received& m, MemoAnswer* out);
std::string Memo_Describe(const Received& m);

// an object's behaviour for one good message addressed to it
typedef void (*ObjectHandler)(CoprocSim& sim, const Received& msg, const ObjectScript& script, Models& models);
// a short decoding of a message for the text log ("" for nothing more to say)
typedef std::string (*ObjectDescribe)(const Received& msg);

struct ObjectRow {
    uint8_t id;
    const char* name;
    ObjectHandler on_message;  // null: the object takes messages and says nothing
    ObjectDescribe describe;   // null: the head says it all
};
// the row of an object id, or null for an id the co-processor does not have
const ObjectRow* FindObject(uint8_t id);
// the clock's seven BCD fields (weekday, month, day, year, hour, minute, second) and a zero
std::vector<uint8_t> Clock_Fields(const ClockState& c);

class CoprocSim {
public:
    // link_path: where the unit opens its device; log_path: the text log ("" for none)
    CoprocSim(std::string link_path, std::string log_path);
    ~CoprocSim();
    CoprocSim(const CoprocSim&) = delete;
    CoprocSim& operator=(const CoprocSim&) = delete;

    // <root>/dev/ttyS0 and <root>/tmp/coproc_sim.log
    static std::string LinkPathFor(const std::string& root);
    static std::string LogPathFor(const std::string& root);

    // opens a pseudo-terminal and links its slave side at the link path; 0 or -1
    int Open();
    // closes it and removes the link, as a co-processor that went away
    void Close();
    bool IsOpen() const;
    // the slave device's name ("/dev/pts/N"), "" while closed
    std::string PtyName() const;
    // also write every log line to standard output
    void SetEcho(bool on);

    void Script(uint8_t object_id, const ObjectScript& script);
    void ClearScripts();

    // frames a message for a task of the unit (its sum added, or a wrong one) and writes it
    bool Send(const std::vector<uint8_t>& msg, bool bad_sum = false);
    // the same, delay_ms later (from the reader thread, as answers go)
    void SendLater(const std::vector<uint8_t>& msg, int delay_ms);
    // writes bytes to the line as they stand
    bool SendRaw(const std::vector<uint8_t>& wire);
    // sends and waits for the unit's next acknowledgement
    bool SendAndWaitAck(const std::vector<uint8_t>& msg, int ms);
    // answers a request: [its source, its target, type | 0x80, its sub-type, payload]
    void Answer(const Received& request, const std::vector<uint8_t>& payload, int delay_ms = 0,
                bool bad_sum = false);

    // every frame received from the unit except its acknowledgements, oldest first
    std::vector<Received> Messages() const;
    // waits until pred holds for the messages so far; false when ms passed first
    bool WaitMessages(const std::function<bool(const std::vector<Received>&)>& pred, int ms) const;
    // waits for a message that matches; copies it out
    bool WaitMessage(const std::function<bool(const Received&)>& match, int ms, Received* out = nullptr) const;
    // acknowledgements received from the unit, and when (monotonic ms)
    int Acks() const;
    std::vector<double> AckTimes() const;
    bool WaitAcks(int count, int ms) const;
    // every byte read from the line so far
    std::vector<uint8_t> Wire() const;
    bool WaitWire(const std::function<bool(const std::vector<uint8_t>&)>& pred, int ms) const;
    // forgets messages, acknowledgements and wire bytes
    void ClearLog();

    // the model of one LED (LED_INUSE, LED_NET, LED_VIDEO or LED_POWER)
    LedState Led(int led_bit) const;
    // whether the bus device at a logic address answers the main object's linking check
    void SetBusDeviceAnswers(uint16_t logic_addr, bool answers);
    // the device gives no answer nor result (false: it answers as SetBusDeviceAnswers said)
    void SetBusDeviceSilent(uint16_t logic_addr, bool silent);
    // its answers and results come this late
    void SetBusDeviceDelay(uint16_t logic_addr, int delay_ms);
    // the list checks (type 104) the unit asked for, in order
    std::vector<uint16_t> LinkingListChecks() const;
    // the logic addresses the unit asked the main object to check (type 105), in order
    std::vector<uint16_t> LinkingChecks() const;
    // the call server's model
    CallServerState CallServer() const;
    // the extra byte the call server answers the unlink (18) with: 0 done, 1 refused, and -1
    // for no answer at all
    void SetUnlinkResult(int result);
    // the result of the main object's answer to an unlock outside a call (< 0: no answer);
    // the main object's script delays it
    void SetIdleUnlockResult(int result);
    // a system message to the control task {10, 10, type, sub, data...}: key events (114),
    // echo (121), address (103), extend mode (117), factory reset (116), fish-eye (125), ...
    bool SendSundry(uint8_t type, uint8_t sub, const std::vector<uint8_t>& data = {});
    // sends a call message from the call server (source 111) to task 112, 113 or 122
    bool SendCallMessage(uint8_t task_id, const CALLER_STRUCT& msg);
    // waits for a call-server message that matches; copies it out
    bool WaitCallServerMessage(const std::function<bool(const CALLSERVER_STRU&)>& match, int ms,
                               CALLSERVER_STRU* out = nullptr) const;
    // the remote-debug lines the unit sent (their text), oldest first
    std::vector<std::string> RemoteDebugLines() const;
    // waits until at least count remote-debug lines have arrived
    bool WaitRemoteDebugLines(size_t count, int ms) const;
    // the log items (type 102) the unit sent the main object, oldest first
    std::vector<LogItem> LogItems() const;
    // waits until at least count log items have arrived
    bool WaitLogItems(size_t count, int ms) const;
    // the debug task's answers to debug commands, oldest first
    std::vector<DebugAnswer> DebugAnswers() const;
    // sends the debug command {110, 110, 1, 0, cmd, state} to the unit's debug task
    bool SendDebugCommand(uint8_t cmd, uint8_t state);
    // input and notices for the menu task (11), sender 2: a key or touch (state 1 pressed,
    // 4 released), the DIP switch, a notice (type 2; type 3 when it carries data)
    bool SendMenuKey(uint8_t code, uint8_t state);
    bool SendMenuTouch(uint16_t x, uint16_t y, uint8_t state);
    bool SendMenuDip(uint8_t value);
    bool SendMenuNotice(uint8_t code, const std::vector<uint8_t>& data = {});
    // a request of the co-processor's monitor object to the unit's task 119: the 15 bytes
    // {119, 119, type, 0, gateway id, resource, apply type, time, source address}
    bool SendMonitorRequest(uint8_t type, uint16_t gw_id = 0, uint8_t vres_id = 0, uint16_t apply_type = 0,
                            int32_t mon_time = 0, uint16_t source_addr = 0);
    // a request of the co-processor's memo object to the unit's task 121: {121, 121, type, sub,
    // data}; SendMemoText sends a text (a room name) with its NUL as the data
    bool SendMemoRequest(uint8_t type, uint8_t sub, const std::vector<uint8_t>& data = {});
    bool SendMemoText(uint8_t type, uint8_t sub, const std::string& text);
    // the network object's model, and the chip id it answers with
    NetworkState Network() const;
    void SetChipId(const uint8_t chip_id[6]);
    // the clock's state; its time (local, seconds since the epoch) and an answered year byte
    ClockState Clock() const;
    void SetClock(time_t local_now, int year_byte = -1);
    // a time set on the bus: {10, 10, 120, 2} with the clock's BCD fields, to the control task
    bool SendBusTime();
    // a property of a bus device that object 101 serves (it refuses every other one)
    void SetBusProperty(uint16_t addr, uint16_t property_id, const std::vector<uint8_t>& value);
    // the value object 101 holds for it; false when it has none
    bool BusProperty(uint16_t addr, uint16_t property_id, std::vector<uint8_t>* value) const;
    // the table object's model: what it took and the lists it keeps
    TablesState Tables() const;
    // one list as it stands (empty when it was never pushed)
    TableList TableListOf(const std::string& name) const;
    // the table object answers push number n (from 0, counting since the last ClearTables), or
    // every push of an option, with result (0 accepted, else refused; -1 no answer at all).
    // A push without a rule is accepted; a push number's rule goes before an option's.
    void SetTablePushAnswer(int push_number, int result);
    void SetTableOptionAnswer(uint8_t option, int result);
    // forgets the pushes, the lists and the answer rules
    void ClearTables();
    // waits until the table object has taken count pushes
    bool WaitTablePushes(size_t count, int ms) const;
    // the main object's firmware update model, and the script of its answers
    FirmwareState Firmware() const;
    void SetFirmwareScript(const FirmwareScript& script);
    // the line settings the unit left on the pseudo-terminal
    bool SlaveTermios(struct termios* t) const;
    // one log line for a message
    static std::string Describe(const Received& msg);

    // stops reading and fills the line towards the simulator until the unit's writes block,
    // as a co-processor that is busy; ReleaseLine reads on (the filler is empty frames)
    bool StallLine();
    void ReleaseLine();

    // monotonic ms since the simulator was made
    double NowMs() const;

private:
    struct Pending {
        double due_ms;
        std::vector<uint8_t> wire;
        std::string what;
    };

    void ReaderLoop();
    static void OnFrameThunk(const uint8_t* frame, int len, void* ctx);
    void OnFrame(const uint8_t* frame, int len);
    void Dispatch(const Received& msg, const ObjectScript& script);
    bool WriteWire(const std::vector<uint8_t>& wire, const std::string& what);
    void Schedule(double delay_ms, std::vector<uint8_t> wire, std::string what);
    void RunDue();
    void LogLine(const std::string& text);
    static std::vector<uint8_t> Frame(const std::vector<uint8_t>& msg, bool bad_sum);

    const std::string link_path_;
    const std::string log_path_;
    const std::chrono::steady_clock::time_point t0_;

    mutable std::mutex mu_;  // log, wire, acks, scripts, schedule, models
    mutable std::condition_variable cv_;
    bool listing_ = false;  // a received message is being handled and not listed yet
    std::vector<Received> messages_;
    std::vector<double> acks_;
    std::vector<uint8_t> wire_;
    ObjectScript scripts_[256];
    bool scripted_[256] = {};
    std::vector<Pending> pending_;
    Models models_;

    std::mutex write_mu_;  // one whole frame at a time on the line
    std::mutex log_mu_;
    FILE* log_file_ = nullptr;
    std::atomic<bool> echo_{false};

    std::atomic<int> master_{-1};
    int slave_ = -1;  // held open so the master never sees a hang-up while the unit reopens
    std::string pty_name_;
    Slip_Frame_Info slip_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hold_reading_{false};
};

}  // namespace coproc_sim
