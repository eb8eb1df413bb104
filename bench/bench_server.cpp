// The cost of sharing a device through the local packet server: UEI get round trips per second
// on the device's own link, then from 1, 2 and 4 client processes through a server sharing that
// same link, as a ratio to the direct figure; then streaming samples per second fanned out to 1
// and 4 subscribers, beside what the device streamed.
//
// The server answers loopback multicast discovery, so the benchmark runs itself inside a private
// network namespace (scripts/netns-run).
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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
constexpr int kGetsPerClient = 3000;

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

double directRate(uint32_t id) {
    const uint8_t get[3] = {3, 0x40 | 43, 0x20};
    aPacket* q = aPacket_CreateWithData(kAddress, sizeof get, get);
    uint64_t n = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < kRun) {
        aLink_PutPacket(id, q);
        aPacket* r = aLink_AwaitFirst(id, isBuildReply, nullptr, 2000);
        if (r == nullptr) break;
        aPacket_Destroy(&r);
        ++n;
    }
    aPacket_Destroy(&q);
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// Client processes, each doing its gets; total round trips per second of wall time.
double clientsRate(uint16_t port, int clients) {
    struct Child {
        pid_t pid;
        FILE* out;
    };
    std::vector<Child> children;
    const std::string portText = std::to_string(port);
    const std::string countText = std::to_string(kGetsPerClient);
    const auto start = Clock::now();
    for (int i = 0; i < clients; ++i) {
        int fds[2];
        if (pipe(fds) != 0) return 0;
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
    for (Child& c : children) {
        char line[128] = {};
        long count = 0;
        if (std::fgets(line, sizeof line, c.out) != nullptr &&
            std::sscanf(line, "ok %ld", &count) == 1)
            done += count;
        else
            std::printf("  a client failed: %s", line);
        std::fclose(c.out);
        waitpid(c.pid, nullptr, 0);
    }
    return done / std::chrono::duration<double>(Clock::now() - start).count();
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
    (void)argc;
    if (!inPrivateNamespace()) {
        execl(NETNS_RUN, NETNS_RUN, argv[0], static_cast<char*>(nullptr));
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
    const double direct = directRate(device);
    std::printf("UEI get round trips, direct link (in process): %8.0f /s\n", direct);

    uint16_t port = 0;
    uint32_t iface = loopback();
    uint32_t owner = aLink_CreateServer(device, &port, &iface, true);
    if (owner == 0) {
        std::printf("no server\n");
        return 1;
    }
    for (int clients : {1, 2, 4}) {
        const double rate = clientsRate(port, clients);
        std::printf("UEI get round trips through the server, %d client process%s: %8.0f /s "
                    "(%.2f of direct)\n",
                    clients, clients == 1 ? "  " : "es", rate, rate / direct);
    }
    for (int subscribers : {1, 4})
        streaming(port, subscribers, dev);
    aLink_Destroy(&owner);
    return 0;
}
