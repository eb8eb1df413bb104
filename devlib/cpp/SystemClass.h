/*
 * SystemClass: the system entity every module has (entity class 3, index 0): identity,
 * versions, routing, power and housekeeping values.
 *
 *     SystemClass sys(&module);
 *     uint32_t serial = 0, version = 0;
 *     sys.getSerialNumber(&serial);            // data 3, 0x49, 0x20; reply of 7 bytes
 *     sys.getVersion(&version);                // packed: aVersion_ParseMajor ...
 *
 * Each operation is one UEI exchange of EntityClass with a fixed option code (given beside
 * it); values travel most significant byte first and pass through unchanged (no scaling).
 * Getters answer aErrParam for a null pointer; results are those of EntityClass (aErrNone,
 * aErrTimeout, the device's error code, aErrStreamStale with a streamed value, aErrResource
 * without a link). A failed get leaves the caller's value as it was.
 */
#ifndef VORLIXANE_CPP_SYSTEMCLASS_H
#define VORLIXANE_CPP_SYSTEMCLASS_H

#include <cstdint>

#include "EntityClass.h"

namespace Quenlo::Vorlixane {

class SystemClass : public EntityClass {
public:
    static constexpr uint8_t kEntityClass = 3;

    SystemClass() = default;
    /* Bound to the module's system entity `index` (0 for the module's own). */
    explicit SystemClass(Module* module, uint8_t index = 0);
    ~SystemClass() override;
    void init(Module* module, uint8_t index);

    aErr getModule(uint8_t* address);               // 1: the module address
    aErr setRouter(uint8_t address);                // 2: address of its router
    aErr getRouter(uint8_t* address);               // 2
    aErr setHBInterval(uint8_t interval);           // 3: heartbeat interval
    aErr getHBInterval(uint8_t* interval);          // 3
    aErr setLED(uint8_t value);                     // 4
    aErr getLED(uint8_t* value);                    // 4
    aErr setBootSlot(uint8_t slot);                 // 6: store slot to boot from
    aErr getBootSlot(uint8_t* slot);                // 6
    aErr getVersion(uint32_t* version);             // 7: packed firmware version
    aErr getModel(uint8_t* model);                  // 8: model code
    aErr getSerialNumber(uint32_t* serialNumber);   // 9
    aErr save();                                    // 10: saves the settings
    aErr reset();                                   // 11: restarts the module
    aErr getInputVoltage(uint32_t* value);          // 12
    aErr getModuleHardwareOffset(uint8_t* offset);  // 13
    aErr getModuleBaseAddress(uint8_t* address);    // 14
    aErr setModuleSoftwareOffset(uint8_t offset);   // 15
    aErr getModuleSoftwareOffset(uint8_t* offset);  // 15
    aErr getRouterAddressSetting(uint8_t* address); // 16
    /* 20: 1 makes this module route the device network to the host (the modules behind a
     * router answer through it), 0 ends it. Set only. */
    aErr routeToMe(uint8_t enable);
    aErr getInputCurrent(uint32_t* value);         // 21
    aErr getUptime(uint32_t* value);               // 22
    aErr getMaximumTemperature(int32_t* value);    // 23
    aErr logEvents();                              // 24
    aErr getUnregulatedVoltage(int32_t* value);    // 25
    aErr getUnregulatedCurrent(int32_t* value);    // 26
    aErr getTemperature(int32_t* value);           // 27
    aErr getMinimumTemperature(int32_t* value);    // 28
    aErr getInputPowerSource(uint8_t* source);     // 29
    aErr setInputPowerBehavior(uint8_t behavior);  // 30
    aErr getInputPowerBehavior(uint8_t* behavior); // 30
    /* 31: 32-bit words carried as the bytes of the array in memory order (no byte-order
     * conversion). The get counts words; aErrMemory when the reply is not whole words. */
    aErr setInputPowerBehaviorConfig(const uint32_t* words, uint64_t count);
    aErr getInputPowerBehaviorConfig(uint32_t* words, uint64_t capacity, uint64_t* count);
    /* 32: the module's name. The get always zero-terminates: it stores at most capacity - 1
     * characters and the count of those in *length. */
    aErr setName(const char* text, uint64_t length);
    aErr getName(char* buffer, uint64_t capacity, uint64_t* length);
    aErr getPowerLimit(uint32_t* value);        // 33
    aErr setPowerLimitMax(uint32_t value);      // 34
    aErr getPowerLimitMax(uint32_t* value);     // 34
    aErr getPowerLimitState(uint32_t* value);   // 35
    aErr resetDeviceToFactoryDefaults();        // 37
    aErr setLinkInterface(uint8_t interface);   // 38
    aErr getLinkInterface(uint8_t* interface);  // 38
    aErr getHardwareVersion(uint32_t* version); // 40
    aErr getErrors(uint32_t* errors);           // 41
    aErr setLEDMaxBrightness(uint8_t value);    // 42
    aErr getLEDMaxBrightness(uint8_t* value);   // 42
    aErr getBuild(uint32_t* build);             // 43: firmware build number
    aErr getProtocolFeatures(uint32_t* bits);   // 45: bit 31: pooled packets accepted

private:
    aErr getSigned(uint8_t option, int32_t* value);
};

} // namespace Quenlo::Vorlixane

#endif
