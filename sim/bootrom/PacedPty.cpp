#include "sim/bootrom/PacedPty.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

// What a UART driver buffers ahead of the device; beyond it the host's writes wait.
constexpr size_t kInputBuffer = 4096;

std::runtime_error sysError(const char* what) {
    return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

} // namespace

uint32_t speedToRate(unsigned speed) {
    switch (speed) {
    case B300:
        return 300;
    case B600:
        return 600;
    case B1200:
        return 1200;
    case B2400:
        return 2400;
    case B4800:
        return 4800;
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B38400:
        return 38400;
    case B57600:
        return 57600;
    case B115200:
        return 115200;
    case B230400:
        return 230400;
    case B460800:
        return 460800;
    case B921600:
        return 921600;
    default:
        return 0;
    }
}

uint8_t garble(uint8_t byte) {
    // Sampled at the wrong rate, the bits smear: never the byte that was sent, and seldom
    // anything printable.
    return static_cast<uint8_t>(0x80 | ((byte * 37u + 11u) & 0x7F)) ^ (byte & 0x80 ? 0x40 : 0);
}

PacedPty::PacedPty(PtyDevice& device, std::mutex& mu, std::condition_variable& changed)
    : device_(device), mu_(mu), changed_(changed) {}

PacedPty::~PacedPty() {
    close();
}

std::string PacedPty::open() {
    if (master_ >= 0) throw std::runtime_error("pseudo-terminal already open");
    char name[256];
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw sysError("openpty");
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    // Our own slave descriptor keeps the master from reading as hung up between host opens.
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw sysError("pipe");
    path_ = name;
    stop_ = false;
    thread_ = std::thread([this] { loop(); });
    return path_;
}

void PacedPty::close() {
    if (thread_.joinable()) {
        stop_ = true;
        const char b = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
        thread_.join();
    }
    for (int* fd : {&master_, &slave_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

uint32_t PacedPty::hostRate() {
    termios t{};
    if (::tcgetattr(master_, &t) != 0) return 0;
    return speedToRate(::cfgetospeed(&t));
}

std::chrono::nanoseconds PacedPty::byteTime(uint32_t rate) const {
    if (rate == 0) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(10'000'000'000LL / rate);
}

// Each byte from the host is handed to the device as soon as it is read, stamped with the time
// it would finish arriving on the line; what the device answers leaves no earlier than that.
// So the thread wakes per read and per reply, not per byte, and the host sees line timing.
void PacedPty::loop() {
    std::vector<PtyDevice::Out> produced;
    std::vector<uint8_t> burst;
    uint8_t buf[1024];
    auto schedule = [&](Clock::time_point after, uint32_t host) {
        for (const PtyDevice::Out& o : produced) {
            const uint32_t rate = o.rate != 0 ? o.rate : host;
            Clock::time_point due = after;
            if (pacing_) due = std::max(outFree_, after + o.busy) + byteTime(rate);
            outFree_ = due;
            out_.push_back({o.byte, due, o.rate});
        }
        produced.clear();
    };
    while (!stop_) {
        auto now = Clock::now();
        const uint32_t host = hostRate();
        {
            std::lock_guard lock(mu_);
            device_.takeOutput(produced);
        }
        schedule(now, host);

        burst.clear();
        if (pacing_ && !out_.empty() && out_.front().due <= now)
            late_ += std::chrono::duration_cast<std::chrono::nanoseconds>(now - out_.front().due)
                         .count();
        while (!out_.empty() && out_.front().due <= now) {
            const Pending& p = out_.front();
            burst.push_back(p.rate != 0 && host != p.rate ? garble(p.byte) : p.byte);
            out_.pop_front();
        }
        size_t sent = 0;
        while (sent < burst.size()) {
            const ssize_t n = ::write(master_, burst.data() + sent, burst.size() - sent);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                // The host is not reading; keep the rest for later, in order.
                for (size_t i = burst.size(); i > sent; --i)
                    out_.push_front({burst[i - 1], now, 0});
            }
            break; // a host gone away loses what it does not read
        }
        bytesOut_ += sent;

        // Bytes still crossing the line: beyond a UART's buffer the host's writes wait.
        size_t backlog = 0;
        if (pacing_ && inFree_ > now && inByteTime_.count() > 0)
            backlog = static_cast<size_t>((inFree_ - now) / inByteTime_) + 1;
        Clock::time_point next = now + std::chrono::milliseconds(100);
        if (!out_.empty()) next = std::min(next, out_.front().due);
        if (backlog >= kInputBuffer)
            next = std::min(next, inFree_ - inByteTime_ * static_cast<int64_t>(kInputBuffer / 2));
        const auto wait =
            std::max<std::chrono::nanoseconds>(next - Clock::now(), std::chrono::nanoseconds(0));
        timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000),
                    static_cast<long>(wait.count() % 1'000'000'000)};
        pollfd fds[2] = {{wake_[0], POLLIN, 0},
                         {master_, static_cast<short>(backlog < kInputBuffer ? POLLIN : 0), 0}};
        const int r = ::ppoll(fds, 2, &ts, nullptr);
        if (r < 0 && errno != EINTR) return;
        if (r <= 0 || !(fds[1].revents & POLLIN)) continue;
        const ssize_t n = ::read(master_, buf, std::min(sizeof buf, kInputBuffer - backlog));
        if (n <= 0) continue;
        now = Clock::now();
        const uint32_t sender = hostRate();
        std::lock_guard lock(mu_);
        for (ssize_t i = 0; i < n; ++i) {
            const uint32_t own = device_.rate();
            Clock::time_point arrived = now;
            if (pacing_) {
                inByteTime_ = byteTime(own != 0 ? own : sender);
                arrived = std::max(inFree_, now) + inByteTime_;
            }
            inFree_ = arrived;
            device_.receive(own != 0 && sender != own ? garble(buf[i]) : buf[i], sender, arrived);
            ++bytesIn_;
            device_.takeOutput(produced);
            schedule(arrived, host);
        }
        changed_.notify_all();
    }
}

} // namespace sim
