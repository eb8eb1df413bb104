// Recovering an LPC part end to end: the built tool against the simulated LPC17xx boot ROM on a
// pseudo-terminal (in this process, so its flash can be read back) and the simulated update
// server, which names the device and build for the chip's fingerprint and serves the firmware
// encoded with that fingerprint.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "aStream.h"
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

// An image the part would start: its vector table holds an initial stack pointer at the top of
// the part's RAM, and the checksum word that makes the first eight words sum to zero.
Bytes bootable(Bytes image) {
    uint32_t words[8] = {0x10008000, 0x00000401, 0x00000411, 0x00000413,
                         0x00000415, 0x00000417, 0x00000419, 0};
    for (int i = 0; i < 7; ++i)
        words[7] -= words[i];
    for (int i = 0; i < 8; ++i)
        birdfile::put_le32(image, 4 * i, words[i]);
    return image;
}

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
    std::vector<Block> blocks = {{0x0, bootable(birdfile::pattern_image(6000, 3))},
                                 {0x10000, birdfile::pattern_image(700, 4)}};
    uint32_t build = kBuild;
    bool generic = false;
    std::array<uint32_t, 4> encodedFor = kChip; // the chip whose key encodes the blocks

    Bytes bytes() const {
        const std::array<uint32_t, 4>& chip = encodedFor;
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
    return bootable(birdfile::pattern_image(NXPSerialClass::FLASH_SIZE, 77));
}

class LpcRecovery : public ::testing::Test {
protected:
    // paced: the line moves bytes at its rate and the chip takes its own time to erase and
    // program, as a part on a serial line does.
    explicit LpcRecovery(bool paced = false) : rom(config(paced)), server(serverRoot()) {
        tty = rom.open();
        session.server_url = server.url;
    }
    static sim::LpcIspConfig config(bool paced) {
        sim::LpcIspConfig c;
        c.flashImage = oldFirmware();
        c.pace = paced;
        return c;
    }
    // The tool's run as a process of its own, to be cut short.
    pid_t start(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {
            UPDATER_BINARY,    "-U", "-t", "RECOVER", "-s", tty, "-i", session.storeRoot(), "-u",
            session.server_url};
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string home = session.home().string();
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            setenv("HOME", home.c_str(), 1);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }
    // The boot ROM's flash would not start: sector 0 erased, no valid vector table.
    bool vectorsErased() {
        const Bytes flash = rom.flash();
        bool valid = true;
        rom.inspect([&](const sim::LpcIspRom& isp) { valid = isp.validUserCode(); });
        return !valid && std::all_of(flash.begin(), flash.begin() + 0x1000,
                                     [](uint8_t b) { return b == 0xFF; });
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
    tooltest::Result r = session.run({"-N", "-s", tty});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, std::string(kFingerprintLine) + "\n")) << r.out;
    EXPECT_TRUE(errorLines(r.err).empty()) << r.err;

    // And as the JSON document's member.
    r = session.run({"-N", "-s", tty, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc.at("fingerprint"),
              (nlohmann::json{{"ok", true},
                              {"port", tty},
                              {"chip", "lpc"},
                              {"words", {"1E0F3A11", "52B4C6D8", "00C0FFEE", "8D7A6B5C"}}}));
    rom.inspect([](const sim::LpcIspRom& isp) { EXPECT_EQ(isp.erases(), 0u); });
    EXPECT_EQ(rom.flash(), oldFirmware());
}

struct RateCase {
    const char* name;
    std::vector<std::string> options;
    std::vector<sim::IspFault> faults;
    uint32_t rate;      // the boot ROM's rate after the transfer
    const char* notice; // what the user is told about the rate, if anything
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

class LpcRecoveryRates : public LpcRecovery, public ::testing::WithParamInterface<RateCase> {
protected:
    LpcRecoveryRates() : LpcRecovery(true) {}
};

// The chip is identified at 115200, the server names its device and build, the build is
// downloaded and decoded with the fingerprint, and the transfer runs at the rate asked for, on
// a paced line: each chunk compared in flash by the boot ROM, flash holds the image byte for
// byte, and only then is the part started. A rate the part refuses, or takes but cannot keep
// to, leaves the transfer at 115200, and the user is told.
TEST_P(LpcRecoveryRates, ServerNamesTheFirmwareAndFlashHoldsIt) {
    const RateCase& c = GetParam();
    const RecoveryFile file;
    serve(file);
    for (const sim::IspFault& f : c.faults)
        rom.addFault(f);
    const tooltest::Result r = recover(c.options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(errorLines(r.err).empty()) << r.err;
    EXPECT_TRUE(rom.flash() == file.flash());
    EXPECT_TRUE(running());
    rom.inspect([&](const sim::LpcIspRom& isp) {
        EXPECT_EQ(isp.rate(), c.rate);
        const auto& commands = isp.commands();
        EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                                [](const std::string& cmd) { return cmd[0] == 'M'; }),
                  3); // one compare for each chunk
    });
    if (c.notice != nullptr) {
        EXPECT_TRUE(contains(r.out, c.notice)) << r.out;
    }
    EXPECT_EQ(contains(r.out, " baud; the transfer runs at "), c.notice != nullptr) << r.out;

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

INSTANTIATE_TEST_SUITE_P(
    Rates, LpcRecoveryRates,
    ::testing::Values(
        RateCase{"probe_rate", {}, {}, 115200, nullptr},
        RateCase{"faster", {"-o", "230400"}, {}, 230400, nullptr},
        RateCase{"slower", {"-o", "57600"}, {}, 57600, nullptr},
        RateCase{"refused",
                 {"-o", "230400"},
                 {{Kind::ReturnCode, 'B', 1, 17}},
                 115200,
                 "The device refused 230400 baud; the transfer runs at 115200 baud\n"},
        RateCase{"not_kept_to",
                 {"-o", "230400"},
                 {{Kind::BaudIgnored, 'B', 1}},
                 115200,
                 "The device did not answer at 230400 baud; the transfer runs at 115200 baud\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The runs below take long enough on a paced line to be cut short or met by another.
class LpcRecoveryPaced : public LpcRecovery {
protected:
    LpcRecoveryPaced() : LpcRecovery(true) {}
    static RecoveryFile fourChunks() {
        RecoveryFile f;
        f.blocks = {{0x0, bootable(birdfile::pattern_image(16000, 21))}};
        return f;
    }
    bool waitFor(const std::function<bool(const sim::LpcIspRom&)>& predicate) {
        return rom.waitFor(predicate, std::chrono::seconds(60));
    }
};

struct InterruptCase {
    const char* name;
    std::vector<std::string> options;
    std::function<bool(const sim::LpcIspRom&)> when;
};

void PrintTo(const InterruptCase& c, std::ostream* os) {
    *os << c.name;
}

class LpcRecoveryInterrupted : public LpcRecoveryPaced,
                               public ::testing::WithParamInterface<InterruptCase> {};

// A run killed half way leaves the boot ROM in the middle of a command: the next run brings it
// back and recovers the device, without a reset. Also when the run had moved the part to
// another rate.
TEST_P(LpcRecoveryInterrupted, ThenARetryWithoutReset) {
    const InterruptCase& c = GetParam();
    const RecoveryFile file = fourChunks();
    serve(file);
    const pid_t run = start(c.options);
    ASSERT_GT(run, 0);
    EXPECT_TRUE(waitFor(c.when));
    kill(run, SIGKILL);
    waitpid(run, nullptr, 0);
    EXPECT_FALSE(running());
    const tooltest::Result r = recover(c.options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(errorLines(r.err).empty()) << r.err;
    EXPECT_TRUE(rom.flash() == file.flash());
    EXPECT_TRUE(running());
}

INSTANTIATE_TEST_SUITE_P(
    Interrupted, LpcRecoveryInterrupted,
    ::testing::Values(
        InterruptCase{"while_writing",
                      {},
                      [](const sim::LpcIspRom& r) { return r.writing() && r.copies() >= 1; }},
        InterruptCase{"while_reading", {}, [](const sim::LpcIspRom& r) { return r.reading(); }},
        InterruptCase{"after_the_rate_change",
                      {"-o", "230400"},
                      [](const sim::LpcIspRom& r) { return r.writing() && r.rate() == 230400; }}),
    [](const auto& info) { return std::string(info.param.name); });

// While one run programs the part, a second one on the same port is refused at once and
// changes nothing; the first completes.
TEST_F(LpcRecoveryPaced, ASecondRunOnABusyPortIsRefused) {
    const RecoveryFile file = fourChunks();
    serve(file);
    std::future<tooltest::Result> first = std::async(std::launch::async, [&] { return recover(); });
    ASSERT_TRUE(waitFor([](const sim::LpcIspRom& r) { return r.writing(); }));
    const tooltest::Result second = recover();
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_EQ(errorLines(second.err),
              std::vector<std::string>{"The serial port " + tty + " is in use by another program"});
    const tooltest::Result r = first.get();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(errorLines(r.err).empty()) << r.err;
    EXPECT_TRUE(rom.flash() == file.flash());
    EXPECT_TRUE(running());
}

// An LPC part that answers and then stops is never taken for an i.MX RT part: no loader is
// looked for, and the message says what to do.
TEST_F(LpcRecovery, APartThatStopsAnsweringIsToldToBeReset) {
    rom.addFault({Kind::Silent, 'N', 1});
    const fs::path loader = session.write("loader.bird", birdfile::pattern_image(64, 1));
    const tooltest::Result r = session.run({"-N", "-s", tty, "-f", loader.string()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(errorLines(r.err),
              std::vector<std::string>{"The LPC part on " + tty +
                                       " does not answer; reset it into ISP mode and try again"});
    EXPECT_TRUE(server.requests().empty());
}

// A build on the command line replaces the one the server names for the chip.
TEST_F(LpcRecovery, BuildOnTheCommandLineWins) {
    RecoveryFile named, chosen;
    chosen.build = 1500;
    chosen.blocks = {{0x0, bootable(birdfile::pattern_image(3000, 15))}};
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
    file.blocks = {{0x0, bootable(birdfile::pattern_image(4096, 5))},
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
    const char* error; // "%s" stands for the port
    Left left;
    bool busy = false; // another program holds the port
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

// Encoded with another chip's fingerprint: decoded with this one's, it is noise.
RecoveryFile forAnotherChip() {
    RecoveryFile f;
    f.encodedFor = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    return f;
}

RecoveryFile withoutVectors() {
    RecoveryFile f;
    f.blocks = {{0x1000, birdfile::pattern_image(3000, 2)}};
    return f;
}

// A vector table that sums right, with its stack in flash.
RecoveryFile stackOutsideRam() {
    RecoveryFile f;
    Bytes image = birdfile::pattern_image(3000, 2);
    const uint32_t words[8] = {0x00001000, 0x401, 0x401, 0x401,
                               0x401,      0x401, 0x401, 0u - 0x1000 - 6 * 0x401};
    for (int i = 0; i < 8; ++i)
        birdfile::put_le32(image, 4 * i, words[i]);
    f.blocks = {{0x0, image}};
    return f;
}

class LpcRecoveryFaults : public LpcRecovery, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LpcRecoveryFaults, OneClearErrorAndFlashUntouchedOrSafe) {
    const FaultCase& c = GetParam();
    if (c.known) serve(c.file);
    for (const sim::IspFault& f : c.faults)
        rom.addFault(f);
    aStream* holder = nullptr;
    if (c.busy) {
        ASSERT_EQ(aStream_CreateSerial(tty.c_str(), 6, 0, 0, 0, &holder), aErrNone);
    }
    const tooltest::Result r = recover();
    if (holder != nullptr) aStream_Destroy(&holder);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string error = c.error;
    if (const size_t at = error.find("%s"); at != std::string::npos) error.replace(at, 2, tty);
    EXPECT_EQ(errorLines(r.err), std::vector<std::string>{error}) << r.err;
    EXPECT_FALSE(running());
    const Bytes flash = rom.flash();
    switch (c.left) {
    case Left::Untouched:
        EXPECT_TRUE(flash == oldFirmware());
        break;
    case Left::VectorsErased:
        EXPECT_TRUE(vectorsErased());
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
                  Left::Untouched},
        // Decoded with this chip's key, a file for another chip is noise: refused before
        // anything is erased, as is an image the part would not start.
        FaultCase{"file_for_another_chip",
                  {},
                  forAnotherChip(),
                  true,
                  "The firmware decoded for this chip is no image it can start (its vector "
                  "table's checksum is wrong); is the file made for another chip? Nothing was "
                  "written",
                  Left::Untouched},
        FaultCase{"no_vector_table",
                  {},
                  withoutVectors(),
                  true,
                  "The firmware decoded for this chip is no image it can start (no vector table "
                  "at address 0); is the file made for another chip? Nothing was written",
                  Left::Untouched},
        FaultCase{"stack_outside_ram",
                  {},
                  stackOutsideRam(),
                  true,
                  "The firmware decoded for this chip is no image it can start (its initial stack "
                  "pointer 0x00001000 is not in RAM); is the file made for another chip? Nothing "
                  "was written",
                  Left::Untouched},
        // A line that garbles every block is named as such, not as a time-out.
        FaultCase{"resend_for_ever",
                  {{Kind::Resend, 'W', 0}},
                  {},
                  true,
                  "The device asked for the same data 3 times (RESEND): the serial line garbles "
                  "it; try a lower rate with -o",
                  Left::VectorsErased},
        FaultCase{"read_back_garbled",
                  {{Kind::ReadCorrupt, 'R', 0}},
                  {},
                  true,
                  "What the device sent back failed its checksum 3 times: the serial line "
                  "garbles it; try a lower rate with -o",
                  Left::VectorsErased},
        // An LPC part that answered and then stopped: reset it, never the i.MX RT path.
        FaultCase{"part_stops_answering",
                  {{Kind::Silent, 'N', 1}},
                  {},
                  true,
                  "The LPC part on %s does not answer; reset it into ISP mode and try again",
                  Left::Untouched},
        FaultCase{"port_in_use",
                  {},
                  {},
                  true,
                  "The serial port %s is in use by another program",
                  Left::Untouched,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
