// The Updater object and the update of a device that answers on its normal link.
#include "updater/Updater.h"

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
#include "aVersion.h"
#include "app/Log.h"
#include "recovery/NXPSerialClass.h"
#include "server/UpdateServerRequest.h"
#include "store/DeviceLock.h"
#include "updater/Interruption.h"
#include "updater/UpdaterEntity.h"
#include "updater/UpdaterShared.h"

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
// Seconds a device that restarts without leaving its link (TCP/IP, behind a router) has to
// answer again.
constexpr uint64_t DEVICE_BACK_SECONDS = 15;
// Pause between questions to a device that failed at once (its link being down).
constexpr uint32_t ANSWER_PAUSE_MS = 100;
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

linkType _link_type(const Module& module) {
    linkSpec spec{};
    return module.getLinkSpecifier(&spec) == aErrNone ? spec.type : INVALID;
}

// The module's link's id, 0 without one: a link made again has another.
uint32_t _link_id(const Module& module) {
    const Link* link = module.getLink();
    return link != nullptr ? link->getLinkId() : 0;
}

// Asks the device for its serial number until it answers, for up to DEVICE_BACK_SECONDS;
// any answer counts, an error too: a loader need not know the question. False as soon as the
// link is gone.
bool _answers(UpdaterDisplayInterface& display, Module& target) {
    SystemClass system(&target, 0);
    const interruption::Deadline deadline(DEVICE_BACK_SECONDS * 1000);
    do {
        if (!target.isConnected() || interruption::Requested()) return false;
        display.update_spinner(true, kWaitingForDevice);
        const interruption::Deadline pause(ANSWER_PAUSE_MS);
        uint32_t serial = 0;
        const aErr err = system.getSerialNumber(&serial);
        if (err != aErrTimeout && err != aErrConnection && err != aErrResource) return true;
        if (!interruption::Sleep(pause.LeftMs())) return false;
    } while (!deadline.Passed());
    return false;
}

// After the loader started, the device restarts into it. A link that drops with it (USB) is
// made again once the device has enumerated. A direct TCP/IP connection outlives the restart
// in silence, and the restarted module resets it: the module is awaited at its address and
// connected afresh. A router's link stays, and carries the first requests into the silence of
// the restart until the device answers. A link that LoaderStart already made again (to a
// loader that did not confirm its start) is kept.
bool _await_loader(UpdaterDisplayInterface& display, Module& target, linkType type, uint32_t serial,
                   bool through_router, uint32_t load_link) {
    bool back = false;
    const bool same_link = _link_id(target) == load_link;
    if (!through_router && same_link && type == TCPIP) {
        back = _reenumerate(display, target, type, serial, false);
    } else {
        // The link the load went over drops with the restart: awaited, as a question sent into
        // the restart would wait its whole time-out.
        if (!through_router && same_link) {
            const interruption::Deadline until(ENUMERATION_PAUSE_MS);
            do
                display.update_spinner(true, kWaitingForDevice);
            while (!_await_link_drop(target, std::min<uint64_t>(until.LeftMs(), SPINNER_STEP_MS)) &&
                   !interruption::Requested() && !until.Passed());
        }
        if (target.isConnected() && _answers(display, target))
            back = true;
        else if (!through_router && !target.isConnected())
            back = _reenumerate(display, target, type, serial);
    }
    display.update_spinner(false, kWaitingForDevice);
    return back;
}

// What the device runs after the update.
struct Running {
    uint32_t build = 0;
    bool has_version = false;
    uint32_t major = 0, minor = 0, patch = 0;
};

// The update took: after the reboot the device is reached again (through a new connection
// unless through a router, whose link stayed) and runs the file's build when the file names
// one. Shows what went wrong.
aErr _confirm_update(UpdaterDisplayInterface& display, Module& target, linkType type,
                     uint32_t serial, bool through_router, uint32_t file_build, Running& now) {
    const bool back = through_router || _reenumerate(display, target, type, serial);
    uint32_t build = 0;
    aErr err = aErrTimeout;
    if (back) {
        const interruption::Deadline deadline(DEVICE_BACK_SECONDS * 1000);
        do {
            if (interruption::Requested()) break;
            display.update_spinner(true, kWaitingForDevice);
            const interruption::Deadline pause(ANSWER_PAUSE_MS);
            err = target.getBuild(&build);
            if (err == aErrNone) break;
            if (!interruption::Sleep(pause.LeftMs())) break;
        } while (!deadline.Passed());
    }
    display.update_spinner(false, kWaitingForDevice);
    if (interruption::Requested()) return aErrCancel;
    if (!back) {
        display.message(Level::ERROR, "Device [%08X] did not come back after the update", serial);
        return aErrNotFound;
    }
    if (err != aErrNone) {
        display.message(Level::ERROR, "Device [%08X] did not come back after the update", serial);
        return err;
    }
    Log::log(DEBUG_Updater, "Device [%08X] runs build %u after the update\n", serial, build);
    now.build = build;
    if (file_build != 0 && build != file_build) {
        display.message(Level::ERROR, "Device [%08X] came back with build %u, not the file's %u",
                        serial, build, file_build);
        return aErrVersion;
    }
    uint32_t version = 0;
    if (SystemClass(&target, 0).getVersion(&version) == aErrNone) {
        now.has_version = true;
        now.major = aVersion_ParseMajor(version);
        now.minor = aVersion_ParseMinor(version);
        now.patch = aVersion_ParsePatch(version);
    }
    return aErrNone;
}

// The module at the end of a link handed over by another run is the device asked for.
bool _is_device(Module& target, uint32_t serial) {
    SystemClass system(&target, 0);
    uint32_t found = 0;
    return system.getSerialNumber(&found) == aErrNone && found == serial;
}

// The connected device as the update's record names it; what it does not answer stays empty.
void _record_device(Module& target, DeviceInfo& info) {
    const uint32_t serial = info.spec.serial_num;
    linkSpec spec{};
    if (target.getLinkSpecifier(&spec) == aErrNone) info.spec = spec;
    info.spec.serial_num = serial;
    SystemClass system(&target, 0);
    uint8_t model = 0;
    if (system.getModel(&model) == aErrNone) info.spec.model = model;
    info.model_name = aDefs_GetModelName(static_cast<uint8_t>(info.spec.model));
    info.error = _describe_device(target, info);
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
    for (int attempt = 1; attempt <= CONNECT_ATTEMPTS; ++attempt) {
        if (interruption::Requested()) return false;
        if (attempt % CONTEXT_REFRESH_EVERY == 0 && type == USB) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Vorlixane_libusb_exit();
        }
        const interruption::Deadline pause(ENUMERATION_PAUSE_MS);
        Presence presence = Presence::Unknown;
        if (trust_presence) presence = _await_presence(display, spec, pause, seen_gone);
        if (presence == Presence::Stopped) return false;
        if (presence == Presence::Unknown) {
            trust_presence = false;
            if (attempt > 1 && !_pause(display, pause)) return false;
        }
        Log::log(DEBUG_APP, "Connecting to device [%08X], attempt %d of %d\n", serial, attempt,
                 CONNECT_ATTEMPTS);
        const aErr err =
            type == TCPIP ? target.reconnect() : target.discoverAndConnect(type, serial);
        if (err == aErrNone && target.isConnected()) return true;
        target.disconnect(); // a link that came up without the device answering
        if (presence == Presence::There) trust_presence = false;
    }
    return false;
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

DeviceInfo::DeviceInfo() {
    memset(&spec, 0, sizeof spec);
}

Updater::Updater(const char* server_url, const char* store_folder, UpdaterDisplayInterface& display)
    : server_url(server_url != nullptr && *server_url != '\0' ? server_url
                                                              : UpdateServerRequest::default_url),
      store_folder(store_folder != nullptr ? store_folder : ""), display(display) {}

Updater::~Updater() = default;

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

BirdFile Updater::load_bird(const char* action, const std::string& bird_file, uint32_t serial,
                            uint32_t build, bool download_missing) {
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_folder, "load_bird");
    if (!store) return BirdFile{};
    if (!bird_file.empty()) {
        display.message(Level::INFO, "%s from Birdfile: %s", action, bird_file.c_str());
        return BirdFile(bird_file);
    }
    const UpdaterStoreItem item = store->AddDevice(serial);
    display.message(Level::INFO, "%s firmware with build: %u", action, build);
    const std::string name = std::to_string(build) + kBirdExtension;
    try {
        return item.ReadBirdFile(name);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_Updater, "load_bird: %s\n", e.what());
        if (!download_missing) throw std::runtime_error("Error reading birdfile");
    }
    display.message(Level::INFO, "Downloading firmware build %u", build);
    Download_Firmware(serial, std::to_string(build), false, false);
    return item.ReadBirdFile(name);
}

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, std::string bird_file,
                              uint8_t module_address, uint32_t router_serial, bool override) {
    last_update = UpdateRecord{};
    last_update.device.spec.serial_num = serial;
    if (serial == 0) {
        display.message(Level::ERROR, "Update command must specify the specific device");
        return false;
    }
    // Until the device is reached a stop ends the run at once; from then on it ends the
    // current exchange and leaves the device in a state a new -U finishes.
    interruption::Phases phases(interruption::Phase::Idle, serial);
    // The path is recorded as LATEST_TRANSFER: a line break in it would forge other records.
    if (bird_file.find_first_of("\r\n") != std::string::npos) {
        _show_refused(display, bird_file, "its name holds a line break");
        return false;
    }
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, store_folder, "Update_Firmware");
    if (!store) return false;
    // The device's own folder, made now: its attributes are read for the build and saved after
    // the update, and without the folder they would go to the current directory.
    UpdaterStoreItem item;
    try {
        item = store->AddDevice(serial);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_Updater, "Update_Firmware: %s\n", e.what());
        display.message(Level::ERROR, "Could not create directory for storing BIRD file");
        return false;
    }
    // Two runs on one device would interleave their upgrade commands: the second is refused
    // before it asks the server or touches the device.
    const DeviceLock lock(store_folder, serial);
    if (lock.busy()) {
        if (lock.holder() != 0)
            display.message(Level::ERROR,
                            "Device [%08X] is already being updated by another run (process %d)",
                            serial, static_cast<int>(lock.holder()));
        else
            display.message(Level::ERROR, "Device [%08X] is already being updated by another run",
                            serial);
        return false;
    }
    const uint64_t start = interruption::NowMs();

    if (bird_file.empty() && build == 0) {
        std::string build_text, firmware_text;
        UpdateServerRequest::QueryBuild(serial, build_text, firmware_text, server_url.c_str());
        if (!_decimal_build(build_text, build)) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", build_text.c_str());
            build = 0;
        }
        if (build != 0) {
            try {
                item.ReadBirdFile(std::to_string(build) + kBirdExtension);
            } catch (const std::runtime_error&) {
                display.message(Level::INFO, "New firmware is available.  Updater will proceed if "
                                             "valid firmware is found locally.");
                build = 0;
            }
        }
        // A negative record counts as none.
        const auto recorded = [&](const char* key) {
            const int32_t value = item.attributes.GetInt(key, 0);
            return value > 0 ? static_cast<uint32_t>(value) : 0u;
        };
        if (build == 0) {
            build = recorded("LATEST_DOWNLOAD");
            if (build != 0) display.message(Level::INFO, "Updating with the Latest Download");
        }
        if (build == 0) {
            build = recorded("LATEST_TRANSFER");
            if (build != 0) display.message(Level::INFO, "Updating with the Latest Transfer");
        }
        if (build == 0) {
            display.message(Level::ERROR, "Could not find valid build for this device.");
            return false;
        }
    }

    BirdFile bird;
    try {
        bird = load_bird("Updating", bird_file, serial, build, false);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_Updater, "Update_Firmware: %s\n", e.what());
        display.message(Level::ERROR, "Failed to load bird file");
        return false;
    }
    last_update.file = bird.path;
    // Whatever the file itself can tell is checked before the device is reached: a file that
    // would leave it with part of an image, or without its serial number, is never sent.
    if (bird_file.empty() && bird.GetBuild() != 0 && bird.GetBuild() != build) {
        _show_refused(display, bird.path,
                      "it holds build " + std::to_string(bird.GetBuild()) + ", not " +
                          std::to_string(build));
        return false;
    }
    if (const std::string problem = bird.InstallProblem(); !problem.empty()) {
        _show_refused(display, bird.path, problem);
        return false;
    }
    if (bird.hasSerialOffsets) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!bird.ReplaceSerialNumber(serial)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            display.message(Level::ERROR, "Unable to put the serial number into the firmware");
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }

    interruption::Enter(interruption::Phase::Device);
    if (module_address == 0) module_address = device_link_address;
    Module target(module_address, 0);
    aErr err = _disableLanwire(target, display);
    if (err == aErrNone && router_serial != 0) {
        if (module_address == 0) {
            const std::vector<DeviceInfo> found =
                Discover_VXNetwork_Devices(router_serial, INVALID);
            if (interruption::Requested()) return false;
            if (found.empty()) {
                display.message(Level::ERROR, "Unable to find modules on Network");
                return false;
            }
            const DeviceInfo* entry = nullptr;
            for (const DeviceInfo& info : found)
                if (info.spec.serial_num == serial) entry = &info;
            if (entry == nullptr) {
                display.message(Level::ERROR,
                                "Module address required for indirect firmware update, could "
                                "not find serial number [0x%08X] on network",
                                serial);
                return false;
            }
            target.setModuleAddress(static_cast<uint8_t>(entry->scanned_address));
        }
        Module router(0, 0);
        err = _disableLanwire(router, display);
        if (err == aErrNone) {
            err = router.connect(USB, router_serial);
            if (err == aErrNotFound) err = router.connect(TCPIP, router_serial);
            if (err != aErrNone) {
                display.message(Level::ERROR, "Failed to connect to link module [%08X]",
                                router_serial);
                return false;
            }
            err = target.connectThroughLinkModule(&router);
            if (err != aErrNone) {
                display.message(Level::ERROR, "Failed to connect to module [%08X]", serial);
                return false;
            }
        }
    } else if (err == aErrNone && device_link) {
        err = target.connectFromSpec(*device_link);
        if (err == aErrNone && !_is_device(target, serial)) err = aErrNotFound;
        if (err != aErrNone) {
            display.message(Level::ERROR, "Failed to connect to module [%08X]", serial);
            return false;
        }
    } else if (err == aErrNone) {
        err = target.connect(USB, serial);
        if (err == aErrNotFound) err = target.connect(TCPIP, serial);
        if (err != aErrNone) {
            display.message(Level::ERROR, "Failed to connect to module [%08X]", serial);
            return false;
        }
    }
    if (err == aErrNone) _record_device(target, last_update.device);

    const bool through_router = router_serial != 0;
    const linkType type = _link_type(target);
    if (err == aErrNone && !override && !_validate_birdfile(display, bird, target, serial)) {
        display.message(Level::ERROR, "Birdfile failed validation");
        return false;
    }
    if (interruption::Requested()) return false; // nothing of the device was changed
    // The phases move on as the device does: the loader's start enters the restart, the
    // reboot the wait for the new firmware.
    interruption::Enter(interruption::Phase::Loader);
    const uint32_t load_link = _link_id(target);
    if (err == aErrNone) err = _transfer_loader(display, target, bird);
    if (err == aErrNone &&
        !_await_loader(display, target, type, serial, through_router, load_link)) {
        if (!interruption::Requested())
            display.message(Level::ERROR, "Device [%08X] did not come back in its loader", serial);
        err = interruption::Requested() ? aErrCancel : aErrNotFound;
    }
    interruption::Enter(interruption::Phase::Firmware);
    if (err == aErrNone)
        err = _transfer_firmware(display, target, bird, through_router, uei_bytes_load);
    Running running;
    if (err == aErrNone)
        err = _confirm_update(display, target, type, serial, through_router, bird.GetBuild(),
                              running);
    last_update.build_after = running.build;

    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
        return false;
    }
    // Done with the device: its link is closed before a stop could end the run at once.
    target.disconnect();
    interruption::Enter(interruption::Phase::Updated);
    if (bird_file.empty()) bird_file = std::to_string(build) + kBirdExtension;
    item.attributes.Add("LATEST_TRANSFER", bird_file);
    item.attributes.Add("LAST_TRANSFER_DATE", KeyValueStore::Timestamp());
    if (!item.attributes.Save()) {
        Log::log(DEBUG_Updater, "Update_Firmware: could not record the update of %s\n",
                 bird_file.c_str());
        // The device has the firmware; only the store does not know it.
        display.message(Level::ERROR,
                        "Device [%08X] was updated, but its record could not be saved: %s", serial,
                        std::strerror(item.attributes.SaveError()));
    }
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    display.message(Level::INFO, "Update time: %.4f sec",
                    static_cast<double>(interruption::NowMs() - start) / 1000.0);
    if (running.has_version)
        display.message(Level::INFO, "Device [%08X] now runs version %u.%u.%u, build %u", serial,
                        running.major, running.minor, running.patch, running.build);
    else
        display.message(Level::INFO, "Device [%08X] now runs build %u", serial, running.build);
    return true;
}
