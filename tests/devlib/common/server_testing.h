// The local packet server under test: the simulated module on loopback TCP, its device link,
// and a server sharing it; clients as client links, as bare DEALER sockets that speak the frame
// protocol byte by byte, or as other processes (server_client).
#pragma once

#include <arpa/inet.h>
#include <czmq.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aLinkPrivate.h"
#include "aServerAccessPrivate.h"
#include "aServer_ZeroMQ.h"
#include "sim/module/SimulatedModule.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator, which takes malloc's place, counts what is in use.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

extern char** environ;

namespace servertest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline constexpr uint32_t kSerial = 0x40F5849A;
inline constexpr uint8_t kAddress = 2;
inline constexpr uint8_t kModel = 5;
inline constexpr uint32_t kBuild = 1000;
inline constexpr auto kWait = std::chrono::seconds(10);
// A late reply held back until the test moves the device's clock on by this much.
inline constexpr uint32_t kHeldMs = 600000;
inline constexpr std::chrono::milliseconds kHeld{kHeldMs};

inline uint32_t loopback() {
    return htonl(INADDR_LOOPBACK);
}

inline uint32_t address(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// The user's keys of this test program live in a runtime folder of its own, which the client
// processes it starts inherit: the same user, the same keys.
class KeyFolder {
public:
    KeyFolder() {
        char pattern[] = "/tmp/vorlixane-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
        setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~KeyFolder() {
        const std::string command = "rm -rf '" + path_ + "'";
        [[maybe_unused]] const int rc = std::system(command.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};
inline KeyFolder keyFolder;

// The veth address of the private network namespace (scripts/netns-run).
inline constexpr const char* kVeth = "10.77.0.1";

struct PacketDeleter {
    void operator()(aPacket* p) const { aPacket_Destroy(&p); }
};
using PacketPtr = std::unique_ptr<aPacket, PacketDeleter>;

inline sim::Description description() {
    sim::Description d;
    d.module.serial = kSerial;
    d.module.address = kAddress;
    d.module.model = kModel;
    d.module.build = kBuild;
    d.nameCapacity = 200;
    return d;
}

inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = kWait) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

inline bool waitRunning(uint32_t id) {
    return waitUntil([id] { return aLink_GetStatus(id) == kLinkStatusRunning; });
}

// Packets in wire form.
inline Bytes wire(uint8_t address, const Bytes& data) {
    Bytes w(data.size() + 2);
    w[0] = address;
    w[1] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), w.begin() + 2);
    return w;
}
inline Bytes getOption(uint8_t option) {
    return wire(kAddress, {3, static_cast<uint8_t>(0x40 | option), 0x20});
}
inline Bytes setOption(uint8_t option, uint32_t value) {
    return wire(kAddress, {3, static_cast<uint8_t>(0x80 | option), 0x20, uint8_t(value >> 24),
                           uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)});
}
inline Bytes wireOf(const aPacket* p) {
    return wire(p->address, Bytes(p->data, p->data + p->dataSize));
}

// The packets of a byte set of `bytes` to the system entity's name (option 32): 24 bytes a
// packet, the last byte of each its sequence number with the continue flag on all but the last.
inline std::vector<Bytes> nameTransfer(const Bytes& bytes) {
    std::vector<Bytes> packets;
    size_t at = 0;
    uint8_t sequence = 0;
    do {
        const size_t chunk = std::min<size_t>(24, bytes.size() - at);
        const bool more = at + chunk < bytes.size();
        Bytes d{3, 0x80 | 32, 0x20};
        d.insert(d.end(), bytes.begin() + at, bytes.begin() + at + chunk);
        d.push_back(static_cast<uint8_t>((more ? 0x80 : 0) | (sequence++ & 0x7F)));
        packets.push_back(wire(kAddress, d));
        at += chunk;
    } while (at < bytes.size());
    return packets;
}

inline bool put(uint32_t link, const Bytes& w) {
    PacketPtr p{aPacket_CreateWithData(w[0], w[1], w.data() + 2)};
    return p && aLink_PutPacket(link, p.get()) == aErrNone;
}

inline PacketPtr awaitAny(uint32_t link, uint64_t ms = 5000) {
    return PacketPtr{aLink_AwaitPacket(link, ms)};
}

// A 32-bit UEI value reply's value.
inline uint32_t value32(const aPacket* p) {
    return uint32_t(p->data[3]) << 24 | uint32_t(p->data[4]) << 16 | uint32_t(p->data[5]) << 8 |
           p->data[6];
}

// Whether the link reaches the device: a get of the build number answered with it.
inline bool answersBuild(uint32_t link) {
    if (!put(link, getOption(43))) return false;
    PacketPtr reply = awaitAny(link);
    return reply && reply->dataSize == 7 && reply->data[1] == 43 && value32(reply.get()) == kBuild;
}

// A loopback TCP port that is taken (bound) but where nothing listens, for as long as the
// object lives.
class SilentPort {
public:
    SilentPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = loopback();
        socklen_t size = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
            throw std::runtime_error("silent port");
        port_ = ntohs(a.sin_port);
    }
    ~SilentPort() { close(fd_); }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_;
    uint16_t port_ = 0;
};

// The module's name, read back through the link (a byte get of option 32).
inline std::string readName(uint32_t link) {
    if (!put(link, getOption(32))) return "(not sent)";
    std::string name;
    while (PacketPtr r = awaitAny(link, 1000)) {
        if (r->dataSize < 4 || r->data[1] != 32) return "(wrong reply)";
        name.append(r->data + 3, r->data + r->dataSize - 1);
        if ((r->data[r->dataSize - 1] & 0x80) == 0) return name;
    }
    return "(incomplete)";
}

// Which keys a raw client proves: the user's, a pair of its own that nobody admitted (with the
// server's public key, as if it had been given it), or none at all.
enum class Keys { User, Stranger, None };

// A client that speaks the frame protocol itself: one frame per message.
class RawClient {
public:
    RawClient(uint32_t ip, uint16_t port, Keys keys = Keys::User, int receiveQueue = 1000,
              zcert_t* own = nullptr)
        : socket_(zsock_new(ZMQ_DEALER)) {
        if (socket_ == nullptr) throw std::runtime_error("zsock_new");
        zsock_set_linger(socket_, 0);
        zsock_set_rcvhwm(socket_, receiveQueue);
        if (receiveQueue < 16) zsock_set_rcvbuf(socket_, 4096);
        char text[INET_ADDRSTRLEN];
        in_addr a{};
        a.s_addr = ip;
        inet_ntop(AF_INET, &a, text, sizeof text);
        if (keys != Keys::None && !vxaccess::applyClientKeys(socket_, text))
            throw std::runtime_error("client keys");
        if (own != nullptr) {
            zcert_apply(own, socket_);
        } else if (keys == Keys::Stranger) {
            zcert_t* fresh = zcert_new();
            zcert_apply(fresh, socket_);
            zcert_destroy(&fresh);
        }
        if (zsock_connect(socket_, "tcp://%s:%u", text, port) != 0)
            throw std::runtime_error("zsock_connect");
    }
    ~RawClient() { zsock_destroy(&socket_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(const Bytes& frame) {
        zframe_t* f = zframe_new(frame.data(), frame.size());
        if (zframe_send(&f, socket_, 0) != 0) throw std::runtime_error("send");
    }
    // Sends unless the socket's queue is full.
    bool trySend(const Bytes& frame) {
        zframe_t* f = zframe_new(frame.data(), frame.size());
        if (zframe_send(&f, socket_, ZFRAME_DONTWAIT) == 0) return true;
        zframe_destroy(&f);
        return false;
    }
    // The next frame that is a reply the predicate accepts (streaming batches and other
    // frames are passed over), or none within the time.
    std::optional<Bytes> receiveReply(const std::function<bool(const Bytes&)>& accept,
                                      int ms = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  until - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return std::nullopt;
            std::optional<Bytes> f = receive(static_cast<int>(left));
            if (!f) return std::nullopt;
            if (f->size() >= 2 && (*f)[1] + 2u == f->size() && accept(*f)) return f;
        }
    }
    // The next frame, or none within the time.
    std::optional<Bytes> receive(int ms = 5000) {
        zpoller_t* poller = zpoller_new(socket_, nullptr);
        void* ready = zpoller_wait(poller, ms);
        zpoller_destroy(&poller);
        if (ready == nullptr) return std::nullopt;
        zframe_t* f = zframe_recv(socket_);
        if (f == nullptr) return std::nullopt;
        Bytes b(zframe_data(f), zframe_data(f) + zframe_size(f));
        zframe_destroy(&f);
        return b;
    }

private:
    zsock_t* socket_;
};

// Bytes the process holds on its heap (the sanitizers' count when they replace the allocator).
inline size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// Descriptors the process has open.
inline size_t openDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The most memory the process has held, in kilobytes.
inline long peakKilobytes() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_maxrss;
}

struct ServerSetup {
    bool localOnly = true;
    uint32_t interfaceAddress = 0; // 0: 127.0.0.1
    // Paired through aLink_CreateServer (model and address learnt from the device); otherwise
    // made by hand with these options and left unconfigured.
    bool paired = true;
    uint32_t options = 0;
    std::string certificates; // the folder of a server that is not local-only
};

// The simulated module, its device link over loopback TCP and a server sharing it.
class Served {
public:
    explicit Served(sim::Description d = description(), ServerSetup setup = {})
        : dev(std::move(d)) {
        tcpPort = dev.listenTcp();
        deviceId = aLink_CreateTCPIP(kSerial, loopback(), tcpPort);
        if (deviceId == 0 || !waitRunning(deviceId)) throw std::runtime_error("device link");
        iface = setup.interfaceAddress;
        if (setup.paired) {
            owner = aLink_CreateServer(deviceId, &port, &iface, setup.localOnly);
            if (owner == 0) throw std::runtime_error("aLink_CreateServer");
            server = static_cast<aServer*>(sLookupEntryByID(deviceId)->server);
        } else {
            server = aServer_Create(deviceId, iface, setup.localOnly);
            if (server == nullptr || aServer_SetOptions(server, setup.options) != aErrNone ||
                aServer_SetCertificateFolder(server, setup.certificates.c_str()) != aErrNone ||
                aServer_Start(server) != aErrNone)
                throw std::runtime_error("aServer_Start");
            aServer_GetPort(server, &port);
            aServer_GetInterface(server, &iface);
            ownServer = true;
        }
    }
    ~Served() {
        if (ownServer) aServer_Destroy(&server);
        if (owner != 0)
            aLink_Destroy(&owner); // the device link goes with its server's client
        else
            aLink_Destroy(&deviceId);
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    // A new client link to the server, running.
    uint32_t client() {
        const uint32_t id = aLink_CreateClient(iface, port, 0);
        if (id == 0 || !waitRunning(id)) throw std::runtime_error("client link");
        return id;
    }

    aServerStatistics statistics() {
        aServerStatistics s{};
        aServer_GetStatistics(server, &s);
        return s;
    }

    // Packets waiting on the device link's own queue (the server's to take).
    size_t deviceInbound() {
        aLink* link = sGetLink(deviceId);
        return link != nullptr ? aPacketFifo_GetLength(link->inbound) : 0;
    }

    // How many frames the device received that equal this one.
    size_t received(const Bytes& frame) {
        size_t n = 0;
        for (const Bytes& f : dev.received())
            n += f == frame;
        return n;
    }

    sim::SimulatedModule dev;
    uint16_t tcpPort = 0;
    uint32_t deviceId = 0;
    uint32_t owner = 0;
    uint16_t port = 0;
    uint32_t iface = 0;
    aServer* server = nullptr;
    bool ownServer = false;
};

// Another program, its standard output collected; exit status, or -1 when it did not exit by
// itself within the time.
struct ChildResult {
    int status = -1;
    std::string out;
};

inline ChildResult runChild(const std::vector<std::string>& args, int timeoutSeconds = 120) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("posix_spawn " + args[0]);
    }
    ChildResult r;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        pollfd p{out[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        char buffer[4096];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        r.out.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && std::chrono::steady_clock::now() < until)
        r.status = WEXITSTATUS(status);
    return r;
}

} // namespace servertest
