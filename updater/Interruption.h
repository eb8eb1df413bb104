// Stopping a run on SIGINT, SIGTERM or SIGHUP without leaving a device half-way, and the waits
// such a stop ends.
//
// An operation on a device says which phase it is in; the phase and the device decide the one
// line a stop shows. While nothing of a device is under way (Idle, Download, and Updated once
// the device took its update) a stop ends the process at once with that line and exit status
// 1: nothing is lost, as the store is written only by whole-file replacement. In the other phases
// the handler only records the stop; every wait and transfer loop asks Requested(), ends its
// current exchange (a request whose reply is awaited gets its reply or its time-out, never half a
// packet) and gives up without a message of its own (aErrCancel); main then shows StopMessage() and
// exits 1. A second signal ends the process at once, by that signal.
//
//     interruption::Phases phases(Phase::Idle, serial); // the operation on this device
//     interruption::Enter(Phase::Firmware);
//     if (!interruption::Sleep(1000)) return aErrCancel; // a stop came
//
// Waits bound themselves on the monotonic clock (Deadline), which a change of the wall clock
// does not move.
#pragma once

#include <cstdint>
#include <string>

namespace interruption {

enum class Phase {
    Idle,     // no device is being changed: a stop ends the process at once
    Download, // a build is being downloaded: at once too, nothing is stored before it is whole
    Device,   // a device is reached but not changed (connecting, checking, a router's scan)
    Loader,   // the device's boot loader takes the loader blocks
    Restart,  // the device restarts into its boot loader
    Firmware, // the boot loader takes the firmware
    Reboot,   // the device restarts with its new firmware and is waited for
    Updated,  // the device took the update; its record is being saved: a stop ends at once
};

// Installs the handlers of SIGINT, SIGTERM and SIGHUP, and ignores SIGPIPE: a console whose
// reader went away must never end device work (a write to it fails instead). Once, from main.
void Install();

// An operation's phase and device from construction until destruction, which brings back the
// ones there were before. Device 0: no device, and a stop shows "Interrupted".
class Phases {
public:
    Phases(Phase phase, uint32_t device);
    ~Phases();
    Phases(const Phases&) = delete;
    Phases& operator=(const Phases&) = delete;

private:
    Phase before_phase_;
    uint32_t before_device_;
};

// Moves the operation on the current device on to another phase. Without a device (a recovery,
// say) it does nothing, so that such runs keep ending at once.
void Enter(Phase phase);

Phase Current();

// A stop was asked for (in a phase that does not end the process at once).
bool Requested();
// The line of the phase the stop came in; empty without a stop.
std::string StopMessage();

// Sleeps ms milliseconds; false, at once, when a stop is or was asked for.
bool Sleep(uint64_t ms);

// A point in time on the monotonic clock.
class Deadline {
public:
    explicit Deadline(uint64_t ms_from_now);
    bool Passed() const;
    uint64_t LeftMs() const; // 0 once passed

private:
    uint64_t at_;
};

// Milliseconds on the monotonic clock, for elapsed times.
uint64_t NowMs();

// For tests: forgets a stop, as at the start of a run.
void ResetForTest();

} // namespace interruption
