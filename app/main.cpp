// Entry point: parse the command line, make sure the store folder exists, then run the
// requested commands against one Updater in a fixed order: -N, -G, then the first of
// -D, -U, -B, -L, -J.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "BuildPath.h"
#include "aDirectory.h"
#include "app/CLI_Display.h"
#include "app/Handoff.h"
#include "app/JsonReport.h"
#include "app/Log.h"
#include "app/ManyDevices.h"
#include "app/Parameters.h"
#include "app/Reports.h"
#include "server/HTTPRequest.h"
#include "store/UpdaterStore.h"
#include "updater/Interruption.h"
#include "updater/Updater.h"

namespace {

using Level = UpdaterDisplayInterface::Level;

constexpr size_t kHomeDirectorySize = 2048;

// Set when this run updates one device for a parent run that updates many.
std::optional<Handoff> g_handoff;
constexpr uint32_t kStoreFolderMode = 0755;

// The store root: <home>/.quenlo or the -i folder, followed by "updater". Empty on failure.
std::string _store_folder(CLI_Display& display, const Parameters& params) {
    std::string base = params.store_directory;
    if (base.empty()) {
        char home[kHomeDirectorySize] = "";
        aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
        // An empty home would put the store under the root folder.
        if (err == aErrNone && home[0] == '\0') err = aErrNotFound;
        if (err != aErrNone) {
            Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", err);
            return {};
        }
        base = BuildPath(home, ".quenlo");
    }
    std::string folder = BuildPath(base, "updater");
    if (aDirectory_Ensure(folder.c_str(), kStoreFolderMode) != aErrNone) {
        display.message(Level::ERROR, "Could not find updater directory at %s", folder.c_str());
        return {};
    }
    return folder;
}

int _discover(CLI_Display& display, JsonReport* json, Updater& updater, const Parameters& params) {
    linkType type = INVALID;
    if (params.transport_given && params.transport != TRANSPORT_RECOVER)
        type = static_cast<linkType>(params.transport);
    const size_t errors = display.errors().size();
    std::vector<DeviceInfo> list;
    if (params.router_serial_number != 0) {
        display.message(Level::INFO, "Searching for Vorlixane Network devices connected to %08X",
                        params.router_serial_number);
        list = updater.Discover_VXNetwork_Devices(params.router_serial_number, type);
    } else {
        if (type == INVALID) type = USB;
        display.message(Level::INFO, "Searching for Vorlixane devices");
        list = updater.Discover_Devices(type);
    }
    if (json != nullptr)
        json->discover(list, type, params.router_serial_number, display.errors().size() == errors);
    else
        _display_device_list(display, list, type);
    return 0;
}

// The first error shown since `from` errors had been; empty when none was.
std::string _first_error(const CLI_Display& display, size_t from) {
    return display.errors().size() > from ? display.errors()[from] : std::string();
}

double _seconds_since(uint64_t start_ms) {
    return static_cast<double>(interruption::NowMs() - start_ms) / 1000.0;
}

// The build the store recorded as the device's latest download; 0 when none. Reads only.
uint32_t _latest_download(const std::string& store_folder, uint32_t serial) {
    UpdaterStoreItem item(store_folder, UpdaterStore::SerialName(serial), STORE_ITEM_FOLDER,
                          UpdaterStoreItem::Attributes::ReadOnly);
    const int32_t build = item.attributes.GetInt("LATEST_DOWNLOAD", 0);
    return build > 0 ? static_cast<uint32_t>(build) : 0;
}

int _update(CLI_Display& display, Updater& updater, const Parameters& params) {
    char* end = nullptr;
    uint32_t build = _get_int_arg(params.build.c_str(), &end);
    updater.Set_UEIBytes_Load(params.uei_bytes_load);
    bool ok;
    if (params.transport == TRANSPORT_RECOVER) {
        // Without a port no boot ROM can answer, and the loader download would be for nothing.
        if (params.serial_port.empty()) {
            display.message(Level::ERROR, "Must specify the serial port used for connecting");
            return 1;
        }
        ok = updater.Recover_Firmware(params.serial_port, build, params.baud_rate,
                                      params.serial_number, params.bird_file,
                                      params.override_model_check);
    } else if (params.serial_number == 0) {
        display.message(Level::ERROR, "Must specify the specific device to be updated");
        return 1;
    } else {
        if (g_handoff && g_handoff->link) updater.Set_Device_Link(*g_handoff->link);
        if (g_handoff) updater.Set_Device_Link_Address(g_handoff->address);
        ok = updater.Update_Firmware(params.serial_number, build, params.bird_file,
                                     params.module_address, params.router_serial_number,
                                     params.override_model_check);
    }
    return ok ? 0 : 1;
}

// -B, -L and -J all need a device.
bool _require_serial(CLI_Display& display, const Parameters& params, const char* command) {
    if (params.serial_number != 0) return true;
    display.message(Level::ERROR, "Error must supply a serial number for the %s command", command);
    _display_usage(false, false);
    return false;
}

// With --json, the run's one JSON document goes to standard output as it ends; a child run
// hands it to its parent instead.
int _finish(CLI_Display& display, const JsonReport* json, int status) {
    if (json == nullptr) return status;
    if (g_handoff)
        display.status_line("result " + json->document(status, display.errors(), -1));
    else
        fprintf(stdout, "%s\n", json->document(status, display.errors()).c_str());
    return status;
}

int _run(CLI_Display& display, JsonReport* json, Parameters& params) {
    const std::string store_option = params.store_directory;
    std::string store_folder = _store_folder(display, params);
    if (store_folder.empty()) return 1;
    params.store_directory = store_folder;

    // The update server's total time-out holds for all of this run's requests together.
    HTTPRequest::StartRunBudget();
    Updater updater(params.server_url.c_str(), params.store_directory.c_str(), display);
    int status = 0;
    bool download_failed = false;

    if (params.commands.IsSet(CMD_FINGERPRINT)) {
        if (params.serial_port.empty()) {
            display.message(Level::ERROR, "Must specify the serial port used for connecting");
            return 1;
        }
        Fingerprint fingerprint;
        const bool got =
            updater.Get_Fingerprint(fingerprint, params.serial_port, DEFAULT_RECOVERY_SERIAL,
                                    params.bird_file, params.baud_rate, true);
        if (json != nullptr)
            json->fingerprint(params.serial_port, got ? &fingerprint : nullptr,
                              updater.ChipFamily());
        else if (got)
            _display_fingerprint(display, fingerprint);
        if (!got) {
            // A failure with a cause of its own (a busy port, a loader missing) has said so.
            if (!updater.FailureShown()) display.message(Level::ERROR, "Got no response from chip");
            status = 1;
        }
    }

    // Several devices: each gets a run of its own, which does -G too when asked.
    if (params.commands.IsSet(CMD_UPDATE) &&
        (params.serial_numbers.size() > 1 || params.all_devices))
        return UpdateMany(display, json, updater, params, store_option);

    if (params.commands.IsSet(CMD_GET_BUILD)) {
        if (params.serial_number == 0) {
            display.message(Level::ERROR, "-G must specify a specific device via -d");
            display.message(Level::ERROR, "--help for usage information");
            return 1;
        }
        display.message(Level::INFO, "Retrieving firmware for device with serial number %08X",
                        params.serial_number);
        if (params.build.empty()) {
            display.message(Level::INFO, "No build specified");
            display.message(Level::INFO, "Using Latest build");
        } else {
            display.message(Level::INFO, "Retrieving firmware build %s", params.build.c_str());
        }
        const uint64_t start = interruption::NowMs();
        const size_t errors = display.errors().size();
        const uint32_t before =
            json != nullptr ? _latest_download(params.store_directory, params.serial_number) : 0;
        uint32_t got = updater.Download_Firmware(params.serial_number, params.build,
                                                 params.override_model_check, false);
        if (json != nullptr)
            json->download(params.serial_number, before, got,
                           got != 0 ? BuildPath(params.store_directory,
                                                UpdaterStore::SerialName(params.serial_number),
                                                std::to_string(got) + ".bird")
                                    : std::string(),
                           got != 0, interruption::Requested(), _first_error(display, errors),
                           _seconds_since(start));
        if (got != 0) {
            display.message(Level::INFO, "Stored build %u for device [%08X] in %s", got,
                            params.serial_number, updater.StoredFile().c_str());
            // A later -U of this run installs exactly the build just stored.
            params.build = std::to_string(got);
            status = 0;
        } else {
            status = 1;
            download_failed = true;
        }
    }

    if (params.commands.IsSet(CMD_DISCOVER)) return _discover(display, json, updater, params);
    // The build asked for is not there: installing whatever the store held before would
    // report another build's update as this one's.
    if (params.commands.IsSet(CMD_UPDATE)) {
        if (download_failed) return 1;
        const uint64_t start = interruption::NowMs();
        const size_t errors = display.errors().size();
        const int updated = _update(display, updater, params);
        if (json != nullptr && params.transport != TRANSPORT_RECOVER)
            json->update(params.serial_number, updater.LastUpdate(), updated == 0,
                         interruption::Requested(), _first_error(display, errors),
                         _seconds_since(start));
        return updated;
    }
    // -B and -J fail when the server did not answer or refused; an empty list is an answer.
    if (params.commands.IsSet(CMD_LIST_BUILDS)) {
        if (!_require_serial(display, params, "List Builds")) return 1;
        bool answered = false;
        const BuildMap builds = updater.Get_BuildList(params.serial_number, &answered);
        if (json != nullptr)
            json->builds("server", params.serial_number, builds, answered);
        else
            _display_builds(display, builds, params.serial_number);
        return answered ? 0 : 1;
    }
    if (params.commands.IsSet(CMD_LIST_LOCAL_BUILDS)) {
        if (!_require_serial(display, params, "List Local Builds")) return 1;
        const size_t errors = display.errors().size();
        const BuildMap builds = updater.Get_BuildListLocal(params.serial_number);
        if (json != nullptr)
            json->builds("store", params.serial_number, builds, display.errors().size() == errors);
        else
            _display_builds(display, builds, params.serial_number);
        return 0;
    }
    if (params.commands.IsSet(CMD_GET_JWT)) {
        if (!_require_serial(display, params, "Get JWT")) return 1;
        const std::string token = updater.Get_JWT(params.serial_number);
        if (json != nullptr)
            json->jwt(params.serial_number, token);
        else
            _display_jwt(display, token);
        return token.empty() ? 1 : 0;
    }
    _release_params(&params);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    CLI_Display display;
    Parameters params;
    Log::SetOutput(stderr);

    const int refused = _get_params(display, argc, argv, &params);
    // --version takes the line as help does: the version line alone.
    if (params.version_requested) {
        _display_app_version(display);
        return 0;
    }
    // --json: one JSON document on standard output, every message on standard error.
    JsonReport report;
    JsonReport* json = params.json ? &report : nullptr;
    display.set_json_mode(params.json);
    // A child run of a many-device update: its status and result go to its parent.
    if (const char* handoff = getenv(kHandoffVariable); handoff != nullptr) {
        g_handoff = ParseHandoff(handoff);
        unsetenv(kHandoffVariable);
        if (g_handoff) {
            display.set_status_fd(g_handoff->status_fd);
            json = &report;
        }
    }

    if (refused != 0) {
        _display_app_version(display);
        _display_copyright(display);
        _display_usage(false, false);
        _release_params(&params);
        return _finish(display, json, 1);
    }
    _display_app_version(display);
    if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(CMD_ALL)) {
        _display_copyright(display);
        _display_usage(params.debug_mask_given, params.help_requested);
        _release_params(&params);
        return _finish(display, json, 0);
    }
    // A stop ends the run: at once while no device is being changed, else after the current
    // exchange, and then with the one line that says where the device stands.
    interruption::Install();
    interruption::Phases phases(interruption::Phase::Idle, 0);
    int status = 1;
    try {
        status = _run(display, json, params);
    } catch (const std::bad_alloc&) {
        // The devices and the store are left as every operation leaves them on a failure.
        display.message(Level::ERROR, "Not enough memory to go on");
        try {
            return _finish(display, json, 1);
        } catch (const std::bad_alloc&) {
            return 1;
        }
    } catch (const std::exception& e) {
        display.message(Level::ERROR, "Unexpected failure: %s", e.what());
        return _finish(display, json, 1);
    }
    if (interruption::Requested()) {
        display.message(Level::ERROR, "%s", interruption::StopMessage().c_str());
        status = 1;
    }
    return _finish(display, json, status);
}
