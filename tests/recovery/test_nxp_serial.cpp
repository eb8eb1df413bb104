// The LPC17xx serial ISP client: its text codecs and flash layout on their own, and every
// exchange against the simulated boot ROM over a real pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <numeric>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

#include "app/Log.h"
#include "recovery/LpcFlashImage.h"
#include "recovery/NXPSerialClass.h"
#include "recovery/recovery_testing.h"
#include "sim/bootrom/LpcIspSim.h"

namespace {

using recovery_testing::Bytes;
using recovery_testing::pattern;
using Kind = sim::IspFault::Kind;

// The 80-byte buffer takes the longest line, 45 bytes encoded as 61 characters, as UuencodeLines
// checks.
std::string encode(const Bytes& data) {
    char line[80];
    NXPSerialClass::uuencode(line, data.data(), data.size());
    return line;
}

// ---- codecs, tables and layout -----------------------------------------------------------

TEST(IspText, UuencodeLines) {
    // Each line starts with a length character, space plus the byte count ('#' for 3, '!' for 1);
    // zero values are written as '`', and one byte is padded to a full group of four characters.
    EXPECT_EQ(encode({0, 0, 0}), "#````");
    EXPECT_EQ(encode({0x41}), "!00``");
    EXPECT_EQ(encode({'C', 'a', 't'}), "#0V%T");
    // A full 45-byte line: 'M' for the count, then 60 characters for 15 groups of three bytes.
    const std::string full = encode(pattern(45, 3));
    EXPECT_EQ(full.size(), 61u);
    EXPECT_EQ(full[0], 'M');
}

TEST(IspText, UudecodeRoundTripsEveryLength) {
    // Every line length is tried. The output is pre-filled with 0xEE, so a byte left unwritten or
    // written twice shows up in the comparison.
    for (size_t n = 1; n <= NXPSerialClass::MAX_BYTES_PER_LINE; ++n) {
        const Bytes data = pattern(n, static_cast<uint8_t>(n));
        const std::string line = encode(data);
        EXPECT_TRUE(NXPSerialClass::uulineComplete(line)) << n;
        Bytes out(n, 0xEE);
        ASSERT_EQ(NXPSerialClass::uudecode(out.data(), out.size(), line), n);
        EXPECT_EQ(out, data) << n;
    }
}

TEST(IspText, UudecodeRefusesWhatDoesNotFit) {
    const std::string line = encode(pattern(45, 1));
    Bytes small(44, 0xEE);
    // A line announcing more bytes than the buffer holds is refused whole: 0 is returned and not
    // one byte is written.
    EXPECT_EQ(NXPSerialClass::uudecode(small.data(), small.size(), line), 0u);
    EXPECT_EQ(small, Bytes(44, 0xEE));
    // A line cut short decodes what it holds and stops.
    Bytes out(45, 0xEE);
    // Nine characters are the length character plus two groups, so six bytes; the return value is
    // still the 45 the length character announces, while out[6] shows that decoding stopped after
    // those six.
    EXPECT_EQ(NXPSerialClass::uudecode(out.data(), out.size(), line.substr(0, 9)), 45u);
    EXPECT_FALSE(NXPSerialClass::uulineComplete(line.substr(0, 9)));
    EXPECT_EQ(out[6], 0xEE);
}

TEST(IspText, ReturnCodesAreParsedWhole) {
    struct Case {
        const char* line;
        int code;
    } cases[] = {{"0\r\n", 0},   {"10\r\n", 10}, {"19\r\n", 19}, {"1\r\n", 1},   {"0", -1},
                 {"OK\r\n", -1}, {"\r\n", -1},   {"0 \r\n", -1}, {"-1\r\n", -1}, {"1000\r\n", -1}};
    for (const Case& c : cases)
        EXPECT_EQ(NXPSerialClass::ParseReturnCode(c.line), c.code) << c.line;
    // GetErrorText accepts the code with or without the "\r\n"; unknown numbers and non-numbers
    // give "Unknown error".
    EXPECT_STREQ(NXPSerialClass::GetErrorText("19\r\n"), "CODE_READ_PROTECTION_ENABLED");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("10"), "COMPARE_ERROR");
    for (const char* unknown : {"25", "-1", "garbage", ""})
        EXPECT_STREQ(NXPSerialClass::GetErrorText(unknown), "Unknown error") << unknown;
}

TEST(IspText, NumberLines) {
    uint32_t v = 0;
    EXPECT_TRUE(NXPSerialClass::ParseNumberLine("637615927\r\n", v));
    EXPECT_EQ(v, 637615927u);
    // The full uint32_t range is accepted; 4294967296 overflows and is refused, as are a missing
    // terminator, trailing text, a sign and a leading space.
    EXPECT_TRUE(NXPSerialClass::ParseNumberLine("4294967295\r\n", v));
    EXPECT_EQ(v, 0xFFFFFFFFu);
    for (const char* bad : {"4294967296\r\n", "12x\r\n", "12", "\r\n", "-5\r\n", " 5\r\n"})
        EXPECT_FALSE(NXPSerialClass::ParseNumberLine(bad, v)) << bad;
}

TEST(IspTables, SectorsCopyLengthsAndWaits) {
    struct {
        uint32_t address, sector;
    } sectors[] = {{0, 0},        {0x0FFF, 0},   {0x1000, 1},   {0xFFFF, 15},  {0x10000, 16},
                   {0x17FFF, 16}, {0x18000, 17}, {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30}};
    for (auto s : sectors)
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(s.address), s.sector) << s.address;
    struct {
        uint32_t count, copy;
    } copies[] = {{1, 256},     {256, 256},   {257, 512},   {300, 512},
                  {1024, 1024}, {1025, 4096}, {4096, 4096}, {5000, 5000}};
    for (auto c : copies)
        EXPECT_EQ(NXPSerialClass::CopyLength(c.count), c.copy) << c.count;
    EXPECT_EQ(WAIT_TIME_MS(14, 115200), 2u);
    // Even a zero-byte transfer at rate zero gets a wait of 1 ms rather than none.
    EXPECT_EQ(WAIT_TIME_MS(0, 0), 1u);
    EXPECT_EQ(WAIT_TIME_MS(100, 2400), 383u);
}

// Expects success and hands back the image either way, so a failed build shows up both as a test
// failure and as an empty chunk list.
LpcFlashImage layout(const std::vector<LpcFlashImage::Block>& blocks,
                     std::string* error = nullptr) {
    LpcFlashImage image;
    std::string why;
    EXPECT_TRUE(image.Build(blocks, why)) << why;
    if (error) *error = why;
    return image;
}

TEST(LpcFlashLayout, ChunksPaddedPreparedThroughTheCopyVectorsLast) {
    const Bytes low = pattern(5000, 1), high = pattern(300, 2), tail = pattern(6, 3);
    // Blocks: 5000 bytes at 0 holding the vectors, 300 at 0x10000 and 6 at 0x2F00. ImageBytes
    // counts unpadded data: 5000 + 300 + 6 = 5306.
    LpcFlashImage image = layout({{0, low}, {0x10000, high}, {0x2F00, tail}});
    const auto& chunks = image.Chunks();
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(image.ImageBytes(), 5306u);
    // Blocks whole and in file order, but the one holding the vector table last, its sector 0
    // chunk at its end.
    EXPECT_EQ(chunks[0].target, 0x10000u);
    // The 300 bytes at 0x10000 are padded to CopyLength(300) = 512.
    EXPECT_EQ(chunks[0].bytes.size(), 512u);
    EXPECT_EQ(chunks[1].target, 0x2F00u);
    EXPECT_EQ(chunks[1].bytes.size(), 256u);
    // A 256-byte copy from 0x2F00 stays in sector 2.
    EXPECT_EQ(chunks[1].lastSector, 2u);
    EXPECT_EQ(chunks[2].target, 0x1000u);
    // The 5000-byte block is split into 4096 bytes at 0 and the 904 left at 0x1000; length keeps
    // 904 while bytes is padded to a 1024-byte copy.
    EXPECT_EQ(chunks[2].length, 904u);
    EXPECT_EQ(chunks[2].bytes.size(), 1024u);
    // Within the block holding the vectors, the chunk at 0 comes after its other chunks, so it is
    // written last of all.
    EXPECT_EQ(chunks[3].target, 0u);
    for (size_t i = 0; i < chunks.size(); ++i)
        EXPECT_EQ(chunks[i].block, std::vector<size_t>({1, 2, 0, 0})[i]);
    // Padding is erased flash, never what RAM held before.
    EXPECT_TRUE(std::all_of(chunks[0].bytes.begin() + 300, chunks[0].bytes.end(),
                            [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::equal(high.begin(), high.end(), chunks[0].bytes.begin()));

    // A block that writes into sector 0 without the vectors goes before the one holding them.
    LpcFlashImage shared = layout({{0, pattern(256, 5)}, {0x800, pattern(5000, 6)}});
    ASSERT_EQ(shared.Chunks().size(), 3u);
    EXPECT_EQ(shared.Chunks()[0].target, 0x1800u);
    EXPECT_EQ(shared.Chunks()[1].target, 0x800u);
    EXPECT_EQ(shared.Chunks()[2].target, 0u);

    // A short chunk near a sector's end is copied whole: prepare covers the next sector too.
    LpcFlashImage crossing = layout({{0xF00, pattern(300, 4)}});
    ASSERT_EQ(crossing.Chunks().size(), 1u);
    EXPECT_EQ(crossing.Chunks()[0].firstSector, 0u);
    EXPECT_EQ(crossing.Chunks()[0].lastSector, 1u);
}

TEST(LpcFlashLayout, RefusesWhatThePartCannotTake) {
    struct Case {
        const char* what;
        std::vector<LpcFlashImage::Block> blocks;
    } cases[] = {
        {"no blocks", {}},
        {"empty block", {{0x1000, {}}}},
        {"not on a copy boundary", {{0x1004, pattern(16, 1)}}},
        {"past the end of flash", {{0x7FF00, pattern(0x200, 1)}}},
        {"outside flash", {{0x10000000, pattern(16, 1)}}},
        {"copy padding past the end", {{0x7FF00, pattern(300, 1)}}},
        {"padding over the next block", {{0x1000, pattern(300, 1)}, {0x1100, pattern(16, 2)}}},
        {"same address twice", {{0x2000, pattern(16, 1)}, {0x2000, pattern(16, 2)}}},
    };
    // Each refusal must come with a reason and leave no chunks, so a caller cannot program a
    // partial layout. Worked cases: 0x7FF00 + 0x200 ends past 0x80000; 300 bytes pad to 512 and
    // run past the end from 0x7FF00, or over the block at 0x1100 from 0x1000.
    for (const Case& c : cases) {
        LpcFlashImage image;
        std::string error;
        EXPECT_FALSE(image.Build(c.blocks, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_TRUE(image.Chunks().empty()) << c.what;
    }
}

// ---- against the simulated boot ROM ------------------------------------------------------

class Isp : public ::testing::Test {
protected:
    // SetUp opens the simulator's pseudo-terminal and connects at 115200 but does not synchronise;
    // tests call sync() themselves, or leave it out to test what comes before it.
    explicit Isp(sim::LpcIspConfig config = {}) : rom(std::move(config)) {}
    void SetUp() override {
        tty = rom.open();
        ASSERT_EQ(isp.Connect(tty, 115200), aErrNone);
    }
    // ASSERT_EQ inside a helper returns only from the helper, so a test carries on after a failed
    // sync and reports the later failures too.
    void sync() { ASSERT_EQ(isp.Sync(), aErrNone); }
    std::vector<std::string> commands() {
        std::vector<std::string> c;
        // The recorded command lines are copied out inside inspect, so the test never holds on to
        // the simulator's own state.
        rom.inspect([&](const sim::LpcIspRom& r) { c = r.commands(); });
        return c;
    }
    sim::LpcIspSim rom;
    std::string tty;
    NXPSerialClass isp;
};

TEST_F(Isp, ConnectPicksTheRate) {
    struct {
        uint32_t asked, used;
    } cases[] = {{115200, 115200}, {100000, 115200}, {300, 2400}, {460800, 9600}, {230400, 230400}};
    for (auto c : cases) {
        ASSERT_EQ(isp.Connect(tty, c.asked), aErrNone);
        EXPECT_EQ(isp.BaudRate(), c.used);
        EXPECT_EQ(rom.hostRate(), c.used) << c.asked;
    }
    // The port is this client's alone while it is connected.
    NXPSerialClass second;
    // While the first client holds the port, a second gets aErrBusy and stays unconnected; a path
    // that does not exist gives aErrNotFound.
    EXPECT_EQ(second.Connect(tty, 115200), aErrBusy);
    EXPECT_FALSE(second.Connected());
    NXPSerialClass other;
    EXPECT_EQ(other.Connect("/dev/nonexistent-isp-port", 115200), aErrNotFound);
    EXPECT_FALSE(other.Connected());
}

TEST_F(Isp, SyncAndFingerprint) {
    sync();
    EXPECT_TRUE(isp.Echo());
    rom.inspect([](const sim::LpcIspRom& r) {
        EXPECT_TRUE(r.synchronized());
        // 14746 is the crystal value the client sent during synchronisation, as the simulator
        // recorded it.
        EXPECT_EQ(r.crystalKHz(), 14746u);
    });
    ASSERT_EQ(isp.GetDeviceID(), aErrNone);
    // The expected serial is the simulator's default configuration, so the test follows any change
    // to that default.
    const std::array<uint32_t, 4> expected = sim::LpcIspConfig{}.serial;
    EXPECT_EQ(isp.SerialNumber(), expected);
    int64_t part = 0;
    ASSERT_EQ(isp.GetPartNumber(part), aErrNone);
    EXPECT_EQ(part, 0x26013F37);
    uint8_t major = 0, minor = 0;
    ASSERT_EQ(isp.GetBootLoaderVersion(major, minor), aErrNone);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 1);

    // A second probe of a boot ROM that is already synchronised (another -N): it answers
    // commands, so it is taken as it is.
    isp.Disconnect();
    NXPSerialClass again;
    ASSERT_EQ(again.Connect(tty, 115200), aErrNone);
    ASSERT_EQ(again.Sync(), aErrNone);
    ASSERT_EQ(again.GetDeviceID(), aErrNone);
    EXPECT_EQ(again.SerialNumber(), expected);
}

TEST_F(Isp, EchoOffAndOn) {
    sync();
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    EXPECT_FALSE(isp.Echo());
    // The simulator's echo flag must follow the client's, otherwise later replies would be read
    // with echo bytes the client does not expect.
    rom.inspect([](const sim::LpcIspRom& r) { EXPECT_FALSE(r.echo()); });
    ASSERT_EQ(isp.GetDeviceID(), aErrNone);
    ASSERT_EQ(isp.SetEcho(true), aErrNone);
    EXPECT_TRUE(isp.Echo());
    ASSERT_EQ(isp.GetDeviceID(), aErrNone);
}

TEST_F(Isp, WriteAndReadBackWithAndWithoutEcho) {
    sync();
    for (bool echo : {true, false}) {
        ASSERT_EQ(isp.SetEcho(echo), aErrNone);
        // 900 bytes are 20 lines of 45, one checksummed block; 904 runs four bytes into a second
        // block; 4096 spans several. Each count is tried with echo on and off, and the seed
        // changes with both so the data differs between rounds.
        for (uint32_t count : {4u, 900u, 904u, 4096u}) {
            const Bytes data = pattern(count, static_cast<uint8_t>(count + echo));
            ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, count, data.data()), aErrNone)
                << count << " echo " << echo;
            Bytes back(count);
            ASSERT_EQ(isp.Read(NXPSerialClass::WRITE_ADDRESS, count, back.data()), aErrNone);
            EXPECT_EQ(back, data) << count << " echo " << echo;
        }
    }
    // No block needed resending: each checksum the client sent matched.
    rom.inspect([](const sim::LpcIspRom& r) { EXPECT_EQ(r.resends(), 0u); });
}

TEST_F(Isp, WriteRefusesCountsBeforeSending) {
    sync();
    const size_t before = commands().size();
    const Bytes data = pattern(8, 1);
    // Each call has arguments the client refuses itself: a count of 6 or 0, a null buffer, a
    // prepare ending before it starts, a 5000-byte copy (not a copy length) and a copy to 0x80.
    // The unchanged command count shows nothing reached the line.
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 6, data.data()), aErrParam);
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 0, data.data()), aErrParam);
    EXPECT_EQ(isp.Read(NXPSerialClass::WRITE_ADDRESS, 6, nullptr), aErrParam);
    EXPECT_EQ(isp.Prepare(5, 3), aErrParam);
    EXPECT_EQ(isp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 5000), aErrParam);
    EXPECT_EQ(isp.CopyToFlash(0x80, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    EXPECT_EQ(commands().size(), before);
}

TEST_F(Isp, ResendSendsTheBlockAgainAndTheThirdFailureEndsTheWrite) {
    sync();
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    // One resend for W: the client sends the block again and the write still succeeds, leaving
    // LastFailure at None.
    rom.addFault({Kind::Resend, 'W', 1});
    const Bytes data = pattern(901, 9); // 21 lines: two checksums
    ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 904, pattern(904, 9).data()), aErrNone);
    Bytes back(904);
    ASSERT_EQ(isp.Read(NXPSerialClass::WRITE_ADDRESS, 904, back.data()), aErrNone);
    EXPECT_EQ(back, pattern(904, 9));
    rom.inspect([](const sim::LpcIspRom& r) { EXPECT_EQ(r.resends(), 1u); });

    EXPECT_EQ(isp.LastFailure(), NXPSerialClass::Failure::None);

    // With a count of 0 the fault stays on for the whole write here: three more resends, then
    // aErrTimeout with Failure::Resent.
    rom.addFault({Kind::Resend, 'W', 0});
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 904, pattern(904, 10).data()), aErrTimeout);
    EXPECT_EQ(isp.LastFailure(), NXPSerialClass::Failure::Resent);
    rom.inspect([](const sim::LpcIspRom& r) { EXPECT_EQ(r.resends(), 1u + 3u); });
}

TEST_F(Isp, ReadChecksumFailuresAreResentThenGiveUp) {
    sync();
    // The simulator's flash is erased by default, so 1200 bytes from 0x1000 read back as 0xFF. One
    // corrupted block is asked for again and the read still succeeds.
    rom.addFault({Kind::ReadCorrupt, 'R', 1});
    Bytes back(1200);
    ASSERT_EQ(isp.Read(0x1000, 1200, back.data()), aErrNone);
    EXPECT_EQ(back, Bytes(1200, 0xFF));
    EXPECT_EQ(isp.LastFailure(), NXPSerialClass::Failure::None);
    // With the corruption staying on, the client gives up with aErrTimeout and records
    // BadChecksum.
    rom.addFault({Kind::ReadCorrupt, 'R', 0});
    EXPECT_EQ(isp.Read(0x1000, 1200, back.data()), aErrTimeout);
    EXPECT_EQ(isp.LastFailure(), NXPSerialClass::Failure::BadChecksum);
}

// The boot ROM's compare and blank check, with the offsets they answer.
TEST_F(Isp, CompareAndBlankCheck) {
    sync();
    ASSERT_EQ(isp.Unlock(), aErrNone);
    const Bytes data = pattern(256, 7);
    ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 256, data.data()), aErrNone);
    uint32_t offset = 0, contents = 0;
    // Sectors 2 and 3 are still blank before the copy, so the blank check passes.
    ASSERT_EQ(isp.BlankCheck(2, 3, offset, contents), aErrNone);
    ASSERT_EQ(isp.Prepare(2, 2), aErrNone);
    ASSERT_EQ(isp.CopyToFlash(0x2000, NXPSerialClass::WRITE_ADDRESS, 256), aErrNone);
    EXPECT_EQ(isp.Compare(0x2000, NXPSerialClass::WRITE_ADDRESS, 256, offset), aErrNone);
    // After the copy sector 2 is no longer blank. The offset is 0 and contents is the first word
    // there, built from data[0..3] in little-endian order.
    EXPECT_EQ(isp.BlankCheck(2, 3, offset, contents), aErrParam);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(contents, uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                            uint32_t(data[3]) << 24);
    // RAM changed after the copy: the first word that differs.
    Bytes changed = data;
    changed[201] ^= 1;
    ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 256, changed.data()), aErrNone);
    EXPECT_EQ(isp.Compare(0x2000, NXPSerialClass::WRITE_ADDRESS, 256, offset), aErrParam);
    // Byte 201 lies in the word at 200, and Compare reports the word's offset; LastReturnCode
    // keeps the 10 from the boot ROM.
    EXPECT_EQ(offset, 200u);
    EXPECT_EQ(isp.LastReturnCode(), 10);
    // The boot ROM's other refusals are not taken for a difference.
    offset = 77;
    EXPECT_EQ(isp.Compare(0x2001, NXPSerialClass::WRITE_ADDRESS, 256, offset), aErrParam);
    EXPECT_EQ(isp.LastReturnCode(), 13);
    // At 0x2001 the boot ROM answers code 13, not a difference, so the offset keeps the 77 it was
    // given.
    EXPECT_EQ(offset, 77u);
    EXPECT_EQ(isp.BlankCheck(3, 2, offset, contents), aErrParam);
    // BlankCheck(3, 2) was refused by the client, so the last command sent is still the compare at
    // 0x2001: 8193 is 0x2001 and 268439552 is WRITE_ADDRESS in decimal.
    EXPECT_EQ(commands().back(), "M 8193 268439552 256");
}

// A return code is judged whole, also the two-digit ones while echo is on.
TEST_F(Isp, RefusalsAreErrors) {
    sync();
    ASSERT_TRUE(isp.Echo());
    ASSERT_EQ(isp.Unlock(), aErrNone);
    struct {
        char letter;
        int code;
    } refusals[] = {{'P', 10}, {'E', 9},  {'U', 16}, {'A', 12}, {'B', 17},
                    {'C', 11}, {'W', 14}, {'R', 19}, {'G', 15}};
    for (auto r : refusals)
        rom.addFault({Kind::ReturnCode, r.letter, 1, r.code});
    const Bytes data = pattern(256, 1);
    EXPECT_EQ(isp.Prepare(0, 1), aErrParam);
    EXPECT_EQ(isp.Erase(0, 1), aErrParam);
    EXPECT_EQ(isp.Unlock(), aErrParam);
    EXPECT_EQ(isp.SetEcho(false), aErrParam);
    // A refused SetEcho leaves the client's echo flag as it was, matching the boot ROM.
    EXPECT_TRUE(isp.Echo());
    EXPECT_EQ(isp.SetBaudRate(57600), aErrParam);
    EXPECT_EQ(isp.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 256, data.data()), aErrParam);
    Bytes back(256);
    EXPECT_EQ(isp.Read(0x1000, 256, back.data()), aErrParam);
    EXPECT_EQ(isp.ExecuteFrom(0), aErrParam);
    // The boot ROM's own refusals come through the same way.
    EXPECT_EQ(isp.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam); // unprepared
    EXPECT_EQ(isp.Prepare(0, 30), aErrParam); // INVALID_SECTOR
    // Nothing reached flash and the part was never started, though every command was tried.
    rom.inspect([](const sim::LpcIspRom& r) {
        EXPECT_EQ(r.copies(), 0u);
        EXPECT_FALSE(r.running());
    });
}

TEST_F(Isp, ReplyLinesOtherThanTheirCountAreErrors) {
    sync();
    // A refused N leaves SerialNumber all zero, not half filled from a reply the client did not
    // accept.
    const std::array<uint32_t, 4> none{};
    rom.addFault({Kind::ReturnCode, 'N', 1, 19});
    EXPECT_EQ(isp.GetDeviceID(), aErrParam);
    EXPECT_EQ(isp.SerialNumber(), none);
    // The next one is answered; the words are taken.
    ASSERT_EQ(isp.GetDeviceID(), aErrNone);
}

TEST_F(Isp, SilenceEndsEachCallWithinItsBound) {
    rom.addFault({Kind::Silent, '?', 1});
    // With the sync unanswered, Sync must fail rather than wait forever. The timeout case for N
    // uses its own simulator and client, synchronised from the start.
    EXPECT_NE(isp.Sync(), aErrNone);
    sim::LpcIspSim other;
    NXPSerialClass client;
    ASSERT_EQ(client.Connect(other.open(), 115200), aErrNone);
    ASSERT_EQ(client.Sync(), aErrNone);
    other.addFault({Kind::Silent, 'N', 1});
    EXPECT_EQ(client.GetDeviceID(), aErrTimeout);
}

TEST_F(Isp, TheLineGoingAwayEndsAWait) {
    sync();
    rom.addFault({Kind::Silent, 'N', 1});
    // The closer waits up to 30 s for the boot ROM to record the N command, then closes the line
    // under the waiting client.
    std::thread closer([&] {
        rom.waitFor([](const sim::LpcIspRom& r) { return !r.commands().empty(); },
                    std::chrono::seconds(30));
        rom.close();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(isp.GetDeviceID(), aErrNone);
    closer.join();
    // The wait must end because the line went away, well before three reply timeouts have passed.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(NXPSerialClass::REPLY_TIMEOUT_MS * 3));
}

// Another rate for programming: the boot ROM is moved first, then the port.
TEST_F(Isp, ChangingTheRateMovesBothEnds) {
    sync();
    // Reopening the port at another rate alone leaves the two ends apart.
    isp.Disconnect();
    NXPSerialClass stray;
    // A client at 230400 talks past a boot ROM still at 115200 and gets no valid reply.
    ASSERT_EQ(stray.Connect(tty, 230400), aErrNone);
    EXPECT_NE(stray.GetDeviceID(), aErrNone);
    stray.Disconnect();

    ASSERT_EQ(isp.Connect(tty, 115200), aErrNone);
    ASSERT_EQ(isp.Sync(), aErrNone); // clears what the stray client left half sent
    ASSERT_EQ(isp.ChangeBaudRate(230400), aErrNone);
    EXPECT_EQ(isp.BaudRate(), 230400u);
    ASSERT_EQ(isp.GetDeviceID(), aErrNone);
    rom.inspect([](const sim::LpcIspRom& r) { EXPECT_EQ(r.rate(), 230400u); });
    // 100000 is refused with aErrParam; the rate stays at 230400.
    EXPECT_EQ(isp.ChangeBaudRate(100000), aErrParam);
}

// A rate the part refuses, or one it takes but cannot keep to: both ends stay at (or come back
// to) the old rate, and the part still answers there.
TEST_F(Isp, ARateThePartDoesNotKeepFallsBack) {
    sync();
    struct Case {
        sim::IspFault fault;
        aErr result;
    } cases[] = {{{Kind::ReturnCode, 'B', 1, 17}, aErrParam},
                 {{Kind::BaudIgnored, 'B', 1}, aErrConfiguration}};
    for (const Case& c : cases) {
        rom.addFault(c.fault);
        EXPECT_EQ(isp.ChangeBaudRate(230400), c.result);
        EXPECT_EQ(isp.BaudRate(), 115200u);
        EXPECT_EQ(rom.hostRate(), 115200u);
        rom.inspect([](const sim::LpcIspRom& r) { EXPECT_EQ(r.rate(), 115200u); });
        ASSERT_EQ(isp.GetDeviceID(), aErrNone);
    }
}

// A host interrupted half way (killed, unplugged) leaves the boot ROM where it was: fresh, at its
// prompt, in the middle of a command line, a write or a read, with echo on or off. The next
// client brings it back to its prompt, finishing what was begun as the protocol allows, and
// nothing in flash is touched on the way.
TEST(IspResync, FromEveryStateAHostCanLeaveTheBootRomIn) {
    using recovery_testing::RawLine;
    auto synced = [](RawLine& l) {
        // Each take count is the length of the reply: 14 for "Synchronized\r\n", 18 for its echo
        // plus "OK\r\n", 11 for the echoed "14746\r\n" plus "OK\r\n".
        l.send("?");
        l.take(14);
        l.send("Synchronized\r\n");
        l.take(18);
        l.send("14746\r\n");
        l.take(11);
    };
    auto echoOff = [](RawLine& l) {
        // Echo is still on when "A 0" is sent, so the reply is the 5 echoed bytes plus "0\r\n".
        l.send("A 0\r\n");
        l.take(8);
    };
    // count bytes of data lines, as a host sends them, without their checksum.
    auto dataLines = [](RawLine& l, size_t lines, uint32_t count) {
        const Bytes data = pattern(count, 3);
        // Sends at most lines lines of 45 bytes, stopping at count: dataLines(l, 2, 256) sends 90
        // of the 256 bytes.
        for (size_t n = 0, at = 0; n < lines && at < count; ++n, at += 45) {
            char line[80];
            NXPSerialClass::uuencode(line, data.data() + at, std::min<size_t>(45, count - at));
            l.send(std::string(line) + "\r\n");
        }
    };
    struct Case {
        const char* name;
        std::function<void(RawLine&)> leave;
        bool echo; // the boot ROM's, once back at its prompt
    };
    const Case cases[] = {
        {"fresh from reset", [](RawLine&) {}, true},
        {"sync answered", [](RawLine& l) { l.send("?"); }, true},
        {"crystal awaited",
         [](RawLine& l) {
             l.send("?");
             l.take(14);
             l.send("Synchronized\r\n");
         },
         true},
        {"at the prompt, echo on", synced, true},
        {"at the prompt, echo off",
         [&](RawLine& l) {
             synced(l);
             echoOff(l);
         },
         false},
        {"half a command line",
         [&](RawLine& l) {
             synced(l);
             echoOff(l);
             l.send("U 23130\r\nP 0 29\r\nE 0 2");
         },
         false},
        {"write, between blocks",
         [&](RawLine& l) {
             synced(l);
             echoOff(l);
             l.send("W 268439552 4096\r\n");
             dataLines(l, 20, 4096);
             // 20 lines make the first 900-byte block; its checksum is sent too, so the boot ROM
             // waits at the start of the next block.
             l.send(std::to_string(NXPSerialClass::sum(pattern(900, 3).data(), 900)) + "\r\n");
         },
         false},
        {"write, in a block",
         [&](RawLine& l) {
             synced(l);
             echoOff(l);
             l.send("W 268439552 4096\r\n");
             // Seven lines leave the boot ROM in the middle of the first block.
             dataLines(l, 7, 4096);
         },
         false},
        {"write, checksum awaited",
         [&](RawLine& l) {
             synced(l);
             echoOff(l);
             l.send("W 268439552 1024\r\n");
             // 1024 bytes: the 20 lines of the first block are sent but not their checksum.
             dataLines(l, 20, 1024);
         },
         false},
        {"write, in its last short block",
         [&](RawLine& l) {
             synced(l);
             echoOff(l);
             l.send("W 268439552 256\r\n");
             // 256 bytes are six lines, the last of 31 bytes; only two are sent.
             dataLines(l, 2, 256);
         },
         false},
        {"write, echo on",
         [&](RawLine& l) {
             synced(l);
             l.send("W 268439552 512\r\n");
             dataLines(l, 4, 512);
         },
         true},
        {"read, block unanswered",
         [&](RawLine& l) {
             synced(l);
             echoOff(l);
             // The boot ROM sends its first block; the host never answers the checksum.
             l.send("R 4096 2048\r\n");
         },
         false},
        {"read, echo on",
         [&](RawLine& l) {
             synced(l);
             l.send("R 4096 1200\r\n");
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::LpcIspConfig config;
        // The flash starts with a known pattern, so any erase or write during the recovery would
        // show in the final comparison.
        config.flashImage = pattern(0x8000, 0x5A);
        sim::LpcIspSim rom(config);
        const std::string tty = rom.open();
        {
            RawLine line(tty);
            c.leave(line);
            // Everything sent has reached the boot ROM before the next client clears the line.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // Waits up to 30 s until the simulator has counted every byte sent; otherwise bytes
            // still in transit could arrive after the client has cleared the line.
            while (rom.bytesIn() < line.sent() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(rom.bytesIn(), line.sent());
        }
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(tty, 115200), aErrNone);
        ASSERT_EQ(isp.Sync(), aErrNone);
        EXPECT_TRUE(isp.AnsweredLikeBootRom());
        EXPECT_EQ(isp.Echo(), c.echo);
        rom.inspect([&](const sim::LpcIspRom& r) {
            EXPECT_TRUE(r.synchronized());
            EXPECT_FALSE(r.writing());
            EXPECT_FALSE(r.reading());
            EXPECT_EQ(r.echo(), c.echo);
            // No erase happened, whatever half command was left on the line.
            EXPECT_EQ(r.erases(), 0u);
        });
        // It answers and carries data as if nothing had happened.
        ASSERT_EQ(isp.GetDeviceID(), aErrNone);
        const Bytes data = pattern(1000, 9);
        ASSERT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 1000, data.data()), aErrNone);
        Bytes back(1000);
        ASSERT_EQ(isp.Read(NXPSerialClass::WRITE_ADDRESS, 1000, back.data()), aErrNone);
        EXPECT_EQ(back, data);
        Bytes flash = config.flashImage;
        flash.resize(NXPSerialClass::FLASH_SIZE, 0xFF);
        // Flash must equal its first image padded with 0xFF to FLASH_SIZE, so the recovery and the
        // RAM round trip wrote nothing to flash.
        EXPECT_TRUE(rom.flash() == flash);
    }
}

// A line where nothing answers like a boot ROM is given up in a few tenths of a second, and one
// at another rate is heard as noise, if at all.
TEST(IspResync, NothingThatAnswersLikeABootRom) {
    sim::LpcIspSim silent;
    // A count of 0 keeps the boot ROM silent to every sync attempt.
    silent.addFault({Kind::Silent, '?', 0});
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(silent.open(), 115200), aErrNone);
    EXPECT_EQ(isp.Sync(), aErrTimeout);
    EXPECT_FALSE(isp.AnsweredLikeBootRom());

    sim::LpcIspSim moved;
    const std::string tty = moved.open();
    ASSERT_EQ(isp.Connect(tty, 115200), aErrNone);
    ASSERT_EQ(isp.Sync(), aErrNone);
    ASSERT_EQ(isp.ChangeBaudRate(230400), aErrNone);
    isp.Disconnect();
    ASSERT_EQ(isp.Connect(tty, 115200), aErrNone);
    // At 115200 a boot ROM moved to 230400 is not recognised, yet the client records that
    // something came back, as noise.
    EXPECT_NE(isp.Sync(), aErrNone);
    EXPECT_FALSE(isp.AnsweredLikeBootRom());
    EXPECT_TRUE(isp.HeardNoise());
    // At its rate it is found again.
    ASSERT_EQ(isp.Connect(tty, 230400), aErrNone);
    ASSERT_EQ(isp.Sync(), aErrNone);
    ASSERT_EQ(isp.GetDeviceID(), aErrNone);
}

std::vector<LpcFlashImage::Block> firmware() {
    // 5000 bytes at 0 with the vectors make two chunks; 9000 at 0x10000 and 301 at 0x7F000, padded
    // to 512, make the last sector's chunk.
    return {{0, pattern(5000, 1)}, {0x10000, pattern(9000, 2)}, {0x7F000, pattern(301, 3)}};
}

// Lays each chunk's padded bytes at its target over a flash filled with fill, giving the image the
// part should hold after programming.
Bytes expectedFlash(const LpcFlashImage& image, uint8_t fill = 0xFF) {
    Bytes flash(NXPSerialClass::FLASH_SIZE, fill);
    for (const auto& c : image.Chunks())
        std::copy(c.bytes.begin(), c.bytes.end(), flash.begin() + c.target);
    return flash;
}

class IspOldFirmware : public Isp {
protected:
    // Every byte of the old firmware is set, so comparing with a 0xFF-filled expectation shows
    // that every byte outside the new chunks was erased.
    static sim::LpcIspConfig old() {
        sim::LpcIspConfig c;
        c.flashImage = pattern(0x80000, 0x55);
        return c;
    }
    IspOldFirmware() : Isp(old()) {}
};

TEST_F(IspOldFirmware, ProgramsVerifiesAndStarts) {
    sync();
    std::string error;
    LpcFlashImage image;
    ASSERT_TRUE(image.Build(firmware(), error)) << error;
    std::vector<size_t> progress;
    ASSERT_EQ(isp.ProgramFlash(image,
                               [&](size_t done, size_t total) {
                                   EXPECT_EQ(total, image.ImageBytes());
                                   progress.push_back(done);
                               }),
              aErrNone);
    // The callback's total is always ImageBytes; the done values never go down and end at the
    // total.
    EXPECT_EQ(progress.back(), image.ImageBytes());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_FALSE(isp.Echo());
    EXPECT_EQ(rom.flash(), expectedFlash(image));
    // Each chunk was compared in flash by the boot ROM; nothing but the vector table in RAM was
    // read back over the line.
    std::vector<std::string> compares, reads;
    for (const std::string& c : commands()) {
        if (c[0] == 'R') reads.push_back(c);
        if (c[0] == 'M') compares.push_back(c);
    }
    // The only read is 64 bytes of RAM at WRITE_ADDRESS, the vector table; every chunk was checked
    // in flash by a compare instead.
    EXPECT_EQ(reads, std::vector<std::string>{"R 268439552 64"});
    EXPECT_EQ(compares.size(), image.Chunks().size());
    // The vector table's compare starts at flash 64 and RAM 268439616 (WRITE_ADDRESS + 64) and
    // covers the remaining 4032 bytes of its 4096-byte chunk.
    EXPECT_EQ(compares.back(), "M 64 268439616 4032"); // the vector table's chunk, past them

    // The vector table's copy came last.
    std::vector<std::string> copies;
    for (const std::string& c : commands())
        if (c[0] == 'C') copies.push_back(c);
    ASSERT_FALSE(copies.empty());
    // The copy to 0 is last, so the part only gets a valid vector table once everything else is in
    // flash.
    EXPECT_EQ(copies.back().rfind("C 0 ", 0), 0u) << copies.back();

    // ProgramFlash leaves echo off; it is set back on before the part is started.
    ASSERT_EQ(isp.SetEcho(true), aErrNone);
    ASSERT_EQ(isp.ExecuteFrom(0), aErrNone);
    rom.inspect([](const sim::LpcIspRom& r) {
        EXPECT_TRUE(r.running());
        EXPECT_EQ(r.executedAt(), 0u);
    });
}

// Each chunk is compared once copied: one that did not take ends the programming before the
// vector table is written, and the steps are told as they happen.
TEST_F(IspOldFirmware, ACopyThatDoesNotTakeIsFoundByTheCompare) {
    sync();
    LpcFlashImage image;
    std::string error;
    ASSERT_TRUE(image.Build(firmware(), error));
    rom.addFault({Kind::CopyIgnored, 'C', 3});
    using Step = NXPSerialClass::FlashStep;
    std::vector<std::pair<Step, aErr>> steps;
    uint32_t bad = 0;
    EXPECT_EQ(isp.ProgramFlash(
                  image, {},
                  [&](Step s, const LpcFlashImage::Chunk* c, aErr e) {
                      // The callback gets a chunk only for steps from Write on; earlier steps such
                      // as Unlock and EchoOff concern no chunk.
                      EXPECT_EQ(c == nullptr, s < Step::Write);
                      steps.emplace_back(s, e);
                  },
                  &bad),
              aErrIO);
    // bad holds the target of the chunk whose compare failed: the third in order.
    EXPECT_EQ(bad, image.Chunks()[2].target);
    ASSERT_GE(steps.size(), 4u);
    EXPECT_EQ(steps[0], std::make_pair(Step::Unlock, aErr{aErrNone}));
    EXPECT_EQ(steps[3], std::make_pair(Step::EchoOff, aErr{aErrNone}));
    EXPECT_EQ(steps.back(), std::make_pair(Step::Verify, aErr{aErrIO}));
    // Three compares begun, the third of them failed.
    const size_t verifies =
        std::count(steps.begin(), steps.end(), std::make_pair(Step::Verify, aErr{aErrNone}));
    EXPECT_EQ(verifies, 3u);
    const Bytes flash = rom.flash();
    // Sector 0 stays erased: the old vectors were erased and the new ones were never copied.
    EXPECT_TRUE(
        std::all_of(flash.begin(), flash.begin() + 0x1000, [](uint8_t b) { return b == 0xFF; }));
}

// A transfer refused half way leaves the vector table's sector erased: the part stays in its
// boot ROM instead of starting a half-written image.
TEST_F(IspOldFirmware, AStoppedTransferLeavesTheVectorsErased) {
    sync();
    LpcFlashImage image;
    std::string error;
    ASSERT_TRUE(image.Build(firmware(), error));
    // The second copy is refused with code 10; ProgramFlash stops with aErrParam.
    rom.addFault({Kind::ReturnCode, 'C', 2, 10});
    EXPECT_EQ(isp.ProgramFlash(image), aErrParam);
    const Bytes flash = rom.flash();
    EXPECT_TRUE(
        std::all_of(flash.begin(), flash.begin() + 0x1000, [](uint8_t b) { return b == 0xFF; }));
}

// The trace a user sends in with -X.
TEST_F(Isp, TraceLines) {
    char* text = nullptr;
    size_t size = 0;
    // The log goes to a memory stream, so the test can search the exact text a user would send in.
    FILE* sink = open_memstream(&text, &size);
    Log::SetOutput(sink);
    Log::ActivatePackage(DEBUG_NXPSerial | DEBUG_NXPSerial_E);
    sync();
    // Connecting again after sync puts the "Creating serial connection" line in the capture.
    ASSERT_EQ(isp.Connect(tty, 115200), aErrNone);
    // A resend fault that never ends makes the 8-byte write run out of retries, which the trace
    // must report.
    rom.addFault({Kind::Resend, 'W', 0});
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 8, pattern(8, 1).data()), aErrTimeout);
    Log::DeactivatePackage(DEBUG_NXPSerial | DEBUG_NXPSerial_E);
    // Log output is reset before the stream is closed so nothing is written to a closed FILE; text
    // and size are valid only after fclose, and the buffer is then freed with free.
    Log::SetOutput(nullptr);
    std::fclose(sink);
    const std::string log(text, size);
    std::free(text);
    const uint32_t sum = NXPSerialClass::sum(pattern(8, 1).data(), 8);
    char checksum[64];
    // The checksum line shows the sum both as 8 hex digits and in decimal.
    std::snprintf(checksum, sizeof checksum, "Write() Checksum: %08X (%u)\n", sum, sum);
    EXPECT_NE(log.find(checksum), std::string::npos) << checksum;
    for (const char* line :
         {"Creating serial connection: [", "] stream baud:6(115200)\n", "GetEcho([ 57 20",
          "Write() exceeded retries\n", "Response() wait for serial [14 bytes, 115200, 22 ms]\n",
          "GetLine() Received: ["})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

} // namespace
