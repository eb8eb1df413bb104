// Emulated USB devices for tests: umockdev's testbed answers libusb's sysfs look-ups and usbfs
// ioctls in this process, so the library's unmodified USB code reaches devices that behave as
// the tests script them. The process must run under umockdev-wrapper (or with
// libumockdev-preload.so.0 preloaded from its start).
//
//     sim::UsbTestbed bed;
//     sim::UsbDevice& dev = bed.add({.serial = "40F5849A"});
//     dev.attach(module);                  // bulk OUT -> the simulated module, bulk IN <- it
//     Vorlixane_libusb_exit();             // the next libusb use sees the new device list
//
// As with the kernel, every open handle of a device has its own transfers (only the handle
// that submitted a transfer reaps it), interface 0 is held by one handle at a time (a claim or
// a bulk transfer from another handle answers EBUSY), and closing a handle gives back its
// claim and its transfers. So enumerating or opening a device whose link is open works, and a
// second link on it is refused.
//
// A device plugged with plug() follows its simulated module through restarts as a real one
// does: the module's load, reboot or reset (or a disconnect fault) unplugs it, and it comes
// back under a new device number once the module is back, announcing itself by its serial
// number as it is then (its loader's while it runs its loader).
//
// Device behaviour runs on umockdev's worker thread; every call here is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef VORLIXANE_USB_VENDOR_ID
#define VORLIXANE_USB_VENDOR_ID 0x24FF
#endif

namespace sim {

class SimulatedModule;

struct UsbDeviceConfig {
    std::string serial = "40F5849A"; // serial number string descriptor text
    uint16_t vendor = VORLIXANE_USB_VENDOR_ID;
    uint16_t product = 0x0005;
    bool highSpeed = true;       // 480 Mbit/s with 512-byte bulk packets, else 12 Mbit/s with 64
    bool packetInterface = true; // false: the interface has another class triple
};

class UsbDevice {
public:
    ~UsbDevice();
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    const UsbDeviceConfig& config() const { return config_; }
    const std::string& node() const { return node_; }

    // Bulk OUT bytes go to the module's host input, bulk IN answers come from its output. While
    // the module is busy (held by another client) its interface cannot be claimed.
    void attach(SimulatedModule& module);
    // Bytes the next bulk IN transfers return (before any attached module's).
    void queueIn(const std::vector<uint8_t>& bytes);

    // ---- faults (each counts down per transfer of its direction) --------------------------
    void stallOut(unsigned transfers);
    void stallIn(unsigned transfers);
    void failOut(unsigned transfers); // completes with a protocol error: libusb's I/O error
    void failIn(unsigned transfers);
    void failClearHalt(bool fail);
    void setBusy(bool busy); // claiming the interface answers EBUSY

    // ---- observation ----------------------------------------------------------------------
    std::vector<size_t> outTransferSizes(); // length of every bulk OUT transfer, in order
    std::vector<uint8_t> outBytes();        // every byte that reached the device
    unsigned clearHalts(uint8_t endpoint);
    unsigned claims();      // successful claims of the interface
    bool claimed();         // a handle holds the interface
    unsigned serialReads(); // times a host read the serial number string descriptor
    unsigned inTransfers(); // bulk IN transfers submitted so far
    unsigned waitingIn();   // bulk IN transfers submitted and not yet completed

    struct State;

private:
    friend class UsbTestbed;
    UsbDevice(UsbDeviceConfig config, std::string node, std::string sysPath);
    UsbDeviceConfig config_;
    std::string node_;
    std::string sysPath_;
    std::shared_ptr<State> state_;
    void* handler_ = nullptr; // UMockdevIoctlBase
};

class UsbTestbed {
public:
    UsbTestbed();
    ~UsbTestbed();
    UsbTestbed(const UsbTestbed&) = delete;
    UsbTestbed& operator=(const UsbTestbed&) = delete;

    // True when this process runs in umockdev's emulation.
    static bool available();

    UsbDevice& add(const UsbDeviceConfig& config);
    // Unplugs the device: a "remove" uevent, gone from enumeration and sysfs, its pending and
    // later transfers fail as the device being gone (no such device).
    void remove(UsbDevice& device);
    // The device's node as a system without a device access rule leaves it: not writable, so
    // that opening it is refused (EACCES) to a process that cannot pass over file permissions
    // (a user's, or root's without CAP_DAC_OVERRIDE). Its sysfs record stays readable.
    void denyAccess(UsbDevice& device);
    // The kernel driver's node "/dev/vorlixane.<serial>", a file holding `content`.
    void addKernelNode(uint32_t serial, const std::vector<uint8_t>& content);
    // The umockdev testbed (UMockdevTestbed*), for other kinds of emulated devices that must
    // share it: a process has one testbed.
    void* umockdevTestbed() const { return testbed_; }

    // Plugs the module in as a device that follows it through its restarts. When the module
    // drops off its link, the device is removed as soon as the host has taken what the module
    // sent before (within kUnplugGrace); when the module is back, a new device is added (an
    // "add" uevent) with the serial number text "%08X" of the module's serial number now and
    // product id (config.product & 0xFF00) | its model code. config gives the rest; its serial
    // and product are taken from the module too. The module must outlive the testbed.
    UsbDevice& plug(SimulatedModule& module, UsbDeviceConfig config = {});
    // Times a plugged module's device came back.
    unsigned replugs();
    // The device a plugged module has now; null while it is away.
    UsbDevice* current(SimulatedModule& module);
    // Every device a plugged module has had, the first plug first.
    std::vector<UsbDevice*> plugs(SimulatedModule& module);

    static constexpr auto kUnplugGrace = std::chrono::seconds(2);

private:
    struct Follower {
        SimulatedModule* module;
        UsbDeviceConfig config;
        UsbDevice* device = nullptr;
        std::vector<UsbDevice*> history;
    };
    UsbDevice& addLocked(const UsbDeviceConfig& config);
    void removeLocked(UsbDevice& device);
    UsbDeviceConfig configFor(Follower& f);
    void follow();

    std::mutex mu_; // the testbed, the device list and the followers
    void* testbed_; // UMockdevTestbed
    unsigned nextDevice_ = 2;
    std::vector<std::unique_ptr<UsbDevice>> devices_;
    std::vector<std::unique_ptr<Follower>> followers_;
    unsigned replugs_ = 0;

    std::mutex eventsMu_; // only events: taken under a module's own lock
    std::condition_variable eventsCv_;
    std::deque<std::pair<Follower*, bool>> events_;
    bool stopping_ = false;
    std::thread follower_;
};

} // namespace sim
