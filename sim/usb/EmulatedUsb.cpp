/*
 * Emulates USB devices for tests inside a umockdev testbed: each UsbDevice answers the usbdevfs
 * ioctls of its device node from a shared State, and UsbTestbed creates, removes and re-creates
 * those nodes. Bulk OUT transfers are recorded and handed to an attached SimulatedModule, bulk IN
 * transfers are filled from queued bytes or from the module, and control transfers answer string
 * descriptor requests. Test hooks arm counters that make the next transfers stall or fail, and
 * read back what the host did. UsbTestbed::plug ties a device to a module whose link events,
 * queued to a follower thread, unplug the device and later add a fresh one.
 */
#include "sim/usb/EmulatedUsb.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "sim/module/SimulatedModule.h"

namespace sim {

namespace {

// Lower-case hexadecimal, two digits a byte: {0x12, 0xAB} gives "12ab", the form the H: line of a
// device record and the kernel node contents take.
std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// Builds the descriptors the host reads from sysfs: one configuration with one vendor-specific
// interface (class 0xFF) and two bulk endpoints. The bulk packet size is 512 at high speed and 64
// otherwise, stored little-endian, so 512 gives lo 0x00 and hi 0x02. Vendor and product are split
// the same way, and the device descriptor names string 1 as its serial number, which control()
// answers.
std::vector<uint8_t> descriptors(const UsbDeviceConfig& c) {
    const uint16_t mps = c.highSpeed ? 512 : 64;
    const uint8_t lo = mps & 0xFF, hi = mps >> 8;
    const uint8_t cls = 0xFF, sub = c.packetInterface ? 0x88 : 0x00,
                  proto = c.packetInterface ? 0x10 : 0x00;
    return {// device
            18, 1, 0x00, 0x02, 0, 0, 0, 64, uint8_t(c.vendor & 0xFF), uint8_t(c.vendor >> 8),
            uint8_t(c.product & 0xFF), uint8_t(c.product >> 8), 0x00, 0x01, 0, 0, 1, 1,
            // configuration, 32 bytes in all
            9, 2, 32, 0, 1, 1, 0, 0x80, 50,
            // interface 0
            9, 4, 0, 0, 2, cls, sub, proto, 0,
            // bulk IN 0x81, bulk OUT 0x01
            7, 5, 0x81, 0x02, lo, hi, 0, 7, 5, 0x01, 0x02, lo, hi, 0};
}

} // namespace

// Per-device state shared by the ioctl handler, which runs on the emulation's threads, and by the
// test hooks; mu guards every field. It lives in a shared_ptr whose raw pointer is the user data
// of both signal handlers.
struct UsbDevice::State {
    // A device handle is one connection of the emulation: one UMockdevIoctlClient per open
    // file. Transfers belong to the handle that submitted them and are reaped by it alone.
    struct Urb {
        UMockdevIoctlClient* client; // the handle that submitted it (a reference is held)
        UMockdevIoctlData* urb;      // the client's struct usbdevfs_urb
        UMockdevIoctlData* buffer;   // its buffer
        // Set by DISCARDURB; the urb then completes with -ENOENT at its next reap.
        bool discarded = false;
    };

    std::mutex mu;
    UsbDeviceConfig config;
    std::deque<Urb> pending;
    // Bytes queued by queueIn(), served to IN transfers before the module is asked.
    std::deque<uint8_t> in;
    SimulatedModule* module = nullptr;
    // Each counter makes that many following OUT or IN bulk transfers end with -EPIPE (stall) or
    // -EPROTO (fail); stalls are used up before failures.
    unsigned stallOut = 0, stallIn = 0, failOut = 0, failIn = 0;
    // removed makes every ioctl but reaping fail with ENODEV; busy makes claim() refuse.
    bool failClearHalt = false, busy = false, removed = false;
    UMockdevIoctlClient* claimedBy = nullptr; // the handle holding interface 0, not referenced
    // Counts each time a handle gains the interface, not repeated claims by the holder.
    unsigned claims = 0;
    unsigned inSubmitted = 0;
    unsigned serialReads = 0;
    // CLEAR_HALT calls per endpoint, indexed by the low 8 bits of the endpoint number.
    unsigned clearHalts[256] = {};
    // Length of each completed OUT transfer in order; outBytes holds all their bytes concatenated.
    std::vector<size_t> outSizes;
    std::vector<uint8_t> outBytes;

    // Bridges the handle-ioctl signal to handle() of the State passed as user data.
    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<State*>(self)->handle(client);
    }

    // A closed handle gives back its claim and its transfers, as the kernel does on close.
    static void onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        static_cast<State*>(self)->forget(client);
    }

    // Each pending urb of the vanished handle gives back the references taken when it was
    // submitted.
    void forget(UMockdevIoctlClient* client) {
        std::lock_guard<std::mutex> lock(mu);
        if (claimedBy == client) claimedBy = nullptr;
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->client != client) {
                ++it;
                continue;
            }
            release(*it);
            it = pending.erase(it);
        }
    }

    // Drops the three references an Urb holds: its buffer, its urb data and the client reference
    // taken in SUBMITURB.
    static void release(Urb& u) {
        umockdev_ioctl_data_unref(u.buffer);
        umockdev_ioctl_data_unref(u.urb);
        g_object_unref(u.client);
    }

    // The interface for this handle's transfers: a handle that did not claim it claims it on
    // first use, and nobody may while another handle holds it.
    bool claim(UMockdevIoctlClient* client) {
        if (claimedBy == client) return true;
        // Refused while another handle holds the interface, while setBusy(true) is in force, or
        // while the attached module reports busy.
        if (claimedBy != nullptr || busy || (module != nullptr && module->busy())) return false;
        claimedBy = client;
        ++claims;
        return true;
    }

    // The ioctl argument is a pointer into the client: its target, `size` bytes.
    static UMockdevIoctlData* target(UMockdevIoctlData* arg, size_t size) {
        // A failed resolve yields nullptr with its error freed here; each caller decides what that
        // means.
        GError* error = nullptr;
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, size, &error);
        if (error) g_error_free(error);
        return d;
    }

    gboolean handle(UMockdevIoctlClient* client) {
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::lock_guard<std::mutex> lock(mu);
        // After removal only reaping still works, so the host can collect its pending urbs, which
        // then complete with -ENODEV.
        if (removed && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            const uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                  USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
            // The capability word is copied into the client's memory through the resolved
            // argument; an unreadable argument gives EFAULT.
            UMockdevIoctlData* out = target(arg, sizeof caps);
            if (out == nullptr) {
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return TRUE;
            }
            std::memcpy(out->data, &caps, sizeof caps);
            umockdev_ioctl_data_unref(out);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_CLAIMINTERFACE:
            if (claim(client))
                umockdev_ioctl_client_complete(client, 0, 0);
            else
                umockdev_ioctl_client_complete(client, -1, EBUSY);
            return TRUE;
        case USBDEVFS_RELEASEINTERFACE:
            // Only the holder may release; any other handle gets EINVAL.
            if (claimedBy == client) {
                claimedBy = nullptr;
                umockdev_ioctl_client_complete(client, 0, 0);
            } else {
                umockdev_ioctl_client_complete(client, -1, EINVAL);
            }
            return TRUE;
        case USBDEVFS_CLEAR_HALT: {
            unsigned int ep = 0;
            // The call is counted even when the argument cannot be read, then as endpoint 0; with
            // failClearHalt it fails with EIO after counting.
            if (UMockdevIoctlData* in = target(arg, sizeof ep)) {
                std::memcpy(&ep, in->data, sizeof ep);
                umockdev_ioctl_data_unref(in);
            }
            ++clearHalts[ep & 0xFF];
            if (failClearHalt)
                umockdev_ioctl_client_complete(client, -1, EIO);
            else
                umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_SUBMITURB: {
            UMockdevIoctlData* urbData = target(arg, sizeof(usbdevfs_urb));
            if (urbData == nullptr) {
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return TRUE;
            }
            auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
            GError* error = nullptr;
            // The urb's buffer field is itself a client pointer, resolved for buffer_length bytes
            // so that completion can write IN data and read OUT data.
            UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
                urbData, G_STRUCT_OFFSET(usbdevfs_urb, buffer), urb->buffer_length, &error);
            if (buffer == nullptr) {
                if (error) g_error_free(error);
                umockdev_ioctl_data_unref(urbData);
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return TRUE;
            }
            // Bulk transfers need the interface; control transfers go to the device itself.
            if (urb->type != USBDEVFS_URB_TYPE_CONTROL && !claim(client)) {
                umockdev_ioctl_data_unref(buffer);
                umockdev_ioctl_data_unref(urbData);
                umockdev_ioctl_client_complete(client, -1, EBUSY);
                return TRUE;
            }
            // inSubmitted counts accepted bulk IN urbs only, bit 0x80 of the endpoint marking IN.
            if (urb->type != USBDEVFS_URB_TYPE_CONTROL && (urb->endpoint & 0x80) != 0)
                ++inSubmitted;
            // Submission succeeds at once and the outcome comes from a later reap; the client
            // reference and both data references stay with the Urb until release().
            pending.push_back({UMOCKDEV_IOCTL_CLIENT(g_object_ref(client)), urbData, buffer});
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_DISCARDURB: {
            // The argument is the urb's address in the client; it completes as cancelled.
            bool found = false;
            // Every pending urb of this handle at that address is marked; it stays queued until
            // reaped.
            for (Urb& u : pending)
                if (u.client == client &&
                    u.urb->client_addr == *reinterpret_cast<gulong*>(arg->data))
                    u.discarded = found = true;
            umockdev_ioctl_client_complete(client, found ? 0 : -1, found ? 0 : EINVAL);
            return TRUE;
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            reap(client, arg);
            return TRUE;
        // Any other request gets ENOTTY, as for an ioctl the device does not support.
        default:
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return TRUE;
        }
    }

    // Completes the first urb of this handle that can complete; EAGAIN when none can yet.
    void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        // Urbs are tried in submission order, but one that must wait blocks nothing behind it: an
        // IN with no data is skipped and a later OUT of the same handle completes first. Both reap
        // requests get EAGAIN when nothing can complete, so REAPURB never blocks here.
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->client != client) continue;
            auto* urb = reinterpret_cast<usbdevfs_urb*>(it->urb->data);
            if (!complete(*it, urb)) continue;
            Urb done = *it;
            pending.erase(it);
            UMockdevIoctlData* slot = target(arg, sizeof(void*));
            if (slot != nullptr) {
                // The client's pointer argument receives the urb's own client address, as the
                // kernel hands back the submitted urb.
                umockdev_ioctl_data_set_ptr(slot, 0, done.urb);
                umockdev_ioctl_data_unref(slot);
            }
            umockdev_ioctl_client_complete(client, 0, 0);
            // The entry is already erased from pending, so done is the last holder of its
            // references.
            release(done);
            return;
        }
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
    }

    // Fills in the urb's outcome; false when it must wait.
    bool complete(Urb& u, usbdevfs_urb* urb) {
        // Checks run in a fixed order: a discarded urb ends with -ENOENT, then removal with
        // -ENODEV, then control transfers, then stalls before failures on the urb's direction.
        // Example: stallIn(1) and failIn(1) make the next two IN urbs end with -EPIPE, then
        // -EPROTO.
        urb->actual_length = 0;
        if (u.discarded) {
            urb->status = -ENOENT;
            return true;
        }
        if (removed) {
            urb->status = -ENODEV;
            return true;
        }
        uint8_t* data = u.buffer->data;
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL) return control(urb, data);
        const bool isIn = (urb->endpoint & 0x80) != 0;
        unsigned& stall = isIn ? stallIn : stallOut;
        unsigned& fail = isIn ? failIn : failOut;
        if (stall > 0) {
            --stall;
            urb->status = -EPIPE;
            return true;
        }
        if (fail > 0) {
            --fail;
            urb->status = -EPROTO;
            return true;
        }
        urb->status = 0;
        // An OUT transfer always takes its whole buffer: it is recorded, passed to the module and
        // reported complete.
        if (!isIn) {
            outSizes.push_back(static_cast<size_t>(urb->buffer_length));
            outBytes.insert(outBytes.end(), data, data + urb->buffer_length);
            if (module != nullptr) module->hostWrite(data, static_cast<size_t>(urb->buffer_length));
            urb->actual_length = urb->buffer_length;
            return true;
        }
        size_t n = 0;
        const size_t capacity = static_cast<size_t>(urb->buffer_length);
        // IN data comes first from the queueIn() bytes, up to the buffer's capacity; only when
        // none are queued is the module polled, without waiting. With nothing from either, the urb
        // stays pending for a later reap.
        while (n < capacity && !in.empty()) {
            data[n++] = in.front();
            in.pop_front();
        }
        if (n == 0 && module != nullptr)
            n = module->hostRead(data, capacity, std::chrono::milliseconds(0));
        if (n == 0) return false;
        urb->actual_length = static_cast<int>(n);
        return true;
    }

    // GET_DESCRIPTOR for strings: the language table and the serial number.
    bool control(usbdevfs_urb* urb, uint8_t* data) {
        // The buffer starts with the 8-byte setup packet and the reply goes after it. Only a
        // standard device-to-host GET_DESCRIPTOR (0x80, 6) for a string (type 3) is answered:
        // index 0 with one language ID, 0x0409, index 1 with the serial number.
        const uint8_t requestType = data[0], request = data[1];
        const uint16_t value = data[2] | (data[3] << 8);
        const uint16_t length = data[6] | (data[7] << 8);
        std::vector<uint8_t> answer;
        if (requestType == 0x80 && request == 6 && (value >> 8) == 3) {
            if ((value & 0xFF) == 0) {
                answer = {4, 3, 0x09, 0x04};
            } else if ((value & 0xFF) == 1) {
                ++serialReads;
                // String descriptors hold UTF-16LE, each serial character becoming two bytes:
                // "00000ABC" gives length 2 + 16 = 18.
                answer = {uint8_t(2 + 2 * config.serial.size()), 3};
                for (char ch : config.serial) {
                    answer.push_back(static_cast<uint8_t>(ch));
                    answer.push_back(0);
                }
            }
        }
        // Any other control request stalls with -EPIPE.
        if (answer.empty()) {
            urb->status = -EPIPE;
            return true;
        }
        // The copy is cut to the smallest of the answer, the requested wLength and the room after
        // the setup bytes: an 18-byte serial asked for with wLength 2 returns 2 bytes.
        const size_t n =
            std::min<size_t>({answer.size(), length, static_cast<size_t>(urb->buffer_length) - 8});
        std::memcpy(data + 8, answer.data(), n);
        urb->status = 0;
        urb->actual_length = static_cast<int>(n);
        return true;
    }
};

UsbDevice::UsbDevice(UsbDeviceConfig config, std::string node, std::string sysPath)
    : config_(std::move(config)), node_(std::move(node)), sysPath_(std::move(sysPath)),
      state_(std::make_shared<State>()) {
    // The handler reads the configuration from State, which keeps its own copy.
    state_->config = config_;
}

// The handler is released first, then every urb still pending gives back its references under the
// lock.
UsbDevice::~UsbDevice() {
    if (handler_ != nullptr) g_object_unref(handler_);
    std::lock_guard<std::mutex> lock(state_->mu);
    for (State::Urb& u : state_->pending)
        State::release(u);
    state_->pending.clear();
}

// Runs body with the State lock held; a return inside it returns from the calling method while the
// lock_guard releases the lock.
#define LOCKED(body)                                                                               \
    do {                                                                                           \
        std::lock_guard<std::mutex> lock(state_->mu);                                              \
        body;                                                                                      \
    } while (0)

void UsbDevice::attach(SimulatedModule& module) {
    LOCKED(state_->module = &module);
}
// Appends, so bytes queued earlier are served first.
void UsbDevice::queueIn(const std::vector<uint8_t>& bytes) {
    LOCKED(state_->in.insert(state_->in.end(), bytes.begin(), bytes.end()));
}
void UsbDevice::stallOut(unsigned n) {
    // Replaces any count left rather than adding to it: stallOut(2) after stallOut(1) leaves 2.
    LOCKED(state_->stallOut = n);
}
void UsbDevice::stallIn(unsigned n) {
    LOCKED(state_->stallIn = n);
}
void UsbDevice::failOut(unsigned n) {
    LOCKED(state_->failOut = n);
}
void UsbDevice::failIn(unsigned n) {
    LOCKED(state_->failIn = n);
}
void UsbDevice::failClearHalt(bool fail) {
    LOCKED(state_->failClearHalt = fail);
}
void UsbDevice::setBusy(bool busy) {
    LOCKED(state_->busy = busy);
}
std::vector<size_t> UsbDevice::outTransferSizes() {
    LOCKED(return state_->outSizes);
}
std::vector<uint8_t> UsbDevice::outBytes() {
    LOCKED(return state_->outBytes);
}
unsigned UsbDevice::clearHalts(uint8_t endpoint) {
    LOCKED(return state_->clearHalts[endpoint]);
}
unsigned UsbDevice::claims() {
    LOCKED(return state_->claims);
}
bool UsbDevice::claimed() {
    LOCKED(return state_->claimedBy != nullptr);
}
unsigned UsbDevice::serialReads() {
    LOCKED(return state_->serialReads);
}
unsigned UsbDevice::inTransfers() {
    LOCKED(return state_->inSubmitted);
}
// Counts bulk IN urbs submitted and not yet reaped, discarded ones included.
unsigned UsbDevice::waitingIn() {
    std::lock_guard<std::mutex> lock(state_->mu);
    unsigned n = 0;
    for (const State::Urb& u : state_->pending) {
        const auto* urb = reinterpret_cast<const usbdevfs_urb*>(u.urb->data);
        if (urb->type != USBDEVFS_URB_TYPE_CONTROL && (urb->endpoint & 0x80) != 0) ++n;
    }
    return n;
}

UsbTestbed::UsbTestbed() : testbed_(umockdev_testbed_new()) {}

// Order matters: the link listeners are cleared first so no module queues events any more, then
// the follower thread is stopped and joined, and only then are devices marked removed, detached
// from their handlers and destroyed, so the follower cannot add or remove a device while they are
// torn down.
UsbTestbed::~UsbTestbed() {
    for (auto& f : followers_)
        f->module->setLinkListener(nullptr);
    {
        std::lock_guard<std::mutex> lock(eventsMu_);
        stopping_ = true;
    }
    eventsCv_.notify_all();
    if (follower_.joinable()) follower_.join();
    auto* tb = static_cast<UMockdevTestbed*>(testbed_);
    for (auto& d : devices_) {
        {
            std::lock_guard<std::mutex> lock(d->state_->mu);
            d->state_->module = nullptr;
            d->state_->removed = true;
        }
        umockdev_testbed_detach_ioctl(tb, d->node_.c_str(), nullptr);
    }
    devices_.clear();
    g_object_unref(tb);
}

// True when the process runs in a umockdev mock environment.
bool UsbTestbed::available() {
    return umockdev_in_mock_environment();
}

UsbDevice& UsbTestbed::add(const UsbDeviceConfig& config) {
    std::lock_guard<std::mutex> lock(mu_);
    return addLocked(config);
}

// Caller holds mu_. Each device gets the next device number, so a replugged module appears under a
// new node and sysfs path, e.g. device 3 at /dev/bus/usb/001/003.
UsbDevice& UsbTestbed::addLocked(const UsbDeviceConfig& config) {
    auto* tb = static_cast<UMockdevTestbed*>(testbed_);
    const unsigned devnum = nextDevice_++;
    char node[64], sys[96];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03u", devnum);
    std::snprintf(sys, sizeof sys, "/devices/pci0000:00/0000:00:14.0/usb1/1-%u", devnum);
    std::unique_ptr<UsbDevice> dev(new UsbDevice(config, node, std::string("/sys") + sys));

    // Both signals get the raw State pointer, kept alive by the device's shared_ptr.
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(UsbDevice::State::onIoctl),
                     dev->state_.get());
    g_signal_connect(handler, "client-vanished", G_CALLBACK(UsbDevice::State::onVanished),
                     dev->state_.get());
    dev->handler_ = handler;
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(tb, node, handler, &error)) {
        std::string what = error ? error->message : "attach_ioctl failed";
        if (error) g_error_free(error);
        throw std::runtime_error(what);
    }
    // The record uses umockdev's text format: P is the sysfs path, N the device node, E udev
    // properties, A sysfs attributes with an escaped newline, and H a binary attribute in hex,
    // here the descriptors.
    char record[2048];
    std::snprintf(record, sizeof record,
                  "P: %s\nN: bus/usb/001/%03u\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
                  "E: DEVNAME=%s\nE: BUSNUM=001\nE: DEVNUM=%03u\nA: busnum=1\\n\n"
                  "A: devnum=%u\\n\nA: speed=%s\\n\nA: bConfigurationValue=1\\n\n"
                  "A: serial=%s\\n\nH: descriptors=%s\n",
                  sys, devnum, node, devnum, devnum, config.highSpeed ? "480" : "12",
                  config.serial.c_str(), hex(descriptors(config)).c_str());
    // Adding the device announces it with an "add" uevent.
    if (!umockdev_testbed_add_from_string(tb, record, &error)) {
        std::string what = error ? error->message : "add_from_string failed";
        if (error) g_error_free(error);
        throw std::runtime_error(what);
    }
    devices_.push_back(std::move(dev));
    return *devices_.back();
}

void UsbTestbed::denyAccess(UsbDevice& device) {
    std::lock_guard<std::mutex> lock(mu_);
    auto* tb = static_cast<UMockdevTestbed*>(testbed_);
    gchar* root = umockdev_testbed_get_root_dir(tb);
    const std::string path = std::string(root) + device.node_;
    g_free(root);
    // Makes the node read-only inside the testbed root, so an open for writing is refused by the
    // file's mode.
    if (chmod(path.c_str(), 0444) != 0)
        throw std::runtime_error("cannot change the mode of " + path);
}

void UsbTestbed::remove(UsbDevice& device) {
    std::lock_guard<std::mutex> lock(mu_);
    removeLocked(device);
}

// Marks the State removed and detaches the module before the remove uevent, so from then on the
// host's ioctls get ENODEV and no more bytes reach the module.
void UsbTestbed::removeLocked(UsbDevice& device) {
    auto* tb = static_cast<UMockdevTestbed*>(testbed_);
    {
        std::lock_guard<std::mutex> lock(device.state_->mu);
        device.state_->removed = true;
        device.state_->module = nullptr;
    }
    umockdev_testbed_uevent(tb, device.sysPath_.c_str(), "remove");
    umockdev_testbed_remove_device(tb, device.sysPath_.c_str());
}

// The serial number is the module identity as 8 upper-case hex digits and the product's low byte
// is the model: product 0x1200 with model 0x34 gives 0x1234, serial 0xABC gives "00000ABC".
UsbDeviceConfig UsbTestbed::configFor(Follower& f) {
    const ModuleState state = f.module->module();
    UsbDeviceConfig config = f.config;
    char serial[9];
    std::snprintf(serial, sizeof serial, "%08X", state.identity.serial);
    config.serial = serial;
    config.product = static_cast<uint16_t>((f.config.product & 0xFF00) | state.identity.model);
    return config;
}

UsbDevice& UsbTestbed::plug(SimulatedModule& module, UsbDeviceConfig config) {
    std::unique_lock<std::mutex> lock(mu_);
    // Followers are held by unique_ptr, so the pointer f captured by the listener stays valid
    // while followers_ grows.
    followers_.push_back(std::make_unique<Follower>(Follower{&module, config, nullptr, {}}));
    Follower* f = followers_.back().get();
    f->device = &addLocked(configFor(*f));
    f->device->attach(module);
    f->history.push_back(f->device);
    // The follower thread is started by the first plug only and serves every module.
    if (!follower_.joinable()) follower_ = std::thread([this] { follow(); });
    lock.unlock();
    // Runs under the module's lock: only queue the event.
    module.setLinkListener([this, f](bool up) {
        {
            std::lock_guard<std::mutex> events(eventsMu_);
            events_.emplace_back(f, up);
        }
        eventsCv_.notify_all();
    });
    return *f->device;
}

unsigned UsbTestbed::replugs() {
    std::lock_guard<std::mutex> lock(mu_);
    return replugs_;
}

// The module's present device; nullptr between an unplug and the next plug.
UsbDevice* UsbTestbed::current(SimulatedModule& module) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& f : followers_)
        if (f->module == &module) return f->device;
    return nullptr;
}

// Every device the module has had, in plug order, removed ones included.
std::vector<UsbDevice*> UsbTestbed::plugs(SimulatedModule& module) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& f : followers_)
        if (f->module == &module) return f->history;
    return {};
}

// The followers' thread: unplugs and plugs in again as the modules restart.
void UsbTestbed::follow() {
    for (;;) {
        std::pair<Follower*, bool> event;
        {
            std::unique_lock<std::mutex> lock(eventsMu_);
            // Events are handled one at a time in arrival order; stopping ends the thread even
            // with events left.
            eventsCv_.wait(lock, [&] { return stopping_ || !events_.empty(); });
            if (stopping_) return;
            event = events_.front();
            events_.pop_front();
        }
        Follower& f = *event.first;
        if (!event.second) {
            // A device finishes the transfer of what it sent before it resets.
            const auto until = std::chrono::steady_clock::now() + kUnplugGrace;
            // Polls every millisecond until the module's host-bound bytes are gone or kUnplugGrace
            // runs out, returning at once if the testbed is stopping.
            while (f.module->hostPending() > 0 && std::chrono::steady_clock::now() < until) {
                std::unique_lock<std::mutex> lock(eventsMu_);
                if (eventsCv_.wait_for(lock, std::chrono::milliseconds(1),
                                       [&] { return stopping_; }))
                    return;
            }
            std::lock_guard<std::mutex> lock(mu_);
            if (f.device != nullptr) removeLocked(*f.device);
            f.device = nullptr;
            // Bytes the host did not read before the unplug are dropped, so the next device starts
            // empty.
            f.module->dropHostBytes();
        } else {
            std::lock_guard<std::mutex> lock(mu_);
            // An up event while a device is present, as when the link goes up twice without a
            // down, changes nothing.
            if (f.device != nullptr) continue;
            f.device = &addLocked(configFor(f));
            f.device->attach(*f.module);
            f.history.push_back(f.device);
            // replugs_ counts only plugs made here, not the first one from plug().
            ++replugs_;
        }
    }
}

// Adds a misc-class node named after the serial number as 8 upper-case hex digits, whose contents
// are the given bytes, written in hex in the record.
void UsbTestbed::addKernelNode(uint32_t serial, const std::vector<uint8_t>& content) {
    std::lock_guard<std::mutex> lock(mu_);
    auto* tb = static_cast<UMockdevTestbed*>(testbed_);
    char record[512];
    std::snprintf(record, sizeof record,
                  "P: /devices/virtual/misc/vorlixane.%08X\nN: vorlixane.%08X=%s\n"
                  "E: SUBSYSTEM=misc\nE: DEVNAME=/dev/vorlixane.%08X\n",
                  serial, serial, hex(content).c_str(), serial);
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(tb, record, &error)) {
        std::string what = error ? error->message : "add_from_string failed";
        if (error) g_error_free(error);
        throw std::runtime_error(what);
    }
}

} // namespace sim

// Under ThreadSanitizer: the emulation (glib, umockdev) and the USB stack it serves (libusb,
// libudev) synchronise in libraries that are not instrumented, so their own workings look racy
// to it. Only reports with a frame in those libraries are silenced.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\nrace:libgobject-2.0.so\nrace:libumockdev.so\n"
           "race:libusb-1.0.so\nrace:libudev.so\n";
}
