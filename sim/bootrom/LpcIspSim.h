// A simulated LPC17xx boot ROM in its serial in-system-programming mode, on a pseudo-terminal.
//
//     sim::LpcIspSim rom;                     // LPC1768 flash (512 KB) erased, not paced
//     std::string tty = rom.open();           // the path the host opens
//     ... the host syncs, unlocks, erases, writes and copies ...
//     std::vector<uint8_t> flash = rom.flash();
//
// What it does, as the part does: auto-baud on "?" at the host's rate, then "Synchronized",
// the crystal line, and commands echoed character by character until "A 0". The whole ISP
// command set with its return codes: U, B, A, W, R, P, C, G, E, I, J, K, N and M; W and R move
// uuencoded lines of 45 bytes with a checksum handshake every 20 lines, and a read block is
// sent again until the host answers "OK". Flash bits only go from 1 to 0 when programmed, a
// copy or erase needs its sectors prepared, erase, copy and go need the unlock. The first 64
// bytes of flash read as the boot ROM's own vectors while it runs (so compare and blank check
// see them too). With the line paced, an erase takes the chip's 100 ms and a copy 1 ms per
// 256 bytes before its answer. After "G" the part runs its code and the ROM is gone.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim/bootrom/PacedPty.h"

namespace sim {

struct IspFault {
    enum class Kind {
        Silent,      // from the matching command on, nothing is answered or echoed
        ReturnCode,  // the matching command is answered with `code` and not carried out
        Resend,      // the matching write checksum is answered "RESEND"
        CopyIgnored, // the matching copy answers success and leaves flash as it was
        ReadCorrupt, // the matching read block carries a wrong checksum
        BaudIgnored, // the matching rate change is answered with success, the rate kept
    };
    Kind kind = Kind::Silent;
    char command = 0; // command letter ('?' for the sync, 'W' for write checksums); 0 any
    unsigned nth = 1; // the nth matching occurrence, from 1; 0 every one
    int code = 0;
};

struct LpcIspConfig {
    std::array<uint32_t, 4> serial = {0x1E0F3A11, 0x52B4C6D8, 0x00C0FFEE, 0x8D7A6B5C};
    uint32_t partId = 0x26013F37; // LPC1768
    uint8_t bootMajor = 4, bootMinor = 1;
    uint8_t flashFill = 0xFF;        // flash content at the start (0xFF: erased)
    std::vector<uint8_t> flashImage; // or this image from address 0
    bool pace = false;
    std::vector<IspFault> faults;
};

// The boot ROM's protocol: bytes in, bytes out. Not thread-safe; LpcIspSim locks it.
class LpcIspRom : public PtyDevice {
public:
    static constexpr uint32_t FLASH_SIZE = 0x80000;
    static constexpr uint32_t SECTORS = 30;
    static constexpr uint32_t UNLOCK_CODE = 23130;

    explicit LpcIspRom(LpcIspConfig config);

    void receive(uint8_t byte, uint32_t hostRate, Clock::time_point arrived) override;
    uint32_t rate() const override { return rate_; }
    void takeOutput(std::vector<Out>& out) override;

    void addFault(const IspFault& fault) { config_.faults.push_back(fault); }

    const std::vector<uint8_t>& flash() const { return flash_; }
    bool synchronized() const { return state_ >= State::Command; }
    bool echo() const { return echo_; }
    bool running() const { return state_ == State::Running; }
    // In the middle of a write (waiting for data lines or a checksum) or of a read (waiting
    // for the host's answer to a block).
    bool writing() const { return state_ == State::WriteData || state_ == State::WriteChecksum; }
    bool reading() const { return state_ == State::ReadAck; }
    // The part would start the code in flash after a reset: the first eight words of flash sum
    // to zero.
    bool validUserCode() const;
    uint32_t executedAt() const { return executedAt_; }
    const std::vector<std::string>& commands() const { return commands_; }
    unsigned resends() const { return resends_; }
    unsigned erases() const { return erases_; }
    unsigned copies() const { return copies_; }
    uint32_t crystalKHz() const { return crystal_; }

private:
    enum class State {
        AutoBaud,
        SyncLine,
        Crystal,
        Command,
        WriteData,
        WriteChecksum,
        ReadAck,
        Running
    };

    void emit(const std::string& text);
    void reply(int code) { emit(std::to_string(code) + "\r\n"); }
    void line(const std::string& text); // a complete line, "\r\n" stripped
    void command(const std::string& text);
    void writeLine(const std::string& text);
    void readAck(const std::string& text);
    void sendReadBlock();
    const IspFault* fault(IspFault::Kind kind, char command);
    bool inRam(uint32_t address, uint32_t count) const;
    bool inFlash(uint32_t address, uint32_t count) const;
    uint8_t* memory(uint32_t address);
    uint8_t readByte(uint32_t address) const;
    uint32_t readWord(uint32_t address) const; // little-endian, as readByte sees memory

    LpcIspConfig config_;
    State state_ = State::AutoBaud;
    uint32_t rate_ = 0;
    bool echo_ = true;
    bool unlocked_ = false;
    bool silent_ = false;
    uint32_t crystal_ = 0;
    std::string line_;
    std::vector<Out> out_;
    std::chrono::nanoseconds busy_{0}; // before the next byte out
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> ram_;    // 0x10000000, 32 KB
    std::vector<uint8_t> ahbRam_; // 0x2007C000, 32 KB
    std::array<bool, SECTORS> prepared_{};
    std::vector<unsigned> seen_; // occurrences per fault
    std::vector<std::string> commands_;
    // W and R in progress
    uint32_t xferAddress_ = 0, xferCount_ = 0, xferConfirmed_ = 0, xferPosition_ = 0;
    unsigned xferLines_ = 0;
    std::vector<uint8_t> xferBlock_;
    uint32_t executedAt_ = 0xFFFFFFFF;
    unsigned resends_ = 0, erases_ = 0, copies_ = 0;
};

class LpcIspSim {
public:
    explicit LpcIspSim(LpcIspConfig config = {});
    ~LpcIspSim();
    LpcIspSim(const LpcIspSim&) = delete;
    LpcIspSim& operator=(const LpcIspSim&) = delete;

    std::string open();
    void close();
    void setPacing(bool on);
    void addFault(const IspFault& fault);

    // Calls f with the boot ROM under its lock.
    void inspect(const std::function<void(const LpcIspRom&)>& f);
    bool waitFor(const std::function<bool(const LpcIspRom&)>& predicate,
                 std::chrono::milliseconds timeout);
    std::vector<uint8_t> flash();
    // The rate the host's port runs at.
    uint32_t hostRate() { return pty_.hostRate(); }
    uint64_t bytesIn() const { return pty_.bytesIn(); }
    std::chrono::nanoseconds late() const { return pty_.late(); }
    uint64_t bytesOut() const { return pty_.bytesOut(); }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    LpcIspRom rom_;
    PacedPty pty_;
};

} // namespace sim
