// The server's rules for client frames on their own: validation, byte transfer pools and their
// time-to-live, stream subscribers, the upgrade command from other machines, and the list of
// clients owed a reply.
#include <gtest/gtest.h>

#include "aServerBrokerPrivate.h"

using namespace vxserver;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes wire(uint8_t address, const Bytes& data) {
    Bytes w(data.size() + 2);
    w[0] = address;
    w[1] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), w.begin() + 2);
    return w;
}

// A packet of a byte set: command 3, option 32, 24 bytes, sequence byte.
Bytes runPacket(uint8_t sequence, bool more, size_t bytes = 24) {
    Bytes d(bytes + 4, 'b');
    d[0] = 3;
    d[1] = 0x80 | 32;
    d[2] = 0x20;
    d.back() = static_cast<uint8_t>((more ? 0x80 : 0) | sequence);
    return wire(2, d);
}

const Bytes kGet = wire(2, {3, 0x49, 0x20});

BrokerCore::Outcome feed(BrokerCore& core, const Identity& who, const Bytes& frame,
                         bool remote = false) {
    return core.clientFrame(who, frame.data(), frame.size(), remote);
}

} // namespace

TEST(ServerBroker, ClientFramesAreCheckedBeforeAnythingElse) {
    struct Case {
        const char* what;
        Bytes frame;
        Refusal refusal;
    };
    const std::vector<Case> cases = {
        {"a get", kGet, Refusal::None},
        {"sync request", {0xAD, 0}, Refusal::None},
        {"empty packet", {2, 0}, Refusal::None},
        {"28 data bytes", wire(2, Bytes(28, 7)), Refusal::None},
        {"31 bytes", Bytes(31, 2), Refusal::BadContent},
        {"29 data bytes", wire(2, Bytes(29, 7)), Refusal::BadContent},
        {"length byte too big", {2, 5, 1, 2}, Refusal::BadContent},
        {"length byte too small", {2, 1, 1, 2}, Refusal::BadContent},
        {"one byte", {2}, Refusal::BadContent},
        {"nothing", {}, Refusal::BadContent},
        {"address 0", {0, 1, 3}, Refusal::BadAddress},
        {"odd address", {3, 1, 3}, Refusal::BadAddress},
        {"sync request with data", {0xAD, 1, 0}, Refusal::BadAddress},
        {"route with two bytes", {0xAF, 2, 1, 1}, Refusal::BadAddress},
        {"route", {0xAF, 1, 1}, Refusal::ForceRoute},
    };
    for (const Case& c : cases) {
        BrokerCore core;
        const BrokerCore::Outcome o = feed(core, "a", c.frame);
        EXPECT_EQ(o.refusal, c.refusal) << c.what;
        EXPECT_EQ(o.request.has_value(), c.refusal == Refusal::None) << c.what;
        EXPECT_EQ(core.waitingCount(), c.refusal == Refusal::None ? 1u : 0u) << c.what;
    }
}

TEST(ServerBroker, EachRequestIsOwedToItsClientUntilCompletedOrFlushed) {
    BrokerCore core;
    const uint32_t a = feed(core, "a", kGet).request->id;
    const uint32_t b = feed(core, "b", kGet).request->id;
    const uint32_t c = feed(core, "a", kGet).request->id;
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_EQ(core.complete(b), Identity("b"));
    EXPECT_EQ(core.complete(b), std::nullopt) << "answered twice";
    EXPECT_EQ(core.complete(a), Identity("a"));
    core.flush();
    EXPECT_EQ(core.complete(c), std::nullopt) << "flushed";
    EXPECT_EQ(core.complete(12345), std::nullopt);
}

TEST(ServerBroker, AByteTransferIsPassedOnWholeAsOneRequest) {
    BrokerCore core;
    for (uint8_t s = 0; s < 4; ++s) {
        const BrokerCore::Outcome o = feed(core, "a", runPacket(s, true));
        EXPECT_EQ(o.refusal, Refusal::Pooled) << int(s);
        // Others are served meanwhile.
        EXPECT_TRUE(feed(core, "b", kGet).request);
    }
    const BrokerCore::Outcome last = feed(core, "a", runPacket(4, false, 4));
    ASSERT_TRUE(last.request);
    ASSERT_EQ(last.request->packets.size(), 5u);
    for (uint8_t s = 0; s < 5; ++s) {
        const Wire& w = last.request->packets[s];
        EXPECT_EQ(w.data()[w.dataSize() - 1] & 0x7F, s);
    }
    EXPECT_FALSE(last.request->longWait);
    EXPECT_EQ(core.poolCount(), 0u);
    EXPECT_EQ(core.complete(last.request->id), Identity("a"));
}

TEST(ServerBroker, ALongTransferIsAwaitedAsLongAsItsClientWaits) {
    BrokerCore core;
    // 42 full packets of 24 bytes and one more: 1009 bytes.
    for (uint8_t s = 0; s < 42; ++s)
        ASSERT_EQ(feed(core, "a", runPacket(s, true)).refusal, Refusal::Pooled);
    const BrokerCore::Outcome o = feed(core, "a", runPacket(42, false, 1));
    ASSERT_TRUE(o.request);
    EXPECT_TRUE(o.request->longWait);
}

TEST(ServerBroker, SequenceNumbersWrapWithinARun) {
    BrokerCore core;
    for (int s = 0; s < 130; ++s)
        ASSERT_EQ(feed(core, "a", runPacket(static_cast<uint8_t>(s & 0x7F), true)).refusal,
                  Refusal::Pooled)
            << s;
    const BrokerCore::Outcome o = feed(core, "a", runPacket(130 & 0x7F, false, 2));
    ASSERT_TRUE(o.request);
    EXPECT_EQ(o.request->packets.size(), 131u);
}

TEST(ServerBroker, ASequenceMixUpGivesUpThePoolAndServesThePacket) {
    BrokerCore core;
    feed(core, "a", runPacket(0, true));
    feed(core, "a", runPacket(1, true));
    ASSERT_TRUE(core.hasPool("a"));
    // The client's next user asks something else: answered, and the half run is gone.
    const BrokerCore::Outcome o = feed(core, "a", kGet);
    ASSERT_TRUE(o.request);
    EXPECT_EQ(o.request->packets.size(), 1u);
    EXPECT_FALSE(core.hasPool("a"));
    // A run that starts over after a mix-up is collected afresh.
    feed(core, "a", runPacket(0, true));
    EXPECT_EQ(feed(core, "a", runPacket(0, true)).refusal, Refusal::Pooled);
    const BrokerCore::Outcome done = feed(core, "a", runPacket(1, false, 3));
    ASSERT_TRUE(done.request);
    EXPECT_EQ(done.request->packets.size(), 2u);
}

TEST(ServerBroker, APoolWhoseClientVanishedGoesAfterTwoThousandPackets) {
    BrokerCore core;
    feed(core, "gone", runPacket(0, true));
    for (int i = 0; i < kPoolTimeToLive; ++i)
        feed(core, "b", kGet);
    EXPECT_TRUE(core.hasPool("gone"));
    feed(core, "b", kGet);
    EXPECT_FALSE(core.hasPool("gone"));
}

TEST(ServerBroker, OnlyAFullFirstPacketStartsAPool) {
    BrokerCore core;
    EXPECT_TRUE(feed(core, "a", runPacket(1, true)).request) << "not sequence 0";
    EXPECT_TRUE(feed(core, "a", runPacket(0, true, 23)).request) << "27 data bytes";
    EXPECT_TRUE(feed(core, "a", runPacket(0, false)).request) << "no continue flag";
    EXPECT_EQ(core.poolCount(), 0u);
}

TEST(ServerBroker, StreamSubscribersComeOnceAndGoWithTheirLastStream) {
    BrokerCore core;
    const Bytes enableA = wire(2, {93, 0x81, 0x20, 2, 3, 22, 0});
    const Bytes enableB = wire(2, {93, 0x81, 0x20, 2, 3, 21, 0});
    const Bytes disableA = wire(2, {93, 0x82, 0x20, 2, 3, 22, 0});
    const Bytes disableB = wire(2, {93, 0x82, 0x20, 2, 3, 21, 0});
    // Each request still goes on to the device.
    EXPECT_TRUE(feed(core, "x", enableA).request);
    EXPECT_TRUE(feed(core, "x", enableA).request);
    EXPECT_TRUE(feed(core, "x", enableB).request);
    EXPECT_TRUE(feed(core, "y", enableA).request);
    EXPECT_EQ(core.subscribers(), (std::vector<Identity>{"x", "y"}));
    feed(core, "x", disableA);
    EXPECT_EQ(core.subscriberCount(), 2u) << "x still streams B";
    feed(core, "x", disableB);
    EXPECT_EQ(core.subscribers(), (std::vector<Identity>{"y"}));
    core.forget("y");
    EXPECT_EQ(core.subscriberCount(), 0u);
    // Another option of the stream entity subscribes nobody.
    feed(core, "z", wire(2, {93, 0x83, 0x20, 2, 3, 22, 0}));
    EXPECT_EQ(core.subscriberCount(), 0u);
}

TEST(ServerBroker, TheUpgradeCommandFromAnotherMachineNeedsTheAllowance) {
    const Bytes raw = wire(2, {95, 0});
    Bytes uei = runPacket(0, true);
    uei[2] = 95;
    for (const bool allowed : {false, true}) {
        BrokerCore core;
        core.setAllowRemoteUpgrade(allowed);
        EXPECT_EQ(feed(core, "local", raw, false).request.has_value(), true);
        EXPECT_EQ(feed(core, "remote", raw, true).refusal,
                  allowed ? Refusal::None : Refusal::RemoteUpgrade);
        EXPECT_EQ(feed(core, "remote", uei, true).refusal,
                  allowed ? Refusal::Pooled : Refusal::RemoteUpgrade);
        EXPECT_EQ(core.hasPool("remote"), allowed);
        // Anything else is served to remote clients alike.
        EXPECT_TRUE(feed(core, "other", kGet, true).request);
    }
}

TEST(ServerBroker, RepliesExpectedFollowTheRequestKind) {
    auto w = [](const Bytes& b) {
        Wire out;
        EXPECT_EQ(parseClientFrame(b.data(), b.size(), &out), Refusal::None);
        return out;
    };
    EXPECT_TRUE(isResponseRequired(w(kGet)));
    EXPECT_TRUE(isResponseRequired(w({0xAD, 0})));
    EXPECT_TRUE(isResponseRequired(w(runPacket(3, false))));
    EXPECT_FALSE(isResponseRequired(w(runPacket(3, true))));
    EXPECT_FALSE(isResponseRequired(w({0xAF, 1, 1})));
    EXPECT_FALSE(isResponseRequired(w(wire(2, {0, 5})))) << "a heartbeat answer";
}
