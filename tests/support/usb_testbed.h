// A fixture for tests against emulated USB devices (the process runs under umockdev-wrapper):
// each test gets a testbed of its own, and libusb's shared context is torn down around it so
// that the next use scans the devices of this test only.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "aUSB.h"
#include "sim/usb/EmulatedUsb.h"

namespace usbtest {

class UsbTestbedTest : public ::testing::Test {
protected:
    void SetUp() override {
        Vorlixane_libusb_exit();
        bed = std::make_unique<sim::UsbTestbed>();
        ASSERT_TRUE(sim::UsbTestbed::available()) << "run under umockdev-wrapper";
    }
    // Runs before the members of a derived fixture go: what the testbed follows (simulated
    // modules) may be kept there and outlives it.
    void TearDown() override {
        Vorlixane_libusb_exit();
        bed.reset();
    }
    // A new emulated device; the next libusb use sees it.
    sim::UsbDevice& add(const sim::UsbDeviceConfig& config) {
        sim::UsbDevice& d = bed->add(config);
        Vorlixane_libusb_exit();
        return d;
    }

    std::unique_ptr<sim::UsbTestbed> bed;
};

} // namespace usbtest
