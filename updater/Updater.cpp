// The Updater object and the update of a device that answers on its normal link, told in its
// phases: choose the build, load and check the file, connect the target, the loader, the
// firmware, confirm and record.
#include "updater/Updater.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Link.h"
#include "Module.h"
#include "SystemClass.h"
#include "aDefs.h"
#include "aVersion.h"
#include "app/Log.h"
#include "recovery/NXPSerialClass.h"
#include "server/UpdateServerRequest.h"
#include "store/DeviceLock.h"
#include "updater/Interruption.h"
#include "updater/UpdaterShared.h"

using Level = UpdaterDisplayInterface::Level;
using Quenlo::Vorlixane::Link;
using Quenlo::Vorlixane::Module;
using Quenlo::Vorlixane::SystemClass;

namespace {

// Seconds a device that restarts without leaving its link (TCP/IP, behind a router) has to
// answer again.
constexpr uint64_t DEVICE_BACK_SECONDS = 15;
// Pause between questions to a device that failed at once (its link being down).
constexpr uint32_t ANSWER_PAUSE_MS = 100;
// A device that restarted is asked until it answers.
constexpr Retry kDeviceBack{
    .within_ms = DEVICE_BACK_SECONDS * 1000, .pause_ms = ANSWER_PAUSE_MS, .pause_from_start = true};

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
    const Retried answered = _retry(kDeviceBack, [&](int) {
        if (!target.isConnected() || interruption::Requested()) return Try::Stop;
        display.update_spinner(true, kWaitingForDevice);
        uint32_t serial = 0;
        const aErr err = system.getSerialNumber(&serial);
        const bool any = err != aErrTimeout && err != aErrConnection && err != aErrResource;
        return any ? Try::Done : Try::Again;
    });
    return answered == Retried::Done;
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
        _retry(kDeviceBack, [&](int) {
            if (interruption::Requested()) return Try::Stop;
            display.update_spinner(true, kWaitingForDevice);
            err = target.getBuild(&build);
            return err == aErrNone ? Try::Done : Try::Again;
        });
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

// ---- the phases of an update ---------------------------------------------------------------

// Another run holds the device: shown, with that run's process when it is known.
bool _held_elsewhere(UpdaterDisplayInterface& display, const DeviceLock& lock, uint32_t serial) {
    if (!lock.busy()) return false;
    if (lock.holder() != 0)
        display.message(Level::ERROR,
                        "Device [%08X] is already being updated by another run (process %d)",
                        serial, static_cast<int>(lock.holder()));
    else
        display.message(Level::ERROR, "Device [%08X] is already being updated by another run",
                        serial);
    return true;
}

// Chooses the build when none was asked for: the server's newest when the store has its file,
// else the latest download, else the latest transfer the device's record names. False, shown,
// when there is none.
bool _choose_build(UpdaterDisplayInterface& display, const std::string& server_url,
                   UpdaterStoreItem& item, uint32_t serial, uint32_t& build) {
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
    return true;
}

// The file named, or the build's from the store; false, shown, when it cannot be loaded.
bool _load_file(Updater& updater, const std::string& bird_file, uint32_t serial, uint32_t build,
                BirdFile& bird) {
    try {
        bird = updater.load_bird("Updating", bird_file, serial, build, false);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_Updater, "Update_Firmware: %s\n", e.what());
        updater.Display().message(Level::ERROR, "Failed to load bird file");
        return false;
    }
    return true;
}

// Whatever the file itself can tell is checked before the device is reached: a file that would
// leave it with part of an image, or without its serial number, is never sent. The serial
// number goes into the firmware where the file has room for it.
bool _check_file(UpdaterDisplayInterface& display, BirdFile& bird, const std::string& bird_file,
                 uint32_t serial, uint32_t build) {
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
    return true;
}

// A device found by its serial number: over USB, else over TCP/IP.
aErr _connect_by_serial(Module& module, uint32_t serial) {
    const aErr err = module.connect(USB, serial);
    return err == aErrNotFound ? module.connect(TCPIP, serial) : err;
}

// The target behind the router, its address found by a scan of the router's network when none
// was given. False when the update ends here (shown, unless a stop ended the scan).
bool _connect_through_router(Updater& updater, Module& target, uint32_t serial,
                             uint32_t router_serial, aErr& err) {
    UpdaterDisplayInterface& display = updater.Display();
    if (target.getModuleAddress() == 0) {
        const std::vector<DeviceInfo> found =
            updater.Discover_VXNetwork_Devices(router_serial, INVALID);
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
                            "Module address required for indirect firmware update, could not "
                            "find serial number [0x%08X] on network",
                            serial);
            return false;
        }
        target.setModuleAddress(static_cast<uint8_t>(entry->scanned_address));
    }
    Module router(0, 0);
    err = _disableLanwire(router, display);
    if (err != aErrNone) return true;
    if (_connect_by_serial(router, router_serial) != aErrNone) {
        display.message(Level::ERROR, "Failed to connect to link module [%08X]", router_serial);
        return false;
    }
    err = target.connectThroughLinkModule(&router);
    if (err != aErrNone) {
        display.message(Level::ERROR, "Failed to connect to module [%08X]", serial);
        return false;
    }
    return true;
}

// Connects the target: behind its router, at the link another run handed over, or found by its
// serial number. False when the update ends here, its failure shown; otherwise err tells
// whether the target was reached (a link that could not be set up ends the update later).
bool _connect_target(Updater& updater, Module& target, uint32_t serial, uint32_t router_serial,
                     const linkSpec* device_link, aErr& err) {
    UpdaterDisplayInterface& display = updater.Display();
    err = _disableLanwire(target, display);
    if (err != aErrNone) return true;
    if (router_serial != 0)
        return _connect_through_router(updater, target, serial, router_serial, err);
    if (device_link != nullptr) {
        err = target.connectFromSpec(*device_link);
        if (err == aErrNone && !_is_device(target, serial)) err = aErrNotFound;
    } else {
        err = _connect_by_serial(target, serial);
    }
    if (err != aErrNone) {
        display.message(Level::ERROR, "Failed to connect to module [%08X]", serial);
        return false;
    }
    return true;
}

// The loader's blocks, its start, and the device back in it.
aErr _loader_phase(UpdaterDisplayInterface& display, Module& target, BirdFile& bird, linkType type,
                   uint32_t serial, bool through_router) {
    const uint32_t load_link = _link_id(target);
    aErr err = _transfer_loader(display, target, bird);
    if (err == aErrNone &&
        !_await_loader(display, target, type, serial, through_router, load_link)) {
        if (!interruption::Requested())
            display.message(Level::ERROR, "Device [%08X] did not come back in its loader", serial);
        err = interruption::Requested() ? aErrCancel : aErrNotFound;
    }
    return err;
}

// The device's record of the update, and what the user is told of it.
void _record_update(UpdaterDisplayInterface& display, UpdaterStoreItem& item, std::string bird_file,
                    uint32_t build, uint32_t serial, uint64_t start, const Running& running) {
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
}

} // namespace

DeviceInfo::DeviceInfo() {
    memset(&spec, 0, sizeof spec);
}

Updater::Updater(const char* server_url, const char* store_folder, UpdaterDisplayInterface& display)
    : server_url(server_url != nullptr && *server_url != '\0' ? server_url
                                                              : UpdateServerRequest::default_url),
      store_folder(store_folder != nullptr ? store_folder : ""), display(display) {}

Updater::~Updater() = default;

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
    if (_held_elsewhere(display, lock, serial)) return false;
    const uint64_t start = interruption::NowMs();

    if (bird_file.empty() && build == 0 && !_choose_build(display, server_url, item, serial, build))
        return false;
    BirdFile bird;
    if (!_load_file(*this, bird_file, serial, build, bird)) return false;
    last_update.file = bird.path;
    if (!_check_file(display, bird, bird_file, serial, build)) return false;

    interruption::Enter(interruption::Phase::Device);
    Module target(module_address != 0 ? module_address : device_link_address, 0);
    aErr err = aErrNone;
    if (!_connect_target(*this, target, serial, router_serial,
                         device_link ? &*device_link : nullptr, err))
        return false;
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
    if (err == aErrNone) err = _loader_phase(display, target, bird, type, serial, through_router);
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
    _record_update(display, item, bird_file, build, serial, start, running);
    return true;
}
