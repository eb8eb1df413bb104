// Module and Link against the simulated module over loopback TCP and COBS frames on a
// pseudo-terminal: connecting, the address learned from the device, settings while connected,
// the registry use given back, the raw module queries and the packet log; and against a
// scripted module for what the simulated one never does.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "I2CClass.h"
#include "Link.h"
#include "Module.h"
#include "SystemClass.h"
#include "aLink.h"
#include "object_testing.h"
#include "scripted_module.h"

namespace {

using namespace objtest;

class ModuleOver : public ::testing::TestWithParam<Transport> {};

TEST_P(ModuleOver, ConnectsLearnsItsAddressAndRefusesChangesWhileConnected) {
    Device dev(GetParam(), description(0x40F5849A, 4));
    Module m(6, 0);
    direct(m);
    ASSERT_EQ(m.connectFromSpec(dev.spec), aErrNone);
    EXPECT_TRUE(m.isConnected());
    EXPECT_EQ(m.getStatus(), uint32_t(kLinkStatusRunning));
    EXPECT_EQ(m.getModuleAddress(), 4); // the device answered the address query from 4
    Link* link = m.getLink();
    const uint32_t id = link->getLinkId();
    ASSERT_NE(id, 0u);

    // A second connect in every form leaves the first connection as it is.
    EXPECT_EQ(m.connectFromSpec(dev.spec), aErrBusy);
    EXPECT_EQ(link->connect(), aErrConnection);
    EXPECT_EQ(m.discoverAndConnect(USB, 0x40F5849A), aErrConnection);
    LanwireConfig c;
    ASSERT_EQ(m.getConfig(&c), aErrNone);
    LanwireConfig changed = c;
    changed.fallback = !c.fallback;
    changed.serverPort = 1234;
    EXPECT_EQ(m.setConfig(changed), aErrMode);
    LanwireConfig after;
    m.getConfig(&after);
    EXPECT_EQ(after.fallback, c.fallback);
    EXPECT_EQ(after.serverPort, c.serverPort);
    EXPECT_EQ(link->getConfig(nullptr), aErrParam);
    EXPECT_EQ(link->setLinkSpecifier(tcpSpec(1, 1)), aErrBusy);
    EXPECT_EQ(link->getLinkId(), id);
    EXPECT_TRUE(m.isConnected());

    // Disconnect gives the use back; reconnect asks the device again.
    EXPECT_EQ(m.disconnect(), aErrNone);
    EXPECT_TRUE(released(id));
    EXPECT_EQ(m.getStatus(), uint32_t(kLinkStatusError));
    m.setModuleAddress(8);
    ASSERT_EQ(m.reconnect(), aErrNone);
    EXPECT_EQ(m.getModuleAddress(), 4);
    SystemClass sys(&m);
    uint32_t serial = 0;
    EXPECT_EQ(sys.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x40F5849Au);
}

TEST_P(ModuleOver, RawQueries) {
    sim::Description d = description();
    d.module.build = 0x01020304;
    Device dev(GetParam(), d);
    Module m(2, 0);
    direct(m);
    uint32_t build = 0;
    uint8_t count = 9;
    // Not connected: nothing is asked.
    EXPECT_EQ(m.getBuild(&build), aErrConnection);
    EXPECT_EQ(m.hasUEI(3, 9, 0, 0x40), aErrConnection);
    EXPECT_EQ(m.debug(reinterpret_cast<const uint8_t*>("x"), 1), aErrConnection);
    EXPECT_EQ(m.getBuild(nullptr), aErrParam);
    ASSERT_EQ(m.connectFromSpec(dev.spec), aErrNone);

    EXPECT_EQ(m.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 0x01020304u);
    EXPECT_EQ(m.hasUEI(3, 9, 0, 0x40), aErrNone);           // serial number: get
    EXPECT_EQ(m.hasUEI(3, 20, 0, 0x40), aErrUnimplemented); // routeToMe is set only
    EXPECT_EQ(m.hasUEI(3, 63, 0, 0x80), aErrInvalidOption); // no such option
    EXPECT_EQ(m.hasUEI(95, 10, 0, 0x80), aErrNone);         // the loader's UEI data blocks
    const size_t asked = receivedWith(*dev.sim, {73, 1}).size();
    EXPECT_EQ(m.hasUEI(3, 9, 0, 0xC0), aErrParam);
    EXPECT_EQ(m.hasUEI(3, 9, 0, 0x41), aErrParam);
    EXPECT_EQ(receivedWith(*dev.sim, {73, 1}).size(), asked); // refused without asking
    EXPECT_EQ(m.classQuantity(8, &count), aErrNone);
    EXPECT_EQ(count, 1);
    count = 9;
    EXPECT_EQ(m.subClassQuantity(3, 0, &count), aErrNone);
    EXPECT_EQ(count, 0);
    uint8_t group = 9;
    EXPECT_EQ(m.entityGroup(3, 0, &group), aErrNone);
    EXPECT_EQ(group, 0);

    // Echo: 27 bytes is the most a raw packet carries beside its command.
    uint8_t data[28];
    for (int i = 0; i < 28; ++i)
        data[i] = uint8_t(0xA0 + i);
    EXPECT_EQ(m.debug(data, 27), aErrNone);
    EXPECT_EQ(m.debug(data, 28), aErrParam);
    EXPECT_EQ(m.debug(data, 0), aErrNone);
    Link* link = m.getLink();
    EXPECT_EQ(link->sendPacket(2, 23, 28, data), aErrParam);
    EXPECT_EQ(link->sendPacket(3, 23, 1, data), aErrPacket);
    uei r{};
    r.module = 0;
    r.command = 3;
    EXPECT_EQ(link->sendUEI(r), aErrPacket);
    r.module = 3;
    EXPECT_EQ(link->sendUEI(r), aErrPacket);
    m.disconnect();
    r.module = 2;
    EXPECT_EQ(link->sendUEI(r), aErrConnection);
}

TEST_P(ModuleOver, PacketLogWritesEveryFrameOfTheLink) {
    Device dev(GetParam(), description());
    Module m(2, 0);
    direct(m);
    const std::string path = ::testing::TempDir() + "objlog-" + transportName(GetParam()) +
                             std::to_string(::getpid()) + ".txt";
    std::remove(path.c_str());
    EXPECT_EQ(m.enablePacketLog(path.c_str()), aErrConfiguration); // no link yet
    ASSERT_EQ(m.connectFromSpec(dev.spec), aErrNone);
    ASSERT_EQ(m.enablePacketLog(path.c_str()), aErrNone);
    SystemClass sys(&m);
    uint32_t serial = 0;
    ASSERT_EQ(sys.getSerialNumber(&serial), aErrNone);
    auto contents = [&] {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    };
    const std::string request = "5 > 0x2 0x3 0x3 0x49 0x20 \r\n";
    const std::string reply = "9 < 0x2 0x7 0x3 0x9 0x0 0x40 0xF5 0x84 0x9A \r\n";
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (contents().find(reply) == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string log = contents();
    // A frame written between the engine's log going on and the annotation (a heartbeat's
    // answer, the tail of the address query) may come before START; the get comes after it.
    const size_t start = log.find(std::string("6 < START") + '\0' + "\r\n");
    ASSERT_NE(start, std::string::npos) << log;
    const size_t at = log.find(request, start);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find(reply, at), std::string::npos) << log;
    EXPECT_EQ(m.disablePacketLog(), aErrNone);
    m.disconnect();
    EXPECT_EQ(m.disablePacketLog(), aErrConfiguration);
    std::remove(path.c_str());
}

TEST_P(ModuleOver, ALinkDestroyedWhileConnectedGivesItsUseBack) {
    Device dev(GetParam(), description());
    uint32_t id = 0;
    {
        Module m(2, 0);
        direct(m);
        ASSERT_EQ(m.connectFromSpec(dev.spec), aErrNone);
        id = m.getLink()->getLinkId();
        Module second(2, 0); // the same device: the same registry entry
        direct(second);
        ASSERT_EQ(second.connectFromSpec(dev.spec), aErrNone);
        EXPECT_EQ(second.getLink()->getLinkId(), id);
    }
    EXPECT_TRUE(released(id));
}

INSTANTIATE_TEST_SUITE_P(Transports, ModuleOver, ::testing::Values(Transport::Tcp, Transport::Pty),
                         [](const auto& info) { return std::string(transportName(info.param)); });

// ---- errors of connecting ---------------------------------------------------------------------

TEST(ModuleConnect, RefusesWhatCannotWork) {
    Module m(2, 0);
    EXPECT_EQ(m.connect(USB, 0), aErrParam); // no discovery for serial number 0
    Link link("a name");
    EXPECT_STREQ(link.getName(), "a name");
    EXPECT_EQ(Link().getName(), nullptr);
    EXPECT_EQ(std::string(Link(std::string(2000, 'n').c_str()).getName()).size(), 1024u);
    linkSpec spec;
    EXPECT_EQ(link.getLinkSpecifier(&spec), aErrNotFound);
    EXPECT_EQ(link.connect(), aErrConfiguration); // no specifier
    EXPECT_EQ(m.getLinkSpecifier(&spec), aErrNotFound);
    LanwireConfig c;
    link.getConfig(&c);
    EXPECT_TRUE(c.enabled);
    EXPECT_TRUE(c.fallback);
    EXPECT_TRUE(c.localOnly);
    EXPECT_EQ(c.serverPort, 0);
    EXPECT_EQ(c.networkInterface, 0x0100007Fu);
    struct Case {
        uint32_t type;
        bool enabled;
        aErr expected;
    } cases[] = {
        {LANWIRE, false, aErrConfiguration},     // networked while networking is off
        {LANWIRE_USB, false, aErrConfiguration}, //
        {9, false, aErrMode},                    // no such type
        {INVALID, false, aErrMode},
        {SERIAL, false, aErrConnection}, // no such port
    };
    for (const Case& k : cases) {
        Link l("Link");
        linkSpec s = serialSpec(1, "/nonexistent/tty");
        std::memcpy(&s.type, &k.type, sizeof k.type); // as a specifier off the wire holds it
        c.enabled = k.enabled;
        l.setConfig(c);
        l.setLinkSpecifier(s);
        EXPECT_EQ(l.connect(), k.expected) << k.type;
        EXPECT_EQ(l.getLinkId(), 0u);
    }
    // Discovery finds nothing over a serial port; the fallback only serves USB, TCP/IP and the
    // networked types.
    Module s(2, 0);
    EXPECT_EQ(s.discoverAndConnect(SERIAL, 5), aErrNotFound);
}

// A link that shares another's entry and fails to be created holds nothing: its disconnect
// must not take the other link's use.
TEST(ModuleConnect, AFailedTakeOverLeavesTheOtherLinkAlone) {
    Device dev(Transport::Tcp, description());
    Module router(2, 0);
    direct(router);
    ASSERT_EQ(router.connectFromSpec(dev.spec), aErrNone);
    const uint32_t id = router.getLink()->getLinkId();

    Link other("Link");
    LanwireConfig c;
    other.getConfig(&c);
    c.enabled = false;
    other.setConfig(c);
    linkSpec bad = dev.spec;
    bad.type = INVALID;
    other.setLinkSpecifier(bad);
    EXPECT_EQ(other.connectThroughLinkModule(router.getLink()), aErrMode);
    EXPECT_EQ(other.getLinkId(), 0u);
    EXPECT_EQ(other.disconnect(), aErrNone);
    EXPECT_TRUE(router.isConnected());
    EXPECT_EQ(aLink_GetStatus(id), uint32_t(kLinkStatusRunning));

    Link empty("Link");
    EXPECT_EQ(empty.connectThroughLinkModule(nullptr), aErrParam);
    Link unconnected("Link");
    EXPECT_EQ(empty.connectThroughLinkModule(&unconnected), aErrInitialization);
    Module lone(4, 0);
    EXPECT_EQ(lone.connectThroughLinkModule(nullptr), aErrInitialization);
}

// ---- against a scripted module ----------------------------------------------------------------

TEST(ModuleScripted, TheAddressQueryIgnoresLeftoverEmptyPackets) {
    ScriptedModule dev(4);
    Module m(2, false, 0);
    direct(m);
    ASSERT_EQ(m.connectFromSpec(tcpSpec(0x11110002, dev.port())), aErrNone);
    ASSERT_TRUE(dev.waitConnected(kWait));
    // An empty packet from 8 (a late sync reply), then a marker: once the marker is taken, the
    // leftover is queued before the query goes out.
    dev.send({{8, 0}, {2, 2, 23, 1}});
    uint8_t out[28];
    uint8_t length = 2;
    const uint8_t marker[] = {23, 1};
    ASSERT_EQ(m.getLink()->receivePacket(2, marker, &length, out), aErrNone);
    uint8_t address = 0;
    EXPECT_EQ(m.getLink()->getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, 4);
}

TEST(ModuleScripted, QueryRepliesOfTheWrongShape) {
    ScriptedModule dev(2);
    dev.respond([](const ScriptedModule::Frame& f) -> std::vector<ScriptedModule::Frame> {
        if (f.size() >= 4 && f[2] == 73 && f[3] == 0xFF) return {{2, 5, 73, 0xFF, 1, 2, 3}};
        if (f.size() >= 4 && f[2] == 73 && f[3] == 1) return {{2, 6, 73, 1, 3, 8, 0, 0}};
        if (f.size() >= 4 && f[2] == 73 && f[3] == 4) return {{2, 5, 73, 4, 3, 1, 1}};
        if (f.size() >= 3 && f[2] == 23) return {{2, 3, 23, 1, 3}};
        return {};
    });
    Module m(2, 0);
    direct(m);
    ASSERT_EQ(m.connectFromSpec(tcpSpec(0x11110003, dev.port())), aErrNone);
    uint32_t build = 77;
    EXPECT_EQ(m.getBuild(&build), aErrSize);
    EXPECT_EQ(build, 77u);
    EXPECT_EQ(m.hasUEI(3, 9, 0, 0x40), aErrUnknown); // an answer about option 8
    uint8_t count = 9;
    EXPECT_EQ(m.classQuantity(3, &count), aErrUnknown); // 5 bytes instead of 4
    EXPECT_EQ(count, 0);
    const uint8_t echo[] = {1, 2};
    EXPECT_EQ(m.debug(echo, 2), aErrIO); // came back different
    EXPECT_EQ(m.entityGroup(3, 0, &count), aErrTimeout);
}

// The raw exchange takes only its module's reply to this request: a late reply queued before
// the request is dropped, and another module's on the same link is passed over, as the module
// queries built on it show.
TEST(ModuleScripted, QueriesTakeOnlyTheirModulesFreshReply) {
    ScriptedModule dev(2);
    dev.respond([](const ScriptedModule::Frame& f) -> std::vector<ScriptedModule::Frame> {
        if (f.size() >= 4 && f[2] == 73 && f[3] == 0xFF)
            return {{4, 6, 73, 0xFF, 0, 0, 0, 4}, {2, 6, 73, 0xFF, 0, 0, 0, 2}};
        if (f.size() >= 3 && f[2] == 8) // an I2C write: another module's status, then its own
            return {{6, 5, 8, 0, f[4], 0, 0x99}, {2, 5, 8, 0, f[4], 0, 0x00}};
        return {};
    });
    Module m(2, 0);
    direct(m);
    ASSERT_EQ(m.connectFromSpec(tcpSpec(0x11110004, dev.port())), aErrNone);
    ASSERT_TRUE(dev.waitConnected(kWait));
    // A reply of an earlier query that gave up, queued before the next one goes out.
    dev.send({{2, 6, 73, 0xFF, 0, 0, 0, 9}, {2, 2, 23, 1}});
    uint8_t out[28];
    uint8_t length = 2;
    const uint8_t marker[] = {23, 1};
    ASSERT_EQ(m.getLink()->receivePacket(2, marker, &length, out), aErrNone);
    uint32_t build = 0;
    EXPECT_EQ(m.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 2u);
    // Module 4's reply to the first query is still queued: the next one is not given it.
    EXPECT_EQ(m.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 2u);
    I2CClass bus(&m, 0);
    const uint8_t probe[] = {0, 0};
    EXPECT_EQ(bus.write(0x10, sizeof probe, probe), aErrNone);
}

TEST(LinkExchange, RefusesWhatCannotBeSentAndWaitsForTheReplyItAwaits) {
    ScriptedModule dev(2);
    // Echo requests are answered twice; anything else never.
    dev.respond([](const ScriptedModule::Frame& f) -> std::vector<ScriptedModule::Frame> {
        if (f.size() >= 3 && f[2] == 23) {
            ScriptedModule::Frame reply = f;
            return {reply, reply};
        }
        return {};
    });
    Module m(2, 0);
    direct(m);
    Link& link = *m.getLink();
    const uint8_t data[] = {7, 8};
    const uint8_t match[] = {23};
    uint8_t reply[28];
    uint8_t length = 0;
    EXPECT_EQ(link.exchangePacket(2, 23, 2, data, match, 1, reply, &length), aErrConnection);
    EXPECT_EQ(link.awaitPacket(2, match, 1, reply, &length), aErrConnection);
    EXPECT_TRUE(link.awaitDrop(0)); // no link: nothing runs
    ASSERT_EQ(m.connectFromSpec(tcpSpec(0x11110005, dev.port())), aErrNone);
    ASSERT_TRUE(dev.waitConnected(kWait));

    struct Case {
        uint8_t module, length;
        const uint8_t* data;
        const uint8_t* match;
        uint8_t matchLength;
        uint8_t* reply;
        uint8_t* replyLength;
        aErr expected;
    };
    const Case refused[] = {
        {2, 28, data, match, 1, reply, &length, aErrParam},   // more than 27 bytes
        {3, 2, data, match, 1, reply, &length, aErrPacket},   // odd address
        {0, 2, data, match, 1, reply, &length, aErrPacket},   // address 0
        {2, 2, nullptr, match, 1, reply, &length, aErrParam}, // no data
        {2, 2, data, nullptr, 1, reply, &length, aErrParam},  // no match bytes
        {2, 2, data, match, 29, reply, &length, aErrParam},   // a match beyond a packet
        {2, 2, data, match, 1, nullptr, &length, aErrParam},  // no room for the reply
        {2, 2, data, match, 1, reply, nullptr, aErrParam},    // nowhere for its length
    };
    for (const Case& c : refused)
        EXPECT_EQ(link.exchangePacket(c.module, 23, c.length, c.data, c.match, c.matchLength,
                                      c.reply, c.replyLength),
                  c.expected)
            << int(c.module) << " " << int(c.length) << " " << int(c.matchLength);

    ASSERT_EQ(link.exchangePacket(2, 23, 2, data, match, 1, reply, &length), aErrNone);
    // The device saw one echo request: none of the refused went out before it.
    size_t echoes = 0;
    for (const ScriptedModule::Frame& f : dev.frames())
        echoes += f.size() >= 3 && f[2] == 23;
    EXPECT_EQ(echoes, 1u);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(reply[1], 7);
    // The second echo is the further reply awaitPacket takes; then nothing more comes.
    EXPECT_EQ(link.awaitPacket(2, match, 1, reply, &length), aErrNone);
    EXPECT_EQ(link.awaitPacket(2, match, 1, reply, &length, 50), aErrTimeout);
    // Unanswered: the wait ends at its time-out.
    const uint8_t silent[] = {40};
    EXPECT_EQ(link.exchangePacket(2, 40, 0, nullptr, silent, 1, reply, &length, 50), aErrTimeout);

    EXPECT_FALSE(link.awaitDrop(20)); // still running: the wait ends at its time-out
}

} // namespace

// ---- two modules on one link, from two threads ------------------------------------------------

namespace {

TEST(ModuleShared, AWaitSurvivesTheSharedLinkBeingResetOrLeft) {
    sim::Description d = description();
    d.faults.push_back({sim::FaultKind::DropReply, 3, 9, 0, 0}); // serial number: never answered
    Device dev(Transport::Tcp, d);
    Module a(2, 0), b(2, 0);
    direct(a);
    direct(b);
    ASSERT_EQ(a.connectFromSpec(dev.spec), aErrNone);
    ASSERT_EQ(b.connectFromSpec(dev.spec), aErrNone);
    const Bytes request{2, 3, 3, 0x49, 0x20};
    for (bool reset : {true, false}) {
        const size_t before = receivedWith(*dev.sim, {3, 0x49}).size();
        aErr result = aErrUnknown;
        std::thread waiter([&] {
            SystemClass sys(&a);
            uint32_t serial = 0;
            result = sys.getSerialNumber(&serial);
        });
        // Once the request is out, the other module pulls the link from under the wait.
        EXPECT_TRUE(dev.sim->waitFor(
            [&](const sim::SimulatedModule::View& v) {
                size_t n = 0;
                for (const Bytes& f : v.received)
                    n += f == request;
                return n > before;
            },
            kWait));
        if (reset)
            EXPECT_EQ(b.getLink()->reset(), aErrNone);
        else
            EXPECT_EQ(b.disconnect(), aErrNone);
        waiter.join();
        // No reply came: the wait times out, or, when the reset came between the request and
        // the wait, finds the link not connected.
        EXPECT_TRUE(result == aErrTimeout || (reset && result == aErrConnection)) << result;
        // The link works on for the module that kept it.
        uint8_t model = 0;
        SystemClass sys(&a);
        EXPECT_TRUE(waitStatus(a.getLink()->getLinkId(), kLinkStatusRunning));
        EXPECT_EQ(sys.getModel(&model), aErrNone) << reset;
    }
}

} // namespace
