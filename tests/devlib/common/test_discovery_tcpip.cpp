// Telling whether a TCP/IP endpoint is the module a discovery reply names: the probe's reading
// of what the endpoint sends, and waiting for a module on this machine's loopback to answer
// again across its restart. (The multicast sweep itself runs in a private network namespace:
// test_object_discovery and test_discover.)
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "aDiscovery.h"
#include "aDiscoveryPrivate.h"
#include "aLink.h"
#include "sim/module/SimulatedModule.h"
#include "support/link_probe.h"

namespace {

using Bytes = std::vector<uint8_t>;
using State = aDiscoveryProbeReader::State;
using Clock = std::chrono::steady_clock;
// Caps each real-time wait, so a hang in the code under test fails the test instead of stalling
// it.
constexpr auto kWait = std::chrono::seconds(10);

// Joins the parts in the order given, so each case below can be written as a sequence of separate
// replies.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Address 2's two-byte answer, with a data length of 0.
const Bytes kAnswer2{0x02, 0x00};
// The second byte is the data length, 7, and it counts the three fixed bytes plus the four serial
// bytes. The serial is written most significant byte first, so 0x12345678 ends in 12 34 56 78.
Bytes serialReply(uint8_t address, uint32_t serial) {
    return {address,
            7,
            3,
            9,
            0,
            uint8_t(serial >> 24),
            uint8_t(serial >> 16),
            uint8_t(serial >> 8),
            uint8_t(serial)};
}

TEST(ProbeReader, ReadsTheAnswersWhateverPiecesTheyComeIn) {
    const uint32_t serial = 0x12345678;
    Bytes chatter;
    // Heartbeats are added until the buffer is longer than kMaxBytes. The reader has then seen too
    // much without an answer, and that case must end Failed.
    while (chatter.size() <= aDiscoveryProbeReader::kMaxBytes)
        chatter.insert(chatter.end(), {0x02, 0x02, 0x00, 0x01}); // heartbeats, nothing else
    const struct {
        const char* what;
        Bytes bytes;
        State state;
        uint8_t address;
    } cases[] = {
        {"the answers", cat({kAnswer2, serialReply(2, serial)}), State::Passed, 2},
        {"a heartbeat first, from address 4",
         cat({{0x04, 0x02, 0x00, 0x01}, {0x04, 0x00}, serialReply(4, serial)}), State::Passed, 4},
        {"the surplus of the sync before the serial number",
         cat({kAnswer2, kAnswer2, serialReply(2, serial)}), State::Passed, 2},
        {"a loader's error for the question", cat({kAnswer2, {0x02, 3, 3, 9, 0x80}}), State::Passed,
         2},
        {"another module's serial number goes unheeded", cat({kAnswer2, serialReply(6, 1)}),
         State::AwaitSerial, 2},
        {"no answer yet", {0x02}, State::AwaitAddress, 0},
        {"another serial number", cat({kAnswer2, serialReply(2, serial + 1)}), State::Failed, 2},
        {"a serial number reply of the wrong length", cat({kAnswer2, {0x02, 5, 3, 9, 0, 1, 2}}),
         State::Failed, 2},
        {"an odd address", {0x03, 0x00}, State::Failed, 0},
        {"address 0", {0x00, 0x00}, State::Failed, 0},
        {"a length beyond 28", {0x02, 29}, State::Failed, 0},
        {"chatter without an answer", chatter, State::Failed, 0},
        {"what follows a failure changes nothing", cat({{0x03}, kAnswer2, serialReply(2, serial)}),
         State::Failed, 0},
    };
    // Each case is fed to one reader in a single call and to another reader one byte at a time.
    // Both must reach the same state, which shows the reader does not depend on how reads split
    // the stream.
    for (const auto& c : cases) {
        aDiscoveryProbeReader whole(serial), bytewise(serial);
        EXPECT_EQ(whole.take(c.bytes.data(), c.bytes.size()), c.state) << c.what;
        for (uint8_t b : c.bytes)
            bytewise.take(&b, 1);
        EXPECT_EQ(bytewise.state(), c.state) << c.what << ", byte by byte";
        // The address stays 0 when the reader failed or gave up before taking an address.
        EXPECT_EQ(whole.address(), c.address) << c.what;
        // The question is only checked once an address is known, because its first byte is that
        // address.
        if (c.address != 0) {
            EXPECT_EQ(Bytes(whole.question(), whole.question() + 5),
                      (Bytes{c.address, 3, 3, 0x49, 0x20}))
                << c.what;
        }
    }
    // A reader built with serial 0 accepts whatever serial number follows.
    aDiscoveryProbeReader any(0);
    const Bytes bytes = cat({kAnswer2, serialReply(2, 0xCAFE0001)});
    EXPECT_EQ(any.take(bytes.data(), bytes.size()), State::Passed) << "0 takes any serial number";
}

// ---- a module on the loopback ----------------------------------------------------------------

constexpr uint32_t kSerial = 0x40F5849A;

linkSpec tcpSpec(uint16_t port, uint32_t serial = kSerial) {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = serial;
    spec.ip_address = htonl(INADDR_LOOPBACK);
    spec.port = port;
    return spec;
}

// Probes with a five-second deadline and yields only a true or false result.
bool probe(uint16_t port, uint32_t serial = kSerial) {
    return aDiscovery_ProbeTCPIP(htonl(INADDR_LOOPBACK), port, serial,
                                 Clock::now() + std::chrono::seconds(5));
}

// A port that takes connections and never says a word.
struct Silent {
    // If socket() fails, bind fails too and port stays 0, which the test asserts against.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    Silent() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        // Binding port 0 lets the system pick a free port, and getsockname reads it back. Since
        // accept is never called, connections wait in the backlog and no byte is ever sent.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            port = ntohs(a.sin_port);
    }
    ~Silent() { ::close(fd); }
};

TEST(TcpipArrival, AnswersOnlyAsTheModuleItNames) {
    sim::Description d;
    d.module.serial = kSerial;
    sim::SimulatedModule module(d);
    const uint16_t port = module.listenTcp();
    Silent silent;
    ASSERT_NE(silent.port, 0);

    EXPECT_TRUE(probe(port));
    EXPECT_FALSE(probe(port, kSerial + 1)) << "another module answers there";
    // A short deadline is used because the silent port can only fail by running out of time.
    EXPECT_FALSE(aDiscovery_ProbeTCPIP(htonl(INADDR_LOOPBACK), silent.port, kSerial,
                                       Clock::now() + std::chrono::milliseconds(200)));

    const linkSpec there = tcpSpec(port);
    // With flags 0, the wait ends as soon as the named module answers on that endpoint.
    EXPECT_EQ(aDiscovery_AwaitModule(&there, 0, 5000), aErrNone);
    const linkSpec other = tcpSpec(port, kSerial + 1), mute = tcpSpec(silent.port);
    // A module answering under another serial counts as no answer, so the wait runs to its
    // time-out.
    EXPECT_EQ(aDiscovery_AwaitModule(&other, 0, 300), aErrTimeout);
    EXPECT_EQ(aDiscovery_AwaitModule(&mute, 0, 300), aErrTimeout);
    // Still there: no return to wait for.
    EXPECT_EQ(aDiscovery_AwaitModule(&there, aDISCOVERY_AWAIT_ARRIVAL, 300), aErrTimeout);
}

// The module restarts into its loader and stays away until the test moves its clock on: the
// wait for it ends when it answers again, not before.
TEST(TcpipArrival, AWaitEndsWhenTheModuleAnswersAgain) {
    sim::Description d;
    d.module.serial = kSerial;
    // The restart lasts this long on the simulated clock, so the module comes back only when the
    // test calls advance().
    d.restartMs = 600000;
    sim::SimulatedModule module(d);
    const uint16_t port = module.listenTcp();
    uint32_t id = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), port);
    ASSERT_NE(id, 0u);
    // Sends both load packets to address 2, and the module then restarts into its loader.
    for (uint8_t sub : {0x00, 0x02}) { // load: the module restarts into its loader
        const uint8_t data[] = {0x5F, sub};
        aPacket* packet = aPacket_CreateWithData(2, sizeof data, data);
        aLink_PutPacket(id, packet);
        aPacket_Destroy(&packet);
    }
    // Watched at the module: a probe now would take the link's place on the module.
    ASSERT_TRUE(module.waitFor([](const sim::SimulatedModule::View& v) { return v.offNetwork; },
                               std::chrono::duration_cast<std::chrono::milliseconds>(kWait)))
        << "the module never went away";
    // The link is destroyed only after the module is off the network, so the wait below has no
    // link competing with it.
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);

    const linkSpec spec = tcpSpec(port);
    auto back =
        std::async(std::launch::async, [&spec] { return aDiscovery_AwaitModule(&spec, 0, 60000); });
    // Checked straight away: the wait must still be running while the module is away.
    EXPECT_EQ(back.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Moving the clock past the restart brings the module back, and that alone should end the wait
    // within kWait.
    module.advance(std::chrono::milliseconds(600000));
    ASSERT_EQ(back.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(back.get(), aErrNone);
}

} // namespace
