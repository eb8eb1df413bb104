// EntityClass, SystemClass and I2CClass against the simulated module over loopback TCP and
// COBS frames on a pseudo-terminal: every system option, device error replies, byte buffers
// (packet layout, overflow, runs far beyond 128 packets, long acknowledgement waits), late
// replies, the store entity, the I2C bus behind a router; and against a scripted module for
// the replies the simulated one never sends.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "EntityClass.h"
#include "I2CClass.h"
#include "Module.h"
#include "SystemClass.h"
#include "object_testing.h"
#include "scripted_module.h"

namespace {

using namespace objtest;
using Frame = ScriptedModule::Frame;

class EntityOver : public ::testing::TestWithParam<Transport> {
protected:
    void connect(const sim::Description& d) {
        dev = std::make_unique<Device>(GetParam(), d);
        direct(module);
        ASSERT_EQ(module.connectFromSpec(dev->spec), aErrNone);
    }
    Bytes lastReceived() { return dev->sim->received().back(); }

    std::unique_ptr<Device> dev;
    Module module{2, 0};
};

TEST_P(EntityOver, SystemOptions) {
    sim::Description d = description(0x40F5849A);
    d.module.model = 23;
    d.module.version = 0x2F020F00;
    d.module.build = 4321;
    d.protocolFeatures = 0x80000000;
    connect(d);
    SystemClass sys(&module);
    uint32_t v32 = 0;
    uint8_t v8 = 0;
    ASSERT_EQ(sys.getSerialNumber(&v32), aErrNone);
    EXPECT_EQ(v32, 0x40F5849Au);
    EXPECT_EQ(lastReceived(), (Bytes{2, 3, 3, 0x49, 0x20})); // option 9 | 0x40, index | 0x20
    EXPECT_EQ(sys.getVersion(&v32), aErrNone);
    EXPECT_EQ(v32, 0x2F020F00u);
    EXPECT_EQ(sys.getBuild(&v32), aErrNone);
    EXPECT_EQ(v32, 4321u);
    EXPECT_EQ(sys.getProtocolFeatures(&v32), aErrNone);
    EXPECT_EQ(v32, 0x80000000u);
    EXPECT_EQ(sys.getModel(&v8), aErrNone);
    EXPECT_EQ(v8, 23);
    EXPECT_EQ(sys.getModule(&v8), aErrNone);
    EXPECT_EQ(v8, 2);
    EXPECT_EQ(sys.getRouter(&v8), aErrNone);
    EXPECT_EQ(v8, 2);

    // Settable options read back what was set.
    struct Setting {
        const char* name;
        aErr (SystemClass::*set)(uint8_t);
        aErr (SystemClass::*get)(uint8_t*);
        uint8_t value;
    } settings[] = {
        {"LED", &SystemClass::setLED, &SystemClass::getLED, 7},
        {"boot slot", &SystemClass::setBootSlot, &SystemClass::getBootSlot, 1},
        {"software offset", &SystemClass::setModuleSoftwareOffset,
         &SystemClass::getModuleSoftwareOffset, 3},
        {"power behavior", &SystemClass::setInputPowerBehavior, &SystemClass::getInputPowerBehavior,
         2},
        {"link interface", &SystemClass::setLinkInterface, &SystemClass::getLinkInterface, 1},
        {"LED brightness", &SystemClass::setLEDMaxBrightness, &SystemClass::getLEDMaxBrightness,
         200},
        {"router", &SystemClass::setRouter, &SystemClass::getRouter, 8},
    };
    for (const Setting& s : settings) {
        EXPECT_EQ((sys.*s.set)(s.value), aErrNone) << s.name;
        v8 = 0;
        EXPECT_EQ((sys.*s.get)(&v8), aErrNone) << s.name;
        EXPECT_EQ(v8, s.value) << s.name;
    }
    EXPECT_EQ(sys.setPowerLimitMax(0x01020304), aErrNone);
    EXPECT_EQ(sys.getPowerLimitMax(&v32), aErrNone);
    EXPECT_EQ(v32, 0x01020304u);
    EXPECT_EQ(lastReceived(), (Bytes{2, 3, 3, 0x62, 0x20}));

    // The read-only values answer; the calls are acknowledged.
    int32_t s32 = 0;
    for (auto get :
         {&SystemClass::getInputVoltage, &SystemClass::getInputCurrent, &SystemClass::getUptime,
          &SystemClass::getPowerLimit, &SystemClass::getPowerLimitState,
          &SystemClass::getHardwareVersion, &SystemClass::getErrors})
        EXPECT_EQ((sys.*get)(&v32), aErrNone);
    for (auto get : {&SystemClass::getMaximumTemperature, &SystemClass::getUnregulatedVoltage,
                     &SystemClass::getUnregulatedCurrent, &SystemClass::getTemperature,
                     &SystemClass::getMinimumTemperature})
        EXPECT_EQ((sys.*get)(&s32), aErrNone);
    for (auto get : {&SystemClass::getHBInterval, &SystemClass::getModuleHardwareOffset,
                     &SystemClass::getModuleBaseAddress, &SystemClass::getRouterAddressSetting,
                     &SystemClass::getInputPowerSource})
        EXPECT_EQ((sys.*get)(&v8), aErrNone);
    EXPECT_EQ(sys.logEvents(), aErrNone);
    EXPECT_EQ(sys.save(), aErrNone);
    EXPECT_EQ(sys.resetDeviceToFactoryDefaults(), aErrNone);
    EXPECT_EQ(sys.getLED(&v8), aErrNone);
    EXPECT_EQ(v8, 1); // its factory default
    EXPECT_EQ(sys.getSerialNumber(nullptr), aErrParam);
    EXPECT_EQ(sys.getTemperature(nullptr), aErrParam);

    // Input power behaviour configuration: words in memory order.
    const uint32_t words[3] = {0x11223344, 0x55667788, 0x99AABBCC};
    EXPECT_EQ(sys.setInputPowerBehaviorConfig(words, 3), aErrNone);
    uint32_t back[4] = {};
    uint64_t count = 0;
    EXPECT_EQ(sys.getInputPowerBehaviorConfig(back, 4, &count), aErrNone);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::memcmp(back, words, sizeof words), 0);
    EXPECT_EQ(sys.getInputPowerBehaviorConfig(back, 2, &count), aErrMemory);

    // Reset: 3, 0x8B, 0x20, acknowledged as 3, 0xCB, 0 before the module restarts.
    EXPECT_EQ(sys.reset(), aErrNone);
    EXPECT_EQ(receivedWith(*dev->sim, {3, 0x8B, 0x20}).size(), 1u);
}

TEST_P(EntityOver, DeviceErrorsAreTheResultAndLeaveTheValue) {
    connect(description());
    EntityClass system;
    system.init(&module, 3, 0);
    uint8_t v8 = 42;
    EXPECT_EQ(system.getUEI8(63, &v8), aErrInvalidOption);
    EXPECT_EQ(system.getUEI8(20, &v8), aErrUnimplemented); // routeToMe cannot be read
    EXPECT_EQ(system.setUEI32(9, 5), aErrUnimplemented);   // nor the serial number set
    EXPECT_EQ(system.setUEI8(2, 3), aErrParam);            // an odd router address
    EXPECT_EQ(system.setUEI16(4, 1), aErrSize);            // the LED is 8 bits wide
    SystemClass second(&module, 1);
    EXPECT_EQ(second.getModel(&v8), aErrInvalidEntity);
    EXPECT_EQ(v8, 42);
    EntityClass none;
    EXPECT_EQ(none.getUEI8(1, &v8), aErrResource);
    EXPECT_EQ(none.callUEI(1), aErrResource);
    EXPECT_EQ(none.drainUEI(1), aErrResource);
    EXPECT_EQ(none.saveEntityToStore(), aErrResource);
    EXPECT_EQ(system.getUEI8(1, nullptr), aErrParam);
    uint64_t n = 0;
    uint8_t buffer[4];
    EXPECT_EQ(system.getUEIBytes(32, nullptr, 4, &n), aErrParam);
    EXPECT_EQ(system.getUEIBytes(32, buffer, 0, &n), aErrParam);
    EXPECT_EQ(system.getUEIBytes(32, buffer, 4, nullptr), aErrParam);
    // Wider gets of narrow values are widened.
    uint32_t v32 = 0;
    EXPECT_EQ(system.getUEI32(8, &v32), aErrNone);
    EXPECT_EQ(v32, 5u);
    module.disconnect();
    EXPECT_EQ(system.getUEI8(1, &v8), aErrConnection);
}

// The chip id: four words, one per subindex, each reply repeating its subindex (8 bytes).
TEST_P(EntityOver, SubindexedGetsTakeTheValueAfterTheSubindex) {
    sim::Description d = description();
    d.chipId = {0x0C1D2E3F, 0x4A5B6C7D, 0x8E9FA0B1, 0xC2D3E4F5};
    connect(d);
    SystemClass sys(&module);
    for (uint8_t i = 0; i < 4; ++i) {
        uint32_t word = i; // never the subindex again
        EXPECT_EQ(sys.getUEI32(39, i, &word), aErrNone) << int(i);
        EXPECT_EQ(word, d.chipId[i]) << int(i);
        EXPECT_EQ(lastReceived(), (Bytes{2, 4, 3, 0x40 | 39, 0x20, i}));
    }
    uint32_t word = 77;
    EXPECT_EQ(sys.getUEI32(39, 4, &word), aErrRange);
    EXPECT_EQ(word, 77u);
}

TEST_P(EntityOver, ByteBuffers) {
    sim::Description d = description();
    d.nameCapacity = 6000;
    connect(d);
    SystemClass sys(&module);
    // 60 bytes: three packets of 24, 24 and 12 bytes, sequence bytes 0x80, 0x81, 0x02.
    std::string name(60, ' ');
    for (size_t i = 0; i < name.size(); ++i)
        name[i] = char('A' + i % 26);
    ASSERT_EQ(sys.setName(name.data(), name.size()), aErrNone);
    const auto run = receivedWith(*dev->sim, {3, 0xA0, 0x20});
    ASSERT_EQ(run.size(), 3u);
    EXPECT_EQ(run[0][1], 28);
    EXPECT_EQ(run[1][1], 28);
    EXPECT_EQ(run[2][1], 16);
    EXPECT_EQ(run[0].back(), 0x80);
    EXPECT_EQ(run[1].back(), 0x81);
    EXPECT_EQ(run[2].back(), 0x02);
    EXPECT_EQ(Bytes(run[2].begin() + 5, run[2].end() - 1), Bytes(name.begin() + 48, name.end()));

    // getName zero-terminates.
    char text[80];
    uint64_t length = 0;
    ASSERT_EQ(sys.getName(text, sizeof text, &length), aErrNone);
    EXPECT_EQ(length, 60u);
    EXPECT_EQ(std::string(text), name);

    // Too small a buffer: aErrMemory with nothing stored from the packet that did not fit.
    EntityClass e;
    e.init(&module, 3, 0);
    uint8_t small[10];
    uint64_t received = 99;
    EXPECT_EQ(e.getUEIBytes(32, small, sizeof small, &received), aErrMemory);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(sys.getName(text, 30, &length), aErrMemory);
    EXPECT_EQ(length, 24u);
    EXPECT_EQ(text[24], '\0');
    // The rest of each reply that did not fit was taken off the link.
    ASSERT_EQ(sys.getName(text, sizeof text, &length), aErrNone);
    EXPECT_EQ(std::string(text), name);

    // No bytes: one packet of 4 data bytes with sequence byte 0.
    ASSERT_EQ(sys.setName("", 0), aErrNone);
    EXPECT_EQ(lastReceived(), (Bytes{2, 4, 3, 0xA0, 0x20, 0x00}));
    ASSERT_EQ(sys.getName(text, sizeof text, &length), aErrNone);
    EXPECT_EQ(length, 0u);

    // 5000 bytes: 209 packets each way, sequence numbers wrapping after 127.
    std::mt19937 random(5000);
    std::string big(5000, ' ');
    for (char& c : big)
        c = char('a' + random() % 26);
    ASSERT_EQ(sys.setName(big.data(), big.size()), aErrNone);
    std::string back(5001, '\0');
    ASSERT_EQ(sys.getName(back.data(), back.size(), &length), aErrNone);
    EXPECT_EQ(length, 5000u);
    EXPECT_TRUE(back.substr(0, 5000) == big); // 5000 bytes are no message
}

// A byte buffer of more than 1000 bytes is acknowledged within 4000 ms; up to 1000, 1000 ms.
TEST_P(EntityOver, LargeByteBuffersWaitLongerForTheirAcknowledgement) {
    sim::Description d = description();
    d.nameCapacity = 2000;
    d.faults.push_back({sim::FaultKind::LateReply, 3, 0xE0, 0, 1500});
    connect(d);
    SystemClass sys(&module);
    const std::string text(1001, 'x');
    EXPECT_EQ(sys.setName(text.data(), 1001), aErrNone);
    EXPECT_EQ(sys.setName(text.data(), 1000), aErrTimeout);
}

// A reply that comes after its get gave up answers the next get for the same key, unless
// drainUEI dropped it.
TEST_P(EntityOver, LateRepliesAreTakenByTheNextWaitUnlessDrained) {
    for (bool drain : {false, true}) {
        sim::Description d = description();
        d.faults.push_back({sim::FaultKind::LateReply, 3, 9, 1, 600000});
        d.faults.push_back({sim::FaultKind::DropReply, 3, 9, 2, 0});
        connect(d);
        SystemClass sys(&module);
        uint32_t serial = 0;
        ASSERT_EQ(sys.getSerialNumber(&serial), aErrTimeout);
        dev->sim->advance(std::chrono::minutes(10)); // the reply comes now, too late
        ASSERT_TRUE(dev->sim->waitFor(
            [](const sim::SimulatedModule::View& v) {
                for (const Bytes& f : v.sent)
                    if (f.size() == 9 && f[2] == 3 && f[3] == 9) return true;
                return false;
            },
            kWait));
        // Frames arrive in order: after this echo the late reply is queued.
        const uint8_t mark[] = {1};
        ASSERT_EQ(module.debug(mark, 1), aErrNone);
        if (drain) {
            EXPECT_EQ(sys.drainUEI(9), aErrNone);
        }
        EXPECT_EQ(sys.getSerialNumber(&serial), drain ? aErrTimeout : aErrNone) << drain;
        module.disconnect();
    }
}

TEST_P(EntityOver, StoreEntitySavesLoadsAndResets) {
    connect(description());
    SystemClass sys(&module);
    uint8_t led = 0;
    ASSERT_EQ(sys.setLED(5), aErrNone);
    ASSERT_EQ(sys.saveEntityToStore(), aErrNone);
    EXPECT_EQ(lastReceived(), (Bytes{2, 7, 92, 0x80, 0x20, 0, 0, 3, 0}));
    ASSERT_EQ(sys.setLED(9), aErrNone);
    ASSERT_EQ(sys.loadEntityFromStore(), aErrNone);
    EXPECT_EQ(sys.getLED(&led), aErrNone);
    EXPECT_EQ(led, 5);
    ASSERT_EQ(sys.resetEntityToFactoryDefaults(), aErrNone);
    EXPECT_EQ(lastReceived(), (Bytes{2, 7, 92, 0x81, 0x20, 0, 0, 3, 0}));
    EXPECT_EQ(sys.getLED(&led), aErrNone);
    EXPECT_EQ(led, 1); // its factory default
    EntityClass i2c;
    i2c.init(&module, 8, 0);
    EXPECT_EQ(i2c.saveEntityToStore(), aErrInvalidEntity); // the store keeps no I2C settings
}

// A router with two modules behind it: the bus probe, reads and writes, routing, and modules
// reached through the router's link.
TEST_P(EntityOver, RouterAndTheModulesBehindIt) {
    sim::Description d = description(0x70000001, 2);
    d.module.model = 23;
    for (uint8_t a : {4, 10}) {
        sim::ModuleIdentity m;
        m.serial = 0x70000000u + a;
        m.address = a;
        d.behind.push_back(m);
    }
    connect(d);
    I2CClass bus(&module);
    EXPECT_EQ(bus.setSpeed(4), aErrParam);
    uint8_t speed = 9;
    EXPECT_EQ(bus.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 0);
    ASSERT_EQ(bus.setSpeed(3), aErrNone);
    const uint8_t probe[2] = {0, 0};
    EXPECT_EQ(bus.write(4, 2, probe), aErrNone);
    EXPECT_EQ(lastReceived(), (Bytes{2, 7, 8, 0, 4, 2, 3, 0, 0}));
    EXPECT_EQ(bus.write(6, 2, probe), aErrConnection); // status 0x99: nobody acknowledged
    EXPECT_EQ(bus.write(10, 2, probe), aErrNone);
    uint8_t data[23] = {1, 2, 3};
    EXPECT_EQ(bus.write(4, 24, data), aErrSize);
    EXPECT_EQ(bus.write(4, 23, data), aErrNone);
    EXPECT_EQ(lastReceived().size(), 30u); // 28 data bytes
    uint8_t in[23] = {};
    uint8_t got = 0;
    EXPECT_EQ(bus.read(4, 3, in, &got), aErrNone);
    EXPECT_EQ(lastReceived(), (Bytes{2, 5, 8, 0, 5, 3, 3}));
    EXPECT_EQ(got, 3);
    EXPECT_EQ(Bytes(in, in + 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(bus.read(4, 24, in), aErrSize);
    EXPECT_EQ(bus.setPullup(true), aErrNone);
    I2CClass other(&module, 1);
    EXPECT_EQ(other.setPullup(true), aErrInvalidEntity);

    // The module at 4 reports the router as its router, so the host's route reaches it; the
    // one at 10 is made to report another and needs routeToMe.
    SystemClass router(&module);
    ASSERT_EQ(router.routeToMe(1), aErrNone);
    EXPECT_TRUE(dev->sim->module(0).routeToMe);
    Module at4(4, false, 0), at10(10, false, 0);
    ASSERT_EQ(at4.connectThroughLinkModule(&module), aErrNone);
    ASSERT_EQ(at10.connectThroughLinkModule(&module), aErrNone);
    EXPECT_EQ(at4.getLink()->getLinkId(), module.getLink()->getLinkId());
    SystemClass sys4(&at4), sys10(&at10);
    ASSERT_EQ(sys10.setRouter(8), aErrNone);
    ASSERT_EQ(router.routeToMe(0), aErrNone);
    EXPECT_FALSE(dev->sim->module(0).routeToMe);
    EXPECT_EQ(dev->sim->module(0).routingChanges, 2u);
    uint32_t serial = 0;
    EXPECT_EQ(sys4.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x70000004u);
    EXPECT_EQ(sys10.getSerialNumber(&serial), aErrTimeout);
    ASSERT_EQ(router.routeToMe(1), aErrNone);
    EXPECT_EQ(sys10.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x7000000Au);

    // Connected through the router: the address stays, reconnecting shares the link again.
    EXPECT_EQ(at4.connectThroughLinkModule(&module), aErrNone); // already connected
    EXPECT_EQ(at4.disconnect(), aErrNone);
    EXPECT_TRUE(module.isConnected());
    EXPECT_EQ(at4.reconnect(), aErrNone);
    EXPECT_EQ(at4.getModuleAddress(), 4);
    EXPECT_EQ(at4.getLink()->getLinkId(), module.getLink()->getLinkId());
    EXPECT_EQ(sys4.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x70000004u);
}

INSTANTIATE_TEST_SUITE_P(Transports, EntityOver, ::testing::Values(Transport::Tcp, Transport::Pty),
                         [](const auto& info) { return std::string(transportName(info.param)); });

TEST(EntityBytes, CountConversion) {
    EntityClass e;
    struct Case {
        uint64_t count, unit;
        aErr result;
        uint64_t after;
    } cases[] = {
        {12, 4, aErrNone, 3}, {10, 4, aErrMemory, 10}, {0, 4, aErrNone, 0},
        {7, 1, aErrNone, 7},  {9, 0, aErrNone, 0},
    };
    for (const Case& c : cases) {
        uint64_t n = c.count;
        EXPECT_EQ(e.getUEIBytesCheck(&n, c.unit), c.result) << c.count << "/" << c.unit;
        EXPECT_EQ(n, c.after) << c.count << "/" << c.unit;
    }
    EXPECT_EQ(e.getUEIBytesCheck(nullptr, 4), aErrParam);
}

// ---- replies the simulated module never sends ---------------------------------------------------

class EntityScripted : public ::testing::Test {
protected:
    void SetUp() override {
        direct(module);
        ASSERT_EQ(module.connectFromSpec(tcpSpec(0x22220001, dev.port())), aErrNone);
        entity.init(&module, 18, 1);
    }
    ScriptedModule dev{2};
    Module module{2, 0};
    EntityClass entity;
};

TEST_F(EntityScripted, ValuesByReplySize) {
    // Replies to gets of option 5 of entity (18, 1), by the request's subindex.
    dev.respond([](const Frame& f) -> std::vector<Frame> {
        if (f.size() < 5 || f[2] != 18 || f[3] != 0x45 || f[4] != 0x21) return {};
        if (f.size() == 5) return {{2, 7, 18, 5, 1, 0, 0, 1, 0x2C}}; // 300
        switch (f[5]) {
        case 1:
            return {{2, 8, 18, 5, 1, 1, 0x12, 0x34, 0x56, 0x78}}; // subindex, 32 bits
        case 2:
            return {{2, 6, 18, 5, 1, 2, 0xAB, 0xCD}}; // subindex, 16 bits
        case 3:
            return {{2, 5, 18, 5, 1, 3, 0x7E}}; // subindex, 8 bits
        case 4:
            return {{2, 9, 18, 5, 1, 4, 1, 2, 3, 4, 5}}; // no known layout
        case 5:
            return {{2, 3, 18, 5, 1}}; // no value at all
        case 6:
            return {{2, 3, 18, 5, 0x81}}; // error without a code
        default:
            return {{2, 4, 18, 5, 0x81, aErrInvalidOption}};
        }
    });
    uint32_t v32 = 0;
    EXPECT_EQ(entity.getUEI32(5, &v32), aErrNone);
    EXPECT_EQ(v32, 300u);
    EXPECT_EQ(entity.getUEI32(5, 1, &v32), aErrNone);
    EXPECT_EQ(v32, 0x12345678u);
    uint16_t v16 = 0;
    EXPECT_EQ(entity.getUEI16(5, 2, &v16), aErrNone);
    EXPECT_EQ(v16, 0xABCD);
    uint8_t v8 = 0;
    EXPECT_EQ(entity.getUEI8(5, 3, &v8), aErrNone);
    EXPECT_EQ(v8, 0x7E);
    // Never a value that did not come from the device (the subindex least of all).
    for (uint8_t sub : {4, 5}) {
        v32 = 77;
        EXPECT_EQ(entity.getUEI32(5, sub, &v32), aErrSize) << int(sub);
        EXPECT_EQ(v32, 77u) << int(sub);
    }
    EXPECT_EQ(entity.getUEI8(5, 1, &v8), aErrSize); // 32 bits do not fit in 8
    EXPECT_EQ(entity.getUEI32(5, 6, &v32), aErrUnknown);
    EXPECT_EQ(entity.getUEI32(5, 7, &v32), aErrInvalidOption);
    EXPECT_EQ(v32, 77u);
}

TEST_F(EntityScripted, ASetWaitsForItsAcknowledgementOnly) {
    // A get reply of the same option and a stream sample come first; then the acknowledgement.
    dev.respond([](const Frame& f) -> std::vector<Frame> {
        if (f.size() == 6 && f[3] == 0x85)
            return {{2, 4, 18, 5, 1, 9}, {2, 4, 18, 5, 0x41, 9}, {2, 3, 18, 0xC5, 1}};
        return {};
    });
    EXPECT_EQ(entity.setUEI8(5, 3), aErrNone);
    // Both packets that were not the acknowledgement are still queued for whoever wants them.
    uint8_t v8 = 0;
    dev.respond([](const Frame&) { return std::vector<Frame>{}; });
    EXPECT_EQ(entity.getUEI8(5, &v8), aErrNone);
    EXPECT_EQ(v8, 9);
}

TEST_F(EntityScripted, ByteRepliesOutOfShape) {
    struct Case {
        const char* name;
        std::vector<Frame> reply;
        aErr result;
        uint64_t received;
    } cases[] = {
        {"sequence gap",
         {{2, 28, 18, 7, 1}, {2, 8, 18, 7, 1, 'a', 'b', 'c', 'd', 0x02}},
         aErrTimeout,
         24},
        {"no sequence byte", {{2, 3, 18, 7, 1}}, aErrPacket, 0},
        {"error", {{2, 4, 18, 7, 0x81, aErrBusy}}, aErrBusy, 0},
        {"stream sample ignored",
         {{2, 5, 18, 7, 0x41, 'z', 0}, {2, 5, 18, 7, 1, 'y', 0}},
         aErrNone,
         1},
    };
    cases[0].reply[0].resize(30, 'x');
    cases[0].reply[0].back() = 0x80;
    for (const Case& c : cases) {
        dev.respond([&](const Frame& f) {
            return f.size() == 5 && f[3] == 0x47 ? c.reply : std::vector<Frame>{};
        });
        uint8_t buffer[64];
        uint64_t received = 99;
        EXPECT_EQ(entity.getUEIBytes(7, buffer, sizeof buffer, &received), c.result) << c.name;
        EXPECT_EQ(received, c.received) << c.name;
        entity.drainUEI(7);
    }
}

// A device that never ends its run: packets in sequence, each promising more, for as long as
// the test lets it. Neither the get nor the clearing-up after an overflow may follow it forever.
TEST_F(EntityScripted, RunsThatNeverEndDoNotHoldTheGet) {
    struct Case {
        const char* name;
        uint8_t chunk; // bytes per packet
        uint64_t capacity;
        aErr result;
    } cases[] = {
        {"empty packets promising more", 0, 64, aErrPacket},
        {"too much, then more without end", 24, 10, aErrMemory},
    };
    for (const Case& c : cases) {
        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            for (unsigned sequence = 0; !stop; ++sequence) {
                Frame f{2, uint8_t(c.chunk + 4), 18, 7, 1};
                f.resize(f.size() + c.chunk, 'r');
                f.push_back(uint8_t(0x80 | (sequence & 0x7F)));
                dev.send({f});
                std::this_thread::sleep_for(std::chrono::milliseconds(1)); // a device's pace
            }
        });
        uint8_t buffer[64];
        uint64_t received = 99;
        auto get = std::async(std::launch::async,
                              [&] { return entity.getUEIBytes(7, buffer, c.capacity, &received); });
        const bool ended = get.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        stop = true;
        feeder.join();
        EXPECT_TRUE(ended) << c.name;
        EXPECT_EQ(get.get(), c.result) << c.name;
        EXPECT_EQ(received, 0u) << c.name;
    }
}

TEST_F(EntityScripted, UnsolicitedValues) {
    uint32_t v = 0;
    EXPECT_EQ(entity.awaitUEI32Val(6, &v), aErrTimeout);
    dev.send({{2, 7, 18, 6, 1, 0, 1, 0, 0}});
    EXPECT_EQ(entity.awaitUEI32Val(6, &v), aErrNone);
    EXPECT_EQ(v, 0x10000u);
    dev.send({{2, 4, 18, 6, 0x81, aErrOverrun}});
    EXPECT_EQ(entity.awaitUEI32Val(6, &v), aErrOverrun);
    EXPECT_EQ(entity.awaitUEI32Val(6, nullptr), aErrParam);
}

TEST_F(EntityScripted, SignedSystemValues) {
    dev.respond([](const Frame& f) -> std::vector<Frame> {
        if (f.size() == 5 && f[2] == 3 && f[3] == 0x40 + 27)
            return {{2, 7, 3, 27, 0, 0xFF, 0xFF, 0xFF, 0xFE}};
        return {};
    });
    SystemClass sys(&module);
    int32_t t = 0;
    EXPECT_EQ(sys.getTemperature(&t), aErrNone);
    EXPECT_EQ(t, -2);
}

TEST_F(EntityScripted, I2CRepliesOutOfShape) {
    struct Case {
        const char* name;
        Frame reply;
        aErr result;
        Bytes stored;
    } cases[] = {
        {"count beyond the reply", {2, 7, 8, 0, 0x41, 10, 0, 0xA1, 0xA2}, aErrNone, {0xA1, 0xA2}},
        {"count beyond the request", {2, 10, 8, 0, 0x41, 5, 0, 1, 2, 3, 4, 5}, aErrNone, {1, 2, 3}},
        {"failure without a code", {2, 5, 8, 0, 0x41, 0, 0x80}, aErrUnknown, {}},
        {"failure with a code", {2, 5, 8, 0, 0x41, 0, 0x99}, aErrConnection, {}},
        {"too short", {2, 4, 8, 0, 0x41, 3}, aErrPacket, {}},
    };
    I2CClass bus(&module);
    for (const Case& c : cases) {
        dev.respond([&](const Frame& f) {
            return f.size() == 7 && f[2] == 8 ? std::vector<Frame>{c.reply} : std::vector<Frame>{};
        });
        uint8_t buffer[23] = {};
        uint8_t got = 99;
        EXPECT_EQ(bus.read(0x40, 3, buffer, &got), c.result) << c.name;
        EXPECT_EQ(Bytes(buffer, buffer + got), c.stored) << c.name;
    }
    ASSERT_EQ(bus.setSpeed(3), aErrNone);
    uint8_t buffer[2];
    bus.read(0x40, 2, buffer);
    EXPECT_EQ(dev.frames().back(), (Bytes{2, 5, 8, 0, 0x41, 2, 3}));
}

} // namespace
