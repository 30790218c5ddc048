/*
 * Builds a small LAN out of Linux network namespaces: one holds a bridge, and each host has its
 * own with an eth0 joined to that bridge by a veth pair. The constructor makes everything through
 * the ip tool and waits for the links; the destructor deletes the namespaces. Code reaches a host
 * either on a thread that enters its namespace or as a program started by ip netns exec. All of it
 * needs root, which Available checks.
 */
#include "support/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "support/unit_root.h"

namespace {

std::atomic<int> lan_counter{0};

int RunIp(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Test_RunProgram(argv);
}

// namespaces left by a test process that died: "st<pid>..." whose pid is gone
void RemoveStale()
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
        std::string n = e.path().filename();
        // The names start with the pid of their maker: atoi reads 4711 from "st4711n0br" and stops
        // at the n. A name without a number gives 0 and is left alone.
        if (n.rfind("st", 0) != 0) continue;
        int pid = atoi(n.c_str() + 2);
        // Signal 0 delivers nothing and only tests whether the process exists.
        if (pid > 0 && kill(pid, 0) != 0) RunIp({"netns", "del", n});
    }
}

int EnterNs(const std::string& name)
{
    std::string path = "/run/netns/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // setns moves only the calling thread, so other threads of the test stay in their own network.
    // The descriptor can be closed afterwards.
    int rc = setns(fd, CLONE_NEWNET);
    close(fd);
    return rc;
}

}  // namespace

bool NetLan::Available()
{
    static int ok = -1;
    if (ok < 0) {
        std::string n = "st" + std::to_string(getpid()) + "probe";
        // A trial namespace is made because being root is not enough where the process lacks the
        // needed capabilities. The answer is kept for later calls.
        ok = (geteuid() == 0 && RunIp({"netns", "add", n}) == 0) ? 1 : 0;
        if (ok) RunIp({"netns", "del", n});
    }
    return ok == 1;
}

NetLan::NetLan(int hosts)
{
    RemoveStale();
    // The counter keeps several LANs of one process apart: pid 4711 names its first bridge
    // st4711n0br and its second st4711n1br.
    std::string base = "st" + std::to_string(getpid()) + "n" + std::to_string(lan_counter++);
    bridge_ns_ = base + "br";
    if (RunIp({"netns", "add", bridge_ns_}) != 0) throw std::runtime_error("ip netns add " + bridge_ns_);
    // With snooping off the bridge floods multicast to all ports, not just to those where it has
    // seen a group joined.
    RunIp({"-n", bridge_ns_, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"});
    RunIp({"-n", bridge_ns_, "link", "set", "br0", "up"});
    for (int i = 0; i < hosts; i++) {
        std::string ns = base + "h" + std::to_string(i);
        names_.push_back(ns);
        if (RunIp({"netns", "add", ns}) != 0) throw std::runtime_error("ip netns add " + ns);
        std::string peer = "p" + std::to_string(i);
        // The far end is created directly in the bridge's namespace, where p0, p1 and so on must
        // differ; the near end can be eth0 in every host.
        RunIp({"-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", peer, "netns", bridge_ns_});
        RunIp({"-n", ns, "link", "set", "eth0", "address", Mac(i)});
        RunIp({"-n", bridge_ns_, "link", "set", peer, "master", "br0"});
        RunIp({"-n", bridge_ns_, "link", "set", peer, "up"});
        RunIp({"-n", ns, "addr", "add", Ip(i) + "/24", "dev", "eth0"});
        RunIp({"-n", ns, "link", "set", "lo", "up"});
        RunIp({"-n", ns, "link", "set", "eth0", "up"});
        // Routes come after the link is set up, since the kernel refuses a route through a device
        // that is down.
        RunIp({"-n", ns, "route", "add", "224.0.0.0/4", "dev", "eth0"});
        RunIp({"-n", ns, "route", "add", "default", "dev", "eth0"});
    }
    // wait until every eth0 carries its link
    for (int tries = 0; tries < 100; tries++) {
        // Up to 100 rounds with 20 ms pauses; after the last one the constructor returns without
        // an error even if a link is not up.
        bool all = true;
        for (int i = 0; i < hosts; i++) {
            std::string out;
            Exec(i, {"cat", "/sys/class/net/eth0/operstate"}, &out);
            if (out.rfind("up", 0) != 0) all = false;
        }
        if (all) break;
        usleep(20000);
    }
}

NetLan::~NetLan()
{
    for (const auto& n : names_) RunIp({"netns", "del", n});
    RunIp({"netns", "del", bridge_ns_});
}

std::string NetLan::Ip(int host) const { return "198.51.100." + std::to_string(10 + host); }

uint32_t NetLan::IpNet(int host) const
{
    in_addr a{};
    inet_pton(AF_INET, Ip(host).c_str(), &a);
    return a.s_addr;
}

std::string NetLan::Mac(int host) const
{
    char buf[32];
    // The last byte equals the last number of the host's IP address: host 3 has 13, written 0d.
    snprintf(buf, sizeof buf, "02:00:c6:33:64:%02x", 10 + host);
    return buf;
}

std::thread NetLan::Spawn(int host, std::function<void()> fn) const
{
    std::string ns = names_.at(size_t(host));
    // The name is copied into the thread, which therefore does not depend on this object. An
    // exception inside the thread, from setns or from fn, ends the process.
    return std::thread([ns, fn = std::move(fn)] {
        if (EnterNs(ns) != 0) throw std::runtime_error("setns " + ns);
        fn();
    });
}

void NetLan::RunIn(int host, const std::function<void()>& fn) const
{
    std::atomic<pid_t> tid{0};
    // Capturing by reference is fine here because the join keeps tid and fn alive until the thread
    // has ended.
    Spawn(host, [&] {
        tid.store(gettid());
        fn();
    }).join();
    // the join returns before the kernel drops the thread's /proc entry: callers count threads
    const std::string entry = "/proc/self/task/" + std::to_string(tid.load());
    // The wait is bounded: 50000 sleeps of 100 microseconds, about 5 seconds or somewhat more.
    for (int i = 0; i < 50000 && access(entry.c_str(), F_OK) == 0; ++i) usleep(100);
}

// The calling thread stays in the host's namespace after this returns; nothing here brings it
// back.
int NetLan::Enter(int host) const { return EnterNs(names_.at(size_t(host))); }

int NetLan::Exec(int host, const std::vector<std::string>& argv, std::string* output) const
{
    std::vector<std::string> all{"ip", "netns", "exec", names_.at(size_t(host))};
    all.insert(all.end(), argv.begin(), argv.end());
    return Test_RunProgram(all, output);
}

void NetLan::SetLink(int host, bool up) const
{
    RunIp({"-n", names_.at(size_t(host)), "link", "set", "eth0", up ? "up" : "down"});
}
