/*
 * SystemClass: one line per option of the system entity.
 */
#include "SystemClass.h"

namespace Quenlo::Vorlixane {

// Construction delegates to init, so a default-constructed object can be bound later with the same
// call and get the same entity binding.
SystemClass::SystemClass(Module* module, uint8_t index) {
    init(module, index);
}

SystemClass::~SystemClass() = default;

void SystemClass::init(Module* module, uint8_t index) {
    // Binds this object to entity class 3 at the given index. Each UEI call below then goes to
    // that entity with only its option code.
    EntityClass::init(module, kEntityClass, index);
}

// Reads the option as an unsigned 32-bit value and reinterprets the bits as two's complement. For
// example, a raw 0xFFFFFFF6 becomes -10.
aErr SystemClass::getSigned(uint8_t option, int32_t* value) {
    if (value == nullptr) return aErrParam;
    uint32_t raw = 0;
    const aErr err = getUEI32(option, &raw);
    // A stale streamed value is still stored, as for a fresh reply. On any other error the
    // caller's value is left as it was.
    if (err == aErrNone || err == aErrStreamStale) *value = static_cast<int32_t>(raw);
    return err;
}

// clang-format off
aErr SystemClass::getModule(uint8_t* address) { return getUEI8(1, address); }
// A setter and getter with the same option code address the same value on the device. Options 2,
// 3, 4, 6, 15, 30, 34, 38 and 42 each have both.
aErr SystemClass::setRouter(uint8_t address) { return setUEI8(2, address); }
aErr SystemClass::getRouter(uint8_t* address) { return getUEI8(2, address); }
aErr SystemClass::setHBInterval(uint8_t interval) { return setUEI8(3, interval); }
aErr SystemClass::getHBInterval(uint8_t* interval) { return getUEI8(3, interval); }
aErr SystemClass::setLED(uint8_t value) { return setUEI8(4, value); }
aErr SystemClass::getLED(uint8_t* value) { return getUEI8(4, value); }
aErr SystemClass::setBootSlot(uint8_t slot) { return setUEI8(6, slot); }
aErr SystemClass::getBootSlot(uint8_t* slot) { return getUEI8(6, slot); }
aErr SystemClass::getVersion(uint32_t* version) { return getUEI32(7, version); }
aErr SystemClass::getModel(uint8_t* model) { return getUEI8(8, model); }
aErr SystemClass::getSerialNumber(uint32_t* serialNumber) { return getUEI32(9, serialNumber); }
// save, reset, logEvents and resetDeviceToFactoryDefaults carry no value: each is a bare call of
// its option code.
aErr SystemClass::save() { return callUEI(10); }
aErr SystemClass::reset() { return callUEI(11); }
aErr SystemClass::getInputVoltage(uint32_t* value) { return getUEI32(12, value); }
aErr SystemClass::getModuleHardwareOffset(uint8_t* offset) { return getUEI8(13, offset); }
aErr SystemClass::getModuleBaseAddress(uint8_t* address) { return getUEI8(14, address); }
aErr SystemClass::setModuleSoftwareOffset(uint8_t offset) { return setUEI8(15, offset); }
aErr SystemClass::getModuleSoftwareOffset(uint8_t* offset) { return getUEI8(15, offset); }
aErr SystemClass::getRouterAddressSetting(uint8_t* address) { return getUEI8(16, address); }
aErr SystemClass::routeToMe(uint8_t enable) { return setUEI8(20, enable); }
aErr SystemClass::getInputCurrent(uint32_t* value) { return getUEI32(21, value); }
aErr SystemClass::getUptime(uint32_t* value) { return getUEI32(22, value); }
aErr SystemClass::getMaximumTemperature(int32_t* value) { return getSigned(23, value); }
aErr SystemClass::logEvents() { return callUEI(24); }
aErr SystemClass::getUnregulatedVoltage(int32_t* value) { return getSigned(25, value); }
aErr SystemClass::getUnregulatedCurrent(int32_t* value) { return getSigned(26, value); }
aErr SystemClass::getTemperature(int32_t* value) { return getSigned(27, value); }
aErr SystemClass::getMinimumTemperature(int32_t* value) { return getSigned(28, value); }
aErr SystemClass::getInputPowerSource(uint8_t* source) { return getUEI8(29, source); }
aErr SystemClass::setInputPowerBehavior(uint8_t behavior) { return setUEI8(30, behavior); }
aErr SystemClass::getInputPowerBehavior(uint8_t* behavior) { return getUEI8(30, behavior); }
aErr SystemClass::getPowerLimit(uint32_t* value) { return getUEI32(33, value); }
aErr SystemClass::setPowerLimitMax(uint32_t value) { return setUEI32(34, value); }
aErr SystemClass::getPowerLimitMax(uint32_t* value) { return getUEI32(34, value); }
aErr SystemClass::getPowerLimitState(uint32_t* value) { return getUEI32(35, value); }
aErr SystemClass::resetDeviceToFactoryDefaults() { return callUEI(37); }
aErr SystemClass::setLinkInterface(uint8_t interface) { return setUEI8(38, interface); }
aErr SystemClass::getLinkInterface(uint8_t* interface) { return getUEI8(38, interface); }
aErr SystemClass::getHardwareVersion(uint32_t* version) { return getUEI32(40, version); }
aErr SystemClass::getErrors(uint32_t* errors) { return getUEI32(41, errors); }
aErr SystemClass::setLEDMaxBrightness(uint8_t value) { return setUEI8(42, value); }
aErr SystemClass::getLEDMaxBrightness(uint8_t* value) { return getUEI8(42, value); }
aErr SystemClass::getBuild(uint32_t* build) { return getUEI32(43, build); }
aErr SystemClass::getProtocolFeatures(uint32_t* bits) { return getUEI32(45, bits); }
// clang-format on

aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, uint64_t count) {
    // The word count becomes a byte count, so 3 words send 12 bytes, taken straight from the
    // array's memory.
    return setUEIBytes(31, reinterpret_cast<const uint8_t*>(words), count * 4);
}

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, uint64_t capacity, uint64_t* count) {
    // The byte buffer is capacity × 4 bytes long, so capacity is counted in words, not bytes.
    aErr err = getUEIBytes(31, reinterpret_cast<uint8_t*>(words), capacity * 4, count);
    if (err != aErrNone) {
        // Whole words stored before the failure.
        if (count != nullptr && err != aErrParam && err != aErrResource) *count /= 4;
        return err;
    }
    // On success, getUEIBytesCheck with unit 4 handles the byte count left in *count.
    return getUEIBytesCheck(count, 4);
}

aErr SystemClass::setName(const char* text, uint64_t length) {
    return setUEIBytes(32, reinterpret_cast<const uint8_t*>(text), length);
}

aErr SystemClass::getName(char* buffer, uint64_t capacity, uint64_t* length) {
    // A zero capacity is refused because at least one byte is always needed for the terminator.
    if (buffer == nullptr || length == nullptr || capacity == 0) return aErrParam;
    // Clearing first means an exchange that writes nothing still leaves an empty string and a
    // length of 0.
    buffer[0] = '\0';
    *length = 0;
    // One byte is held back for the terminator. With capacity 16, at most 15 characters arrive and
    // the terminator can land at buffer[15] at the latest.
    const aErr err = getUEIBytes(32, reinterpret_cast<uint8_t*>(buffer), capacity - 1, length);
    // The string is terminated at the stored length even when the exchange failed, so any partial
    // name is still a valid C string.
    buffer[*length] = '\0';
    if (err != aErrNone) return err;
    // Unit 1: the length is a plain count of characters.
    return getUEIBytesCheck(length, 1);
}

} // namespace Quenlo::Vorlixane
