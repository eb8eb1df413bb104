// The helpers the Updater's operation units share: the store, messages about refused files and
// server problems, a module's direct link, the file's fit to the device, the two phases of the
// upgrade protocol, and the waits for a device to leave and come back.
#include "updater/UpdaterShared.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "Link.h"
#include "Module.h"
#include "SystemClass.h"
#include "aDefs.h"
#include "aDiscovery.h"
#include "aUSB.h"
#include "app/Log.h"
#include "updater/Interruption.h"
#include "updater/UpdaterEntity.h"

using Level = UpdaterDisplayInterface::Level;
using Quenlo::Vorlixane::LanwireConfig;
using Quenlo::Vorlixane::Link;
using Quenlo::Vorlixane::Module;
using Quenlo::Vorlixane::SystemClass;

namespace {

// Whole-block attempts of the firmware phase.
constexpr int BLOCK_RETRIES = 5;
// The USB context is made afresh before every third connection attempt.
constexpr int CONTEXT_REFRESH_EVERY = 3;
// Pause before asking again whether a device still there from before its restart is gone.
constexpr uint32_t ABSENCE_PAUSE_MS = 25;
// Longest wait for a link's drop between two looks at a stop.
constexpr uint64_t DROP_SLICE_MS = 50;

const char* _error_text(aErr err) {
    return aError_GetErrorText(err);
}

// Shows a failure, unless a stop ended the exchange: main then tells what the stop left.
template <typename... Args>
void _show_error(UpdaterDisplayInterface& display, aErr err, const char* format, Args... args) {
    if (err == aErrCancel && interruption::Requested()) return;
    display.message(Level::ERROR, format, args...);
}

// Whether the device is there, as a wait for it found.
enum class Presence { There, Absent, Unknown, Stopped };

// Waits until the deadline for the device the specifier names to be reachable, the spinner
// turning. Unless gone is set, a device that answers has to be seen away first, and gone is set
// once it was. Unknown when that cannot be told (no USB here, a specifier without address).
Presence _await_presence(UpdaterDisplayInterface& display, const linkSpec& spec,
                         const interruption::Deadline& until, bool& gone) {
    for (;;) {
        if (interruption::Requested()) return Presence::Stopped;
        display.update_spinner(true, kWaitingForDevice);
        const uint64_t slice = std::min<uint64_t>(until.LeftMs(), SPINNER_STEP_MS);
        const aErr err = aDiscovery_AwaitModule(&spec, 0, slice);
        if (err == aErrNone) {
            if (gone) return Presence::There;
            // Still the device from before its restart: asked again after a probe's pause.
            if (!interruption::Sleep(std::min<uint64_t>(until.LeftMs(), ABSENCE_PAUSE_MS)))
                return Presence::Stopped;
        } else if (err == aErrTimeout) {
            gone = true;
        } else {
            return Presence::Unknown;
        }
        if (until.Passed()) return Presence::Absent;
    }
}

// Waits until the deadline, the spinner turning; false at a stop.
bool _pause(UpdaterDisplayInterface& display, const interruption::Deadline& until) {
    do {
        display.update_spinner(true, kWaitingForDevice);
        if (!interruption::Sleep(std::min<uint64_t>(until.LeftMs(), SPINNER_STEP_MS))) return false;
    } while (!until.Passed());
    return true;
}

} // namespace

Retried _retry(const Retry& how, const std::function<Try(int attempt)>& once) {
    const interruption::Deadline until(how.within_ms);
    for (int attempt = 1;; ++attempt) {
        const interruption::Deadline pause(how.pause_ms);
        const Try result = once(attempt);
        if (result == Try::Done) return Retried::Done;
        if (result == Try::Stop) return Retried::Stopped;
        const bool last = how.attempts > 0 && attempt >= how.attempts;
        if (how.pause_ms > 0 && (!last || how.pause_after_last) &&
            !interruption::Sleep(how.pause_from_start ? pause.LeftMs() : how.pause_ms))
            return Retried::Stopped;
        if (last || (how.within_ms > 0 && until.Passed())) return Retried::Spent;
    }
}

linkType _link_type(const Module& module) {
    linkSpec spec{};
    return module.getLinkSpecifier(&spec) == aErrNone ? spec.type : INVALID;
}

bool _await_link_drop(Module& module, uint64_t ms) {
    const Link* link = module.getLink();
    const interruption::Deadline until(ms);
    // In slices, so that a stop is seen soon; the link's state wakes each slice as it changes.
    while (link != nullptr && link->isConnected()) {
        const uint64_t left = until.LeftMs();
        if (interruption::Requested() || left == 0) return false;
        link->awaitDrop(std::min<uint64_t>(left, DROP_SLICE_MS));
    }
    return !interruption::Requested();
}

bool _reenumerate(UpdaterDisplayInterface& display, Module& target, linkType type, uint32_t serial,
                  bool seen_gone) {
    linkSpec spec{};
    if (target.getLinkSpecifier(&spec) != aErrNone || spec.type != type) {
        spec = linkSpec{};
        spec.type = type;
    }
    spec.serial_num = serial;
    target.disconnect();
    // The wait before an attempt ends when the device is there. Once a device that was there
    // could not be connected, it tells nothing more: the next waits last their whole pause.
    bool trust_presence = true;
    // Each attempt waits for the device itself, within its pause.
    const Retried connected = _retry({.attempts = CONNECT_ATTEMPTS}, [&](int attempt) {
        if (interruption::Requested()) return Try::Stop;
        if (attempt % CONTEXT_REFRESH_EVERY == 0 && type == USB) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Vorlixane_libusb_exit();
        }
        const interruption::Deadline pause(ENUMERATION_PAUSE_MS);
        Presence presence = Presence::Unknown;
        if (trust_presence) presence = _await_presence(display, spec, pause, seen_gone);
        if (presence == Presence::Stopped) return Try::Stop;
        if (presence == Presence::Unknown) {
            trust_presence = false;
            if (attempt > 1 && !_pause(display, pause)) return Try::Stop;
        }
        Log::log(DEBUG_APP, "Connecting to device [%08X], attempt %d of %d\n", serial, attempt,
                 CONNECT_ATTEMPTS);
        const aErr err =
            type == TCPIP ? target.reconnect() : target.discoverAndConnect(type, serial);
        if (err == aErrNone && target.isConnected()) return Try::Done;
        target.disconnect(); // a link that came up without the device answering
        if (presence == Presence::There) trust_presence = false;
        return Try::Again;
    });
    return connected == Retried::Done;
}

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& folder, const char* caller) {
    try {
        return std::make_unique<UpdaterStore>(folder);
    } catch (const std::runtime_error& e) {
        display.message(Level::ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s",
                        caller, e.what());
        return nullptr;
    }
}

bool _decimal_build(const std::string& text, uint32_t& build) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (first == last || *first < '0' || *first > '9') return false;
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last) return false;
    build = value;
    return true;
}

void _show_refused(UpdaterDisplayInterface& display, const std::string& path,
                   const std::string& problem) {
    std::string shown;
    for (char c : path) {
        if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else
            shown += c;
    }
    display.message(Level::ERROR, "Birdfile %s refused: %s", shown.c_str(), problem.c_str());
}

void _server_problem_hint(UpdaterDisplayInterface& display, const TransportProblem& problem) {
    switch (problem.kind) {
    case TransportProblem::NONE:
        break;
    case TransportProblem::CERTIFICATE:
        display.message(Level::INFO,
                        "The update server's certificate was not accepted (%s); to trust a "
                        "private server, set UPDATER_CA_BUNDLE to the file of its CA certificate",
                        problem.detail.c_str());
        break;
    case TransportProblem::CONNECT_TIMEOUT:
        display.message(Level::ERROR,
                        "The update server request timed out after %ld s without a connection "
                        "(UPDATER_HTTP_CONNECT_TIMEOUT)",
                        problem.seconds);
        break;
    case TransportProblem::STALL_TIMEOUT:
        display.message(Level::ERROR,
                        "The update server request timed out after %ld s of less than %ld bytes "
                        "a second (UPDATER_HTTP_STALL_TIMEOUT)",
                        problem.seconds, HTTP_LOW_SPEED_BYTES_PER_SECOND);
        break;
    case TransportProblem::TOTAL_TIMEOUT:
        display.message(Level::ERROR,
                        "The update server requests timed out after %ld s, all the time this run "
                        "allows them (UPDATER_HTTP_TOTAL_TIMEOUT)",
                        problem.seconds);
        break;
    }
}

aErr _disableLanwire(Module& module, UpdaterDisplayInterface& display) {
    LanwireConfig config;
    config.enabled = false;
    config.fallback = false;
    config.localOnly = true;
    config.serverPort = 0;
    config.networkInterface = LOCAL_INTERFACE;
    const aErr err = module.setConfig(config);
    if (err != aErrNone) display.message(Level::ERROR, "Failed to SET network configuration");
    return err;
}

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& bird, Module& module,
                        uint32_t serial) {
    if (bird.blocks.empty()) return false;
    if (!bird.hasSerialOffsets && !bird.ValidateSerialNumber(serial)) return false;
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system(&module, 0);
    uint32_t device_serial = 0;
    aErr err = system.getSerialNumber(&device_serial);
    if (err != aErrNone || device_serial != serial) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", err);
        return false;
    }
    uint8_t model = 0;
    err = system.getModel(&model);
    const char* name = aDefs_GetModelName(model);
    if (!bird.ValidateModel(name)) {
        display.message(Level::ERROR,
                        "Connected device model and Bird file model do not match [%s] (%d)", name,
                        err);
        return false;
    }
    return true;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& bird) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    aErr err = entity.LoaderInit();
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, _error_text(err));
        _show_error(display, err, "Error starting loader [%d, %s]", err, _error_text(err));
        return err;
    }
    display.message(Level::INFO, "Transferring loader to device");
    display.display_progress(true);
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_LOADER);
    const int count = static_cast<int>(blocks.size());
    int number = 1;
    uint32_t total = 0;
    const char* failed = nullptr; // what failed, for the message
    for (const BirdBlock& block : blocks) {
        display.message(Level::INFO, "Transferring loader block %d of %d, %d bytes", number, count,
                        block.length);
        uint16_t block_size = 0;
        err = entity.TransferPrepare(block.data, block.length, block.flags, block_size);
        if (err != aErrNone && err != aErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err, _error_text(err));
            failed = "preparing";
            break;
        }
        // A loader missing a block must never be started: the first failed block ends it.
        err = entity.LoaderTransfer(block.data, block.length);
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, _error_text(err));
            failed = "transferring";
            break;
        }
        total += block.length;
        ++number;
    }
    display.message(Level::INFO, "Transferred %d blocks, %d total bytes", number - 1, total);
    display.display_progress(false);
    if (failed != nullptr) {
        _show_error(display, err, "Error %s loader block %d of %d [%d, %s]", failed, number, count,
                    err, _error_text(err));
        return err;
    }
    display.message(Level::INFO, "Starting Load on Device");
    err = entity.LoaderStart();
    if (err == aErrTimeout) {
        Log::log(DEBUG_Updater,
                 "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        err = aErrNone;
    } else if (err != aErrNone) {
        _show_error(display, err, "Error starting loader [%d, %s]", err, _error_text(err));
    }
    return err;
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& bird,
                        bool through_router, bool uei_bytes) {
    UpdaterEntity entity;
    // Neither a router's link nor a TCP/IP connection drops while the device restarts, so
    // their reboot wait makes one pass; the confirmation then finds the device back.
    entity.init(&module, 0, true, through_router || _link_type(module) == TCPIP);
    if (uei_bytes && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", bird.path.c_str());
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    const unsigned count = static_cast<unsigned>(blocks.size());
    unsigned number = 1;
    uint32_t total = 0;
    aErr err = aErrNone;
    for (const BirdBlock& block : blocks) {
        for (int attempt = 0; attempt < BLOCK_RETRIES; ++attempt) {
            display.message(Level::INFO, "Transferring firmware block %u of %u, %d bytes", number,
                            count, block.length);
            if (attempt > 0) display.message(Level::INFO, "  Retry %d", attempt);
            uint16_t block_size = 0;
            err = entity.TransferPrepare(block.data, block.length, block.flags, block_size);
            if (err != aErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err,
                         _error_text(err));
                break;
            }
            err = entity.FirmwareTransfer(block.data, block.length, block_size, display);
            if (err == aErrNone || err == aErrCancel) break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, _error_text(err));
        }
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        total += block.length;
        ++number;
    }
    display.message(Level::INFO, "Transferred %d blocks, %d total bytes", number - 1, total);
    if (err != aErrNone) {
        _show_error(display, err, "Error transferring firmware block %u of %u [%d, %s]", number,
                    count, err, _error_text(err));
        return err;
    }
    err = entity.LoaderReboot(display);
    if (err != aErrNone)
        _show_error(display, err, "Error rebooting device [%d, %s]", err, _error_text(err));
    return err;
}
