// A unit root of its own for a fuzz target (in /dev/shm when it can), removed at exit.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/trace.h"
#include "board/unit_path.h"

inline void FuzzQuietTrace(const char*, size_t) {}

// makes <base>/<name>.<pid>/mnt/nand1-2/res, sets it as the unit root, quietens traces
inline void FuzzUnitRoot_SetUp(const char* name)
{
    static std::string root;
    if (!root.empty()) return;
    Trace_SetSink(FuzzQuietTrace);
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    root = std::string(base) + "/" + name + "." + std::to_string(getpid());
    std::filesystem::create_directories(root + "/mnt/nand1-2/res");
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    });
    setenv("STATION_ROOT", root.c_str(), 1);
    UnitPath_Reload();
}

inline void FuzzUnitRoot_Write(const char* unit_path, const void* data, size_t size)
{
    FILE* f = fopen(UnitPath(unit_path).c_str(), "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);
}
