/*
 * Serial port streams over POSIX terminals: raw, and COBS-framed for packet links.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "aStream.h"

namespace {

// Marks a live SerialState: sSerialState refuses any reference whose check differs, and
// sSerialDelete clears it with the rest of the state before freeing.
constexpr uint16_t kSerialCheck = 0xBEEF;
// sSerialCreateState refuses a path whose length is this or more, so the copy always has room for
// its terminator.
constexpr size_t kSerialPathSize = 4096;

// Made with fd -1 by sSerialCreateState; sStreamOpenSerial fills fd, found and applied only when
// the whole open succeeds.
struct SerialState {
    uint32_t rateIndex;
    char path[kSerialPathSize];
    int fd;
    struct termios found; // restored at close
    struct termios applied;
    uint16_t check;
};

// Indexed by rateIndex, in the same order as the table in aStream_SerialRate; static_asserts there
// keep both tables at aSTREAM_SERIAL_RATE_COUNT entries.
constexpr speed_t kRates[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};

// No range check happens earlier, so an index of 8 or more reaches here and gives B0.
speed_t sSerialSpeed(uint32_t rateIndex) {
    return rateIndex < sizeof kRates / sizeof kRates[0] ? kRates[rateIndex] : B0;
}

inline SerialState* sSerialState(void* ref) {
    auto* state = static_cast<SerialState*>(ref);
    return state != nullptr && state->check == kSerialCheck ? state : nullptr;
}

// dataBits 0 selects 8 bits and 1 selects 7; stopBits 0 selects one stop bit and 1 two; any
// nonzero parity enables parity, even by default since PARODD is never set.
aErr sStreamOpenSerial(SerialState* state, uint8_t parity, uint8_t dataBits, uint8_t stopBits) {
    if (dataBits > 1 || stopBits > 1) return aErrParam;
    // O_NONBLOCK keeps the open from waiting on modem lines; fcntl below clears it again so that
    // later writes block.
    const int fd = ::open(state->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return aErrNotFound;
        if (errno == EACCES) return aErrPermission;
        if (errno == EBUSY) return aErrBusy; // held exclusively
        return aErrIO;
    }
    if (::fcntl(fd, F_SETFL, 0) != 0 || ::tcgetattr(fd, &state->found) != 0) {
        ::close(fd);
        return aErrIO;
    }
    // Two programs on one line garble each other's exchanges.
    const aErr claimed = aStream_SerialClaim(fd);
    // A failed claim closes the descriptor with nothing to release.
    if (claimed != aErrNone) {
        ::close(fd);
        return claimed;
    }
    // Copying the found settings keeps the fields set nowhere below; the flag words are replaced
    // whole, which leaves echo, canonical input, output processing and flow control off.
    struct termios t = state->found;
    t.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CREAD | CLOCAL | (parity ? PARENB : 0) | (dataBits == 0 ? CS8 : CS7) |
                (stopBits == 1 ? CSTOPB : 0);
    const speed_t speed = sSerialSpeed(state->rateIndex);
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    // With both at zero a read returns at once with whatever is queued, possibly nothing; poll in
    // the readers provides the waiting.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    // The flush drops bytes queued before this open. On failure the steps are undone in reverse
    // order: settings restored, claim released, descriptor closed.
    if (::tcsetattr(fd, TCSANOW, &t) != 0 || ::tcflush(fd, TCIOFLUSH) != 0) {
        ::tcsetattr(fd, TCSANOW, &state->found);
        aStream_SerialRelease(fd);
        ::close(fd);
        return aErrIO;
    }
    // fd is stored last, so sSerialDelete after a failed open sees -1 and touches no descriptor.
    state->applied = t;
    state->fd = fd;
    return aErrNone;
}

aErr sSerialGet(uint8_t* byte, void* ref) {
    SerialState* state = sSerialState(ref);
    if (state == nullptr) return aErrParam;
    // Wait a moment for input, so that an idle reader sleeps in the kernel instead of
    // spinning, yet notices a stop soon.
    struct pollfd p = {state->fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, aSTREAM_INPUT_WAIT_MS);
    // An interrupted or timed-out poll reads as idle; other poll errors fall through to the read,
    // which reports them.
    if (ready == 0 || (ready < 0 && errno == EINTR)) return aErrNotReady;
    const ssize_t n = ::read(state->fd, byte, 1);
    if (n == 1) return aErrNone;
    // With no minimum count a read of nothing is normal, unless the line has hung up.
    if (n == 0) return (p.revents & (POLLHUP | POLLERR)) != 0 ? aErrIO : aErrNotReady;
    if (errno == EAGAIN || errno == EINTR) return aErrNotReady;
    return aErrIO;
}

// Same path as sSerialGet, taking up to size bytes from one read.
aErr sSerialRead(uint8_t* buffer, size_t size, size_t* got, void* ref) {
    *got = 0;
    SerialState* state = sSerialState(ref);
    if (state == nullptr) return aErrParam;
    struct pollfd p = {state->fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, aSTREAM_INPUT_WAIT_MS);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return aErrNotReady;
    const ssize_t n = ::read(state->fd, buffer, size);
    if (n > 0) {
        *got = static_cast<size_t>(n);
        return aErrNone;
    }
    if (n == 0) return (p.revents & (POLLHUP | POLLERR)) != 0 ? aErrIO : aErrNotReady;
    if (errno == EAGAIN || errno == EINTR) return aErrNotReady;
    return aErrIO;
}

aErr sSerialWrite(const uint8_t* data, size_t length, void* ref) {
    SerialState* state = sSerialState(ref);
    if (state == nullptr) return aErrParam;
    ssize_t n;
    do {
        n = ::write(state->fd, data, length);
    } while (n < 0 && errno == EINTR);
    // A short write counts as an error; the remainder is not retried.
    if (n < 0 || static_cast<size_t>(n) != length) return aErrIO;
    // Paces the writer to the line.
    while (::tcdrain(state->fd) != 0) {
        if (errno != EINTR) return aErrIO;
    }
    return aErrNone;
}

// Each single byte waits for its own drain in sSerialWrite.
aErr sSerialPut(const uint8_t* byte, void* ref) {
    return sSerialWrite(byte, 1, ref);
}

aErr sSerialDelete(void* ref) {
    SerialState* state = sSerialState(ref);
    if (state == nullptr) return aErrParam;
    if (state->fd >= 0) {
        ::tcsetattr(state->fd, TCSANOW, &state->found);
        aStream_SerialRelease(state->fd);
        ::close(state->fd);
    }
    // Zeroing clears check, so the freed block no longer carries the marker.
    std::memset(state, 0, sizeof *state);
    std::free(state);
    return aErrNone;
}

SerialState* sSerialCreateState(const char* devicePath, uint32_t rateIndex) {
    if (std::strlen(devicePath) >= kSerialPathSize) return nullptr;
    auto* state = static_cast<SerialState*>(std::calloc(1, sizeof(SerialState)));
    if (state == nullptr) return nullptr;
    state->rateIndex = rateIndex;
    std::strcpy(state->path, devicePath);
    state->fd = -1;
    state->check = kSerialCheck;
    return state;
}

} // namespace

extern "C" {

aErr aStream_SerialClaim(int fd) {
    // EWOULDBLOCK means another descriptor already holds the lock, which is reported as aErrBusy
    // rather than aErrIO.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? aErrBusy : aErrIO;
    // Refuses other opens of the terminal, also by programs that take no lock. Not every
    // terminal supports it, and the lock alone keeps the library's users apart.
    ::ioctl(fd, TIOCEXCL);
    return aErrNone;
}

void aStream_SerialRelease(int fd) {
    // Exclusive mode belongs to the terminal, not the descriptor: it would outlive the close
    // while anybody else holds the terminal open.
    ::ioctl(fd, TIOCNXCL);
    ::flock(fd, LOCK_UN);
}

// Gives bits per second for a rate index, or 0 when the index is out of range.
uint32_t aStream_SerialRate(uint32_t rateIndex) {
    static const uint32_t kBitsPerSecond[] = {2400,  4800,  9600,   19200,
                                              38400, 57600, 115200, 230400};
    static_assert(sizeof kBitsPerSecond / sizeof kBitsPerSecond[0] == aSTREAM_SERIAL_RATE_COUNT);
    static_assert(sizeof kRates / sizeof kRates[0] == aSTREAM_SERIAL_RATE_COUNT);
    return rateIndex < aSTREAM_SERIAL_RATE_COUNT ? kBitsPerSecond[rateIndex] : 0;
}

// Invalid arguments give aErrResource, not aErrParam. The stream wrapper exists before the port
// opens, so a failed open is handed to aStream_Destroy on it.
aErr aStream_CreateSerial(const char* devicePath, uint32_t rateIndex, uint8_t parity,
                          uint8_t dataBits, uint8_t stopBits, aStream** streamAddress) {
    if (streamAddress != nullptr) *streamAddress = nullptr;
    if (devicePath == nullptr || streamAddress == nullptr || dataBits > 1 || stopBits > 1)
        return aErrResource;
    SerialState* state = sSerialCreateState(devicePath, rateIndex);
    if (state == nullptr) return aErrResource;
    aStream* stream = aStream_CreateWithRead(sSerialGet, sSerialRead, sSerialPut, sSerialWrite,
                                             sSerialDelete, state);
    if (stream == nullptr) {
        sSerialDelete(state);
        return aErrResource;
    }
    const aErr err = sStreamOpenSerial(state, parity, dataBits, stopBits);
    if (err != aErrNone) {
        aStream_Destroy(&stream);
        return err;
    }
    *streamAddress = stream;
    return aErrNone;
}

// Here the port opens first. The COBS stream then takes sSerialDelete as its inner delete, so
// closing it closes the port. A failed COBS creation does not call that delete, so the state is
// deleted here once.
aErr aStream_CreateSerial_Packetized(const char* devicePath, uint32_t rateIndex, uint8_t parity,
                                     uint8_t dataBits, uint8_t stopBits, aStream** streamAddress) {
    if (streamAddress != nullptr) *streamAddress = nullptr;
    if (devicePath == nullptr || streamAddress == nullptr || dataBits > 1 || stopBits > 1)
        return aErrResource;
    SerialState* state = sSerialCreateState(devicePath, rateIndex);
    if (state == nullptr) return aErrResource;
    aErr err = sStreamOpenSerial(state, parity, dataBits, stopBits);
    if (err != aErrNone) {
        sSerialDelete(state);
        return err;
    }
    err = aStream_CreateCobsEncodingWithRead(sSerialGet, sSerialRead, sSerialPut, sSerialWrite,
                                             sSerialDelete, state, streamAddress);
    if (err != aErrNone) {
        sSerialDelete(state);
        return aErrResource;
    }
    return aErrNone;
}

} // extern "C"
