#include "updater/UpdaterEntity.h"

#include <algorithm>
#include <cstring>

#include "Link.h"
#include "SystemClass.h"
#include "aDiscovery.h"
#include "app/Log.h"
#include "updater/Interruption.h"
#include "updater/UpdaterConstants.h"
#include "updater/UpdaterShared.h"

using Quenlo::Vorlixane::Link;
using Quenlo::Vorlixane::Module;
using Quenlo::Vorlixane::SystemClass;

namespace {

// Data bytes of the replies: prepare (status, block size), sum (status, device sum), write
// (status), data (count taken); init carries at least the load base.
constexpr uint8_t kInitReplyMin = 6;
// Two match bytes, then the status at [2] and a big-endian block size at [3..4].
constexpr uint8_t kPrepareReply = 5;
// Two match bytes, then the status at [2] and the device's 4-byte big-endian sum at [3..6].
constexpr uint8_t kSumReply = 7;
// Two match bytes, then the status at [2], which must be 0 for the write to count.
constexpr uint8_t kWriteReply = 3;
// Two match bytes, then at [2] the count of bytes the device took, compared with the chunk size.
constexpr uint8_t kDataReply = 3;
// Replies of another size passed over while waiting for one: more leftovers than that mean
// the device is answering something else.
constexpr int kStaleReplies = 4;
// Pause after each failed reconnection attempt in LoaderStart; with RECONNECT_ATTEMPTS of 5 that
// is up to 2.5 s of pauses per reconnection phase.
constexpr uint32_t kLoaderStartReconnectDelayMs = 500;
// Top bit of the features word from getProtocolFeatures; only when it is set are pooled packets
// turned on.
constexpr uint32_t kPooledPacketsBit = 0x80000000;
// Passed as hasUEI's last argument when probing for the UEI data transfer.
constexpr uint8_t kHasUEISet = 0x80;
// The same text is passed when the spinner is shown and when it is hidden, so both calls name one
// spinner.
constexpr const char* kVerifying = "Verifying Update";

// Big-endian read of four bytes, so 00 01 02 03 gives 0x00010203; the caller must make sure four
// bytes exist.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// USB devices answering to the device's own serial number and to the default one.
struct SerialCount {
    // The device's own serial number, taken from its link specifier before the enumeration.
    uint32_t own;
    uint32_t own_found = 0;
    uint32_t default_found = 0;
};

// Enumeration callback that counts matching devices. If the own number equals
// DEFAULT_RECOVERY_SERIAL, one device raises both counts.
bool sCountSerials(const linkSpec* spec, bool* counted, void* ref) {
    auto* count = static_cast<SerialCount*>(ref);
    if (spec->serial_num == count->own) ++count->own_found;
    if (spec->serial_num == DEFAULT_RECOVERY_SERIAL) ++count->default_found;
    *counted = true;
    return true;
}

// A block begins with its 4-byte load address; anything shorter is no block.
bool sShortBlock(const uint8_t* block, uint32_t length, const char* step) {
    // Returns false only for a non-null block of at least 4 bytes; a null block is refused
    // whatever its length.
    if (block != nullptr && length >= 4) return false;
    Log::log(DEBUG_Network_FIRM, "NETWORK: %s: a block of %u bytes has no 4-byte address\n", step,
             length);
    return true;
}

} // namespace

UpdaterEntity::~UpdaterEntity() = default;

void UpdaterEntity::init(Module* module_, uint8_t index, bool check_sum_, bool no_reboot_wait_) {
    module = module_;
    check_sum = check_sum_;
    no_reboot_wait = no_reboot_wait_;
    // Cleared on each init; only a successful CheckUEIDataSupport sets it again.
    uei_data_supported = false;
    EntityClass::init(module_, cmdUPGRADE, index);
}

// ---- exchanges -----------------------------------------------------------------------------

aErr UpdaterEntity::_exchange(uint8_t count, const uint8_t* bytes, uint8_t sub, uint8_t size,
                              uint8_t* out, uint8_t* length, bool& sent, const char* name) {
    // Cleared first, so a stop caught before sending reports that nothing went out.
    sent = false;
    // A stop ends the transfer between exchanges, never inside one.
    if (interruption::Requested()) return aErrCancel;
    const uint8_t match[2] = {cmdUPGRADE, sub};
    uint8_t got = 0;
    aErr err;
    if (stand_in != nullptr) {
        err = stand_in->send(count, bytes);
        sent = err == aErrNone;
        if (sent) err = stand_in->receive(match, &got, out);
    } else {
        err = exchangePacket(cmdUPGRADE, count, bytes, match, sizeof match, out, &got);
        sent = err == aErrNone || err == aErrTimeout; // any other failure is the send's
    }
    if (!sent && name != nullptr)
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending %s (%d)\n", name, err);
    // Only a first reply that arrived without error is checked for its size.
    return err != aErrNone ? err : _sized_reply(match, size, got, out, length);
}

// Waits without sending anything; LoaderStart uses it after a reconnection to collect the reply to
// the request it already sent.
aErr UpdaterEntity::_await_reply(uint8_t sub, uint8_t size, uint8_t* out, uint8_t* length) {
    const uint8_t match[2] = {cmdUPGRADE, sub};
    uint8_t got = 0;
    const aErr err = _receive(match, &got, out);
    return err != aErrNone ? err : _sized_reply(match, size, got, out, length);
}

aErr UpdaterEntity::_receive(const uint8_t match[2], uint8_t* length, uint8_t* out) {
    return stand_in != nullptr ? stand_in->receive(match, length, out)
                               : awaitPacket(match, 2, out, length);
}

// Each wrong-sized reply leads to another receive, and out is overwritten each time. The first
// reply plus four more, five in all, may be wrong before the result is aErrPacket. *length holds
// the size of the last reply received, even on failure.
aErr UpdaterEntity::_sized_reply(const uint8_t match[2], uint8_t size, uint8_t got, uint8_t* out,
                                 uint8_t* length) {
    for (int stale = 0;; ++stale) {
        if (length != nullptr) *length = got;
        if (size == 0 || got == size) return aErrNone;
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: passed over a reply {%02X %02X} of %d bytes, not the %d awaited\n",
                 match[0], match[1], got, size);
        if (stale >= kStaleReplies) return aErrPacket;
        const aErr err = _receive(match, &got, out);
        if (err != aErrNone) return err;
    }
}

aErr UpdaterEntity::LoaderInit() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    const uint8_t request[] = {val_UPGRADE_INIT};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    bool sent = false;
    // Size 0 accepts a reply of any length, so the length check below is what enforces the
    // minimum.
    const aErr err = _exchange(sizeof request, request, val_UPGRADE_INIT, 0, reply, &length, sent,
                               "UPGRADE_INIT");
    if (err != aErrNone) return err;
    if (length < kInitReplyMin) return aErrPacket;
    // The load base is read only to be logged; nothing keeps it.
    const uint32_t base = be32(reply + 2);
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", base, base);
    return aErrNone;
}

aErr UpdaterEntity::TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags,
                                    uint16_t& block_size) {
    if (sShortBlock(block, length, "TransferPrepare")) return aErrSize;
    // block_size is logged before it is set, so this shows the caller's value.
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", length, flags,
             block_size);
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X "
             "%02X]} \n",
             flags, block[0], block[1], block[2], block[3]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", be32(block));
    const uint8_t request[] = {val_UPGRADE_PREPARE, flags, block[0], block[1], block[2], block[3]};
    uint8_t reply[aPACKET_MAX_DATA];
    bool sent = false;
    // The answer comes back under val_UPGRADE_STATUS, not under the prepare sub-command.
    const aErr err = _exchange(sizeof request, request, val_UPGRADE_STATUS, kPrepareReply, reply,
                               nullptr, sent, "UPGRADE_PREPARE");
    if (err != aErrNone) return err;
    // A non-zero status byte is a refusal, and block_size is left unchanged.
    if (reply[2] != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    // For example, reply bytes 0x02 0x00 give a block size of 512.
    block_size = static_cast<uint16_t>(reply[3] << 8 | reply[4]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n",
             block_size);
    return aErrNone;
}

// Sends every byte in one UEI set instead of data packets. The sum is built from the local bytes
// only after the device accepted the set. blocks is set to 1 rather than incremented.
aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t length,
                                               uint32_t& blocks, uint32_t& sum) {
    Log::log(DEBUG_Network_FIRM,
             "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n", length);
    if (interruption::Requested()) return aErrCancel;
    uei record{};
    record.type = UEI_TYPE_BYTES;
    record.value.bytesVal = const_cast<uint8_t*>(data); // only read by a set
    // bytesSize holds the whole length; no split is made here.
    record.bytesSize = length;
    const aErr err = setUEI(val_UPGRADE_DATA_UEI, &record);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", err);
        return err;
    }
    for (uint32_t i = 0; i < length; ++i)
        sum += data[i];
    blocks = 1;
    return aErrNone;
}

// Sends the bytes as data packets, or as one UEI set when supported, and adds each accepted byte
// into a 32-bit sum that wraps. sum starts at 0 on every call, so the optional val_UPGRADE_SUM
// check covers only this call's bytes. blocks counts accepted packets and is incremented, so its
// starting value comes from the caller.
aErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t& blocks) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t remaining = length;
    uint32_t sum = 0;
    aErr err = aErrNone;
    if (uei_data_supported) {
        err = _block_transfer_uei_helper(data, length, blocks, sum);
        if (err != aErrNone) return err;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", length);
        remaining = 0;
    } else {
        int resends = 0;
        while (remaining > 0 && err == aErrNone) {
            // For example, 60 bytes go as chunks of 26, 26 and 8; n + 1 is at most 27 and so fits
            // the uint8_t count.
            const uint32_t n = std::min(remaining, DATA_PACKET_PAYLOAD);
            // The chunk's offset follows from what remains, so a refused chunk is sent again from
            // the same place.
            const uint8_t* chunk = data + (length - remaining);
            Log::log(DEBUG_Network_FIRM,
                     "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", n);
            // Sized for the largest chunk; only n + 1 bytes of it are sent.
            uint8_t request[1 + DATA_PACKET_PAYLOAD] = {val_UPGRADE_DATA};
            std::memcpy(request + 1, chunk, n);
            uint8_t reply[aPACKET_MAX_DATA];
            bool sent = false;
            const aErr answer = _exchange(static_cast<uint8_t>(n + 1), request, val_UPGRADE_DATA,
                                          kDataReply, reply, nullptr, sent);
            // A send that failed ends the transfer with that error at once, and the sum check is
            // skipped.
            if (!sent) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n",
                         answer);
                return answer;
            }
            // The request went out but no reply of the right size came.
            if (answer != aErrNone) {
                Log::log(DEBUG_Network_FIRM,
                         "\nNETWORK(DATA): No reply when initializing upgrade.\n");
                err = aErrPacket;
                break;
            }
            // The device took a different count: remaining is not reduced, so the same chunk goes
            // again. The ninth refusal in a row raises resends to 9, which is above DATA_RESENDS,
            // and ends the loop.
            if (reply[2] != n) {
                Log::log(DEBUG_Network_FIRM,
                         "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", reply[2], n);
                if (++resends > DATA_RESENDS) {
                    Log::log(DEBUG_Network_FIRM,
                             "\nNETWORK: the device refused the same %d bytes %d times\n", n,
                             resends);
                    err = aErrPacket;
                }
                continue;
            }
            // A chunk that is taken resets the count, so only refusals in a row of the same chunk
            // add up.
            resends = 0;
            for (uint32_t i = 0; i < n; ++i)
                sum += chunk[i];
            remaining -= n;
            ++blocks;
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                     n, remaining, length);
        }
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", length - remaining,
             length);
    // On failure, or with check_sum off, the device's sum is never asked for.
    if (err != aErrNone || !check_sum) return err;

    Log::log(DEBUG_Network_FIRM,
             "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    const uint8_t request[] = {val_UPGRADE_SUM};
    uint8_t reply[aPACKET_MAX_DATA];
    bool sent = false; // a failed send shows as the missing reply
    if (_exchange(sizeof request, request, val_UPGRADE_STATUS, kSumReply, reply, nullptr, sent) !=
        aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return aErrPacket;
    }
    const uint8_t status = reply[2];
    const uint32_t device_sum = be32(reply + 3);
    // Both are needed: a zero status and a device sum equal to the local sum of the bytes sent.
    if (status == 0 && device_sum == sum) {
        Log::log(DEBUG_Network_FIRM,
                 "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum,
                 device_sum, blocks);
        return aErrNone;
    }
    // Logged at level 0 rather than the network-firmware level used elsewhere.
    Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum,
             device_sum);
    return aErrInvalidOption;
}

aErr UpdaterEntity::LoaderTransfer(const uint8_t* block, uint32_t length) {
    // Only the 4-byte address is checked, so a block of exactly 4 bytes sends an empty transfer.
    if (sShortBlock(block, length, "LoaderTransfer")) return aErrSize;
    uint32_t address;
    std::memcpy(&address, block, sizeof address); // the word as it lies in memory
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", address,
             length - 4);
    uint32_t blocks = 0;
    // The packet count is not reported back to the caller.
    return _block_transfer(block + 4, length - 4, blocks);
}

// The load request may get no reply while the loader starts. A send that went out with no good
// answer leads to a reconnection, then a wait for the late reply without sending the request
// again. Any failure after the send is returned as aErrTimeout, except a stop.
aErr UpdaterEntity::LoaderStart() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    const uint8_t request[] = {val_UPGRADE_LOAD};
    if (interruption::Requested()) return aErrCancel;
    // The restart phase is entered before the request goes out.
    interruption::Enter(interruption::Phase::Restart);
    uint8_t reply[aPACKET_MAX_DATA];
    bool sent = false;
    aErr err = _exchange(sizeof request, request, val_UPGRADE_LOAD, 0, reply, nullptr, sent,
                         "UPGRADE_LOAD");
    // If the request never went out, its own error is returned and no reconnection is tried.
    if (!sent) return err;
    if (err == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    err = _reconnect(kLoaderStartReconnectDelayMs);
    // A stop during reconnection is passed on as is, not turned into a timeout.
    if (err == aErrCancel) return err;
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n",
                 err, aError_GetErrorText(err));
        return aErrTimeout;
    }
    err = _await_reply(val_UPGRADE_LOAD, 0, reply);
    if (err == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
        return aErrNone;
    }
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", err,
             aError_GetErrorText(err));
    return aErrTimeout;
}

// Splits the image after the 4-byte address into chunks of block_size bytes. Each chunk is sent
// with _block_transfer and committed with FirmwareWrite before the next one. The first error ends
// the loop, and the progress display is closed either way.
aErr UpdaterEntity::FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t block_size,
                                     UpdaterDisplayInterface& display) {
    if (sShortBlock(block, length, "FirmwareTransfer")) return aErrSize;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", be32(block),
             length - 4);
    // A device block size of 0 would let the loop below make no progress.
    if (block_size == 0) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: refused a block size of 0\n");
        return aErrSize;
    }
    const uint8_t* image = block + 4;
    const uint32_t total = length - 4;
    uint32_t remaining = total;
    uint32_t blocks = 0;
    aErr err = aErrNone;
    display.display_progress(true);
    while (remaining > 0 && err == aErrNone) {
        // For example, a 1000-byte image with a block size of 512 goes as 512 and then 488 bytes.
        const uint32_t n = std::min<uint32_t>(remaining, block_size);
        uint32_t packets = 0;
        err = _block_transfer(image + (total - remaining), n, packets);
        if (err == aErrNone) {
            remaining -= n;
            ++blocks;
            // The fraction is measured against length, which includes the address bytes: with
            // length 1004 it is 512/1004 after the first 512-byte chunk and 1.0 at the end.
            display.update_progress(static_cast<double>(length - remaining) / length, nullptr);
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                     n, remaining, total);
            // The write gets the size of this chunk only, and its error ends the loop like a
            // transfer error.
            err = FirmwareWrite(n);
        }
    }
    display.display_progress(false);
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", length - remaining,
             length);
    if (err != aErrNone) Log::log(0, "NETWORK: Failed to transfer firmware\n");
    return err;
}

aErr UpdaterEntity::FirmwareWrite(uint32_t count) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
             count);
    // The count goes as two big-endian bytes, so 512 becomes 0x02 0x00; only its low 16 bits are
    // sent.
    const uint8_t request[] = {val_UPGRADE_WRITE, static_cast<uint8_t>(count >> 8),
                               static_cast<uint8_t>(count)};
    uint8_t reply[aPACKET_MAX_DATA];
    bool sent = false;
    const aErr err =
        _exchange(sizeof request, request, val_UPGRADE_STATUS, kWriteReply, reply, nullptr, sent);
    if (!sent) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err,
                 aError_GetErrorText(err));
        return err;
    }
    // A reply that is missing or of the wrong size, and a non-zero status, both give
    // aErrInvalidOption.
    if (err != aErrNone || reply[2] != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    const uint8_t request[] = {val_UPGRADE_REBOOT};
    if (interruption::Requested()) return aErrCancel;
    interruption::Enter(interruption::Phase::Reboot);
    // No reply: the device restarts at once.
    const aErr err = interruption::Requested() ? static_cast<aErr>(aErrCancel)
                     : stand_in != nullptr     ? stand_in->send(sizeof request, request)
                                               : sendPacket(cmdUPGRADE, sizeof request, request);
    if (err != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    // Waits for the link to drop whether or not the send succeeded, for at most
    // REBOOT_DROP_SECONDS. Each pass waits up to REBOOT_POLL_MS. A missing or disconnected module
    // ends the wait, and no_reboot_wait stops it after one pass.
    const Retried dropped = _retry({.within_ms = uint64_t(REBOOT_DROP_SECONDS) * 1000}, [&](int) {
        if (module == nullptr || !module->isConnected()) return Try::Done;
        _await_link_drop(*module, REBOOT_POLL_MS);
        if (interruption::Requested()) return Try::Stop;
        display.update_spinner(true, kVerifying);
        Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
        return no_reboot_wait ? Try::Stop : Try::Again;
    });
    if (dropped == Retried::Spent)
        Log::log(DEBUG_Network_FIRM, "NETWORK: the link did not drop within %d seconds\n",
                 REBOOT_DROP_SECONDS);
    display.update_spinner(false, kVerifying);
    // The send's result is returned, whatever became of the wait.
    return err;
}

// Drops the link, then makes up to RECONNECT_ATTEMPTS plain reconnections. Only if they all fail
// does a second phase run. That phase counts USB devices and reconnects by the device's own number
// while it is listed, else by the default number if exactly one device has it.
aErr UpdaterEntity::_reconnect(uint32_t delay_ms) {
    module->disconnect();
    // Each failed attempt gives the link back (one that came up without the device answering
    // would refuse the next attempt) and pauses, the last one too.
    const Retry how{.attempts = RECONNECT_ATTEMPTS, .pause_ms = delay_ms, .pause_after_last = true};
    // The result if no attempt sets it.
    aErr err = aErrNotFound;
    const auto connected = [&](aErr result) {
        if (result == aErrNone) {
            Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
            return Try::Done;
        }
        module->disconnect();
        Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                 delay_ms);
        return Try::Again;
    };
    Retried tried = _retry(how, [&](int attempt) {
        if (interruption::Requested()) return Try::Stop;
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt,
                 RECONNECT_ATTEMPTS);
        err = module->reconnect();
        return connected(err);
    });
    if (tried == Retried::Spent) {
        // Read once, before the second phase, so every count compares against the same own serial
        // number.
        linkSpec own{};
        module->getLinkSpecifier(&own);
        tried = _retry(how, [&](int attempt) {
            if (interruption::Requested()) return Try::Stop;
            Log::log(DEBUG_Network,
                     "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n", attempt,
                     RECONNECT_ATTEMPTS);
            // The default serial number is every such loader's: it names this device only
            // while the device's own number is gone and no other unit sits in its loader.
            SerialCount count{own.serial_num};
            aDiscovery_EnumerateModules(USB, sCountSerials, &count, LOCAL_INTERFACE);
            if (count.own_found > 0) {
                err = module->reconnect();
            } else if (count.default_found == 1) {
                err = module->connect(USB, DEFAULT_RECOVERY_SERIAL);
            } else {
                // No device with the default number gives aErrNotFound; several give
                // aErrDuplicate, and none of them is connected.
                err = count.default_found == 0 ? aErrNotFound : aErrDuplicate;
                if (count.default_found > 1)
                    Log::log(DEBUG_Network,
                             "NETWORK: %u devices have the default serial number; none is taken\n",
                             count.default_found);
            }
            return connected(err);
        });
    }
    if (tried == Retried::Done) return aErrNone;
    // A stop wins over the last attempt's error. When the first phase stops, the second never
    // runs.
    return interruption::Requested() ? static_cast<aErr>(aErrCancel) : err;
}

// ---- capabilities --------------------------------------------------------------------------

aErr UpdaterEntity::CheckUEIDataSupport() {
    // Success sets the flag; failure leaves it as it was and is returned to the caller.
    const aErr err = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, kHasUEISet);
    Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", err);
    if (err == aErrNone) uei_data_supported = true;
    return err;
}

aErr UpdaterEntity::CheckPooledPacketsSupport() {
    SystemClass system(module, 0);
    uint32_t features = 0;
    const aErr err = system.getProtocolFeatures(&features);
    // The whole features word is logged as a signed number.
    Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n",
             static_cast<int32_t>(features), err);
    if (err != aErrNone) return err;
    // When the feature bit is clear, pooled packets are left as they are and the result is still
    // aErrNone.
    if ((features & kPooledPacketsBit) == 0) return aErrNone;
    Link* link = module->getLink();
    // A set feature bit with no link to enable it on is reported as aErrConnection.
    if (link == nullptr) return aErrConnection;
    return link->enablePooledPackets(true);
}
