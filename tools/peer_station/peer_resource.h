// A PC tool's side of the resource transfer: sends a file to the unit in numbered packs (with
// resume and cancel) and reads a registered one back, over a PeerStation whose ports are the
// unit's port 25008. Each call is one request and waits for its answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peer_station/peer_station.h"

struct PeerResourceReadInfo {
    uint8_t agree = 1;
    uint32_t file_length = 0;
    uint16_t pack_length = 0;
    uint8_t file_md5[16]{};
    std::string file_name;
};

class PeerResourceClient {
public:
    PeerResourceClient(PeerStation& peer, uint32_t unit_ip, int wait_ms = 7100)
        : peer_(peer), unit_ip_(unit_ip), wait_ms_(wait_ms) {}

    // each returns the answer's result byte (0 success), or -1 when no answer came
    int SendReq(uint16_t rid, uint32_t file_length, uint16_t pack_length, const uint8_t md5[16],
                const std::string& name);
    // pack_length: the field (defaults to the data's size)
    int SendPack(uint16_t rid, uint16_t pack_no, const std::vector<uint8_t>& data, int pack_length = -1);
    int SendEnd(uint16_t rid);
    int SendCancel(uint16_t rid);
    int Apply(uint16_t rid);  // 0x3011

    // the whole send: request, packs first_pack .. (last_pack or the end), then the end
    // command when the last pack went; the first failing step's result, -1 silence, else 0
    int SendResource(uint16_t rid, const std::vector<uint8_t>& data, const std::string& name, uint16_t pack_length,
                     uint32_t first_pack = 0, int64_t last_pack = -1);

    // 0x3101: the answer's fields (agree 1 on refusal); -1 no answer
    int ReadReq(uint16_t rid, PeerResourceReadInfo* info);
    // one pack's data; result byte or -1
    int ReadPack(uint16_t rid, uint16_t pack_no, std::vector<uint8_t>* data);
    int ReadEnd(uint16_t rid);     // 0 answered, -1 not
    int ReadCancel(uint16_t rid);  // the result byte or -1
    // the whole read-back: request, every pack, end; 0 and the bytes, else the failing result
    int ReadResource(uint16_t rid, std::vector<uint8_t>* data, PeerResourceReadInfo* info = nullptr);

    // one request and its answer's payload; -1 silence
    int Request(uint16_t cmd, const std::vector<uint8_t>& payload, std::vector<uint8_t>* answer);

private:
    PeerStation& peer_;
    uint32_t unit_ip_;
    int wait_ms_;
};
