/*
 * TCP/IP module discovery: one 16-byte request to the multicast group 232.2.2.2:9888 (through
 * every IPv4 interface unless one is given), then the modules' 16-byte replies on UDP port
 * 9889, each turned into a TCPIP link specifier.
 *
 * Reply: [1] module address, [2..3] TCP port (little-endian), [4..7] serial number
 * (little-endian), [12] model code.
 *
 * Anyone on the network can send to the reply port, so a reply is taken only when it can answer
 * this sweep's request (it came after the request, from a network the request reached, in the
 * reply's shape) and the endpoint it names passes a probe: it speaks the packet protocol and is
 * the module the reply names. Probes run side by side while replies still come in, each serial
 * number is reported once, and the whole sweep, probes included, ends by one deadline.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <set>
#include <tuple>
#include <vector>

#include "aDiscovery.h"
#include "aDiscoveryPrivate.h"
#include "aLink.h"
#include "aUEI.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kGroup = "232.2.2.2";
constexpr uint16_t kRequestPort = 9888;
constexpr uint16_t kReplyPort = 9889;
constexpr size_t kRequestSize = 16;
/* Replies are awaited until none came for kQuiet, but never beyond kListen in all: anyone
 * sending to the reply port must not keep a sweep going. A probe begun by then has until
 * kListen + kProbe after the request to pass. */
constexpr milliseconds kQuiet{2000};
constexpr milliseconds kListen{2500};
constexpr milliseconds kProbeWindow{1000};
/* How long one probe may take: a module on the network answers within milliseconds. */
constexpr milliseconds kProbe{500};
/* Endpoints taken for probing in one sweep, and probed side by side: a flood of made-up replies
 * costs no more, and each waits its turn behind the replies that came before it. */
constexpr size_t kMaxCandidates = 1024;
constexpr size_t kParallelProbes = 64;
/* Receive buffer of the reply port (the system may give less). */
constexpr int kReplyRoom = 1 << 20;
/* Datagrams taken from the reply port before the probes are looked at again. */
constexpr int kDatagramsPerTurn = 64;
/* Shorter replies carry no serial number; longer ones are no module's. */
constexpr size_t kReplyMin = 8;
constexpr size_t kReplySize = 16;
constexpr size_t kModelOffset = 12;
constexpr uint32_t kLoopback = 0x0100007F; // 127.0.0.1, network byte order
/* The system entity's serial number: command 3, option 9. */
constexpr uint8_t kCmdSystem = 3, kOptionSerial = 9;

uint32_t sLittle32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

/* ---- the request ------------------------------------------------------------------------- */

/* An IPv4 network the request went out to (network byte order). */
struct Network {
    uint32_t address;
    uint32_t mask;
};

/* The reply port on the interface (0: any), address reuse on. -1 on failure. */
int sTCPIPSetupListener(uint32_t interfaceAddress) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Room for a burst of a thousand replies: a flood must not push a module's out unread.
    int room = kReplyRoom;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(kReplyPort);
    me.sin_addr.s_addr = interfaceAddress;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/* Sends the request through the interface (0: the system's choice); true when it went out. */
bool sSendRequest(int fd, uint32_t interfaceAddress) {
    in_addr ifa{};
    ifa.s_addr = interfaceAddress;
    if (interfaceAddress != 0 &&
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) != 0)
        return false;
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kRequestPort);
    ::inet_pton(AF_INET, kGroup, &group.sin_addr);
    uint8_t request[kRequestSize] = {0x01};
    return ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&group),
                    sizeof group) == static_cast<ssize_t>(sizeof request);
}

/* The request through the given interface, or through each IPv4 interface of this machine but
 * the loopback; how many went out. `reached` gets the networks it went to, and stays empty when
 * they are unknown (the interface list cannot be read). */
int sTCPIPMultiCast(uint32_t interfaceAddress, std::vector<Network>* reached) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int sent = 0;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        sent += sSendRequest(fd, interfaceAddress);
    } else {
        for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
            const uint32_t address = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
            const uint32_t mask =
                a->ifa_netmask != nullptr
                    ? reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr
                    : 0xFFFFFFFFu;
            if (interfaceAddress != 0 ? address != interfaceAddress
                                      : address == kLoopback || address == 0)
                continue;
            if (interfaceAddress == 0 && !sSendRequest(fd, address)) continue;
            reached->push_back({address, mask});
            if (interfaceAddress == 0) ++sent;
        }
        ::freeifaddrs(list);
        if (interfaceAddress != 0) sent += sSendRequest(fd, interfaceAddress);
    }
    ::close(fd);
    return sent;
}

/* Whether a datagram from this address can answer a request that reached those networks: the
 * request goes out with a time to live of one, so only a host on one of them hears it. */
bool sCanAnswer(uint32_t from, const std::vector<Network>& reached) {
    if (from == 0) return false;
    if (reached.empty()) return true;
    return std::any_of(reached.begin(), reached.end(), [from](const Network& n) {
        return (from & n.mask) == (n.address & n.mask);
    });
}

/* Whatever reached the reply port before the request went out answers no request of ours. */
void sDrain(int fd) {
    uint8_t junk[64];
    while (::recv(fd, junk, sizeof junk, MSG_DONTWAIT) >= 0) {
    }
}

void sCopyToTCPIPLinkspec(linkSpec* spec, const uint8_t* reply, size_t length, uint32_t from) {
    spec->type = TCPIP;
    spec->serial_num = sLittle32(reply + 4);
    spec->module = reply[1];
    spec->router = reply[1];
    spec->router_serial_num = spec->serial_num;
    spec->model = length > kModelOffset ? reply[kModelOffset] : 0xFF;
    spec->ip_address = from;
    spec->port = uint32_t(reply[2]) | uint32_t(reply[3]) << 8;
}

/* ---- probes ------------------------------------------------------------------------------ */

/* One endpoint being probed over a non-blocking socket. */
struct Probe {
    linkSpec spec;
    aDiscoveryProbeReader reader;
    int fd = -1;
    bool connecting = false;
    uint8_t out[aDiscoveryProbeReader::kQuestionSize] = {};
    size_t outLength = 0, outSent = 0;
    Clock::time_point deadline;
    enum class Result { Pending, Passed, Failed } result = Result::Pending;

    Probe(const linkSpec& s, Clock::time_point until)
        : spec(s), reader(s.serial_num), deadline(until) {}

    void finish(Result r) {
        if (fd >= 0) ::close(fd);
        fd = -1;
        result = r;
    }

    void flush() {
        while (outSent < outLength) {
            const ssize_t n =
                ::send(fd, out + outSent, outLength - outSent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) finish(Result::Failed);
                return;
            }
            outSent += static_cast<size_t>(n);
        }
    }

    void send(const uint8_t* data, size_t length) {
        std::memcpy(out, data, length);
        outLength = length;
        outSent = 0;
        flush();
    }

    void start() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return finish(Result::Failed);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = spec.ip_address;
        to.sin_port = htons(static_cast<uint16_t>(spec.port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return ask();
        if (errno != EINPROGRESS) return finish(Result::Failed);
        connecting = true;
    }

    void ask() {
        connecting = false;
        const uint8_t sync[2] = {aLINK_SYNC_ADDRESS, 0x00};
        send(sync, sizeof sync);
    }

    short events() const {
        if (connecting) return POLLOUT;
        return static_cast<short>(POLLIN | (outSent < outLength ? POLLOUT : 0));
    }

    void handle(short revents) {
        if (connecting) {
            if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return;
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
                return finish(Result::Failed);
            return ask();
        }
        if (revents & POLLOUT) flush();
        if (fd < 0 || (revents & (POLLIN | POLLERR | POLLHUP)) == 0) return;
        uint8_t buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n <= 0) return finish(Result::Failed);
        const auto before = reader.state();
        switch (reader.take(buffer, static_cast<size_t>(n))) {
        case aDiscoveryProbeReader::State::AwaitSerial:
            if (before == aDiscoveryProbeReader::State::AwaitAddress)
                send(reader.question(), aDiscoveryProbeReader::kQuestionSize);
            break;
        case aDiscoveryProbeReader::State::Passed:
            return finish(Result::Passed);
        case aDiscoveryProbeReader::State::Failed:
            return finish(Result::Failed);
        default:
            break;
        }
    }
};

/* Waits up to `until` for any of the probes (and the listener, when it is not -1) and moves them
 * on; a probe past its deadline fails. True when the listener is readable. */
bool sProbeTurn(std::vector<Probe>& probes, int listener, Clock::time_point until) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    if (listener >= 0) fds.push_back({listener, POLLIN, 0});
    for (size_t i = 0; i < probes.size(); ++i) {
        if (probes[i].result != Probe::Result::Pending) continue;
        until = std::min(until, probes[i].deadline);
        fds.push_back({probes[i].fd, probes[i].events(), 0});
        which.push_back(i);
    }
    const auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
    const int ready =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(left, 0, 60000)));
    const size_t first = listener >= 0 ? 1 : 0;
    if (ready > 0)
        for (size_t k = 0; k < which.size(); ++k)
            if (fds[first + k].revents != 0) probes[which[k]].handle(fds[first + k].revents);
    const auto now = Clock::now();
    for (Probe& p : probes)
        if (p.result == Probe::Result::Pending && now >= p.deadline)
            p.finish(Probe::Result::Failed);
    return ready > 0 && listener >= 0 && (fds[0].revents & POLLIN) != 0;
}

/* ---- the sweep --------------------------------------------------------------------------- */

using Endpoint = std::pair<uint32_t, uint32_t>; // address, port

uint32_t sSweep(aDiscoveryModuleFoundProc callback, void* reference, uint32_t networkInterface,
                uint32_t onlySerial) {
    const uint32_t interfaceAddress = networkInterface == kLoopback ? 0 : networkInterface;
    int fd = sTCPIPSetupListener(interfaceAddress);
    if (fd < 0) return 0;
    sDrain(fd);
    std::vector<Network> reached;
    if (sTCPIPMultiCast(interfaceAddress, &reached) == 0) {
        ::close(fd);
        return 0;
    }
    const auto start = Clock::now();
    const auto listenCap = start + kListen;
    const auto sweepEnd = listenCap + kProbeWindow;
    auto listenEnd = std::min(start + kQuiet, listenCap);

    std::deque<linkSpec> waiting;
    std::vector<Probe> probes; // those in progress, and those done until they are looked at
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> taken; // serial, address, port
    std::set<uint32_t> reported;
    std::set<Endpoint> busy, modules; // being probed; passed
    uint32_t counted = 0;
    bool goOn = true;
    while (goOn) {
        auto now = Clock::now();
        if (fd >= 0 && now >= listenEnd) {
            ::close(fd);
            fd = -1;
        }
        // An endpoint serves one host at a time, so it is probed once at a time; one that has
        // passed is that module, and no other serial number named there needs a look.
        for (auto it = waiting.begin(); it != waiting.end() && probes.size() < kParallelProbes;) {
            const Endpoint at{it->ip_address, it->port};
            if (reported.count(it->serial_num) != 0 || modules.count(at) != 0) {
                it = waiting.erase(it);
            } else if (busy.count(at) != 0) {
                ++it;
            } else {
                busy.insert(at);
                probes.emplace_back(*it, std::min(now + kProbe, sweepEnd));
                probes.back().start();
                it = waiting.erase(it);
            }
        }
        if ((fd < 0 && probes.empty() && waiting.empty()) || now >= sweepEnd) break;
        if (sProbeTurn(probes, fd, fd >= 0 ? listenEnd : sweepEnd)) {
            for (int i = 0; i < kDatagramsPerTurn; ++i) {
                uint8_t reply[64];
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                const ssize_t n = ::recvfrom(fd, reply, sizeof reply, MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (n < 0) break;
                listenEnd = std::min(Clock::now() + kQuiet, listenCap);
                linkSpec spec;
                std::memset(&spec, 0, sizeof spec);
                if (!aDiscovery_TCPIPReplyToLinkspec(reply, static_cast<size_t>(n),
                                                     from.sin_addr.s_addr, &spec) ||
                    !sCanAnswer(from.sin_addr.s_addr, reached) ||
                    (onlySerial != 0 && spec.serial_num != onlySerial) ||
                    reported.count(spec.serial_num) != 0 || taken.size() >= kMaxCandidates ||
                    !taken.insert({spec.serial_num, spec.ip_address, spec.port}).second)
                    continue;
                waiting.push_back(spec);
            }
        }
        for (Probe& p : probes) {
            if (p.result == Probe::Result::Pending) continue;
            busy.erase({p.spec.ip_address, p.spec.port});
            if (p.result != Probe::Result::Passed || !goOn) continue;
            modules.insert({p.spec.ip_address, p.spec.port});
            if (!reported.insert(p.spec.serial_num).second) continue;
            bool wasCounted = false;
            if (callback != nullptr) goOn = callback(&p.spec, &wasCounted, reference);
            if (wasCounted) ++counted;
        }
        probes.erase(
            std::remove_if(probes.begin(), probes.end(),
                           [](const Probe& p) { return p.result != Probe::Result::Pending; }),
            probes.end());
    }
    for (Probe& p : probes)
        if (p.fd >= 0) p.finish(Probe::Result::Failed);
    if (fd >= 0) ::close(fd);
    return counted;
}

} // namespace

/* ---- the probe's reading ----------------------------------------------------------------- */

aDiscoveryProbeReader::State aDiscoveryProbeReader::take(const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (state_ == State::Passed || state_ == State::Failed) break;
        if (++seen_ > kMaxBytes) {
            state_ = State::Failed;
            break;
        }
        const uint8_t b = data[i];
        pending_[pendingLength_++] = b;
        // The packet protocol's framing: an even address that is not 0, a length up to 28.
        if ((pendingLength_ == 1 && (b == 0 || (b & 1) != 0)) ||
            (pendingLength_ == 2 && b > aPACKET_MAX_DATA)) {
            state_ = State::Failed;
            break;
        }
        if (pendingLength_ >= 2 && pendingLength_ == size_t(pending_[1]) + 2) {
            pendingLength_ = 0;
            frame(pending_[0], pending_[1], pending_ + 2);
        }
    }
    return state_;
}

void aDiscoveryProbeReader::frame(uint8_t address, uint8_t length, const uint8_t* data) {
    if (state_ == State::AwaitAddress) {
        if (length != 0) return; // a heartbeat or anything else before the answer
        address_ = address;
        const uint8_t question[kQuestionSize] = {
            address, 3, kCmdSystem, ueiOPTION_GET | kOptionSerial, ueiSPECIFIER_REQUEST};
        std::memcpy(question_, question, sizeof question);
        state_ = State::AwaitSerial;
        return;
    }
    if (state_ != State::AwaitSerial || address != address_ || length < 3 ||
        data[0] != kCmdSystem || (data[1] & ueiOPTION_MASK) != kOptionSerial)
        return; // not the answer: the surplus of the sync, a heartbeat, anything else
    if (data[2] & ueiSPECIFIER_ERROR) {
        state_ = State::Passed; // a loader that does not know the question still answers
        return;
    }
    if (length != 7) {
        state_ = State::Failed;
        return;
    }
    const uint32_t serial = uint32_t(data[3]) << 24 | uint32_t(data[4]) << 16 |
                            uint32_t(data[5]) << 8 | uint32_t(data[6]);
    state_ = serial_ == 0 || serial == serial_ ? State::Passed : State::Failed;
}

/* ---- entry points ------------------------------------------------------------------------ */

bool aDiscovery_ProbeTCPIP(uint32_t ipAddress, uint16_t port, uint32_t serialNumber,
                           Clock::time_point deadline) {
    linkSpec spec;
    std::memset(&spec, 0, sizeof spec);
    spec.ip_address = ipAddress;
    spec.port = port;
    spec.serial_num = serialNumber;
    std::vector<Probe> probes;
    probes.emplace_back(spec, deadline);
    probes.back().start();
    while (probes.back().result == Probe::Result::Pending)
        sProbeTurn(probes, -1, deadline);
    return probes.back().result == Probe::Result::Passed;
}

uint32_t aDiscovery_SweepTCPIP(aDiscoveryModuleFoundProc callback, void* reference,
                               uint32_t networkInterface, uint32_t onlySerial) {
    return sSweep(callback, reference, networkInterface, onlySerial);
}

extern "C" bool aDiscovery_TCPIPReplyToLinkspec(const uint8_t* reply, size_t length,
                                                uint32_t sourceAddress, linkSpec* spec) {
    if (reply == nullptr || spec == nullptr || length < kReplyMin || length > kReplySize)
        return false;
    // No module has serial number 0, and port 0 cannot be reached.
    if (sLittle32(reply + 4) == 0 || (reply[2] == 0 && reply[3] == 0)) return false;
    sCopyToTCPIPLinkspec(spec, reply, length, sourceAddress);
    return true;
}

extern "C" uint32_t aDiscovery_Enumerate_TCPIPModules(aDiscoveryModuleFoundProc callback,
                                                      void* reference, uint32_t networkInterface) {
    return sSweep(callback, reference, networkInterface, 0);
}
