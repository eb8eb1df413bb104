/*
 * Builds SDP commands for an i.MX boot ROM and sends them through the transport given once to
 * setLoader, which init then starts. A command is report ID 1, a big-endian 16-bit code, a
 * big-endian address, a format byte and a big-endian count, zero-padded to MAX_COMMAND_BYTES.
 * writeLoader and getFingerprint first confirm the device answers a status command; writeLoader
 * then sends a write header and the image in chunks, each as report ID 2. Every reply goes through
 * _replyWord, which checks and records the HAB mode and takes the first data word.
 */
#include "recovery/SDPLoader.h"

#include <cstdio>
#include <sys/types.h>

#include "app/Log.h"

namespace {

constexpr int kStatusTries = 5;

// Appends the four bytes most significant first, so 0x12345678 becomes 12 34 56 78.
void putBigEndian(std::vector<uint8_t>& packet, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        packet.push_back(static_cast<uint8_t>(value >> shift));
}

// Twelve bytes before padding; for example, command(0x0101, 0x401F4000, 0x20, 4) gives 01 01 01 40
// 1F 40 00 20 00 00 00 04.
std::vector<uint8_t> command(uint16_t code, uint32_t address, uint8_t format, uint32_t count) {
    std::vector<uint8_t> packet{1, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    putBigEndian(packet, address);
    packet.push_back(format);
    putBigEndian(packet, count);
    return packet;
}

} // namespace

bool SDPLoader::setLoader(std::unique_ptr<SDPLoader_Interface>& loader) {
    // Refuses a null loader, and refuses a second one once a transport is held. On success
    // ownership moves here and the caller's pointer is left empty.
    if (!loader || transport) return false;
    transport = std::move(loader);
    return true;
}

int SDPLoader::init() {
    if (!transport) return NO_TRANSPORT;
    return transport->init() ? OK : INIT_FAILED;
}

void SDPLoader::_fillCommand(std::vector<uint8_t>& packet) {
    // Zero padding keeps every command at the one fixed length, whatever fields it uses.
    packet.resize(MAX_COMMAND_BYTES, 0);
}

std::vector<uint8_t> SDPLoader::_createStatusPacket() {
    std::vector<uint8_t> p = command(0x0505, 0, 0, 0);
    _fillCommand(p);
    return p;
}

std::vector<uint8_t> SDPLoader::_createWriteFilePacket(uint32_t address, uint32_t size) {
    std::vector<uint8_t> p = command(0x0404, address, 0x20, size);
    _fillCommand(p);
    return p;
}

std::vector<uint8_t> SDPLoader::_createJumpPacket(uint32_t address) {
    std::vector<uint8_t> p = command(0x0B0B, address, 0, 0);
    _fillCommand(p);
    return p;
}

std::vector<uint8_t> SDPLoader::_create4ByteReadRegisterPacket(uint32_t address) {
    std::vector<uint8_t> p = command(0x0101, address, 0x20, 4);
    _fillCommand(p);
    return p;
}

void SDPLoader::_printBuffer(const std::vector<uint8_t>& bytes) {
    std::string text;
    char one[8];
    for (uint8_t b : bytes) {
        std::snprintf(one, sizeof one, "%X ", b);
        text += one;
    }
    Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}

bool SDPLoader::_replyWord(const std::vector<uint8_t>& reply, uint32_t& value) {
    uint32_t mode = 0;
    // The HAB mode is checked only when the transport finds one in the reply; a mode that is
    // neither open nor closed fails the reply and leaves lastHabMode unchanged.
    if (transport->getHabMode(reply, mode)) {
        if (mode != IMX1050::HAB_OPEN && mode != IMX1050::HAB_CLOSED) {
            Log::log(DEBUG_iMXSerial, "Unexpected HAB status %08X\n", mode);
            return false;
        }
        lastHabMode = mode;
    }
    value = 0;
    // The value is zeroed first, so a failed extraction never leaves a stale word behind.
    return transport->getDataFromBuffer(reply, 0, value);
}

bool SDPLoader::_expectSuccess(const std::vector<uint8_t>& reply) {
    uint32_t word = 0;
    return _replyWord(reply, word) && word == SDP_WRITE_COMPLETE;
}

bool SDPLoader::_expectAck(const std::vector<uint8_t>& reply) {
    uint32_t word = 0;
    return _replyWord(reply, word) && word == SDP_ACK;
}

bool SDPLoader::_expectResponse(const std::vector<uint8_t>& reply) {
    uint32_t word = 0;
    return _replyWord(reply, word);
}

bool SDPLoader::_isConnectionAlive() {
    if (!transport) return false;
    const std::vector<uint8_t> packet = _createStatusPacket();
    // Over a UART, bytes before a command (another protocol's probe on the same port, a write
    // cut short) put it out of step; the boot ROM drops them once the line has been quiet for
    // a frame, which the wait for each answer is, so the next try is in step.
    for (int attempt = 0; attempt < kStatusTries; ++attempt) {
        const int64_t written = transport->writeData(packet);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written));
        _printBuffer(packet);
        std::vector<uint8_t> reply;
        const int64_t got = transport->readData(reply, replyTimeoutMs);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(got));
        _printBuffer(reply);
        // A try counts only if bytes were written and a word could be read from the reply; up to
        // kStatusTries tries are made before giving up.
        if (written > 0 && _expectResponse(reply)) return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

int SDPLoader::writeLoader(std::vector<uint8_t> image, uint32_t address) {
    if (!transport) return NO_TRANSPORT;
    if (!_isConnectionAlive()) return NO_ANSWER;
    const std::vector<uint8_t> header =
        _createWriteFilePacket(address, static_cast<uint32_t>(image.size()));
    int64_t result = transport->writeData(header);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(result));
    _printBuffer(header);
    if (result < 0) return NO_ANSWER;

    int total = 0;
    std::vector<uint8_t> report;
    std::vector<uint8_t> pending;
    // An empty image skips this loop entirely and goes straight to waiting for the completion
    // word.
    for (size_t position = 0, loop = 0; position < image.size(); ++loop) {
        pending.clear();
        // A read with no wait before each chunk: any byte arriving mid-transfer means the device
        // stopped taking data, so the transfer ends with TRAFFIC_IN_DATA, or NOT_COMPLETED on a
        // read error.
        const int64_t early = transport->readData(pending, 0);
        if (early != 0) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return early > 0 ? TRAFFIC_IN_DATA : NOT_COMPLETED;
        }
        // Chunks are at most MAX_WRITE_BYTES; were that 1024, a 2500-byte image would go as 1024,
        // 1024 and 452.
        const size_t size = std::min(MAX_WRITE_BYTES, image.size() - position);
        report.assign(1, 2);
        report.insert(report.end(), image.begin() + static_cast<std::ptrdiff_t>(position),
                      image.begin() + static_cast<std::ptrdiff_t>(position + size));
        result = transport->writeData(report);
        if (result < 0) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return NOT_COMPLETED;
        }
        // The total counts what the transport reports written, which can include the report ID
        // byte, so it need not equal the image size.
        total += static_cast<int>(result);
        position += size;
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                 static_cast<ssize_t>(result), total, static_cast<int>(loop),
                 static_cast<long>(position), static_cast<ssize_t>(report.size()));
    }
    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
    std::vector<uint8_t> reply;
    // The read's own result is not checked; _expectSuccess below rejects an empty or unparsable
    // reply.
    transport->readData(reply, replyTimeoutMs);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _printBuffer(reply);
    if (_expectSuccess(reply)) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return OK;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return NOT_COMPLETED;
}

int SDPLoader::startLoader(uint32_t address) {
    if (!transport) return NO_TRANSPORT;
    const std::vector<uint8_t> packet = _createJumpPacket(address);
    const int64_t result = transport->writeData(packet);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(result));
    _printBuffer(packet);
    if (result < 0) return NO_ANSWER;
    std::vector<uint8_t> reply;
    transport->readData(reply, replyTimeoutMs);
    _printBuffer(reply);
    uint32_t status = 0;
    // Any reply that yields a word is treated as a refusal. Silence, or a reply from which no word
    // is read, is taken as a jump that succeeded.
    if (_replyWord(reply, status)) {
        Log::log(DEBUG_iMXSerial, "Jump refused, status %08X\n", status);
        return JUMP_REFUSED;
    }
    return OK;
}

int SDPLoader::getFingerprint(uint64_t& fingerprint) {
    if (!transport) return NO_TRANSPORT;
    if (!_isConnectionAlive()) return NO_ANSWER;
    const uint32_t registers[2] = {IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET,
                                   IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG1_OFFSET};
    for (int i = 0; i < 2; ++i) {
        const std::vector<uint8_t> packet = _create4ByteReadRegisterPacket(registers[i]);
        const int64_t written = transport->writeData(packet);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written));
        std::vector<uint8_t> reply;
        const int64_t got = transport->readData(reply, replyTimeoutMs);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(got));
        uint32_t word = 0;
        if (written < 0 || !_replyWord(reply, word)) return NO_REGISTER_VALUE;
        // CFG0 fills bits 0 to 31 and CFG1 bits 32 to 63; each word is ORed into the value the
        // caller passed in.
        fingerprint |= static_cast<uint64_t>(word) << (32 * i);
    }
    return OK;
}

bool SDPLoader::SplitBlock(const uint8_t* block, size_t length, uint32_t& address,
                           std::vector<uint8_t>& image) {
    if (block == nullptr || length < 4) return false;
    // The first four bytes are the load address, most significant first, and the rest is the
    // image. A block of exactly four bytes gives an empty image.
    address = (uint32_t{block[0]} << 24) | (uint32_t{block[1]} << 16) | (uint32_t{block[2]} << 8) |
              block[3];
    image.assign(block + 4, block + length);
    return true;
}
