// The link engine over an emulated USB device whose bulk endpoints carry the simulated module's
// byte stream: creation synchronises and runs, requests are answered, heartbeats are answered,
// and unplugging the device leaves the link in its I/O error state. A plugged module's device
// leaves the bus and comes back with it across its restarts.
#include <gtest/gtest.h>

#include <libudev.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aDiscovery.h"
#include "aLink.h"
#include "aLinkSpec.h"
#include "aUSB.h"
#include "sim/module/SimulatedModule.h"
#include "sim/usb/EmulatedUsb.h"
#include "support/link_probe.h"

namespace {

constexpr auto kWait = std::chrono::seconds(10);

using linkprobe::askSerial;
using linkprobe::waitStatus;

struct Case {
    const char* name;
    bool highSpeed;
};

class UsbLink : public ::testing::TestWithParam<Case> {};

TEST_P(UsbLink, RunsAgainstTheSimulatedModuleUntilUnplugged) {
    ASSERT_TRUE(sim::UsbTestbed::available()) << "run under umockdev-wrapper";
    sim::Description d;
    d.module.serial = 0x40F5849A;
    d.heartbeatMs = 200;
    sim::SimulatedModule module(d);
    auto bed = std::make_unique<sim::UsbTestbed>();
    sim::UsbDevice& dev = bed->add({.serial = "40F5849A", .highSpeed = GetParam().highSpeed});
    dev.attach(module);
    Vorlixane_libusb_exit();

    uint32_t id = aLink_CreateUSB(0x40F5849A);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(waitStatus(id, kLinkStatusRunning));
    EXPECT_TRUE(dev.claimed());
    EXPECT_EQ(askSerial(id), 0x40F5849Au);
    EXPECT_TRUE(module.waitFor([](auto& v) { return v.stats.heartbeatReplies >= 2; },
                               std::chrono::duration_cast<std::chrono::milliseconds>(kWait)));
    EXPECT_EQ(module.stats().heartbeatBadReplies, 0u);

    // A second creation for the same serial number shares the engine.
    uint32_t again = aLink_CreateUSB(0x40F5849A);
    EXPECT_EQ(again, id);
    EXPECT_EQ(aLink_Destroy(&again), aErrNone);

    bed->remove(dev);
    EXPECT_TRUE(waitStatus(id, kLinkStatusIOError));
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    bed.reset();
    Vorlixane_libusb_exit();
}

INSTANTIATE_TEST_SUITE_P(Speeds, UsbLink,
                         ::testing::Values(Case{"high", true}, Case{"full", false}),
                         [](const auto& info) { return std::string(info.param.name); });

uint8_t never(const aPacket*, void*) {
    return 0;
}

// While the input thread waits on its IN transfer and callers wait on the link, another thread
// resets the link, then destroys it: every wait ends, nothing is left in flight at the device,
// and the interface is given back.
TEST(UsbLinkStop, ResetAndDestroyDuringAReadEndEveryWait) {
    sim::Description d;
    d.module.serial = 0x40F5849A; // no heartbeats: the link is quiet between requests
    sim::SimulatedModule module(d);
    auto bed = std::make_unique<sim::UsbTestbed>();
    ASSERT_TRUE(sim::UsbTestbed::available()) << "run under umockdev-wrapper";
    sim::UsbDevice& dev = bed->add({.serial = "40F5849A"});
    dev.attach(module);
    Vorlixane_libusb_exit();

    uint32_t id = aLink_CreateUSB(0x40F5849A);
    ASSERT_NE(id, 0u);
    const auto waits = [id] {
        return std::make_pair(
            std::async(std::launch::async,
                       [id] { return aLink_AwaitFirst(id, never, nullptr, UINT64_MAX); }),
            std::async(std::launch::async,
                       [id] { return aLink_AwaitStatus(id, kLinkStatusError, UINT64_MAX); }));
    };
    const auto reading = [&] {
        const auto until = std::chrono::steady_clock::now() + kWait;
        while (dev.waitingIn() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return dev.waitingIn() > 0;
    };

    auto before = waits();
    ASSERT_TRUE(reading());
    std::thread resetter([id] { EXPECT_EQ(aLink_Reset(id), aErrNone); });
    ASSERT_EQ(before.first.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(before.first.get(), nullptr);
    resetter.join();
    EXPECT_TRUE(waitStatus(id, kLinkStatusRunning));
    EXPECT_EQ(askSerial(id), 0x40F5849Au);

    auto after = waits();
    ASSERT_TRUE(reading());
    std::thread destroyer([&id] { EXPECT_EQ(aLink_Destroy(&id), aErrNone); });
    destroyer.join();
    for (auto* w : {&before, &after}) {
        if (w == &after) {
            ASSERT_EQ(w->first.wait_for(kWait), std::future_status::ready);
            EXPECT_EQ(w->first.get(), nullptr);
        }
        ASSERT_EQ(w->second.wait_for(kWait), std::future_status::ready);
        EXPECT_EQ(w->second.get(), static_cast<uint32_t>(kLinkStatusInvalidStream));
    }
    EXPECT_EQ(dev.waitingIn(), 0u);
    EXPECT_FALSE(dev.claimed());
    bed.reset();
    Vorlixane_libusb_exit();
}

TEST(UsbLinkMissing, NoDeviceGivesNoLink) {
    auto bed = std::make_unique<sim::UsbTestbed>();
    bed->add({.serial = "11111111"}); // nobody answers on it: the synchronisation fails
    Vorlixane_libusb_exit();
    EXPECT_EQ(aLink_CreateUSB(0x22222222), 0u);
    EXPECT_EQ(aLink_CreateUSB(0x11111111), 0u);
    bed.reset();
    Vorlixane_libusb_exit();
}

// The usb subsystem's uevents as a listener on the system sees them.
class UeventLog {
public:
    UeventLog() : udev_(udev_new()), monitor_(udev_monitor_new_from_netlink(udev_, "udev")) {
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", nullptr);
        udev_monitor_enable_receiving(monitor_);
    }
    ~UeventLog() {
        udev_monitor_unref(monitor_);
        udev_unref(udev_);
    }
    // The next event's action ("add", "remove"), or "" when none came within `wait`.
    std::string next(std::chrono::milliseconds wait = kWait) {
        pollfd p{udev_monitor_get_fd(monitor_), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
        udev_device* d = udev_monitor_receive_device(monitor_);
        if (d == nullptr) return "?";
        std::string action = udev_device_get_action(d) ? udev_device_get_action(d) : "";
        udev_device_unref(d);
        return action;
    }

private:
    udev* udev_;
    udev_monitor* monitor_;
};

// The specifier USB enumeration gives for the serial number, on a fresh look at the bus each
// time; an empty one (type INVALID) when the device is not there within `wait`.
linkSpec findUsb(uint32_t serial, std::chrono::milliseconds wait = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        Vorlixane_libusb_exit();
        if (linkSpec* spec = aDiscovery_FindModule(USB, serial, 0x0100007F)) {
            linkSpec copy = *spec;
            aLinkSpec_Destroy(&spec);
            return copy;
        }
        if (std::chrono::steady_clock::now() >= deadline) return linkSpec{};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

uint8_t isLoadReply(const aPacket* p, void*) {
    return p->dataSize == 2 && p->data[0] == 0x5F && p->data[1] == 0x02;
}

void sendUpgrade(uint32_t id, uint8_t sub) {
    const uint8_t data[] = {0x5F, sub};
    aPacket* packet = aPacket_CreateWithData(2, sizeof data, data);
    aLink_PutPacket(id, packet);
    aPacket_Destroy(&packet);
}

TEST(UsbReplug, DeviceLeavesAndComesBackWithItsModule) {
    ASSERT_TRUE(sim::UsbTestbed::available()) << "run under umockdev-wrapper";
    sim::Description d;
    d.module.serial = 0x40F5849A;
    d.module.model = 0x11;
    d.loaderSerial = 0xCAEBECEB;
    d.restartMs = 200;
    sim::SimulatedModule module(d);
    auto bed = std::make_unique<sim::UsbTestbed>();
    bed->plug(module);
    UeventLog events;
    Vorlixane_libusb_exit();

    uint32_t id = aLink_CreateUSB(0x40F5849A);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(waitStatus(id, kLinkStatusRunning));
    EXPECT_EQ(askSerial(id), 0x40F5849Au);

    // Load: the reply still reaches the host, then the device leaves the bus.
    sendUpgrade(id, 0x00);
    sendUpgrade(id, 0x02);
    aPacket* reply = aLink_AwaitFirst(id, isLoadReply, nullptr, 5000);
    EXPECT_NE(reply, nullptr);
    aPacket_Destroy(&reply);
    EXPECT_EQ(events.next(), "remove");
    EXPECT_TRUE(waitStatus(id, kLinkStatusIOError)); // the open handle answers no device
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);

    // Back in its loader, under the loader's serial number; its own is gone meanwhile.
    EXPECT_EQ(events.next(), "add");
    linkSpec loader = findUsb(0xCAEBECEB);
    EXPECT_EQ(loader.type, USB);
    EXPECT_EQ(loader.model, 0x11u); // the product id's low byte
    EXPECT_EQ(findUsb(0x40F5849A, std::chrono::milliseconds(0)).type, INVALID);
    id = aLink_CreateUSB(0xCAEBECEB);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(waitStatus(id, kLinkStatusRunning));
    EXPECT_EQ(askSerial(id), 0xCAEBECEBu);

    // Reboot: away and back under its own serial number.
    sendUpgrade(id, 0x06);
    EXPECT_EQ(events.next(), "remove");
    EXPECT_TRUE(waitStatus(id, kLinkStatusIOError));
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_EQ(events.next(), "add");
    EXPECT_EQ(findUsb(0x40F5849A).type, USB);
    id = aLink_CreateUSB(0x40F5849A);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(askSerial(id), 0x40F5849Au);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_EQ(bed->replugs(), 2u);
    bed.reset();
    Vorlixane_libusb_exit();
}

// ---- waiting for a device to come back ------------------------------------------------------

linkSpec usbSpec(uint32_t serial) {
    linkSpec spec{};
    spec.type = USB;
    spec.serial_num = serial;
    return spec;
}

// A module that restarts is away until the test moves its clock on; the wait for its return
// ends when it arrives, not before, and asks no other device anything while it waits. A device
// already there ends a plain wait at once and an arrival wait not at all.
TEST(UsbArrival, AWaitEndsWhenTheDeviceArrivesAgain) {
    sim::Description d;
    d.module.serial = 0x40F5849A;
    d.restartMs = 600000; // back only when the test advances the module's clock
    sim::SimulatedModule module(d);
    sim::Description o;
    o.module.serial = 0x0BADBEEF;
    sim::SimulatedModule other(o);
    auto bed = std::make_unique<sim::UsbTestbed>();
    ASSERT_TRUE(sim::UsbTestbed::available()) << "run under umockdev-wrapper";
    bed->plug(module);
    sim::UsbDevice& bystander = bed->plug(other);
    UeventLog events;
    Vorlixane_libusb_exit();

    const linkSpec spec = usbSpec(0x40F5849A);
    EXPECT_EQ(aDiscovery_AwaitModule(&spec, 0, 0), aErrNone);
    EXPECT_EQ(aDiscovery_AwaitModule(&spec, aDISCOVERY_AWAIT_ARRIVAL, 0), aErrTimeout);

    uint32_t id = aLink_CreateUSB(0x40F5849A);
    ASSERT_NE(id, 0u);
    sendUpgrade(id, 0x00);
    sendUpgrade(id, 0x02); // load: the device leaves the bus to restart into its loader
    EXPECT_EQ(events.next(), "remove");
    EXPECT_TRUE(waitStatus(id, kLinkStatusIOError));
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_EQ(aDiscovery_AwaitModule(&spec, 0, 0), aErrTimeout) << "away";

    const unsigned asked = bystander.serialReads();
    auto back = std::async(std::launch::async, [&spec] {
        return aDiscovery_AwaitModule(&spec, aDISCOVERY_AWAIT_ARRIVAL, 60000);
    });
    // Its first look at the bus is done before the device comes back.
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (bystander.serialReads() == asked && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(back.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    module.advance(std::chrono::milliseconds(600000));
    ASSERT_EQ(back.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(back.get(), aErrNone);
    EXPECT_EQ(bystander.serialReads(), asked + 1) << "the wait asked the bus more than once";

    id = aLink_CreateUSB(0x40F5849A);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(askSerial(id), 0x40F5849Au);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    bed.reset();
    Vorlixane_libusb_exit();
}

// Nothing arrives: the wait ends at its time-out. Tearing the shared context down in another
// thread meanwhile waits for the wait, which ends when a device arrives.
TEST(UsbArrival, TimesOutAndHoldsTheContextWhileItWaits) {
    auto bed = std::make_unique<sim::UsbTestbed>();
    ASSERT_TRUE(sim::UsbTestbed::available()) << "run under umockdev-wrapper";
    Vorlixane_libusb_exit();
    const linkSpec spec = usbSpec(0x12345678);
    EXPECT_EQ(aDiscovery_AwaitModule(&spec, 0, 50), aErrTimeout);

    // A plain wait: the device counts whether it arrives before or after the wait looks.
    auto wait =
        std::async(std::launch::async, [&spec] { return aDiscovery_AwaitModule(&spec, 0, 60000); });
    std::atomic<bool> exited{false};
    std::thread teardown([&] {
        // Whichever comes first: the wait holds the context, or the context goes first.
        std::this_thread::yield();
        Vorlixane_libusb_exit();
        exited = true;
    });
    bed->add({.serial = "12345678"});
    ASSERT_EQ(wait.wait_for(kWait), std::future_status::ready);
    const aErr err = wait.get();
    teardown.join();
    EXPECT_TRUE(exited);
    // Torn down before the wait began, the context was made afresh and saw the arrival; torn
    // down after, it waited for the wait to see it.
    EXPECT_EQ(err, aErrNone);
    bed.reset();
    Vorlixane_libusb_exit();
}

TEST(UsbArrival, RefusesWhatItCannotWaitFor) {
    const struct {
        const char* what;
        linkType type;
        uint32_t serial;
        uint32_t flags;
    } cases[] = {
        {"serial number 0", USB, 0, 0},
        {"a serial link", SERIAL, 0x40F5849A, 0},
        {"a packet server", LANWIRE, 0x40F5849A, 0},
        {"unknown flags", USB, 0x40F5849A, 0x2},
        {"TCP/IP without address and port", TCPIP, 0x40F5849A, 0},
    };
    for (const auto& c : cases) {
        linkSpec spec{};
        spec.type = c.type;
        spec.serial_num = c.serial;
        EXPECT_EQ(aDiscovery_AwaitModule(&spec, c.flags, 0), aErrParam) << c.what;
    }
    EXPECT_EQ(aDiscovery_AwaitModule(nullptr, 0, 0), aErrParam);
}

} // namespace
