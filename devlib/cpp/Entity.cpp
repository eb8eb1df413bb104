/*
 * EntityClass: get, set and call requests of one entity, byte-buffer transfers, unsolicited
 * values, stale replies, and the store entity's save, load and reset.
 */
#include <chrono>
#include <cstring>

#include "EntityClass.h"
#include "Link.h"
#include "Module.h"

namespace Quenlo::Vorlixane {

namespace {

/* How long the rest of a byte-buffer reply that did not fit is taken off the link. */
constexpr auto kDiscardLimit = std::chrono::milliseconds(Link::kLargePayloadTimeoutMs);

// An error reply carries the device's code in its byte value; sUEIBytesFilter stores its own codes
// there too, so this one reader serves both kinds of reply.
aErr sErrorCode(const uei& r) {
    return r.value.byteVal;
}

bool sIsError(const uei& r) {
    return (r.specifier & ueiSPECIFIER_ERROR) != 0;
}

// Zero-initialised apart from the type; module, command, option and specifier are filled in later
// by impl::expect or impl::request.
uei sRecord(ueiType type) {
    uei r{};
    r.type = type;
    return r;
}

/* The value a typed getter may hand out: widened from any width up to `width` bytes. */
bool sValue(const uei& r, int width, uint32_t* out) {
    // A byte fits any width. A short or int is only accepted when the getter is wide enough: a
    // short reply 0x1234 read by an 8-bit getter (width 1) stores 0x1234 into *out but answers
    // false, and the caller then reports aErrSize without touching its own output.
    switch (r.type) {
    case UEI_TYPE_BYTE:
        *out = r.value.byteVal;
        return true;
    case UEI_TYPE_SHORT:
        *out = r.value.shortVal;
        return width >= 2;
    case UEI_TYPE_INT:
        *out = r.value.intVal;
        return width >= 4;
    // Void, byte-buffer and any other types carry no scalar value for a typed getter.
    default:
        return false;
    }
}

} // namespace

// Per-proxy state: module stays null until init, which is what makes link() answer null and every
// operation answer aErrResource.
struct EntityClass::impl {
    EntityClass* owner;
    Module* module = nullptr;
    uint8_t entityClass = 0;
    uint8_t index = 0;

    Link* link() const { return module != nullptr ? module->getLink() : nullptr; }
    // Dereferences module without a check, so it is only called after link() has returned
    // non-null.
    uint8_t address() const { return module->getModuleAddress(); }
    /* The record of a reply of this entity. */
    void expect(uei* r, uint8_t option) const {
        // Fills the key fields a reply is matched on. The specifier is the bare index, without the
        // request flag that request() adds.
        r->module = address();
        r->command = entityClass;
        r->option = option;
        r->specifier = index;
    }
    /* The record of a request of this entity, with `value`'s value. */
    uei request(uei value, uint8_t option) const {
        value.module = address();
        value.command = entityClass;
        value.option = option;
        // The request flag is ORed into the index so the device can tell a request from a reply
        // with the same index.
        value.specifier = static_cast<uint8_t>(index | ueiSPECIFIER_REQUEST);
        return value;
    }
    /* A set, with a subindex when one is given, and its acknowledgement. */
    aErr set(uint8_t option, const uint8_t* subindex, uei* record) const {
        Link* l = link();
        if (l == nullptr) return aErrResource;
        if (record == nullptr) return aErrParam;
        // The request is built from a copy of the record before expect overwrites the record's key
        // fields. Reversing these two lines would send the acknowledgement key instead of the set.
        const uei out = request(*record, static_cast<uint8_t>(option | ueiOPTION_SET));
        expect(record, static_cast<uint8_t>(option | ueiOPTION_ACK));
        // The subindex points at the caller's local copy, which stays valid for this whole call.
        aErr err = subindex != nullptr ? l->sendUEI(out, *subindex) : l->sendUEI(out);
        if (err != aErrNone) return err;
        // The wait is for the same command and index with the option carrying the acknowledgement
        // bits; the record then holds the acknowledgement itself.
        err = l->receiveUEI(record->module, record->command, record->option, record->specifier,
                            record);
        if (err != aErrNone) return err;
        // With the error bit set, the device's code becomes the result; otherwise the record holds
        // the acknowledgement and the set succeeded.
        return sIsError(*record) ? sErrorCode(*record) : static_cast<aErr>(aErrNone);
    }
};

EntityClass::EntityClass() : mImpl(std::make_unique<impl>()) {
    mImpl->owner = this;
}

EntityClass::~EntityClass() = default;

// Can be called again to rebind the proxy; nothing is checked here, so a null module only shows up
// later as aErrResource.
void EntityClass::init(Module* module, uint8_t entityClass, uint8_t index) {
    mImpl->module = module;
    mImpl->entityClass = entityClass;
    mImpl->index = index;
}

uint8_t EntityClass::getIndex() const {
    return mImpl->index;
}

// ---- get, set, call ------------------------------------------------------------------------

aErr EntityClass::getUEI(uint8_t option, uei* record) {
    Link* link = mImpl->link();
    if (link == nullptr) return aErrResource;
    if (record == nullptr) return aErrParam;
    // Only a byte record carries a subindex; a record of any other type looks up the stream table
    // with subindex 0.
    const uint8_t subindex = record->type == UEI_TYPE_BYTE ? record->value.byteVal : 0;
    uint32_t streamed = 0;
    aErr err = link->getStreamValue(mImpl->address(), mImpl->entityClass, option, mImpl->index,
                                    subindex, &streamed);
    // aErrNotFound means the value is not streamed, so the code falls through to a real request.
    // Any other error is returned at once, and the record is only rewritten for aErrNone and
    // aErrStreamStale.
    if (err != aErrNotFound) {
        if (err == aErrNone || err == aErrStreamStale) {
            // Samples are kept widened to 32 bits: typed as the narrowest width that holds it.
            if (streamed <= 0xFF) {
                record->type = UEI_TYPE_BYTE;
                record->value.byteVal = static_cast<uint8_t>(streamed);
            } else if (streamed <= 0xFFFF) {
                record->type = UEI_TYPE_SHORT;
                record->value.shortVal = static_cast<uint16_t>(streamed);
            } else {
                record->type = UEI_TYPE_INT;
                record->value.intVal = streamed;
            }
        }
        return err;
    }
    // The request carries the record's own value: nothing for a void record, the subindex for a
    // byte record.
    err = link->sendUEI(mImpl->request(*record, static_cast<uint8_t>(option | ueiOPTION_GET)));
    if (err != aErrNone) return err;
    // Whatever the record held must not pass for the device's answer.
    mImpl->expect(record, option);
    record->type = UEI_TYPE_VOID;
    record->value.intVal = 0;
    // On success the reply's value and type land in the record.
    err = link->receiveUEI(record->module, record->command, option, mImpl->index, record);
    if (err != aErrNone) return err;
    if (sIsError(*record)) return sErrorCode(*record);
    // A reply that left the record void carried no value, so no value can be handed back.
    return record->type == UEI_TYPE_VOID ? static_cast<aErr>(aErrSize)
                                         : static_cast<aErr>(aErrNone);
}

aErr EntityClass::setUEI(uint8_t option, uei* record) {
    return mImpl->set(option, nullptr, record);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* record) {
    return mImpl->set(option, &subindex, record);
}

// The acknowledgement lands in the local record and is discarded; only the result code reaches the
// caller.
aErr EntityClass::callUEI(uint8_t option) {
    uei r = sRecord(UEI_TYPE_VOID);
    return setUEI(option, &r);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
    uei r = sRecord(UEI_TYPE_BYTE);
    r.value.byteVal = value;
    return setUEI(option, &r);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
    uei r = sRecord(UEI_TYPE_SHORT);
    r.value.shortVal = value;
    return setUEI(option, &r);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
    uei r = sRecord(UEI_TYPE_INT);
    r.value.intVal = value;
    return setUEI(option, &r);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
    uei r = sRecord(UEI_TYPE_BYTE);
    r.value.byteVal = value;
    return setUEI(option, subindex, &r);
}

aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
    uei r = sRecord(UEI_TYPE_SHORT);
    r.value.shortVal = value;
    return setUEI(option, subindex, &r);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
    uei r = sRecord(UEI_TYPE_INT);
    r.value.intVal = value;
    return setUEI(option, subindex, &r);
}

namespace {

/* A typed get: a record of UEI_TYPE_VOID, or with a subindex UEI_TYPE_BYTE carrying it. */
template <class T>
aErr sTypedGet(EntityClass& e, uint8_t option, const uint8_t* subindex, T* value) {
    // Only the out pointer is checked here; the link is checked by the public getters first, so
    // that aErrResource takes precedence over aErrParam as the header promises.
    if (value == nullptr) return aErrParam;
    uei r = sRecord(subindex != nullptr ? UEI_TYPE_BYTE : UEI_TYPE_VOID);
    if (subindex != nullptr) r.value.byteVal = *subindex;
    const aErr err = e.getUEI(option, &r);
    // A stale streamed value is still delivered: err is kept and returned at the end after *value
    // is written.
    if (err != aErrNone && err != aErrStreamStale) return err;
    uint32_t v = 0;
    // A device that repeats the subindex before an 8-bit value sends 5 bytes, which read as
    // a 16-bit value whose upper byte is the subindex.
    if (sizeof(T) == 1 && subindex != nullptr && r.type == UEI_TYPE_SHORT &&
        (r.value.shortVal >> 8) == *subindex) {
        // Example: subindex 3 and an 8-bit value 0x7F arrive as the short 0x037F; its upper byte
        // equals 3, so the record is turned into the byte 0x7F. The rule only applies to 8-bit
        // getters.
        r.type = UEI_TYPE_BYTE;
        r.value.byteVal = static_cast<uint8_t>(r.value.shortVal);
    }
    if (!sValue(r, static_cast<int>(sizeof(T)), &v)) return aErrSize;
    *value = static_cast<T>(v);
    // Returns aErrStreamStale rather than aErrNone when the value came from a stream entry that
    // had already been read.
    return err;
}

} // namespace

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
    // Checked here as well as in getUEI, because sTypedGet tests the out pointer first; without
    // this line, a null pointer on an unbound entity would answer aErrParam instead of
    // aErrResource.
    if (mImpl->link() == nullptr) return aErrResource;
    return sTypedGet(*this, option, nullptr, value);
}

aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
    if (mImpl->link() == nullptr) return aErrResource;
    return sTypedGet(*this, option, nullptr, value);
}

aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
    if (mImpl->link() == nullptr) return aErrResource;
    return sTypedGet(*this, option, nullptr, value);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
    if (mImpl->link() == nullptr) return aErrResource;
    return sTypedGet(*this, option, &subindex, value);
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
    if (mImpl->link() == nullptr) return aErrResource;
    return sTypedGet(*this, option, &subindex, value);
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
    if (mImpl->link() == nullptr) return aErrResource;
    return sTypedGet(*this, option, &subindex, value);
}

// ---- byte buffers --------------------------------------------------------------------------

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, uint64_t length) {
    if (mImpl->link() == nullptr) return aErrResource;
    // A null pointer is accepted for an empty buffer, which sends a set with no bytes.
    if (data == nullptr && length > 0) return aErrParam;
    uei r = sRecord(UEI_TYPE_BYTES);
    // Only read: the record is the sender's description of the buffer.
    r.value.bytesVal = const_cast<uint8_t*>(data);
    r.bytesSize = length;
    return setUEI(option, &r);
}

// Answers 0 for a packet that is not the next one of this reply, leaving it queued. It answers 1
// once it has taken the packet into the record, either as data or as an error recorded in the
// specifier and byte value.
uint8_t EntityClass::sUEIBytesFilter(const aPacket* p, void* ref) {
    auto* r = static_cast<uei*>(ref);
    // The match is on address, command, option and the index bits of the specifier. Streamed
    // samples share that key, so packets with the stream bit set are skipped.
    if (p->address != r->module || p->dataSize < 3 || p->data[0] != r->command ||
        p->data[1] != r->option || (p->data[2] & ueiSPECIFIER_INDEX_MASK) != r->specifier ||
        (p->data[2] & ueiSPECIFIER_STREAM) != 0)
        return 0;
    const uint8_t* d = p->data;
    auto fail = [r](uint8_t specifier, uint8_t code) {
        r->specifier = static_cast<uint8_t>(specifier | ueiSPECIFIER_ERROR);
        r->value.byteVal = code;
        return uint8_t{1};
    };
    // The device's code is the fourth byte when it is present and non-zero; otherwise aErrUnknown.
    if (d[2] & ueiSPECIFIER_ERROR)
        return fail(d[2], p->dataSize > 3 && d[3] != aErrNone ? d[3] : uint8_t(aErrUnknown));
    // No room for a sequence byte: no chunk can be read from it.
    if (p->dataSize < 4) return fail(d[2], aErrPacket);
    // The last byte is the sequence byte: bits 0-6 hold the packet number, bit 7 says that more
    // follow.
    const uint8_t last = d[p->dataSize - 1];
    const uint8_t sequence = last & ueiBYTES_SEQUENCE_MASK;
    // Sequence numbers wrap after 127 on the wire; so does our count of packets taken.
    if (sequence != (r->bytesSequence & ueiBYTES_SEQUENCE_MASK)) return 0;
    // The payload is everything except the three header bytes and the trailing sequence byte: a
    // 28-byte packet carries 24 bytes.
    const uint8_t chunk = static_cast<uint8_t>(p->dataSize - 4);
    // Nothing is copied from a packet that would overflow, so the buffer keeps only what fitted
    // before it. Example: capacity 30 with 24 bytes already stored and a 24-byte chunk gives 48 >
    // 30. The sequence and continue flag are recorded so the caller can discard the rest of the
    // run.
    if (*r->bytesCount + chunk > r->bytesSize) {
        r->bytesSequence = sequence;
        r->bytesContinue = last >> 7;
        return fail(d[2], aErrMemory);
    }
    if (chunk > 0) std::memcpy(r->value.bytesVal, d + 3, chunk);
    *r->bytesCount += chunk;
    // Advancing the write pointer makes the next chunk append after this one.
    r->value.bytesVal += chunk;
    r->bytesSequence = sequence;
    r->bytesContinue = last >> 7;
    return 1;
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, uint64_t capacity,
                              uint64_t* received) {
    Link* link = mImpl->link();
    if (link == nullptr) return aErrResource;
    if (buffer == nullptr || received == nullptr || capacity == 0) return aErrParam;
    *received = 0;
    // Nothing of ours is outstanding: whatever is queued for this key is the rest of an earlier
    // run, whose packets would be taken into this one by their sequence numbers.
    aErr err = drainUEI(option);
    if (err != aErrNone) return err;
    err = link->sendUEI(
        mImpl->request(sRecord(UEI_TYPE_VOID), static_cast<uint8_t>(option | ueiOPTION_GET)));
    if (err != aErrNone) return err;

    // bytesCount points at the caller's counter, so the filter updates *received directly and the
    // count stays right even when the transfer fails partway.
    uei r = sRecord(UEI_TYPE_VOID); // each packet is awaited for the normal time
    mImpl->expect(&r, option);
    r.bytesSize = capacity;
    r.value.bytesVal = buffer;
    r.bytesCount = received;
    for (;;) {
        const uint64_t before = *received;
        err = link->receiveUEI(r.module, r.command, option, mImpl->index, &r, sUEIBytesFilter);
        if (err != aErrNone) return err;
        // Either the device answered with an error, or the filter marked overflow or a packet
        // without a sequence byte.
        if (sIsError(r)) break;
        if (r.bytesContinue == 0) return aErrNone;
        // Only the last packet of a run may be empty: one that promises more without carrying
        // anything would keep the get going for ever.
        if (*received == before) return aErrPacket;
        // The uint8_t counter wraps at 256, but the filter compares only its low 7 bits, so packet
        // 127 is followed by packet 0 as on the wire.
        ++r.bytesSequence;
    }
    err = sErrorCode(r);
    // Only an overflow with more packets still promised leaves a run to clear. bytesSequence is
    // the number of the packet that did not fit, and discardRun starts from the next one.
    if (err == aErrMemory && r.bytesContinue != 0) discardRun(option, r.bytesSequence);
    return err;
}

void EntityClass::discardRun(uint8_t option, uint8_t sequence) {
    // The device goes on sending the run that did not fit: take it off the link.
    Link* link = mImpl->link();
    // One scratch packet is reused: the write pointer and count are reset before each receive
    // because the filter advances them.
    uint8_t scratch[aPACKET_MAX_DATA];
    uint64_t count = 0;
    uei r = sRecord(UEI_TYPE_VOID);
    mImpl->expect(&r, option);
    // With an unbounded size the filter never reports an overflow, so each packet of the run is
    // simply taken and thrown away.
    r.bytesSize = UINT64_MAX;
    r.bytesCount = &count;
    // Starts as "more follow" so the loop takes at least one packet.
    r.bytesContinue = 1;
    r.bytesSequence = sequence;
    // A run that goes on and on is left to the next byte-buffer get, which drops it.
    const auto deadline = std::chrono::steady_clock::now() + kDiscardLimit;
    // Ends on the run's last packet, on an error reply, when kDiscardLimit has passed, or when a
    // receive fails, for example by timing out.
    while (r.bytesContinue != 0 && !sIsError(r) && std::chrono::steady_clock::now() < deadline) {
        ++r.bytesSequence;
        r.value.bytesVal = scratch;
        count = 0;
        if (link->receiveUEI(r.module, r.command, option, mImpl->index, &r, sUEIBytesFilter) !=
            aErrNone)
            return;
    }
}

aErr EntityClass::getUEIBytesCheck(uint64_t* count, uint64_t unit) {
    if (count == nullptr) return aErrParam;
    // Example: a count of 12 with unit 4 becomes 3; a count of 10 with unit 4 answers aErrMemory
    // and leaves 10 unchanged.
    if (unit == 0) {
        *count = 0;
        return aErrNone;
    }
    if (*count % unit != 0) return aErrMemory;
    *count /= unit;
    return aErrNone;
}

uint8_t EntityClass::getUEIBytesSequence(const aPacket* packet) {
    return aUEI_getBytesSequence(packet);
}

uint8_t EntityClass::getUEIBytesContinue(const aPacket* packet) {
    return aUEI_getBytesContinue(packet);
}

// ---- unsolicited values and stale replies --------------------------------------------------

aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t) {
    Link* link = mImpl->link();
    if (link == nullptr) return aErrResource;
    if (value == nullptr) return aErrParam;
    uei r = sRecord(UEI_TYPE_VOID);
    mImpl->expect(&r, option);
    // Nothing is sent: this only waits for a packet with this entity's key, which may also be a
    // stale reply still queued.
    const aErr err = link->receiveUEI(r.module, r.command, option, mImpl->index, &r);
    if (err != aErrNone) return err;
    if (sIsError(r)) return sErrorCode(r);
    uint32_t v = 0;
    // A width of 4 accepts a byte, short or int and widens it to 32 bits.
    if (!sValue(r, 4, &v)) return aErrSize;
    *value = v;
    return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option) {
    Link* link = mImpl->link();
    if (link == nullptr) return aErrResource;
    return link->dropMatchingUEIPackets(mImpl->address(), mImpl->entityClass, option, mImpl->index);
}

// ---- streams -------------------------------------------------------------------------------

aErr EntityClass::setStreamEnabled(bool enable) {
    Link* link = mImpl->link();
    if (link == nullptr) return aErrResource;
    // Option 0xFF applies the change to every option of this entity.
    return link->enableStream(mImpl->address(), mImpl->entityClass, 0xFF, mImpl->index, enable);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, streamCallback callback,
                                         void* reference) {
    Link* link = mImpl->link();
    if (link == nullptr) return aErrResource;
    return link->registerStreamCallback(mImpl->address(), mImpl->entityClass, option, mImpl->index,
                                        enable, std::move(callback), reference);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, uint64_t capacity,
                                  uint64_t* count) {
    Link* link = mImpl->link();
    if (link == nullptr) return aErrResource;
    return link->getStreamStatus(mImpl->address(), mImpl->entityClass, 0xFF, mImpl->index, 0xFF,
                                 entries, capacity, count);
}

// ---- raw packets ---------------------------------------------------------------------------

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
    Link* link = mImpl->link();
    if (link == nullptr) return aErrResource;
    return link->sendPacket(mImpl->address(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* out) {
    Link* link = mImpl->link();
    if (link == nullptr) return aErrResource;
    return link->receivePacket(mImpl->address(), match, length, out);
}

aErr EntityClass::exchangePacket(uint8_t command, uint8_t length, const uint8_t* data,
                                 const uint8_t* match, uint8_t matchLength, uint8_t* reply,
                                 uint8_t* replyLength) {
    Link* link = mImpl->link();
    if (link == nullptr) return aErrResource;
    return link->exchangePacket(mImpl->address(), command, length, data, match, matchLength, reply,
                                replyLength);
}

aErr EntityClass::awaitPacket(const uint8_t* match, uint8_t matchLength, uint8_t* reply,
                              uint8_t* replyLength) {
    Link* link = mImpl->link();
    if (link == nullptr) return aErrResource;
    return link->awaitPacket(mImpl->address(), match, matchLength, reply, replyLength);
}

// ---- store ---------------------------------------------------------------------------------

namespace {

// A temporary proxy of the store entity on the same module. The value packs the target's class
// into bits 8-15 and its index into bits 0-7: class 18, index 1 gives 0x1201.
aErr sStoreRequest(Module* module, uint8_t option, uint8_t entityClass, uint8_t index) {
    EntityClass store;
    store.init(module, EntityClass::kStoreClass, 0);
    return store.setUEI32(option, uint32_t(entityClass) << 8 | index);
}

} // namespace

aErr EntityClass::saveEntityToStore() {
    if (mImpl->link() == nullptr) return aErrResource;
    // Option 0 of the store entity, the save request; 1 resets and 2 loads, as in the two methods
    // below.
    return sStoreRequest(mImpl->module, 0, mImpl->entityClass, mImpl->index);
}

aErr EntityClass::resetEntityToFactoryDefaults() {
    if (mImpl->link() == nullptr) return aErrResource;
    return sStoreRequest(mImpl->module, 1, mImpl->entityClass, mImpl->index);
}

aErr EntityClass::loadEntityFromStore() {
    if (mImpl->link() == nullptr) return aErrResource;
    return sStoreRequest(mImpl->module, 2, mImpl->entityClass, mImpl->index);
}

} // namespace Quenlo::Vorlixane
