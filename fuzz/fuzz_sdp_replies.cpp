// Replies of an i.MX RT boot ROM to the serial download protocol, over HID (reports 3 and 4)
// or a UART. The first byte picks the transport's framing and the operation; the rest is cut
// into the replies the boot ROM gives, one per read (a length byte, then that many bytes).
// Properties: a reply word is taken only from a whole reply with a known HAB mode, at its
// place, little-endian (checked against a model of the framing); an image counts as written
// only when the reply after it carries the completion word; the fingerprint is exactly the two
// register words; every result is one of the documented codes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "recovery/SDPLoader.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

using Bytes = std::vector<uint8_t>;

// The boot ROM's side, from the fuzz input; parsing is the real transport's.
class Scripted : public SDPLoader_Interface {
public:
    Scripted(bool hid, const uint8_t* data, size_t size, std::vector<Bytes>& given)
        : hid_(hid), data_(data), size_(size), given_(given) {}
    bool init() override { return true; }
    int64_t writeData(const Bytes& bytes) override { return static_cast<int64_t>(bytes.size()); }
    int64_t readData(Bytes& bytes, int) override {
        if (at_ >= size_) return 0;
        const uint8_t length = data_[at_++];
        const size_t n = std::min<size_t>(length % 96, size_ - at_);
        Bytes reply(data_ + at_, data_ + at_ + n);
        at_ += n;
        given_.push_back(reply);
        bytes.insert(bytes.end(), reply.begin(), reply.end());
        return static_cast<int64_t>(n);
    }
    bool getDataFromBuffer(const Bytes& bytes, size_t offset, uint32_t& value) override {
        return hid_ ? hidParser_.getDataFromBuffer(bytes, offset, value)
                    : uartParser_.getDataFromBuffer(bytes, offset, value);
    }
    bool getHabMode(const Bytes& bytes, uint32_t& mode) override {
        return hid_ ? hidParser_.getHabMode(bytes, mode) : uartParser_.getHabMode(bytes, mode);
    }

private:
    bool hid_;
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    std::vector<Bytes>& given_;
    HID_SDPLoader hidParser_{IMX1050::VID, IMX1050::PID};
    Serial_SDPLoader uartParser_{"/nonexistent"};
};

uint32_t le(const Bytes& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}

// The reply word a well-formed reply carries, by the framing.
bool modelWord(bool hid, const Bytes& r, uint32_t& word) {
    uint32_t hab = 0;
    if (hid) {
        if (r.size() != 70 || r[0] != 3 || r[5] != 4) return false;
        hab = le(r, 1);
        word = le(r, 6);
    } else {
        if (r.size() < 8) return false;
        hab = le(r, 0);
        word = le(r, 4);
    }
    return hab == IMX1050::HAB_OPEN || hab == IMX1050::HAB_CLOSED;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool hid = (data[0] & 1) != 0;
    const int op = (data[0] >> 1) % 3;
    std::vector<Bytes> given;
    std::unique_ptr<SDPLoader_Interface> transport =
        std::make_unique<Scripted>(hid, data + 1, size - 1, given);
    SDPLoader loader;
    require(loader.setLoader(transport));
    require(loader.init() == SDPLoader::OK);
    if (op == 0) {
        const int r = loader.writeLoader(Bytes(2500, 0xA5), 0x20000000);
        require(r == SDPLoader::OK || r == SDPLoader::NO_ANSWER ||
                r == SDPLoader::TRAFFIC_IN_DATA || r == SDPLoader::NOT_COMPLETED);
        uint32_t word = 0;
        if (r == SDPLoader::OK)
            require(!given.empty() && modelWord(hid, given.back(), word) && word == 0x88888888);
    } else if (op == 1) {
        uint64_t fingerprint = 0;
        const int r = loader.getFingerprint(fingerprint);
        require(r == SDPLoader::OK || r == SDPLoader::NO_ANSWER ||
                r == SDPLoader::NO_REGISTER_VALUE);
        if (r == SDPLoader::OK) {
            require(given.size() >= 3);
            uint32_t low = 0, high = 0;
            require(modelWord(hid, given[given.size() - 2], low));
            require(modelWord(hid, given.back(), high));
            require(fingerprint == (uint64_t{high} << 32 | low));
        }
    } else {
        const int r = loader.startLoader(0x20000400);
        uint32_t word = 0;
        const bool answered = !given.empty() && modelWord(hid, given.back(), word);
        require(r == (answered ? SDPLoader::JUMP_REFUSED : SDPLoader::OK));
    }
    return 0;
}
