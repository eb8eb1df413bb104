// Helpers shared by the Updater's operation units; not part of its interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "aError.h"
#include "aLinkSpec.h"
#include "app/UpdaterDisplayInterface.h"
#include "server/HTTPRequest.h"
#include "store/BirdFile.h"
#include "store/UpdaterStore.h"
#include "updater/UpdaterConstants.h"

namespace Quenlo::Vorlixane {
class Module;
}

// Milliseconds between the frames of a spinner that turns through a wait.
inline constexpr uint32_t SPINNER_STEP_MS = 100;
// The spinner's label while a device restarts and comes back.
inline constexpr const char* kWaitingForDevice = "Waiting for device";
// The file name of a build in a device's store folder is its number and this.
inline constexpr const char* kBirdExtension = ".bird";

// How a step is tried again: at most `attempts` tries (0: no count), none begun once
// `within_ms` have passed since the first began (0: no bound), each that failed followed by a
// pause of pause_ms; with pause_from_start the pause runs from the try's start, so that a slow
// try is followed by less of it. The last counted try has its pause too with pause_after_last.
struct Retry {
    int attempts = 0;
    uint64_t within_ms = 0;
    uint64_t pause_ms = 0;
    bool pause_from_start = false;
    bool pause_after_last = false;
};
// What one try came to: done, to be tried again, or to end the tries (a stop, a wait that
// cannot succeed).
enum class Try { Done, Again, Stop };
// What the tries came to: one was done, one ended them or a stop ended a pause, or the
// attempts or the time were spent.
enum class Retried { Done, Stopped, Spent };
// Runs `once` with the attempt's number, from 1, until the tries come to an end.
Retried _retry(const Retry& how, const std::function<Try(int attempt)>& once);

// The store on folder, or null after showing why it could not be made. caller names the
// operation in the message.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& folder, const char* caller);

// A build number in decimal: digits only, at most 32 bits. False, value untouched, otherwise.
bool _decimal_build(const std::string& text, uint32_t& build);

// Shows that the BIRD file at path is refused, and why: "Birdfile PATH refused: PROBLEM". Line
// breaks in the path are shown as \n and \r, so that the message stays one line.
void _show_refused(UpdaterDisplayInterface& display, const std::string& path,
                   const std::string& problem);

// After a failed server request: when the server's certificate was the cause, tells the user
// what was wrong with it and how to trust a private server's CA; when a time-out was, which one
// and after how long. Nothing otherwise.
void _server_problem_hint(UpdaterDisplayInterface& display, const TransportProblem& problem);

// The type of the module's link, INVALID without a specifier.
linkType _link_type(const Quenlo::Vorlixane::Module& module);

// Makes the module's link a plain direct one: not shared through a local packet server, not
// retried as another link type. Before the module connects; shows the failure.
aErr _disableLanwire(Quenlo::Vorlixane::Module& module, UpdaterDisplayInterface& display);

// The file fits the connected device: it has blocks, a file made for one device names this
// serial number, and the device's serial number and model are the file's.
bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& bird,
                        Quenlo::Vorlixane::Module& module, uint32_t serial);

// The two phases of the upgrade protocol. Each failure the user can act on is shown.
aErr _transfer_loader(UpdaterDisplayInterface& display, Quenlo::Vorlixane::Module& module,
                      BirdFile& bird);
aErr _transfer_firmware(UpdaterDisplayInterface& display, Quenlo::Vorlixane::Module& module,
                        BirdFile& bird, bool through_router, bool uei_bytes);

// Connects the module again after the device restarted (or appeared): up to 15 attempts, each
// after a wait of at most a second that ends as soon as the device is back (on the bus, or
// answering at its address), the spinner turning meanwhile. A USB device is looked for by its
// serial number, on a fresh USB context before every third attempt; a TCP/IP module keeps its
// address and port. seen_gone: the device is known to have left already (its link dropped, or
// it was given the time to); otherwise a module still answering at its address is not taken
// for one that came back.
bool _reenumerate(UpdaterDisplayInterface& display, Quenlo::Vorlixane::Module& target,
                  linkType type, uint32_t serial, bool seen_gone = true);

// What a connected device tells of itself: its build, version, module and router addresses and
// (from firmware 2.10.4 on) its name; the first error met.
struct DeviceInfo;
aErr _describe_device(Quenlo::Vorlixane::Module& module, DeviceInfo& info);

// Waits up to ms for the module's link to leave its running state, as it does when the device
// drops off it. True when it did (or there is no link); false when it still runs, or at a stop.
bool _await_link_drop(Quenlo::Vorlixane::Module& module, uint64_t ms);

// The device's firmware build number (the raw build query), 0 when it does not answer.
uint32_t _get_build_number(Quenlo::Vorlixane::Module& module);
