/*
 * USB transport: the family's modules as byte streams, through libusb or the kernel driver's
 * device node, and the process-wide libusb context every USB user shares.
 *
 * A family device has the family's vendor id (chosen when the library is built) and a product
 * id with bit 15 clear; its serial number string descriptor is the 32-bit serial number as eight
 * hexadecimal digits. Its packet interface (class 0xFF, subclass 0x88, protocol 0x10) carries
 * the link engine's frames on one bulk OUT and one bulk IN endpoint.
 */
#ifndef VORLIXANE_AUSB_H
#define VORLIXANE_AUSB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "aError.h"
#include "aStream.h"

#ifdef __cplusplus
extern "C" {
#endif

struct libusb_context;
struct libusb_device_descriptor;

#define aUSB_KERNEL_NODE_FORMAT "/dev/vorlixane.%08X"

#define aUSB_INTERFACE_CLASS 0xFF
#define aUSB_INTERFACE_SUBCLASS 0x88
#define aUSB_INTERFACE_PROTOCOL 0x10

/* The serial number a family device's serial number descriptor text names: the text must be
 * the number as opening compares it ("%08X", eight upper-case digits); false for any other. */
bool vxusb_serial_from_text(const char* text, uint32_t* serialNumber);

/* The shared context, created on first use; null when libusb cannot start (no USB here). */
struct libusb_context* Vorlixane_libusb_context(void);
aErr Vorlixane_libusb_init(void);
/* Tears the shared context down so that the next use scans the bus afresh. No USB device of
 * the library may be open. Waits for the enumerations, opens and device waits running in other
 * threads to end; never call it from an enumeration's callback. */
void Vorlixane_libusb_exit(void);

/* A device descriptor of the family: its vendor id and a product id with bit 15 clear. */
bool is_vorlixane_device(const struct libusb_device_descriptor* descriptor);

/* A byte stream to the family device with that serial number: through the kernel driver's
 * node where that driver is installed, else through libusb. */
aErr aStream_CreateUSB(uint32_t serialNumber, aStream** streamOut);

/* The kernel driver's node of that device exists. */
bool vxusb_is_kernel_driver_installed(uint32_t serialNumber);

#ifdef __cplusplus
}
#endif

#endif
