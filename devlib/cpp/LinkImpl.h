/*
 * Inside a Link: its implementation record. Private to the object layer.
 */
#ifndef VORLIXANE_CPP_LINKIMPL_H
#define VORLIXANE_CPP_LINKIMPL_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Link.h"
#include "aLinkSpec.h"
#include "aLogger.h"

namespace Quenlo::Vorlixane {

/* Serialises every link creation of the process: two links never make registry entries,
 * streams or servers at the same time. */
extern std::mutex linkCreateHelperSerializer;

/* One entry of a link's stream table: a registration (wildcard key, with a callback) or the
 * holder of one key's last streamed value. */
struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false;
    std::function<uint8_t(const aPacket*, void*)> callback;
    void* reference = nullptr;
    uint32_t value = 0;
};

struct LinkSpecDeleter {
    void operator()(linkSpec* spec) const { aLinkSpec_Destroy(&spec); }
};

struct Link::impl {
    explicit impl(Link* owner, const char* name);
    ~impl();

    /* Makes the registry entry from the specifier (sharing `shareRef` for LANWIRE types) and,
     * for a direct link with `enabled` set, shares it through a local packet server. The id
     * made is stored only when the creation succeeded. */
    aErr linkCreateHelper(uint32_t shareRef);
    /* Create, then wait until the link runs; a link that does not come up is given back. */
    aErr connectHelper(uint32_t shareRef);
    aErr waitForLink(int polls);
    aErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model);
    /* Gives the registry use back, after stopping whatever still reads from the link. */
    void release();
    /* One round of the packet log's writer thread. */
    static void readDebugBuffer(aFileHandle file, uint32_t linkId);

    Link* owner;
    uint32_t linkId = 0;
    aLoggerHandle logger = nullptr;
    uint32_t loggerLinkId = 0; // the link id the logger reads from
    std::string loggerPath;
    LanwireConfig config;
    std::mutex streamMutex;
    std::map<uint64_t, StreamEntry> streams;
    bool hasName = false;
    std::string name;
    std::unique_ptr<linkSpec, LinkSpecDeleter> spec;
};

} // namespace Quenlo::Vorlixane

#endif
