// A fresh unit root for one test: made by tools/unit_root/make_unit_root.sh, set as
// STATION_ROOT (and HOME = root + "/"), removed afterwards.
#pragma once

#include <string>
#include <vector>

class UnitRoot_Fixture {
public:
    UnitRoot_Fixture();
    ~UnitRoot_Fixture();
    UnitRoot_Fixture(const UnitRoot_Fixture&) = delete;
    UnitRoot_Fixture& operator=(const UnitRoot_Fixture&) = delete;

    const std::string& root() const { return root_; }
    // the host path of a unit path ("/mnt/nand1-2/x" -> <root>/mnt/nand1-2/x)
    std::string Path(const std::string& unit_path) const { return root_ + unit_path; }
    void WriteFile(const std::string& unit_path, const std::string& text) const;
    std::string ReadFile(const std::string& unit_path) const;
    bool Exists(const std::string& unit_path) const;
    // what the stand-in tools recorded, one call a line ("reboot", "date -s ...")
    std::vector<std::string> ToolCalls() const;
    // what the shell-tool runner recorded (runs and the text of unit scripts)
    std::string ShellLog() const;

private:
    std::string root_;
};

// runs a program with an argument list; its exit status (-1 when it could not start)
int Test_RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);
// true once the process has ended: gone, or a zombie that nobody reaped (a container's first
// process may never reap the orphans of a killed tool)
bool Test_ProcessEnded(int pid);
