// Device discovery at the speed of the bus: the built tool's -D with 16 simulated modules on
// emulated USB, beside the time that enumerating the bus alone takes (the family devices found
// and each one's serial number read, in a process of its own, as -D starts with). Both run as
// child processes of this one, which hosts the modules, in alternating rounds; the medians are
// printed, with the time each listed device costs beyond the enumeration as a ratio to it.
// Then the wait for a restarting module: a module that restarts in 300 ms is sent into its
// loader, and aDiscovery_AwaitModule waits for it to be back (on emulated USB, and over TCP/IP
// on the loopback); the time from the request to the end of the wait is printed as a ratio to
// the module's own restart time. Re-runs itself in a private network namespace under
// umockdev-wrapper.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "aDiscovery.h"
#include "aLink.h"
#include "aUSB.h"
#include "bench/measure.h"
#include "bench/private_namespace.h"
#include "sim/module/SimulatedModule.h"
#include "sim/usb/EmulatedUsb.h"

namespace {

using benchmeasure::median;
using benchmeasure::timedRun;

using Clock = std::chrono::steady_clock;

constexpr int kModules = 16;
constexpr int kRounds = 7;
constexpr uint32_t kFirstSerial = 0x10000001;
constexpr uint32_t kRestartMs = 300;
constexpr uint32_t kArrivalSerial = 0x40F5849A;
constexpr int kArrivalRounds = 5;
constexpr const char* kEnumerate = "--enumerate";

// The child that only enumerates: prints how many family devices it found.
int enumerateOnly() {
    const uint32_t n = aDiscovery_EnumerateModules(
        USB,
        [](const linkSpec*, bool* counted, void*) {
            *counted = true;
            return true;
        },
        nullptr, 0x0100007F);
    std::printf("%u\n", n);
    return 0;
}

void upgrade(uint32_t id, std::initializer_list<uint8_t> subs) {
    for (uint8_t sub : subs) {
        const uint8_t data[] = {0x5F, sub};
        aPacket* packet = aPacket_CreateWithData(2, sizeof data, data);
        aLink_PutPacket(id, packet);
        aPacket_Destroy(&packet);
    }
}

bool quiet(sim::SimulatedModule& module) {
    return module.waitFor([](const sim::SimulatedModule::View& v) { return v.offNetwork; },
                          std::chrono::milliseconds(10000));
}

// Milliseconds from the load request (the module restarts into its loader) to the end of the
// wait for the module, or a negative number when it did not come back. The module is sent
// back to its firmware afterwards, for the next round.
double arrival(sim::SimulatedModule& module, bool usb, uint16_t port) {
    linkSpec spec{};
    spec.serial_num = kArrivalSerial;
    spec.type = usb ? USB : TCPIP;
    spec.ip_address = htonl(INADDR_LOOPBACK);
    spec.port = port;
    const auto connect = [&] {
        return usb ? aLink_CreateUSB(kArrivalSerial)
                   : aLink_CreateTCPIP(kArrivalSerial, spec.ip_address, port);
    };
    uint32_t id = connect();
    if (id == 0) return -1;
    const auto start = Clock::now();
    upgrade(id, {0x00, 0x02});
    aErr err = aErrTimeout;
    if (usb) {
        err = aDiscovery_AwaitModule(&spec, aDISCOVERY_AWAIT_ARRIVAL, 10000);
    } else if (quiet(module)) {
        // Over TCP/IP the link stays up across the restart, and a probe would take its place on
        // the module: it is let go once the module has gone quiet, then the wait begins.
        aLink_Destroy(&id);
        err = aDiscovery_AwaitModule(&spec, 0, 10000);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (id != 0) aLink_Destroy(&id);
    if (err != aErrNone || (id = connect()) == 0) return -1;
    upgrade(id, {0x06}); // reboot: back to its firmware
    const bool back =
        usb ? aDiscovery_AwaitModule(&spec, aDISCOVERY_AWAIT_ARRIVAL, 10000) == aErrNone
            : quiet(module);
    aLink_Destroy(&id);
    return back && aDiscovery_AwaitModule(&spec, 0, 10000) == aErrNone ? ms : -1;
}

// The modules join `modules`, which outlives the testbed that follows them.
bool arrivals(sim::UsbTestbed& bed, std::vector<std::unique_ptr<sim::SimulatedModule>>& modules) {
    sim::Description d;
    d.module.serial = kArrivalSerial;
    d.restartMs = kRestartMs;
    modules.push_back(std::make_unique<sim::SimulatedModule>(d));
    sim::SimulatedModule& usbModule = *modules.back();
    modules.push_back(std::make_unique<sim::SimulatedModule>(d));
    sim::SimulatedModule& tcpModule = *modules.back();
    bed.plug(usbModule);
    const uint16_t port = tcpModule.listenTcp();
    std::printf("a module restarting in %u ms, waited for with aDiscovery_AwaitModule, median of "
                "%d rounds:\n",
                kRestartMs, kArrivalRounds);
    for (bool usb : {true, false}) {
        std::vector<double> ms;
        for (int round = 0; round < kArrivalRounds; ++round) {
            const double m = arrival(usb ? usbModule : tcpModule, usb, port);
            if (m < 0) {
                std::fprintf(stderr, "bench_discover: the module did not come back over %s\n",
                             usb ? "USB" : "TCP/IP");
                return false;
            }
            ms.push_back(m);
        }
        std::printf("  %-28s  %7.1f ms from the request, %.2f x the restart\n",
                    usb ? "emulated USB, re-enumerated" : "TCP/IP, answering again", median(ms),
                    median(ms) / kRestartMs);
    }
    return true;
}

int inside(const char* self) {
    char home[] = "/tmp/bench_discover.XXXXXX";
    if (::mkdtemp(home) == nullptr) {
        std::perror("bench_discover: mkdtemp");
        return 1;
    }
    ::setenv("HOME", home, 1);
    std::vector<std::unique_ptr<sim::SimulatedModule>> modules;
    auto bed = std::make_unique<sim::UsbTestbed>();
    for (int i = 0; i < kModules; ++i) {
        sim::Description d;
        d.module.serial = kFirstSerial + uint32_t(i);
        d.module.model = 5;
        d.module.version = sim::parseVersion("2.10.4");
        d.module.build = 1000 + uint32_t(i);
        d.module.name = "Rack " + std::to_string(i + 1);
        modules.push_back(std::make_unique<sim::SimulatedModule>(d));
        bed->plug(*modules.back());
    }

    std::vector<double> listing, enumeration, perDevice, ratio;
    bool ok = true;
    for (int round = 0; round < kRounds && ok; ++round) {
        double d = 0, e = 0;
        std::string listed, counted;
        // Alternating which goes first, so that neither always meets the other's aftermath.
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (round % 2 == 0))
                d = timedRun({UPDATER_BINARY, "-D"}, &listed);
            else
                e = timedRun({self, kEnumerate}, &counted);
        }
        int lines = 0;
        for (int i = 0; i < kModules; ++i) {
            char serial[16];
            std::snprintf(serial, sizeof serial, "    %08X  ", kFirstSerial + unsigned(i));
            lines += listed.find(serial) != std::string::npos;
        }
        if (d < 0 || e < 0 || lines != kModules || std::atoi(counted.c_str()) != kModules) {
            std::fprintf(stderr, "bench_discover: round %d: -D listed %d of %d, enumeration %s\n",
                         round, lines, kModules, counted.c_str());
            ok = false;
            break;
        }
        listing.push_back(d);
        enumeration.push_back(e);
        perDevice.push_back((d - e) / kModules);
        ratio.push_back((d - e) / kModules / e);
    }
    if (ok) {
        std::printf("%d modules on emulated USB, median of %d rounds, each a process of its own:\n",
                    kModules, kRounds);
        std::printf("  Updater -D, all listed        %7.1f ms (goal: 1000 ms)\n",
                    median(listing) * 1000);
        std::printf("  enumerating the bus alone     %7.1f ms\n", median(enumeration) * 1000);
        std::printf(
            "  each device beyond that       %7.1f ms, %.2f x the enumeration (rounds %.2f-%.2f)\n",
            median(perDevice) * 1000, median(ratio), *std::min_element(ratio.begin(), ratio.end()),
            *std::max_element(ratio.begin(), ratio.end()));
        std::fflush(stdout);
        // The modules listed stay; the restarting ones are plugged in beside them.
        ok = arrivals(*bed, modules);
    }
    bed.reset();
    std::string cleanup = std::string("rm -rf ") + home;
    if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "bench_discover: %s\n", home);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], kEnumerate) == 0) return enumerateOnly();
    if (benchns::inside(argc, argv)) {
        const std::string self = benchns::self("bench_discover");
        return self.empty() ? 1 : inside(self.c_str());
    }
    // -D finds nothing beyond USB, but a private namespace keeps it so whatever it tries.
    return benchns::reenter("bench_discover", NETNS_RUN, {"umockdev-wrapper"});
}
