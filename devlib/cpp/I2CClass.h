/*
 * I2CClass: an I2C bus of a module (entity class 8), driven with raw packets.
 *
 *     I2CClass bus(&router);                   // bus 0 of the router
 *     bus.setSpeed(3);
 *     const uint8_t probe[2] = {0, 0};
 *     bool present = bus.write(0x04, 2, probe) == aErrNone;
 *
 * Bus addresses are 8-bit with the read/write bit in bit 0: read sets it, write sends the
 * address as given (pass it with bit 0 clear). Every request carries the stored speed code
 * (0 to 3, initially 0). Each reply is awaited from the module for 1000 ms (aErrTimeout), one
 * left over from an earlier request dropped first (Link::exchangePacket); one of 4 data bytes
 * or fewer is refused with aErrPacket. Its status byte reports the module's result: bit 7
 * clear is success, bit 7 set a failure whose low 7 bits are the module's aErr code (0x99:
 * aErrConnection, nobody acknowledged; 0x80 without a code: aErrUnknown).
 *
 *   read     8, index, address | 1, length, speed  ->  8, index, address | 1, count, status, data
 *   write    8, index, address, length, speed, data ->  8, index, address, 0, status
 *   pull-up  8, index, 1, enable                   ->  8, index, 1, ..., status
 */
#ifndef VORLIXANE_CPP_I2CCLASS_H
#define VORLIXANE_CPP_I2CCLASS_H

#include <cstdint>

#include "EntityClass.h"

namespace Quenlo::Vorlixane {

class I2CClass : public EntityClass {
public:
    static constexpr uint8_t kEntityClass = 8;
    /* Bytes one read or write carries at most. */
    static constexpr uint8_t kMaxTransfer = 23;

    I2CClass() = default;
    explicit I2CClass(Module* module, uint8_t index = 0);
    ~I2CClass() override;
    void init(Module* module, uint8_t index);

    /* Reads up to `length` bytes (aErrSize above 23) into `buffer`; *received (when not null)
     * tells how many were stored: the count the reply announces, but never more than it
     * carries nor more than `length`. */
    aErr read(uint8_t address, uint8_t length, uint8_t* buffer, uint8_t* received = nullptr);
    /* Writes `length` bytes (aErrSize above 23). */
    aErr write(uint8_t address, uint8_t length, const uint8_t* data);
    aErr setPullup(bool enable);
    /* Local: aErrParam for a code above 3, which keeps the previous one. */
    aErr setSpeed(uint8_t code);
    aErr getSpeed(uint8_t* code) const;

private:
    uint8_t mSpeed = 0;
};

} // namespace Quenlo::Vorlixane

#endif
