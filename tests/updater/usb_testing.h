// Shared by the end-to-end tests over emulated USB: this process hosts simulated modules as USB
// devices (umockdev) and runs the built tool as its child under the same emulation.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sim/usb/EmulatedUsb.h"
#include "support/usb_testbed.h"
#include "update_testing.h"

namespace updatetest {

class UsbToolTest : public usbtest::UsbTestbedTest {
protected:
    // A module plugged in as a device that follows it through its restarts.
    sim::SimulatedModule& plug(const sim::Description& d) {
        modules.push_back(std::make_unique<sim::SimulatedModule>(d));
        bed->plug(*modules.back());
        return *modules.back();
    }

    // Modules outlive the testbed that follows them.
    std::vector<std::unique_ptr<sim::SimulatedModule>> modules;
    Session session;
};

} // namespace updatetest
