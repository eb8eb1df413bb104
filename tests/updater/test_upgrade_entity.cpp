// The upgrade protocol in process over loopback TCP: the boot loader's exchanges against the
// simulated module (what lands in its flash, what goes on the wire, each fault it injects),
// and against a scripted module for replies it never sends in that order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Module.h"
#include "app/Log.h"
#include "devlib/cpp/object_testing.h"
#include "devlib/cpp/scripted_module.h"
#include "sim/birdfile/BirdFileBuilder.h"
#include "sim/module/SimulatedModule.h"
#include "support/log_capture.h"
#include "support/recording_display.h"
#include "updater/UpdaterEntity.h"

namespace {

using objtest::Bytes;
using Quenlo::Vorlixane::Module;
using testlog::LogCapture;
using Frame = objtest::ScriptedModule::Frame;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kAddress = 0x00010000;
constexpr auto kWait = std::chrono::milliseconds(10000);

// A loader or firmware block: the big-endian address, then the image.
Bytes block(uint32_t address, const Bytes& image) {
    // Four address bytes precede the image, most significant first: kAddress 0x00010000 becomes 00
    // 01 00 00. An empty image gives a block of exactly four bytes, the shortest length the entity
    // accepts.
    Bytes b(4 + image.size());
    for (int i = 0; i < 4; ++i)
        b[i] = uint8_t(address >> (24 - 8 * i));
    std::copy(image.begin(), image.end(), b.begin() + 4);
    return b;
}

// The default simulated description for kSerial, with a 100 ms restart and 1024-byte blocks.
// FirmwareChunks and Prepared override blockSize afterwards.
sim::Description device() {
    sim::Description d = objtest::description(kSerial);
    d.restartMs = 100;
    d.blockSize = 1024;
    return d;
}

// The simulated module over loopback TCP, and a module connected to it.
struct Rig {
    // The simulated module is built and listening before the connect. The connect result is kept
    // in connected rather than asserted, so each test checks it before using the module.
    explicit Rig(const sim::Description& d) : sim(std::make_unique<sim::SimulatedModule>(d)) {
        objtest::direct(module, false);
        connected = module.connectFromSpec(objtest::tcpSpec(d.module.serial, sim->listenTcp()));
    }
    // Starts the boot loader; connects again once the module is back in it.
    void intoLoader() {
        // This entity is used only to enter the loader. Tests bind their own entity to the same
        // module afterwards.
        UpdaterEntity entity;
        entity.init(&module, 0, true, false);
        ASSERT_EQ(entity.LoaderInit(), aErrNone);
        ASSERT_EQ(entity.LoaderStart(), aErrNone);
        // Starting the loader restarts the module, so the wait needs both a recorded link drop and
        // the link up again before the module reconnects.
        ASSERT_TRUE(
            sim->waitFor([](auto& v) { return v.stats.linkDrops >= 1 && v.linkUp; }, kWait));
        module.disconnect();
        ASSERT_EQ(module.reconnect(), aErrNone);
    }
    std::vector<Bytes> frames(const Bytes& prefix) { return objtest::receivedWith(*sim, prefix); }

    std::unique_ptr<sim::SimulatedModule> sim;
    Module module{2, 0};
    aErr connected = aErrUnknown;
};

// ---- firmware blocks -----------------------------------------------------------------------

struct ChunkCase {
    const char* name;
    uint16_t blockSize;
    bool uei;
    size_t imageSize;
};

class FirmwareChunks : public ::testing::TestWithParam<ChunkCase> {};

// Runs a whole firmware block in the loader. It checks the flash contents, the per-chunk frames,
// the packet framing of the chosen path and the progress bar.
TEST_P(FirmwareChunks, LandInFlashCommittedOneByOne) {
    const ChunkCase& c = GetParam();
    sim::Description d = device();
    d.blockSize = c.blockSize;
    d.ueiData = c.uei;
    Rig rig(d);
    ASSERT_EQ(rig.connected, aErrNone);
    rig.intoLoader();
    const Bytes image = birdfile::pattern_image(c.imageSize, 7);
    const Bytes data = block(kAddress, image);

    UpdaterEntity entity;
    entity.init(&rig.module, 0, true, false);
    // Whether the loader reports UEI data support must follow the description's ueiData flag.
    EXPECT_EQ(entity.CheckUEIDataSupport() == aErrNone, c.uei);
    uint16_t blockSize = 0;
    ASSERT_EQ(entity.TransferPrepare(data.data(), uint32_t(data.size()), 1, blockSize), aErrNone);
    // The block size the prepare reports is the one the description set.
    EXPECT_EQ(blockSize, c.blockSize);
    RecordingDisplay display;
    ASSERT_EQ(entity.FirmwareTransfer(data.data(), uint32_t(data.size()), blockSize, display),
              aErrNone);

    // Chunks are the image split by block size, rounded up: 2500 bytes at 1024 give 3, and 5000 at
    // 4096 give 2. The four address bytes are not counted in any chunk.
    const size_t chunks = (c.imageSize + c.blockSize - 1) / c.blockSize;
    sim::ModuleState state = rig.sim->module();
    // Each chunk is committed separately, so the committed writes and the 0x5F 0x05 frames both
    // equal the chunk count.
    EXPECT_EQ(state.committedWrites, chunks);
    Bytes flashed(image.size());
    ASSERT_TRUE(state.flash.read(kAddress, flashed.data(), flashed.size()));
    EXPECT_EQ(flashed, image);
    EXPECT_EQ(rig.frames({0x5F, 0x05}).size(), chunks);

    // Data packets of 26 bytes, or one UEI byte run per chunk, whose sequence numbers count
    // modulo 128 across its packets.
    const auto dataFrames = rig.frames({0x5F, 0x01});
    const auto ueiFrames = rig.frames({0x5F, 0x8A});
    if (c.uei) {
        EXPECT_TRUE(dataFrames.empty());
        size_t expected = 0;
        // Each chunk is split into runs of at most 24 bytes. 2500 bytes at 1024 give 43 + 43 + 19
        // = 105 packets, and 5000 at 4096 give 171 + 38 = 209, so the first chunk of the last case
        // goes past 128 packets.
        for (size_t left = c.imageSize; left > 0; left -= std::min<size_t>(left, c.blockSize))
            expected += (std::min<size_t>(left, c.blockSize) + 23) / 24;
        ASSERT_EQ(ueiFrames.size(), expected);
        // seq restarts at each chunk. A clear 0x80 bit in the previous packet's last byte is taken
        // as the end of that chunk, and only the low seven bits hold the sequence number.
        for (size_t i = 0, seq = 0; i < ueiFrames.size(); ++i, ++seq) {
            const uint8_t last = ueiFrames[i].back();
            if (i > 0 && !(ueiFrames[i - 1].back() & 0x80)) seq = 0; // a new chunk
            EXPECT_EQ(last & 0x7F, seq % 128) << "packet " << i;
        }
    } else {
        EXPECT_TRUE(ueiFrames.empty());
        size_t expected = 0;
        // The same split with 26-byte packets: 2500 bytes at 1024 give 40 + 40 + 18 = 98 data
        // packets.
        for (size_t left = c.imageSize; left > 0; left -= std::min<size_t>(left, c.blockSize))
            expected += (std::min<size_t>(left, c.blockSize) + 25) / 26;
        EXPECT_EQ(dataFrames.size(), expected);
        // f[1] is the frame's length byte, two more than the payload (as LoaderBlocks reads it),
        // so 28 caps each payload at 26 bytes.
        for (const Bytes& f : dataFrames)
            EXPECT_LE(f[1], 28);
    }

    // The bar counts the address as done from the start and ends full.
    ASSERT_EQ(display.fractions.size(), chunks);
    // There is one fraction per chunk. The first is already above zero because the four address
    // bytes count as done; in the trace test, 31 of 34 bytes are done after the first chunk.
    EXPECT_GT(display.fractions.front(), 0.0);
    EXPECT_DOUBLE_EQ(display.fractions.back(), 1.0);
    // The bar is switched on and off once for the whole transfer, not once per chunk.
    EXPECT_EQ(display.count("progress on"), 1u);
    EXPECT_EQ(display.count("progress off"), 1u);
}

// Each case's name becomes the test name suffix. The third case uses 4096-byte blocks so that one
// chunk needs more than 128 UEI runs.
INSTANTIATE_TEST_SUITE_P(Paths, FirmwareChunks,
                         ::testing::Values(ChunkCase{"data_packets", 1024, false, 2500},
                                           ChunkCase{"uei_byte_runs", 1024, true, 2500},
                                           ChunkCase{"uei_runs_across_the_sequence_wrap", 4096,
                                                     true, 5000}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- loader blocks -------------------------------------------------------------------------

struct LoaderCase {
    const char* name;
    size_t payload;
    std::vector<uint8_t> packetSizes; // payload bytes of each data packet
};

class LoaderBlocks : public ::testing::TestWithParam<LoaderCase> {};

// Transfers a loader block without starting it. The payload goes in data packets, exactly one 0x5F
// 0x04 frame follows, and the logged validation compares the byte sum over all packets.
TEST_P(LoaderBlocks, GoInDataPacketsAndTheSumCoversThemAll) {
    const LoaderCase& c = GetParam();
    Rig rig(device());
    ASSERT_EQ(rig.connected, aErrNone);
    // Captures both network debug channels so that the validation line can be matched.
    LogCapture log(DEBUG_Network_FIRM | DEBUG_Network);
    UpdaterEntity entity;
    entity.init(&rig.module, 0, true, false);
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    const Bytes image = birdfile::pattern_image(c.payload, 3);
    const Bytes data = block(0x20000000, image);
    uint16_t blockSize = 0;
    // Loader blocks are prepared with 0 as the third argument; firmware blocks use 1.
    ASSERT_EQ(entity.TransferPrepare(data.data(), uint32_t(data.size()), 0, blockSize), aErrNone);
    ASSERT_EQ(entity.LoaderTransfer(data.data(), uint32_t(data.size())), aErrNone);

    std::vector<uint8_t> sizes;
    for (const Bytes& f : rig.frames({0x5F, 0x01}))
        sizes.push_back(uint8_t(f[1] - 2));
    EXPECT_EQ(sizes, c.packetSizes);
    EXPECT_EQ(rig.frames({0x5F, 0x04}).size(), 1u);
    // The expected sum is a plain 32-bit byte sum of the image without the address. It appears on
    // both sides of the logged comparison.
    uint32_t sum = 0;
    for (uint8_t b : image)
        sum += b;
    char line[96];
    std::snprintf(line, sizeof line, "NETWORK: Validate transfer [00] [%08X == %08X][%zu blocks].",
                  sum, sum, c.packetSizes.size());
    EXPECT_TRUE(log.has(line)) << log.text();
}

// address_only sends no data packet yet still validates, with a sum of 0 over 0 blocks. 27 bytes
// split as 26 + 1, and 52 bytes as 26 + 26.
INSTANTIATE_TEST_SUITE_P(Edges, LoaderBlocks,
                         ::testing::Values(LoaderCase{"address_only", 0, {}},
                                           LoaderCase{"one_byte_past_a_packet", 27, {26, 1}},
                                           LoaderCase{"two_full_packets", 52, {26, 26}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A block shorter than its address is refused before anything is sent.
TEST(UpgradeEntity, BlocksWithoutAWholeAddressAreRefused) {
    Rig rig(device());
    ASSERT_EQ(rig.connected, aErrNone);
    UpdaterEntity entity;
    entity.init(&rig.module, 0, true, false);
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    // Frames from the connection and from LoaderInit are already counted, so only frames caused by
    // the refused calls could change the total.
    const size_t before = rig.sim->received().size();
    const uint8_t bytes[3] = {0x00, 0x01, 0x00};
    RecordingDisplay display;
    // Lengths 0 to 3 are all shorter than the four address bytes, even though bytes holds three of
    // them.
    for (uint32_t length = 0; length < 4; ++length) {
        // 77 is a marker: a refused prepare must leave the caller's block size untouched.
        uint16_t blockSize = 77;
        EXPECT_EQ(entity.TransferPrepare(bytes, length, 1, blockSize), aErrSize);
        EXPECT_EQ(blockSize, 77);
        EXPECT_EQ(entity.LoaderTransfer(bytes, length), aErrSize);
        EXPECT_EQ(entity.FirmwareTransfer(bytes, length, 1024, display), aErrSize);
    }
    EXPECT_EQ(rig.sim->received().size(), before);
}

// ---- faults of the simulated module --------------------------------------------------------

// In the loader with a prepared firmware block of 100 bytes and the given faults.
struct Prepared {
    // Rig needs its description at construction, so a lambda builds it with the given block size
    // inside the member initializer. Members initialize in declaration order, so rig comes before
    // data.
    explicit Prepared(const std::vector<std::string>& faults, uint16_t blockSize = 1024)
        : rig([&] {
              sim::Description d = device();
              d.blockSize = blockSize;
              return d;
          }()),
          data(block(kAddress, birdfile::pattern_image(100, 9))) {
        EXPECT_EQ(rig.connected, aErrNone);
        // Faults are added only after the loader is entered, so intoLoader's own exchanges run
        // without them.
        rig.intoLoader();
        for (const std::string& f : faults)
            rig.sim->addFault(sim::parseFault(f));
        // entity is default-constructed as a member and bound to the module only here, after the
        // faults are in place.
        entity.init(&rig.module, 0, true, false);
    }
    // Writes the block size the module reports into blockSize. That field starts at 77 so a test
    // can see it left untouched.
    aErr prepare() { return entity.TransferPrepare(data.data(), size(), 1, blockSize); }
    aErr transfer() { return entity.FirmwareTransfer(data.data(), size(), blockSize, display); }
    uint32_t size() const { return uint32_t(data.size()); }

    Rig rig;
    Bytes data;
    UpdaterEntity entity;
    RecordingDisplay display;
    uint16_t blockSize = 77;
};

TEST(UpgradeFaults, WrongSumFailsTheChunkAndNothingIsWritten) {
    // The wrong-sum fault makes the checksum comparison fail. No 0x5F 0x05 frame is sent, nothing
    // reaches flash, and the transfer reports aErrInvalidOption.
    Prepared p({"wrong-sum"});
    LogCapture log(DEBUG_Network_FIRM | DEBUG_Network);
    ASSERT_EQ(p.prepare(), aErrNone);
    EXPECT_EQ(p.transfer(), aErrInvalidOption);
    EXPECT_TRUE(p.rig.frames({0x5F, 0x05}).empty());
    EXPECT_EQ(p.rig.sim->module().committedWrites, 0u);
    EXPECT_TRUE(log.has("NETWORK: Unable to validate transfer [00]")) << log.text();
    EXPECT_TRUE(log.has("NETWORK: Failed to transfer firmware"));
}

TEST(UpgradeFaults, PrepareStatusLeavesTheBlockSizeAlone) {
    Prepared p({"prepare-status,value=5"});
    // A bad prepare status surfaces as aErrInvalidOption, and blockSize keeps its marker 77.
    EXPECT_EQ(p.prepare(), aErrInvalidOption);
    EXPECT_EQ(p.blockSize, 77);
}

TEST(UpgradeFaults, OneWrongCountSendsThePacketAgain) {
    // The entity sends the refused packet again, which shows as frames 1 and 2 being identical.
    // The single 100-byte chunk is still committed once.
    Prepared p({"wrong-count,nth=2"});
    ASSERT_EQ(p.prepare(), aErrNone);
    EXPECT_EQ(p.transfer(), aErrNone);
    const auto frames = p.rig.frames({0x5F, 0x01});
    ASSERT_EQ(frames.size(), 5u); // 100 bytes in 4 packets, the second one twice
    EXPECT_EQ(frames[1], frames[2]);
    EXPECT_EQ(p.rig.sim->module().committedWrites, 1u);
}

TEST(UpgradeFaults, ADeviceThatKeepsRefusingTheBytesEndsTheTransfer) {
    // When the module keeps refusing, the first packet is sent once plus DATA_RESENDS more times.
    // The transfer then fails with aErrPacket and no 0x5F 0x05 frame follows.
    Prepared p({"wrong-count,nth=0"});
    ASSERT_EQ(p.prepare(), aErrNone);
    EXPECT_EQ(p.transfer(), aErrPacket);
    EXPECT_EQ(p.rig.frames({0x5F, 0x01}).size(), size_t(UpdaterEntity::DATA_RESENDS) + 1);
    EXPECT_TRUE(p.rig.frames({0x5F, 0x05}).empty());
}

TEST(UpgradeFaults, ADroppedDataReplyEndsTheTransfer) {
    // A single dropped data reply already ends the transfer with aErrPacket, and nothing is
    // committed.
    Prepared p({"drop,cmd=95,sub=1,nth=2"});
    LogCapture log(DEBUG_Network_FIRM | DEBUG_Network);
    ASSERT_EQ(p.prepare(), aErrNone);
    EXPECT_EQ(p.transfer(), aErrPacket);
    EXPECT_TRUE(log.has("NETWORK(DATA): No reply when initializing upgrade."));
    EXPECT_EQ(p.rig.sim->module().committedWrites, 0u);
}

TEST(UpgradeFaults, BlockSizeZeroIsRefusedBeforeAnyData) {
    // A block size of 0 passes the prepare and comes back as 0. The transfer then refuses it with
    // aErrSize before sending any data packet.
    Prepared p({}, 0);
    ASSERT_EQ(p.prepare(), aErrNone);
    EXPECT_EQ(p.blockSize, 0);
    EXPECT_EQ(p.transfer(), aErrSize);
    EXPECT_TRUE(p.rig.frames({0x5F, 0x01}).empty());
}

// The load reply never comes: the entity reconnects to the module, which came back in its
// loader, and reports the missing reply as a time-out.
TEST(UpgradeFaults, MissingLoadReplyReconnectsAndTimesOut) {
    // There is no intoLoader here: the fault drops the reply to the first LoaderStart. After
    // reconnecting, the entity still returns aErrTimeout, while the module stays connected and in
    // Loader mode.
    Rig rig(device());
    ASSERT_EQ(rig.connected, aErrNone);
    rig.sim->addFault(sim::parseFault("drop,cmd=95,sub=2"));
    LogCapture log(DEBUG_Network_FIRM | DEBUG_Network);
    UpdaterEntity entity;
    entity.init(&rig.module, 0, true, false);
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    EXPECT_EQ(entity.LoaderStart(), aErrTimeout);
    EXPECT_TRUE(log.has("NETWORK: Attempting to reconnect. Attempt: 1 of 5"));
    EXPECT_TRUE(log.has("NETWORK: Reconnected to device"));
    EXPECT_TRUE(log.has("NETWORK: Invalid or reply when starting loader (Reconnect). [18, "));
    EXPECT_TRUE(rig.module.isConnected());
    EXPECT_EQ(rig.sim->module().mode, sim::UpgradeMode::Loader);
}

// ---- replies out of turn -------------------------------------------------------------------

Frame reply(std::initializer_list<uint8_t> data) {
    // A reply frame is 0x02, then the data length, then the data. The length counts only the data,
    // so reply({0x5F, 0x07, 0x00}) carries length 3.
    Frame f(2 + data.size());
    f[0] = 0x02;
    f[1] = uint8_t(data.size());
    std::copy(data.begin(), data.end(), f.begin() + 2);
    return f;
}

bool starts(const Frame& f, std::initializer_list<uint8_t> data) {
    // Matches the data after the two header bytes. The size check keeps std::equal inside the
    // frame.
    return f.size() >= 2 + data.size() && std::equal(data.begin(), data.end(), f.begin() + 2);
}

struct Scripted {
    // Follows the same steps as Rig but against the scripted peer, which answers only with what
    // its respond callback returns. The entity is bound here so each test can use it at once.
    Scripted() {
        objtest::direct(module, false);
        connected = module.connectFromSpec(objtest::tcpSpec(kSerial, peer.port()));
        entity.init(&module, 0, true, false);
    }
    objtest::ScriptedModule peer;
    Module module{2, 0};
    UpdaterEntity entity;
    aErr connected = aErrUnknown;
};

// A late write status (3 bytes) that comes before the prepare's reply is not the reply.
TEST(UpgradeReplies, AStatusOfAnotherLengthIsPassedOver) {
    Scripted s;
    ASSERT_EQ(s.connected, aErrNone);
    // The prepare gets a 3-byte status before the 5-byte reply carrying 01 00, which is read as
    // block size 256. The write gets a 7-byte reply before its 3-byte status.
    s.peer.respond([](const Frame& f) -> std::vector<Frame> {
        if (starts(f, {0x5F, 0x03}))
            return {reply({0x5F, 0x07, 0x00}), reply({0x5F, 0x07, 0x00, 0x01, 0x00})};
        if (starts(f, {0x5F, 0x05}))
            return {reply({0x5F, 0x07, 0x00, 0x12, 0x34, 0x56, 0x78}), reply({0x5F, 0x07, 0x00})};
        return {};
    });
    const Bytes data = block(kAddress, Bytes(10, 0xAA));
    uint16_t blockSize = 0;
    EXPECT_EQ(s.entity.TransferPrepare(data.data(), uint32_t(data.size()), 1, blockSize), aErrNone);
    EXPECT_EQ(blockSize, 256);
    // FirmwareWrite must pass over the 7-byte reply and take the 3-byte one.
    EXPECT_EQ(s.entity.FirmwareWrite(10), aErrNone);
}

// A reply of the right shape that came after its own wait ended is dropped before the next
// request, so the next request gets its own.
TEST(UpgradeReplies, ALateReplyIsDroppedBeforeTheNextRequest) {
    Scripted s;
    ASSERT_EQ(s.connected, aErrNone);
    // Shared with the respond callback. While it is false the prepare gets no reply and times out.
    std::atomic<bool> answer{false};
    s.peer.respond([&](const Frame& f) -> std::vector<Frame> {
        // Frames beginning 0x17 are sent back unchanged, so the debug call below works as a marker
        // on the connection.
        if (starts(f, {0x17})) return {f}; // echo
        if (starts(f, {0x5F, 0x03}) && answer) return {reply({0x5F, 0x07, 0x00, 0x01, 0x00})};
        return {};
    });
    const Bytes data = block(kAddress, Bytes(10, 0xAA));
    uint16_t blockSize = 0;
    EXPECT_EQ(s.entity.TransferPrepare(data.data(), uint32_t(data.size()), 1, blockSize),
              aErrTimeout);
    // Its reply comes late; an echo behind it on the same connection shows it has arrived.
    s.peer.send({reply({0x5F, 0x07, 0x00, 0x02, 0x00})});
    const uint8_t echo[] = {1, 2, 3};
    ASSERT_EQ(s.module.debug(echo, sizeof echo), aErrNone);
    answer = true;
    EXPECT_EQ(s.entity.TransferPrepare(data.data(), uint32_t(data.size()), 1, blockSize), aErrNone);
    EXPECT_EQ(blockSize, 256);
}

// The whole trace of one loader session, each line as the protocol's trace has it: a chunk
// of 27 bytes in two packets, one of 3 bytes, then the load and the reboot.
TEST(UpgradeTrace, EveryExchangeIsTracedAsItHappens) {
    Scripted s;
    ASSERT_EQ(s.connected, aErrNone);
    // The device's sum is the sum of what it took since the last commit.
    auto taken = std::make_shared<std::atomic<uint32_t>>(0);
    s.peer.respond([taken](const Frame& f) -> std::vector<Frame> {
        // The four bytes of this reply are logged as the load base, 0x20000000 = 536870912.
        if (starts(f, {0x5F, 0x00})) return {reply({0x5F, 0x00, 0x20, 0x00, 0x00, 0x00})};
        // A block size of 27 splits the 30-byte image into chunks of 27 and 3. The first chunk
        // then goes as packets of 26 and 1.
        if (starts(f, {0x5F, 0x03})) return {reply({0x5F, 0x07, 0x00, 0x00, 27})};
        if (starts(f, {0x5F, 0x01})) {
            // The payload starts at index 4, after the two header bytes and 0x5F 0x01.
            for (size_t i = 4; i < f.size(); ++i)
                *taken += f[i];
            // Accepts every byte by echoing the payload length back.
            return {reply({0x5F, 0x01, uint8_t(f[1] - 2)})};
        }
        if (starts(f, {0x5F, 0x04})) {
            const uint32_t sum = taken->exchange(0);
            // The sum goes out big-endian, matching the hex printed in the validation line.
            return {reply({0x5F, 0x07, 0x00, uint8_t(sum >> 24), uint8_t(sum >> 16),
                           uint8_t(sum >> 8), uint8_t(sum)})};
        }
        if (starts(f, {0x5F, 0x05})) return {reply({0x5F, 0x07, 0x00})};
        if (starts(f, {0x5F, 0x02})) return {reply({0x5F, 0x02})};
        return {};
    });
    uint32_t sums[2] = {};
    Bytes image(30);
    for (size_t i = 0; i < image.size(); ++i) {
        // Bytes run from 0xF0 and wrap past 0xFF to 0x00..0x0D. sums[0] covers the first 27 bytes
        // (the first chunk) and sums[1] the last 3.
        image[i] = uint8_t(0xF0 + i);
        sums[i < 27 ? 0 : 1] += image[i];
    }
    const Bytes data = block(0x00008000, image);
    LogCapture log(DEBUG_Network_FIRM | DEBUG_Network);
    RecordingDisplay display;
    // Re-init with the last argument true. The reboot test shows this gives a single pass of the
    // drop wait, so LoaderReboot returns promptly against a peer whose link never drops.
    s.entity.init(&s.module, 0, true, true);
    uint16_t blockSize = 0;
    ASSERT_EQ(s.entity.LoaderInit(), aErrNone);
    ASSERT_EQ(s.entity.TransferPrepare(data.data(), uint32_t(data.size()), 1, blockSize), aErrNone);
    ASSERT_EQ(s.entity.FirmwareTransfer(data.data(), uint32_t(data.size()), blockSize, display),
              aErrNone);
    ASSERT_EQ(s.entity.LoaderStart(), aErrNone);
    ASSERT_EQ(s.entity.LoaderReboot(display), aErrNone);

    char sum1[96], sum2[96];
    std::snprintf(sum1, sizeof sum1,
                  "\nNETWORK: Validate transfer [00] [%08X == %08X][2 blocks].\n", sums[0],
                  sums[0]);
    std::snprintf(sum2, sizeof sum2,
                  "\nNETWORK: Validate transfer [00] [%08X == %08X][1 blocks].\n", sums[1],
                  sums[1]);
    // The trace must match exactly, including the leading and trailing newlines. The 34 is 4
    // address bytes plus 30 image bytes.
    const std::string expected =
        std::string(
            "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n"
            "NETWORK: load base = 536870912 [20000000]\n"
            "NETWORK: TransferPrepare(..., 34, 01, 0)\n"
            "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, 01, [00 00 80 00]} \n"
            "NETWORK: Address: 32768\n"
            "NETWORK: Loader validated firmware init [27 block size]\n"
            "NETWORK: Firmware Transfer (addr=00008000, len=30)\n"
            "\nNETWORK: Block Transfer\n"
            "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, 26} \n"
            "\nNETWORK: accepted 26 more bytes (1 of 27 remaining)\n"
            "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, 1} \n"
            "\nNETWORK: accepted 1 more bytes (0 of 27 remaining)\n"
            "\nNETWORK: transferred 27 of 27 bytes\n"
            "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n") +
        sum1 +
        "\nNETWORK: accepted 27 more bytes (3 of 30 remaining)\n"
        "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, 27}\n\n"
        "NETWORK: Loader validated write\n\n"
        "\nNETWORK: Block Transfer\n"
        "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, 3} \n"
        "\nNETWORK: accepted 3 more bytes (0 of 3 remaining)\n"
        "\nNETWORK: transferred 3 of 3 bytes\n"
        "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n" +
        sum2 +
        "\nNETWORK: accepted 3 more bytes (0 of 30 remaining)\n"
        "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, 3}\n\n"
        "NETWORK: Loader validated write\n\n"
        "NETWORK: transferred 34 of 34 bytes\n"
        "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n"
        "NETWORK: Loader validated start\n"
        "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n"
        "Waiting for link to drop.\n"
        "Rebooting Device\n";
    EXPECT_EQ(log.text(), expected);
    // 31/34 after the first chunk (4 address bytes + 27 bytes), then 1.0 after the second.
    EXPECT_EQ(display.fractions, (std::vector<double>{31.0 / 34, 1.0}));
}

// ---- the reboot wait -----------------------------------------------------------------------

// A link that stays up (a router's, a TCP/IP connection to a silent device): one pass with
// the single-pass wait, and the bounded wait otherwise.
TEST(UpgradeReboot, WaitForTheDropIsBounded) {
    // The scripted peer never drops the link, so both reboots depend on the wait ending by itself.
    Scripted s;
    ASSERT_EQ(s.connected, aErrNone);
    RecordingDisplay once;
    s.entity.init(&s.module, 0, true, true);
    // With the single-pass setting, the spinner starts once and stops once.
    EXPECT_EQ(s.entity.LoaderReboot(once), aErrNone);
    EXPECT_EQ(once.count("spin Verifying Update"), 1u);
    EXPECT_EQ(once.count("stop Verifying Update"), 1u);

    RecordingDisplay bounded;
    s.entity.init(&s.module, 0, true, false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.entity.LoaderReboot(bounded), aErrNone);
    // The bounded wait lasts at least REBOOT_DROP_SECONDS and spins repeatedly while it waits.
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(UpdaterEntity::REBOOT_DROP_SECONDS));
    EXPECT_GT(bounded.count("spin Verifying Update"), 1u);
    EXPECT_EQ(bounded.count("stop Verifying Update"), 1u);
    size_t reboots = 0;
    // The peer sees one 0x5F 0x06 frame per LoaderReboot call, two in all.
    for (const Frame& f : s.peer.frames())
        reboots += starts(f, {0x5F, 0x06});
    EXPECT_EQ(reboots, 2u);
}

} // namespace
