/*
 * Waiting for a module to be reachable again, for a caller whose device restarts: on USB until
 * its device is on the bus, told by libusb's hotplug arrivals as they happen; over TCP/IP until
 * the module answers a probe at its address again.
 */
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "aDiscovery.h"
#include "aDiscoveryPrivate.h"
#include "aUSB.h"
#include "aUSBPrivate.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/* Longest single wait for libusb's events, so that the deadline is looked at now and then. */
constexpr milliseconds kEventSlice{100};
/* Without hotplug support in libusb, how often the bus is looked at. */
constexpr milliseconds kBusLook{50};
/* Over TCP/IP: how long one probe may take, and the pause after one that failed at once. */
constexpr milliseconds kProbeLimit{250};
constexpr milliseconds kProbePause{25};

uint16_t sLocation(libusb_device* device) {
    return static_cast<uint16_t>(libusb_get_bus_number(device) << 8 |
                                 libusb_get_device_address(device));
}

/* Family devices that arrived, noted on whichever thread handles libusb's events. */
struct Arrivals {
    std::mutex mu;
    std::vector<uint16_t> where; // under mu
    int any = 0;                 // libusb's "completed" flag of this thread's event waits
};

int LIBUSB_CALL sArrived(libusb_context*, libusb_device* device, libusb_hotplug_event, void* ref) {
    auto* arrivals = static_cast<Arrivals*>(ref);
    {
        std::lock_guard<std::mutex> lock(arrivals->mu);
        try {
            arrivals->where.push_back(sLocation(device));
        } catch (const std::bad_alloc&) {
            // Missed: the wait goes on to its deadline.
        }
    }
    __atomic_store_n(&arrivals->any, 1, __ATOMIC_RELEASE);
    return 0; // stays registered
}

/* Whether the device is a family device that answers with the serial number. */
bool sIsDevice(libusb_device* device, uint32_t serial) {
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS ||
        !is_vorlixane_device(&descriptor) || descriptor.iSerialNumber == 0)
        return false;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != LIBUSB_SUCCESS) return false;
    unsigned char text[32] = {};
    const int n =
        libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text - 1);
    libusb_close(handle);
    uint32_t found = 0;
    return n == 8 && vxusb_serial_from_text(reinterpret_cast<char*>(text), &found) &&
           found == serial;
}

/* The locations of the devices with the serial number on the bus now; with `among`, only those
 * at one of its locations are asked. */
std::vector<uint16_t> sOnBus(libusb_context* context, uint32_t serial,
                             const std::vector<uint16_t>* among) {
    std::vector<uint16_t> found;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; ++i) {
        const uint16_t where = sLocation(list[i]);
        if (among != nullptr && std::find(among->begin(), among->end(), where) == among->end())
            continue;
        if (!sIsDevice(list[i], serial)) continue;
        vxusb_remember_location(serial, list[i]); // where the open will look first
        found.push_back(where);
    }
    if (count >= 0) libusb_free_device_list(list, 1);
    return found;
}

aErr sAwaitUSB(uint32_t serial, bool arrivalOnly, Clock::time_point deadline) {
    const vxusb_context_use use;
    libusb_context* context = use.get();
    if (context == nullptr) return aErrNotFound;
    // Registered before the bus is first looked at: nothing arrives unseen in between.
    Arrivals arrivals;
    libusb_hotplug_callback_handle handle = 0;
    const bool hotplug =
        libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0 &&
        libusb_hotplug_register_callback(
            context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, static_cast<libusb_hotplug_flag>(0),
            VORLIXANE_USB_VENDOR_ID, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, sArrived,
            &arrivals, &handle) == LIBUSB_SUCCESS;
    // Without hotplug a device counts as arrived when it is somewhere it was not at the start.
    const std::vector<uint16_t> before = sOnBus(context, serial, nullptr);
    bool there = !arrivalOnly && !before.empty();
    while (!there) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        const auto slice = std::min<Clock::duration>(deadline - now, kEventSlice);
        if (hotplug) {
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(slice).count();
            timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
            libusb_handle_events_timeout_completed(context, &tv, &arrivals.any);
            if (__atomic_exchange_n(&arrivals.any, 0, __ATOMIC_ACQ_REL) == 0) continue;
            std::vector<uint16_t> arrived;
            {
                std::lock_guard<std::mutex> lock(arrivals.mu);
                arrived.swap(arrivals.where);
            }
            there = !sOnBus(context, serial, &arrived).empty();
        } else {
            std::this_thread::sleep_for(std::min<Clock::duration>(slice, kBusLook));
            for (uint16_t where : sOnBus(context, serial, nullptr))
                there = there || std::find(before.begin(), before.end(), where) == before.end();
        }
    }
    // Not called again once this returns: libusb calls callbacks under the lock this takes.
    if (hotplug) libusb_hotplug_deregister_callback(context, handle);
    return there ? aErrNone : aErrTimeout;
}

aErr sAwaitTCPIP(const linkSpec& spec, bool arrivalOnly, Clock::time_point deadline) {
    if (spec.ip_address == 0 || spec.port == 0 || spec.port > 0xFFFF) return aErrParam;
    bool gone = !arrivalOnly;
    for (;;) {
        const bool answers =
            aDiscovery_ProbeTCPIP(spec.ip_address, static_cast<uint16_t>(spec.port),
                                  spec.serial_num, std::min(Clock::now() + kProbeLimit, deadline));
        if (answers && gone) return aErrNone;
        gone = gone || !answers;
        const auto now = Clock::now();
        if (now >= deadline) return aErrTimeout;
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kProbePause));
    }
}

} // namespace

extern "C" aErr aDiscovery_AwaitModule(const linkSpec* spec, uint32_t flags, uint64_t timeoutMs) {
    if (spec == nullptr || (flags & ~uint32_t(aDISCOVERY_AWAIT_ARRIVAL)) != 0 ||
        spec->serial_num == 0)
        return aErrParam;
    const auto now = Clock::now();
    const auto deadline = timeoutMs >= uint64_t(milliseconds::max().count()) / 2
                              ? Clock::time_point::max()
                              : now + milliseconds(timeoutMs);
    const bool arrivalOnly = (flags & aDISCOVERY_AWAIT_ARRIVAL) != 0;
    uint32_t type = 0;
    std::memcpy(&type, &spec->type, sizeof type);
    switch (type) {
    case USB:
        return sAwaitUSB(spec->serial_num, arrivalOnly, deadline);
    case TCPIP:
        return sAwaitTCPIP(*spec, arrivalOnly, deadline);
    default:
        return aErrParam;
    }
}
