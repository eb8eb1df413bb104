// The boot loader's upgrade command: starting the loader, announcing each block of an image,
// streaming its bytes (data packets, or one UEI byte transfer where the device takes it),
// checking the device's running sum, committing chunks, starting a new loader and rebooting.
//
// Every request is one packet to the module whose first data byte is cmdUPGRADE; a reply is
// the first packet from the module that starts with the request's reply bytes and has that
// reply's length. Replies left over from earlier requests (late ones, ones whose wait ended)
// are dropped before each request, so no reply is ever taken for the next request's.
//
// One entity lives for one loader or one firmware transfer, on the caller's thread.
#pragma once

#include <cstdint>

#include "EntityClass.h"
#include "Module.h"
#include "aError.h"
#include "app/UpdaterDisplayInterface.h"

class UpdaterEntity : public Quenlo::Vorlixane::EntityClass {
public:
    static constexpr uint8_t cmdUPGRADE = 95;
    static constexpr uint8_t val_UPGRADE_INIT = 0;
    static constexpr uint8_t val_UPGRADE_DATA = 1;
    static constexpr uint8_t val_UPGRADE_LOAD = 2;
    static constexpr uint8_t val_UPGRADE_PREPARE = 3;
    static constexpr uint8_t val_UPGRADE_SUM = 4;
    static constexpr uint8_t val_UPGRADE_WRITE = 5;
    static constexpr uint8_t val_UPGRADE_REBOOT = 6;
    static constexpr uint8_t val_UPGRADE_STATUS = 7;
    static constexpr uint8_t val_UPGRADE_DATA_UEI = 10;

    // Payload bytes of one data packet: the 28-byte packet less the two command bytes.
    static constexpr uint32_t DATA_PACKET_PAYLOAD = 26;
    // Times one data packet is sent again after acknowledgements reporting another byte
    // count, before the transfer fails: a device that keeps refusing the bytes will not take
    // them.
    static constexpr int DATA_RESENDS = 8;
    // Seconds the reboot waits for the link to drop; a link that cannot report the drop (a
    // router's, a TCP/IP connection to a silent device) would otherwise hold the wait forever.
    static constexpr int REBOOT_DROP_SECONDS = 10;
    // Attempts of each kind in _reconnect.
    static constexpr int RECONNECT_ATTEMPTS = 5;
    // Longest pass of the reboot wait; a pass ends as soon as the link drops.
    static constexpr uint32_t REBOOT_POLL_MS = 250;

    UpdaterEntity() = default;
    ~UpdaterEntity() override;

    void init(Quenlo::Vorlixane::Module* module, uint8_t index, bool check_sum,
              bool no_reboot_wait);

    aErr LoaderInit();
    // block: 4-byte big-endian load address, then the image; length counts both.
    aErr TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags,
                         uint16_t& block_size);
    aErr LoaderTransfer(const uint8_t* block, uint32_t length);
    aErr LoaderStart();
    aErr FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t block_size,
                          UpdaterDisplayInterface& display);
    aErr FirmwareWrite(uint32_t count);
    aErr LoaderReboot(UpdaterDisplayInterface& display);

    aErr CheckUEIDataSupport();
    aErr CheckPooledPacketsSupport();

    bool UEIDataSupported() const { return uei_data_supported; }

    // Where the upgrade requests go and their replies come from: the module's link, unless a
    // stand-in for the device is set (a fuzz target feeding replies). The UEI byte transfer,
    // the capability probes and the reconnection always use the module.
    class Exchange {
    public:
        virtual ~Exchange() = default;
        // Drops the upgrade replies still queued, then sends cmdUPGRADE and count bytes.
        virtual aErr send(uint8_t count, const uint8_t* bytes) = 0;
        // The first packet whose data begin with the two match bytes: its data length in
        // *length and its data in out (28 bytes); aErrTimeout when none came in time.
        virtual aErr receive(const uint8_t match[2], uint8_t* length, uint8_t* out) = 0;
    };
    void setExchange(Exchange* exchange) { stand_in = exchange; }

private:
    aErr _block_transfer(const uint8_t* data, uint32_t length, uint32_t& blocks);
    aErr _block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& blocks,
                                    uint32_t& sum);
    aErr _reconnect(uint32_t delay_ms);

    // One request and its reply: sends cmdUPGRADE with `count` bytes, the module's replies of
    // that kind still queued dropped first, and takes the reply as _await_reply does. `sent`
    // tells whether the request went out; a failed send of the named request is traced.
    aErr _exchange(uint8_t count, const uint8_t* bytes, uint8_t sub, uint8_t size, uint8_t* out,
                   uint8_t* length, bool& sent, const char* name = nullptr);
    // The reply that starts with cmdUPGRADE, sub and has exactly `size` data bytes, into out
    // (28 bytes). Replies of another size answer some earlier request and are passed over.
    // With size 0 the first reply of any size is taken; *length gets its size.
    aErr _await_reply(uint8_t sub, uint8_t size, uint8_t* out, uint8_t* length = nullptr);
    // The first reply that starts with match, from the module or the stand-in.
    aErr _receive(const uint8_t match[2], uint8_t* length, uint8_t* out);
    // _await_reply's passing over, from a first reply of `got` bytes already in out.
    aErr _sized_reply(const uint8_t match[2], uint8_t size, uint8_t got, uint8_t* out,
                      uint8_t* length);

    Quenlo::Vorlixane::Module* module = nullptr;
    Exchange* stand_in = nullptr;
    bool check_sum = true;
    bool no_reboot_wait = false;
    bool uei_data_supported = false;
};
