/*
 * Module: connecting with automatic networking, sharing a router's link, and the raw module
 * queries (echo, build number, UEI support, entity counts).
 */
#include "Module.h"

#include <cstring>

#include "aDebugPrivate.h"
#include "aLink.h"
#include "aTime.h"

namespace Quenlo::Vorlixane {

namespace {

constexpr uint32_t kDebugNetworking = aDEBUG_NETWORKING;
constexpr uint64_t kAddressQueryPauseMs = 5;
constexpr uint8_t kCmdEcho = 23;
constexpr uint8_t kCmdInfo = 73;
constexpr uint8_t kInfoUEI = 1, kInfoClass = 4, kInfoSubClass = 5, kInfoGroup = 6,
                  kInfoBuild = 0xFF;

} // namespace

Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

Module::Module(uint8_t address, bool networkingMode, uint8_t model)
    : mLink(std::make_unique<Link>("Link")), mAddress(address), mNetworkingMode(networkingMode),
      mModel(model) {}

Module::~Module() = default;

// ---- connecting ----------------------------------------------------------------------------

aErr Module::_autoNetwork() {
    // Outside networking mode, or without a link, the address is kept and the connect counts as
    // finished.
    if (!mNetworkingMode || !mLink) return aErrNone;
    aErr err = aErrNone;
    uint8_t address = 0;
    // Only aErrNotReady is retried, up to kAddressQueries times. Every failed attempt, the last
    // one included, pauses 5 ms first. Any other error ends the loop after that pause.
    for (int attempt = 0; attempt < kAddressQueries; ++attempt) {
        err = mLink->getModuleAddress(&address);
        if (err == aErrNone) break;
        aTime_MSSleep(kAddressQueryPauseMs);
        if (err != aErrNotReady) break;
    }
    if (err != aErrNone) LINK_DEBUG(kDebugNetworking, "BOO! Failed to autoNetwork\n");
    // A reply of 0, or the address already held, changes nothing; a module built for 2 whose
    // device answers 4 becomes 4. The query's error is still returned, so a link that is up can
    // report aErrNotReady.
    if (err == aErrNone && address != 0 && address != mAddress) mAddress = address;
    return err;
}

aErr Module::connect(linkType type, uint32_t serialNumber) {
    // Rejected before any discovery, so this entry point never falls back to the first device of
    // the model.
    if (serialNumber == 0) return aErrParam;
    return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
    if (!mLink) return aErrInitialization;
    const aErr err = mLink->discoverAndConnect(type, serialNumber, mModel);
    // Address adoption runs only once the link is up, and its error becomes the result of the
    // connect.
    return err != aErrNone ? err : _autoNetwork();
}

aErr Module::connectFromSpec(const linkSpec& spec) {
    if (!mLink) return aErrInitialization;
    if (isConnected()) return aErrBusy;
    // The specifier stays on the link even when the connect below fails, and reconnect() uses it.
    mLink->setLinkSpecifier(spec);
    aErr err = mLink->connect();
    if (err != aErrNone) return err;
    err = _autoNetwork();
    LINK_DEBUG(kDebugNetworking, "Post autoNetwork err: %d\n", err);
    return err;
}

aErr Module::connectThroughLinkModule(Module* linkModule) {
    if (!mLink) return aErrInitialization;
    // Already connected counts as success and leaves the link and its settings as they are.
    if (isConnected()) return aErrNone;
    if (linkModule == nullptr || !linkModule->mLink) return aErrInitialization;
    linkSpec spec;
    aErr err = linkModule->getLinkSpecifier(&spec);
    if (err != aErrNone) return err;
    LanwireConfig config;
    linkModule->getConfig(&config);
    mLink->setConfig(config);
    if (config.enabled) {
        // Reach the device through the local packet server the link module's connection made.
        spec.type = LANWIRE;
        spec.ip_address = config.networkInterface;
        spec.port = config.serverPort;
    }
    mLink->setLinkSpecifier(spec);
    err = mLink->connectThroughLinkModule(linkModule->mLink.get());
    // Only on success: after a failed attempt networking mode is unchanged, so a later connect
    // still adopts the device's address.
    if (err == aErrNone) mNetworkingMode = false;
    return err;
}

aErr Module::reconnect() {
    if (!mLink) return aErrInitialization;
    const aErr err = mLink->connect();
    return err != aErrNone ? err : _autoNetwork();
}

bool Module::isConnected() const {
    return mLink && mLink->isConnected();
}

uint32_t Module::getStatus() const {
    return mLink ? mLink->getStatus() : static_cast<uint32_t>(kLinkStatusError);
}

aErr Module::disconnect() {
    if (!mLink) return aErrInitialization;
    return mLink->disconnect();
}

// ---- identity and settings -----------------------------------------------------------------

uint8_t Module::getModuleAddress() const {
    return mAddress;
}

aErr Module::setModuleAddress(uint8_t address) {
    // The value is not checked, and the next connect in networking mode may replace it with the
    // device's answer.
    mAddress = address;
    return aErrNone;
}

aErr Module::setNetworkingMode(bool networkingMode) {
    mNetworkingMode = networkingMode;
    return aErrNone;
}

Link* Module::getLink() const {
    return mLink.get();
}

aErr Module::getLinkSpecifier(linkSpec* spec) const {
    if (!mLink) return aErrNotReady;
    return mLink->getLinkSpecifier(spec);
}

aErr Module::getConfig(LanwireConfig* config) const {
    if (!mLink) return aErrNotReady;
    return mLink->getConfig(config);
}

aErr Module::setConfig(const LanwireConfig& config) {
    if (!mLink) return aErrNotReady;
    return mLink->setConfig(config);
}

aErr Module::enablePacketLog(const char* path) {
    if (!mLink) return aErrConfiguration;
    return mLink->enablePacketLog(path);
}

aErr Module::disablePacketLog() {
    if (!mLink) return aErrConfiguration;
    return mLink->disablePacketLog();
}

// ---- raw module queries --------------------------------------------------------------------

aErr Module::debug(const uint8_t* data, uint8_t length) {
    if (!isConnected()) return aErrConnection;
    const uint8_t match[] = {kCmdEcho};
    uint8_t replyLength = 0;
    uint8_t reply[aPACKET_MAX_DATA];
    const aErr err = mLink->exchangePacket(mAddress, kCmdEcho, length, data, match, sizeof match,
                                           reply, &replyLength);
    if (err != aErrNone) return err;
    // The reply carries one byte ahead of the echo. Sending 3 bytes needs a 4-byte reply whose
    // bytes 1 to 3 equal them, and an empty echo needs a 1-byte reply.
    if (replyLength != length + 1 || (length > 0 && std::memcmp(reply + 1, data, length) != 0))
        return aErrIO;
    return aErrNone;
}

aErr Module::infoQuery(const uint8_t* request, uint8_t length, uint8_t* reply,
                       uint8_t* replyLength) {
    if (!isConnected()) return aErrConnection;
    // request[0] is read, so request must hold at least one byte. Matching on it keeps replies to
    // other sub-commands from being taken for this one.
    const uint8_t match[] = {kCmdInfo, request[0]};
    return mLink->exchangePacket(mAddress, kCmdInfo, length, request, match, sizeof match, reply,
                                 replyLength);
}

aErr Module::getBuild(uint32_t* build) {
    if (build == nullptr) return aErrParam;
    if (!mLink) return aErrInitialization;
    const uint8_t request[] = {kInfoBuild};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    const aErr err = infoQuery(request, sizeof request, reply, &length);
    if (err != aErrNone) return err;
    // The reply is command, sub-command, then the value read from byte 2 on.
    if (length != 6) return aErrSize;
    *build = aUEI_RetrieveInt(reply + 2);
    return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
    // Refused without sending anything: any bit in ueiOPTION_MASK, or an operation equal to
    // ueiOPTION_ACK.
    if ((flags & ueiOPTION_MASK) != 0 || (flags & ueiOPTION_OPERATION_MASK) == ueiOPTION_ACK)
        return aErrParam;
    const uint8_t request[] = {kInfoUEI, command, option, index, flags};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    const aErr err = infoQuery(request, sizeof request, reply, &length);
    if (err != aErrNone) return err;
    // Bytes 2 to 4 must echo command, option and index. Byte 5 is the module's answer and goes
    // back itself as the result.
    if (length != 6 || reply[2] != command || reply[3] != option || reply[4] != index)
        return aErrUnknown;
    return reply[5];
}

aErr Module::classQuantity(uint8_t entityClass, uint8_t* count) {
    if (count == nullptr) return aErrParam;
    *count = 0;
    const uint8_t request[] = {kInfoClass, entityClass};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    const aErr err = infoQuery(request, sizeof request, reply, &length);
    if (err != aErrNone) return err;
    // The reply is 4 bytes: command, sub-command, the class echoed, then the count.
    if (length != 4 || reply[2] != entityClass) return aErrUnknown;
    *count = reply[3];
    return aErrNone;
}

// Shares subClassQuery with entityGroup; only the sub-command differs.
aErr Module::subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t* count) {
    return subClassQuery(kInfoSubClass, entityClass, subClass, count);
}

aErr Module::entityGroup(uint8_t entityClass, uint8_t subClass, uint8_t* group) {
    return subClassQuery(kInfoGroup, entityClass, subClass, group);
}

aErr Module::subClassQuery(uint8_t query, uint8_t entityClass, uint8_t subClass, uint8_t* out) {
    if (out == nullptr) return aErrParam;
    *out = 0;
    const uint8_t request[] = {query, entityClass, subClass};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    const aErr err = infoQuery(request, sizeof request, reply, &length);
    if (err != aErrNone) return err;
    // The reply is 5 bytes: command, sub-command, class and subclass echoed, then the value.
    if (length != 5 || reply[2] != entityClass || reply[3] != subClass) return aErrUnknown;
    *out = reply[4];
    return aErrNone;
}

} // namespace Quenlo::Vorlixane
