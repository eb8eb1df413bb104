/*
 * Checks a list of firmware blocks against the part's flash and turns them into padded chunks
 * ready for programming, using NXPSerialClass for the flash size, the copy lengths the boot ROM
 * accepts and the sector numbers. Build does all the work and leaves its result in chunks and
 * imageBytes. Bootable and CopyBytes only read that result, so they see nothing until a Build has
 * succeeded.
 */
#include "recovery/LpcFlashImage.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "recovery/NXPSerialClass.h"

namespace {

std::string describe(const char* format, size_t block, uint32_t address) {
    char text[160];
    std::snprintf(text, sizeof text, format, block, address);
    return text;
}

} // namespace

// Clearing first means a failed Build leaves no chunks behind; each check below returns at the
// first problem found.
bool LpcFlashImage::Build(const std::vector<Block>& blocks, std::string& error) {
    chunks.clear();
    imageBytes = 0;
    if (blocks.empty()) {
        error = "no firmware blocks";
        return false;
    }
    std::vector<Chunk> made;
    for (size_t b = 0; b < blocks.size(); ++b) {
        const Block& block = blocks[b];
        if (block.data.empty()) {
            error = describe("block %zu at 0x%08X is empty", b, block.address);
            return false;
        }
        if (block.address % COPY_ALIGNMENT != 0) {
            error = describe("block %zu at 0x%08X is not on a 256-byte boundary", b, block.address);
            return false;
        }
        // The address is tested before the subtraction, so FLASH_SIZE - address cannot wrap; a
        // block ending exactly at the end of flash passes.
        if (block.address >= NXPSerialClass::FLASH_SIZE ||
            block.data.size() > NXPSerialClass::FLASH_SIZE - block.address) {
            error = describe("block %zu at 0x%08X does not fit in flash", b, block.address);
            return false;
        }
        // A 5000-byte block at 0x1000 gives a chunk at 0x1000 with 4096 image bytes and copy 4096,
        // then one at 0x2000 with 904 image bytes padded with 0xFF to a copy of 1024, sectors 2 to
        // 2.
        for (size_t offset = 0; offset < block.data.size(); offset += CHUNK_SIZE) {
            Chunk c;
            c.block = b;
            c.target = block.address + static_cast<uint32_t>(offset);
            c.length =
                static_cast<uint32_t>(std::min<size_t>(CHUNK_SIZE, block.data.size() - offset));
            const uint32_t copy = NXPSerialClass::CopyLength(c.length);
            // The image bytes fit, but rounding up to a copy length can push the padding past the
            // end of flash.
            if (copy > NXPSerialClass::FLASH_SIZE - c.target) {
                error = describe("block %zu: the copy at 0x%08X runs past the end of flash", b,
                                 c.target);
                return false;
            }
            c.bytes.assign(copy, 0xFF);
            std::copy_n(block.data.begin() + static_cast<std::ptrdiff_t>(offset), c.length,
                        c.bytes.begin());
            c.firstSector = NXPSerialClass::SectorFromAddress(c.target);
            c.lastSector = NXPSerialClass::SectorFromAddress(c.target + copy - 1);
            made.push_back(std::move(c));
        }
        imageBytes += block.data.size();
    }

    // Padding written over another block's bytes would program flash twice.
    std::vector<const Chunk*> byAddress;
    // The pointers stay valid because made is not touched again until the stable_sort below.
    for (const Chunk& c : made)
        byAddress.push_back(&c);
    std::sort(byAddress.begin(), byAddress.end(),
              [](const Chunk* a, const Chunk* b) { return a->target < b->target; });
    for (size_t i = 1; i < byAddress.size(); ++i) {
        const Chunk& before = *byAddress[i - 1];
        // The padded length counts: a 904-byte chunk at 0x2000 reaches 0x2400, so a block at
        // 0x2100 is refused though the image bytes do not meet.
        if (before.target + before.bytes.size() > byAddress[i]->target) {
            error = describe("block %zu overlaps another block at 0x%08X", byAddress[i]->block,
                             byAddress[i]->target);
            imageBytes = 0;
            return false;
        }
    }

    // Blocks stay whole, in file order, except that the blocks writing sector 0 come last, the
    // one holding the vector table at their end; within a block its sector 0 chunks come last.
    std::vector<bool> writesSector0(blocks.size()), holdsVectors(blocks.size());
    for (const Chunk& c : made) {
        writesSector0[c.block] = writesSector0[c.block] || c.firstSector == 0;
        holdsVectors[c.block] = holdsVectors[c.block] || c.target == 0;
    }
    // Tuples compare in order and false sorts first, so blocks without sector 0 come first in file
    // order, then the sector 0 blocks with the vector table's block last; inside a block, chunks
    // touching sector 0 follow the rest and the chunk at address 0 ends it.
    auto rank = [&](const Chunk& c) {
        return std::tuple(writesSector0[c.block], holdsVectors[c.block], c.block,
                          c.firstSector == 0, c.target == 0);
    };
    std::stable_sort(made.begin(), made.end(),
                     [&](const Chunk& a, const Chunk& b) { return rank(a) < rank(b); });
    chunks = std::move(made);
    return true;
}

// Only the first chunk at address 0 with at least 32 image bytes is read, so no padding is taken
// for a vector.
bool LpcFlashImage::Bootable(std::string& error) const {
    constexpr uint32_t kVectorWords = 8;
    // The local SRAM and the two AHB SRAM banks; a stack starts at the top of one of them.
    struct Ram {
        uint32_t base, size;
    };
    constexpr Ram kRam[] = {{0x10000000, 0x8000}, {0x2007C000, 0x8000}};
    const auto vectors = std::find_if(chunks.begin(), chunks.end(), [](const Chunk& c) {
        return c.target == 0 && c.length >= kVectorWords * 4;
    });
    if (vectors == chunks.end()) {
        error = "no vector table at address 0";
        return false;
    }
    uint32_t words[kVectorWords];
    for (uint32_t i = 0; i < kVectorWords; ++i)
        words[i] = uint32_t{vectors->bytes[4 * i]} | uint32_t{vectors->bytes[4 * i + 1]} << 8 |
                   uint32_t{vectors->bytes[4 * i + 2]} << 16 |
                   uint32_t{vectors->bytes[4 * i + 3]} << 24;
    uint32_t total = 0;
    // The sum wraps modulo 2^32, so one word must be the two's complement of the other seven added
    // together.
    for (uint32_t w : words)
        total += w;
    char text[96];
    if (total != 0) {
        error = "its vector table's checksum is wrong";
        return false;
    }
    const uint32_t stack = words[0];
    // A stack pointer passes when above a bank's base, at most its top, and a multiple of 4:
    // 0x10008000 passes, 0x10000000 and 0x10008004 do not.
    if (std::none_of(std::begin(kRam), std::end(kRam), [&](const Ram& r) {
            return stack > r.base && stack - r.base <= r.size && stack % 4 == 0;
        })) {
        std::snprintf(text, sizeof text, "its initial stack pointer 0x%08X is not in RAM", stack);
        error = text;
        return false;
    }
    return true;
}

// Padding is counted, so this is never less than ImageBytes.
size_t LpcFlashImage::CopyBytes() const {
    size_t n = 0;
    for (const Chunk& c : chunks)
        n += c.bytes.size();
    return n;
}
