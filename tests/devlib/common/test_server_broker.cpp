// The server's rules on their own, with the time passed in: client frames, clients served in
// turn, bounded requests and records, byte transfers kept whole or refused whole, stream
// subscribers, replies told by their key and sequence, late replies and the streaming batch.
#include <gtest/gtest.h>

#include "aServerBrokerPrivate.h"

using namespace vxserver;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a frame as the server sees it: the address, a length byte equal to the data size, then
// the data. For example, wire(2, {3, 0x49, 0x20}) gives {2, 3, 3, 0x49, 0x20}. The length byte is
// the size cast to 8 bits, so the cases in this file stay far below 256 data bytes.
Bytes wire(uint8_t address, const Bytes& data) {
    Bytes w(data.size() + 2);
    w[0] = address;
    w[1] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), w.begin() + 2);
    return w;
}

// A packet of a byte set: command 3, option 32, `bytes` bytes, sequence byte.
Bytes runPacket(uint8_t sequence, bool more, size_t bytes = 24, uint8_t option = 0x80 | 32) {
    // The data is the payload size plus four bytes: three header bytes in front and the sequence
    // byte at the end, with the payload filled with 'b'. The default of 24 gives 28 data bytes,
    // the full packet that OnlyAFullFirstPacketStartsAPool requires; 23 gives 27 and starts no
    // pool. The top bit of the last byte is the continue flag and the low seven bits are the
    // sequence, so callers mask sequences with 0x7F. For example, runPacket(1, false, 3) has 7
    // data bytes ending in 0x01.
    Bytes d(bytes + 4, 'b');
    d[0] = 3;
    d[1] = option;
    d[2] = 0x20;
    d.back() = static_cast<uint8_t>((more ? 0x80 : 0) | sequence);
    return wire(2, d);
}

// A request whose key the matching cases below pair with replies of option 9, index 0 at address
// 2, and not with the set's acknowledgement of option 0xC9.
const Bytes kGet = wire(2, {3, 0x49, 0x20});

// Turns a wire frame into the packet the broker receives from the device. count is the whole
// frame, address and length byte included, while data starts after them. The frame must have at
// least two bytes, and its data must fit in p.data.
aPacket packet(const Bytes& w) {
    aPacket p{};
    p.check = aPACKET_CHECK;
    p.address = w[0];
    p.dataSize = w[1];
    p.count = static_cast<uint8_t>(w.size());
    std::copy(w.begin() + 2, w.end(), p.data);
    return p;
}

// Copies the bytes a Wire holds so they can be compared with a Bytes frame by value.
Bytes bytesOf(const Wire& w) {
    return Bytes(w.bytes, w.bytes + w.size);
}

// The arguments are passed straight to clientFrame in the order (who, bytes, size, remote, now).
// The defaults are time 0 and a local client; only the upgrade rules look at remote.
Refusal feed(BrokerCore& core, const Identity& who, const Bytes& frame, int64_t now = 0,
             bool remote = false) {
    return core.clientFrame(who, frame.data(), frame.size(), remote, now);
}

// The clients of the requests next gives out, until none is left, each completed at once.
std::vector<Identity> drainTurns(BrokerCore& core, int64_t now = 0) {
    // Each request is completed with no reply as soon as it is taken, so its client's next request
    // can have a turn. The result is therefore the round-robin order. "?" marks a request whose
    // completion returned no client, such as one forgotten or flushed.
    std::vector<Identity> order;
    while (std::optional<Request> r = core.next(now)) {
        std::optional<Identity> who = core.complete(r->id, nullptr);
        order.push_back(who.value_or("?"));
    }
    return order;
}

} // namespace

// Frame checks come before any queueing. A frame is accepted only when its length byte plus two
// equals its size and it carries at most 28 data bytes. A sync (0xAD) must be empty, and a route
// (0xAF) must carry exactly one byte, which gives ForceRoute rather than a request.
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
        // A new core for each case, so refusals and queued requests from earlier cases cannot
        // affect this one.
        BrokerCore core;
        EXPECT_EQ(feed(core, "a", c.frame), c.refusal) << c.what;
        // Only an accepted frame is queued; every refusal leaves next with nothing to give out.
        const std::optional<Request> r = core.next(0);
        ASSERT_EQ(r.has_value(), c.refusal == Refusal::None) << c.what;
        if (r) {
            EXPECT_EQ(bytesOf(r->packets.at(0)), c.frame) << c.what;
        }
    }
}

// Per-client limit 4 and a total of 10. The expected turns follow from one request per client per
// round, in the order clients first sent: flood has 4 queued, a has 1 and b has 2, which gives
// flood a b | flood b | flood | flood.
TEST(ServerBroker, AFloodingClientGetsItsTurnAndNoMore) {
    Limits limits;
    limits.requestsPerClient = 4;
    limits.requests = 10;
    BrokerCore core(limits);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(feed(core, "flood", kGet), Refusal::None) << i;
    EXPECT_EQ(feed(core, "flood", kGet), Refusal::Throttled) << "a fifth outstanding request";
    ASSERT_EQ(feed(core, "a", kGet), Refusal::None);
    ASSERT_EQ(feed(core, "b", kGet), Refusal::None);
    ASSERT_EQ(feed(core, "b", kGet), Refusal::None);
    // One request each in turn, whoever sent first and most.
    EXPECT_EQ(drainTurns(core),
              (std::vector<Identity>{"flood", "a", "b", "flood", "b", "flood", "flood"}));
    EXPECT_EQ(core.waitingCount(), 0u);

    // The request at the device still counts against its client.
    for (int i = 0; i < 4; ++i)
        feed(core, "flood", kGet);
    // The request taken out is at the device but not completed. flood then has 3 queued plus 1
    // outstanding, which is still 4, so a further request is Throttled until complete frees that
    // slot.
    const std::optional<Request> atDevice = core.next(0);
    ASSERT_TRUE(atDevice);
    EXPECT_EQ(feed(core, "flood", kGet), Refusal::Throttled);
    core.complete(atDevice->id, nullptr);
    EXPECT_EQ(feed(core, "flood", kGet), Refusal::None);

    // All clients together are bounded too.
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 2; ++i)
            feed(core, Identity(1, static_cast<char>('p' + c)), kGet);
    EXPECT_EQ(core.queuedCount(), 10u);
    EXPECT_EQ(feed(core, "another", kGet), Refusal::Busy);
}

// complete hands back the client of a request id once. A second completion, an unknown id, a
// flushed request, and a request whose client was forgotten while it was at the device all return
// nullopt.
TEST(ServerBroker, EachReplyIsOwedToItsRequestsClientOnce) {
    BrokerCore core;
    feed(core, "a", kGet);
    feed(core, "b", kGet);
    const std::optional<Request> first = core.next(0);
    const std::optional<Request> second = core.next(0);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->id, second->id);
    EXPECT_EQ(core.complete(second->id, nullptr), Identity("b"));
    EXPECT_EQ(core.complete(second->id, nullptr), std::nullopt) << "answered twice";
    EXPECT_EQ(core.complete(12345, nullptr), std::nullopt);
    core.flush();
    EXPECT_EQ(core.complete(first->id, nullptr), std::nullopt) << "flushed";
    EXPECT_EQ(core.waitingCount(), 0u);
    // A client forgotten while its request is at the device gets nothing.
    feed(core, "c", kGet);
    const std::optional<Request> third = core.next(0);
    core.forget("c");
    EXPECT_EQ(core.complete(third->id, nullptr), std::nullopt);
}

TEST(ServerBroker, ARequestWhoseClientHasGivenUpNeverReachesTheDevice) {
    BrokerCore core;
    // A request received at 1000 has the deadline 1000 + kReplyWaitMs. The deadline itself counts
    // as too late: next at exactly that time drops the request as expired instead of giving it
    // out.
    feed(core, "a", kGet, 1000);
    EXPECT_EQ(core.nextExpiry(), 1000 + kReplyWaitMs);
    EXPECT_FALSE(core.next(1000 + kReplyWaitMs));
    EXPECT_EQ(core.expiredCount(), 1u);
    EXPECT_EQ(core.waitingCount(), 0u);
    // Swept without a turn as well.
    feed(core, "b", kGet, 0);
    // expire drops overdue requests without next being called; "b" was received at 0, so at
    // kReplyWaitMs it is due.
    core.expire(kReplyWaitMs);
    EXPECT_EQ(core.waitingCount(), 0u);
    EXPECT_EQ(core.expiredCount(), 2u);
    // A transfer of more than 1000 bytes is awaited as long as its client waits for it.
    for (uint8_t s = 0; s < 42; ++s)
        ASSERT_EQ(feed(core, "t", runPacket(s, true)), Refusal::Pooled);
    ASSERT_EQ(feed(core, "t", runPacket(42, false, 1)), Refusal::None);
    const std::optional<Request> r = core.next(0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->deadline, kLongReplyWaitMs);
    EXPECT_EQ(r->packets.size(), 43u);
}

TEST(ServerBroker, AByteTransferIsPassedOnWholeWhileOthersAreServed) {
    BrokerCore core;
    std::vector<Identity> served;
    // Pooled packets are held back. Each round queues b's get and a's own get and drains both, so
    // four rounds serve 8 requests while a's transfer stays in its pool.
    for (uint8_t s = 0; s < 4; ++s) {
        EXPECT_EQ(feed(core, "a", runPacket(s, true)), Refusal::Pooled) << int(s);
        // Others, and the same client's other requests, are served meanwhile.
        EXPECT_EQ(feed(core, "b", kGet), Refusal::None);
        EXPECT_EQ(feed(core, "a", kGet), Refusal::None);
        for (const Identity& who : drainTurns(core))
            served.push_back(who);
    }
    EXPECT_EQ(served.size(), 8u);
    EXPECT_TRUE(core.hasPool("a"));
    // A packet without the continue flag closes the pool and makes the whole run one request; the
    // loop below checks that the packets are in order, with the low seven bits of each last byte
    // equal to 0 through 4.
    ASSERT_EQ(feed(core, "a", runPacket(4, false, 4)), Refusal::None);
    const std::optional<Request> last = core.next(0);
    ASSERT_TRUE(last);
    ASSERT_EQ(last->packets.size(), 5u);
    for (uint8_t s = 0; s < 5; ++s) {
        const Wire& w = last->packets[s];
        EXPECT_EQ(w.data()[w.dataSize() - 1] & 0x7F, s);
    }
    EXPECT_EQ(core.poolCount(), 0u);
    EXPECT_EQ(core.complete(last->id, nullptr), Identity("a"));
    // Sequence numbers wrap within a long run.
    for (int s = 0; s < 130; ++s)
        ASSERT_EQ(feed(core, "w", runPacket(static_cast<uint8_t>(s & 0x7F), true)), Refusal::Pooled)
            << s;
    ASSERT_EQ(feed(core, "w", runPacket(130 & 0x7F, false, 2)), Refusal::None);
    EXPECT_EQ(core.next(0)->packets.size(), 131u);
}

TEST(ServerBroker, ATransferThatBreaksIsRefusedWholeNeverPassedOnInPieces) {
    struct Case {
        const char* what;
        // After packets 0 and 1: the time of packet 2 and its sequence number.
        int64_t at;
        uint8_t sequence;
        size_t poolPackets;
    };
    // The three cases break a transfer in different ways. A gap gives sequence 3 after 1. An idle
    // break gives packet 2 at 10 + poolIdleMs + 1, one millisecond more than poolIdleMs after
    // packet 1 at 10. A length break caps the pool at two packets, so the third overflows it.
    Limits base;
    const std::vector<Case> cases = {
        {"a packet missing", 10, 3, base.poolPackets},
        {"idle longer than its time", 10 + base.poolIdleMs + 1, 2, base.poolPackets},
        {"longer than any transfer", 10, 2, 2},
    };
    for (const Case& c : cases) {
        Limits limits;
        limits.poolPackets = c.poolPackets;
        BrokerCore core(limits);
        ASSERT_EQ(feed(core, "a", runPacket(0, true), 0), Refusal::Pooled) << c.what;
        ASSERT_EQ(feed(core, "a", runPacket(1, true), 10), Refusal::Pooled) << c.what;
        EXPECT_EQ(feed(core, "a", runPacket(c.sequence, true), c.at), Refusal::BrokenTransfer)
            << c.what;
        // Its later pieces too, up to its end; nothing of it went on.
        EXPECT_EQ(feed(core, "a", runPacket(c.sequence + 1, true), c.at), Refusal::BrokenTransfer)
            << c.what;
        EXPECT_EQ(feed(core, "a", runPacket(c.sequence + 2, false, 3), c.at),
                  Refusal::BrokenTransfer)
            << c.what;
        EXPECT_FALSE(core.next(c.at)) << c.what;
        EXPECT_EQ(core.poolCount(), 0u) << c.what;
        // Anything after its end is served, and a transfer from its start goes through.
        EXPECT_EQ(feed(core, "a", kGet, c.at), Refusal::None) << c.what;
        EXPECT_EQ(feed(core, "a", runPacket(0, true), c.at), Refusal::Pooled) << c.what;
        EXPECT_EQ(feed(core, "a", runPacket(1, false, 3), c.at), Refusal::None) << c.what;
        // The two requests are the get and the new two-packet transfer.
        EXPECT_EQ(drainTurns(core, c.at).size(), 2u) << c.what;
    }
    // An abandoned transfer goes after its time, swept without any further packet.
    BrokerCore core;
    feed(core, "gone", runPacket(0, true), 0);
    // A pool received at 0 survives a sweep at exactly poolIdleMs and goes at poolIdleMs + 1. The
    // record that refuses its later pieces lasts until 2 * poolIdleMs + 2, which nextExpiry
    // reports.
    core.expire(base.poolIdleMs);
    EXPECT_TRUE(core.hasPool("gone"));
    core.expire(base.poolIdleMs + 1);
    EXPECT_FALSE(core.hasPool("gone"));
    EXPECT_EQ(core.nextExpiry(), 2 * base.poolIdleMs + 2) << "the refusal of its pieces ends";
}

TEST(ServerBroker, OnlyAFullFirstPacketStartsAPool) {
    // A pool starts only from sequence 0, 28 data bytes and the continue flag. A frame lacking any
    // one of these is served as an ordinary request.
    BrokerCore core;
    EXPECT_EQ(feed(core, "a", runPacket(1, true)), Refusal::None) << "not sequence 0";
    EXPECT_EQ(feed(core, "a", runPacket(0, true, 23)), Refusal::None) << "27 data bytes";
    EXPECT_EQ(feed(core, "a", runPacket(0, false)), Refusal::None) << "no continue flag";
    EXPECT_EQ(core.poolCount(), 0u);
}

TEST(ServerBroker, WhatClientsMakeTheServerHoldIsBounded) {
    // At most 2 pools and 3 client records. c's transfer is refused because both pool slots are
    // taken, yet c still gets a record, so a fourth client d is Busy. The refused transfer's last
    // piece is refused as broken too.
    Limits limits;
    limits.pools = 2;
    limits.clients = 3;
    BrokerCore core(limits);
    EXPECT_EQ(feed(core, "a", runPacket(0, true)), Refusal::Pooled);
    EXPECT_EQ(feed(core, "b", runPacket(0, true)), Refusal::Pooled);
    EXPECT_EQ(feed(core, "c", runPacket(0, true)), Refusal::Busy) << "a third transfer";
    EXPECT_EQ(feed(core, "d", kGet), Refusal::Busy) << "a fourth client while all hold something";
    EXPECT_EQ(feed(core, "c", runPacket(1, false, 3)), Refusal::BrokenTransfer)
        << "the refused transfer's end";
    // Records that hold nothing make room: the transfers given up, then the refusal of their
    // pieces over.
    core.expire(limits.poolIdleMs * 3);
    core.expire(limits.poolIdleMs * 6);
    EXPECT_EQ(core.clientCount(), 0u);
    EXPECT_EQ(core.poolCount(), 0u);
    EXPECT_EQ(feed(core, "d", kGet, limits.poolIdleMs * 6), Refusal::None);
}

TEST(ServerBroker, SubscribersAreThoseWhoseEnableTheDeviceAcknowledged) {
    Limits limits;
    limits.keysPerSubscriber = 2;
    limits.subscribers = 2;
    limits.subscriberMisses = 3;
    // Each subscriber may hold 2 keys, there are at most 2 subscribers, and 3 batches missed in a
    // row end a subscription.
    BrokerCore core(limits);
    auto enable = [](uint8_t index) { return wire(2, {93, 0x81, 0x20, 2, 3, index, 0}); };
    auto disable = [](uint8_t index) { return wire(2, {93, 0x82, 0x20, 2, 3, index, 0}); };
    const aPacket ack = packet(wire(2, {93, 0xC1, 0}));
    const aPacket refused = packet(wire(2, {93, 0xC1, 0x80, 29}));
    // Each request goes on to the device; its answer decides.
    auto ask = [&](const Identity& who, const Bytes& frame, const aPacket* reply) {
        EXPECT_EQ(feed(core, who, frame), Refusal::None);
        const std::optional<Request> r = core.next(0);
        ASSERT_TRUE(r);
        EXPECT_EQ(core.complete(r->id, reply), who);
    };
    // Only an enable that the device answered without an error subscribes; the refused answer and
    // the missing one do not. Repeated enables of the same index add nothing, index 22 goes beyond
    // x's two keys, and z goes beyond the two subscribers. That leaves the keys x:20, x:21 and
    // y:20, which is 3 in all.
    ask("x", enable(20), &refused);
    ask("x", enable(20), nullptr); // no answer
    EXPECT_EQ(core.subscriberCount(), 0u);
    ask("x", enable(20), &ack);
    ask("x", enable(20), &ack);
    ask("x", enable(21), &ack);
    ask("x", enable(22), &ack); // beyond its keys
    ask("y", enable(20), &ack);
    ask("z", enable(20), &ack); // beyond the subscribers
    EXPECT_EQ(core.subscribers(), (std::vector<Identity>{"x", "y"}));
    EXPECT_EQ(core.keyCount(), 3u);
    // Another option of the stream entity subscribes nobody.
    ask("w", wire(2, {93, 0x83, 0x20, 2, 3, 22, 0}), &ack);
    EXPECT_EQ(core.subscriberCount(), 2u);

    // Disables are completed with no device answer and still take effect. x stays a subscriber
    // until its last key, 21, is removed.
    ask("x", disable(20), nullptr);
    EXPECT_EQ(core.subscriberCount(), 2u) << "x still streams 21";
    ask("x", disable(21), nullptr);
    EXPECT_EQ(core.subscribers(), (std::vector<Identity>{"y"}));
    // One that takes no batches loses its subscription; one that takes them keeps it.
    EXPECT_TRUE(core.batchDelivered("y", false));
    EXPECT_TRUE(core.batchDelivered("y", false));
    EXPECT_TRUE(core.batchDelivered("y", true));
    EXPECT_TRUE(core.batchDelivered("y", false));
    EXPECT_TRUE(core.batchDelivered("y", false));
    EXPECT_FALSE(core.batchDelivered("y", false));
    EXPECT_EQ(core.subscriberCount(), 0u);
    EXPECT_EQ(core.keyCount(), 0u);
    EXPECT_EQ(core.slowSubscriberCount(), 1u);
}

TEST(ServerBroker, TheUpgradeCommandFromAnotherMachineNeedsTheAllowance) {
    const Bytes raw = wire(2, {95, 0});
    // Byte 2 is the first data byte, so this is a full continuing first packet whose command is
    // 95, the same command as the raw upgrade frame, which opens a pool when allowed.
    Bytes uei = runPacket(0, true);
    uei[2] = 95;
    for (const bool allowed : {false, true}) {
        BrokerCore core;
        core.setAllowRemoteUpgrade(allowed);
        EXPECT_EQ(feed(core, "local", raw, 0, false), Refusal::None);
        EXPECT_EQ(feed(core, "remote", raw, 0, true),
                  allowed ? Refusal::None : Refusal::RemoteUpgrade);
        EXPECT_EQ(feed(core, "remote", uei, 0, true),
                  allowed ? Refusal::Pooled : Refusal::RemoteUpgrade);
        EXPECT_EQ(core.hasPool("remote"), allowed);
        // Anything else is served to remote clients alike.
        EXPECT_EQ(feed(core, "other", kGet, 0, true), Refusal::None);
    }
}

TEST(ServerBroker, ARequestIsAnsweredOnlyByAReplyWithItsKey) {
    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"get, its value", kGet, wire(2, {3, 9, 0, 1, 2, 3, 4}), true},
        {"get, its error", kGet, wire(2, {3, 9, 0x80, 21}), true},
        {"get, another option", kGet, wire(2, {3, 8, 0, 1}), false},
        {"get, another index", kGet, wire(2, {3, 9, 1, 1}), false},
        {"get, another module", kGet, wire(4, {3, 9, 0, 1}), false},
        {"get, the set's acknowledgement", kGet, wire(2, {3, 0xC9, 0}), false},
        {"get, a stream sample", kGet, wire(2, {3, 9, 0x40, 1, 0, 0, 0, 0, 0, 0, 0, 0, 7}), false},
        {"set, its acknowledgement", wire(2, {3, 0x89, 0x20, 1}), wire(2, {3, 0xC9, 0}), true},
        {"set, a get's reply", wire(2, {3, 0x89, 0x20, 1}), wire(2, {3, 9, 0, 1}), false},
        {"sync, an empty packet", {0xAD, 0}, {6, 0}, true},
        {"sync, a packet with data", {0xAD, 0}, wire(6, {1}), false},
        {"raw command, its answer", wire(2, {23, 1, 2}), wire(2, {23, 1, 2}), true},
        {"raw command, another", wire(2, {23, 1, 2}), wire(2, {24, 1}), false},
        {"upgrade, its status", wire(2, {95, 2}), wire(2, {95, 7, 0}), true},
    };
    // Each request is parsed, and its reply key is checked against the device packet. Command,
    // option, index and module must all agree, and a reply's error form also matches; a stream
    // sample, a set acknowledgement answering a get, and a sync answered with data do not.
    for (const Case& c : cases) {
        Wire w;
        ASSERT_EQ(parseClientFrame(c.request.data(), c.request.size(), &w), Refusal::None)
            << c.what;
        const aPacket p = packet(c.reply);
        EXPECT_EQ(replyMatches(replyKeyOf(w), &p), c.matches) << c.what;
    }
    // Requests that earn no reply.
    for (const Bytes& b : {runPacket(3, true), Bytes{0xAF, 1, 1}, wire(2, {0, 5})}) {
        Wire w;
        parseClientFrame(b.data(), b.size(), &w);
        EXPECT_FALSE(isResponseRequired(w));
        EXPECT_EQ(replyKeyOf(w).kind, ReplyKey::None);
    }
}

TEST(ServerBroker, AMultiPacketReplyIsTakenInSequenceFromItsStart) {
    auto replyPacket = [](uint8_t sequence, bool more, size_t bytes = 24) {
        Bytes d(bytes + 4, 'r');
        d[0] = 3;
        d[1] = 32;
        d[2] = 0;
        d.back() = static_cast<uint8_t>((more ? 0x80 : 0) | sequence);
        return packet(wire(2, d));
    };
    Wire get;
    // A get of option 32, whose answer may span several packets.
    const Bytes g = wire(2, {3, 0x40 | 32, 0x20});
    parseClientFrame(g.data(), g.size(), &get);
    using Step = ReplyCollector::Step;
    struct Case {
        const char* what;
        std::vector<aPacket> packets;
        std::vector<Step> steps;
        size_t kept;
    };
    const std::vector<Case> cases = {
        {"one packet", {replyPacket(0, false, 5)}, {Step::Done}, 1},
        {"a run of four",
         {replyPacket(0, true), replyPacket(1, true), replyPacket(2, true),
          replyPacket(3, false, 8)},
         {Step::More, Step::More, Step::More, Step::Done},
         4},
        {"a gap", {replyPacket(0, true), replyPacket(2, false)}, {Step::More, Step::Broken}, 1},
        {"a repeat", {replyPacket(0, true), replyPacket(0, true)}, {Step::More, Step::Broken}, 1},
        {"not from its start", {replyPacket(5, true)}, {Step::Broken}, 0},
    };
    // A run must start at sequence 0 and continue one at a time. A gap, a repeat or a wrong start
    // gives Broken and keeps only what came before it. After Done or Broken, the collector wants
    // no packet at all.
    for (const Case& c : cases) {
        ReplyCollector collector;
        collector.begin(replyKeyOf(get));
        for (size_t i = 0; i < c.packets.size(); ++i) {
            ASSERT_TRUE(collector.wants(&c.packets[i])) << c.what << " " << i;
            EXPECT_EQ(collector.take(&c.packets[i]), c.steps[i]) << c.what << " " << i;
        }
        EXPECT_EQ(collector.packets().size(), c.kept) << c.what;
        EXPECT_TRUE(collector.done()) << c.what;
        EXPECT_FALSE(collector.wants(&c.packets[0])) << c.what << ": taken after its end";
    }
    // A run never grows past what the protocol can mean.
    ReplyCollector collector;
    collector.begin(replyKeyOf(get));
    size_t more = 0;
    // Every packet has the continue flag set, yet the collector ends at kMaxReplyPackets. The last
    // packet it accepts returns a step other than More, so More is counted one fewer time.
    for (size_t i = 0; i < kMaxReplyPackets + 10 && !collector.done(); ++i) {
        const aPacket p = replyPacket(static_cast<uint8_t>(i & 0x7F), true);
        more += collector.take(&p) == Step::More;
    }
    EXPECT_EQ(collector.packets().size(), kMaxReplyPackets);
    EXPECT_EQ(more, kMaxReplyPackets - 1);
}

TEST(ServerBroker, ALateReplyHoldsBackItsKeyAndIsNobodys) {
    Wire get, other;
    parseClientFrame(kGet.data(), kGet.size(), &get);
    const Bytes o = wire(2, {3, 0x48, 0x20});
    parseClientFrame(o.data(), o.size(), &other);
    const ReplyKey key = replyKeyOf(get);
    // Holds at most two debts. A debt blocks new requests with its key while now is below its
    // deadline and ends either at the deadline or when a matching reply is absorbed, which happens
    // once.
    LateReplies late(2);
    late.owe(key, 100);
    EXPECT_TRUE(late.blocks(key, 99));
    EXPECT_FALSE(late.blocks(replyKeyOf(other), 99)) << "another key goes on";
    EXPECT_FALSE(late.blocks(key, 100)) << "its time is up";
    const aPacket foreign = packet(wire(2, {3, 8, 0, 1}));
    EXPECT_FALSE(late.absorb(&foreign));
    const aPacket reply = packet(wire(2, {3, 9, 0, 1, 2, 3, 4}));
    EXPECT_TRUE(late.absorb(&reply));
    EXPECT_FALSE(late.blocks(key, 0)) << "settled";
    EXPECT_FALSE(late.absorb(&reply)) << "only once";

    // The rest of a run that broke off is absorbed to its last packet.
    const Bytes g = wire(2, {3, 0x40 | 32, 0x20});
    Wire bytesGet;
    parseClientFrame(g.data(), g.size(), &bytesGet);
    late.owe(replyKeyOf(bytesGet), 100);
    Bytes full(28, 'r');
    full[0] = 3;
    full[1] = 32;
    full[2] = 0;
    // The continue flag with sequence 1, a middle piece of a run. It is absorbed and keeps the key
    // blocked until runEnd, which has sequence 2 and no flag, settles the debt.
    full.back() = 0x81;
    const aPacket runPart = packet(wire(2, full));
    const aPacket runEnd = packet(wire(2, {3, 32, 0, 'r', 2}));
    EXPECT_TRUE(late.absorb(&runPart));
    EXPECT_TRUE(late.blocks(replyKeyOf(bytesGet), 0));
    EXPECT_TRUE(late.absorb(&runEnd));
    EXPECT_EQ(late.size(), 0u);

    // Bounded: the oldest debt goes first.
    late.owe(key, 100);
    late.owe(replyKeyOf(other), 200);
    late.owe(replyKeyOf(bytesGet), 300);
    EXPECT_EQ(late.size(), 2u);
    EXPECT_FALSE(late.blocks(key, 0));
    EXPECT_EQ(late.nextExpiry(), 200);
    late.expire(250);
    EXPECT_EQ(late.size(), 1u);
}

TEST(ServerBroker, StreamingPacketsGoInBatchesOnHeartbeatsOrWhenFull) {
    StreamBatcher batcher;
    const Bytes sample = wire(2, {3, 22, 0x40, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 9});
    const aPacket s = packet(sample);
    const aPacket heartbeat = packet(wire(2, {0, 1}));
    const aPacket reply = packet(wire(2, {3, 22, 0, 1, 2, 3, 4}));
    // The batcher takes only packets like the sample, with 0x40 in the third data byte; the reply
    // has 0 there. A heartbeat makes a batch due only when something is held, and a sample makes
    // it due only once the batch is near full.
    EXPECT_FALSE(batcher.take(&reply)) << "a reply is no streaming packet";
    EXPECT_FALSE(batcher.due(&reply));
    EXPECT_FALSE(batcher.due(&heartbeat)) << "nothing to send";
    EXPECT_TRUE(batcher.take(&s));
    EXPECT_TRUE(batcher.take(&s));
    EXPECT_FALSE(batcher.due(&s));
    EXPECT_TRUE(batcher.due(&heartbeat));
    Bytes two = sample;
    two.insert(two.end(), sample.begin(), sample.end());
    // The batch is the samples' wire frames one after another, not copies of aPacket.
    EXPECT_EQ(Bytes(batcher.data(), batcher.data() + batcher.size()), two);
    batcher.clear();
    // Full: sent before the next packet could overflow the batch.
    size_t taken = 0;
    // The loop stops at the first sample that makes due true. By then the batch is above
    // kFlushAbove while one more sample still fits in kCapacity, so a batch flushed at that point
    // never overflows.
    while (!batcher.due(&s)) {
        ASSERT_TRUE(batcher.take(&s));
        ++taken;
    }
    EXPECT_GT(batcher.size(), StreamBatcher::kFlushAbove);
    EXPECT_LE(batcher.size() + sample.size(), StreamBatcher::kCapacity);
    EXPECT_EQ(batcher.size(), taken * sample.size());
}
