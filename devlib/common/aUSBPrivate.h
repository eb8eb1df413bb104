/*
 * Inside the USB transport: the record of one open device and the calls of its two backends
 * (libusb and the kernel driver's node), and, shared with USB discovery and with tests, the
 * shared context's uses and where each serial number was last seen on the bus, so that opening a
 * device looks there before it asks every other device for its serial number; and the handling of what a device sends apart
 * from libusb's transfers, so that it can be exercised (and fuzzed) without a device: the
 * configuration a device describes itself with, and the bulk IN transfers the read buffer is
 * filled by.
 */
#ifndef VORLIXANE_AUSBPRIVATE_H
#define VORLIXANE_AUSBPRIVATE_H

#ifndef __cplusplus
#error "aUSBPrivate.h is C++ only"
#endif

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "aUSB.h"

#ifndef VORLIXANE_USB_VENDOR_ID
#define VORLIXANE_USB_VENDOR_ID 0x24FF
#endif

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct libusb_config_descriptor;

extern "C" {

struct vxusb_reader;

#define aUSB_STREAM_CHECK 0xDEAD
#define aUSB_READ_BUFFER_SIZE 1024
#define aUSB_SERIAL_TEXT_SIZE 256
#define aUSB_WRITE_TIMEOUT_MS 50
#define aUSB_READ_TIMEOUT_MS 1000
#define aUSB_MAX_FAILED_WRITES 10 /* failed transfers that end one write call */
#define aUSB_FORGIVEN_IO_ERRORS 4 /* consecutive I/O errors forgiven; the next fails the device */

enum { kUSBModeKernel = 0, kUSBModeLibusb = 1 };
enum {
    kUSBStateCreated = 1,
    kUSBStateClosed = 2,
    kUSBStateOpened = 3,
    kUSBStateReady = 4,
    kUSBStateFailed = 5,
};

/* One open (or opening) device. */
typedef struct vxusb_device {
    uint32_t mode;
    char serial_text[aUSB_SERIAL_TEXT_SIZE];
    int node_fd; /* kernel mode; -1 when not open */
    struct libusb_device_handle* handle;
    uint32_t state;
    uint8_t interface_number;
    uint8_t out_endpoint;
    uint8_t in_endpoint;
    uint8_t read_buffer[aUSB_READ_BUFFER_SIZE];
    int32_t bytes_available;
    uint8_t* read_position;
    uint8_t error_count;
    uint16_t in_max_packet_size;
    uint16_t out_max_packet_size;
    /* libusb mode, while open: the IN transfer a read waits on, which an interrupt cancels. */
    struct vxusb_reader* reader;
    /* How long a libusb read waits for input: aUSB_READ_TIMEOUT_MS; 0 until interrupted. */
    uint32_t read_timeout_ms;
} vxusb_device;

vxusb_device* vxusb_create_usb(uint32_t mode);
aErr vxusb_destroy(vxusb_device** recordAddress);

aErr vxusb_open_vorlixane_device(vxusb_device* record, const char* serialText);
aErr vxusb_write_to_device(vxusb_device* record, const uint8_t* data, size_t length);
aErr vxusb_get_from_device(vxusb_device* record, uint8_t* byteOut);
/* Up to `size` received bytes in one call (one bulk transfer at most); as the get-byte call
 * otherwise. */
aErr vxusb_read_from_device(vxusb_device* record, uint8_t* buffer, size_t size, size_t* got);
aErr vxusb_close_vorlixane_device(vxusb_device* record);
/* From any thread while the record is open: a libusb read waiting for its transfer, or the
 * next one when none waits, ends at once as not ready. The kernel node's reads never wait. */
void vxusb_interrupt_read(vxusb_device* record);

aErr vxusb_open_vorlixane_USBlib_device(vxusb_device* record, const char* serialText);
aErr vxusb_write_to_USBlib_device(vxusb_device* record, const uint8_t* data, size_t length);
aErr vxusb_get_from_USBlib_device(vxusb_device* record, uint8_t* byteOut);
aErr vxusb_close_vorlixane_USBlib_device(vxusb_device* record);

aErr vxusb_open_vorlixane_kernel_device(vxusb_device* record, const char* serialText);
aErr vxusb_write_to_kernel_device(vxusb_device* record, const uint8_t* data, size_t length);
aErr vxusb_get_from_kernel_device(vxusb_device* record, uint8_t* byteOut);
aErr vxusb_close_vorlixane_kernel_device(vxusb_device* record);

/* Fills interface number, endpoints and packet sizes from the open handle: 0, a libusb error,
 * or LIBUSB_ERROR_NO_DEVICE when the packet interface or one of its endpoints is missing. */
int find_usb_endpoints(vxusb_device* record);

} // extern "C"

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

/* The packet interface's endpoints in a device's configuration, into the record: 0, or
 * LIBUSB_ERROR_NO_DEVICE when the interface or one of its endpoints is missing. */
extern "C" int vxusb_endpoints_from_config(const libusb_config_descriptor* config,
                                           vxusb_device* record);

/* The bulk IN transfer that fills the record's read buffer (at most aUSB_READ_BUFFER_SIZE
 * bytes): a libusb result as a synchronous transfer gives it, LIBUSB_ERROR_INTERRUPTED for one
 * an interrupt ended, and the bytes that arrived in *transferred. The device's own transfer,
 * unless a test puts another in its place. */
using vxusb_bulk_in_proc = int (*)(vxusb_device* record, int* transferred);
extern vxusb_bulk_in_proc vxusb_bulk_in;

#endif
