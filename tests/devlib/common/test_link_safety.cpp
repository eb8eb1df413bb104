// Calls that block on a link while another thread destroys or resets it, waits whose time-out
// is "forever", and a damaged COBS frame that must cost nothing but itself.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "aDebug.h"
#include "cobs_testing.h"
#include "link_test_peer.h"
#include "sim/module/SimulatedModule.h"

using namespace linktest;

namespace {

struct PacketDeleter {
    void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

// The far end of a link as an in-process stream: the test queues the bytes the link reads
// and sees every block it writes. The state outlives the stream, which the link owns.
struct Far {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<uint8_t> toHost;
    std::vector<Bytes> written;
    std::set<std::thread::id> readers; // every thread that has read from this end
    bool hold = false;                 // reads wait inside the stream until this is cleared
    std::thread::id held;              // the thread a read holds
    // Reads wait for input until bytes come or the stream is interrupted, as a USB read waits
    // for its transfer; the far end then answers every sync request as module 2.
    bool waitsLong = false;
    bool interrupted = false; // the waiting read, or the next, ends at once
    unsigned waiting = 0;     // reads waiting for input now

    bool readBy(std::thread::id thread) {
        std::lock_guard<std::mutex> lock(mu);
        return readers.count(thread) > 0;
    }
    bool toHostEmpty() {
        std::lock_guard<std::mutex> lock(mu);
        return toHost.empty();
    }
    // Until one of the threads reads from this end itself.
    bool waitReadBy(std::initializer_list<std::thread::id> threads) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, kWait, [&] {
            return std::any_of(threads.begin(), threads.end(),
                               [&](std::thread::id t) { return readers.count(t) > 0; });
        });
    }

    void push(const Bytes& bytes) {
        std::lock_guard<std::mutex> lock(mu);
        toHost.insert(toHost.end(), bytes.begin(), bytes.end());
        cv.notify_all();
    }
    bool waitWritten(const Bytes& block, size_t atLeast) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, kWait, [&] {
            return static_cast<size_t>(std::count(written.begin(), written.end(), block)) >=
                   atLeast;
        });
    }

    static aErr get(uint8_t* byte, void* ref) {
        Far& far = **static_cast<std::shared_ptr<Far>*>(ref);
        std::unique_lock<std::mutex> lock(far.mu);
        if (far.readers.insert(std::this_thread::get_id()).second) far.cv.notify_all();
        if (far.hold) {
            far.held = std::this_thread::get_id();
            far.cv.notify_all();
            far.cv.wait(lock, [&] { return !far.hold; });
            far.held = {};
        }
        if (far.waitsLong) {
            ++far.waiting;
            far.cv.notify_all();
            far.cv.wait(lock, [&] { return !far.toHost.empty() || far.interrupted; });
            --far.waiting;
            far.interrupted = false;
            if (far.toHost.empty()) return aErrNotReady;
        } else if (!far.cv.wait_for(lock, 2ms, [&] { return !far.toHost.empty(); })) {
            return aErrNotReady;
        }
        *byte = far.toHost.front();
        far.toHost.pop_front();
        return aErrNone;
    }
    static aErr write(const uint8_t* data, size_t length, void* ref) {
        Far& far = **static_cast<std::shared_ptr<Far>*>(ref);
        std::lock_guard<std::mutex> lock(far.mu);
        far.written.emplace_back(data, data + length);
        if (far.waitsLong && far.written.back() == kSyncRequest)
            far.toHost.insert(far.toHost.end(), {0x02, 0x00});
        far.cv.notify_all();
        return aErrNone;
    }
    static void interrupt(void* ref) {
        Far& far = **static_cast<std::shared_ptr<Far>*>(ref);
        std::lock_guard<std::mutex> lock(far.mu);
        far.interrupted = true;
        far.cv.notify_all();
    }
    bool waitReading() {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, kWait, [&] { return waiting > 0; });
    }
    static aErr put(const uint8_t* byte, void* ref) { return write(byte, 1, ref); }
    static aErr del(void* ref) {
        delete static_cast<std::shared_ptr<Far>*>(ref);
        return aErrNone;
    }
};

// A started link over a new far end.
uint32_t linkTo(const std::shared_ptr<Far>& far) {
    return aLink_Create(
        aStream_Create(Far::get, Far::put, Far::write, Far::del, new std::shared_ptr<Far>(far)));
}

// The same over a far end whose reads wait for input until interrupted.
uint32_t linkToWaiting(const std::shared_ptr<Far>& far) {
    far->waitsLong = true;
    aStream* stream =
        aStream_Create(Far::get, Far::put, Far::write, Far::del, new std::shared_ptr<Far>(far));
    aStream_SetReadWait(stream, 1000);
    aStream_SetInterrupt(stream, Far::interrupt);
    return aLink_Create(stream);
}

// Rejects everything and counts what it was offered: once it has seen a packet, its caller
// is inside the wait.
uint8_t rejectAndCount(const aPacket*, void* ref) {
    ++*static_cast<std::atomic<int>*>(ref);
    return 0;
}

// Destroys the link when the test leaves, before the waits it started are joined.
struct LastUse {
    uint32_t& id;
    ~LastUse() {
        if (id != 0) aLink_Destroy(&id);
    }
};

} // namespace

// The last destroy wakes every waiter and frees the link; the waiters must not touch it after.
TEST(LinkLifetime, WaitersReturnNullWhenAnotherThreadDestroysTheLastUse) {
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        auto far = std::make_shared<Far>();
        uint32_t id = linkTo(far);
        ASSERT_NE(id, 0u);
        std::atomic<int> offered{0};
        auto wait = [&] {
            return std::async(std::launch::async, [id, &offered] {
                return PacketPtr{aLink_AwaitFirst(id, rejectAndCount, &offered, 60000)} == nullptr;
            });
        };
        auto first = wait(), second = wait();
        LastUse last{id};
        far->push({0x02, 0x00});
        ASSERT_TRUE(eventually([&] { return offered.load() >= 2; }));
        ASSERT_EQ(aLink_Destroy(&id), aErrNone);
        ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
        EXPECT_TRUE(first.get());
        EXPECT_TRUE(second.get());
        EXPECT_EQ(aLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusInvalidStream));
    }
}

// A resynchronisation waits for the module for up to two seconds; a destroy meanwhile ends it.
TEST(LinkLifetime, SyncReturnsWhenAnotherThreadDestroysTheLastUse) {
    auto far = std::make_shared<Far>();
    uint32_t id = linkTo(far);
    ASSERT_NE(id, 0u);
    auto sync = std::async(std::launch::async, [id] { return aLink_Sync(id); });
    LastUse last{id};
    ASSERT_TRUE(far->waitWritten(kSyncRequest, 6)) << "the module is asked and never answers";
    ASSERT_EQ(aLink_Destroy(&id), aErrNone);
    ASSERT_EQ(sync.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(sync.get(), aErrNotReady);
}

// Over a transport whose reads wait for input until interrupted (as a USB read waits for its
// transfer), a resynchronisation and the last destroy each interrupt the read in progress
// instead of waiting for input that may never come; the waits on the link end with it.
TEST(LinkLifetime, SyncAndDestroyInterruptAReadThatWaitsForInput) {
    auto far = std::make_shared<Far>();
    uint32_t id = linkToWaiting(far);
    ASSERT_NE(id, 0u);
    LastUse last{id};
    ASSERT_TRUE(far->waitReading());
    EXPECT_EQ(aLink_Sync(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusRunning));
    EXPECT_EQ(PacketPtr{aLink_GetPacket(id)}, nullptr) << "a surplus sync reply was left";

    std::atomic<int> offered{0};
    auto packet = std::async(std::launch::async, [id, &offered] {
        return PacketPtr{aLink_AwaitFirst(id, rejectAndCount, &offered, UINT64_MAX)} == nullptr;
    });
    auto status = std::async(std::launch::async,
                             [id] { return aLink_AwaitStatus(id, kLinkStatusError, UINT64_MAX); });
    far->push({0x02, 0x01, 0x07});
    ASSERT_TRUE(eventually([&] { return offered.load() >= 1; }));
    ASSERT_TRUE(far->waitReading());
    auto destroy = std::async(std::launch::async, [&id] { return aLink_Destroy(&id); });
    ASSERT_EQ(destroy.wait_for(kWait), std::future_status::ready) << "the stop waited for input";
    EXPECT_EQ(destroy.get(), aErrNone);
    ASSERT_EQ(packet.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(packet.get());
    ASSERT_EQ(status.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(status.get(), static_cast<uint32_t>(kLinkStatusInvalidStream));
}

// A time-out of "forever" waits until a packet is accepted or the link goes away.
TEST(LinkLifetime, WaitWithoutEndLastsUntilTheLastDestroy) {
    auto far = std::make_shared<Far>();
    uint32_t id = linkTo(far);
    ASSERT_NE(id, 0u);
    std::atomic<int> offered{0};
    auto waiter = std::async(std::launch::async, [id, &offered] {
        return PacketPtr{aLink_AwaitFirst(id, rejectAndCount, &offered, UINT64_MAX)} == nullptr;
    });
    LastUse last{id};
    far->push({0x02, 0x00});
    ASSERT_TRUE(eventually([&] { return offered.load() >= 1; })) << "the wait ended at once";
    EXPECT_EQ(waiter.wait_for(0ms), std::future_status::timeout);
    far->push({0x02, 0x01, 0x07});
    ASSERT_TRUE(eventually([&] { return offered.load() >= 2; }));
    EXPECT_EQ(waiter.wait_for(0ms), std::future_status::timeout) << "still waiting";
    ASSERT_EQ(aLink_Destroy(&id), aErrNone);
    ASSERT_EQ(waiter.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

// ---- two holders of one link ---------------------------------------------------------------

namespace {

constexpr uint32_t kSerial = 0x5AFE0012;
constexpr uint8_t kAddress = 0x02;
constexpr uint8_t kModel = 5;

sim::Description description() {
    sim::Description d;
    d.module.serial = kSerial;
    d.module.address = kAddress;
    d.module.model = kModel;
    return d;
}

uint8_t isModelReply(const aPacket* p, void*) {
    return p->address == kAddress && p->dataSize == 4 && p->data[0] == 3;
}

uint8_t takeNothing(const aPacket*, void*) {
    return 0;
}

PacketPtr modelRequest() {
    const uint8_t get[3] = {3, 0x48, 0x20};
    return PacketPtr{aPacket_CreateWithData(kAddress, 3, get)};
}

bool askModel(uint32_t id, uint64_t timeoutMs = 5000) {
    PacketPtr q = modelRequest();
    if (aLink_PutPacket(id, q.get()) != aErrNone) return false;
    PacketPtr r{aLink_AwaitFirst(id, isModelReply, nullptr, timeoutMs)};
    return r && r->data[3] == kModel;
}

} // namespace

// One holder resets the shared link again and again while the other keeps using it: every call
// of the other holder stays safe, and the link works for both afterwards.
TEST(LinkLifetime, OneHolderResetsWhileTheOtherPutsAwaitsAndFilters) {
    sim::SimulatedModule dev(description());
    const uint16_t port = dev.listenTcp();
    uint32_t resetter = aLink_CreateTCPIP(kSerial, loopback(), port);
    ASSERT_NE(resetter, 0u);
    uint32_t user = aLink_CreateTCPIP(kSerial, loopback(), port);
    ASSERT_EQ(user, resetter) << "shared";

    std::atomic<bool> resetting{true};
    std::atomic<int> answers{0}, failedCalls{0};
    auto use = std::async(std::launch::async, [&] {
        const uint8_t note[] = "note";
        PacketPtr q = modelRequest();
        while (resetting) {
            failedCalls += aLink_PutPacket(user, q.get()) != aErrNone;
            if (PacketPtr{aLink_AwaitFirst(user, isModelReply, nullptr, 50)}) ++answers;
            failedCalls += aLink_InstallUserPacketFilter(user, takeNothing, nullptr) != aErrNone;
            failedCalls += aLink_InstallUserPacketFilter(user, nullptr, nullptr) != aErrNone;
            failedCalls += aLink_EnablePooledPackets(user, false) != aErrNone;
            failedCalls += aLink_PacketDebug_Enable(user) != aErrNone;
            aLink_PacketDebug_Write(user, kPacketLogAnnotation, sizeof note, note);
            aLink_DrainPackets(user, isModelReply, nullptr);
            aLink_GetStatus(user);
            PacketPtr{aLink_AwaitPacket(user, 1)};
        }
    });
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(aLink_Reset(resetter), aErrNone);
    resetting = false;
    use.get();
    EXPECT_EQ(failedCalls.load(), 0);
    EXPECT_EQ(aLink_GetStatus(user), static_cast<uint32_t>(kLinkStatusRunning));
    EXPECT_TRUE(askModel(user));

    ASSERT_EQ(aLink_Destroy(&resetter), aErrNone);
    EXPECT_TRUE(askModel(user)) << "the other holder's use remains";
    EXPECT_EQ(aLink_Destroy(&user), aErrNone);
}

// A reset ends the waits in progress: their requests went out on the connection it replaced.
TEST(LinkLifetime, ResetEndsTheWaitsInProgress) {
    sim::SimulatedModule dev(description());
    uint32_t id = aLink_CreateTCPIP(kSerial, loopback(), dev.listenTcp());
    ASSERT_NE(id, 0u);
    std::atomic<int> offered{0};
    auto waiter = std::async(std::launch::async, [id, &offered] {
        return PacketPtr{aLink_AwaitFirst(id, rejectAndCount, &offered, 60000)} == nullptr;
    });
    LastUse last{id};
    PacketPtr q = modelRequest();
    ASSERT_EQ(aLink_PutPacket(id, q.get()), aErrNone);
    ASSERT_TRUE(eventually([&] { return offered.load() >= 1; })) << "the reply was offered";
    ASSERT_EQ(aLink_Reset(id), aErrNone);
    ASSERT_EQ(waiter.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_TRUE(askModel(id));
}

// ---- callers that read for themselves -------------------------------------------------------

namespace {

// A wait on its own thread that tells which thread it is, so that a test can see it read.
struct Waiter {
    std::promise<std::thread::id> started;
    std::future<PacketPtr> result;

    Waiter(uint32_t id, aLinkPacketFilter filter, void* ref, uint64_t timeoutMs) {
        result = std::async(std::launch::async, [this, id, filter, ref, timeoutMs] {
            started.set_value(std::this_thread::get_id());
            return PacketPtr{aLink_AwaitFirst(id, filter, ref, timeoutMs)};
        });
    }
    std::thread::id thread() { return started.get_future().get(); }
};

uint8_t matchWire(const aPacket* p, void* ref) {
    return wire(p) == *static_cast<const Bytes*>(ref);
}

uint8_t matchAddress(const aPacket* p, void* ref) {
    return p->address == *static_cast<const uint8_t*>(ref);
}

} // namespace

// A waiting caller reads the stream itself, and a destroy or reset from another thread ends its
// read: it returns without touching what was freed or replaced.
TEST(LinkCallerReads, ReadingCallerEndsWhenAnotherThreadDestroysTheLastUse) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto far = std::make_shared<Far>();
        uint32_t id = linkTo(far);
        ASSERT_NE(id, 0u);
        std::atomic<int> offered{0};
        Waiter waiter(id, rejectAndCount, &offered, 60000);
        LastUse last{id};
        ASSERT_TRUE(far->waitReadBy({waiter.thread()})) << "the caller reads for itself";
        far->push({0x02, 0x00});
        ASSERT_TRUE(eventually([&] { return offered.load() >= 1; }));
        ASSERT_EQ(aLink_Destroy(&id), aErrNone);
        ASSERT_EQ(waiter.result.wait_for(kWait), std::future_status::ready);
        EXPECT_FALSE(waiter.result.get());
    }
}

// While a caller is inside a read of the stream, a destroy does not close the stream under it:
// it waits for the read to end.
TEST(LinkCallerReads, DestroyWaitsForTheCallersReadToEnd) {
    auto far = std::make_shared<Far>();
    uint32_t id = linkTo(far);
    ASSERT_NE(id, 0u);
    std::atomic<int> offered{0};
    Waiter waiter(id, rejectAndCount, &offered, 60000);
    const std::thread::id caller = waiter.thread();
    ASSERT_TRUE(far->waitReadBy({caller}));
    auto release = [&] {
        std::lock_guard<std::mutex> lock(far->mu);
        far->hold = false;
        far->cv.notify_all();
    };
    struct AtEnd {
        std::function<void()> run;
        ~AtEnd() { run(); }
    } releaseAtEnd{release};
    {
        std::unique_lock<std::mutex> lock(far->mu);
        far->hold = true;
        ASSERT_TRUE(far->cv.wait_for(lock, kWait, [&] { return far->held == caller; }));
    }
    auto destroy = std::async(std::launch::async, [&id] { return aLink_Destroy(&id); });
    // Whatever the machine's speed, the destroy cannot end while the read is held.
    EXPECT_EQ(destroy.wait_for(200ms), std::future_status::timeout);
    release();
    ASSERT_EQ(destroy.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(destroy.get(), aErrNone);
    ASSERT_EQ(waiter.result.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(waiter.result.get());
}

TEST(LinkCallerReads, ReadingCallerEndsOnResetAndTheLinkServesTheNextCaller) {
    sim::SimulatedModule dev(description());
    uint32_t id = aLink_CreateTCPIP(kSerial, loopback(), dev.listenTcp());
    ASSERT_NE(id, 0u);
    LastUse last{id};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(askModel(id));
        std::atomic<int> offered{0};
        // Back to back with the round trip just made, this wait reads for itself.
        PacketPtr q = modelRequest();
        ASSERT_EQ(aLink_PutPacket(id, q.get()), aErrNone);
        Waiter waiter(id, rejectAndCount, &offered, 60000);
        ASSERT_TRUE(eventually([&] { return offered.load() >= 1; })) << "the reply was offered";
        ASSERT_EQ(aLink_Reset(id), aErrNone);
        ASSERT_EQ(waiter.result.wait_for(kWait), std::future_status::ready);
        EXPECT_FALSE(waiter.result.get());
    }
    EXPECT_TRUE(askModel(id));
}

// Two callers wait on one link for different packets: whichever reads, each gets its own, in
// the order they came.
TEST(LinkCallerReads, TwoCallersEachGetTheirOwnPacketsInOrder) {
    auto far = std::make_shared<Far>();
    uint32_t id = linkTo(far);
    ASSERT_NE(id, 0u);
    constexpr int kEach = 20;
    struct Receiver {
        std::promise<std::thread::id> started;
        std::future<std::vector<int>> seen;
        Receiver(uint32_t id, uint8_t address) {
            seen = std::async(std::launch::async, [this, id, address] {
                started.set_value(std::this_thread::get_id());
                std::vector<int> got;
                uint8_t want = address;
                for (int i = 0; i < kEach; ++i) {
                    PacketPtr p{aLink_AwaitFirst(id, matchAddress, &want, 20000)};
                    if (!p) break;
                    got.push_back(p->dataSize == 1 ? p->data[0] : -1);
                }
                return got;
            });
        }
    };
    Receiver first(id, 0x02), second(id, 0x04);
    LastUse last{id};
    ASSERT_TRUE(
        far->waitReadBy({first.started.get_future().get(), second.started.get_future().get()}))
        << "one of them reads for both";
    for (int i = 0; i < kEach; ++i) {
        far->push({0x04, 0x01, static_cast<uint8_t>(i)});
        far->push({0x02, 0x01, static_cast<uint8_t>(i)});
    }
    std::vector<int> expected(kEach);
    for (int i = 0; i < kEach; ++i)
        expected[i] = i;
    EXPECT_EQ(first.seen.get(), expected);
    EXPECT_EQ(second.seen.get(), expected);
}

// A caller that read for itself and timed out leaves the reading to the input thread: a packet
// that comes when nobody waits is still received.
TEST(LinkCallerReads, AfterAReadingCallerTimesOutTheInputThreadReadsAgain) {
    auto far = std::make_shared<Far>();
    uint32_t id = linkTo(far);
    ASSERT_NE(id, 0u);
    LastUse last{id};
    std::atomic<int> offered{0};
    EXPECT_FALSE(PacketPtr{aLink_AwaitFirst(id, rejectAndCount, &offered, 2000)});
    EXPECT_TRUE(far->readBy(std::this_thread::get_id())) << "the caller read for itself";
    const Bytes news{0x02, 0x01, 0x42};
    far->push(news);
    PacketPtr p;
    ASSERT_TRUE(eventually([&] { return (p = PacketPtr{aLink_GetPacket(id)}) != nullptr; }));
    EXPECT_EQ(wire(p.get()), news);
}

// A link made with VORLIXANE_LINK_READER=input leaves the stream to its input thread: callers
// only wait for what it delivers, one that times out included, and a destroy ends a wait.
TEST(LinkCallerReads, SwitchedOffTheInputThreadAloneReads) {
    auto far = std::make_shared<Far>();
    ::setenv("VORLIXANE_LINK_READER", "input", 1);
    uint32_t id = linkTo(far);
    ::unsetenv("VORLIXANE_LINK_READER");
    ASSERT_NE(id, 0u);
    LastUse last{id};
    std::atomic<int> offered{0};
    EXPECT_FALSE(PacketPtr{aLink_AwaitFirst(id, rejectAndCount, &offered, 300)});
    Bytes reply{0x02, 0x01, 0x07};
    Waiter waiter(id, matchWire, &reply, 60000);
    const std::thread::id caller = waiter.thread();
    far->push({0x02, 0x01, 0x06});
    ASSERT_TRUE(eventually([&] { return far->toHostEmpty(); }));
    far->push(reply);
    ASSERT_EQ(waiter.result.wait_for(kWait), std::future_status::ready);
    PacketPtr p = waiter.result.get();
    ASSERT_TRUE(p);
    EXPECT_EQ(wire(p.get()), reply);
    EXPECT_FALSE(far->readBy(std::this_thread::get_id()));
    EXPECT_FALSE(far->readBy(caller));
    Waiter stopped(id, rejectAndCount, &offered, 60000);
    stopped.thread();
    ASSERT_EQ(aLink_Destroy(&id), aErrNone);
    ASSERT_EQ(stopped.result.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(stopped.result.get());
}

// Bytes out of step while a caller reads put the link through synchronisation, which the input
// thread carries out; the caller's reply, sent after it, still reaches the caller.
TEST(LinkCallerReads, ResyncWhileACallerReads) {
    auto far = std::make_shared<Far>();
    uint32_t id = linkTo(far);
    ASSERT_NE(id, 0u);
    Bytes reply{0x02, 0x02, 0x03, 0x05};
    Waiter waiter(id, matchWire, &reply, 60000);
    LastUse last{id};
    ASSERT_TRUE(far->waitReadBy({waiter.thread()}));
    far->push({0x03}); // an odd address: out of step
    ASSERT_TRUE(far->waitWritten(kSyncRequest, 1)) << "the link asks for synchronisation";
    far->push({0x02, 0x00, 0x02, 0x00});
    ASSERT_TRUE(eventually(
        [&] { return aLink_GetStatus(id) == static_cast<uint32_t>(kLinkStatusRunning); }));
    EXPECT_EQ(waiter.result.wait_for(0ms), std::future_status::timeout) << "still waiting";
    far->push(reply);
    ASSERT_EQ(waiter.result.wait_for(kWait), std::future_status::ready);
    PacketPtr p = waiter.result.get();
    ASSERT_TRUE(p);
    EXPECT_EQ(wire(p.get()), reply);
}

// ---- damaged frames on a COBS serial link ----------------------------------------------------

namespace {

// Captures the library's debug lines (standard output) for as long as it lives. The switches
// are plain words: set them only while no link runs.
class DebugCapture {
public:
    DebugCapture() {
        ::testing::internal::CaptureStdout();
        aVorlixaneDebuggingLevel = 0x01;
        aVorlixaneDebuggingEnable = 1;
    }
    ~DebugCapture() { text(); }
    std::string text() {
        if (!captured_) {
            aVorlixaneDebuggingEnable = 0;
            aVorlixaneDebuggingLevel = 0;
            text_ = ::testing::internal::GetCapturedStdout();
            captured_ = true;
        }
        return text_;
    }

private:
    bool captured_ = false;
    std::string text_;
};

using cobs_testing::cobsFrame;

uint8_t matchFrame(const aPacket* p, void* ref) {
    return wire(p) == *static_cast<const Bytes*>(ref);
}

} // namespace

// COBS has already cut the bad frame out: it is dropped and counted, and the frames around it
// arrive on a link that keeps running and never resynchronises.
TEST(LinkCobs, DamagedFrameBetweenTwoGoodOnesCostsOnlyItself) {
    PtyPeer peer;
    DebugCapture debug;
    uint32_t id = aLink_Create(peer.openHostStream());
    ASSERT_NE(id, 0u);
    LastUse last{id};
    ASSERT_TRUE(peer.waitCount(kRouteOn, 1));

    Bytes first{0x02, 0x02, 0x11, 0x22}, second{0x04, 0x01, 0x33}, third{0x06, 0x00};
    Bytes wireBytes = cobsFrame(first);
    for (const Bytes& part : {cobsFrame({0x02, 0x01, 0x44}, true), cobsFrame(second)})
        wireBytes.insert(wireBytes.end(), part.begin(), part.end());
    peer.sendRaw(wireBytes);

    PacketPtr a{aLink_AwaitFirst(id, matchFrame, &first, 10000)};
    PacketPtr b{aLink_AwaitFirst(id, matchFrame, &second, 10000)};
    EXPECT_TRUE(a);
    EXPECT_TRUE(b) << "the frame after the damaged one arrives on a running link";
    EXPECT_EQ(aLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusRunning));

    // Still running: a wait begun now is served, and the host never asked for synchronisation.
    peer.send(third);
    EXPECT_TRUE(PacketPtr{aLink_AwaitFirst(id, matchFrame, &third, 10000)});
    const Bytes marker{0x02, 0x01, 0x5E};
    PacketPtr m{makePacket(marker)};
    ASSERT_EQ(aLink_PutPacket(id, m.get()), aErrNone);
    ASSERT_TRUE(peer.waitCount(marker, 1));
    EXPECT_EQ(peer.count(kSyncRequest), 0u);
    ASSERT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_NE(debug.text().find("dropped a damaged frame, 1 so far"), std::string::npos)
        << debug.text();
}
