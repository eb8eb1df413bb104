// The same device over TCP on loopback and over COBS serial on a pseudo-terminal, reached
// through the library's own socket and serial streams.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim_host.h"

using simtest::Bytes;
using simtest::hex;
using simtest::Host;

namespace {

sim::Description device() {
    sim::Description d;
    d.module.serial = 0x12345678;
    d.restartMs = 50;
    return d;
}

// Sends a sync request until a sync reply comes back: the first write after the device
// dropped the connection may still be lost on the old one. Then an echo, read past the late
// replies to the extra requests: once it is back the line is in step.
bool resync(Host& host) {
    const auto deadline = std::chrono::steady_clock::now() + 4 * simtest::kWait;
    bool synced = false;
    while (!synced && std::chrono::steady_clock::now() < deadline) {
        host.write({0xAD, 0x00});
        synced = hex(host.frame(std::chrono::milliseconds(250))) == "02 00";
    }
    if (!synced || host.write({0x02, 0x02, 0x17, 0x5A}) != aErrNone) return false;
    for (std::string f; !(f = hex(host.frame())).empty();) {
        if (f == "02 02 17 5A") return true;
        if (f != "02 00") return false;
    }
    return false;
}

TEST(SimTransports, TcpServesOneHostAndComesBackAfterReboot) {
    sim::SimulatedModule dev(device());
    uint16_t port = dev.listenTcp();
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSocket(htonl(INADDR_LOOPBACK), port, &s), aErrNone);
    Host host(s);
    EXPECT_EQ(hex(host.ask({0xAD, 0x00})), "02 00");
    EXPECT_EQ(hex(host.ask({0x02, 0x03, 0x03, 0x49, 0x20})), "02 07 03 09 00 12 34 56 78");

    // The replies went to the TCP host alone: nothing piles up for the in-process face.
    EXPECT_EQ(dev.hostPending(), 0u);

    host.write({0x02, 0x02, 0x5F, 0x06});
    ASSERT_TRUE(simtest::waitBack(dev, 1));
    EXPECT_TRUE(resync(host));
    EXPECT_EQ(hex(host.ask({0x02, 0x03, 0x03, 0x49, 0x20})), "02 07 03 09 00 12 34 56 78");
    EXPECT_EQ(dev.hostPending(), 0u);
}

// A plain TCP connection to the module on loopback.
int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

bool sendAll(int fd, const Bytes& b) {
    return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
}

// What the next read on the connection brings within `ms`: bytes (as hex), "eof", "reset",
// "error" or "" when nothing came.
std::string nextEvent(int fd, int ms) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, ms) <= 0) return "";
    uint8_t buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) return hex(Bytes(buf, buf + n));
    if (n == 0) return "eof";
    return errno == ECONNRESET ? "reset" : "error";
}

TEST(SimTransports, TcpRestartGoesSilentThenResetsTheOldConnection) {
    auto d = device();
    d.restartMs = 100;
    sim::SimulatedModule dev(d);
    uint16_t port = dev.listenTcp();
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, {0xAD, 0x00}));
    EXPECT_EQ(nextEvent(fd, 5000), "02 00");

    ASSERT_TRUE(sendAll(fd, {0x02, 0x02, 0x5F, 0x06})); // reboot
    ASSERT_TRUE(simtest::waitBack(dev, 1));
    // Nothing told the host: no FIN, no reset, until it sends on the old connection.
    EXPECT_EQ(nextEvent(fd, 200), "");
    ASSERT_TRUE(sendAll(fd, {0xAD, 0x00}));
    EXPECT_EQ(nextEvent(fd, 5000), "reset");
    ::close(fd);

    // A new connection is served.
    fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, {0xAD, 0x00}));
    EXPECT_EQ(nextEvent(fd, 5000), "02 00");
    ::close(fd);
}

TEST(SimTransports, TcpModuleThatNeverComesBackStaysSilent) {
    auto d = device();
    d.faults.push_back(sim::parseFault("no-return,cmd=95,sub=6"));
    sim::SimulatedModule dev(d);
    uint16_t port = dev.listenTcp();
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, {0x02, 0x02, 0x5F, 0x06}));
    ASSERT_TRUE(dev.waitFor([](auto& v) { return v.offNetwork; }, simtest::kWait));
    // The host's writes are taken by its own stack and go unanswered; nothing closes.
    ASSERT_TRUE(sendAll(fd, {0xAD, 0x00}));
    EXPECT_EQ(nextEvent(fd, 300), "");
    EXPECT_LT(connectTo(port), 0); // nobody listens meanwhile
    ::close(fd);
}

TEST(SimTransports, TcpBusyDeviceRefusesConnections) {
    auto d = device();
    d.faults.push_back(sim::parseFault("busy"));
    sim::SimulatedModule dev(d);
    uint16_t port = dev.listenTcp();
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSocket(htonl(INADDR_LOOPBACK), port, &s), aErrNone);
    Host host(s);
    host.write({0xAD, 0x00});
    EXPECT_TRUE(host.frame(std::chrono::milliseconds(500)).empty());
    EXPECT_TRUE(dev.received().empty());
}

TEST(SimTransports, CobsSerialOnAPseudoTerminal) {
    sim::SimulatedModule dev(device());
    std::string path = dev.openPty();
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSerial_Packetized(path.c_str(), 6, 0, 0, 0, &s), aErrNone);
    Host host(s);
    EXPECT_EQ(hex(host.ask({0xAD, 0x00})), "02 00");
    // A full packet both ways: echo of 27 bytes after the command byte.
    Bytes req{0x02, 28, 0x17};
    for (uint8_t i = 0; i < 27; ++i)
        req.push_back(uint8_t(i * 9));
    EXPECT_EQ(hex(host.ask(req)), hex(req));

    // A frame with a wrong CRC is dropped; the next good one is answered.
    int raw = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(raw, 0);
    const uint8_t bad[] = {0x03, 0xAD, 0x01, 0x55, 0x00}; // AD 00 with CRC 0x55
    ASSERT_EQ(::write(raw, bad, sizeof bad), ssize_t(sizeof bad));
    ::close(raw);
    EXPECT_EQ(hex(host.ask({0x02, 0x03, 0x03, 0x49, 0x20})), "02 07 03 09 00 12 34 56 78");
    dev.inspect([](auto& v) {
        EXPECT_EQ(v.stats.syncRequests, 1u);
        EXPECT_EQ(v.received.size(), 3u);
    });
    EXPECT_EQ(dev.hostPending(), 0u); // the replies went to the line alone
}

} // namespace
