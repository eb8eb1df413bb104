/*
 * Simulates a boot ROM's serial in-system-programming protocol, byte by byte, over a
 * pseudo-terminal. LpcIspRom::receive collects host bytes into lines, and line dispatches each one
 * by state: the "?" autobaud, the "Synchronized" handshake, the crystal value, then commands. W
 * data and R reads move in uuencoded blocks that are each confirmed by a checksum. Replies queue
 * in out_, each byte tagged with the current rate and any pending busy delay, until takeOutput
 * drains them. Configured faults can silence the ROM, force return codes or corrupt transfers.
 * LpcIspSim wraps the ROM for a pseudo-terminal and guards every access with mu_, the mutex it
 * also hands to pty_.
 */
#include "sim/bootrom/LpcIspSim.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace sim {

namespace {

// Each RAM region is 32 KB. W and R, the source of C, and both addresses of M accept any range
// that lies wholly inside one region.
constexpr uint32_t kRamBase = 0x10000000, kRamSize = 0x8000;
constexpr uint32_t kAhbRamBase = 0x2007C000, kAhbRamSize = 0x8000;
// Characters past this many are dropped, but the line still ends only at its newline.
constexpr size_t kLineMax = 128;
// A full uuencoded line holds 45 bytes, so its length character is 'M' (45 + 0x20).
constexpr uint32_t kBytesPerLine = 45;
// A checksum line follows every 20 data lines, or fewer when the transfer's count is reached
// first.
constexpr unsigned kLinesPerChecksum = 20;
// For reads below this address, readByte returns a fixed pattern rather than the flash contents.
constexpr uint32_t kRemapped = 64; // flash bytes that read as the boot ROM's vectors

// The chip's costs of its own: an erase of one or more consecutive sectors, and programming
// 256 bytes of flash.
constexpr auto kEraseTime = std::chrono::milliseconds(100);
constexpr auto kProgramTimePer256 = std::chrono::milliseconds(1);

enum Code {
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_BLANK = 8,
    SECTOR_NOT_PREPARED = 9,
    COMPARE_ERROR = 10,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    ADDR_NOT_MAPPED = 14,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
    INVALID_BAUD_RATE = 17,
    INVALID_STOP_BIT = 18,
};

// The sixteen sectors below 0x10000 are 4 KB each and those above are 32 KB. For example, 0x18000
// gives 16 + 0x8000 / 0x8000 = 17.
uint32_t sectorOf(uint32_t address) {
    return address < 0x10000 ? address / 0x1000 : 16 + (address - 0x10000) / 0x8000;
}

uint32_t sectorStart(uint32_t sector) {
    return sector < 16 ? sector * 0x1000 : 0x10000 + (sector - 16) * 0x8000;
}

// A zero six-bit value becomes '`' rather than a space, so lines never carry trailing blanks.
char uu(uint32_t v) {
    v &= 0x3F;
    return v == 0 ? '`' : static_cast<char>(v + 0x20);
}

// Always writes four characters per group of three input bytes, padding the last group with zero
// bytes. Two bytes therefore still take four characters, and the length character tells the
// decoder to keep only two.
std::string uuencodeLine(const uint8_t* data, size_t n) {
    std::string s(1, uu(static_cast<uint32_t>(n)));
    for (size_t i = 0; i < n; i += 3) {
        const uint32_t group = (uint32_t{data[i]} << 16) |
                               (uint32_t{i + 1 < n ? data[i + 1] : uint8_t(0)} << 8) |
                               (i + 2 < n ? data[i + 2] : uint8_t(0));
        for (int shift = 18; shift >= 0; shift -= 6)
            s += uu(group >> shift);
    }
    return s;
}

// Decodes what the line holds; a short line yields fewer bytes.
std::vector<uint8_t> uudecodeLine(const std::string& s) {
    std::vector<uint8_t> out;
    if (s.empty()) return out;
    // Masking makes '`' decode to a count of 0.
    const size_t n = (static_cast<uint8_t>(s[0]) - 0x20) & 0x3F;
    // Takes only whole four-character groups and stops at the declared count, so padding bytes and
    // a trailing partial group are ignored.
    for (size_t i = 1; i + 3 < s.size() + 0 && out.size() < n; i += 4) {
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k)
            group = (group << 6) | ((static_cast<uint8_t>(s[i + k]) - 0x20) & 0x3F);
        for (int shift = 16; shift >= 0 && out.size() < n; shift -= 8)
            out.push_back(static_cast<uint8_t>(group >> shift));
    }
    return out;
}

// Accepts only plain decimal digits, so "0x10", "-1" and "+5" all fail. Ten digits can exceed 32
// bits, hence the range check. On failure, value is left as it was.
bool number(const std::string& token, uint32_t& value) {
    if (token.empty() || token.size() > 10) return false;
    for (char c : token)
        if (c < '0' || c > '9') return false;
    const unsigned long long v = std::strtoull(token.c_str(), nullptr, 10);
    if (v > 0xFFFFFFFFull) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

} // namespace

// Flash starts as flashFill throughout. The image then overwrites its start, and anything past
// FLASH_SIZE is cut off.
LpcIspRom::LpcIspRom(LpcIspConfig config)
    : config_(std::move(config)), flash_(FLASH_SIZE, config_.flashFill), ram_(kRamSize, 0),
      ahbRam_(kAhbRamSize, 0) {
    std::copy_n(config_.flashImage.begin(), std::min<size_t>(config_.flashImage.size(), FLASH_SIZE),
                flash_.begin());
}

// The pending busy_ delay rides on only the first byte emitted, so a command's cost delays the
// start of its reply once.
void LpcIspRom::emit(const std::string& text) {
    for (char c : text) {
        out_.push_back({static_cast<uint8_t>(c), rate_, busy_});
        busy_ = {};
    }
}

void LpcIspRom::takeOutput(std::vector<Out>& out) {
    out.insert(out.end(), out_.begin(), out_.end());
    out_.clear();
}

// Faults are checked in configuration order, and one applies when its kind matches and its command
// is 0 (any) or this letter. Each match increments that fault's counter, and nth 0 fires on every
// match while nth N fires on the Nth only. A fault listed after the one that fires is not counted
// on that call.
const IspFault* LpcIspRom::fault(IspFault::Kind kind, char letter) {
    // Grows the counters to fit faults added after construction; existing counts are kept.
    seen_.resize(config_.faults.size(), 0);
    for (size_t i = 0; i < config_.faults.size(); ++i) {
        const IspFault& f = config_.faults[i];
        if (f.kind != kind || (f.command != 0 && f.command != letter)) continue;
        ++seen_[i];
        if (f.nth == 0 || seen_[i] == f.nth) return &f;
    }
    return nullptr;
}

// The first eight little-endian words must sum to zero modulo 2^32.
bool LpcIspRom::validUserCode() const {
    uint32_t total = 0;
    for (uint32_t i = 0; i < 32; i += 4)
        total += uint32_t{flash_[i]} | uint32_t{flash_[i + 1]} << 8 |
                 uint32_t{flash_[i + 2]} << 16 | uint32_t{flash_[i + 3]} << 24;
    return total == 0;
}

void LpcIspRom::receive(uint8_t byte, uint32_t hostRate, PtyDevice::Clock::time_point) {
    // Once silenced by a fault, or after G, every further byte is ignored.
    if (silent_ || state_ == State::Running) return;
    if (state_ == State::AutoBaud) {
        // The ROM measures the host's rate on the "?" and answers at it.
        if (byte != '?') return;
        if (fault(IspFault::Kind::Silent, '?') != nullptr) {
            silent_ = true;
            return;
        }
        rate_ = hostRate;
        emit("Synchronized\r\n");
        state_ = State::SyncLine;
        return;
    }
    // The echo goes out before line handling, so it precedes the reply. No echo happens during
    // autobaud.
    if (echo_) out_.push_back({byte, rate_});
    if (byte != '\n') {
        if (line_.size() < kLineMax) line_ += static_cast<char>(byte);
        return;
    }
    std::string text;
    text.swap(line_);
    // Lines may end in "\r\n" or "\n" alone.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    line(text);
}

void LpcIspRom::line(const std::string& text) {
    switch (state_) {
    case State::SyncLine:
        if (text == "Synchronized") {
            emit("OK\r\n");
            state_ = State::Crystal;
        } else {
            // Any other reply restarts synchronisation and forgets the measured rate.
            state_ = State::AutoBaud; // back to listening for "?"
            rate_ = 0;
        }
        return;
    case State::Crystal:
        // A line that is not a number is ignored without a reply, and the ROM keeps waiting for
        // the crystal value.
        if (number(text, crystal_)) {
            emit("OK\r\n");
            state_ = State::Command;
        }
        return;
    case State::Command:
        command(text);
        return;
    case State::WriteData:
    case State::WriteChecksum:
        writeLine(text);
        return;
    case State::ReadAck:
        readAck(text);
        return;
    default:
        return;
    }
}

bool LpcIspRom::inRam(uint32_t address, uint32_t count) const {
    auto within = [&](uint32_t base, uint32_t size) {
        // Compares offsets rather than address + count, so no sum can wrap. An offset equal to
        // size passes only with count 0. For example, 0x10007FFC with count 4 gives offset 0x7FFC
        // and 4 <= 4.
        return address >= base && address - base <= size && count <= size - (address - base);
    };
    return within(kRamBase, kRamSize) || within(kAhbRamBase, kAhbRamSize);
}

bool LpcIspRom::inFlash(uint32_t address, uint32_t count) const {
    return address <= FLASH_SIZE && count <= FLASH_SIZE - address;
}

uint8_t* LpcIspRom::memory(uint32_t address) {
    // Only RAM is writable through this pointer. Flash and unmapped addresses give null, so
    // callers check with inRam first.
    if (address >= kRamBase && address - kRamBase < kRamSize) return &ram_[address - kRamBase];
    if (address >= kAhbRamBase && address - kAhbRamBase < kAhbRamSize)
        return &ahbRam_[address - kAhbRamBase];
    return nullptr;
}

uint8_t LpcIspRom::readByte(uint32_t address) const {
    // Gives 0xB0, 0xB7, 0xBE and so on, so these flash bytes never read back as written.
    if (address < kRemapped) return static_cast<uint8_t>(0xB0 + address * 7); // ROM vectors
    if (address < FLASH_SIZE) return flash_[address];
    if (address >= kRamBase && address - kRamBase < kRamSize) return ram_[address - kRamBase];
    // Any address that is neither flash nor main RAM is taken as AHB RAM, so callers bound it
    // first.
    return ahbRam_[address - kAhbRamBase];
}

uint32_t LpcIspRom::readWord(uint32_t address) const {
    return uint32_t{readByte(address)} | uint32_t{readByte(address + 1)} << 8 |
           uint32_t{readByte(address + 2)} << 16 | uint32_t{readByte(address + 3)} << 24;
}

void LpcIspRom::command(const std::string& text) {
    commands_.push_back(text);
    std::istringstream in(text);
    std::vector<std::string> tokens;
    for (std::string t; in >> t;)
        tokens.push_back(t);
    // Multi-character or empty first tokens give letter 0, which matches only faults with command
    // 0 and falls to INVALID_COMMAND.
    const char letter = tokens.empty() || tokens[0].size() != 1 ? 0 : tokens[0][0];
    // Fault checks come before argument parsing, so an injected silence or return code pre-empts
    // every other reply, even to malformed lines.
    if (fault(IspFault::Kind::Silent, letter) != nullptr) {
        silent_ = true;
        return;
    }
    if (const IspFault* f = fault(IspFault::Kind::ReturnCode, letter)) {
        reply(f->code);
        return;
    }
    std::vector<uint32_t> args;
    for (size_t i = 1; i < tokens.size(); ++i) {
        uint32_t v = 0;
        if (!number(tokens[i], v)) {
            // "G addr T": the mode letter is checked below.
            if (letter == 'G' && i == 2) continue;
            reply(PARAM_ERROR);
            return;
        }
        args.push_back(v);
    }
    auto wantArgs = [&](size_t n) {
        if (args.size() == n) return true;
        reply(PARAM_ERROR);
        return false;
    };

    switch (letter) {
    case 'U':
        if (!wantArgs(1)) return;
        // A wrong code also locks again a ROM that was unlocked.
        unlocked_ = args[0] == UNLOCK_CODE;
        reply(unlocked_ ? CMD_SUCCESS : INVALID_CODE);
        return;
    case 'B': {
        if (!wantArgs(2)) return;
        static const uint32_t rates[] = {9600, 19200, 38400, 57600, 115200, 230400};
        if (std::find(std::begin(rates), std::end(rates), args[0]) == std::end(rates))
            return reply(INVALID_BAUD_RATE);
        if (args[1] != 1 && args[1] != 2) return reply(INVALID_STOP_BIT);
        reply(CMD_SUCCESS); // still at the old rate
        // With BaudIgnored, the ROM reports success but keeps its old rate, so the host and the
        // ROM disagree from then on.
        if (fault(IspFault::Kind::BaudIgnored, 'B') == nullptr) rate_ = args[0];
        return;
    }
    case 'A':
        if (!wantArgs(1)) return;
        if (args[0] > 1) return reply(PARAM_ERROR);
        reply(CMD_SUCCESS);
        // Set after the reply, so the A line itself was echoed or not according to the old
        // setting.
        echo_ = args[0] == 1;
        return;
    case 'P':
    case 'E': {
        if (!wantArgs(2)) return;
        // P needs no unlock, but E does.
        if (letter == 'E' && !unlocked_) return reply(CMD_LOCKED);
        if (args[0] > args[1] || args[1] >= SECTORS) return reply(INVALID_SECTOR);
        if (letter == 'P') {
            for (uint32_t s = args[0]; s <= args[1]; ++s)
                prepared_[s] = true;
            return reply(CMD_SUCCESS);
        }
        for (uint32_t s = args[0]; s <= args[1]; ++s)
            if (!prepared_[s]) return reply(SECTOR_NOT_PREPARED);
        const uint32_t from = args[0] < 16 ? args[0] * 0x1000 : 0x10000 + (args[0] - 16) * 0x8000;
        // This is the end of sector args[1]. For 17 it gives 0x10000 + 2 * 0x8000 = 0x20000, the
        // end of the sector that starts at 0x18000.
        const uint32_t to =
            args[1] < 16 ? (args[1] + 1) * 0x1000 : 0x10000 + (args[1] - 15) * 0x8000;
        std::fill(flash_.begin() + from, flash_.begin() + to, 0xFF);
        // Each erase, like each copy, consumes every preparation, so the host must send P again
        // before the next one.
        prepared_.fill(false);
        ++erases_;
        // The erase time is fixed however many sectors are erased.
        busy_ = kEraseTime;
        return reply(CMD_SUCCESS);
    }
    case 'C': {
        if (!wantArgs(3)) return;
        if (!unlocked_) return reply(CMD_LOCKED);
        const uint32_t dst = args[0], src = args[1], count = args[2];
        // The checks run in this order, so each bad argument gets its own code: destination
        // alignment to 256, then mapping, source word alignment, the allowed counts, and finally
        // whether the whole range fits.
        if (dst % 256 != 0) return reply(DST_ADDR_ERROR);
        if (!inFlash(dst, 1)) return reply(DST_ADDR_NOT_MAPPED);
        if (src % 4 != 0) return reply(SRC_ADDR_ERROR);
        if (!inRam(src, 1)) return reply(SRC_ADDR_NOT_MAPPED);
        if (count != 256 && count != 512 && count != 1024 && count != 4096)
            return reply(COUNT_ERROR);
        if (!inFlash(dst, count)) return reply(DST_ADDR_NOT_MAPPED);
        if (!inRam(src, count)) return reply(SRC_ADDR_NOT_MAPPED);
        for (uint32_t s = sectorOf(dst); s <= sectorOf(dst + count - 1); ++s)
            if (!prepared_[s]) return reply(SECTOR_NOT_PREPARED);
        // CopyIgnored leaves flash untouched but still reports success and consumes the
        // preparation.
        if (fault(IspFault::Kind::CopyIgnored, 'C') == nullptr) {
            const uint8_t* from = memory(src);
            for (uint32_t i = 0; i < count; ++i)
                flash_[dst + i] &= from[i]; // programming only clears bits
        }
        prepared_.fill(false);
        ++copies_;
        // For example, 4096 bytes costs 16 ms.
        busy_ = kProgramTimePer256 * (count / 256);
        return reply(CMD_SUCCESS);
    }
    case 'G': {
        // The mode token was skipped in parsing, so three tokens leave exactly one argument.
        if (tokens.size() != 3 || args.size() != 1) return reply(PARAM_ERROR);
        if (!unlocked_) return reply(CMD_LOCKED);
        if (tokens[2] != "T" && tokens[2] != "A") return reply(PARAM_ERROR);
        reply(CMD_SUCCESS);
        executedAt_ = args[0];
        // From here on, receive drops all input, and executedAt_ records the jump address.
        state_ = State::Running;
        return;
    }
    case 'J':
        if (!wantArgs(0)) return;
        reply(CMD_SUCCESS);
        emit(std::to_string(config_.partId) + "\r\n");
        return;
    case 'K':
        if (!wantArgs(0)) return;
        reply(CMD_SUCCESS);
        emit(std::to_string(config_.bootMajor) + "\r\n" + std::to_string(config_.bootMinor) +
             "\r\n");
        return;
    case 'N':
        if (!wantArgs(0)) return;
        reply(CMD_SUCCESS);
        for (uint32_t w : config_.serial)
            emit(std::to_string(w) + "\r\n");
        return;
    case 'M': {
        if (!wantArgs(3)) return;
        const uint32_t a = args[0], b = args[1], count = args[2];
        if (a % 4 != 0 || b % 4 != 0) return reply(ADDR_ERROR);
        if (count % 4 != 0) return reply(COUNT_ERROR);
        // Each address may lie in RAM or flash independently of the other.
        auto mapped = [&](uint32_t at) { return inRam(at, count) || inFlash(at, count); };
        // Comparison goes word by word through readWord. A mismatch reports the offset of the
        // first differing word instead of CMD_SUCCESS.
        if (!mapped(a) || !mapped(b)) return reply(ADDR_NOT_MAPPED);
        // Word by word, as the boot ROM reads them: flash's first 64 bytes are its own vectors.
        for (uint32_t offset = 0; offset < count; offset += 4)
            if (readWord(a + offset) != readWord(b + offset))
                return emit(std::to_string(COMPARE_ERROR) + "\r\n" + std::to_string(offset) +
                            "\r\n");
        return reply(CMD_SUCCESS);
    }
    case 'I': {
        if (!wantArgs(2)) return;
        if (args[0] > args[1] || args[1] >= SECTORS) return reply(INVALID_SECTOR);
        // The offset reported for a non-blank word is relative to the first sector checked, and
        // the word itself is sent as decimal.
        const uint32_t from = sectorStart(args[0]), to = sectorStart(args[1] + 1);
        for (uint32_t at = from; at < to; at += 4) {
            const uint32_t word = readWord(at);
            // Reads go through readWord, so the first 64 bytes of flash are checked as the pattern
            // readByte returns.
            if (word != 0xFFFFFFFF)
                return emit(std::to_string(SECTOR_NOT_BLANK) + "\r\n" + std::to_string(at - from) +
                            "\r\n" + std::to_string(word) + "\r\n");
        }
        return reply(CMD_SUCCESS);
    }
    case 'W':
    case 'R': {
        if (!wantArgs(2)) return;
        const uint32_t address = args[0], count = args[1];
        if (address % 4 != 0) return reply(ADDR_ERROR);
        if (count % 4 != 0) return reply(COUNT_ERROR);
        // W writes only RAM, while R may also read flash.
        const bool mapped = letter == 'W' ? inRam(address, count)
                                          : inRam(address, count) || inFlash(address, count);
        if (!mapped) return reply(ADDR_NOT_MAPPED);
        reply(CMD_SUCCESS);
        xferAddress_ = address;
        xferCount_ = count;
        xferConfirmed_ = xferPosition_ = 0;
        xferLines_ = 0;
        xferBlock_.clear();
        // A zero count succeeds and stays in Command mode with no data phase.
        if (count == 0) return;
        if (letter == 'W') {
            state_ = State::WriteData;
        } else {
            sendReadBlock();
        }
        return;
    }
    default:
        reply(INVALID_COMMAND);
        return;
    }
}

void LpcIspRom::writeLine(const std::string& text) {
    if (state_ == State::WriteData) {
        std::vector<uint8_t> bytes = uudecodeLine(text);
        // Bytes beyond the announced count are discarded.
        const size_t room = xferCount_ - xferConfirmed_ - xferBlock_.size();
        if (bytes.size() > room) bytes.resize(room);
        xferBlock_.insert(xferBlock_.end(), bytes.begin(), bytes.end());
        ++xferLines_;
        // Switching here means the next line must be the checksum. For example, 100 bytes arrive
        // as lines of 45, 45 and 10, after which a checksum is expected.
        if (xferLines_ == kLinesPerChecksum || xferConfirmed_ + xferBlock_.size() >= xferCount_)
            state_ = State::WriteChecksum;
        return;
    }
    // The checksum is the plain sum of the block's bytes, wrapping at 2^32.
    uint32_t checksum = 0;
    uint32_t actual = 0;
    for (uint8_t b : xferBlock_)
        actual += b;
    const bool resend = fault(IspFault::Kind::Resend, 'W') != nullptr;
    // On RESEND the whole block is dropped and the host must send those lines again. The Resend
    // fault forces this even when the checksum is right.
    if (!number(text, checksum) || checksum != actual || resend) {
        ++resends_;
        emit("RESEND\r\n");
    } else {
        // Write data lands only after its checksum matches, at the offset already confirmed.
        std::copy(xferBlock_.begin(), xferBlock_.end(), memory(xferAddress_ + xferConfirmed_));
        xferConfirmed_ += static_cast<uint32_t>(xferBlock_.size());
        emit("OK\r\n");
    }
    xferBlock_.clear();
    xferLines_ = 0;
    // Also returns to Command after a RESEND once everything has been confirmed.
    state_ = xferConfirmed_ >= xferCount_ ? State::Command : State::WriteData;
}

void LpcIspRom::sendReadBlock() {
    uint32_t position = xferConfirmed_;
    uint32_t total = 0;
    std::vector<uint8_t> bytes;
    // Sends at most 20 lines of 45 bytes, so 900 bytes per block, starting from the last confirmed
    // position.
    for (unsigned n = 0; n < kLinesPerChecksum && position < xferCount_; ++n) {
        const uint32_t take = std::min(kBytesPerLine, xferCount_ - position);
        bytes.clear();
        for (uint32_t i = 0; i < take; ++i)
            bytes.push_back(readByte(xferAddress_ + position + i));
        for (uint8_t b : bytes)
            total += b;
        emit(uuencodeLine(bytes.data(), bytes.size()) + "\r\n");
        position += take;
    }
    // Only the sent checksum is off by one, so the data stay correct but the host sees a mismatch.
    if (fault(IspFault::Kind::ReadCorrupt, 'R') != nullptr) ++total;
    emit(std::to_string(total) + "\r\n");
    // The block's end is held in xferPosition_ until the host acknowledges it.
    xferPosition_ = position;
    state_ = State::ReadAck;
}

void LpcIspRom::readAck(const std::string& text) {
    // Only "OK" moves on; anything else has the block sent again, as "RESEND" does.
    if (text == "OK") {
        // Only an "OK" advances the confirmed position.
        xferConfirmed_ = xferPosition_;
        if (xferConfirmed_ >= xferCount_) {
            state_ = State::Command;
            return;
        }
    } else {
        // Any other reply counts as a resend, and the same block is sent again from
        // xferConfirmed_.
        ++resends_;
    }
    sendReadBlock();
}

// ---- on a pseudo-terminal --------------------------------------------------------------

LpcIspSim::LpcIspSim(LpcIspConfig config) : rom_(config), pty_(rom_, mu_, changed_) {
    // Reads config's pacing after rom_ has taken its own copy of config.
    pty_.setPacing(config.pace);
}

LpcIspSim::~LpcIspSim() {
    // Closing the pseudo-terminal first stops it from driving rom_ while its members are
    // destroyed.
    close();
}

std::string LpcIspSim::open() {
    return pty_.open();
}

void LpcIspSim::close() {
    pty_.close();
}

void LpcIspSim::setPacing(bool on) {
    pty_.setPacing(on);
}

void LpcIspSim::addFault(const IspFault& fault) {
    // Faults go through mu_, the mutex shared with pty_, so they never change while pty_ drives
    // the ROM under that same lock.
    std::lock_guard lock(mu_);
    rom_.addFault(fault);
}

void LpcIspSim::inspect(const std::function<void(const LpcIspRom&)>& f) {
    std::lock_guard lock(mu_);
    f(rom_);
}

bool LpcIspSim::waitFor(const std::function<bool(const LpcIspRom&)>& predicate,
                        std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The predicate is evaluated under mu_ and again each time changed_ is signalled. The result
    // is its last value, so the call returns false when the timeout passes first.
    return changed_.wait_for(lock, timeout, [&] { return predicate(rom_); });
}

std::vector<uint8_t> LpcIspSim::flash() {
    std::lock_guard lock(mu_);
    // The return is a copy made while the lock is held, so it cannot change while the caller reads
    // it.
    return rom_.flash();
}

} // namespace sim
