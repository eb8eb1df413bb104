// The serial download protocol client: its packets, replies and results, against the simulated
// i.MX RT boot ROM on a pseudo-terminal (the UART transport).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "recovery/SDPLoader.h"
#include "recovery/recovery_testing.h"
#include "sim/bootrom/SdpSim.h"

namespace {

// Replies from a simulator on a loaded machine (or under a sanitizer) may take longer than a
// boot ROM's; a longer wait costs only the cases where nothing comes.
constexpr int kPatientReplyMs = 1000;
// Where no answer is to come (or none is to be taken), the wait can be short.
constexpr int kHopelessReplyMs = 100;

using recovery_testing::Bytes;
using recovery_testing::pattern;
using Kind = sim::SdpFault::Kind;
using Clock = std::chrono::steady_clock;

TEST(SdpPackets, Layout) {
    EXPECT_EQ(SDPLoader::_createWriteFilePacket(0x20000000, 16),
              (Bytes{0x01, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x10, 0x00,
                     0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(SDPLoader::_create4ByteReadRegisterPacket(0x401F4410),
              (Bytes{0x01, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0x00, 0x00, 0x00, 0x04, 0x00,
                     0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(SDPLoader::_createStatusPacket(),
              (Bytes{0x01, 0x05, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(SDPLoader::_createJumpPacket(0x20000400),
              (Bytes{0x01, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    const Bytes size = SDPLoader::_createWriteFilePacket(0x20000000, 2500);
    EXPECT_EQ(Bytes(size.begin() + 8, size.begin() + 12), (Bytes{0x00, 0x00, 0x09, 0xC4}));
}

TEST(SdpPackets, LoaderBlocks) {
    uint32_t address = 0;
    Bytes image;
    const Bytes block{0x20, 0x00, 0x04, 0x00, 0xAA, 0xBB};
    ASSERT_TRUE(SDPLoader::SplitBlock(block.data(), block.size(), address, image));
    EXPECT_EQ(address, 0x20000400u);
    EXPECT_EQ(image, (Bytes{0xAA, 0xBB}));
    ASSERT_TRUE(SDPLoader::SplitBlock(block.data(), 4, address, image));
    EXPECT_TRUE(image.empty());
    // Shorter than its address: refused, never an image of "length - 4" bytes.
    for (size_t n = 0; n < 4; ++n)
        EXPECT_FALSE(SDPLoader::SplitBlock(block.data(), n, address, image)) << n;
}

TEST(SdpReplies, ReplyWords) {
    HID_SDPLoader hid(IMX1050::VID, IMX1050::PID);
    Bytes reply(HID_SDPLoader::REPLY_BYTES, 0);
    const uint8_t head[] = {3, 0x56, 0x78, 0x78, 0x56, 4, 0x88, 0x88, 0x88, 0x88};
    std::copy(std::begin(head), std::end(head), reply.begin());
    uint32_t word = 0;
    EXPECT_TRUE(hid.getDataFromBuffer(reply, 0, word));
    EXPECT_EQ(word, 0x88888888u);
    uint32_t mode = 0;
    EXPECT_TRUE(hid.getHabMode(reply, mode));
    EXPECT_EQ(mode, IMX1050::HAB_OPEN);
    const Bytes short69(reply.begin(), reply.end() - 1);
    EXPECT_FALSE(hid.getDataFromBuffer(short69, 0, word));
    EXPECT_FALSE(hid.getDataFromBuffer(reply, 16, word));
    Bytes swapped = reply;
    std::swap(swapped[0], swapped[5]); // report 4 before report 3
    EXPECT_FALSE(hid.getDataFromBuffer(swapped, 0, word));

    Serial_SDPLoader uart("/nonexistent");
    const Bytes serialReply{0x12, 0x34, 0x34, 0x12, 0x71, 0x5E, 0x3C, 0x9A};
    word = 0;
    EXPECT_TRUE(uart.getDataFromBuffer(serialReply, 0, word));
    EXPECT_EQ(word, 0x9A3C5E71u);
    EXPECT_FALSE(
        uart.getDataFromBuffer(Bytes(serialReply.begin(), serialReply.end() - 1), 0, word));
}

TEST(SdpLoaderSetup, TransportsAndResults) {
    SDPLoader empty;
    EXPECT_EQ(empty.init(), SDPLoader::NO_TRANSPORT);
    EXPECT_EQ(empty.writeLoader(Bytes(4), 0x20000000), SDPLoader::NO_TRANSPORT);

    SDPLoader loader;
    std::unique_ptr<SDPLoader_Interface> none;
    EXPECT_FALSE(loader.setLoader(none));
    std::unique_ptr<SDPLoader_Interface> first = std::make_unique<Serial_SDPLoader>("/dev/null");
    std::unique_ptr<SDPLoader_Interface> second =
        std::make_unique<Serial_SDPLoader>("/nonexistent-sdp-port");
    EXPECT_TRUE(loader.setLoader(first));
    EXPECT_FALSE(first);
    EXPECT_FALSE(loader.setLoader(second));
    EXPECT_TRUE(second);                              // left with the caller
    EXPECT_EQ(loader.init(), SDPLoader::INIT_FAILED); // /dev/null is not a terminal

    SDPLoader missing;
    std::unique_ptr<SDPLoader_Interface> t = std::make_unique<Serial_SDPLoader>("/nonexistent");
    ASSERT_TRUE(missing.setLoader(t));
    missing.setReplyTimeout(kPatientReplyMs);
    EXPECT_EQ(missing.init(), SDPLoader::INIT_FAILED);
}

// A port whose other end never reads: the write gives up after its stall bound instead of
// retrying for ever, and a port that has gone away fails at once.
TEST(SdpSerialWrites, StallsAndVanishedPortsEndTheWrite) {
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    Serial_SDPLoader port{std::string(name)};
    ASSERT_TRUE(port.init());
    Bytes big(1 << 20, 0x5A);
    auto start = Clock::now();
    EXPECT_EQ(port.writeData(big), -1);
    EXPECT_LT(Clock::now() - start,
              std::chrono::milliseconds(Serial_SDPLoader::WRITE_STALL_MS * 5));
    close(master);
    close(slave);
    start = Clock::now();
    EXPECT_EQ(port.writeData(Bytes(64, 1)), -1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(Serial_SDPLoader::WRITE_STALL_MS));
}

class SdpSerial : public ::testing::Test {
protected:
    void SetUp() override {
        tty = rom.open();
        std::unique_ptr<SDPLoader_Interface> t = std::make_unique<Serial_SDPLoader>(tty);
        ASSERT_TRUE(loader.setLoader(t));
        loader.setReplyTimeout(kPatientReplyMs);
        ASSERT_EQ(loader.init(), SDPLoader::OK);
    }
    sim::SdpSerialSim rom;
    std::string tty;
    SDPLoader loader;
};

TEST_F(SdpSerial, LoadsStartsAndReadsTheFingerprint) {
    std::atomic<uint32_t> startedAt{0};
    rom.onJump([&](uint32_t address) { startedAt = address; });

    uint64_t fingerprint = 0;
    ASSERT_EQ(loader.getFingerprint(fingerprint), SDPLoader::OK);
    EXPECT_EQ(fingerprint, (uint64_t{sim::SdpConfig{}.cfg1} << 32) | sim::SdpConfig{}.cfg0);
    EXPECT_EQ(loader.habMode(), IMX1050::HAB_OPEN);

    const Bytes first = pattern(2500, 1), second = pattern(100, 2);
    ASSERT_EQ(loader.writeLoader(first, 0x20000000), SDPLoader::OK);
    ASSERT_EQ(loader.writeLoader(second, 0x20200000), SDPLoader::OK);
    ASSERT_EQ(loader.startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS), SDPLoader::OK);
    ASSERT_TRUE(rom.waitLoaderStarted(std::chrono::seconds(30)));
    EXPECT_EQ(startedAt, IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
    const Bytes status = SDPLoader::_createStatusPacket();
    rom.inspect([&](const sim::SdpRom& r) {
        ASSERT_EQ(r.writes().size(), 2u);
        EXPECT_EQ(r.writes()[0].address, 0x20000000u);
        EXPECT_EQ(r.writes()[0].data, first);
        EXPECT_EQ(r.writes()[1].data, second);
        // The packets cross the UART without their report id.
        ASSERT_FALSE(r.commands().empty());
        EXPECT_EQ(r.commands().front(), Bytes(status.begin() + 1, status.end()));
        EXPECT_TRUE(r.jumped());
    });
    // The boot ROM is gone from the line once it has jumped.
    loader.setReplyTimeout(kHopelessReplyMs);
    uint64_t again = 0;
    EXPECT_EQ(loader.getFingerprint(again), SDPLoader::NO_ANSWER);
}

// Another protocol's probe left bytes the boot ROM took for the start of a command: the boot ROM
// drops them once the line has been quiet for a frame, and the session runs in step.
TEST_F(SdpSerial, StrayBytesOnTheLineAreDropped) {
    // A reply later than this costs tries, not the result.
    loader.setReplyTimeout(500);
    for (const std::string& stray :
         {std::string("?\r\n"), std::string(15, '\0'), std::string(16, 'x')}) {
        const int fd = ::open(tty.c_str(), O_WRONLY | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, stray.data(), stray.size()), ssize_t(stray.size()));
        ::close(fd);
        uint64_t fingerprint = 0;
        ASSERT_EQ(loader.getFingerprint(fingerprint), SDPLoader::OK) << stray.size();
        EXPECT_EQ(fingerprint, (uint64_t{sim::SdpConfig{}.cfg1} << 32) | sim::SdpConfig{}.cfg0);
    }
    const Bytes image = pattern(1500, 3);
    ASSERT_EQ(loader.writeLoader(image, 0x20000000), SDPLoader::OK);
    rom.inspect([&](const sim::SdpRom& r) {
        ASSERT_EQ(r.writes().size(), 1u);
        EXPECT_EQ(r.writes()[0].data, image);
    });
}

// Each fault ends in its own result, and nothing is taken for a success.
TEST(SdpSerialFaults, EachEndsInItsResult) {
    struct Case {
        const char* what;
        sim::SdpFault fault;
        int write, start, fingerprint;
    } cases[] = {
        {"no answer", {Kind::Silent, 1}, SDPLoader::NO_ANSWER, SDPLoader::OK, SDPLoader::NO_ANSWER},
        {"reply during data",
         {Kind::ReplyDuringData, 1},
         SDPLoader::TRAFFIC_IN_DATA,
         SDPLoader::OK,
         SDPLoader::OK},
        {"write does not take",
         {Kind::WriteFails, 1, 0x12345678},
         SDPLoader::NOT_COMPLETED,
         SDPLoader::OK,
         SDPLoader::OK},
        {"unknown HAB mode",
         {Kind::HabStatus, 0, 0xDEADBEEF},
         SDPLoader::NO_ANSWER,
         SDPLoader::OK,
         SDPLoader::NO_ANSWER},
        {"jump refused",
         {Kind::JumpRefused, 1, 0x33333333},
         SDPLoader::OK,
         SDPLoader::JUMP_REFUSED,
         SDPLoader::OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SdpSerialSim rom;
        SDPLoader loader;
        std::unique_ptr<SDPLoader_Interface> t = std::make_unique<Serial_SDPLoader>(rom.open());
        ASSERT_TRUE(loader.setLoader(t));
        loader.setReplyTimeout(c.fingerprint == SDPLoader::NO_ANSWER ? kHopelessReplyMs
                                                                     : kPatientReplyMs);
        ASSERT_EQ(loader.init(), SDPLoader::OK);
        rom.addFault(c.fault);
        uint64_t fingerprint = 0;
        if (c.fingerprint != SDPLoader::OK) {
            EXPECT_EQ(loader.getFingerprint(fingerprint), c.fingerprint);
            continue;
        }
        const int written = loader.writeLoader(pattern(3000, 7), 0x20000000);
        if (c.write == SDPLoader::TRAFFIC_IN_DATA) {
            // Seen between two data reports, or at the latest in place of the completion.
            EXPECT_TRUE(written == SDPLoader::TRAFFIC_IN_DATA ||
                        written == SDPLoader::NOT_COMPLETED)
                << written;
        } else {
            EXPECT_EQ(written, c.write);
        }
        // A loader that did not load is never started.
        if (written != SDPLoader::OK) continue;
        EXPECT_EQ(loader.startLoader(0x20000400), c.start);
        rom.inspect([&](const sim::SdpRom& r) { EXPECT_EQ(r.jumped(), c.start == SDPLoader::OK); });
    }
}

TEST(SdpSerialFaults, ClosedPartsAndAbsentLoaders) {
    sim::SdpConfig config;
    config.habMode = IMX1050::HAB_CLOSED;
    config.faults.push_back({Kind::LoaderAbsent, 1});
    sim::SdpSerialSim rom(config);
    std::atomic<bool> appeared{false};
    rom.onJump([&](uint32_t) { appeared = true; });
    SDPLoader loader;
    std::unique_ptr<SDPLoader_Interface> t = std::make_unique<Serial_SDPLoader>(rom.open());
    ASSERT_TRUE(loader.setLoader(t));
    loader.setReplyTimeout(kPatientReplyMs);
    ASSERT_EQ(loader.init(), SDPLoader::OK);
    ASSERT_EQ(loader.writeLoader(pattern(10, 1), 0x20000000), SDPLoader::OK);
    EXPECT_EQ(loader.habMode(), IMX1050::HAB_CLOSED);
    EXPECT_EQ(loader.startLoader(0x20000400), SDPLoader::OK);
    ASSERT_TRUE(
        rom.waitFor([](const sim::SdpRom& r) { return r.jumped(); }, std::chrono::seconds(30)));
    rom.close();
    EXPECT_FALSE(appeared);
}

} // namespace
