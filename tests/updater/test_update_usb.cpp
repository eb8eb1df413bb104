// Updating a device end to end over USB: this process hosts the simulated module as an
// emulated USB device (umockdev) that leaves the bus and comes back whenever the module
// restarts, and runs the built tool as its child under the same emulation. Inside a private
// network namespace as well: a device the tool cannot find on USB is looked for over TCP/IP.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Module.h"
#include "aUSB.h"
#include "app/Log.h"
#include "sim/usb/EmulatedUsb.h"
#include "support/recording_display.h"
#include "support/screen.h"
#include "updater/UpdaterEntity.h"
#include "usb_testing.h"

namespace {

using namespace updatetest;

constexpr uint32_t kDefaultSerial = 0xCAEBECEB;

class UpdateUsb : public UsbToolTest {
protected:
    tooltest::Result update(const Firmware& fw, std::vector<std::string> extra = {}) {
        const fs::path file = session.write("update.bird", fw.file);
        std::vector<std::string> args = {"-U", "-d", kSerialText, "-f", file.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return session.run(args);
    }
    // Lines of standard error that carry the text.
    static size_t linesWith(const std::string& err, const std::string& text) {
        size_t n = 0;
        for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1))
            ++n;
        return n;
    }
};

struct PathCase {
    const char* name;
    const char* option; // -m argument
    bool byteRuns;      // firmware chunks as option 10 byte runs, written pooled
};

void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateUsbPaths : public UpdateUsb, public ::testing::WithParamInterface<PathCase> {};

// The device leaves the bus on the load and on the reboot and is found again each time; the
// transfers the loader's device got show whether the writes were pooled.
TEST_P(UpdateUsbPaths, GenericImageInstalledAcrossTwoReenumerations) {
    const PathCase& c = GetParam();
    sim::SimulatedModule& module = plug(device());
    const Firmware fw = firmware({});

    const tooltest::Result r = update(fw, {"-m", c.option});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(errorLines(r.err).empty()) << r.err;
    EXPECT_TRUE(contains(r.out, "Update time: "));
    const sim::ModuleState state = module.module();
    EXPECT_TRUE(flashHolds(state, fw.expected, true));
    EXPECT_EQ(state.identity.build, fw.build);
    EXPECT_EQ(bed->replugs(), 2u);
    EXPECT_TRUE(contains(session.settings(), "LATEST_TRANSFER="));

    EXPECT_EQ(framesWith(module, {0x5F, 0x8A}) > 0, c.byteRuns);
    const std::vector<sim::UsbDevice*> plugs = bed->plugs(module);
    ASSERT_EQ(plugs.size(), 3u);
    const std::vector<size_t> sizes = plugs[1]->outTransferSizes(); // the loader's device
    ASSERT_FALSE(sizes.empty());
    // A frame is at most 30 bytes: a longer transfer carries a pooled batch.
    EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()) > 30, c.byteRuns);
}

INSTANTIATE_TEST_SUITE_P(Paths, UpdateUsbPaths,
                         ::testing::Values(PathCase{"byte_runs_pooled", "1", true},
                                           PathCase{"data_packets", "0", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The device takes a while to come back in its loader: the tool keeps looking, on a fresh USB
// context before every third attempt.
TEST_F(UpdateUsb, SlowReenumerationIsWaitedFor) {
    sim::Description d = device();
    d.restartMs = 2500;
    sim::SimulatedModule& module = plug(d);
    const Firmware fw = firmware({.loaderSize = 0});
    const tooltest::Result r = update(fw, {"-X", "0x10000"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_GE(linesWith(r.err, "Failed enumeration after 3 tries, refreshing libusb context.\n"),
              1u);
    EXPECT_TRUE(flashHolds(module.module(), fw.expected, true));
}

// The device is back 300 ms after each restart: the tool connects to it as it arrives, with
// the first attempt after the load and after the reboot, rather than at the next tick of a
// one-second clock, and ends with what the device runs now, read after its return.
TEST_F(UpdateUsb, DeviceIsConnectedAsSoonAsItIsBack) {
    sim::Description d = device();
    d.restartMs = 300;
    d.nextVersion = sim::parseVersion("2.10.5");
    sim::SimulatedModule& module = plug(d);
    const Firmware fw = firmware({});
    const tooltest::Result r = update(fw, {"-X", "0x10000"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(linesWith(r.err, "Connecting to device [40F5849A], attempt 1 of 15\n"), 2u) << r.err;
    EXPECT_EQ(linesWith(r.err, "attempt 2 of 15"), 0u) << r.err;
    EXPECT_TRUE(flashHolds(module.module(), fw.expected, true));
    EXPECT_EQ(bed->replugs(), 2u);
    // The last line names what the device reported after it came back.
    const std::string last = "Device [40F5849A] now runs version 2.10.5, build 1300\n";
    ASSERT_GE(r.out.size(), last.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
    EXPECT_TRUE(inOrder(r.out, {"Starting Load on Device\n", "Transferring firmware block 1 of 1",
                                "Update time: ", last}));
}

// On a terminal a labelled spinner turns through both restarts of a device that takes 3 s to
// come back each time, and is wiped before the next message: the screen holds the messages only.
TEST_F(UpdateUsb, SpinnerTurnsWhileTheDeviceRestarts) {
    sim::Description d = device();
    d.restartMs = 3000;
    sim::SimulatedModule& module = plug(d);
    const Firmware fw = firmware({});
    session.launch.terminal = true;
    session.launch.columns = 80;
    const tooltest::Result r = update(fw);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(flashHolds(module.module(), fw.expected, true));

    // Frames of the spinner drawn between the two messages.
    const auto frames = [&](const std::string& from, const std::string& to) {
        const size_t begin = r.out.find(from);
        const size_t end = r.out.find(to, begin);
        if (begin == std::string::npos || end == std::string::npos) return size_t{0};
        const std::string part = r.out.substr(begin, end - begin);
        return linesWith(part, "\r (Waiting for device) .");
    };
    // A frame a tenth of a second at most while the device is away: many through 3 s.
    EXPECT_GE(frames("Starting Load on Device", "Transferring firmware block"), 5u) << r.out;
    EXPECT_GE(frames("Transferred 1 blocks, 2504 total bytes", "Update time: "), 5u) << r.out;

    Screen screen(24, 80);
    screen.feed(r.out);
    std::vector<std::string> shown = screen.lines();
    for (const std::string& line : shown)
        EXPECT_EQ(line.find("Waiting for device"), std::string::npos) << line;
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "Device [40F5849A] now runs version 2.10.3, build 1300");
}

TEST_F(UpdateUsb, DeviceNeverBackInItsLoaderEndsAfterFifteenAttempts) {
    sim::SimulatedModule& module = plug(device());
    module.addFault(sim::parseFault("no-return,cmd=95,sub=2"));
    const std::string before = session.recordEarlierUpdate();
    const tooltest::Result r = update(firmware({}), {"-X", "0x10000"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(linesWith(r.err, "Failed enumeration after 3 tries, refreshing libusb context.\n"),
              5u);
    // Beside the DEBUG_APP log (the parameters, the refreshes): the one error.
    EXPECT_EQ(linesWith(r.err, "Connecting to device [40F5849A], attempt "), 15u);
    std::vector<std::string> errors;
    for (const std::string& line : errorLines(r.err))
        if (line.rfind("Application parameters:", 0) != 0 && line.rfind("\t[", 0) != 0 &&
            !contains(line, "refreshing libusb context") &&
            !contains(line, "Connecting to device [40F5849A], attempt "))
            errors.push_back(line);
    EXPECT_EQ(errors,
              std::vector<std::string>{"Device [40F5849A] did not come back in its loader"});
    EXPECT_EQ(session.settings(), before);
    EXPECT_EQ(module.module().committedWrites, 0u);
}

// A loader that answers to the default serial number and sends no load reply: the lone one is
// this device.
TEST_F(UpdateUsb, LoneLoaderWithTheDefaultSerialNumberIsTaken) {
    sim::Description d = device();
    d.loaderSerial = kDefaultSerial;
    sim::SimulatedModule& module = plug(d);
    module.addFault(sim::parseFault("drop,cmd=95,sub=2"));
    const Firmware fw = firmware({});
    const tooltest::Result r = update(fw, {"-X", "0x100"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: 1 of 5"));
    EXPECT_TRUE(flashHolds(module.module(), fw.expected, true));
    EXPECT_EQ(module.module().identity.serial, kSerial);
}

// Another unit sits in its loader with the default serial number too: neither is taken.
TEST_F(UpdateUsb, DefaultSerialNumberOfTwoLoadersIsNotTaken) {
    sim::Description d = device();
    d.loaderSerial = kDefaultSerial;
    sim::SimulatedModule& module = plug(d);
    module.addFault(sim::parseFault("drop,cmd=95,sub=2"));
    sim::Description other = device();
    other.module.serial = kDefaultSerial;
    plug(other);
    Vorlixane_libusb_exit();

    Quenlo::Vorlixane::Module target(2, 0);
    Quenlo::Vorlixane::LanwireConfig config;
    config.enabled = false;
    config.fallback = false;
    ASSERT_EQ(target.setConfig(config), aErrNone);
    ASSERT_EQ(target.connect(USB, kSerial), aErrNone);
    std::FILE* log = std::tmpfile();
    Log::SetOutput(log);
    Log::ActivatePackage(DEBUG_Network);
    UpdaterEntity entity;
    entity.init(&target, 0, true, false);
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    EXPECT_EQ(entity.LoaderStart(), aErrTimeout);
    EXPECT_FALSE(target.isConnected());
    Log::DeactivatePackage(DEBUG_Network);
    Log::SetOutput(stderr);
    std::rewind(log);
    std::string text(1 << 16, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), log));
    std::fclose(log);
    EXPECT_EQ(linesWith(text, "NETWORK: 2 devices have the default serial number; none is taken"),
              5u)
        << text;
}

} // namespace
