// A family device's serial number descriptor text (any bytes up to the first zero, as the
// descriptor is read): enumeration lists a device under the number the text names, and opening
// finds a device by comparing its text with that number as "%08X". So every text that names a
// number must be exactly that form, or the device is listed and then cannot be opened.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aUSB.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    uint32_t serial = 0;
    if (!vxusb_serial_from_text(text.c_str(), &serial)) return 0;
    char opened[16];
    std::snprintf(opened, sizeof opened, "%08X", serial);
    if (std::strcmp(opened, text.c_str()) != 0) std::abort();
    return 0;
}
