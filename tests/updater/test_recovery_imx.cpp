// Identifying and recovering an i.MX RT part end to end. This process hosts the simulated boot
// ROM (as its USB HID device, or on a pseudo-terminal as its UART) and, once the boot ROM has
// jumped to the loader placed in its RAM, the loader as a USB device of the family: the
// simulated module, starting in its loader with the default serial number, answering the chip
// id and taking the firmware phase of the upgrade protocol. The built tool runs as a child
// under the same USB emulation, against the simulated update server, in a private network
// namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aUSB.h"
#include "recovery/SDPLoader.h"
#include "sim/bootrom/SdpHidSim.h"
#include "sim/bootrom/SdpSim.h"
#include "sim/usb/EmulatedUsb.h"
#include "store/BirdFile.h"
#include "support/usb_testbed.h"
#include "update_testing.h"

namespace {

using namespace updatetest;
using SdpKind = sim::SdpFault::Kind;

constexpr uint32_t kDefaultSerial = 0xCAEBECEB;
constexpr const char* kDefaultSerialText = "CAEBECEB";
constexpr uint32_t kLoaderBuild = 900;
constexpr uint32_t kRecoveryBuild = 1600;
constexpr uint32_t kLoaderStart = 0x20002000;
// The chip id words the loader answers for system option 39, index 0 to 3.
constexpr std::array<uint32_t, 4> kChipId = {0x11A2B3C4, 0x22D5E6F7, 0x33081920, 0x44ABCDEF};
// The fingerprint: option 39 at indices 3, 2, 1 and 0.
constexpr const char* kFingerprintLine = "[ 44ABCDEF 33081920 22D5E6F7 11A2B3C4 ]";
constexpr const char* kLoaderNotice =
    "The device may still run the recovery loader; power it off and on before recovering it again";
constexpr const char* kFingerprintQuery = "fp=44ABCDEF%2033081920%2022D5E6F7%2011A2B3C4";

// The default loader image: two blocks placed in RAM by the boot ROM, and where to start it.
struct LoaderImage {
    Bytes first = birdfile::pattern_image(2500, 31), second = birdfile::pattern_image(300, 32);
    Bytes file() const {
        birdfile::BirdFileBuilder b;
        b.add_loader(0x20000000, first).add_loader(0x20001000, second);
        b.add_loader_start(kLoaderStart);
        b.add_info(kLoaderBuild, "1.0.0", kDefaultSerial, kModelName);
        return b.bytes();
    }
};

// The device's own firmware, its serial number in place: what the server keeps for the chip.
Firmware recoveryFirmware() {
    return firmware({.build = kRecoveryBuild, .size = 3000, .generic = false, .loaderSize = 0});
}

// The loader the boot ROM starts: in its loader from the start, with the default serial
// number until the firmware it takes gives it the device's own.
sim::Description loader(const std::array<uint32_t, 4>& chipId = kChipId) {
    sim::Description d = device(kRecoveryBuild);
    d.module.serial = kDefaultSerial;
    d.startInLoader = true;
    d.chipId = chipId;
    return d;
}

class ImxRecovery : public usbtest::UsbTestbedTest {
protected:
    void SetUp() override {
        UsbTestbedTest::SetUp();
        if (HasFatalFailure()) return;
        server = std::make_unique<SimServer>(serverRoot());
        session.server_url = server->url;
        write_bytes(serverRoot() / kDefaultSerialText / (std::to_string(kLoaderBuild) + ".bird"),
                    loaderImage.file());
    }
    void TearDown() override {
        rom.reset();
        uart.reset();
        UsbTestbedTest::TearDown();
    }
    fs::path serverRoot() const { return session.dir.path / "server"; }
    // The boot ROM's jump brings up the loader as a device of the family.
    void onJump(sim::SdpSimBase& bootRom) {
        bootRom.onJump([this](uint32_t address) {
            jumpedTo = address;
            bed->plug(*module);
        });
    }
    void bootRomOnUsb(sim::SdpConfig config = {}) {
        rom = std::make_unique<sim::SdpHidSim>(*bed, std::move(config));
        onJump(*rom);
    }
    std::string bootRomOnUart(sim::SdpConfig config = {}) {
        uart = std::make_unique<sim::SdpSerialSim>(std::move(config));
        onJump(*uart);
        return uart->open();
    }
    // The server knows the chip as device kSerial with build kRecoveryBuild.
    void serveRecovery(const Firmware& fw) const {
        write_text(serverRoot() / "recovery.conf", std::string("44ABCDEF 33081920 22D5E6F7 "
                                                               "11A2B3C4 ") +
                                                       kSerialText + " " +
                                                       std::to_string(kRecoveryBuild) + "\n");
        write_bytes(serverRoot() / kSerialText / (std::to_string(kRecoveryBuild) + ".bird"),
                    fw.file);
    }
    // The boot ROM got the loader's blocks and jumped to its start.
    void expectLoaderStarted(sim::SdpSimBase& bootRom) {
        bootRom.inspect([&](const sim::SdpRom& r) {
            ASSERT_EQ(r.writes().size(), 2u);
            EXPECT_EQ(r.writes()[0].address, 0x20000000u);
            EXPECT_EQ(r.writes()[0].data, loaderImage.first);
            EXPECT_EQ(r.writes()[1].address, 0x20001000u);
            EXPECT_EQ(r.writes()[1].data, loaderImage.second);
            EXPECT_TRUE(r.jumped());
        });
        EXPECT_EQ(jumpedTo, kLoaderStart);
    }

    Session session;
    std::unique_ptr<SimServer> server;
    LoaderImage loaderImage;
    // Modules outlive the testbed that follows them, and the boot ROMs that plug them in.
    std::unique_ptr<sim::SimulatedModule> module = std::make_unique<sim::SimulatedModule>(loader());
    std::unique_ptr<sim::SimulatedModule> other;
    std::unique_ptr<sim::SdpHidSim> rom;
    std::unique_ptr<sim::SdpSerialSim> uart;
    std::atomic<uint32_t> jumpedTo{0};
};

// "USB" is no serial port: the LPC probe fails at once and the boot ROM's HID device is used.
// The store has no loader yet, so the default one is downloaded first; the fingerprint is the
// loader's chip id, highest index first, and the loader is restarted afterwards.
TEST_F(ImxRecovery, FingerprintThroughTheUsbBootRom) {
    bootRomOnUsb();
    const tooltest::Result r = session.run({"-N", "-s", "USB"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, std::string(kFingerprintLine) + "\n")) << r.out;
    EXPECT_TRUE(errorLines(r.err).empty()) << r.err;
    expectLoaderStarted(*rom);
    EXPECT_TRUE(fs::exists(session.deviceFolder(kDefaultSerialText) / "900.bird"));
    EXPECT_EQ(framesWith(*module, {0x03, 0x67}), 4u); // option 39, one get per index
    EXPECT_TRUE(module->waitFor(
        [](const sim::SimulatedModule::View& v) { return v.module(2)->restarts >= 1; },
        std::chrono::seconds(30)));
}

// Over the boot ROM's UART the LPC probe goes first on the same port and leaves bytes the boot
// ROM takes for the start of a command; the loader comes from the store's default folder.
TEST_F(ImxRecovery, FingerprintThroughTheUartBootRomAfterTheLpcProbe) {
    const std::string tty = bootRomOnUart();
    const fs::path folder = session.deviceFolder(kDefaultSerialText);
    write_bytes(folder / "900.bird", loaderImage.file());
    write_text(folder / ".settings", "LATEST_DOWNLOAD=900.bird\n");
    fs::remove_all(serverRoot() / kDefaultSerialText); // the store's copy must do
    const tooltest::Result r = session.run({"-N", "-s", tty});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, std::string(kFingerprintLine) + "\n")) << r.out;
    EXPECT_TRUE(errorLines(r.err).empty()) << r.err;
    expectLoaderStarted(*uart);
    EXPECT_TRUE(server->requests().empty());
}

// The fingerprint names the device and its build on the server; the build is downloaded and
// its firmware goes through the running loader, which reboots into it as the device itself.
TEST_F(ImxRecovery, RecoveryThroughTheLoader) {
    bootRomOnUsb();
    const Firmware fw = recoveryFirmware();
    serveRecovery(fw);
    const tooltest::Result r = session.run({"-U", "-t", "RECOVER", "-s", "USB"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(errorLines(r.err).empty()) << r.err;
    EXPECT_TRUE(contains(r.out, "Update time: ")) << r.out;
    EXPECT_FALSE(contains(r.out, kLoaderNotice)) << r.out;
    expectLoaderStarted(*rom);
    const std::vector<std::string> requests = server->requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const std::string& q) {
        return contains(q, "op=fix") && contains(q, kFingerprintQuery);
    })) << ::testing::PrintToString(requests);
    EXPECT_TRUE(fs::exists(session.deviceFolder() / "1600.bird"));
    ASSERT_TRUE(module->waitFor(
        [](const sim::SimulatedModule::View& v) {
            return v.linkUp && v.module(2)->mode == sim::UpgradeMode::Firmware;
        },
        std::chrono::seconds(30)));
    const sim::ModuleState state = module->module();
    EXPECT_TRUE(flashHolds(state, fw.expected, true));
    EXPECT_EQ(state.identity.serial, kSerial);
    EXPECT_EQ(state.identity.build, kRecoveryBuild);
}

// The loader started from the device's own file answers with the device's serial number;
// another part sits in the loader with the default serial number, which is looked for first
// when the firmware is to go out. It is another chip: refused, and nothing written anywhere.
TEST_F(ImxRecovery, AnotherChipInItsLoaderIsRefused) {
    sim::Description identified = loader();
    identified.module.serial = kSerial;
    module = std::make_unique<sim::SimulatedModule>(identified);
    other = std::make_unique<sim::SimulatedModule>(
        loader({0x55555555, 0x66666666, 0x77777777, 0x88888888}));
    bed->plug(*other);
    bootRomOnUsb();
    const Firmware fw = recoveryFirmware();
    birdfile::BirdFileBuilder b;
    b.add_loader(0x20000000, loaderImage.first).add_loader(0x20001000, loaderImage.second);
    b.add_loader_start(kLoaderStart);
    b.add_firmware(kFirmwareAddress, fw.expected);
    b.add_info(kRecoveryBuild, "2.10.5", kSerial, kModelName);
    const fs::path file = session.write("device.bird", b.bytes());

    const tooltest::Result r =
        session.run({"-U", "-t", "RECOVER", "-s", "USB", "-d", kSerialText, "-f", file.string()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(errorLines(r.err),
              std::vector<std::string>{"The loader found is another chip [ 88888888 77777777 "
                                       "66666666 55555555 ]; its firmware was not transferred"})
        << r.err;
    // Its boot ROM gone, the part cannot be reached again until it restarts: the user is told.
    EXPECT_TRUE(contains(r.out, kLoaderNotice)) << r.out;
    expectLoaderStarted(*rom);
    EXPECT_EQ(framesWith(*module, {0x03, 0x67}), 4u);
    EXPECT_EQ(other->module().committedWrites, 0u);
    EXPECT_EQ(module->module().committedWrites, 0u);
    EXPECT_TRUE(server->requests().empty());
}

// A download cut short left the default loader's folder with its attributes only: it counts as
// missing, the loader is downloaded again and the chip identified; the wait for the loader on
// USB shows the spinner on a terminal. When the server has no loader either, the message says
// so, and nothing blames the chip.
TEST_F(ImxRecovery, AnEmptiedLoaderFolderIsFilledFromTheServer) {
    bootRomOnUsb();
    const fs::path folder = session.deviceFolder(kDefaultSerialText);
    write_text(folder / ".settings", "CREATED_TIME=Thu Jan  1 00:00:00 2026\n");
    tooltest::Launch launch{session.home().string()};
    launch.terminal = true;
    launch.timeout_s = 120;
    const tooltest::Result r = tooltest::run(
        {"-N", "-s", "USB", "-i", session.storeRoot().string(), "-u", session.server_url}, launch);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, std::string(kFingerprintLine) + "\r\n") ||
                contains(r.out, std::string(kFingerprintLine) + "\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "(Waiting for the recovery loader)")) << r.out;
    EXPECT_TRUE(errorLines(r.err).empty()) << r.err;
    EXPECT_TRUE(fs::exists(folder / "900.bird"));
    expectLoaderStarted(*rom);

    // A boot ROM again, and a server without the loader.
    rom.reset();
    bootRomOnUsb();
    fs::remove_all(folder);
    write_text(folder / ".settings", "CREATED_TIME=Thu Jan  1 00:00:00 2026\n");
    fs::remove_all(serverRoot() / kDefaultSerialText);
    const tooltest::Result failed = session.run({"-N", "-s", "USB"});
    EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
    EXPECT_EQ(errorLines(failed.err),
              std::vector<std::string>{"The recovery loader for CAEBECEB is not in the store, and "
                                       "the update server at " +
                                       session.server_url + " did not provide it"})
        << failed.err;
    rom->inspect([](const sim::SdpRom& bootRom) { EXPECT_TRUE(bootRom.writes().empty()); });
}

struct ProbeFault {
    const char* name;
    std::optional<sim::SdpFault> fault;
    bool uart = false;             // the boot ROM on its UART, not its USB HID device
    bool shortLoaderBlock = false; // the default loader's second block is shorter than an address
    const char* error = "Could not get Device Identifier";
};

void PrintTo(const ProbeFault& c, std::ostream* os) {
    *os << c.name;
}

class ImxRecoveryFaults : public ImxRecovery, public ::testing::WithParamInterface<ProbeFault> {};

// A boot ROM that will not answer, take or start the loader, a loader image the boot ROM cannot
// be given, or a loader that never appears, ends the recovery before anything is written, with
// the one error of a chip that was not identified.
TEST_P(ImxRecoveryFaults, NoIdentifierNoTransfer) {
    const ProbeFault& c = GetParam();
    sim::SdpConfig config;
    if (c.fault) config.faults.push_back(*c.fault);
    std::string port = "USB";
    if (c.uart)
        port = bootRomOnUart(config);
    else
        bootRomOnUsb(config);
    if (c.shortLoaderBlock) {
        birdfile::BirdFileBuilder b;
        const uint8_t shorter[] = {0x20, 0x00, 0x10};
        b.add_loader(0x20000000, loaderImage.first).add_raw_block(BirdFile::BLOCK_LOADER, shorter);
        b.add_loader_start(kLoaderStart);
        b.add_info(kLoaderBuild, "1.0.0", kDefaultSerial, kModelName);
        write_bytes(serverRoot() / kDefaultSerialText / (std::to_string(kLoaderBuild) + ".bird"),
                    b.bytes());
    }
    serveRecovery(recoveryFirmware());
    const tooltest::Result r = session.run({"-U", "-t", "RECOVER", "-s", port});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(errorLines(r.err), std::vector<std::string>{c.error}) << r.err;
    EXPECT_EQ(module->module().committedWrites, 0u);
    const std::vector<std::string> requests = server->requests();
    EXPECT_FALSE(std::any_of(requests.begin(), requests.end(),
                             [](const std::string& q) { return contains(q, "op=fix"); }));
    if (c.shortLoaderBlock) {
        // Refused before the boot ROM was reached: not even the sound first block went out.
        rom->inspect([](const sim::SdpRom& bootRom) {
            EXPECT_TRUE(bootRom.writes().empty());
            EXPECT_FALSE(bootRom.jumped());
        });
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ImxRecoveryFaults,
    ::testing::Values(
        ProbeFault{"boot_rom_silent", sim::SdpFault{SdpKind::Silent, 1}},
        ProbeFault{"secured_part_of_unknown_mode", sim::SdpFault{SdpKind::HabStatus, 0, 0x1}},
        ProbeFault{"write_does_not_take", sim::SdpFault{SdpKind::WriteFails, 2, 0x12345678}},
        ProbeFault{"reply_during_data_on_the_uart", sim::SdpFault{SdpKind::ReplyDuringData, 1},
                   true},
        ProbeFault{"jump_refused", sim::SdpFault{SdpKind::JumpRefused, 1, 0x33333333}},
        // Waited for a bounded time, and the cause named.
        ProbeFault{"loader_never_appears", sim::SdpFault{SdpKind::LoaderAbsent, 1, 0}, false, false,
                   "The boot ROM started the recovery loader, but it did not appear on USB as "
                   "CAEBECEB within 10 s; check the device's USB connection, then power it off "
                   "and on and try again"},
        ProbeFault{"loader_block_shorter_than_its_address", std::nullopt, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
