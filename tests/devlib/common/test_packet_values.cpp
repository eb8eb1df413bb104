// UEI payload helpers, version words, link specifiers and model names.
#include "aDefs.h"
#include "aLinkSpec.h"
#include "aUEI.h"
#include "aVersion.h"
#include "packet_testing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using packet_testing::Packet;

// Every packet here uses address 4. The UEI helpers under test look only at the data bytes.
Packet makePacket(const std::vector<uint8_t>& data) {
    return packet_testing::makePacket(4, data);
}

// Store and Retrieve use big-endian order, first byte most significant. RetrieveShort is signed,
// so FF FE reads as -2.
TEST(UEI, BigEndianValues) {
    const uint8_t minusTwo[] = {0xFF, 0xFE};
    EXPECT_EQ(aUEI_RetrieveShort(minusTwo), -2);
    const uint8_t word[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(aUEI_RetrieveInt(word), 0x12345678u);

    for (uint16_t v : {0x0000, 0x0102, 0x8000, 0xFFFF}) {
        uint8_t b[2];
        aUEI_StoreShort(b, v);
        EXPECT_EQ(b[0], v >> 8);
        // The result is cast back to uint16_t because RetrieveShort is signed, so 0x8000 and
        // 0xFFFF read back as negative values.
        EXPECT_EQ(static_cast<uint16_t>(aUEI_RetrieveShort(b)), v);
    }
    for (uint32_t v : {0x00000000u, 0x01020304u, 0x80000001u, 0xFFFFFFFFu}) {
        uint8_t b[4];
        aUEI_StoreInt(b, v);
        EXPECT_EQ(b[0], v >> 24);
        EXPECT_EQ(b[3], v & 0xFF);
        EXPECT_EQ(aUEI_RetrieveInt(b), v);
    }

    // The raw bytes are copied straight into uint32_t words. ModifyIntBuffer then turns each of
    // the count words from big-endian into host values in place, so 00 00 00 2A becomes 42.
    const uint8_t wire[] = {0x00, 0x00, 0x00, 0x2A, 0xDE, 0xAD, 0xBE, 0xEF};
    uint32_t words[2];
    std::memcpy(words, wire, sizeof words);
    aUEI_ModifyIntBuffer(words, 2);
    EXPECT_EQ(words[0], 42u);
    EXPECT_EQ(words[1], 0xDEADBEEFu);
    // A null buffer with a nonzero count is passed to confirm the call returns without touching
    // memory.
    aUEI_ModifyIntBuffer(nullptr, 3); // must not crash
}

// The sequence and continue helpers read the last data byte: its low seven bits are the sequence
// and its top bit is the continue flag, so 0x85 gives 5 and 1. The full flag is set only for 27 or
// 28 data bytes.
TEST(UEI, ByteTransferSequenceBytes) {
    struct Case {
        std::vector<uint8_t> data;
        uint8_t sequence, more;
        bool full;
    } cases[] = {
        {{0x10, 0x41, 0x20, 0xAA, 0x00}, 0, 0, false},
        {{0x10, 0x41, 0x20, 0xAA, 0x85}, 5, 1, false},
        {{0x10, 0x41, 0x20, 0x7F}, 0x7F, 0, false},
        {std::vector<uint8_t>(26, 0xFF), 0x7F, 1, false},
        {std::vector<uint8_t>(27, 0x81), 1, 1, true},
        {std::vector<uint8_t>(28, 0x03), 3, 0, true},
        {{}, 0, 0, false}, // no last byte to read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.size());
        Packet p = makePacket(c.data);
        EXPECT_EQ(aUEI_getBytesSequence(p.get()), c.sequence);
        EXPECT_EQ(aUEI_getBytesContinue(p.get()), c.more);
        EXPECT_EQ(aUEI_getBytesFullPacket(p.get()), c.full);
    }
    // A length byte the assembler refused stays stored; the last byte it names
    // lies past the data and must not be read.
    Packet refused(aPacket_Create());
    // The stored length 0x1D is 29, which would put the last byte at index 28, one past the 28
    // data slots. Both helpers return 0 here.
    aPacket_AddByte(refused.get(), 0x04);
    ASSERT_EQ(aPacket_AddByte(refused.get(), 0x1D), aErrPacket);
    EXPECT_EQ(aUEI_getBytesSequence(refused.get()), 0);
    EXPECT_EQ(aUEI_getBytesContinue(refused.get()), 0);
    // A null packet reads as sequence 0, no continuation and not full.
    EXPECT_EQ(aUEI_getBytesSequence(nullptr), 0);
    EXPECT_EQ(aUEI_getBytesContinue(nullptr), 0);
    EXPECT_FALSE(aUEI_getBytesFullPacket(nullptr));
}

TEST(UEI, PayloadKindByCommandByte) {
    // These commands mark non-UEI payloads. Every other command from 0 to 255 must count as UEI.
    const std::set<int> notUEI = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
    for (int command = 0; command < 256; ++command) {
        SCOPED_TRACE(command);
        // The decision rests on the command byte alone, whatever the length.
        for (uint8_t size : {1, 0}) {
            // The record is built by hand, not with makePacket, so dataSize can be 0 while data[0]
            // still holds the command.
            aPacket* p = aPacket_Create();
            p->data[0] = static_cast<uint8_t>(command);
            p->dataSize = size;
            const bool expected = notUEI.count(command) != 0;
            EXPECT_EQ(aUEI_isNotUEIPayload(p), expected);
            EXPECT_EQ(aUEI_isUEIPayload(p), !expected);
            aPacket_Destroy(&p);
        }
    }
    // For null, both functions agree that the payload is UEI, so isUEIPayload stays the negation
    // of isNotUEIPayload.
    EXPECT_FALSE(aUEI_isNotUEIPayload(nullptr));
    EXPECT_TRUE(aUEI_isUEIPayload(nullptr));
}

// As the cases show, a stream packet needs a UEI command and at least five data bytes. data[1]
// must have its top two bits clear, so 0x43, 0x83 and 0xC3 are refused. data[2] must have bit 0x40
// set, while its 0x80 bit does not matter.
TEST(UEI, StreamPackets) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        bool stream;
    } cases[] = {
        {"sample", {0x12, 0x03, 0x41, 0x00, 0x07}, true},
        {"sample with error bit", {0x12, 0x03, 0xC1, 0x00, 0x07}, true},
        {"four bytes only", {0x12, 0x03, 0x41, 0x07}, false},
        {"get reply without stream bit", {0x12, 0x03, 0x01, 0x00, 0x07}, false},
        {"get request", {0x12, 0x43, 0x41, 0x00, 0x07}, false},
        {"set request", {0x12, 0x83, 0x41, 0x00, 0x07}, false},
        {"ack", {0x12, 0xC3, 0x41, 0x00, 0x07}, false},
        {"not UEI", {73, 0x03, 0x41, 0x00, 0x07}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Packet p = makePacket(c.data);
        EXPECT_EQ(aUEI_isStreamPacket(p.get()), c.stream);
    }
    EXPECT_FALSE(aUEI_isStreamPacket(nullptr));
}

TEST(Version, PackingParsingAndText) {
    struct Case {
        uint8_t major, minor, patch;
        uint32_t word;
        bool legacy;
        const char* text;
    } cases[] = {
        {2, 14, 9, 0x2E000009, true, "2.14.9"},
        {2, 15, 0, 0x2F020F00, false, "2.15.0"},
        {3, 0, 1, 0x2F030001, false, "3.0.1"},
        {1, 12, 44, 0x1C00002C, true, "1.12.44"},
        {0, 0, 0, 0x00000000, true, "0.0.0"},
        {2, 12, 2, 0x2C000002, true, "2.12.2"},
        {255, 255, 255, 0x2FFFFFFF, false, "255.255.255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(aVersion_Pack(c.major, c.minor, c.patch), c.word);
        EXPECT_EQ(aVersion_IsLegacyFormat(c.word), c.legacy);
        EXPECT_EQ(aVersion_ParseMajor(c.word), c.major);
        EXPECT_EQ(aVersion_ParseMinor(c.word), c.minor);
        EXPECT_EQ(aVersion_ParsePatch(c.word), c.patch);
        char text[32];
        // The return value is the length of the full text, as snprintf reports it.
        EXPECT_EQ(aVersion_ParseString(c.word, text, sizeof text),
                  static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(text, c.text);
    }

    // Legacy words carry a 24-bit patch that packing never produces.
    struct Parsed {
        uint32_t word;
        const char* text;
    } parsed[] = {
        {0x1C00012C, "1.12.300"},
        {0x2EFFFFFF, "2.14.16777215"},
        {0x2F000000, "0.0.0"}, // the marker alone reads as current format
    };
    for (const auto& p : parsed) {
        char text[32];
        aVersion_ParseString(p.word, text, sizeof text);
        EXPECT_STREQ(text, p.text);
    }

    // snprintf semantics: truncated text, full count.
    char small[4] = "xyz";
    // Four bytes hold "2.1" and the terminator. The return is still 6, the length of "2.15.0".
    EXPECT_EQ(aVersion_ParseString(0x2F020F00, small, sizeof small), 6);
    EXPECT_STREQ(small, "2.1");
    // With a null buffer nothing is written, whatever size is passed, but the full length is still
    // returned.
    EXPECT_EQ(aVersion_ParseString(0x2F020F00, nullptr, 0), 6);
    EXPECT_EQ(aVersion_ParseString(0x2F020F00, nullptr, 99), 6);
}

TEST(Version, OrderingOfWordsAndComparison) {
    // Every current word sorts above every legacy word.
    EXPECT_LT(aVersion_Pack(2, 14, 255), aVersion_Pack(2, 15, 0));
    EXPECT_LT(aVersion_Pack(1, 15, 255), aVersion_Pack(2, 0, 0));

    struct Case {
        uint8_t a[3], b[3];
        bool atLeast;
    } cases[] = {
        {{2, 10, 4}, {2, 10, 4}, true},   {{2, 10, 3}, {2, 10, 4}, false},
        {{3, 0, 0}, {2, 255, 255}, true}, {{2, 11, 0}, {2, 10, 200}, true},
        {{2, 9, 255}, {2, 10, 0}, false}, {{1, 255, 255}, {2, 0, 0}, false},
        {{0, 0, 0}, {0, 0, 0}, true},     {{255, 255, 255}, {255, 255, 254}, true},
    };
    // The result is true when version a is at least version b, compared major first, then minor,
    // then patch.
    for (const auto& c : cases) {
        EXPECT_EQ(aVersion_IsAtLeastCompare(c.a[0], c.a[1], c.a[2], c.b[0], c.b[1], c.b[2]),
                  c.atLeast)
            << +c.a[0] << '.' << +c.a[1] << '.' << +c.a[2] << " vs " << +c.b[0] << '.' << +c.b[1]
            << '.' << +c.b[2];
    }

    // The library reports its own version as 2.12.2. GetString returns the same pointer on every
    // call.
    EXPECT_EQ(aVersion_GetMajor(), 2);
    EXPECT_EQ(aVersion_GetMinor(), 12);
    EXPECT_EQ(aVersion_GetPatch(), 2);
    EXPECT_STREQ(aVersion_GetString(), "2.12.2");
    EXPECT_EQ(aVersion_GetString(), aVersion_GetString());
    // IsAtLeast compares the library's own version against the one given.
    EXPECT_TRUE(aVersion_IsAtLeast(2, 12, 2));
    EXPECT_TRUE(aVersion_IsAtLeast(2, 11, 9));
    EXPECT_FALSE(aVersion_IsAtLeast(2, 12, 3));
    EXPECT_FALSE(aVersion_IsAtLeast(3, 0, 0));
}

TEST(Version, Features) {
    // Only the exact, case-sensitive name matches. The description that follows it in the feature
    // list does not count.
    EXPECT_TRUE(aVersion_HasFeature("VERSION"));
    for (const char* name : {"version", "VERSION ", "VER", "", "Version Query API"})
        EXPECT_FALSE(aVersion_HasFeature(name)) << '"' << name << '"';
    EXPECT_FALSE(aVersion_HasFeature(nullptr));

    // The caller owns the returned list. DestroyFeatureList frees it and nulls the pointer, so a
    // second call gives aErrParam.
    char* list = aVersion_GetFeatureList();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "VERSION - Version Query API");
    EXPECT_EQ(aVersion_DestroyFeatureList(&list), aErrNone);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(aVersion_DestroyFeatureList(&list), aErrParam);
    EXPECT_EQ(aVersion_DestroyFeatureList(nullptr), aErrParam);
}

TEST(LinkSpec, CreateCopyDestroy) {
    // Create stores the type in the first four bytes and zeroes every other byte of the struct.
    for (linkType type : {INVALID, USB, TCPIP, SERIAL, LANWIRE_SERIAL}) {
        linkSpec* spec = aLinkSpec_Create(type);
        ASSERT_NE(spec, nullptr);
        auto* raw = reinterpret_cast<const uint8_t*>(spec);
        EXPECT_EQ(std::memcmp(raw, &type, 4), 0);
        for (size_t i = 4; i < sizeof(linkSpec); ++i)
            ASSERT_EQ(raw[i], 0) << i;
        aLinkSpec_Destroy(&spec);
    }

    linkSpec* serial = aLinkSpec_Create(SERIAL);
    serial->serial_num = 0x40F5849A;
    serial->baudrate = 115200;
    std::strcpy(serial->port_name, "/dev/ttyS9");
    // The copy is new memory whose bytes equal the source across the whole struct, port name
    // included.
    linkSpec* copy = aLinkSpec_Copy(serial);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, serial);
    EXPECT_EQ(std::memcmp(copy, serial, sizeof(linkSpec)), 0);
    EXPECT_STREQ(copy->port_name, "/dev/ttyS9");
    EXPECT_EQ(aLinkSpec_Copy(nullptr), nullptr);

    EXPECT_EQ(aLinkSpec_Destroy(&serial), aErrNone);
    EXPECT_EQ(serial, nullptr);
    EXPECT_EQ(aLinkSpec_Destroy(&serial), aErrParam);
    EXPECT_EQ(aLinkSpec_Destroy(nullptr), aErrParam);
    aLinkSpec_Destroy(&copy);
}

// This pins the struct layout: the address sits at byte offset 24 in network order and the port at
// offset 28 in host order. The port check reads the low byte first, so it assumes a little-endian
// host.
TEST(LinkSpec, IpAddressIsInNetworkOrder) {
    linkSpec* spec = aLinkSpec_Create(TCPIP);
    ASSERT_EQ(inet_pton(AF_INET, "127.0.0.1", &spec->ip_address), 1);
    spec->port = 9000;
    auto* raw = reinterpret_cast<const uint8_t*>(spec);
    const uint8_t loopback[] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(raw + 24, loopback, 4), 0);
    EXPECT_EQ(spec->ip_address, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(raw[28] | raw[29] << 8, 9000); // host order
    aLinkSpec_Destroy(&spec);
}

TEST(LinkSpec, LanwireTypes) {
    // Types 4 to 7 are the LANWIRE ones, and each LANWIRE_X equals X plus 4.
    for (int t = 0; t <= 8; ++t)
        EXPECT_EQ(isLANWIRE(static_cast<linkType>(t)), t >= 4 && t <= 7) << t;
    EXPECT_EQ(USB + 4, LANWIRE_USB);
    EXPECT_EQ(TCPIP + 4, LANWIRE_TCPIP);
    EXPECT_EQ(SERIAL + 4, LANWIRE_SERIAL);
}

TEST(ModelNames, TableAndLookup) {
    // The names the tool prints, pinned here rather than read back from the table they test.
    const std::map<uint32_t, std::string> names = {
        {4, "VX-Hub4"},    {5, "VX-Hub8"},     {6, "VX-Hub4P"},   {7, "VX-Switch2"},
        {9, "VX-Switch4"}, {10, "VX-DAQ8"},    {11, "VX-DAQ16"},  {13, "VX-IO24"},
        {14, "VX-IO48"},   {15, "VX-Relay8"},  {17, "VX-Power2"}, {18, "VX-Power6"},
        {19, "VX-Load1"},  {21, "VX-Thermo4"}, {23, "VX-Router"}, {26, "VX-NetBridge"},
        {27, "VX-DevKit"},
    };
    ASSERT_EQ(names.size(), 17u);
    // Every code from 0 to 300 that is missing from the table must give "Unknown".
    for (uint32_t code = 0; code <= 300; ++code) {
        auto known = names.find(code);
        EXPECT_STREQ(aDefs_GetModelName(code),
                     known == names.end() ? "Unknown" : known->second.c_str())
            << code;
    }
    // These codes share low bits with known entries, such as 0x104 with 4 and 0x80000005 with 5.
    // Getting "Unknown" shows the lookup compares the whole 32-bit code.
    for (uint32_t code : {0x104u, 0x10004u, 0x80000005u, 0xFFFFFFFFu})
        EXPECT_STREQ(aDefs_GetModelName(code), "Unknown") << code;

    size_t count = 0;
    // The count comes back through the out parameter. With 17 entries and a map equal to names,
    // the table holds no duplicate codes and no extra entries.
    const aModelName* table = aDefs_GetModelTable(&count);
    ASSERT_EQ(count, names.size());
    std::map<uint32_t, std::string> listed;
    for (size_t i = 0; i < count; ++i)
        listed[table[i].code] = table[i].name;
    EXPECT_EQ(listed, names);
}

} // namespace
