// Discovery of local packet servers: the loopback multicast slots, UDP beacons on the private
// namespace's veth interface, the answers that must be ignored, the multicast endpoint and the
// beacon interface setting. Runs in a private network namespace (scripts/netns-run).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "aDiscovery.h"
#include "aDiscoveryLanwirePrivate.h"
#include "aMulticastPrivate.h"
#include "server_testing.h"
#include "zBeaconInterfacePrivate.h"

using namespace servertest;

namespace {

// Builds a specifier of type LANWIRE_USB whose module and model are the simulated module's
// kAddress and kModel. Fields not set stay zero from the value-initialised struct. Tests that need
// another type or model overwrite it afterwards.
linkSpec lanwireSpec(uint32_t serial, uint16_t port, uint32_t ip = loopback()) {
    linkSpec s{};
    s.type = LANWIRE_USB;
    s.serial_num = serial;
    s.module = 2;
    s.model = 5;
    s.ip_address = ip;
    s.port = port;
    return s;
}

// Copies every byte of the struct as it lies in memory, which is the form answers and beacons
// carry. A 128-byte specifier therefore gives 128 bytes, and the unset tail of a spec from
// lanwireSpec is all zeros.
Bytes bytesOf(const linkSpec& s) {
    const auto* p = reinterpret_cast<const uint8_t*>(&s);
    return Bytes(p, p + sizeof s);
}

// Something holding a loopback slot that answers every probe with the given datagrams.
class FakeSlot {
public:
    // The receiver is bound to this slot's request port and the sender to its reply port, the
    // ports discovery probes and listens on. The thread starts only after both endpoints exist,
    // because run() uses them at once.
    FakeSlot(uint32_t slot, std::vector<Bytes> answers) : answers_(std::move(answers)) {
        int error = 0;
        receiver_ = aMulticast_CreateEx(loopback(), aDISCOVERY_LOCAL_GROUP,
                                        static_cast<uint16_t>(aDISCOVERY_LOCAL_REQUEST_PORT + slot),
                                        aMULTICAST_RECEIVER, &error);
        sender_ = aMulticast_Create(loopback(), aDISCOVERY_LOCAL_GROUP,
                                    static_cast<uint16_t>(aDISCOVERY_LOCAL_REPLY_PORT + slot),
                                    aMULTICAST_SENDER);
        if (receiver_ == nullptr || sender_ == nullptr) throw std::runtime_error("fake slot");
        thread_ = std::thread([this] { run(); });
    }
    // stop_ is set and the thread joined before the endpoints are destroyed, so run() never polls
    // or sends on a freed endpoint. run() polls for 20 ms at a time, so the join waits about that
    // long at most, plus one round of sends.
    ~FakeSlot() {
        stop_ = true;
        thread_.join();
        aMulticast_Destroy(&sender_);
        aMulticast_Destroy(&receiver_);
    }
    // Counts only the 4-byte datagrams run() accepted. The test thread reads it while the slot's
    // own thread writes it, hence the atomic.
    int probes() const { return probes_.load(); }

private:
    // A probe is exactly 4 bytes; anything else is read and dropped without counting. Each probe
    // gets every answer in order. An empty answers list makes a slot holder that never replies.
    void run() {
        while (!stop_.load()) {
            pollfd p{aMulticast_GetSocket(receiver_), POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            uint8_t request[16];
            if (aMulticast_Receive(receiver_, request, sizeof request) != 4) continue;
            ++probes_;
            for (const Bytes& a : answers_)
                aMulticast_Send(sender_, a.data(), a.size());
        }
    }

    // Set once in the constructor and only read afterwards by the slot's thread.
    std::vector<Bytes> answers_;
    aMulticast* receiver_ = nullptr;
    aMulticast* sender_ = nullptr;
    // Both atomics are shared between the test thread and run().
    std::atomic<bool> stop_{false};
    std::atomic<int> probes_{0};
    std::thread thread_;
};

// Shared with collect() through the callback's ref pointer.
struct Found {
    std::vector<linkSpec> specs;
    size_t stopAfter = 0; // 0: never
};

// Setting *counted makes this spec count toward the result. The return value decides whether
// enumeration goes on. With stopAfter 1, the first spec makes size 1, 1 < 1 is false, and no
// further callback comes.
bool collect(const linkSpec* spec, bool* counted, void* ref) {
    auto* found = static_cast<Found*>(ref);
    found->specs.push_back(*spec);
    *counted = true;
    return found->stopAfter == 0 || found->specs.size() < found->stopAfter;
}

// Without an interface argument, only the loopback slots are swept.
uint32_t discover(Found& found, uint32_t networkInterface = loopback()) {
    return aDiscovery_EnumerateModules(LANWIRE, collect, &found, networkInterface);
}

} // namespace

TEST(LanwireDiscovery, WithNoServerEverySlotIsFreeAndNothingIsFound) {
    Found found;
    EXPECT_EQ(discover(found), 0u);
    EXPECT_TRUE(found.specs.empty());
    // Every slot was released again.
    for (uint32_t slot = 0; slot < aDISCOVERY_LOCAL_SLOTS; ++slot) {
        // Binding a receiver succeeds only if nothing holds the request port. Compare the held
        // slot further down, where this fails with EADDRINUSE.
        aMulticast* m = aMulticast_Create(
            loopback(), aDISCOVERY_LOCAL_GROUP,
            static_cast<uint16_t>(aDISCOVERY_LOCAL_REQUEST_PORT + slot), aMULTICAST_RECEIVER);
        EXPECT_NE(m, nullptr) << slot;
        aMulticast_Destroy(&m);
    }
}

// Slots 0 to 2 answer with a 127-byte and a 129-byte specifier, a TCPIP type, and a zero port. All
// four are rejected, as the byte-level cases below also show, so only the real server counts.
TEST(LanwireDiscovery, AServerInSlotThreeIsFoundPastAnswersThatAreNoSpecifiers) {
    linkSpec tcpip = lanwireSpec(0x11111111, 4000);
    tcpip.type = TCPIP;
    linkSpec noPort = lanwireSpec(0x22222222, 0);
    Bytes tooLong = bytesOf(lanwireSpec(0x33333333, 4001));
    tooLong.push_back(0);
    Bytes tooShort = bytesOf(lanwireSpec(0x44444444, 4002));
    tooShort.pop_back();
    // Slots 0 to 2 held by something that answers nonsense.
    FakeSlot slot0(0, {tooShort, tooLong});
    FakeSlot slot1(1, {bytesOf(tcpip)});
    FakeSlot slot2(2, {bytesOf(noPort)});
    Served s; // takes the first free slot: 3
    Found found;
    EXPECT_EQ(discover(found), 1u);
    ASSERT_EQ(found.specs.size(), 1u);
    const linkSpec& spec = found.specs[0];
    EXPECT_EQ(spec.type, LANWIRE_TCPIP);
    EXPECT_EQ(spec.serial_num, kSerial);
    EXPECT_EQ(spec.ip_address, loopback());
    EXPECT_EQ(spec.port, s.port);
    EXPECT_EQ(spec.model, kModel);
    EXPECT_EQ(spec.module, kAddress);
    // One probe per slot: a single sweep sends one request to each slot, and it keeps going past
    // slots that answered with garbage.
    EXPECT_EQ(slot0.probes(), 1);
    EXPECT_EQ(slot1.probes(), 1);
    EXPECT_EQ(slot2.probes(), 1);
    // Slot 3 is the server's: held.
    int error = 0;
    // The server holds its slot's request port as a receiver, so a second receiver on it is
    // refused.
    aMulticast* m =
        aMulticast_CreateEx(loopback(), aDISCOVERY_LOCAL_GROUP, aDISCOVERY_LOCAL_REQUEST_PORT + 3,
                            aMULTICAST_RECEIVER, &error);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(error, EADDRINUSE);
}

// Slots 0 and 1 give identical bytes, which yield one callback. Slot 2 names a server at the veth
// address although it answered over loopback, and it is not reported.
TEST(LanwireDiscovery, SameServerTwiceIsOneCallbackAndOtherHostsAreIgnored) {
    const Bytes same = bytesOf(lanwireSpec(0x55555555, 4100));
    FakeSlot slot0(0, {same});
    FakeSlot slot1(1, {same});
    FakeSlot slot2(2, {bytesOf(lanwireSpec(0x66666666, 4101, address(kVeth)))});
    Found found;
    EXPECT_EQ(discover(found), 1u);
    ASSERT_EQ(found.specs.size(), 1u);
    EXPECT_EQ(found.specs[0].serial_num, 0x55555555u);
}

// Two distinct servers answer, but the callback stops after the first. The returned count matches
// the callbacks actually made, not the answers heard.
TEST(LanwireDiscovery, ACallbackThatStopsIsCalledNoMore) {
    FakeSlot slot0(0, {bytesOf(lanwireSpec(0x77777777, 4200))});
    FakeSlot slot1(1, {bytesOf(lanwireSpec(0x88888888, 4201))});
    Found found;
    found.stopAfter = 1;
    EXPECT_EQ(discover(found), 1u);
    EXPECT_EQ(found.specs.size(), 1u);
}

// waitUntil is needed because each slot's thread may count its probe slightly after discover() has
// already returned.
TEST(LanwireDiscovery, SlotsHeldBySomethingSilentAreAskedAllAtOnce) {
    // Every slot held by a process that never answers: one second for the whole sweep, where
    // asking slot after slot took fifty.
    std::vector<std::unique_ptr<FakeSlot>> squatters;
    for (uint32_t slot = 0; slot < aDISCOVERY_LOCAL_SLOTS; ++slot)
        squatters.push_back(std::make_unique<FakeSlot>(slot, std::vector<Bytes>{}));
    Found found;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(discover(found), 0u);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10));
    for (const auto& s : squatters)
        EXPECT_TRUE(waitUntil([&] { return s->probes() == 1; }));
}

// The impostor is a CURVE server with a fresh certificate, so the keys this process applies cannot
// match. Both specifiers are reported, but the server in the higher slot that accepts this process
// is ordered first.
TEST(LanwireDiscovery, AServerThatLetsThisProcessInComesFirst) {
    // Slot 0: a specifier of the same device, for a server whose key this process does not
    // know, so that no handshake with it can succeed.
    zcert_t* foreign = zcert_new();
    zsock_t* impostor = zsock_new(ZMQ_ROUTER);
    zcert_apply(foreign, impostor);
    zsock_set_curve_server(impostor, 1);
    // Binding to "*" picks a free port and returns its number, or -1 on failure.
    const int impostorPort = zsock_bind(impostor, "tcp://127.0.0.1:*");
    ASSERT_GT(impostorPort, 0);
    linkSpec fake = lanwireSpec(kSerial, static_cast<uint16_t>(impostorPort));
    fake.type = LANWIRE_TCPIP;
    fake.model = kModel;
    FakeSlot slot0(0, {bytesOf(fake)});
    Served s; // slot 1
    Found found;
    EXPECT_EQ(discover(found), 2u);
    ASSERT_EQ(found.specs.size(), 2u);
    EXPECT_EQ(found.specs[0].port, s.port);
    EXPECT_EQ(found.specs[1].port, static_cast<uint32_t>(impostorPort));
    zsock_destroy(&impostor);
    zcert_destroy(&foreign);
}

// Ports 1 to 100 make each beacon a different server from the same host, so only the per-sender
// limit decides how many are taken.
TEST(LanwireDiscovery, BeaconsAreTakenOnlySoManyFromEachHostAndOnlyForItself) {
    using vxdiscovery::BeaconIntake;
    const uint32_t host = address(kVeth);
    const uint32_t other = address("10.77.0.2");
    BeaconIntake intake;
    linkSpec out{};
    // One host, ever new servers: only so many are taken.
    size_t taken = 0;
    for (uint16_t port = 1; port <= 100; ++port) {
        const Bytes b = bytesOf(lanwireSpec(kSerial, port, host));
        taken += intake.take(host, b.data(), b.size(), &out);
    }
    EXPECT_EQ(taken, BeaconIntake::kPerSender);
    struct Case {
        const char* what;
        uint32_t sender;
        Bytes payload;
        bool taken;
    };
    // A sender is only taken for a server at its own address. A repeat of an accepted beacon is
    // refused, and the beacon filter text itself is not a specifier.
    const std::vector<Case> cases = {
        {"another host's own server", other, bytesOf(lanwireSpec(kSerial, 7, other)), true},
        {"the same again", other, bytesOf(lanwireSpec(kSerial, 7, other)), false},
        {"a server on a third host", other, bytesOf(lanwireSpec(kSerial, 8, host)), false},
        {"not a specifier", other, Bytes(DISCOVERY_BEACON_FILTER, DISCOVERY_BEACON_FILTER + 20),
         false},
    };
    // Each sender is a distinct address announcing its own server, so only the overall limit can
    // cap what is taken.
    for (const Case& c : cases)
        EXPECT_EQ(intake.take(c.sender, c.payload.data(), c.payload.size(), &out), c.taken)
            << c.what;
    // All hosts together: only so many.
    for (uint32_t h = 1; h < 200; ++h) {
        const uint32_t sender = htonl(0x0A4D0000u + h);
        const Bytes b = bytesOf(lanwireSpec(kSerial, 9, sender));
        intake.take(sender, b.data(), b.size(), &out);
    }
    EXPECT_EQ(intake.taken().size(), BeaconIntake::kTotal);
}

// The request is the magic value's bytes in host order. Exactly 4 bytes are accepted: shorter,
// longer, byte-reversed and null input are all refused.
TEST(LanwireDiscovery, OnlyTheRequestAndTheBeaconTheServerAnswersAreAnswered) {
    const uint32_t magic = aDISCOVERY_LOCAL_MAGIC;
    uint8_t request[4];
    std::memcpy(request, &magic, sizeof request);
    EXPECT_TRUE(aDiscovery_IsLocalRequest(request, 4));
    EXPECT_FALSE(aDiscovery_IsLocalRequest(request, 3));
    uint8_t longer[5] = {request[0], request[1], request[2], request[3], 0};
    EXPECT_FALSE(aDiscovery_IsLocalRequest(longer, 5));
    uint8_t swapped[4] = {request[3], request[2], request[1], request[0]};
    EXPECT_FALSE(aDiscovery_IsLocalRequest(swapped, 4));
    EXPECT_FALSE(aDiscovery_IsLocalRequest(nullptr, 4));
    const std::string beacon = DISCOVERY_BEACON_FILTER;
    // Beacons are matched by prefix: trailing text is accepted, but 19 bytes of the filter are not
    // enough, and neither is null input.
    auto isBeacon = [](const std::string& s) {
        return aDiscovery_IsDiscoveryBeacon(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    EXPECT_TRUE(isBeacon(beacon));
    EXPECT_TRUE(isBeacon(beacon + " and more"));
    EXPECT_FALSE(isBeacon(beacon.substr(0, 19)));
    EXPECT_FALSE(isBeacon("vorlixane2-Discovery"));
    EXPECT_FALSE(aDiscovery_IsDiscoveryBeacon(nullptr, 20));
}

// The unconfigured server does not answer probes until a model is set. found is reused, so specs
// accumulate, but each call's count covers only that sweep.
TEST(LanwireDiscovery, AServerWhoseModelIsNotSetDoesNotAnswer) {
    ServerSetup setup;
    setup.paired = false;
    Served s(description(), setup);
    Found found;
    EXPECT_EQ(discover(found), 0u);
    ASSERT_EQ(aServer_SetModel(s.server, kModel), aErrNone);
    EXPECT_EQ(discover(found), 1u);
}

// unshare --net gives the child a fresh namespace whose loopback is down. status stays -1 unless
// the child exits by itself within 60 seconds, and the output line must parse to both numbers.
TEST(LanwireDiscovery, SocketFailuresOtherThanAHeldPortCostNoWait) {
    // Without a loopback interface every slot fails to join the group: nothing is held, and the
    // sweep must not wait a second on each slot for answers that cannot come.
    const ChildResult r = runChild({"unshare", "--net", SERVER_CLIENT, "discover"}, 60);
    ASSERT_EQ(r.status, 0) << r.out;
    long found = -1, ms = -1;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "found %ld in %ld ms", &found, &ms), 2) << r.out;
    EXPECT_EQ(found, 0);
    EXPECT_LT(ms, 10000) << "the sweep waited on slots nobody holds";
}

// With localOnly off and interface 0, the server picks the first interface that can beacon. In
// this namespace that must be the veth.
TEST(LanwireDiscovery, BeaconsOnTheVethFindANetworkServerAndIgnoreOtherPayloads) {
    ServerSetup setup;
    setup.localOnly = false;
    setup.interfaceAddress = 0; // the first interface that can beacon
    Served s(description(), setup);
    ASSERT_EQ(s.iface, address(kVeth));

    // Other beacons on the port: a specifier of the wrong type, and one a byte too long.
    linkSpec wrongType = lanwireSpec(0x99999999, 4300, address(kVeth));
    wrongType.type = USB;
    Bytes tooLong = bytesOf(lanwireSpec(0xAAAAAAAA, 4301, address(kVeth)));
    tooLong.push_back(1);
    std::vector<zactor_t*> noise;
    // The beacon actors take the interface setting when they are created, so it is set to the veth
    // and locked around their creation.
    ASSERT_TRUE(zBeaconInterface_setAndLock(kVeth));
    for (const Bytes& payload : {bytesOf(wrongType), tooLong}) {
        // CONFIGURE answers with a hostname string, which must be read and freed before PUBLISH is
        // sent. The last argument, 100, is the interval in milliseconds.
        zactor_t* beacon = zactor_new(zbeacon, nullptr);
        zsock_send(beacon, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
        char* host = zstr_recv(beacon);
        zstr_free(&host);
        zsock_send(beacon, "sbi", "PUBLISH", payload.data(), payload.size(), 100);
        noise.push_back(beacon);
    }
    zBeaconInterface_unlock();

    Found found;
    // Sweeping on the veth hears the server and the two noise beacons. Only the server's
    // well-formed LANWIRE_TCPIP specifier is reported.
    EXPECT_EQ(discover(found, address(kVeth)), 1u);
    ASSERT_EQ(found.specs.size(), 1u);
    EXPECT_EQ(found.specs[0].type, LANWIRE_TCPIP);
    EXPECT_EQ(found.specs[0].ip_address, address(kVeth));
    EXPECT_EQ(found.specs[0].port, s.port);
    EXPECT_EQ(found.specs[0].serial_num, kSerial);
    for (zactor_t*& b : noise)
        zactor_destroy(&b);
    // The interface setting is back as it was.
    EXPECT_STREQ(zBeaconInterface_get(), kVeth);

    // A client on another machine reaches the device through what was found.
    const uint32_t c = aLink_CreateClient(found.specs[0].ip_address,
                                          static_cast<uint16_t>(found.specs[0].port), 0);
    // aLink_Destroy takes a pointer to a modifiable id, while c is const, hence the copy into id.
    ASSERT_NE(c, 0u);
    ASSERT_TRUE(waitRunning(c));
    EXPECT_TRUE(answersBuild(c));
    uint32_t id = c;
    aLink_Destroy(&id);
}

TEST(LanwireDiscovery, AnswersBecomeSpecifiersOnlyWhenTheyAreServerSpecifiers) {
    const Bytes good = bytesOf(lanwireSpec(0x12345678, 5000));
    struct Case {
        const char* what;
        Bytes bytes;
        bool accepted;
    };
    // Returns a copy of the good specifier with one byte replaced, leaving good itself unchanged.
    auto with = [&](size_t offset, uint8_t value) {
        Bytes b = good;
        b[offset] = value;
        return b;
    };
    // The type field spans more than one byte, so setting byte 1 makes it 256 or more.
    // LANWIRE_USB, LANWIRE and LANWIRE_SERIAL pass, and the length must be exactly 128 bytes.
    const std::vector<Case> cases = {
        {"a server's specifier", good, true},
        {"type LANWIRE", with(0, LANWIRE), true},
        {"type LANWIRE_SERIAL", with(0, LANWIRE_SERIAL), true},
        {"type TCPIP", with(0, TCPIP), false},
        {"type 8", with(0, 8), false},
        {"a type above 255", with(1, 1), false},
        {"127 bytes", Bytes(good.begin(), good.end() - 1), false},
        {"129 bytes",
         [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }(),
         false},
        {"empty", Bytes{}, false},
    };
    for (const Case& c : cases) {
        linkSpec out{};
        EXPECT_EQ(aDiscovery_LanwireSpecFromBytes(c.bytes.data(), c.bytes.size(), &out), c.accepted)
            << c.what;
    }
    // The port is a 4-byte field at offset 28 and the address a 4-byte field at offset 24. A zero
    // port, a port above 65535 and a zero address are each refused.
    Bytes zeroPort = good;
    std::memset(zeroPort.data() + 28, 0, 4);
    Bytes bigPort = good;
    bigPort[30] = 1; // 0x10000 + 5000
    Bytes noAddress = good;
    std::memset(noAddress.data() + 24, 0, 4);
    linkSpec out{};
    EXPECT_FALSE(aDiscovery_LanwireSpecFromBytes(zeroPort.data(), zeroPort.size(), &out));
    EXPECT_FALSE(aDiscovery_LanwireSpecFromBytes(bigPort.data(), bigPort.size(), &out));
    EXPECT_FALSE(aDiscovery_LanwireSpecFromBytes(noAddress.data(), noAddress.size(), &out));

    // Text left in the bytes past the port never reaches the caller.
    Bytes text = good;
    // The parsed specifier equals good, whose bytes from offset 32 on are zero, so the 'A' bytes
    // are cleared rather than copied out.
    std::memset(text.data() + 32, 'A', text.size() - 32);
    ASSERT_TRUE(aDiscovery_LanwireSpecFromBytes(text.data(), text.size(), &out));
    EXPECT_EQ(bytesOf(out), good);
}

TEST(MulticastEndpoint, AReceiverHoldsItsPortAndHearsTheGroup) {
    // Interface 0 is accepted for a receiver, and it still blocks a second receiver on the same
    // port.
    aMulticast* receiver = aMulticast_Create(0, aDISCOVERY_LOCAL_GROUP, 9849, aMULTICAST_RECEIVER);
    ASSERT_NE(receiver, nullptr);
    int error = 0;
    EXPECT_EQ(
        aMulticast_CreateEx(loopback(), aDISCOVERY_LOCAL_GROUP, 9849, aMULTICAST_RECEIVER, &error),
        nullptr);
    EXPECT_EQ(error, EADDRINUSE);
    aMulticast* sender =
        aMulticast_Create(loopback(), aDISCOVERY_LOCAL_GROUP, 9849, aMULTICAST_SENDER);
    ASSERT_NE(sender, nullptr);

    EXPECT_EQ(aMulticast_Send(sender, "hello", 5), 5);
    char buffer[16] = {};
    EXPECT_EQ(aMulticast_Receive(receiver, buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "hello");
    // A datagram longer than the buffer shows its whole length.
    EXPECT_EQ(aMulticast_Send(sender, "0123456789", 10), 10);
    // The return value is the datagram's full length, 10, though only 4 bytes fit in the buffer.
    EXPECT_EQ(aMulticast_Receive(receiver, buffer, 4), 10);
    // Nothing more: the receive time-out.
    EXPECT_EQ(aMulticast_Receive(receiver, buffer, sizeof buffer), -1);

    // Sending on a receiver or receiving on a sender gives -3, and a null endpoint gives -2.
    // Destroy nulls the pointer, so a second destroy sees null and returns -2.
    EXPECT_EQ(aMulticast_Send(receiver, "x", 1), -3);
    EXPECT_EQ(aMulticast_Receive(sender, buffer, sizeof buffer), -3);
    EXPECT_EQ(aMulticast_Send(nullptr, "x", 1), -2);
    EXPECT_EQ(aMulticast_Receive(nullptr, buffer, sizeof buffer), -2);
    EXPECT_EQ(aMulticast_Create(loopback(), "not an address", 9849, aMULTICAST_SENDER), nullptr);
    EXPECT_EQ(aMulticast_Destroy(&sender), 0);
    EXPECT_EQ(sender, nullptr);
    EXPECT_EQ(aMulticast_Destroy(&receiver), 0);
    EXPECT_EQ(aMulticast_Destroy(&receiver), -2);
}

TEST(BeaconInterface, OnlyAcceptedValuesTakeTheLockAndTheSavedSettingComesBack) {
    // A bare interface name, three-part and five-part addresses, and "**" are refused. A refusal
    // must leave the lock free, which the "*" call below depends on.
    for (const char* bad : {"eth0", "10.77.0", "1.2.3.4.5", "**"}) {
        EXPECT_FALSE(zBeaconInterface_setAndLock(bad)) << bad;
        EXPECT_FALSE(zBeaconInterface_backupSetAndLock(bad)) << bad;
    }
    EXPECT_FALSE(zBeaconInterface_setAndLock(nullptr));
    // Nothing was left locked by the refusals.
    ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
    EXPECT_STREQ(zBeaconInterface_get(), "*");
    zBeaconInterface_unlock();

    // The backup keeps the setting from before the call, so restoreAndUnlock can put "*" back.
    ASSERT_TRUE(zBeaconInterface_backupSetAndLock(kVeth));
    EXPECT_STREQ(zBeaconInterface_get(), kVeth);
    EXPECT_STREQ(zBeaconInterface_getBackup(), "*");
    zBeaconInterface_restoreAndUnlock();
    EXPECT_STREQ(zBeaconInterface_get(), "*");

    // The lock is held between an AndLock call and the unlock: another thread waits.
    EXPECT_STREQ(zBeaconInterface_getAndLock(), "*");
    std::atomic<bool> entered{false};
    // The other thread blocks in setAndLock while the main thread holds the lock. After the
    // unlock, its empty-string setting is the one that remains.
    std::thread other([&] {
        zBeaconInterface_setAndLock("");
        entered = true;
        zBeaconInterface_unlock();
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(entered.load());
    zBeaconInterface_unlock();
    other.join();
    EXPECT_TRUE(entered.load());
    EXPECT_STREQ(zBeaconInterface_get(), "");
}

TEST(DiscoveryInterfaces, TheNamespacesVethIsListedAndConverted) {
    uint32_t addresses[50];
    // In the namespace the veth is the first address listed. A null array or a capacity of 0 gives
    // 0.
    const uint32_t n = aDiscovery_GetIPv4Interfaces(addresses, 50);
    ASSERT_GE(n, 1u);
    EXPECT_EQ(addresses[0], address(kVeth));
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 50), 0u);
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(addresses, 0), 0u);
    char text[16];
    // The result is the text length, 9. A 15-byte buffer is refused even though the text would fit
    // in it.
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(address(kVeth), text, sizeof text), 9u);
    EXPECT_STREQ(text, kVeth);
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(address(kVeth), text, 15), 0u);
}
