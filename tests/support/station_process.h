// A real program of this build (station, or tarvisk) in a host of a NetLan, on its own unit
// root: its standard output and error go to <root>/tmp/<program>.out.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/netns.h"
#include "support/unit_root.h"

class StationProcess {
public:
    StationProcess(const NetLan& lan, int host, const UnitRoot_Fixture& root, const char* program = "station")
        : lan_(lan), host_(host), root_(root), program_(program)
    {
    }
    ~StationProcess() { Stop(); }
    StationProcess(const StationProcess&) = delete;
    StationProcess& operator=(const StationProcess&) = delete;

    // starts the program and waits for its "<program>: started" line; false (with the traces
    // in *why) when it is not built, ended first, or did not start within a bound that only
    // catches a start that hangs
    bool Start(std::string* why);
    // starts the program and returns at once; false (with *why) when it is not built or no
    // process could be made
    bool Launch(std::string* why);
    // waits up to timeout_ms for the program to end by itself: true and its waitpid status
    bool WaitExit(int* status, int timeout_ms);
    // SIGTERM and waits for the process
    void Stop();
    // the process still runs (it did not end or crash)
    bool Alive() const;
    // what it printed so far
    std::string Traces() const;
    pid_t pid() const { return pid_; }

private:
    const NetLan& lan_;
    int host_;
    const UnitRoot_Fixture& root_;
    std::string program_;
    pid_t pid_ = -1;
};

// a file's whole content ("" when it cannot be read)
std::string Test_ReadText(const std::string& path);
