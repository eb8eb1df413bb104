// BIRD files: loading, scanning, the info accessors, patching and decoding, made with the
// BIRD-file maker.
#include "sim/birdfile/BirdFileBuilder.h"
#include "store/BirdFile.h"
#include "store/UpdaterStore.h"
#include "store_testing.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using birdfile::BirdFileBuilder;
using testlog::LogCapture;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

namespace {

// Big-endian, as the contents layout needs: 0x12345678 becomes 12 34 56 78.
Bytes be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// Contents laid out by hand: count, then (type byte, data) blocks, then the checksum.
Bytes contents(uint32_t count, const std::vector<std::pair<uint8_t, Bytes>>& blocks,
               uint32_t checksum = 0xC0FFEE00) {
    Bytes out = be32(count);
    for (const auto& [type, data] : blocks) {
        out.push_back(type);
        Bytes len = be32(static_cast<uint32_t>(data.size()));
        out.insert(out.end(), len.begin(), len.end());
        out.insert(out.end(), data.begin(), data.end());
    }
    Bytes sum = be32(checksum);
    out.insert(out.end(), sum.begin(), sum.end());
    return out;
}

// Hand-made contents get the same compression and 6-byte header as builder output. Load then sees
// a well-formed outer file with whatever inner layout the case needs.
Bytes file_around(const Bytes& inflated) {
    return BirdFileBuilder::wrap(BirdFileBuilder::compress(inflated));
}

// The image bytes of a loaded block.
Bytes image_of(const BirdBlock& b) {
    // A block's length counts the 4 address bytes in front of its image, and image() starts after
    // them. A 30-byte loader has length 34 and imageLength 30.
    return Bytes(b.image(), b.image() + b.imageLength());
}

class BirdFileTest : public store_test::ScratchDir {
protected:
    // Writes into the scratch folder, replacing any file of that name, and returns the full path
    // for Load or VerifyFile.
    std::string Write(const Bytes& bytes, const std::string& name = "f.bird") {
        const std::string path = Path(name);
        store_test::WriteBytes(path, bytes);
        return path;
    }
    // EXPECT rather than ASSERT: a failed load is reported and the caller still gets the object to
    // inspect.
    BirdFile LoadOk(const Bytes& bytes) {
        BirdFile f;
        f.path = Write(bytes);
        EXPECT_TRUE(f.Load());
        return f;
    }
};

// ---- loading and scanning -------------------------------------------------------------

struct LoadCase {
    const char* name;
    std::function<Bytes()> make;
    bool loads;
    // VerifyFile's verdict from the path alone follows the header, not the contents. The
    // header_only file fails Load yet verifies, while other_signature loads but does not verify.
    bool verifies;
    uint32_t blocks;                 // blockCount after the load
    // Each entry is searched as a substring of the captured log, so a case may give only the tail
    // of a line.
    std::vector<std::string> logged; // lines the load must log
};

const Bytes kImage = birdfile::pattern_image(64, 7);

const LoadCase kLoadCases[] = {
    {"well_formed",
     [] {
         // Three blocks. The logged row 01 03 68 is the firmware block: type 1, flags 3, length 68
         // = 64 image bytes + 4 address bytes.
         return BirdFileBuilder()
             .add_loader(0x20000000, kImage)
             .add_firmware(0, kImage, 3)
             .add_info(1234, "2.10.3", 0x40F5849A, "VX-Hub8")
             .bytes();
     },
     true,
     true,
     3,
     {"BIRDFILE:\t\t File reports 3 blocks\n", "BIRDFILE:\t\t 01   03   68\n",
      "BIRDFILE:\t\t \t[1234            ]\n", "BIRDFILE:\t\t \t[VX-Hub8         ]\n"}},
    {"other_signature",
     [] { return BirdFileBuilder().set_signature("BIRD").add_firmware(0, kImage).bytes(); },
     true,
     false,
     1,
     {}},
    {"version_1_0",
     [] { return BirdFileBuilder().set_version(1, 0).add_firmware(0, kImage).bytes(); },
     true,
     false,
     1,
     {}},
    {"version_0_1",
     [] { return BirdFileBuilder().set_version(0, 1).add_firmware(0, kImage).bytes(); },
     true,
     false,
     1,
     {}},
    {"byte_after_checksum",
     [] {
         // The load goes on past the stray byte: it logs the leftover and still counts one block.
         const Bytes one{0};
         // A fixed checksum keeps the stray 5 bytes from reading as a block that fits.
         return BirdFileBuilder()
             .add_firmware(0, kImage)
             .set_checksum(0x12345678)
             .append_trailing(one)
             .bytes();
     },
     true,
     true,
     1,
     {"BIRDFILE:\t\t File checksum 12345678\n",
      "BIRDFILE: Block parsing mismatch in data size. (1 bytes remaining)\n"}},
    {"count_3_with_2_blocks",
     [] {
         // The count says 3 but two blocks follow. Both are kept and the mismatch is logged.
         return BirdFileBuilder()
             .add_firmware(0, kImage)
             .add_loader_start(0x20000400)
             .set_announced_count(3)
             .bytes();
     },
     true,
     true,
     2,
     {"BIRDFILE: Block parsing mismatch in number of blocks. (2 != 3)\n"}},
    {"block_past_the_end",
     [] {
         // Two type-1 blocks of 4 and 8 bytes behind a count of 2.
         Bytes c = contents(2, {{1, be32(0)}, {1, Bytes(8, 0xAA)}});
         // Offset 4 + 9 + 1 + 3 = 17 skips the count, the whole first block (type byte, 4 length
         // bytes, 4 data bytes) and the second block's type byte. It lands on the lowest byte of
         // the second block's big-endian length.
         c[4 + 9 + 1 + 3] = 200; // the second block claims 200 bytes
         return file_around(c);
     },
     true,
     true,
     1,
     {"runs past the end of the data\n"}},
    {"header_only_6_bytes",
     [] { return BirdFileBuilder::wrap({}); },
     false,
     true,
     0,
     {"BIRDFILE: Error (-3) decompressing bird file.\n"}},
    {"five_bytes",
     [] {
         // Shorter than the 6-byte header, so neither Load nor VerifyFile gets far enough to log a
         // case line.
         return Bytes{'b', 'i', 'r', 'd', 1};
     },
     false,
     false,
     0,
     {}},
    {"not_zlib",
     [] { return BirdFileBuilder::wrap(Bytes(40, 0x55)); },
     false,
     true,
     0,
     {"decompressing bird file.\n"}},
    {"truncated_stream",
     [] {
         // Cutting 20 bytes off the end removes the stream's tail, so inflation fails with the
         // same error as the empty stream.
         Bytes b = BirdFileBuilder().add_firmware(0, birdfile::pattern_image(500)).bytes();
         b.resize(b.size() - 20);
         return b;
     },
     false,
     true,
     0,
     {"BIRDFILE: Error (-3) decompressing bird file.\n"}},
    {"empty_contents",
     [] { return file_around({}); },
     true,
     true,
     0,
     {"BIRDFILE: Block parsing mismatch in data size. (0 bytes remaining)\n"}},
    {"no_checksum",
     [] {
         // A count of zero and nothing after it. No blocks are missing but the 4 checksum bytes
         // are; that is logged while Load still succeeds.
         return file_around(Bytes{0, 0, 0, 0});
     },
     true,
     true,
     0,
     {"BIRDFILE: Error - file checksum missing\n"}},
};

// Keeps test listings (and so CTest's test names) to the case name.
void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

class LoadTable : public BirdFileTest, public ::testing::WithParamInterface<LoadCase> {};

// Each case runs on a fresh file. The loading line is logged for every case, and the throwing
// constructor must agree with Load.
TEST_P(LoadTable, LoadsVerifiesAndLogs) {
    const LoadCase& c = GetParam();
    const std::string path = Write(c.make());
    // Capture starts after the file is written, so only lines from Load and VerifyFile are seen.
    LogCapture log(DEBUG_BirdFile);
    BirdFile f;
    f.path = path;
    EXPECT_EQ(f.Load(), c.loads);
    EXPECT_EQ(BirdFile::VerifyFile(path), c.verifies);
    // blockCount and blocks.size() both give the blocks actually parsed, even when the file's
    // count says otherwise.
    EXPECT_EQ(f.blockCount, c.blocks);
    EXPECT_EQ(f.blocks.size(), c.blocks);
    EXPECT_TRUE(log.has("BIRDFILE: Loading File [" + path + "]\n"));
    for (const std::string& line : c.logged)
        EXPECT_TRUE(log.has(line)) << line << "\nin\n" << log.text();
    if (c.loads) {
        // The path constructor loads at once and throws std::runtime_error exactly when Load
        // fails.
        EXPECT_NO_THROW(BirdFile{path});
    } else {
        EXPECT_THROW(BirdFile{path}, std::runtime_error);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, LoadTable, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BirdFileTest, BlocksPointIntoTheInflatedContentsWithTypeFlagsAndAddress) {
    const Bytes loader = birdfile::pattern_image(30, 2);
    const Bytes firmware = birdfile::pattern_image(70, 3);
    const Bytes odd{9, 8, 7};
    BirdFileBuilder b;
    // Raw type byte 0x63 splits into type 3 in its low five bits and flags 3 in its top three. The
    // same split gives 0x21 type 1 and flags 1 further down.
    b.add_loader(0x20001000, loader, 7)
        .add_firmware(0x00004000, firmware, 5)
        .add_raw_block(0x63, odd) // type 3, flags 3: no meaning, kept
        .add_loader_start(0x20000400);
    BirdFile f = LoadOk(b.bytes());

    // 0x62697264 is 'b','i','r','d' read big-endian, the letters the five_bytes case starts with.
    EXPECT_EQ(f.signature, 0x62697264u);
    EXPECT_EQ(f.version, 0x0101);
    EXPECT_EQ(f.checksum, b.checksum());
    // dataSize and Data() describe the inflated contents, byte for byte what the builder produced
    // before compressing.
    EXPECT_EQ(f.dataSize, b.contents().size());
    EXPECT_EQ(0, std::memcmp(f.Data(), b.contents().data(), f.dataSize));
    ASSERT_EQ(f.blocks.size(), 4u);
    struct Want {
        uint8_t type, flags;
        uint32_t length, address;
    };
    // Lengths include the 4 address bytes: 30 + 4 = 34 and 70 + 4 = 74. The raw block and the
    // loader-start block report address 0.
    const Want want[] = {{0, 7, 34, 0x20001000}, {1, 5, 74, 0x4000}, {3, 3, 3, 0}, {5, 0, 4, 0}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f.blocks[i].type, want[i].type);
        EXPECT_EQ(f.blocks[i].flags, want[i].flags);
        EXPECT_EQ(f.blocks[i].length, want[i].length);
        EXPECT_EQ(f.blocks[i].address, want[i].address);
        // Blocks hold pointers into the one inflated buffer, and each must lie wholly inside it.
        EXPECT_GE(f.blocks[i].data, f.Data());
        EXPECT_LE(f.blocks[i].data + f.blocks[i].length, f.Data() + f.dataSize);
    }
    EXPECT_EQ(image_of(f.blocks[0]), loader);
    EXPECT_EQ(image_of(f.blocks[1]), firmware);
    EXPECT_EQ(Bytes(f.blocks[2].data, f.blocks[2].data + 3), odd);
    // The loader-start block's four bytes are the start value itself, which GetInt reads back.
    EXPECT_EQ(GetInt(f.FindBlocks(BirdFile::BLOCK_LOADER_START).at(0).data), 0x20000400u);
    EXPECT_EQ(f.FindBlocks(BirdFile::BLOCK_FIRMWARE).size(), 1u);
    EXPECT_TRUE(f.FindBlocks(BirdFile::BLOCK_INFO).empty());
    EXPECT_FALSE(f.hasSerialOffsets);
}

// Load and VerifyFile report a missing file with different lines. The constructor's message
// carries no path.
TEST_F(BirdFileTest, MissingFileFailsWithItsLogLine) {
    LogCapture log(DEBUG_BirdFile);
    BirdFile f;
    f.path = Path("absent.bird");
    EXPECT_FALSE(f.Load());
    EXPECT_TRUE(log.has("BIRDFILE: BIRD file not found [" + f.path + "]\n"));
    EXPECT_FALSE(BirdFile::VerifyFile(f.path));
    EXPECT_TRUE(log.has("BIRDFILE: Error - cannot open bird file: '" + f.path + "'\n"));
    try {
        BirdFile g(f.path);
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to load bird data");
    }
}

TEST_F(BirdFileTest, OnlyRegularFilesAreOpened) {
    // Opening a FIFO for reading waits for a writer that never comes; a folder or a device node
    // is no firmware either. Each is refused without being opened, in a child that a hang
    // would kill.
    const std::string fifo = Path("fifo.bird");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(Path("folder.bird"));
    for (const std::string& path : {fifo, Path("folder.bird"), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        // Flushing first keeps buffered output from being written a second time by the child.
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // If an open blocks, SIGALRM kills the child after 60 s, and the parent sees that it
            // did not exit normally.
            alarm(60);
            BirdFile f;
            f.path = path;
            // Exit status 0 only when both VerifyFile and Load refuse the path.
            _exit(!BirdFile::VerifyFile(path) && !f.Load() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "blocked until killed";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // The child's log is gone with it. The parent therefore repeats VerifyFile on the FIFO, now
    // shown not to block, to check the logged line.
    LogCapture log(DEBUG_BirdFile);
    EXPECT_FALSE(BirdFile::VerifyFile(fifo));
    EXPECT_TRUE(log.has("BIRDFILE: Error - cannot open bird file: '" + fifo + "'\n"));
}

TEST_F(BirdFileTest, LoadingAgainReplacesTheEarlierContents) {
    // The first file has a serial offsets block. The reload must clear hasSerialOffsets and
    // serialNumberAddress, not merely add to them.
    BirdFile f = LoadOk(BirdFileBuilder().add_serial_offsets(8, 0).add_firmware(0, kImage).bytes());
    EXPECT_TRUE(f.hasSerialOffsets);
    store_test::WriteBytes(f.path, BirdFileBuilder().add_firmware(0, kImage).bytes());
    ASSERT_TRUE(f.Load());
    EXPECT_EQ(f.blockCount, 1u);
    EXPECT_FALSE(f.hasSerialOffsets);
    EXPECT_EQ(f.serialNumberAddress, 0u);
}

// ---- decompression ----------------------------------------------------------------------

TEST_F(BirdFileTest, ImageOfErasedFlashCompressingFarBeyond8To1Loads) {
    // 4 << 20 is 4 MiB of 0xFF, with 4096 pattern bytes copied over its start.
    Bytes image = birdfile::filled_image(4 << 20, 0xFF); // 4 MiB, mostly erased
    const Bytes code = birdfile::pattern_image(4096, 11);
    std::copy(code.begin(), code.end(), image.begin());
    BirdFileBuilder b;
    b.add_firmware(0, image).add_info(77, "1.0.0", 0x1234, "VX-Hub8");
    const Bytes file = b.bytes();
    // file.size() - 6 is the compressed stream without its header. More than 100 inflated bytes
    // per compressed byte is far beyond an 8:1 ratio.
    ASSERT_GT(b.contents().size() / (file.size() - 6), 100u) << "fixture must compress 100:1";
    BirdFile f = LoadOk(file);
    ASSERT_EQ(f.FindBlocks(BirdFile::BLOCK_FIRMWARE).size(), 1u);
    // The whole 4 MiB image must come back intact, not just its start.
    EXPECT_EQ(image_of(f.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0]), image);
    EXPECT_EQ(f.GetBuild(), 77u);
}

// A zlib stream of n zero bytes, made in slices so the test never holds n bytes.
Bytes zero_stream(size_t n) {
    // One 1 MiB zero slice is reused. For the limit plus one, 67108865 bytes, that makes 64 full
    // slices and a last slice of 1 byte.
    z_stream zs{};
    EXPECT_EQ(deflateInit(&zs, 9), Z_OK);
    const Bytes chunk(1 << 20, 0);
    Bytes out(1 << 16);
    Bytes result;
    size_t left = n;
    int rc = Z_OK;
    do {
        const size_t take = std::min(left, chunk.size());
        zs.next_in = const_cast<Bytef*>(chunk.data());
        zs.avail_in = static_cast<uInt>(take);
        left -= take;
        // Only the last slice asks deflate to finish; earlier slices let it hold data back.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // Output is drained in 64 KiB pieces. A piece filled to the end means deflate may have
        // more, so the call repeats until a piece comes back partly empty.
        do {
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&zs, flush);
            // Appends only the bytes produced this round: the buffer size minus what deflate left
            // unused.
            result.insert(result.end(), out.data(), out.data() + (out.size() - zs.avail_out));
        } while (zs.avail_out == 0);
    } while (left > 0);
    // Once Z_FINISH has been fully drained, the last call returns Z_STREAM_END.
    EXPECT_EQ(rc, Z_STREAM_END);
    deflateEnd(&zs);
    return result;
}

TEST_F(BirdFileTest, DecompressionBombIsRefusedWithAClearLine) {
    // One byte over MAX_DATA_SIZE, the 67108864 in the log line below, yet under 200 KiB on disk.
    const Bytes file = BirdFileBuilder::wrap(zero_stream(size_t{BirdFile::MAX_DATA_SIZE} + 1));
    ASSERT_LT(file.size(), 200u * 1024);
    const std::string path = Write(file);
    LogCapture log(DEBUG_BirdFile);
    BirdFile f;
    f.path = path;
    EXPECT_FALSE(f.Load());
    EXPECT_TRUE(
        log.has("BIRDFILE: Error - bird file inflates to more than 67108864 bytes, refused.\n"))
        << log.text();
    // A refused file leaves nothing behind: no contents and no blocks.
    EXPECT_EQ(f.dataSize, 0u);
    EXPECT_TRUE(f.blocks.empty());
}

TEST_F(BirdFileTest, ContentsOfExactlyTheLimitLoad) {
    // count + one raw block header + checksum = 13 bytes around the block's data.
    const Bytes data(size_t{BirdFile::MAX_DATA_SIZE} - 13, 0);
    BirdFileBuilder b;
    b.add_raw_block(7, data).set_compression_level(1);
    BirdFile f = LoadOk(b.bytes());
    // Exactly the limit is accepted; the refusal in the test above starts one byte past it.
    EXPECT_EQ(f.dataSize, BirdFile::MAX_DATA_SIZE);
    EXPECT_EQ(f.blockCount, 1u);
}

// ---- info block -------------------------------------------------------------------------

struct InfoCase {
    const char* name;
    std::function<void(BirdFileBuilder&)> add;
    // 0 and an empty version are what the accessors return for fields that hold no number or are
    // absent.
    uint32_t build;
    std::string version;
    uint32_t serial;
};

// Info fields are 16 bytes each: build, version, serial as hex text, model. Build and serial skip
// leading blanks and read digits until the first other character. At most 15 characters of build
// and version and 8 of serial count.
const InfoCase kInfoCases[] = {
    {"numeric", [](BirdFileBuilder& b) { b.add_info(1234, "2.10.3", 0x40F5849A, "VX-Hub8"); }, 1234,
     "2.10.3", 0x40F5849A},
    {"version_cut_at_space",
     [](BirdFileBuilder& b) {
         b.add_info({"  42", "1.2 beta", "0012ab34", "M"});
     },
     42, "1.2", 0x0012AB34},
    {"leading_blanks_in_build_and_serial",
     [](BirdFileBuilder& b) {
         b.add_info({" \t 77", "1.0", "  12AB34", "M"});
     },
     77, "1.0", 0x12AB34}, // only the first 8 characters of the serial field count
    {"serial_with_hex_prefix",
     [](BirdFileBuilder& b) {
         b.add_info({"5", "1.0", "0x12AB34", "M"});
     },
     5, "1.0", 0x12AB34},
    {"signs_are_no_numbers",
     [](BirdFileBuilder& b) {
         b.add_info({"-5", "1.0", "+12AB34", "M"});
     },
     0, "1.0", 0},
    {"build_stops_at_non_digit",
     [](BirdFileBuilder& b) {
         // Only 99 is read from the build. Of the serial only the first 8 characters, 1A2B3C4D,
         // count.
         b.add_info({"99x1", "v", "1A2B3C4DFFFF", "M"});
     },
     99, "v", 0x1A2B3C4D},
    {"fifteen_characters_of_build_only",
     [](BirdFileBuilder& b) {
         // The 16th build character is ignored, and the 15 that remain, 123456789012345, exceed 32
         // bits and give 0. The version keeps its first 15 characters.
         b.add_info({"1234567890123459", "123456789012345678", "", ""});
     },
     0, "123456789012345", 0}, // 123456789012345 overflows 32 bits
    {"no_info_block", [](BirdFileBuilder& b) { b.add_firmware(0, kImage); }, 0, "", 0},
    {"short_info_block",
     [](BirdFileBuilder& b) {
         // A raw type-4 block of 19 bytes: a 16-byte build field holding 71 and spaces, then 3
         // version bytes. The serial field is missing and reads as 0.
         b.add_raw_block(4, Bytes{'7', '1', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                  ' ', ' ', ' ', '3', '.', '1'});
     },
     71, "3.1", 0},
    {"terminator_inside_field",
     [](BirdFileBuilder& b) {
         // A build field of '5', NUL, '9' (length 3 keeps the NUL). Reading stops at the NUL and
         // gives 5.
         b.add_info({std::string("5\0"
                                 "9",
                                 3),
                     "2.0", "0000000F", "M"});
     },
     5, "2.0", 15},
};

// Keeps test listings (and so CTest's test names) to the case name.
void PrintTo(const InfoCase& c, std::ostream* os) {
    *os << c.name;
}

class InfoTable : public BirdFileTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(InfoTable, Accessors) {
    BirdFileBuilder b;
    GetParam().add(b);
    BirdFile f = LoadOk(b.bytes());
    EXPECT_EQ(f.GetBuild(), GetParam().build);
    EXPECT_EQ(f.GetVersion(), GetParam().version);
    EXPECT_EQ(f.GetSerialNumber(), GetParam().serial);
    // Validation compares against the parsed serial. It passes for the exact value, even 0, and
    // fails for one more.
    EXPECT_TRUE(f.ValidateSerialNumber(GetParam().serial));
    EXPECT_FALSE(f.ValidateSerialNumber(GetParam().serial + 1));
}

INSTANTIATE_TEST_SUITE_P(Fields, InfoTable, ::testing::ValuesIn(kInfoCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BirdFileTest, ValidateModelTakesTheNameOrTheNameAndMoreAfterAWordBoundary) {
    struct Case {
        std::string field, name;
        bool match;
    };
    // A match needs the field to start with the name and then end or go on with a space or hyphen.
    // A letter or digit right after the name means another model.
    const Case cases[] = {
        {"VX-Hub8", "VX-Hub8", true},       // padded with spaces to 16
        {"VX-Hub8 Rev B", "VX-Hub8", true}, // field continues after the name
        {"VX-Hub4-2", "VX-Hub4", true},     // a hyphen ends the name too
        {"VX-Hub4P", "VX-Hub4", false},     // another model whose name begins with this one
        {"VX-Hub4p", "VX-Hub4", false},
        {"VX-DAQ16", "VX-DAQ1", false},
        {"VX-Hub8", "VX-Hub8X", false}, // name longer than the field's text
        {"VX-Hub8", "VX-Hub8 ", false}, // trailing spaces are not part of the field
        {"VX-Hub2", "VX-Hub8", false},
        {"ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNOP", true}, // cut to 16 by the maker
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field + " / " + c.name);
        BirdFile f = LoadOk(BirdFileBuilder().add_info({"1", "1", "00000001", c.field}).bytes());
        LogCapture log(DEBUG_BirdFile);
        EXPECT_EQ(f.ValidateModel(c.name), c.match);
        // The match line is logged only when there is a match.
        EXPECT_EQ(log.has("Model matches model number (["), c.match);
    }
    BirdFile none = LoadOk(BirdFileBuilder().add_firmware(0, kImage).bytes());
    // Without an info block nothing matches, not even an empty name.
    EXPECT_FALSE(none.ValidateModel(""));
    BirdFile f = LoadOk(BirdFileBuilder().add_info({"1", "1", "1", "VX-Hub8 Rev B"}).bytes());
    LogCapture log(DEBUG_BirdFile);
    f.ValidateModel("VX-Hub8");
    // The field is shown whole, trailing text included, before the name it was compared with.
    EXPECT_EQ(log.text(), "Model matches model number ([VX-Hub8 Rev B] == [VX-Hub8])\n");
}

// ---- what can be installed ---------------------------------------------------------------

struct InstallCase {
    const char* name;
    std::function<Bytes()> make;
    // Empty means installable; otherwise it is the exact sentence InstallProblem returns.
    std::string problem; // empty: installable
};

constexpr uint32_t kFw = 0x8000; // firmware address of the cases; 256 image bytes from there
const Bytes kFwImage = birdfile::pattern_image(256, 3);

// Four blocks: loader, firmware at kFw, serial offsets and info. This is why the count cases speak
// of 4.
BirdFileBuilder generic(uint32_t serial_word, uint32_t descriptor) {
    BirdFileBuilder b;
    b.add_loader(0x20000000, kImage)
        .add_firmware(kFw, kFwImage)
        .add_serial_offsets(serial_word, descriptor)
        .add_info(1300, "2.10.5", 0x40F5849A, "VX-Hub8");
    return b;
}

// Serial items must lie in a firmware image. The 4-byte word at kFw + 0xFC ends exactly at 0x8100,
// the end of the 256-byte image, while at 0xFE it ends 2 bytes past. The 16-byte serial text at
// 0x80F8 would end at 0x8108.
const InstallCase kInstallCases[] = {
    {"generic_image", [] { return generic(kFw + 0x10, kFw + 0x20).bytes(); }, ""},
    {"serial_word_only", [] { return generic(kFw + 0xFC, 0).bytes(); }, ""},
    {"serial_word_in_the_second_firmware_block",
     [] {
         // The serial word may sit in any firmware block, here the second one at 0x9000.
         return BirdFileBuilder()
             .add_firmware(kFw, kFwImage)
             .add_firmware(0x9000, kFwImage)
             .add_serial_offsets(0x9010, 0)
             .bytes();
     },
     ""},
    {"bytes_after_the_checksum",
     [] {
         // A trailing byte after the checksum does not prevent installation.
         const Bytes one{0};
         return generic(kFw, 0).set_checksum(0x12345678).append_trailing(one).bytes();
     },
     ""},
    {"image_ending_at_the_top_of_the_address_space",
     [] { return BirdFileBuilder().add_firmware(0xFFFFFF00, kFwImage).bytes(); }, ""},
    {"second_firmware_block_past_the_end",
     [] {
         Bytes c = contents(3, {{0, be32(0x20000000)}, {1, be32(kFw)}, {1, Bytes(8, 0xAA)}});
         // 4 + 9 + 9 + 1 + 3 = 26 passes the count, two 9-byte blocks and the third block's type
         // byte. It lands on the low byte of the third block's length.
         c[4 + 9 + 9 + 1 + 3] = 200; // the third block claims 200 bytes
         return file_around(c);
     },
     "block 3 of 3 runs past the end of the contents"},
    {"fewer_blocks_than_announced", [] { return generic(kFw, 0).set_announced_count(5).bytes(); },
     "the contents hold 4 of the 5 blocks they announce"},
    {"more_blocks_than_announced", [] { return generic(kFw, 0).set_announced_count(3).bytes(); },
     "the contents hold 4 blocks, not the 3 they announce"},
    {"no_room_for_the_checksum",
     [] {
         // One firmware block of 7 bytes: address 0x8000 and three image bytes.
         Bytes c = contents(1, {{1, Bytes{0, 0, 0x80, 0, 1, 2, 3}}});
         // Dropping 2 of the 4 checksum bytes leaves too few to read one.
         c.resize(c.size() - 2);
         return file_around(c);
     },
     "the contents end before their checksum"},
    {"firmware_block_shorter_than_its_address",
     [] {
         // A raw type-1 block of 3 bytes cannot hold the 4-byte address of a firmware block.
         return BirdFileBuilder()
             .add_firmware(kFw, kFwImage)
             .add_raw_block(1, Bytes{0, 0, 0x90})
             .bytes();
     },
     "firmware block 2 is shorter than its 4-byte address"},
    {"empty_loader_block",
     [] { return BirdFileBuilder().add_raw_block(0, Bytes{}).add_firmware(kFw, kFwImage).bytes(); },
     "loader block 1 is shorter than its 4-byte address"},
    {"firmware_past_the_top_of_the_address_space",
     [] { return BirdFileBuilder().add_firmware(0xFFFFFF01, kFwImage).bytes(); },
     "firmware block 1 at FFFFFF01 runs past the end of the address space"},
    {"loader_past_the_top_of_the_address_space",
     [] {
         // 0xFFFFFFF0 plus 64 image bytes passes 2^32, as firmware at 0xFFFFFF01 plus 256 bytes
         // does by one byte. 0xFFFFFF00 plus 256 ends exactly at 2^32 and is allowed.
         return BirdFileBuilder()
             .add_loader(0xFFFFFFF0, kImage)
             .add_firmware(kFw, kFwImage)
             .bytes();
     },
     "loader block 1 at FFFFFFF0 runs past the end of the address space"},
    {"loader_blocks_only",
     [] {
         // Loader and info alone do not install; a firmware block with no image bytes does not
         // count either.
         return BirdFileBuilder()
             .add_loader(0x20000000, kImage)
             .add_info(1300, "2.10.5", 0x40F5849A, "VX-Hub8")
             .bytes();
     },
     "it holds no firmware"},
    {"no_blocks", [] { return BirdFileBuilder().bytes(); }, "it holds no firmware"},
    {"firmware_block_of_an_address_only",
     [] { return BirdFileBuilder().add_firmware(kFw, Bytes{}).bytes(); }, "it holds no firmware"},
    {"serial_word_outside_every_firmware_block", [] { return generic(0x9000, 0).bytes(); },
     "its serial number word at 00009000 does not lie inside a firmware block"},
    {"serial_word_across_the_end_of_the_block", [] { return generic(kFw + 0xFE, 0).bytes(); },
     "its serial number word at 000080FE does not lie inside a firmware block"},
    {"serial_word_in_the_loader", [] { return generic(0x20000000, 0).bytes(); },
     "its serial number word at 20000000 does not lie inside a firmware block"},
    {"serial_text_across_the_end_of_the_block", [] { return generic(kFw, kFw + 0xF8).bytes(); },
     "its serial number text at 000080F8 does not lie inside a firmware block"},
};

void PrintTo(const InstallCase& c, std::ostream* os) {
    *os << c.name;
}

class InstallTable : public BirdFileTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallTable, ProblemIsFoundFromTheFileAlone) {
    const InstallCase& c = GetParam();
    BirdFile f = LoadOk(c.make()); // loading for a look stays as lenient as it was
    EXPECT_EQ(f.InstallProblem(), c.problem);
    // A move carries the verdict along.
    BirdFile moved = std::move(f);
    EXPECT_EQ(moved.InstallProblem(), c.problem);
}

INSTANTIATE_TEST_SUITE_P(Files, InstallTable, ::testing::ValuesIn(kInstallCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- serial number patching -------------------------------------------------------------

struct PatchCase {
    const char* name;
    // Addresses stored in the serial offsets block, which is added only when with_offsets is set.
    uint32_t serial_address, descriptor_address;
    bool with_offsets;
    // ReplaceSerialNumber's return. In this table it is true exactly when an offset is non-zero,
    // even if nothing was written.
    bool result;
    // expected changes: block index (among all blocks), image offset, bytes
    std::vector<std::tuple<size_t, size_t, Bytes>> changes;
};

// Two firmware blocks: 0x1000..0x1040 and 0x2000..0x2040, and a loader at 0x1000 too.
const PatchCase kPatchCases[] = {
    {"serial_in_second_block", 0x2010, 0, true, true, {{2, 0x10, {0x4D, 0x3C, 0x2B, 0x1A}}}},
    {"serial_in_first_block", 0x103C, 0, true, true, {{1, 0x3C, {0x4D, 0x3C, 0x2B, 0x1A}}}},
    {"serial_straddles_block_end", 0x103E, 0, true, true, {}},
    {"serial_before_block", 0x0FFE, 0, true, true, {}},
    {"serial_outside_all_blocks", 0x9000, 0, true, true, {}},
    {"descriptor_low_bytes",
     0,
     0x2020,
     true,
     true,
     {{2, 0x20, {'1'}},
      {2, 0x22, {'A'}},
      {2, 0x24, {'2'}},
      {2, 0x26, {'B'}},
      {2, 0x28, {'3'}},
      {2, 0x2A, {'C'}},
      {2, 0x2C, {'4'}},
      {2, 0x2E, {'D'}}}},
    {"descriptor_straddles_block_end", 0, 0x1032, true, true, {}},
    {"both",
     0x1000,
     0x2030,
     true,
     true,
     {{1, 0, {0x4D, 0x3C, 0x2B, 0x1A}},
      {2, 0x30, {'1'}},
      {2, 0x32, {'A'}},
      {2, 0x34, {'2'}},
      {2, 0x36, {'B'}},
      {2, 0x38, {'3'}},
      {2, 0x3A, {'C'}},
      {2, 0x3C, {'4'}},
      {2, 0x3E, {'D'}}}},
    {"offsets_both_zero", 0, 0, true, false, {}},
    {"no_offsets_block", 0, 0, false, false, {}},
};

// Keeps test listings (and so CTest's test names) to the case name.
void PrintTo(const PatchCase& c, std::ostream* os) {
    *os << c.name;
}

class PatchTable : public BirdFileTest, public ::testing::WithParamInterface<PatchCase> {};

// Serial 0x1A2B3C4D is written as 4D 3C 2B 1A at the serial address. Its 8 hex digits go into the
// low bytes of 2-byte steps at the descriptor address, 16 bytes in all. A write happens only if it
// fits inside one firmware block: 0x103C + 4 ends at 0x1040, 0x103E does not. Address 0x1000 goes
// to firmware block 1, never to the loader at the same address.
TEST_P(PatchTable, PatchesOnlyInsideFirmwareBlocks) {
    const PatchCase& c = GetParam();
    const Bytes a = birdfile::pattern_image(0x40, 21), b = birdfile::pattern_image(0x40, 22);
    BirdFileBuilder builder;
    builder.add_loader(0x1000, a).add_firmware(0x1000, a).add_firmware(0x2000, b);
    if (c.with_offsets) builder.add_serial_offsets(c.serial_address, c.descriptor_address);
    BirdFile f = LoadOk(builder.bytes());
    // Snapshot of the whole inflated contents, so any change outside the listed bytes fails the
    // comparison.
    const Bytes before(f.Data(), f.Data() + f.dataSize);

    EXPECT_EQ(f.hasSerialOffsets, c.with_offsets);
    EXPECT_EQ(f.serialNumberAddress, c.serial_address);
    EXPECT_EQ(f.descriptorAddress, c.descriptor_address);
    EXPECT_EQ(f.ReplaceSerialNumber(0x1A2B3C4D), c.result);

    Bytes expected = before;
    for (const auto& [block, offset, bytes] : c.changes) {
        // Position in the contents: the block's image start within Data() plus the case's image
        // offset.
        const size_t at = static_cast<size_t>(f.blocks[block].image() - f.Data()) + offset;
        std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<long>(at));
    }
    EXPECT_EQ(Bytes(f.Data(), f.Data() + f.dataSize), expected);
}

INSTANTIATE_TEST_SUITE_P(Offsets, PatchTable, ::testing::ValuesIn(kPatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BirdFileTest, PatchLogsOldAndNewSerial) {
    Bytes image = birdfile::filled_image(32, 0);
    // Serial address 0x108 is image offset 8 of the firmware at 0x100, where the old value is
    // placed.
    birdfile::put_le32(image, 8, 0xCAFEF00D);
    BirdFile f =
        LoadOk(BirdFileBuilder().add_serial_offsets(0x108, 0).add_firmware(0x100, image).bytes());
    LogCapture log(DEBUG_BirdFile);
    EXPECT_TRUE(f.ReplaceSerialNumber(0x0012AB34));
    // The old value is read from the image before the new one is written.
    EXPECT_EQ(log.text(), "BIRDFILE: updating serial number from CAFEF00D ==> 0012AB34\n");
}

TEST_F(BirdFileTest, BlocksTooShortForTheirAddressAreNeverReadOrWrittenBeyond) {
    // Firmware blocks of 0 to 3 bytes, one right before the checksum, then offsets that
    // would fall into them if their missing address read as 0.
    const Bytes guard = birdfile::pattern_image(16, 5);
    BirdFileBuilder b;
    // Blocks 0 to 5 are: serial offsets, empty firmware, one-byte firmware with flags 1,
    // three-byte firmware, the real firmware, and a two-byte loader just before the checksum.
    b.add_serial_offsets(0x1, 0x2)
        .add_raw_block(1, Bytes{})
        .add_raw_block(0x21, Bytes{0xAB})
        .add_raw_block(1, Bytes{1, 2, 3})
        .add_firmware(0x1000, guard)
        .add_raw_block(0, Bytes{9, 9});
    BirdFile f;
    f.path = Write(b.bytes());
    LogCapture log(DEBUG_BirdFile);
    ASSERT_TRUE(f.Load());
    EXPECT_TRUE(log.has("is too short for its load address\n"));
    ASSERT_EQ(f.blockCount, 6u);
    const Bytes before(f.Data(), f.Data() + f.dataSize);
    for (size_t i : {1, 2, 3, 5}) {
        // Too short for an address, these blocks report address 0 and an empty image instead of
        // reading into the next block.
        EXPECT_EQ(f.blocks[i].address, 0u);
        EXPECT_EQ(f.blocks[i].imageLength(), 0u);
    }
    EXPECT_EQ(f.blocks[2].flags, 1);
    EXPECT_TRUE(f.ReplaceSerialNumber(0x11223344));
    EXPECT_TRUE(f.ReplaceVectorChecksum());
    const uint32_t key[4] = {0xFFFFFFFF, 1, 2, 3};
    EXPECT_TRUE(f.DecodeFirmwareBlocks(key));
    const Bytes after(f.Data(), f.Data() + f.dataSize);
    // Only the one real firmware block's image may have changed (by decoding).
    const size_t start = static_cast<size_t>(f.blocks[4].image() - f.Data());
    for (size_t i = 0; i < after.size(); ++i)
        if (i < start || i >= start + guard.size()) {
            ASSERT_EQ(after[i], before[i]) << "byte " << i;
        }
    // The search stays inside each block too: the one-byte block holds the pattern.
    const uint8_t pattern[] = {0xAB};
    // The search covers a block's own bytes even without a full address, so the lone 0xAB is
    // found.
    EXPECT_TRUE(f.ValidateData(pattern, 1));
    const uint8_t four[] = {1, 2, 3, 1}; // the next block's type byte follows {1, 2, 3}
    EXPECT_FALSE(f.ValidateData(four, 4));
}

// 0xFFFFFFF0 + 16 ends exactly at 2^32. The serial word at 0xFFFFFFFE would need 2 bytes beyond
// it, and the 16-byte descriptor at 0xFFFFFFF8 8 more. Summed in 32 bits, those ends would wrap to
// small values.
TEST_F(BirdFileTest, AddressesNearTheTopOfTheAddressSpaceDoNotWrap) {
    const Bytes image = birdfile::pattern_image(16, 9);
    BirdFile f = LoadOk(BirdFileBuilder()
                            .add_serial_offsets(0xFFFFFFFE, 0xFFFFFFF8)
                            .add_firmware(0xFFFFFFF0, image)
                            .bytes());
    const Bytes before(f.Data(), f.Data() + f.dataSize);
    EXPECT_TRUE(f.ReplaceSerialNumber(0xDEADBEEF));
    // Nothing changed, yet the call returns true because offsets are present.
    EXPECT_EQ(Bytes(f.Data(), f.Data() + f.dataSize), before);
}

TEST_F(BirdFileTest, ShortSerialOffsetsBlockGivesOnlyWhatItHolds) {
    // A 4-byte offsets block holds only the serial address; the descriptor address reads as 0.
    BirdFile f =
        LoadOk(BirdFileBuilder().add_raw_block(2, be32(0x100)).add_firmware(0x100, kImage).bytes());
    EXPECT_TRUE(f.hasSerialOffsets);
    EXPECT_EQ(f.serialNumberAddress, 0x100u);
    EXPECT_EQ(f.descriptorAddress, 0u);
    BirdFile g =
        LoadOk(BirdFileBuilder().add_raw_block(2, Bytes{1, 2}).add_firmware(0, kImage).bytes());
    EXPECT_EQ(g.serialNumberAddress, 0u);
    EXPECT_FALSE(g.ReplaceSerialNumber(5));
}

// ---- vector checksum and decoding -------------------------------------------------------

TEST_F(BirdFileTest, VectorChecksumMakesTheTableSumToZeroInFirmwareAtAddressZero) {
    Bytes table = birdfile::pattern_image(64, 4);
    const Bytes elsewhere = table;
    BirdFile f = LoadOk(BirdFileBuilder()
                            .add_firmware(0, table)
                            .add_firmware(0x8000, elsewhere)
                            .add_loader(0, table)
                            .add_firmware(0, birdfile::pattern_image(31, 5)) // too short
                            .bytes());
    const Bytes before(f.Data(), f.Data() + f.dataSize);
    // Only the first block, firmware at address 0 with at least 32 bytes, is changed. The firmware
    // at 0x8000, the loader at 0 and the 31-byte firmware keep their bytes.
    EXPECT_TRUE(f.ReplaceVectorChecksum());
    auto le = [](const uint8_t* p) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    const uint8_t* v = f.blocks[0].image();
    uint32_t sum = 0;
    // Eight little-endian words of the table, with entry 5 left out. Entry 7 at offset 28 is
    // rewritten so that these seven sum to 0 mod 2^32.
    for (int e : {0, 1, 2, 3, 4, 6, 7})
        sum += le(v + 4 * e);
    EXPECT_EQ(sum, 0u);
    Bytes expected = before;
    const size_t entry7 = static_cast<size_t>(v - f.Data()) + 28;
    std::copy(v + 28, v + 32, expected.begin() + static_cast<long>(entry7));
    EXPECT_EQ(Bytes(f.Data(), f.Data() + f.dataSize), expected); // nothing else changed
}

TEST_F(BirdFileTest, DecodingChainsEachBlockWithTheKeyAndThePreviousByte) {
    const Bytes plain1 = birdfile::pattern_image(40, 12), plain2 = birdfile::pattern_image(17, 13);
    struct Case {
        std::array<uint32_t, 4> key;
    };
    const Case cases[] = {{{0, 0, 0, 0}}, {{0x01020304, 0xA0B0C0D0, 0xFFFFFFFF, 0x00000080}}};
    for (const Case& c : cases) {
        uint8_t k[16];
        // Key words become 16 key bytes big-endian: 0x01020304 gives 01 02 03 04.
        for (int w = 0; w < 4; ++w)
            for (int i = 0; i < 4; ++i)
                k[4 * w + i] = uint8_t(c.key[w] >> (24 - 8 * i));
        auto encode = [&](const Bytes& plain) {
            Bytes out(plain.size());
            uint8_t previous = 0;
            for (size_t i = 0; i < plain.size(); ++i) {
                // Each encoded byte mixes key byte i mod 16 with the previous plain byte, which
                // starts at 0 in each block.
                out[i] = plain[i] ^ k[i % 16] ^ previous;
                previous = plain[i];
            }
            return out;
        };
        const Bytes loader = birdfile::pattern_image(10, 3);
        BirdFile f = LoadOk(BirdFileBuilder()
                                .add_firmware(0x1000, encode(plain1))
                                .add_loader(0x2000, loader)
                                .add_firmware(0x3000, encode(plain2))
                                .bytes());
        // Firmware images are decoded in place. The loader and each block's 4 address bytes stay
        // as they were.
        EXPECT_TRUE(f.DecodeFirmwareBlocks(c.key));
        EXPECT_EQ(image_of(f.blocks[0]), plain1);
        EXPECT_EQ(image_of(f.blocks[1]), loader);
        EXPECT_EQ(image_of(f.blocks[2]), plain2);
        EXPECT_EQ(GetInt(f.blocks[0].data), 0x1000u);
        EXPECT_EQ(GetInt(f.blocks[2].data), 0x3000u);
    }
    // With a zero key each byte is XORed with the previous decoded byte only.
    BirdFile z = LoadOk(BirdFileBuilder().add_firmware(0, Bytes{0x01, 0x03, 0x07, 0x00}).bytes());
    const uint32_t zero[4] = {0, 0, 0, 0};
    z.DecodeFirmwareBlocks(zero);
    // 01 03 07 00 decodes to 01, 03^01 = 02, 07^02 = 05 and 00^05 = 05.
    EXPECT_EQ(image_of(z.blocks[0]), (Bytes{0x01, 0x02, 0x05, 0x05}));
}

// ---- pattern search and dump ------------------------------------------------------------

TEST_F(BirdFileTest, ValidateDataFindsPatternsInFirmwareBlocksOnly) {
    Bytes image = birdfile::filled_image(20, 0);
    // The pattern AA BB is placed at image offsets 3 and 18.
    image[3] = 0xAA;
    image[4] = 0xBB;
    image[18] = 0xAA;
    image[19] = 0xBB;
    BirdFile f =
        LoadOk(BirdFileBuilder().add_loader(0, Bytes{0xCC, 0xDD}).add_firmware(0, image).bytes());
    const uint8_t hit[] = {0xAA, 0xBB}, loaderOnly[] = {0xCC, 0xDD}, address[] = {0, 0, 0, 0, 0};
    LogCapture log(DEBUG_BirdFile);
    EXPECT_TRUE(f.ValidateData(hit, 2));
    // Offsets count from the block's data, address included: 3 + 4 = 7 and 18 + 4 = 22.
    EXPECT_EQ(log.text(), "BIRDFILE: looking for data pattern in [" + f.path +
                              "]\nFound data at 7\nFound data at 22\n\n");
    // Loader bytes are never searched.
    EXPECT_FALSE(f.ValidateData(loaderOnly, 2));
    // The 4 zero address bytes plus image[0] make the five zeros.
    EXPECT_TRUE(f.ValidateData(address, 5)); // the address bytes count
    const Bytes longer(30, 0);
    // A pattern longer than the 24-byte block cannot match.
    EXPECT_FALSE(f.ValidateData(longer.data(), longer.size()));
}

TEST_F(BirdFileTest, DumpBlocksPrintsRowsOfFiftyWithTheirCharacters) {
    Bytes image(47, 'x');
    image[0] = 0x01;
    BirdFile f =
        LoadOk(BirdFileBuilder().add_firmware(0x41424344, image).add_loader(0, {}).bytes());
    const std::string out = Path("dump.txt");
    std::fflush(stdout);
    // stdout's descriptor points at the file for the dump and is then restored. Flushing before
    // each switch keeps buffered text on the right side.
    const int saved = dup(1);
    FILE* sink = std::fopen(out.c_str(), "w");
    dup2(fileno(sink), 1);
    EXPECT_TRUE(f.DumpBlocks(BirdFile::BLOCK_FIRMWARE));
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::fclose(sink);
    // Row one is 50 bytes: 41 42 43 44, then 0x01 and 45 'x'. The 47th image byte starts the row
    // labelled 000050. In the text column 0x01 shows as a space, and the empty loader is not
    // dumped.
    std::string row1 = "41 42 43 44 01 ";
    for (int i = 0; i < 45; ++i)
        row1 += "78 ";
    const std::string want = "BIRDFILE: BLOCK DUMP [" + f.path + "]\n \r\n000000: " + row1 +
                             " ABCD " + std::string(45, 'x') + "\r\n000050: 78  x\n\n";
    EXPECT_EQ(store_test::ReadText(out), want);
}

// ---- moves ------------------------------------------------------------------------------

TEST_F(BirdFileTest, MovesKeepBlocksValidAndEmptyTheSource) {
    const Bytes image = birdfile::pattern_image(300, 8);
    BirdFile a =
        LoadOk(BirdFileBuilder().add_serial_offsets(0x10, 0).add_firmware(0, image).bytes());
    // The inflated buffer's address, kept to show that moves hand the buffer over.
    const uint8_t* data = a.Data();

    BirdFile b(std::move(a));
    EXPECT_EQ(b.Data(), data);
    EXPECT_EQ(a.blocks.size(), 0u);
    EXPECT_EQ(a.dataSize, 0u);
    // A moved-from file is empty: no blocks, no data, no serial offsets.
    EXPECT_FALSE(a.hasSerialOffsets);

    std::vector<BirdFile> files;
    files.push_back(std::move(b));
    files.emplace_back();
    // Growing the vector moves the files it holds, so their blocks must still point into their own
    // buffers afterwards.
    files.push_back(LoadOk(BirdFileBuilder().add_firmware(0, kImage).bytes())); // reallocates
    BirdFile c;
    c = std::move(files[0]);
    ASSERT_EQ(c.blocks.size(), 2u);
    EXPECT_EQ(image_of(c.blocks[1]), image);
    EXPECT_TRUE(c.hasSerialOffsets);
    EXPECT_EQ(c.serialNumberAddress, 0x10u);
    EXPECT_TRUE(c.ReplaceSerialNumber(0xA1B2C3D4));
    // Image offset 0x10 receives the low byte 0xD4 first, so the blocks reached through c are
    // live.
    EXPECT_EQ(c.blocks[1].image()[0x10], 0xD4);
}

// ---- reading through the store ----------------------------------------------------------

TEST_F(BirdFileTest, ReadBirdFileRejectsNonBirdFilesByPath) {
    // AddDevice(0x12AB) makes the folder 000012AB, the id as eight hex digits, under the root.
    UpdaterStore store(Path("root"));
    UpdaterStoreItem item = store.AddDevice(0x12AB);
    const std::string folder = Path("root/000012AB/");
    store_test::WriteBytes(folder + "1.bird", BirdFileBuilder().set_signature("BIRX").bytes());
    store_test::WriteBytes(folder + "2.bird", BirdFileBuilder::wrap(Bytes(10, 1)));
    store_test::WriteBytes(folder + "3.bird",
                           BirdFileBuilder().add_info(3, "3.0", 0x12AB, "M").bytes());
    struct Case {
        const char* file;
        const char* error;
    };
    // A bad signature and a missing file give "Invalid bird " followed by the path. Contents that
    // fail to load give the bare load message.
    const Case cases[] = {{"1.bird", "Invalid bird "},
                          {"2.bird", "Failed to load bird data"},
                          {"none.bird", "Invalid bird "}};
    for (const Case& c : cases) {
        try {
            item.ReadBirdFile(c.file);
            ADD_FAILURE() << c.file << " loaded";
        } catch (const std::runtime_error& e) {
            const std::string want =
                std::string(c.error) + (c.error[0] == 'I' ? folder + c.file : std::string());
            EXPECT_EQ(e.what(), want);
        }
    }
    BirdFile f = item.ReadBirdFile("3.bird");
    EXPECT_EQ(f.GetBuild(), 3u);
    // A good file loads with its path set to the folder plus the name.
    EXPECT_EQ(f.path, folder + "3.bird");
}

} // namespace
