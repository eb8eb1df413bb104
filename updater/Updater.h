// The application's single service object: one per run, one operation per command. Every
// operation reports its own failures on the display it was built with.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aError.h"
#include "aLinkSpec.h"
#include "app/UpdaterDisplayInterface.h"
#include "store/BirdFile.h"
#include "updater/UpdaterConstants.h"

// One discovered device.
struct DeviceInfo {
    DeviceInfo();

    // How the device is reached; module and router are what the device reports about itself,
    // model is its model code.
    linkSpec spec;
    uint16_t scanned_address = 0; // I2C address found by a router scan; 0 when direct
    uint32_t build = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint32_t patch = 0;
    std::string model_name;
    std::string name;      // read only from firmware 2.10.4 on
    aErr error = aErrNone; // first error met while querying the device
};

// What the last Update_Firmware reached and did, for reports. device: the device as reached
// (spec.type INVALID while it was not), with its build before the update; build_after: the
// build it answered with after the update, 0 when that was not confirmed; file: the BIRD file
// loaded for it.
struct UpdateRecord {
    DeviceInfo device;
    uint32_t build_after = 0;
    std::string file;
};

// Four 32-bit words identifying a chip, word 0 first.
struct Fingerprint {
    std::array<uint32_t, 4> words{};
};

using BuildMap = std::map<std::string, std::string>; // build number text -> version text

class NXPSerialClass;

class Updater {
public:
    Updater(const char* server_url, const char* store_folder, UpdaterDisplayInterface& display);
    ~Updater();

    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    void Set_UEIBytes_Load(bool load) { uei_bytes_load = load; }
    // The device's link as another run's discovery found it (a parent run updating many
    // devices): the next Update_Firmware connects there rather than looking for the device,
    // and goes on only when the serial number it was asked for answers.
    void Set_Device_Link(const linkSpec& spec) { device_link = spec; }
    // The same for a device behind a router: its address there, which then needs no scan.
    void Set_Device_Link_Address(uint8_t address) { device_link_address = address; }
    const UpdateRecord& LastUpdate() const { return last_update; }

    // Updating a connected device. build 0: choose one; empty bird_file: take it from the
    // store; module_address 0: find it by a scan (router only); router_serial 0: direct link;
    // override skips the file's model and serial checks.
    bool Update_Firmware(uint32_t serial, uint32_t build, std::string bird_file,
                         uint8_t module_address, uint32_t router_serial, bool override);

    // The file to install: the one named, else the build's file in the device's store folder,
    // downloaded first when missing and download_missing is set. Throws a runtime error when
    // no file can be loaded.
    BirdFile load_bird(const char* action, const std::string& bird_file, uint32_t serial,
                       uint32_t build, bool download_missing);

    // Firmware acquisition. Download_Firmware returns the build stored, 0 on failure; an empty
    // build means the newest one. Get_BuildList sets *answered to whether the server answered
    // with a list (which may be empty); Get_JWT's token is empty exactly when it failed.
    uint32_t Download_Firmware(uint32_t serial, const std::string& build, bool override,
                               bool no_cal);
    // The path of the file the last successful Download_Firmware stored.
    const std::string& StoredFile() const { return stored_file; }
    BuildMap Get_BuildList(uint32_t serial, bool* answered = nullptr);
    BuildMap Get_BuildListLocal(uint32_t serial);
    std::string Get_JWT(uint32_t serial);

    // Discovery. type 0 searches USB, then TCP/IP; for the network scan it means that the
    // router's link type is to be found first.
    std::vector<DeviceInfo> Discover_Devices(linkType type);
    // The devices as discovery lists them, without asking each for its name and version (a
    // run that updates many leaves that to each device's own update). With serial numbers
    // given, the search ends as soon as each of them was found. Each device found also goes to
    // `each` at once (when given), which returns false to end the search.
    std::vector<DeviceInfo> Find_Devices(linkType type, const std::vector<uint32_t>& wanted,
                                         const std::function<bool(const DeviceInfo&)>& each = {});
    std::vector<DeviceInfo> Discover_VXNetwork_Devices(uint32_t router_serial, linkType type);

    // Recovery and fingerprinting. A failed Get_Fingerprint has shown its own error when
    // FailureShown() says so (a busy port, an LPC part that no longer answers, a loader the
    // store and server do not have, a loader that does not appear); otherwise no boot ROM
    // answered, which its caller says.
    bool Get_Fingerprint(Fingerprint& out, const std::string& port, uint32_t serial,
                         const std::string& bird_file, uint32_t baud, bool reset_after);
    bool FailureShown() const { return failure_shown; }
    bool Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                          const std::string& bird_file, bool override);

    const std::string& ServerUrl() const { return server_url; }
    const std::string& StoreFolder() const { return store_folder; }
    UpdaterDisplayInterface& Display() { return display; }
    uint8_t ChipFamily() const { return chip_family; }

private:
    // also_rate: a second rate at which to look for an LPC part, which an interrupted run
    // may have left at the rate it was moved to.
    bool fingerprint(Fingerprint& out, const std::string& port, uint32_t serial,
                     const std::string& bird_file, uint32_t baud, uint32_t also_rate,
                     bool reset_after);

    std::string server_url;
    std::string store_folder;
    UpdaterDisplayInterface& display;
    uint8_t chip_family = 0;
    bool uei_bytes_load = false;
    bool failure_shown = false;
    std::optional<linkSpec> device_link;
    uint8_t device_link_address = 0;
    UpdateRecord last_update;
    std::string stored_file;
    // The LPC part's port from its identification on, so that no other program takes it
    // between identification and transfer.
    std::unique_ptr<NXPSerialClass> lpc_port;
};
