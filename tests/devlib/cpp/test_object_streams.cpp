// Stream subscriptions: keys and sample layouts, the callback ring, and subscriptions against
// the simulated module over loopback TCP (values answering gets, callbacks in order, bursts
// beyond the ring, unsubscribing from a callback, modules that do not acknowledge, concurrent
// use) and against a scripted module for the sample types the simulated one never sends.
#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/futex.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EntityClass.h"
#include "LocklessQueuePrivate.h"
#include "Module.h"
#include "SystemClass.h"
#include "aLink.h"
#include "object_testing.h"
#include "scripted_module.h"

namespace {

using namespace objtest;
using Frame = ScriptedModule::Frame;

constexpr uint8_t kSystem = 3;
constexpr uint8_t kUptime = 22, kVoltage = 12;
// Long enough for a worker that polled to wake many times over.
constexpr auto kIdleSpell = std::chrono::milliseconds(100);

template <typename Pred> bool waitUntil(Pred pred, std::chrono::milliseconds timeout = kWait) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::set<std::string> taskIds() {
    std::set<std::string> ids;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ids.insert(e->d_name);
        ::closedir(d);
    }
    return ids;
}

size_t threadCount() {
    return taskIds().size();
}

// The one thread started since `before` was listed; empty when none or several were.
std::string newTask(const std::set<std::string>& before) {
    std::string found;
    for (const std::string& id : taskIds()) {
        if (before.count(id)) continue;
        if (!found.empty()) return {};
        found = id;
    }
    return found;
}

// What the kernel tells of a thread of this process: its state ('S' while it sleeps in a wait)
// and how often it has left its processor, of its own accord or not.
struct TaskView {
    char state = '?';
    long switches = -1;
};

TaskView taskView(const std::string& id) {
    TaskView v;
    const std::string dir = "/proc/self/task/" + id;
    std::ifstream stat(dir + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
        const size_t close = line.rfind(')'); // the name may hold anything
        if (close != std::string::npos && close + 2 < line.size()) v.state = line[close + 2];
    }
    std::ifstream status(dir + "/status");
    long voluntary = -1, forced = -1;
    while (std::getline(status, line)) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key == "voluntary_ctxt_switches:") in >> voluntary;
        if (key == "nonvoluntary_ctxt_switches:") in >> forced;
    }
    if (voluntary >= 0 && forced >= 0) v.switches = voluntary + forced;
    return v;
}

// The system call a thread of this process is blocked in, as the kernel lists it: its number
// and arguments; empty while it runs or when the kernel does not say.
std::vector<unsigned long> blockedCall(const std::string& id) {
    std::ifstream in("/proc/self/task/" + id + "/syscall");
    std::vector<unsigned long> call;
    std::string word;
    while (in >> word && call.size() < 7) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(word.c_str(), &end, 0);
        if (end == word.c_str() || *end != '\0') return {}; // "running", or "-1 sp pc"
        call.push_back(v);
    }
    return call.size() == 7 ? call : std::vector<unsigned long>{};
}

// True when the thread sleeps in a futex wait with no time-out: only another thread's wake
// ends it, no clock does.
bool sleepsWithoutAClock(const std::string& id) {
    constexpr unsigned long kWaitOps[] = {FUTEX_WAIT, FUTEX_WAIT_BITSET};
    const auto call = blockedCall(id);
    if (call.empty() || call[0] != SYS_futex) return false;
    const unsigned long op = call[2] & FUTEX_CMD_MASK; // without the private and clock flags
    return std::find(std::begin(kWaitOps), std::end(kWaitOps), op) != std::end(kWaitOps) &&
           call[4] == 0; // the time-out
}

// A joined thread can stay listed in /proc for a moment after the join returns, so a count
// expected to fall is waited for; a thread left running still fails once the wait runs out.
bool threadsSettleAt(size_t expected) {
    return waitUntil([&] { return threadCount() == expected; });
}

// A sample packet as a module sends it: command, option, index | 0x40, type, then the fields.
aPacket samplePacket(uint8_t address, uint8_t command, uint8_t option, uint8_t index,
                     Bytes fields) {
    aPacket p{};
    p.check = aPACKET_CHECK;
    p.address = address;
    Bytes d{command, option, uint8_t(index | 0x40)};
    d.insert(d.end(), fields.begin(), fields.end());
    p.dataSize = uint8_t(d.size());
    p.count = uint8_t(d.size() + 2);
    std::copy(d.begin(), d.end(), p.data);
    return p;
}

const Bytes kStamp{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

Bytes fields(uint8_t type, std::optional<uint8_t> subindex, Bytes value, uint8_t last = 0) {
    Bytes f{type};
    if (subindex) f.push_back(*subindex);
    f.insert(f.end(), kStamp.begin(), kStamp.end());
    f.insert(f.end(), value.begin(), value.end());
    f.push_back(last);
    return f;
}

Frame wire(const aPacket& p) {
    Frame f(2 + p.dataSize);
    f[0] = p.address;
    f[1] = p.dataSize;
    std::copy(p.data, p.data + p.dataSize, f.begin() + 2);
    return f;
}

uint8_t sIsStream(const aPacket* p, void*) {
    return Link::isStreamPacket(p);
}

// ---- keys, layouts, ring ------------------------------------------------------------------------

TEST(StreamKeys, ElementsAndTheirPlaces) {
    const uint64_t key = Link::createStreamKey(4, 18, 5, 1, 255);
    EXPECT_EQ(key, 0xFF04120501ull);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_MODULE), 4);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_CMD), 18);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_OPTION), 5);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_INDEX), 1);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_SUBINDEX), 255);
    EXPECT_EQ(Link::getStreamKeyElement(key, 5), 0);
    EXPECT_EQ(Link::getStreamKeyElement(key, -1), 0);
    uint32_t upper = 0, lower = 0;
    Link::getTimestampParts(0x1122334455667788ull, &upper, &lower);
    EXPECT_EQ(upper, 0x11223344u);
    EXPECT_EQ(lower, 0x55667788u);
    Link::getTimestampParts(1, nullptr, &lower);
    Link::getTimestampParts(1, &upper, nullptr);
    EXPECT_EQ(lower, 1u);
    EXPECT_EQ(upper, 0u);
}

TEST(StreamSamples, LayoutsByType) {
    struct Case {
        const char* name;
        aPacket packet;
        bool hasType;
        STREAM_PACKET type;
        aErr decoded;
        uint32_t value;
        uint8_t subindex;
    } cases[] = {
        {"u8", samplePacket(4, 18, 5, 1, fields(1, {}, {0xFE})), true, STREAM_PACKET_U8, aErrNone,
         0xFE, 0},
        {"u16", samplePacket(4, 18, 5, 1, fields(2, {}, {0x01, 0x2C})), true, STREAM_PACKET_U16,
         aErrNone, 300, 0},
        {"u16 without sign", samplePacket(4, 18, 5, 1, fields(2, {}, {0xFF, 0xFE})), true,
         STREAM_PACKET_U16, aErrNone, 0xFFFE, 0},
        {"u32", samplePacket(4, 18, 5, 1, fields(3, {}, {0xDE, 0xAD, 0xBE, 0xEF})), true,
         STREAM_PACKET_U32, aErrNone, 0xDEADBEEF, 0},
        {"subindex u8", samplePacket(4, 18, 5, 1, fields(5, 9, {0x80})), true,
         STREAM_PACKET_SUBINDEX_U8, aErrNone, 0x80, 9},
        {"subindex u16", samplePacket(4, 18, 5, 1, fields(6, 10, {0x80, 0x01})), true,
         STREAM_PACKET_SUBINDEX_U16, aErrNone, 0x8001, 10},
        {"subindex u32", samplePacket(4, 18, 5, 1, fields(7, 11, {1, 2, 3, 4})), true,
         STREAM_PACKET_SUBINDEX_U32, aErrNone, 0x01020304, 11},
        {"u8 one byte long", samplePacket(4, 18, 5, 1, fields(1, {}, {1, 2})), true,
         STREAM_PACKET_U8, aErrPacket, 0, 0},
        {"u32 one byte short", samplePacket(4, 18, 5, 1, fields(3, {}, {1, 2, 3})), true,
         STREAM_PACKET_U32, aErrPacket, 0, 0},
        {"sequence 1", samplePacket(4, 18, 5, 1, fields(3, {}, {1, 2, 3, 4}, 0x01)), true,
         STREAM_PACKET_BYTES, aErrSize, 0, 0},
        {"continue bit", samplePacket(4, 18, 5, 1, fields(3, {}, {1, 2, 3, 4}, 0x80)), true,
         STREAM_PACKET_BYTES, aErrSize, 0, 0},
        {"type 4", samplePacket(4, 18, 5, 1, fields(4, {}, {1, 2, 3, 4})), true,
         STREAM_PACKET_BYTES, aErrSize, 0, 0},
        {"type 0", samplePacket(4, 18, 5, 1, fields(0, {}, {1, 2, 3, 4})), false,
         STREAM_PACKET_INVALID, aErrPacket, 0, 0},
        {"type 8", samplePacket(4, 18, 5, 1, fields(8, {}, {1, 2, 3, 4})), false,
         STREAM_PACKET_INVALID, aErrPacket, 0, 0},
        {"only 4 data bytes", samplePacket(4, 18, 5, 1, {3}), false, STREAM_PACKET_INVALID,
         aErrPacket, 0, 0},
    };
    for (Case& c : cases) {
        STREAM_PACKET type = STREAM_PACKET_U32;
        EXPECT_EQ(Link::getStreamPacketType(&c.packet, &type), c.hasType) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(Link::isStreamSample(&c.packet), c.decoded == aErrNone) << c.name;
        uint64_t ts = 0;
        uint32_t value = 0x5A5A5A5A;
        uint8_t subindex = 0x5A;
        EXPECT_EQ(Link::getStreamSample(&c.packet, &ts, &value, &subindex), c.decoded) << c.name;
        if (c.decoded == aErrNone) {
            EXPECT_EQ(ts, 0x1122334455667788ull) << c.name;
            EXPECT_EQ(value, c.value) << c.name;
            EXPECT_EQ(subindex, c.subindex) << c.name;
            EXPECT_EQ(Link::getStreamSample(&c.packet, nullptr, nullptr, nullptr), aErrNone);
        } else {
            EXPECT_EQ(value, 0x5A5A5A5Au) << c.name; // nothing stored
        }
    }
    // Not stream packets: a get reply (no stream flag), an acknowledgement, another command.
    aPacket reply = samplePacket(4, 18, 5, 1, fields(3, {}, {1, 2, 3, 4}));
    reply.data[2] = 1;
    aPacket ack = samplePacket(4, 18, 0xC5, 1, fields(3, {}, {1, 2, 3, 4}));
    aPacket info = samplePacket(4, 73, 5, 1, fields(3, {}, {1, 2, 3, 4}));
    for (const aPacket* p : std::initializer_list<const aPacket*>{&reply, &ack, &info, nullptr}) {
        EXPECT_FALSE(Link::isStreamPacket(p));
        EXPECT_FALSE(Link::getStreamPacketType(p, nullptr));
        EXPECT_EQ(Link::getStreamSample(p, nullptr, nullptr, nullptr), aErrPacket);
    }
    EXPECT_TRUE(Link::isSubindexType(STREAM_PACKET_SUBINDEX_U8));
    EXPECT_FALSE(Link::isSubindexType(STREAM_PACKET_BYTES));
}

TEST(StreamRing, HoldsOneLessThanItsSlotsInOrder) {
    Quenlo::LocklessQueue_SPSC<std::unique_ptr<int>> ring(500);
    for (int i = 0; i < 499; ++i)
        ASSERT_TRUE(ring.push(std::make_unique<int>(i))) << i;
    auto refused = std::make_unique<int>(499);
    EXPECT_FALSE(ring.push(std::move(refused)));
    ASSERT_TRUE(refused); // a refused element stays with the caller
    std::unique_ptr<int> out;
    for (int round = 0; round < 5; ++round) { // around the ring a few times
        for (int i = 0; i < 499; ++i) {
            ASSERT_TRUE(ring.pop(out));
            EXPECT_EQ(*out, round * 499 + i);
            ASSERT_TRUE(ring.push(std::make_unique<int>((round + 1) * 499 + i)));
        }
    }
    for (int i = 0; i < 499; ++i)
        ASSERT_TRUE(ring.pop(out));
    EXPECT_FALSE(ring.pop(out));
    EXPECT_TRUE(ring.empty());
}

TEST(StreamRing, OneProducerOneConsumer) {
    Quenlo::LocklessQueue_SPSC<uint64_t> ring(16);
    constexpr uint64_t n = 200000;
    std::thread producer([&] {
        for (uint64_t i = 1; i <= n;) {
            uint64_t v = i;
            if (ring.push(std::move(v)))
                ++i;
            else
                std::this_thread::yield();
        }
    });
    uint64_t expected = 1, v = 0;
    while (expected <= n) {
        if (ring.pop(v)) {
            ASSERT_EQ(v, expected);
            ++expected;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_FALSE(ring.pop(v));
}

// Hand-overs one at a time, each awaited, so that the consumer has mostly gone to sleep when the
// next comes: a single lost wake-up leaves it asleep with an element in the ring.
TEST(StreamRing, AConsumerAsleepIsWokenByEachHandOver) {
    Quenlo::LocklessQueue_SPSC<uint32_t> ring(8);
    Quenlo::ConsumerWake wake;
    std::atomic<bool> stop{false};
    std::mutex m;
    std::condition_variable cv;
    uint32_t taken = 0;
    bool inOrder = true;
    std::thread consumer([&] {
        uint32_t v = 0;
        for (;;) {
            while (ring.pop(v)) {
                std::lock_guard<std::mutex> lock(m);
                inOrder &= v == taken + 1;
                taken = v;
                cv.notify_one();
            }
            if (stop) return;
            // Now and then as a consumer that fell behind, which naps before it sleeps.
            wake.wait([&] { return !ring.empty() || stop.load(); }, v % 64 == 0);
        }
    });
    constexpr uint32_t kHandOvers = 100000;
    uint32_t reached = 0;
    for (uint32_t i = 1; i <= kHandOvers; ++i) {
        uint32_t v = i;
        ASSERT_TRUE(ring.push(std::move(v)));
        wake.notify();
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, kWait, [&] { return taken == i; })) break;
        reached = i;
    }
    stop = true;
    wake.notify();
    consumer.join();
    EXPECT_EQ(reached, kHandOvers) << "the consumer slept through a hand-over";
    EXPECT_TRUE(inOrder);
}

// ---- against the simulated module ---------------------------------------------------------------

// What callbacks saw, in order.
struct Seen {
    struct Sample {
        uint8_t option;
        uint64_t timestamp;
        uint32_t value;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<Sample> samples;
    std::thread::id thread;
    std::atomic<int> afterUnsubscribe{0};
    std::atomic<bool> unsubscribed{false};

    size_t size() {
        std::lock_guard<std::mutex> lock(m);
        return samples.size();
    }
    std::vector<Sample> copy() {
        std::lock_guard<std::mutex> lock(m);
        return samples;
    }
    static uint8_t record(const aPacket* p, void* ref) {
        auto* s = static_cast<Seen*>(ref);
        if (s->unsubscribed) ++s->afterUnsubscribe;
        Sample x{p->data[1], 0, 0};
        Link::getStreamSample(p, &x.timestamp, &x.value, nullptr);
        std::lock_guard<std::mutex> lock(s->m);
        s->thread = std::this_thread::get_id();
        s->samples.push_back(x);
        s->cv.notify_all();
        return 0;
    }
};

// Subscribes `seen` to the voltage and lets the new worker run one callback: the worker's
// thread id once it sleeps again, empty when a step failed.
std::string subscribeAndLetTheWorkerSleep(Link& link, sim::SimulatedModule& sim, Seen& seen) {
    const auto before = taskIds();
    if (link.registerStreamCallback(2, kSystem, kVoltage, 0, true, Seen::record, &seen) != aErrNone)
        return {};
    const std::string worker = newTask(before);
    if (worker.empty() || sim.burstSamples(1) != 1 ||
        !waitUntil([&] { return seen.size() == 1; }) ||
        !waitUntil([&] { return taskView(worker).state == 'S'; }))
        return {};
    return worker;
}

class StreamSim : public ::testing::Test {
protected:
    void connect(uint32_t periodMs, std::vector<sim::Fault> faults = {}) {
        sim::Description d = description(0x40F5849A);
        d.streamPeriodMs = periodMs;
        d.faults = std::move(faults);
        dev = std::make_unique<Device>(Transport::Tcp, d);
        direct(module);
        baseThreads = threadCount();
        ASSERT_EQ(module.connectFromSpec(dev->spec), aErrNone);
        link = module.getLink();
        linkThreads = threadCount();
    }
    // Requests of the stream entity the module received, as (option, key bytes).
    std::vector<Bytes> streamRequests() { return receivedWith(*dev->sim, {93}); }
    size_t requestsFor(uint8_t option) {
        return receivedWith(*dev->sim, {kSystem, uint8_t(option | 0x40), 0x20}).size();
    }

    std::unique_ptr<Device> dev;
    Module module{2, 0};
    Link* link = nullptr;
    size_t baseThreads = 0, linkThreads = 0;
};

TEST_F(StreamSim, OneKeyAnswersGetsWithoutARoundTrip) {
    connect(10);
    uint32_t value = 0;
    uint8_t streaming = 9;
    EXPECT_EQ(link->getStreamValue(2, kSystem, kUptime, 0, 0, &value), aErrNotFound);
    EXPECT_EQ(link->isLinkStreaming(2, &streaming), aErrNone);
    EXPECT_EQ(streaming, 0);
    EntityClass system;
    system.init(&module, kSystem, 0);
    ASSERT_EQ(system.getUEI32(kUptime, &value), aErrNone); // not streamed: asks the module
    EXPECT_EQ(requestsFor(kUptime), 1u);

    ASSERT_EQ(link->enableStream(2, kSystem, kUptime, 0, true), aErrNone);
    EXPECT_EQ(streamRequests().back(), (Bytes{2, 7, 93, 0x81, 0x20, 2, kSystem, kUptime, 0}));
    EXPECT_EQ(link->isLinkStreaming(2, &streaming), aErrNone);
    EXPECT_EQ(streaming, 1);
    EXPECT_EQ(threadCount(), linkThreads + 1); // the callback worker

    ASSERT_TRUE(waitUntil(
        [&] { return link->getStreamValue(2, kSystem, kUptime, 0, 0, &value) == aErrNone; }));
    uint32_t again = 0;
    EXPECT_EQ(link->getStreamValue(2, kSystem, kUptime, 0, 0, &again), aErrStreamStale);
    EXPECT_EQ(again, value);
    // Gets of the streamed value are answered from the link, fresh or not.
    const size_t asked = requestsFor(kUptime);
    for (int i = 0; i < 3; ++i) {
        const aErr err = system.getUEI32(kUptime, &value);
        EXPECT_TRUE(err == aErrNone || err == aErrStreamStale) << err;
    }
    EXPECT_EQ(requestsFor(kUptime), asked);
    // Only that key was subscribed: other readings still go to the module.
    ASSERT_EQ(system.getUEI32(kVoltage, &value), aErrNone);
    EXPECT_EQ(requestsFor(kVoltage), 1u);

    Link::StreamStatusEntry entries[4];
    uint64_t count = 0;
    ASSERT_EQ(link->getStreamStatus(2, 255, 255, 255, 255, entries, 4, &count), aErrNone);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(entries[0].key, Link::createStreamKey(2, kSystem, kUptime, 0, 0));
    EXPECT_EQ(link->filterActiveStreamKeys(2, 255, 255, 255, 255, true),
              (std::vector<uint64_t>{Link::createStreamKey(2, kSystem, kUptime, 0, 0),
                                     Link::createStreamKey(2, kSystem, kUptime, 0, 255)}));

    // Unsubscribing the last pattern removes the values, the filter and the worker.
    ASSERT_EQ(link->enableStream(2, kSystem, kUptime, 0, false), aErrNone);
    EXPECT_EQ(streamRequests().back(), (Bytes{2, 7, 93, 0x82, 0x20, 2, kSystem, kUptime, 0}));
    EXPECT_EQ(link->getStreamValue(2, kSystem, kUptime, 0, 0, &value), aErrNotFound);
    EXPECT_TRUE(threadsSettleAt(linkThreads)) << threadCount();
    ASSERT_EQ(system.getUEI32(kUptime, &value), aErrNone);
    EXPECT_EQ(requestsFor(kUptime), asked + 1);
}

TEST_F(StreamSim, WildcardCallbacksInArrivalOrderOnTheWorker) {
    connect(10);
    Seen seen;
    ASSERT_EQ(link->registerStreamCallback(2, kSystem, 255, 0, true, Seen::record, &seen),
              aErrNone);
    ASSERT_TRUE(waitUntil([&] { return seen.size() >= 12; }));
    ASSERT_EQ(link->registerStreamCallback(2, kSystem, 255, 0, false, nullptr, nullptr), aErrNone);
    seen.unsubscribed = true;

    // The callbacks ran for the module's first samples, in wire order and none missing, on a
    // thread of the link's own. Samples still on their way when the unsubscription began may
    // have gone with their callback.
    std::vector<Seen::Sample> sent;
    for (const Bytes& f : dev->sim->sent()) {
        if (f.size() != 19 || f[2] != kSystem || f[4] != 0x40) continue;
        Seen::Sample s{f[3], 0, 0};
        for (int i = 6; i < 14; ++i)
            s.timestamp = s.timestamp << 8 | f[i];
        for (int i = 14; i < 18; ++i)
            s.value = s.value << 8 | f[i];
        sent.push_back(s);
    }
    const auto got = seen.copy();
    ASSERT_GE(got.size(), 12u);
    ASSERT_LE(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].option, sent[i].option) << i;
        EXPECT_EQ(got[i].timestamp, sent[i].timestamp) << i;
        EXPECT_EQ(got[i].value, sent[i].value) << i;
        if (i > 0) {
            EXPECT_GE(got[i].timestamp, got[i - 1].timestamp) << i;
        }
    }
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    // No callback ran after the unsubscription returned; the module has stopped streaming.
    uint8_t streaming = 1;
    EXPECT_EQ(link->isLinkStreaming(2, &streaming), aErrNone);
    EXPECT_EQ(streaming, 0);
    EXPECT_EQ(seen.afterUnsubscribe, 0);
    EXPECT_EQ(seen.size(), got.size());
}

TEST_F(StreamSim, StatusListsTheValuesOfAPattern) {
    connect(10);
    SystemClass sys(&module);
    ASSERT_EQ(sys.setStreamEnabled(true), aErrNone);
    EXPECT_EQ(streamRequests().back(), (Bytes{2, 7, 93, 0x81, 0x20, 2, kSystem, 255, 0}));
    Link::StreamStatusEntry entries[4];
    uint64_t count = 0;
    ASSERT_TRUE(waitUntil(
        [&] { return sys.getStreamStatus(entries, 4, &count) == aErrNone && count == 4; }));
    const uint8_t options[] = {12, 21, 22, 27};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(entries[i].key, Link::createStreamKey(2, kSystem, options[i], 0, 0)) << i;
    // Values read through the entity come from the table.
    uint32_t uptime = 0;
    const size_t asked = requestsFor(kUptime);
    ASSERT_TRUE(waitUntil([&] { return sys.getUptime(&uptime) == aErrNone; }));
    EXPECT_EQ(requestsFor(kUptime), asked);
    // Too small an array: the first two, then aErrSize; freshness is left alone.
    Link::StreamStatusEntry two[2];
    EXPECT_EQ(link->getStreamStatus(2, kSystem, 255, 0, 255, two, 2, &count), aErrSize);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(two[1].key, entries[1].key);
    EXPECT_EQ(link->getStreamStatus(2, kSystem, 255, 0, 255, two, 0, &count), aErrParam);
    EXPECT_EQ(link->getStreamStatus(2, kSystem, 255, 0, 255, nullptr, 2, &count), aErrParam);
    EXPECT_EQ(link->getStreamStatus(2, kSystem, 255, 0, 255, two, 2, nullptr), aErrParam);
    // A narrower pattern.
    ASSERT_EQ(link->getStreamStatus(2, kSystem, 21, 255, 255, entries, 4, &count), aErrNone);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(sys.setStreamEnabled(false), aErrNone);
    EXPECT_EQ(sys.getStreamStatus(entries, 4, &count), aErrNone);
    EXPECT_EQ(count, 0u);
    module.disconnect();
    EXPECT_EQ(sys.getStreamStatus(entries, 4, &count), aErrConnection);
}

TEST_F(StreamSim, ABurstBeyondTheRingDropsCallbacksAndTheReaderGoesOn) {
    connect(60000); // no periodic samples: only the bursts
    struct Blocked {
        std::promise<void> entered, release;
        std::shared_future<void> go{release.get_future().share()};
        std::atomic<bool> first{true};
        Seen seen;
    } b;
    auto cb = [&b](const aPacket* p, void*) -> uint8_t {
        if (b.first.exchange(false)) {
            b.entered.set_value();
            b.go.wait();
        }
        return Seen::record(p, &b.seen);
    };
    ASSERT_EQ(link->registerStreamCallback(2, kSystem, kVoltage, 0, true, cb, nullptr), aErrNone);
    ASSERT_EQ(dev->sim->burstSamples(1), 1u);
    ASSERT_EQ(b.entered.get_future().wait_for(kWait), std::future_status::ready);

    // The worker is stuck in a callback. 800 more samples: 499 wait, the rest are dropped, and
    // the reader goes on delivering: a request behind them is answered.
    ASSERT_EQ(dev->sim->burstSamples(800), 800u);
    SystemClass sys(&module);
    uint32_t serial = 0;
    ASSERT_EQ(sys.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x40F5849Au);
    EXPECT_EQ(link->getDroppedStreamCallbacks(), 800u - 499u);
    // The value follows every sample, dropped callbacks or not.
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(2, kSystem, kVoltage, 0, 0, &value), aErrNone);
    EXPECT_EQ(value, 799u);
    EXPECT_TRUE(dev->sim->linkUp());

    b.release.set_value();
    ASSERT_TRUE(waitUntil([&] { return b.seen.size() == 500; }));
    const auto got = b.seen.copy();
    EXPECT_EQ(got[0].value, 0u); // the first burst
    for (uint32_t i = 1; i < 500; ++i)
        ASSERT_EQ(got[i].value, i - 1) << i; // the first 499 of the second, in order
    EXPECT_EQ(link->getDroppedStreamCallbacks(), 301u);
}

// The worker of an idle subscription sleeps until the reader queues a callback: it wakes neither
// on a clock nor for the link's other traffic. A worker that polled instead slept through the
// start of a burst and let the ring fill although the callback kept up; here its wait would
// have a time-out, and it would wake dozens of times while the requests go round.
TEST_F(StreamSim, AnIdleWorkerSleepsUntilTheReaderWakesIt) {
    connect(60000); // no periodic samples: only the bursts
    Seen seen;
    const std::string worker = subscribeAndLetTheWorkerSleep(*link, *dev->sim, seen);
    ASSERT_FALSE(worker.empty());
    // Its short naps after a busy turn are over once it has stopped for good.
    EXPECT_TRUE(waitUntil([&] { return sleepsWithoutAClock(worker); }))
        << "the idle worker waits with a time-out";

    const long switches = taskView(worker).switches;
    ASSERT_GE(switches, 0);
    SystemClass sys(&module);
    const auto start = std::chrono::steady_clock::now();
    for (int trips = 0; trips < 20 || std::chrono::steady_clock::now() - start < kIdleSpell;
         ++trips) {
        uint32_t serial = 0;
        ASSERT_EQ(sys.getSerialNumber(&serial), aErrNone);
    }
    EXPECT_LE(taskView(worker).switches - switches, 1);

    // A burst larger than the ring: every sample is called back or counted as dropped, those
    // called back come in the order sent, and the first ring's worth is never dropped. (How
    // many are dropped, and whether the worker takes any before the ring is full, depends on
    // the processors the machine gives the worker and on how much of the burst one read
    // finds; bench_streams measures it.)
    const uint64_t dropped = link->getDroppedStreamCallbacks();
    constexpr uint32_t kBurst = 5000, kHeld = Link::kStreamQueueSlots - 1;
    ASSERT_EQ(dev->sim->burstSamples(kBurst), kBurst);
    ASSERT_TRUE(waitUntil(
        [&] { return seen.size() - 1 + (link->getDroppedStreamCallbacks() - dropped) == kBurst; }));
    const auto got = seen.copy();
    ASSERT_GE(got.size(), 1 + kHeld);
    for (uint32_t i = 0; i < kHeld; ++i)
        ASSERT_EQ(got[1 + i].value, i);
    for (size_t i = 1 + kHeld; i < got.size(); ++i)
        ASSERT_GT(got[i].value, got[i - 1].value) << i;
    RecordProperty("dropped", std::to_string(link->getDroppedStreamCallbacks() - dropped));
    // And once the burst is over it sleeps as before.
    EXPECT_TRUE(waitUntil([&] { return sleepsWithoutAClock(worker); }));
}

// A worker asleep for want of samples ends at once when its subscription, its link's
// connection or the link itself is taken away by another thread.
TEST(StreamWorker, AsleepItEndsWhenItsSubscriptionOrLinkGoes) {
    enum class End { Unsubscribe, Disconnect, Destroy };
    for (End end : {End::Unsubscribe, End::Disconnect, End::Destroy}) {
        SCOPED_TRACE(int(end));
        sim::Description d = description(0x40F5849A);
        d.streamPeriodMs = 60000;
        Device dev(Transport::Tcp, d);
        auto module = std::make_unique<Module>(2, 0);
        direct(*module);
        ASSERT_EQ(module->connectFromSpec(dev.spec), aErrNone);
        Link* link = module->getLink();
        Seen seen;
        const std::string worker = subscribeAndLetTheWorkerSleep(*link, *dev.sim, seen);
        ASSERT_FALSE(worker.empty());

        auto done = std::async(std::launch::async, [&]() -> aErr {
            switch (end) {
            case End::Unsubscribe:
                return link->registerStreamCallback(2, kSystem, kVoltage, 0, false, nullptr,
                                                    nullptr);
            case End::Disconnect:
                return module->disconnect();
            case End::Destroy:
                module.reset();
                return aErrNone;
            }
            return aErrUnknown;
        });
        ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
        EXPECT_EQ(done.get(), aErrNone);
        EXPECT_TRUE(waitUntil([&] { return taskIds().count(worker) == 0; }));
        EXPECT_EQ(seen.size(), 1u);
    }
}

TEST_F(StreamSim, UnsubscribingFromInsideACallback) {
    connect(10);
    struct State {
        Link* link = nullptr;
        std::atomic<int> calls{0};
        std::promise<aErr> result;
    } st;
    st.link = link;
    auto once = [](const aPacket*, void* ref) -> uint8_t {
        auto* s = static_cast<State*>(ref);
        if (s->calls++ == 0)
            s->result.set_value(
                s->link->registerStreamCallback(2, kSystem, kUptime, 0, false, nullptr, nullptr));
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(2, kSystem, kUptime, 0, true, once, &st), aErrNone);
    auto result = st.result.get_future();
    ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(result.get(), aErrNone);
    // The worker ended by itself once its callback (and those queued behind it) returned;
    // nothing is left, and nothing calls back any more.
    EXPECT_TRUE(threadsSettleAt(linkThreads)) << threadCount();
    EXPECT_TRUE(link->filterActiveStreamKeys(255, 255, 255, 255, 255, true).empty());
    const int calls = st.calls;
    uint8_t streaming = 1;
    EXPECT_EQ(link->isLinkStreaming(2, &streaming), aErrNone);
    EXPECT_EQ(streaming, 0);
    EXPECT_EQ(st.calls, calls);

    // Unsubscribing and subscribing again from a callback keeps one worker going.
    struct Again {
        Link* link = nullptr;
        std::atomic<int> calls{0};
        std::atomic<int> failures{0};
        std::atomic<bool> flipped{false};
    } ag;
    ag.link = link;
    auto flip = [](const aPacket*, void* ref) -> uint8_t {
        auto* a = static_cast<Again*>(ref);
        ++a->calls;
        if (a->flipped.exchange(true)) return 0; // calls queued behind the first
        Link* l = a->link;
        if (l->registerStreamCallback(2, kSystem, kUptime, 0, false, nullptr, nullptr) != aErrNone)
            ++a->failures;
        streamCallback self = [](const aPacket* p, void* r) -> uint8_t {
            auto* a2 = static_cast<Again*>(r);
            ++a2->calls;
            (void)p;
            return 0;
        };
        if (l->registerStreamCallback(2, kSystem, kUptime, 0, true, self, ref) != aErrNone)
            ++a->failures;
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(2, kSystem, kUptime, 0, true, flip, &ag), aErrNone);
    ASSERT_TRUE(waitUntil([&] { return ag.calls >= 4; }));
    EXPECT_EQ(ag.failures, 0);
    EXPECT_EQ(threadCount(), linkThreads + 1);
    ASSERT_EQ(link->enableStream(2, kSystem, kUptime, 0, false), aErrNone);
    EXPECT_TRUE(threadsSettleAt(linkThreads)) << threadCount();
}

// The link goes away under its own worker: the worker ends after the callback, and the link
// connects and streams again with a new one.
TEST_F(StreamSim, DisconnectingFromInsideACallback) {
    connect(10);
    struct State {
        Module* module = nullptr;
        std::atomic<int> calls{0};
        std::promise<aErr> result;
    } st;
    st.module = &module;
    auto leave = [](const aPacket*, void* ref) -> uint8_t {
        auto* s = static_cast<State*>(ref);
        if (s->calls++ == 0) s->result.set_value(s->module->disconnect());
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(2, kSystem, kUptime, 0, true, leave, &st), aErrNone);
    auto result = st.result.get_future();
    ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(result.get(), aErrNone);
    EXPECT_TRUE(threadsSettleAt(baseThreads)) << threadCount();
    EXPECT_TRUE(link->filterActiveStreamKeys(255, 255, 255, 255, 255, true).empty());

    ASSERT_EQ(module.connectFromSpec(dev->spec), aErrNone);
    Seen seen;
    ASSERT_EQ(link->registerStreamCallback(2, kSystem, kUptime, 0, true, Seen::record, &seen),
              aErrNone);
    EXPECT_TRUE(waitUntil([&] { return seen.size() >= 2; }));
    EXPECT_EQ(st.calls, 1);
    ASSERT_EQ(link->enableStream(2, kSystem, kUptime, 0, false), aErrNone);
}

TEST_F(StreamSim, DestroyingTheLinkFromInsideItsOwnCallback) {
    connect(10);
    // A link to a second module beside the first module's, destroyed by its first callback.
    sim::Description d = description(0x40F5849B);
    d.streamPeriodMs = 10;
    Device other(Transport::Tcp, d);
    struct State {
        Link* link = nullptr;
        // Samples may come before the registration returns: the link is the caller's until then.
        std::atomic<bool> armed{false};
        std::atomic<int> calls{0};
        std::promise<void> destroyed;
    } st;
    const size_t withoutLink = threadCount();
    st.link = new Link(other.spec, "own");
    LanwireConfig config;
    config.enabled = false;
    ASSERT_EQ(st.link->setConfig(config), aErrNone);
    ASSERT_EQ(st.link->connect(), aErrNone);
    const uint32_t id = st.link->getLinkId();
    const size_t withLink = threadCount();
    auto end = [](const aPacket*, void* ref) -> uint8_t {
        auto* s = static_cast<State*>(ref);
        if (!s->armed.load()) return 0;
        if (s->calls++ == 0) {
            delete s->link;
            s->destroyed.set_value();
        }
        return 0;
    };
    ASSERT_EQ(st.link->registerStreamCallback(2, kSystem, kUptime, 0, true, end, &st), aErrNone);
    ASSERT_GT(threadCount(), withLink) << "no worker";
    st.armed = true;
    auto destroyed = st.destroyed.get_future();
    ASSERT_EQ(destroyed.wait_for(kWait), std::future_status::ready);
    // The link, its worker and its engine's threads are gone; nothing ran after the destroy.
    EXPECT_TRUE(waitUntil([&] { return aLink_GetStatus(id) == kLinkStatusInvalidStream; }));
    EXPECT_TRUE(threadsSettleAt(withoutLink)) << threadCount();
    EXPECT_EQ(st.calls, 1);
    // The module's own link goes on.
    Seen seen;
    ASSERT_EQ(link->registerStreamCallback(2, kSystem, kUptime, 0, true, Seen::record, &seen),
              aErrNone);
    EXPECT_TRUE(waitUntil([&] { return seen.size() >= 2; }));
    ASSERT_EQ(link->enableStream(2, kSystem, kUptime, 0, false), aErrNone);
}

// A reset makes the link's transport again, and the engine comes back without the stream
// filter: the subscriptions must keep taking their samples.
TEST_F(StreamSim, AResetLinkKeepsItsSubscriptions) {
    connect(10);
    Seen seen;
    ASSERT_EQ(link->registerStreamCallback(2, kSystem, kUptime, 0, true, Seen::record, &seen),
              aErrNone);
    ASSERT_TRUE(waitUntil([&] { return seen.size() >= 2; }));
    ASSERT_EQ(link->reset(), aErrNone);
    uint32_t value = 0;
    link->getStreamValue(2, kSystem, kUptime, 0, 0, &value); // read: no longer fresh
    const size_t before = seen.size();
    EXPECT_TRUE(waitUntil([&] { return seen.size() >= before + 3; }));
    EXPECT_TRUE(waitUntil(
        [&] { return link->getStreamValue(2, kSystem, kUptime, 0, 0, &value) == aErrNone; }));
    // No sample went to the inbound queue, where replies are awaited.
    EXPECT_EQ(aLink_DrainPackets(
                  link->getLinkId(),
                  [](const aPacket* p, void*) -> uint8_t { return Link::isStreamPacket(p); },
                  nullptr),
              0u);
    ASSERT_EQ(link->enableStream(2, kSystem, kUptime, 0, false), aErrNone);
    EXPECT_TRUE(threadsSettleAt(linkThreads)) << threadCount();
}

TEST_F(StreamSim, ASubscriptionTheModuleDoesNotAcknowledgeLeavesNothing) {
    connect(10, {sim::Fault{sim::FaultKind::DropReply, 93, 0xC1, 1, 0}});
    Seen seen;
    EXPECT_EQ(link->registerStreamCallback(2, kSystem, kUptime, 0, true, Seen::record, &seen),
              aErrTimeout);
    EXPECT_TRUE(link->filterActiveStreamKeys(255, 255, 255, 255, 255, true).empty());
    // Neither the filter nor the worker stayed: the samples the module sends (it did hear the
    // request) reach the queue, and call nothing back.
    EXPECT_TRUE(threadsSettleAt(linkThreads)) << threadCount();
    const size_t calls = seen.size();
    aPacket* sample = aLink_AwaitFirst(link->getLinkId(), sIsStream, nullptr, 5000);
    ASSERT_NE(sample, nullptr);
    aPacket_Destroy(&sample);
    EXPECT_EQ(seen.size(), calls);

    // The module's own refusal: an entity class it does not have.
    EXPECT_EQ(link->enableStream(2, 50, 1, 0, true), aErrInvalidEntity);
    EXPECT_TRUE(link->filterActiveStreamKeys(255, 255, 255, 255, 255, true).empty());
    // Arguments and the connection are checked before anything is left behind.
    EXPECT_EQ(link->enableStream(3, kSystem, 1, 0, true), aErrParam);
    EXPECT_EQ(link->enableStream(255, kSystem, 1, 0, true), aErrParam);
    module.disconnect();
    EXPECT_EQ(link->enableStream(2, kSystem, 1, 0, true), aErrConnection);
    EXPECT_TRUE(link->filterActiveStreamKeys(255, 255, 255, 255, 255, true).empty());
    EXPECT_TRUE(threadsSettleAt(baseThreads)) << threadCount();
    uint8_t streaming = 0;
    EXPECT_EQ(link->isLinkStreaming(2, &streaming), aErrConnection);
    EXPECT_EQ(link->isLinkStreaming(2, nullptr), aErrParam);
}

TEST_F(StreamSim, AnUnsubscriptionTheModuleDoesNotAcknowledgeKeepsTheFilter) {
    // The unsubscription never reaches the module, which goes on streaming.
    connect(60000, {sim::Fault{sim::FaultKind::LostRequest, 93, 0x82, 1, 0}});
    Seen seen;
    ASSERT_EQ(link->registerStreamCallback(2, kSystem, kVoltage, 0, true, Seen::record, &seen),
              aErrNone);
    EXPECT_EQ(link->registerStreamCallback(2, kSystem, kVoltage, 0, false, nullptr, nullptr),
              aErrTimeout);
    seen.unsubscribed = true;
    EXPECT_TRUE(link->filterActiveStreamKeys(255, 255, 255, 255, 255, true).empty());
    EXPECT_TRUE(threadsSettleAt(linkThreads)) << threadCount(); // no callback is left to run

    // The module still streams. More samples than the inbound queue holds: none of them
    // reaches it, and a reply queued among them survives.
    SystemClass sys(&module);
    ASSERT_EQ(dev->sim->burstSamples(600), 600u);
    uint8_t model = 0;
    ASSERT_EQ(sys.getModel(&model), aErrNone);
    ASSERT_EQ(dev->sim->burstSamples(600), 600u);
    uint32_t serial = 0;
    ASSERT_EQ(sys.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x40F5849Au);
    EXPECT_EQ(aLink_GetFirst(link->getLinkId(), sIsStream, nullptr), nullptr);
    EXPECT_EQ(seen.afterUnsubscribe, 0);

    // Asked again, the module stops and the filter goes.
    ASSERT_EQ(link->registerStreamCallback(2, kSystem, kVoltage, 0, false, nullptr, nullptr),
              aErrNone);
    uint8_t streaming = 1;
    EXPECT_EQ(link->isLinkStreaming(2, &streaming), aErrNone);
    EXPECT_EQ(streaming, 0);
}

TEST_F(StreamSim, DisconnectAndDestroyWithCallbacksQueued) {
    connect(60000);
    std::atomic<int> calls{0};
    auto slow = [&calls](const aPacket*, void*) -> uint8_t {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ++calls;
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(2, kSystem, kVoltage, 0, true, slow, nullptr), aErrNone);
    ASSERT_EQ(dev->sim->burstSamples(300), 300u);
    ASSERT_TRUE(waitUntil([&] { return calls > 0; }));
    // The callbacks already queued run before the worker stops.
    EXPECT_EQ(module.disconnect(), aErrNone);
    const int atDisconnect = calls;
    EXPECT_TRUE(threadsSettleAt(baseThreads)) << threadCount();
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(2, kSystem, kVoltage, 0, 0, &value), aErrNotFound);
    EXPECT_EQ(calls, atDisconnect);

    // A link destroyed with callbacks still queued stops its worker first.
    {
        Module other{2, 0};
        direct(other);
        ASSERT_EQ(other.connectFromSpec(dev->spec), aErrNone);
        std::atomic<int> n{0};
        auto count = [&n](const aPacket*, void*) -> uint8_t {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            ++n;
            return 0;
        };
        ASSERT_EQ(
            other.getLink()->registerStreamCallback(2, kSystem, kVoltage, 0, true, count, nullptr),
            aErrNone);
        ASSERT_EQ(dev->sim->burstSamples(300), 300u);
        ASSERT_TRUE(waitUntil([&] { return n > 0; }));
    }
    EXPECT_TRUE(threadsSettleAt(baseThreads)) << threadCount();
}

// Subscriptions changed by the application while callbacks change others and read values: no
// lock is ever taken in two orders (ThreadSanitizer watches), nothing deadlocks.
TEST_F(StreamSim, SubscribingFromTwoThreadsAtOnce) {
    connect(2);
    struct Shared {
        Link* link = nullptr;
        std::atomic<int> calls{0};
        std::atomic<int> failures{0};
    } sh;
    sh.link = link;
    auto busy = [](const aPacket*, void* ref) -> uint8_t {
        auto* s = static_cast<Shared*>(ref);
        uint32_t v = 0;
        s->link->getStreamValue(2, kSystem, kUptime, 0, 0, &v);
        // Toggle a second pattern from the worker.
        const bool on = (++s->calls % 2) == 1;
        const aErr err = s->link->enableStream(2, kSystem, 21, 0, on);
        if (err != aErrNone) ++s->failures;
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(2, kSystem, kVoltage, 0, true, busy, &sh), aErrNone);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(link->enableStream(2, kSystem, kUptime, 0, true), aErrNone) << i;
        Link::StreamStatusEntry e[8];
        uint64_t n = 0;
        link->getStreamStatus(2, 255, 255, 255, 255, e, 8, &n);
        ASSERT_EQ(link->enableStream(2, kSystem, kUptime, 0, false), aErrNone) << i;
    }
    ASSERT_TRUE(waitUntil([&] { return sh.calls >= 20; }));
    ASSERT_EQ(link->registerStreamCallback(2, kSystem, kVoltage, 0, false, nullptr, nullptr),
              aErrNone);
    EXPECT_EQ(sh.failures, 0);
    // The pattern the callback toggled may be left on; removing it ends the worker.
    ASSERT_EQ(link->enableStream(2, kSystem, 21, 0, false), aErrNone);
    EXPECT_TRUE(threadsSettleAt(linkThreads)) << threadCount();
}

// ---- sample types the simulated module never sends ----------------------------------------------

class StreamScripted : public ::testing::Test {
protected:
    void SetUp() override {
        // Every stream entity request is acknowledged.
        dev.respond([](const Frame& f) -> std::vector<Frame> {
            if (f.size() >= 5 && f[2] == 93 && (f[3] & 0xC0) == 0x80)
                return {{2, 3, 93, uint8_t(f[3] | 0x40), 0}};
            return {};
        });
        direct(module);
        ASSERT_EQ(module.connectFromSpec(tcpSpec(0x22220001, dev.port())), aErrNone);
        link = module.getLink();
    }
    ScriptedModule dev{2};
    Module module{2, 0};
    Link* link = nullptr;
};

TEST_F(StreamScripted, EveryTypeSubindexKeysAndSamplesThatDoNotDecode) {
    std::atomic<int> calls{0};
    auto count = [&calls](const aPacket*, void*) -> uint8_t {
        ++calls;
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(2, 18, 255, 1, true, count, nullptr), aErrNone);
    const std::vector<aPacket> samples = {
        samplePacket(2, 18, 5, 1, fields(1, {}, {0x7F})),
        samplePacket(2, 18, 6, 1, fields(2, {}, {0x01, 0x2C})),
        samplePacket(2, 18, 7, 1, fields(6, 3, {0xAB, 0xCD})),
        samplePacket(2, 18, 7, 1, fields(7, 4, {0, 0, 1, 0})),
        samplePacket(2, 18, 5, 1, fields(1, {}, {1, 2})),             // one byte too long
        samplePacket(2, 18, 6, 1, fields(2, {}, {0x01, 0x2C}, 0x81)), // part of a byte run
        samplePacket(2, 18, 7, 1, fields(7, 255, {0, 0, 0, 9})),      // subindex 255
        samplePacket(2, 18, 7, 2, fields(3, {}, {0, 0, 0, 1})),       // another index
        samplePacket(2, 19, 7, 1, fields(3, {}, {0, 0, 0, 1})),       // another entity
    };
    std::vector<Frame> frames;
    for (const aPacket& p : samples)
        frames.push_back(wire(p));
    dev.send(frames);
    // Each matching sample runs the callback once, decoded or not; none reaches the queue.
    ASSERT_TRUE(waitUntil([&] { return calls == 7; }));
    struct Expect {
        uint8_t option, subindex;
        aErr err;
        uint32_t value;
    } expects[] = {{5, 0, aErrNone, 0x7F}, {6, 0, aErrNone, 300},   {7, 3, aErrNone, 0xABCD},
                   {7, 4, aErrNone, 256},  {7, 0, aErrNotFound, 0}, {7, 255, aErrNotFound, 0}};
    for (const Expect& e : expects) {
        uint32_t v = 0;
        EXPECT_EQ(link->getStreamValue(2, 18, e.option, 1, e.subindex, &v), e.err)
            << int(e.option) << "/" << int(e.subindex);
        if (e.err == aErrNone) {
            EXPECT_EQ(v, e.value) << int(e.option);
        }
    }
    uint32_t v = 0;
    EXPECT_EQ(link->getStreamValue(2, 18, 7, 2, 0, &v), aErrNotFound);
    EXPECT_EQ(aLink_GetFirst(link->getLinkId(), sIsStream, nullptr), nullptr);
    // Four values: the registration is not one of them.
    Link::StreamStatusEntry entries[8];
    uint64_t n = 0;
    ASSERT_EQ(link->getStreamStatus(2, 18, 255, 1, 255, entries, 8, &n), aErrNone);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(calls, 7);

    // Once the last subscription is gone, stream packets reach the inbound queue again.
    ASSERT_EQ(link->registerStreamCallback(2, 18, 255, 1, false, nullptr, nullptr), aErrNone);
    dev.send({wire(samples[0])});
    aPacket* p = aLink_AwaitFirst(link->getLinkId(), sIsStream, nullptr, 5000);
    ASSERT_NE(p, nullptr);
    aPacket_Destroy(&p);
    EXPECT_EQ(calls, 7);
}

TEST_F(StreamScripted, APatternHoldsBoundedValuesWhateverTheModuleStreams) {
    std::atomic<int> calls{0};
    auto count = [&calls](const aPacket*, void*) -> uint8_t {
        ++calls;
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(2, 18, 255, 255, true, count, nullptr), aErrNone);
    ASSERT_EQ(link->registerStreamCallback(2, 19, 255, 255, true, count, nullptr), aErrNone);
    // Ever new keys under each pattern: options and subindexes that never repeat.
    constexpr int kKeys = 2 * Link::kStreamValuesPerSubscription;
    for (uint8_t command : {18, 19}) {
        for (int sent = 0; sent < kKeys;) {
            std::vector<Frame> frames;
            for (int i = 0; i < 100; ++i, ++sent)
                frames.push_back(wire(samplePacket(2, command, uint8_t(sent / 200), 1,
                                                   fields(7, uint8_t(sent % 200), {0, 0, 0, 1}))));
            const int before = calls;
            dev.send(frames);
            // In steps the worker keeps up with: every callback runs.
            ASSERT_TRUE(waitUntil([&] { return calls == before + 100; })) << calls;
        }
    }
    EXPECT_EQ(link->getDroppedStreamCallbacks(), 0u);
    std::vector<Link::StreamStatusEntry> entries(2 * kKeys);
    for (uint8_t command : {18, 19}) {
        uint64_t n = 0;
        ASSERT_EQ(
            link->getStreamStatus(2, command, 255, 255, 255, entries.data(), entries.size(), &n),
            aErrNone);
        EXPECT_EQ(n, Link::kStreamValuesPerSubscription) << int(command);
    }
    // Values held are answered; one the table had no room for is not.
    uint32_t v = 0;
    EXPECT_EQ(link->getStreamValue(2, 18, 0, 1, 0, &v), aErrNone);
    EXPECT_EQ(link->getStreamValue(2, 18, (kKeys - 1) / 200, 1, (kKeys - 1) % 200, &v),
              aErrNotFound);
    // An unsubscription frees its pattern's room: new keys are held again.
    ASSERT_EQ(link->registerStreamCallback(2, 18, 255, 255, false, nullptr, nullptr), aErrNone);
    ASSERT_EQ(link->registerStreamCallback(2, 18, 255, 255, true, count, nullptr), aErrNone);
    const int before = calls;
    dev.send({wire(samplePacket(2, 18, 63, 1, fields(7, 7, {0, 0, 0, 5})))});
    ASSERT_TRUE(waitUntil([&] { return calls == before + 1; }));
    EXPECT_EQ(link->getStreamValue(2, 18, 63, 1, 7, &v), aErrNone);
    EXPECT_EQ(v, 5u);
}

TEST_F(StreamScripted, AReplacedCallbackIsNotCalledOnceReplaced) {
    std::atomic<int> first{0}, second{0};
    std::atomic<bool> replaced{false};
    std::atomic<int> late{0};
    auto one = [&](const aPacket*, void*) -> uint8_t {
        if (replaced) ++late;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        ++first;
        return 0;
    };
    auto two = [&](const aPacket*, void*) -> uint8_t {
        ++second;
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(2, 18, 5, 1, true, one, nullptr), aErrNone);
    std::vector<Frame> burst(300, wire(samplePacket(2, 18, 5, 1, fields(1, {}, {1}))));
    dev.send(burst);
    ASSERT_TRUE(waitUntil([&] { return first > 0; }));
    ASSERT_EQ(link->registerStreamCallback(2, 18, 5, 1, true, two, nullptr), aErrNone);
    replaced = true;
    dev.send(burst);
    ASSERT_TRUE(
        waitUntil([&] { return first + second + int(link->getDroppedStreamCallbacks()) == 600; }));
    EXPECT_EQ(late, 0);
    EXPECT_GT(second, 0);
}

} // namespace
