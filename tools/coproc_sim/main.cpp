// coproc_sim: the co-processor on a pseudo-terminal, for the demo and for people.
// Links the pseudo-terminal at <root>/dev/ttyS0, acknowledges and logs every frame the unit
// sends, answers as scripted, and takes commands on standard input (see --help).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coproc_sim/bus_calls.h"
#include "coproc_sim/coproc_sim.h"

namespace {

// Printed to standard output for --help and to standard error for an option main cannot use.
// Command, CallCommand and MenuCommand do the parsing by hand, so a new command has to be added
// both there and here. The number base differs by argument: "send 10" sends the byte 16, while
// "late 10 500" means object ten.
const char kUsage[] =
    "usage: coproc_sim [--root DIR] [--link PATH] [--log FILE] [--quiet]\n"
    "  --root DIR   the unit root (default $STATION_ROOT); the link is DIR/dev/ttyS0\n"
    "  --link PATH  where to link the pseudo-terminal instead\n"
    "  --log FILE   the text log (default DIR/tmp/coproc_sim.log)\n"
    "  --quiet      do not copy log lines to standard output\n"
    "Runs until SIGINT, SIGTERM or 'quit'. Commands on standard input (bytes in hex, ids and\n"
    "milliseconds in decimal):\n"
    "  send HH HH ...         send a message (its sum is added) to a task of the unit\n"
    "  badsum HH HH ...       send a message with a wrong sum\n"
    "  raw HH HH ...          write bytes to the line as they stand\n"
    "  answer OBJ [HH ...]    answer OBJ's requests with type|0x80 and these payload bytes\n"
    "  refuse OBJ [HH ...]    answer with a refusal (payload 01 when none is given)\n"
    "  silent OBJ             never answer OBJ\n"
    "  handler OBJ            OBJ's own behaviour again (clears its script)\n"
    "  late OBJ MS            answer OBJ late\n"
    "  noack OBJ [N]          withhold N acknowledgements (all when N is missing; 0 to stop)\n"
    "  badsums OBJ on|off     OBJ's answers go out with a wrong sum\n"
    "  busprop DEV PROP [HH ...]  object 101 serves this value for property PROP (decimal)\n"
    "                         of bus device DEV (hex)\n"
    "  leds                   show the LED model\n"
    "  device ADDR on|off|silent [MS]  whether the bus device at logic address ADDR answers\n"
    "                         linking checks (silent: no answer at all), MS late\n"
    "  unlink RESULT          the call server answers the unlink with RESULT (0 done, 1 refused,\n"
    "                         -1 no answer)\n"
    "  unlockresult R         the main object answers an unlock outside a call with result R\n"
    "                         (0 done; -1 no answer; 'late 10 MS' makes it late)\n"
    "  keyevent N             a service-key event N for the control task's key control (114)\n"
    "  echo [SUB]             the echo (121); address, extendmode, factoryreset likewise (103,\n"
    "                         117, 116); linkstatus [V] sets (sub 0) or reads (sub 1) the call link\n"
    "  fisheye report|ctrl HH ...  a fish-eye message (125) for the call's or monitor's peer\n"
    "  sundry TYPE SUB [HH ...]  any system message {10, 10, TYPE, SUB, ...} to the control task\n"
    "  debug CMD STATE        send the debug command CMD with STATE to the unit's debug task\n"
    "  rdlines                show the remote-debug lines received\n"
    "  key CODE STATE         a key for the menu task (state 1 pressed, 4 released)\n"
    "  touch X Y STATE        a touch for the menu task (state 1 pressed, 4 released)\n"
    "  dip VALUE              the DIP switch as the menu task gets it\n"
    "  notice CODE [HH ...]   a notice for the menu task (with data bytes: type 3)\n"
    "  monitor TYPE [GW VRES APPLY TIME SRC]  a request of the monitor object to task 119\n"
    "                         (2 watch resource VRES behind gateway GW, 3 stop, 5 clear, 8 and 9\n"
    "                         unlock, 10 talk, 0 state; APPLY 64 monitor, 32 door video)\n"
    "  memo TYPE SUB [DATA]   a request of the memo object to task 121 (TYPE 2 '&', 5 'S' and\n"
    "                         6 'a': DATA a room name; 4 'A': DATA the mode, 0 local, 1 remote;\n"
    "                         4 'B' stop, 6 'b'..'l' playback, 5 'U' format)\n"
    "  chipid HH HH HH HH HH HH  the chip id the network object answers request 60 with\n"
    "  divert SRC_RT SRC_CODE SIP_TARGET  bus device SRC_RT-SRC_CODE is diverted to SIP_TARGET\n"
    "                         (the call server's INVITE of call type 2 to task 122)\n"
    "  dial SRC_RT SRC_CODE GW RT CODE  bus device SRC_RT-SRC_CODE calls device RT-CODE behind\n"
    "                         gateway GW (the call server's INVITE to task 112)\n"
    "  pickup                 the ringing bus device answers (ACK to task 113)\n"
    "  hangup                 this bus side of the call hangs up\n"
    "  autopickup MS          a ringing bus device answers by itself after MS (-1: never)\n"
    "  calls                  the call in progress and what happened so far\n"
    "  tables                 show the lists the table object (117) keeps\n"
    "  tableanswer OPT RESULT the table object answers option OPT with RESULT (0 accepted,\n"
    "                         1 refused, -1 no answer)\n"
    "  count                  how many messages and acknowledgements arrived\n"
    "  firmware               show the firmware update model (boot loader, sections, checksum)\n"
    "  fwsave FILE            write the image the last application start ran to FILE\n"
    "  fwrefuse SECTION N     refuse the next N arrivals of firmware section SECTION\n"
    "  reopen [MS]            close the pseudo-terminal, wait MS (1000), open it again\n"
    "  quit\n";

// Takes everything left on the line, so it has to be the last read of a command. With nothing left
// it returns true and adds nothing; a caller that needs bytes must check for that itself. On
// false, *out may already hold the bytes before the bad token.
bool ParseHex(std::istringstream& in, std::vector<uint8_t>* out)
{
    std::string tok;
    while (in >> tok) {
        char* end = nullptr;
        unsigned long v = strtoul(tok.c_str(), &end, 16);
        // *end is nonzero when part of the token was not hex, so "1g" is refused, and "100" is
        // refused as 256 does not fit a byte. "-1" wraps to a huge unsigned value and fails the
        // same test.
        if (!end || *end || v > 0xFF) return false;
        out->push_back(uint8_t(v));
    }
    return true;
}

// The range check also protects the scripts vector in Command, which has 256 entries and is
// indexed with this value. What follows the number stays in the stream for the caller.
bool ParseObj(std::istringstream& in, int* obj)
{
    if (!(in >> *obj)) return false;
    return *obj >= 0 && *obj <= 255;
}

// input for the menu task; false on a line it cannot read
bool MenuCommand(coproc_sim::CoprocSim& sim, const std::string& cmd, std::istringstream& in)
{
    // Read as int and narrowed only after the range checks: extracting straight into a uint8_t
    // would take a single character, so "7" would become 55, and a value such as 300 would be cut
    // down silently.
    int a = 0, b = 0, c = 0;
    if (cmd == "key") {
        if (!(in >> a >> b) || a < 0 || a > 255 || b < 0 || b > 255) return false;
        // The comma operator drops whatever the send yields and returns true: the result says only
        // that the line could be read.
        return sim.SendMenuKey(uint8_t(a), uint8_t(b)), true;
    }
    if (cmd == "touch") {
        if (!(in >> a >> b >> c) || a < 0 || a > 0xFFFF || b < 0 || b > 0xFFFF || c < 0 || c > 255) return false;
        return sim.SendMenuTouch(uint16_t(a), uint16_t(b), uint8_t(c)), true;
    }
    if (cmd == "dip") {
        if (!(in >> a) || a < 0 || a > 255) return false;
        return sim.SendMenuDip(uint8_t(a)), true;
    }
    // What remains is "notice", as Command passes just four names here and the other three have
    // returned. Without data bytes the vector goes on empty.
    std::vector<uint8_t> data;
    if (!(in >> a) || a < 0 || a > 255 || !ParseHex(in, &data)) return false;
    return sim.SendMenuNotice(uint8_t(a), data), true;
}

// one command line; false on a line it cannot read
// the call server's bus-side commands; false on a line it cannot read
bool CallCommand(coproc_sim::BusCalls& calls, const std::string& cmd, std::istringstream& in)
{
    // The five numbers are SRC_RT, SRC_CODE, GW, RT and CODE in that order. "dial 52 1 0 50 3"
    // gives src {0, 0, 52, 1} and dst {0, 0, 50, 3}. Only the gateway may exceed a byte; negatives
    // are already refused in the loop.
    if (cmd == "dial") {
        int v[5];
        for (int& x : v)
            if (!(in >> x) || x < 0) return false;
        if (v[0] > 255 || v[1] > 255 || v[2] > 0xFFFF || v[3] > 255 || v[4] > 255) return false;
        const Global_Addr_Stru src = {0, 0, uint8_t(v[0]), uint8_t(v[1])};
        const Global_Addr_Stru dst = {uint16_t(v[2]), 0, uint8_t(v[3]), uint8_t(v[4])};
        // A call that cannot be placed is reported here and the function still returns true, since
        // the line itself was readable; false would make the input loop add "cannot read". Divert,
        // pickup and hangup follow the same rule.
        if (!calls.Place(src, dst)) fprintf(stderr, "coproc_sim: a call is in progress\n");
        return true;
    }
    if (cmd == "divert") {
        int rt = -1, code = -1;
        std::string target;
        if (!(in >> rt >> code >> target) || rt < 0 || rt > 255 || code < 0 || code > 255) return false;
        // The target is one token without spaces, and it may be at most CALL_EXT_BUF_LEN
        // characters long; exactly that length is accepted.
        if (target.size() > CALL_EXT_BUF_LEN) return false;
        if (!calls.Divert({0, 0, uint8_t(rt), uint8_t(code)}, target))
            fprintf(stderr, "coproc_sim: a call is in progress\n");
        return true;
    }
    if (cmd == "pickup") {
        if (!calls.Answer()) fprintf(stderr, "coproc_sim: nothing rings\n");
        return true;
    }
    if (cmd == "hangup") {
        if (!calls.HangUp()) fprintf(stderr, "coproc_sim: no call in progress\n");
        return true;
    }
    if (cmd == "autopickup") {
        int ms = -1;
        // -1 is let through because it means never answering by itself; 0 and above are a delay in
        // milliseconds.
        if (!(in >> ms) || ms < -1) return false;
        calls.SetAutoAnswer(ms);
        return true;
    }
    if (cmd == "calls") {
        printf("call: %s\n", coproc_sim::BusCalls::PhaseName(calls.phase()));
        for (const std::string& e : calls.Events()) printf("  %s\n", e.c_str());
        // Standard output is fully buffered when it is a pipe or a file, so without the flush a
        // program driving the simulator would wait for this answer. The other commands that print
        // do the same.
        fflush(stdout);
        return true;
    }
    return false;
}

// Dispatches on the first word and leaves the arguments in the stream for the matching branch.
// scripts belongs to the caller and outlives the call, which is what lets several commands build
// up one object's script.
bool Command(coproc_sim::CoprocSim& sim, coproc_sim::BusCalls& calls, const std::string& line,
             std::vector<coproc_sim::ObjectScript>& scripts)
{
    std::istringstream in(line);
    std::string cmd;
    // An empty or blank line counts as read, so it brings no error message.
    if (!(in >> cmd)) return true;
    std::vector<uint8_t> bytes;
    int obj = 0;
    if (cmd == "send" || cmd == "badsum" || cmd == "raw") {
        // At least one byte is required here, unlike in the commands where the payload is
        // optional.
        if (!ParseHex(in, &bytes) || bytes.empty()) return false;
        if (cmd == "raw") return sim.SendRaw(bytes), true;
        sim.Send(bytes, cmd == "badsum");
        return true;
    }
    if (cmd == "answer" || cmd == "refuse" || cmd == "silent" || cmd == "handler" || cmd == "late" ||
        cmd == "noack" || cmd == "badsums") {
        if (!ParseObj(in, &obj)) return false;
        // A reference into the table, so each command changes only its own part of the script.
        // After "answer 40 01" and then "late 40 500", object 40 has both the payload 01 and the
        // delay of 500 ms.
        coproc_sim::ObjectScript& s = scripts[size_t(obj)];
        if (cmd == "answer" || cmd == "refuse") {
            // No bytes is valid and leaves the payload empty; the default refusal payload named in
            // the help is not filled in here.
            if (!ParseHex(in, &bytes)) return false;
            s.reply = cmd == "answer" ? coproc_sim::Reply::Answer : coproc_sim::Reply::Refuse;
            s.payload = bytes;
        } else if (cmd == "silent") {
            // Only the reply kind changes. Payload, delay, withheld acknowledgements and the
            // wrong-sum flag stay in the script until they are set again or "handler" clears them.
            s.reply = coproc_sim::Reply::Silent;
        } else if (cmd == "handler") {
            // Replaces the whole script with a default one, so a delay or withheld
            // acknowledgements set earlier are gone too.
            s = coproc_sim::ObjectScript{};
        } else if (cmd == "late") {
            if (!(in >> s.answer_delay_ms) || s.answer_delay_ms < 0) return false;
        } else if (cmd == "noack") {
            // When N is missing the extraction stops at the end of the line before it touches n,
            // so n keeps -1, which stands for all. "noack 40" thus stores -1, "noack 40 3" stores
            // 3 and "noack 40 0" ends the withholding.
            int n = -1;
            if (in >> n && n < -1) return false;
            s.withhold_acks = n;
        } else {
            std::string on;
            if (!(in >> on) || (on != "on" && on != "off")) return false;
            s.bad_sum = on == "on";
        }
        // Hands over the complete script, not just the changed field. A line refused above returns
        // before this point and does not reach the simulator.
        sim.Script(uint8_t(obj), s);
        return true;
    }
    if (cmd == "busprop") {
        // DEV is hex and PROP decimal, so DEV is read as text and converted separately. "busprop
        // 1A 52 01" sets property 52 of device 26 to the single byte 01.
        std::string dev;
        int prop = -1;
        if (!(in >> dev >> prop) || prop < 0 || prop > 0xFFFF) return false;
        char* end = nullptr;
        unsigned long d = strtoul(dev.c_str(), &end, 16);
        if (!end || *end || d > 0xFFFF || !ParseHex(in, &bytes)) return false;
        sim.SetBusProperty(uint16_t(d), uint16_t(prop), bytes);
        return true;
    }
    if (cmd == "leds") {
        const char* names[] = {"inuse", "net", "video", "power"};
        for (int i = 0; i < 4; i++) {
            // The LEDs are addressed by bit, in the order of names: inuse is 1, net 2, video 4 and
            // power 8. Reordering the names would put the wrong label on each state.
            coproc_sim::LedState l = sim.Led(1 << i);
            printf("%-6s mode=%d pattern=%d time=%d updates=%d\n", names[i], l.mode, l.pattern, l.time, l.updates);
        }
        fflush(stdout);
        return true;
    }
    if (cmd == "device") {
        int addr = -1;
        std::string on;
        if (!(in >> addr) || addr < 0 || addr > 0xFFFF || !(in >> on) || (on != "on" && on != "off" && on != "silent"))
            return false;
        // MS is optional. When it is missing, SetBusDeviceDelay is not called and a delay given
        // earlier is left alone.
        int delay = 0;
        if (in >> delay) {
            if (delay < 0) return false;
            sim.SetBusDeviceDelay(uint16_t(addr), delay);
        }
        // Set on each device command, so "on" or "off" also ends an earlier "silent". "silent"
        // itself does not touch the on/off answer.
        sim.SetBusDeviceSilent(uint16_t(addr), on == "silent");
        if (on != "silent") sim.SetBusDeviceAnswers(uint16_t(addr), on == "on");
        return true;
    }
    if (cmd == "unlink") {
        int result = 0;
        if (!(in >> result) || result < -1 || result > 255) return false;
        sim.SetUnlinkResult(result);
        return true;
    }
    if (cmd == "unlockresult") {
        int result = 0;
        if (!(in >> result) || result < -1 || result > 255) return false;
        sim.SetIdleUnlockResult(result);
        return true;
    }
    if (cmd == "keyevent") {  // "key" is the menu's key input
        int n = -1;
        if (!(in >> n) || n < 0 || n > 255) return false;
        // Here, as in the other commands built on SendSundry, its result becomes the result of the
        // command, so a false from it is printed as a line that cannot be read.
        return sim.SendSundry(114, uint8_t(n));
    }
    if (cmd == "echo" || cmd == "address" || cmd == "extendmode" || cmd == "factoryreset") {
        // Four names for one kind of message, differing only in the type byte. "address 2" sends
        // type 103 with sub 2; without a number sub stays 0.
        const uint8_t type = cmd == "echo" ? 121 : cmd == "address" ? 103 : cmd == "extendmode" ? 117 : 116;
        int sub = 0;
        if ((in >> sub) && (sub < 0 || sub > 255)) return false;
        return sim.SendSundry(type, uint8_t(sub));
    }
    if (cmd == "linkstatus") {  // message 100: set (sub 0) or read (sub 1)
        int v = -1;
        // The presence of a value chooses between the two forms: "linkstatus 1" sends sub 0 with
        // the byte 1, plain "linkstatus" sends sub 1 without data.
        if (in >> v) return v >= 0 && v <= 255 && sim.SendSundry(100, 0, {uint8_t(v)});
        return sim.SendSundry(100, 1);
    }
    if (cmd == "sundry" || cmd == "fisheye") {
        // The two commands share the range check and the hex tail. "fisheye" keeps type 125 and
        // derives sub from the word, 1 for report and 2 for ctrl; "sundry" reads both numbers, in
        // decimal, from the line.
        int type = 125, sub = 0;
        if (cmd == "sundry" && !(in >> type)) return false;
        std::string which;
        if (cmd == "fisheye") {
            if (!(in >> which) || (which != "report" && which != "ctrl")) return false;
            sub = which == "report" ? 1 : 2;
        } else if (!(in >> sub)) {
            return false;
        }
        if (type < 0 || type > 255 || sub < 0 || sub > 255 || !ParseHex(in, &bytes)) return false;
        return sim.SendSundry(uint8_t(type), uint8_t(sub), bytes);
    }
    if (cmd == "debug") {
        int c = 0, st = 0;
        if (!(in >> c >> st) || c < 0 || c > 255 || st < 0 || st > 255) return false;
        sim.SendDebugCommand(uint8_t(c), uint8_t(st));
        return true;
    }
    if (cmd == "key" || cmd == "touch" || cmd == "dip" || cmd == "notice") return MenuCommand(sim, cmd, in);
    if (cmd == "monitor") {
        long v[6] = {0, 0, 0, 0, 0, 0};
        if (!(in >> v[0]) || v[0] < 0 || v[0] > 255) return false;
        // Only TYPE is required. The loop has no body: it stops at the first value it cannot read
        // and the rest stay 0. "monitor 2 0 51" gives {2, 0, 51, 0, 0, 0}, in the order TYPE, GW,
        // VRES, APPLY, TIME, SRC.
        for (int i = 1; i < 6 && (in >> v[i]); i++) {
        }
        if (v[1] < 0 || v[1] > 0xFFFF || v[2] < 0 || v[2] > 255 || v[3] < 0 || v[3] > 0xFFFF || v[5] < 0 ||
            v[5] > 0xFFFF)
            return false;
        sim.SendMonitorRequest(uint8_t(v[0]), uint16_t(v[1]), uint8_t(v[2]), uint16_t(v[3]), int32_t(v[4]),
                               uint16_t(v[5]));
        return true;
    }
    if (cmd == "memo") {
        int type = 0;
        std::string sub, data;
        // SUB is a single character and is sent as its character code. DATA is one token, so a
        // room name ends at the first space.
        if (!(in >> type >> sub) || type < 0 || type > 255 || sub.size() != 1) return false;
        in >> data;
        // For 'A' the data is a number sent as one byte, not text: "memo 4 A 1" sends {1}, and
        // without DATA the mode is 0. For other subs, DATA goes out as text, or the request
        // carries none.
        if (sub[0] == 'A') {
            const int mode = data.empty() ? 0 : atoi(data.c_str());
            if (mode < 0 || mode > 255) return false;
            sim.SendMemoRequest(uint8_t(type), 'A', {uint8_t(mode)});
        } else if (!data.empty()) {
            sim.SendMemoText(uint8_t(type), uint8_t(sub[0]), data);
        } else {
            sim.SendMemoRequest(uint8_t(type), uint8_t(sub[0]));
        }
        return true;
    }
    if (cmd == "rdlines") {
        for (const std::string& l : sim.RemoteDebugLines()) printf("%s\n", l.c_str());
        fflush(stdout);
        return true;
    }
    if (cmd == "chipid") {
        // SetChipId gets a bare pointer without a length, so the count of six has to be settled
        // here.
        if (!ParseHex(in, &bytes) || bytes.size() != 6) return false;
        sim.SetChipId(bytes.data());
        return true;
    }
    if (cmd == "tables") {
        for (const auto& [name, list] : sim.Tables().lists) {
            printf("%s: %zu rows%s\n", name.c_str(), list.rows.size(), list.open ? " (open)" : "");
            for (const coproc_sim::TableRow& r : list.rows)
                printf("  addr=%u target=%u ip=%u input=\"%s\" name=\"%s\"\n", r.addr, r.target, r.ip, r.input.c_str(),
                       r.name_text.c_str());
        }
        fflush(stdout);
        return true;
    }
    if (cmd == "tableanswer") {
        int opt = -1, result = 0;
        if (!(in >> opt >> result) || opt < 0 || opt > 255 || result < -1 || result > 255) return false;
        sim.SetTableOptionAnswer(uint8_t(opt), result);
        return true;
    }
    if (cmd == "firmware") {
        // Taken once, so the figures printed come from a single call. image and installed are
        // separate: the second is what "fwsave" writes.
        coproc_sim::FirmwareState fw = sim.Firmware();
        printf("boot=%d boot_requests=%d app_starts=%d image=%zu sections=%zu checksums=%d (len=%u sum=%08x %s) "
               "installed=%zu\n",
               fw.boot_mode ? 1 : 0, fw.boot_requests, fw.app_starts, fw.image.size(), fw.sections.size(),
               fw.checksums, fw.checksum_len, fw.checksum_sum, fw.checksum_ok ? "ok" : "not ok", fw.installed.size());
        fflush(stdout);
        return true;
    }
    if (cmd == "fwsave") {
        std::string path;
        if (!(in >> path)) return false;
        coproc_sim::FirmwareState fw = sim.Firmware();
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) return false;
        bool ok = fwrite(fw.installed.data(), 1, fw.installed.size(), f) == fw.installed.size();
        // fclose comes first in the expression so that the file is closed even after a short
        // write. Its result counts as well, because buffered data may only reach the disk at that
        // point. An empty image gives an empty file and succeeds.
        return fclose(f) == 0 && ok;
    }
    if (cmd == "fwrefuse") {
        int section = -1, n = 0;
        if (!(in >> section >> n) || section < 0 || section > 0xFFFF || n < 0 || n > 1000) return false;
        // Starts from the current script so that entries for other sections survive. The list of
        // this section is replaced, not extended: "fwrefuse 3 2" stores two Refuse actions for
        // section 3, and N = 0 stores an empty list.
        coproc_sim::FirmwareScript fs = sim.Firmware().script;
        fs.sections[uint16_t(section)] = std::vector<coproc_sim::FwAction>(size_t(n), coproc_sim::FwAction::Refuse);
        sim.SetFirmwareScript(fs);
        return true;
    }
    if (cmd == "count") {
        printf("messages=%zu acks=%d\n", sim.Messages().size(), sim.Acks());
        fflush(stdout);
        return true;
    }
    if (cmd == "reopen") {
        int ms = 1000;
        in >> ms;
        sim.Close();
        // Sleeps in the command thread, so input lines that follow are handled only after the
        // terminal has been reopened. A negative MS counts as 0. If reopening fails, the program
        // reports it and keeps running.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms > 0 ? ms : 0));
        if (sim.Open() != 0) fprintf(stderr, "coproc_sim: cannot open a pseudo-terminal again\n");
        return true;
    }
    if (cmd == "dial" || cmd == "divert" || cmd == "pickup" || cmd == "hangup" || cmd == "autopickup" || cmd == "calls")
        return CallCommand(calls, cmd, in);
    if (cmd == "quit") {
        // Goes through the same shutdown as a signal from outside. SIGTERM is blocked in the
        // process's threads, so it stays pending until the sigwait in main takes it; this thread
        // just returns to reading.
        kill(getpid(), SIGTERM);
        return true;
    }
    return false;
}

}  // namespace

// Returns 0 after a normal stop or --help, 1 when the pseudo-terminal cannot be opened and 2 for
// unusable arguments.
int main(int argc, char** argv)
{
    std::string root = getenv("STATION_ROOT") ? getenv("STATION_ROOT") : "";
    std::string link, log;
    bool quiet = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // The conditional picks the string to assign to, and ++i consumes the value. An option
        // given last without a value fails the i + 1 test and ends in the usage error below.
        if ((a == "--root" || a == "--link" || a == "--log") && i + 1 < argc) {
            (a == "--root" ? root : a == "--link" ? link : log) = argv[++i];
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else {
            fputs(kUsage, stderr);
            return 2;
        }
    }
    // --link alone is enough. Without a root there is no default log path, so log then stays empty
    // unless --log is given. An empty STATION_ROOT counts as not set.
    if (link.empty() && root.empty()) {
        fputs("coproc_sim: give --root or --link (or set STATION_ROOT)\n", stderr);
        return 2;
    }
    if (link.empty()) link = coproc_sim::CoprocSim::LinkPathFor(root);
    if (log.empty() && !root.empty()) log = coproc_sim::CoprocSim::LogPathFor(root);

    // signals are taken by this thread alone
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Must come before anything that can start a thread, because new threads inherit the mask. A
    // thread with these signals unblocked could receive one, and the default action would end the
    // process without the Stop and Close below.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    coproc_sim::CoprocSim sim(link, log);
    sim.SetEcho(!quiet);
    if (sim.Open() != 0) {
        fprintf(stderr, "coproc_sim: cannot open a pseudo-terminal at %s: %s\n", link.c_str(), strerror(errno));
        return 1;
    }

    // the call server's bus side: devices that call out, ring, answer and hang up
    coproc_sim::BusCalls calls(sim);
    calls.SetEcho(true);
    calls.Start();

    std::thread commands([&sim, &calls] {
        // One script per object id, 0 to 255. Only this thread uses the vector, so it needs no
        // lock.
        std::vector<coproc_sim::ObjectScript> scripts(256);
        std::string line;
        // at the end of input the simulator keeps running until it is stopped
        while (std::getline(std::cin, line))
            if (!Command(sim, calls, line, scripts)) fprintf(stderr, "coproc_sim: cannot read: %s\n", line.c_str());
    });
    // Detached because the thread may be blocked in getline for as long as standard input is open;
    // joining it would keep the program from ending after a signal.
    commands.detach();

    int sig = 0;
    // Blocks here for the life of the program. Which of the two signals arrived does not matter,
    // so sig is not looked at.
    sigwait(&stop, &sig);
    // Stopped before the simulator closes, since the bus calls work through it.
    calls.Stop();
    sim.Close();
    return 0;
}
