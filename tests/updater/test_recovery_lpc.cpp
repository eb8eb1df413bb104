// Recovering an LPC part end to end: the built tool against the simulated LPC17xx boot ROM on a
// pseudo-terminal (in this process, so its flash can be read back) and the simulated update
// server, which names the device and build for the chip's fingerprint and serves the firmware
// encoded with that fingerprint.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "recovery/NXPSerialClass.h"
#include "sim/bootrom/LpcIspSim.h"
#include "update_testing.h"

namespace {

using namespace updatetest;
using Kind = sim::IspFault::Kind;

constexpr uint32_t kBuild = 1400;
const std::array<uint32_t, 4> kChip = sim::LpcIspConfig{}.serial;
constexpr const char* kFingerprintLine = "[ 1E0F3A11 52B4C6D8 00C0FFEE 8D7A6B5C ]";

struct Block {
    uint32_t address;
    Bytes image;
};

// A firmware image as the server keeps it for one chip: each byte XOR-ed with the chip's
// fingerprint (its words most significant byte first) and with the plain byte before it.
Bytes encode(const Bytes& plain, const std::array<uint32_t, 4>& chip) {
    Bytes out(plain.size());
    uint8_t previous = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        const uint8_t key = uint8_t(chip[(i % 16) / 4] >> (24 - 8 * (i % 4)));
        out[i] = plain[i] ^ key ^ previous;
        previous = plain[i];
    }
    return out;
}

// The firmware's blocks, a closing block of an address and one word, and the info block.
struct RecoveryFile {
    std::vector<Block> blocks = {{0x0, birdfile::pattern_image(6000, 3)},
                                 {0x10000, birdfile::pattern_image(700, 4)}};
    uint32_t build = kBuild;
    bool generic = false;

    Bytes bytes(const std::array<uint32_t, 4>& chip = kChip) const {
        birdfile::BirdFileBuilder b;
        b.add_loader(0x10000000, birdfile::pattern_image(64, 9));
        for (const Block& block : blocks)
            b.add_firmware(block.address, encode(block.image, chip));
        b.add_firmware(0x7FFF0, encode({0xDE, 0xC0, 0xAD, 0x0B}, chip));
        if (generic) b.add_serial_offsets(0x100, 0);
        b.add_info(build, "2.10.9", kSerial, kModelName);
        return b.bytes();
    }
    // The whole flash after the recovery: the blocks, erased bytes everywhere else.
    Bytes flash() const {
        Bytes all(NXPSerialClass::FLASH_SIZE, 0xFF);
        for (const Block& block : blocks)
            std::copy(block.image.begin(), block.image.end(), all.begin() + block.address);
        return all;
    }
};

Bytes oldFirmware() {
    return birdfile::pattern_image(NXPSerialClass::FLASH_SIZE, 77);
}

class LpcRecovery : public ::testing::Test {
protected:
    LpcRecovery() : rom(config()), server(serverRoot()) {
        tty = rom.open();
        session.server_url = server.url;
    }
    static sim::LpcIspConfig config() {
        sim::LpcIspConfig c;
        c.flashImage = oldFirmware();
        return c;
    }
    fs::path serverRoot() const { return session.dir.path / "server"; }
    // The server knows the chip as device kSerial with build kBuild, and has the file.
    void serve(const RecoveryFile& file, uint32_t recoveryBuild = kBuild) const {
        char line[96];
        std::snprintf(line, sizeof line, "%08X %08X %08X %08X %s %u\n", kChip[0], kChip[1],
                      kChip[2], kChip[3], kSerialText, recoveryBuild);
        write_text(serverRoot() / "recovery.conf", line);
        write_bytes(serverRoot() / kSerialText / (std::to_string(file.build) + ".bird"),
                    file.bytes());
    }
    tooltest::Result recover(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-U", "-t", "RECOVER", "-s", tty};
        args.insert(args.end(), extra.begin(), extra.end());
        return session.run(args);
    }
    bool running() {
        bool r = false;
        rom.inspect([&](const sim::LpcIspRom& isp) { r = isp.running() && isp.executedAt() == 0; });
        return r;
    }

    Session session;
    sim::LpcIspSim rom;
    SimServer server;
    std::string tty;
};

TEST_F(LpcRecovery, FingerprintIsTheChipsFourSerialNumberWords) {
    const tooltest::Result r = session.run({"-N", "-s", tty});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, std::string(kFingerprintLine) + "\n")) << r.out;
    EXPECT_TRUE(errorLines(r.err).empty()) << r.err;
    rom.inspect([](const sim::LpcIspRom& isp) { EXPECT_EQ(isp.erases(), 0u); });
    EXPECT_EQ(rom.flash(), oldFirmware());
}

struct RateCase {
    const char* name;
    std::vector<std::string> options;
    uint32_t rate; // the boot ROM's rate after the transfer
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

class LpcRecoveryRates : public LpcRecovery, public ::testing::WithParamInterface<RateCase> {};

// The chip is identified at 115200, the server names its device and build, the build is
// downloaded and decoded with the fingerprint, and the transfer runs at the rate asked for:
// flash holds the image byte for byte, and only then is the part started.
TEST_P(LpcRecoveryRates, ServerNamesTheFirmwareAndFlashHoldsIt) {
    const RecoveryFile file;
    serve(file);
    const tooltest::Result r = recover(GetParam().options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(errorLines(r.err).empty()) << r.err;
    EXPECT_TRUE(rom.flash() == file.flash());
    EXPECT_TRUE(running());
    rom.inspect([&](const sim::LpcIspRom& isp) { EXPECT_EQ(isp.rate(), GetParam().rate); });

    // Two blocks: the closing one is not transferred.
    EXPECT_TRUE(contains(r.out, "Transferring firmware block 1 of 2, 700 bytes\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Transferring firmware block 2 of 2, 6000 bytes\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Transferred 2 blocks, 6700 total bytes\nRebooting Device\n"));
    EXPECT_TRUE(contains(r.out, "Update time: ")) << r.out;
    const std::vector<std::string> requests = server.requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const std::string& q) {
        return contains(q, "op=fix") && contains(q, "fp=1E0F3A11%2052B4C6D8%2000C0FFEE%208D7A6B5C");
    })) << ::testing::PrintToString(requests);
    EXPECT_TRUE(fs::exists(session.deviceFolder() / "1400.bird"));
}

INSTANTIATE_TEST_SUITE_P(Rates, LpcRecoveryRates,
                         ::testing::Values(RateCase{"probe_rate", {}, 115200},
                                           RateCase{"faster", {"-o", "230400"}, 230400},
                                           RateCase{"slower", {"-o", "57600"}, 57600}),
                         [](const auto& info) { return std::string(info.param.name); });

// A build on the command line replaces the one the server names for the chip.
TEST_F(LpcRecovery, BuildOnTheCommandLineWins) {
    RecoveryFile named, chosen;
    chosen.build = 1500;
    chosen.blocks = {{0x0, birdfile::pattern_image(3000, 15)}};
    serve(chosen);
    serve(named);
    const tooltest::Result r = recover({"-b", "1500"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(rom.flash() == chosen.flash());
}

// The trace a user sends in with -X 1: each step of the transfer, and a short chunk copied
// with the copy length the boot ROM accepts.
TEST_F(LpcRecovery, TraceOfTheTransfer) {
    RecoveryFile file;
    file.blocks = {{0x0, birdfile::pattern_image(4096, 5)},
                   {0x10000, birdfile::pattern_image(300, 6)}};
    serve(file);
    const tooltest::Result r = recover({"-X", "1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string expected[] = {
        "\n\tUnlock Memory:\n\n\tPrepare ALL memory for update:\n\n\tErase all memory "
        "before update:\nUpdating device firmware: \nTransferring firmware to device from [",
        "1400.bird]\nTransferring firmware block: 300 bytes to address 0x00010000\n"
        "Transferring firmware 300 bytes to address 0x00010000\n"
        "\t Write 512 bytes to address 0x10001000\n"
        "\t Prepare to copy to sector(s) 16 to 16\n"
        "\t Copy 512 bytes from 10001000 to 00010000\n"
        "Transferring firmware block: 4096 bytes to address 0x00000000\n",
    };
    size_t at = 0;
    for (const std::string& part : expected) {
        at = r.err.find(part, at);
        ASSERT_NE(at, std::string::npos) << part << "\n---\n" << r.err;
    }
    EXPECT_TRUE(rom.flash() == file.flash());
}

// A RESEND of a data line is answered by sending it again; the transfer carries on.
TEST_F(LpcRecovery, ResentLinesDoNotDisturbTheTransfer) {
    const RecoveryFile file;
    serve(file);
    rom.addFault({Kind::Resend, 'W', 3});
    const tooltest::Result r = recover();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(rom.flash() == file.flash());
    rom.inspect([](const sim::LpcIspRom& isp) { EXPECT_GE(isp.resends(), 1u); });
}

// What flash is left in after a fault: as it was, or no vector table (the part stays in its
// boot ROM), or the whole image verified. Never a started part with anything else.
enum class Left { Untouched, VectorsErased, Verified };

struct FaultCase {
    const char* name;
    std::vector<sim::IspFault> faults;
    RecoveryFile file;
    bool known = true; // the server knows the chip
    const char* error;
    Left left;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

RecoveryFile misaligned() {
    RecoveryFile f;
    f.blocks = {{0x1004, birdfile::pattern_image(100, 1)}};
    return f;
}

RecoveryFile generic() {
    RecoveryFile f;
    f.generic = true;
    return f;
}

class LpcRecoveryFaults : public LpcRecovery, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LpcRecoveryFaults, OneClearErrorAndFlashUntouchedOrSafe) {
    const FaultCase& c = GetParam();
    if (c.known) serve(c.file);
    for (const sim::IspFault& f : c.faults)
        rom.addFault(f);
    const tooltest::Result r = recover();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(errorLines(r.err), std::vector<std::string>{c.error}) << r.err;
    EXPECT_FALSE(running());
    const Bytes flash = rom.flash();
    switch (c.left) {
    case Left::Untouched:
        EXPECT_TRUE(flash == oldFirmware());
        break;
    case Left::VectorsErased:
        EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + 0x1000,
                                [](uint8_t b) { return b == 0xFF; }));
        EXPECT_TRUE(contains(r.out, "The device's flash is erased")) << r.out;
        break;
    case Left::Verified:
        EXPECT_TRUE(flash == c.file.flash());
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LpcRecoveryFaults,
    ::testing::Values(
        FaultCase{"unknown_chip",
                  {},
                  {},
                  false,
                  "Failed to retrieve recovery information from Quenlo server",
                  Left::Untouched},
        FaultCase{"generic_image",
                  {},
                  generic(),
                  true,
                  "Updater does not support offline recovery",
                  Left::Untouched},
        FaultCase{"block_the_part_cannot_take",
                  {},
                  misaligned(),
                  true,
                  "The firmware does not fit the device's flash: block 0 at 0x00001004 is not on "
                  "a 256-byte boundary",
                  Left::Untouched},
        FaultCase{"unlock_refused",
                  {{Kind::ReturnCode, 'U', 1, 4}},
                  {},
                  true,
                  "Recovery Error transfering data to device ==> [2, aErrParam]",
                  Left::Untouched},
        // With echo on, the command line comes back before the code: a whole two-digit code.
        FaultCase{"erase_answered_compare_error",
                  {{Kind::ReturnCode, 'E', 1, 10}},
                  {},
                  true,
                  "Recovery Error transfering data to device ==> [2, aErrParam]",
                  Left::Untouched},
        FaultCase{"copy_refused_half_way",
                  {{Kind::ReturnCode, 'C', 2, 9}},
                  {},
                  true,
                  "Recovery Error transfering data to device ==> [2, aErrParam]",
                  Left::VectorsErased},
        FaultCase{"boot_rom_silent_half_way",
                  {{Kind::Silent, 'C', 2}},
                  {},
                  true,
                  "Recovery Error transfering data to device ==> [18, aErrTimeout]",
                  Left::VectorsErased},
        FaultCase{"copy_that_does_not_take",
                  {{Kind::CopyIgnored, 'C', 1}},
                  {},
                  true,
                  "Firmware differs in flash at address 0x00010000; the device was not started",
                  Left::VectorsErased},
        FaultCase{"echo_refused_at_the_end",
                  {{Kind::ReturnCode, 'A', 2, 1}},
                  {},
                  true,
                  "Recovery Error transfering data to device ==> [2, aErrParam]",
                  Left::Verified},
        FaultCase{"no_boot_rom",
                  {{Kind::Silent, '?', 0}},
                  {},
                  true,
                  "Could not get Device Identifier",
                  Left::Untouched}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
