// Updating a device end to end over TCP/IP: the built tool's -U against the simulated module,
// found by the TCP/IP discovery multicast, directly and behind a router. Runs only inside a
// private network namespace (scripts/netns-run), where the module serves on 10.77.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/screen.h"
#include "update_testing.h"

namespace {

using namespace updatetest;

class UpdateTcp : public ::testing::Test {
protected:
    Session session;
};

// The lines a transcript's messages leave on a terminal: each line as it stands after the last
// carriage return in it, which an erase of the line in place ends with.
std::vector<std::string> messageLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(
            line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1));
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// On a terminal of 80 or of 60 columns the update's progress bars and the spinner through the
// device's restarts fit the line: the screen, replayed, holds the messages, each on its line,
// and no fragment of a bar or spinner; the last line says what the device runs now.
TEST_F(UpdateTcp, ProgressBarsFitTheTerminal) {
    const Firmware fw = firmware({.size = 20000});
    const fs::path file = session.write("update.bird", fw.file);
    for (unsigned short columns : {80, 60}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        auto module = serve(device());
        session.launch.terminal = true;
        session.launch.columns = columns;
        const tooltest::Result r = session.run({"-U", "-d", kSerialText, "-f", file.string()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("(100% ) "), std::string::npos) << "a bar was drawn";
        EXPECT_NE(r.out.find("\r (Waiting for device) ."), std::string::npos) << "a spinner";
        Screen screen(24, columns);
        screen.feed(r.out);
        EXPECT_EQ(screen.lines(), messageLines(r.out));
        ASSERT_FALSE(screen.lines().empty());
        EXPECT_EQ(screen.lines().back(), "Device [40F5849A] now runs version 2.10.3, build 1300");
        EXPECT_TRUE(flashHolds(module->module(), fw.expected, true));
    }
}

TEST_F(UpdateTcp, GenericImageIsPatchedInstalledAndRecorded) {
    sim::Description d = device();
    // Heartbeats, a tenth of a second apart, interleave with the replies: the firmware phase's
    // thousands of round trips (data packets) outlast several of them.
    d.heartbeatMs = 100;
    auto module = serve(d);
    const Firmware fw = firmware({.size = 300000});
    const fs::path file = session.write("generic.bird", fw.file);

    // A device the store does not know yet: its record goes to its new folder, not to the
    // tool's working directory.
    const fs::path cwd = session.dir.path / "cwd";
    fs::create_directories(cwd);
    const fs::path previous = fs::current_path();
    fs::current_path(cwd);
    const tooltest::Result r =
        session.run({"-U", "-d", kSerialText, "-f", file.string(), "-m", "0"});
    fs::current_path(previous);
    EXPECT_TRUE(fs::is_empty(cwd));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(errorLines(r.err).empty()) << r.err;
    EXPECT_TRUE(inOrder(
        r.out,
        {"Updating from Birdfile: " + file.string() + "\n", "Transferring loader to device\n",
         "Transferring loader block 1 of 1, 304 bytes\n", "Transferred 1 blocks, 304 total bytes\n",
         "Starting Load on Device\n", "Transferring firmware block 1 of 1, 300004 bytes\n",
         "Transferred 1 blocks, 300004 total bytes\n", "Update time: "}))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("Update time: [0-9]+\\.[0-9]{4} sec\n")));

    const sim::ModuleState state = module->module();
    EXPECT_TRUE(flashHolds(state, fw.expected, true));
    Bytes loader(fw.loader.size());
    ASSERT_TRUE(state.flash.read(kLoaderAddress, loader.data(), loader.size()));
    EXPECT_EQ(loader, fw.loader);
    EXPECT_EQ(state.identity.build, fw.build);
    EXPECT_EQ(state.identity.serial, kSerial); // read back from the patched word
    EXPECT_EQ(state.mode, sim::UpgradeMode::Firmware);
    EXPECT_GT(module->stats().heartbeatReplies, 0u);
    EXPECT_EQ(module->stats().heartbeatBadReplies, 0u);

    const std::string settings = session.settings();
    EXPECT_TRUE(contains(settings, "LATEST_TRANSFER=" + file.string() + "\n")) << settings;
    EXPECT_TRUE(std::regex_search(settings, std::regex("LAST_TRANSFER_DATE=[A-Z][a-z]{2} .*\n")))
        << settings;
}

TEST_F(UpdateTcp, DeviceImageFromTheStoreByItsLatestDownload) {
    auto module = serve(device());
    const Firmware fw = firmware({.generic = false, .loaderSize = 0});
    session.write("store/updater/40F5849A/1300.bird", fw.file);
    write_text(session.deviceFolder() / ".settings", "LATEST_DOWNLOAD=1300.bird\n");

    const tooltest::Result r = session.run({"-U", "-d", kSerialText});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(inOrder(r.out, {"Updating with the Latest Download\n",
                                "Updating firmware with build: 1300\n",
                                "Transferred 0 blocks, 0 total bytes\n",
                                "Transferring firmware block 1 of 1, 2504 bytes\n"}))
        << r.out;
    EXPECT_TRUE(flashHolds(module->module(), fw.expected, true));
    EXPECT_TRUE(contains(session.settings(), "LATEST_TRANSFER=1300.bird\n"));
}

// The server's newest build is not in the store: the update goes on with the latest download.
TEST_F(UpdateTcp, NewerBuildOnTheServerOnlyIsAnnouncedAndTheStoreUsed) {
    const fs::path content = session.dir.path / "content";
    write_bytes(content / kSerialText / "1400.bird", firmware({.build = 1400}).file);
    write_text(content / kSerialText / "device.conf", "firmware=hub-fw\n");
    SimServer server(content);
    session.server_url = server.url;
    auto module = serve(device());
    session.write("store/updater/40F5849A/1300.bird", firmware({}).file);
    write_text(session.deviceFolder() / ".settings", "LATEST_DOWNLOAD=1300.bird\n");

    const tooltest::Result r = session.run({"-U", "-d", kSerialText});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(inOrder(r.out, {"New firmware is available.  Updater will proceed if valid "
                                "firmware is found locally.\n",
                                "Updating with the Latest Download\n",
                                "Updating firmware with build: 1300\n"}))
        << r.out;
}

// A device the store knows nothing of: its folder is made before anything of it is read.
TEST_F(UpdateTcp, BuildOfADeviceWithoutAFolderIsLookedForInItsNewFolder) {
    const tooltest::Result given = session.run({"-U", "-d", kSerialText, "-b", "1300"});
    const tooltest::Result chosen = session.run({"-U", "-d", "0BADF00D"});

    EXPECT_EQ(given.status, 1);
    EXPECT_TRUE(inOrder(given.out, {"Updating firmware with build: 1300\n"})) << given.out;
    EXPECT_EQ(errorLines(given.err), std::vector<std::string>{"Failed to load bird file"});
    EXPECT_TRUE(fs::is_directory(session.deviceFolder()));
    EXPECT_EQ(chosen.status, 1);
    EXPECT_EQ(errorLines(chosen.err),
              std::vector<std::string>{"Could not find valid build for this device."});
    EXPECT_TRUE(fs::is_directory(session.deviceFolder("0BADF00D")));
}

// The device has its firmware whatever the store can keep: the run succeeds and says what was
// not recorded.
TEST_F(UpdateTcp, AnUpdateWhoseRecordCannotBeSavedSaysSoAndSucceeds) {
    auto module = serve(device());
    const Firmware fw = firmware({});
    const fs::path file = session.write("generic.bird", fw.file);
    const std::string before = session.recordEarlierUpdate();
    // A folder its user may not write into; root writes anywhere, so the tool runs as another.
    tooltest::Launch launch;
    if (geteuid() == 0) {
        launch.uid = 65534;
        for (fs::path p = session.deviceFolder(); p != session.dir.path.parent_path();
             p = p.parent_path())
            ASSERT_EQ(chmod(p.c_str(), 0755), 0) << p;
    }
    ASSERT_EQ(chmod(session.deviceFolder().c_str(), 0555), 0);
    const tooltest::Result r = session.run({"-U", "-d", kSerialText, "-f", file.string()}, launch);
    chmod(session.deviceFolder().c_str(), 0755);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(errorLines(r.err),
              std::vector<std::string>{
                  "Device [40F5849A] was updated, but its record could not be saved: "
                  "Permission denied"});
    EXPECT_TRUE(contains(r.out, "Update time: "));
    EXPECT_TRUE(flashHolds(module->module(), fw.expected, true));
    EXPECT_EQ(session.settings(), before);
}

// A -G of the same device while the -U waits for it to come back: the update's record is
// added to the download's, not written over it.
TEST_F(UpdateTcp, ADownloadBesideTheUpdateKeepsItsRecord) {
    const fs::path content = session.dir.path / "content";
    write_bytes(content / kSerialText / "1400.bird", firmware({.build = 1400}).file);
    write_text(content / kSerialText / "device.conf", "firmware=hub-fw\n");
    SimServer server(content);
    session.server_url = server.url;
    sim::Description d = device();
    d.restartMs = 600000; // away until the test brings it back
    auto module = serve(d);
    const fs::path file = session.write("generic.bird", firmware({}).file);
    session.recordEarlierUpdate();

    tooltest::Result update;
    std::thread run([&] { update = session.run({"-U", "-d", kSerialText, "-f", file.string()}); });
    const auto away = std::chrono::minutes(10);
    bool loaded = module->waitFor(hasReceived({0x5F, 0x02}), std::chrono::seconds(60));
    if (loaded) module->advance(away); // back in its loader
    const bool rebooted =
        loaded && module->waitFor(hasReceived({0x5F, 0x06}), std::chrono::seconds(60));
    tooltest::Result download;
    if (rebooted) download = session.run({"-G", "-d", kSerialText});
    module->advance(away); // back with the new firmware
    run.join();
    ASSERT_TRUE(rebooted) << update.out << update.err;
    EXPECT_EQ(download.status, 0) << download.err;
    EXPECT_EQ(update.status, 0) << update.out << update.err;
    const std::string settings = session.settings();
    EXPECT_TRUE(contains(settings, "LATEST_DOWNLOAD=1400.bird\n")) << settings;
    EXPECT_TRUE(contains(settings, "LATEST_TRANSFER=" + file.string() + "\n")) << settings;
}

// ---- the file against the device ----------------------------------------------------------

struct ValidationCase {
    const char* name;
    FirmwareSpec spec;
    bool override;
    std::vector<std::string> errors; // none: installed
    uint8_t deviceModel = 5;         // VX-Hub8
};

void PrintTo(const ValidationCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateTcpValidation : public UpdateTcp,
                            public ::testing::WithParamInterface<ValidationCase> {};

TEST_P(UpdateTcpValidation, MismatchStopsBeforeTheLoaderUnlessOverridden) {
    const ValidationCase& c = GetParam();
    sim::Description d = device();
    d.module.model = c.deviceModel;
    auto module = serve(d);
    const fs::path file = session.write("file.bird", firmware(c.spec).file);
    std::vector<std::string> args = {"-U", "-d", kSerialText, "-f", file.string()};
    if (c.override) args.push_back("-OVERRIDE");
    const std::string before = session.recordEarlierUpdate();

    const tooltest::Result r = session.run(args);
    EXPECT_EQ(errorLines(r.err), c.errors) << r.err;
    if (c.errors.empty()) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains(session.settings(), "LATEST_TRANSFER="));
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(framesWith(*module, {0x5F}), 0u); // the boot loader was never asked
        EXPECT_EQ(session.settings(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, UpdateTcpValidation,
    ::testing::Values(
        ValidationCase{"another_devices_image",
                       {.generic = false, .fileSerial = 0x12345678},
                       false,
                       {"Birdfile failed validation"}},
        ValidationCase{"another_model",
                       {.model = "VX-DAQ8"},
                       false,
                       {"Connected device model and Bird file model do not match [VX-Hub8] (0)",
                        "Birdfile failed validation"}},
        // A model whose name begins with the device's is another model.
        ValidationCase{"model_whose_name_begins_with_the_devices",
                       {.model = "VX-Hub4P"},
                       false,
                       {"Connected device model and Bird file model do not match [VX-Hub4] (0)",
                        "Birdfile failed validation"},
                       4},
        ValidationCase{"model_and_a_revision", {.model = "VX-Hub4 rev2"}, false, {}, 4},
        ValidationCase{"another_model_overridden", {.model = "VX-DAQ8"}, true, {}},
        ValidationCase{"another_devices_image_overridden",
                       {.generic = false, .fileSerial = 0x12345678},
                       true,
                       {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- faults of the device ------------------------------------------------------------------

struct FaultCase {
    const char* name;
    std::vector<std::string> faults;
    std::string error;
    uint16_t blockSize = kBlockSize;
    uint32_t nextBuild = 1300;
    bool byteRuns = false; // -m 1: chunks as option 10 byte runs; else data packets
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateTcpFaults : public UpdateTcp, public ::testing::WithParamInterface<FaultCase> {};

// Each fails with one error and exit 1, records nothing, and leaves no chunk committed beyond
// the last one the device confirmed. The file has no loader blocks, so that the faults meet
// the firmware phase.
TEST_P(UpdateTcpFaults, EndInOneErrorWithNothingRecorded) {
    const FaultCase& c = GetParam();
    sim::Description d = device(c.nextBuild);
    d.blockSize = c.blockSize;
    auto module = serve(d);
    const Firmware fw = firmware({.loaderSize = 0});
    const fs::path file = session.write("generic.bird", fw.file);
    const std::string before = session.recordEarlierUpdate();
    for (const std::string& f : c.faults)
        module->addFault(sim::parseFault(f));

    const tooltest::Result r =
        session.run({"-U", "-d", kSerialText, "-f", file.string(), "-m", c.byteRuns ? "1" : "0"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(errorLines(r.err), std::vector<std::string>{c.error}) << r.err;
    EXPECT_FALSE(contains(r.out, "Update time"));
    EXPECT_EQ(session.settings(), before);
    EXPECT_TRUE(flashHolds(module->module(), fw.expected, false));
}

INSTANTIATE_TEST_SUITE_P(
    Device, UpdateTcpFaults,
    ::testing::Values(FaultCase{"wrong_sum",
                                {"wrong-sum,nth=0"},
                                "Error transferring firmware block 1 of 1 [29, aErrInvalidOption]"},
                      FaultCase{"wrong_sum_after_byte_runs",
                                {"wrong-sum,nth=0"},
                                "Error transferring firmware block 1 of 1 [29, aErrInvalidOption]",
                                kBlockSize,
                                1300,
                                true},
                      FaultCase{"prepare_status",
                                {"prepare-status,nth=0"},
                                "Error transferring firmware block 1 of 1 [29, aErrInvalidOption]"},
                      FaultCase{"dropped_data_reply",
                                {"drop,cmd=95,sub=1,nth=0"},
                                "Error transferring firmware block 1 of 1 [24, aErrPacket]"},
                      FaultCase{"late_status_replies",
                                {"late,cmd=95,sub=7,nth=0,value=1500"},
                                "Error transferring firmware block 1 of 1 [18, aErrTimeout]"},
                      // The 60th data packet is in the second chunk: the first stays committed.
                      FaultCase{"disconnect_in_the_middle_of_a_block",
                                {"disconnect,cmd=95,sub=1,nth=60"},
                                "Error transferring firmware block 1 of 1 [18, aErrTimeout]"},
                      FaultCase{"block_size_zero",
                                {},
                                "Error transferring firmware block 1 of 1 [14, aErrSize]",
                                0},
                      FaultCase{"never_back_after_the_reboot",
                                {"no-return,cmd=95,sub=6"},
                                "Device [40F5849A] did not come back after the update"},
                      FaultCase{"back_with_another_build",
                                {},
                                "Device [40F5849A] came back with build 1299, not the file's 1300",
                                kBlockSize,
                                1299}),
    [](const auto& info) { return std::string(info.param.name); });

// A loader block that failed is the end: the loader is never started with a block missing.
TEST_F(UpdateTcp, FailedLoaderBlockStopsBeforeTheLoadIsStarted) {
    auto module = serve(device());
    module->addFault(sim::parseFault("wrong-sum,nth=1"));
    birdfile::BirdFileBuilder b;
    b.add_loader(kLoaderAddress, birdfile::pattern_image(100, 1))
        .add_loader(kLoaderAddress + 0x1000, birdfile::pattern_image(100, 2))
        .add_firmware(kFirmwareAddress, birdfile::pattern_image(500, 3))
        .add_info(1300, "2.10.5", kSerial, kModelName);
    const fs::path file = session.write("device.bird", b.bytes());
    const std::string before = session.recordEarlierUpdate();

    const tooltest::Result r = session.run({"-U", "-d", kSerialText, "-f", file.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(errorLines(r.err), std::vector<std::string>{"Error transferring loader block 1 of 2 "
                                                          "[29, aErrInvalidOption]"})
        << r.err;
    EXPECT_EQ(framesWith(*module, {0x5F, 0x03}), 1u); // the second block was never announced
    EXPECT_EQ(framesWith(*module, {0x5F, 0x02}), 0u); // nor the loader started
    EXPECT_EQ(module->module().mode, sim::UpgradeMode::Session);
    EXPECT_EQ(session.settings(), before);
}

// ---- option 10 ---------------------------------------------------------------------------

struct FastCase {
    const char* name;
    const char* option; // -m argument
    bool deviceTakesChunks;
    bool chunksByUEI; // firmware chunks went as option 10 byte runs
};

void PrintTo(const FastCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateTcpFast : public UpdateTcp, public ::testing::WithParamInterface<FastCase> {};

TEST_P(UpdateTcpFast, ChunksGoAsByteRunsOnlyWhenAskedAndSupported) {
    const FastCase& c = GetParam();
    sim::Description d = device();
    d.ueiData = c.deviceTakesChunks;
    auto module = serve(d);
    const Firmware fw = firmware({.loaderSize = 0});
    const fs::path file = session.write("generic.bird", fw.file);

    const tooltest::Result r =
        session.run({"-U", "-d", kSerialText, "-f", file.string(), "-m", c.option});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(flashHolds(module->module(), fw.expected, true));
    // The frame log: byte-run packets of option 10 (set), or data packets.
    EXPECT_EQ(framesWith(*module, {0x5F, 0x8A}) > 0, c.chunksByUEI);
    EXPECT_EQ(framesWith(*module, {0x5F, 0x01}) > 0, !c.chunksByUEI);
    EXPECT_EQ(module->module().committedWrites, 3u);
}

INSTANTIATE_TEST_SUITE_P(Paths, UpdateTcpFast,
                         ::testing::Values(FastCase{"asked_and_supported", "1", true, true},
                                           FastCase{"asked_not_supported", "1", false, false},
                                           FastCase{"not_asked", "0", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- through a router ----------------------------------------------------------------------

constexpr uint32_t kRouterSerial = 0x11112222;

sim::Description routerWithTarget() {
    sim::Description d = device();
    d.module.serial = kRouterSerial;
    d.module.model = 23; // VX-Router
    d.module.build = 900;
    sim::ModuleIdentity target;
    target.serial = kSerial;
    target.model = 5;
    target.address = 6;
    target.build = 1200;
    d.behind = {target};
    return d;
}

TEST_F(UpdateTcp, ThroughARouterAtTheAddressTheScanFinds) {
    sim::Description d = routerWithTarget();
    auto router = serve(d);
    const Firmware fw = firmware({});
    const fs::path file = session.write("generic.bird", fw.file);

    const tooltest::Result r =
        session.run({"-U", "-d", kSerialText, "-r", "11112222", "-f", file.string(), "-X", "0x1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Got Serial [0x40F5849A]")) << r.err;
    const sim::ModuleState target = router->module(6);
    EXPECT_TRUE(flashHolds(target, fw.expected, true));
    EXPECT_EQ(target.identity.build, 1300u);
    const sim::ModuleState self = router->module(2);
    EXPECT_TRUE(self.flash.segments().empty()); // the router itself was left alone
    EXPECT_FALSE(self.routeToMe);               // the scan switched routing off again
    EXPECT_EQ(self.routingChanges, 2u);
    EXPECT_TRUE(contains(session.settings(), "LATEST_TRANSFER="));
    // The scan probed every even address but the router's own, once each.
    EXPECT_EQ(framesWith(*router, {0x08, 0x00, 0x02}), 0u);
    EXPECT_EQ(framesWith(*router, {0x08, 0x00, 0x04}), 1u);
    EXPECT_EQ(framesWith(*router, {0x08, 0x00, 0xFC}), 1u);
    EXPECT_EQ(framesWith(*router, {0x08, 0x00, 0xFE}), 0u);
}

TEST_F(UpdateTcp, RouterWithNothingBehindIt) {
    sim::Description d = routerWithTarget();
    d.behind.clear();
    auto router = serve(d);
    const fs::path file = session.write("generic.bird", firmware({}).file);
    const tooltest::Result r =
        session.run({"-U", "-d", kSerialText, "-r", "11112222", "-f", file.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(errorLines(r.err), std::vector<std::string>{"Unable to find modules on Network"});
    EXPECT_FALSE(router->module(2).routeToMe);
}

TEST_F(UpdateTcp, TargetMissingBehindTheRouterIsNamed) {
    auto router = serve(routerWithTarget());
    const fs::path file = session.write("generic.bird", firmware({}).file);
    const tooltest::Result r =
        session.run({"-U", "-d", "0BADF00D", "-r", "11112222", "-f", file.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(errorLines(r.err),
              std::vector<std::string>{"Module address required for indirect firmware update, "
                                       "could not find serial number [0x0BADF00D] on network"});
}

} // namespace
