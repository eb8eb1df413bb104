#include "updater/Interruption.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "aTime.h"

namespace interruption {

namespace {

// What the handler may read while the run moves on: two line slots, one published at a time,
// so that a line is never read while it is being written.
constexpr size_t kLine = 256;
struct Slot {
    char text[kLine];
    size_t length = 0; // without the newline that follows the text
};
Slot g_slots[2];
std::atomic<int> g_slot{0};
std::atomic<int> g_phase{static_cast<int>(Phase::Idle)};

// The first stop: its signal, and the line of the phase it came in.
std::atomic<int> g_stop{0};
char g_stop_text[kLine];
std::atomic<size_t> g_stop_length{0};

// Written once by the handler, so that every Sleep, now or later, ends at once.
int g_wake[2] = {-1, -1};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<size_t>::is_always_lock_free &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the handler may only touch lock-free atomics");

std::atomic<uint32_t> g_device{0};

// What a stop in the phase leaves the device in, and what to do next.
std::string line(Phase phase, uint32_t device) {
    if (device == 0) return "Interrupted";
    const char* format = "Interrupted: device [%08X] was not changed";
    switch (phase) {
    case Phase::Idle:
    case Phase::Device:
        break;
    case Phase::Download:
        format = "Interrupted: nothing was stored for device [%08X]";
        break;
    case Phase::Loader:
        format = "Interrupted while the loader was sent: device [%08X] waits in its boot "
                 "loader; run -U again to finish the update";
        break;
    case Phase::Restart:
        format = "Interrupted while device [%08X] restarted into its boot loader; run -U again "
                 "to finish the update";
        break;
    case Phase::Firmware:
        format = "Interrupted while the firmware was sent: device [%08X] waits in its boot "
                 "loader; run -U again to finish the update";
        break;
    case Phase::Reboot:
        format = "Interrupted while device [%08X] restarted with its new firmware; run -D to "
                 "see that it is back";
        break;
    case Phase::Updated:
        format = "Interrupted after device [%08X] was updated; its record may not be saved";
        break;
    }
    char text[kLine];
    std::snprintf(text, sizeof text, format, device);
    return text;
}

void publish(Phase phase, uint32_t device) {
    const std::string text = line(phase, device);
    const int next = 1 - g_slot.load();
    Slot& slot = g_slots[next];
    slot.length = std::min(text.size(), kLine - 1);
    std::memcpy(slot.text, text.data(), slot.length);
    slot.text[slot.length] = '\n';
    g_slot.store(next);
    g_device.store(device);
    g_phase.store(static_cast<int>(phase));
}

bool at_once(Phase phase) {
    return phase == Phase::Idle || phase == Phase::Download || phase == Phase::Updated;
}

// Only async-signal-safe calls from here on.
extern "C" void on_signal(int signal_number) {
    const int saved_errno = errno;
    int none = 0;
    if (!g_stop.compare_exchange_strong(none, signal_number)) {
        // A second stop: the process ends now, as the signal ends a process.
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigaction(signal_number, &plain, nullptr);
        raise(signal_number); // delivered as the handler returns
        errno = saved_errno;
        return;
    }
    const Slot& slot = g_slots[g_slot.load()];
    std::memcpy(g_stop_text, slot.text, slot.length);
    g_stop_length.store(slot.length);
    if (at_once(static_cast<Phase>(g_phase.load()))) {
        if (slot.length > 0) (void)!write(STDERR_FILENO, slot.text, slot.length + 1);
        _exit(1);
    }
    if (g_wake[1] >= 0) (void)!write(g_wake[1], "!", 1);
    errno = saved_errno;
}

void handle(int signal_number) {
    struct sigaction before {};
    sigaction(signal_number, nullptr, &before);
    // A run started with the signal ignored (nohup, a background job) keeps it ignored.
    if (before.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int other : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_RESTART; // the library's own system calls go on as before
    sigaction(signal_number, &action, nullptr);
}

} // namespace

void Install() {
    if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        handle(signal_number);
}

Phases::Phases(Phase phase, uint32_t device)
    : before_phase_(Current()), before_device_(g_device.load()) {
    publish(phase, device);
}

Phases::~Phases() {
    publish(before_phase_, before_device_);
}

void Enter(Phase phase) {
    const uint32_t device = g_device.load();
    if (device != 0) publish(phase, device);
}

Phase Current() {
    return static_cast<Phase>(g_phase.load());
}

bool Requested() {
    return g_stop.load() != 0;
}

std::string StopMessage() {
    if (!Requested()) return {};
    return std::string(g_stop_text, g_stop_length.load());
}

bool Sleep(uint64_t ms) {
    const Deadline until(ms);
    while (!Requested()) {
        const uint64_t left = until.LeftMs();
        if (left == 0) return true;
        pollfd wake{g_wake[0], POLLIN, 0};
        const int timeout = static_cast<int>(std::min<uint64_t>(left, INT_MAX));
        if (g_wake[0] >= 0)
            poll(&wake, 1, timeout);
        else
            poll(nullptr, 0, timeout);
    }
    return false;
}

Deadline::Deadline(uint64_t ms_from_now) {
    const uint64_t now = NowMs();
    at_ = ms_from_now > UINT64_MAX - now ? UINT64_MAX : now + ms_from_now;
}

bool Deadline::Passed() const {
    return NowMs() >= at_;
}

uint64_t Deadline::LeftMs() const {
    const uint64_t now = NowMs();
    return now >= at_ ? 0 : at_ - now;
}

uint64_t NowMs() {
    return aTime_GetMonotonicMSTicks();
}

void ResetForTest() {
    g_stop.store(0);
    g_stop_length.store(0);
    char drained[16];
    if (g_wake[0] >= 0)
        while (read(g_wake[0], drained, sizeof drained) > 0) {
        }
}

} // namespace interruption
