/*
 * I2CClass: raw read, write and pull-up exchanges with a module's I2C bus.
 */
#include "I2CClass.h"
#include "I2CClassInternal.h"

#include <algorithm>
#include <cstring>

namespace Quenlo::Vorlixane {

namespace {

constexpr uint8_t kPullupAddress = 1;
// Bit 7 of a reply's status byte marks a failure; the low 7 bits then carry the module's code.
constexpr uint8_t kStatusFailed = 0x80;
constexpr uint8_t kMaxSpeed = 3;

} // namespace

namespace i2c {

// Data byte 4 is the status, so a reply of 4 bytes or fewer has none and is refused before it is
// indexed.
aErr replyStatus(const uint8_t* reply, uint8_t length) {
    if (length <= 4) return aErrPacket;
    const uint8_t status = reply[4];
    if ((status & kStatusFailed) == 0) return aErrNone;
    const uint8_t code = status & 0x7F;
    // A bare 0x80 leaves code 0, which would read as aErrNone, so it becomes aErrUnknown instead.
    return code != aErrNone ? static_cast<aErr>(code) : static_cast<aErr>(aErrUnknown);
}

aErr readReply(const uint8_t* reply, uint8_t replyLength, uint8_t length, uint8_t* buffer,
               uint8_t* received) {
    // Zeroed first, so every failing return reports that nothing was stored.
    if (received != nullptr) *received = 0;
    const aErr err = replyStatus(reply, replyLength);
    // replyStatus has already refused replies of 4 bytes or fewer, so the count below cannot
    // underflow: a 5-byte reply gives 0 carried bytes.
    if (err != aErrNone) return err;
    // The count byte may claim more than the reply carries or the caller asked for.
    const uint8_t count =
        std::min<uint8_t>({reply[3], static_cast<uint8_t>(replyLength - 5), length});
    // Example: the count byte says 10, the reply is 9 bytes (4 carried) and the caller asked for
    // 6, so 4 bytes are copied from data byte 5.
    if (count > 0) std::memcpy(buffer, reply + 5, count);
    if (received != nullptr) *received = count;
    return aErrNone;
}

} // namespace i2c

I2CClass::I2CClass(Module* module, uint8_t index) {
    init(module, index);
}

I2CClass::~I2CClass() = default;

void I2CClass::init(Module* module, uint8_t index) {
    EntityClass::init(module, kEntityClass, index);
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer, uint8_t* received) {
    if (received != nullptr) *received = 0;
    if (length > kMaxTransfer) return aErrSize;
    if (buffer == nullptr && length > 0) return aErrParam;
    // Setting bit 0 makes this a read, and the reply key carries that same address, so a write's
    // reply to the same address is never taken as this read's answer.
    const uint8_t target = static_cast<uint8_t>(address | 1);
    const uint8_t request[] = {getIndex(), target, length, mSpeed};
    const uint8_t match[] = {kEntityClass, getIndex(), target};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    const aErr err = exchangePacket(kEntityClass, sizeof request, request, match, sizeof match,
                                    reply, &replyLength);
    if (err != aErrNone) return err;
    return i2c::readReply(reply, replyLength, length, buffer, received);
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data) {
    if (length > kMaxTransfer) return aErrSize;
    if (data == nullptr && length > 0) return aErrParam;
    // Sized for the largest transfer: 4 header bytes, then the data.
    uint8_t request[4 + kMaxTransfer] = {getIndex(), address, length, mSpeed};
    if (length > 0) std::memcpy(request + 4, data, length);
    // The fourth byte of the key is 0, the byte a write's reply has where a read's reply has its
    // count.
    const uint8_t match[] = {kEntityClass, getIndex(), address, 0};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    const aErr err = exchangePacket(kEntityClass, static_cast<uint8_t>(4 + length), request, match,
                                    sizeof match, reply, &replyLength);
    // A link failure is reported as it is; only a reply that came back is checked for the module's
    // own status.
    return err != aErrNone ? err : i2c::replyStatus(reply, replyLength);
}

aErr I2CClass::setPullup(bool enable) {
    const uint8_t request[] = {getIndex(), kPullupAddress, static_cast<uint8_t>(enable ? 1 : 0)};
    const uint8_t match[] = {kEntityClass, getIndex(), kPullupAddress};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    const aErr err = exchangePacket(kEntityClass, sizeof request, request, match, sizeof match,
                                    reply, &replyLength);
    return err != aErrNone ? err : i2c::replyStatus(reply, replyLength);
}

aErr I2CClass::setSpeed(uint8_t code) {
    if (code > kMaxSpeed) return aErrParam;
    // Only stored here; the next read or write sends it as its last header byte.
    mSpeed = code;
    return aErrNone;
}

aErr I2CClass::getSpeed(uint8_t* code) const {
    if (code == nullptr) return aErrParam;
    *code = mSpeed;
    return aErrNone;
}

} // namespace Quenlo::Vorlixane
