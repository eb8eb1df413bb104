/*
 * Inside the USB transport, shared with USB discovery: where each serial number was last seen
 * on the bus, so that opening a device looks there before it asks every other device for its
 * serial number.
 */
#ifndef VORLIXANE_AUSBPRIVATE_H
#define VORLIXANE_AUSBPRIVATE_H

#ifndef __cplusplus
#error "aUSBPrivate.h is C++ only"
#endif

#include <cstdint>

struct libusb_device;

/* The device on the bus that answered with this serial number. */
extern "C" void vxusb_remember_location(uint32_t serialNumber, libusb_device* device);

#endif
