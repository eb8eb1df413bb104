// Round trips of a UEI get and its reply through the whole link engine (put, then await the
// reply with a filter), beside a raw ping-pong of the same bytes on the same transport. The two
// alternate in rounds within one run, so that the ratio shows what the engine costs whatever
// else the machine is doing; each line gives the rates, the median and 99th percentile of one
// round trip, the median of the per-round ratios with their range, and the sleeps (voluntary
// context switches of the whole process) per round trip, which the load does not change.
//
// Transports: loopback TCP and a COBS pseudo-terminal to the simulated module; emulated USB
// (in a child process under umockdev-wrapper) beside a raw libusb bulk ping-pong; and a stream
// that cannot wait for input (its get-byte answers at once, as the kernel driver's node does),
// with every request sent after an idle gap. Last, the CPU an idle open link uses.
//
//     bench_link [--quick]      --quick: shorter rounds
//     bench_link --trips raw|engine N [pty]
//         only N round trips over loopback TCP (or the COBS pseudo-terminal) one way, with what
//         they cost per trip in process CPU and sleeps: a fixed amount of work for a profiler or
//         a system call count.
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
#include <fcntl.h>
#include <libusb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "aLink.h"
#include "aStream.h"
#include "aUSB.h"
#include "loopback.h"
#include "rawpty.h"
#include "sim/module/SimulatedModule.h"
#include "sim/usb/EmulatedUsb.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 2;
constexpr uint8_t kGet[5] = {kAddress, 3, 3, 0x48, 0x20}; // model, by UEI get
constexpr size_t kReplySize = 6;                          // address, 4, 3, option, index, model

int gRounds = 5;
Seconds gRound{1.0};

uint8_t isReply(const aPacket* p, void*) {
    return p->dataSize == 4 && p->data[0] == 3;
}

// ---- measuring -------------------------------------------------------------------------------

struct Sample {
    uint64_t trips = 0;
    double seconds = 0;
    long sleeps = 0;            // the process's voluntary context switches during the round trips
    std::vector<double> micros; // each round trip
    double rate() const { return seconds > 0 ? trips / seconds : 0; }
};

// One way of doing the exchange: open, round trips, close.
struct Exchange {
    std::function<bool()> open;
    std::function<bool()> roundTrip;
    std::function<void()> close;
};

// Round trips for the round's length, or `count` of them each after `gap` of idleness.
long voluntarySwitches() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw;
}

bool runRound(const Exchange& x, Sample& s, int count = 0, std::chrono::milliseconds gap = {}) {
    if (!x.open()) return false;
    bool ok = true;
    const long sleepsBefore = voluntarySwitches();
    const auto start = Clock::now();
    for (int i = 0; ok && (count > 0 ? i < count : Clock::now() - start < gRound); ++i) {
        if (gap.count() > 0) std::this_thread::sleep_for(gap);
        const auto before = Clock::now();
        ok = x.roundTrip();
        const auto after = Clock::now();
        if (!ok) break;
        s.micros.push_back(std::chrono::duration<double, std::micro>(after - before).count());
        s.seconds += Seconds(after - before).count();
        ++s.trips;
    }
    s.sleeps += voluntarySwitches() - sleepsBefore;
    x.close();
    return ok;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// Raw and engine rounds in turn; prints one line.
void compare(const char* name, const Exchange& raw, const Exchange& engine, int count = 0,
             std::chrono::milliseconds gap = {}) {
    Sample r, e;
    std::vector<double> ratios;
    bool ok = true;
    for (int round = 0; ok && round < gRounds; ++round) {
        Sample rr, er;
        ok = runRound(raw, rr, count, gap) && runRound(engine, er, count, gap);
        if (!ok) break;
        ratios.push_back(rr.rate() > 0 ? er.rate() / rr.rate() : 0);
        for (auto [from, to] : {std::pair{&rr, &r}, std::pair{&er, &e}}) {
            to->trips += from->trips;
            to->seconds += from->seconds;
            to->sleeps += from->sleeps;
            to->micros.insert(to->micros.end(), from->micros.begin(), from->micros.end());
        }
    }
    if (!ok) {
        std::printf("%-12s FAILED (a round trip had no reply)\n", name);
        return;
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%-12s engine %7.0f/s p50 %6.0f us p99 %6.0f us | raw %7.0f/s p50 %6.0f us p99 "
                "%6.0f us | engine/raw %.2f (rounds %.2f..%.2f) | sleeps per trip engine %.1f "
                "raw %.1f\n",
                name, e.rate(), percentile(e.micros, 0.5), percentile(e.micros, 0.99), r.rate(),
                percentile(r.micros, 0.5), percentile(r.micros, 0.99), ratios[ratios.size() / 2],
                ratios.front(), ratios.back(), e.trips ? double(e.sleeps) / e.trips : 0.0,
                r.trips ? double(r.sleeps) / r.trips : 0.0);
    std::fflush(stdout);
}

// ---- the engine --------------------------------------------------------------------------------

Exchange engineExchange(std::function<uint32_t()> create) {
    auto id = std::make_shared<uint32_t>(0);
    auto request = std::shared_ptr<aPacket>(aPacket_CreateWithData(kAddress, 3, kGet + 2),
                                            [](aPacket* p) { aPacket_Destroy(&p); });
    return {[id, create] { return (*id = create()) != 0; },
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
    auto fd = std::make_shared<int>(-1);
    return {[fd, port] {
                *fd = bench::connectLoopback(port);
                return *fd >= 0;
            },
            [fd] {
                uint8_t reply[kReplySize];
                return bench::pingPong(*fd, kGet, sizeof kGet, reply, sizeof reply);
            },
            [fd] {
                ::close(*fd);
                // The module serves one host at a time: let it see this one go.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }};
}

// The same exchange as COBS frames with CRC-8 on the pseudo-terminal.
Exchange rawPty(const std::string& tty) {
    auto fd = std::make_shared<int>(-1);
    auto frame = std::make_shared<std::vector<uint8_t>>(bench::cobsFrame(kGet, sizeof kGet));
    return {[fd, tty] { return (*fd = bench::openRawPty(tty.c_str())) >= 0; },
            [fd, frame] { return bench::ptyPingPong(*fd, *frame); }, [fd] { ::close(*fd); }};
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
    Exchange engine = engineExchange([] {
        auto* far = new InstantFar();
        return aLink_Create(
            aStream_Create(instantGet, instantPut, instantWrite, instantDelete, &far->host));
    });
    compare("instant-get", raw, engine, 25, std::chrono::milliseconds(30));
}

// ---- emulated USB (in a child under umockdev-wrapper) ------------------------------------------

Exchange rawUsb() {
    auto handle = std::make_shared<libusb_device_handle*>(nullptr);
    return {[handle] {
                *handle = libusb_open_device_with_vid_pid(Vorlixane_libusb_context(),
                                                          VORLIXANE_USB_VENDOR_ID, 0x0005);
                return *handle != nullptr && libusb_claim_interface(*handle, 0) == 0;
            },
            [handle] {
                int n = 0;
                if (libusb_bulk_transfer(*handle, 0x01, const_cast<uint8_t*>(kGet), sizeof kGet, &n,
                                         1000) != 0)
                    return false;
                uint8_t in[aUSB_READ_BUFFER_SIZE];
                for (size_t got = 0; got < kReplySize; got += static_cast<size_t>(n))
                    if (libusb_bulk_transfer(*handle, 0x81, in, sizeof in, &n, 1000) != 0)
                        return false;
                return true;
            },
            [handle] {
                libusb_release_interface(*handle, 0);
                libusb_close(*handle);
            }};
}

int usbChild() {
    sim::Description d;
    d.module.serial = kSerial;
    d.module.address = kAddress;
    for (bool highSpeed : {true, false}) {
        sim::SimulatedModule module(d);
        sim::UsbTestbed bed;
        bed.add({.serial = "40F5849A", .highSpeed = highSpeed}).attach(module);
        Vorlixane_libusb_exit();
        compare(highSpeed ? "usb-high" : "usb-full", rawUsb(),
                engineExchange([] { return aLink_CreateUSB(kSerial); }));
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

sim::Description description() {
    sim::Description d;
    d.module.serial = kSerial;
    d.module.address = kAddress;
    return d;
}

// N round trips of one exchange over loopback TCP, or the pseudo-terminal, to the simulated
// module.
int tripsOnly(const std::string& which, long count, bool pty) {
    sim::SimulatedModule dev(description());
    Exchange x;
    if (pty) {
        const std::string tty = dev.openPty();
        x = which == "raw" ? rawPty(tty) : engineExchange([tty] {
            return aLink_CreateSerial(kSerial, tty.c_str(), 230400);
        });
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

} // namespace

int main(int argc, char** argv) {
    bool usb = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--trips" && i + 2 < argc) {
            return tripsOnly(argv[i + 1], std::atol(argv[i + 2]),
                             i + 3 < argc && std::string(argv[i + 3]) == "pty");
        } else if (std::string(argv[i]) == "--quick") {
            gRounds = 3;
            gRound = Seconds(0.3);
        } else if (std::string(argv[i]) == "--usb") {
            usb = true;
        }
    }
    if (usb) return usbChild();

    std::printf("%d rounds of %.1f s each way, alternating\n", gRounds, gRound.count());
    {
        sim::SimulatedModule dev(description());
        const uint16_t port = dev.listenTcp();
        compare("tcp", rawTcp(port), engineExchange([port] {
                    return aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), port);
                }));
    }
    {
        sim::SimulatedModule dev(description());
        const std::string tty = dev.openPty();
        compare("cobs-pty", rawPty(tty),
                engineExchange([tty] { return aLink_CreateSerial(kSerial, tty.c_str(), 230400); }));
    }
    compareInstant();

    // Emulated USB needs umockdev preloaded from the start of a process.
    if (const pid_t child = ::fork(); child == 0) {
        std::vector<char*> args = {const_cast<char*>("umockdev-wrapper"), argv[0],
                                   const_cast<char*>("--usb")};
        if (gRounds == 3) args.push_back(const_cast<char*>("--quick"));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        std::printf("usb          skipped: no umockdev-wrapper\n");
        std::_Exit(0);
    } else if (child > 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
    }

    {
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
    return 0;
}
