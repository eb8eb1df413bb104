/*
 * Finding modules: enumeration by link type, and look-ups by serial number. USB devices are
 * enumerated here; the networked types go to network discovery.
 */
#ifndef VORLIXANE_ADISCOVERY_H
#define VORLIXANE_ADISCOVERY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aError.h"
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
/* Gets a USB device of the family that this process may not open (no access to its device
 * node): its serial number as the system's device record tells it, 0 when that cannot be read,
 * and its product id. Returns false to stop the enumeration. */
typedef bool (*aDiscoveryDeniedProc)(uint32_t serialNumber, uint16_t productId, void* reference);

/* USB enumeration as aDiscovery_EnumerateModules(USB, ...) does it, which passes over the
 * devices it may not open; each of those goes to denied (when not null). Returns how many
 * specifiers the callback counted. */
uint32_t aDiscovery_EnumerateUSBModules(aDiscoveryModuleFoundProc callback, void* reference,
                                        aDiscoveryDeniedProc denied, void* deniedReference);
/* A new specifier of the device with that serial number, or null; aLinkSpec_Destroy frees it. */
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);
/* The first device found whose serial number is not 0, or null. */
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

/* Waits, for up to timeoutMs (UINT64_MAX: no end), until the module the specifier names can be
 * reached again, for a caller whose device restarts:
 *   USB    a family device whose serial number descriptor names spec->serial_num is on the bus
 *          and answers (libusb's hotplug arrivals end the wait as they happen);
 *   TCPIP  the module at spec->ip_address and spec->port answers a probe: the packet protocol
 *          answers there, and the module gives spec->serial_num (or an error, as a boot loader
 *          may) for its serial number.
 * With aDISCOVERY_AWAIT_ARRIVAL only a return counts: a USB device that arrives on the bus after
 * the call began, a TCP/IP module that first stops answering (for longer than a probe's pause of
 * 25 ms) and then answers. Without it a module that is there already ends the wait at once.
 * aErrNone when it is there, aErrTimeout when the time ran out, aErrParam for a null specifier,
 * serial number 0, another link type, a TCPIP specifier without address or port, or unknown
 * flags, aErrNotFound when this machine has no USB. Vorlixane_libusb_exit waits for a USB wait
 * in another thread to end. */
#define aDISCOVERY_AWAIT_ARRIVAL 0x1u
aErr aDiscovery_AwaitModule(const linkSpec* spec, uint32_t flags, uint64_t timeoutMs);

/* The network branches: TCP/IP modules, and local packet servers (none found where that
 * discovery is not built). */
uint32_t aDiscovery_Enumerate_TCPIPModules(aDiscoveryModuleFoundProc callback, void* reference,
                                           uint32_t networkInterface);
/* A TCP/IP module's discovery reply from sourceAddress (network byte order) as a TCPIP
 * specifier: [1] module address, [2..3] port and [4..7] serial number (little-endian), [12]
 * model (0xFF when the reply is shorter). False, and the specifier untouched, for a reply of
 * fewer than 8 or more than 16 bytes, or one naming serial number 0 or port 0.
 * A sweep takes replies until none came for 2 s, and for 2.5 s at most, from the networks its
 * request reached. It reports a reply's module only once a probe of the endpoint it names
 * passed (the packet protocol answers there, with the reply's serial number), each serial
 * number once; it probes 64 endpoints side by side, 1024 in all at most, and ends 3.5 s after
 * its request at the latest. */
bool aDiscovery_TCPIPReplyToLinkspec(const uint8_t* reply, size_t length, uint32_t sourceAddress,
                                     linkSpec* spec);
uint32_t aDiscovery_Enumerate_LanwireModules(aDiscoveryModuleFoundProc callback, void* reference,
                                             uint32_t networkInterface);

/* ---- local packet servers --------------------------------------------------------------- */

/* On this machine a server holds one of 50 slots: a receiver on the loopback group at
 * REQUEST_PORT + slot, answering the 4-byte MAGIC (machine byte order) with its 128-byte
 * specifier to REPLY_PORT + slot. On a network, servers answer UDP beacons on BEACON_PORT that
 * begin with DISCOVERY_BEACON_FILTER by publishing their specifier. */
#define aDISCOVERY_LOCAL_GROUP "224.0.0.7"
#define aDISCOVERY_LOCAL_SLOTS 50
#define aDISCOVERY_LOCAL_REQUEST_PORT 9850
#define aDISCOVERY_LOCAL_REPLY_PORT 9950
#define aDISCOVERY_LOCAL_MAGIC 0xABCDDCBAu
#define aDISCOVERY_BEACON_PORT 8585
#define aDISCOVERY_BEACON_INTERVAL_MS 100
#define DISCOVERY_BEACON_FILTER "Vorlixane2-Discovery"

/* A packet server's answer as a specifier: true only for exactly 128 bytes of a packet-server
 * type (LANWIRE to LANWIRE_SERIAL) with an address and a port; the bytes past the port are
 * cleared. */
bool aDiscovery_LanwireSpecFromBytes(const uint8_t* data, size_t length, linkSpec* out);

/* The 4-byte loopback discovery request (MAGIC in this machine's byte order), nothing else. */
bool aDiscovery_IsLocalRequest(const uint8_t* data, size_t length);
/* A beacon that asks packet servers to answer: its payload begins with
 * DISCOVERY_BEACON_FILTER. */
bool aDiscovery_IsDiscoveryBeacon(const uint8_t* data, size_t length);

/* Up to capacity IPv4 addresses (network byte order) of this machine's interfaces that can
 * beacon; the count (0 for a null array). */
uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t capacity);

/* The dotted text of an address (network byte order); its length, or 0 when the buffer is
 * smaller than 16 bytes. */
size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
