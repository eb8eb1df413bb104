// The serial download protocol over the boot ROM's UART: the same packets without report ids.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "aStream.h"
#include "app/Log.h"
#include "recovery/SDPLoader.h"

namespace {

using Clock = std::chrono::steady_clock;

uint32_t littleEndian(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

bool tryAgain(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

struct Serial_SDPLoader::PrivateSerial_SDPLoader {
    int fd = -1;
    std::string path; // a copy: the caller's text may not outlive the transport
    termios settings{};
    // When what was written will have crossed the line: a write returns once the bytes are
    // queued, and a reply cannot come before the boot ROM has them all.
    Clock::time_point lineFree{};
};

namespace {

constexpr int kBitsPerSecond = 115200;

std::chrono::microseconds lineTime(size_t bytes) {
    return std::chrono::microseconds(static_cast<int64_t>(bytes) * 10 * 1000000 / kBitsPerSecond);
}

} // namespace

Serial_SDPLoader::Serial_SDPLoader(std::string path)
    : d(std::make_unique<PrivateSerial_SDPLoader>()) {
    d->path = std::move(path);
}

Serial_SDPLoader::~Serial_SDPLoader() {
    if (d->fd >= 0) {
        ::tcflush(d->fd, TCIOFLUSH);
        aStream_SerialRelease(d->fd);
        ::close(d->fd);
        d->fd = -1;
    }
}

bool Serial_SDPLoader::init() {
    if (d->fd >= 0) return true;
    const int fd = ::open(d->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Log::log(DEBUG_iMXSerial, "Cannot open %s\n", d->path.c_str());
        return false;
    }
    if (!::isatty(fd)) {
        ::close(fd);
        return false;
    }
    if (aStream_SerialClaim(fd) != aErrNone) {
        Log::log(DEBUG_iMXSerial, "%s is in use by another program\n", d->path.c_str());
        ::close(fd);
        return false;
    }
    termios t{};
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    if (::tcsetattr(fd, TCSAFLUSH, &t) != 0) {
        aStream_SerialRelease(fd);
        ::close(fd);
        return false;
    }
    d->settings = t;
    d->fd = fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_MS));
    ::tcflush(fd, TCIOFLUSH);
    return true;
}

int64_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& bytes) {
    if (d->fd < 0 || bytes.empty()) return -1;
    const uint8_t* data = bytes.data() + 1; // no report id on a UART
    const size_t length = bytes.size() - 1;
    size_t sent = 0;
    auto lastProgress = Clock::now();
    while (sent < length) {
        const ssize_t n = ::write(d->fd, data + sent, length - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            lastProgress = Clock::now();
            continue;
        }
        // Only a full output queue is worth waiting for; an adapter that is gone is not.
        if (n < 0 && !tryAgain(errno)) {
            Log::log(DEBUG_iMXSerial, "Write error on %s\n", d->path.c_str());
            return -1;
        }
        if (Clock::now() - lastProgress > std::chrono::milliseconds(WRITE_STALL_MS)) {
            Log::log(DEBUG_iMXSerial, "Write stalled on %s\n", d->path.c_str());
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    d->lineFree = std::max(d->lineFree, Clock::now()) + lineTime(sent);
    return static_cast<int64_t>(sent);
}

int64_t Serial_SDPLoader::readData(std::vector<uint8_t>& bytes, int timeoutMs) {
    if (d->fd < 0) return -1;
    // The reply may begin once what was written has crossed the line, and within the time-out
    // after that; then it runs on until the line has been quiet for a moment.
    auto deadline = Clock::now();
    if (timeoutMs > 0)
        deadline = std::max(d->lineFree, deadline) + std::chrono::milliseconds(timeoutMs);
    int64_t total = 0;
    uint8_t buffer[256];
    while (static_cast<size_t>(total) < READ_LIMIT) {
        const auto now = Clock::now();
        const auto wait = total > 0 ? std::chrono::milliseconds(QUIET_MS)
                                    : std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::max(deadline - now, Clock::duration::zero()));
        pollfd p{d->fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const size_t room = std::min(sizeof buffer, READ_LIMIT - static_cast<size_t>(total));
        const ssize_t n = ::read(d->fd, buffer, room);
        if (n > 0) {
            bytes.insert(bytes.end(), buffer, buffer + n);
            total += n;
            continue;
        }
        if (n < 0 && (errno == EINTR || tryAgain(errno))) continue;
        if (total == 0) return -1; // hung up or failed
        break;
    }
    return total;
}

bool Serial_SDPLoader::getHabMode(const std::vector<uint8_t>& bytes, uint32_t& mode) {
    if (bytes.size() < 4) return false;
    mode = littleEndian(bytes.data());
    return true;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset,
                                         uint32_t& value) {
    if (offset > 15 || bytes.size() < 4 * (offset + 2)) return false;
    value |= littleEndian(&bytes[4 + offset]);
    return true;
}
