// Firmware acquisition end to end: the built tool's -G, -B, -L and -J against the simulated
// update server on 127.0.0.1, with whole console transcripts, the store folder and the requests
// the server saw.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/server_testing.h"
#include "support/screen.h"
#include "support/tool_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace servertest;
using tooltest::Launch;
using tooltest::Result;

constexpr uint32_t kSerial = 0x0012AB34;
const std::string kSerialText = "0012AB34";
const std::regex kStamp(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] \d\d:\d\d:\d\d \d{4})");

// One row of a build listing.
std::string row(const std::string& build, const std::string& version) {
    char text[64];
    std::snprintf(text, sizeof text, "%-15.15s\t%-15.15s\n", build.c_str(), version.c_str());
    return text;
}

std::string listing(const std::string& serial,
                    const std::vector<std::pair<std::string, std::string>>& rows) {
    std::string text = "Build List for device [" + serial + "]:\n\n" + row("Build", "Version");
    for (const auto& [build, version] : rows)
        text += row(build, version);
    return text;
}

class Acquire : public ::testing::Test {
protected:
    void SetUp() override {
        isolate_environment(); // the tool inherits it: no proxy, no CA bundle, no time-outs
        home = dir.path / "home";
        fs::create_directories(home);
        store = dir.path / "store";
        // Version order differs from build order: the listing must sort by version.
        files[1100] = bird(1100, "2.10.12", kSerial);
        files[1200] = bird(1200, "2.9.3", kSerial);
        files[1201] = bird(1201, "2.10.4", kSerial);
        for (const auto& [build, bytes] : files)
            write_bytes(content() / kSerialText / (std::to_string(build) + ".bird"), bytes);
        write_text(content() / kSerialText / "device.conf",
                   "firmware=hub-fw\ntoken=eyJhbGciOi.eyJmZWF0.c2lnbmF0dXJl\n");
    }

    fs::path content() const { return dir.path / "content"; }
    fs::path device_folder() const { return store / "updater" / kSerialText; }
    fs::path stored(uint32_t build) const {
        return device_folder() / (std::to_string(build) + ".bird");
    }
    std::vector<uint8_t> stored_bytes(uint32_t build) const {
        const std::string text = read_text(stored(build));
        return {text.begin(), text.end()};
    }
    void fault(const std::string& op, const std::string& kind) {
        write_text(content() / "faults.conf", op + " " + kind + "\n");
    }

    // The tool with a server URL and the test's store.
    Result tool(const std::string& url, std::vector<std::string> args, Launch launch = {}) {
        args.insert(args.end(), {"-u", url, "-i", store.string()});
        if (launch.home.empty()) launch.home = home.string();
        return tooltest::run(args, launch);
    }

    static const std::string& version_line() {
        static const std::string line = [] {
            TempDir scratch;
            Result r = tooltest::run({"-C", "-i", scratch.path.string()}, {scratch.path.string()});
            return r.out;
        }();
        return line;
    }
    static std::string get_lines(const std::string& build_lines) {
        return version_line() + "Retrieving firmware for device with serial number " + kSerialText +
               "\n" + build_lines;
    }
    // The line that ends a successful -G: the build and the file it went to.
    std::string stored_line(uint32_t build) const {
        return "Stored build " + std::to_string(build) + " for device [" + kSerialText + "] in " +
               stored(build).string() + "\n";
    }

    TempDir dir;
    fs::path home, store;
    std::map<uint32_t, std::vector<uint8_t>> files;
};

TEST_F(Acquire, GetStoresTheNewestOrTheGivenBuildAndRecordsIt) {
    SimServer sim(content());
    ASSERT_EQ(version_line().rfind("Updater (Version: ", 0), 0u) << version_line();

    Result r = tool(sim.url, {"-G", "-d", kSerialText});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, get_lines("No build specified\nUsing Latest build\n"
                               "Retrieving build 1201\nValidating build 1201 with server\n"
                               "Build 1201 is valid\n" +
                               stored_line(1201)));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(stored_bytes(1201), files[1201]);
    EXPECT_EQ(sim.requests(),
              (std::vector<std::string>{"/cgi/u?op=hi&rv=2&", "/cgi/u?op=qu&sn=0012AB34&",
                                        "/cgi/u?op=builds&sn=0012AB34&",
                                        "/cgi/u?bld=1201&fw=hub-fw&no_cal=false&op=bird&"
                                        "sn=0012AB34&"}));
    const std::string settings = read_text(device_folder() / ".settings");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(settings, m, std::regex("LAST_DOWNLOAD_DATE=(.*)\n")))
        << settings;
    EXPECT_TRUE(std::regex_match(m[1].str(), kStamp)) << m[1];
    EXPECT_NE(settings.find("LATEST_DOWNLOAD=1201.bird\n"), std::string::npos) << settings;

    // A given build; the device is known now, so no missing-history line.
    r = tool(sim.url, {"-G", "-d", kSerialText, "-b", "1200", "-X", "0x10000"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, get_lines("Retrieving firmware build 1200\nRetrieving build 1200\n"
                               "Validating build 1200 with server\nBuild 1200 is valid\n" +
                               stored_line(1200)));
    EXPECT_EQ(r.err.find("Could not find device in our update history."), std::string::npos);
    EXPECT_EQ(stored_bytes(1200), files[1200]);
    EXPECT_EQ(stored_bytes(1201), files[1201]);
    EXPECT_NE(read_text(device_folder() / ".settings").find("LATEST_DOWNLOAD=1200.bird\n"),
              std::string::npos);
    EXPECT_EQ(sim.last_request(), "/cgi/u?bld=1200&fw=hub-fw&no_cal=false&op=bird&sn=0012AB34&");

    // A device the server does not know.
    r = tool(sim.url, {"-G", "-d", "BEEF"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No build information for device\n");
}

TEST_F(Acquire, FirstDownloadForADeviceMakesItsFolder) {
    SimServer sim(content());
    // A folder whose name merely contains the serial number is not the device's.
    fs::create_directories(store / "updater" / (kSerialText + ".old"));
    Result r = tool(sim.url, {"-G", "-d", kSerialText, "-b", "1100", "-X", "0x10000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Could not find device in our update history.\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(stored_bytes(1100), files[1100]);
    EXPECT_TRUE(fs::is_empty(store / "updater" / (kSerialText + ".old")));
}

TEST_F(Acquire, BuildTheServerDoesNotListIsRefusedUnlessOverridden) {
    SimServer sim(content());
    Result r = tool(sim.url, {"-G", "-d", kSerialText, "-b", "99528558"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, get_lines("Retrieving firmware build 99528558\nRetrieving build 99528558\n"
                               "Validating build 99528558 with server\n"));
    EXPECT_EQ(r.err, "No valid build 99528558\n");
    EXPECT_FALSE(fs::exists(stored(99528558)));
    for (const std::string& request : sim.requests())
        EXPECT_EQ(request.find("op=bird"), std::string::npos) << request;

    // Overridden: no validation, the build is asked for, and the server has none.
    const size_t before = sim.requests().size();
    r = tool(sim.url, {"-G", "-d", kSerialText, "-b", "99528558", "-OVERRIDE"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, get_lines("Retrieving firmware build 99528558\nRetrieving build 99528558\n"
                               "Override specified, skipping validation of build 99528558\n"));
    EXPECT_EQ(r.err, "Download failed\nFailed to retrieve a valid BIRD file\n");
    EXPECT_EQ(sim.requests().size(), before + 3);
    EXPECT_EQ(sim.last_request(),
              "/cgi/u?bld=99528558&fw=hub-fw&no_cal=false&op=bird&sn=0012AB34&");
    EXPECT_FALSE(fs::exists(stored(99528558)));

    // Overridden with a build the server has: stored without a build list request.
    const size_t listed = sim.requests().size();
    r = tool(sim.url, {"-G", "-d", kSerialText, "-b", "1100", "-OVERRIDE"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stored_bytes(1100), files[1100]);
    const std::vector<std::string> all = sim.requests();
    for (size_t i = listed; i < all.size(); ++i)
        EXPECT_EQ(all[i].find("op=builds"), std::string::npos) << all[i];
}

TEST_F(Acquire, DamagedDownloadsLeaveTheStoreAsItWas) {
    SimServer sim(content());
    ASSERT_EQ(tool(sim.url, {"-G", "-d", kSerialText}).status, 0);
    const std::string settings = read_text(device_folder() / ".settings");
    struct Case {
        const char* fault;
        std::string err;
    };
    const Case cases[] = {
        {"corrupt", "Failed to retrieve a valid BIRD file\n"},  // no Base64 text
        {"truncate", "Failed to retrieve a valid BIRD file\n"}, // no Base64 text either
        {"damage", "Failed to retrieve a valid BIRD file\n"},   // Base64 of a broken file
        {"only-ok", "Failed to retrieve a valid BIRD file\n"},  // no payload at all
        {"http500", "Download failed\nFailed to retrieve a valid BIRD file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        fault("bird", c.fault);
        Result r = tool(sim.url, {"-G", "-d", kSerialText});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, get_lines("No build specified\nUsing Latest build\n"
                                   "Retrieving build 1201\nValidating build 1201 with server\n"
                                   "Build 1201 is valid\n"));
        EXPECT_EQ(stored_bytes(1201), files[1201]) << "the good copy is intact";
        EXPECT_EQ(read_text(device_folder() / ".settings"), settings) << "nothing recorded";
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(device_folder()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".settings", "1201.bird"}));
    }
}

TEST_F(Acquire, FailedWriteIsAnErrorAndRecordsNothing) {
    SimServer sim(content());
    ASSERT_EQ(tool(sim.url, {"-G", "-d", kSerialText, "-b", "1100"}).status, 0);
    const std::string settings = read_text(device_folder() / ".settings");
    // A folder its user cannot write into; root writes anywhere, so it runs as another user.
    Launch launch;
    if (geteuid() == 0) {
        launch.uid = 65534;
        for (fs::path p = device_folder(); p != dir.path.parent_path(); p = p.parent_path())
            ASSERT_EQ(chmod(p.c_str(), 0755), 0) << p;
    }
    ASSERT_EQ(chmod(device_folder().c_str(), 0555), 0);
    Result r = tool(sim.url, {"-G", "-d", kSerialText, "-b", "1200"}, launch);
    chmod(device_folder().c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to write file with 12\n"); // aErrPermission, not "not found"
    EXPECT_FALSE(fs::exists(stored(1200)));
    EXPECT_EQ(read_text(device_folder() / ".settings"), settings);
}

TEST_F(Acquire, StoredBuildWhoseRecordCannotBeSavedIsToldSo) {
    SimServer sim(content());
    fs::create_directories(device_folder() / ".settings"); // no file can take its place
    Result r = tool(sim.url, {"-G", "-d", kSerialText});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Build 1201 was stored, but its record could not be saved: Is a directory\n");
    EXPECT_EQ(stored_bytes(1201), files[1201]);
}

// A record that is no file is never read from: a FIFO would hold the open until a writer came,
// an endless device would fill the memory. It is replaced like an unreadable one.
TEST_F(Acquire, RecordThatIsNoFileIsReplacedNotWaitedFor) {
    SimServer sim(content());
    const std::function<void(const fs::path&)> kinds[] = {
        [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
        [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
    };
    for (const auto& make : kinds) {
        fs::remove_all(store);
        fs::create_directories(device_folder());
        make(device_folder() / ".settings");
        Launch launch;
        launch.timeout_s = 60; // a hang fails the run instead of holding the test
        Result r = tool(sim.url, {"-G", "-d", kSerialText, "-b", "1100"}, launch);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(device_folder() / ".settings")));
        EXPECT_NE(read_text(device_folder() / ".settings").find("LATEST_DOWNLOAD=1100.bird\n"),
                  std::string::npos);
    }
}

TEST_F(Acquire, ServerDownFailsEachServerCommand) {
    RefusingPort down;
    const std::string failed = "Server request failed for " + down.url + "\n";
    Result r = tool(down.url, {"-G", "-d", kSerialText});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, get_lines("No build specified\nUsing Latest build\n"));
    EXPECT_EQ(r.err, failed);
    EXPECT_FALSE(fs::exists(device_folder()));

    r = tool(down.url, {"-B", "-d", kSerialText});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, version_line() + "No builds found for device [0012AB34]\n");
    EXPECT_EQ(r.err, failed);

    r = tool(down.url, {"-J", "-d", kSerialText});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, version_line() + "\n");
    EXPECT_EQ(r.err, failed);
}

TEST_F(Acquire, BuildListIsSortedNewestVersionFirst) {
    SimServer sim(content());
    Result r = tool(sim.url, {"-B", "-d", kSerialText});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, version_line() +
                         listing(kSerialText,
                                 {{"1100", "2.10.12"}, {"1201", "2.10.4"}, {"1200", "2.9.3"}}));
    EXPECT_EQ(sim.requests(),
              (std::vector<std::string>{"/cgi/u?op=hi&rv=2&", "/cgi/u?op=builds&sn=0012AB34&"}));

    // Refused: the server does not know the device.
    r = tool(sim.url, {"-B", "-d", "BEEF"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, version_line() + "No builds found for device [0000BEEF]\n");
    EXPECT_EQ(r.err, "Failed to retrieve builds for 0000BEEF\n");

    // An empty list from a server that answered is no failure.
    fs::create_directories(content() / "0000BEEF");
    r = tool(sim.url, {"-B", "-d", "BEEF"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, version_line() + "No builds found for device [0000BEEF]\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Acquire, LocalListShowsDamagedAndForeignFilesWithoutAVersion) {
    SimServer sim(content());
    ASSERT_EQ(tool(sim.url, {"-G", "-d", kSerialText}).status, 0);
    const fs::path folder = device_folder();
    // Header intact, contents cut: passes the signature check, fails to load.
    write_bytes(folder / "1200.bird",
                std::vector<uint8_t>(files[1200].begin(), files[1200].begin() + 20));
    write_text(folder / "notes.txt", "not a build\n");
    ASSERT_EQ(mkfifo((folder / "pipe.bird").c_str(), 0600), 0); // opening it would block
    write_text(folder / ".1300.bird.tmp-1-0", "a crashed write");
    // Folders, one of them reached through a link: a listing writes nothing into them.
    fs::create_directories(folder / "old");
    fs::create_directories(dir.path / "elsewhere");
    fs::create_directory_symlink(dir.path / "elsewhere", folder / "linked");
    const auto tree = [&] {
        std::vector<std::string> paths;
        for (const fs::path& top : {store, dir.path / "elsewhere"})
            for (const auto& e : fs::recursive_directory_iterator(top))
                paths.push_back(e.path().string());
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    const std::vector<std::string> before = tree();
    const std::string settings = read_text(folder / ".settings");

    Result r = tool(sim.url, {"-L", "-d", kSerialText});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, version_line() + listing(kSerialText, {{"1201", "2.10.4"},
                                                            {"1200", ""},
                                                            {"linked", ""},
                                                            {"notes.txt", ""},
                                                            {"old", ""},
                                                            {"pipe", ""}}));
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(read_text(folder / ".settings"), settings);

    r = tool(sim.url, {"-L", "-d", "BEEF"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, version_line() + "No builds found for device [0000BEEF]\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Acquire, TokenIsPrintedOrItsAbsenceReported) {
    SimServer sim(content());
    Result r = tool(sim.url, {"-J", "-d", kSerialText});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, version_line() + "eyJhbGciOi.eyJmZWF0.c2lnbmF0dXJl\n");
    EXPECT_EQ(sim.last_request(), "/cgi/u?json=false&op=ent_jwt&sn=0012AB34&");

    write_text(content() / kSerialText / "device.conf", "firmware=hub-fw\n");
    r = tool(sim.url, {"-J", "-d", kSerialText});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to retrieve jwt for 0012AB34\n");
    EXPECT_EQ(r.out, version_line() + "\n");
}

// The total time-out holds for a command's requests together: four requests of a second each
// (the server's answer, the newest build, the build list, the file) do not fit in 3 s, though
// each one would on its own.
TEST_F(Acquire, TotalTimeOutHoldsForTheWholeCommand) {
    fault("*", "late");
    SimServer sim(content());
    Launch launch;
    launch.env = {"UPDATER_HTTP_TOTAL_TIMEOUT=3"};
    Result r = tool(sim.url, {"-G", "-d", kSerialText}, launch);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("The update server requests timed out after 3 s, all the time this run "
                         "allows them (UPDATER_HTTP_TOTAL_TIMEOUT)\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(stored(1201)));
}

// A stalled reply is reported as the time-out it is, with its limit.
TEST_F(Acquire, StalledReplyIsReportedAsTimedOut) {
    fault("builds", "stall");
    SimServer sim(content());
    Launch launch;
    launch.env = {"UPDATER_HTTP_STALL_TIMEOUT=1"};
    Result r = tool(sim.url, {"-B", "-d", kSerialText}, launch);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to retrieve builds for 0012AB34\n"
                     "The update server request timed out after 1 s of less than 16 bytes a "
                     "second (UPDATER_HTTP_STALL_TIMEOUT)\n");
}

// A server that ends its lines with CR LF is read as one that ends them with LF: the newest
// build, the payload, the list and the token all come through as they are.
TEST_F(Acquire, RepliesWithCrLfLinesReadAsTheirLines) {
    fault("*", "crlf");
    SimServer sim(content());
    Result r = tool(sim.url, {"-G", "-d", kSerialText});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, get_lines("No build specified\nUsing Latest build\n"
                               "Retrieving build 1201\nValidating build 1201 with server\n"
                               "Build 1201 is valid\n" +
                               stored_line(1201)));
    EXPECT_EQ(stored_bytes(1201), files[1201]);

    r = tool(sim.url, {"-B", "-d", kSerialText});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, version_line() +
                         listing(kSerialText,
                                 {{"1100", "2.10.12"}, {"1201", "2.10.4"}, {"1200", "2.9.3"}}));
    r = tool(sim.url, {"-J", "-d", kSerialText});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, version_line() + "eyJhbGciOi.eyJmZWF0.c2lnbmF0dXJl\n");
}

// The firmware identifier goes back to the server as it came, whatever characters it holds.
TEST_F(Acquire, FirmwareIdentifierGoesBackAsItCame) {
    write_text(content() / kSerialText / "device.conf", "firmware=hub fw&bld=1+2%41/x?y\n");
    SimServer sim(content());
    Result r = tool(sim.url, {"-G", "-d", kSerialText, "-b", "1200"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(stored_bytes(1200), files[1200]);
    EXPECT_EQ(sim.last_request(), "/cgi/u?bld=1200&fw=hub%20fw%26bld%3D1%2B2%2541%2Fx%3Fy&"
                                  "no_cal=false&op=bird&sn=0012AB34&");
}

TEST_F(Acquire, SpinnerTurnsOnATerminalWhileTheDownloadRuns) {
    // The payload trickles in until the request's deadline ends it.
    fault("bird", "trickle");
    SimServer sim(content());
    Launch launch;
    launch.terminal = true;
    launch.env = {"UPDATER_HTTP_TOTAL_TIMEOUT=2"};
    Result r = tool(sim.url, {"-G", "-d", kSerialText}, launch);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Download failed\n"
                     "The update server requests timed out after 2 s, all the time this run "
                     "allows them (UPDATER_HTTP_TOTAL_TIMEOUT)\n"
                     "Failed to retrieve a valid BIRD file\n");
    const std::string before = get_lines("No build specified\nUsing Latest build\n"
                                         "Retrieving build 1201\n"
                                         "Validating build 1201 with server\n"
                                         "Build 1201 is valid\n");
    ASSERT_EQ(r.out.compare(0, before.size(), before), 0) << r.out;
    // Frames in order from the first, then the line erased.
    const std::string frames = r.out.substr(before.size());
    const char* const cycle[] = {".", "..", "...", "....", ".....", "....", "...", ".."};
    size_t at = 0;
    int drawn = 0;
    for (;; ++drawn) {
        const std::string frame = std::string("\r (Downloading) ") + cycle[drawn % 8] + "      \r";
        if (frames.compare(at, frame.size(), frame) != 0) break;
        at += frame.size();
    }
    EXPECT_GE(drawn, 5) << "a frame every 100 ms for 2 s";
    EXPECT_EQ(frames.substr(at), "\r" + std::string(88, ' ') + "\r");

    // Not on a terminal: not a single frame.
    fault("bird", "none");
    r = tool(sim.url, {"-G", "-d", kSerialText});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

// Texts from the server and from the store's files that would set the window title, clear the
// screen or write the clipboard (OSC 52) are shown as text by -J, -B and -L: the screen,
// replayed, still shows the version line above them, and no terminal command got through.
TEST_F(Acquire, HostileTextsAreShownHarmlessly) {
    const std::string title = "\x1b]0;pwned\x07", clear = "\x1b[2J\x1b[H",
                      clip = "\x1b]52;c;cm0gLXJmIH4K\x07";
    write_text(content() / kSerialText / "device.conf",
               "firmware=hub-fw\ntoken=ey" + title + ".ey" + clear + ".si" + clip +
                   "\nversion.1200=2" + clear + "\nversion.1201=" + title + "\n");
    write_bytes(stored(1300), bird(1300, clip.substr(0, 15), kSerial));
    SimServer sim(content());
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> lines; // after the version line
    } cases[] = {
        {{"-J", "-d", kSerialText}, {"ey?]0;pwned?.ey?[2J?[H.si?]52;c;cm0gLXJmIH4K?"}},
        {{"-B", "-d", kSerialText},
         {"Build List for device [0012AB34]:", "", "Build          \tVersion",
          // Neither version is three numbers: listed in build order. A ";" ends a version.
          "1100           \t2.10.12", "1200           \t2?[2J?[H", "1201           \t?]0"}},
        {{"-L", "-d", kSerialText},
         {"Build List for device [0012AB34]:", "", "Build          \tVersion",
          "1300           \t?]52;c;cm0gLXJm"}},
    };
    Launch launch;
    launch.terminal = true;
    launch.columns = 80;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Result r = tool(sim.url, c.args, launch);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find_first_of("\x1b\x07\x9b"), std::string::npos);
        Screen screen(24, 80);
        screen.feed(r.out);
        EXPECT_EQ(screen.titles, 0);
        EXPECT_EQ(screen.commands, 0);
        std::vector<std::string> expected = {version_line().substr(0, version_line().size() - 1)};
        for (const std::string& line : c.lines) {
            std::string shown = line;
            // Tabs are the terminal's to expand.
            for (size_t tab; (tab = shown.find('\t')) != std::string::npos;)
                shown.replace(tab, 1, std::string(8 - tab % 8, ' '));
            while (!shown.empty() && shown.back() == ' ')
                shown.pop_back();
            expected.push_back(shown);
        }
        EXPECT_EQ(screen.lines(), expected);
    }
}

// A feature token longer than any message buffer is printed whole.
TEST_F(Acquire, LongTokenIsPrintedWhole) {
    const std::string token =
        std::string(1100, 'h') + "." + std::string(1100, 'p') + "." + std::string(1098, 's');
    ASSERT_EQ(token.size(), 3300u);
    write_text(content() / kSerialText / "device.conf", "firmware=hub-fw\ntoken=" + token + "\n");
    SimServer sim(content());
    Result r = tool(sim.url, {"-J", "-d", kSerialText});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, version_line() + token + "\n");
    r = tool(sim.url, {"-J", "-d", kSerialText, "--json"});
    EXPECT_EQ(nlohmann::json::parse(r.out).at("jwt").at("token"), token);
}

// --json: the results of -B, -L and -J as members of one document on standard output, field
// by field; the messages go to standard error, the text reports nowhere.
TEST_F(Acquire, JsonDocumentsOfBuildsAndToken) {
    SimServer sim(content());
    ASSERT_EQ(tool(sim.url, {"-G", "-d", kSerialText, "-b", "1200"}).status, 0);
    write_text(device_folder() / "notes.txt", "not a build\n");
    using nlohmann::json;
    const auto version = [](const char* text, int major, int minor, int patch) {
        return json{{"text", text}, {"major", major}, {"minor", minor}, {"patch", patch}};
    };

    Result r = tool(sim.url, {"-B", "-d", kSerialText, "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, version_line());
    json doc = json::parse(r.out);
    EXPECT_EQ(doc.at("status"), 0);
    EXPECT_EQ(doc.at("errors"), json::array());
    EXPECT_EQ(
        doc.at("builds"),
        (json{{"ok", true},
              {"source", "server"},
              {"serial", kSerialText},
              {"list",
               {{{"build", 1100}, {"name", "1100"}, {"version", version("2.10.12", 2, 10, 12)}},
                {{"build", 1201}, {"name", "1201"}, {"version", version("2.10.4", 2, 10, 4)}},
                {{"build", 1200}, {"name", "1200"}, {"version", version("2.9.3", 2, 9, 3)}}}}}));

    r = tool(sim.url, {"-L", "-d", kSerialText, "--json"});
    EXPECT_EQ(r.status, 0);
    doc = json::parse(r.out);
    EXPECT_EQ(doc.at("builds"),
              (json{{"ok", true},
                    {"source", "store"},
                    {"serial", kSerialText},
                    {"list",
                     {{{"build", 1200}, {"name", "1200"}, {"version", version("2.9.3", 2, 9, 3)}},
                      {{"build", nullptr}, {"name", "notes.txt"}, {"version", nullptr}}}}}));

    r = tool(sim.url, {"-J", "-d", kSerialText, "--json"});
    EXPECT_EQ(r.status, 0);
    doc = json::parse(r.out);
    EXPECT_EQ(doc.at("jwt"), (json{{"ok", true},
                                   {"serial", kSerialText},
                                   {"token", "eyJhbGciOi.eyJmZWF0.c2lnbmF0dXJl"}}));

    // Failures: the member says so, the errors are the document's too, and the status is 1.
    RefusingPort down;
    const std::string failed = "Server request failed for " + down.url;
    for (const char* command : {"-B", "-J"}) {
        SCOPED_TRACE(command);
        r = tool(down.url, {command, "-d", kSerialText, "--json"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, version_line() + failed + "\n");
        doc = json::parse(r.out);
        EXPECT_EQ(doc.at("status"), 1);
        EXPECT_EQ(doc.at("errors"), json::array({failed}));
        const json& result = doc.at(command == std::string("-B") ? "builds" : "jwt");
        EXPECT_EQ(result.at("ok"), false);
        EXPECT_EQ(result.at("serial"), kSerialText);
    }
    EXPECT_EQ(doc.at("jwt").at("token"), nullptr);
}

class AcquireTls : public Acquire {
protected:
    void SetUp() override {
        Acquire::SetUp();
        const std::string cmd =
            std::string(UPDATE_SERVER_SIM) + " --make-cert " + (dir.path / "certs").string();
        fs::create_directories(dir.path / "certs");
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
};

TEST_F(AcquireTls, UntrustedCertificateIsExplainedOnce) {
    SimServer sim(content(), {"--tls", (dir.path / "certs" / "server.pem").string(),
                              (dir.path / "certs" / "server.key").string()});
    Result r = tool(sim.url, {"-B", "-d", kSerialText});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Server request failed for " + sim.url + "\n");
    const std::string hint =
        "The update server's certificate was not accepted (SSL certificate problem: unable to "
        "get local issuer certificate); to trust a private server, set UPDATER_CA_BUNDLE to the "
        "file of its CA certificate\n";
    EXPECT_EQ(r.out, version_line() + hint + "No builds found for device [0012AB34]\n");

    Launch trusted;
    trusted.env = {"UPDATER_CA_BUNDLE=" + (dir.path / "certs" / "ca.pem").string()};
    r = tool(sim.url, {"-G", "-d", kSerialText}, trusted);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("certificate"), std::string::npos);
    EXPECT_EQ(stored_bytes(1201), files[1201]);
}

} // namespace
