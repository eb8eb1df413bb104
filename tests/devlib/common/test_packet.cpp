// Packets and their byte assembler.
#include "aPacket.h"
#include "packet_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using packet_testing::makePacket;
using packet_testing::Packet;
using packet_testing::samePacket;

// Builds n consecutive byte values starting at first. The cast wraps past 0xFF, so range(0xFE, 3)
// gives FE FF 00.
std::vector<uint8_t> range(uint8_t first, size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(first + i);
    return v;
}

// Takes a by value so the caller's vector stays unchanged, and returns a followed by b. Callers
// write the element type, as in concat<uint8_t>({...}, ...), because a braced list alone cannot
// deduce T.
template <class T> std::vector<T> concat(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One scenario for the byte-by-byte assembler: the bytes fed in order, the return code expected
// for each, and the record state expected after the last one.
struct AssemblerCase {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<aErr> results; // one per byte
    bool complete;
    uint8_t address;
    uint8_t dataSize;
    // Only the leading bytes are listed. The test requires every later slot up to aPACKET_MAX_DATA
    // to read zero.
    std::vector<uint8_t> data; // expected leading data bytes
};

// Each packet is an address byte, a length byte, then that many data bytes. The cases pin these
// rules: address 0 is refused, and a length above 28 is refused but still stored. Once a byte is
// refused, later bytes are refused as well. A byte after a complete packet gives aErrPacket, and a
// byte past the 30th gives aErrOverrun.
std::vector<AssemblerCase> assemblerCases() {
    // The 30 results match the 30 bytes of full: address 6, length 28 and 28 data bytes (0x40 to
    // 0x5B), the largest packet the assembler accepts.
    const std::vector<aErr> ok30(30, aErrNone);
    const auto full = concat<uint8_t>({0x06, 28}, range(0x40, 28));
    return {
        {"empty packet", {0x04, 0x00}, {aErrNone, aErrNone}, true, 4, 0, {}},
        {"length 29 refused but kept", {0x04, 0x1D}, {aErrNone, aErrPacket}, false, 4, 29, {}},
        {"address 0 refused", {0x00}, {aErrPacket}, false, 0, 0, {}},
        // A refused byte still counts: the packet is unusable until reset.
        {"no recovery without reset",
         {0x00, 0x08, 0x01, 0x55},
         {aErrPacket, aErrNone, aErrNone, aErrPacket},
         false,
         8,
         1,
         {}},
        {"three data bytes",
         {0x02, 0x03, 0xAA, 0xBB, 0xCC},
         {aErrNone, aErrNone, aErrNone, aErrNone, aErrNone},
         true,
         2,
         3,
         {0xAA, 0xBB, 0xCC}},
        {"surplus data byte",
         {0x02, 0x02, 0xAA, 0xBB, 0xCC},
         {aErrNone, aErrNone, aErrNone, aErrNone, aErrPacket},
         false,
         2,
         2,
         {0xAA, 0xBB}},
        {"30 bytes complete", full, ok30, true, 6, 28, range(0x40, 28)},
        {"31st byte overruns", concat<uint8_t>(full, {0x99}), concat<aErr>(ok30, {aErrOverrun}),
         false, 6, 28, range(0x40, 28)},
        // Overrun is sticky, and stays so long after the 8-bit count could have wrapped;
        // the stored data is never touched again.
        {"overrun persists", concat<uint8_t>(full, std::vector<uint8_t>(600, 0xEE)),
         concat<aErr>(ok30, std::vector<aErr>(600, aErrOverrun)), false, 6, 28, range(0x40, 28)},
    };
}

// For each case, feeds the bytes one at a time, checks each return code and the final record, then
// resets and reuses the same record for a fresh packet.
TEST(PacketAssembler, FeedsBytesAsTheFramingDelivers) {
    for (const auto& c : assemblerCases()) {
        SCOPED_TRACE(c.name);
        // A table row with fewer results than bytes would otherwise index results out of range.
        ASSERT_EQ(c.bytes.size(), c.results.size());
        Packet p(aPacket_Create());
        ASSERT_TRUE(p);
        // ASSERT inside this loop returns from the whole test body, so the first wrong return code
        // ends all remaining cases, not just this one.
        for (size_t i = 0; i < c.bytes.size(); ++i)
            ASSERT_EQ(aPacket_AddByte(p.get(), c.bytes[i]), c.results[i]) << "byte " << i;
        EXPECT_EQ(aPacket_IsComplete(p.get()), c.complete);
        EXPECT_EQ(p->address, c.address);
        EXPECT_EQ(p->dataSize, c.dataSize);
        for (size_t i = 0; i < c.data.size(); ++i)
            EXPECT_EQ(p->data[i], c.data[i]) << i;
        // Bytes that were refused or overran must leave no trace in data past the expected prefix.
        for (size_t i = c.data.size(); i < aPACKET_MAX_DATA; ++i)
            EXPECT_EQ(p->data[i], 0) << i;

        // Reset makes the same record usable again, whatever state it was left in.
        ASSERT_EQ(aPacket_Reset(p.get()), aErrNone);
        EXPECT_EQ(p->count, 0);
        EXPECT_EQ(p->address, 0);
        EXPECT_EQ(p->dataSize, 0);
        EXPECT_FALSE(aPacket_IsComplete(p.get()));
        // Address 0x0A, length 1, data 0x7F. The later check that data[1] onward is zero proves
        // the reset also cleared data left by the case, such as 0x41 onward from the 30-byte case.
        for (uint8_t b : {0x0A, 0x01, 0x7F})
            ASSERT_EQ(aPacket_AddByte(p.get(), b), aErrNone);
        EXPECT_TRUE(aPacket_IsComplete(p.get()));
        EXPECT_EQ(p->data[0], 0x7F);
        for (size_t i = 1; i < aPACKET_MAX_DATA; ++i)
            EXPECT_EQ(p->data[i], 0);
    }
}

// The one-step take must leave a packet exactly as feeding the same bytes would, and take nothing
// where feeding would refuse a byte or end short of a whole packet.
TEST(PacketAssembler, TakesAWholePacketAsFeedingWouldBuildIt) {
    // Covers every assembler case plus inputs that the feeding test cannot express, such as a
    // packet followed by more bytes, or no bytes at all.
    std::vector<std::pair<const char*, std::vector<uint8_t>>> inputs;
    for (const auto& c : assemblerCases())
        inputs.emplace_back(c.name, c.bytes);
    const auto full = concat<uint8_t>({0x06, 28}, range(0x40, 28));
    // Feeding stops after the first three bytes (address 2, length 1, 0x7A), so AddWhole must take
    // exactly 3 and leave the following packet untouched.
    inputs.push_back({"packet and the next", concat<uint8_t>({0x02, 0x01, 0x7A}, full)});
    inputs.push_back({"one data byte short", {0x02, 0x03, 0xAA, 0xBB}});
    inputs.push_back({"address only", {0x08}});
    inputs.push_back({"nothing", {}});
    // The assembler accepts address 3, so both paths build a packet from this input.
    inputs.push_back({"odd address, which only a link refuses", {0x03, 0x01, 0x55}});
    for (const auto& [name, bytes] : inputs) {
        SCOPED_TRACE(name);
        Packet fed(aPacket_Create()), whole(aPacket_Create());
        ASSERT_TRUE(fed && whole);
        size_t accepted = 0;
        // Stops at the first refused byte or as soon as the packet completes. A refused byte is
        // not counted in accepted.
        while (accepted < bytes.size() && !aPacket_IsComplete(fed.get())) {
            if (aPacket_AddByte(fed.get(), bytes[accepted]) != aErrNone) break;
            ++accepted;
        }
        const bool feedingBuildsOne = aPacket_IsComplete(fed.get());

        const size_t taken = aPacket_AddWhole(whole.get(), bytes.data(), bytes.size());
        // Where feeding cannot finish a packet, such as "one data byte short" (length 3 with only
        // two data bytes), AddWhole must consume nothing and leave the record as created.
        if (!feedingBuildsOne) {
            EXPECT_EQ(taken, 0u);
            EXPECT_EQ(whole->count, 0);
            EXPECT_EQ(whole->address, 0);
            continue;
        }
        // For "packet and the next" this is 3, not the full 33 bytes of input.
        EXPECT_EQ(taken, accepted);
        EXPECT_TRUE(samePacket(*whole, *fed));
        // Only an empty packet takes a whole one.
        EXPECT_EQ(aPacket_AddWhole(whole.get(), bytes.data(), bytes.size()), 0u);
        EXPECT_EQ(whole->count, fed->count);
    }
    // A null record, or a null buffer with a nonzero length, takes nothing.
    EXPECT_EQ(aPacket_AddWhole(nullptr, full.data(), full.size()), 0u);
    Packet p(aPacket_Create());
    EXPECT_EQ(aPacket_AddWhole(p.get(), nullptr, 30), 0u);
}

// A record counts as a packet only when its check field holds the value Create stores. Any other
// value makes AddByte and Reset return aErrParam and leaves the record untouched, while IsComplete
// answers false instead of an error.
TEST(PacketAssembler, RefusesInvalidPackets) {
    EXPECT_EQ(aPacket_AddByte(nullptr, 4), aErrParam);
    aPacket forged{};
    forged.check = 0xDEAD;
    EXPECT_EQ(aPacket_AddByte(&forged, 4), aErrParam);
    EXPECT_EQ(forged.count, 0);
    EXPECT_EQ(aPacket_Reset(&forged), aErrParam);
    EXPECT_EQ(aPacket_Reset(nullptr), aErrParam);
    EXPECT_FALSE(aPacket_IsComplete(&forged));
    EXPECT_FALSE(aPacket_IsComplete(nullptr));
}

TEST(Packet, CreateCopyDestroy) {
    Packet empty(aPacket_Create());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(aVALIDPACKET(empty.get()));
    EXPECT_EQ(empty->check, 0xBEEF);
    EXPECT_EQ(empty->count + empty->address + empty->dataSize, 0);
    EXPECT_FALSE(aPacket_IsComplete(empty.get())); // count 0 != 0 + 2

    const auto bytes28 = range(1, 28);
    // makePacket builds a complete packet, so count is 30: one address byte, one length byte and
    // 28 data bytes.
    Packet full = makePacket(0x10, bytes28);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->count, 30);
    EXPECT_TRUE(aPacket_IsComplete(full.get()));
    EXPECT_EQ(std::memcmp(full->data, bytes28.data(), 28), 0);

    const auto bytes29 = range(1, 29);
    // A length of 29 exceeds the maximum, so creation returns nullptr. A zero length with null
    // data also fails, yet a zero length with a non-null pointer yields a complete empty packet.
    EXPECT_EQ(aPacket_CreateWithData(0x10, 29, bytes29.data()), nullptr);
    EXPECT_EQ(aPacket_CreateWithData(0x10, 0, nullptr), nullptr);
    Packet none(aPacket_CreateWithData(0x10, 0, bytes28.data()));
    ASSERT_TRUE(none);
    EXPECT_TRUE(aPacket_IsComplete(none.get()));

    // A short payload is zero-filled behind its last byte.
    Packet part = makePacket(0x12, {9, 8, 7});
    for (size_t i = 3; i < aPACKET_MAX_DATA; ++i)
        EXPECT_EQ(part->data[i], 0);

    Packet copy(aPacket_Copy(part.get()));
    ASSERT_TRUE(copy);
    // The copy is a separate record whose contents match field for field.
    EXPECT_NE(copy.get(), part.get());
    EXPECT_TRUE(samePacket(*copy, *part));
    EXPECT_EQ(aPacket_Copy(nullptr), nullptr);
    aPacket forged{};
    // forged is zero-initialised, so its check is not the value Create stores, and Copy refuses
    // it.
    EXPECT_EQ(aPacket_Copy(&forged), nullptr);

    aPacket* raw = aPacket_Create();
    // Destroy takes the pointer's address and nulls it. The second call therefore sees null and
    // returns aErrParam instead of freeing again.
    EXPECT_EQ(aPacket_Destroy(&raw), aErrNone);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(aPacket_Destroy(&raw), aErrParam);
    EXPECT_EQ(aPacket_Destroy(nullptr), aErrParam);
    aPacket* stack = &forged; // not a live packet: must not be freed
    EXPECT_EQ(aPacket_Destroy(&stack), aErrParam);
}

TEST(Packet, GetBytesSerializesAndRoundTrips) {
    // Sizes run from empty to the 28-byte maximum, including one below the maximum.
    for (size_t n : {0, 1, 5, 27, 28}) {
        SCOPED_TRACE(n);
        Packet p = makePacket(0x22, range(0xA0, n));
        // The buffer is exactly n + 2 bytes, prefilled with 0xCC so any byte GetBytes fails to
        // write shows up in the comparison.
        std::vector<uint8_t> buffer(n + 2, 0xCC);
        uint64_t length = 0;
        // The serialized form is address, length, then data. For n = 5: 22 05 A0 A1 A2 A3 A4, with
        // length 7.
        ASSERT_EQ(aPacket_GetBytes(p.get(), buffer.data(), buffer.size(), &length), aErrNone);
        EXPECT_EQ(length, n + 2);
        EXPECT_EQ(buffer, concat<uint8_t>({0x22, static_cast<uint8_t>(n)}, range(0xA0, n)));
        EXPECT_EQ(aPacket_GetBytes(p.get(), buffer.data(), buffer.size(), nullptr), aErrNone);
        // A buffer one byte too small is reported as aErrOverrun.
        EXPECT_EQ(aPacket_GetBytes(p.get(), buffer.data(), buffer.size() - 1, &length),
                  aErrOverrun);

        // What the assembler rebuilds from the serialized form is the same packet.
        Packet rebuilt(aPacket_Create());
        for (uint8_t b : buffer)
            ASSERT_EQ(aPacket_AddByte(rebuilt.get(), b), aErrNone);
        EXPECT_TRUE(aPacket_IsComplete(rebuilt.get()));
        EXPECT_TRUE(samePacket(*rebuilt, *p));
    }
    uint8_t buffer[32];
    Packet p = makePacket(0x22, {1});
    // A null buffer or a null packet gives aErrParam.
    EXPECT_EQ(aPacket_GetBytes(p.get(), nullptr, 32, nullptr), aErrParam);
    EXPECT_EQ(aPacket_GetBytes(nullptr, buffer, sizeof buffer, nullptr), aErrParam);

    // A packet left with a refused length byte cannot be serialized: it would
    // read past its data.
    Packet bad(aPacket_Create());
    // Address 4 is accepted, then 0xFF is refused as a length but stays stored in dataSize.
    aPacket_AddByte(bad.get(), 0x04);
    EXPECT_EQ(aPacket_AddByte(bad.get(), 0xFF), aErrPacket);
    // The buffer is large enough for any stored length, so the refusal has to come from the
    // packet's own state, not from the buffer size.
    uint8_t big[512];
    EXPECT_EQ(aPacket_GetBytes(bad.get(), big, sizeof big, nullptr), aErrPacket);
}

// GetCmd returns data[0] as is. GetOption reads data[1] and GetIndex reads data[2], both dropping
// high bits: 0xC5 gives 5 and 0xA3 gives 3. Too few data bytes gives aErrPacket.
TEST(Packet, CommandOptionAndIndexGetters) {
    using Getter = aErr (*)(const aPacket*, uint8_t*);
    struct Case {
        const char* name;
        Getter get;
        std::vector<uint8_t> data;
        aErr result;
        uint8_t value;
    } cases[] = {
        {"cmd", aPacket_GetCmd, {0x5A}, aErrNone, 0x5A},
        {"cmd of empty", aPacket_GetCmd, {}, aErrPacket, 0},
        {"option masked", aPacket_GetOption, {1, 0xC5}, aErrNone, 5},
        {"option too short", aPacket_GetOption, {1}, aErrPacket, 0},
        {"index masked", aPacket_GetIndex, {1, 2, 0xA3}, aErrNone, 3},
        {"index too short", aPacket_GetIndex, {1, 2}, aErrPacket, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Packet p = makePacket(2, c.data);
        // out is prefilled with 0xEE to show that a failing getter leaves it unwritten.
        uint8_t out = 0xEE;
        EXPECT_EQ(c.get(p.get(), &out), c.result);
        EXPECT_EQ(out, c.result == aErrNone ? c.value : 0xEE);
        // A null packet gives aErrPacket, whereas a null output pointer gives aErrParam.
        EXPECT_EQ(c.get(nullptr, &out), aErrPacket);
        if (c.result == aErrNone) {
            EXPECT_EQ(c.get(p.get(), nullptr), aErrParam);
        }
    }
}

} // namespace
