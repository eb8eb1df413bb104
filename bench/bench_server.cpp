// The cost of sharing a device through the local packet server: UEI get round trips through the
// server as a ratio to the same gets on the device's link directly, with the median and 99th
// percentile of one round trip beside each rate; then streaming samples per second fanned out to
// 1 and 4 subscribers, beside what the device streamed.
//
//   in process   the client link that a connection of this very process makes (what a Module
//                gets by default), taking turns with the direct link in short bursts
//                (interleave.h), so that both meet the same machine;
//   1, 2, 4      client processes, their gets counted from the first that left to the last
//                reply (starting and connecting a process is not sharing's cost), each beside a
//                direct figure taken just before it, in alternating rounds;
//   zeromq echo  a bare DEALER/ROUTER echo with the clients' keys between two processes, with no
//                server and no device behind it: what ZeroMQ alone costs a client process, and
//                so the most any design on it can reach (its ratio is the ceiling of the
//                one-client line's).
//
// The server answers loopback multicast discovery, so the benchmark runs itself inside a private
// network namespace (scripts/netns-run).
//
//     bench_server [--only in-process|clients|echo|streaming] [--trips N]
//         --only: that part alone; --trips: only N gets from one client process, for profilers
#include <arpa/inet.h>
#include <czmq.h>
#include <net/if.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aServerAccessPrivate.h"
#include "bench/measure.h"
#include "interleave.h"
#include "sim/module/SimulatedModule.h"

namespace {

using benchmeasure::median;

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 2;
constexpr auto kRun = std::chrono::seconds(2);
constexpr auto kDirectRun = std::chrono::milliseconds(500);
constexpr int kGetsPerClient = 3000;
constexpr int kRounds = 5;

// Only lo, v0 and v1: the namespace scripts/netns-run makes.
bool inPrivateNamespace() {
    struct if_nameindex* names = if_nameindex();
    if (names == nullptr) return false;
    bool ok = true;
    int count = 0;
    for (struct if_nameindex* n = names; n->if_index != 0; ++n, ++count) {
        const std::string name = n->if_name;
        ok = ok && (name == "lo" || name == "v0" || name == "v1");
    }
    if_freenameindex(names);
    return ok && count == 3;
}

uint32_t loopback() {
    return htonl(INADDR_LOOPBACK);
}

bool waitRunning(uint32_t id) {
    for (int i = 0; i < 1000 && aLink_GetStatus(id) != kLinkStatusRunning; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return aLink_GetStatus(id) == kLinkStatusRunning;
}

uint8_t isBuildReply(const aPacket* p, void*) {
    return p->dataSize == 7 && p->data[0] == 3 && p->data[1] == 43;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// One UEI get and its reply on a link.
bench::Exchange getsOn(uint32_t id) {
    bench::Exchange e;
    e.open = [] { return true; };
    e.roundTrip = [id] {
        static const uint8_t get[3] = {3, 0x40 | 43, 0x20};
        aPacket q{};
        q.check = aPACKET_CHECK;
        q.address = kAddress;
        q.dataSize = sizeof get;
        q.count = sizeof get + 2;
        std::memcpy(q.data, get, sizeof get);
        if (aLink_PutPacket(id, &q) != aErrNone) return false;
        aPacket* r = aLink_AwaitFirst(id, isBuildReply, nullptr, 5000);
        if (r == nullptr) return false;
        aPacket_Destroy(&r);
        return true;
    };
    e.close = [] {};
    return e;
}

// What a run of client processes did: round trips per second from the first request that left
// to the last reply that came back (0 when a client failed), and the median of their own
// medians and 99th percentiles of one round trip.
struct Run {
    double rate = 0;
    double p50 = 0, p99 = 0;
};

Run clientsRun(const std::string& job, uint16_t port, int clients, const std::string& option) {
    struct Child {
        pid_t pid;
        FILE* out;
    };
    std::vector<Child> children;
    const std::string portText = std::to_string(port);
    const std::string countText = std::to_string(kGetsPerClient);
    for (int i = 0; i < clients; ++i) {
        int fds[2];
        if (pipe(fds) != 0) return {};
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            if (job == "gets")
                execl(SERVER_CLIENT, SERVER_CLIENT, "127.0.0.1", portText.c_str(), "gets",
                      option.c_str(), countText.c_str(), static_cast<char*>(nullptr));
            else
                execl(SERVER_CLIENT, SERVER_CLIENT, "127.0.0.1", portText.c_str(), job.c_str(),
                      countText.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        children.push_back({pid, fdopen(fds[0], "r")});
    }
    long done = 0;
    long long first = 0, last = 0;
    bool failed = false;
    std::vector<double> p50s, p99s;
    for (Child& c : children) {
        char line[160] = {};
        long count = 0;
        unsigned value = 0;
        long long elapsed = 0, started = 0;
        double p50 = 0, p99 = 0;
        if (std::fgets(line, sizeof line, c.out) != nullptr &&
            std::sscanf(line, "ok %ld %u %lld %lld %lf %lf", &count, &value, &elapsed, &started,
                        &p50, &p99) == 6) {
            done += count;
            first = first == 0 ? started : std::min(first, started);
            last = std::max(last, started + elapsed);
            p50s.push_back(p50);
            p99s.push_back(p99);
        } else {
            std::printf("  a client failed: %s", line);
            failed = true;
        }
        std::fclose(c.out);
        waitpid(c.pid, nullptr, 0);
    }
    if (failed || last <= first) return {};
    return {done / ((last - first) / 1e6), median(p50s), median(p99s)};
}

// The direct link's rate just before a run of clients.
double directRate(uint32_t device) {
    bench::Exchange e = getsOn(device);
    uint64_t n = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < kDirectRun && e.roundTrip())
        ++n;
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// A bare echo server on ZeroMQ with the server's keys: every frame straight back.
class Echo {
public:
    Echo() : socket_(zsock_new(ZMQ_ROUTER)) {
        vxaccess::KeyPair keys;
        if (socket_ == nullptr || !vxaccess::applyServerKeys(socket_, &keys)) return;
        // Admitted as the servers admit the user's key.
        admission_ = vxaccess::admit({keys.publicKey});
        port_ = zsock_bind(socket_, "tcp://127.0.0.1:*");
        thread_ = std::thread([this] {
            zsock_set_rcvtimeo(socket_, 100);
            while (!stop_.load()) {
                zmsg_t* m = zmsg_recv(socket_);
                if (m != nullptr) zmsg_send(&m, socket_);
            }
        });
    }
    ~Echo() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        zsock_destroy(&socket_);
        if (admission_ != 0) vxaccess::withdraw(admission_);
    }
    uint16_t port() const { return port_ > 0 ? static_cast<uint16_t>(port_) : 0; }

private:
    zsock_t* socket_;
    uint64_t admission_ = 0;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

uint8_t isSample(const aPacket* p, void*) {
    return p->dataSize > 4 && (p->data[2] & 0x40) != 0 && (p->data[1] & 0xC0) == 0;
}

void streaming(uint16_t port, int subscribers, sim::SimulatedModule& dev) {
    std::vector<uint32_t> links;
    // Every system value the module streams.
    const uint8_t enable[7] = {93, 0x81, 0x20, kAddress, 3, 255, 0};
    const uint8_t disable[7] = {93, 0x82, 0x20, kAddress, 3, 255, 0};
    for (int i = 0; i < subscribers; ++i) {
        const uint32_t id = aLink_CreateClient(loopback(), port, 0);
        if (id == 0 || !waitRunning(id)) return;
        aPacket* q = aPacket_CreateWithData(kAddress, sizeof enable, enable);
        aLink_PutPacket(id, q);
        aPacket_Destroy(&q);
        links.push_back(id);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (uint32_t id : links)
        aLink_DrainPackets(id, isSample, nullptr);
    auto sentSamples = [&dev] {
        size_t n = 0;
        dev.inspect([&n](const sim::SimulatedModule::View& v) {
            for (const auto& f : v.sent)
                n += f.size() > 6 && (f[4] & 0x40) != 0 && (f[3] & 0xC0) == 0;
        });
        return n;
    };
    const size_t sentBefore = sentSamples();
    std::vector<uint64_t> received(links.size(), 0);
    const auto start = Clock::now();
    while (Clock::now() - start < kRun) {
        for (size_t i = 0; i < links.size(); ++i)
            received[i] += aLink_DrainPackets(links[i], isSample, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double streamed = (sentSamples() - sentBefore) / seconds;
    uint64_t total = 0;
    for (uint64_t r : received)
        total += r;
    std::printf("streaming, %d subscriber%s: device %8.0f samples/s, each subscriber %8.0f "
                "samples/s (%.2f of the device's), all %8.0f samples/s\n",
                subscribers, subscribers == 1 ? " " : "s", streamed,
                total / seconds / static_cast<double>(links.size()),
                total / seconds / static_cast<double>(links.size()) / streamed, total / seconds);
    for (uint32_t& id : links) {
        aPacket* q = aPacket_CreateWithData(kAddress, sizeof disable, disable);
        aLink_PutPacket(id, q);
        aPacket_Destroy(&q);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (uint32_t& id : links)
        aLink_Destroy(&id);
}

int tripsOnly(uint16_t port, long trips) {
    const std::string count = std::to_string(trips);
    const std::string portText = std::to_string(port);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execl(SERVER_CLIENT, SERVER_CLIENT, "127.0.0.1", portText.c_str(), "gets", "43",
              count.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    waitpid(pid, nullptr, 0);
    std::printf("%ld trips in %.3f s\n", trips,
                std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    long trips = 0;
    std::string only;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--trips") trips = std::atol(argv[i + 1]);
        if (std::string(argv[i]) == "--only") only = argv[i + 1];
    }
    auto part = [&only](const char* name) { return only.empty() || only == name; };
    if (!inPrivateNamespace()) {
        std::vector<char*> args = {const_cast<char*>(NETNS_RUN)};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(NETNS_RUN, args.data());
        std::perror("netns-run");
        return 1;
    }
    sim::Description d;
    d.module.serial = kSerial;
    d.module.address = kAddress;
    d.heartbeatMs = 20; // heartbeats pace the streaming batches
    d.streamPeriodMs = 1;
    sim::SimulatedModule dev(d);
    const uint16_t tcp = dev.listenTcp();
    uint32_t device = aLink_CreateTCPIP(kSerial, loopback(), tcp);
    if (device == 0 || !waitRunning(device)) {
        std::printf("no device link\n");
        return 1;
    }
    uint16_t port = 0;
    uint32_t iface = loopback();
    uint32_t owner = aLink_CreateServer(device, &port, &iface, true);
    if (owner == 0) {
        std::printf("no server\n");
        return 1;
    }
    if (trips > 0 && only == "in-process") {
        bench::Exchange e = getsOn(owner);
        const auto start = Clock::now();
        for (long i = 0; i < trips && e.roundTrip(); ++i) {
        }
        std::printf("%ld in-process trips in %.3f s\n", trips,
                    std::chrono::duration<double>(Clock::now() - start).count());
        aLink_Destroy(&owner);
        return 0;
    }
    if (trips > 0) {
        tripsOnly(port, trips);
        aLink_Destroy(&owner);
        return 0;
    }
    std::printf("load average at start: %s\n", loadAverage().c_str());

    if (part("in-process")) {
        bench::Side direct{getsOn(device), {}};
        bench::Side inProcess{getsOn(owner), {}};
        bench::Schedule schedule;
        schedule.rounds = kRounds;
        schedule.round = std::chrono::duration<double>(0.5);
        if (!bench::interleave({&direct, &inProcess}, schedule))
            std::printf("  a side failed: direct %s, in process %s (%llu and %llu trips)\n",
                        direct.tally.failed ? "failed" : "ok",
                        inProcess.tally.failed ? "failed" : "ok",
                        static_cast<unsigned long long>(direct.tally.trips),
                        static_cast<unsigned long long>(inProcess.tally.trips));
        const bench::Ratio r = bench::ratio(inProcess.tally, direct.tally);
        std::printf("UEI gets, in process through the server: %7.0f /s p50 %5.0f us p99 %6.0f us"
                    " | direct %7.0f /s p50 %5.0f us p99 %6.0f us | %.2f of direct (rounds "
                    "%.2f-%.2f)\n",
                    inProcess.tally.rate(), inProcess.tally.percentile(0.5),
                    inProcess.tally.percentile(0.99), direct.tally.rate(),
                    direct.tally.percentile(0.5), direct.tally.percentile(0.99), r.median, r.low,
                    r.high);
    }

    Echo echo;
    double oneClient = 0;
    for (int clients : {1, 2, 4, 0}) {
        if (!part(clients > 0 ? "clients" : "echo")) continue;
        std::vector<double> directs, rates, ratios, p50s, p99s;
        for (int round = 0; round < kRounds; ++round) {
            const double direct = directRate(device);
            const Run run = clients > 0 ? clientsRun("gets", port, clients, "43")
                                        : clientsRun("echo", echo.port(), 1, "");
            directs.push_back(direct);
            rates.push_back(run.rate);
            ratios.push_back(direct > 0 ? run.rate / direct : 0);
            p50s.push_back(run.p50);
            p99s.push_back(run.p99);
        }
        const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        if (clients == 1) oneClient = median(rates);
        if (clients == 0) {
            std::printf("bare ZeroMQ echo between two processes, no server or device: %7.0f /s "
                        "p50 %5.0f us p99 %6.0f us | direct %7.0f /s | %.2f of direct (rounds "
                        "%.2f-%.2f)\n",
                        median(rates), median(p50s), median(p99s), median(directs), median(ratios),
                        *low, *high);
        } else {
            std::printf("UEI gets, %d client process%s through the server: %7.0f /s p50 %5.0f us "
                        "p99 %6.0f us | direct %7.0f /s | %.2f of direct (rounds %.2f-%.2f)%s\n",
                        clients, clients == 1 ? "  " : "es", median(rates), median(p50s),
                        median(p99s), median(directs), median(ratios), *low, *high,
                        clients > 1 && oneClient > 0
                            ? (" | " + std::to_string(median(rates) / oneClient).substr(0, 4) +
                               " of one client's")
                                  .c_str()
                            : "");
        }
    }
    for (int subscribers : {1, 4})
        if (part("streaming")) streaming(port, subscribers, dev);
    aLink_Destroy(&owner);
    return 0;
}
