// The serial download protocol over the boot ROM's USB HID device, through hidapi.
#include <algorithm>
#include <hidapi/hidapi.h>

#include "app/Log.h"
#include "recovery/SDPLoader.h"

namespace {

// Reports one read may take, so that a device that never stops cannot hold it.
constexpr int kMaxReportsPerRead = 64;

uint32_t littleEndian(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

} // namespace

HID_SDPLoader::HID_SDPLoader(uint16_t vendor, uint16_t product)
    : vendorId(vendor), productId(product) {}

HID_SDPLoader::~HID_SDPLoader() {
    if (device != nullptr) hid_close(device);
    if (initialised) hid_exit();
}

bool HID_SDPLoader::init() {
    if (device != nullptr) return true;
    if (!initialised) initialised = hid_init() == 0;
    if (!initialised) return false;
    device = hid_open(vendorId, productId, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(device));
    return device != nullptr;
}

int64_t HID_SDPLoader::writeData(const std::vector<uint8_t>& bytes) {
    if (device == nullptr) return -1;
    return hid_write(device, bytes.data(), bytes.size());
}

int64_t HID_SDPLoader::readData(std::vector<uint8_t>& bytes, int timeoutMs) {
    if (device == nullptr) return -1;
    int64_t total = 0;
    uint8_t report[MAX_READ_BYTES];
    for (int n = 0; n < kMaxReportsPerRead; ++n) {
        const int got = hid_read_timeout(device, report, sizeof report, timeoutMs);
        if (got < 0 && total == 0) return -1;
        if (got <= 0) break;
        // Report 3 is the HAB mode: its id and four bytes, whatever length the read gave.
        const size_t keep = report[0] == 3 ? std::min<size_t>(5, static_cast<size_t>(got))
                                           : static_cast<size_t>(got);
        bytes.insert(bytes.end(), report, report + keep);
        total += static_cast<int64_t>(keep);
        if (report[0] == 4) break; // the data report ends a reply
    }
    return total;
}

bool HID_SDPLoader::getHabMode(const std::vector<uint8_t>& bytes, uint32_t& mode) {
    if (bytes.size() < 5 || bytes[0] != 3) return false;
    mode = littleEndian(&bytes[1]);
    return true;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset,
                                      uint32_t& value) {
    // Report 3 (id and HAB mode), then report 4 (id and 64 data bytes).
    if (bytes.size() != REPLY_BYTES || offset > 15 || bytes[0] != 3 || bytes[5] != 4) return false;
    value |= littleEndian(&bytes[6 + offset]);
    return true;
}
