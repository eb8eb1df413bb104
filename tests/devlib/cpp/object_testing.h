// Shared by the object layer's tests: a simulated module reached over loopback TCP or COBS
// frames on a pseudo-terminal, and the specifiers and settings to connect a Module to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Module.h"
#include "aLink.h"
#include "sim/module/SimulatedModule.h"

namespace objtest {

using namespace Quenlo::Vorlixane;
using Bytes = std::vector<uint8_t>;
inline constexpr auto kWait = std::chrono::milliseconds(10000);

enum class Transport { Tcp, Pty };

inline const char* transportName(Transport t) {
    return t == Transport::Tcp ? "tcp" : "cobs_pty";
}

inline linkSpec tcpSpec(uint32_t serial, uint16_t port, uint32_t address = htonl(INADDR_LOOPBACK)) {
    linkSpec s;
    std::memset(&s, 0, sizeof s);
    s.type = TCPIP;
    s.serial_num = serial;
    s.ip_address = address;
    s.port = port;
    return s;
}

inline linkSpec serialSpec(uint32_t serial, const std::string& path) {
    linkSpec s;
    std::memset(&s, 0, sizeof s);
    s.type = SERIAL;
    s.serial_num = serial;
    s.baudrate = 115200;
    std::strncpy(s.port_name, path.c_str(), sizeof s.port_name - 1);
    return s;
}

// Direct links, not shared through a local packet server: outside a private network namespace
// no test may start one (it answers multicast discovery).
inline void direct(Module& m, bool fallback = true) {
    LanwireConfig c;
    m.getConfig(&c);
    c.enabled = false;
    c.fallback = fallback;
    m.setConfig(c);
}

// A simulated module and the specifier of its transport.
struct Device {
    std::unique_ptr<sim::SimulatedModule> sim;
    linkSpec spec{};

    Device(Transport t, const sim::Description& d)
        : sim(std::make_unique<sim::SimulatedModule>(d)) {
        if (t == Transport::Tcp)
            spec = tcpSpec(d.module.serial, sim->listenTcp());
        else
            spec = serialSpec(d.module.serial, sim->openPty());
    }
};

inline sim::Description description(uint32_t serial = 0x40F5849A, uint8_t address = 2) {
    sim::Description d;
    d.module.serial = serial;
    d.module.address = address;
    d.module.router = address;
    return d;
}

// Frames the simulated module received whose data begin with `prefix` (address excluded).
inline std::vector<Bytes> receivedWith(sim::SimulatedModule& dev, const Bytes& prefix) {
    std::vector<Bytes> out;
    for (const Bytes& f : dev.received())
        if (f.size() >= 2 + prefix.size() &&
            std::equal(prefix.begin(), prefix.end(), f.begin() + 2))
            out.push_back(f);
    return out;
}

// Waits until the registry no longer knows the id (its last use was given back).
inline bool released(uint32_t id) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (aLink_GetStatus(id) != kLinkStatusInvalidStream) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline bool waitStatus(uint32_t id, uint32_t status) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (aLink_GetStatus(id) != status) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace objtest
