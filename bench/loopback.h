// Plain loopback TCP for the benchmarks that set a layer beside the bare socket it runs on: the
// raw ping-pong is what a hand-written client does, a blocking send and blocking receives of
// the same bytes against the same far end, with no poll before a read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace bench {

// Reads on the descriptor give up after 2 s, so that a lost reply ends a round trip.
inline void boundReads(int fd) {
    const timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

// A socket connected to 127.0.0.1:port with Nagle off and bounded reads, or -1.
inline int connectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    boundReads(fd);
    return fd;
}

// Exactly `length` bytes by blocking receives; false on time-out, error or end.
inline bool readExactly(int fd, uint8_t* buffer, size_t length) {
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::recv(fd, buffer + got, length - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// One raw round trip: the request sent whole, then exactly the reply's bytes.
inline bool pingPong(int fd, const uint8_t* request, size_t requestSize, uint8_t* reply,
                     size_t replySize) {
    return ::send(fd, request, requestSize, MSG_NOSIGNAL) == static_cast<ssize_t>(requestSize) &&
           readExactly(fd, reply, replySize);
}

} // namespace bench
