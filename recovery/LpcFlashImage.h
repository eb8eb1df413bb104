// A firmware image laid out for an LPC17xx part's flash, checked whole before anything is
// erased: every block inside flash, on a boundary the copy command accepts, no two blocks'
// copies overlapping. It is cut into chunks of at most 4096 bytes, each carried by one RAM
// write and one copy; a chunk's copy is padded with erased bytes (0xFF) to its copy length,
// so nothing stale from RAM reaches flash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class LpcFlashImage {
public:
    struct Block {
        uint32_t address = 0;
        std::vector<uint8_t> data;
    };

    struct Chunk {
        uint32_t target = 0;        // flash address, a multiple of 256
        uint32_t length = 0;        // image bytes in the chunk
        std::vector<uint8_t> bytes; // the copy: the image bytes, then 0xFF up to its length
        uint32_t firstSector = 0;   // every sector the copy writes
        uint32_t lastSector = 0;
        size_t block = 0; // index of the block it belongs to
    };

    static constexpr uint32_t CHUNK_SIZE = 4096;
    static constexpr uint32_t COPY_ALIGNMENT = 256;

    // False, with the reason in `error`, when the part cannot take the blocks as they are.
    bool Build(const std::vector<Block>& blocks, std::string& error);
    // Whether the part would start the image, as its boot ROM judges before it starts one: a
    // vector table at address 0 whose first eight words sum to zero, and an initial stack
    // pointer in the part's RAM. An image decoded with another chip's key fails this.
    bool Bootable(std::string& error) const;

    // In programming order: block by block, and the chunks that write sector 0 (the vector
    // table) last, so that a transfer stopped half way leaves that sector erased and the part
    // in its boot ROM.
    const std::vector<Chunk>& Chunks() const { return chunks; }
    // Bytes of the image itself, padding not counted.
    size_t ImageBytes() const { return imageBytes; }
    // Bytes written to RAM, padding counted.
    size_t CopyBytes() const;

private:
    std::vector<Chunk> chunks;
    size_t imageBytes = 0;
};
