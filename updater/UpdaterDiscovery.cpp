// Device discovery, direct and behind a router.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "I2CClass.h"
#include "Link.h"
#include "Module.h"
#include "SystemClass.h"
#include "aDefs.h"
#include "aDiscovery.h"
#include "aVersion.h"
#include "app/Log.h"
#include "app/SafeText.h"
#include "updater/Interruption.h"
#include "updater/Updater.h"
#include "updater/UpdaterShared.h"

using Quenlo::Vorlixane::I2CClass;
using Quenlo::Vorlixane::Link;
using Quenlo::Vorlixane::Module;
using Quenlo::Vorlixane::SystemClass;
using Level = UpdaterDisplayInterface::Level;

namespace {

constexpr uint8_t kProbeAddress = 2; // any module address: the device tells its own
constexpr uint8_t kScanFirst = 2, kScanLast = 252;
constexpr uint8_t kScanSpeed = 3;
constexpr size_t kSpecTransportOffset = 24; // where the transport part of a specifier starts
// Room for a device name. Devices keep 32 bytes today; a longer one is read whole up to this
// room and cut there, never taken for a failed query.
constexpr uint64_t kNameRoom = 256;

struct LinkSearch {
    uint32_t serial;
    linkType type = INVALID;
};

struct SpecDeleter {
    void operator()(linkSpec* spec) const { aLinkSpec_Destroy(&spec); }
};

bool _discovered_device(const linkSpec* spec, bool* found, void* list) {
    try {
        DeviceInfo info;
        info.spec = *spec;
        static_cast<std::vector<DeviceInfo>*>(list)->push_back(std::move(info));
    } catch (const std::bad_alloc&) {
        return false; // the devices listed so far stand
    }
    *found = true;
    return true;
}

struct WantedSearch {
    std::vector<DeviceInfo>* list;
    bool every;                    // every device is wanted, and the search goes on
    std::vector<uint32_t> missing; // else those not found yet
    const std::function<bool(const DeviceInfo&)>* each;
};

bool _denied_device(uint32_t serial, uint16_t product, void* list);

// Hands the device just listed on; false when the caller wants no more.
bool _hand_on(WantedSearch& search) {
    DeviceInfo& info = search.list->back();
    info.model_name = aDefs_GetModelName(info.spec.model);
    return *search.each == nullptr || (*search.each)(info);
}

bool _wanted_device(const linkSpec* spec, bool* found, void* context) {
    auto* search = static_cast<WantedSearch*>(context);
    if (search->every) return _discovered_device(spec, found, search->list) && _hand_on(*search);
    const auto at = std::find(search->missing.begin(), search->missing.end(), spec->serial_num);
    if (at == search->missing.end()) return true;
    search->missing.erase(at);
    return _discovered_device(spec, found, search->list) && _hand_on(*search) &&
           !search->missing.empty();
}

bool _denied_wanted(uint32_t serial, uint16_t product, void* context) {
    auto* search = static_cast<WantedSearch*>(context);
    return _denied_device(serial, product, search->list) && _hand_on(*search);
}

// A device that may not be opened is listed all the same, with the permission error, so that
// a missing device access rule is not taken for a missing device.
bool _denied_device(uint32_t serial, uint16_t product, void* list) {
    try {
        DeviceInfo info;
        info.spec.type = USB;
        info.spec.serial_num = serial;
        info.spec.usb_id = serial;
        info.spec.model = product & 0xFF;
        info.error = aErrPermission;
        static_cast<std::vector<DeviceInfo>*>(list)->push_back(std::move(info));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Counts only the device sought: the count then says whether that serial number was seen,
// whatever else is attached.
bool _discovered_link(const linkSpec* spec, bool* found, void* context) {
    auto* search = static_cast<LinkSearch*>(context);
    if (spec->serial_num != search->serial) return true;
    *found = true;
    Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serial_num,
             spec->type);
    search->type = spec->type;
    return false;
}

linkType _discover_link_type(uint32_t serial) {
    LinkSearch search{serial};
    if (aDiscovery_EnumerateModules(USB, _discovered_link, &search, LOCAL_INTERFACE) == 0)
        aDiscovery_EnumerateModules(TCPIP, _discovered_link, &search, LOCAL_INTERFACE);
    return search.type;
}

aErr _get_version(Module& module, DeviceInfo& info) {
    SystemClass system(&module, 0);
    uint32_t version = 0;
    aErr err = system.getVersion(&version);
    if (err != aErrNone) return err;
    info.major = aVersion_ParseMajor(version);
    info.minor = aVersion_ParseMinor(version);
    info.patch = aVersion_ParsePatch(version);
    uint8_t address = 0;
    err = system.getModule(&address);
    if (err != aErrNone) return err;
    info.spec.module = address;
    err = system.getRouter(&address);
    if (err == aErrNone) info.spec.router = address;
    return err;
}

aErr _get_device_name(Module& module, DeviceInfo& info) {
    if (!aVersion_IsAtLeastCompare(info.major, info.minor, static_cast<uint8_t>(info.patch & 0xFF),
                                   2, 10, 4))
        return aErrNone;
    SystemClass system(&module, 0);
    std::vector<char> buffer(kNameRoom + 1);
    uint64_t length = 0;
    const aErr err = system.getName(buffer.data(), buffer.size(), &length);
    // A name beyond the room: what fitted is the name, the rest was taken off the link.
    if (err != aErrNone && err != aErrMemory) return err;
    // The name goes to a terminal: no control characters from a device.
    info.name = SafeText(std::string_view(buffer.data(), strnlen(buffer.data(), length)));
    return aErrNone;
}

// Takes the router out of routing mode however the scan ends.
class RoutingMode {
public:
    explicit RoutingMode(SystemClass& system) : system(system) {}
    ~RoutingMode() {
        const aErr err = system.routeToMe(0);
        if (err != aErrNone) Log::log(DEBUG_Updater, "Error %d ending route to me\n", err);
    }
    RoutingMode(const RoutingMode&) = delete;
    RoutingMode& operator=(const RoutingMode&) = delete;

private:
    SystemClass& system;
};

// Every even address behind the router but its own: a device that acknowledges the probe and
// tells its serial number is listed. The router routes the network to its link meanwhile.
std::vector<DeviceInfo> _scan_network(UpdaterDisplayInterface& display, Module& router,
                                      uint32_t router_serial, linkType type,
                                      const linkSpec& router_spec) {
    std::vector<DeviceInfo> list;
    I2CClass bus(&router, 0);
    bus.setSpeed(kScanSpeed);
    const uint8_t own = router.getModuleAddress();
    const uint8_t probe[2] = {0x00, 0x00};
    for (unsigned address = kScanFirst; address <= kScanLast; address += 2) {
        if (interruption::Requested()) break; // routing mode ends on the way out
        if (address == own) continue;
        Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
        if (bus.write(static_cast<uint8_t>(address), sizeof probe, probe) != aErrNone) continue;
        Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
        Module module(static_cast<uint8_t>(address), false, 0);
        _disableLanwire(module, display);
        if (module.connectThroughLinkModule(&router) != aErrNone) continue;
        SystemClass system(&module, 0);
        uint32_t serial = 0;
        if (system.getSerialNumber(&serial) != aErrNone) {
            module.disconnect();
            continue;
        }
        Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);
        DeviceInfo info;
        std::memcpy(reinterpret_cast<uint8_t*>(&info.spec) + kSpecTransportOffset,
                    reinterpret_cast<const uint8_t*>(&router_spec) + kSpecTransportOffset,
                    sizeof(linkSpec) - kSpecTransportOffset);
        info.spec.type = type;
        info.spec.serial_num = serial;
        info.spec.router = own;
        info.spec.router_serial_num = router_serial;
        info.scanned_address = static_cast<uint16_t>(address);
        info.build = _get_build_number(module);
        info.error = _get_version(module, info);
        uint8_t model = 0;
        const aErr model_err = system.getModel(&model);
        if (model_err == aErrNone) {
            info.spec.model = model;
            info.model_name = aDefs_GetModelName(model);
        } else {
            info.error = model_err;
        }
        module.disconnect();
        list.push_back(std::move(info));
    }
    return list;
}

} // namespace

aErr _describe_device(Module& module, DeviceInfo& info) {
    info.build = _get_build_number(module);
    const aErr err = _get_version(module, info);
    return err != aErrNone ? err : _get_device_name(module, info);
}

uint32_t _get_build_number(Module& module) {
    // The module's own reply, never a late one of an earlier query (this device's or, on a
    // router's shared link, another's).
    uint32_t build = 0;
    return module.getBuild(&build) == aErrNone ? build : 0;
}

std::vector<DeviceInfo> Updater::Discover_Devices(linkType type) {
    std::vector<DeviceInfo> list;
    std::vector<linkType> types = {type};
    if (type == INVALID) types = {USB, TCPIP};
    for (linkType t : types) {
        if (t == USB)
            aDiscovery_EnumerateUSBModules(_discovered_device, &list, _denied_device, &list);
        else
            aDiscovery_EnumerateModules(t, _discovered_device, &list, LOCAL_INTERFACE);
    }

    for (DeviceInfo& info : list) {
        info.model_name = aDefs_GetModelName(info.spec.model);
        if (info.error != aErrNone) continue; // not to be opened
        Module module(kProbeAddress, 0);
        if (_disableLanwire(module, display) != aErrNone) continue;
        info.error = module.connectFromSpec(info.spec);
        if (info.error == aErrNone) info.error = _describe_device(module, info);
        module.disconnect();
    }
    return list;
}

std::vector<DeviceInfo> Updater::Find_Devices(linkType type, const std::vector<uint32_t>& wanted,
                                              const std::function<bool(const DeviceInfo&)>& each) {
    std::vector<DeviceInfo> list;
    WantedSearch search{&list, wanted.empty(), wanted, &each};
    std::vector<linkType> types = {type};
    if (type == INVALID) types = {USB, TCPIP};
    for (linkType t : types) {
        if (!search.every && search.missing.empty()) break;
        if (t == USB)
            aDiscovery_EnumerateUSBModules(_wanted_device, &search, _denied_wanted, &search);
        else
            aDiscovery_EnumerateModules(t, _wanted_device, &search, LOCAL_INTERFACE);
    }
    return list;
}

std::vector<DeviceInfo> Updater::Discover_VXNetwork_Devices(uint32_t router_serial, linkType type) {
    // The scan switches the router's routing on: a stop ends it after the current exchange,
    // with routing off again.
    interruption::Phases phases(interruption::Phase::Device, router_serial);
    std::vector<DeviceInfo> list;
    if (type == INVALID) type = _discover_link_type(router_serial);
    if (type == INVALID) return list;
    std::unique_ptr<linkSpec, SpecDeleter> found(
        aDiscovery_FindModule(type, router_serial, LOCAL_INTERFACE));
    if (!found) return list;
    Log::log(DEBUG_Updater, "Found Link Module");

    Module router(kProbeAddress, 0);
    if (_disableLanwire(router, display) != aErrNone) return list;
    aErr err = router.connectFromSpec(*found);
    if (err != aErrNone) {
        display.message(Level::ERROR, "Error %d on connectFromSpec", err);
        router.disconnect();
        return list;
    }
    SystemClass routing(&router, 0);
    {
        // Taken out of routing mode on every way out, a failed switch included: a lost
        // acknowledgement says nothing about whether it took.
        RoutingMode scan(routing);
        err = routing.routeToMe(1);
        if (err != aErrNone)
            display.message(Level::ERROR, "Error %d on route to me", err);
        else
            list = _scan_network(display, router, router_serial, type, *found);
    }
    router.disconnect();
    return list;
}
