// Shared by the end-to-end update tests: BIRD files whose expected flash image is known, the
// store and server of a run of the built tool, and the reading of its console and store.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "server/server_testing.h"
#include "sim/birdfile/BirdFileBuilder.h"
#include "sim/module/SimulatedModule.h"
#include "support/tool_run.h"

namespace updatetest {

using namespace servertest;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr const char* kSerialText = "40F5849A";
constexpr uint32_t kLoaderAddress = 0x20000000;
constexpr uint32_t kFirmwareAddress = 0x00008000;
// Where a generic image keeps the serial number word and its descriptor text.
constexpr uint32_t kSerialWord = kFirmwareAddress + 0x100;
constexpr uint32_t kDescriptor = kFirmwareAddress + 0x200;
constexpr uint16_t kBlockSize = 1024;
constexpr const char* kModelName = "VX-Hub8"; // model 5, the simulated module's default

// A BIRD file and what the module's flash holds after it was installed.
struct Firmware {
    Bytes file;
    Bytes loader;   // empty: no loader block
    Bytes expected; // the firmware image as it must land, serial number patched in
    uint32_t build = 0;
};

struct FirmwareSpec {
    uint32_t build = 1300;
    size_t size = 2500;
    bool generic = true;           // serial offsets: patched with the device's serial number
    uint32_t fileSerial = kSerial; // the info block's serial number
    const char* model = kModelName;
    size_t loaderSize = 300; // 0: no loader block
};

inline Firmware firmware(const FirmwareSpec& s) {
    Firmware f;
    f.build = s.build;
    Bytes image = birdfile::pattern_image(s.size, s.build);
    birdfile::BirdFileBuilder b;
    if (s.loaderSize > 0) {
        f.loader = birdfile::pattern_image(s.loaderSize, s.build + 7);
        b.add_loader(kLoaderAddress, f.loader);
    }
    // A device's own image carries its serial number where a generic one is patched.
    const auto personalise = [](Bytes& bytes, uint32_t serial) {
        birdfile::put_le32(bytes, kSerialWord - kFirmwareAddress, serial);
        char text[9];
        std::snprintf(text, sizeof text, "%08X", serial);
        for (int i = 0; i < 8; ++i)
            bytes[kDescriptor - kFirmwareAddress + 2 * i] = uint8_t(text[i]);
    };
    if (!s.generic) personalise(image, s.fileSerial);
    b.add_firmware(kFirmwareAddress, image);
    f.expected = image;
    if (s.generic) {
        b.add_serial_offsets(kSerialWord, kDescriptor);
        personalise(f.expected, kSerial);
    }
    b.add_info(s.build, "2.10.5", s.fileSerial, s.model);
    f.file = b.bytes();
    return f;
}

// The simulated module as the tests start it: a small block size, a quick restart, the
// patched serial number read back after the reboot.
inline sim::Description device(uint32_t nextBuild = 1300) {
    sim::Description d;
    d.module.serial = kSerial;
    d.module.build = 1200;
    d.blockSize = kBlockSize;
    d.restartMs = 150;
    d.serialAddress = kSerialWord;
    d.nextBuild = nextBuild;
    return d;
}

// The flash holds the image at the firmware address (when `whole`), or only whole chunks of
// it from the start and nothing else there: never a chunk beyond the last one confirmed.
inline ::testing::AssertionResult flashHolds(const sim::ModuleState& state, const Bytes& image,
                                             bool whole) {
    const sim::Flash& flash = state.flash;
    for (const auto& [start, bytes] : flash.segments()) {
        if (start + bytes.size() <= kFirmwareAddress || start >= kFirmwareAddress + image.size())
            continue;
        if (start != kFirmwareAddress)
            return ::testing::AssertionFailure() << "segment at " << std::hex << start;
        if (bytes.size() > image.size() ||
            (bytes.size() % kBlockSize != 0 && bytes.size() != image.size()))
            return ::testing::AssertionFailure() << "segment of " << bytes.size() << " bytes";
        if (!std::equal(bytes.begin(), bytes.end(), image.begin()))
            return ::testing::AssertionFailure() << "flash differs from the image";
        if (whole && bytes.size() != image.size())
            return ::testing::AssertionFailure() << "only " << bytes.size() << " bytes written";
        return ::testing::AssertionSuccess();
    }
    if (whole) return ::testing::AssertionFailure() << "nothing written at the firmware address";
    return ::testing::AssertionSuccess();
}

// The store and server of the tool's runs: -i and -u are added to every command line, HOME
// is a folder of the test's own.
class Session {
public:
    Session() {
        isolate_environment();
        fs::create_directories(home());
    }
    fs::path home() const { return dir.path / "home"; }
    fs::path storeRoot() const { return dir.path / "store"; }
    fs::path deviceFolder(const char* serial = kSerialText) const {
        return storeRoot() / "updater" / serial;
    }
    std::string settings(const char* serial = kSerialText) const {
        return read_text(deviceFolder(serial) / ".settings");
    }
    // The device's attribute file as an earlier update left it; returns its text.
    std::string recordEarlierUpdate(const char* serial = kSerialText) const {
        const std::string text =
            "CREATED_TIME=Thu Jan  1 00:00:00 2026\nLATEST_TRANSFER=1200.bird\n";
        write_text(deviceFolder(serial) / ".settings", text);
        return text;
    }
    fs::path write(const std::string& name, const Bytes& bytes) const {
        const fs::path path = dir.path / name;
        write_bytes(path, bytes);
        return path;
    }
    tooltest::Result run(std::vector<std::string> args, int timeout_s = 120) const {
        tooltest::Launch run_launch = launch;
        run_launch.timeout_s = timeout_s;
        return run(std::move(args), run_launch);
    }
    // With the launch's other settings (HOME is the session's).
    tooltest::Result run(std::vector<std::string> args, tooltest::Launch with) const {
        args.insert(args.end(), {"-i", storeRoot().string(), "-u", server_url});
        with.home = home().string();
        return tooltest::run(args, with);
    }

    tooltest::Launch launch; // the rest of how the tool is started

    TempDir dir;
    RefusingPort refusing;
    std::string server_url = refusing.url;
};

// The lines of standard error that are messages to the user: the protocol's trace lines that
// are always written (they start with "NETWORK:") and blank lines are not.
inline std::vector<std::string> errorLines(const std::string& err) {
    std::vector<std::string> out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.rfind("NETWORK:", 0) != 0) out.push_back(line);
    return out;
}

// The lines appear in this order in the text.
inline ::testing::AssertionResult inOrder(const std::string& text,
                                          const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
        at = text.find(line, at);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "missing or out of order: " << line;
        at += line.size();
    }
    return ::testing::AssertionSuccess();
}

// The module on the private network namespace's interface (scripts/netns-run), on TCP and
// answering the discovery multicast, as a device on the network is found.
inline constexpr const char* kNamespaceInterface = "10.77.0.1";
inline std::unique_ptr<sim::SimulatedModule> serve(const sim::Description& d) {
    auto module = std::make_unique<sim::SimulatedModule>(d);
    module->listenTcp(kNamespaceInterface);
    module->startDiscoveryResponder(kNamespaceInterface);
    return module;
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Frames (wire form) whose data begin with `prefix`.
inline size_t framesWith(const std::vector<Bytes>& frames, const Bytes& prefix) {
    size_t n = 0;
    for (const Bytes& f : frames)
        n += f.size() >= 2 + prefix.size() &&
             std::equal(prefix.begin(), prefix.end(), f.begin() + 2);
    return n;
}

// Frames the module received whose data begin with `prefix`.
inline size_t framesWith(sim::SimulatedModule& dev, const Bytes& prefix) {
    return framesWith(dev.received(), prefix);
}

// For SimulatedModule::waitFor: the module has received at least `count` such frames.
inline std::function<bool(const sim::SimulatedModule::View&)> hasReceived(Bytes prefix,
                                                                          size_t count = 1) {
    return [prefix, count](const sim::SimulatedModule::View& v) {
        return framesWith(v.received, prefix) >= count;
    };
}

} // namespace updatetest
