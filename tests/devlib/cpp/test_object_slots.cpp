// Store slots and factory data against the simulated module over loopback TCP: round trips at
// every piece boundary, the pieces on the wire, checksums that come back wrong, slots and
// buffers that overflow, and every reply that is missing or cut short.
#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <thread>

#include "Module.h"
#include "object_testing.h"

namespace {

using namespace objtest;
using sim::Fault;
using sim::FaultKind;

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

uint8_t sum(const uint8_t* p, size_t n) {
    return uint8_t(std::accumulate(p, p + n, 0u));
}

class Slots : public ::testing::Test {
protected:
    void connect(std::vector<Fault> faults = {}) {
        sim::Description d = description(0x40F5849A);
        d.faults = std::move(faults);
        dev = std::make_unique<Device>(Transport::Tcp, d);
        direct(module);
        ASSERT_EQ(module.connectFromSpec(dev->spec), aErrNone);
        link = module.getLink();
    }
    std::vector<Bytes> slotFrames(uint8_t sub) { return receivedWith(*dev->sim, {4, sub}); }
    // The slot is closed: the module opens it again.
    void expectClosed(uint8_t store, uint8_t slot) {
        uint64_t size = 0;
        uint8_t b[1];
        uint64_t n = 0;
        const aErr err = link->unloadStoreSlot(2, store, slot, b, 0, &n);
        EXPECT_TRUE(err == aErrNone || err == aErrOverrun) << err;
        EXPECT_EQ(link->storeSlotSize(2, store, slot, &size), aErrNone);
    }

    std::unique_ptr<Device> dev;
    Module module{2, 0};
    Link* link = nullptr;
};

TEST_F(Slots, RoundTripsAtEveryPieceBoundary) {
    connect();
    uint64_t capacity = 0;
    ASSERT_EQ(link->storeSlotCapacity(2, 0, 0, &capacity), aErrNone);
    EXPECT_EQ(capacity, 1024u);
    ASSERT_EQ(link->storeSlotCapacity(2, 1, 0, &capacity), aErrNone);
    EXPECT_EQ(capacity, 256u);
    for (size_t length : {size_t(0), size_t(1), size_t(25), size_t(26), size_t(1024)}) {
        const Bytes data = pattern(length, uint8_t(length));
        const size_t writes = slotFrames(7).size();
        ASSERT_EQ(link->loadStoreSlot(2, 0, 0, data.data(), data.size()), aErrNone) << length;
        EXPECT_EQ(slotFrames(7).size() - writes, (length + 24) / 25) << length;
        uint64_t size = 99;
        ASSERT_EQ(link->storeSlotSize(2, 0, 0, &size), aErrNone);
        EXPECT_EQ(size, length);
        Bytes back(1025, 0xEE);
        uint64_t count = 99;
        ASSERT_EQ(link->unloadStoreSlot(2, 0, 0, back.data(), back.size(), &count), aErrNone)
            << length;
        ASSERT_EQ(count, length);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + length), data) << length;
        EXPECT_EQ(back[length], 0xEE) << length;
    }
    // Every open was closed: none is left for the module to refuse further opens with.
    EXPECT_EQ(slotFrames(4).size() + slotFrames(3).size(), slotFrames(8).size());
}

TEST_F(Slots, SixtyBytesGoInThreeCheckedPiecesBetweenOneOpenAndOneClose) {
    connect();
    const Bytes data = pattern(60, 3);
    ASSERT_EQ(link->loadStoreSlot(2, 0, 1, data.data(), data.size()), aErrNone);
    const auto frames = dev->sim->received();
    std::vector<Bytes> slot;
    for (const Bytes& f : frames)
        if (f.size() >= 3 && f[2] == 4) slot.push_back(f);
    ASSERT_EQ(slot.size(), 5u);
    EXPECT_EQ(slot[0], (Bytes{2, 4, 4, 4, 0, 1}));
    const uint8_t h = dev->sim->sent()[dev->sim->sent().size() - 5][6]; // the open's reply
    const size_t sizes[] = {28, 28, 13};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(slot[1 + i][1], sizes[i]) << i;
        EXPECT_EQ(slot[1 + i][3], 7) << i;
        EXPECT_EQ(slot[1 + i][4], h) << i;
        EXPECT_EQ(Bytes(slot[1 + i].begin() + 5, slot[1 + i].end()),
                  Bytes(data.begin() + 25 * i, data.begin() + 25 * i + sizes[i] - 3));
    }
    EXPECT_EQ(slot[4], (Bytes{2, 3, 4, 8, h}));
    // The module's echoes carry the sums the host checked.
    const auto sent = dev->sim->sent();
    for (int i = 0; i < 3; ++i) {
        const Bytes& echo = sent[sent.size() - 4 + i];
        EXPECT_EQ(echo, (Bytes{2, 4, 4, 7, h, sum(data.data() + 25 * i, sizes[i] - 3)})) << i;
    }
}

TEST_F(Slots, AChecksumEchoedWronglyFailsAndTheSlotIsStillClosed) {
    connect({Fault{FaultKind::WrongSum, 4, 7, 2, 0}});
    const Bytes data = pattern(60, 9);
    EXPECT_EQ(link->loadStoreSlot(2, 0, 0, data.data(), data.size()), aErrIO);
    EXPECT_EQ(slotFrames(7).size(), 2u); // nothing more after the wrong echo
    EXPECT_EQ(slotFrames(8).size(), 1u);
    expectClosed(0, 0);
    // What was written before stays written.
    uint64_t size = 0;
    ASSERT_EQ(link->storeSlotSize(2, 0, 0, &size), aErrNone);
    EXPECT_EQ(size, 50u);
    EXPECT_EQ(link->loadStoreSlot(2, 0, 0, data.data(), data.size()), aErrNone);
}

TEST_F(Slots, OverrunningTheSlotOrTheBuffer) {
    connect();
    // Slot 1.0 holds 256 bytes: the module refuses the piece that would not fit.
    const Bytes data = pattern(257, 1);
    EXPECT_EQ(link->loadStoreSlot(2, 1, 0, data.data(), data.size()), aErrOverrun);
    uint64_t size = 0;
    ASSERT_EQ(link->storeSlotSize(2, 1, 0, &size), aErrNone);
    EXPECT_EQ(size, 250u);
    expectClosed(1, 0);

    // 40 bytes into 16: the first 16 and aErrOverrun.
    const Bytes forty = pattern(40, 5);
    ASSERT_EQ(link->loadStoreSlot(2, 0, 0, forty.data(), forty.size()), aErrNone);
    Bytes back(16);
    uint64_t count = 0;
    EXPECT_EQ(link->unloadStoreSlot(2, 0, 0, back.data(), back.size(), &count), aErrOverrun);
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(back, Bytes(forty.begin(), forty.begin() + 16));
    EXPECT_EQ(slotFrames(6).size(), 1u);
}

// Replies missing or cut short: each answered with its error, never taken for success, and
// never waited on for longer than its own time-out.
TEST_F(Slots, RepliesThatDoNotComeOrComeShort) {
    struct Case {
        const char* name;
        Fault fault;
        std::function<aErr(Link*, uint64_t*)> run;
        aErr expected;
        uint64_t count; // what *count holds afterwards (UINT64_MAX: untouched)
    };
    const Bytes sixty = pattern(60, 2);
    auto load = [&](Link* l, uint64_t*) {
        return l->loadStoreSlot(2, 0, 0, sixty.data(), sixty.size());
    };
    auto unload = [&](Link* l, uint64_t* count) {
        // The slot first gets 60 bytes (no fault applies to writing it).
        EXPECT_EQ(l->loadStoreSlot(2, 0, 1, sixty.data(), sixty.size()), aErrNone);
        Bytes b(64);
        return l->unloadStoreSlot(2, 0, 1, b.data(), b.size(), count);
    };
    auto size = [](Link* l, uint64_t* v) { return l->storeSlotSize(2, 0, 0, v); };
    auto capacity = [](Link* l, uint64_t* v) { return l->storeSlotCapacity(2, 0, 0, v); };
    const uint64_t untouched = UINT64_MAX;
    const Case cases[] = {
        {"no size reply", {FaultKind::DropReply, 4, 2, 1, 0}, size, aErrTimeout, untouched},
        {"no capacity reply", {FaultKind::DropReply, 4, 1, 1, 0}, capacity, aErrTimeout, untouched},
        {"no close reply", {FaultKind::DropReply, 4, 8, 1, 0}, load, aErrTimeout, untouched},
        {"no open reply", {FaultKind::DropReply, 4, 4, 1, 0}, load, aErrMedia, untouched},
        {"no second read reply", {FaultKind::DropReply, 4, 6, 2, 0}, unload, aErrTimeout, 25},
        {"read replies without data", {FaultKind::ShortReply, 4, 6, 0, 3}, unload, aErrIO, 0},
        {"size reply without its value",
         {FaultKind::ShortReply, 4, 2, 1, 4},
         size,
         aErrUnknown,
         untouched},
        {"open reply without a handle",
         {FaultKind::ShortReply, 4, 4, 1, 4},
         load,
         aErrMedia,
         untouched},
        {"write echo without its sum",
         {FaultKind::ShortReply, 4, 7, 2, 3},
         load,
         aErrIO,
         untouched},
        {"close reply cut short", {FaultKind::ShortReply, 4, 8, 1, 3}, load, aErrIO, untouched},
        {"the module goes silent mid-read",
         {FaultKind::Disconnect, 4, 6, 2, 0},
         unload,
         aErrTimeout,
         25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect({c.fault});
        uint64_t count = untouched;
        EXPECT_EQ(c.run(link, &count), c.expected);
        EXPECT_EQ(count, c.count);
        module.disconnect();
    }
}

// A transfer waiting for its reply while another thread disconnects the link ends at once,
// as not connected (an open as not opened), instead of reading a link that is gone; the link
// then connects and transfers again.
TEST_F(Slots, ATransferWhoseLinkIsDisconnectedWhileItWaits) {
    const Bytes data = pattern(30, 9);
    struct Case {
        const char* name;
        Fault fault;
        Bytes awaited; // the request the module has seen when the link goes
        std::function<aErr(Link*)> run;
        aErr expected;
    };
    const Case cases[] = {
        {"open", // the second: the first writes the slot below
         {FaultKind::DropReply, 4, 4, 2, 0},
         {4, 4},
         [&](Link* l) { return l->loadStoreSlot(2, 0, 0, data.data(), data.size()); },
         aErrMedia},
        {"a piece",
         {FaultKind::DropReply, 4, 6, 1, 0},
         {4, 6},
         [](Link* l) {
             Bytes b(64);
             uint64_t n = 0;
             return l->unloadStoreSlot(2, 0, 0, b.data(), b.size(), &n);
         },
         aErrConnection},
        {"factory data",
         {FaultKind::DropReply, 94, 0, 1, 0}, // the reply to the first read
         {94, 0x40},
         [](Link* l) {
             Bytes b(64);
             uint64_t n = 0;
             return l->getFactoryData(2, 0, b.data(), b.size(), &n);
         },
         aErrConnection},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect({c.fault});
        ASSERT_EQ(link->loadStoreSlot(2, 0, 0, data.data(), data.size()), aErrNone);
        const size_t before = receivedWith(*dev->sim, c.awaited).size();
        std::promise<aErr> result;
        std::thread transfer([&] { result.set_value(c.run(link)); });
        const auto until = std::chrono::steady_clock::now() + kWait;
        while (receivedWith(*dev->sim, c.awaited).size() == before &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto seen = std::chrono::steady_clock::now();
        EXPECT_EQ(module.disconnect(), aErrNone);
        const bool prompt =
            std::chrono::steady_clock::now() - seen < std::chrono::milliseconds(900);
        transfer.join();
        const aErr err = result.get_future().get();
        // On a machine too loaded to disconnect within the reply's 1000 ms, the wait may have
        // ended by itself first.
        if (prompt || c.expected != aErrConnection)
            EXPECT_EQ(err, c.expected);
        else
            EXPECT_TRUE(err == aErrConnection || err == aErrTimeout) << err;
        // Connected again, another slot works (the module still holds the first one open, as
        // a module whose host went away would).
        ASSERT_EQ(module.connectFromSpec(dev->spec), aErrNone);
        ASSERT_EQ(link->loadStoreSlot(2, 0, 1, data.data(), data.size()), aErrNone);
        Bytes back(31);
        uint64_t n = 0;
        ASSERT_EQ(link->unloadStoreSlot(2, 0, 1, back.data(), back.size(), &n), aErrNone);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + 30), data);
        module.disconnect();
    }
}

TEST_F(Slots, ArgumentsAndTheConnection) {
    connect();
    uint8_t b[4];
    uint64_t n = 0;
    EXPECT_EQ(link->loadStoreSlot(2, 0, 0, nullptr, 4), aErrParam);
    EXPECT_EQ(link->unloadStoreSlot(2, 0, 0, nullptr, 4, &n), aErrParam);
    EXPECT_EQ(link->unloadStoreSlot(2, 0, 0, b, 4, nullptr), aErrParam);
    EXPECT_EQ(link->storeSlotSize(2, 0, 0, nullptr), aErrParam);
    EXPECT_EQ(link->storeSlotCapacity(2, 0, 0, nullptr), aErrParam);
    EXPECT_EQ(link->getFactoryData(2, 0, nullptr, 4, &n), aErrParam);
    EXPECT_EQ(link->setFactoryData(2, 0, nullptr, 4), aErrParam);
    EXPECT_EQ(link->getFactoryData(2, 16, b, 4, &n), aErrParam);
    EXPECT_EQ(link->setFactoryData(2, 16, b, 4), aErrParam);
    EXPECT_EQ(link->loadStoreSlot(3, 0, 0, b, 4), aErrParam);
    // A slot the module does not have: the open fails; asked directly, the module's code.
    EXPECT_EQ(link->loadStoreSlot(2, 7, 0, b, 4), aErrMedia);
    EXPECT_EQ(link->storeSlotSize(2, 7, 0, &n), aErrIndexRange);
    EXPECT_EQ(link->getFactoryData(2, 9, b, 4, &n), aErrIndexRange);
    // Pooled writing changes nothing of the exchange.
    EXPECT_EQ(link->enablePooledPackets(true), aErrNone);
    const Bytes data = pattern(80, 4);
    ASSERT_EQ(link->loadStoreSlot(2, 0, 0, data.data(), data.size()), aErrNone);
    Bytes back(81);
    ASSERT_EQ(link->unloadStoreSlot(2, 0, 0, back.data(), back.size(), &n), aErrNone);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 80), data);
    EXPECT_EQ(link->enablePooledPackets(false), aErrNone);
    module.disconnect();
    EXPECT_EQ(link->enablePooledPackets(true), aErrParam);
    EXPECT_EQ(link->loadStoreSlot(2, 0, 0, b, 4), aErrConnection);
    EXPECT_EQ(link->unloadStoreSlot(2, 0, 0, b, 4, &n), aErrConnection);
    EXPECT_EQ(link->storeSlotSize(2, 0, 0, &n), aErrConnection);
    EXPECT_EQ(link->storeSlotCapacity(2, 0, 0, nullptr), aErrConnection);
    EXPECT_EQ(link->getFactoryData(2, 0, b, 4, &n), aErrConnection);
    EXPECT_EQ(link->setFactoryData(2, 0, b, 4), aErrConnection);
}

// ---- factory data ------------------------------------------------------------------------------

TEST_F(Slots, FactoryDataRoundTrips) {
    connect();
    for (size_t length : {size_t(0), size_t(1), size_t(26), size_t(27), size_t(28), size_t(64)}) {
        SCOPED_TRACE(length);
        const Bytes data = pattern(length, uint8_t(0x40 + length));
        const size_t before = receivedWith(*dev->sim, {94}).size();
        ASSERT_EQ(link->setFactoryData(2, 0, data.data(), data.size()), aErrNone);
        auto frames = receivedWith(*dev->sim, {94});
        frames.erase(frames.begin(), frames.begin() + before);
        // Pieces of 26 with flags 0x50 then 0x10, then the end packet with the count.
        ASSERT_EQ(frames.size(), (length + 25) / 26 + 1);
        for (size_t i = 0; i + 1 < frames.size(); ++i) {
            EXPECT_EQ(frames[i][3], i == 0 ? 0x50 : 0x10) << i;
            EXPECT_EQ(frames[i][1], 2 + std::min<size_t>(26, length - 26 * i)) << i;
        }
        EXPECT_EQ(frames.back(), (Bytes{2, 4, 94, 0x20, 0, uint8_t(length)}));

        Bytes back(length + 1, 0xEE);
        uint64_t count = 99;
        // The buffer must be one byte larger than the block.
        if (length > 0) {
            EXPECT_EQ(link->getFactoryData(2, 0, back.data(), length, &count), aErrOverrun);
        }
        ASSERT_EQ(link->getFactoryData(2, 0, back.data(), back.size(), &count), aErrNone);
        ASSERT_EQ(count, length);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + length), data);
    }
    // A write of nothing is the end packet alone.
    const size_t before = receivedWith(*dev->sim, {94}).size();
    ASSERT_EQ(link->setFactoryData(2, 1, nullptr, 0), aErrNone);
    const auto frames = receivedWith(*dev->sim, {94});
    ASSERT_EQ(frames.size(), before + 1);
    EXPECT_EQ(frames.back(), (Bytes{2, 4, 94, 0x20, 0, 0}));
}

TEST_F(Slots, FactoryDataFaults) {
    connect(
        {Fault{FaultKind::DropReply, 94, 0x00, 1, 0}, Fault{FaultKind::DropReply, 94, 0x01, 6, 0}});
    // The first write reply of block 0 is lost; the next write starts afresh.
    const Bytes data = pattern(30, 2);
    EXPECT_EQ(link->setFactoryData(2, 0, data.data(), data.size()), aErrTimeout);
    ASSERT_EQ(link->setFactoryData(2, 0, data.data(), data.size()), aErrNone);
    // Block 0 holds 64 bytes at most: the module refuses the piece beyond, and the block
    // keeps what it had.
    const Bytes big = pattern(65, 1);
    EXPECT_EQ(link->setFactoryData(2, 0, big.data(), big.size()), aErrOverrun);
    Bytes back(65);
    uint64_t count = 0;
    ASSERT_EQ(link->getFactoryData(2, 0, back.data(), back.size(), &count), aErrNone);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + count), data);
    // Block 1 in 60 bytes: three write replies, then two full read replies and a short one,
    // which is lost.
    const Bytes b1 = pattern(60, 8);
    ASSERT_EQ(link->setFactoryData(2, 1, b1.data(), b1.size()), aErrNone);
    EXPECT_EQ(link->getFactoryData(2, 1, back.data(), back.size(), &count), aErrTimeout);
    ASSERT_EQ(link->getFactoryData(2, 1, back.data(), back.size(), &count), aErrNone);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + count), b1);
}

} // namespace
