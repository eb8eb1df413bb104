// Device discovery end to end: the built tool's -D against simulated modules, on emulated USB
// (this process hosts them under umockdev and runs the tool as its child) and over TCP/IP (the
// discovery multicast, so inside a private network namespace), directly and behind a router.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/hostile_responder.h"
#include "usb_testing.h"

namespace {

using namespace updatetest;
using namespace std::chrono_literals;

constexpr const char* kInterface = "10.77.0.1";
constexpr uint32_t kRouterSerial = 0x11112222;
constexpr const char* kRouterText = "11112222";
constexpr const char* kUsbHeader = "    Device    Module   Router  Model          Firmware Version "
                                   "(Build)    Device Name";
constexpr const char* kIpHeader = "    Device    Module   Router  Model          Firmware Version "
                                  "(Build)   [IP address]       Device Name";
constexpr const char* kNoDevices = "    No devices found.";
constexpr const char* kFortyBytes = "Bench hub in the east rack, second shelf"; // 40 bytes

sim::ModuleIdentity identity(uint32_t serial, uint8_t model, const char* version, uint32_t build,
                             const char* name, uint8_t address = 2) {
    sim::ModuleIdentity m;
    m.serial = serial;
    m.model = model;
    m.version = sim::parseVersion(version);
    m.build = build;
    m.name = name;
    m.address = address;
    return m;
}

sim::Description module(const sim::ModuleIdentity& m) {
    sim::Description d;
    d.module = m;
    return d;
}

// A router at address 4 with the modules behind it.
sim::Description router(std::vector<sim::ModuleIdentity> behind) {
    sim::Description d = module(identity(kRouterSerial, 23, "2.10.4", 900, "Router", 4));
    for (sim::ModuleIdentity& m : behind)
        m.router = 4;
    d.behind = std::move(behind);
    return d;
}

// The list the tool printed: the lines after "Discovered Devices: (...)".
struct Listing {
    std::string type;
    std::vector<std::string> lines;
};

Listing listing(const std::string& out) {
    Listing l;
    std::istringstream in(out);
    bool inList = false;
    for (std::string line; std::getline(in, line);) {
        static const std::regex title(R"(^Discovered Devices: \((\w+)\)$)");
        std::smatch m;
        if (std::regex_match(line, m, title)) {
            l.type = m[1];
            inList = true;
        } else if (inList) {
            l.lines.push_back(line);
        }
    }
    return l;
}

// The same lines, in any order: the list keeps the order the discovery layer reports.
::testing::AssertionResult sameLines(std::vector<std::string> got,
                                     std::vector<std::string> expected) {
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    if (got == expected) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "got:\n";
    for (const std::string& line : got)
        failure << "[" << line << "]\n";
    return failure;
}

class Discover : public UsbToolTest {
protected:
    sim::SimulatedModule& tcp(const sim::Description& d) {
        modules.push_back(std::make_unique<sim::SimulatedModule>(d));
        tcpPorts[modules.back().get()] = modules.back()->listenTcp(kInterface);
        modules.back()->startDiscoveryResponder(kInterface);
        return *modules.back();
    }
    // Runs the tool; its list, with the checks every discovery run must pass.
    Listing discover(std::vector<std::string> args, const char* searching) {
        const tooltest::Result r = session.run(std::move(args));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, searching)) << r.out;
        last = r;
        return listing(r.out);
    }

    tooltest::Result last;
    std::map<const sim::SimulatedModule*, uint16_t> tcpPorts;
};

constexpr const char* kSearching = "Searching for Vorlixane devices";
constexpr const char* kSearchingRouter =
    "Searching for Vorlixane Network devices connected to 11112222";

// Several devices on USB: names only from firmware 2.10.4 on, a name longer than 32 bytes
// whole, control characters in a name made harmless, and a device another process holds
// listed with the error of its connection.
TEST_F(Discover, UsbDevicesWithTheirNamesAndOneHeldElsewhere) {
    plug(module(identity(0x40F5849A, 5, "2.10.3", 1200, "Not read before 2.10.4")));
    plug(module(identity(0x2181F0EE, 5, "2.10.4", 1300, "Bench hub", 6)));
    plug(module(identity(0x12345678, 7, "2.11.0", 1400, kFortyBytes)));
    plug(module(identity(0x0ABCDEF0, 7, "3.0.0", 1500, "Lab\x1b[2Jswitch")));
    sim::SimulatedModule& held = plug(module(identity(0x0BADBEEF, 5, "2.10.4", 1600, "Held")));
    held.setBusy(true);

    const Listing l = discover({"-D"}, kSearching);
    EXPECT_EQ(l.type, "USB");
    ASSERT_FALSE(l.lines.empty()) << last.out;
    EXPECT_EQ(l.lines[0], kUsbHeader);
    std::vector<std::string> devices(l.lines.begin() + 1, l.lines.end());
    std::string busy;
    for (auto it = devices.begin(); it != devices.end(); ++it)
        if (it->rfind("    0BADBEEF  ", 0) == 0) {
            busy = *it;
            devices.erase(it);
            break;
        }
    EXPECT_TRUE(sameLines(
        devices,
        {"    40F5849A  02       02      VX-Hub8        2.10.3 (      1200)         ",
         "    2181F0EE  06       02      VX-Hub8        2.10.4 (      1300)         Bench hub",
         "    12345678  02       02      VX-Switch2     2.11.0 (      1400)         " +
             std::string(kFortyBytes),
         "    0ABCDEF0  02       02      VX-Switch2     3.0.0 (      1500)         "
         "Lab?[2Jswitch"}));
    static const std::regex busyLine(
        R"(^    0BADBEEF  \[Error \(([1-9][0-9]*)\): Is someone else connected to this device\?\]$)");
    EXPECT_TRUE(std::regex_match(busy, busyLine)) << busy;
    EXPECT_TRUE(last.err.empty()) << last.err;
}

// Eight modules on USB at once, of several models and firmware versions: each is listed once,
// with the model its product id names and the version, build, addresses and name it reports.
TEST_F(Discover, EightUsbModulesEachWithItsModelAndVersion) {
    struct Row {
        uint32_t serial;
        uint8_t model;
        int major, minor, patch;
        uint32_t build;
        const char* name; // read from 2.10.4 on
        uint8_t address;
        const char* modelName;
    };
    const Row rows[] = {
        {0x10000001, 4, 2, 10, 4, 1001, "Rack 1", 2, "VX-Hub4"},
        {0x10000002, 5, 2, 10, 3, 1002, "", 4, "VX-Hub8"},
        {0x10000003, 7, 2, 11, 0, 1003, "Rack 3", 6, "VX-Switch2"},
        {0x10000004, 10, 3, 0, 1, 1004, "Rack 4", 2, "VX-DAQ8"},
        {0x10000005, 13, 2, 10, 4, 1005, "Rack 5", 8, "VX-IO24"},
        {0x10000006, 15, 2, 9, 9, 1006, "", 2, "VX-Relay8"},
        {0x10000007, 18, 2, 12, 0, 1007, "Rack 7", 10, "VX-Power6"},
        {0x10000008, 21, 4, 1, 2, 1008, "Rack 8", 2, "VX-Thermo4"},
    };
    std::vector<std::string> expected;
    for (const Row& r : rows) {
        const std::string version =
            std::to_string(r.major) + "." + std::to_string(r.minor) + "." + std::to_string(r.patch);
        const char* name = r.name[0] != '\0' ? r.name : "Not read before 2.10.4";
        plug(module(identity(r.serial, r.model, version.c_str(), r.build, name, r.address)));
        char line[160];
        std::snprintf(line, sizeof line,
                      "    %08X  %02X       02      %-12s %3d.%d.%d (%10u)         %s", r.serial,
                      r.address, r.modelName, r.major, r.minor, r.patch, r.build, r.name);
        expected.push_back(line);
    }

    const Listing l = discover({"-D"}, kSearching);
    EXPECT_EQ(l.type, "USB");
    ASSERT_FALSE(l.lines.empty()) << last.out;
    EXPECT_EQ(l.lines[0], kUsbHeader);
    EXPECT_TRUE(sameLines({l.lines.begin() + 1, l.lines.end()}, expected));
    EXPECT_EQ(expected[5],
              "    10000006  02       02      VX-Relay8      2.9.9 (      1006)         ");
    EXPECT_TRUE(last.err.empty()) << last.err;
}

// A module this user may not open (no device access rule) is listed with its serial number and
// the permission error, where the manual tells how to give access, beside the modules that
// open: not left out as if it were not there.
TEST_F(Discover, UsbDeviceThatMayNotBeOpenedIsListedWithThePermissionError) {
    plug(module(identity(0x40F5849A, 5, "2.10.4", 1200, "Open")));
    sim::SimulatedModule& closed = plug(module(identity(0x2181F0EE, 7, "2.10.4", 1300, "Closed")));
    bed->denyAccess(*bed->current(closed));
    session.launch.file_permissions_bind = true;

    const Listing l = discover({"-D"}, kSearching);
    EXPECT_EQ(l.type, "USB");
    ASSERT_FALSE(l.lines.empty()) << last.out;
    EXPECT_EQ(l.lines[0], kUsbHeader);
    EXPECT_TRUE(
        sameLines({l.lines.begin() + 1, l.lines.end()},
                  {"    40F5849A  02       02      VX-Hub8        2.10.4 (      1200)         Open",
                   "    2181F0EE  [Error (" + std::to_string(aErrPermission) +
                       "): Permission denied; see DEVICE ACCESS in man Updater]"}));
    EXPECT_TRUE(last.err.empty()) << last.err;
    EXPECT_TRUE(closed.received().empty()) << "nothing reached the module";
}

// -D --json: each device with the fields a script needs, checked field by field; a device that
// another program holds is in "error", one this user may not open "denied", each with its error
// and without what only the device could have told.
TEST_F(Discover, JsonListOfUsbDevices) {
    using nlohmann::json;
    plug(module(identity(0x2181F0EE, 5, "2.10.4", 1300, "Bench hub", 6)));
    plug(module(identity(0x0BADBEEF, 5, "2.10.4", 1600, "Held"))).setBusy(true);
    sim::SimulatedModule& closed = plug(module(identity(0x12345678, 7, "2.11.0", 1400, "Closed")));
    bed->denyAccess(*bed->current(closed));
    session.launch.file_permissions_bind = true;

    const tooltest::Result r = session.run({"-D", "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Searching for Vorlixane devices\n")) << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc.at("status"), 0);
    EXPECT_EQ(doc.at("errors"), json::array());
    const json& found = doc.at("discover");
    EXPECT_EQ(found.at("ok"), true);
    EXPECT_EQ(found.at("link"), "USB");
    EXPECT_EQ(found.at("router"), nullptr);
    std::map<std::string, json> devices;
    for (const json& d : found.at("devices"))
        devices[d.at("serial").get<std::string>()] = d;
    ASSERT_EQ(devices.size(), 3u) << r.out;
    EXPECT_EQ(devices["2181F0EE"],
              (json{{"serial", "2181F0EE"},
                    {"link", "USB"},
                    {"module", 6},
                    {"router", 2},
                    {"router_serial", nullptr},
                    {"scanned_address", nullptr},
                    {"model", 5},
                    {"model_name", "VX-Hub8"},
                    {"version", {{"text", "2.10.4"}, {"major", 2}, {"minor", 10}, {"patch", 4}}},
                    {"build", 1300},
                    {"ip_address", nullptr},
                    {"name", "Bench hub"},
                    {"state", "ok"},
                    {"error", nullptr}}));
    // The console's "[Error (N): Is someone else connected to this device?]".
    const json& held = devices["0BADBEEF"];
    EXPECT_EQ(held.at("state"), "error");
    const int code = held.at("error").at("code");
    EXPECT_NE(code, aErrNone);
    EXPECT_EQ(held.at("error"), (json{{"code", code},
                                      {"name", aError_GetErrorText(code)},
                                      {"text", aError_GetErrorDescription(code)}}));
    const json& denied = devices["12345678"];
    EXPECT_EQ(denied.at("state"), "denied");
    EXPECT_EQ(denied.at("error").at("code"), aErrPermission);
    EXPECT_EQ(denied.at("model_name"), "VX-Switch2");
    for (const char* unknown : {"module", "router", "version", "build", "name"}) {
        EXPECT_EQ(held.at(unknown), nullptr) << unknown;
        EXPECT_EQ(denied.at(unknown), nullptr) << unknown;
    }
}

// Over TCP/IP each device has its address; behind a router, the router and the address its scan
// found the device at. A router that did not switch to routing makes the discovery fail.
TEST_F(Discover, JsonListOverTcpipAndBehindARouter) {
    using nlohmann::json;
    tcp(module(identity(0x40F5849A, 5, "2.10.4", 1200, "Over TCP")));
    tooltest::Result r = session.run({"-D", "-t", "TCPIP", "--json"});
    EXPECT_EQ(r.status, 0);
    json found = json::parse(r.out).at("discover");
    EXPECT_EQ(found.at("link"), "TCPIP");
    ASSERT_EQ(found.at("devices").size(), 1u) << r.out;
    EXPECT_EQ(found.at("devices")[0].at("ip_address"), kInterface);
    EXPECT_EQ(found.at("devices")[0].at("link"), "TCPIP");
    EXPECT_EQ(found.at("devices")[0].at("name"), "Over TCP");
    modules.clear();

    sim::Description d = router({identity(0x2181F0EE, 7, "2.10.3", 1300, "", 10)});
    tcp(d);
    r = session.run({"-D", "-r", kRouterText, "-t", "TCPIP", "--json"});
    EXPECT_EQ(r.status, 0);
    found = json::parse(r.out).at("discover");
    EXPECT_EQ(found.at("ok"), true);
    EXPECT_EQ(found.at("router"), kRouterText);
    ASSERT_EQ(found.at("devices").size(), 1u) << r.out;
    const json& behind = found.at("devices")[0];
    EXPECT_EQ(behind.at("serial"), "2181F0EE");
    EXPECT_EQ(behind.at("module"), 10);
    EXPECT_EQ(behind.at("router"), 4);
    EXPECT_EQ(behind.at("router_serial"), kRouterText);
    EXPECT_EQ(behind.at("scanned_address"), 10);
    EXPECT_EQ(behind.at("version").at("text"), "2.10.3");
    EXPECT_EQ(behind.at("build"), 1300);
    modules.clear();

    d.faults.push_back({sim::FaultKind::DropReply, 3, 20 | 0xC0, 1, 0});
    tcp(d);
    r = session.run({"-D", "-r", kRouterText, "-t", "TCPIP", "--json"});
    EXPECT_EQ(r.status, 0);
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc.at("discover").at("ok"), false);
    EXPECT_EQ(doc.at("discover").at("devices"), json::array());
    EXPECT_EQ(doc.at("errors"),
              json::array({"Error " + std::to_string(aErrTimeout) + " on route to me"}));
}

TEST_F(Discover, NothingOnUsb) {
    tcp(module(identity(0x40F5849A, 5, "2.10.4", 1200, "Over TCP")));
    const Listing l = discover({"-D", "-t", "USB"}, kSearching);
    EXPECT_EQ(l.type, "USB");
    EXPECT_EQ(l.lines, std::vector<std::string>{kNoDevices});
}

// A name far beyond any device's is cut, and its device listed as healthy all the same.
TEST_F(Discover, TcpipDevicesWithTheirAddresses) {
    plug(module(identity(0x0BADBEEF, 5, "2.10.4", 1600, "On USB only")));
    tcp(module(identity(0x40F5849A, 5, "2.10.3", 1200, "Not read before 2.10.4")));
    tcp(module(identity(0x2181F0EE, 7, "2.10.4", 1300, "Bench switch", 8)));
    std::string endless;
    while (endless.size() < 600)
        endless += "name" + std::to_string(endless.size()) + " ";
    sim::Description wordy = module(identity(0x0C0FFEE0, 15, "2.10.4", 1400, endless.c_str()));
    wordy.nameCapacity = 1024;
    tcp(wordy);

    const Listing l = discover({"-D", "-t", "TCPIP"}, kSearching);
    EXPECT_EQ(l.type, "TCPIP");
    ASSERT_FALSE(l.lines.empty()) << last.out;
    EXPECT_EQ(l.lines[0], kIpHeader);
    std::vector<std::string> devices(l.lines.begin() + 1, l.lines.end());
    const std::string cut =
        "    0C0FFEE0  02       02      VX-Relay8      2.10.4 (      1400)        "
        "[10.77.0.1]        ";
    std::string name;
    for (auto it = devices.begin(); it != devices.end(); ++it)
        if (it->rfind(cut, 0) == 0) {
            name = it->substr(cut.size());
            devices.erase(it);
            break;
        }
    EXPECT_GE(name.size(), 32u) << last.out;
    EXPECT_LT(name.size(), endless.size());
    EXPECT_EQ(endless.rfind(name, 0), 0u) << name;
    EXPECT_TRUE(sameLines(devices,
                          {"    40F5849A  02       02      VX-Hub8        2.10.3 (      1200)      "
                           "  [10.77.0.1]        "
                           "",
                           "    2181F0EE  08       02      VX-Switch2     2.10.4 (      1300)      "
                           "  [10.77.0.1]        "
                           "Bench switch"}));
}

// A hostile answerer on the network (copies of a module's reply, a port that accepts and never
// answers, another module's port under a serial number not its own, a flood of made-up modules,
// noise without a pause): -D -t TCPIP lists each real module once, as it is.
TEST_F(Discover, TcpipListsEachRealModuleOnceWhateverElseAnswers) {
    const sim::SimulatedModule& a =
        tcp(module(identity(0x40F5849A, 5, "2.10.4", 1200, "Module A")));
    const sim::SimulatedModule& b =
        tcp(module(identity(0x2181F0EE, 7, "2.10.4", 1300, "Module B", 8)));
    hostile::Responder noise(kInterface, 2, tcpPorts.at(&a), 0x40F5849A, 5, tcpPorts.at(&b));
    const Listing l = discover({"-D", "-t", "TCPIP"}, kSearching);
    EXPECT_GE(noise.requests(), 1u);
    ASSERT_FALSE(l.lines.empty()) << last.out;
    EXPECT_EQ(l.lines[0], kIpHeader);
    EXPECT_TRUE(sameLines({l.lines.begin() + 1, l.lines.end()},
                          {"    40F5849A  02       02      VX-Hub8        2.10.4 (      1200)      "
                           "  [10.77.0.1]        Module A",
                           "    2181F0EE  08       02      VX-Switch2     2.10.4 (      1300)      "
                           "  [10.77.0.1]        Module B"}));
}

// ---- behind a router -----------------------------------------------------------------------

struct RouterCase {
    const char* name;
    bool overUsb;
    std::vector<std::string> args; // after -D -r 11112222
    const char* type;              // the list's title
};

void PrintTo(const RouterCase& c, std::ostream* os) {
    *os << c.name;
}

class DiscoverRouter : public Discover, public ::testing::WithParamInterface<RouterCase> {};

// The devices behind the router, each at the address the scan found it, with the version and
// build it reports and without a name; the router left out of routing mode afterwards.
TEST_P(DiscoverRouter, ListsTheDevicesBehindItAndEndsRouting) {
    const RouterCase& c = GetParam();
    const sim::Description d =
        router({identity(0x40F5849A, 5, "2.10.4", 1200, "Not read behind a router", 6),
                identity(0x2181F0EE, 7, "2.10.3", 1300, "Nor this", 10)});
    sim::SimulatedModule& r = c.overUsb ? plug(d) : tcp(d);

    std::vector<std::string> args = {"-D", "-r", kRouterText};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Listing l = discover(args, kSearchingRouter);
    EXPECT_EQ(l.type, c.type);
    ASSERT_FALSE(l.lines.empty()) << last.out;
    // The header follows the list's type, each line its entry's own type.
    if (std::string(c.type) == "USB") {
        EXPECT_EQ(
            l.lines,
            (std::vector<std::string>{
                kUsbHeader,
                "    40F5849A  06       04      VX-Hub8        2.10.4 (      1200)         ",
                "    2181F0EE  0A       04      VX-Switch2     2.10.3 (      1300)         "}));
    } else if (c.overUsb) {
        EXPECT_EQ(
            l.lines,
            (std::vector<std::string>{
                kIpHeader,
                "    40F5849A  06       04      VX-Hub8        2.10.4 (      1200)         ",
                "    2181F0EE  0A       04      VX-Switch2     2.10.3 (      1300)         "}));
    } else {
        EXPECT_EQ(l.lines,
                  (std::vector<std::string>{
                      kIpHeader,
                      "    40F5849A  06       04      VX-Hub8        2.10.4 (      1200)        "
                      "[10.77.0.1]        ",
                      "    2181F0EE  0A       04      VX-Switch2     2.10.3 (      1300)        "
                      "[10.77.0.1]        "}));
    }
    const sim::ModuleState self = r.module();
    EXPECT_FALSE(self.routeToMe);
    EXPECT_EQ(self.routingChanges, 2u);
    EXPECT_TRUE(last.err.empty()) << last.err;
}

// Without -t the router is looked for on USB first, then over TCP/IP: a device on USB that is
// not the router does not stop the search.
INSTANTIATE_TEST_SUITE_P(Transports, DiscoverRouter,
                         ::testing::Values(RouterCase{"usb_given", true, {"-t", "USB"}, "USB"},
                                           RouterCase{"usb_found", true, {}, "Unknown"},
                                           RouterCase{
                                               "tcpip_given", false, {"-t", "TCPIP"}, "TCPIP"},
                                           RouterCase{"tcpip_found", false, {}, "Unknown"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The router over TCP/IP while other devices are on USB: found by its serial number, not by
// the count of devices the USB search saw.
TEST_F(Discover, RouterOverTcpipFoundWhileAnotherDeviceIsOnUsb) {
    plug(module(identity(0x0BADBEEF, 5, "2.10.4", 1600, "On USB")));
    sim::SimulatedModule& r = tcp(router({identity(0x40F5849A, 5, "2.10.4", 1200, "", 6)}));
    const Listing l = discover({"-D", "-r", kRouterText}, kSearchingRouter);
    EXPECT_EQ(l.lines, (std::vector<std::string>{
                           kIpHeader, "    40F5849A  06       04      VX-Hub8        2.10.4 (  "
                                      "    1200)        [10.77.0.1]        "}));
    EXPECT_FALSE(r.module().routeToMe);
}

TEST_F(Discover, RouterWithNothingBehindIt) {
    sim::SimulatedModule& r = tcp(router({}));
    const Listing l = discover({"-D", "-r", kRouterText, "-t", "TCPIP"}, kSearchingRouter);
    EXPECT_EQ(l.type, "TCPIP");
    EXPECT_EQ(l.lines, std::vector<std::string>{kNoDevices});
    EXPECT_FALSE(r.module().routeToMe);
    EXPECT_EQ(r.module().routingChanges, 2u);
    // Every even address but the router's own was probed.
    EXPECT_EQ(framesWith(r, {0x08, 0x00, 0x04}), 0u);
    EXPECT_EQ(framesWith(r, {0x08, 0x00, 0x02}), 1u);
    EXPECT_EQ(framesWith(r, {0x08, 0x00, 0xFC}), 1u);
}

TEST_F(Discover, RouterNotFound) {
    const Listing l = discover({"-D", "-r", kRouterText}, kSearchingRouter);
    EXPECT_EQ(l.type, "Unknown");
    EXPECT_EQ(l.lines, std::vector<std::string>{kNoDevices});
    EXPECT_TRUE(last.err.empty()) << last.err;
}

// The router switched to routing mode but its answer was lost: the scan is given up with one
// error, and the router is still taken out of routing mode.
TEST_F(Discover, RouterWhoseRoutingAnswerIsLostIsStillTakenOutOfRouting) {
    sim::Description d = router({identity(0x40F5849A, 5, "2.10.4", 1200, "", 6)});
    // The acknowledgement of setting system option 20.
    d.faults.push_back({sim::FaultKind::DropReply, 3, 20 | 0xC0, 1, 0});
    sim::SimulatedModule& r = tcp(d);
    const tooltest::Result res = session.run({"-D", "-r", kRouterText, "-t", "TCPIP"});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(errorLines(res.err),
              std::vector<std::string>{"Error " + std::to_string(aErrTimeout) + " on route to me"});
    EXPECT_EQ(listing(res.out).lines, std::vector<std::string>{kNoDevices});
    EXPECT_FALSE(r.module().routeToMe);
    EXPECT_EQ(r.module().routingChanges, 2u);
}

// The build reply of the first device behind the router comes only after the tool gave up on
// it: the next device is listed with its own build, not with the one that came late.
TEST_F(Discover, LateBuildReplyIsNotTakenForTheNextDevice) {
    sim::Description d = router({identity(0x40F5849A, 5, "2.10.4", 1111, "", 6),
                                 identity(0x2181F0EE, 5, "2.10.4", 2222, "", 8)});
    // Late by far more than any wait: it comes when the test moves the router's clock on.
    d.faults.push_back({sim::FaultKind::LateReply, 73, 0xFF, 1, 600000});
    sim::SimulatedModule& r = tcp(d);

    auto run = std::async(std::launch::async, [&] {
        return session.run({"-D", "-r", kRouterText, "-t", "TCPIP"});
    });
    // Once the tool asks the first device anything after its build, it gave up on the build.
    const bool gaveUp = r.waitFor(
        [](const sim::SimulatedModule::View& v) {
            bool asked = false;
            for (const Bytes& f : v.received) {
                if (f.size() < 2 || f[0] != 6) continue;
                if (asked) return true;
                asked = f.size() >= 4 && f[2] == 73 && f[3] == 0xFF;
            }
            return false;
        },
        60s);
    EXPECT_TRUE(gaveUp);
    r.advance(600s); // the late reply goes out now, before the second device is asked
    const tooltest::Result res = run.get();
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(listing(res.out).lines,
              (std::vector<std::string>{
                  kIpHeader,
                  "    40F5849A  06       04      VX-Hub8        2.10.4 (         0)        "
                  "[10.77.0.1]        ",
                  "    2181F0EE  08       04      VX-Hub8        2.10.4 (      2222)        "
                  "[10.77.0.1]        "}));
    EXPECT_FALSE(r.module().routeToMe);
}

} // namespace
