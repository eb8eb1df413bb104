// The serial download protocol client over USB HID, through an unmodified hidapi, against the
// simulated boot ROM emulated as a hidraw device (the process runs under umockdev-wrapper).
#include <gtest/gtest.h>

#include <hidapi/hidapi.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "aDiscovery.h"
#include "aLinkSpec.h"
#include "aUSB.h"
#include "recovery/SDPLoader.h"
#include "recovery/recovery_testing.h"
#include "sim/bootrom/SdpHidSim.h"
#include "sim/module/SimulatedModule.h"
#include "sim/usb/EmulatedUsb.h"

namespace {

// Replies from a simulator on a loaded machine (or under a sanitizer) may take longer than a
// boot ROM's; a longer wait costs only the cases where nothing comes.
constexpr int kPatientReplyMs = 1000;

using recovery_testing::Bytes;
using recovery_testing::pattern;
using Kind = sim::SdpFault::Kind;

class SdpHid : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sim::UsbTestbed::available()) GTEST_SKIP() << "needs umockdev-wrapper";
        rom = std::make_unique<sim::SdpHidSim>(bed);
    }
    // A loader on the boot ROM's HID device.
    int connect(SDPLoader& loader) {
        std::unique_ptr<SDPLoader_Interface> t =
            std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID);
        EXPECT_TRUE(loader.setLoader(t));
        loader.setReplyTimeout(kPatientReplyMs);
        return loader.init();
    }
    sim::UsbTestbed bed;
    std::unique_ptr<sim::SdpHidSim> rom;
};

TEST_F(SdpHid, FindsTheBootRomAndReadsTheFingerprint) {
    hid_init();
    hid_device_info* found = hid_enumerate(IMX1050::VID, IMX1050::PID);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->path, rom->node());
    EXPECT_EQ(found->next, nullptr);
    hid_free_enumeration(found);
    hid_exit();

    SDPLoader loader;
    ASSERT_EQ(connect(loader), SDPLoader::OK);
    uint64_t fingerprint = 0;
    ASSERT_EQ(loader.getFingerprint(fingerprint), SDPLoader::OK);
    EXPECT_EQ(fingerprint, (uint64_t{sim::SdpConfig{}.cfg1} << 32) | sim::SdpConfig{}.cfg0);
}

// The bytes a terminal line would act on (control characters, DEL, the top bit) cross in a
// reply unchanged, one report per read, as hidraw delivers them.
TEST_F(SdpHid, RepliesCarryAnyByte) {
    std::vector<uint8_t> values;
    for (int b = 0; b < 0x20; ++b)
        values.push_back(static_cast<uint8_t>(b));
    for (int b : {0x7F, 0x80, 0x9B, 0xFF})
        values.push_back(static_cast<uint8_t>(b));
    for (size_t at = 0; at < values.size(); at += 8) {
        auto word = [&](size_t i) {
            uint32_t w = 0;
            for (size_t k = 0; k < 4; ++k)
                w |= uint32_t{values[(i + k) % values.size()]} << (8 * k);
            return w;
        };
        sim::SdpConfig config;
        config.cfg0 = word(at);
        config.cfg1 = word(at + 4);
        SCOPED_TRACE(at);
        rom.reset();
        rom = std::make_unique<sim::SdpHidSim>(bed, config);
        SDPLoader loader;
        ASSERT_EQ(connect(loader), SDPLoader::OK);
        uint64_t fingerprint = 0;
        ASSERT_EQ(loader.getFingerprint(fingerprint), SDPLoader::OK);
        EXPECT_EQ(fingerprint, (uint64_t{config.cfg1} << 32) | config.cfg0);
    }
}

// After the jump the HID device leaves the bus and the hook brings the loader up as a device of
// the family: the simulated module on an emulated USB device.
TEST_F(SdpHid, WritesInReportsOf1024AndHandsOverToTheLoader) {
    constexpr uint32_t kLoaderSerial = 0xCAEBECEB;
    sim::Description d;
    d.module.serial = kLoaderSerial;
    sim::SimulatedModule loaderModule(d);
    std::atomic<uint32_t> startedAt{0};
    rom->onJump([&](uint32_t address) {
        bed.add({.serial = "CAEBECEB"}).attach(loaderModule);
        startedAt = address;
    });
    SDPLoader loader;
    ASSERT_EQ(connect(loader), SDPLoader::OK);
    const Bytes image = pattern(2500, 3);
    ASSERT_EQ(loader.writeLoader(image, 0x20000000), SDPLoader::OK);
    const Bytes header = SDPLoader::_createWriteFilePacket(0x20000000, 2500);
    rom->inspect([&](const sim::SdpRom& r) {
        EXPECT_EQ(r.dataReports(), (std::vector<size_t>{1025, 1025, 453}));
        ASSERT_EQ(r.writes().size(), 1u);
        EXPECT_EQ(r.writes()[0].data, image);
        EXPECT_EQ(r.commands().back(), Bytes(header.begin() + 1, header.end()));
    });
    ASSERT_EQ(loader.startLoader(0x20000400), SDPLoader::OK);
    ASSERT_TRUE(rom->waitLoaderStarted(std::chrono::seconds(30)));
    EXPECT_EQ(startedAt, 0x20000400u);
    EXPECT_FALSE(rom->present());
    // Gone from the bus: no second session with the boot ROM.
    SDPLoader after;
    EXPECT_EQ(connect(after), SDPLoader::INIT_FAILED);
    Vorlixane_libusb_exit();
    linkSpec* spec = aDiscovery_FindModule(USB, kLoaderSerial, 0);
    ASSERT_NE(spec, nullptr);
    aLinkSpec_Destroy(&spec);
    Vorlixane_libusb_exit();
}

// The exchanges as hidapi carries them, reports written out byte for byte: commands as report
// 1, data as report 2; the HAB mode comes as report 3 and each 64 bytes of an answer as a
// report 4.
TEST_F(SdpHid, ExchangesAsReports) {
    ASSERT_EQ(hid_init(), 0);
    hid_device* dev = hid_open(IMX1050::VID, IMX1050::PID, nullptr);
    ASSERT_NE(dev, nullptr);
    auto command = [&](uint16_t code, uint32_t address, uint8_t format, uint32_t count,
                       uint32_t value) {
        Bytes c{1, uint8_t(code >> 8), uint8_t(code)};
        for (int s = 24; s >= 0; s -= 8)
            c.push_back(uint8_t(address >> s));
        c.push_back(format);
        for (uint32_t v : {count, value}) {
            for (int s = 24; s >= 0; s -= 8)
                c.push_back(uint8_t(v >> s));
        }
        c.push_back(0);
        ASSERT_EQ(c.size(), 17u);
        ASSERT_EQ(hid_write(dev, c.data(), c.size()), 17);
    };
    auto reports = [&](size_t n) {
        std::vector<Bytes> got;
        uint8_t buf[65];
        while (got.size() < n) {
            const int r = hid_read_timeout(dev, buf, sizeof buf, 5000);
            if (r <= 0) break;
            got.emplace_back(buf, buf + r);
        }
        return got;
    };
    const Bytes hab{3, 0x56, 0x78, 0x78, 0x56};
    auto word4 = [](uint32_t w) {
        Bytes r(65, 0);
        r[0] = 4;
        for (int i = 0; i < 4; ++i)
            r[1 + i] = uint8_t(w >> (8 * i));
        return r;
    };

    // WRITE_FILE of 100 bytes in one data report, then READ_REGISTER of them: two reports of
    // 64 bytes, the second padded.
    const Bytes data = pattern(100, 5);
    command(0x0404, 0x20000000, 0x20, 100, 0);
    Bytes report{2};
    report.insert(report.end(), data.begin(), data.end());
    ASSERT_EQ(hid_write(dev, report.data(), report.size()), 101);
    EXPECT_EQ(reports(2), (std::vector<Bytes>{hab, word4(0x88888888)}));
    command(0x0101, 0x20000000, 0x20, 100, 0);
    Bytes first{4}, second{4};
    first.insert(first.end(), data.begin(), data.begin() + 64);
    second.insert(second.end(), data.begin() + 64, data.end());
    second.resize(65, 0);
    EXPECT_EQ(reports(3), (std::vector<Bytes>{hab, first, second}));

    // WRITE_REGISTER, DCD_WRITE (a table writing 0xCAFEF00D to 0x20000020) and
    // SKIP_DCD_HEADER, each with its status word.
    command(0x0202, 0x20000004, 0x20, 0, 0x11223344);
    EXPECT_EQ(reports(2), (std::vector<Bytes>{hab, word4(0x128A8A12)}));
    command(0x0A0A, 0x20002000, 0, 16, 0);
    const Bytes dcd{2,    0xD2, 0x00, 0x10, 0x41, 0xCC, 0x00, 0x0C, 0x04,
                    0x20, 0x00, 0x00, 0x20, 0xCA, 0xFE, 0xF0, 0x0D};
    ASSERT_EQ(hid_write(dev, dcd.data(), dcd.size()), 17);
    EXPECT_EQ(reports(2), (std::vector<Bytes>{hab, word4(0x128A8A12)}));
    command(0x0C0C, 0, 0, 0, 0);
    EXPECT_EQ(reports(2), (std::vector<Bytes>{hab, word4(0x900DD009)}));
    command(0x0101, 0x20000000, 0x20, 36, 0);
    Bytes words{4};
    words.insert(words.end(), data.begin(), data.begin() + 36);
    for (int i = 0; i < 4; ++i) // 0x20000004, as the register write left it
        words[5 + i] = uint8_t(0x11223344 >> (8 * i));
    for (int i = 0; i < 4; ++i) // 0x20000020, as the table wrote it
        words[1 + 32 + i] = uint8_t(0xCAFEF00D >> (8 * i));
    words.resize(65, 0);
    EXPECT_EQ(reports(2), (std::vector<Bytes>{hab, words}));
    hid_close(dev);
    hid_exit();
}

TEST_F(SdpHid, ALoaderThatNeverAppears) {
    rom->addFault({Kind::LoaderAbsent, 1});
    std::atomic<bool> appeared{false};
    rom->onJump([&](uint32_t) { appeared = true; });
    SDPLoader loader;
    ASSERT_EQ(connect(loader), SDPLoader::OK);
    ASSERT_EQ(loader.writeLoader(pattern(64, 1), 0x20000000), SDPLoader::OK);
    ASSERT_EQ(loader.startLoader(0x20000400), SDPLoader::OK);
    ASSERT_TRUE(rom->waitUnplugged(std::chrono::seconds(30)));
    rom.reset();
    EXPECT_FALSE(appeared);
    Vorlixane_libusb_exit();
    EXPECT_EQ(aDiscovery_FindModule(USB, 0xCAEBECEB, 0), nullptr);
    Vorlixane_libusb_exit();
}

TEST_F(SdpHid, Faults) {
    struct Case {
        const char* what;
        sim::SdpFault fault;
        int fingerprint, write;
    } cases[] = {
        {"no answer", {Kind::Silent, 1}, SDPLoader::NO_ANSWER, SDPLoader::NO_ANSWER},
        {"unknown HAB mode",
         {Kind::HabStatus, 0, 0x0BADF00D},
         SDPLoader::NO_ANSWER,
         SDPLoader::NO_ANSWER},
        {"write does not take", {Kind::WriteFails, 1, 0}, SDPLoader::OK, SDPLoader::NOT_COMPLETED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rom.reset();
        rom = std::make_unique<sim::SdpHidSim>(bed);
        rom->addFault(c.fault);
        SDPLoader loader;
        ASSERT_EQ(connect(loader), SDPLoader::OK);
        uint64_t fp = 0;
        if (c.fingerprint != SDPLoader::OK) {
            EXPECT_EQ(loader.getFingerprint(fp), c.fingerprint);
            continue;
        }
        EXPECT_EQ(loader.writeLoader(pattern(1500, 1), 0x20000000), c.write);
    }
}

} // namespace
