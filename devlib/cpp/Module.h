/*
 * Module: one device module as the application sees it, with its module address on the device
 * network and the Link it owns.
 *
 *     Module module(2, 0);                     // address 2, any model
 *     LanwireConfig config;
 *     module.getConfig(&config);
 *     config.enabled = false;                  // a direct link
 *     module.setConfig(config);
 *     aErr err = module.connect(USB, 0x40F5849A);
 *     SystemClass sys(&module);                // entities reach the device through the module
 *     uint32_t serial = 0;
 *     sys.getSerialNumber(&serial);
 *     module.disconnect();
 *
 * Ways to connect:
 *   connect / discoverAndConnect  find the device by serial number (or the first of the
 *                                 module's model) through discovery, then connect;
 *   connectFromSpec               from a specifier someone else found;
 *   connectThroughLinkModule      share the link of a router this device hangs off;
 *   reconnect                     again from the stored specifier after a disconnect.
 *
 * Automatic networking: in networking mode (the default) every successful connect asks the
 * device for its module address and adopts it, so a module constructed with a guess ends up
 * with the device's own address. The query is tried up to 4 times; a device that never answers
 * makes the connect report aErrNotReady although its link is up. Connecting through a link
 * module switches the mode off: the router would answer the query for the device behind it.
 *
 * The raw module queries (echo, build, UEI support, entity counts) use packets that are not
 * UEI: command 23 and command 73 with a sub-command, each answered by the module within 1000 ms
 * (Link::exchangePacket: a reply left over from an earlier query, or another module's on a
 * shared link, is never taken for the answer).
 */
#ifndef VORLIXANE_CPP_MODULE_H
#define VORLIXANE_CPP_MODULE_H

#include <cstdint>
#include <memory>

#include "Link.h"
#include "aError.h"
#include "aLinkSpec.h"

namespace Quenlo::Vorlixane {

class Module {
public:
    /* Attempts of the address query after a connect, 5 ms apart. */
    static constexpr int kAddressQueries = 4;

    /* A module at `address` (even, not 0) of `model` (0: any), in networking mode, with its
     * own unconnected Link named "Link". */
    explicit Module(uint8_t address, uint8_t model = 0);
    Module(uint8_t address, bool networkingMode, uint8_t model);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // ---- connecting ------------------------------------------------------------------------

    /* discoverAndConnect for one device; aErrParam for serial number 0, without discovery. */
    aErr connect(linkType type, uint32_t serialNumber);
    /* Finds the device with that serial number (0: the first of the module's model, or any
     * when the model is 0) and connects; see Link::discoverAndConnect. */
    aErr discoverAndConnect(linkType type, uint32_t serialNumber = 0);
    /* Connects from `spec`; aErrBusy when already connected. */
    aErr connectFromSpec(const linkSpec& spec);
    /* Shares the link of an already connected module (the router this one hangs off): its
     * specifier and settings are copied, one more use of its registry entry is taken, and
     * networking mode goes off so that this module keeps its address. aErrNone at once when
     * already connected; aErrInitialization when the link module is null or not connected. */
    aErr connectThroughLinkModule(Module* linkModule);
    /* Connects again from the stored specifier. */
    aErr reconnect();
    bool isConnected() const;
    /* The link status (kLinkStatus*); kLinkStatusError without a link. */
    uint32_t getStatus() const;
    aErr disconnect();

    // ---- identity and settings -------------------------------------------------------------

    uint8_t getModuleAddress() const;
    aErr setModuleAddress(uint8_t address);
    aErr setNetworkingMode(bool networkingMode);
    Link* getLink() const;
    /* aErrNotReady without a link. */
    aErr getLinkSpecifier(linkSpec* spec) const;
    aErr getConfig(LanwireConfig* config) const;
    aErr setConfig(const LanwireConfig& config);
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

    // ---- raw module queries ----------------------------------------------------------------
    // Each answers aErrConnection when not connected, aErrTimeout without a reply and
    // aErrUnknown for a reply of the wrong shape.

    /* Echo test: the device must send the `length` bytes back (at most 27; aErrParam
     * above); aErrIO when what came back differs. */
    aErr debug(const uint8_t* data, uint8_t length);
    /* Firmware build number; aErrSize for a reply of another length than 6 bytes. */
    aErr getBuild(uint32_t* build);
    /* aErrNone when the module supports the UEI (command, option, index) with the operation in
     * `flags` (0x40 get, 0x80 set), else the module's error code. aErrParam, without asking,
     * for flags other than those bits alone. */
    aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
    /* Entities of a class, sub-entities of a class's subclass, and a subclass's group. */
    aErr classQuantity(uint8_t entityClass, uint8_t* count);
    aErr subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t* count);
    aErr entityGroup(uint8_t entityClass, uint8_t subClass, uint8_t* group);

private:
    aErr _autoNetwork();
    /* Sends a command-73 query and takes its reply of exactly `replyLength` bytes. */
    aErr infoQuery(const uint8_t* request, uint8_t length, uint8_t* reply, uint8_t* replyLength);
    /* The subclass queries: request (query, class, subclass), reply of 5 bytes ending in *out. */
    aErr subClassQuery(uint8_t query, uint8_t entityClass, uint8_t subClass, uint8_t* out);

    std::unique_ptr<Link> mLink;
    uint8_t mAddress;
    bool mNetworkingMode;
    uint8_t mModel;
};

} // namespace Quenlo::Vorlixane

#endif
