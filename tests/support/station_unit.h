// One whole unit for tests between stations: its unit root, its simulated co-processor with
// the call server's bus side, and a real station (or tarvisk) process in a host of a NetLan.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "coproc_sim/bus_calls.h"
#include "coproc_sim/coproc_sim.h"
#include "support/netns.h"
#include "support/station_process.h"
#include "support/unit_root.h"
#include "support/wait_until.h"

// 16-bit little-endian samples as the unit root's sound files hold them
inline void StationUnit_WriteRaw(const std::string& path, const std::vector<int16_t>& s)
{
    std::ofstream out(path, std::ios::binary);
    for (int16_t v : s) {
        out.put(char(uint16_t(v) & 0xFF));
        out.put(char(uint16_t(v) >> 8));
    }
}

// the samples of such a file (empty when it cannot be read)
inline std::vector<int16_t> StationUnit_ReadRaw(const std::string& path)
{
    const std::string b = Test_ReadText(path);
    std::vector<int16_t> s(b.size() / 2);
    for (size_t i = 0; i < s.size(); i++) s[i] = int16_t(uint8_t(b[2 * i]) | uint8_t(b[2 * i + 1]) << 8);
    return s;
}

struct StationUnit {
    StationUnit(const NetLan& lan, int host, const char* program = "station")
        : host_(host), tarvisk_(std::string(program) == "tarvisk"), station(lan, host, root, program)
    {
    }
    ~StationUnit() { Stop(); }

    // identity (node id, a MAC of its own), the capture file's samples, the co-processor
    void Prepare(uint16_t node_id, const std::vector<int16_t>& capture = {})
    {
        char mac[7] = {0x02, 0x00, char(0xc6), 0x33, 0x64, char(0x0a + host_), 0};
        char sn[64];
        snprintf(sn, sizeof sn, "#mfg_sn 0200c63364%02x\r\n#ip_node_id %u\n#dip_set_node_id 0\n", 0x0a + host_, node_id);
        root.WriteFile("/mnt/nand1-1/mfg_sn", sn);
        if (!capture.empty()) StationUnit_WriteRaw(root.Path("/tmp/sound/default1.in.raw"), capture);
        sim = std::make_unique<coproc_sim::CoprocSim>(coproc_sim::CoprocSim::LinkPathFor(root.root()),
                                                      coproc_sim::CoprocSim::LogPathFor(root.root()));
        ASSERT_EQ(0, sim->Open());
        sim->SetChipId(reinterpret_cast<const uint8_t*>(mac));
        calls = std::make_unique<coproc_sim::BusCalls>(*sim);
        calls->Start();
    }

    void Start()
    {
        std::string why;
        ASSERT_TRUE(station.Start(&why)) << why;
        // station: network management's start work has asked the co-processor, the unit is up
        // (tarvisk's started line comes after all its steps)
        if (!tarvisk_) {
            ASSERT_TRUE(WaitUntil([&] { return sim->Network().chip_id_requests >= 1; }, 20000));
        }
    }

    void Stop()
    {
        if (calls) calls->Stop();
        station.Stop();
    }

    // the station process still runs (it did not end or crash)
    bool Alive() const { return station.Alive(); }
    std::string Traces() const { return station.Traces(); }
    // what the unit played so far (its ALSA file plugin's output)
    std::vector<int16_t> Played() const { return StationUnit_ReadRaw(root.Path("/tmp/sound/default0.out.raw")); }

    UnitRoot_Fixture root;
    std::unique_ptr<coproc_sim::CoprocSim> sim;
    std::unique_ptr<coproc_sim::BusCalls> calls;

private:
    int host_;
    bool tarvisk_;

public:
    StationProcess station;
};
