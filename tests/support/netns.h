// A small LAN of network namespaces for one test: a bridge in a namespace of its own and
// hosts, each with a veth end named "eth0" at 198.51.100.<10 + index>/24, a route for
// 224.0.0.0/4 and a default route on eth0. Nothing touches this machine's own namespace.
// Needs root (CI runs as root); Available() tells.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class NetLan {
public:
    // hosts: how many namespaces to make
    explicit NetLan(int hosts);
    ~NetLan();
    NetLan(const NetLan&) = delete;
    NetLan& operator=(const NetLan&) = delete;

    // whether namespaces can be made here (skip the test when not)
    static bool Available();

    int hosts() const { return int(names_.size()); }
    const std::string& Name(int host) const { return names_[size_t(host)]; }
    // "198.51.100.<10 + host>"
    std::string Ip(int host) const;
    // the address in network byte order, as the unit's helpers return it
    uint32_t IpNet(int host) const;
    // "02:00:c6:33:64:<10 + host>"
    std::string Mac(int host) const;

    // runs fn on a new thread that has entered the host's namespace; threads fn creates
    // stay there too. Returns the thread (join it).
    std::thread Spawn(int host, std::function<void()> fn) const;
    // runs fn in the host's namespace and waits for it
    void RunIn(int host, const std::function<void()>& fn) const;
    // moves the calling thread into the host's namespace for good (for test threads that
    // then start unit modules); 0 or -1
    int Enter(int host) const;
    // runs a program inside the host's namespace ("ip netns exec"); its exit status
    int Exec(int host, const std::vector<std::string>& argv, std::string* output = nullptr) const;
    // takes the host's eth0 down or up again
    void SetLink(int host, bool up) const;

private:
    std::string bridge_ns_;
    std::vector<std::string> names_;
};
