// What -U and -G refuse before any upgrade command reaches a device: hostile BIRD files and
// hostile update server replies, each run by the built tool against the simulated module over
// TCP/IP. Runs only inside a private network namespace (scripts/netns-run).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "update_testing.h"

namespace {

using namespace updatetest;
using birdfile::BirdFileBuilder;

// The generic file the cases start from: a loader, the firmware, the serial offsets and the
// info block, then a change of the case's own.
Bytes withOffsets(uint32_t serial_word, uint32_t descriptor,
                  const std::function<void(BirdFileBuilder&)>& change = {}) {
    BirdFileBuilder b;
    b.add_loader(kLoaderAddress, birdfile::pattern_image(300, 8))
        .add_firmware(kFirmwareAddress, birdfile::pattern_image(2500, 9))
        .add_serial_offsets(serial_word, descriptor)
        .add_info(1300, "2.10.5", kSerial, kModelName);
    if (change) change(b);
    return b.bytes();
}

// A second firmware block last in the file, whose length runs past the end of the contents.
Bytes secondBlockPastTheEnd() {
    const Bytes second = birdfile::pattern_image(200, 4);
    BirdFileBuilder b;
    b.add_firmware(kFirmwareAddress, birdfile::pattern_image(2500, 9))
        .add_serial_offsets(kSerialWord, kDescriptor)
        .add_info(1300, "2.10.5", kSerial, kModelName)
        .add_firmware(kFirmwareAddress + 0x1000, second);
    Bytes contents = b.contents();
    const size_t length_at = contents.size() - 4 - second.size() - 4 - 4; // its 4 length bytes
    ++contents[length_at + 2]; // 256 bytes more than there are
    return BirdFileBuilder::wrap(BirdFileBuilder::compress(contents));
}

// What one case leaves in place and asks for; errors use the paths it made.
struct Plan {
    std::vector<std::string> args;
    std::vector<std::string> errors;
};

struct RefusalCase {
    const char* name;
    std::function<Plan(Session&, const fs::path& content)> prepare;
    bool server = false; // the simulated update server answers the run
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

// -U of a hostile file named with -f.
std::function<Plan(Session&, const fs::path&)>
file(std::function<Bytes()> make, const std::string& problem, std::vector<std::string> extra = {}) {
    return [=](Session& s, const fs::path&) {
        const fs::path path = s.write("hostile.bird", make());
        Plan run{{"-U", "-d", kSerialText, "-f", path.string()},
                 {"Birdfile " + path.string() + " refused: " + problem}};
        run.args.insert(run.args.end(), extra.begin(), extra.end());
        return run;
    };
}

const RefusalCase kCases[] = {
    {"second_firmware_block_past_the_end",
     file(secondBlockPastTheEnd, "block 4 of 4 runs past the end of the contents")},
    {"fewer_blocks_than_announced", file(
                                        [] {
                                            return withOffsets(
                                                kSerialWord, kDescriptor,
                                                [](auto& b) { b.set_announced_count(6); });
                                        },
                                        "the contents hold 4 of the 6 blocks they announce")},
    {"serial_word_outside_the_firmware",
     file([] { return withOffsets(kFirmwareAddress + 0x10000, kDescriptor); },
          "its serial number word at 00018000 does not lie inside a firmware block")},
    {"serial_word_across_the_end_of_the_firmware",
     file([] { return withOffsets(kFirmwareAddress + 2500 - 2, 0); },
          "its serial number word at 000089C2 does not lie inside a firmware block")},
    {"serial_text_outside_the_firmware",
     file([] { return withOffsets(kSerialWord, kLoaderAddress); },
          "its serial number text at 20000000 does not lie inside a firmware block")},
    {"block_shorter_than_its_address", file(
                                           [] {
                                               return withOffsets(kSerialWord, 0, [](auto& b) {
                                                   b.add_raw_block(1, Bytes{0, 0});
                                               });
                                           },
                                           "firmware block 2 is shorter than its 4-byte address")},
    {"block_past_the_address_space",
     file(
         [] {
             return withOffsets(kSerialWord, 0, [](auto& b) {
                 b.add_firmware(0xFFFFFF00, birdfile::pattern_image(300, 2));
             });
         },
         "firmware block 2 at FFFFFF00 runs past the end of the address space")},
    {"loader_blocks_only", file(
                               [] {
                                   return BirdFileBuilder()
                                       .add_loader(kLoaderAddress, birdfile::pattern_image(300, 8))
                                       .add_info(1300, "2.10.5", kSerial, kModelName)
                                       .bytes();
                               },
                               "it holds no firmware")},
    {"no_blocks_overridden",
     file([] { return BirdFileBuilder().bytes(); }, "it holds no firmware", {"-OVERRIDE"})},
    {"name_with_a_line_break",
     [](Session& s, const fs::path&) {
         const fs::path path = s.write("x\nLATEST_DOWNLOAD=9999.bird", withOffsets(kSerialWord, 0));
         return Plan{{"-U", "-d", kSerialText, "-f", path.string()},
                     {"Birdfile " + (s.dir.path / "x\\nLATEST_DOWNLOAD=9999.bird").string() +
                      " refused: its name holds a line break"}};
     }},
    {"store_file_of_another_build",
     [](Session& s, const fs::path&) {
         const fs::path path =
             s.write("store/updater/40F5849A/1300.bird", firmware({.build = 1200}).file);
         return Plan{{"-U", "-d", kSerialText, "-b", "1300"},
                     {"Birdfile " + path.string() + " refused: it holds build 1200, not 1300"}};
     }},
    // The server's build reply holds another build than the one it names.
    {"server_sends_another_build",
     [](Session&, const fs::path& content) {
         write_bytes(content / kSerialText / "1300.bird", firmware({.build = 1200}).file);
         return Plan{{"-G", "-U", "-d", kSerialText},
                     {"The update server sent build 1200 for build 1300; nothing was stored"}};
     },
     true},
    {"server_build_not_a_number",
     [](Session&, const fs::path& content) {
         write_text(content / kSerialText / "device.conf", "firmware=hub-fw\nlatest=13a0\n");
         return Plan{{"-G", "-U", "-d", kSerialText, "-OVERRIDE"},
                     {"The update server's latest build [13a0] is not a build number"}};
     },
     true},
    {"server_build_zero",
     [](Session&, const fs::path& content) {
         write_text(content / kSerialText / "device.conf", "firmware=hub-fw\nlatest=0\n");
         return Plan{{"-G", "-U", "-d", kSerialText, "-OVERRIDE"},
                     {"The update server's latest build [0] is not a build number"}};
     },
     true},
    // The store still holds an older build the update could fall back on.
    {"download_failed",
     [](Session& s, const fs::path& content) {
         write_text(content / "faults.conf", "bird http500\n");
         s.write("store/updater/40F5849A/1200.bird", firmware({.build = 1200}).file);
         return Plan{{"-G", "-U", "-d", kSerialText},
                     {"Download failed", "Failed to retrieve a valid BIRD file"}};
     },
     true},
};

// Every file of the device's folder with its bytes.
std::map<std::string, std::string> folder(const fs::path& path) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(path))
        files[e.path().filename().string()] = read_text(e.path());
    return files;
}

class UpdateRefusals : public ::testing::TestWithParam<RefusalCase> {
protected:
    Session session;
};

TEST_P(UpdateRefusals, EndInOneErrorBeforeAnyUpgradeCommand) {
    const RefusalCase& c = GetParam();
    auto module = serve(device());
    const fs::path content = session.dir.path / "content";
    write_bytes(content / kSerialText / "1100.bird", firmware({.build = 1100}).file);
    write_text(content / kSerialText / "device.conf", "firmware=hub-fw\n");
    const Plan plan = c.prepare(session, content);
    std::unique_ptr<SimServer> server;
    if (c.server) {
        server = std::make_unique<SimServer>(content);
        session.server_url = server->url;
    }
    session.recordEarlierUpdate();
    const auto before = folder(session.deviceFolder());

    const tooltest::Result r = session.run(plan.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(errorLines(r.err), plan.errors) << r.err;
    EXPECT_FALSE(contains(r.out, "Update time"));
    // The boot loader never heard of it: not one upgrade command, raw or by UEI.
    EXPECT_EQ(framesWith(*module, {0x5F}), 0u);
    const sim::ModuleState state = module->module();
    EXPECT_EQ(state.mode, sim::UpgradeMode::Firmware);
    EXPECT_TRUE(state.flash.segments().empty());
    // Nothing recorded, nothing stored under a name it does not hold.
    EXPECT_EQ(folder(session.deviceFolder()), before);
}

INSTANTIATE_TEST_SUITE_P(Hostile, UpdateRefusals, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file whose contents need more memory than the run may take ends it with one error, not an
// abort: an allocation failure never leaves main.
TEST(UpdateShortOfMemory, EndsInOneError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory takes more address space than the limit";
#endif
    Session session;
    auto module = serve(device());
    BirdFileBuilder b;
    b.add_firmware(kFirmwareAddress, Bytes(60 << 20, 0)).set_compression_level(9);
    const fs::path file = session.write("large.bird", b.bytes());
    session.recordEarlierUpdate();
    tooltest::Launch launch;
    launch.address_space = size_t{160} << 20; // enough to start, not for 60 MiB of contents
    const tooltest::Result r = session.run({"-U", "-d", kSerialText, "-f", file.string()}, launch);
    EXPECT_EQ(r.status, 1) << r.err; // -1 for an abort
    EXPECT_EQ(errorLines(r.err), std::vector<std::string>{"Not enough memory to go on"});
    EXPECT_EQ(framesWith(*module, {0x5F}), 0u);
}

} // namespace
