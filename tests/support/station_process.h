// A real station program of this build in a host of a NetLan, on its own unit root: its
// standard output and error go to <root>/tmp/station.out.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/netns.h"
#include "support/unit_root.h"

class StationProcess {
public:
    StationProcess(const NetLan& lan, int host, const UnitRoot_Fixture& root) : lan_(lan), host_(host), root_(root) {}
    ~StationProcess() { Stop(); }
    StationProcess(const StationProcess&) = delete;
    StationProcess& operator=(const StationProcess&) = delete;

    // starts the program and waits for its "station: started" line; false (with the traces
    // in *why) when it is not built or did not start in time
    bool Start(std::string* why);
    // SIGTERM and waits for the process
    void Stop();
    // the process still runs (it did not end or crash)
    bool Alive() const;
    // what it printed so far
    std::string Traces() const;

private:
    const NetLan& lan_;
    int host_;
    const UnitRoot_Fixture& root_;
    pid_t pid_ = -1;
};

// a file's whole content ("" when it cannot be read)
std::string Test_ReadText(const std::string& path);
