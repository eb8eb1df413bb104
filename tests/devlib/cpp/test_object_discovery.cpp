// TCP/IP module discovery and connecting by serial number over TCP/IP, against simulated
// modules answering the multicast request. Runs only inside scripts/netns-run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "Module.h"
#include "SystemClass.h"
#include "aDiscovery.h"
#include "object_testing.h"

namespace {

using namespace objtest;

constexpr uint32_t kAnyInterface = 0x0100007F; // 127.0.0.1: every interface for TCP/IP
constexpr const char* kInterface = "10.77.0.1";

uint32_t address(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

struct NetModule {
    std::unique_ptr<sim::SimulatedModule> sim;
    uint16_t port = 0;
    NetModule(uint32_t serial, uint8_t model, uint8_t moduleAddress) {
        sim::Description d = description(serial, moduleAddress);
        d.module.model = model;
        sim = std::make_unique<sim::SimulatedModule>(d);
        port = sim->listenTcp(kInterface, 0);
        sim->startDiscoveryResponder(kInterface);
    }
};

std::vector<linkSpec> enumerate(uint32_t networkInterface, bool stopAfterFirst = false,
                                uint32_t* counted = nullptr) {
    struct Found {
        std::vector<linkSpec> specs;
        bool stop;
    } found{{}, stopAfterFirst};
    const uint32_t n = aDiscovery_EnumerateModules(
        TCPIP,
        [](const linkSpec* s, bool* c, void* ref) {
            auto* f = static_cast<Found*>(ref);
            f->specs.push_back(*s);
            *c = true;
            return !f->stop;
        },
        &found, networkInterface);
    if (counted != nullptr) *counted = n;
    return found.specs;
}

TEST(TcpipDiscovery, FindsEachModuleAndConnectsBySerialNumber) {
    NetModule a(0x40F5849A, 26, 6), b(0x40F5849B, 18, 4);
    uint32_t counted = 0;
    std::vector<linkSpec> specs = enumerate(kAnyInterface, false, &counted);
    ASSERT_EQ(specs.size(), 2u);
    EXPECT_EQ(counted, 2u);
    std::sort(specs.begin(), specs.end(),
              [](const linkSpec& x, const linkSpec& y) { return x.serial_num < y.serial_num; });
    const linkSpec& s = specs[0];
    EXPECT_EQ(s.type, TCPIP);
    EXPECT_EQ(s.serial_num, 0x40F5849Au);
    EXPECT_EQ(s.router_serial_num, 0x40F5849Au);
    EXPECT_EQ(s.module, 6u);
    EXPECT_EQ(s.router, 6u);
    EXPECT_EQ(s.model, 26u);
    EXPECT_EQ(s.ip_address, address(kInterface));
    EXPECT_EQ(s.port, a.port);
    EXPECT_EQ(specs[1].port, b.port);

    // The given interface alone; a callback that stops after the first.
    EXPECT_EQ(enumerate(address(kInterface)).size(), 2u);
    EXPECT_EQ(enumerate(kAnyInterface, true, &counted).size(), 1u);
    EXPECT_EQ(counted, 1u);

    Module m(2, 0);
    direct(m);
    ASSERT_EQ(m.connect(TCPIP, 0x40F5849B), aErrNone);
    EXPECT_EQ(m.getModuleAddress(), 4);
    SystemClass sys(&m);
    uint8_t model = 0;
    EXPECT_EQ(sys.getModel(&model), aErrNone);
    EXPECT_EQ(model, 18);

    Module missing(2, 0);
    direct(missing);
    EXPECT_EQ(missing.connect(TCPIP, 0x12345678), aErrNotFound);
}

// Anyone sending to the reply port must not keep a sweep going, and datagrams too short to
// carry a serial number are no modules.
TEST(TcpipDiscovery, EndsInBoundedTimeWhateverArrivesAndSkipsShortReplies) {
    const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(tx, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9889);
    to.sin_addr.s_addr = address(kInterface);
    std::atomic<bool> stop{false};
    std::thread noise([&] {
        // Every tenth datagram a reply of 12 bytes (no model byte), the others too short.
        const uint8_t reply[12] = {0, 8, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12};
        for (unsigned i = 0; !stop; ++i) {
            const size_t length = i % 10 == 0 ? sizeof reply : 7;
            ::sendto(tx, reply, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    auto sweep = std::async(std::launch::async, [] { return enumerate(kAnyInterface); });
    const bool ended = sweep.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    stop = true;
    noise.join();
    ::close(tx);
    ASSERT_TRUE(ended) << "the sweep never ended";
    const std::vector<linkSpec> specs = sweep.get();
    EXPECT_FALSE(specs.empty());
    for (const linkSpec& s : specs) {
        EXPECT_EQ(s.serial_num, 0x12345678u);
        EXPECT_EQ(s.model, 0xFFu);
        EXPECT_EQ(s.port, 0x1234u);
        EXPECT_EQ(s.module, 8u);
    }
}

} // namespace
