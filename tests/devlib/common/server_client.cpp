// A client process of a local packet server, for tests and the benchmark: it connects a client
// link to the server and runs one job, printing what it saw on standard output.
//
//   server_client ADDRESS PORT gets OPTION COUNT
//       COUNT UEI gets of the system entity's OPTION, one at a time; each reply must be the one
//       asked for (right module, command and option). Prints "ok COUNT VALUE ELAPSED_US
//       START_US P50_US P99_US" (START_US: when the first get left, on the machine's monotonic
//       clock, so that a benchmark can line up the gets of several processes; P50 and P99: of
//       one get) or "wrong ..." / "none ..." and exits 1.
//   server_client ADDRESS PORT echo COUNT
//       COUNT frames of 5 bytes to a bare echo server, one at a time, on a DEALER with the
//       user's keys and no link: what ZeroMQ between two processes costs alone. Prints as gets.
//   server_client ADDRESS PORT abandon
//       Sends one request and exits at once, without waiting for anything.
//   server_client ADDRESS PORT big SIZE
//       Sends one frame of SIZE bytes to the server with the user's keys, as a hostile client
//       would, and exits once it has gone out.
// Every job ends with a line "rss KB": the most memory the process held.
//   server_client discover
//       Packet-server discovery on this machine; prints "found COUNT in MS ms".
#include <arpa/inet.h>
#include <czmq.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "aDiscovery.h"
#include "aLink.h"
#include "aServerAccessPrivate.h"

namespace {

constexpr uint8_t kAddress = 2;

bool waitRunning(uint32_t id) {
    for (int i = 0; i < 1000; ++i) {
        if (aLink_GetStatus(id) == kLinkStatusRunning) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool sendGet(uint32_t link, uint8_t option) {
    const uint8_t get[3] = {3, static_cast<uint8_t>(0x40 | option), 0x20};
    aPacket* p = aPacket_CreateWithData(kAddress, sizeof get, get);
    const bool ok = p != nullptr && aLink_PutPacket(link, p) == aErrNone;
    aPacket_Destroy(&p);
    return ok;
}

using Clock = std::chrono::steady_clock;

// The "ok" line of a run of round trips.
void printRun(long count, uint32_t value, Clock::time_point start, std::vector<double>& micros) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    const auto started =
        std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count();
    auto percentile = [&micros](double p) {
        if (micros.empty()) return 0.0;
        const size_t at = std::min(micros.size() - 1, static_cast<size_t>(p * micros.size()));
        std::nth_element(micros.begin(), micros.begin() + at, micros.end());
        return micros[at];
    };
    const double p50 = percentile(0.5);
    const double p99 = percentile(0.99);
    std::printf("ok %ld %u %lld %lld %.1f %.1f\n", count, value, static_cast<long long>(us),
                static_cast<long long>(started), p50, p99);
}

int gets(uint32_t link, uint8_t option, long count) {
    uint32_t value = 0;
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(count));
    const auto start = Clock::now();
    for (long i = 0; i < count; ++i) {
        const auto before = Clock::now();
        if (!sendGet(link, option)) {
            std::printf("none put %ld\n", i);
            return 1;
        }
        // Whatever arrives first must be this request's reply.
        aPacket* reply = aLink_AwaitPacket(link, 5000);
        if (reply == nullptr) {
            std::printf("none %ld\n", i);
            return 1;
        }
        const bool right = reply->address == kAddress && reply->dataSize >= 4 &&
                           reply->data[0] == 3 && (reply->data[1] & 0x3F) == option;
        if (!right) {
            std::printf("wrong %ld address %d size %d option %d\n", i, reply->address,
                        reply->dataSize, reply->dataSize > 1 ? reply->data[1] : -1);
            aPacket_Destroy(&reply);
            return 1;
        }
        value = 0;
        for (int b = 3; b < reply->dataSize; ++b)
            value = value << 8 | reply->data[b];
        aPacket_Destroy(&reply);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    printRun(count, value, start, micros);
    return 0;
}

int echo(const char* address, uint16_t port, long count) {
    zsock_t* socket = zsock_new(ZMQ_DEALER);
    if (socket == nullptr || !vxaccess::applyClientKeys(socket, address)) return 1;
    zsock_set_linger(socket, 0);
    zsock_set_rcvtimeo(socket, 5000);
    if (zsock_connect(socket, "tcp://%s:%u", address, static_cast<unsigned>(port)) != 0) return 1;
    const uint8_t frame[5] = {2, 3, 3, 0x6B, 0x20};
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(count));
    const auto start = Clock::now();
    for (long i = 0; i < count; ++i) {
        const auto before = Clock::now();
        zframe_t* out = zframe_new(frame, sizeof frame);
        zframe_t* in = zframe_send(&out, socket, 0) == 0 ? zframe_recv(socket) : nullptr;
        if (in == nullptr) {
            std::printf("none %ld\n", i);
            zsock_destroy(&socket);
            return 1;
        }
        zframe_destroy(&in);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    printRun(count, 0, start, micros);
    zsock_destroy(&socket);
    return 0;
}

} // namespace

int discover() {
    const auto start = std::chrono::steady_clock::now();
    const uint32_t found =
        aDiscovery_EnumerateModules(LANWIRE, nullptr, nullptr, htonl(INADDR_LOOPBACK));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    std::printf("found %u in %lld ms\n", found, static_cast<long long>(ms));
    return 0;
}

int big(const char* address, uint16_t port, size_t size) {
    zsock_t* socket = zsock_new(ZMQ_DEALER);
    if (socket == nullptr || !vxaccess::applyClientKeys(socket, address)) return 1;
    zsock_set_linger(socket, 5000);
    if (zsock_connect(socket, "tcp://%s:%u", address, static_cast<unsigned>(port)) != 0) return 1;
    zframe_t* frame = zframe_new(nullptr, size);
    std::memset(zframe_data(frame), 2, size);
    const int rc = zframe_send(&frame, socket, 0);
    zsock_destroy(&socket); // lingers until the frame has gone, or the server has hung up
    std::printf("sent %d\n", rc);
    return rc == 0 ? 0 : 1;
}

void printRss() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    std::printf("rss %ld\n", r.ru_maxrss);
}

int run(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "discover") == 0) return discover();
    if (argc < 4) {
        std::fprintf(
            stderr,
            "usage: server_client ADDRESS PORT gets OPTION COUNT | abandon | big SIZE | echo "
            "COUNT\n");
        return 2;
    }
    in_addr address{};
    if (inet_pton(AF_INET, argv[1], &address) != 1) return 2;
    const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    if (std::strcmp(argv[3], "big") == 0 && argc == 5)
        return big(argv[1], port, static_cast<size_t>(std::atol(argv[4])));
    if (std::strcmp(argv[3], "echo") == 0 && argc == 5)
        return echo(argv[1], port, std::atol(argv[4]));
    uint32_t link = aLink_CreateClient(address.s_addr, port, 0);
    if (link == 0 || !waitRunning(link)) {
        std::printf("no link\n");
        return 1;
    }
    int status = 2;
    if (std::strcmp(argv[3], "gets") == 0 && argc == 6) {
        status = gets(link, static_cast<uint8_t>(std::atoi(argv[4])), std::atol(argv[5]));
    } else if (std::strcmp(argv[3], "abandon") == 0) {
        status = sendGet(link, 9) ? 0 : 1;
        std::printf("sent\n");
    }
    aLink_Destroy(&link);
    return status;
}

int main(int argc, char** argv) {
    const int status = run(argc, argv);
    printRss();
    std::fflush(stdout);
    return status;
}
