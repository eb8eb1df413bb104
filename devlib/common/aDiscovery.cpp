/*
 * Discovery entry points: dispatch by link type, USB enumeration, look-ups by serial number.
 */
#include "aDiscovery.h"

#include <libusb.h>

#include <cstdio>
#include <cstring>

#include "aDiscoveryPrivate.h"
#include "aUSB.h"
#include "aUSBPrivate.h"

namespace {

// Fills a USB specifier from a device's serial number and product id; the model keeps only the
// id's low byte (0x1234 gives 0x34), and usb_id repeats the serial number.
void sCopyToUSBLinkspec(linkSpec* spec, uint32_t serial, uint16_t productId) {
    spec->type = USB;
    spec->serial_num = serial;
    spec->module = 0;
    spec->router = 0;
    spec->router_serial_num = 0;
    spec->model = productId & 0xFF;
    spec->usb_id = serial;
}

// The serial number a USB device's record in sysfs gives (the kernel reads the descriptor when
// the device arrives), for a device this process may not open; false when there is none that
// reads as a serial number of the family.
bool sSysfsSerial(libusb_device* device, uint32_t* serial) {
    // Builds the device's sysfs name from its bus and port chain (bus 3, ports 1 then 4 give
    // "3-1.4"), at most eight ports deep, then reads its "serial" file.
    uint8_t ports[8];
    const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    if (depth <= 0) return false;
    char path[96];
    int n = std::snprintf(path, sizeof path, "/sys/bus/usb/devices/%u-%u",
                          libusb_get_bus_number(device), ports[0]);
    for (int i = 1; i < depth; ++i)
        n += std::snprintf(path + n, sizeof path - static_cast<size_t>(n), ".%u", ports[i]);
    std::snprintf(path + n, sizeof path - static_cast<size_t>(n), "/serial");
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return false;
    char text[32] = {};
    const bool read = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    if (!read) return false;
    // Cuts the line's newline so that only the serial text is parsed.
    text[std::strcspn(text, "\n")] = '\0';
    return vxusb_serial_from_text(text, serial);
}

uint32_t sEnumerateUSB(linkType type, aDiscoveryModuleFoundProc callback, void* reference,
                       aDiscoveryDeniedProc denied = nullptr, void* deniedReference = nullptr) {
    const vxusb_context_use use;
    libusb_context* context = use.get();
    // A null context or a failed list returns 0 before any list exists, so nothing needs freeing.
    if (context == nullptr) return 0; // no USB on this machine
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) return 0;

    uint32_t counted = 0;
    bool goOn = true;
    // The walk stops early once the found or denied callback returns false, or a specifier cannot
    // be made.
    for (ssize_t i = 0; i < count && goOn; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS ||
            !is_vorlixane_device(&descriptor) || descriptor.iSerialNumber == 0)
            continue;
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(list[i], &handle);
        // A device refused for access goes to denied, with its serial number from sysfs or 0, and
        // is never counted; without denied it is skipped like any other failed open.
        if (opened == LIBUSB_ERROR_ACCESS && denied != nullptr) {
            uint32_t serial = 0;
            if (!sSysfsSerial(list[i], &serial)) serial = 0;
            goOn = denied(serial, descriptor.idProduct, deniedReference);
            continue;
        }
        if (opened != LIBUSB_SUCCESS) continue;
        unsigned char text[32] = {};
        // At most 31 bytes into a zeroed buffer keep the text terminated; only text of exactly 8
        // characters that parses as a serial number goes on.
        const int n = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text,
                                                         sizeof text - 1);
        libusb_close(handle);
        uint32_t serial = 0;
        if (n != 8 || !vxusb_serial_from_text(reinterpret_cast<char*>(text), &serial)) continue;
        // The device's location is recorded under its serial number before the callback sees the
        // specifier.
        vxusb_remember_location(serial, list[i]);
        linkSpec* spec = aLinkSpec_Create(type);
        if (spec == nullptr) break;
        sCopyToUSBLinkspec(spec, serial, descriptor.idProduct);
        // The specifier is destroyed right after the callback, so a callback must copy whatever it
        // keeps; only a callback that sets the flag raises the count.
        bool wasCounted = false;
        if (callback != nullptr) goOn = callback(spec, &wasCounted, reference);
        if (wasCounted) ++counted;
        aLinkSpec_Destroy(&spec);
    }
    libusb_free_device_list(list, 1);
    return counted;
}

// Copies the matching specifier over the sought one, counts it and stops; any other serial number
// lets the walk go on.
bool cbSNCallback(const linkSpec* spec, bool* counted, void* reference) {
    auto* wanted = static_cast<linkSpec*>(reference);
    if (spec->serial_num != wanted->serial_num) return true;
    std::memcpy(wanted, spec, aLINKSPEC_SIZE);
    *counted = true;
    return false;
}

// Takes the first specifier with a serial number other than 0 and stops there.
bool cbFirstCallback(const linkSpec* spec, bool* counted, void* reference) {
    if (spec->serial_num == 0) return true;
    std::memcpy(reference, spec, aLINKSPEC_SIZE);
    *counted = true;
    return false;
}

// The new specifier is both the search key and the callback's reference, so a match overwrites it
// in place; when nothing was counted it is destroyed rather than handed out.
linkSpec* sFind(linkType type, uint32_t serialNumber, aDiscoveryModuleFoundProc callback,
                uint32_t networkInterface) {
    linkSpec* spec = aLinkSpec_Create(type);
    if (spec == nullptr) return nullptr;
    spec->serial_num = serialNumber;
    // Over TCP/IP only the replies naming the serial number sought are worth a probe.
    const uint32_t counted =
        type == TCPIP && serialNumber != 0
            ? aDiscovery_SweepTCPIP(callback, spec, networkInterface, serialNumber)
            : aDiscovery_EnumerateModules(type, callback, spec, networkInterface);
    if (counted == 0) aLinkSpec_Destroy(&spec);
    return spec;
}

} // namespace

extern "C" {

uint32_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback,
                                     void* reference, uint32_t networkInterface) {
    // Callers may pass any number; read it as one so that no out-of-range enum is loaded.
    uint32_t raw = 0;
    static_assert(sizeof raw == sizeof type);
    std::memcpy(&raw, &type, sizeof raw);
    // An unknown value, SERIAL or INVALID falls to the default and finds nothing.
    switch (raw) {
    case USB:
        return sEnumerateUSB(type, callback, reference);
    case TCPIP:
        return aDiscovery_Enumerate_TCPIPModules(callback, reference, networkInterface);
    case LANWIRE:
    case LANWIRE_USB:
    case LANWIRE_TCPIP:
    case LANWIRE_SERIAL:
        return aDiscovery_Enumerate_LanwireModules(callback, reference, networkInterface);
    default: // SERIAL and INVALID enumerate nothing
        return 0;
    }
}

uint32_t aDiscovery_EnumerateUSBModules(aDiscoveryModuleFoundProc callback, void* reference,
                                        aDiscoveryDeniedProc denied, void* deniedReference) {
    // The same USB walk as the USB case above, with the denied callback passed on.
    return sEnumerateUSB(USB, callback, reference, denied, deniedReference);
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
    return sFind(type, serialNumber, cbSNCallback, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
    // Serial number 0 makes sFind enumerate rather than sweep TCP/IP, and the callback keeps the
    // first non-zero serial number.
    return sFind(type, 0, cbFirstCallback, networkInterface);
}

} // extern "C"
