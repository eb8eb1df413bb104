// The device library's object layer, in C++: connect a module on the network, read its serial
// number, and subscribe to a stream of one of its values (the uptime its system entity keeps).
//
//     module_object IP-ADDRESS PORT [SAMPLES]
//
// Build it with pkg-config:
//     c++ -std=c++17 -o module_object module_object.cpp $(pkg-config --cflags --libs vorlixane)
#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <vorlixane/Module.h>
#include <vorlixane/SystemClass.h>
#include <vorlixane/aError.h>

using namespace Quenlo::Vorlixane;

namespace {

constexpr uint8_t kUptimeOption = 22;

// What the stream callback, on the link's callback thread, hands to main.
struct Samples {
    std::mutex lock;
    std::condition_variable arrived;
    unsigned count = 0;
};

uint8_t onUptime(const aPacket* sample, void* reference) {
    auto* samples = static_cast<Samples*>(reference);
    uint64_t timestamp = 0;
    uint32_t uptime = 0;
    if (Link::getStreamSample(sample, &timestamp, &uptime, nullptr) != aErrNone) return 0;
    std::lock_guard<std::mutex> hold(samples->lock);
    std::printf("uptime %u (at %llu)\n", uptime, static_cast<unsigned long long>(timestamp));
    ++samples->count;
    samples->arrived.notify_all();
    return 0;
}

int fail(const char* what, aErr err) {
    std::fprintf(stderr, "module_object: %s: %s\n", what, aError_GetErrorDescription(err));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    in_addr ip{};
    if (argc < 3 || argc > 4 || inet_pton(AF_INET, argv[1], &ip) != 1) {
        std::fprintf(stderr, "usage: module_object IP-ADDRESS PORT [SAMPLES]\n");
        return 2;
    }
    const unsigned wanted = argc == 4 ? unsigned(std::strtoul(argv[3], nullptr, 0)) : 3;

    // How to reach it. Any serial number (0); the module's address is asked for on connecting.
    linkSpec spec{};
    spec.type = TCPIP;
    spec.ip_address = ip.s_addr;
    spec.port = uint32_t(std::strtoul(argv[2], nullptr, 0));

    Module module(2);
    LanwireConfig config;
    module.getConfig(&config);
    config.enabled = false; // a direct link, not shared with other programs through a server
    module.setConfig(config);
    aErr err = module.connectFromSpec(spec);
    if (err != aErrNone) return fail("connect", err);

    SystemClass system(&module);
    uint32_t serial = 0;
    err = system.getSerialNumber(&serial);
    if (err != aErrNone) return fail("serial number", err);
    std::printf("module %u: serial number %08X\n", unsigned(module.getModuleAddress()),
                unsigned(serial));

    Samples samples;
    err = system.registerOptionCallback(kUptimeOption, true, onUptime, &samples);
    if (err != aErrNone) return fail("subscribe", err);
    bool enough = false;
    {
        std::unique_lock<std::mutex> hold(samples.lock);
        enough = samples.arrived.wait_for(hold, std::chrono::seconds(10),
                                          [&] { return samples.count >= wanted; });
    }
    // Once this returns, the callback runs no more: `samples` may go.
    system.registerOptionCallback(kUptimeOption, false, nullptr, nullptr);
    module.disconnect();
    if (!enough) return fail("stream", aErrTimeout);
    return 0;
}
