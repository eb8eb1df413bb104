// Modules sharing one simulated module through the local packet server that a connect with the
// default settings makes: the server's own module, a second module that finds it by loopback
// probing or by beacons, a module in another process that falls back to it from USB, and a
// module behind the router that shares the router's client link. Runs in a private network
// namespace (scripts/netns-run).
#include <gtest/gtest.h>

#include <future>

#include "SystemClass.h"
#include "aDiscovery.h"
#include "devlib/common/server_testing.h"
#include "object_testing.h"

using namespace objtest;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kBehindSerial = 0x40F5849C;
constexpr uint32_t kLoopback = 0x0100007F;

uint32_t serialOf(Module& m) {
    SystemClass sys(&m);
    uint32_t serial = 0;
    return sys.getSerialNumber(&serial) == aErrNone ? serial : 0;
}

LanwireConfig configOf(const Module& m) {
    LanwireConfig c;
    m.getConfig(&c);
    return c;
}

linkSpec specOf(const Module& m) {
    linkSpec s{};
    m.getLinkSpecifier(&s);
    return s;
}

} // namespace

TEST(ObjectNetwork, ByDefaultADirectLinkIsSharedThroughALocalServer) {
    Device dev(Transport::Tcp, description(kSerial));
    Module m(6, 0);
    ASSERT_EQ(m.connectFromSpec(dev.spec), aErrNone);
    EXPECT_EQ(m.getModuleAddress(), 2) << "learnt through the server";
    EXPECT_EQ(serialOf(m), kSerial);
    const LanwireConfig c = configOf(m);
    EXPECT_NE(c.serverPort, 0);
    EXPECT_EQ(c.networkInterface, kLoopback);
    // The device link is the server's: nobody opens it directly a second time.
    EXPECT_EQ(aLink_CreateTCPIP(kSerial, kLoopback, static_cast<uint16_t>(dev.spec.port)), 0u);
    // Discovery on this machine finds the server.
    linkSpec* found = aDiscovery_FindModule(LANWIRE, kSerial, kLoopback);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->type, LANWIRE_TCPIP);
    EXPECT_EQ(found->port, c.serverPort);
    EXPECT_EQ(found->model, dev.sim->module().identity.model);
    aLinkSpec_Destroy(&found);

    // Disconnecting gives back the client link, the device link and the server.
    const uint32_t client = m.getLink()->getLinkId();
    ASSERT_EQ(m.disconnect(), aErrNone);
    EXPECT_TRUE(released(client));
    uint32_t again = aLink_CreateTCPIP(kSerial, kLoopback, static_cast<uint16_t>(dev.spec.port));
    EXPECT_NE(again, 0u);
    aLink_Destroy(&again);
}

TEST(ObjectNetwork, AModuleInAnotherProcessReachesTheSameDevice) {
    Device dev(Transport::Tcp, description(kSerial));
    Module m(2, 0);
    ASSERT_EQ(m.connectFromSpec(dev.spec), aErrNone);
    char serial[16];
    std::snprintf(serial, sizeof serial, "0x%08X", kSerial);
    // The other process asks while this one does.
    auto other = std::async(std::launch::async, [&] {
        return servertest::runChild({MODULE_CLIENT, serial, "100"});
    });
    SystemClass sys(&m);
    for (int i = 0; i < 100; ++i) {
        uint32_t build = 0;
        ASSERT_EQ(sys.getBuild(&build), aErrNone) << i;
        ASSERT_EQ(build, dev.sim->module().identity.build) << i;
    }
    const servertest::ChildResult r = other.get();
    EXPECT_EQ(r.status, 0) << r.out;
    char expected[32];
    std::snprintf(expected, sizeof expected, "ok %08X %d\n", kSerial, LANWIRE_TCPIP);
    EXPECT_EQ(r.out, expected);
}

TEST(ObjectNetwork, ASecondModuleFindsTheServerAndAUsbConnectFallsBackToIt) {
    Device dev(Transport::Tcp, description(kSerial));
    Module owner(2, 0);
    ASSERT_EQ(owner.connectFromSpec(dev.spec), aErrNone);

    Module bySerial(6, 0);
    ASSERT_EQ(bySerial.discoverAndConnect(LANWIRE, kSerial), aErrNone);
    EXPECT_EQ(specOf(bySerial).type, LANWIRE_TCPIP);
    EXPECT_EQ(bySerial.getModuleAddress(), 2);
    EXPECT_EQ(serialOf(bySerial), kSerial);
    // Its own client link, not the owner's.
    EXPECT_NE(bySerial.getLink()->getLinkId(), owner.getLink()->getLinkId());

    Module byModel(2, dev.sim->module().identity.model);
    ASSERT_EQ(byModel.discoverAndConnect(LANWIRE, 0), aErrNone);
    EXPECT_EQ(serialOf(byModel), kSerial);
    Module otherModel(2, 99);
    EXPECT_EQ(otherModel.discoverAndConnect(LANWIRE, 0), aErrNotFound);

    // No USB device has the serial number: the one fallback finds the server.
    Module overUsb(2, 0);
    ASSERT_EQ(overUsb.connect(USB, kSerial), aErrNone);
    EXPECT_EQ(specOf(overUsb).type, LANWIRE_TCPIP);
    EXPECT_EQ(serialOf(overUsb), kSerial);
    Module noFallback(2, 0);
    LanwireConfig c = configOf(noFallback);
    c.fallback = false;
    noFallback.setConfig(c);
    EXPECT_EQ(noFallback.connect(USB, kSerial), aErrNotFound);
}

TEST(ObjectNetwork, AModuleBehindTheRouterSharesTheRoutersClientLink) {
    sim::Description d = description(kSerial);
    sim::ModuleIdentity behind;
    behind.serial = kBehindSerial;
    behind.address = 4;
    behind.router = 2;
    d.behind.push_back(behind);
    Device dev(Transport::Tcp, d);
    Module router(2, 0);
    ASSERT_EQ(router.connectFromSpec(dev.spec), aErrNone);
    Module module(4, 0);
    ASSERT_EQ(module.connectThroughLinkModule(&router), aErrNone);
    EXPECT_EQ(module.getLink()->getLinkId(), router.getLink()->getLinkId());
    const linkSpec spec = specOf(module);
    EXPECT_EQ(spec.type, LANWIRE);
    EXPECT_EQ(spec.ip_address, kLoopback);
    EXPECT_EQ(spec.port, configOf(router).serverPort);
    EXPECT_EQ(module.getModuleAddress(), 4);
    EXPECT_EQ(serialOf(module), kBehindSerial);
    // The router's module goes; the shared link stays for the module behind it.
    router.disconnect();
    EXPECT_EQ(serialOf(module), kBehindSerial);
}

TEST(ObjectNetwork, ANetworkServerIsFoundByBeaconsOnTheVeth) {
    Device dev(Transport::Tcp, description(kSerial));
    Module owner(2, 0);
    LanwireConfig c = configOf(owner);
    c.localOnly = false;
    c.networkInterface = servertest::address(servertest::kVeth);
    owner.setConfig(c);
    ASSERT_EQ(owner.connectFromSpec(dev.spec), aErrNone);
    EXPECT_EQ(configOf(owner).networkInterface, servertest::address(servertest::kVeth));

    Module remote(2, 0);
    LanwireConfig rc = configOf(remote);
    rc.networkInterface = servertest::address(servertest::kVeth);
    remote.setConfig(rc);
    ASSERT_EQ(remote.discoverAndConnect(LANWIRE, kSerial), aErrNone);
    EXPECT_EQ(specOf(remote).ip_address, servertest::address(servertest::kVeth));
    EXPECT_EQ(serialOf(remote), kSerial);
}

TEST(ObjectNetwork, ALinkToAPortWithoutAServerIsMadeButItsModuleIsNotReady) {
    servertest::SilentPort silent;
    linkSpec spec{};
    spec.type = LANWIRE;
    spec.ip_address = kLoopback;
    spec.port = silent.port();
    Module m(2, 0);
    // The client connects in the background: only the device's silence tells.
    EXPECT_EQ(m.connectFromSpec(spec), aErrNotReady);
}
