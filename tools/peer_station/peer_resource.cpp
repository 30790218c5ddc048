/*
 * Moves a numbered resource to or from a unit as a series of request and answer exchanges over a
 * PeerStation. An upload announces the length, MD5 and pack size, then sends packs in rising order
 * and an end; a download asks for the sizes first, then fetches pack by pack. Each step waits for
 * its answer before the next goes out, and a result other than 0 stops the transfer. Results from
 * the unit are 0 or above, while -1 means no usable answer came.
 */
#include "peer_station/peer_resource.h"

#include <algorithm>
#include <cstring>

#include "app/md5.h"
#include "app/obj_RsTransferServer/obj_RsTransferServer.h"
#include "app/zaf_udp_stack/udp_pack.h"

namespace {

constexpr int kAckWaitMs = 1500;

std::vector<uint8_t> Head(uint16_t rid) { return {uint8_t(rid >> 8), uint8_t(rid)}; }

// The result is the third byte, after two others. Callers pass the same vector to Request and to
// this function; that works because it is taken by reference and read only after Request has
// filled it.
int ResultOf(int rc, const std::vector<uint8_t>& answer)
{
    if (rc != 0 || answer.size() < 3) return -1;
    return answer[2];
}

}  // namespace

int PeerResourceClient::Request(uint16_t cmd, const std::vector<uint8_t>& payload, std::vector<uint8_t>* answer)
{
    // as a PC tool does: a command neither acknowledged nor answered was lost (a full receive
    // queue drops it unacknowledged) and goes again
    const uint16_t rsp = uint16_t(cmd + RSTRS_RSP_BIT);
    for (int attempt = 0; attempt < 3; attempt++) {
        // Each attempt takes a new id, so a late answer to an earlier attempt is not matched. The
        // mark is taken before sending, so that a quick reply is not missed.
        const uint16_t id = peer_.NextId();
        const size_t mark = peer_.Mark();
        if (peer_.SendPacket(unit_ip_, UDP_PACK_TYPE_DATA, cmd, id, payload) != 0) return -1;
        auto is_answer = [id, rsp](const PeerPacket& p) {
            return p.framed && p.type == UDP_PACK_TYPE_DATA && p.sum_ok && p.cmd == rsp && p.id == id;
        };
        auto is_ack = [id](const PeerPacket& p) { return p.IsAck() && p.id == id; };
        PeerPacket p;
        if (!peer_.WaitFor([&](const PeerPacket& q) { return is_answer(q) || is_ack(q); }, kAckWaitMs, &p, mark))
            continue;
        // Once acknowledged, the command is not sent again; only the longer wait for the answer
        // remains. It searches from the same mark, so an answer that arrived in the meantime still
        // counts.
        if (!is_answer(p) && !peer_.WaitFor(is_answer, wait_ms_, &p, mark)) return -1;
        if (answer) *answer = p.payload;
        return 0;
    }
    return -1;
}

int PeerResourceClient::SendReq(uint16_t rid, uint32_t file_length, uint16_t pack_length, const uint8_t md5[16],
                                const std::string& name)
{
    std::vector<uint8_t> b(RSTRS_SEND_REQ_HEAD_LEN + name.size());
    b[0] = uint8_t(rid >> 8);
    b[1] = uint8_t(rid);
    // High byte first: a length of 2500 (0x9C4) goes out as 00 00 09 C4.
    for (int i = 0; i < 4; i++) b[size_t(2 + i)] = uint8_t(file_length >> (24 - 8 * i));
    b[6] = uint8_t(pack_length >> 8);
    b[7] = uint8_t(pack_length);
    memcpy(b.data() + 8, md5, 16);
    // no terminator; the unit cuts it to 44
    if (!name.empty()) memcpy(b.data() + RSTRS_SEND_REQ_HEAD_LEN, name.data(), name.size());
    std::vector<uint8_t> a;
    return ResultOf(Request(RSTRS_CMD_SEND_REQ, b, &a), a);
}

int PeerResourceClient::SendPack(uint16_t rid, uint16_t pack_no, const std::vector<uint8_t>& data, int pack_length)
{
    // A negative pack_length states the real size; any other value goes into the header as given,
    // even if it differs from the data sent.
    const uint16_t n = uint16_t(pack_length < 0 ? int(data.size()) : pack_length);
    std::vector<uint8_t> b(RSTRS_PACK_HEAD_LEN + data.size());
    RsTrsCmd_SendOnePack_Stru pack{.resid = rid, .pack_no = pack_no, .pack_length = n, .data = data.data(),
                                   .data_len = uint32_t(data.size())};
    RsTrsCmd_SendOnePack_Pack(pack, b.data(), int(b.size()));
    std::vector<uint8_t> a;
    return ResultOf(Request(RSTRS_CMD_SEND_PACK, b, &a), a);
}

int PeerResourceClient::SendEnd(uint16_t rid)
{
    std::vector<uint8_t> a;
    return ResultOf(Request(RSTRS_CMD_SEND_END, Head(rid), &a), a);
}

int PeerResourceClient::SendCancel(uint16_t rid)
{
    std::vector<uint8_t> a;
    return ResultOf(Request(RSTRS_CMD_SEND_CANCEL, Head(rid), &a), a);
}

int PeerResourceClient::Apply(uint16_t rid)
{
    std::vector<uint8_t> a;
    return ResultOf(Request(RSTRS_CMD_UPDATE_REQ, Head(rid), &a), a);
}

int PeerResourceClient::SendResource(uint16_t rid, const std::vector<uint8_t>& data, const std::string& name,
                                     uint16_t pack_length, uint32_t first_pack, int64_t last_pack)
{
    MD5_CTX ctx;
    uint8_t md5[16];
    MD5Init(&ctx);
    if (!data.empty()) MD5Update(&ctx, data.data(), unsigned(data.size()));
    MD5Final(&ctx, md5);
    int rc = SendReq(rid, uint32_t(data.size()), pack_length, md5, name);
    // A zero pack length still sends the request and returns its result, but must stop before the
    // division below.
    if (rc != 0 || pack_length == 0) return rc;
    // Rounds up: 2500 bytes in packs of 1024 give 3 packs, the last of 452 bytes.
    const uint32_t packs = uint32_t((data.size() + pack_length - 1) / pack_length);
    // last_pack is inclusive and is cut to the packs that exist; a negative value means up to the
    // last one.
    const uint32_t end = last_pack < 0 ? packs : uint32_t(std::min<int64_t>(last_pack + 1, packs));
    for (uint32_t p = first_pack; p < end; p++) {
        const size_t at = size_t(p) * pack_length;
        std::vector<uint8_t> pack(data.begin() + long(at), data.begin() + long(std::min(data.size(), at + pack_length)));
        if ((rc = SendPack(rid, uint16_t(p), pack)) != 0) return rc;
    }
    // A range that stops short of the last pack returns 0 with no end sent.
    if (end < packs) return 0;
    return SendEnd(rid);
}

int PeerResourceClient::ReadReq(uint16_t rid, PeerResourceReadInfo* info)
{
    std::vector<uint8_t> a;
    if (Request(RSTRS_CMD_READ_REQ, Head(rid), &a) != 0) return -1;
    RsTrsCmd_ReadRsp_Stru r;
    if (RsTrsCmd_ReadRsp_Unpack(a.data(), int(a.size()), &r) != 0) return -1;
    info->agree = r.agree;
    info->file_length = r.file_length;
    info->pack_length = r.pack_length;
    memcpy(info->file_md5, r.file_md5, 16);
    info->file_name = r.file_name;
    return r.agree;
}

int PeerResourceClient::ReadPack(uint16_t rid, uint16_t pack_no, std::vector<uint8_t>* data)
{
    std::vector<uint8_t> a;
    std::vector<uint8_t> b = {uint8_t(rid >> 8), uint8_t(rid), uint8_t(pack_no >> 8), uint8_t(pack_no)};
    if (Request(RSTRS_CMD_READ_PACK, b, &a) != 0) return -1;
    RsTrsCmd_ReadOnePackRsp_Stru r;
    if (RsTrsCmd_ReadOnePackRsp_Unpack(a.data(), int(a.size()), &r) != 0) return -1;
    // The data is copied out whatever the result is, so callers must check the return value first.
    if (data) data->assign(r.data, r.data + r.pack_length);
    return r.result;
}

// Reports only whether an answer came; its content is not looked at.
int PeerResourceClient::ReadEnd(uint16_t rid) { return Request(RSTRS_CMD_READ_END, Head(rid), nullptr); }

int PeerResourceClient::ReadCancel(uint16_t rid)
{
    std::vector<uint8_t> a;
    return ResultOf(Request(RSTRS_CMD_READ_CANCEL, Head(rid), &a), a);
}

int PeerResourceClient::ReadResource(uint16_t rid, std::vector<uint8_t>* data, PeerResourceReadInfo* info)
{
    PeerResourceReadInfo local;
    PeerResourceReadInfo& in = info ? *info : local;
    int rc = ReadReq(rid, &in);
    if (rc != 0) return rc;
    data->clear();
    // With a pack length of 0 no pack is fetched, which also avoids dividing by zero, and the end
    // is still sent.
    const uint32_t packs = in.pack_length ? (in.file_length + in.pack_length - 1) / in.pack_length : 0;
    for (uint32_t p = 0; p < packs; p++) {
        std::vector<uint8_t> pack;
        // On failure the packs read so far stay in data, and neither end nor cancel is sent.
        if ((rc = ReadPack(rid, uint16_t(p), &pack)) != 0) return rc;
        data->insert(data->end(), pack.begin(), pack.end());
    }
    return ReadEnd(rid);
}
