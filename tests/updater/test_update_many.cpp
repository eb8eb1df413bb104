// -U and -G as scripts read them (--json), and -U of several devices in one run (-d with a
// list, --all): the built tool against simulated modules on TCP/IP, found by the discovery
// multicast, so only inside a private network namespace (scripts/netns-run).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "update_testing.h"

namespace {

using namespace updatetest;
using json = nlohmann::json;

json parse(const tooltest::Result& r) {
    json doc = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
    return doc;
}

std::string hex8(uint32_t serial) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

class UpdateJson : public ::testing::Test {
protected:
    Session session;
};

TEST_F(UpdateJson, UpdatedDeviceWithItsBuildsFileAndTime) {
    auto module = serve(device());
    const Firmware fw = firmware({});
    const fs::path file = session.write("generic.bird", fw.file);

    const tooltest::Result r =
        session.run({"-U", "-d", kSerialText, "-f", file.string(), "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json doc = parse(r);
    EXPECT_EQ(doc["status"], 0);
    const json& u = doc["update"];
    EXPECT_EQ(u["ok"], true);
    EXPECT_EQ(u["serial"], kSerialText);
    EXPECT_EQ(u["result"], "updated");
    EXPECT_TRUE(u["error"].is_null());
    EXPECT_EQ(u["build_before"], 1200);
    EXPECT_EQ(u["build_after"], 1300);
    EXPECT_EQ(u["file"], file.string());
    ASSERT_TRUE(u["seconds"].is_number());
    EXPECT_GT(u["seconds"].get<double>(), 0.0);
    const json& d = u["device"];
    EXPECT_EQ(d["serial"], kSerialText);
    EXPECT_EQ(d["link"], "TCPIP");
    EXPECT_EQ(d["ip_address"], kNamespaceInterface);
    EXPECT_EQ(d["model"], 5);
    EXPECT_EQ(d["model_name"], kModelName);
    EXPECT_EQ(d["build"], 1200);
    EXPECT_EQ(d["state"], "ok");
    EXPECT_TRUE(flashHolds(module->module(), fw.expected, true));
    // Messages went to standard error; standard output holds the document alone.
    EXPECT_TRUE(contains(r.err, "Update time: "));
}

// A failure names its cause, and what was reached before it.
TEST_F(UpdateJson, FailuresSayWhereTheyStopped) {
    auto module = serve(device());
    const fs::path other_model = session.write("other.bird", firmware({.model = "VX-DAQ8"}).file);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool reached;
        const char* error;
        bool file;
    } cases[] = {
        {"no file for the build", {"-b", "1300"}, false, "Failed to load bird file", false},
        {"file of another model",
         {"-f", other_model.string()},
         true,
         "Connected device model and Bird file model do not match [VX-Hub8] (0)",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-U", "-d", kSerialText, "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const tooltest::Result r = session.run(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const json doc = parse(r);
        EXPECT_EQ(doc["status"], 1);
        const json& u = doc["update"];
        EXPECT_EQ(u["ok"], false);
        EXPECT_EQ(u["result"], "failed");
        EXPECT_EQ(u["error"], c.error);
        EXPECT_EQ(doc["errors"][0], c.error);
        EXPECT_TRUE(u["build_after"].is_null());
        EXPECT_EQ(u["device"].is_null(), !c.reached) << u.dump();
        if (c.reached) {
            EXPECT_EQ(u["build_before"], 1200);
        }
        EXPECT_EQ(u["file"].is_null(), !c.file);
    }
    EXPECT_EQ(framesWith(*module, {0x5F}), 0u);
}

TEST_F(UpdateJson, DownloadStoredAndRefused) {
    const fs::path content = session.dir.path / "content";
    write_bytes(content / kSerialText / "1400.bird", firmware({.build = 1400}).file);
    write_text(content / kSerialText / "device.conf", "firmware=hub-fw\n");
    const std::string refusing = session.server_url;
    SimServer server(content);
    session.server_url = server.url;
    write_text(session.deviceFolder() / ".settings", "LATEST_DOWNLOAD=1300.bird\n");

    const tooltest::Result r = session.run({"-G", "-d", kSerialText, "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json g = parse(r)["download"];
    EXPECT_EQ(g["ok"], true);
    EXPECT_EQ(g["serial"], kSerialText);
    EXPECT_EQ(g["build_before"], 1300);
    EXPECT_EQ(g["build_after"], 1400);
    EXPECT_EQ(g["file"], (session.deviceFolder() / "1400.bird").string());
    EXPECT_TRUE(fs::exists(g["file"].get<std::string>()));
    EXPECT_EQ(g["result"], "stored");
    EXPECT_TRUE(g["error"].is_null());
    EXPECT_TRUE(g["seconds"].is_number());

    session.server_url = refusing;
    const tooltest::Result failed = session.run({"-G", "-d", kSerialText, "--json"});
    EXPECT_EQ(failed.status, 1);
    const json f = parse(failed)["download"];
    EXPECT_EQ(f["ok"], false);
    EXPECT_EQ(f["result"], "failed");
    EXPECT_EQ(f["build_before"], 1400);
    EXPECT_TRUE(f["build_after"].is_null());
    EXPECT_TRUE(f["file"].is_null());
    EXPECT_EQ(f["error"], "Server request failed for " + refusing);
}

// ---- several devices -------------------------------------------------------------------------

class UpdateMany : public ::testing::Test {
protected:
    sim::SimulatedModule& add(uint32_t serial, std::vector<sim::Fault> faults = {}) {
        sim::Description d = device();
        d.module.serial = serial;
        d.serialAddress = 0; // each keeps its own serial number whatever the image holds
        d.faults = std::move(faults);
        modules.push_back(serve(d));
        return *modules.back();
    }
    Session session;
    std::vector<std::unique_ptr<sim::SimulatedModule>> modules;
};

// The table's row of a device: its cells as the run printed them.
std::vector<std::string> row(const std::string& out, const std::string& serial) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(serial + "  ", 0) != 0) continue;
        std::vector<std::string> cells;
        std::istringstream words(line);
        for (std::string w; words >> w;)
            cells.push_back(w);
        return cells;
    }
    return {};
}

TEST_F(UpdateMany, AListGoesOnPastAFailingDeviceAndTheTableSaysWhy) {
    const uint32_t a = 0x11110001, b = 0x11110002, c = 0x11110003;
    add(a);
    add(b, {sim::parseFault("wrong-sum,nth=0")});
    add(c);
    const fs::path file = session.write("generic.bird", firmware({}).file);
    const std::string list = hex8(a) + "," + hex8(b) + ",0x" + hex8(c);

    const tooltest::Result r = session.run({"-U", "-d", list, "-f", file.string()}, 300);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    for (size_t i : {0u, 2u}) {
        EXPECT_EQ(modules[i]->module().identity.build, 1300u) << i;
        const std::vector<std::string> cells =
            row(r.out, hex8(modules[i]->module().identity.serial));
        ASSERT_GE(cells.size(), 4u) << r.out;
        EXPECT_EQ(cells[1], "1200");
        EXPECT_EQ(cells[2], "1300");
        EXPECT_EQ(cells[3], "updated");
    }
    EXPECT_EQ(modules[1]->module().identity.build, 1200u);
    const std::vector<std::string> failed = row(r.out, hex8(b));
    ASSERT_GE(failed.size(), 6u) << r.out;
    EXPECT_EQ(failed[1], "1200");
    EXPECT_EQ(failed[2], "-");
    EXPECT_EQ(failed[3], "failed");
    // The sum check fails on the first block the device checks: the loader's.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(hex8(b) + "  .*failed .*Error transferring "
                                                              "loader block 1 of 1 \\[29, ")))
        << r.out;
    // Without a terminal every line of a device's run is shown behind its serial number, its
    // errors on standard error.
    EXPECT_TRUE(contains(r.out, hex8(a) + ": Update time: ")) << r.out;
    EXPECT_TRUE(contains(r.out, hex8(c) + ": Transferring firmware block 1 of 1")) << r.out;
    EXPECT_TRUE(contains(r.err, hex8(b) + ": Error transferring loader block 1 of 1")) << r.err;
    EXPECT_FALSE(contains(r.err, hex8(a) + ": ")) << r.err;
}

TEST_F(UpdateMany, AllFourModulesOnTcpIpInOneDocument) {
    const std::vector<uint32_t> serials = {0x22220001, 0x22220002, 0x22220003, 0x22220004};
    for (uint32_t s : serials)
        add(s);
    const fs::path file = session.write("generic.bird", firmware({}).file);

    const tooltest::Result r = session.run(
        {"-U", "--all", "-t", "TCPIP", "--jobs", "2", "-f", file.string(), "--json"}, 300);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json doc = parse(r);
    EXPECT_EQ(doc["status"], 0);
    const json& u = doc["updates"];
    EXPECT_EQ(u["ok"], true);
    EXPECT_EQ(u["link"], "TCPIP");
    EXPECT_EQ(u["jobs"], 2);
    ASSERT_EQ(u["devices"].size(), serials.size()) << u.dump(2);
    std::vector<std::string> seen;
    for (const json& e : u["devices"]) {
        seen.push_back(e["serial"]);
        EXPECT_EQ(e["ok"], true);
        EXPECT_EQ(e["result"], "updated");
        EXPECT_EQ(e["status"], 0);
        EXPECT_EQ(e["build_before"], 1200);
        EXPECT_EQ(e["build_after"], 1300);
        EXPECT_EQ(e["file"], file.string());
        EXPECT_EQ(e["device"]["link"], "TCPIP");
        EXPECT_TRUE(e["errors"].empty());
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"22220001", "22220002", "22220003", "22220004"}));
    for (const auto& m : modules)
        EXPECT_EQ(m->module().identity.build, 1300u);
}

// A second run against a device under way is refused before it asks the server or the device;
// the first one finishes as if alone.
TEST_F(UpdateMany, ASecondRunOnADeviceUnderWayIsRefused) {
    sim::Description d = device();
    d.restartMs = 600000; // away until the test brings it back
    auto module = serve(d);
    const fs::path file = session.write("generic.bird", firmware({}).file);

    tooltest::Result first;
    std::thread run([&] { first = session.run({"-U", "-d", kSerialText, "-f", file.string()}); });
    const bool loaded = module->waitFor(hasReceived({0x5F, 0x02}), std::chrono::seconds(60));
    tooltest::Result second, listed;
    if (loaded) {
        second = session.run({"-U", "-d", kSerialText, "-f", file.string(), "--json"});
        listed =
            session.run({"-U", "-d", std::string(kSerialText) + ",0BADF00D", "-f", file.string()});
    }
    module->advance(std::chrono::minutes(10)); // back in its loader
    const bool rebooted = module->waitFor(hasReceived({0x5F, 0x06}), std::chrono::seconds(60));
    if (rebooted) module->advance(std::chrono::minutes(10));
    run.join();
    ASSERT_TRUE(loaded) << first.out << first.err;
    EXPECT_EQ(second.status, 1);
    const std::regex refused("Device \\[40F5849A\\] is already being updated by another run "
                             "\\(process [0-9]+\\)");
    const json doc = parse(second);
    ASSERT_EQ(doc["errors"].size(), 1u) << second.err;
    EXPECT_TRUE(std::regex_match(doc["errors"][0].get<std::string>(), refused)) << second.err;
    EXPECT_TRUE(std::regex_match(doc["update"]["error"].get<std::string>(), refused));
    EXPECT_TRUE(doc["update"]["device"].is_null()); // never reached
    EXPECT_EQ(listed.status, 1);
    EXPECT_TRUE(std::regex_search(listed.out, std::regex("40F5849A  .*failed .*already being "
                                                         "updated by another run")))
        << listed.out;
    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(module->module().identity.build, 1300u);
}

// A stop of the run is passed on to each update under way, once: each ends its current wait
// and says where its device stands, and the run collects them.
TEST_F(UpdateMany, AStopReachesEveryUpdateOnceAndIsReported) {
    const uint32_t a = 0x55550001, b = 0x55550002;
    for (uint32_t serial : {a, b}) {
        sim::Description d = device();
        d.module.serial = serial;
        d.serialAddress = 0;
        d.restartMs = 600000; // away until the test brings it back
        modules.push_back(serve(d));
    }
    const fs::path file = session.write("generic.bird", firmware({}).file);
    tooltest::Launch launch = session.launch;
    launch.timeout_s = 300;
    bool loaded = false;
    launch.started = [&](pid_t pid) {
        loaded = modules[0]->waitFor(hasReceived({0x5F, 0x02}), std::chrono::seconds(60)) &&
                 modules[1]->waitFor(hasReceived({0x5F, 0x02}), std::chrono::seconds(60));
        kill(pid, SIGINT); // to the run alone, as the tests' children have no terminal
    };
    const tooltest::Result r =
        session.run({"-U", "-d", hex8(a) + "," + hex8(b), "-f", file.string(), "--json"}, launch);
    ASSERT_TRUE(loaded) << r.out << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    const json doc = parse(r);
    ASSERT_EQ(doc["updates"]["devices"].size(), 2u) << r.out;
    for (const json& e : doc["updates"]["devices"]) {
        EXPECT_EQ(e["ok"], false);
        EXPECT_EQ(e["result"], "interrupted") << e.dump();
        EXPECT_EQ(e["status"], 1);
    }
    for (uint32_t serial : {a, b})
        EXPECT_TRUE(contains(r.err, hex8(serial) + ": Interrupted while device [" + hex8(serial) +
                                        "] restarted into its boot loader; run -U again to "
                                        "finish the update"))
            << r.err;
    EXPECT_TRUE(contains(r.err, "\nInterrupted\n")) << r.err;
}

} // namespace
