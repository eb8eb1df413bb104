// The cost of sharing a device through the local packet server: UEI get round trips per second
// from 1, 2 and 4 client processes through a server sharing the device's link, as a ratio to the
// same gets on that link directly; then streaming samples per second fanned out to 1 and 4
// subscribers, beside what the device streamed.
//
// The load on a shared machine swings within seconds, so each client figure is set beside a
// direct figure taken just before it, in alternating rounds, and the median of the rounds is
// shown with their spread. The client figure counts from the first get of the first client to
// the last reply of the last one: starting processes and connecting them is not sharing's cost.
//
// The server answers loopback multicast discovery, so the benchmark runs itself inside a private
// network namespace (scripts/netns-run).
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "sim/module/SimulatedModule.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 2;
constexpr auto kRun = std::chrono::seconds(2);
constexpr auto kDirectRun = std::chrono::milliseconds(500);
constexpr int kGetsPerClient = 3000;
constexpr int kRounds = 3;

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

// Round trips per second, and processor time per round trip over every thread and process that
// took part (the device simulator's included): the second shows what the path costs whatever
// else the machine runs.
struct Figure {
    double rate = 0;
    double cpuUs = 0;
};

double cpuUs(const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
}

double ownCpuUs() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return cpuUs(r);
}

Figure directRate(uint32_t id) {
    const uint8_t get[3] = {3, 0x40 | 43, 0x20};
    aPacket* q = aPacket_CreateWithData(kAddress, sizeof get, get);
    uint64_t n = 0;
    const double cpuBefore = ownCpuUs();
    const auto start = Clock::now();
    while (Clock::now() - start < kDirectRun) {
        aLink_PutPacket(id, q);
        aPacket* r = aLink_AwaitFirst(id, isBuildReply, nullptr, 2000);
        if (r == nullptr) break;
        aPacket_Destroy(&r);
        ++n;
    }
    aPacket_Destroy(&q);
    Figure f;
    f.rate = n / std::chrono::duration<double>(Clock::now() - start).count();
    f.cpuUs = n > 0 ? (ownCpuUs() - cpuBefore) / n : 0;
    return f;
}

// Client processes, each doing its gets; round trips per second from the first get that left to
// the last reply that came back (0 when a client failed); the client processes' time counts whole,
// their start and connection included.
Figure clientsRate(uint16_t port, int clients) {
    struct Child {
        pid_t pid;
        FILE* out;
    };
    std::vector<Child> children;
    const std::string portText = std::to_string(port);
    const std::string countText = std::to_string(kGetsPerClient);
    const double cpuBefore = ownCpuUs();
    double childrenCpu = 0;
    for (int i = 0; i < clients; ++i) {
        int fds[2];
        if (pipe(fds) != 0) return {};
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execl(SERVER_CLIENT, SERVER_CLIENT, "127.0.0.1", portText.c_str(), "gets", "43",
                  countText.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        children.push_back({pid, fdopen(fds[0], "r")});
    }
    long done = 0;
    long long first = 0;
    long long last = 0;
    bool failed = false;
    for (Child& c : children) {
        char line[128] = {};
        long count = 0;
        unsigned value = 0;
        long long elapsed = 0;
        long long started = 0;
        if (std::fgets(line, sizeof line, c.out) != nullptr &&
            std::sscanf(line, "ok %ld %u %lld %lld", &count, &value, &elapsed, &started) == 4) {
            done += count;
            first = first == 0 ? started : std::min(first, started);
            last = std::max(last, started + elapsed);
        } else {
            std::printf("  a client failed: %s", line);
            failed = true;
        }
        std::fclose(c.out);
        rusage r{};
        if (wait4(c.pid, nullptr, 0, &r) == c.pid) childrenCpu += cpuUs(r);
    }
    if (failed || last <= first) return {};
    Figure f;
    f.rate = done / ((last - first) / 1e6);
    f.cpuUs = (ownCpuUs() - cpuBefore + childrenCpu) / done;
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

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

} // namespace

int main(int argc, char** argv) {
    long trips = 0;
    if (argc == 3 && std::string(argv[1]) == "--trips") trips = std::atol(argv[2]);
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
    std::printf("load average at start: %s\n", loadAverage().c_str());
    uint16_t port = 0;
    uint32_t iface = loopback();
    uint32_t owner = aLink_CreateServer(device, &port, &iface, true);
    if (owner == 0) {
        std::printf("no server\n");
        return 1;
    }
    if (trips > 0) {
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
        aLink_Destroy(&owner);
        return 0;
    }
    for (int clients : {1, 2, 4}) {
        std::vector<double> directs, rates, ratios, directCpu, cpu;
        for (int round = 0; round < kRounds; ++round) {
            const Figure direct = directRate(device);
            const Figure shared = clientsRate(port, clients);
            directs.push_back(direct.rate);
            rates.push_back(shared.rate);
            ratios.push_back(direct.rate > 0 ? shared.rate / direct.rate : 0);
            directCpu.push_back(direct.cpuUs);
            cpu.push_back(shared.cpuUs);
        }
        const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("UEI get round trips, %d client process%s through the server: %7.0f /s, "
                    "direct link beside it %7.0f /s: %.2f of direct (rounds %.2f-%.2f); "
                    "processor time per get %.0f us, direct %.0f us\n",
                    clients, clients == 1 ? "  " : "es", median(rates), median(directs),
                    median(ratios), *low, *high, median(cpu), median(directCpu));
    }
    for (int subscribers : {1, 4})
        streaming(port, subscribers, dev);
    aLink_Destroy(&owner);
    return 0;
}
