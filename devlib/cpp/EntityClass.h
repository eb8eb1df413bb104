/*
 * EntityClass: the proxy of one entity of a module, named by its entity class (the command
 * byte of its UEI messages) and its index within that class.
 *
 *     EntityClass e;
 *     e.init(&module, 18, 1);                  // class 18, index 1
 *     uint32_t v = 0;
 *     aErr err = e.getUEI32(5, &v);            // option 5
 *
 * Each request is one UEI exchange on the module's link (Link.h): the request carries the
 * option with its operation bits (get 0x40, set 0x80) and the index with the request flag
 * (0x20); the reply is the first packet from the module's address with the same command, the
 * option with the reply's operation bits (get: 00, set and call: 0xC0) and the same index.
 * A reply with the error bit makes the device's error code the result (aErrInvalidOption,
 * aErrInvalidEntity, aErrUnimplemented, ...). No reply within 1000 ms: aErrTimeout. There are
 * no retries here.
 *
 * Replies that come after their wait ended stay queued until a later wait for the same key
 * takes them, or drainUEI drops them.
 *
 * Byte buffers travel as runs of packets of up to 24 bytes, each ending in a sequence byte
 * (bit 7: more follow; bits 0-6: the packet number modulo 128, so runs of any length work).
 *
 * Every operation answers aErrResource when the entity has no module or the module no link,
 * then aErrParam for a missing out pointer, before anything is sent. The module must outlive
 * the entity. Entities of one link may be used from one thread at a time.
 */
#ifndef VORLIXANE_CPP_ENTITYCLASS_H
#define VORLIXANE_CPP_ENTITYCLASS_H

#include <cstdint>
#include <memory>

#include "Link.h"
#include "aError.h"
#include "aPacket.h"
#include "aUEI.h"

namespace Quenlo::Vorlixane {

class Module;

class EntityClass {
public:
    /* The store entity: saves, restores and resets other entities. */
    static constexpr uint8_t kStoreClass = 92;

    EntityClass();
    virtual ~EntityClass();
    EntityClass(const EntityClass&) = delete;
    EntityClass& operator=(const EntityClass&) = delete;

    /* Binds the proxy to entity (entityClass, index) of `module`. */
    void init(Module* module, uint8_t entityClass, uint8_t index);
    uint8_t getIndex() const;

    // ---- get, set, call --------------------------------------------------------------------

    /* Get: a value of the link's stream table when the value is streamed, else a request
     * carrying the record's value (nothing for UEI_TYPE_VOID, the subindex for UEI_TYPE_BYTE).
     * On success the record holds the reply's value and its type; a reply without a value
     * answers aErrSize. aErrStreamStale: a streamed value read before (still delivered). */
    aErr getUEI(uint8_t option, uei* record);
    /* Set of the record's value (UEI_TYPE_BYTES: the whole buffer), then one acknowledgement;
     * with more than 1000 bytes it is awaited for 4000 ms. */
    aErr setUEI(uint8_t option, uei* record);
    /* Set with a subindex byte before the value (scalar types only). */
    aErr setUEI(uint8_t option, uint8_t subindex, uei* record);
    /* A set without value. */
    aErr callUEI(uint8_t option);

    aErr setUEI8(uint8_t option, uint8_t value);
    aErr setUEI16(uint8_t option, uint16_t value);
    aErr setUEI32(uint8_t option, uint32_t value);
    aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
    aErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
    aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);

    /* Typed gets. A narrower reply is widened; *value is written only when a value of at most
     * the getter's width came (aErrNone or aErrStreamStale), else aErrSize. With a subindex
     * the device may repeat it before the value (replies of 5, 6 or 8 bytes). */
    aErr getUEI8(uint8_t option, uint8_t* value);
    aErr getUEI16(uint8_t option, uint16_t* value);
    aErr getUEI32(uint8_t option, uint32_t* value);
    aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
    aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
    aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);

    // ---- byte buffers ----------------------------------------------------------------------

    /* Sends `length` bytes as one set, then awaits one acknowledgement. */
    aErr setUEIBytes(uint8_t option, const uint8_t* data, uint64_t length);
    /* Gets a byte buffer into `buffer` (room for `capacity` bytes); *received counts the bytes
     * stored, also when the transfer fails. Each reply packet is awaited for 1000 ms; a packet
     * out of sequence is left alone (aErrTimeout if the right one never comes). aErrMemory when
     * the buffer is too small (it holds what fitted before the packet that did not; the rest of
     * the reply is taken off the link for up to 4000 ms), aErrPacket for a reply packet with no
     * sequence byte or one that promises more without carrying any. aErrParam for a null buffer or
     * count or a capacity of 0. Queued packets of an earlier reply for this option are dropped
     * before asking. */
    aErr getUEIBytes(uint8_t option, uint8_t* buffer, uint64_t capacity, uint64_t* received);
    /* Converts a byte count into a count of `unit`-byte units: aErrMemory (count unchanged)
     * when it is not a multiple of the unit; a unit of 0 makes the count 0. */
    aErr getUEIBytesCheck(uint64_t* count, uint64_t unit);
    /* The sequence number and continue flag of a byte-buffer packet. */
    static uint8_t getUEIBytesSequence(const aPacket* packet);
    static uint8_t getUEIBytesContinue(const aPacket* packet);

    // ---- unsolicited values and stale replies ----------------------------------------------

    /* Awaits, without sending anything, a 32-bit value the module sends by itself for this
     * option (1000 ms; the third argument is not used). */
    aErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t unused = 0);
    /* Drops every queued reply for this option of this entity. */
    aErr drainUEI(uint8_t option);

    // ---- streams ---------------------------------------------------------------------------
    // Link.h has the details: the module streams, the link keeps the values (gets of them are
    // then answered without a request) and runs the callbacks on its worker thread.

    /* Every option of this entity streamed (Link::enableStream with option 255), or no more. */
    aErr setStreamEnabled(bool enable);
    /* One option streamed (255: every option), with a callback for its samples. */
    aErr registerOptionCallback(uint8_t option, bool enable, streamCallback callback,
                                void* reference);
    /* The streamed values of this entity (Link::getStreamStatus). */
    aErr getStreamStatus(Link::StreamStatusEntry* entries, uint64_t capacity, uint64_t* count);

    // ---- raw packets -----------------------------------------------------------------------

    /* Link::sendPacket / Link::receivePacket with this entity's module address. */
    aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
    aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* out);
    /* Link::exchangePacket / Link::awaitPacket with this entity's module address: the reply
     * is the first from this module that begins with `match`, none left over from before. */
    aErr exchangePacket(uint8_t command, uint8_t length, const uint8_t* data, const uint8_t* match,
                        uint8_t matchLength, uint8_t* reply, uint8_t* replyLength);
    aErr awaitPacket(const uint8_t* match, uint8_t matchLength, uint8_t* reply,
                     uint8_t* replyLength);

    // ---- store -----------------------------------------------------------------------------

    /* Save this entity's settings, reset them to the factory defaults, load the saved ones:
     * option 0, 1, 2 of the store entity (class 92, index 0) with (class << 8) | index. */
    aErr saveEntityToStore();
    aErr resetEntityToFactoryDefaults();
    aErr loadEntityFromStore();

    /* The byte-buffer reply filter of getUEIBytes (see Link::ueiFilter). */
    static uint8_t sUEIBytesFilter(const aPacket* packet, void* record);

    struct impl;

private:
    /* Takes the rest of a byte-buffer reply off the link, after the packet `sequence`. */
    void discardRun(uint8_t option, uint8_t sequence);

    std::unique_ptr<impl> mImpl;
};

} // namespace Quenlo::Vorlixane

#endif
