// BIRD file loading of arbitrary bytes. The first byte picks the path: odd values hand the rest
// to the scanner as inflated contents (random bytes seldom form a zlib stream), even values load
// the rest as a whole file. Every block must lie inside the contents, and patching the serial
// number must change exactly the bytes a plain model of the patch says, nothing around them;
// every other accessor and patch then runs on what was found.
#include "store/BirdFile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// The serial word (little-endian) and the descriptor text ("%08X" in every second byte) written
// into each firmware block whose image holds them, addresses counted from the block's address.
bool PatchModel(const BirdFile& f, const uint8_t* base, std::vector<uint8_t>& contents,
                uint32_t serial) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", serial);
    auto holds = [](const BirdBlock& b, uint32_t address, uint64_t size) {
        return address >= b.address && uint64_t{address} - b.address + size <= b.imageLength();
    };
    bool any = false;
    for (const BirdBlock& b : f.blocks) {
        if (b.type != BirdFile::BLOCK_FIRMWARE) continue;
        any = true;
        const size_t image = static_cast<size_t>(b.image() - base);
        if (f.serialNumberAddress != 0 && holds(b, f.serialNumberAddress, 4)) {
            const size_t at = image + (f.serialNumberAddress - b.address);
            for (int i = 0; i < 4; ++i)
                contents[at + i] = static_cast<uint8_t>(serial >> (8 * i));
        }
        if (f.descriptorAddress != 0 && holds(b, f.descriptorAddress, 16)) {
            const size_t at = image + (f.descriptorAddress - b.address);
            for (int i = 0; i < 8; ++i)
                contents[at + 2 * i] = static_cast<uint8_t>(text[i]);
        }
    }
    return any && (f.serialNumberAddress != 0 || f.descriptorAddress != 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    BirdFile f;
    // An exact-size heap copy, so that any read past the contents is caught.
    std::vector<uint8_t> rest(data + 1, data + size);
    // Where the blocks live: the scanned bytes themselves, or the loaded file's inflated copy.
    const uint8_t* base = nullptr;
    size_t baseSize = 0;
    if (data[0] & 1) {
        if (!f.ScanBlocks(rest.data(), static_cast<uint32_t>(rest.size())) && f.blocks.empty())
            return 0;
        f.FindSerialNumberOffsets();
        base = rest.data();
        baseSize = rest.size();
    } else {
        if (!f.LoadBytes(rest.data(), rest.size())) return 0;
        // Loading checks neither signature nor version; the header test reads the same fields.
        const bool bird = f.signature == GetInt(reinterpret_cast<const uint8_t*>("bird")) &&
                          (f.version >> 8) != 0 && (f.version & 0xFF) != 0;
        require(BirdFile::VerifyHeader(rest.data(), rest.size()) == bird);
        base = f.Data();
        baseSize = f.dataSize;
    }
    for (const BirdBlock& b : f.blocks)
        require(b.data >= base && b.data - base + uint64_t{b.length} <= baseSize);

    f.GetBuild();
    f.GetVersion();
    f.GetSerialNumber();
    f.ValidateModel("VX-Hub8");
    const uint8_t pattern[] = {0xFF, 0xFF};
    f.ValidateData(pattern, sizeof pattern);

    const uint32_t serial = 0x1A2B3C4D;
    std::vector<uint8_t> expected(base, base + baseSize);
    const bool patches = PatchModel(f, base, expected, serial);
    require(f.ReplaceSerialNumber(serial) == patches);
    require(std::equal(expected.begin(), expected.end(), base));

    f.ReplaceVectorChecksum();
    const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0, 0xFFFFFFFF};
    f.DecodeFirmwareBlocks(key);
    BirdFile moved(std::move(f));
    moved.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    return 0;
}
