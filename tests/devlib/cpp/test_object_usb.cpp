// Module over emulated USB devices carrying the simulated module: connecting by serial number
// and by model, two modules on one device, enumerating and opening a device whose link is
// open, a device held by another client, the one fallback, and a dead link given back.
// Runs under umockdev-wrapper.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Module.h"
#include "SystemClass.h"
#include "aDebugPrivate.h"
#include "aDiscovery.h"
#include "aUSB.h"
#include "aUSBPrivate.h"
#include "object_testing.h"
#include "sim/usb/EmulatedUsb.h"
#include "support/usb_testbed.h"

namespace {

using namespace objtest;

struct UsbModule {
    std::unique_ptr<sim::SimulatedModule> sim;
    sim::UsbDevice* device = nullptr;
};

class ObjectUsb : public usbtest::UsbTestbedTest {
protected:
    // A simulated module on a new emulated device (the next libusb use sees it).
    UsbModule& add(uint32_t serial, uint8_t model, uint8_t address = 2) {
        sim::Description d = description(serial, address);
        d.module.model = model;
        UsbModule m;
        m.sim = std::make_unique<sim::SimulatedModule>(d);
        char text[9];
        std::snprintf(text, sizeof text, "%08X", serial);
        m.device = &UsbTestbedTest::add({.serial = text, .product = model});
        m.device->attach(*m.sim);
        devices.push_back(std::move(m));
        return devices.back();
    }
    static uint32_t serialOf(Module& m) {
        SystemClass sys(&m);
        uint32_t serial = 0;
        return sys.getSerialNumber(&serial) == aErrNone ? serial : 0;
    }

    // Outlive the testbed, which detaches them from their devices first.
    std::vector<UsbModule> devices;
};

TEST_F(ObjectUsb, ConnectsBySerialNumberAndByModel) {
    add(0x40F5849A, 5, 4);
    add(0x40F5849B, 23);
    Module m(6, 0);
    direct(m);
    EXPECT_EQ(m.connect(USB, 0), aErrParam);
    ASSERT_EQ(m.connect(USB, 0x40F5849A), aErrNone);
    EXPECT_EQ(m.getModuleAddress(), 4);
    EXPECT_EQ(serialOf(m), 0x40F5849Au);
    linkSpec spec;
    ASSERT_EQ(m.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, USB);
    EXPECT_EQ(spec.model, 5u);
    m.disconnect();

    Module router(2, 23);
    direct(router);
    ASSERT_EQ(router.discoverAndConnect(USB), aErrNone);
    EXPECT_EQ(serialOf(router), 0x40F5849Bu);

    // Any model: the first device the enumeration reports.
    uint32_t first = 0;
    aDiscovery_EnumerateModules(
        USB,
        [](const linkSpec* s, bool* counted, void* ref) {
            *counted = true;
            *static_cast<uint32_t*>(ref) = s->serial_num;
            return false;
        },
        &first, 0x0100007F);
    Module any(2, 0);
    direct(any);
    ASSERT_EQ(any.discoverAndConnect(USB), aErrNone);
    EXPECT_EQ(serialOf(any), first);
}

TEST_F(ObjectUsb, TwoModulesShareOneDeviceWhichStaysOpenToEnumeration) {
    UsbModule& dev = add(0x40F5849A, 5);
    Module a(2, 0), b(2, 0);
    direct(a);
    direct(b);
    ASSERT_EQ(a.connect(USB, 0x40F5849A), aErrNone);
    ASSERT_EQ(b.connect(USB, 0x40F5849A), aErrNone); // finds the device while a holds it
    const uint32_t id = a.getLink()->getLinkId();
    EXPECT_EQ(b.getLink()->getLinkId(), id);
    EXPECT_EQ(dev.device->claims(), 1u);
    EXPECT_EQ(serialOf(a), 0x40F5849Au);
    EXPECT_EQ(serialOf(b), 0x40F5849Au);

    // Another client cannot take the device from the open link.
    vxusb_device* other = vxusb_create_usb(kUSBModeLibusb);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(vxusb_open_vorlixane_USBlib_device(other, "40F5849A"), aErrNone);
    vxusb_destroy(&other);
    linkSpec* found = aDiscovery_FindModule(USB, 0x40F5849A, 0x0100007F);
    EXPECT_NE(found, nullptr);
    aLinkSpec_Destroy(&found);
    EXPECT_EQ(serialOf(a), 0x40F5849Au);

    a.disconnect();
    EXPECT_EQ(serialOf(b), 0x40F5849Au);
    b.disconnect();
    EXPECT_TRUE(released(id));
    EXPECT_FALSE(dev.device->claimed());
}

TEST_F(ObjectUsb, ADeviceHeldByAnotherClientRefusesTheLink) {
    UsbModule& dev = add(0x40F5849A, 5);
    dev.sim->setBusy(true);
    Module m(2, 0);
    direct(m, false);
    EXPECT_EQ(m.connect(USB, 0x40F5849A), aErrConnection);
    EXPECT_EQ(dev.device->claims(), 0u);
    // Enumeration still lists it: reading its serial number needs no claim.
    linkSpec* found = aDiscovery_FindModule(USB, 0x40F5849A, 0x0100007F);
    EXPECT_NE(found, nullptr);
    aLinkSpec_Destroy(&found);
    dev.sim->setBusy(false);
    EXPECT_EQ(m.connect(USB, 0x40F5849A), aErrNone);
}

TEST_F(ObjectUsb, NotFoundFallsBackOnceWhenAllowed) {
    add(0x40F5849A, 5);
    aVorlixaneDebuggingEnable = 1;
    aVorlixaneDebuggingLevel = 0x01;
    for (bool fallback : {true, false}) {
        Module m(2, 0);
        direct(m, fallback);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(m.connect(USB, 0x12345678), aErrNotFound);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Executing Fallback - old type: 1 - new type: 4\n") != std::string::npos,
                  fallback);
    }
    aVorlixaneDebuggingEnable = 0;
    aVorlixaneDebuggingLevel = 0;
}

// A link that does not come up is given back, so that the retries of an update do not all
// share the dead link and the device is closed before the USB context is refreshed.
TEST_F(ObjectUsb, ALinkThatDoesNotComeUpIsGivenBack) {
    UsbModule& dev = add(0x40F5849A, 5);
    Module a(2, 0);
    direct(a);
    ASSERT_EQ(a.connect(USB, 0x40F5849A), aErrNone);
    const uint32_t id = a.getLink()->getLinkId();
    linkSpec spec;
    ASSERT_EQ(a.getLinkSpecifier(&spec), aErrNone);
    EXPECT_FALSE(a.getLink()->awaitDrop(20));
    bed->remove(*dev.device);
    // The drop ends the wait for it, long before its bound.
    EXPECT_TRUE(a.getLink()->awaitDrop(kWait.count()));
    ASSERT_TRUE(waitStatus(id, kLinkStatusIOError));

    Module b(2, 0);
    direct(b);
    EXPECT_EQ(b.connectFromSpec(spec), aErrConnection); // it shares the dead entry
    EXPECT_EQ(b.getLink()->getLinkId(), 0u);
    Module c(4, false, 0);
    direct(c);
    EXPECT_EQ(c.connectThroughLinkModule(&a), aErrConnection);
    EXPECT_EQ(c.getLink()->getLinkId(), 0u);
    a.disconnect();
    EXPECT_TRUE(released(id)); // nobody else kept it
}

} // namespace
