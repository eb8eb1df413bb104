// A hostile answerer of the TCP/IP discovery request, for tests inside scripts/netns-run. To
// every request it hears on the address given it answers with copies of a real module's reply,
// with replies naming endpoints that are no module (a port that accepts and never says a word,
// a port that refuses) or another module's serial number, with a flood of made-up modules, and
// with datagrams of every wrong shape; between requests it keeps sending noise to the reply
// port, so that a sweep never hears a quiet moment.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace hostile {

constexpr uint16_t kRequestPort = 9888, kReplyPort = 9889;
// A module that is nowhere: its replies point at the silent port.
constexpr uint32_t kSilentSerial = 0x5111E170;
// How many made-up modules each request is answered with, pointing at the refusing port.
constexpr uint32_t kFlood = 400;
constexpr uint32_t kFloodFirstSerial = 0xF1000000;

// A module's 16-byte reply: address, port and serial number (little-endian), model.
inline std::vector<uint8_t> reply(uint8_t address, uint16_t port, uint32_t serial, uint8_t model) {
    std::vector<uint8_t> r(16, 0);
    r[1] = address;
    r[2] = uint8_t(port);
    r[3] = uint8_t(port >> 8);
    for (int i = 0; i < 4; ++i)
        r[4 + i] = uint8_t(serial >> (8 * i));
    r[12] = model;
    return r;
}

class Responder {
public:
    // The real module whose reply is copied and misused: its address, port, serial and model;
    // `another` is a second real module's port, named under a serial number not its own.
    Responder(const std::string& interfaceAddress, uint8_t address, uint16_t port, uint32_t serial,
              uint8_t model, uint16_t another)
        : real_(reply(address, port, serial, model)) {
        ::inet_pton(AF_INET, interfaceAddress.c_str(), &interface_);
        silent_ = tcp(true);
        refusing_ = tcp(false);
        answers_ = {real_,
                    real_,
                    real_,
                    reply(address, port_of(silent_), serial, model), // its serial, elsewhere
                    reply(2, port_of(silent_), kSilentSerial, 5),
                    reply(8, another, 0x0BADBEEF, 7), // a real module, not this one
                    reply(2, port_of(silent_), 0, 5),
                    reply(2, 0, 0x0000CAFE, 5),
                    std::vector<uint8_t>(7, 0x11),
                    std::vector<uint8_t>(64, 0x22)};
        for (uint32_t i = 0; i < kFlood; ++i)
            answers_.push_back(reply(2, port_of(refusing_), kFloodFirstSerial + i, 5));

        udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(udp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_port = htons(kRequestPort);
        ip_mreq group{};
        ::inet_pton(AF_INET, "232.2.2.2", &group.imr_multiaddr);
        group.imr_interface = interface_;
        if (::bind(udp_, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
            ::setsockopt(udp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0)
            throw std::runtime_error("hostile responder: cannot join the discovery group");
        thread_ = std::thread([this] { run(); });
    }
    ~Responder() {
        stop_ = true;
        thread_.join();
        for (int fd : {udp_, silent_, refusing_})
            ::close(fd);
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    uint16_t silentPort() const { return port_of(silent_); }
    unsigned requests() const { return requests_; }

private:
    // A TCP port on the interface that listens (and never accepts) or only refuses.
    int tcp(bool listening) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr = interface_;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            (listening && ::listen(fd, 64) != 0))
            throw std::runtime_error("hostile responder: no TCP port");
        return fd;
    }
    static uint16_t port_of(int fd) {
        sockaddr_in a{};
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        return ntohs(a.sin_port);
    }
    void send(const std::vector<uint8_t>& datagram, in_addr to) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kReplyPort);
        a.sin_addr = to;
        ::sendto(udp_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a),
                 sizeof a);
    }
    void run() {
        while (!stop_) {
            pollfd p{udp_, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) {
                uint8_t request[64];
                sockaddr_in from{};
                socklen_t length = sizeof from;
                if (::recvfrom(udp_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from),
                               &length) > 0) {
                    ++requests_;
                    for (const auto& answer : answers_)
                        send(answer, from.sin_addr);
                }
            }
            send(std::vector<uint8_t>(5, 0x33), interface_); // never quiet
        }
    }

    std::vector<uint8_t> real_;
    std::vector<std::vector<uint8_t>> answers_;
    in_addr interface_{};
    int udp_ = -1, silent_ = -1, refusing_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> requests_{0};
    std::thread thread_;
};

} // namespace hostile
