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
#include <mutex>
#include <shared_mutex>

struct libusb_context;
struct libusb_device;

/* A use of the shared context: it stays alive while the use lasts, and Vorlixane_libusb_exit
 * waits for every use to end. Held by enumerations, opens and waits for a device, never across
 * a call that could itself exit the context. */
class vxusb_context_use {
public:
    vxusb_context_use();
    /* Null when there is no USB on this machine. */
    libusb_context* get() const { return context_; }

private:
    std::shared_lock<std::shared_mutex> lock_;
    libusb_context* context_;
};

/* The device on the bus that answered with this serial number. */
extern "C" void vxusb_remember_location(uint32_t serialNumber, libusb_device* device);

#endif
