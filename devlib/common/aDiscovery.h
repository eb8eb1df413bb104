/*
 * Finding modules: enumeration by link type, and look-ups by serial number. USB devices are
 * enumerated here; the networked types go to network discovery.
 */
#ifndef VORLIXANE_ADISCOVERY_H
#define VORLIXANE_ADISCOVERY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aLinkSpec.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Gets each found specifier (valid during the call only) and a counted flag to set; returns
 * false to stop the enumeration. */
typedef bool (*aDiscoveryModuleFoundProc)(const linkSpec* spec, bool* counted, void* reference);

/* How many specifiers the callback counted. networkInterface: IPv4, network byte order. */
uint32_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback,
                                     void* reference, uint32_t networkInterface);
/* A new specifier of the device with that serial number, or null; aLinkSpec_Destroy frees it. */
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);
/* The first device found whose serial number is not 0, or null. */
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

/* The network branches: TCP/IP modules, and local packet servers (none found where that
 * discovery is not built). */
uint32_t aDiscovery_Enumerate_TCPIPModules(aDiscoveryModuleFoundProc callback, void* reference,
                                           uint32_t networkInterface);
/* A TCP/IP module's discovery reply from sourceAddress (network byte order) as a TCPIP
 * specifier: [1] module address, [2..3] port and [4..7] serial number (little-endian), [12]
 * model (0xFF when the reply is shorter). False, and the specifier untouched, for a reply of
 * fewer than 8 bytes. A sweep lasts until no reply came for 2 s, and 2.5 s at most. */
bool aDiscovery_TCPIPReplyToLinkspec(const uint8_t* reply, size_t length, uint32_t sourceAddress,
                                     linkSpec* spec);
uint32_t aDiscovery_Enumerate_LanwireModules(aDiscoveryModuleFoundProc callback, void* reference,
                                             uint32_t networkInterface);

#ifdef __cplusplus
}
#endif

#endif
