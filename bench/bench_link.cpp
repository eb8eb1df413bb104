// Round trips of a UEI get and its reply through the whole link engine (put, then await the
// reply with a filter), beside a raw ping-pong of the same bytes on the same transport. Each
// is connected to a simulated module of its own, and the two take turns in short bursts, so
// that the ratio shows what the engine costs whatever else the machine is doing; each line
// gives the rates, the median and 99th percentile of one round trip, the median of the
// per-round ratios with their range, and the sleeps (voluntary context switches of the whole
// process) per round trip, which the load does not change. A third side, a link whose callers
// never read the stream themselves (its input thread alone reads), takes the same turns; the
// second line of each transport sets the engine's reader role beside it.
//
// Transports: loopback TCP and a COBS pseudo-terminal to the simulated module (cobs-pty*: the
// same, with a raw client that makes the serial stream's own system calls, a drain after each
// write and a poll before each read, to tell their cost from the engine's); emulated USB
// (in a child process under umockdev-wrapper) beside a raw libusb bulk ping-pong, the two
// taking one device in turns of a whole round; and a stream that cannot wait for input (its
// get-byte answers at once, as the kernel driver's node does), with every request sent after
// an idle gap. Last, the CPU an idle open link uses.
//
// On two processors a round trip over loopback takes about 10 us when the threads of both
// ends share one and 40 to 50 us when they do not, and where the scheduler puts them changes
// from moment to moment; --pin keeps every thread on the first processor, which makes the
// rates steady and shows what each side costs in processor time.
//
//     bench_link [--quick] [--pin] [--only tcp|cobs-pty|instant-get|usb|idle]
//                               --quick: shorter rounds; --only: that line alone
//     bench_link --trips raw|engine|stream|raw* N [pty]
//         only N round trips over loopback TCP (or the COBS pseudo-terminal) one way, with what
//         they cost per trip in process CPU and sleeps: a fixed amount of work for a profiler or
//         a system call count; "stream" is the COBS serial stream alone, without the engine, and
//         "raw*" the raw client with the serial stream's own system calls (as for cobs-pty*).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <libusb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "aLink.h"
#include "aStream.h"
#include "aUSB.h"
#include "interleave.h"
#include "measure.h"
#include "raw.h"
#include "sim/module/SimulatedModule.h"
#include "sim/usb/EmulatedUsb.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 2;
constexpr uint8_t kGet[5] = {kAddress, 3, 3, 0x48, 0x20}; // model, by UEI get
constexpr size_t kReplySize = 6;                          // address, 4, 3, option, index, model
constexpr uint32_t kBaud = 230400;

sim::Description description() {
    sim::Description d;
    d.module.serial = kSerial;
    d.module.address = kAddress;
    return d;
}

uint8_t isReply(const aPacket* p, void*) {
    return p->dataSize == 4 && p->data[0] == 3;
}

// ---- measuring -------------------------------------------------------------------------------

bench::Schedule gSchedule; // --quick shortens it
std::string gOnly;         // --only NAME: that line alone

bool wanted(const char* name) {
    const size_t n = gOnly.size();
    return n == 0 || gOnly == name ||
           ((gOnly == "usb" || gOnly == "cobs-pty") && std::strncmp(name, gOnly.c_str(), n) == 0);
}

using bench::Exchange;
using bench::voluntarySwitches;

// Raw, the engine and the engine whose callers never read the stream themselves (the input
// thread alone reads), in turn; prints a line for the engine beside raw and one for the reader
// role beside its absence.
void compare(const char* name, const Exchange& raw, const Exchange& engine,
             const Exchange& inputOnly, const bench::Schedule& schedule = gSchedule) {
    if (!wanted(name)) return;
    bench::Side r{raw, {}}, e{engine, {}}, o{inputOnly, {}};
    if (!bench::interleave({&r, &e, &o}, schedule)) {
        std::printf("%-12s FAILED (%s)\n", name,
                    r.tally.unconnected || e.tally.unconnected || o.tally.unconnected
                        ? "could not connect"
                        : "a round trip had no reply");
        return;
    }
    const bench::Ratio q = bench::ratio(e.tally, r.tally);
    std::printf("%-12s engine %7.0f/s p50 %6.0f us p99 %6.0f us | raw %7.0f/s p50 %6.0f us p99 "
                "%6.0f us | engine/raw %.2f (rounds %.2f..%.2f) | sleeps per trip engine %.1f "
                "raw %.1f\n",
                name, e.tally.rate(), e.tally.percentile(0.5), e.tally.percentile(0.99),
                r.tally.rate(), r.tally.percentile(0.5), r.tally.percentile(0.99), q.median, q.low,
                q.high, e.tally.sleepsPerTrip(), r.tally.sleepsPerTrip());
    const bench::Ratio role = bench::ratio(e.tally, o.tally);
    std::printf("%-12s reader role on %7.0f/s p50 %6.0f us p99 %6.0f us | off %7.0f/s p50 %6.0f "
                "us p99 %6.0f us | on/off %.2f (rounds %.2f..%.2f) | sleeps per trip on %.1f "
                "off %.1f\n",
                "", e.tally.rate(), e.tally.percentile(0.5), e.tally.percentile(0.99),
                o.tally.rate(), o.tally.percentile(0.5), o.tally.percentile(0.99), role.median,
                role.low, role.high, e.tally.sleepsPerTrip(), o.tally.sleepsPerTrip());
    std::fflush(stdout);
}

// ---- the engine --------------------------------------------------------------------------------

// readerRole false: the link is made with its input thread alone reading the stream.
Exchange engineExchange(std::function<uint32_t()> create, bool readerRole = true) {
    auto id = std::make_shared<uint32_t>(0);
    auto request = std::shared_ptr<aPacket>(aPacket_CreateWithData(kAddress, 3, kGet + 2),
                                            [](aPacket* p) { aPacket_Destroy(&p); });
    return {[id, create, readerRole] {
                benchmeasure::linkReader(readerRole);
                *id = create();
                benchmeasure::linkReader(true);
                return *id != 0;
            },
            [id, request] {
                if (aLink_PutPacket(*id, request.get()) != aErrNone) return false;
                aPacket* reply = aLink_AwaitFirst(*id, isReply, nullptr, 2000);
                const bool got = reply != nullptr;
                aPacket_Destroy(&reply);
                return got;
            },
            [id] { aLink_Destroy(id.get()); }};
}

// ---- raw exchanges -----------------------------------------------------------------------------

Exchange rawTcp(uint16_t port) {
    return bench::rawTcp(port, kGet, sizeof kGet, kReplySize);
}

// The same exchange as COBS frames with CRC-8 on the pseudo-terminal.
Exchange rawPty(const std::string& tty, bool asTheStream = false) {
    return bench::rawPty(tty, kGet, sizeof kGet, asTheStream);
}

// The rate index of the engine's serial links, for the stream alone.
uint32_t serialRateIndex(uint32_t bitsPerSecond) {
    for (uint32_t i = 0; i < aSTREAM_SERIAL_RATE_COUNT; ++i)
        if (aStream_SerialRate(i) == bitsPerSecond) return i;
    return aSTREAM_SERIAL_RATE_COUNT;
}

// ---- a transport that cannot wait for input ----------------------------------------------------

// The far end answers every request frame with the model reply over a socket pair; the host's
// get-byte never waits, as the kernel driver's node does not.
struct InstantFar {
    int host = -1, far = -1;
    std::thread thread;
    InstantFar() {
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        host = sv[0];
        far = sv[1];
        bench::boundReads(host);
        thread = std::thread([fd = far] {
            const uint8_t reply[kReplySize] = {kAddress, 4, 3, 0x48, 0x00, 5};
            uint8_t frame[2 + 28];
            for (;;) {
                if (::read(fd, frame, 2) != 2 || !bench::readExactly(fd, frame + 2, frame[1]))
                    return;
                if (frame[0] == kAddress && ::write(fd, reply, sizeof reply) < 0) return;
            }
        });
    }
    ~InstantFar() {
        ::shutdown(host, SHUT_RDWR);
        thread.join();
        ::close(far);
        ::close(host);
    }
};

aErr instantGet(uint8_t* byte, void* ref) {
    const ssize_t n = ::recv(*static_cast<int*>(ref), byte, 1, MSG_DONTWAIT);
    return n == 1 ? aErrNone : n < 0 && errno != EAGAIN ? aErrIO : aErrNotReady;
}
aErr instantWrite(const uint8_t* data, size_t length, void* ref) {
    return ::send(*static_cast<int*>(ref), data, length, MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(length)
               ? aErrNone
               : aErrIO;
}
aErr instantPut(const uint8_t* byte, void* ref) {
    return instantWrite(byte, 1, ref);
}
aErr instantDelete(void* ref) {
    delete static_cast<InstantFar*>(ref);
    return aErrNone;
}

void compareInstant() {
    if (!wanted("instant-get")) return;
    auto rawFar = std::make_shared<std::unique_ptr<InstantFar>>();
    Exchange raw{[rawFar] {
                     *rawFar = std::make_unique<InstantFar>();
                     return true;
                 },
                 [rawFar] {
                     uint8_t reply[kReplySize];
                     return bench::pingPong((*rawFar)->host, kGet, sizeof kGet, reply,
                                            sizeof reply);
                 },
                 [rawFar] { rawFar->reset(); }};
    const auto create = [] {
        auto* far = new InstantFar();
        return aLink_Create(
            aStream_Create(instantGet, instantPut, instantWrite, instantDelete, &far->host));
    };
    bench::Schedule schedule = gSchedule;
    schedule.tripsPerTurn = 1;
    schedule.turnsPerRound = 25;
    schedule.gap = std::chrono::milliseconds(30);
    compare("instant-get", raw, engineExchange(create), engineExchange(create, false), schedule);
}

// ---- emulated USB (in a child under umockdev-wrapper) ------------------------------------------

// One device, at each speed, that the sides take in turns of a whole round: a second device
// beside it would slow the first, since the emulation serves the open link's pending transfers
// on the same thread.
int usbChild() {
    bench::Schedule schedule = gSchedule;
    schedule.turn = schedule.round;
    schedule.reopen = true;
    for (bool highSpeed : {true, false}) {
        sim::SimulatedModule module(description());
        sim::UsbTestbed bed;
        bed.add({.serial = "40F5849A", .highSpeed = highSpeed}).attach(module);
        Vorlixane_libusb_exit();
        const auto create = [] { return aLink_CreateUSB(kSerial); };
        compare(highSpeed ? "usb-high" : "usb-full",
                bench::rawUsb("40F5849A", kGet, sizeof kGet, kReplySize), engineExchange(create),
                engineExchange(create, false), schedule);
        Vorlixane_libusb_exit();
    }
    return 0;
}

// ---- idle CPU ----------------------------------------------------------------------------------

double processCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds per wall second of this process over the interval.
double cpuPerSecond(std::chrono::seconds wall) {
    const double before = processCpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(wall);
    const double elapsed = Seconds(Clock::now() - start).count();
    return (processCpuSeconds() - before) / elapsed;
}

// N round trips of one exchange over loopback TCP, or the pseudo-terminal, to the simulated
// module.
int tripsOnly(const std::string& which, long count, bool pty) {
    sim::SimulatedModule dev(description());
    Exchange x;
    if (pty && which == "stream") {
        const std::string tty = dev.openPty();
        auto stream = std::make_shared<aStream*>(nullptr);
        x = {[stream, tty] {
                 return aStream_CreateSerial_Packetized(tty.c_str(), serialRateIndex(kBaud), 0, 0,
                                                        0, stream.get()) == aErrNone;
             },
             [stream] {
                 if (aStream_Write(*stream, kGet, sizeof kGet) != aErrNone) return false;
                 uint8_t in[64];
                 size_t have = 0;
                 while (have < kReplySize) {
                     size_t got = 0;
                     const aErr e =
                         aStream_ReadAvailable(*stream, in + have, sizeof in - have, &got);
                     if (e != aErrNone && e != aErrNotReady) return false;
                     have += got;
                 }
                 return true;
             },
             [stream] { aStream_Destroy(stream.get()); }};
    } else if (pty) {
        const std::string tty = dev.openPty();
        x = which == "raw" || which == "raw*"
                ? rawPty(tty, which == "raw*")
                : engineExchange([tty] { return aLink_CreateSerial(kSerial, tty.c_str(), kBaud); });
    } else {
        const uint16_t port = dev.listenTcp();
        x = which == "raw" ? rawTcp(port) : engineExchange([port] {
            return aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), port);
        });
    }
    if (!x.open()) return 1;
    const double cpuBefore = processCpuSeconds();
    const long sleepsBefore = voluntarySwitches();
    const auto start = Clock::now();
    long done = 0;
    while (done < count && x.roundTrip())
        ++done;
    const double seconds = Seconds(Clock::now() - start).count();
    const double cpu = processCpuSeconds() - cpuBefore;
    const long sleeps = voluntarySwitches() - sleepsBefore;
    x.close();
    if (done == 0) return 1;
    std::printf("%s %ld trips %.0f/s | per trip: process cpu %.1f us, sleeps %.2f\n", which.c_str(),
                done, done / seconds, cpu * 1e6 / done, double(sleeps) / done);
    return done == count ? 0 : 1;
}

// The CPU an open link uses while nothing is sent or received, beside the simulated module's.
void idleLink() {
    sim::SimulatedModule dev(description());
    const uint16_t port = dev.listenTcp();
    const double simAlone = cpuPerSecond(std::chrono::seconds(2));
    uint32_t id = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), port);
    const double withLink = cpuPerSecond(std::chrono::seconds(3));
    aLink_Destroy(&id);
    const double link = withLink - simAlone > 0 ? withLink - simAlone : 0.0;
    std::printf("idle link    %.2f %% of a core (process %.2f %%, simulated module alone "
                "%.2f %%)\n",
                100 * link, 100 * withLink, 100 * simAlone);
}

} // namespace

int main(int argc, char** argv) {
    bool usb = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--trips" && i + 2 < argc) {
            return tripsOnly(argv[i + 1], std::atol(argv[i + 2]),
                             i + 3 < argc && std::string(argv[i + 3]) == "pty");
        } else if (std::string(argv[i]) == "--quick") {
            gSchedule.rounds = 3;
            gSchedule.round = Seconds(0.3);
        } else if (std::string(argv[i]) == "--pin") {
            bench::pinToFirstProcessor("bench_link: --pin");
        } else if (std::string(argv[i]) == "--only" && i + 1 < argc) {
            gOnly = argv[++i];
        } else if (std::string(argv[i]) == "--usb") {
            usb = true;
        }
    }
    if (usb) return usbChild();

    std::printf("%d rounds of %.1f s of round trips each way, in turns of %.0f ms\n",
                gSchedule.rounds, gSchedule.round.count(), gSchedule.turn.count() * 1000);
    std::fflush(stdout); // before the USB child writes to the same output
    if (wanted("tcp")) {
        sim::SimulatedModule rawModule(description()), engineModule(description()),
            inputOnlyModule(description());
        const uint16_t rawPort = rawModule.listenTcp();
        const auto create = [](uint16_t port) {
            return [port] { return aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), port); };
        };
        compare("tcp", rawTcp(rawPort), engineExchange(create(engineModule.listenTcp())),
                engineExchange(create(inputOnlyModule.listenTcp()), false));
    }
    if (wanted("cobs-pty")) {
        sim::SimulatedModule rawModule(description()), engineModule(description()),
            inputOnlyModule(description());
        const std::string rawTty = rawModule.openPty();
        const auto create = [](std::string tty) {
            return [tty] { return aLink_CreateSerial(kSerial, tty.c_str(), kBaud); };
        };
        const auto engine = engineExchange(create(engineModule.openPty()));
        const auto inputOnly = engineExchange(create(inputOnlyModule.openPty()), false);
        compare("cobs-pty", rawPty(rawTty), engine, inputOnly);
        compare("cobs-pty*", rawPty(rawTty, true), engine, inputOnly);
    }
    compareInstant();

    // Emulated USB needs umockdev preloaded from the start of a process.
    if (!wanted("usb")) {
    } else if (const pid_t child = ::fork(); child == 0) {
        std::vector<char*> args = {const_cast<char*>("umockdev-wrapper"), argv[0],
                                   const_cast<char*>("--usb")};
        if (gSchedule.rounds == 3) args.push_back(const_cast<char*>("--quick"));
        if (!gOnly.empty()) {
            args.push_back(const_cast<char*>("--only"));
            args.push_back(gOnly.data());
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        std::printf("usb          skipped: no umockdev-wrapper\n");
        std::_Exit(0);
    } else if (child > 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
    }

    if (gOnly.empty() || gOnly == "idle") idleLink();
    return 0;
}
