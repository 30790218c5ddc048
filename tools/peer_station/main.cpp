// peer_station: a peer on the unit's LAN from the command line. Run it inside the peer's network
// namespace (ip netns exec NAME peer_station ...).
//
//   peer_station [options] listen SECONDS          print what arrives
//   peer_station [options] data IP CMD [HEX]       send a data packet, wait for its acknowledgement
//   peer_station [options] request IP CMD [HEX]    send a request, print the answer
//   peer_station [options] request-listen IP CMD HEX SECONDS
//                                                  send a request, print the answer and what arrives after it
//   peer_station [options] data-listen IP CMD HEX SECONDS
//                                                  send a data packet, print what arrives after it
//   peer_station [options] raw IP HEX              send these bytes as one datagram
//   peer_station [options] video-recv GROUP PORT FILE SECONDS
//                                                  join a video group, write its frames to an .h264 file
//   peer_station [options] video-send IP PORT FILE [FPS]
//                                                  send an .h264 file's access units as fragments (10 a second)
//   peer_station subscribe IP SECONDS [DEV [FILE]]  subscribe to a unit's camera as a viewer (28000 <- 28001);
//                                                  with FILE, record the stream for SECONDS, then desubscribe
//   peer_station desubscribe IP                    end a subscription
//   peer_station adjust IP DIR TYPE [C B COL]      image adjust 0x0010 on 25000, print the 0x0090 reply
//   peer_station --listen-port 25008 --send-port 25008 send-resource IP RID FILE [NAME [PACK_LEN]]
//                                                  send a file as resource RID in packs (1024), then the end
//   peer_station ... read-resource IP RID FILE       read resource RID back into FILE
//   peer_station ... apply-resource IP RID           apply request 0x3011
//   a camera unit for the unit's client: --listen-port 28001 --send-port 28000 --answer 0001:HEX listen N
// options:
//   --listen-port N (25000)  --send-port N (25000)  --iface NAME (eth0)  --raw (no framing)
//   --no-ack  --join GROUP  --answer CMD:HEX[:DELAY_MS]  --wait MS (request wait, 7100)
//   --monlink on:VRES | ng:REASON | proxy:IP:GATEWAY   answer monitor link requests (0x1001 '4')
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/task_monitor/monitor_link.h"
#include "peer_station/peer_resource.h"
#include "peer_station/peer_station.h"
#include "peer_station/peer_video.h"

namespace {

int Usage()
{
    fprintf(stderr,
            "usage: peer_station [--listen-port N] [--send-port N] [--iface NAME] [--raw] [--no-ack]\n"
            "                    [--join GROUP] [--answer CMD:HEX[:DELAY_MS]] [--wait MS]\n"
            "                    [--monlink on:VRES | ng:REASON | proxy:IP:GATEWAY]\n"
            "                    listen SECONDS | data IP CMD [HEX] | request IP CMD [HEX] | raw IP HEX\n"
            "                    | request-listen IP CMD HEX SECONDS | data-listen IP CMD HEX SECONDS\n"
            "                    | video-recv GROUP PORT FILE SECONDS | video-send IP PORT FILE [FPS]\n"
            "                    | send-resource IP RID FILE [NAME [PACK_LEN]] | read-resource IP RID FILE\n"
            "                    | apply-resource IP RID\n");
    return 2;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>* out)
{
    out->clear();
    std::string h;
    for (char c : text)
        if (c != ' ' && c != ':' && c != '-') h += c;
    if (h.size() % 2) return false;
    for (size_t i = 0; i < h.size(); i += 2) {
        char* end = nullptr;
        std::string byte = h.substr(i, 2);
        long v = strtol(byte.c_str(), &end, 16);
        if (*end) return false;
        out->push_back(uint8_t(v));
    }
    return true;
}

bool ParseIp(const char* text, uint32_t* ip)
{
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    *ip = a.s_addr;
    return true;
}

bool ParseCmd(const char* text, uint16_t* cmd)
{
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 16);
    if (*end || v > 0xFFFF) return false;
    *cmd = uint16_t(v);
    return true;
}

// the 19-byte answer to a monitor link request: granted with the resource, refused with a
// reason, or sent on to a proxy (by its address, or by gateway id with address 0.0.0.0)
bool MonLinkAnswerArg(const std::string& text, std::vector<uint8_t>* out)
{
    mon_link_response r{};
    r.mon_type = '4';
    std::istringstream in(text);
    std::string kind, a, b;
    std::getline(in, kind, ':');
    std::getline(in, a, ':');
    std::getline(in, b, ':');
    char* end = nullptr;
    if (kind == "on") {
        const unsigned long vres = strtoul(a.c_str(), &end, 10);
        if (a.empty() || *end || vres > 255) return false;
        r.vres_id = r.result.vres_id = uint8_t(vres);
        r.result.state = MON_SERVICE_ON;
    } else if (kind == "ng") {
        const unsigned long reason = strtoul(a.c_str(), &end, 10);
        if (a.empty() || *end || reason > 3) return false;
        r.result.state = MON_SERVICE_NG;
        r.result.reason = int32_t(reason);
    } else if (kind == "proxy") {
        const unsigned long gw = strtoul(b.c_str(), &end, 10);
        if (!ParseIp(a.c_str(), &r.result.ipaddr) || b.empty() || *end || gw > 0xFFFFFFFFul) return false;
        r.result.state = MON_SERVICE_PROXY;
        r.result.gateway = uint32_t(gw);
    } else {
        return false;
    }
    out->resize(19);
    MonLinkResponse_Pack(r, out->data());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    PeerStationConfig cfg;
    bool ack = true;
    std::vector<std::string> groups;
    struct AnswerArg {
        uint16_t cmd;
        std::vector<uint8_t> payload;
        int delay;
    };
    std::vector<AnswerArg> answers;
    int wait_ms = 7100;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        std::string o = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (o == "--listen-port" && (v = next())) cfg.listen_port = (unsigned short)atoi(v);
        else if (o == "--send-port" && (v = next())) cfg.send_port = (unsigned short)atoi(v);
        else if (o == "--iface" && (v = next())) cfg.ifname = v;
        else if (o == "--raw") cfg.framed = false;
        else if (o == "--no-ack") ack = false;
        else if (o == "--join" && (v = next())) groups.push_back(v);
        else if (o == "--wait" && (v = next())) wait_ms = atoi(v);
        else if (o == "--answer" && (v = next())) {
            std::string s = v;
            size_t c1 = s.find(':');
            size_t c2 = c1 == std::string::npos ? c1 : s.find(':', c1 + 1);
            AnswerArg a{0, {}, 0};
            if (c1 == std::string::npos || !ParseCmd(s.substr(0, c1).c_str(), &a.cmd) ||
                !ParseHex(s.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1), &a.payload))
                return Usage();
            if (c2 != std::string::npos) a.delay = atoi(s.c_str() + c2 + 1);
            answers.push_back(a);
        } else if (o == "--monlink" && (v = next())) {
            AnswerArg a{MON_CMD_LINK_REQ, {}, 0};
            if (!MonLinkAnswerArg(v, &a.payload)) return Usage();
            answers.push_back(a);
        } else
            return Usage();
    }
    if (i >= argc) return Usage();
    std::string what = argv[i++];

    // the video commands use sockets of their own, not the command port
    if (what == "video-recv" && i + 3 < argc) {
        PeerVideoReceiver rx;
        if (rx.Start(argv[i], (unsigned short)atoi(argv[i + 1]), cfg.ifname) != 0) {
            perror("peer_station: video socket");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(atoi(argv[i + 3])));
        rx.Stop();
        for (const auto& f : rx.Frames())
            printf("frame %u ts=%u bytes=%zu arrived=%lld..%lld ms\n", unsigned(f.frame_no), unsigned(f.timestamp),
                   f.bytes.size(), (long long)f.first_ms, (long long)f.last_ms);
        return rx.WriteFile(argv[i + 2]) == 0 ? 0 : 1;
    }
    if (what == "video-send" && i + 2 < argc) {
        std::vector<uint8_t> stream;
        uint32_t dest = 0;
        if (!ParseIp(argv[i], &dest) || !PeerVideo_ReadFile(argv[i + 2], &stream)) return Usage();
        PeerVideoSender tx;
        if (tx.Open(cfg.ifname) != 0) return 1;
        auto units = PeerVideo_SplitAccessUnits(stream);
        int sent = tx.SendUnits(dest, (unsigned short)atoi(argv[i + 1]), units, i + 3 < argc ? atoi(argv[i + 3]) : 10);
        printf("%d of %zu access units sent\n", sent, units.size());
        return sent == int(units.size()) ? 0 : 1;
    }

    const bool subscription = what == "subscribe" || what == "desubscribe";
    if (subscription && cfg.listen_port == 25000 && cfg.send_port == 25000) {
        cfg.listen_port = 28000;
        cfg.send_port = 28001;
    }
    PeerStation peer(cfg);
    if (peer.Start() != 0) {
        perror("peer_station: socket");
        return 1;
    }
    peer.SetAutoAck(ack);
    for (const auto& g : groups)
        if (peer.JoinGroup(g) != 0) fprintf(stderr, "peer_station: cannot join %s\n", g.c_str());
    for (const auto& a : answers) peer.SetAnswer(a.cmd, a.payload, a.delay);

    uint32_t ip = 0;
    uint16_t cmd = 0;
    std::vector<uint8_t> bytes;
    if (what == "listen" && i < argc) {
        int secs = atoi(argv[i]);
        size_t from = 0;
        PeerPacket p;
        auto any = [](const PeerPacket&) { return true; };
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
        while (std::chrono::steady_clock::now() < until) {
            if (peer.WaitFor(any, 100, &p, from)) {
                printf("%s\n", PeerStation::Describe(p).c_str());
                fflush(stdout);
                from++;
            }
        }
        return 0;
    }
    if ((what == "request-listen" || what == "data-listen") && i + 3 < argc) {
        if (!ParseIp(argv[i], &ip) || !ParseCmd(argv[i + 1], &cmd) || !ParseHex(argv[i + 2], &bytes)) return Usage();
        PeerPacket answer;
        const size_t from = peer.Mark();
        if (what == "data-listen")
            printf("%s\n", peer.SendData(ip, cmd, bytes) == 0 ? "acknowledged" : "no acknowledgement");
        else if (peer.SendRequest(ip, cmd, bytes, &answer, wait_ms) != 0)
            printf("no answer\n");
        else
            printf("%s\n", PeerStation::Describe(answer).c_str());
        fflush(stdout);
        // reports that follow the request (answered by --answer), the request's own answer aside
        size_t next = from;
        auto later = [&](const PeerPacket& q) { return !(q.cmd == answer.cmd && q.id == answer.id) && !q.IsAck(); };
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(atoi(argv[i + 3]));
        while (std::chrono::steady_clock::now() < until) {
            const std::vector<PeerPacket> all = peer.Received();
            for (; next < all.size(); next++)
                if (later(all[next])) printf("%s\n", PeerStation::Describe(all[next]).c_str());
            fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return 0;
    }
    if ((what == "data" || what == "request") && i + 1 < argc) {
        if (!ParseIp(argv[i], &ip) || !ParseCmd(argv[i + 1], &cmd) || (i + 2 < argc && !ParseHex(argv[i + 2], &bytes)))
            return Usage();
        if (what == "data") {
            int rc = peer.SendData(ip, cmd, bytes);
            printf("%s\n", rc == 0 ? "acknowledged" : "no acknowledgement");
            return rc == 0 ? 0 : 1;
        }
        PeerPacket answer;
        if (peer.SendRequest(ip, cmd, bytes, &answer, wait_ms) != 0) {
            printf("no answer\n");
            return 1;
        }
        printf("%s\n", PeerStation::Describe(answer).c_str());
        return 0;
    }
    auto le32 = [](std::vector<uint8_t>* b, uint32_t v) {
        for (int k = 0; k < 4; k++) b->push_back(uint8_t(v >> (8 * k)));
    };
    if (what == "subscribe" && i + 1 < argc) {
        if (!ParseIp(argv[i], &ip)) return Usage();
        const int secs = atoi(argv[i + 1]);
        le32(&bytes, 0);
        le32(&bytes, uint32_t(secs));
        le32(&bytes, i + 2 < argc ? uint32_t(atoi(argv[i + 2])) : 0);
        PeerPacket answer;
        if (peer.SendRequest(ip, 0x0001, bytes, &answer, wait_ms) != 0 || answer.payload.size() < 16) {
            printf("no answer\n");
            return 1;
        }
        const uint8_t* a = answer.payload.data();
        const unsigned result = a[0], port = unsigned(a[8] | a[9] << 8);
        char group[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, a + 12, group, sizeof group);
        printf("subscribe answer result=%u time=%u port=%u address=%s\n", result,
               unsigned(a[4] | a[5] << 8 | a[6] << 16 | a[7] << 24), port, group);
        if (result != 1) return 1;
        if (i + 3 >= argc) return 0;
        PeerVideoReceiver rx;
        if (rx.Start(group, (unsigned short)port, cfg.ifname) != 0) return 1;
        std::this_thread::sleep_for(std::chrono::seconds(secs));
        rx.Stop();
        bytes.assign(12, 0);
        PeerPacket bye;
        const int rc = peer.SendRequest(ip, 0x0002, bytes, &bye, wait_ms);
        printf("%zu frames recorded; desubscribe %s\n", rx.FrameCount(), rc == 0 ? "answered" : "not answered");
        return rx.WriteFile(argv[i + 3]) == 0 && rc == 0 ? 0 : 1;
    }
    if (what == "desubscribe" && i < argc) {
        if (!ParseIp(argv[i], &ip)) return Usage();
        bytes.assign(12, 0);
        PeerPacket bye;
        if (peer.SendRequest(ip, 0x0002, bytes, &bye, wait_ms) != 0) {
            printf("no answer\n");
            return 1;
        }
        printf("%s\n", PeerStation::Describe(bye).c_str());
        return 0;
    }
    if (what == "adjust" && i + 2 < argc) {
        if (!ParseIp(argv[i], &ip)) return Usage();
        le32(&bytes, uint32_t(atoi(argv[i + 1])));
        le32(&bytes, uint32_t(atoi(argv[i + 2])));
        for (int k = 0; k < 3; k++) bytes.push_back(i + 3 + k < argc ? uint8_t(atoi(argv[i + 3 + k])) : 0);
        bytes.push_back(0);
        le32(&bytes, 0);
        const size_t mark = peer.Mark();
        if (peer.SendData(ip, 0x0010, bytes) != 0) {
            printf("no acknowledgement\n");
            return 1;
        }
        PeerPacket reply;
        auto is_reply = [](const PeerPacket& p) { return p.framed && !p.IsAck() && p.cmd == 0x0090; };
        if (!peer.WaitFor(is_reply, wait_ms, &reply, mark) || reply.payload.size() < 16) {
            printf("no reply\n");
            return 1;
        }
        const uint8_t* r = reply.payload.data();
        printf("adjust reply dir=%u type=%u contrast=%u bright=%u colour=%u state=%u\n", r[0], r[4], r[8], r[9], r[10],
               r[12]);
        return 0;
    }
    // resource transfer (port 25008: --listen-port 25008 --send-port 25008)
    if (what == "send-resource" && i + 2 < argc) {
        if (!ParseIp(argv[i], &ip)) return Usage();
        std::ifstream in(argv[i + 2], std::ios::binary);
        if (!in) return Usage();
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string name = i + 3 < argc ? argv[i + 3] : "";
        const int pack = i + 4 < argc ? atoi(argv[i + 4]) : 1024;
        PeerResourceClient client(peer, ip, wait_ms);
        const int rc = client.SendResource(uint16_t(atoi(argv[i + 1])), data, name, uint16_t(pack));
        printf("send-resource %s: %d bytes, result %d\n", argv[i + 1], int(data.size()), rc);
        return rc == 0 ? 0 : 1;
    }
    if (what == "read-resource" && i + 2 < argc) {
        if (!ParseIp(argv[i], &ip)) return Usage();
        PeerResourceClient client(peer, ip, wait_ms);
        std::vector<uint8_t> data;
        PeerResourceReadInfo info;
        const int rc = client.ReadResource(uint16_t(atoi(argv[i + 1])), &data, &info);
        printf("read-resource %s: %s, %d bytes, result %d\n", argv[i + 1], info.file_name.c_str(), int(data.size()), rc);
        if (rc != 0) return 1;
        std::ofstream out(argv[i + 2], std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        return out ? 0 : 1;
    }
    if (what == "apply-resource" && i + 1 < argc) {
        if (!ParseIp(argv[i], &ip)) return Usage();
        PeerResourceClient client(peer, ip, wait_ms);
        const int rc = client.Apply(uint16_t(atoi(argv[i + 1])));
        printf("apply-resource %s: result %d\n", argv[i + 1], rc);
        return rc == 0 ? 0 : 1;
    }
    if (what == "raw" && i + 1 < argc) {
        if (!ParseIp(argv[i], &ip) || !ParseHex(argv[i + 1], &bytes)) return Usage();
        return peer.SendRaw(ip, bytes) == 0 ? 0 : 1;
    }
    return Usage();
}
