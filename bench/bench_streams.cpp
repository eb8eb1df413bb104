// Streams and store slots against the simulated module over loopback TCP.
//
// Streams: bursts of samples from the module to a subscription's callback, taking turns: a
// callback that returns at once, one that blocks for 50 us a call, one stuck in its first call
// until the burst has been read, and none (values only). For each, the link reader's processor
// time per sample (its threads' own time, as the scheduler counts it) and the elapsed time
// until a reply queued behind the burst has come, and the samples a second the callback got.
// The reader's processor time must not move with the callback, which only loses calls once the
// ring is full; the elapsed time moves with the machine's load. Beside them, the stream
// filter's own time per sample, called straight.
//
// Store slots: write and read throughput of whole slots, in bytes a second, beside the bound an
// exchange of one acknowledged 25-byte piece per round trip gives: raw round trips of a frame
// of that size each way on a plain socket to the same module, in alternating rounds of the
// same run.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Module.h"
#include "SystemClass.h"
#include "aLink.h"
#include "loopback.h"
#include "sim/module/SimulatedModule.h"

namespace {

using namespace Quenlo::Vorlixane;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kSystem = 3, kVoltage = 12;
constexpr size_t kBurst = 5000;
constexpr int kBursts = 6;
constexpr int kRounds = 6;
constexpr auto kRound = std::chrono::milliseconds(400);

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::set<std::string> tasks() {
    std::set<std::string> out;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.insert(e->d_name);
        ::closedir(d);
    }
    return out;
}

// Processor time of the link's own threads (its reader and writer), in seconds.
std::set<std::string> gLinkThreads;
double linkCpu() {
    double total = 0;
    for (const std::string& t : gLinkThreads) {
        if (FILE* f = std::fopen(("/proc/self/task/" + t + "/schedstat").c_str(), "r")) {
            unsigned long long ns = 0;
            if (std::fscanf(f, "%llu", &ns) == 1) total += ns * 1e-9;
            std::fclose(f);
        }
    }
    return total;
}

enum class Callback { Fast, Blocking, Stuck, None };

struct Counter {
    Callback kind = Callback::Fast;
    std::atomic<uint64_t> calls{0};
    std::shared_future<void> release;
};

// A slow callback blocks (as one waiting on a file or a lock would) rather than spinning: on
// two cores a spinning one would take the reader's processor, which no queue can give back.
// A stuck one blocks in its first call until the burst has been read.
uint8_t onSample(const aPacket*, void* ref) {
    auto* c = static_cast<Counter*>(ref);
    if (c->kind == Callback::Blocking) std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (c->kind == Callback::Stuck && c->calls == 0) c->release.wait();
    c->calls.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

struct BurstResult {
    double cpu = 0;      // processor seconds of the link's threads meanwhile
    double reader = 0;   // seconds until a reply behind the burst came
    double delivery = 0; // seconds until every sample was called back or dropped
    uint64_t samples = 0, called = 0, dropped = 0;
    double readerUsPerSample() const { return samples ? reader * 1e6 / samples : 0; }
    double cpuUsPerSample() const { return samples ? cpu * 1e6 / samples : 0; }
    double samplesPerSecond() const { return delivery > 0 ? called / delivery : 0; }
};

// One subscription and one burst.
bool burst(sim::SimulatedModule& dev, Module& module, Callback kind, BurstResult& out) {
    Link* link = module.getLink();
    SystemClass sys(&module);
    Counter counter;
    counter.kind = kind;
    std::promise<void> release;
    counter.release = release.get_future().share();
    const streamCallback cb = kind == Callback::None ? streamCallback() : streamCallback(onSample);
    if (link->registerStreamCallback(2, kSystem, kVoltage, 0, true, cb, &counter) != aErrNone)
        return false;
    const uint64_t dropped0 = link->getDroppedStreamCallbacks();
    const auto start = Clock::now();
    const double cpu0 = linkCpu();
    if (dev.burstSamples(kBurst) != kBurst) return false;
    uint32_t serial = 0;
    if (sys.getSerialNumber(&serial) != aErrNone || serial != kSerial) return false;
    out.reader += seconds(Clock::now() - start);
    out.cpu += linkCpu() - cpu0;
    release.set_value();
    // Every sample has been filtered: what was not dropped is queued or has run.
    while (kind != Callback::None &&
           counter.calls + link->getDroppedStreamCallbacks() - dropped0 < kBurst)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    out.delivery += seconds(Clock::now() - start);
    out.samples += kBurst;
    out.called += counter.calls;
    out.dropped += link->getDroppedStreamCallbacks() - dropped0;
    return link->registerStreamCallback(2, kSystem, kVoltage, 0, false, nullptr, nullptr) ==
           aErrNone;
}

// The filter's own work per sample, called straight on the table of a subscribed link, with a
// consumer that keeps the ring from filling.
double filterNsPerSample(Module& module) {
    Link* link = module.getLink();
    Counter counter;
    if (link->registerStreamCallback(2, kSystem, 255, 0, true, onSample, &counter) != aErrNone)
        return 0;
    aPacket p{};
    p.check = aPACKET_CHECK;
    p.address = 2;
    const uint8_t sample[17] = {kSystem, kVoltage, 0x40, 3, 0, 0,    0,    0, 0,
                                0,       0,        1,    0, 0, 0x13, 0x9C, 0};
    std::memcpy(p.data, sample, sizeof sample);
    p.dataSize = sizeof sample;
    p.count = p.dataSize + 2;
    // Batches below the ring's size, each after the worker has caught up, as a reader fed at
    // line rate sees it; only the filter's calls are timed.
    constexpr int kBatch = 256, kBatches = 800;
    double spent = 0;
    for (int b = 0; b < kBatches; ++b) {
        while (counter.calls + link->getDroppedStreamCallbacks() < uint64_t(b) * kBatch)
            std::this_thread::yield();
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            Link::linkStreamFilter(&p, link);
        spent += seconds(Clock::now() - start);
    }
    const double ns = spent * 1e9 / (kBatch * kBatches);
    link->registerStreamCallback(2, kSystem, 255, 0, false, nullptr, nullptr);
    return ns;
}

struct Tally {
    uint64_t count = 0; // round trips or bytes
    double seconds = 0;
    bool failed = false;
    double rate() const { return !failed && seconds > 0 ? count / seconds : 0; }
};

template <class Step> void round(Tally& t, Step step) {
    const auto start = Clock::now();
    while (Clock::now() - start < kRound) {
        const uint64_t n = step();
        if (n == 0) {
            t.failed = true;
            break;
        }
        t.count += n;
    }
    t.seconds += seconds(Clock::now() - start);
}

// The echo (command 23) of 25 bytes: the frame of a slot write piece, answered by a frame of the
// same size, on a plain socket.
void rawRound(Tally& t, uint16_t port) {
    const int fd = bench::connectLoopback(port);
    if (fd < 0) {
        t.failed = true;
        return;
    }
    uint8_t frame[28] = {2, 26, 23};
    for (int i = 3; i < 28; ++i)
        frame[i] = static_cast<uint8_t>(i);
    uint8_t reply[28];
    round(t, [&]() -> uint64_t {
        return bench::pingPong(fd, frame, sizeof frame, reply, sizeof reply);
    });
    ::close(fd);
}

} // namespace

int main() {
    sim::Description d;
    d.module.serial = kSerial;
    d.module.address = 2;
    d.module.router = 2;
    d.streamPeriodMs = 60000; // only the bursts
    d.slots = {{0, 0, 1024, {}}};
    sim::SimulatedModule dev(d);
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = kSerial;
    spec.ip_address = 0x0100007F;
    spec.port = dev.listenTcp();
    Module module(2, 0);
    LanwireConfig config;
    module.getConfig(&config);
    config.enabled = false;
    module.setConfig(config);
    const std::set<std::string> before = tasks();
    if (module.connectFromSpec(spec) != aErrNone) {
        std::printf("cannot connect to the simulated module\n");
        return 1;
    }
    for (const std::string& t : tasks())
        if (!before.count(t)) gLinkThreads.insert(t);
    Link* link = module.getLink();

    std::printf("streams: %d bursts of %zu samples per callback, in turns, loopback TCP\n", kBursts,
                kBurst);
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        double load = 0;
        if (std::fscanf(f, "%lf", &load) == 1)
            std::printf("  (load average of the machine: %.2f; the reader's times move with it)\n",
                        load);
        std::fclose(f);
    }
    constexpr int kKinds = 4;
    BurstResult results[kKinds];
    const char* names[kKinds] = {"returning at once", "blocking 50 us a call",
                                 "stuck in its first call", "(none: values only)"};
    for (int b = 0; b < kBursts; ++b) {
        for (int k = 0; k < kKinds; ++k) {
            if (!burst(dev, module, static_cast<Callback>(k), results[k])) {
                std::printf("stream bursts failed\n");
                return 1;
            }
        }
    }
    const BurstResult& fast = results[0];
    for (int k = 0; k < kKinds; ++k) {
        const BurstResult& r = results[k];
        std::printf("  callback %-24s reader %.2f us of processor per sample (%.2f of the fast "
                    "callback's), %.2f us elapsed (%.2f); %6llu called, %6llu dropped",
                    names[k], r.cpuUsPerSample(), r.cpuUsPerSample() / fast.cpuUsPerSample(),
                    r.readerUsPerSample(), r.readerUsPerSample() / fast.readerUsPerSample(),
                    static_cast<unsigned long long>(r.called),
                    static_cast<unsigned long long>(r.dropped));
        if (k < 2)
            std::printf(", %.0f samples/s to it\n", r.samplesPerSecond());
        else
            std::printf("\n");
    }
    const double filterNs = filterNsPerSample(module);
    std::printf("  stream filter alone (one wildcard subscription): %.0f ns per sample, %.4f of "
                "the reader's processor time per sample\n",
                filterNs, filterNs / 1000 / fast.cpuUsPerSample());

    module.disconnect();

    // Slots beside raw round trips of 25-byte pieces: an echo of 26 data bytes each way.
    Bytes data(1024);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    Bytes back(1025);
    Tally raw, write, read;
    for (int r = 0; r < kRounds; ++r) {
        rawRound(raw, spec.port);
        if (module.connectFromSpec(spec) != aErrNone) {
            std::printf("cannot connect to the simulated module\n");
            return 1;
        }
        round(write, [&]() -> uint64_t {
            return link->loadStoreSlot(2, 0, 0, data.data(), data.size()) == aErrNone ? data.size()
                                                                                      : 0;
        });
        round(read, [&]() -> uint64_t {
            uint64_t n = 0;
            return link->unloadStoreSlot(2, 0, 0, back.data(), back.size(), &n) == aErrNone ? n : 0;
        });
        module.disconnect();
    }
    if (raw.failed || write.failed || read.failed) {
        std::printf("slot transfers failed\n");
        return 1;
    }
    const double bound = raw.rate() * 25;
    std::printf("store slots: whole 1024-byte slots, %d alternating rounds of %lld ms\n", kRounds,
                static_cast<long long>(kRound.count()));
    std::printf("  raw round trips of 26 data bytes on a socket: %.0f/s, bound %.0f bytes/s at 25 "
                "bytes each\n",
                raw.rate(), bound);
    std::printf("  slot write: %.0f bytes/s, %.2f of the bound\n", write.rate(),
                write.rate() / bound);
    std::printf("  slot read:  %.0f bytes/s, %.2f of the bound\n", read.rate(),
                read.rate() / bound);
    return 0;
}
