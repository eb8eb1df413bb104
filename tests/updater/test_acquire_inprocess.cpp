// Firmware acquisition in process, where the command line cannot reach: arguments main never
// passes, stores that cannot be made, and who draws on the display while a download runs.
#include "server/HTTPRequest.h"
#include "server/server_testing.h"
#include "support/recording_display.h"
#include "updater/Updater.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace servertest;

// The serial written as eight uppercase hex digits, 0012AB34, names both the server's content
// folder and the device folder in the store.
constexpr uint32_t kSerial = 0x0012AB34;

class AcquireInProcess : public ::testing::Test {
protected:
    // Each test starts with the server holding one build, 1201 with version 2.10.4, and a
    // device.conf for this serial.
    void SetUp() override {
        isolate_environment();
        HTTPRequest::SetLimits({});
        write_bytes(content() / "0012AB34" / "1201.bird", bird(1201, "2.10.4", kSerial));
        write_text(content() / "0012AB34" / "device.conf", "firmware=hub-fw\n");
    }
    fs::path content() const { return dir.path / "content"; }
    fs::path root() const { return dir.path / "store" / "updater"; }

    TempDir dir;
};

TEST_F(AcquireInProcess, RefusedBeforeOrWhileTheStoreIsOpened) {
    SimServer sim(content());
    struct Case {
        const char* name;
        uint32_t serial;
        std::string build;
        std::function<void()> prepare;
        std::string error;
        size_t requests; // made to the server before giving up
    };
    // A path outside the store folder, so the per-case removal below never deletes it; it becomes
    // a plain file used as the store root after the table.
    const std::string file_root = (dir.path / "plain-file").string();
    // The three build strings and the zero serial are rejected before any request, so their count
    // is 0; the blocked device folder fails only after one request to the server.
    const Case cases[] = {
        {"build_not_a_number", kSerial, "12a", [] {}, "Build number '12a' must be an number", 0},
        {"build_with_sign", kSerial, "+12", [] {}, "Build number '+12' must be an number", 0},
        {"build_beyond_32_bits", kSerial, "4294967296", [] {},
         "Build number '4294967296' must be an number", 0},
        {"serial_zero", 0, "", [] {}, "Serial Number must be non-zero", 0},
        {"device_folder_is_a_file", kSerial, "",
         [&] {
             // Putting a file where the device folder would go makes directory creation fail once
             // the download has started.
             fs::create_directories(root());
             write_text(root() / "0012AB34", "in the way");
         },
         "Could not create directory for storing BIRD file", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The store is wiped before every case so a file left in the way by one case cannot affect
        // the next.
        fs::remove_all(dir.path / "store");
        c.prepare();
        // The server is shared by all cases, so only the requests made during this case are
        // counted.
        const size_t before = sim.requests().size();
        RecordingDisplay display;
        Updater updater(sim.url.c_str(), root().c_str(), display);
        // A refused download returns 0 and shows exactly one ERROR line.
        EXPECT_EQ(updater.Download_Firmware(c.serial, c.build, false, false), 0u);
        EXPECT_EQ(display.messages(), std::vector<std::string>{"ERROR " + c.error});
        EXPECT_EQ(sim.requests().size(), before + c.requests);
    }

    // With a file as the store root, both calls report that the store could not be created, each
    // naming the method that tried.
    write_text(file_root, "not a folder");
    RecordingDisplay display;
    Updater updater(sim.url.c_str(), file_root.c_str(), display);
    EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), 0u);
    EXPECT_TRUE(updater.Get_BuildListLocal(kSerial).empty());
    const std::string why = " - Exception: UpdaterStore: " + file_root + " exists and is a file";
    EXPECT_EQ(display.messages(),
              (std::vector<std::string>{
                  "ERROR Failed to Create UpdaterStore in: Download_Firmware" + why,
                  "ERROR Failed to Create UpdaterStore in: Get_BuildListLocal" + why}));
}

TEST_F(AcquireInProcess, OnlyTheCallingThreadDrawsWhileTheWorkerDownloads) {
    // The reply comes late, so that the spinner turns several times before the payload is in.
    write_bytes(content() / "0012AB34" / "7.bird", bird(7, "1.0.7", kSerial));
    // This fault delays the reply carrying the .bird payload, so the spinner gets several turns.
    write_text(content() / "faults.conf", "bird late\n");
    SimServer sim(content());
    RecordingDisplay display;
    Updater updater(sim.url.c_str(), root().c_str(), display);
    ASSERT_EQ(updater.Download_Firmware(kSerial, "7", false, false), 7u)
        << ::testing::PrintToString(display.calls);

    // Each display call must come from the test's own thread, not from the download worker.
    for (const auto& id : display.threads)
        EXPECT_EQ(id, std::this_thread::get_id());
    // The spinner starts, turns, and stops once, after the last frame.
    std::vector<std::string> spinner;
    // rfind with position 0 works as a starts-with test.
    for (const auto& c : display.calls)
        if (c.rfind("spin ", 0) == 0 || c.rfind("stop ", 0) == 0) spinner.push_back(c);
    // At least three entries are needed: two or more spins and the final stop.
    ASSERT_GE(spinner.size(), 3u);
    EXPECT_EQ(spinner.back(), "stop Downloading");
    spinner.pop_back();
    for (const auto& c : spinner)
        EXPECT_EQ(c, "spin Downloading");
    EXPECT_EQ(display.messages(), (std::vector<std::string>{"INFO Retrieving build 7",
                                                            "INFO Validating build 7 with server",
                                                            "INFO Build 7 is valid"}));
}

TEST_F(AcquireInProcess, LocalKeysEndBeforeTheFirstBirdExtensionAndTheFirstOneStays) {
    SimServer sim(content());
    RecordingDisplay display;
    Updater updater(sim.url.c_str(), root().c_str(), display);
    // An empty build asks for the server's build, and 1201 is the only one it has.
    ASSERT_EQ(updater.Download_Firmware(kSerial, "", false, false), 1201u);
    const fs::path folder = root() / "0012AB34";
    // A backup copy and a subfolder are added to show how local keys are derived from the entries
    // in the device folder.
    write_text(folder / "1201.bird.bak", "an older copy");
    fs::create_directory(folder / "drafts");
    const BuildMap local = updater.Get_BuildListLocal(kSerial);
    // 1201.bird and 1201.bird.bak share a key; whichever the system lists first gives its value.
    ASSERT_EQ(local.size(), 2u);
    EXPECT_TRUE(local.at("1201") == "2.10.4" || local.at("1201").empty());
    // A name without ".bird" is kept whole as its key and gets an empty value.
    EXPECT_EQ(local.at("drafts"), "");
    EXPECT_EQ(display.messages(), (std::vector<std::string>{"INFO Retrieving build 1201",
                                                            "INFO Validating build 1201 with "
                                                            "server",
                                                            "INFO Build 1201 is valid"}));
}

} // namespace
