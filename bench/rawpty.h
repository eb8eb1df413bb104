// A hand-written client of a COBS serial line on a pseudo-terminal, for the benchmarks that set a
// layer beside the bare line: one write of a frame, then blocking reads up to the reply's
// delimiter, each bounded by the terminal's own timer rather than a poll before it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "aStream.h"

namespace bench {

// The terminal opened raw, each read returning once anything has arrived or after 2 s with
// nothing; -1 if it cannot be opened.
inline int openRawPty(const char* path) {
    const int fd = ::open(path, O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 20; // tenths of a second
    ::tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// The COBS frame of a packet's bytes (address, length, data): body and CRC-8 encoded, then 0x00.
inline std::vector<uint8_t> cobsFrame(const uint8_t* packet, size_t length) {
    std::vector<uint8_t> body(packet, packet + length);
    body.push_back(crc8_create(packet, length));
    std::vector<uint8_t> frame(COBS_ENCODED_MAX(body.size()) + 1);
    frame.resize(cobs_encode(body.data(), body.size(), frame.data()));
    frame.push_back(0);
    return frame;
}

// One raw round trip: the frame written whole, then reads up to the reply frame's delimiter.
// asTheStream: with the system calls the library's serial stream makes, a drain after the
// write and a poll before each read, to tell what they cost from what the layers above cost.
inline bool ptyPingPong(int fd, const std::vector<uint8_t>& frame, bool asTheStream = false) {
    if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return false;
    if (asTheStream && ::tcdrain(fd) != 0) return false;
    uint8_t in[64];
    for (;;) {
        if (asTheStream) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1) return false;
        }
        const ssize_t n = ::read(fd, in, sizeof in);
        if (n <= 0) return false;
        if (std::memchr(in, 0, static_cast<size_t>(n)) != nullptr) return true;
    }
}

} // namespace bench
