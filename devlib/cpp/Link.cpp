/*
 * Link: connecting through the registry, discovery with its one fallback, the address query,
 * the packet log, and the UEI and raw packet exchanges every entity proxy builds on.
 */
#include "Link.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "LinkPrivate.h"
#include "aDebugPrivate.h"
#include "aDiscovery.h"
#include "aLink.h"
#include "aTime.h"

namespace Quenlo::Vorlixane {

std::mutex linkCreateHelperSerializer;

namespace {

constexpr uint32_t kDebugLink = aDEBUG_LINK;
constexpr size_t kNameMax = 1024;
constexpr uint64_t kWaitPollMs = 10;
constexpr uint8_t kSyncAddress = 173;
/* A log record is at most 255 bytes long. */
constexpr uint32_t kLogRecordMax = 255;
constexpr uint64_t kLogIdleMs = 5;
/* A long byte run is handed to the link no faster than it is written: the outbound queue
 * drops everything it holds when it overflows. */
constexpr uint32_t kSendWindow = 256;
constexpr auto kSendStall = std::chrono::seconds(5);

/* Bytes of a packet built on the stack; the link copies what it is given. */
struct OutPacket {
    aPacket packet{};
    OutPacket(uint8_t address, uint8_t length) {
        packet.check = aPACKET_CHECK;
        packet.address = address;
        packet.dataSize = length;
        packet.count = static_cast<uint8_t>(length + 2);
    }
    uint8_t* data() { return packet.data; }
};

bool sBadModule(uint8_t module) {
    return module == 0 || (module & 1) != 0;
}

uint8_t sMatchMagic(const aPacket* packet, void*) {
    return packet->dataSize == 0;
}

/* One request and its reply: drops what the filter takes (replies that came after their wait
 * ended), sends, and awaits the first packet the filter takes. Null, with *err set, when the
 * send failed (its code) or no reply came (aErrTimeout). */
aPacket* sExchange(uint32_t linkId, const aPacket& request, aLinkPacketFilter filter, void* ref,
                   uint64_t timeoutMs, aErr* err) {
    aLink_DrainPackets(linkId, filter, ref);
    *err = aLink_PutPacket(linkId, &request);
    if (*err != aErrNone) return nullptr;
    aPacket* reply = aLink_AwaitFirst(linkId, filter, ref, aLink_ReplyWait(linkId, timeoutMs));
    if (reply == nullptr) *err = aErrTimeout;
    return reply;
}

/* The reply key of sUEIFilter without taking anything from the packet. */
bool sUEIMatches(const aPacket* p, const uei* r) {
    return p->address == r->module && p->dataSize >= 3 && p->data[0] == r->command &&
           p->data[1] == r->option && (p->data[2] & ueiSPECIFIER_INDEX_MASK) == r->specifier &&
           (p->data[2] & ueiSPECIFIER_STREAM) == 0;
}

uint8_t sDropFilter(const aPacket* packet, void* ref) {
    return sUEIMatches(packet, static_cast<const uei*>(ref));
}

bool cbModelCallback(const linkSpec* found, bool* counted, void* reference) {
    auto* wanted = static_cast<linkSpec*>(reference);
    if (wanted->model != 0 && found->model != wanted->model) return true;
    std::memcpy(wanted, found, aLINKSPEC_SIZE);
    *counted = true;
    return false;
}

/* The other kind of link type to try once, or INVALID. */
linkType _fallbackHelper(aErr result, linkType type, bool fallback) {
    if (!fallback ||
        (result != aErrNotFound && result != aErrInitialization && result != aErrConnection))
        return INVALID;
    if (type == USB || type == TCPIP) return LANWIRE;
    if (isLANWIRE(type)) return USB;
    return INVALID;
}

} // namespace

// ---- implementation record ---------------------------------------------------------------

Link::impl::impl(Link* o, const char* n) : owner(o) {
    if (n != nullptr) {
        hasName = true;
        name.assign(n, strnlen(n, kNameMax));
    }
}

Link::impl::~impl() {
    release();
    spec.reset();
    aLogger_Destroy(&logger);
}

void Link::impl::release() {
    // The log writer and the stream filter use the link by its id: both must be done before
    // the id is given back (another user of the same link would otherwise keep calling a
    // filter that points here).
    if (logger != nullptr) aLogger_Disable(logger);
    shutdownStreams();
    if (linkId != 0) aLink_Destroy(&linkId);
}

aErr Link::impl::linkCreateHelper(uint32_t shareRef) {
    std::lock_guard<std::mutex> lock(linkCreateHelperSerializer);
    const linkSpec& s = *spec;
    // The specifier may have come off the wire: its type is read as the number it holds.
    uint32_t type = 0;
    std::memcpy(&type, &s.type, sizeof type);
    uint32_t id = 0;
    switch (type) {
    case USB:
        id = aLink_CreateUSB(s.serial_num);
        break;
    case TCPIP:
        id = aLink_CreateTCPIP(s.serial_num, s.ip_address, static_cast<uint16_t>(s.port));
        break;
    case SERIAL: {
        // Never read past the port name.
        char portName[aLINKSPEC_PORT_NAME_SIZE];
        std::memcpy(portName, s.port_name, sizeof portName);
        portName[sizeof portName - 1] = '\0';
        id = aLink_CreateSerial(s.serial_num, portName, s.baudrate);
        break;
    }
    case LANWIRE:
    case LANWIRE_USB:
    case LANWIRE_TCPIP:
    case LANWIRE_SERIAL:
        if (!config.enabled) return aErrConfiguration;
        id = aLink_CreateClient(s.ip_address, static_cast<uint16_t>(s.port), shareRef);
        break;
    default:
        return aErrMode;
    }
    if (id != 0 && (type == USB || type == TCPIP || type == SERIAL) && config.enabled) {
        LINK_DEBUG(kDebugLink, "linkCreateHelper: device link id: %u\n", id);
        const uint32_t client =
            aLink_CreateServer(id, &config.serverPort, &config.networkInterface, config.localOnly);
        if (client == 0) {
            LINK_DEBUG(kDebugLink, "Failed to create server\n");
            aLink_Destroy(&id);
        } else {
            id = client;
        }
        LINK_DEBUG(kDebugLink, "linkCreateHelper: link id: %u\n", id);
    }
    linkId = id;
    return aErrNone;
}

aErr Link::impl::waitForLink(int polls) {
    switch (aLink_GetStatus(linkId)) {
    case kLinkStatusRunning:
        return aErrNone;
    case kLinkStatusStopping:
        return aErrBusy;
    case kLinkStatusInvalidStream:
    case kLinkStatusIOError:
    case kLinkStatusError:
        return aErrConnection;
    case kLinkStatusStopped:
    case kLinkStatusStarting:
    case kLinkStatusSyncing:
        // As long as `polls` looks 10 ms apart would take, but done as soon as it runs.
        return aLink_AwaitStatus(linkId, kLinkStatusRunning, uint64_t(polls) * kWaitPollMs) ==
                       kLinkStatusRunning
                   ? aErrNone
                   : aErrConnection;
    default:
        return aErrDuplicate;
    }
}

aErr Link::impl::connectHelper(uint32_t shareRef) {
    if (!spec) return aErrConfiguration;
    aErr err = linkCreateHelper(shareRef);
    if (err != aErrNone) return err;
    if (linkId == 0) return aErrConnection;
    err = waitForLink(kConnectPolls);
    // A link that never came up is no connection: holding on to it would keep the device
    // open and make every retry share the dead link.
    if (err != aErrNone) release();
    return err;
}

aErr Link::impl::discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model) {
    linkSpec* found = nullptr;
    if (serialNumber != 0) {
        found = aDiscovery_FindModule(type, serialNumber, config.networkInterface);
    } else {
        found = aLinkSpec_Create(type);
        if (found == nullptr) return aErrMemory;
        found->model = model;
        const uint32_t counted =
            aDiscovery_EnumerateModules(type, cbModelCallback, found, config.networkInterface);
        if (static_cast<uint8_t>(counted) == 0) aLinkSpec_Destroy(&found);
    }
    if (found == nullptr) return aErrNotFound;
    owner->setLinkSpecifier(*found);
    aLinkSpec_Destroy(&found);
    return owner->connect();
}

void Link::impl::readDebugBuffer(aFileHandle file, uint32_t linkId) {
    uint8_t direction = 0;
    uint32_t size = kLogRecordMax;
    uint8_t record[kLogRecordMax];
    if (aLink_PacketDebug_Read(linkId, &direction, &size, record) != aErrNone) {
        aTime_MSSleep(kLogIdleMs);
        return;
    }
    char line[16 + kLogRecordMax * 5 + 3];
    int n = std::snprintf(line, sizeof line, "%u %s ", size,
                          direction == kPacketLogHostToModule ? ">" : "<");
    for (uint32_t i = 0; i < size; ++i) {
        if (direction == kPacketLogAnnotation)
            n += std::snprintf(line + n, sizeof line - n, "%c", record[i]);
        else
            n += std::snprintf(line + n, sizeof line - n, "0x%X ", record[i]);
    }
    n += std::snprintf(line + n, sizeof line - n, "\r\n");
    aFile_Write(file, line, static_cast<size_t>(n), nullptr);
}

// ---- connecting ----------------------------------------------------------------------------

Link::Link(const char* name) : mImpl(std::make_unique<impl>(this, name)) {}

Link::Link(const linkSpec& spec, const char* name) : Link(name) {
    mImpl->spec.reset(aLinkSpec_Copy(&spec));
}

Link::~Link() {
    // Destroyed by one of its own stream callbacks, on the worker that runs them: the worker
    // cannot wait for itself, so it ends the link once the callback has returned.
    if (mImpl != nullptr && mImpl->onWorkerThread()) mImpl.release()->orphaned = true;
}

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
    // Discovery could only find what connect would then refuse.
    if (mImpl->linkId != 0) return aErrConnection;
    aErr err = mImpl->discoveryAndConnectHelper(type, serialNumber, model);
    const linkType other = _fallbackHelper(err, type, mImpl->config.fallback);
    if (other != INVALID) {
        LINK_DEBUG(kDebugLink, "Executing Fallback - old type: %d - new type: %d\n", type, other);
        err = mImpl->discoveryAndConnectHelper(other, serialNumber, model);
    }
    return err;
}

aErr Link::connect() {
    if (mImpl->linkId != 0) return aErrConnection;
    return mImpl->connectHelper(0);
}

aErr Link::connectThroughLinkModule(Link* linkModule) {
    if (linkModule == nullptr) return aErrParam;
    const uint32_t shared = linkModule->mImpl->linkId;
    if (shared == 0) return aErrInitialization;
    if (mImpl->linkId != 0) return aErrConnection;
    // The other link's id is only the sharing reference: this link holds an id of its own
    // once the creation has added a use to that entry, and nothing if it failed.
    return mImpl->connectHelper(shared);
}

bool Link::isConnected() const {
    return mImpl->linkId != 0 && aLink_GetStatus(mImpl->linkId) == kLinkStatusRunning;
}

uint32_t Link::getStatus() const {
    return mImpl->linkId != 0 ? aLink_GetStatus(mImpl->linkId)
                              : static_cast<uint32_t>(kLinkStatusError);
}

aErr Link::disconnect() {
    mImpl->release();
    return aErrNone;
}

aErr Link::reset() {
    if (mImpl->linkId == 0) return aErrNone;
    const aErr err = aLink_Reset(mImpl->linkId);
    // The engine comes back without a packet filter; the subscriptions are still there.
    mImpl->restoreStreamFilter();
    return err;
}

uint32_t Link::getLinkId() const {
    return mImpl->linkId;
}

aErr Link::getModuleAddress(uint8_t* address) {
    if (address == nullptr) return aErrParam;
    *address = 0;
    if (!isConnected()) return aErrNotReady;
    LINK_DEBUG(kDebugLink, "getModuleAddress\n");
    // An empty packet left over from synchronisation would be taken for the answer.
    OutPacket query(kSyncAddress, 0);
    LINK_DEBUG(kDebugLink, "getModuleAddress wait\n");
    aErr err = aErrNone;
    aPacket* reply =
        sExchange(mImpl->linkId, query.packet, sMatchMagic, nullptr, kReplyTimeoutMs, &err);
    if (reply == nullptr) return aErrNotReady;
    *address = reply->address;
    aPacket_Destroy(&reply);
    return aErrNone;
}

// ---- settings ------------------------------------------------------------------------------

const char* Link::getName() const {
    return mImpl->hasName ? mImpl->name.c_str() : nullptr;
}

aErr Link::getLinkSpecifier(linkSpec* spec) const {
    if (spec == nullptr) return aErrParam;
    if (!mImpl->spec) return aErrNotFound;
    std::memcpy(spec, mImpl->spec.get(), aLINKSPEC_SIZE);
    return aErrNone;
}

aErr Link::setLinkSpecifier(const linkSpec& spec) {
    if (isConnected()) return aErrBusy;
    linkSpec* copy = aLinkSpec_Copy(&spec);
    if (copy == nullptr) return aErrMemory;
    mImpl->spec.reset(copy);
    return aErrNone;
}

aErr Link::getConfig(LanwireConfig* config) const {
    if (config == nullptr) return aErrParam;
    *config = mImpl->config;
    return aErrNone;
}

aErr Link::setConfig(const LanwireConfig& config) {
    if (isConnected()) return aErrMode;
    mImpl->config = config;
    return aErrNone;
}

aErr Link::enablePacketLog(const char* path) {
    impl& m = *mImpl;
    if (m.linkId == 0) return aErrConfiguration;
    if (path == nullptr) return aErrParam;
    aErr err = aLink_PacketDebug_Enable(m.linkId);
    if (err != aErrNone) return err;
    // The writer reads one link id into one file: a new connection or file needs a new one.
    if (m.logger != nullptr && (m.loggerLinkId != m.linkId || m.loggerPath != path))
        aLogger_Destroy(&m.logger);
    if (m.logger == nullptr) {
        m.logger = aLogger_Create(m.linkId, impl::readDebugBuffer, path);
        if (m.logger == nullptr) return aErrIO;
        m.loggerLinkId = m.linkId;
        m.loggerPath = path;
    }
    err = aLogger_Enable(m.logger);
    if (err == aErrNone) {
        static const uint8_t kStart[] = "START";
        aLink_PacketDebug_Write(m.linkId, kPacketLogAnnotation, sizeof kStart, kStart);
    }
    return err;
}

aErr Link::disablePacketLog() {
    if (mImpl->linkId == 0) return aErrConfiguration;
    aLink_PacketDebug_Disable(mImpl->linkId);
    return mImpl->logger != nullptr ? aLogger_Disable(mImpl->logger) : static_cast<aErr>(aErrNone);
}

aErr Link::enablePooledPackets(bool enable) {
    return aLink_EnablePooledPackets(mImpl->linkId, enable);
}

// ---- UEI exchange --------------------------------------------------------------------------

namespace {

aErr sPut(uint32_t linkId, OutPacket& out) {
    return aLink_PutPacket(linkId, &out.packet);
}

/* Waits until the writer has caught up with a long run; false when the link went away or
 * stopped writing. */
bool sWaitForRoom(uint32_t linkId) {
    const auto stall = std::chrono::steady_clock::now() + kSendStall;
    while (aLink_PendingOutbound(linkId) >= kSendWindow) {
        if (aLink_GetStatus(linkId) != kLinkStatusRunning ||
            std::chrono::steady_clock::now() > stall)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

aErr sSendBytes(uint32_t linkId, const uei& r) {
    if (r.bytesSize > 0 && r.value.bytesVal == nullptr) return aErrParam;
    uint64_t offset = 0;
    uint8_t counter = 0;
    bool more = false;
    do {
        const auto chunk =
            static_cast<uint8_t>(std::min<uint64_t>(ueiBYTES_CHUNK_MAX, r.bytesSize - offset));
        more = offset + chunk < r.bytesSize;
        OutPacket out(r.module, static_cast<uint8_t>(chunk + 4));
        uint8_t* d = out.data();
        d[0] = r.command;
        d[1] = r.option;
        d[2] = r.specifier;
        if (chunk > 0) std::memcpy(d + 3, r.value.bytesVal + offset, chunk);
        d[3 + chunk] = static_cast<uint8_t>((more ? ueiBYTES_CONTINUE : 0) |
                                            (counter & ueiBYTES_SEQUENCE_MASK));
        if (!sWaitForRoom(linkId)) return aErrConnection;
        const aErr err = sPut(linkId, out);
        if (err != aErrNone) return err;
        ++counter;
        offset += chunk;
    } while (more);
    return aErrNone;
}

/* Writes the scalar value of the record at d; its length, or -1 for a type without one. */
int sStoreValue(const uei& r, uint8_t* d) {
    switch (r.type) {
    case UEI_TYPE_VOID:
        return 0;
    case UEI_TYPE_BYTE:
        d[0] = r.value.byteVal;
        return 1;
    case UEI_TYPE_SHORT:
        aUEI_StoreShort(d, r.value.shortVal);
        return 2;
    case UEI_TYPE_INT:
        aUEI_StoreInt(d, r.value.intVal);
        return 4;
    default:
        return -1;
    }
}

} // namespace

aErr Link::sendUEI(uei request) {
    if (!isConnected()) return aErrConnection;
    if (sBadModule(request.module)) return aErrPacket;
    if (request.type == UEI_TYPE_BYTES) return sSendBytes(mImpl->linkId, request);
    OutPacket out(request.module, 0);
    uint8_t* d = out.data();
    d[0] = request.command;
    d[1] = request.option;
    d[2] = request.specifier;
    const int n = sStoreValue(request, d + 3);
    if (n < 0) return aErrParam;
    out.packet.dataSize = static_cast<uint8_t>(3 + n);
    out.packet.count = static_cast<uint8_t>(out.packet.dataSize + 2);
    return sPut(mImpl->linkId, out);
}

aErr Link::sendUEI(uei request, uint8_t subindex) {
    if (!isConnected()) return aErrConnection;
    if (sBadModule(request.module)) return aErrPacket;
    OutPacket out(request.module, 0);
    uint8_t* d = out.data();
    d[0] = request.command;
    d[1] = request.option;
    d[2] = request.specifier;
    d[3] = subindex;
    const int n = sStoreValue(request, d + 4);
    if (n < 0) return aErrParam;
    out.packet.dataSize = static_cast<uint8_t>(4 + n);
    out.packet.count = static_cast<uint8_t>(out.packet.dataSize + 2);
    return sPut(mImpl->linkId, out);
}

uint8_t Link::sUEIFilter(const aPacket* p, void* ref) {
    auto* r = static_cast<uei*>(ref);
    if (!sUEIMatches(p, r)) return 0;
    const uint8_t* d = p->data;
    if (d[2] & ueiSPECIFIER_ERROR) {
        r->specifier = d[2];
        // An error without a code must never read as success.
        r->value.byteVal = p->dataSize > 3 && d[3] != aErrNone ? d[3] : uint8_t(aErrUnknown);
        return 1;
    }
    switch (p->dataSize) {
    case 3:
        r->type = UEI_TYPE_VOID;
        break;
    case 4:
        r->type = UEI_TYPE_BYTE;
        r->value.byteVal = d[3];
        break;
    case 5:
        r->type = UEI_TYPE_SHORT;
        r->value.shortVal = static_cast<uint16_t>(aUEI_RetrieveShort(d + 3));
        break;
    case 6: // subindex, then the value
        r->type = UEI_TYPE_SHORT;
        r->value.shortVal = static_cast<uint16_t>(aUEI_RetrieveShort(d + 4));
        break;
    case 7:
        r->type = UEI_TYPE_INT;
        r->value.intVal = aUEI_RetrieveInt(d + 3);
        break;
    case 8:
        r->type = UEI_TYPE_INT;
        r->value.intVal = aUEI_RetrieveInt(d + 4);
        break;
    default:
        break;
    }
    return 1;
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* record) {
    return receiveUEI(module, command, option, index, record, sUEIFilter);
}

aErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* record, ueiFilter filter) {
    if (!isConnected()) return aErrConnection;
    if (sBadModule(module)) return aErrPacket;
    if (record == nullptr || filter == nullptr) return aErrParam;
    uint64_t timeout = kReplyTimeoutMs;
    if (record->type == UEI_TYPE_BYTES && record->bytesSize > kLargePayload) {
        timeout = kLargePayloadTimeoutMs;
        LINK_DEBUG(kDebugLink, "receiveUEI - Expanding timeout for large payload: %lu\n",
                   static_cast<unsigned long>(timeout));
    }
    aPacket* reply =
        aLink_AwaitFirst(mImpl->linkId, filter, record, aLink_ReplyWait(mImpl->linkId, timeout));
    if (reply == nullptr) return aErrTimeout;
    aPacket_Destroy(&reply);
    return aErrNone;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    if (!isConnected()) return aErrConnection;
    if (sBadModule(module)) return aErrPacket;
    uei key{};
    key.module = module;
    key.command = command;
    key.option = option;
    key.specifier = index;
    aLink_DrainPackets(mImpl->linkId, sDropFilter, &key);
    return aErrNone;
}

// ---- raw packets ---------------------------------------------------------------------------

namespace {

/* The packet of `command` and `length` bytes of `data` to `module`, after the checks of a raw
 * send (aErrParam for more than 27 bytes, then aErrPacket for a bad module address). */
aErr sCommandPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data,
                    OutPacket& out) {
    if (length > aPACKET_MAX_DATA - 1) return aErrParam;
    if (sBadModule(module)) return aErrPacket;
    if (length > 0 && data == nullptr) return aErrParam;
    out = OutPacket(module, static_cast<uint8_t>(length + 1));
    out.data()[0] = command;
    if (length > 0) std::memcpy(out.data() + 1, data, length);
    return aErrNone;
}

bool sBadMatch(const uint8_t* match, uint8_t length, const uint8_t* out, const uint8_t* outLength) {
    return outLength == nullptr || out == nullptr || length > aPACKET_MAX_DATA ||
           (match == nullptr && length > 0);
}

/* The reply's data size and data to the caller; the reply is consumed. */
void sTakeReply(aPacket* reply, uint8_t* length, uint8_t* out) {
    *length = reply->dataSize;
    std::memcpy(out, reply->data, reply->dataSize);
    aPacket_Destroy(&reply);
}

} // namespace

aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data) {
    if (!isConnected()) return aErrConnection;
    OutPacket out(module, 0);
    const aErr err = sCommandPacket(module, command, length, data, out);
    return err != aErrNone ? err : sPut(mImpl->linkId, out);
}

uint8_t Link::sPacketFilter(const aPacket* packet, void* ref) {
    const auto* match = static_cast<const PacketMatch*>(ref);
    return (match->module == 0 || packet->address == match->module) &&
           packet->dataSize >= match->length &&
           (match->length == 0 || std::memcmp(packet->data, match->bytes, match->length) == 0);
}

aErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* out) {
    if (!isConnected()) return aErrConnection;
    if (sBadModule(module)) return aErrPacket;
    if (length == nullptr || sBadMatch(match, *length, out, length)) return aErrParam;
    // Any sender: what a caller of this wait has always been given.
    PacketMatch key{0, match, *length};
    aPacket* reply = aLink_AwaitFirst(mImpl->linkId, sPacketFilter, &key,
                                      aLink_ReplyWait(mImpl->linkId, kReplyTimeoutMs));
    if (reply == nullptr) return aErrTimeout;
    sTakeReply(reply, length, out);
    return aErrNone;
}

aErr Link::exchangePacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data,
                          const uint8_t* match, uint8_t matchLength, uint8_t* reply,
                          uint8_t* replyLength, uint64_t timeoutMs) {
    if (!isConnected()) return aErrConnection;
    OutPacket out(module, 0);
    aErr err = sCommandPacket(module, command, length, data, out);
    if (err != aErrNone) return err;
    if (sBadMatch(match, matchLength, reply, replyLength)) return aErrParam;
    PacketMatch key{module, match, matchLength};
    aPacket* answer = sExchange(mImpl->linkId, out.packet, sPacketFilter, &key, timeoutMs, &err);
    if (answer == nullptr) return err;
    sTakeReply(answer, replyLength, reply);
    return aErrNone;
}

aErr Link::awaitPacket(uint8_t module, const uint8_t* match, uint8_t matchLength, uint8_t* reply,
                       uint8_t* replyLength, uint64_t timeoutMs) {
    if (!isConnected()) return aErrConnection;
    if (sBadModule(module)) return aErrPacket;
    if (sBadMatch(match, matchLength, reply, replyLength)) return aErrParam;
    PacketMatch key{module, match, matchLength};
    aPacket* answer = aLink_AwaitFirst(mImpl->linkId, sPacketFilter, &key,
                                       aLink_ReplyWait(mImpl->linkId, timeoutMs));
    if (answer == nullptr) return aErrTimeout;
    sTakeReply(answer, replyLength, reply);
    return aErrNone;
}

bool Link::awaitDrop(uint64_t timeoutMs) const {
    const uint32_t id = mImpl->linkId;
    if (id == 0) return true;
    if (aLink_GetStatus(id) == kLinkStatusRunning)
        aLink_AwaitStatus(id, kLinkStatusIOError, timeoutMs);
    return aLink_GetStatus(id) != kLinkStatusRunning;
}

} // namespace Quenlo::Vorlixane
