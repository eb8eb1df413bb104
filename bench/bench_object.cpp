// UEI get round trips per second through the whole object layer (SystemClass::getSerialNumber
// on a Module), beside a raw ping-pong of the same request and reply bytes on the same
// transport, taking turns in short bursts in the same run, each connected to a simulated module
// of its own: loopback TCP, COBS frames on a pseudo-terminal, and an emulated USB device. The
// ratio object/raw is what the layers above the transport cost; object/engine, beside the same
// exchange put and awaited straight on a Module's link, is the object layer's own share.
// Re-runs itself under umockdev-wrapper for the USB device, which the sides take in turns of
// a whole round.
//
//     bench_object [--pin]      --pin: every thread on the first processor (see bench_link)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Module.h"
#include "SystemClass.h"
#include "aLink.h"
#include "aStream.h"
#include "aUSB.h"
#include "interleave.h"
#include "raw.h"
#include "sim/module/SimulatedModule.h"
#include "sim/usb/EmulatedUsb.h"

namespace {

using namespace Quenlo::Vorlixane;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSerial = 0x40F5849A;
// The engine's far end: another serial number, since the registry shares one link among all
// who ask for the same device.
constexpr uint32_t kEngineSerial = 0x40F5849B;
constexpr uint8_t kGet[5] = {2, 3, 3, 0x49, 0x20}; // the serial number, by UEI get
constexpr size_t kReplySize = 9;                   // 2, 7, 3, 9, 0, serial
// Six rounds of half a second of gets for each side, in turns of 20 ms.
const bench::Schedule kSchedule{.rounds = 6, .round = std::chrono::milliseconds(500)};

uint8_t isSerialReply(const aPacket* p, void*) {
    return p->address == 2 && p->dataSize == 7 && p->data[0] == 3 && p->data[1] == 9;
}

bool connect(Module& module, const linkSpec& spec) {
    LanwireConfig config;
    module.getConfig(&config);
    config.enabled = false;
    module.setConfig(config);
    return module.connectFromSpec(spec) == aErrNone;
}

// The same exchange put and awaited straight on a Module's link, for the object layer's own
// share.
bench::Exchange engineExchange(Module& module, const linkSpec& spec) {
    auto request = std::shared_ptr<aPacket>(aPacket_CreateWithData(kGet[0], kGet[1], kGet + 2),
                                            [](aPacket* p) { aPacket_Destroy(&p); });
    return {[&module, spec] { return connect(module, spec); },
            [&module, request] {
                const uint32_t id = module.getLink()->getLinkId();
                if (aLink_PutPacket(id, request.get()) != aErrNone) return false;
                aPacket* reply = aLink_AwaitFirst(id, isSerialReply, nullptr, 2000);
                const bool got = reply != nullptr;
                aPacket_Destroy(&reply);
                return got;
            },
            [&module] { module.disconnect(); }};
}

bench::Exchange objectExchange(Module& module, const linkSpec& spec) {
    auto sys = std::make_shared<SystemClass>(&module);
    return {[&module, spec] { return connect(module, spec); },
            [sys] {
                uint32_t serial = 0;
                return sys->getSerialNumber(&serial) == aErrNone && serial == kSerial;
            },
            [&module] { module.disconnect(); }};
}

sim::Description description(uint32_t serial = kSerial) {
    sim::Description d;
    d.module.serial = serial;
    return d;
}

linkSpec spec(linkType type) {
    linkSpec s;
    std::memset(&s, 0, sizeof s);
    s.type = type;
    s.serial_num = kSerial;
    return s;
}

// Raw, the object layer and the engine, each to a far end of its own.
void compare(const char* transport, const bench::Exchange& raw, const linkSpec& objectSpec,
             const linkSpec& engineSpec, const bench::Schedule& schedule = kSchedule) {
    Module objectModule(2, 0), engineModule(2, 0);
    bench::Side r{raw, {}}, o{objectExchange(objectModule, objectSpec), {}},
        e{engineExchange(engineModule, engineSpec), {}};
    if (!bench::interleave({&r, &o, &e}, schedule)) {
        std::printf("%-9s FAILED (%s)\n", transport,
                    r.tally.unconnected || o.tally.unconnected || e.tally.unconnected
                        ? "could not connect"
                        : "a get had no reply");
        std::fflush(stdout);
        return;
    }
    // The ratios are medians of the rounds' ratios; the rates are over all rounds. The CPU
    // time per get on the calling thread shows the object layer's own cost beside the engine.
    const bench::Ratio toRaw = bench::ratio(o.tally, r.tally),
                       toEngine = bench::ratio(o.tally, e.tally);
    std::printf("%-9s object %7.0f gets/s  engine %7.0f/s  raw %7.0f/s  object/raw %.2f (rounds "
                "%.2f..%.2f)  object/engine %.2f  cpu/get object %.1f us engine %.1f us\n",
                transport, o.tally.rate(), e.tally.rate(), r.tally.rate(), toRaw.median, toRaw.low,
                toRaw.high, toEngine.median, o.tally.cpuMicros(), e.tally.cpuMicros());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    bool exec = true;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--no-exec") exec = false;
        if (std::string(argv[i]) == "--pin") {
            bench::pinToFirstProcessor("bench_object: --pin");
        }
    }
    if (exec) {
        char* args[] = {const_cast<char*>("umockdev-wrapper"), argv[0],
                        const_cast<char*>("--no-exec"), nullptr};
        execvp("umockdev-wrapper", args);
        std::perror("bench_object: umockdev-wrapper");
        return 1;
    }
    {
        sim::SimulatedModule rawModule(description()), objectModule(description()),
            engineModule(description(kEngineSerial));
        linkSpec o = spec(TCPIP);
        o.ip_address = htonl(INADDR_LOOPBACK);
        linkSpec e = o;
        e.serial_num = kEngineSerial;
        o.port = objectModule.listenTcp();
        e.port = engineModule.listenTcp();
        compare("tcp", bench::rawTcp(rawModule.listenTcp(), kGet, sizeof kGet, kReplySize), o, e);
    }
    {
        sim::SimulatedModule rawModule(description()), objectModule(description()),
            engineModule(description(kEngineSerial));
        linkSpec o = spec(SERIAL);
        o.baudrate = 230400;
        linkSpec e = o;
        e.serial_num = kEngineSerial;
        std::strncpy(o.port_name, objectModule.openPty().c_str(), sizeof o.port_name - 1);
        std::strncpy(e.port_name, engineModule.openPty().c_str(), sizeof e.port_name - 1);
        compare("cobs-pty", bench::rawPty(rawModule.openPty(), kGet, sizeof kGet), o, e);
    }
    {
        // One device, which the sides take in turns of a whole round: a second device beside it
        // would slow the first, since the emulation serves the open link's pending transfers on
        // the same thread.
        sim::SimulatedModule module(description());
        Vorlixane_libusb_exit();
        auto bed = std::make_unique<sim::UsbTestbed>();
        if (!sim::UsbTestbed::available()) {
            std::fprintf(stderr, "bench_object: no USB emulation\n");
            return 1;
        }
        bed->add({.serial = "40F5849A"}).attach(module);
        Vorlixane_libusb_exit();
        bench::Schedule schedule = kSchedule;
        schedule.turn = schedule.round;
        schedule.reopen = true;
        compare("usb", bench::rawUsb("40F5849A", kGet, sizeof kGet, kReplySize), spec(USB),
                spec(USB), schedule);
        bed.reset();
        Vorlixane_libusb_exit();
    }
    return 0;
}
