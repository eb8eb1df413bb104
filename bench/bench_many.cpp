// Many devices in one run: the built tool's -U of 16 simulated modules on TCP/IP at once
// (named with -d, and with --all), beside the -U of one of them alone, in alternating rounds of
// the same run. Each looks for the modules once (the TCP/IP discovery sweep) and sends each the
// same file; the median of each is printed, with the ratio of the 16 to the one (goal: 1.3 at
// most for the 16 named, as the one is). The
// modules answer the discovery multicast, so this re-runs itself in a private network
// namespace (scripts/netns-run). Emulated USB is not measured: its testbed hosts the devices in
// the process that runs the tool, which the many-device run's children cannot share.
#include <fcntl.h>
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

#include "bench/measure.h"
#include "bench/private_namespace.h"
#include "sim/birdfile/BirdFileBuilder.h"
#include "sim/module/SimulatedModule.h"

namespace {

using benchmeasure::median;
using benchmeasure::timedRun;

using Clock = std::chrono::steady_clock;

constexpr int kModules = 16;
constexpr int kRounds = 3;
constexpr uint32_t kFirstSerial = 0x33330001;
constexpr const char* kInterface = "10.77.0.1";
// No update server is asked for a named file; a refused port on this machine all the same.
constexpr const char* kServer = "http://127.0.0.1:9/cgi/u";

int inside() {
    char work[] = "/tmp/bench_many.XXXXXX";
    if (::mkdtemp(work) == nullptr) {
        std::perror("bench_many: mkdtemp");
        return 1;
    }
    ::setenv("HOME", work, 1);
    const std::string file = std::string(work) + "/generic.bird";
    birdfile::BirdFileBuilder builder;
    builder.add_loader(0x20000000, birdfile::pattern_image(2048, 7));
    builder.add_firmware(0x00008000, birdfile::pattern_image(64 * 1024, 1300));
    builder.add_serial_offsets(0x00008100, 0x00008200);
    builder.add_info(1300, "2.10.5", kFirstSerial, "VX-Hub8");
    const std::vector<uint8_t> bytes = builder.bytes();
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

    std::vector<std::unique_ptr<sim::SimulatedModule>> modules;
    for (int i = 0; i < kModules; ++i) {
        sim::Description d;
        d.module.serial = kFirstSerial + i;
        d.module.build = 1200;
        d.blockSize = 2048;
        d.restartMs = 300;
        d.nextBuild = 1300;
        modules.push_back(std::make_unique<sim::SimulatedModule>(d));
        modules.back()->listenTcp(kInterface);
        modules.back()->startDiscoveryResponder(kInterface);
    }
    const std::string store = std::string(work) + "/store";
    char first[9];
    std::snprintf(first, sizeof first, "%08X", kFirstSerial);
    const std::vector<std::string> one = {UPDATER_BINARY, "-U", "-d",  first, "-f",
                                          file,           "-i", store, "-u",  kServer};
    std::string serials;
    for (int i = 0; i < kModules; ++i) {
        char serial[10];
        std::snprintf(serial, sizeof serial, "%s%08X", i == 0 ? "" : ",", kFirstSerial + i);
        serials += serial;
    }
    const std::string jobs = std::to_string(kModules);
    const std::vector<std::string> listed = {UPDATER_BINARY, "-U",  "-d", serials,
                                             "--jobs",       jobs,  "-f", file,
                                             "-i",           store, "-u", kServer};
    const std::vector<std::string> all = {UPDATER_BINARY, "-U", "--all", "-t", "TCPIP",
                                          "--jobs",       jobs, "-f",    file, "-i",
                                          store,          "-u", kServer};
    std::vector<double> single, many, every, ratio, everyRatio;
    bool ok = true;
    for (int round = 0; round < kRounds && ok; ++round) {
        const double s = timedRun(one);
        const double m = timedRun(listed);
        const double a = timedRun(all);
        ok = s > 0 && m > 0 && a > 0;
        if (!ok) {
            std::fprintf(stderr,
                         "bench_many: an update failed (one %.1f s, listed %.1f s, all %.1f s)\n",
                         s, m, a);
            break;
        }
        single.push_back(s);
        many.push_back(m);
        every.push_back(a);
        ratio.push_back(m / s);
        everyRatio.push_back(a / s);
    }
    if (ok) {
        std::printf("-U over TCP/IP, 64 KiB firmware, module restart 300 ms, median of %d "
                    "rounds:\n",
                    kRounds);
        std::printf("  one module (-d)                  %7.2f s\n", median(single));
        std::printf("  %d modules (-d list), --jobs %d  %7.2f s, %.2f x one module (goal: 1.30; "
                    "rounds %.2f-%.2f)\n",
                    kModules, kModules, median(many), median(ratio),
                    *std::min_element(ratio.begin(), ratio.end()),
                    *std::max_element(ratio.begin(), ratio.end()));
        // --all cannot know it has seen every module before the discovery sweep's quiet window
        // has passed without a reply.
        std::printf("  %d modules (--all), --jobs %d    %7.2f s, %.2f x one module (the sweep "
                    "waits 2 s for late replies)\n",
                    kModules, kModules, median(every), median(everyRatio));
    }
    modules.clear();
    const std::string cleanup = std::string("rm -rf ") + work;
    if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "bench_many: %s\n", work);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (benchns::inside(argc, argv)) return inside();
    return benchns::reenter("bench_many", NETNS_RUN);
}
