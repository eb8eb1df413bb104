// UEI get round trips per second through the whole object layer (SystemClass::getSerialNumber
// on a Module), beside a raw ping-pong of the same request and reply bytes on the same
// transport, in alternating rounds of the same run: loopback TCP, COBS frames on a
// pseudo-terminal, and an emulated USB device. The ratio object/raw is what the layers above
// the transport cost; object/engine, beside the same exchange put and awaited straight on the
// link engine, is the object layer's own share. Re-runs itself under umockdev-wrapper for the
// USB device.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libusb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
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
#include "loopback.h"
#include "rawpty.h"
#include "sim/module/SimulatedModule.h"
#include "sim/usb/EmulatedUsb.h"

namespace {

using namespace Quenlo::Vorlixane;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kGet[5] = {2, 3, 3, 0x49, 0x20}; // the serial number, by UEI get
constexpr size_t kReplySize = 9;                   // 2, 7, 3, 9, 0, serial
// Raw and object layer take turns, so that both see the same machine: six rounds each.
constexpr int kRounds = 6;
constexpr auto kRound = std::chrono::milliseconds(500);

// Exchanges done and the time they took, over every round of one side, and each round's rate.
struct Tally {
    uint64_t exchanges = 0;
    double seconds = 0;
    bool failed = false;
    double cpuSeconds = 0; // of the calling thread: what a get costs whatever the load
    std::vector<double> rounds;
    double rate() const { return !failed && seconds > 0 ? exchanges / seconds : 0; }
    double cpuMicros() const { return exchanges > 0 ? cpuSeconds * 1e6 / exchanges : 0; }
};

double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

template <class Exchange> void run(Tally& tally, Exchange exchange) {
    const auto start = Clock::now();
    const double cpuStart = threadCpuSeconds();
    uint64_t done = 0;
    while (Clock::now() - start < kRound) {
        if (!exchange()) {
            tally.failed = true;
            break;
        }
        ++done;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    tally.cpuSeconds += threadCpuSeconds() - cpuStart;
    tally.exchanges += done;
    tally.seconds += seconds;
    tally.rounds.push_back(done / seconds);
}

// The median of the ratios of rounds run side by side: a burst of load elsewhere on the
// machine spoils one pair, not the figure.
double medianRatio(const Tally& a, const Tally& b) {
    if (a.failed || b.failed) return 0;
    std::vector<double> ratios;
    for (size_t i = 0; i < a.rounds.size() && i < b.rounds.size(); ++i)
        if (b.rounds[i] > 0) ratios.push_back(a.rounds[i] / b.rounds[i]);
    if (ratios.empty()) return 0;
    std::sort(ratios.begin(), ratios.end());
    const size_t n = ratios.size();
    return n % 2 != 0 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
}

uint8_t isSerialReply(const aPacket* p, void*) {
    return p->address == 2 && p->dataSize == 7 && p->data[0] == 3 && p->data[1] == 9;
}

// The same exchange straight on the link engine, for the object layer's own share.
void engineRound(Tally& tally, uint32_t linkId) {
    aPacket* request = aPacket_CreateWithData(kGet[0], kGet[1], kGet + 2);
    run(tally, [&] {
        aLink_PutPacket(linkId, request);
        aPacket* reply = aLink_AwaitFirst(linkId, isSerialReply, nullptr, 2000);
        aPacket_Destroy(&reply);
        return true;
    });
    aPacket_Destroy(&request);
}

void objectRound(Tally& tally, Tally& engine, const linkSpec& spec, bool first) {
    Module module(2, 0);
    LanwireConfig config;
    module.getConfig(&config);
    config.enabled = false;
    module.setConfig(config);
    if (module.connectFromSpec(spec) != aErrNone) {
        tally.failed = true;
        return;
    }
    SystemClass sys(&module);
    // Each side goes first in every other round: what follows a connect is not the same.
    for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == first)
            engineRound(engine, module.getLink()->getLinkId());
        else
            run(tally, [&] {
                uint32_t serial = 0;
                return sys.getSerialNumber(&serial) == aErrNone && serial == kSerial;
            });
    }
    module.disconnect();
}

void rawTcpRound(Tally& tally, uint16_t port) {
    const int fd = bench::connectLoopback(port);
    if (fd < 0) {
        tally.failed = true;
        return;
    }
    uint8_t reply[kReplySize];
    run(tally, [&] { return bench::pingPong(fd, kGet, sizeof kGet, reply, sizeof reply); });
    ::close(fd);
}

void rawPtyRound(Tally& tally, const std::string& tty) {
    const int fd = bench::openRawPty(tty.c_str());
    if (fd < 0) {
        tally.failed = true;
        return;
    }
    const std::vector<uint8_t> frame = bench::cobsFrame(kGet, sizeof kGet);
    run(tally, [&] { return bench::ptyPingPong(fd, frame); });
    ::close(fd);
}

// Bulk transfers on the device's packet interface, claimed as the link would claim it. The IN
// transfer is submitted before the request goes out, as a reader that is always waiting would.
void rawUsbRound(Tally& tally) {
    vxusb_device* record = vxusb_create_usb(kUSBModeLibusb);
    if (record == nullptr) {
        tally.failed = true;
        return;
    }
    char text[9];
    std::snprintf(text, sizeof text, "%08X", kSerial);
    libusb_transfer* in = libusb_alloc_transfer(0);
    if (in == nullptr || vxusb_open_vorlixane_USBlib_device(record, text) != aErrNone) {
        tally.failed = true;
    } else {
        uint8_t buffer[512];
        struct Done {
            int completed = 0;
        } done;
        libusb_fill_bulk_transfer(
            in, record->handle, record->in_endpoint, buffer, sizeof buffer,
            [](libusb_transfer* t) { static_cast<Done*>(t->user_data)->completed = 1; }, &done,
            1000);
        libusb_context* context = Vorlixane_libusb_context();
        run(tally, [&] {
            size_t got = 0;
            while (got < kReplySize) {
                done.completed = 0;
                if (libusb_submit_transfer(in) != 0) return false;
                int n = 0;
                if (got == 0 &&
                    libusb_bulk_transfer(record->handle, record->out_endpoint,
                                         const_cast<uint8_t*>(kGet), sizeof kGet, &n, 1000) != 0)
                    return false;
                while (!done.completed)
                    if (libusb_handle_events_completed(context, &done.completed) != 0) return false;
                if (in->status != LIBUSB_TRANSFER_COMPLETED) return false;
                got += static_cast<size_t>(in->actual_length);
            }
            return true;
        });
    }
    if (in != nullptr) libusb_free_transfer(in);
    vxusb_destroy(&record);
}

sim::Description description() {
    sim::Description d;
    d.module.serial = kSerial;
    return d;
}

linkSpec spec(linkType type) {
    linkSpec s;
    std::memset(&s, 0, sizeof s);
    s.type = type;
    s.serial_num = kSerial;
    return s;
}

template <class Raw> void compare(const char* transport, Raw raw, const linkSpec& spec) {
    Tally rawTally, engineTally, objectTally;
    for (int i = 0; i < kRounds; ++i) {
        raw(rawTally);
        objectRound(objectTally, engineTally, spec, i % 2 == 0);
    }
    const double object = objectTally.rate(), engine = engineTally.rate(),
                 rawRate = rawTally.rate();
    // The ratios are medians of the rounds' ratios; the rates are over all rounds. The CPU
    // time per get on the calling thread shows the object layer's own cost beside the engine.
    std::printf("%-9s object %7.0f gets/s  engine %7.0f/s  raw %7.0f/s  object/raw %.2f  "
                "object/engine %.2f  cpu/get object %.1f us engine %.1f us\n",
                transport, object, engine, rawRate, medianRatio(objectTally, rawTally),
                medianRatio(objectTally, engineTally), objectTally.cpuMicros(),
                engineTally.cpuMicros());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (!(argc > 1 && std::string(argv[1]) == "--no-exec")) {
        char* args[] = {const_cast<char*>("umockdev-wrapper"), argv[0],
                        const_cast<char*>("--no-exec"), nullptr};
        execvp("umockdev-wrapper", args);
        std::perror("bench_object: umockdev-wrapper");
        return 1;
    }
    {
        sim::SimulatedModule dev(description());
        const uint16_t port = dev.listenTcp();
        linkSpec s = spec(TCPIP);
        s.ip_address = htonl(INADDR_LOOPBACK);
        s.port = port;
        compare(
            "tcp", [&](Tally& t) { rawTcpRound(t, port); }, s);
    }
    {
        sim::SimulatedModule dev(description());
        const std::string tty = dev.openPty();
        linkSpec s = spec(SERIAL);
        s.baudrate = 230400;
        std::strncpy(s.port_name, tty.c_str(), sizeof s.port_name - 1);
        compare(
            "cobs-pty", [&](Tally& t) { rawPtyRound(t, tty); }, s);
    }
    {
        sim::SimulatedModule dev(description());
        Vorlixane_libusb_exit();
        auto bed = std::make_unique<sim::UsbTestbed>();
        if (!sim::UsbTestbed::available()) {
            std::fprintf(stderr, "bench_object: no USB emulation\n");
            return 1;
        }
        sim::UsbDevice& usb = bed->add({.serial = "40F5849A"});
        usb.attach(dev);
        Vorlixane_libusb_exit();
        compare(
            "usb", [](Tally& t) { rawUsbRound(t); }, spec(USB));
        bed.reset();
        Vorlixane_libusb_exit();
    }
    return 0;
}
