// sip_agent: the stand-in SIP user agent, for the demo and for people. Connects to the unit's
// <root>/tmp/server_socket (again whenever the unit goes away), logs every command package,
// answers heartbeats and register commands as told, and sends notifications typed on its
// standard input or written to a named pipe (see --help).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sip_agent/sip_agent.h"

namespace {

// Printed to standard output for --help, and to standard error with exit code 2 when an option or
// mode is wrong. The words and ranges are checked in Command(), Heartbeat() and Register(), so a
// change there needs one here too.
const char kUsage[] =
    "usage: sip_agent [--root DIR] [--socket PATH] [--log FILE] [--input FIFO] [--quiet]\n"
    "                 [--heartbeat answer|silent|late:MS] [--register ok|fail:CODE|silent]\n"
    "  --root DIR    the unit root (default $STATION_ROOT); the socket is DIR/tmp/server_socket\n"
    "  --socket PATH the unit's socket instead\n"
    "  --log FILE    the text log (default DIR/tmp/sip_agent.log)\n"
    "  --input FIFO  also read commands from this named pipe (made when missing)\n"
    "  --quiet       do not copy log lines to standard output\n"
    "  --heartbeat   how heartbeats (48) are answered with 49 (answer)\n"
    "  --register    how register commands (34) are answered: 16/1, 16/2 with CODE, or not (ok)\n"
    "Runs until SIGINT, SIGTERM or 'quit'. Commands (bytes in hex, numbers in decimal):\n"
    "  event EV [HH ...]       notification 16: event EV and the bytes after it\n"
    "                          (9 rings, 10 answered, 14 ended, 1 registered, 2 01 91 refused 401)\n"
    "  dtmf KEYS               notification 17 for each key (\"1#\")\n"
    "  account PROXY IDENTITY PASSWORD  notification 33\n"
    "  heartack                notification 49\n"
    "  send TYPE VALUE [HH ...] any package\n"
    "  raw HH ...              bytes as they stand\n"
    "  split PIECES GAP_MS     later writes go out in pieces (1: whole)\n"
    "  farend RING ANSWER N GAP HANGUP  a far end for the unit's calls: after each invite it\n"
    "                          rings, answers N times GAP ms apart and hangs up after these ms\n"
    "                          (-1: never)\n"
    "  heartbeat answer|silent|late MS\n"
    "  register ok|fail CODE|silent\n"
    "  commands                the command packages received so far\n"
    "  config TEXT             writes TEXT (\\n for a line end) as config.zpt; 'config -' removes it\n"
    "  away | back             leave the unit / connect again\n"
    "  quit\n";

// Takes everything left on the line, so it has to be the last thing read from a command. No bytes
// at all is a success with an empty list, and a caller that needs some checks for that itself.
bool ParseHex(std::istringstream& in, std::vector<uint8_t>* out)
{
    std::string tok;
    while (in >> tok) {
        char* end = nullptr;
        unsigned long v = strtoul(tok.c_str(), &end, 16);
        // *end catches a token with leftovers such as "1G". The upper bound refuses "1FF", and
        // also "-1", which strtoul turns into a huge value.
        if (!end || *end || v > 0xFF) return false;
        out->push_back(uint8_t(v));
    }
    return true;
}

// Stores the number only on success, so callers keep their start value otherwise. A number too big
// for long saturates at its limit and then fails a narrower range.
bool ParseInt(const std::string& text, long lo, long hi, long* out)
{
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    // An empty text needs its own test: strtol would return 0 with end on the terminating zero,
    // which looks like a valid 0.
    if (text.empty() || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Serves both the --heartbeat option and the heartbeat command. The delay text matters only for
// "late", where it must be 0 to 600000 ms; a refused mode leaves the agent's setting as it was.
bool Heartbeat(sip_agent::SipAgent& a, const std::string& mode, const std::string& ms_text)
{
    long ms = 0;
    // The comma operator runs the setter, drops its empty result and returns true.
    if (mode == "answer") return a.SetHeartbeat(sip_agent::HeartbeatMode::Answer), true;
    if (mode == "silent") return a.SetHeartbeat(sip_agent::HeartbeatMode::Silent), true;
    if (mode == "late" && ParseInt(ms_text, 0, 600000, &ms))
        return a.SetHeartbeat(sip_agent::HeartbeatMode::Late, int(ms)), true;
    return false;
}

bool Register(sip_agent::SipAgent& a, const std::string& mode, const std::string& code_text)
{
    long code = 0;
    if (mode == "ok") return a.SetRegister(sip_agent::RegisterMode::Accept), true;
    if (mode == "silent") return a.SetRegister(sip_agent::RegisterMode::Silent), true;
    // The code is limited to 0xFFFF because OnCommand() sends it as two bytes.
    if (mode == "fail" && ParseInt(code_text, 0, 0xFFFF, &code))
        return a.SetRegister(sip_agent::RegisterMode::Refuse, int(code)), true;
    return false;
}

// "late:MS" and "fail:CODE" of the options as two words
void SplitOption(const std::string& v, std::string* mode, std::string* arg)
{
    // Without a colon c is npos and the whole text becomes the mode. "late:500" gives "late" and
    // "500".
    size_t c = v.find(':');
    *mode = v.substr(0, c);
    *arg = c == std::string::npos ? "" : v.substr(c + 1);
}

// A line that was understood but could not be sent still counts as read, so the failure is told
// here and not through the result of Command().
void Report(bool sent)
{
    if (!sent) fprintf(stderr, "sip_agent: not sent: no connection to the unit\n");
}

// one command line; false on a line it cannot read
bool Command(sip_agent::SipAgent& a, const std::string& line, bool* quit)
{
    std::istringstream in(line);
    std::string cmd;
    // A blank line is accepted and does nothing.
    if (!(in >> cmd)) return true;
    std::vector<uint8_t> bytes;
    std::string w1, w2, w3;
    long n = 0, m = 0;
    if (cmd == "event") {
        // "event 2 01 91" gives n = 2 and the bytes 01 91, which are 0x0191, or 401, high byte
        // first.
        if (!(in >> w1) || !ParseInt(w1, 0, 255, &n) || !ParseHex(in, &bytes)) return false;
        return Report(a.SendEvent(uint8_t(n), bytes)), true;
    }
    if (cmd == "dtmf") {
        if (!(in >> w1)) return false;
        // One package per character, so "1#" sends two and each can fail on its own.
        for (char k : w1) Report(a.SendDtmf(k));
        return true;
    }
    if (cmd == "account") {
        // The words are split at blanks, so none of the three can contain one.
        if (!(in >> w1 >> w2 >> w3)) return false;
        return Report(a.SendAccount(w1, w2, w3)), true;
    }
    if (cmd == "heartack") return Report(a.SendHeartAck()), true;
    if (cmd == "send") {
        if (!(in >> w1 >> w2) || !ParseInt(w1, 0, 255, &n) || !ParseInt(w2, 0, 0x7FFFFFFF, &m) || !ParseHex(in, &bytes))
            return false;
        // The same limit as kDataMax. Package() returns nothing for longer data, which would be
        // reported as a missing connection, so the line is refused here.
        if (bytes.size() > 240) return false;
        return Report(a.SendPackage(uint8_t(n), uint32_t(m), bytes)), true;
    }
    if (cmd == "raw") {
        if (!ParseHex(in, &bytes) || bytes.empty()) return false;
        return Report(a.SendRaw(bytes)), true;
    }
    if (cmd == "farend") {
        std::string w[5];
        long v[5];
        // The lowest values for RING, ANSWER, N, GAP and HANGUP in that order. -1 leaves out the
        // ring, the answers or the hangup, while N is at least 1.
        const long lo[5] = {-1, -1, 1, 0, -1};
        for (int i = 0; i < 5; i++)
            if (!(in >> w[i]) || !ParseInt(w[i], lo[i], 600000, &v[i])) return false;
        sip_agent::FarEnd far;
        far.on = true;
        far.ring_ms = int(v[0]);
        far.answer_ms = int(v[1]);
        far.answers = int(v[2]);
        far.answer_gap_ms = int(v[3]);
        far.hangup_ms = int(v[4]);
        // Replaces the far end as a whole and applies from the next invite; events already placed
        // for a running call keep their times.
        return a.SetFarEnd(far), true;
    }
    if (cmd == "split") {
        if (!(in >> w1 >> w2) || !ParseInt(w1, 1, 1000, &n) || !ParseInt(w2, 0, 60000, &m)) return false;
        return a.SetSplit(int(n), int(m)), true;
    }
    if (cmd == "heartbeat") {
        in >> w1 >> w2;
        // Missing words stay empty, so "late" without a number is refused by ParseInt().
        return Heartbeat(a, w1, w2);
    }
    if (cmd == "register") {
        in >> w1 >> w2;
        return Register(a, w1, w2);
    }
    if (cmd == "config") {
        std::string rest;
        // Takes the rest of the line with its inner blanks. With nothing after the command, rest
        // stays empty and an empty file is written.
        std::getline(in >> std::ws, rest);
        if (rest == "-") return a.RemoveConfig();
        std::string text;
        for (size_t i = 0; i < rest.size(); i++) {
            // Only the pair backslash and n is translated; a backslash before another character,
            // or at the end, is kept.
            if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == 'n') {
                text += '\n';
                i++;
            } else {
                text += rest[i];
            }
        }
        return a.WriteConfig(text);
    }
    if (cmd == "commands") {
        // Commands() returns a copy, so the agent's thread can go on adding packages while the
        // list is printed.
        for (const auto& c : a.Commands()) printf("%.0f ms %s\n", c.t_ms, sip_agent::SipAgent::Describe(c).c_str());
        fflush(stdout);
        return true;
    }
    // "away" returns once the connection is closed, or after five seconds at the latest.
    if (cmd == "away" || cmd == "back") return a.SetAway(cmd == "away"), true;
    if (cmd == "quit") return *quit = true, true;
    return false;
}

// The end of the input ends only this reader. The agent keeps running with its standard input
// closed, until a signal or a "quit" from the pipe.
void Serve(sip_agent::SipAgent& a, std::istream& in)
{
    std::string line;
    bool quit = false;
    while (!quit && std::getline(in, line))
        if (!Command(a, line, &quit)) fprintf(stderr, "sip_agent: cannot read: %s\n", line.c_str());
    // SIGTERM is blocked in the threads, so it stays pending until sigwait() in main() takes it;
    // "quit" and a signal from outside thus share one way out.
    if (quit) kill(getpid(), SIGTERM);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* env_root = getenv("STATION_ROOT");
    std::string root = env_root ? env_root : "";
    std::string socket_path, log_path, input;
    std::string hb_mode = "answer", hb_arg, reg_mode = "ok", reg_arg;
    bool quiet = false;
    for (int i = 1; i < argc; i++) {
        std::string o = argv[i];
        // Moves i past the value it takes. An option at the end of the line without a value gets
        // an empty string.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (o == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (o == "--root") {
            root = next();
        } else if (o == "--socket") {
            socket_path = next();
        } else if (o == "--log") {
            log_path = next();
        } else if (o == "--input") {
            input = next();
        } else if (o == "--quiet") {
            quiet = true;
        } else if (o == "--heartbeat") {
            SplitOption(next(), &hb_mode, &hb_arg);
        } else if (o == "--register") {
            SplitOption(next(), &reg_mode, &reg_arg);
        } else {
            fputs(kUsage, stderr);
            return 2;
        }
    }
    // An empty root gives /tmp/server_socket. The log differs: without a root or --log, no log
    // file is written.
    if (socket_path.empty()) socket_path = sip_agent::SipAgent::SocketPathFor(root);
    if (log_path.empty() && !root.empty()) log_path = sip_agent::SipAgent::LogPathFor(root);

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Has to come before any thread starts, because threads inherit the mask. A thread without it
    // could receive SIGINT, whose default action ends the process before Stop().
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // An empty path makes WriteConfig() and RemoveConfig() return false without touching a file.
    const std::string config_path = root.empty() ? "" : sip_agent::SipAgent::ConfigPathFor(root);
    sip_agent::SipAgent agent({.socket_path = socket_path, .log_path = log_path, .config_path = config_path});
    agent.SetEcho(!quiet);
    // Set before Start(), so that the very first package is already answered as told.
    if (!Heartbeat(agent, hb_mode, hb_arg) || !Register(agent, reg_mode, reg_arg)) {
        fputs(kUsage, stderr);
        return 2;
    }
    if (agent.Start() != 0) {
        fprintf(stderr, "sip_agent: cannot start\n");
        return 1;
    }
    printf("sip_agent: connecting to %s\n", socket_path.c_str());
    fflush(stdout);

    std::thread from_stdin([&agent] { Serve(agent, std::cin); });
    // Detached because a thread blocked in getline() could not be joined at shutdown.
    from_stdin.detach();
    if (!input.empty()) {
        // A pipe that already exists is used again. On other errors the return destroys the agent,
        // which stops its thread.
        if (mkfifo(input.c_str(), 0600) != 0 && errno != EEXIST) {
            fprintf(stderr, "sip_agent: cannot make %s: %s\n", input.c_str(), strerror(errno));
            return 1;
        }
        std::thread from_fifo([&agent, input] {
            // opened for writing too, so the pipe never ends when a writer closes it
            int fd = open(input.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) {
                fprintf(stderr, "sip_agent: cannot open %s: %s\n", input.c_str(), strerror(errno));
                return;
            }
            std::string line;
            bool quit = false;
            char c;
            // Reads block until a writer sends something. Text without a line end stays in line
            // and is continued by whatever the next writer sends.
            while (!quit && read(fd, &c, 1) == 1) {
                if (c != '\n') {
                    line += c;
                    continue;
                }
                if (!Command(agent, line, &quit)) fprintf(stderr, "sip_agent: cannot read: %s\n", line.c_str());
                line.clear();
            }
            if (quit) kill(getpid(), SIGTERM);
        });
        from_fifo.detach();
    }

    int sig = 0;
    sigwait(&stop, &sig);
    // Joins the agent's thread and closes the connection while the log is still open; the
    // destructor closes the log after that.
    agent.Stop();
    return 0;
}
