// The local packet server under hostile and heavy load: a client that floods, one that never
// reads, idle connections by the hundred, frames far too big in both directions, stream enables
// by the thousand, a byte transfer of thousands of packets, a device whose reply never ends,
// and clients that hold no admitted key, of this user and of another. Each time the others are
// served within their time and what the server held comes back. Runs in a private network
// namespace (scripts/netns-run).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "../cpp/scripted_module.h"
#include "aServerBrokerPrivate.h"
#include "server_testing.h"

using namespace servertest;

namespace {

// A client link's wait for a reply through the server.
const uint64_t kClientWaitMs = aSERVER_REPLY_WAIT_MS + aSERVER_CLIENT_MARGIN_MS;
// Heap a test may leave behind after the load it made is gone: far below what the load held.
constexpr size_t kHeapSlack = 2 << 20;

// Gets of the build number on a client link, each awaited as a client through the server
// awaits it: how many were answered.
int answeredGets(uint32_t link, int count) {
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        if (!put(link, getOption(43))) break;
        PacketPtr r = awaitAny(link, kClientWaitMs);
        if (r && r->dataSize == 7 && r->data[1] == 43 && value32(r.get()) == kBuild) ++answered;
    }
    return answered;
}

bool isBuildReply(const Bytes& f) {
    return f.size() == 9 && f[2] == 3 && f[3] == 43;
}

Bytes streamEnable(uint8_t module, uint8_t command, uint8_t option) {
    return wire(kAddress, {93, 0x81, 0x20, module, command, option, 0});
}

// A scripted device behind a server: it answers gets of the build number and the stream
// entity, this module's streams accepted and others refused, and keeps no record of what it
// sends or receives, so that the heap a test measures holds the server's and the clients' alone.
class ScriptedServed {
public:
    using Frame = objtest::ScriptedModule::Frame;
    ScriptedServed() {
        dev.respond([](const Frame& f) -> std::vector<Frame> {
            if (f.size() == 5 && f[2] == 3 && f[3] == (0x40 | 43))
                return {wire(kAddress, {3, 43, 0, 0, 0, 0x03, 0xE8})};
            if (f.size() == 9 && f[2] == 93 && (f[3] == 0x81 || f[3] == 0x82)) {
                const uint8_t ack = static_cast<uint8_t>(f[3] | 0x40);
                if (f[5] == kAddress) return {wire(kAddress, {93, ack, 0})};
                return {wire(kAddress, {93, ack, 0x80, aErrParam})};
            }
            return {};
        });
        device = aLink_CreateTCPIP(kSerial, loopback(), dev.port());
        if (device == 0 || !waitRunning(device)) throw std::runtime_error("device link");
        server = aServer_Create(device, 0, true);
        if (server == nullptr || aServer_Start(server) != aErrNone)
            throw std::runtime_error("aServer_Start");
        aServer_GetPort(server, &port);
    }
    ~ScriptedServed() {
        aServer_Destroy(&server);
        aLink_Destroy(&device);
    }
    uint32_t client() {
        const uint32_t id = aLink_CreateClient(iface, port, 0);
        if (id == 0 || !waitRunning(id)) throw std::runtime_error("client link");
        return id;
    }
    aServerStatistics statistics() {
        aServerStatistics st{};
        aServer_GetStatistics(server, &st);
        return st;
    }
    // Samples of the system entity's uptime, back to back.
    void stream(size_t count) {
        std::vector<Frame> frames(
            count, wire(kAddress, {3, 22, 0x40, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 9, 0}));
        dev.send(frames);
    }
    // One round trip through a client that then goes: the server's own allocations settle.
    void warmUp() {
        RawClient c(iface, port);
        c.send(getOption(43));
        c.receiveReply(isBuildReply);
    }

    objtest::ScriptedModule dev{kAddress};
    uint32_t device = 0;
    aServer* server = nullptr;
    uint16_t port = 0;
    uint32_t iface = loopback();
};

} // namespace

TEST(ServerLoad, AFloodingClientLeavesTheOthersAnsweredWithinTheirTime) {
    ScriptedServed s;
    s.warmUp();
    const size_t heapBefore = heapInUse();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> flooded{0};
    std::thread flooder([&] {
        // Requests without pause, and never a reply read.
        RawClient f(s.iface, s.port);
        while (!stop.load()) {
            if (f.trySend(getOption(43)))
                ++flooded;
            else
                std::this_thread::yield();
        }
    });
    ASSERT_TRUE(waitUntil([&] { return s.statistics().throttled > 1000; }));
    const uint32_t a = s.client();
    const uint32_t b = s.client();
    std::atomic<uint32_t> mostWaiting{0};
    std::thread watch([&] {
        while (!stop.load()) {
            mostWaiting = std::max(mostWaiting.load(), s.statistics().waiting);
            std::this_thread::sleep_for(1ms);
        }
    });
    auto fa = std::async(std::launch::async, answeredGets, a, 50);
    auto fb = std::async(std::launch::async, answeredGets, b, 50);
    EXPECT_EQ(fa.get(), 50);
    EXPECT_EQ(fb.get(), 50);
    stop = true;
    flooder.join();
    watch.join();
    EXPECT_GT(flooded.load(), 1000u);
    // At most the flood's share and the two others' requests ever waited.
    EXPECT_LE(mostWaiting.load(), 3 * 16u);
    uint32_t ids[] = {a, b};
    for (uint32_t& id : ids)
        aLink_Destroy(&id);
    ASSERT_TRUE(waitUntil([&] {
        const aServerStatistics st = s.statistics();
        return st.waiting == 0 && st.clients <= 1 && st.outbox == 0;
    }));
    EXPECT_TRUE(waitUntil([&] { return heapInUse() < heapBefore + kHeapSlack; }))
        << heapInUse() << " " << heapBefore;
}

// The device answers a get late, beyond the server's wait; meanwhile another client asks the
// very same get. Its answer must be its own: the same key, but the value set in between.
TEST(ServerLoad, ALateReplyReachesNobodyNotEvenAClientWithTheSameRequest) {
    sim::Description d = description();
    d.faults.push_back({sim::FaultKind::LateReply, 3, 34, 2, kHeldMs}); // the second reply
    Served s(d);
    RawClient first(s.iface, s.port);
    RawClient second(s.iface, s.port);
    auto isGet34 = [](const Bytes& f) { return f.size() == 9 && f[2] == 3 && f[3] == 34; };
    auto isSet34 = [](const Bytes& f) { return f.size() == 5 && f[3] == (0xC0 | 34); };
    second.send(setOption(34, 1));
    ASSERT_TRUE(second.receiveReply(isSet34));
    first.send(getOption(34));
    ASSERT_TRUE(first.receiveReply(isGet34)) << "the first get's reply comes at once";
    first.send(getOption(34)); // this one's reply is held back
    ASSERT_TRUE(waitUntil([&] { return s.received(getOption(34)) == 2; }));
    EXPECT_FALSE(first.receiveReply(isGet34, static_cast<int>(kClientWaitMs)));
    ASSERT_TRUE(waitUntil([&] { return s.statistics().waiting == 0; }));
    second.send(setOption(34, 2));
    ASSERT_TRUE(second.receiveReply(isSet34));
    // The same get: it waits for the reply still owed, which comes now with the old value.
    second.send(getOption(34));
    ASSERT_TRUE(
        waitUntil([&] { return s.statistics().waiting == 1 || s.received(getOption(34)) == 3; }));
    s.dev.advance(kHeld);
    std::optional<Bytes> reply = second.receiveReply(isGet34, static_cast<int>(kClientWaitMs));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[8], 2) << "the late reply to the other client's request";
    EXPECT_FALSE(second.receiveReply(isGet34, 300));
    EXPECT_FALSE(first.receiveReply(isGet34, 300)) << "the late reply went to its client after all";
    EXPECT_EQ(s.received(getOption(34)), 3u);
}

TEST(ServerLoad, StreamEnablesHoldKeysOnlyForWhatTheDeviceAcceptsAndOnlySoMany) {
    ScriptedServed s;
    s.warmUp();
    const size_t heapBefore = heapInUse();
    {
        RawClient c(s.iface, s.port);
        auto isAck = [](const Bytes& f) { return f.size() >= 5 && f[2] == 93 && f[3] == 0xC1; };
        // Refused by the device: another module's streams.
        for (int i = 0; i < 3000; ++i) {
            c.send(streamEnable(4, 3, static_cast<uint8_t>(i)));
            std::optional<Bytes> ack = c.receiveReply(isAck);
            ASSERT_TRUE(ack) << i;
            ASSERT_NE((*ack)[4] & 0x80, 0) << "accepted " << i;
        }
        EXPECT_EQ(s.statistics().keys, 0u);
        EXPECT_EQ(s.statistics().subscribers, 0u);
        // Accepted: held up to the limit per client.
        for (int i = 0; i < 100; ++i) {
            c.send(streamEnable(kAddress, 3, static_cast<uint8_t>(i)));
            ASSERT_TRUE(c.receiveReply(isAck)) << i;
        }
        EXPECT_EQ(s.statistics().keys, vxserver::Limits{}.keysPerSubscriber);
        EXPECT_EQ(s.statistics().subscribers, 1u);
        // The server still serves.
        const uint32_t other = s.client();
        EXPECT_EQ(answeredGets(other, 3), 3);
        uint32_t id = other;
        aLink_Destroy(&id);
    }
    // The subscriber that left is noticed at its next batch, or expires.
    ASSERT_TRUE(waitUntil([&] { return s.statistics().keys == 0 && s.statistics().clients <= 1; }));
    EXPECT_TRUE(waitUntil([&] { return heapInUse() < heapBefore + kHeapSlack; }))
        << heapInUse() << " " << heapBefore;
}

TEST(ServerLoad, ASubscriberThatNeverReadsIsDroppedAndWhatItHeldComesBack) {
#if defined(__SANITIZE_THREAD__)
    // Under the sanitizer the host streams so slowly (about two batches a second) that the
    // queues towards the subscriber (256 batches and the socket buffers) take minutes to fill.
    GTEST_SKIP() << "streaming too slow under ThreadSanitizer to fill a client's queues";
#endif
    ScriptedServed s;
    s.warmUp();
    const size_t heapBefore = heapInUse();
    {
        // A queue of one frame and a small socket buffer: it takes almost nothing.
        RawClient sloth(s.iface, s.port, Keys::User, 1);
        sloth.send(streamEnable(kAddress, 3, 22));
        ASSERT_TRUE(waitUntil([&] { return s.statistics().subscribers == 1; }));
        const uint32_t reader = s.client();
        // Batches far beyond what the queues towards it can hold.
        bool dropped = false;
        for (int i = 0; i < 1000 && !dropped; ++i) {
            s.stream(2000);
            dropped = waitUntil([&] { return s.statistics().slowSubscribers > 0; }, 20ms);
        }
        EXPECT_TRUE(dropped) << s.statistics().batches << " batches";
        EXPECT_EQ(s.statistics().slowSubscribers, 1u);
        EXPECT_EQ(s.statistics().subscribers, 0u);
        EXPECT_EQ(answeredGets(reader, 3), 3);
        uint32_t id = reader;
        aLink_Destroy(&id);
    }
    EXPECT_TRUE(waitUntil([&] { return heapInUse() < heapBefore + kHeapSlack; }))
        << heapInUse() << " " << heapBefore;
}

TEST(ServerLoad, IdleConnectionsBeyondTheLimitAreShutAndTheDescriptorsComeBack) {
    ScriptedServed s;
    s.warmUp();
    const size_t before = openDescriptors();
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The server keeps to a quarter of what the process may open, 512 at most.
    const size_t cap = std::min<size_t>(512, limit.rlim_cur / 4);
    // Plain TCP connections that never say a word: beyond the server's limit.
    const size_t count = cap + 40;
    std::vector<int> idle;
    for (size_t i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = loopback();
        a.sin_port = htons(s.port);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
            << i << " " << std::strerror(errno);
        idle.push_back(fd);
    }
    ASSERT_TRUE(waitUntil([&] { return s.statistics().refusedConnections >= 40; }));
    EXPECT_LE(s.statistics().connections, cap) << s.statistics().refusedConnections;
    // A client still gets in and is served, once the silent ones have had their handshake
    // time.
    const uint32_t c = s.client();
    ASSERT_TRUE(put(c, getOption(43)));
    EXPECT_TRUE(awaitAny(c, 10000));
    EXPECT_EQ(answeredGets(c, 3), 3);
    uint32_t id = c;
    aLink_Destroy(&id);
    for (int fd : idle)
        close(fd);
    EXPECT_TRUE(waitUntil([&] { return s.statistics().connections == 0; }));
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= before; }))
        << openDescriptors() << " " << before;
}

TEST(ServerLoad, FramesFarTooBigAreRefusedBeforeTheyAreTakenEitherWay) {
    constexpr size_t kBig = 64 << 20;
    ScriptedServed s;
    s.warmUp();
    // A client's frame: the server refuses it at its header and never holds it.
    const std::string served = std::to_string(s.port);
    const long peakBefore = peakKilobytes();
    const ChildResult big =
        runChild({SERVER_CLIENT, "127.0.0.1", served, "big", std::to_string(kBig)});
    EXPECT_EQ(big.status, 0) << big.out;
    const uint32_t c = s.client();
    EXPECT_EQ(answeredGets(c, 3), 3);
    uint32_t id = c;
    aLink_Destroy(&id);
    EXPECT_LT(peakKilobytes() - peakBefore, static_cast<long>(kBig / 1024 / 4));
    // What a client process holds at most after an ordinary get, to set beside the next.
    auto rssOf = [](const ChildResult& r) {
        const size_t at = r.out.find("rss ");
        return at == std::string::npos ? -1L : std::atol(r.out.c_str() + at + 4);
    };
    const ChildResult ordinary = runChild({SERVER_CLIENT, "127.0.0.1", served, "gets", "43", "1"});
    ASSERT_EQ(ordinary.status, 0) << ordinary.out;

    // A hostile server's frame: the client refuses it the same way.
    zsock_t* hostile = zsock_new(ZMQ_ROUTER);
    vxaccess::KeyPair keys;
    ASSERT_TRUE(vxaccess::applyServerKeys(hostile, &keys));
    zsock_set_linger(hostile, 0);
    const int port = zsock_bind(hostile, "tcp://127.0.0.1:*");
    ASSERT_GT(port, 0);
    std::thread answer([&] {
        // To the first request, a frame far too big, again and again.
        zmsg_t* request = zmsg_recv(hostile);
        if (request == nullptr) return;
        zframe_t* who = zmsg_pop(request);
        zmsg_destroy(&request);
        for (int i = 0; i < 3; ++i) {
            zframe_t* copy = zframe_dup(who);
            zframe_t* frame = zframe_new(nullptr, kBig);
            std::memset(zframe_data(frame), 2, kBig);
            zframe_send(&copy, hostile, ZFRAME_MORE);
            zframe_send(&frame, hostile, 0);
        }
        zframe_destroy(&who);
    });
    const ChildResult client =
        runChild({SERVER_CLIENT, "127.0.0.1", std::to_string(port), "gets", "43", "1"});
    answer.join();
    zsock_destroy(&hostile);
    EXPECT_EQ(client.status, 1) << client.out;
    ASSERT_GT(rssOf(client), 0) << client.out;
    EXPECT_LT(rssOf(client) - rssOf(ordinary), static_cast<long>(kBig / 1024 / 4))
        << client.out << ordinary.out;
}

TEST(ServerLoad, AByteTransferOfThousandsOfPacketsReachesTheDeviceWholeBesideOtherClients) {
    sim::Description d = description();
    d.nameCapacity = 60000;
    Served s(d);
    const Bytes name(60000, 'L'); // 2500 packets
    const std::vector<Bytes> packets = nameTransfer(name);
    ASSERT_EQ(packets.size(), 2500u);
    const uint32_t other = s.client();
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::thread asker([&] {
        while (!done.load())
            answered += answeredGets(other, 1);
    });
    RawClient writer(s.iface, s.port);
    for (const Bytes& p : packets)
        writer.send(p);
    std::optional<Bytes> ack =
        writer.receiveReply([](const Bytes& f) { return f.size() == 5 && f[3] == (0xC0 | 32); },
                            aSERVER_LONG_REPLY_WAIT_MS + 1000);
    done = true;
    asker.join();
    const aServerStatistics st = s.statistics();
    ASSERT_TRUE(ack) << st.expired << " expired, " << st.lateReplies << " late, " << st.unclaimed
                     << " unclaimed, " << st.refused << " refused";
    // Taken whole: the device acknowledges a run only once it has all of it, in sequence.
    EXPECT_EQ(*ack, wire(kAddress, {3, 0xC0 | 32, 0}));
    EXPECT_GT(answered.load(), 0);
    // Back to back: nothing of the other client's between the first and the last packet.
    const std::vector<Bytes> received = s.dev.received();
    auto first = std::find(received.begin(), received.end(), packets[0]);
    ASSERT_NE(first, received.end());
    ASSERT_GE(received.end() - first, static_cast<ptrdiff_t>(packets.size()));
    for (size_t i = 0; i < packets.size(); ++i)
        ASSERT_EQ(first[static_cast<ptrdiff_t>(i)], packets[i]) << "packet " << i;
    uint32_t id = other;
    aLink_Destroy(&id);
}

// A device that answers a byte get with a continuing packet, then one more every 800 ms, for
// as long as it likes.
TEST(ServerLoad, AReplyThatNeverEndsHoldsTheOthersNoLongerThanItsTime) {
    objtest::ScriptedModule dev(kAddress);
    std::atomic<bool> stop{false};
    std::atomic<bool> dribbling{false};
    std::atomic<int> dribbled{0}; // parts after the first
    std::thread dribble;
    auto part = [](uint8_t sequence) {
        Bytes d(28, 'd');
        d[0] = 3;
        d[1] = 32;
        d[2] = 0;
        d[27] = static_cast<uint8_t>(0x80 | sequence);
        return wire(kAddress, d);
    };
    dev.respond([&](const objtest::ScriptedModule::Frame& f) -> std::vector<Bytes> {
        if (f.size() == 5 && f[2] == 3 && f[3] == (0x40 | 32)) {
            dribble = std::thread([&dev, &stop, &dribbled, part] {
                for (uint8_t seq = 1; seq < 100 && !stop.load(); ++seq) {
                    for (int i = 0; i < 80 && !stop.load(); ++i)
                        std::this_thread::sleep_for(10ms); // the device's own pace
                    dev.send({part(seq)});
                    ++dribbled;
                }
            });
            dribbling = true;
            return {part(0)};
        }
        if (f.size() == 5 && f[2] == 3 && f[3] == (0x40 | 43))
            return {wire(kAddress, {3, 43, 0, 0, 0, 0x03, 0xE8})};
        return {};
    });
    const uint32_t device = aLink_CreateTCPIP(kSerial, loopback(), dev.port());
    ASSERT_NE(device, 0u);
    ASSERT_TRUE(waitRunning(device));
    aServer* server = aServer_Create(device, 0, true);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(aServer_Start(server), aErrNone);
    uint16_t port = 0;
    aServer_GetPort(server, &port);
    RawClient slow(loopback(), port);
    RawClient other(loopback(), port);
    slow.send(wire(kAddress, {3, 0x40 | 32, 0x20}));
    ASSERT_TRUE(waitUntil([&] { return dribbling.load(); }));
    // Asked while the reply goes on, and answered once the never-ending reply's one deadline
    // has passed (the device would go on for more than a minute); the bound leaves room for a
    // slow machine and the sanitizers (the deadline itself is shown by the slow client's parts).
    // Asked only once a second part has come: a request's time counts from its arrival, so one
    // asked the moment the reply began would run out together with it, before its turn.
    EXPECT_TRUE(waitUntil([&] { return dribbled.load() >= 1; }));
    other.send(getOption(43));
    EXPECT_TRUE(other.receiveReply(isBuildReply, static_cast<int>(4 * kClientWaitMs)));
    // The slow client got its reply's parts in sequence, and none after the server gave up.
    std::vector<Bytes> parts;
    while (std::optional<Bytes> r = slow.receive(1500))
        parts.push_back(*r);
    EXPECT_GE(parts.size(), 1u);
    EXPECT_LE(parts.size(), 3u);
    for (size_t i = 0; i < parts.size(); ++i)
        EXPECT_EQ(parts[i], part(static_cast<uint8_t>(i))) << i;
    stop = true;
    if (dribbling.load()) dribble.join();
    aServer_Destroy(&server);
    uint32_t id = device;
    aLink_Destroy(&id);
}

TEST(ServerLoad, OnlyAdmittedKeysGetInAndTheDeviceHearsNothingFromTheRest) {
    Served s;
    const uint32_t refusedBefore = s.statistics().refusedConnections;
    // The user's key: in. A key of its own, though it knows the server's: out. None: out.
    RawClient user(s.iface, s.port, Keys::User);
    RawClient stranger(s.iface, s.port, Keys::Stranger);
    RawClient anonymous(s.iface, s.port, Keys::None);
    const Bytes strangerGet = getOption(9);
    stranger.send(strangerGet);
    anonymous.send(strangerGet);
    user.send(getOption(43));
    EXPECT_TRUE(user.receiveReply(isBuildReply));
    EXPECT_TRUE(waitUntil([&] { return s.statistics().refusedConnections >= refusedBefore + 2; }));
    EXPECT_FALSE(stranger.receive(500));
    EXPECT_FALSE(anonymous.receive(100));
    EXPECT_EQ(s.received(strangerGet), 0u);
}

// Another user of this machine: it cannot read this user's keys, and with a key of its own,
// even knowing the server's public key, it is refused at the handshake. A process of this user
// beside it is served.
TEST(ServerLoad, AProcessOfAnotherUserIsRefusedAndOneOfThisUserIsServed) {
    constexpr const char* kOther = "4242";
    Served s;
    // The other user's own runtime folder, and a copy of the server's public key in it.
    char pattern[] = "/tmp/vorlixane-other-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string home = pattern;
    struct Remove {
        std::string path;
        ~Remove() {
            [[maybe_unused]] const int rc = std::system(("rm -rf '" + path + "'").c_str());
        }
    } remove{home};
    ASSERT_EQ(mkdir((home + "/vorlixane").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((home + "/vorlixane/servers").c_str(), 0700), 0);
    {
        std::ifstream in(keyFolder.path() + "/vorlixane/user.key");
        std::ofstream out(home + "/vorlixane/servers/127.0.0.1.key");
        out << in.rdbuf();
    }
    ASSERT_EQ(std::system(("chown -R 4242:4242 '" + home + "'").c_str()), 0);
    // The client program where that user can run it.
    const std::string program = home + "/server_client";
    ASSERT_EQ(std::system(("cp '" SERVER_CLIENT "' '" + program + "' && chmod 755 '" + program +
                           "' && chown 4242:4242 '" + program + "'")
                              .c_str()),
              0);
    auto asOther = [&](const std::string& runtime, std::vector<std::string> args) {
        std::vector<std::string> command = {"env",
                                            "XDG_RUNTIME_DIR=" + runtime,
                                            "setpriv",
                                            std::string("--reuid=") + kOther,
                                            std::string("--regid=") + kOther,
                                            "--clear-groups"};
        command.insert(command.end(), args.begin(), args.end());
        return runChild(command, 60);
    };
    // This user's secret key is out of its reach.
    const ChildResult peek =
        asOther(home, {"cat", keyFolder.path() + "/vorlixane/user.key_secret"});
    EXPECT_NE(peek.status, 0);
    EXPECT_EQ(peek.out.find("secret-key"), std::string::npos);
    // Told to use this user's runtime folder, it finds no keys it may use.
    const std::string port = std::to_string(s.port);
    const ChildResult borrowed =
        asOther(keyFolder.path(), {program, "127.0.0.1", port, "gets", "43", "1"});
    EXPECT_EQ(borrowed.status, 1) << borrowed.out;
    EXPECT_EQ(borrowed.out.rfind("no link", 0), 0u) << borrowed.out;
    // With its own keys it is refused at the handshake.
    const uint32_t refusedBefore = s.statistics().refusedConnections;
    const size_t getsBefore = s.received(getOption(43));
    const ChildResult own = asOther(home, {program, "127.0.0.1", port, "gets", "43", "1"});
    EXPECT_EQ(own.status, 1) << own.out;
    EXPECT_EQ(own.out.rfind("none 0", 0), 0u) << own.out;
    EXPECT_GT(s.statistics().refusedConnections, refusedBefore);
    EXPECT_EQ(s.received(getOption(43)), getsBefore);
    // A process of this user is served.
    const ChildResult same = runChild({SERVER_CLIENT, "127.0.0.1", port, "gets", "43", "3"});
    EXPECT_EQ(same.status, 0) << same.out;
    EXPECT_EQ(same.out.rfind("ok 3 1000 ", 0), 0u) << same.out;
}

TEST(ServerLoad, AServerForOtherMachinesAdmitsTheCertificatesOfItsFolder) {
    // A certificate folder with one client's public key; another client's key is not there.
    const std::string folder = keyFolder.path() + "/certificates";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    zcert_t* admitted = zcert_new();
    zcert_t* unknown = zcert_new();
    ASSERT_EQ(zcert_save_public(admitted, (folder + "/admitted.key").c_str()), 0);
    ServerSetup setup;
    setup.localOnly = false;
    setup.interfaceAddress = address(kVeth);
    setup.paired = false;
    setup.certificates = folder;
    Served s(description(), setup);
    auto clientWith = [&](zcert_t* cert) {
        return std::make_unique<RawClient>(s.iface, s.port, Keys::User, 1000, cert);
    };
    auto in = clientWith(admitted);
    auto out = clientWith(unknown);
    RawClient owner(s.iface, s.port); // the user's own key is always in
    in->send(getOption(43));
    out->send(getOption(43));
    owner.send(getOption(43));
    EXPECT_TRUE(in->receiveReply(isBuildReply));
    EXPECT_TRUE(owner.receiveReply(isBuildReply));
    EXPECT_FALSE(out->receive(500));
    EXPECT_EQ(s.received(getOption(43)), 2u);
    // An admitted client on another machine still may not upgrade.
    const Bytes init = wire(kAddress, {95, 0});
    in->send(init);
    in->send(getOption(43));
    EXPECT_TRUE(in->receiveReply(isBuildReply));
    EXPECT_EQ(s.received(init), 0u);
    zcert_destroy(&admitted);
    zcert_destroy(&unknown);
}
