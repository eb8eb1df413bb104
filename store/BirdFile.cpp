/*
 * Reads a compressed bird file into memory, indexes its blocks, and patches or decodes firmware
 * images in place. Load checks the file's size and reads it whole. LoadBytes then takes the
 * big-endian signature and version from the header, inflates the rest into buffer with
 * DecompressData, and lets ScanBlocks split that buffer into BirdBlock records whose data pointers
 * point into buffer. A serial offsets block, when present, gives the addresses that
 * ReplaceSerialNumber patches and InstallProblem checks. Every query and patch works through those
 * pointers, so buffer must stay the same heap block while the blocks are in use.
 */
#include "store/BirdFile.h"

#include "aError.h"
#include "aFile.h"
#include "app/Log.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>

// Big-endian 32-bit read, the byte order of the header, the block framing and the load addresses.
uint32_t GetInt(const uint8_t* bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           uint32_t{bytes[3]};
}

uint16_t GetShort(const uint8_t* bytes) {
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

namespace {

// Info blocks hold consecutive 16-byte text fields.
constexpr size_t kInfoFieldSize = 16;

// Little-endian, the order used for words inside firmware images: the vector table and the serial
// number word.
uint32_t get_le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// True when [addr, addr + n) lies within the image of a loader or firmware block. Computed in
// 64 bits so that addresses near the top of the 32-bit space cannot wrap into range.
bool image_holds(const BirdBlock& b, uint32_t addr, uint32_t n) {
    // Example: a block at 0xFFFFFFF0 with a 16-byte image ends at 0x100000000. In 32 bits that end
    // would wrap to 0, and no address would fit.
    uint64_t start = b.address;
    uint64_t end = start + b.imageLength();
    return addr >= start && uint64_t{addr} + n <= end;
}

// Only regular files are read: opening a FIFO waits for a writer, a device node may block or
// never end.
bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf cuts longer results to 159 characters.
std::string format(const char* fmt, ...) {
    char text[160];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// ASCII only, whatever the locale.
bool is_letter_or_digit(char c) {
    // Setting bit 0x20 maps 'A'..'Z' onto 'a'..'z' and leaves lowercase letters as they are.
    // Digits are tested on the original byte, since the bit could turn other characters into
    // digits.
    const char lower = static_cast<char>(c | 0x20);
    return (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'z');
}

// Closes the platform file handle on every path out of Load.
struct FileCloser {
    aFileHandle handle;
    ~FileCloser() {
        if (handle) aFile_Close(&handle);
    }
};

} // namespace

// A failed load becomes an exception, so a constructed BirdFile always holds loaded contents.
BirdFile::BirdFile(const std::string& path_) : path(path_) {
    if (!Load()) throw std::runtime_error("Failed to load bird data");
}

BirdFile::BirdFile(BirdFile&& other) noexcept {
    *this = std::move(other);
}

BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
    if (this == &other) return *this;
    path = std::move(other.path);
    signature = other.signature;
    version = other.version;
    checksum = other.checksum;
    blockCount = other.blockCount;
    blocks = std::move(other.blocks);
    hasSerialOffsets = other.hasSerialOffsets;
    serialNumberAddress = other.serialNumberAddress;
    descriptorAddress = other.descriptorAddress;
    damage = std::move(other.damage);
    buffer = std::move(other.buffer); // the heap block moves, so the blocks' pointers hold
    dataSize = other.dataSize;
    other.path.clear();
    other.Reset();
    return *this;
}

// shrink_to_fit gives back the old contents' memory; clear alone would keep the capacity.
void BirdFile::Reset() {
    signature = 0;
    version = 0;
    checksum = 0;
    blockCount = 0;
    blocks.clear();
    hasSerialOffsets = false;
    serialNumberAddress = 0;
    descriptorAddress = 0;
    damage.clear();
    buffer.clear();
    buffer.shrink_to_fit();
    dataSize = 0;
}

bool BirdFile::Load() {
    Reset();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
    if (!aFile_Exists(path.c_str())) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path.c_str());
        return false;
    }
    // The regular-file test comes before the open, so a FIFO or device node is refused without
    // being opened. FileCloser closes the handle on every return below.
    FileCloser file{is_regular_file(path) ? aFile_Open(path.c_str(), aFileModeRead) : nullptr};
    if (file.handle == nullptr) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
        return false;
    }
    uint64_t size = 0;
    aErr err = aFile_GetSize(file.handle, &size);
    if (err != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n",
                 static_cast<int>(err), path.c_str());
        return false;
    }
    if (size < BIRD_FILE_HEADER_SIZE) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s is too short for a bird file (%zu bytes)\n",
                 path.c_str(), static_cast<size_t>(size));
        return false;
    }
    // Stored deflate blocks grow by a few bytes per 64 KiB, so a larger file could only inflate
    // beyond the limit as well.
    if (size > BIRD_FILE_HEADER_SIZE + MAX_DATA_SIZE + MAX_DATA_SIZE / 1024 + 64) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s is too large for a bird file (%zu bytes)\n",
                 path.c_str(), static_cast<size_t>(size));
        return false;
    }
    // Reached only when the size passed both bounds, so the allocation is limited before anything
    // is read.
    std::vector<uint8_t> raw(static_cast<size_t>(size));
    uint64_t got = 0;
    err = aFile_Read(file.handle, raw.data(), raw.size(), &got);
    if (err != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", static_cast<int>(err),
                 path.c_str());
        return false;
    }
    // A short read fails the load instead of parsing part of the file.
    if (got != size) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n",
                 path.c_str(), static_cast<size_t>(got), static_cast<size_t>(size));
        return false;
    }
    return LoadBytes(raw.data(), raw.size());
}

bool BirdFile::LoadBytes(const uint8_t* bytes, size_t size) {
    Reset();
    // Clears first, so a failed load leaves the object empty rather than holding part of the old
    // contents.
    if (bytes == nullptr || size < BIRD_FILE_HEADER_SIZE) return false;
    // Signature and version are stored without any check; VerifyHeader is the separate check.
    signature = GetInt(bytes);
    version = GetShort(bytes + 4);
    // The compressed data starts right after the fixed header.
    if (!DecompressData(bytes + BIRD_FILE_HEADER_SIZE, size - BIRD_FILE_HEADER_SIZE)) return false;
    // A mismatch is logged by the scan and tolerated: the blocks that were found stay usable.
    ScanBlocks(buffer.data(), dataSize);
    // The offsets are looked up only when such a block exists, so a file without one keeps both
    // addresses at 0.
    if (!FindBlocks(BLOCK_SERIAL_OFFSETS).empty()) {
        hasSerialOffsets = true;
        FindSerialNumberOffsets();
    }
    return true;
}

bool BirdFile::VerifyFile(const std::string& path) {
    aFileHandle file = is_regular_file(path) ? aFile_Open(path.c_str(), aFileModeRead) : nullptr;
    if (file == nullptr) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
        return false;
    }
    uint8_t header[BIRD_FILE_HEADER_SIZE];
    uint64_t got = 0;
    aErr err = aFile_Read(file, header, sizeof header, &got);
    aFile_Close(&file);
    // Only the header is read. got can be short for a small file, and VerifyHeader refuses that.
    return err == aErrNone && VerifyHeader(header, static_cast<size_t>(got));
}

bool BirdFile::VerifyHeader(const uint8_t* bytes, size_t size) {
    // Besides the 4-byte signature, both version bytes must be nonzero.
    return bytes != nullptr && size >= BIRD_FILE_HEADER_SIZE &&
           std::memcmp(bytes, BIRD_FILE_SIGNATURE, 4) == 0 && bytes[4] != 0 && bytes[5] != 0;
}

bool BirdFile::DecompressData(const uint8_t* data, size_t length) {
    buffer.clear();
    dataSize = 0;
    auto fail = [this](int code) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", code);
        buffer.clear();
        buffer.shrink_to_fit();
        dataSize = 0;
        return false;
    };

    // Zero-initialised, so zalloc, zfree and opaque are null and zlib uses its default allocator.
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return fail(Z_MEM_ERROR);
    // Firmware with long erased (0xFF) runs compresses far beyond any fixed ratio, so the
    // output grows as needed; one byte past the limit is room enough to tell "exactly the
    // limit" from "more".
    const size_t cap = size_t{MAX_DATA_SIZE} + 1;
    // Example: 10 000 compressed bytes give 40 000, which is below the 64 KiB floor, so the buffer
    // starts at 64 KiB. It doubles as output fills it, and never grows past cap.
    buffer.resize(std::clamp<size_t>(length * 4, 64 * 1024, cap));
    zs.next_in = const_cast<Bytef*>(data);
    size_t in_left = length;
    int rc = Z_OK;
    while (true) {
        if (zs.avail_in == 0 && in_left > 0) {
            // avail_in is a uInt, so the input goes in slices of at most 1 GiB, each refilled once
            // zlib has used the previous one.
            zs.avail_in = static_cast<uInt>(std::min<size_t>(in_left, 1u << 30));
            in_left -= zs.avail_in;
        }
        // A full buffer grows. A full buffer already at cap means the output has passed
        // MAX_DATA_SIZE, and the loop stops with the stream unfinished.
        if (zs.total_out == buffer.size()) {
            if (buffer.size() == cap) break;
            buffer.resize(std::min(cap, buffer.size() * 2));
        }
        // next_out is recomputed every round because a resize may have moved the buffer.
        zs.next_out = buffer.data() + zs.total_out;
        zs.avail_out = static_cast<uInt>(std::min<size_t>(buffer.size() - zs.total_out, 1u << 30));
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) break;
        if (rc == Z_NEED_DICT) rc = Z_DATA_ERROR;
        // Z_BUF_ERROR means no progress was possible. With all input used up the stream is
        // truncated; otherwise the output was full, and the next round grows it.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_left == 0) rc = Z_DATA_ERROR; // truncated
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    }
    const size_t produced = zs.total_out;
    const size_t unused = zs.avail_in + in_left;
    inflateEnd(&zs);
    // Stopping at cap also ends here without Z_STREAM_END, and it is reported as too large rather
    // than with the last zlib code.
    if (rc != Z_STREAM_END) {
        if (produced > MAX_DATA_SIZE) {
            Log::log(DEBUG_BirdFile,
                     "BIRDFILE: Error - bird file inflates to more than %u bytes, refused.\n",
                     MAX_DATA_SIZE);
            return fail(Z_BUF_ERROR);
        }
        return fail(rc);
    }
    // A stream that ends after exactly cap bytes is still one byte over the limit.
    if (produced > MAX_DATA_SIZE) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Error - bird file inflates to more than %u bytes, refused.\n",
                 MAX_DATA_SIZE);
        return fail(Z_BUF_ERROR);
    }
    if (unused > 0)
        Log::log(DEBUG_BirdFile, "BIRDFILE: %zu bytes after the compressed data ignored\n", unused);
    buffer.resize(produced);
    buffer.shrink_to_fit(); // an exact fit, so that nothing past the contents is addressable
    dataSize = static_cast<uint32_t>(produced);
    return true;
}

// After the 4-byte big-endian block count, each block is one type byte, a 4-byte big-endian length
// and then length bytes. The type byte carries the type in its BIRD_FILE_TYPE_MASK bits and the
// flags in its BIRD_FILE_FLAG_MASK bits, shifted down by 5. A 4-byte checksum follows the last
// block. Any mismatch returns false, but every block that could be framed is kept.
bool BirdFile::ScanBlocks(uint8_t* data, uint32_t size) {
    blockCount = 0;
    blocks.clear();
    checksum = 0;
    damage.clear();
    // Fewer than 4 bytes cannot even hold the block count.
    if (data == nullptr || size < 4) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 static_cast<int>(size));
        damage = "the contents are too short for their block count";
        return false;
    }
    const uint32_t announced = GetInt(data);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(announced));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    bool ok = true;
    uint32_t pos = 4;
    // Where the announced blocks end, once the scan got there: the checksum follows.
    std::optional<uint32_t> announced_end;
    // With no blocks announced, the checksum belongs right after the count.
    if (announced == 0) announced_end = pos;
    bool cut = false; // a block ran past the end of the contents
    // Loops while more than 4 bytes remain, since exactly 4 are left for the checksum; size - pos
    // cannot underflow because pos never passes size.
    while (size - pos > 4) {
        const uint8_t type_byte = data[pos];
        const uint32_t length = GetInt(data + pos + 1);
        // Here size - pos is at least 5, so the subtraction is safe. Example: with size 20, pos 4
        // and length 7, the block passes (7 <= 11), and whatever follows starts at 16.
        if (length > size - pos - 5) {
            Log::log(DEBUG_BirdFile,
                     "BIRDFILE: Block %u (type %02X) of %u bytes runs past the end of the data\n",
                     blockCount, type_byte, length);
            ok = false;
            cut = true;
            break;
        }
        BirdBlock b;
        b.type = type_byte & BIRD_FILE_TYPE_MASK;
        b.flags = static_cast<uint8_t>((type_byte & BIRD_FILE_FLAG_MASK) >> 5);
        b.length = length;
        // Points into buffer; the block's bytes are not copied.
        b.data = data + pos + 5;
        if (b.type == BLOCK_LOADER || b.type == BLOCK_FIRMWARE) {
            // Loader and firmware blocks start with their big-endian load address. A block shorter
            // than that is still kept, and InstallProblem reports it.
            if (length >= 4) {
                b.address = GetInt(b.data);
            } else {
                Log::log(DEBUG_BirdFile,
                         "BIRDFILE: Block %u of %u bytes is too short for its load address\n",
                         blockCount, length);
                ok = false;
            }
        }
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", b.type, b.flags,
                 static_cast<int>(length));
        if (b.type == BLOCK_INFO) {
            for (uint32_t f = 0; f < 4; ++f) {
                const uint32_t start = f * kInfoFieldSize;
                // A field past the end of a short block prints empty, and a field cut by the end
                // prints only the bytes that are there.
                const uint32_t n = start < length ? std::min<uint32_t>(16, length - start) : 0;
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                         std::string(reinterpret_cast<const char*>(b.data) + start, n).c_str());
            }
        }
        pos += 5 + length;
        ++blockCount;
        blocks.push_back(b);
        // Records where the checksum should start once the announced count is reached, even if
        // more blocks follow.
        if (blockCount == announced) announced_end = pos;
    }

    // After a normal end at most 4 bytes remain, so the checksum is read only when exactly 4 do;
    // after a cut block these are the bytes where that block began.
    if (size - pos >= 4) {
        checksum = GetInt(data + pos);
        pos += 4;
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum);
    } else {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - file checksum missing\n");
        ok = false;
    }
    if (pos < size) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 static_cast<int>(size - pos));
        ok = false;
    }
    if (blockCount != announced) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 static_cast<int>(blockCount), static_cast<int>(announced));
        ok = false;
    }
    // Bytes after the checksum are tolerated; anything that leaves the announced blocks or
    // their checksum incomplete is damage. Blocks beyond the announced count can only have
    // been read from where the checksum belongs.
    if (blockCount < announced && cut)
        damage =
            format("block %u of %u runs past the end of the contents", blockCount + 1, announced);
    else if (blockCount < announced)
        damage =
            format("the contents hold %u of the %u blocks they announce", blockCount, announced);
    else if (blockCount > announced)
        damage =
            format("the contents hold %u blocks, not the %u they announce", blockCount, announced);
    else if (size - *announced_end < 4)
        damage = "the contents end before their checksum";
    // damage stays empty when all the announced blocks and their checksum are present, even if ok
    // is false because of trailing bytes or a block without an address. The last damage test
    // dereferences announced_end only when blockCount equals announced, the one case in which it
    // was set.
    return ok;
}

// Returns copies, whose data pointers still point into this object's buffer.
std::vector<BirdBlock> BirdFile::FindBlocks(uint8_t type) const {
    std::vector<BirdBlock> found;
    for (const BirdBlock& b : blocks)
        if (b.type == type) found.push_back(b);
    return found;
}

// Only the first serial offsets block is used. It holds the big-endian address of the serial word
// and then the big-endian address of the descriptor text.
bool BirdFile::FindSerialNumberOffsets() {
    if (blockCount == 0) return false;
    auto it = std::find_if(blocks.begin(), blocks.end(),
                           [](const BirdBlock& b) { return b.type == BLOCK_SERIAL_OFFSETS; });
    if (it == blocks.end()) return false;
    // A short block gives what it holds; a missing address stays 0, which patches nothing.
    serialNumberAddress = it->length >= 4 ? GetInt(it->data) : 0;
    descriptorAddress = it->length >= 8 ? GetInt(it->data + 4) : 0;
    if (it->length < 8)
        Log::log(DEBUG_BirdFile, "BIRDFILE: Serial offsets block holds only %u bytes\n",
                 it->length);
    Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
             static_cast<int>(serialNumberAddress), static_cast<int>(descriptorAddress));
    return true;
}

// Example: 0x1234ABCD is stored as bytes CD AB 34 12 at the serial word, and its text "1234ABCD"
// goes to every second byte of the 16-byte descriptor area, which is the layout of UTF-16LE text.
// Every firmware block that holds an address is patched. The result is true when a firmware block
// exists and an address is set, even if no block holds it; the logs below report that case.
bool BirdFile::ReplaceSerialNumber(uint32_t serial) {
    bool result = false;
    bool serialPatched = false;
    bool descriptorPatched = false;
    char text[9];
    // Nine bytes: eight hex digits and the terminator.
    std::snprintf(text, sizeof text, "%08X", serial);
    for (BirdBlock& b : blocks) {
        if (b.type != BLOCK_FIRMWARE) continue;
        if (serialNumberAddress != 0) {
            if (image_holds(b, serialNumberAddress, 4)) {
                // The offset into the image is the address minus the block's load address.
                uint8_t* p = b.image() + (serialNumberAddress - b.address);
                Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                         get_le32(p), serial);
                put_le32(p, serial);
                serialPatched = true;
            }
            result = true;
        }
        if (descriptorAddress != 0) {
            if (image_holds(b, descriptorAddress, 16)) {
                uint8_t* p = b.image() + (descriptorAddress - b.address);
                for (int i = 0; i < 8; ++i)
                    p[2 * i] = static_cast<uint8_t>(text[i]);
                descriptorPatched = true;
            }
            result = true;
        }
    }
    if (result && serialNumberAddress != 0 && !serialPatched)
        Log::log(DEBUG_BirdFile, "BIRDFILE: serial number address %08X lies in no firmware block\n",
                 serialNumberAddress);
    if (result && descriptorAddress != 0 && !descriptorPatched)
        Log::log(DEBUG_BirdFile, "BIRDFILE: descriptor address %08X lies in no firmware block\n",
                 descriptorAddress);
    return result;
}

// Only firmware blocks loaded at address 0 are patched. Words 0 to 4 and word 6 of the table are
// summed, and word 7 (offset 28) is set to their two's-complement negation, so those seven words
// add up to 0 modulo 2^32; word 5 is left out. Returns true even when no block qualifies.
bool BirdFile::ReplaceVectorChecksum() {
    for (BirdBlock& b : blocks) {
        if (b.type != BLOCK_FIRMWARE || b.length < 4 || b.address != 0) continue;
        if (b.imageLength() < 32) {
            Log::log(DEBUG_BirdFile,
                     "BIRDFILE: firmware block of %u bytes is too short for a vector table\n",
                     b.length);
            continue;
        }
        const uint8_t* v = b.image();
        uint32_t sum = 0;
        for (int entry : {0, 1, 2, 3, 4, 6})
            sum += get_le32(v + 4 * entry);
        const uint32_t value = 0u - sum;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n",
                 get_le32(v + 28), value);
        put_le32(b.image() + 28, value);
    }
    return true;
}

// The key words are split into 16 bytes, most significant byte first. Each image byte is XORed
// with the key byte at its position modulo 16 and with the previous decoded byte, which starts at
// 0 in every block; the image is rewritten in place.
bool BirdFile::DecodeFirmwareBlocks(const uint32_t key[4]) {
    uint8_t k[16];
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i)
            k[4 * w + i] = static_cast<uint8_t>(key[w] >> (24 - 8 * i));
    for (BirdBlock& b : blocks) {
        if (b.type != BLOCK_FIRMWARE) continue;
        uint8_t previous = 0;
        uint8_t* p = b.image();
        for (uint32_t i = 0, n = b.imageLength(); i < n; ++i) {
            p[i] = static_cast<uint8_t>(p[i] ^ k[i % 16] ^ previous);
            previous = p[i];
        }
    }
    return true;
}

// Only the first info block is consulted. Example: index 2 with count 8 reads bytes 32 to 39. A
// field that starts at or past the block's end is empty, and the text stops at the first NUL.
std::string BirdFile::InfoField(int index, size_t count) const {
    for (const BirdBlock& b : blocks) {
        if (b.type != BLOCK_INFO) continue;
        const size_t start = static_cast<size_t>(index) * kInfoFieldSize;
        if (start >= b.length) return {};
        const size_t n = std::min({count, kInfoFieldSize, size_t{b.length} - start});
        std::string field(reinterpret_cast<const char*>(b.data) + start, n);
        // Text fields end at a terminator as well as at their padding.
        field.resize(std::strlen(field.c_str()));
        return field;
    }
    return {};
}

namespace {

// The number at the start of a text field, read as strtoul reads it: leading white space
// skipped, and for base 16 an optional "0x"; no sign. 0 when there is none or it overflows.
uint32_t field_number(const std::string& field, int base) {
    // from_chars accepts neither white space nor a "0x" prefix, so both are skipped here. It stops
    // at the first character that is not a digit, so " 0x1Az" gives 26.
    const char* first = field.data();
    const char* last = first + field.size();
    while (first < last && std::isspace(static_cast<unsigned char>(*first)))
        ++first;
    // The prefix is skipped only when a hex digit follows it, so "0x" on its own reads as 0 from
    // its leading zero.
    if (base == 16 && last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(first[2])))
        first += 2;
    uint32_t value = 0;
    // Overflow gives result_out_of_range and text without digits gives invalid_argument; both
    // yield 0.
    if (std::from_chars(first, last, value, base).ec != std::errc()) return 0;
    return value;
}

} // namespace

uint32_t BirdFile::GetBuild() const {
    // The build number is read in decimal from the first 15 characters of field 0.
    return field_number(InfoField(0, 15), 10);
}

std::string BirdFile::GetVersion() const {
    // Example: "2.4.1 beta" gives "2.4.1".
    std::string field = InfoField(1, 15);
    const size_t space = field.find(' ');
    if (space != std::string::npos) field.resize(space);
    return field;
}

uint32_t BirdFile::GetSerialNumber() const {
    // Eight characters read as hex, the width of the "%08X" text that ReplaceSerialNumber writes.
    return field_number(InfoField(2, 8), 16);
}

bool BirdFile::ValidateModel(const std::string& name) const {
    if (FindBlocks(BLOCK_INFO).empty()) return false;
    std::string model = InfoField(3, kInfoFieldSize);
    // Trailing padding spaces are dropped before the comparison.
    while (!model.empty() && model.back() == ' ')
        model.pop_back();
    // The field may carry more after the name (a revision, say), but only after a word
    // boundary: a longer model name is another model.
    if (name.size() > model.size() || model.compare(0, name.size(), name) != 0) return false;
    // Example: with the field "AB12 rev2", the name "AB12" matches because a space follows it, but
    // "AB1" does not, because '2' follows.
    if (model.size() > name.size() && is_letter_or_digit(model[name.size()])) return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", model.c_str(),
             name.c_str());
    return true;
}

std::string BirdFile::InstallProblem() const {
    // Damage found by the scan takes precedence over every check below.
    if (!damage.empty()) return damage;
    unsigned loaders = 0, firmwares = 0;
    uint64_t firmware_bytes = 0;
    for (const BirdBlock& b : blocks) {
        if (b.type != BLOCK_LOADER && b.type != BLOCK_FIRMWARE) continue;
        const bool loader = b.type == BLOCK_LOADER;
        const char* kind = loader ? "loader" : "firmware";
        // Loaders and firmware blocks are numbered separately, each from 1 in file order, for the
        // message.
        const unsigned number = loader ? ++loaders : ++firmwares;
        if (b.length < 4)
            return format("%s block %u is shorter than its 4-byte address", kind, number);
        // Example: an image of 0x20 bytes at 0xFFFFFFF0 ends at 0x100000010, past 2^32.
        if (uint64_t{b.address} + b.imageLength() > (uint64_t{1} << 32))
            return format("%s block %u at %08X runs past the end of the address space", kind,
                          number, b.address);
        if (!loader) firmware_bytes += b.imageLength();
    }
    // A file with only loaders, or only firmware blocks with empty images, counts as holding no
    // firmware.
    if (firmware_bytes == 0) return "it holds no firmware";
    if (!hasSerialOffsets) return {};
    // A generic image must take the device's serial number wherever it says it goes; a part
    // that falls outside its firmware would leave the device without it.
    const auto held = [this](uint32_t address, uint32_t n) {
        // An address counts as held only when a single firmware block contains its whole range, as
        // ReplaceSerialNumber requires before it patches.
        return std::any_of(blocks.begin(), blocks.end(), [&](const BirdBlock& b) {
            return b.type == BLOCK_FIRMWARE && b.length >= 4 && image_holds(b, address, n);
        });
    };
    if (serialNumberAddress != 0 && !held(serialNumberAddress, 4))
        return format("its serial number word at %08X does not lie inside a firmware block",
                      serialNumberAddress);
    if (descriptorAddress != 0 && !held(descriptorAddress, 16))
        return format("its serial number text at %08X does not lie inside a firmware block",
                      descriptorAddress);
    return {};
}

// Searches the whole block bytes, address included, at every offset, and logs each match instead
// of stopping at the first.
bool BirdFile::ValidateData(const uint8_t* pattern, size_t count) const {
    Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
    bool found = false;
    if (pattern != nullptr && count > 0) {
        for (const BirdBlock& b : blocks) {
            // Skipping blocks shorter than the pattern also keeps at + count within the block.
            if (b.type != BLOCK_FIRMWARE || b.length < count) continue;
            for (size_t at = 0; at + count <= b.length; ++at) {
                if (std::memcmp(b.data + at, pattern, count) == 0) {
                    Log::log(DEBUG_BirdFile, "Found data at %d\n", static_cast<int>(at));
                    found = true;
                }
            }
        }
    }
    Log::log(DEBUG_BirdFile, "\n");
    return found;
}

bool BirdFile::DumpBlocks(uint8_t type) const {
    // Prints to stdout, not the log, so the dump appears whatever the debug settings are.
    std::printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
    constexpr size_t kRow = 50;
    for (const BirdBlock& b : blocks) {
        if (b.type != type) continue;
        std::string chars;
        for (size_t i = 0; i < b.length; ++i) {
            // Every 50 bytes a new row begins with its decimal offset. The previous row's
            // characters are printed first, so the output opens with a nearly empty line.
            if (i % kRow == 0) {
                std::printf(" %s\r\n%06d: ", chars.c_str(), static_cast<int>(i));
                chars.clear();
            }
            const uint8_t c = b.data[i];
            std::printf("%02X ", c);
            // Bytes that are not printable show as spaces in the text column.
            chars.push_back(std::isprint(c) ? static_cast<char>(c) : ' ');
        }
        std::printf(" %s\n", chars.c_str());
    }
    std::printf("\n");
    return true;
}
