// Firmware acquisition from the update server and the store, and build listing.
#include "updater/Updater.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <thread>

#include "BuildPath.h"
#include "app/Log.h"
#include "server/UpdateServerRequest.h"
#include "store/KeyValueStore.h"
#include "store/UpdaterStore.h"
#include "updater/Interruption.h"
#include "updater/UpdaterShared.h"

namespace {

using Level = UpdaterDisplayInterface::Level;

constexpr auto kSpinnerStep = std::chrono::milliseconds(100);

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// The server lists build for the device. A listed build that is not a decimal number matches
// nothing.
bool _valid_build(uint32_t serial, uint32_t build, const char* url) {
    UpdateServerRequest::BuildMap builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, url)) return false;
    for (const auto& [text, version] : builds) {
        uint32_t listed = 0;
        if (!_decimal_build(text, listed)) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
            continue;
        }
        if (listed == build) return true;
    }
    return false;
}

// A server's text as one short line: control bytes shown as "?", at most 32 characters.
std::string _printable(const std::string& text) {
    constexpr size_t kShown = 32;
    std::string shown = text.substr(0, kShown);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    if (text.size() > kShown) shown += "...";
    return shown;
}

// The server answers; otherwise the failure is shown.
bool _server_answers(UpdaterDisplayInterface& display, const char* url) {
    if (UpdateServerRequest::ping(url)) return true;
    display.message(Level::ERROR, "Server request failed for %s", url);
    _server_problem_hint(display, UpdateServerRequest::LastProblem());
    return false;
}

// What the download thread is handed: copies of everything it reads, and the two places it
// writes, which the main thread reads only after joining it.
struct DownloadJob {
    std::string url;
    uint32_t serial;
    std::string firmware;
    std::string build;
    bool no_cal;
    std::string* payload;
    TransportProblem* problem;
    std::promise<bool>* result;
};

void _download(DownloadJob job) {
    bool ok = false;
    try {
        ok = UpdateServerRequest::GetBuild(job.serial, job.firmware.c_str(), job.build.c_str(),
                                           *job.payload, job.url.c_str(), job.no_cal);
        if (!ok) *job.problem = UpdateServerRequest::LastProblem();
    } catch (const std::exception& e) {
        Log::log(DEBUG_Updater, "Download_Firmware: %s\n", e.what());
        ok = false;
    }
    job.result->set_value(ok);
}

} // namespace

uint32_t Updater::Download_Firmware(uint32_t serial, const std::string& build, bool override,
                                    bool no_cal) {
    stored_file.clear();
    uint32_t build_number = 0;
    if (!build.empty() && !_decimal_build(build, build_number)) {
        display.message(Level::ERROR, "Build number '%s' must be an number", build.c_str());
        return 0;
    }
    if (serial == 0) {
        display.message(Level::ERROR, "Serial Number must be non-zero");
        return 0;
    }
    // A stop ends the run at once: the file and its record are written whole or not at all.
    interruption::Phases phases(interruption::Phase::Download, serial);
    const char* url = server_url.c_str();
    if (!_server_answers(display, url)) return 0;

    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, store_folder, "Download_Firmware");
    if (!store) return 0;
    // The device's own folder; the store's name search would also take "0012AB34.old".
    if (!store->HasDevice(serial))
        Log::log(DEBUG_APP, "Could not find device in our update history.\n");
    UpdaterStoreItem item;
    try {
        item = store->AddDevice(serial);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_Updater, "Download_Firmware: %s\n", e.what());
        display.message(Level::ERROR, "Could not create directory for storing BIRD file");
        return 0;
    }

    std::string build_text, firmware;
    if (!UpdateServerRequest::QueryBuild(serial, build_text, firmware, url)) {
        display.message(Level::ERROR, "No build information for device");
        _server_problem_hint(display, UpdateServerRequest::LastProblem());
        return 0;
    }
    // The newest build is downloaded under its number: without one there is nothing to ask
    // for, and a file stored as "0.bird" would name no build at all.
    if (build.empty() && (!_decimal_build(build_text, build_number) || build_number == 0)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", build_text.c_str());
        display.message(Level::ERROR, "The update server's latest build [%s] is not a build number",
                        _printable(build_text).c_str());
        return 0;
    }

    display.message(Level::INFO, "Retrieving build %u", build_number);
    if (override) {
        display.message(Level::INFO, "Override specified, skipping validation of build %u",
                        build_number);
    } else {
        display.message(Level::INFO, "Validating build %u with server", build_number);
        if (!_valid_build(serial, build_number, url)) {
            display.message(Level::ERROR, "No valid build %u", build_number);
            _server_problem_hint(display, UpdateServerRequest::LastProblem());
            return 0;
        }
        display.message(Level::INFO, "Build %u is valid", build_number);
    }

    // The request runs on its own thread so that the console shows it is alive.
    std::string payload;
    TransportProblem problem;
    std::promise<bool> promise;
    std::future<bool> downloaded = promise.get_future();
    bool ok = false;
    {
        std::jthread worker(_download,
                            DownloadJob{server_url, serial, firmware, std::to_string(build_number),
                                        no_cal, &payload, &problem, &promise});
        display.update_spinner(true, "Downloading");
        while (downloaded.wait_for(kSpinnerStep) != std::future_status::ready)
            display.update_spinner(true, "Downloading");
        display.update_spinner(false, "Downloading");
        ok = downloaded.get();
    } // joined here
    if (!ok) {
        display.message(Level::ERROR, "Download failed");
        _server_problem_hint(display, problem);
    }
    if (payload.empty()) {
        display.message(Level::ERROR, "Failed to retrieve a valid BIRD file");
        return 0;
    }

    // Only bytes that load as a BIRD file may replace what the store holds: a damaged download
    // must not destroy a good copy, nor be recorded as the latest one.
    size_t length = 0;
    std::unique_ptr<unsigned char, FreeDeleter> bytes(
        UpdateServerRequest::base64_decode(payload.data(), payload.size(), &length));
    payload.clear();
    BirdFile file;
    if (!bytes || length == 0 || !BirdFile::VerifyHeader(bytes.get(), length) ||
        !file.LoadBytes(bytes.get(), length) || !file.damage.empty()) {
        Log::log(DEBUG_Updater, "Download_Firmware: build %u: %s\n", build_number,
                 !bytes                ? "the payload is no Base64 text"
                 : file.damage.empty() ? "the payload is no loadable BIRD file"
                                       : file.damage.c_str());
        display.message(Level::ERROR, "Failed to retrieve a valid BIRD file");
        return 0;
    }
    // Stored under the build asked for, a file of another build would be installed and
    // listed as that build.
    if (const uint32_t inside = file.GetBuild(); inside != 0 && inside != build_number) {
        display.message(Level::ERROR,
                        "The update server sent build %u for build %u; nothing was stored", inside,
                        build_number);
        return 0;
    }

    const std::string time = KeyValueStore::Timestamp();
    const std::string file_name = std::to_string(build_number) + kBirdExtension;
    const aErr written = item.WriteFile(file_name, bytes.get(), length);
    bytes.reset();
    if (written != aErrNone) {
        display.message(Level::ERROR, "Failed to write file with %d", static_cast<int>(written));
        return 0;
    }
    stored_file = item.PathOf(file_name);
    item.attributes.Add("LATEST_DOWNLOAD", file_name);
    item.attributes.Add("LAST_DOWNLOAD_DATE", time);
    if (!item.attributes.Save()) {
        Log::log(DEBUG_Updater, "Download_Firmware: could not record the download of %s\n",
                 file_name.c_str());
        // The file is there and -b finds it; only the record of the latest download is not.
        display.message(Level::ERROR, "Build %u was stored, but its record could not be saved: %s",
                        build_number, std::strerror(item.attributes.SaveError()));
    }
    return build_number;
}

BuildMap Updater::Get_BuildList(uint32_t serial, bool* answered) {
    BuildMap builds;
    if (answered != nullptr) *answered = false;
    const char* url = server_url.c_str();
    if (!_server_answers(display, url)) return builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, url)) {
        display.message(Level::ERROR, "Failed to retrieve builds for %08X", serial);
        _server_problem_hint(display, UpdateServerRequest::LastProblem());
        return builds;
    }
    if (answered != nullptr) *answered = true;
    return builds;
}

BuildMap Updater::Get_BuildListLocal(uint32_t serial) {
    BuildMap builds;
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, store_folder, "Get_BuildListLocal");
    if (!store) return builds;
    std::vector<UpdaterStoreItem> items;
    store->FindLocalBuilds(serial, items);
    for (const UpdaterStoreItem& item : items) {
        const std::string& name = item.Name();
        std::string version;
        if (item.IsValid()) {
            const std::string path = BuildPath(item.BasePath(), name);
            if (BirdFile::VerifyFile(path)) {
                // One damaged file must not end the listing: it is shown without a version.
                try {
                    version = BirdFile(path).GetVersion();
                    if (!version.empty())
                        Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n",
                                 path.c_str());
                } catch (const std::exception& e) {
                    Log::log(DEBUG_Updater, "Get_BuildListLocal: %s: %s\n", path.c_str(), e.what());
                }
            } else {
                Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
            }
        }
        builds.emplace(name.substr(0, name.find(kBirdExtension)), version);
    }
    return builds;
}

std::string Updater::Get_JWT(uint32_t serial) {
    std::string token;
    const char* url = server_url.c_str();
    if (!_server_answers(display, url)) return token;
    if (!UpdateServerRequest::GetDeviceJWT(serial, token, url)) {
        display.message(Level::ERROR, "Failed to retrieve jwt for %08X", serial);
        _server_problem_hint(display, UpdateServerRequest::LastProblem());
    }
    return token;
}
