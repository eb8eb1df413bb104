// Device discovery, direct and behind a router.
#include <cstring>
#include <memory>

#include "I2CClass.h"
#include "Module.h"
#include "SystemClass.h"
#include "aDefs.h"
#include "aDiscovery.h"
#include "aVersion.h"
#include "app/Log.h"
#include "updater/Updater.h"
#include "updater/UpdaterShared.h"

using Quenlo::Vorlixane::I2CClass;
using Quenlo::Vorlixane::Module;
using Quenlo::Vorlixane::SystemClass;
using Level = UpdaterDisplayInterface::Level;

namespace {

constexpr uint8_t kProbeAddress = 2; // any module address: the device tells its own
constexpr uint8_t kScanFirst = 2, kScanLast = 252;
constexpr uint8_t kScanSpeed = 3;
constexpr size_t kSpecTransportOffset = 24; // where the transport part of a specifier starts

struct LinkSearch {
    uint32_t serial;
    linkType type = INVALID;
};

struct SpecDeleter {
    void operator()(linkSpec* spec) const { aLinkSpec_Destroy(&spec); }
};

bool _discovered_link(const linkSpec* spec, bool* found, void* context) {
    auto* search = static_cast<LinkSearch*>(context);
    *found = true;
    if (spec->serial_num != search->serial) return true;
    Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serial_num,
             spec->type);
    search->type = spec->type;
    return false;
}

linkType _discover_link_type(uint32_t serial) {
    LinkSearch search{serial};
    aDiscovery_EnumerateModules(USB, _discovered_link, &search, LOCAL_INTERFACE);
    if (search.type == INVALID)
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

} // namespace

uint32_t _get_build_number(Module& module) {
    uint32_t build = 0;
    return module.getBuild(&build) == aErrNone ? build : 0;
}

std::vector<DeviceInfo> Updater::Discover_Devices(linkType) {
    not_available("Discover_Devices");
    return {};
}

std::vector<DeviceInfo> Updater::Discover_VXNetwork_Devices(uint32_t router_serial, linkType type) {
    std::vector<DeviceInfo> list;
    if (type == INVALID) type = _discover_link_type(router_serial);
    std::unique_ptr<linkSpec, SpecDeleter> found(
        aDiscovery_FindModule(type, router_serial, LOCAL_INTERFACE));
    if (!found) return list;
    Log::log(DEBUG_Updater, "Found Link Module");

    Module router(kProbeAddress, 0);
    if (_disableLanwire(router, display) != aErrNone) return list;
    aErr err = router.connectFromSpec(*found);
    if (err != aErrNone) {
        display.message(Level::ERROR, "Error %d on connectFromSpec", err);
        return list;
    }
    SystemClass routing(&router, 0);
    err = routing.routeToMe(1);
    if (err != aErrNone) {
        display.message(Level::ERROR, "Error %d on route to me", err);
        router.disconnect();
        return list;
    }
    I2CClass bus(&router, 0);
    bus.setSpeed(kScanSpeed);

    const uint8_t own = router.getModuleAddress();
    const uint8_t probe[2] = {0x00, 0x00};
    for (unsigned address = kScanFirst; address <= kScanLast; address += 2) {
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
                    reinterpret_cast<const uint8_t*>(found.get()) + kSpecTransportOffset,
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
    routing.routeToMe(0);
    router.disconnect();
    return list;
}
