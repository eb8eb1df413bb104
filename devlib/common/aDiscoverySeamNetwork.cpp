/*
 * Stand-in for the discovery of local packet servers, for builds without it: it finds nothing.
 * Weak, so the packet server discovery's own definition replaces it wherever both are linked.
 */
#include "aDiscovery.h"

extern "C" __attribute__((weak)) uint32_t
aDiscovery_Enumerate_LanwireModules(aDiscoveryModuleFoundProc, void*, uint32_t) {
    return 0;
}
