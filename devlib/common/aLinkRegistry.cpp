/*
 * The link registry: the process-wide table of links, shared by use count, and the creators
 * that make a link around each kind of transport.
 *
 * The registry lock covers the list and the use counts only; it is never held while a link is
 * started, stopped or destroyed.
 */
#include <algorithm>
#include <cstdio>
#include <new>

#include "aLinkPrivate.h"
#include "aServer_ZeroMQ.h"
#include "aTime.h"

namespace {

constexpr uint32_t kDebugLink = aDEBUG_LINK;
constexpr uint32_t kDebugServer = aDEBUG_SERVER;

// The process-wide table of links. Entries form a singly linked list with the newest at head,
// because sCreate2 pushes each new entry there. Ids start at 1 and only grow, so id 0 never names
// a link, and the lookups treat 0 as none. clientCount gives each new client link its own third
// identifier.
struct Registry {
    aLinkEntry* head = nullptr;
    uint32_t nextId = 1;
    uint32_t clientCount = 0; /* _clientCount: client links made so far */
    aMutexHandle lock = aMutex_Create("aLink_Managed");
};

// C++ constructs a function-local static once, even when threads race to the first call, so the
// registry mutex is made exactly once.
Registry& sRegistry() {
    static Registry registry; // made by whichever registry function runs first
    return registry;
}

// Locks the registry mutex for one scope and unlocks it on every way out, including the early
// returns inside the list walks. Copying is deleted so that each object makes exactly one
// lock/unlock pair.
class RegistryLock {
public:
    RegistryLock() : mLock(sRegistry().lock) { aMutex_Lock(mLock); }
    ~RegistryLock() { aMutex_Unlock(mLock); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    aMutexHandle mLock;
};

// The caller must hold the registry lock. Unlike sShareExisting, this returns an entry whatever
// its use count, so an entry on its way out can still be found.
aLinkEntry* sFindLocked(uint32_t id) {
    for (aLinkEntry* e = sRegistry().head; e != nullptr; e = e->next)
        if (e->id == id) return e;
    return nullptr;
}

/* Finds a live link of this identity and counts one more use of it, in one step, so that a
 * concurrent last destroy cannot free the entry between the lookup and the count. */
enum class Share { None, Shared, Served };
// Skips entries whose use count is zero or less: either not yet counted by sFinishCreate or
// already dropped by aLink_Destroy. For Served, *found is set but no use is counted. Example: a
// USB entry with useCount 2 and no server becomes 3, and Shared is returned.
Share sShareExisting(uint32_t ident0, linkType type, bool refuseServed, aLinkEntry** found) {
    RegistryLock lock;
    for (aLinkEntry* e = sRegistry().head; e != nullptr; e = e->next) {
        if (e->ident0 != ident0 || e->type != type || e->useCount <= 0) continue;
        *found = e;
        if (refuseServed && e->server != nullptr) return Share::Served;
        ++e->useCount;
        LINK_DEBUG(kDebugLink, " sChangeUseCount(%d, %+d) ==> %d\n", e->id, 1, e->useCount);
        return Share::Shared;
    }
    return Share::None;
}

/* The common tail of the creators: the link is initialised around the stream (or without one
 * when it could not be made) and started; any failure destroys the half-made link. */
uint32_t sFinishCreate(aLinkEntry* entry, aStream* stream, aErr err) {
    // The id is copied because aLink_Destroy zeroes whatever variable it is handed.
    uint32_t id = entry->id;
    // aLink_Init answers with the id on success. On any other value the stream is destroyed here,
    // since the stream belongs to this function. err becomes aErrConnection so that the failure is
    // reported even when making the stream succeeded.
    if (aLink_Init(id, stream) != id) {
        aStream_Destroy(&stream);
        if (err == aErrNone) err = aErrConnection;
    }
    // A creator that reports success without a stream has still made no connection.
    if (err == aErrNone && stream == nullptr) err = aErrConnection;
    // The use is counted before the start, so that a failed start's aLink_Destroy decrements 1 to
    // 0 and tears the link down. If init failed, the count stays 0 and the destroy takes it to -1.
    // That is not above 0 either, so the entry is still unlinked and freed.
    if (err == aErrNone) {
        sChangeUseCount(entry, 1);
        err = aLink_Start(id);
    }
    if (err != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}

// Finds the index of the rate in the serial rate table; only an exact match counts. A rate outside
// the table makes aLink_CreateSerial return 0 before any entry is made.
bool sBaudIndex(uint32_t baudRate, uint32_t* index) {
    for (uint32_t i = 0; i < aSTREAM_SERIAL_RATE_COUNT; ++i) {
        if (aStream_SerialRate(i) == baudRate) {
            *index = i;
            return true;
        }
    }
    return false;
}

// Logged when a USB or TCPIP device is already shared by a server and so cannot be opened directly
// again.
const char* const kServedMessage =
    "This device is already being used as a \"SERVER\". \nYou must connect by \"CLIENT\" ";

/* What a reset needs of an entry, copied under the registry lock: the entry itself may go
 * while the reset runs. */
struct Identity {
    // The identifiers mean what the creators stored: USB ident0 is the serial number; TCPIP keeps
    // the address and port in ident1 and ident2; client links keep them in ident0 and ident1.
    linkType type;
    uint32_t ident0, ident1, ident2;
};

/* A new stream for a link that is being reset, by the entry's transport. */
aErr sRecreateStream(const void* ref, aStream** stream) {
    // ref is the Identity that aLink_Reset passes through aLink_Restart. The ports are narrowed
    // back to 16 bits; the creators stored them from uint16_t values, so nothing is lost.
    const Identity& entry = *static_cast<const Identity*>(ref);
    switch (entry.type) {
    case USB:
        LINK_DEBUG(kDebugLink, " recreate USB stream");
        return aStream_CreateUSB(entry.ident0, stream);
    case TCPIP:
        LINK_DEBUG(kDebugLink, " recreate TCPIP stream");
        return aStream_CreateSocket(entry.ident1, static_cast<uint16_t>(entry.ident2), stream);
    case LANWIRE:
    case LANWIRE_USB:
    case LANWIRE_TCPIP:
    case LANWIRE_SERIAL:
        LINK_DEBUG(kDebugLink, " recreate Lanwire stream");
        return aStream_CreateClient(entry.ident0, static_cast<uint16_t>(entry.ident1), stream);
    default:
        LINK_DEBUG(kDebugLink, " recreate invalid stream type");
        return aErrParam;
    }
}

bool sCanRecreate(linkType type) {
    // SERIAL links are not remade, and INVALID is aLink_Create's type, which has no identity to
    // remake a stream from.
    return type != INVALID && type != SERIAL;
}

/* ---- server pairing ----------------------------------------------------------------------- */

constexpr int kConfigureAttempts = 5;
// Between attempts, not before the first. Each attempt asks for the module address and then the
// model, and each ask waits up to kConfigureReplyMs. One attempt whose model ask times out thus
// costs about 2 s, and five of them about 10 s.
constexpr uint64_t kConfigurePauseMs = 10;
constexpr uint64_t kConfigureReplyMs = 1000;

// An adapter stored in the entry's serverDestroy, so that aLink_Destroy can destroy the server
// through a plain void pointer.
void sDestroyServer(void* server) {
    auto* s = static_cast<aServer*>(server);
    aServer_Destroy(&s);
}

/* The server sharing the device link, made and attached on first use. */
aServer* sServerFor(aLinkEntry* device, uint32_t interfaceAddress, bool localOnly) {
    {
        // The lock is let go while aServer_Create runs and taken again only to attach the result
        // to the device entry.
        RegistryLock lock;
        if (device->server != nullptr) return static_cast<aServer*>(device->server);
    }
    aServer* server = aServer_Create(device->id, interfaceAddress, localOnly);
    if (server == nullptr) return nullptr;
    RegistryLock lock;
    device->server = server;
    device->serverDestroy = sDestroyServer;
    return server;
}

/* Sends one packet on the link and takes whatever packet arrives first (the link is fresh:
 * nothing else can be on it). */
aErr sAsk(uint32_t linkId, uint8_t address, uint8_t length, const uint8_t* data, aPacket** reply) {
    *reply = nullptr;
    // The request is destroyed right after the put, whatever the put returned. On aErrNone the
    // caller owns *reply; on a timeout *reply stays null.
    aPacket* request = aPacket_CreateWithData(address, length, data);
    if (request == nullptr) return aErrMemory;
    const aErr err = aLink_PutPacket(linkId, request);
    aPacket_Destroy(&request);
    if (err != aErrNone) return err;
    *reply = aLink_AwaitPacket(linkId, kConfigureReplyMs);
    return *reply != nullptr ? aErrNone : aErrTimeout;
}

/* The module address: the device answers a sync request with an empty packet from it. */
aErr _aLink_GetModuleAddress(uint32_t linkId, uint8_t* address) {
    *address = 0;
    // Gives the put a real pointer even though the length is zero.
    const uint8_t none = 0;
    aPacket* reply = nullptr;
    aErr err = sAsk(linkId, aLINK_SYNC_ADDRESS, 0, &none, &reply);
    if (err != aErrNone) return err;
    // Only an empty reply from a nonzero address is accepted; anything else is aErrIO and leaves
    // *address at 0.
    err = reply->dataSize == 0 && reply->address != 0 ? aErrNone : aErrIO;
    if (err == aErrNone) *address = reply->address;
    aPacket_Destroy(&reply);
    LINK_DEBUG(kDebugLink, "aLink_GetModuleAddress: moduleAddress:%d\n", *address);
    return err;
}

/* The model code: a get of the system entity's option 8. */
aErr _aLink_GetModel(uint32_t linkId, uint8_t address, uint8_t* model) {
    *model = 0;
    const uint8_t get[3] = {3, 0x48, 0x20};
    aPacket* reply = nullptr;
    aErr err = sAsk(linkId, address, sizeof get, get, &reply);
    if (err != aErrNone) return err;
    // The reply must be four bytes, from the asked address, with its first byte matching the
    // request's first byte; the model is the fourth byte. Example: data {3, a, b, m} from that
    // address gives model m.
    err = reply->dataSize == 4 && reply->address == address && reply->data[0] == 3 ? aErrNone
                                                                                   : aErrIO;
    if (err == aErrNone) *model = reply->data[3];
    aPacket_Destroy(&reply);
    LINK_DEBUG(kDebugLink, "aLink_GetModel: model:%d\n", *model);
    return err;
}

/* Tells the server which module it serves, asking over the fresh client link. */
aErr _aLink_ConfigureServerDetails(uint32_t clientLinkId, aServer* server) {
    uint8_t address = 0;
    aErr err = _aLink_GetModuleAddress(clientLinkId, &address);
    LINK_DEBUG(kDebugLink, "_getDeviceInfo: moduleAddress:%d\n", address);
    // Set even when the ask failed, in which case the address is 0. The model is asked for only
    // after the address succeeded.
    aServer_SetModuleAddress(server, address);
    if (err == aErrNone) {
        uint8_t model = 0;
        err = _aLink_GetModel(clientLinkId, address, &model);
        LINK_DEBUG(kDebugLink, "_getDeviceInfo: model:%d - err: %d\n", model, err);
        aServer_SetModel(server, model);
    }
    if (err != aErrNone) {
        // The exchange failed half-way: nobody is to be owed its replies.
        LINK_DEBUG(kDebugLink, "_getDeviceInfo: Flush FIFO");
        aServer_FlushFIFO(server);
    }
    return err;
}

} // namespace

/* ---- registry functions ----------------------------------------------------------------- */

aLinkEntry* sCreate2(uint32_t ident0, uint32_t ident1, uint32_t ident2, linkType type) {
    // nothrow allocation, so a failure returns null instead of throwing. The link starts with the
    // registry's reference. The use count is left as made here: it is counted later, by
    // sFinishCreate.
    auto* entry = new (std::nothrow) aLinkEntry{};
    if (entry == nullptr) return nullptr;
    entry->link = new (std::nothrow) aLink{};
    if (entry->link == nullptr) {
        delete entry;
        return nullptr;
    }
    entry->ident0 = ident0;
    entry->ident1 = ident1;
    entry->ident2 = ident2;
    entry->type = type;
    entry->link->references = 1; // the registry's
    RegistryLock lock;
    Registry& r = sRegistry();
    // The entry and its link share the number, taken and advanced under the lock so that two
    // creators never get the same id.
    entry->id = r.nextId;
    entry->link->id = r.nextId;
    ++r.nextId;
    // The entry is findable from here on, before its link is initialised. sPinLink and aLink_Reset
    // refuse it until sPublishLink sets check.
    entry->next = r.head;
    r.head = entry;
    LINK_DEBUG(kDebugLink, " sCreate2: ident0: %d, ident1: %d, ident2: %d, type: %d, new id: %d\n",
               ident0, ident1, ident2, type, entry->id);
    return entry;
}

aLinkEntry* sCreate(uint32_t ident0, uint32_t ident1, linkType type) {
    // The two-identifier form; ident2 is 0.
    return sCreate2(ident0, ident1, 0, type);
}

aLinkEntry* sLookupEntryByID(uint32_t id) {
    if (id == 0) return nullptr;
    RegistryLock lock;
    return sFindLocked(id);
}

// Returns the first match, which is the newest entry, whatever its use count. The pointer is
// handed back after the lock is released.
aLinkEntry* sLookupEntryByIdentifier(uint32_t ident0, linkType type) {
    RegistryLock lock;
    for (aLinkEntry* e = sRegistry().head; e != nullptr; e = e->next)
        if (e->ident0 == ident0 && e->type == type) return e;
    return nullptr;
}

// Matches all three identifiers but not the type.
aLinkEntry* sLookupEntryByTrident(uint32_t ident0, uint32_t ident1, uint32_t ident2) {
    RegistryLock lock;
    for (aLinkEntry* e = sRegistry().head; e != nullptr; e = e->next)
        if (e->ident0 == ident0 && e->ident1 == ident1 && e->ident2 == ident2) return e;
    return nullptr;
}

aLinkEntry* sExtractEntry(uint32_t id) {
    RegistryLock lock;
    Registry& r = sRegistry();
    LINK_DEBUG(kDebugLink, "sExtractEntry() Links: head=%p, nextID=%d", static_cast<void*>(r.head),
               r.nextId);
    // Walks pointers-to-links so that the head and an inner entry are unlinked the same way. The
    // remaining count feeds only the debug messages. An unknown id returns null.
    for (aLinkEntry** at = &r.head; *at != nullptr; at = &(*at)->next) {
        if ((*at)->id != id) continue;
        aLinkEntry* entry = *at;
        *at = entry->next;
        entry->next = nullptr;
        int remaining = 0;
        for (aLinkEntry* e = r.head; e != nullptr; e = e->next)
            ++remaining;
        LINK_DEBUG(kDebugLink, "  sExtractEntry(%d) -  %d remaining\n", id, remaining);
        if (remaining == 0) LINK_DEBUG(kDebugLink, "NO MORE LINKS");
        return entry;
    }
    return nullptr;
}

int16_t sChangeUseCount(aLinkEntry* entry, int delta) {
    RegistryLock lock;
    // The count is 16-bit and is changed only under the registry lock, the same lock
    // sShareExisting and aLink_Destroy use.
    entry->useCount = static_cast<int16_t>(entry->useCount + delta);
    LINK_DEBUG(kDebugLink, " sChangeUseCount(%d, %+d) ==> %d\n", entry->id, delta, entry->useCount);
    return entry->useCount;
}

aLink* sGetLink(uint32_t id) {
    // No reference is taken, unlike sPinLink; the link is only as live as its entry.
    aLinkEntry* entry = sLookupEntryByID(id);
    return entry != nullptr ? entry->link : nullptr;
}

aLink* sPinLink(uint32_t id) {
    if (id == 0) return nullptr;
    RegistryLock lock;
    aLinkEntry* entry = sFindLocked(id);
    if (entry == nullptr || entry->link == nullptr || entry->link->check != aLINK_CHECK)
        return nullptr;
    // The increment happens under the lock while the entry is still listed, and aLink_Destroy
    // unlinks the entry before it drops the registry's reference. A pinned link therefore stays
    // allocated until the matching sReleaseLink. A half-made link, whose check is unset, is never
    // pinned.
    entry->link->references.fetch_add(1, std::memory_order_relaxed);
    return entry->link;
}

void sPublishLink(aLink* link) {
    RegistryLock lock;
    // Set under the registry lock, which sPinLink and aLink_Reset also hold while reading check.
    link->check = aLINK_CHECK;
}

void sReleaseLink(aLink* link) {
    // The holder of the last reference frees the link. acq_rel orders every other holder's
    // accesses before the free.
    if (link->references.fetch_sub(1, std::memory_order_acq_rel) == 1) aLink_Free(link);
}

/* ---- creators and destroy --------------------------------------------------------------- */

extern "C" {

uint32_t aLink_CreateUSB(uint32_t serialNumber) {
    LINK_DEBUG(kDebugLink, " aLink_CreateUSB(%08X)\n", serialNumber);
    aLinkEntry* existing = nullptr;
    // USB links are shared by serial number, unless a server already serves the device; in that
    // case the direct open is refused.
    switch (sShareExisting(serialNumber, USB, true, &existing)) {
    case Share::Shared:
        LINK_DEBUG(kDebugLink, "Using already created object:(0x%08X, running:%d, state=%d)",
                   existing->id, existing->link->running.load(), existing->link->status.load());
        LINK_DEBUG(kDebugLink, " leaving aLink_CreateUSB(bad)(%08X)\n", serialNumber);
        return existing->id;
    case Share::Served:
        LINK_DEBUG(kDebugLink, "%s", kServedMessage);
        return 0;
    case Share::None:
        break;
    }
    aLinkEntry* entry = sCreate(serialNumber, 0, USB);
    if (entry == nullptr) return 0;
    LINK_DEBUG(kDebugLink, "USB sCreate(%08X)==>%d\n", serialNumber, entry->id);
    aStream* stream = nullptr;
    // Even on a stream error the entry goes through sFinishCreate, which tears it down.
    const aErr err = aStream_CreateUSB(serialNumber, &stream);
    if (err != aErrNone)
        LINK_DEBUG(kDebugLink, " aLink_CreateUSB() error creating stream %d\n", err);
    uint32_t id = sFinishCreate(entry, stream, err);
    // A USB module is synchronised at once; one that does not answer is no link.
    if (id != 0 && aLink_Sync(id) != aErrNone) aLink_Destroy(&id);
    return id;
}

uint32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t ipAddress, uint16_t port) {
    LINK_DEBUG(kDebugLink, "aLink_CreateTCPIP: SN: %d, address: %d, port: %d\n)", serialNumber,
               ipAddress, port);
    aLinkEntry* existing = nullptr;
    // Sharing looks at the serial number and type only: a second call with the same serial but
    // another address or port gets the existing link.
    switch (sShareExisting(serialNumber, TCPIP, true, &existing)) {
    case Share::Shared:
        LINK_DEBUG(kDebugLink, " leaving aLink_CreateTCPIP(bad)(%08X)\n", serialNumber);
        return existing->id;
    case Share::Served:
        LINK_DEBUG(kDebugLink, "%s", kServedMessage);
        return 0;
    case Share::None:
        break;
    }
    aLinkEntry* entry = sCreate2(serialNumber, ipAddress, port, TCPIP);
    if (entry == nullptr) return 0;
    LINK_DEBUG(kDebugLink, "TCPIP sCreate2 SN: %d, address: %d, port: %d, type: %d, id: %d\n)",
               serialNumber, ipAddress, port, TCPIP, entry->id);
    aStream* stream = nullptr;
    const aErr err = aStream_CreateSocket(ipAddress, port, &stream);
    if (err != aErrNone)
        LINK_DEBUG(kDebugLink, " aLink_CreateTCPIP() error creating stream %d\n", err);
    const uint32_t id = sFinishCreate(entry, stream, err);
    if (id == 0) LINK_DEBUG(kDebugLink, " aLink_CreateTCPIP() BAD BAD Error: %d\n", err);
    return id;
}

uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate) {
    LINK_DEBUG(kDebugLink, " aLink_CreateSerial(%s)\n", portName != nullptr ? portName : "");
    aLinkEntry* existing = nullptr;
    // refuseServed is false, so a served serial link is shared as well and Served never comes back
    // here. The port and rate are checked only when nothing is shared.
    if (sShareExisting(serialNumber, SERIAL, false, &existing) == Share::Shared) {
        LINK_DEBUG(kDebugLink, " leaving aLink_CreateSerial(%08X)\n", serialNumber);
        return existing->id;
    }
    uint32_t rateIndex = 0;
    if (portName == nullptr || !sBaudIndex(baudRate, &rateIndex)) return 0;
    aLinkEntry* entry = sCreate(serialNumber, 0, SERIAL);
    if (entry == nullptr) return 0;
    LINK_DEBUG(kDebugLink, "\nSerial sCreate(%08X)==>%d\n", serialNumber, entry->id);
    aStream* stream = nullptr;
    const aErr err = aStream_CreateSerial_Packetized(portName, rateIndex, 0, 0, 0, &stream);
    if (err != aErrNone)
        LINK_DEBUG(kDebugLink, " aLink_CreateSerial() error creating stream %d\n", err);
    const uint32_t id = sFinishCreate(entry, stream, err);
    if (id == 0)
        LINK_DEBUG(kDebugLink, " error creating USB Link, destroying the id (%d)\n", entry->id);
    LINK_DEBUG(kDebugLink, " leaving aLink_CreateSerial(%08X) ==> %d\n", serialNumber, id);
    return id;
}

uint32_t aLink_Create(aStream* stream) {
    // Ownership of the stream passes here: it is destroyed if the entry cannot be made, and in
    // sFinishCreate if init fails. The all-ones INVALID identity is never looked up for sharing,
    // and sCanRecreate refuses it, so such a link is never shared or reset. A null stream gives
    // aErrParam and id 0.
    aLinkEntry* entry = sCreate(0xFFFFFFFFu, 0, INVALID);
    if (entry == nullptr) {
        aStream_Destroy(&stream);
        return 0;
    }
    LINK_DEBUG(kDebugLink, "aLink_Create(%08X) OLD VERSION", entry->id);
    LINK_DEBUG(kDebugLink, "\n sCreate(%08X)==>%d\n", 0xFFFFFFFFu, entry->id);
    return sFinishCreate(entry, stream, stream != nullptr ? aErrNone : aErrParam);
}

uint32_t aLink_CreateClient(uint32_t ipAddress, uint16_t port, uint32_t ref) {
    LINK_DEBUG(kDebugLink, "aLink_CreateClient - Address: %d, Port: %d, ref: %d)\n", ipAddress,
               port, ref);
    // A nonzero ref shares that existing link by id, whatever its type, counting one use. An entry
    // with no use left is refused with 0.
    if (ref != 0) {
        {
            RegistryLock lock;
            aLinkEntry* shared = sFindLocked(ref);
            if (shared != nullptr && shared->useCount > 0) {
                ++shared->useCount;
                LINK_DEBUG(kDebugLink, " sChangeUseCount(%d, %+d) ==> %d\n", shared->id, 1,
                           shared->useCount);
                LINK_DEBUG(kDebugLink, "Using existing link - ConnectThroughLinkModule");
                return ref;
            }
        }
        LINK_DEBUG(kDebugLink, "The provided ref is invalid.");
        return 0;
    }
    uint32_t counter = 0;
    {
        RegistryLock lock;
        // The count taken here becomes ident2, so two clients of one address and port still
        // differ. The debug lines print the value after the increment.
        counter = sRegistry().clientCount++;
    }
    aLinkEntry* entry = sCreate2(ipAddress, port, counter, LANWIRE);
    if (entry == nullptr) return 0;
    LINK_DEBUG(kDebugLink, "Client sCreate2 - Address: %d, port: %d, id: %d, _clientCount: %d\n",
               ipAddress, port, entry->id, counter + 1);
    aStream* stream = nullptr;
    const aErr err = aStream_CreateClient(ipAddress, port, &stream);
    const uint32_t id = sFinishCreate(entry, stream, err);
    LINK_DEBUG(kDebugLink, "Client sCreate2 id: %d - _clientCount: %d\n", id, counter + 1);
    return id;
}

uint32_t aLink_CreateServer(uint32_t deviceLinkId, uint16_t* port, uint32_t* networkInterface,
                            bool localOnly) {
    // The steps run inside a do/while(false), so that each failure breaks out to the single
    // cleanup after it. *port is written by aServer_GetPort even when a later step fails;
    // *networkInterface is written only on success.
    if (port == nullptr || networkInterface == nullptr || deviceLinkId == 0) return 0;
    uint32_t clientId = 0;
    bool ok = false;
    do {
        aLinkEntry* device = sLookupEntryByID(deviceLinkId);
        LINK_DEBUG(kDebugLink, "sLookupEntryByID: deviceId: %d - deviceItem: %p\n", deviceLinkId,
                   static_cast<void*>(device));
        if (device == nullptr) {
            LINK_DEBUG(kDebugLink, "FAIL: sLookupEntryByID:");
            break;
        }
        LINK_DEBUG(kDebugLink, "aServer_Create:");
        aServer* server = sServerFor(device, *networkInterface, localOnly);
        if (server == nullptr) {
            LINK_DEBUG(kDebugLink, "FAIL: aServer_Create:");
            break;
        }
        LINK_DEBUG(kDebugLink, "aServer_Start:");
        if (aServer_Start(server) != aErrNone) {
            LINK_DEBUG(kDebugLink, "FAIL: aServer_Start:");
            break;
        }
        if (aServer_GetPort(server, port) != aErrNone) {
            LINK_DEBUG(kDebugLink, "FAIL: aServer_GetPort:");
            break;
        }
        LINK_DEBUG(kDebugLink, "aServer_GetPort: port: %d\n", *port);
        uint32_t serverInterface = 0;
        if (aServer_GetInterface(server, &serverInterface) != aErrNone) {
            LINK_DEBUG(kDebugLink, "FAIL: aServer_GetInterface:");
            break;
        }
        LINK_DEBUG(kDebugLink, "aServer_GetInterface: interface: %d\n", serverInterface);
        LINK_DEBUG(kDebugLink, "aLink_CreateClient:");
        clientId = aLink_CreateClient(serverInterface, *port, 0);
        if (clientId == 0) {
            LINK_DEBUG(kDebugLink, "FAIL: aLink_CreateClient:");
            break;
        }
        aLinkEntry* client = sLookupEntryByID(clientId);
        if (client == nullptr) {
            LINK_DEBUG(kDebugLink, "FAIL: NULL != clientItem:");
            break;
        }
        {
            // Destroying the client link drops this use of the device link.
            RegistryLock lock;
            // aLink_Destroy of the client then also destroys deviceLinkId once, dropping the use
            // the caller handed over.
            client->linkedId = deviceLinkId;
        }
        aErr err = aErrNone;
        // The exchange is retried up to kConfigureAttempts times, pausing between tries, since the
        // fresh server may not yet pass the replies through.
        for (int attempt = 0; attempt < kConfigureAttempts; ++attempt) {
            if (attempt > 0) aTime_MSSleep(kConfigurePauseMs);
            err = _aLink_ConfigureServerDetails(clientId, server);
            if (err == aErrNone) break;
            LINK_DEBUG(kDebugLink, "FAIL: for _getDeviceInfo will try again. :");
        }
        if (err != aErrNone) {
            LINK_DEBUG(kDebugLink, "FAIL: NULL != _getDeviceInfo:");
            break;
        }
        *networkInterface = serverInterface;
        ok = true;
    } while (false);
    if (ok) return clientId;
    LINK_DEBUG(kDebugServer, "Failed to create server");
    if (clientId != 0) {
        // The device link's use stays the caller's, who releases it on failure.
        if (aLinkEntry* client = sLookupEntryByID(clientId)) {
            RegistryLock lock;
            // linkedId is cleared before the client is destroyed, so the device link's use is not
            // dropped here.
            client->linkedId = 0;
        }
        aLink_Destroy(&clientId);
    }
    return 0;
}

uint64_t aLink_ReplyWait(uint32_t linkId, uint64_t directMs) {
    bool client = false;
    {
        RegistryLock lock;
        const aLinkEntry* entry = sFindLocked(linkId);
        // Only LANWIRE-type links, which go through a server, get a longer wait; an unknown id
        // keeps directMs.
        client = entry != nullptr && isLANWIRE(entry->type);
    }
    if (!client) return directMs;
    // Example: for directMs at or below aSERVER_REPLY_WAIT_MS the result is aSERVER_REPLY_WAIT_MS
    // plus the margin. Above it, the result is the larger of directMs and
    // aSERVER_LONG_REPLY_WAIT_MS, plus the margin.
    const uint64_t server =
        directMs > aSERVER_REPLY_WAIT_MS ? aSERVER_LONG_REPLY_WAIT_MS : aSERVER_REPLY_WAIT_MS;
    return std::max(directMs, server) + aSERVER_CLIENT_MARGIN_MS;
}

aErr aLink_Destroy(uint32_t* linkIdAddress) {
    if (linkIdAddress == nullptr) return aErrParam;
    const uint32_t id = *linkIdAddress;
    *linkIdAddress = 0;
    LINK_DEBUG(kDebugLink, "aLink_Destroy(%d)\n", id);
    aLinkEntry* entry = nullptr;
    {
        // The last use and the unlinking are one step: nobody can share an entry on its way out.
        RegistryLock lock;
        entry = sFindLocked(id);
        if (entry == nullptr) return aErrParam;
        entry->useCount = static_cast<int16_t>(entry->useCount - 1);
        LINK_DEBUG(kDebugLink, " sChangeUseCount(%d, %+d) ==> %d\n", id, -1, entry->useCount);
        // Another use remains, so the link keeps running. Once the count is zero or less,
        // sShareExisting and aLink_CreateClient's ref path refuse the entry, so no use can be
        // added on the way out.
        if (entry->useCount > 0) {
            LINK_DEBUG(kDebugLink, "aLink_Destroy use_count: %d\n", entry->useCount);
            return aErrNone;
        }
    }
    aLink_InstallUserPacketFilter(id, nullptr, nullptr);
    sExtractEntry(id);
    LINK_DEBUG(kDebugLink, "aLink_Destroy(%d) destroy link item\n", id);
    aErr err = aErrUnknown;
    if (aLink* link = entry->link; link != nullptr) {
        err = aErrNone;
        // A half-made link has nothing running; it goes with its last reference.
        if (link->check == aLINK_CHECK) {
            // In order: the link is stopped, its server destroyed, the device link it was paired
            // with released once, and then the link retired. Only a published link (check set)
            // runs this.
            aLink_MarkRetiring(link); // a sync or reset of another holder gives up
            aLink_Stop(link);
            if (entry->server != nullptr && entry->serverDestroy != nullptr)
                entry->serverDestroy(entry->server);
            entry->server = nullptr;
            if (entry->linkedId != 0) {
                uint32_t linked = entry->linkedId;
                aLink_Destroy(&linked);
            }
            err = aLink_Retire(link);
        }
        entry->link = nullptr;
        // Drops the registry's reference: the link is freed now, or by the last sPinLink holder's
        // release.
        sReleaseLink(link);
    }
    // The entry was unlinked by sExtractEntry, so no lookup can reach it any more.
    delete entry;
    return err;
}

aErr aLink_Reset(uint32_t linkId) {
    LINK_DEBUG(kDebugLink, "aLink_Reset(%d)\n", linkId);
    Identity identity{};
    aLink* link = nullptr;
    {
        RegistryLock lock;
        // The identity is copied and the link pinned under the lock. The restart then runs
        // unlocked, and the entry may be destroyed meanwhile; the reference keeps the link's
        // memory and the copy keeps the identity.
        aLinkEntry* entry = linkId != 0 ? sFindLocked(linkId) : nullptr;
        if (entry == nullptr || entry->link == nullptr || entry->link->check != aLINK_CHECK)
            return aErrParam;
        identity = {entry->type, entry->ident0, entry->ident1, entry->ident2};
        link = entry->link;
        link->references.fetch_add(1, std::memory_order_relaxed);
    }
    aErr err = aErrParam;
    // Leaves a link whose stream cannot be made again alone instead of killing it.
    if (sCanRecreate(identity.type))
        err = aLink_Restart(link, sRecreateStream, &identity);
    else
        LINK_DEBUG(kDebugLink, " recreate invalid stream type");
    sReleaseLink(link);
    return err;
}

} // extern "C"
