#include "app/Reports.h"

#include <cstdio>

#include "aDefs.h"
#include "app/SafeText.h"
#include "server/UpdateServerRequest.h"

const char* const APP_NAME = "Updater";
const char* const APP_VERSION = "Version: 2.12.2 Mar 13 2026";

using Level = UpdaterDisplayInterface::Level;

void _display_app_version(UpdaterDisplayInterface& display) {
    display.message(Level::INFO, "%s (%s)", APP_NAME, APP_VERSION);
}

void _display_copyright(UpdaterDisplayInterface& display) {
    display.message(Level::INFO, "Copyright (c) 2026 Quenlo. All rights reserved.");
}

// Prints a header naming the link type, then a column header suited to that type, then one row per
// device. TCPIP rows add a bracketed address column. A USB or other device that reported an error
// gets a short error line instead of its details.
void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& list,
                          linkType type) {
    const char* type_name = type == USB ? "USB" : type == TCPIP ? "TCPIP" : "Unknown";
    display.message(Level::INFO, "Discovered Devices: (%s)", type_name);
    if (list.empty()) {
        display.message(Level::INFO, "    No devices found.");
        return;
    }
    if (type == USB)
        display.message(Level::INFO, "    Device    Module   Router  Model          Firmware "
                                     "Version (Build)    Device Name");
    else
        display.message(Level::INFO, "    Device    Module   Router  Model          Firmware "
                                     "Version (Build)   [IP address]       Device Name");
    for (const DeviceInfo& info : list) {
        const linkSpec& spec = info.spec;
        const char* model = aDefs_GetModelName(spec.model);
        // The TCPIP case is tested before the error cases, so a TCPIP device's row is printed with
        // all its fields even when its error is set.
        if (spec.type == TCPIP) {
            // The four bytes of ip_address are printed in memory order, first byte first.
            const auto* ip = reinterpret_cast<const unsigned char*>(&spec.ip_address);
            char address[20];
            snprintf(address, sizeof address, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
            display.message(
                Level::INFO,
                "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                spec.serial_num, spec.module, spec.router, model, info.major, info.minor,
                static_cast<int>(info.patch), info.build, address, SafeText(info.name).c_str());
        } else if (info.error == aErrPermission) {
            // Not to be opened by this user: the serial number when the system knew it, and where
            // the manual tells how to give access.
            char serial[9] = "????????";
            if (spec.serial_num != 0) snprintf(serial, sizeof serial, "%08X", spec.serial_num);
            display.message(Level::INFO,
                            "    %s  [Error (%d): Permission denied; see DEVICE ACCESS in "
                            "man Updater]",
                            serial, static_cast<int>(info.error));
        } else if (info.error != aErrNone) {
            // Any other error hides the device's details and prints only its serial number and
            // error code.
            display.message(Level::INFO,
                            "    %08X  [Error (%d): Is someone else connected to this device?]",
                            spec.serial_num, static_cast<int>(info.error));
        } else {
            display.message(
                Level::INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                spec.serial_num, spec.module, spec.router, model, info.major, info.minor,
                static_cast<int>(info.patch), info.build, SafeText(info.name).c_str());
        }
    }
}

// Rows follow the order returned by SortBuildsByVersion. Each column is padded and cut to 15
// characters, so a 20-character build text shows only its first 15.
void _display_builds(UpdaterDisplayInterface& display, const BuildMap& builds, uint32_t serial) {
    if (builds.empty()) {
        display.message(Level::INFO, "No builds found for device [%08X]", serial);
        return;
    }
    display.message(Level::INFO, "Build List for device [%08X]:\n", serial);
    display.message(Level::INFO, "%-15.15s\t%-15.15s", "Build", "Version");
    // Both texts come from the server or from the store's files and names: no line or column of
    // the list may be broken by them.
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        display.message(Level::INFO, "%-15.15s\t%-15.15s", SafeText(build).c_str(),
                        SafeText(version).c_str());
}

// Prints the four words as fixed-width eight-digit hex.
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
    const auto& w = fingerprint.words;
    display.message(Level::INFO, "[ %08X %08X %08X %08X ]", w[0], w[1], w[2], w[3]);
}

// The token is printed alone, with any control characters replaced by '?'.
void _display_jwt(UpdaterDisplayInterface& display, const std::string& token) {
    display.message(Level::INFO, "%s", SafeText(token).c_str());
}
