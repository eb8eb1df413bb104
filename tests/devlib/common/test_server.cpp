// The local packet server between its clients and the simulated module: who gets which reply,
// what reaches the device and in what order, streaming fan-out, byte transfers kept together,
// frames refused, time-outs, and clients in other processes. Runs in a private network
// namespace (scripts/netns-run): the server answers loopback multicast and beacons.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>

#include "server_testing.h"

using namespace servertest;

namespace {

uint8_t isStreamSample(const aPacket* p, void*) {
    return p->dataSize > 4 && (p->data[2] & 0x40) != 0 && (p->data[1] & 0xC0) == 0;
}

// The stream entity's answer to an enable or disable, not one of the samples that follow it.
uint8_t isStreamAck(const aPacket* p, void*) {
    return p->dataSize >= 2 && p->data[0] == 93 && (p->data[1] & 0xC0) == 0xC0;
}

uint8_t isBuildReply(const aPacket* p, void*) {
    return p->dataSize == 7 && p->data[1] == 43;
}

// The stream enable (option 0x81) or disable (0x82) request for the system entity's uptime.
Bytes streamRequest(uint8_t option) {
    return wire(kAddress, {93, option, 0x20, kAddress, 3, 22, 0});
}

// Every exchange of the device in order: "rx ..." for frames it received, "tx ..." for frames it
// sent.
class DeviceTrace {
public:
    explicit DeviceTrace(sim::SimulatedModule& dev) : dev_(dev) {
        dev.setLog([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mu_);
            lines_.push_back(line);
        });
    }
    ~DeviceTrace() { dev_.setLog(nullptr); }
    DeviceTrace(const DeviceTrace&) = delete;
    DeviceTrace& operator=(const DeviceTrace&) = delete;
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }

private:
    sim::SimulatedModule& dev_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

} // namespace

TEST(LocalServer, PairingSharesTheDeviceLinkAndLearnsWhatToAdvertise) {
    Served s;
    EXPECT_EQ(s.iface, loopback());
    EXPECT_NE(s.port, 0);
    linkSpec spec;
    ASSERT_EQ(aServer_GetNetworkSpec(s.server, &spec), aErrNone);
    EXPECT_EQ(spec.type, LANWIRE_TCPIP);
    EXPECT_EQ(spec.serial_num, kSerial);
    EXPECT_EQ(spec.module, kAddress);
    EXPECT_EQ(spec.model, kModel);
    EXPECT_EQ(spec.ip_address, loopback());
    EXPECT_EQ(spec.port, s.port);
    // The device link may be reached through its server only.
    EXPECT_EQ(aLink_CreateTCPIP(kSerial, loopback(), s.tcpPort), 0u);
    // The owner's client link is an ordinary link to the device.
    EXPECT_TRUE(answersBuild(s.owner));
}

TEST(LocalServer, DestroyingThePairedClientTakesTheDeviceLinkAndServerAlong) {
    auto s = std::make_unique<Served>();
    const uint32_t device = s->deviceId;
    uint32_t owner = s->owner;
    s->owner = 0;
    s->deviceId = 0;
    ASSERT_EQ(aLink_Destroy(&owner), aErrNone);
    EXPECT_EQ(sLookupEntryByID(device), nullptr);
    // The device is free for a direct link again.
    uint32_t again = aLink_CreateTCPIP(kSerial, loopback(), s->tcpPort);
    EXPECT_NE(again, 0u);
    aLink_Destroy(&again);
}

TEST(LocalServer, ConcurrentClientsEachGetTheirOwnReplies) {
    Served s;
    const uint32_t a = s.client();
    const uint32_t b = s.client();
    auto run = [](uint32_t link, uint8_t option) {
        for (int i = 0; i < 100; ++i) {
            if (!put(link, getOption(option))) return i;
            PacketPtr r = awaitAny(link);
            if (!r || r->data[0] != 3 || (r->data[1] & 0x3F) != option) return i;
        }
        return 100;
    };
    auto fa = std::async(std::launch::async, run, a, 9);
    auto fb = std::async(std::launch::async, run, b, 43);
    EXPECT_EQ(fa.get(), 100);
    EXPECT_EQ(fb.get(), 100);
    uint32_t ids[] = {a, b};
    for (uint32_t& id : ids)
        aLink_Destroy(&id);
}

TEST(LocalServer, TwoProcessesShareOneDeviceOneRequestAtATime) {
    Served s;
    DeviceTrace trace(s.dev);
    const std::string port = std::to_string(s.port);
    auto child = [&](const char* option) {
        return runChild({SERVER_CLIENT, "127.0.0.1", port, "gets", option, "150"});
    };
    auto serial = std::async(std::launch::async, child, "9");
    auto build = std::async(std::launch::async, child, "43");
    const ChildResult rs = serial.get();
    const ChildResult rb = build.get();
    EXPECT_EQ(rs.status, 0) << rs.out;
    EXPECT_EQ(rb.status, 0) << rb.out;
    char expectSerial[32];
    std::snprintf(expectSerial, sizeof expectSerial, "ok 150 %u ", kSerial);
    EXPECT_EQ(rs.out.rfind(expectSerial, 0), 0u) << rs.out;
    EXPECT_EQ(rb.out.rfind("ok 150 1000 ", 0), 0u) << rb.out;

    // The device saw each get only after the previous one was answered.
    int gets = 0;
    int outstanding = 0;
    for (const std::string& line : trace.lines()) {
        const bool request = line.rfind("rx 02 03 03 ", 0) == 0;
        const bool reply = line.rfind("tx 02 07 03 ", 0) == 0;
        if (request) {
            ++gets;
            EXPECT_EQ(outstanding, 0) << "request " << gets << " overlapped its predecessor";
            ++outstanding;
        } else if (reply) {
            --outstanding;
        }
    }
    EXPECT_EQ(gets, 300);
}

TEST(LocalServer, AByteTransferReachesTheDeviceBackToBackWhileOthersAsk) {
    Served s;
    const uint32_t writer = s.client();
    const uint32_t other = s.client();
    const Bytes name(100, 'n'); // five packets
    const std::vector<Bytes> packets = nameTransfer(name);
    ASSERT_EQ(packets.size(), 5u);

    std::atomic<bool> done{false};
    std::atomic<int> otherReplies{0};
    std::thread asker([&] {
        while (!done.load()) {
            if (!put(other, getOption(43))) break;
            PacketPtr r = awaitAny(other);
            if (r && value32(r.get()) == kBuild) ++otherReplies;
        }
    });
    // Spread out, so that the other client's requests fall between them on the way in.
    for (const Bytes& p : packets) {
        ASSERT_TRUE(put(writer, p));
        std::this_thread::sleep_for(20ms);
    }
    PacketPtr ack = awaitAny(writer);
    ASSERT_TRUE(ack);
    EXPECT_EQ(wireOf(ack.get()), wire(kAddress, {3, 0xC0 | 32, 0}));
    EXPECT_FALSE(awaitAny(writer, 300)) << "one transfer, one reply";
    done = true;
    asker.join();
    EXPECT_GT(otherReplies.load(), 0);

    const std::vector<Bytes> received = s.dev.received();
    auto first = std::find(received.begin(), received.end(), packets[0]);
    ASSERT_NE(first, received.end());
    ASSERT_LE(static_cast<size_t>(received.end() - first), received.size());
    for (size_t i = 0; i < packets.size(); ++i)
        EXPECT_EQ(first[static_cast<ptrdiff_t>(i)], packets[i]) << "packet " << i;
    EXPECT_EQ(readName(writer), std::string(name.begin(), name.end()));
    uint32_t ids[] = {writer, other};
    for (uint32_t& id : ids)
        aLink_Destroy(&id);
}

TEST(LocalServer, AMultiPacketReplyReachesTheClientThatAskedAsFourFrames) {
    Served s;
    const uint32_t asker = s.client();
    const uint32_t other = s.client();
    const Bytes name(80, 'x'); // answered as three full continuing packets and a last one
    for (const Bytes& p : nameTransfer(name))
        ASSERT_TRUE(put(asker, p));
    ASSERT_TRUE(awaitAny(asker));

    ASSERT_TRUE(put(asker, getOption(32)));
    std::vector<Bytes> replies;
    while (PacketPtr r = awaitAny(asker, 700))
        replies.push_back(wireOf(r.get()));
    ASSERT_EQ(replies.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(replies[i][1], i < 3 ? 28 : 12) << i;
        EXPECT_EQ(replies[i].back(), (i < 3 ? 0x80 : 0) | i) << i;
    }
    EXPECT_FALSE(awaitAny(other, 300)) << "another client got part of the reply";
    uint32_t ids[] = {asker, other};
    for (uint32_t& id : ids)
        aLink_Destroy(&id);
}

TEST(LocalServer, StreamingBatchesReachTheSubscriberOnceUntilItUnsubscribes) {
    sim::Description d = description();
    d.heartbeatMs = 50; // heartbeats flush the batches
    d.streamPeriodMs = 10;
    Served s(d);
    const uint32_t subscriber = s.client();
    const uint32_t bystander = s.client();
    for (int i = 0; i < 2; ++i) { // the second enable must not double the fan-out
        ASSERT_TRUE(put(subscriber, streamRequest(0x81)));
        // The first enable's samples may come before the second's answer.
        PacketPtr ack{aLink_AwaitFirst(subscriber, isStreamAck, nullptr, 5000)};
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->data[1], 0xC1);
    }
    EXPECT_EQ(s.statistics().subscribers, 1u);

    std::set<std::string> seen; // samples carry their time: no two alike
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (seen.size() < 20 && std::chrono::steady_clock::now() < until) {
        PacketPtr p{aLink_AwaitFirst(subscriber, isStreamSample, nullptr, 500)};
        if (!p) continue;
        const Bytes w = wireOf(p.get());
        EXPECT_TRUE(seen.insert(std::string(w.begin(), w.end())).second)
            << "a sample arrived twice";
    }
    EXPECT_GE(seen.size(), 20u);
    EXPECT_FALSE(aLink_AwaitFirst(bystander, isStreamSample, nullptr, 300));

    ASSERT_TRUE(put(subscriber, streamRequest(0x82)));
    ASSERT_TRUE(waitUntil([&] { return s.statistics().subscribers == 0; }));
    // After what was already on its way, nothing more. The server sends batches and replies to
    // a client in one order, so the reply to a request made now comes after every batch sent
    // before the unsubscription.
    ASSERT_TRUE(put(subscriber, getOption(43)));
    PacketPtr reply{aLink_AwaitFirst(subscriber, isBuildReply, nullptr, 5000)};
    ASSERT_TRUE(reply);
    EXPECT_EQ(value32(reply.get()), kBuild);
    aLink_DrainPackets(subscriber, isStreamSample, nullptr);
    EXPECT_FALSE(aLink_AwaitFirst(subscriber, isStreamSample, nullptr, 500));
    uint32_t ids[] = {subscriber, bystander};
    for (uint32_t& id : ids)
        aLink_Destroy(&id);
}

TEST(LocalServer, ASubscriberThatLeftIsForgotten) {
    sim::Description d = description();
    d.heartbeatMs = 50;
    d.streamPeriodMs = 10;
    Served s(d);
    uint32_t subscriber = s.client();
    ASSERT_TRUE(put(subscriber, streamRequest(0x81)));
    ASSERT_TRUE(awaitAny(subscriber));
    ASSERT_TRUE(waitUntil([&] { return s.statistics().batches > 0; }));
    aLink_Destroy(&subscriber);
    EXPECT_TRUE(waitUntil([&] { return s.statistics().subscribers == 0; }));
}

TEST(LocalServer, RouteCommandsFromClientsAreNeitherForwardedNorAnswered) {
    Served s;
    const uint32_t refusedBefore = s.statistics().refused; // the owner's own route-on
    RawClient c(s.iface, s.port);
    const Bytes routeOff = {0xAF, 1, 0};
    c.send(routeOff);
    c.send(getOption(43));
    std::optional<Bytes> reply = c.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[2], 3); // the get's reply, not anything for the route command
    EXPECT_EQ(s.received(routeOff), 0u);
    EXPECT_TRUE(s.dev.stats().forceRoute);
    EXPECT_EQ(s.statistics().refused, refusedBefore + 1);
    // Nobody is left owed a reply (the broker counts after it has sent the reply on).
    EXPECT_TRUE(waitUntil([&] { return s.statistics().waiting == 0; }));
}

TEST(LocalServer, FramesOfTheWrongShapeAreDropped) {
    Served s;
    const uint32_t refusedBefore = s.statistics().refused;
    RawClient c(s.iface, s.port);
    const std::vector<Bytes> bad = {
        Bytes(31, 0x02),          // 31 bytes
        {0x02, 29, 3},            // length byte disagrees
        {0x02},                   // one byte
        {0x00, 3, 3, 0x49, 0x20}, // address 0
        {0x03, 3, 3, 0x49, 0x20}, // odd address
        {0xAD, 1, 0},             // sync request with data
    };
    for (const Bytes& b : bad)
        c.send(b);
    c.send(getOption(43));
    std::optional<Bytes> reply = c.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, wire(kAddress, {3, 43, 0, 0, 0, 0x03, 0xE8}));
    EXPECT_FALSE(c.receive(300));
    EXPECT_EQ(s.statistics().refused, refusedBefore + bad.size());
    for (const Bytes& b : bad)
        EXPECT_EQ(s.received(b), 0u);
}

TEST(LocalServer, AReplyWithOneDataByteCrossesTheServer) {
    Served s;
    RawClient c(s.iface, s.port);
    const Bytes echo = wire(kAddress, {23});
    c.send(echo);
    std::optional<Bytes> reply = c.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, echo);
    c.send(getOption(43));
    reply = c.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[2], 3);
}

TEST(LocalServer, AnAbandonedTransferDoesNotSwallowTheClientsNextRequestsAndGoesWhole) {
    Served s;
    RawClient c(s.iface, s.port);
    const std::vector<Bytes> run = nameTransfer(Bytes(100, 'a'));
    c.send(run[0]);
    c.send(run[1]); // ... and never the rest
    ASSERT_TRUE(waitUntil([&] { return s.statistics().pools == 1; }));
    // The next requests of the same client (another user of its link) are served at once.
    for (int i = 0; i < 3; ++i) {
        c.send(getOption(43));
        std::optional<Bytes> reply = c.receive();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ((*reply)[2], 3);
    }
    // The transfer is given up after its time, and none of it reaches the device, not even
    // the pieces that come after.
    ASSERT_TRUE(waitUntil([&] { return s.statistics().pools == 0; }));
    const uint32_t refused = s.statistics().refused;
    c.send(run[2]);
    c.send(run[3]);
    ASSERT_TRUE(waitUntil([&] { return s.statistics().refused == refused + 2; }));
    for (const Bytes& p : run)
        EXPECT_EQ(s.received(p), 0u) << "part of a transfer reached the device";
    // A fresh transfer from the start goes through whole.
    for (const Bytes& p : run)
        c.send(p);
    std::optional<Bytes> ack = c.receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, wire(kAddress, {3, 0xC0 | 32, 0}));
    EXPECT_EQ(s.received(run[4]), 1u);
}

TEST(LocalServer, ALateReplyNeverAnswersTheNextRequest) {
    sim::Description d = description();
    // The first reply to a get of option 34 comes only when the test moves the device's clock.
    d.faults.push_back({sim::FaultKind::LateReply, 3, 34, 1, kHeldMs});
    Served s(d);
    const uint32_t first = s.client();
    const uint32_t second = s.client();
    ASSERT_TRUE(put(second, setOption(34, 1)));
    ASSERT_TRUE(awaitAny(second));
    ASSERT_TRUE(put(first, getOption(34)));
    EXPECT_FALSE(awaitAny(first, 1000)) << "the reply was held back";
    ASSERT_TRUE(put(second, setOption(34, 2)));
    ASSERT_TRUE(awaitAny(second));
    // The old value's reply reaches the device link while nobody asks.
    ASSERT_TRUE(waitUntil([&] { return s.statistics().waiting == 0; }));
    s.dev.advance(kHeld);
    ASSERT_TRUE(waitUntil([&] { return s.deviceInbound() == 1; }));
    ASSERT_TRUE(put(second, getOption(34)));
    PacketPtr reply = awaitAny(second);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data[1], 34);
    EXPECT_EQ(value32(reply.get()), 2u) << "the reply to the earlier request";
    EXPECT_FALSE(awaitAny(second, 300));
    EXPECT_FALSE(awaitAny(first, 300)) << "the late reply went to a client after all";
    uint32_t ids[] = {first, second};
    for (uint32_t& id : ids)
        aLink_Destroy(&id);
}

TEST(LocalServer, TheServerGivesUpOnAReplyBeforeItsClientDoes) {
    sim::Description d = description();
    d.faults.push_back({sim::FaultKind::LateReply, 3, 9, 1, kHeldMs});
    Served s(d);
    const uint32_t c = s.client();
    ASSERT_TRUE(put(c, getOption(9)));
    EXPECT_FALSE(awaitAny(c, 1000));
    ASSERT_TRUE(waitUntil([&] { return s.statistics().waiting == 0; }));
    // The client has given up: the reply it no longer awaits must not reach it now.
    s.dev.advance(kHeld);
    ASSERT_TRUE(waitUntil([&] { return s.deviceInbound() == 1; }));
    EXPECT_FALSE(awaitAny(c, 500));
    // The next request is answered by its own reply.
    EXPECT_TRUE(answersBuild(c));
    uint32_t id = c;
    aLink_Destroy(&id);
}

TEST(LocalServer, AReplyForAFlushedClientIsDropped) {
    sim::Description d = description();
    d.faults.push_back({sim::FaultKind::LateReply, 3, 9, 1, kHeldMs});
    Served s(d);
    RawClient c(s.iface, s.port);
    c.send(getOption(9));
    ASSERT_TRUE(waitUntil([&] { return s.received(getOption(9)) == 1; }));
    const uint32_t unclaimed = s.statistics().unclaimed;
    ASSERT_EQ(aServer_FlushFIFO(s.server), aErrNone);
    s.dev.advance(kHeld);
    EXPECT_TRUE(waitUntil([&] { return s.statistics().unclaimed == unclaimed + 1; }));
    EXPECT_FALSE(c.receive(300));
    c.send(getOption(43));
    std::optional<Bytes> reply = c.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[3], 43);
}

TEST(LocalServer, ClientsOnOtherMachinesMayNotUpgradeWithoutTheAllowance) {
    // A client of the namespace's veth address is not on loopback: to the server it is on
    // another machine.
    struct Case {
        bool localOnly;
        bool allowed;
        bool forwarded;
    };
    for (const Case c :
         {Case{false, false, false}, Case{false, true, true}, Case{true, false, true}}) {
        ServerSetup setup;
        setup.localOnly = c.localOnly;
        setup.interfaceAddress = c.localOnly ? 0 : address(kVeth);
        setup.paired = false;
        setup.options = c.allowed ? aSERVER_OPTION_ALLOW_REMOTE_UPGRADE : 0;
        Served s(description(), setup);
        EXPECT_EQ(s.iface, c.localOnly ? loopback() : address(kVeth));
        RawClient client(s.iface, s.port);
        const Bytes init = wire(kAddress, {95, 0}); // the boot loader's init
        client.send(init);
        client.send(getOption(43));
        ASSERT_TRUE(waitUntil([&] { return s.received(getOption(43)) == 1; }));
        EXPECT_EQ(s.received(init), c.forwarded ? 1u : 0u)
            << "local-only " << c.localOnly << " allowed " << c.allowed;
    }
}

TEST(LocalServer, AClientStreamToAPortWhereNothingListensReadsNotReady) {
    SilentPort silent;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateClient(loopback(), silent.port(), &stream), aErrNone);
    ASSERT_NE(stream, nullptr);
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    const uint8_t frame[] = {2, 0};
    EXPECT_EQ(aStream_Write(stream, frame, sizeof frame), aErrNone);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    // A process that leaves with a frame it could never deliver still exits.
    const ChildResult child =
        runChild({SERVER_CLIENT, "127.0.0.1", std::to_string(silent.port()), "abandon"}, 60);
    EXPECT_EQ(child.status, 0) << child.out;
}

TEST(LocalServer, APooledWriteOfSeveralPacketsArrivesPacketByPacket) {
    Served s;
    const uint32_t c = s.client();
    ASSERT_EQ(aLink_EnablePooledPackets(c, true), aErrNone);
    const std::vector<Bytes> run = nameTransfer(Bytes(60, 'p'));
    for (const Bytes& p : run)
        ASSERT_TRUE(put(c, p));
    PacketPtr ack = awaitAny(c);
    ASSERT_TRUE(ack);
    EXPECT_EQ(wireOf(ack.get()), wire(kAddress, {3, 0xC0 | 32, 0}));
    EXPECT_EQ(readName(c), std::string(60, 'p'));
    uint32_t id = c;
    aLink_Destroy(&id);
}

TEST(LocalServer, TheServerGoesAwayUnderBusyAndWaitingClients) {
    sim::Description d = description();
    d.faults.push_back(
        {sim::FaultKind::LateReply, 3, 9, 0, kHeldMs}); // serial gets are never answered
    auto s = std::make_unique<Served>(d);
    uint32_t busy = s->client();
    uint32_t waiting = s->client();
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        while (!stop.load()) {
            put(busy, getOption(43));
            awaitAny(busy, 200);
        }
    });
    std::thread waiter([&] {
        while (!stop.load()) {
            put(waiting, getOption(9));
            awaitAny(waiting, 1000);
        }
    });
    ASSERT_TRUE(waitUntil([&] { return s->statistics().requests > 20; }));
    s.reset(); // the device link, its server and the owner's client, while both are at work
    stop = true;
    waiter.join();
    flood.join();
    // The clients' links outlive the server; they simply hear nothing more.
    EXPECT_FALSE(awaitAny(waiting, 200));
    uint32_t ids[] = {busy, waiting};
    for (uint32_t& id : ids)
        EXPECT_EQ(aLink_Destroy(&id), aErrNone);
}

TEST(LocalServer, AResetClientLinkConnectsToTheServerAgain) {
    Served s;
    const uint32_t c = s.client();
    ASSERT_EQ(aLink_Reset(c), aErrNone);
    ASSERT_TRUE(waitRunning(c));
    EXPECT_TRUE(answersBuild(c));
    uint32_t id = c;
    aLink_Destroy(&id);
}

TEST(LocalServer, AnInterruptStillEndsAProgramThatUsesTheServer) {
    Served s;
    // A client process busy asking: Ctrl+C must end it, however ZeroMQ is set up.
    const std::string port = std::to_string(s.port);
    std::vector<std::string> args = {SERVER_CLIENT, "127.0.0.1", port, "gets", "43", "100000000"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_TRUE(waitUntil([&] { return s.statistics().requests > 10; }));
    ASSERT_EQ(kill(pid, SIGINT), 0);
    int status = 0;
    ASSERT_TRUE(waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}
