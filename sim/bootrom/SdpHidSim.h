// The simulated i.MX RT boot ROM as its USB HID device (1FC9:0130), emulated on umockdev for an
// unmodified hidapi (hidraw backend): the sysfs tree hidapi walks (USB device, interface, HID
// device with its uevent and report descriptor, hidraw node), the report-descriptor ioctls, and
// the node's pseudo-terminal as the report channel, one report per read as hidraw gives them.
// The process must run under umockdev-wrapper, like the other emulated USB tests.
//
//     sim::UsbTestbed bed;
//     sim::SdpHidSim rom(bed);
//     rom.onJump([&](uint32_t address) { bed.add({.serial = "CAEBECEB"}).attach(loader); });
//
// A jump unplugs the HID device; then the hook runs, so a harness can bring up the loader as a
// device of the family (the simulated module on an emulated USB device).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/bootrom/SdpSim.h"

namespace sim {

class UsbTestbed;

class SdpHidSim : public SdpSimBase {
public:
    explicit SdpHidSim(UsbTestbed& bed, SdpConfig config = {});
    ~SdpHidSim();
    SdpHidSim(const SdpHidSim&) = delete;
    SdpHidSim& operator=(const SdpHidSim&) = delete;

    // Takes the HID device off the bus, as a reset or a jump does.
    void unplug();
    bool present();
    bool waitUnplugged(std::chrono::milliseconds timeout);

    const std::string& node() const { return node_; }

private:
    void loop();
    void hookLoop();
    void send(const std::vector<uint8_t>& report);

    void* testbed_;           // UMockdevTestbed
    void* handler_ = nullptr; // UMockdevIoctlBase
    std::string node_;        // /dev/hidrawN
    std::string usbPath_;     // the USB device's sysfs path
    int master_ = -1;
    int wake_[2] = {-1, -1};
    bool present_ = false;
    std::thread thread_, hookThread_;
};

} // namespace sim
