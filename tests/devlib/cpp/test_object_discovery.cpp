// TCP/IP module discovery and connecting by serial number over TCP/IP, against simulated
// modules answering the multicast request. Runs only inside scripts/netns-run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "Module.h"
#include "SystemClass.h"
#include "aDiscovery.h"
#include "object_testing.h"
#include "support/hostile_responder.h"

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

// A hostile answerer on the network copies a module's reply, names endpoints that are no
// module (a port that accepts and never answers, ports that refuse, another module's port under
// a serial number not its own), floods made-up modules and never falls quiet: the sweep ends
// within its bound all the same and reports each real module once, where it really is. Looking
// for one serial number finds that module, not the silent port named under its number.
TEST(TcpipDiscovery, AHostileAnswererAddsNoModuleAndCannotHoldTheSweep) {
    NetModule a(0x40F5849A, 26, 6), b(0x40F5849B, 18, 4);
    hostile::Responder noise(kInterface, 6, a.port, 0x40F5849A, 26, b.port);
    auto sweep = std::async(std::launch::async, [] { return enumerate(kAnyInterface); });
    ASSERT_EQ(sweep.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the sweep never ended";
    std::vector<linkSpec> specs = sweep.get();
    EXPECT_GE(noise.requests(), 1u) << "the answerer never heard the request";
    ASSERT_EQ(specs.size(), 2u);
    std::sort(specs.begin(), specs.end(),
              [](const linkSpec& x, const linkSpec& y) { return x.serial_num < y.serial_num; });
    EXPECT_EQ(specs[0].serial_num, 0x40F5849Au);
    EXPECT_EQ(specs[0].port, a.port);
    EXPECT_EQ(specs[0].model, 26u);
    EXPECT_EQ(specs[1].serial_num, 0x40F5849Bu);
    EXPECT_EQ(specs[1].port, b.port);
    EXPECT_EQ(specs[1].model, 18u);

    for (int i = 0; i < 3; ++i) {
        linkSpec* found = aDiscovery_FindModule(TCPIP, 0x40F5849A, kAnyInterface);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->port, a.port);
        aLinkSpec_Destroy(&found);
    }
    EXPECT_EQ(aDiscovery_FindModule(TCPIP, hostile::kSilentSerial, kAnyInterface), nullptr);
}

// The reply's own checks: its length, a serial number and a port; a short one has no model.
TEST(TcpipDiscovery, RepliesOutOfShapeAreNoModules) {
    const struct {
        const char* what;
        std::vector<uint8_t> reply;
        bool taken;
        uint32_t model;
    } cases[] = {
        {"16 bytes", hostile::reply(6, 0x1234, 0x12345678, 26), true, 26},
        {"12 bytes: no model", {0, 8, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}, true, 0xFF},
        {"8 bytes", {0, 8, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12}, true, 0xFF},
        {"7 bytes", {0, 8, 0x34, 0x12, 0x78, 0x56, 0x34}, false, 0},
        {"17 bytes", std::vector<uint8_t>(17, 0x11), false, 0},
        {"serial number 0", hostile::reply(6, 0x1234, 0, 26), false, 0},
        {"port 0", hostile::reply(6, 0, 0x12345678, 26), false, 0},
    };
    for (const auto& c : cases) {
        linkSpec spec{};
        EXPECT_EQ(aDiscovery_TCPIPReplyToLinkspec(c.reply.data(), c.reply.size(),
                                                  address(kInterface), &spec),
                  c.taken)
            << c.what;
        if (!c.taken) continue;
        EXPECT_EQ(spec.serial_num, 0x12345678u) << c.what;
        EXPECT_EQ(spec.port, 0x1234u) << c.what;
        EXPECT_EQ(spec.model, c.model) << c.what;
        EXPECT_EQ(spec.ip_address, address(kInterface)) << c.what;
    }
}

} // namespace
