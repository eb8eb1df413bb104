// Client of the i.MX RT1050 boot ROM's serial download protocol: check that the boot ROM
// answers, write a loader image into RAM, jump to it, read the two unique-id fuse words. It
// talks through a transport: USB HID reports (HID_SDPLoader) or a raw serial port
// (Serial_SDPLoader).
//
// Commands are 16 bytes, big-endian fields; over HID they travel as report 1, image data as
// report 2 (up to 1024 bytes each). A reply is the boot ROM's 4-byte HAB mode (report 3 over
// HID), then 4 or 64 bytes of data (report 4) starting with a little-endian reply word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace IMX1050 {
constexpr uint16_t VID = 0x1FC9;
constexpr uint16_t PID = 0x0130;
constexpr uint32_t OCOTP_BASE_ADDRESS = 0x401F4000;
constexpr uint32_t CFG0_OFFSET = 0x410;
constexpr uint32_t CFG1_OFFSET = 0x420;
constexpr uint32_t DEFAULT_IMX_LOADER_IVT_ADDRESS = 0x20000400;
// The HAB modes a boot ROM reports: development (open) and secured (closed) parts.
constexpr uint32_t HAB_OPEN = 0x56787856;
constexpr uint32_t HAB_CLOSED = 0x12343412;
} // namespace IMX1050

constexpr size_t MAX_COMMAND_BYTES = 17; // report id 1 and 16 command bytes
constexpr size_t MAX_READ_BYTES = 65;    // report id and 64 bytes
constexpr size_t MAX_WRITE_BYTES = 1024; // image bytes per data report

// Reply words.
constexpr uint32_t SDP_WRITE_COMPLETE = 0x88888888;
constexpr uint32_t SDP_ACK = 0xF0F0F0F0;

class SDPLoader_Interface {
public:
    virtual ~SDPLoader_Interface() = default;
    virtual bool init() = 0;
    // A packet with its report id first; the count written, negative on failure.
    virtual int64_t writeData(const std::vector<uint8_t>& bytes) = 0;
    // Appends the reply that begins within timeoutMs (0: only what is already there); the count
    // received, negative on failure.
    virtual int64_t readData(std::vector<uint8_t>& bytes, int timeoutMs) = 0;
    // The reply word at `offset` of the reply's data, OR-ed into value. False when the reply
    // is not a whole reply carrying a known HAB mode.
    virtual bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset,
                                   uint32_t& value) = 0;
    // The HAB mode at the start of a reply; false when the reply is too short to hold one.
    virtual bool getHabMode(const std::vector<uint8_t>& bytes, uint32_t& mode) = 0;
};

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
public:
    HID_SDPLoader(uint16_t vendorId, uint16_t productId);
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    bool init() override;
    int64_t writeData(const std::vector<uint8_t>& bytes) override;
    int64_t readData(std::vector<uint8_t>& bytes, int timeoutMs) override;
    bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset,
                           uint32_t& value) override;
    bool getHabMode(const std::vector<uint8_t>& bytes, uint32_t& mode) override;

    // A whole HID reply: report 3 counted as 5 bytes, report 4 as 65.
    static constexpr size_t REPLY_BYTES = 70;

private:
    hid_device_* device = nullptr;
    uint16_t vendorId;
    uint16_t productId;
    bool initialised = false;
};

class Serial_SDPLoader : public SDPLoader_Interface {
public:
    explicit Serial_SDPLoader(std::string path);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    bool init() override;
    int64_t writeData(const std::vector<uint8_t>& bytes) override;
    int64_t readData(std::vector<uint8_t>& bytes, int timeoutMs) override;
    bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t offset,
                           uint32_t& value) override;
    bool getHabMode(const std::vector<uint8_t>& bytes, uint32_t& mode) override;

    // How long a write may make no progress while the port says "try again".
    static constexpr int WRITE_STALL_MS = 2000;
    // Settling time after the port is configured, before pending bytes are discarded.
    static constexpr int SETTLE_MS = 1000;
    // A reply has ended when the line has been quiet this long.
    static constexpr int QUIET_MS = 10;
    // Most bytes one read takes, so that a babbling line cannot hold it.
    static constexpr size_t READ_LIMIT = 4096;

private:
    struct PrivateSerial_SDPLoader;
    std::unique_ptr<PrivateSerial_SDPLoader> d;
};

class SDPLoader {
public:
    // Result codes.
    enum : int {
        OK = 0,
        NO_TRANSPORT = 1,
        NO_ANSWER = 2,         // the status check failed
        TRAFFIC_IN_DATA = 3,   // the boot ROM sent something while the image was written
        NOT_COMPLETED = 4,     // no completion word after the image
        JUMP_REFUSED = 5,      // the boot ROM answered the jump with a status: it did not jump
        INIT_FAILED = 6,       // the transport could not be opened
        NO_REGISTER_VALUE = 7, // a register read yielded no reply word
    };

    SDPLoader() = default;
    ~SDPLoader() = default;
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // Takes the transport; false (and nothing taken) when it is null or one is already set.
    bool setLoader(std::unique_ptr<SDPLoader_Interface>& transport);
    int init();
    int writeLoader(std::vector<uint8_t> image, uint32_t address);
    // Sends the jump and reads what comes back within 100 ms: nothing but the HAB mode means
    // the boot ROM has jumped; a reply word means it refused.
    int startLoader(uint32_t address);
    // CFG0 into the low 32 bits, CFG1 into the high 32 bits (OR-ed: the caller zeroes it).
    int getFingerprint(uint64_t& fingerprint);
    // How long a reply may take to begin; 100 ms by default.
    void setReplyTimeout(int ms) { replyTimeoutMs = ms; }
    // The HAB mode of the last reply that carried one; 0 before any.
    uint32_t habMode() const { return lastHabMode; }

    // A loader or firmware block: its big-endian load address, then the image. False for a
    // block too short to hold its address.
    static bool SplitBlock(const uint8_t* block, size_t length, uint32_t& address,
                           std::vector<uint8_t>& image);

    bool _isConnectionAlive();
    static void _printBuffer(const std::vector<uint8_t>& bytes);
    static std::vector<uint8_t> _createStatusPacket();
    static std::vector<uint8_t> _createWriteFilePacket(uint32_t address, uint32_t size);
    static std::vector<uint8_t> _createJumpPacket(uint32_t address);
    static std::vector<uint8_t> _create4ByteReadRegisterPacket(uint32_t address);

private:
    static void _fillCommand(std::vector<uint8_t>& packet);
    // The reply word of a reply; false when it carries none.
    bool _replyWord(const std::vector<uint8_t>& reply, uint32_t& value);
    bool _expectSuccess(const std::vector<uint8_t>& reply);
    bool _expectAck(const std::vector<uint8_t>& reply);
    bool _expectResponse(const std::vector<uint8_t>& reply);

    std::unique_ptr<SDPLoader_Interface> transport;
    uint32_t lastHabMode = 0;
    int replyTimeoutMs = 100;
};
