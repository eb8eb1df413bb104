/*
 * TCP/IP module discovery: one 16-byte request to the multicast group 232.2.2.2:9888 (through
 * every IPv4 interface unless one is given), then the modules' 16-byte replies on UDP port
 * 9889, each turned into a TCPIP link specifier.
 *
 * Reply: [1] module address, [2..3] TCP port (little-endian), [4..7] serial number
 * (little-endian), [12] model code.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "aDiscovery.h"

namespace {

constexpr const char* kGroup = "232.2.2.2";
constexpr uint16_t kRequestPort = 9888;
constexpr uint16_t kReplyPort = 9889;
constexpr size_t kRequestSize = 16;
/* Replies are awaited until none came for kQuietMs, but never beyond kSweepMs in all: anyone
 * sending to the reply port must not keep a sweep going. */
constexpr int kQuietMs = 2000;
constexpr auto kSweepMs = std::chrono::milliseconds(2500);
/* Shorter replies carry no serial number: they are not module replies. */
constexpr size_t kReplyMin = 8;
constexpr size_t kModelOffset = 12;
constexpr uint32_t kLoopback = 0x0100007F; // 127.0.0.1, network byte order

uint32_t sLittle32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

/* The reply port on the interface (0: any), address reuse on. -1 on failure. */
int sTCPIPSetupListener(uint32_t interfaceAddress) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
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
 * the loopback; how many went out. */
int sTCPIPMultiCast(uint32_t interfaceAddress) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int sent = 0;
    ifaddrs* list = nullptr;
    if (interfaceAddress != 0) {
        sent += sSendRequest(fd, interfaceAddress);
    } else if (::getifaddrs(&list) != 0) {
        sent += sSendRequest(fd, 0);
    } else {
        for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
            const uint32_t address = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
            if (address == kLoopback || address == 0) continue;
            sent += sSendRequest(fd, address);
        }
        ::freeifaddrs(list);
    }
    ::close(fd);
    return sent;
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

} // namespace

extern "C" bool aDiscovery_TCPIPReplyToLinkspec(const uint8_t* reply, size_t length,
                                                uint32_t sourceAddress, linkSpec* spec) {
    if (reply == nullptr || spec == nullptr || length < kReplyMin) return false;
    sCopyToTCPIPLinkspec(spec, reply, length, sourceAddress);
    return true;
}

extern "C" uint32_t aDiscovery_Enumerate_TCPIPModules(aDiscoveryModuleFoundProc callback,
                                                      void* reference, uint32_t networkInterface) {
    const uint32_t interfaceAddress = networkInterface == kLoopback ? 0 : networkInterface;
    const int fd = sTCPIPSetupListener(interfaceAddress);
    if (fd < 0) return 0;
    uint32_t counted = 0;
    if (sTCPIPMultiCast(interfaceAddress) > 0) {
        using Clock = std::chrono::steady_clock;
        const auto end = Clock::now() + kSweepMs;
        bool goOn = true;
        while (goOn) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left < kQuietMs ? left : kQuietMs));
            if (ready == 0) break; // quiet: everyone has answered
            if (ready < 0) {
                if (errno == EINTR) continue;
                break;
            }
            uint8_t reply[64];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(fd, reply, sizeof reply, 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                break;
            }
            linkSpec* spec = aLinkSpec_Create(TCPIP);
            if (spec == nullptr) break;
            if (!aDiscovery_TCPIPReplyToLinkspec(reply, static_cast<size_t>(n),
                                                 from.sin_addr.s_addr, spec)) {
                aLinkSpec_Destroy(&spec);
                continue;
            }
            bool wasCounted = false;
            if (callback != nullptr) goOn = callback(spec, &wasCounted, reference);
            if (wasCounted) ++counted;
            aLinkSpec_Destroy(&spec);
        }
    }
    ::close(fd);
    return counted;
}
