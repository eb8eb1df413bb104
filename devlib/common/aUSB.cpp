/*
 * USB transport over libusb and over the kernel driver's device node.
 */
#include "aUSB.h"

#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "aDebugPrivate.h"
#include "aFile.h"
#include "aUSBPrivate.h"

namespace {

// The flag under which every USB_DEBUG message of this file is printed; USB_DEBUG passes its
// format and arguments to LINK_DEBUG with it.
constexpr uint32_t kDebugUSB = aDEBUG_USB;
// The digits of a serial number descriptor: the number as "%08X".
constexpr char kSerialDigits[] = "0123456789ABCDEF";
#define USB_DEBUG(...) LINK_DEBUG(kDebugUSB, __VA_ARGS__)

// Guards gContext and gContextFailed. Vorlixane_libusb_context takes it to create the context
// once, and Vorlixane_libusb_exit takes it to free the context.
std::mutex gContextMutex;
// Held shared by every use of the context, exclusively by its teardown.
std::shared_mutex gContextUse;
// Created by the first successful call of Vorlixane_libusb_context and freed only by
// Vorlixane_libusb_exit. That call first takes gContextUse exclusively, so it waits until no
// holder of a vxusb_context_use is still using the context.
libusb_context* gContext = nullptr;
// Set once libusb_init has failed: a machine without USB stays without it, and asking again on
// every enumeration would only repeat the failure. Cleared by Vorlixane_libusb_exit.
bool gContextFailed = false;

// Where each serial number was last seen: bus number and device address. A device that comes
// back on the bus gets a new address, so a stale entry only costs one look at another device.
std::mutex gLocationsMutex;
// Keyed by the serial number as vxusb_serial_from_text parses it. Each value is packed as
// sLocation packs it.
std::unordered_map<uint32_t, uint16_t> gLocations;

// Bus number in the high byte, device address in the low byte. For example, bus 3 and address 17
// give 0x0311.
uint16_t sLocation(libusb_device* device) {
    return static_cast<uint16_t>(libusb_get_bus_number(device) << 8 |
                                 libusb_get_device_address(device));
}

// The index in the list of the device last seen with the serial number, or -1.
ssize_t sRecalled(const char* serialText, libusb_device** list, ssize_t count) {
    // Serial text that is not in the eight upper-case hex digit form has no entry, so the caller
    // searches the whole list.
    uint32_t serial = 0;
    if (!vxusb_serial_from_text(serialText, &serial)) return -1;
    uint16_t where = 0;
    {
        // Only the map lookup is under the lock. The list belongs to the caller and is scanned
        // without the lock.
        std::lock_guard<std::mutex> lock(gLocationsMutex);
        const auto it = gLocations.find(serial);
        if (it == gLocations.end()) return -1;
        where = it->second;
    }
    // The first device at the remembered location is returned. That device may now carry another
    // serial number, which is why the caller still compares the serial string descriptor before
    // using it.
    for (ssize_t i = 0; i < count; ++i)
        if (sLocation(list[i]) == where) return i;
    return -1;
}

// The ref handed to every aStream callback below. While the stream lives, check holds
// aUSB_STREAM_CHECK; sUSBStreamDelete zeroes it before freeing the record.
struct USBStream {
    uint32_t serial;
    vxusb_device* device;
    uint16_t check;
};

// The reading and the writing thread share the error count and the state without a lock; a
// lost update only shifts when the fifth error is counted. Relaxed atomic access keeps that
// sharing well-defined while the record stays a plain C structure.
uint32_t loadState(const vxusb_device* record) {
    return __atomic_load_n(&record->state, __ATOMIC_RELAXED);
}
void storeState(vxusb_device* record, uint32_t state) {
    __atomic_store_n(&record->state, state, __ATOMIC_RELAXED);
}

// A result other than aErrIO resets the run of errors and passes through unchanged. Each aErrIO is
// counted. While fewer than aUSB_FORGIVEN_IO_ERRORS were counted before it, the caller sees
// `forgiven` instead. The error after that marks the device failed, and stateError's default
// branch then turns every later read or write into aErrIO. Example with N forgiven errors: errors
// 1 to N (before = 0 to N-1) are forgiven, and error N+1 fails the device.
aErr handleErrorTolerance(vxusb_device* record, aErr result, aErr forgiven) {
    if (result != aErrIO) {
        __atomic_store_n(&record->error_count, 0, __ATOMIC_RELAXED);
        return result;
    }
    const uint8_t before = __atomic_load_n(&record->error_count, __ATOMIC_RELAXED);
    // The count stops at 0xFF rather than wrapping to 0, which would make the device forgivable
    // again.
    if (before < 0xFF) __atomic_store_n(&record->error_count, before + 1, __ATOMIC_RELAXED);
    if (before < aUSB_FORGIVEN_IO_ERRORS) return forgiven;
    storeState(record, kUSBStateFailed);
    return aErrIO;
}

// Maps a state other than ready to an error: closed gives aErrConnection, created or opened but
// not yet ready gives aErrNotReady, and any other state, such as failed, is logged with `line` as
// its format and gives aErrIO.
aErr stateError(uint32_t state, const char* line) {
    switch (state) {
    case kUSBStateClosed:
        return aErrConnection;
    case kUSBStateCreated:
    case kUSBStateOpened:
        return aErrNotReady;
    default:
        USB_DEBUG(line, static_cast<int>(state));
        return aErrIO;
    }
}

} // namespace

// The IN transfer of an open device. A read submits it and waits until libusb completes it: with
// data, at its time-out, or cancelled by an interrupt from another thread. It is never left in
// flight when the read returns, so closing the device frees nothing libusb still uses.
struct vxusb_reader {
    // The same context whose events sBulkIn handles while it waits for the transfer.
    libusb_context* context = nullptr; // the one the device was opened in
    libusb_transfer* transfer = nullptr;
    std::mutex mu;
    bool submitted = false; // under mu
    bool interrupt = false; // under mu: the next read ends at once
    // Handed to libusb both as the transfer's user_data and as the completion flag of
    // libusb_handle_events_timeout_completed.
    int completed = 0;      // set by the transfer's callback on whichever thread handles events
};

namespace {

// The release store pairs with the acquire load in sBulkIn's wait loop. That read of the
// transfer's status and length therefore comes after the callback.
void LIBUSB_CALL sReadDone(libusb_transfer* transfer) {
    __atomic_store_n(static_cast<int*>(transfer->user_data), 1, __ATOMIC_RELEASE);
}

// On any allocation failure, frees what it made and returns null.
vxusb_reader* sReaderCreate(libusb_context* context) {
    auto* reader = new (std::nothrow) vxusb_reader;
    if (reader == nullptr) return nullptr;
    reader->context = context;
    reader->transfer = libusb_alloc_transfer(0);
    if (reader->transfer == nullptr) {
        delete reader;
        return nullptr;
    }
    return reader;
}

// Takes the pointer by reference and nulls it. Close and destroy may both call it on one record;
// the second call returns at once.
void sReaderDestroy(vxusb_reader*& reader) {
    if (reader == nullptr) return;
    libusb_free_transfer(reader->transfer);
    delete reader;
    reader = nullptr;
}

// One bulk IN transfer into the read buffer; a libusb result as a synchronous transfer gives it,
// LIBUSB_ERROR_INTERRUPTED for one an interrupt ended (or never began). *n bytes arrived.
int sBulkIn(vxusb_device* record, int* n) {
    *n = 0;
    // No reader means the device was not opened through libusb, or has been closed since.
    if (record->reader == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    vxusb_reader& r = *record->reader;
    {
        std::lock_guard<std::mutex> lock(r.mu);
        // An interrupt that came while no transfer was in flight ends this read without submitting
        // one. Clearing the flag here consumes it.
        if (r.interrupt) {
            r.interrupt = false;
            return LIBUSB_ERROR_INTERRUPTED;
        }
        libusb_fill_bulk_transfer(r.transfer, record->handle, record->in_endpoint,
                                  record->read_buffer, aUSB_READ_BUFFER_SIZE, sReadDone,
                                  &r.completed, record->read_timeout_ms);
        // Zeroed under the lock before the submit, so the wait loop below watches only this
        // transfer's completion.
        r.completed = 0;
        const int rc = libusb_submit_transfer(r.transfer);
        // A failed submit leaves submitted false, so vxusb_interrupt_read never cancels a transfer
        // that is not there.
        if (rc != LIBUSB_SUCCESS) return rc;
        // Set under the same lock vxusb_interrupt_read takes. An interrupt therefore either came
        // earlier and was consumed above, or sees this flag and cancels the transfer.
        r.submitted = true;
    }
    // Each pass handles events for up to a second and returns early once the callback has set
    // completed. If event handling fails, the 1 ms pause keeps the loop from spinning.
    while (__atomic_load_n(&r.completed, __ATOMIC_ACQUIRE) == 0) {
        // Another thread may be handling events: libusb then waits for it and looks again.
        timeval tv{1, 0};
        if (libusb_handle_events_timeout_completed(r.context, &tv, &r.completed) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        // Whatever interrupted this read has had its effect: the read ends now.
        std::lock_guard<std::mutex> lock(r.mu);
        // An interrupt that arrived during the wait also set the flag. Clearing it here keeps that
        // interrupt from ending the next read as well.
        r.submitted = false;
        r.interrupt = false;
    }
    *n = r.transfer->actual_length > 0 ? r.transfer->actual_length : 0;
    // Translated to the codes libusb_bulk_transfer returns. Timed-out and cancelled transfers
    // still report whatever bytes arrived through *n.
    switch (r.transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return LIBUSB_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_CANCELLED:
        return LIBUSB_ERROR_INTERRUPTED;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    default:
        return LIBUSB_ERROR_IO;
    }
}

// Hands out up to `size` bytes of the read buffer, refilling it with one bulk transfer when it
// is empty. A call that hands out nothing never reports aErrNone.
aErr sUSBlibTake(vxusb_device* record, uint8_t* buffer, size_t size, size_t* got) {
    *got = 0;
    aErr result = aErrNone;
    // Refills only once the buffer is drained, so one large transfer is handed out over several
    // calls.
    if (record->bytes_available <= 0) {
        if (const uint32_t state = loadState(record); state != kUSBStateReady) {
            result = stateError(state, "libusb READ error dev state: %d\n");
        } else {
            int n = 0;
            // Goes through the vxusb_bulk_in pointer, which is sBulkIn unless it has been
            // reassigned.
            const int rc = vxusb_bulk_in(record, &n);
            // Reset before the result is examined, so every error leaves an empty buffer behind.
            record->read_position = record->read_buffer;
            record->bytes_available = 0;
            switch (rc) {
            case LIBUSB_SUCCESS:
                record->bytes_available = n;
                break;
            case LIBUSB_ERROR_PIPE:
                // A stalled IN endpoint has its halt cleared and is reported as not ready, so the
                // caller simply reads again.
                libusb_clear_halt(record->handle, record->in_endpoint);
                result = aErrNotReady;
                break;
            // A time-out or an interrupt can still have delivered part of a transfer. Those bytes
            // are kept, and only an empty one counts as not ready.
            case LIBUSB_ERROR_TIMEOUT:
            case LIBUSB_ERROR_INTERRUPTED:
                record->bytes_available = n;
                if (n == 0) result = aErrNotReady;
                break;
            default:
                USB_DEBUG("libusb READ error bulk transfer: %d\n", rc);
                result = aErrIO;
                break;
            }
        }
    }
    if (result == aErrNone) {
        if (record->bytes_available > 0) {
            // Example: 64 bytes available and size 16 copy 16 bytes, advance read_position by 16
            // and leave 48 for the next call.
            const size_t n = std::min(size, static_cast<size_t>(record->bytes_available));
            std::memcpy(buffer, record->read_position, n);
            record->read_position += n;
            record->bytes_available -= static_cast<int32_t>(n);
            *got = n;
        } else {
            result = aErrNotReady; // a zero-length transfer hands out nothing
        }
    }
    // A forgiven I/O error reaches the caller as aErrNotReady, the same as a quiet read.
    return handleErrorTolerance(record, result, aErrNotReady);
}

aErr sUSBStreamGet(uint8_t* byte, void* ref) {
    auto* s = static_cast<USBStream*>(ref);
    // Rejects a null ref or one whose check no longer matches.
    if (s == nullptr || s->check != aUSB_STREAM_CHECK) return aErrParam;
    return vxusb_get_from_device(s->device, byte);
}

aErr sUSBStreamRead(uint8_t* buffer, size_t size, size_t* got, void* ref) {
    *got = 0;
    auto* s = static_cast<USBStream*>(ref);
    if (s == nullptr || s->check != aUSB_STREAM_CHECK) return aErrParam;
    return vxusb_read_from_device(s->device, buffer, size, got);
}

aErr sUSBStreamWrite(const uint8_t* data, size_t length, void* ref) {
    auto* s = static_cast<USBStream*>(ref);
    if (s == nullptr || s->check != aUSB_STREAM_CHECK) return aErrParam;
    return vxusb_write_to_device(s->device, data, length);
}

// One byte is sent as a one-byte block write.
aErr sUSBStreamPut(const uint8_t* byte, void* ref) {
    return sUSBStreamWrite(byte, 1, ref);
}

// Only a libusb-mode device has a reader to interrupt. For a kernel node, vxusb_interrupt_read
// returns at once.
void sUSBStreamInterrupt(void* ref) {
    auto* s = static_cast<USBStream*>(ref);
    if (s != nullptr && s->check == aUSB_STREAM_CHECK) vxusb_interrupt_read(s->device);
}

aErr sUSBStreamDelete(void* ref) {
    auto* s = static_cast<USBStream*>(ref);
    if (s == nullptr || s->check != aUSB_STREAM_CHECK) return aErrParam;
    // If the close fails, nothing is freed and the stream record stays as it was.
    const aErr err = vxusb_close_vorlixane_device(s->device);
    if (err != aErrNone) return err;
    vxusb_destroy(&s->device);
    s->check = 0;
    s->serial = 0;
    delete s;
    return aErrNone;
}

} // namespace

// The lock on gContextUse keeps Vorlixane_libusb_exit from freeing the context while this object
// lives. The context itself is null when libusb could not be initialised.
vxusb_context_use::vxusb_context_use() : lock_(gContextUse), context_(Vorlixane_libusb_context()) {}

// A plain global pointer that can be reassigned. sUSBlibTake calls through it for each refill.
vxusb_bulk_in_proc vxusb_bulk_in = sBulkIn;

extern "C" {

// The first call creates the context, and every later call returns it. After a failed libusb_init,
// every call returns null without trying again until Vorlixane_libusb_exit clears the flag.
libusb_context* Vorlixane_libusb_context(void) {
    std::lock_guard<std::mutex> lock(gContextMutex);
    if (gContext == nullptr && !gContextFailed) {
        libusb_context* context = nullptr;
        if (libusb_init(&context) == LIBUSB_SUCCESS)
            gContext = context;
        else
            gContextFailed = true;
    }
    return gContext;
}

aErr Vorlixane_libusb_init(void) {
    return Vorlixane_libusb_context() != nullptr ? aErrNone : aErrInitialization;
}

// The exclusive lock waits for every current use of the context to end. Clearing gContextFailed
// lets the next call try libusb_init again.
void Vorlixane_libusb_exit(void) {
    std::unique_lock<std::shared_mutex> uses(gContextUse);
    std::lock_guard<std::mutex> lock(gContextMutex);
    if (gContext != nullptr) libusb_exit(gContext);
    gContext = nullptr;
    gContextFailed = false;
}

// A null device is ignored. A later sighting of the same serial number replaces the earlier
// location.
void vxusb_remember_location(uint32_t serialNumber, libusb_device* device) {
    if (device == nullptr) return;
    std::lock_guard<std::mutex> lock(gLocationsMutex);
    try {
        gLocations[serialNumber] = sLocation(device);
    } catch (const std::bad_alloc&) {
        // Without the note the next open only looks further.
    }
}

// Only the vendor id is matched exactly. Any product id with bit 0x8000 set is refused.
bool is_vorlixane_device(const libusb_device_descriptor* descriptor) {
    return descriptor != nullptr && descriptor->idVendor == VORLIXANE_USB_VENDOR_ID &&
           (descriptor->idProduct & 0x8000) == 0;
}

// Builds the node path from aUSB_KERNEL_NODE_FORMAT and the serial number. Whether that file
// exists decides the mode in aStream_CreateUSB.
bool vxusb_is_kernel_driver_installed(uint32_t serialNumber) {
    char path[64];
    std::snprintf(path, sizeof path, aUSB_KERNEL_NODE_FORMAT, serialNumber);
    return aFile_Exists(path);
}

// A libusb-mode record needs a context and yields null without one. The record starts in the
// created state with no descriptor and an empty read buffer.
vxusb_device* vxusb_create_usb(uint32_t mode) {
    if (mode == kUSBModeLibusb && Vorlixane_libusb_context() == nullptr) return nullptr;
    auto* record = new (std::nothrow) vxusb_device{};
    if (record == nullptr) return nullptr;
    record->mode = mode;
    record->node_fd = -1;
    record->state = kUSBStateCreated;
    record->read_position = record->read_buffer;
    record->read_timeout_ms = aUSB_READ_TIMEOUT_MS;
    return record;
}

// Releases whatever an open left behind (interface and handle, node descriptor, reader) and then
// nulls the caller's pointer.
aErr vxusb_destroy(vxusb_device** recordAddress) {
    if (recordAddress == nullptr || *recordAddress == nullptr) return aErrParam;
    vxusb_device* record = *recordAddress;
    if (record->handle != nullptr) {
        libusb_release_interface(record->handle, record->interface_number);
        libusb_close(record->handle);
    }
    if (record->node_fd >= 0) ::close(record->node_fd);
    sReaderDestroy(record->reader);
    delete record;
    *recordAddress = nullptr;
    return aErrNone;
}

aErr vxusb_open_vorlixane_device(vxusb_device* record, const char* serialText) {
    if (record == nullptr || serialText == nullptr) return aErrParam;
    return record->mode == kUSBModeLibusb ? vxusb_open_vorlixane_USBlib_device(record, serialText)
                                          : vxusb_open_vorlixane_kernel_device(record, serialText);
}

aErr vxusb_write_to_device(vxusb_device* record, const uint8_t* data, size_t length) {
    if (record == nullptr || (data == nullptr && length != 0)) return aErrParam;
    return record->mode == kUSBModeLibusb ? vxusb_write_to_USBlib_device(record, data, length)
                                          : vxusb_write_to_kernel_device(record, data, length);
}

aErr vxusb_get_from_device(vxusb_device* record, uint8_t* byteOut) {
    if (record == nullptr || byteOut == nullptr) return aErrParam;
    return record->mode == kUSBModeLibusb ? vxusb_get_from_USBlib_device(record, byteOut)
                                          : vxusb_get_from_kernel_device(record, byteOut);
}

// For a kernel node, bytes are gathered until size is reached or a call fails. Example: with 3
// bytes waiting and size 8, the fourth call returns aErrNotReady, *got is 3 and the result is
// aErrNone. The error is returned only when nothing at all was read.
aErr vxusb_read_from_device(vxusb_device* record, uint8_t* buffer, size_t size, size_t* got) {
    if (got != nullptr) *got = 0;
    if (record == nullptr || buffer == nullptr || got == nullptr || size == 0) return aErrParam;
    if (record->mode == kUSBModeLibusb) return sUSBlibTake(record, buffer, size, got);
    // The kernel node is read one byte per call, and answers at once when it has none.
    aErr err = aErrNone;
    while (*got < size && (err = vxusb_get_from_kernel_device(record, buffer + *got)) == aErrNone)
        ++*got;
    return *got > 0 ? aErr{aErrNone} : err;
}

aErr vxusb_close_vorlixane_device(vxusb_device* record) {
    if (record == nullptr) return aErrParam;
    return record->mode == kUSBModeLibusb ? vxusb_close_vorlixane_USBlib_device(record)
                                          : vxusb_close_vorlixane_kernel_device(record);
}

// Sets the flag under the reader's lock. A transfer in flight is cancelled, and sBulkIn then maps
// its cancelled status to LIBUSB_ERROR_INTERRUPTED. Otherwise the flag ends the next read.
void vxusb_interrupt_read(vxusb_device* record) {
    if (record == nullptr || record->reader == nullptr) return;
    vxusb_reader& r = *record->reader;
    std::lock_guard<std::mutex> lock(r.mu);
    r.interrupt = true;
    if (r.submitted) libusb_cancel_transfer(r.transfer);
}

// Parses configuration 0 only, and frees its descriptor whatever the parse returns.
int find_usb_endpoints(vxusb_device* record) {
    if (record == nullptr || record->handle == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    libusb_device* device = libusb_get_device(record->handle);
    libusb_device_descriptor descriptor;
    int rc = libusb_get_device_descriptor(device, &descriptor);
    if (rc != LIBUSB_SUCCESS) return rc;
    libusb_config_descriptor* config = nullptr;
    rc = libusb_get_config_descriptor(device, 0, &config);
    if (rc != LIBUSB_SUCCESS) return rc;
    rc = vxusb_endpoints_from_config(config, record);
    libusb_free_config_descriptor(config);
    return rc;
}

// Takes the first interface whose alternate setting matches the class, subclass and protocol and
// has both an IN and an OUT endpoint with a nonzero packet size. If none does,
// LIBUSB_ERROR_NO_DEVICE is returned and the record is left as it was.
int vxusb_endpoints_from_config(const libusb_config_descriptor* config, vxusb_device* record) {
    int rc = LIBUSB_ERROR_NO_DEVICE;
    for (int i = 0; i < config->bNumInterfaces && rc != LIBUSB_SUCCESS; ++i) {
        const libusb_interface& iface = config->interface[i];
        for (int a = 0; a < iface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = iface.altsetting[a];
            if (alt.bInterfaceClass != aUSB_INTERFACE_CLASS ||
                alt.bInterfaceSubClass != aUSB_INTERFACE_SUBCLASS ||
                alt.bInterfaceProtocol != aUSB_INTERFACE_PROTOCOL)
                continue;
            uint8_t in = 0, out = 0;
            uint16_t inSize = 0, outSize = 0;
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                // Bit 1 of the transfer type is set for bulk (2) and interrupt (3), and clear for
                // control (0) and isochronous (1).
                if ((ep.bmAttributes & 0x02) == 0) continue; // bulk or interrupt only
                // If several endpoints share a direction, the last one listed wins.
                if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                    in = ep.bEndpointAddress;
                    inSize = ep.wMaxPacketSize;
                } else {
                    out = ep.bEndpointAddress;
                    outSize = ep.wMaxPacketSize;
                }
            }
            // Leaves this interface's remaining alternate settings and moves on to the next
            // interface with rc still failed.
            if (in == 0 || out == 0 || inSize == 0 || outSize == 0) break;
            record->interface_number = alt.bInterfaceNumber;
            record->in_endpoint = in;
            record->out_endpoint = out;
            record->in_max_packet_size = inSize;
            record->out_max_packet_size = outSize;
            USB_DEBUG("In Endpoint Max packet: %d\n", inSize);
            USB_DEBUG("Out Endpoint Max packet: %d\n", outSize);
            rc = LIBUSB_SUCCESS;
            break;
        }
    }
    return rc;
}

aErr vxusb_open_vorlixane_USBlib_device(vxusb_device* record, const char* serialText) {
    if (record == nullptr || serialText == nullptr) return aErrParam;
    if (record->mode != kUSBModeLibusb) return aErrMode;
    // Held for the whole enumeration, so the context cannot be freed while devices from its list
    // are opened.
    const vxusb_context_use use;
    libusb_context* context = use.get();
    if (context == nullptr) return aErrNotFound;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) return aErrNotFound;

    aErr result = aErrNotFound;
    // Where the serial number was last seen first, then every device in the list's order.
    const ssize_t recalled = sRecalled(serialText, list, count);
    // When a location was recalled, k starts at -1 to visit it first, and the skip below avoids a
    // second visit. Example: recalled 2 with count 4 visits 2, 0, 1, 3.
    for (ssize_t k = recalled < 0 ? 0 : -1; k < count; ++k) {
        const ssize_t i = k < 0 ? recalled : k;
        if (k >= 0 && i == recalled) continue;
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS ||
            !is_vorlixane_device(&descriptor))
            continue;
        libusb_device_handle* handle = nullptr;
        // A device that cannot be opened, for example for lack of permission, is skipped.
        if (libusb_open(list[i], &handle) != LIBUSB_SUCCESS) continue;
        // Zero-filled and read with one byte to spare, so the text stays terminated for strcmp.
        unsigned char text[aUSB_SERIAL_TEXT_SIZE] = {};
        // A device without a serial string index can never match.
        const int n = descriptor.iSerialNumber == 0
                          ? -1
                          : libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber,
                                                               text, sizeof text - 1);
        if (n < 0 || std::strcmp(reinterpret_cast<char*>(text), serialText) != 0) {
            libusb_close(handle);
            continue;
        }

        // The location is remembered as soon as the serial number matches, whether or not the open
        // then succeeds.
        if (uint32_t serial = 0; vxusb_serial_from_text(serialText, &serial))
            vxusb_remember_location(serial, list[i]);
        std::snprintf(record->serial_text, sizeof record->serial_text, "%s", serialText);
        record->handle = handle;
        // The state stays opened, which reads report as not ready, until the endpoints are found,
        // the interface is claimed and a reader exists.
        record->state = kUSBStateOpened;
        if (find_usb_endpoints(record) != LIBUSB_SUCCESS) {
            result = aErrConfiguration;
        } else {
            const int rc = libusb_claim_interface(handle, record->interface_number);
            switch (rc) {
            case LIBUSB_SUCCESS:
                result = aErrNone;
                break;
            case LIBUSB_ERROR_BUSY:
            case LIBUSB_ERROR_NO_DEVICE:
                result = aErrBusy;
                break;
            case LIBUSB_ERROR_ACCESS:
                result = aErrPermission;
                break;
            default:
                result = aErrUnknown;
                break;
            }
        }
        if (result == aErrNone) {
            record->reader = sReaderCreate(context);
            if (record->reader == nullptr) {
                libusb_release_interface(handle, record->interface_number);
                result = aErrMemory;
            }
        }
        if (result == aErrNone) {
            record->state = kUSBStateReady;
            record->error_count = 0;
            record->bytes_available = 0;
            record->read_position = record->read_buffer;
        } else {
            // On any failure the handle is closed and the state is closed. Later reads and writes
            // then return aErrConnection.
            libusb_close(handle);
            record->handle = nullptr;
            record->state = kUSBStateClosed;
        }
        // The search ends at the first device whose serial matches, whether its open succeeded or
        // failed.
        break;
    }
    // Unreferences the listed devices. A handle kept open holds its own reference to its device.
    libusb_free_device_list(list, 1);
    return result;
}

aErr vxusb_write_to_USBlib_device(vxusb_device* record, const uint8_t* data, size_t length) {
    if (record == nullptr || (data == nullptr && length != 0)) return aErrParam;
    if (record->mode != kUSBModeLibusb) return aErrMode;
    aErr result = aErrNone;
    if (const uint32_t state = loadState(record); state != kUSBStateReady) {
        result = stateError(state, "libusb WRITE error dev state: %d\n");
    } else {
        size_t remaining = length;
        unsigned failures = 0;
        while (remaining > 0 && failures < aUSB_MAX_FAILED_WRITES && result == aErrNone) {
            // Each transfer is at most one OUT packet long.
            size_t chunk =
                remaining < record->out_max_packet_size ? remaining : record->out_max_packet_size;
            if (chunk == 512) chunk = 511; // no transfer may end on a full 512-byte packet
            int sent = 0;
            const int rc = libusb_bulk_transfer(record->handle, record->out_endpoint,
                                                const_cast<uint8_t*>(data), static_cast<int>(chunk),
                                                &sent, aUSB_WRITE_TIMEOUT_MS);
            USB_DEBUG("libusb lenSent: %d - nSize: %d\n", sent, static_cast<int>(chunk));
            // Bytes that did get through are kept even when the transfer failed, so a retry sends
            // only the rest.
            if (sent > 0) {
                data += sent;
                remaining -= static_cast<size_t>(sent);
            }
            if (rc == LIBUSB_SUCCESS) continue;
            // Failed transfers are counted, and writing stops after aUSB_MAX_FAILED_WRITES of
            // them, even though timeouts alone never set result.
            ++failures;
            USB_DEBUG("libusb error: %d\n", rc);
            // A stall has its halt cleared and the loop tries again. Only a halt that will not
            // clear ends the write with aErrIO.
            if (rc == LIBUSB_ERROR_PIPE) {
                const int halt = libusb_clear_halt(record->handle, record->out_endpoint);
                if (halt != LIBUSB_SUCCESS) {
                    USB_DEBUG("libusb WRITE error clearing halt: %d\n", halt);
                    result = aErrIO;
                }
            } else if (rc == LIBUSB_ERROR_NO_DEVICE) {
                // Gone for good: retrying cannot help, and the tolerance counts it as I/O.
                result = aErrIO;
            }
        }
        // Bytes still unsent after the failure limit give aErrWrite, which the tolerance passes
        // through and which resets the error run.
        if (result == aErrNone && remaining > 0) result = aErrWrite;
    }
    // Here a forgiven aErrIO is reported as aErrNone.
    return handleErrorTolerance(record, result, aErrNone);
}

aErr vxusb_get_from_USBlib_device(vxusb_device* record, uint8_t* byteOut) {
    if (record == nullptr || byteOut == nullptr) return aErrParam;
    if (record->mode != kUSBModeLibusb) return aErrMode;
    size_t got = 0;
    return sUSBlibTake(record, byteOut, 1, &got);
}

// Anything other than an open libusb device gives aErrMode.
aErr vxusb_close_vorlixane_USBlib_device(vxusb_device* record) {
    if (record == nullptr || record->mode != kUSBModeLibusb || record->handle == nullptr)
        return aErrMode;
    libusb_release_interface(record->handle, record->interface_number);
    libusb_close(record->handle);
    record->handle = nullptr;
    sReaderDestroy(record->reader);
    // Later reads and writes see the closed state and get aErrConnection from stateError.
    storeState(record, kUSBStateClosed);
    record->interface_number = 0;
    record->in_endpoint = 0;
    record->out_endpoint = 0;
    record->bytes_available = 0;
    record->read_position = record->read_buffer;
    return aErrNone;
}

aErr vxusb_open_vorlixane_kernel_device(vxusb_device* record, const char* serialText) {
    if (record == nullptr || serialText == nullptr) return aErrParam;
    if (record->mode != kUSBModeKernel) return aErrMode;
    std::snprintf(record->serial_text, sizeof record->serial_text, "%s", serialText);
    char path[aUSB_SERIAL_TEXT_SIZE + 32];
    std::snprintf(path, sizeof path, "/dev/vorlixane.%s", serialText);
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    // A node already held elsewhere fails with EBUSY and gives aErrBusy. Any other failure gives
    // aErrIO.
    if (fd < 0) return errno == EBUSY ? aErrBusy : aErrIO;
    record->node_fd = fd;
    return aErrNone;
}

aErr vxusb_write_to_kernel_device(vxusb_device* record, const uint8_t* data, size_t length) {
    if (record == nullptr || record->mode != kUSBModeKernel || record->node_fd < 0) return aErrMode;
    size_t remaining = length;
    // Stops after 1000 write calls, counting retries after EINTR, and reports aErrIO if bytes
    // remain.
    for (int calls = 0; remaining > 0 && calls < 1000; ++calls) {
        const ssize_t n = ::write(record->node_fd, data, remaining);
        if (n < 0) {
            if (errno == EINTR) continue;
            return aErrIO;
        }
        data += n;
        remaining -= static_cast<size_t>(n);
    }
    return remaining == 0 ? aErrNone : aErrIO;
}

aErr vxusb_get_from_kernel_device(vxusb_device* record, uint8_t* byteOut) {
    if (record == nullptr || record->mode != kUSBModeKernel || record->node_fd < 0) return aErrMode;
    if (byteOut == nullptr) return aErrParam;
    const ssize_t n = ::read(record->node_fd, byteOut, 1);
    if (n == 1) return aErrNone;
    if (n == 0) return aErrNotReady;
    // These errno values count as a quiet read rather than a failure. A read of zero bytes is
    // treated the same way.
    return errno == EFAULT || errno == EAGAIN || errno == EINTR ? aErrNotReady : aErrIO;
}

aErr vxusb_close_vorlixane_kernel_device(vxusb_device* record) {
    if (record == nullptr || record->mode != kUSBModeKernel) return aErrMode;
    if (record->node_fd < 0) return aErrNone;
    // If close fails, aErrCancel is returned and the descriptor and state are kept.
    if (::close(record->node_fd) != 0) return aErrCancel;
    record->node_fd = -1;
    record->state = kUSBStateClosed;
    return aErrNone;
}

// Parses exactly eight upper-case hex digits, four bits per digit. Example: "0000ABCD" gives
// 0xABCD.
bool vxusb_serial_from_text(const char* text, uint32_t* serialNumber) {
    if (text == nullptr || serialNumber == nullptr || std::strlen(text) != 8) return false;
    // Only the form opening compares with: "%X" alone would also take lower-case digits, signs,
    // a "0x" or leading blanks, and list a device under a number that never finds it again.
    uint32_t serial = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        // A digit's position in kSerialDigits is its value. The terminator is never looked up,
        // because the loop stops before it.
        const char* digit = std::strchr(kSerialDigits, *c);
        if (digit == nullptr) return false;
        serial = serial << 4 | static_cast<uint32_t>(digit - kSerialDigits);
    }
    *serialNumber = serial;
    return true;
}

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** streamOut) {
    if (streamOut != nullptr) *streamOut = nullptr;
    // Serial number 0 is refused. *streamOut is already null for every failure path below.
    if (serialNumber == 0 || streamOut == nullptr) return aErrParam;
    // The kernel node is used whenever its file exists; libusb is used otherwise.
    const uint32_t mode =
        vxusb_is_kernel_driver_installed(serialNumber) ? kUSBModeKernel : kUSBModeLibusb;
    auto* state = new (std::nothrow) USBStream{serialNumber, nullptr, aUSB_STREAM_CHECK};
    if (state == nullptr) return aErrMemory;
    char serialText[16];
    // Produces the same eight upper-case digit form that vxusb_serial_from_text accepts and that
    // the serial descriptor is compared with.
    std::snprintf(serialText, sizeof serialText, "%08X", serialNumber);
    state->device = vxusb_create_usb(mode);
    if (state->device == nullptr) {
        delete state;
        // Without a libusb context there is no USB at all: no such device.
        return mode == kUSBModeLibusb && Vorlixane_libusb_context() == nullptr ? aErrNotFound
                                                                               : aErrResource;
    }
    const aErr err = vxusb_open_vorlixane_device(state->device, serialText);
    if (err != aErrNone) {
        vxusb_destroy(&state->device);
        delete state;
        return err;
    }
    aStream* stream = aStream_CreateWithRead(sUSBStreamGet, sUSBStreamRead, sUSBStreamPut,
                                             sUSBStreamWrite, sUSBStreamDelete, state);
    if (stream == nullptr) {
        // The device is closed before it is destroyed, undoing the open in the same order
        // sUSBStreamDelete uses.
        vxusb_close_vorlixane_device(state->device);
        vxusb_destroy(&state->device);
        delete state;
        return aErrMemory;
    }
    // A bulk read waits for its transfer's whole time-out, unless interrupted; the kernel node
    // answers at once.
    if (mode == kUSBModeLibusb) {
        // The stream's read wait matches the transfer's time-out, so a waiting read is not
        // abandoned early.
        aStream_SetReadWait(stream, aUSB_READ_TIMEOUT_MS);
        aStream_SetInterrupt(stream, sUSBStreamInterrupt);
    }
    *streamOut = stream;
    return aErrNone;
}

} // extern "C"
