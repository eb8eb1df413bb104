// A simulated i.MX RT1050 boot ROM speaking the serial download protocol.
//
// SdpRom is the protocol: 16-byte commands (READ_REGISTER, WRITE_REGISTER, WRITE_FILE,
// ERROR_STATUS, DCD_WRITE, JUMP_ADDRESS, SKIP_DCD_HEADER), their data, replies of the HAB mode
// and a little-endian status word or the memory read. Over HID the commands come as report 1,
// data as report 2 (1024 bytes each but the last), replies as report 3 (HAB mode) and report 4
// (64 bytes each); over a UART the same bytes travel without report ids, a host may first send
// the association bytes 23 45 45 23, which are echoed, and a stray byte or a command cut short
// is dropped after a frame's time of silence. Memory is modelled: what WRITE_FILE, DCD_WRITE
// and WRITE_REGISTER put there reads back, the OCOTP unique-id words read as configured, the
// rest as zero.
//
//     sim::SdpSerialSim rom;                 // on a pseudo-terminal at 115200
//     std::string tty = rom.open();
//     rom.onJump([&](uint32_t address) { ... bring up the loader's USB device ... });
//
// A jump takes the boot ROM off the line: it answers nothing more, and its HID device (see
// SdpHidSim) leaves the bus. The loader it started then appears wherever the hook puts it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/bootrom/PacedPty.h"

namespace sim {

struct SdpFault {
    enum class Kind {
        Silent,          // from the nth command on, nothing is answered
        ReplyDuringData, // a reply is sent after the nth data report of a write
        HabStatus,       // every reply carries `value` as its HAB mode
        WriteFails,      // the nth write ends with the word `value`, not the completion word
        JumpRefused,     // the jump is answered with the status `value` and not taken
        LoaderAbsent,    // the jump is taken, but the loader never appears
    };
    Kind kind = Kind::Silent;
    unsigned nth = 1; // from 1; 0 every one
    uint32_t value = 0;
};

struct SdpConfig {
    uint32_t cfg0 = 0x9A3C5E71; // OCOTP unique id words
    uint32_t cfg1 = 0x0D2B4F68;
    uint32_t habMode = 0x56787856; // open (development) part
    bool pace = false;
    std::vector<SdpFault> faults;
};

class SdpRom {
public:
    enum class Framing { Hid, Uart };
    struct Write {
        uint32_t address;
        std::vector<uint8_t> data;
    };
    static constexpr uint32_t OCOTP_CFG0 = 0x401F4410;
    static constexpr uint32_t OCOTP_CFG1 = 0x401F4420;

    using Clock = std::chrono::steady_clock;
    SdpRom(SdpConfig config, Framing framing);

    // One byte from the host, as it finished arriving on the line.
    void receive(uint8_t byte, Clock::time_point arrived);
    // Replies since the last call: one entry per report over HID; over a UART, runs of bytes.
    void takeReplies(std::vector<std::vector<uint8_t>>& out);
    void addFault(const SdpFault& fault) { config_.faults.push_back(fault); }

    const std::vector<Write>& writes() const { return writes_; }
    const std::vector<size_t>& dataReports() const { return dataReports_; } // sizes, id included
    const std::vector<std::vector<uint8_t>>& commands() const { return commands_; }
    bool jumped() const { return jumped_; }
    uint32_t jumpAddress() const { return jumpAddress_; }
    bool loaderAppears() const { return loaderAppears_; }
    uint8_t peek(uint32_t address) const;
    // Partial commands dropped after a silence, association handshakes answered.
    unsigned dropped() const { return dropped_; }
    unsigned associations() const { return associations_; }

private:
    static constexpr uint32_t kPage = 4096;
    void poke(uint32_t address, uint8_t value);
    void pokeWidth(uint32_t address, uint32_t value, unsigned bytes); // little-endian
    void replyMemory(uint32_t address, uint32_t count);
    void runDcd(const std::vector<uint8_t>& dcd);
    const SdpFault* fault(SdpFault::Kind kind);
    void command(const uint8_t* c);
    void reply(uint32_t word);
    void replyHab();
    void dataReportDone(size_t size);

    SdpConfig config_;
    Framing framing_;
    std::vector<uint8_t> packet_;
    bool inData_ = false;
    bool silent_ = false;
    uint32_t dataAddress_ = 0;
    uint32_t dataRemaining_ = 0;
    bool dataIsDcd_ = false;
    std::vector<uint8_t> data_;
    std::map<uint32_t, std::array<uint8_t, kPage>> memory_; // by page
    Clock::time_point lastByte_{};
    unsigned dropped_ = 0, associations_ = 0;
    std::vector<std::vector<uint8_t>> replies_;
    std::vector<Write> writes_;
    std::vector<size_t> dataReports_;
    std::vector<std::vector<uint8_t>> commands_;
    std::vector<unsigned> seen_;
    bool jumped_ = false;
    bool loaderAppears_ = false;
    uint32_t jumpAddress_ = 0;
};

// What both faces of the simulated boot ROM share: the protocol under one lock, its faults, and
// the hook for the loader a jump starts.
class SdpSimBase {
public:
    void addFault(const SdpFault& fault);
    // Called on the simulator's own thread, without its lock, once the boot ROM has jumped to a
    // loader that comes up.
    void onJump(std::function<void(uint32_t address)> hook);
    // Until the jump hook has returned.
    bool waitLoaderStarted(std::chrono::milliseconds timeout);

    void inspect(const std::function<void(const SdpRom&)>& f);
    bool waitFor(const std::function<bool(const SdpRom&)>& predicate,
                 std::chrono::milliseconds timeout);

protected:
    SdpSimBase(SdpConfig config, SdpRom::Framing framing);
    ~SdpSimBase() = default;
    // Waits (lock held) for the loader to come up and runs the hook without the lock; returns at
    // once when closing.
    void runHookWhenLoaderUp(std::unique_lock<std::mutex>& lock);
    void stopHook(std::thread& hookThread);

    std::mutex mu_;
    std::condition_variable changed_;
    SdpRom rom_;
    std::function<void(uint32_t)> hook_;
    bool closing_ = false;
    bool hookDone_ = false;
};

// The boot ROM on its UART: a pseudo-terminal at 115200, 8N1.
class SdpSerialSim : public SdpSimBase, private PtyDevice {
public:
    static constexpr uint32_t RATE = 115200;

    explicit SdpSerialSim(SdpConfig config = {});
    ~SdpSerialSim() override;

    std::string open();
    void close();
    uint64_t bytesIn() const { return pty_.bytesIn(); }
    std::chrono::nanoseconds late() const { return pty_.late(); }
    uint64_t bytesOut() const { return pty_.bytesOut(); }

private:
    void receive(uint8_t byte, uint32_t hostRate, Clock::time_point arrived) override;
    uint32_t rate() const override { return RATE; }
    void takeOutput(std::vector<Out>& out) override;

    std::vector<std::vector<uint8_t>> replies_;
    std::thread hookThread_;
    PacedPty pty_;
};

} // namespace sim
