// The link registry and the engine against the simulated module, over loopback TCP and COBS
// serial on a pseudo-terminal: sharing by serial number, ids, failed creations, reset after the
// module restarted, heartbeats and pooled traffic as a module sees them.
#include <gtest/gtest.h>

#include <future>

#include "aLinkPrivate.h"
#include "link_test_peer.h"
#include "sim/module/SimulatedModule.h"
#include "support/ports.h"

using namespace linktest;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 0x02;
constexpr uint8_t kModel = 5;

// PacketPtr hands a packet from the aLink and aPacket calls to aPacket_Destroy on every way out of
// a test, failed ASSERTs included; the deleter passes the address of its own copy of the pointer,
// because the call takes a pointer to the pointer.
struct PacketDeleter {
    void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

// Every simulated module here answers at kAddress with model kModel; only the serial number can
// differ between descriptions.
sim::Description description(uint32_t serial = kSerial) {
    sim::Description d;
    d.module.serial = serial;
    d.module.address = kAddress;
    d.module.model = kModel;
    return d;
}

// A filter that accepts a packet from kAddress with four data bytes whose first byte matches the
// first byte of the request askModel sends; index 3 is then in range for askModel's check.
uint8_t isModelReply(const aPacket* p, void*) {
    return p->address == kAddress && p->dataSize == 4 && p->data[0] == 3;
}

// One request/reply exchange through the whole engine: the module's model, by UEI get.
bool askModel(uint32_t id) {
    // The request goes out, then the reply is awaited for up to 5000 ms; a failed put, a time-out
    // or another model all give false.
    const uint8_t get[3] = {3, 0x48, 0x20};
    PacketPtr q{aPacket_CreateWithData(kAddress, 3, get)};
    if (aLink_PutPacket(id, q.get()) != aErrNone) return false;
    PacketPtr r{aLink_AwaitFirst(id, isModelReply, nullptr, 5000)};
    return r && r->data[3] == kModel;
}

// Counts exact matches in a snapshot without waiting, so the count only holds once something, such
// as an askModel round trip, shows the frames have reached the module.
size_t countFrames(sim::SimulatedModule& dev, const Bytes& frame) {
    size_t n = 0;
    for (const Bytes& f : dev.received())
        n += f == frame;
    return n;
}

// Like countFrames but re-counted on each change the module reports, for up to kWait; false means
// fewer than atLeast matches came in time.
bool waitFrames(sim::SimulatedModule& dev, const Bytes& frame, size_t atLeast) {
    return dev.waitFor(
        [&](const sim::SimulatedModule::View& v) {
            size_t n = 0;
            for (const Bytes& f : v.received)
                n += f == frame;
            return n >= atLeast;
        },
        kWait);
}

// A transport with nothing on the other side, for links whose traffic does not matter.
aErr idleGet(uint8_t*, void*) {
    // Sleeping one input wait per call keeps the link's reader from spinning on a stream that
    // never has data.
    std::this_thread::sleep_for(std::chrono::milliseconds(aSTREAM_INPUT_WAIT_MS));
    return aErrNotReady;
}
// Writes are accepted and dropped, so starting or stopping an idle link cannot fail on output.
aErr idleWrite(const uint8_t*, size_t, void*) {
    return aErrNone;
}
aErr idlePut(const uint8_t*, void*) {
    return aErrNone;
}
// No delete function and no reference are given, so destroying the link leaves nothing of the
// test's to free.
aStream* idleStream() {
    return aStream_Create(idleGet, idlePut, idleWrite, nullptr, nullptr);
}

} // namespace

TEST(LinkRegistry, TheFirstLinkOfAProcessHasIdOne) {
    // The check runs in a child process, so links made by earlier tests in this process cannot
    // have used id 1 already; std::_Exit carries the result out without running destructors in the
    // child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            uint32_t id = aLink_Create(idleStream());
            const bool one = id == 1;
            aLink_Destroy(&id);
            std::_Exit(one ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LinkRegistry, IdsKeepIncreasingAndUnknownIdsAreRefused) {
    // Two idle links created back to back must get consecutive ids, for example 7 and 8.
    uint32_t a = aLink_Create(idleStream());
    uint32_t b = aLink_Create(idleStream());
    ASSERT_NE(a, 0u);
    EXPECT_EQ(b, a + 1);
    const uint32_t oldA = a;
    // A successful destroy clears the caller's variable, and the freed id then reads as an invalid
    // stream.
    ASSERT_EQ(aLink_Destroy(&a), aErrNone);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(aLink_GetStatus(oldA), static_cast<uint32_t>(kLinkStatusInvalidStream));
    uint32_t c = aLink_Create(idleStream());
    EXPECT_EQ(c, b + 1) << "a freed id is not handed out again";

    // Every entry point must refuse an id that is gone without touching anything: most return
    // aErrParam, ForceRoute returns aErrNotFound, and the getters return null or zero.
    uint32_t stale = oldA;
    EXPECT_EQ(aLink_Destroy(&stale), aErrParam);
    EXPECT_EQ(stale, 0u) << "the caller's id is cleared even so";
    EXPECT_EQ(aLink_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aLink_Reset(oldA), aErrParam);
    EXPECT_EQ(aLink_Create(nullptr), 0u);
    const uint8_t one = 1;
    PacketPtr p{aPacket_CreateWithData(2, 1, &one)};
    EXPECT_EQ(aLink_PutPacket(oldA, p.get()), aErrParam);
    EXPECT_EQ(aLink_GetPacket(oldA), nullptr);
    EXPECT_EQ(aLink_AwaitPacket(oldA, 10), nullptr);
    EXPECT_EQ(aLink_DrainPackets(oldA, nullptr, nullptr), 0u);
    EXPECT_EQ(aLink_InstallUserPacketFilter(oldA, nullptr, nullptr), aErrParam);
    EXPECT_EQ(aLink_EnablePooledPackets(oldA, true), aErrParam);
    EXPECT_EQ(aLink_ForceRoute(oldA, 1), aErrNotFound);
    EXPECT_EQ(aLink_Start(oldA), aErrParam);
    EXPECT_EQ(aLink_Stop(nullptr), aErrParam);
    EXPECT_EQ(aLink_Init(oldA, nullptr), 0u);

    // The old creator never shares.
    EXPECT_EQ(aLink_Destroy(&b), aErrNone);
    EXPECT_EQ(aLink_Destroy(&c), aErrNone);
}

// Two TCP creations for one serial number give the same id; that one engine counts two uses and
// sends its route-on frame once.
TEST(LinkRegistry, TcpLinksOfOneSerialNumberShareOneEngineUntilTheLastDestroy) {
    sim::SimulatedModule dev(description());
    const uint16_t port = dev.listenTcp();
    uint32_t first = aLink_CreateTCPIP(kSerial, loopback(), port);
    ASSERT_NE(first, 0u);
    uint32_t second = aLink_CreateTCPIP(kSerial, loopback(), port);
    EXPECT_EQ(second, first);
    ASSERT_TRUE(askModel(first));
    // The askModel round trip has already finished, so counting at once is enough here.
    EXPECT_EQ(countFrames(dev, kRouteOn), 1u) << "one engine, started once";

    const uint32_t id = first;
    // Dropping one of two uses must neither stop the engine nor send route-off.
    ASSERT_EQ(aLink_Destroy(&first), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusRunning));
    EXPECT_TRUE(askModel(id)) << "still served after the first destroy";
    EXPECT_EQ(countFrames(dev, kRouteOff), 0u);

    ASSERT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusInvalidStream));
    // The route-off frame is awaited, then it must be the last frame the module got.
    ASSERT_TRUE(waitFrames(dev, kRouteOff, 1));
    EXPECT_EQ(dev.received().back(), kRouteOff);
    uint32_t again = id;
    EXPECT_EQ(aLink_Destroy(&again), aErrParam);
}

TEST(LinkRegistry, SerialLinksOverCobsRejectUnknownRatesAndLeaveNothingBehind) {
    sim::SimulatedModule dev(description());
    const std::string tty = dev.openPty();

    uint32_t before = aLink_Create(idleStream());
    ASSERT_NE(before, 0u);
    // Each of these rates, and a null path, must be refused without using an id: the later success
    // must be before + 1.
    for (uint32_t rate : {1200u, 0u, 115201u, 460800u})
        EXPECT_EQ(aLink_CreateSerial(kSerial, tty.c_str(), rate), 0u) << rate;
    EXPECT_EQ(aLink_CreateSerial(kSerial, nullptr, 115200), 0u);
    uint32_t id = aLink_CreateSerial(kSerial, tty.c_str(), 115200);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(id, before + 1) << "the refused rates made no entry";
    EXPECT_TRUE(askModel(id));

    // Synchronisation over COBS frames, where every framing byte reads as not ready.
    EXPECT_EQ(aLink_Sync(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusRunning));
    EXPECT_TRUE(askModel(id));

    // One serial number on the same transport shares the link, whatever the rate asked.
    uint32_t shared = aLink_CreateSerial(kSerial, tty.c_str(), 9600);
    EXPECT_EQ(shared, id);
    EXPECT_EQ(aLink_Destroy(&shared), aErrNone);

    // One serial number, another transport: another link, with an engine of its own.
    uint32_t lastId = 0;
    {
        sim::SimulatedModule overTcp(description());
        uint32_t other = aLink_CreateTCPIP(kSerial, loopback(), overTcp.listenTcp());
        ASSERT_NE(other, 0u);
        lastId = other;
        EXPECT_NE(other, id);
        EXPECT_TRUE(askModel(other));
        EXPECT_TRUE(waitFrames(overTcp, kRouteOn, 1));
        EXPECT_EQ(aLink_Destroy(&other), aErrNone);
        EXPECT_TRUE(waitFrames(overTcp, kRouteOff, 1));
        // Stopping the TCP engine must send nothing on the serial one; both link the same serial
        // number over different transports.
        EXPECT_EQ(countFrames(dev, kRouteOff), 0u) << "the serial link is not touched";
    }
    EXPECT_EQ(aLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusRunning));

    // A serial link cannot be made again from what the registry knows: reset leaves it be.
    EXPECT_EQ(aLink_Reset(id), aErrParam);
    EXPECT_EQ(aLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusRunning));
    EXPECT_TRUE(askModel(id));

    // A port that does not exist: nothing is left under the id it took.
    const uint32_t missing =
        aLink_CreateSerial(0x1234, "/dev/nonexistent-tty-for-link-test", 115200);
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(aLink_GetStatus(lastId + 1), static_cast<uint32_t>(kLinkStatusInvalidStream));

    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    ASSERT_TRUE(waitFrames(dev, kRouteOff, 1));
    EXPECT_EQ(aLink_Destroy(&before), aErrNone);
}

TEST(LinkRegistry, FailedCreationsReturnZero) {
    // The port is bound but never listening, so a connection to it is refused and the creation
    // must return 0.
    testports::HeldPort refusing; // bound, never listening
    EXPECT_EQ(aLink_CreateTCPIP(0x11, loopback(), refusing.port()), 0u);
    EXPECT_EQ(aLink_CreateUSB(0x22), 0u) << "no USB module with this serial number";
    // A second try with the same serial number must also fail, so the first failure cannot have
    // left anything to share.
    EXPECT_EQ(aLink_CreateUSB(0x22), 0u) << "a failed creation shares nothing";
}

TEST(LinkRegistry, TcpLinkResetAfterTheModuleRestartedWorksAgain) {
    auto dev = std::make_unique<sim::SimulatedModule>(description());
    const uint16_t port = dev->listenTcp();
    uint32_t id = aLink_CreateTCPIP(kSerial, loopback(), port);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(askModel(id));

    // The module goes away; while it is gone no new stream can be made, and its port is held
    // for its return.
    testports::HeldPort away(port);
    dev.reset();
    EXPECT_EQ(aLink_Reset(id), aErrConnection);
    EXPECT_EQ(aLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusIOError));
    EXPECT_FALSE(askModel(id));

    // It is back on the same port: the reset link reaches it.
    dev = std::make_unique<sim::SimulatedModule>(description());
    // The new module must get the very port the link already knows, or the reset below would not
    // reach it.
    ASSERT_EQ(dev->listenTcp("127.0.0.1", port), port);
    ASSERT_EQ(aLink_Reset(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusRunning));
    EXPECT_TRUE(askModel(id));
    EXPECT_TRUE(waitFrames(*dev, kRouteOn, 1));

    // And once more while it runs.
    ASSERT_EQ(aLink_Reset(id), aErrNone);
    EXPECT_TRUE(askModel(id));
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

// Four threads make 25 create, ask and destroy rounds each, 100 in all; owner holds a use the
// whole time, so the engine never stops and exactly one route-on frame is expected.
TEST(LinkRegistry, ConcurrentSharersKeepOneEngine) {
    sim::SimulatedModule dev(description());
    const uint16_t port = dev.listenTcp();
    uint32_t owner = aLink_CreateTCPIP(kSerial, loopback(), port);
    ASSERT_NE(owner, 0u);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                uint32_t id = aLink_CreateTCPIP(kSerial, loopback(), port);
                if (id != owner || !askModel(id)) ++failures;
                if (aLink_Destroy(&id) != aErrNone) ++failures;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(aLink_GetStatus(owner), static_cast<uint32_t>(kLinkStatusRunning));
    EXPECT_EQ(countFrames(dev, kRouteOn), 1u);
    EXPECT_EQ(aLink_Destroy(&owner), aErrNone);
    EXPECT_TRUE(waitFrames(dev, kRouteOff, 1));
}

// ---- the engine as the module sees it ------------------------------------------------------

namespace {
// The filter runs on a link thread while the test reads the count, hence the atomic.
std::atomic<int> gTaken{0};
// Accepts two-byte packets whose first byte is 0 and counts them; once it is installed, the
// module's heartbeats are taken here and the engine does not reply to them.
uint8_t takeHeartbeats(const aPacket* p, void*) {
    if (p->dataSize != 2 || p->data[0] != 0) return 0;
    ++gTaken;
    return 1;
}
// The same shape test without taking, so draining with it shows whether a heartbeat was ever
// queued for the caller.
uint8_t isHeartbeat(const aPacket* p, void*) {
    return p->dataSize == 2 && p->data[0] == 0;
}
} // namespace

class LinkWithModule : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        sim::Description d = description();
        // A heartbeat every 30 ms lets waits for three of them finish well within kWait.
        d.heartbeatMs = 30;
        dev = std::make_unique<sim::SimulatedModule>(d);
        // Any parameter other than "tcp" opens the module's pseudo-terminal as a COBS serial link
        // at 230400.
        if (GetParam() == "tcp")
            id = aLink_CreateTCPIP(kSerial, loopback(), dev->listenTcp());
        else
            id = aLink_CreateSerial(kSerial, dev->openPty().c_str(), 230400);
        ASSERT_NE(id, 0u);
    }
    void TearDown() override { aLink_Destroy(&id); }

    sim::LinkStats stats() { return dev->stats(); }

    std::unique_ptr<sim::SimulatedModule> dev;
    uint32_t id = 0;
};

TEST_P(LinkWithModule, HeartbeatsAreAnsweredUnlessTheUserFilterTakesThem) {
    ASSERT_TRUE(dev->waitFor([](const auto& v) { return v.stats.heartbeatReplies >= 3; }, kWait));
    EXPECT_EQ(stats().heartbeatBadReplies, 0u);
    // Heartbeats answered by the engine never reach the packet queue, so nothing matches.
    EXPECT_EQ(aLink_DrainPackets(id, isHeartbeat, nullptr), 0u) << "never delivered";

    gTaken = 0;
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, takeHeartbeats, nullptr), aErrNone);
    // The missed count is taken as a baseline so that only heartbeats missed after the filter was
    // installed count toward the three awaited.
    const uint64_t missedBefore = stats().heartbeatsMissed;
    ASSERT_TRUE(dev->waitFor(
        [&](const auto& v) { return v.stats.heartbeatsMissed >= missedBefore + 3; }, kWait));
    EXPECT_GE(gTaken.load(), 3);
    EXPECT_TRUE(askModel(id)) << "other traffic passes the filter";
    // A null filter removes the user filter again.
    EXPECT_EQ(aLink_InstallUserPacketFilter(id, nullptr, nullptr), aErrNone);
}

TEST_P(LinkWithModule, PooledFramesReachTheModuleOnceEachInOrder) {
    ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
    std::vector<Bytes> frames;
    for (int i = 0; i < 200; ++i) {
        // To an address nobody has: the module records the frames and stays silent.
        Bytes f{0x7E, 28};
        for (int k = 0; k < 28; ++k)
            f.push_back(static_cast<uint8_t>(i * 3 + k + 1));
        frames.push_back(f);
        PacketPtr p{makePacket(f)};
        ASSERT_EQ(aLink_PutPacket(id, p.get()), aErrNone);
    }
    ASSERT_TRUE(dev->waitFor(
        [](const auto& v) {
            size_t n = 0;
            for (const Bytes& f : v.received)
                n += f[0] == 0x7E;
            return n >= 200;
        },
        kWait));
    std::vector<Bytes> seen;
    for (const Bytes& f : dev->received())
        if (f[0] == 0x7E) seen.push_back(f);
    // The comparison fails on a duplicate or reordered frame as well as on a missing one.
    EXPECT_EQ(seen, frames);
    EXPECT_TRUE(askModel(id));
}

TEST_P(LinkWithModule, StopEndsWithTheRouteOffFrame) {
    ASSERT_TRUE(askModel(id));
    // With the earlier askModel request these make 21 identical frames, and all of them must go
    // out before the route-off frame that the destroy ends with.
    for (int i = 0; i < 20; ++i) {
        const uint8_t get[3] = {3, 0x48, 0x20};
        PacketPtr q{aPacket_CreateWithData(kAddress, 3, get)};
        ASSERT_EQ(aLink_PutPacket(id, q.get()), aErrNone);
    }
    ASSERT_EQ(aLink_Destroy(&id), aErrNone);
    ASSERT_TRUE(waitFrames(*dev, kRouteOff, 1));
    const std::vector<Bytes> seen = dev->received();
    EXPECT_EQ(seen.back(), kRouteOff);
    EXPECT_EQ(countFrames(*dev, Bytes{kAddress, 3, 3, 0x48, 0x20}), 21u);
    EXPECT_FALSE(stats().forceRoute);
}

INSTANTIATE_TEST_SUITE_P(Transports, LinkWithModule, ::testing::Values("tcp", "cobs"),
                         [](const auto& info) { return info.param == "tcp" ? "Tcp" : "CobsPty"; });
