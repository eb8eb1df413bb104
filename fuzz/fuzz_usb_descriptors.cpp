// The configuration descriptor a USB device reports, as libusb hands it over parsed: the raw
// descriptors (configuration, interfaces and their alternate settings, endpoints), which any
// device may make up, put into libusb's structures the way libusb does (each descriptor by its
// own length and type; an endpoint belongs to the interface setting before it).
//
// Checked: the endpoints chosen are those of an interface setting of the family's class,
// subclass and protocol, one bulk or interrupt endpoint each way with a packet size; the
// interface number is that setting's; a configuration without such a setting is refused and
// leaves the record as it was.
#include <libusb.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "aUSBPrivate.h"
#include "property.h"

namespace {

struct Setting {
    libusb_interface_descriptor descriptor{};
    std::vector<libusb_endpoint_descriptor> endpoints;
};

// The settings whose endpoints the rules take: the first of each direction wins as the
// transport's loop goes, the last found.
bool acceptable(const Setting& s, uint8_t* in, uint8_t* out, uint16_t* inSize, uint16_t* outSize) {
    const libusb_interface_descriptor& d = s.descriptor;
    if (d.bInterfaceClass != aUSB_INTERFACE_CLASS ||
        d.bInterfaceSubClass != aUSB_INTERFACE_SUBCLASS ||
        d.bInterfaceProtocol != aUSB_INTERFACE_PROTOCOL)
        return false;
    *in = *out = 0;
    *inSize = *outSize = 0;
    for (const libusb_endpoint_descriptor& e : s.endpoints) {
        if ((e.bmAttributes & 0x02) == 0) continue;
        if (e.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
            *in = e.bEndpointAddress;
            *inSize = e.wMaxPacketSize;
        } else {
            *out = e.bEndpointAddress;
            *outSize = e.wMaxPacketSize;
        }
    }
    return *in != 0 && *out != 0 && *inSize != 0 && *outSize != 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Interfaces by number, in the order they first appear; each with its settings.
    std::vector<uint8_t> numbers;
    std::deque<std::vector<Setting>> interfaces;
    Setting* current = nullptr;
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t length = data[at], type = data[at + 1];
        if (length < 2 || at + length > size) break;
        const uint8_t* d = data + at;
        if (type == LIBUSB_DT_INTERFACE && length >= LIBUSB_DT_INTERFACE_SIZE) {
            Setting s;
            s.descriptor.bLength = d[0];
            s.descriptor.bDescriptorType = d[1];
            s.descriptor.bInterfaceNumber = d[2];
            s.descriptor.bAlternateSetting = d[3];
            s.descriptor.bInterfaceClass = d[5];
            s.descriptor.bInterfaceSubClass = d[6];
            s.descriptor.bInterfaceProtocol = d[7];
            size_t i = 0;
            while (i < numbers.size() && numbers[i] != d[2])
                ++i;
            if (i == numbers.size()) {
                numbers.push_back(d[2]);
                interfaces.emplace_back();
            }
            interfaces[i].push_back(std::move(s));
            current = &interfaces[i].back();
        } else if (type == LIBUSB_DT_ENDPOINT && length >= LIBUSB_DT_ENDPOINT_SIZE &&
                   current != nullptr && current->endpoints.size() < 32) {
            libusb_endpoint_descriptor e{};
            e.bLength = d[0];
            e.bDescriptorType = d[1];
            e.bEndpointAddress = d[2];
            e.bmAttributes = d[3];
            e.wMaxPacketSize = static_cast<uint16_t>(d[4] | d[5] << 8);
            e.bInterval = d[6];
            current->endpoints.push_back(e);
        }
        at += length;
    }
    // libusb's shape: arrays with their counts.
    std::vector<std::vector<libusb_interface_descriptor>> settings(interfaces.size());
    std::vector<libusb_interface> list(interfaces.size());
    for (size_t i = 0; i < interfaces.size(); ++i) {
        for (Setting& s : interfaces[i]) {
            s.descriptor.bNumEndpoints = static_cast<uint8_t>(s.endpoints.size());
            s.descriptor.endpoint = s.endpoints.empty() ? nullptr : s.endpoints.data();
            settings[i].push_back(s.descriptor);
        }
        list[i].altsetting = settings[i].data();
        list[i].num_altsetting = static_cast<int>(settings[i].size());
    }
    libusb_config_descriptor config{};
    config.bNumInterfaces = static_cast<uint8_t>(list.size());
    config.interface = list.empty() ? nullptr : list.data();

    vxusb_device record{};
    record.in_endpoint = 0x7F; // untouched unless an interface is taken
    const int rc = vxusb_endpoints_from_config(&config, &record);

    // The model: interfaces in order, settings in order; the first acceptable one is taken.
    bool found = false;
    uint8_t in = 0, out = 0, number = 0;
    uint16_t inSize = 0, outSize = 0;
    for (size_t i = 0; i < interfaces.size() && !found; ++i) {
        for (const Setting& s : interfaces[i]) {
            uint8_t a = 0, b = 0;
            uint16_t as = 0, bs = 0;
            const libusb_interface_descriptor& d = s.descriptor;
            const bool family = d.bInterfaceClass == aUSB_INTERFACE_CLASS &&
                                d.bInterfaceSubClass == aUSB_INTERFACE_SUBCLASS &&
                                d.bInterfaceProtocol == aUSB_INTERFACE_PROTOCOL;
            if (!family) continue;
            // The first setting of the family's class decides this interface, taken or not.
            if (acceptable(s, &a, &b, &as, &bs)) {
                found = true;
                in = a;
                out = b;
                inSize = as;
                outSize = bs;
                number = d.bInterfaceNumber;
            }
            break;
        }
    }
    check((rc == LIBUSB_SUCCESS) == found);
    if (!found) {
        check(rc == LIBUSB_ERROR_NO_DEVICE && record.in_endpoint == 0x7F);
        return 0;
    }
    check(record.in_endpoint == in && (in & LIBUSB_ENDPOINT_IN) != 0);
    check(record.out_endpoint == out && (out & LIBUSB_ENDPOINT_IN) == 0);
    check(record.in_max_packet_size == inSize && inSize != 0);
    check(record.out_max_packet_size == outSize && outSize != 0);
    check(record.interface_number == number);
    return 0;
}
