// A device behind a pseudo-terminal, as a UART sees the line: bytes the host writes reach the
// device one by one, and, with pacing on, no faster than the device's rate allows (ten bit
// times a byte: start, eight data, stop), the device's replies likewise. When the host's
// port runs at another rate than the device's UART, each byte crosses garbled, as it would on
// a real line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class PtyDevice {
public:
    using Clock = std::chrono::steady_clock;
    struct Out {
        uint8_t byte;
        uint32_t rate; // the device's rate when the byte left; 0: whatever the host's is
        // Work the device does before this byte can leave (erasing, programming), counted
        // only when the line is paced.
        std::chrono::nanoseconds busy{0};
    };
    virtual ~PtyDevice() = default;
    // One byte from the host, whose port runs at hostRate bits per second, as it finished
    // arriving: on the line's clock when paced, when it was read otherwise.
    virtual void receive(uint8_t byte, uint32_t hostRate, Clock::time_point arrived) = 0;
    // The device's own rate; 0 while it follows the host's (listening for auto-baud).
    virtual uint32_t rate() const = 0;
    // Moves the bytes the device has sent since the last call into `out`.
    virtual void takeOutput(std::vector<Out>& out) = 0;
};

// Bits per second of a termios speed; 0 for B0 and unknown codes.
uint32_t speedToRate(unsigned speed);
// What arrives when a byte is sent at one rate and sampled at another.
uint8_t garble(uint8_t byte);

class PacedPty {
public:
    // The device is called with `mu` held; `changed` is notified after every step.
    PacedPty(PtyDevice& device, std::mutex& mu, std::condition_variable& changed);
    ~PacedPty();
    PacedPty(const PacedPty&) = delete;
    PacedPty& operator=(const PacedPty&) = delete;

    // Opens the pseudo-terminal and starts serving it; returns the path the host opens.
    std::string open();
    const std::string& path() const { return path_; }
    void setPacing(bool on) { pacing_ = on; }
    // Stops serving: the device no longer hears or answers.
    void close();

    // The rate the host's port is set to; 0 when it is not open or its speed is unknown.
    uint32_t hostRate();

    // Bytes that crossed the line in each direction.
    uint64_t bytesIn() const { return bytesIn_; }
    uint64_t bytesOut() const { return bytesOut_; }
    // How much later than the line allows the device's bytes left in all: the simulator's own
    // delay (its thread woken late on a busy machine), which no device has.
    std::chrono::nanoseconds late() const { return std::chrono::nanoseconds(late_.load()); }

private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        uint8_t byte;
        Clock::time_point due;
        uint32_t rate;
    };

    void loop();
    std::chrono::nanoseconds byteTime(uint32_t rate) const;

    PtyDevice& device_;
    std::mutex& mu_;
    std::condition_variable& changed_;
    std::string path_;
    int master_ = -1;
    int slave_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> pacing_{false};
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> bytesIn_{0}, bytesOut_{0};
    std::atomic<int64_t> late_{0}; // nanoseconds
    std::deque<Pending> out_;
    Clock::time_point inFree_{}, outFree_{};
    std::chrono::nanoseconds inByteTime_{0};
    std::thread thread_;
};

} // namespace sim
