/*
 * UDP multicast endpoints over BSD sockets.
 */
#include "aMulticastPrivate.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "aDebugPrivate.h"

// group is both the destination of sends and the group joined; bindAddress is where a receiver
// binds; interfaceAddress picks the interface used for joining and sending; fd stays -1 until a
// socket exists; mode decides whether Send or Receive is allowed.
struct aMulticast {
    sockaddr_in group;
    sockaddr_in bindAddress;
    in_addr interfaceAddress;
    int fd;
    int mode;
};

namespace {

constexpr uint32_t kDebugMulticast = aDEBUG_MULTICAST;
constexpr uint32_t kLoopback = 0x0100007F; // 127.0.0.1, network byte order

/* An IPv4 address (and port) from text, for UDP. */
bool sResolve(const char* host, const char* service, sockaddr_in* out, int* error) {
    // AI_NUMERICHOST admits only dotted numeric text, so no name lookup takes place; with a null
    // service only the address is parsed and the port comes out 0.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICHOST | (service != nullptr ? AI_NUMERICSERV : 0);
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo(host, service, &hints, &result);
    if (rc != 0 || result == nullptr) {
        LINK_DEBUG(kDebugMulticast, "Invalid address %s, getaddrinfo failed: %d\n",
                   host != nullptr ? host : "(null)", rc);
        *error = rc != 0 ? rc : EAI_NONAME;
        return false;
    }
    // With AF_INET the first result's address is a sockaddr_in, so exactly that many bytes are
    // copied.
    std::memcpy(out, result->ai_addr, sizeof *out);
    ::freeaddrinfo(result);
    return true;
}

// This also releases a half-built endpoint, because fd is -1 until socket() succeeds.
void sCleanup(aMulticast* m) {
    LINK_DEBUG(kDebugMulticast, "in cleanup function");
    if (m->fd >= 0) ::close(m->fd);
    delete m;
}

/* Runs one socket option; reports it under its name and keeps errno on failure. */
bool sOption(int fd, int level, int name, const void* value, socklen_t size, const char* label,
             int* error) {
    const int rc = ::setsockopt(fd, level, name, value, size);
    if (rc == 0) return true;
    *error = errno;
    LINK_DEBUG(kDebugMulticast, "%s %d - %d\n", label, rc, *error);
    return false;
}

} // namespace

extern "C" {

// Setup runs in a fixed order: resolve the group, the bind address and the interface, open the
// socket, turn address reuse off, bind a receiver, then set the options; any failure frees the
// endpoint and returns null with *error set.
aMulticast* aMulticast_CreateEx(uint32_t interfaceAddress, const char* groupAddress, uint16_t port,
                                int mode, int* errorOut) {
    int scratch = 0;
    // scratch lets every path write *error even when the caller passed no errorOut.
    int* error = errorOut != nullptr ? errorOut : &scratch;
    *error = 0;
    if (groupAddress == nullptr || (mode != aMULTICAST_RECEIVER && mode != aMULTICAST_SENDER)) {
        *error = EINVAL;
        return nullptr;
    }
    if (interfaceAddress == 0) interfaceAddress = kLoopback;

    auto* m = new (std::nothrow) aMulticast{};
    if (m == nullptr) {
        *error = ENOMEM;
        return nullptr;
    }
    m->fd = -1;
    m->mode = mode;

    // Eight bytes hold the longest port text, "65535", plus its terminator.
    char portText[8];
    std::snprintf(portText, sizeof portText, "%u", port);
    // The network-order interface address is turned back into text so that sResolve can check it
    // the same way as the other addresses.
    char interfaceText[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &interfaceAddress, interfaceText, sizeof interfaceText);
    int rc = 0;
    if (!sResolve(groupAddress, portText, &m->group, &rc)) {
        LINK_DEBUG(kDebugMulticast,
                   "Unable to convert multicast address '%s - port: %s': Error %d\n", groupAddress,
                   portText, rc);
        *error = EINVAL;
        sCleanup(m);
        return nullptr;
    }
    // A receiver takes the group's port on any address; a sender any port on the interface.
    const char* bindText = mode == aMULTICAST_RECEIVER ? "0.0.0.0" : interfaceText;
    if (!sResolve(bindText, mode == aMULTICAST_RECEIVER ? portText : "0", &m->bindAddress, &rc)) {
        LINK_DEBUG(kDebugMulticast, "Unable to convert bind address '%s': Error %d\n", bindText,
                   rc);
        *error = EINVAL;
        sCleanup(m);
        return nullptr;
    }
    sockaddr_in resolvedInterface{};
    if (!sResolve(interfaceText, nullptr, &resolvedInterface, &rc)) {
        LINK_DEBUG(kDebugMulticast, "Unable to convert interface address '%s': Error %d\n",
                   interfaceText, rc);
        *error = EINVAL;
        sCleanup(m);
        return nullptr;
    }
    m->interfaceAddress = resolvedInterface.sin_addr;

    m->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (m->fd < 0) {
        *error = errno;
        LINK_DEBUG(kDebugMulticast, "socket() failed with with error code %d\n", *error);
        sCleanup(m);
        return nullptr;
    }
    // With reuse off, a second receiver binding the same port fails with EADDRINUSE, which is how
    // a held discovery slot is detected.
    const int off = 0;
    if (::setsockopt(m->fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) {
        *error = errno;
        LINK_DEBUG(kDebugMulticast, "Failed to _setReuse rc: %d - %d\n", -1, *error);
        sCleanup(m);
        return nullptr;
    }
    if (mode == aMULTICAST_RECEIVER &&
        ::bind(m->fd, reinterpret_cast<const sockaddr*>(&m->bindAddress), sizeof m->bindAddress) !=
            0) {
        *error = errno;
        LINK_DEBUG(kDebugMulticast, "bind() failed with error code %d \n", *error);
        sCleanup(m);
        return nullptr;
    }
    ip_mreq membership{};
    membership.imr_multiaddr = m->group.sin_addr;
    membership.imr_interface = m->interfaceAddress;
    // A TTL of 1 keeps datagrams on the local network, and loop-back delivers them to receivers on
    // this same host.
    const unsigned char ttl = 1;
    const unsigned char loop = 1;
    // With 1000 ms the time-out is 1 s and 0 µs.
    const timeval timeout{aMULTICAST_RECEIVE_TIMEOUT_MS / 1000,
                          (aMULTICAST_RECEIVE_TIMEOUT_MS % 1000) * 1000};
    // The || chain stops at the first failing option, whose errno sOption has already stored in
    // *error.
    if (!sOption(m->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership,
                 "_joinMulticastGroup", error) ||
        !sOption(m->fd, IPPROTO_IP, IP_MULTICAST_IF, &m->interfaceAddress,
                 sizeof m->interfaceAddress, "_setSendInterface", error) ||
        !sOption(m->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl, "_setMulticastTtl",
                 error) ||
        !sOption(m->fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout, "_setReceiveTimeout",
                 error) ||
        !sOption(m->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop, "_setMulticastLoopBack",
                 error)) {
        sCleanup(m);
        return nullptr;
    }
    return m;
}

aMulticast* aMulticast_Create(uint32_t interfaceAddress, const char* groupAddress, uint16_t port,
                              int mode) {
    return aMulticast_CreateEx(interfaceAddress, groupAddress, port, mode, nullptr);
}

int aMulticast_Send(aMulticast* endpoint, const void* data, size_t length) {
    if (endpoint == nullptr) return -2;
    if (endpoint->mode != aMULTICAST_SENDER) return -3;
    // Each send goes to the group address and port resolved at creation.
    const ssize_t n =
        ::sendto(endpoint->fd, data, length, 0, reinterpret_cast<const sockaddr*>(&endpoint->group),
                 sizeof endpoint->group);
    if (n < 0) {
        LINK_DEBUG(kDebugMulticast, "sendto() failed with error code %d\n", errno);
        return -1;
    }
    return static_cast<int>(n);
}

int aMulticast_Receive(aMulticast* endpoint, void* buffer, size_t size) {
    if (endpoint == nullptr) return -2;
    if (endpoint->mode != aMULTICAST_RECEIVER) return -3;
    // MSG_TRUNC: the datagram's real length, so that a longer one is never taken for a shorter.
    ssize_t n;
    // A call interrupted by a signal is retried, whereas a time-out still returns -1.
    do {
        n = ::recvfrom(endpoint->fd, buffer, size, MSG_WAITALL | MSG_TRUNC, nullptr, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        LINK_DEBUG(kDebugMulticast, "recvfrom() failed with error code %d\n", errno);
        return -1;
    }
    // When a 200-byte datagram arrives into a 128-byte buffer, 200 is returned and only 128 bytes
    // are stored.
    return static_cast<int>(n);
}

int aMulticast_GetSocket(const aMulticast* endpoint) {
    return endpoint != nullptr ? endpoint->fd : -1;
}

int aMulticast_Destroy(aMulticast** endpointAddress) {
    if (endpointAddress == nullptr || *endpointAddress == nullptr) return -2;
    // The handle is cleared after freeing, so a second Destroy on it returns -2.
    sCleanup(*endpointAddress);
    *endpointAddress = nullptr;
    return 0;
}

} // extern "C"
