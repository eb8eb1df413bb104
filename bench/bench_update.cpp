// The upgrade protocol's transfer speed: a 256 KiB firmware image sent to the simulated module's
// boot loader and committed chunk by chunk, over loopback TCP and over emulated USB (high
// speed), by data packets and by option 10 byte runs with pooled writing (the tool's -m).
// Printed beside the raw round trips per second (a data packet and its acknowledgement put on
// and taken off the link directly) of the same link in the same run: data packets carry 26
// bytes per round trip at best, so that bound is what their rate is measured against; the
// byte runs are measured against the data packets. Each round runs once over a link whose
// callers read the stream themselves while they await a reply (the engine's reader role) and
// once over one whose input thread alone reads, and the ratios of the two are printed.
// Then the waits of a whole update (Updater::Update_Firmware) for a device that restarts: from
// the loader's start to the firmware phase, and from the reboot to the device's confirmation,
// each beside the simulated device's own restart time. Re-runs itself under umockdev-wrapper in
// a private network namespace (the update looks for a device it cannot find on USB over TCP/IP,
// and the TCP/IP module is found by the discovery multicast).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Link.h"
#include "Module.h"
#include "aLink.h"
#include "aPacket.h"
#include "aUSB.h"
#include "app/UpdaterDisplayInterface.h"
#include "bench/measure.h"
#include "bench/private_namespace.h"
#include "sim/birdfile/BirdFileBuilder.h"
#include "sim/module/SimulatedModule.h"
#include "sim/usb/EmulatedUsb.h"
#include "updater/Updater.h"
#include "updater/UpdaterEntity.h"

namespace {

using benchmeasure::median;

using Clock = std::chrono::steady_clock;
using Quenlo::Vorlixane::LanwireConfig;
using Quenlo::Vorlixane::Module;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kAddress = 0x00010000;
constexpr size_t kImageSize = 256 * 1024;
constexpr auto kRoundTripRun = std::chrono::milliseconds(500);
constexpr auto kBackWithin = std::chrono::seconds(10);

class Quiet : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

uint8_t isDataReply(const aPacket* p, void*) {
    return p->dataSize == 3 && p->data[0] == UpdaterEntity::cmdUPGRADE &&
           p->data[1] == UpdaterEntity::val_UPGRADE_DATA;
}

// Round trips per second of a full data packet and its acknowledgement put on and taken off
// the link directly: the loader's own exchange without the protocol around it. (The prepared
// block fills up; the loader then acknowledges 0 bytes, the same short reply.)
double roundTrips(Module& module, const std::vector<uint8_t>& block) {
    UpdaterEntity entity;
    entity.init(&module, 0, false, false);
    uint16_t blockSize = 0;
    if (entity.TransferPrepare(block.data(), uint32_t(block.size()), 1, blockSize) != aErrNone)
        return 0;
    uint8_t data[2 + UpdaterEntity::DATA_PACKET_PAYLOAD] = {UpdaterEntity::cmdUPGRADE,
                                                            UpdaterEntity::val_UPGRADE_DATA};
    std::memcpy(data + 2, block.data() + 4, UpdaterEntity::DATA_PACKET_PAYLOAD);
    aPacket* request = aPacket_CreateWithData(module.getModuleAddress(), sizeof data, data);
    const uint32_t id = module.getLink()->getLinkId();
    uint64_t n = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < kRoundTripRun) {
        aLink_PutPacket(id, request);
        aPacket* reply = aLink_AwaitFirst(id, isDataReply, nullptr, 1000);
        if (reply == nullptr) break;
        aPacket_Destroy(&reply);
        ++n;
    }
    aPacket_Destroy(&request);
    return n / seconds(Clock::now() - start);
}

// Transfers the block and returns its payload bytes per second, 0 on failure.
double transfer(Module& module, const std::vector<uint8_t>& block, bool byteRuns) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    if (byteRuns && (entity.CheckUEIDataSupport() != aErrNone ||
                     entity.CheckPooledPacketsSupport() != aErrNone))
        return 0;
    Quiet quiet;
    const auto start = Clock::now();
    uint16_t blockSize = 0;
    if (entity.TransferPrepare(block.data(), uint32_t(block.size()), 1, blockSize) != aErrNone ||
        entity.FirmwareTransfer(block.data(), uint32_t(block.size()), blockSize, quiet) != aErrNone)
        return 0;
    return kImageSize / seconds(Clock::now() - start);
}

// Starts the loader; reaches the module again once it is back in it.
bool intoLoader(sim::SimulatedModule& sim, Module& module, bool usb) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    if (entity.LoaderInit() != aErrNone || entity.LoaderStart() != aErrNone) return false;
    if (!sim.waitFor([](auto& v) { return v.stats.linkDrops >= 1 && v.linkUp; },
                     std::chrono::duration_cast<std::chrono::milliseconds>(kBackWithin)))
        return false;
    module.disconnect();
    const auto until = Clock::now() + kBackWithin;
    while (Clock::now() < until) {
        if (usb) Vorlixane_libusb_exit();
        if ((usb ? module.connect(USB, kSerial) : module.reconnect()) == aErrNone) return true;
        module.disconnect();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The figures of one way of reading, round by round.
struct Figures {
    std::vector<double> trips, packets, runs, bound, speedup;
};

// One round over the module's link as it is: round trips, data packets, round trips again and
// byte runs. False when one failed.
bool measure(Module& module, const std::vector<uint8_t>& block, Figures& figures) {
    const double before = roundTrips(module, block);
    const double p = transfer(module, block, false);
    const double t = (before + roundTrips(module, block)) / 2;
    const double r = transfer(module, block, true);
    if (before == 0 || t == 0 || p == 0 || r == 0) return false;
    figures.trips.push_back(t);
    figures.packets.push_back(p);
    figures.runs.push_back(r);
    figures.bound.push_back(p / (UpdaterEntity::DATA_PACKET_PAYLOAD * t));
    figures.speedup.push_back(r / p);
    return true;
}

// Connects the module in its loader again, over a new link whose callers read the stream for
// themselves or leave it to the input thread.
bool connectAgain(Module& module, bool usb, bool readerRole) {
    benchmeasure::linkReader(readerRole);
    const auto until = Clock::now() + kBackWithin;
    bool connected = false;
    while (!connected && Clock::now() < until) {
        module.disconnect();
        if (usb) Vorlixane_libusb_exit();
        connected = (usb ? module.connect(USB, kSerial) : module.reconnect()) == aErrNone;
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    benchmeasure::linkReader(true);
    return connected;
}

bool run(const char* name, bool usb, int rounds) {
    sim::Description d;
    d.module.serial = kSerial;
    d.restartMs = 50;
    sim::SimulatedModule sim(d);
    std::unique_ptr<sim::UsbTestbed> bed;
    Module module(2, 0);
    LanwireConfig config;
    config.enabled = false;
    config.fallback = false;
    module.setConfig(config);
    aErr err;
    if (usb) {
        bed = std::make_unique<sim::UsbTestbed>();
        bed->plug(sim);
        Vorlixane_libusb_exit();
        err = module.connect(USB, kSerial);
    } else {
        linkSpec spec;
        std::memset(&spec, 0, sizeof spec);
        spec.type = TCPIP;
        spec.serial_num = kSerial;
        spec.ip_address = htonl(INADDR_LOOPBACK);
        spec.port = sim.listenTcp();
        err = module.connectFromSpec(spec);
    }
    if (err != aErrNone || !intoLoader(sim, module, usb)) {
        std::fprintf(stderr, "bench_update: %s: no module in its loader\n", name);
        return false;
    }
    std::vector<uint8_t> block = {uint8_t(kAddress >> 24), uint8_t(kAddress >> 16),
                                  uint8_t(kAddress >> 8), uint8_t(kAddress)};
    const std::vector<uint8_t> image = birdfile::pattern_image(kImageSize, 5);
    block.insert(block.end(), image.begin(), image.end());

    // Rounds of round trips, data packets, round trips again and byte runs, once over a link
    // whose callers read for themselves and once over one whose input thread alone reads, in
    // alternating order: each ratio is taken within one round, and the medians are shown,
    // against the drift of a busy machine.
    Figures on, off;
    std::vector<double> tripsGain, packetsGain, runsGain;
    for (int round = 0; round < rounds; ++round) {
        for (const bool readerRole : {round % 2 == 0, round % 2 != 0}) {
            if (!connectAgain(module, usb, readerRole) ||
                !measure(module, block, readerRole ? on : off)) {
                std::fprintf(stderr, "bench_update: %s: a transfer failed\n", name);
                return false;
            }
        }
        tripsGain.push_back(on.trips.back() / off.trips.back());
        packetsGain.push_back(on.packets.back() / off.packets.back());
        runsGain.push_back(on.runs.back() / off.runs.back());
    }
    module.disconnect();
    if (usb) {
        bed.reset();
        Vorlixane_libusb_exit();
    }
    std::printf("%s, median of %d rounds:\n", name, rounds);
    std::printf("  raw round trips      %9.0f /s, x 26 bytes = %.0f bytes/s\n", median(on.trips),
                UpdaterEntity::DATA_PACKET_PAYLOAD * median(on.trips));
    std::printf("  data packets         %9.0f payload bytes/s, %.2f of the round-trip bound\n",
                median(on.packets), median(on.bound));
    std::printf("  byte runs, pooled -m %9.0f payload bytes/s, %.1fx the data packets\n",
                median(on.runs), median(on.speedup));
    std::printf("  input thread alone reading: round trips %.0f /s, data packets %.0f, byte runs "
                "%.0f payload bytes/s\n",
                median(off.trips), median(off.packets), median(off.runs));
    std::printf("  reader role on/off:  round trips %.2f, data packets %.2f, byte runs %.2f\n",
                median(tripsGain), median(packetsGain), median(runsGain));
    return true;
}

// The moments of an update's messages, as they are shown.
class Timeline : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { note(text); }
    void error_message(const char* text) override {
        std::fprintf(stderr, "bench_update: %s\n", text);
        note(text);
    }
    // The moment of the first (or the last) message that begins with the text.
    bool at(const std::string& text, bool last, Clock::time_point& when) const {
        bool found = false;
        for (const auto& [moment, message] : shown)
            if (message.rfind(text, 0) == 0) {
                when = moment;
                found = true;
                if (!last) break;
            }
        return found;
    }

private:
    void note(const char* text) { shown.emplace_back(Clock::now(), text); }
    std::vector<std::pair<Clock::time_point, std::string>> shown;
};

// A module on the private namespace's interface, found by the discovery multicast.
constexpr const char* kNamespaceInterface = "10.77.0.1";
constexpr uint32_t kNewBuild = 1300;

// One whole update of a module that restarts in restartMs; the two waits in milliseconds.
bool timedUpdate(bool usb, uint32_t restartMs, const std::string& file, double& loaderMs,
                 double& rebootMs) {
    sim::Description d;
    d.module.serial = kSerial;
    d.module.build = 1200;
    d.restartMs = restartMs;
    d.nextBuild = kNewBuild;
    sim::SimulatedModule sim(d);
    std::unique_ptr<sim::UsbTestbed> bed;
    if (usb) {
        bed = std::make_unique<sim::UsbTestbed>();
        bed->plug(sim);
    } else {
        sim.listenTcp(kNamespaceInterface);
        sim.startDiscoveryResponder(kNamespaceInterface);
    }
    Vorlixane_libusb_exit();
    char folder[] = "/tmp/bench_update.XXXXXX";
    if (::mkdtemp(folder) == nullptr) return false;
    Timeline timeline;
    bool ok;
    {
        Updater updater("http://127.0.0.1:9", folder, timeline);
        ok = updater.Update_Firmware(kSerial, 0, file, 0, 0, true);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    bed.reset();
    Vorlixane_libusb_exit();
    Clock::time_point load, firmware, reboot, back;
    if (!ok || !timeline.at("Starting Load on Device", false, load) ||
        !timeline.at("Transferring firmware block 1 of", false, firmware) ||
        !timeline.at("Transferred ", true, reboot) ||
        !timeline.at("Device [40F5849A] now runs", false, back))
        return false;
    loaderMs = seconds(firmware - load) * 1000;
    rebootMs = seconds(back - reboot) * 1000;
    return true;
}

bool waits(const char* name, bool usb, int rounds) {
    std::vector<uint8_t> image = birdfile::pattern_image(4096, 9);
    char serial_text[9];
    std::snprintf(serial_text, sizeof serial_text, "%08X", kSerial);
    birdfile::BirdFileBuilder b;
    b.add_loader(0x20000000, birdfile::pattern_image(300, 3));
    b.add_firmware(kAddress, image);
    b.add_info(kNewBuild, "2.10.5", kSerial, "VX-Hub8");
    const std::string file = "/tmp/bench_update." + std::to_string(::getpid()) + ".bird";
    b.write(file);
    std::printf("%s, median of %d updates:\n", name, rounds);
    bool ok = true;
    for (uint32_t restartMs : {300u, 1000u}) {
        std::vector<double> loader, reboot;
        for (int round = 0; round < rounds && ok; ++round) {
            double l = 0, r = 0;
            ok = timedUpdate(usb, restartMs, file, l, r);
            loader.push_back(l);
            reboot.push_back(r);
        }
        if (!ok) {
            std::fprintf(stderr, "bench_update: %s: an update failed\n", name);
            break;
        }
        const double l = median(loader), r = median(reboot);
        std::printf("  device restart %4u ms: loader start -> firmware phase %6.0f ms (%.2fx the "
                    "restart, %+.0f ms); reboot -> confirmation %6.0f ms (%.2fx, %+.0f ms)\n",
                    restartMs, l, l / restartMs, l - restartMs, r, r / restartMs, r - restartMs);
    }
    std::remove(file.c_str());
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (!benchns::inside(argc, argv))
        return benchns::reenter("bench_update", NETNS_RUN, {"umockdev-wrapper"});
    std::printf("256 KiB image, block size 2048, committed chunk by chunk\n");
    const bool tcp = run("loopback TCP", false, 5);
    const bool usb = run("emulated USB, high speed", true, 3);
    std::printf("\nwaits for the restarting device in a whole update\n");
    const bool tcpWaits = waits("TCP/IP", false, 3);
    const bool usbWaits = waits("emulated USB", true, 3);
    return tcp && usb && tcpWaits && usbWaits ? 0 : 1;
}
