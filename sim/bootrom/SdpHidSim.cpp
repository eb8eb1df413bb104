/*
 * Presents an SdpRom to the host as a hidraw device in a umockdev testbed. The constructor writes
 * sysfs records for a USB device, its interface, the HID device and the hidraw node, answers the
 * node's hidraw ioctls from a handler, and sets the pseudo-terminal behind the node to canonical
 * mode. One thread reads what the host writes to the node, hands each byte to the ROM under mu_,
 * and writes each reply back as one escaped line, so one host read returns one report. A second
 * thread waits for the ROM to jump, then unplugs the device and hands over to runHookWhenLoaderUp.
 */
#include "sim/bootrom/SdpHidSim.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/usb/EmulatedUsb.h"

namespace sim {

namespace {

// Vendor page; report 1: 16 bytes out, 2: 1024 bytes out, 3: 4 bytes in, 4: 64 bytes in.
const uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,                               //
    0x85, 0x01, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, //
    0x08, 0x95, 0x10, 0x91, 0x02,                                           //
    0x85, 0x02, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, //
    0x08, 0x96, 0x00, 0x04, 0x91, 0x02,                                     //
    0x85, 0x03, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, //
    0x08, 0x95, 0x04, 0x81, 0x02,                                           //
    0x85, 0x04, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, //
    0x08, 0x95, 0x40, 0x81, 0x02,                                           //
    0xC0};

// Device, configuration, HID interface, HID descriptor, interrupt IN and OUT endpoints.
const uint8_t kUsbDescriptors[] = {
    0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0xC9, 0x1F, 0x30,
    0x01, 0x01, 0x00, 0x01, 0x02, 0x00, 0x01, 0x09, 0x02, 0x29, 0x00,
    0x01, 0x01, 0x00, 0xC0, 0x32, 0x09, 0x04, 0x00, 0x00, 0x02, 0x03,
    0x00, 0x00, 0x00, 0x09, 0x21, 0x10, 0x01, 0x00, 0x01, 0x22, sizeof kReportDescriptor,
    0x00, 0x07, 0x05, 0x81, 0x03, 0x40, 0x00, 0x01, 0x07, 0x05, 0x01,
    0x03, 0x40, 0x00, 0x01};

// The pseudo-terminal runs in canonical mode, so that the host's read returns one line: one
// report. Each report ends with the end-of-file character (which the read does not return);
// bytes the line discipline would act on travel behind the literal-next character.
constexpr uint8_t kEof = 0x04, kLiteralNext = 0x16;
// These are all the bytes the line discipline acts on under the constructor's settings:
// end-of-file, newline (VEOL and VEOL2), erase, kill, word erase, reprint, and literal-next
// itself.
constexpr uint8_t kSpecial[] = {kEof, '\n', 0x7F, 0x15, 0x17, 0x12, kLiteralNext};

// Each simulator made in the process takes the next number for its bus port, HID instance and
// hidraw node. For example, the third one gets n = 2, port 2-3, HID instance 0003 and
// /dev/hidraw2.
std::atomic<unsigned> gNextHid{0};

// Writes two lowercase digits per byte with no separators, the form the record's "H:" lines take;
// {0x12, 0x01} gives "1201".
std::string hex(const uint8_t* bytes, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// Frees the GError before throwing, since nothing else holds it once the exception leaves.
void fail(GError* error, const char* what) {
    std::string text = error ? error->message : what;
    if (error) g_error_free(error);
    throw std::runtime_error(text);
}

// Requests other than the three hidraw queries fail with ENOTTY, as an unsupported ioctl does.
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    auto answer = [&](const void* data, size_t size) {
        GError* error = nullptr;
        // Maps the caller's argument for size bytes; if that memory cannot be reached, the call
        // fails with EFAULT and nothing is copied.
        UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, size, &error);
        if (out == nullptr) {
            if (error) g_error_free(error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        std::memcpy(out->data, data, size);
        umockdev_ioctl_data_unref(out);
        umockdev_ioctl_client_complete(client, 0, 0);
    };
    if (request == HIDIOCGRDESCSIZE) {
        const int size = sizeof kReportDescriptor;
        answer(&size, sizeof size);
    } else if (request == HIDIOCGRDESC) {
        // The whole struct goes back to the caller, with size and value filled from
        // kReportDescriptor.
        hidraw_report_descriptor d{};
        d.size = sizeof kReportDescriptor;
        std::memcpy(d.value, kReportDescriptor, sizeof kReportDescriptor);
        answer(&d, sizeof d);
    } else if (request == HIDIOCGRAWINFO) {
        hidraw_devinfo info{};
        // The ids match the idVendor and idProduct written into the sysfs record.
        info.bustype = 3; // USB
        info.vendor = 0x1FC9;
        info.product = 0x0130;
        answer(&info, sizeof info);
    } else {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
    }
    return TRUE;
}

} // namespace

SdpHidSim::SdpHidSim(UsbTestbed& bed, SdpConfig config)
    : SdpSimBase(std::move(config), SdpRom::Framing::Hid), testbed_(bed.umockdevTestbed()) {
    auto* tb = static_cast<UMockdevTestbed*>(testbed_);
    const unsigned n = gNextHid++;
    char usb[128], hid[192], record[4096];
    std::snprintf(usb, sizeof usb, "/devices/pci0000:00/0000:00:14.0/usb2/2-%u", n + 1);
    std::snprintf(hid, sizeof hid, "%s/2-%u:1.0/0003:1FC9:0130.%04X", usb, n + 1, n + 1);
    usbPath_ = std::string("/sys") + usb;
    node_ = "/dev/hidraw" + std::to_string(n);
    // The record holds four entries, parent before child: the USB device with its descriptors,
    // interface 1.0, the HID device with its report descriptor, and the hidraw node named node_.
    // Attribute values end in an escaped newline, as sysfs files do. DEVNUM is n + 2.
    std::snprintf(record, sizeof record,
                  "P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=002\nE: DEVNUM=%03u\n"
                  "A: idVendor=1fc9\\n\nA: idProduct=0130\\n\nA: bcdDevice=0001\\n\n"
                  "A: manufacturer=NXP SemiConductors Inc\\n\nA: product=SE Blank RT Family\\n\n"
                  "A: busnum=2\\n\nA: devnum=%u\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\n"
                  "H: descriptors=%s\n\n"
                  "P: %s/2-%u:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n"
                  "A: bInterfaceNumber=00\\n\nA: bInterfaceClass=03\\n\n\n"
                  "P: %s\nE: SUBSYSTEM=hid\nE: HID_ID=0003:00001FC9:00000130\n"
                  "E: HID_NAME=NXP SemiConductors Inc SE Blank RT Family\nE: HID_UNIQ=\n"
                  "H: report_descriptor=%s\n\n"
                  "P: %s/hidraw/hidraw%u\nN: hidraw%u\nE: SUBSYSTEM=hidraw\nE: DEVNAME=%s\n",
                  usb, n + 2, n + 2, hex(kUsbDescriptors, sizeof kUsbDescriptors).c_str(), usb,
                  n + 1, hid, hex(kReportDescriptor, sizeof kReportDescriptor).c_str(), hid, n, n,
                  node_.c_str());
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(tb, record, &error)) fail(error, "add_from_string");
    // hidapi finds the HID device's uevent through the hidraw node's "device" link, which the
    // testbed does not make.
    gchar* root = umockdev_testbed_get_root_dir(tb);
    const std::string link =
        std::string(root) + "/sys" + hid + "/hidraw/hidraw" + std::to_string(n) + "/device";
    g_free(root);
    // "../.." climbs from hidraw/hidrawN up to the HID device's directory. EEXIST is accepted so
    // an existing link is kept.
    if (::symlink("../..", link.c_str()) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot link " + link);

    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), nullptr);
    // The handler is kept so the destructor can release it after unplug has detached it.
    handler_ = handler;
    if (!umockdev_testbed_attach_ioctl(tb, node_.c_str(), handler, &error))
        fail(error, "attach_ioctl");

    // This is the pseudo-terminal's end that the simulator reads and writes; the host's opens of
    // node_ reach the other end.
    master_ = umockdev_testbed_get_dev_fd(tb, node_.c_str());
    if (master_ < 0) throw std::runtime_error("no pseudo-terminal behind " + node_);
    termios t{};
    ::tcgetattr(master_, &t);
    ::cfmakeraw(&t);
    // Canonical mode makes each host read stop at one end-of-file-terminated line. Every control
    // character is cleared first, so only the ones set below act.
    t.c_lflag |= ICANON | IEXTEN;
    for (cc_t& c : t.c_cc)
        c = 0;
    t.c_cc[VEOF] = kEof;
    t.c_cc[VEOL] = t.c_cc[VEOL2] = '\n';
    t.c_cc[VERASE] = 0x7F;
    t.c_cc[VKILL] = 0x15;
    t.c_cc[VWERASE] = 0x17;
    t.c_cc[VREPRINT] = 0x12;
    t.c_cc[VLNEXT] = kLiteralNext;
    t.c_cc[VMIN] = 1;
    if (::tcsetattr(master_, TCSANOW, &t) != 0) throw std::runtime_error("tcsetattr");
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    // present_ must be true before the threads start, because loop returns as soon as it sees it
    // false.
    present_ = true;
    thread_ = std::thread([this] { loop(); });
    hookThread_ = std::thread([this] { hookLoop(); });
}

SdpHidSim::~SdpHidSim() {
    // The hook thread is stopped before unplug joins the reader thread and removes the device.
    stopHook(hookThread_);
    unplug();
    if (handler_ != nullptr) g_object_unref(handler_);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

bool SdpHidSim::present() {
    std::lock_guard lock(mu_);
    return present_;
}

void SdpHidSim::unplug() {
    {
        std::lock_guard lock(mu_);
        // Only the first call goes on past this point; later calls, including the destructor's
        // after a jump, return here.
        if (!present_) return;
        present_ = false;
    }
    const char b = 1;
    // The wake byte makes the reader's poll return, so it sees present_ false and exits.
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
    // The reader is joined before the ioctls are detached and the device is removed, so it never
    // touches a node that is gone. Waiters such as waitUnplugged are woken at the end.
    if (thread_.joinable()) thread_.join();
    auto* tb = static_cast<UMockdevTestbed*>(testbed_);
    umockdev_testbed_detach_ioctl(tb, node_.c_str(), nullptr);
    umockdev_testbed_uevent(tb, usbPath_.c_str(), "remove");
    umockdev_testbed_remove_device(tb, usbPath_.c_str());
    changed_.notify_all();
}

void SdpHidSim::send(const std::vector<uint8_t>& report) {
    std::vector<uint8_t> line;
    for (uint8_t b : report) {
        // Each special byte travels behind kLiteralNext and reaches the host as data. For example,
        // report {0x04, 0x41} is written as {0x16, 0x04, 0x41, 0x04}, and the host reads 0x04
        // 0x41.
        if (std::find(std::begin(kSpecial), std::end(kSpecial), b) != std::end(kSpecial))
            line.push_back(kLiteralNext);
        line.push_back(b);
    }
    line.push_back(kEof);
    size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = ::write(master_, line.data() + sent, line.size() - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return;
        } else {
            pollfd p{master_, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    }
}

void SdpHidSim::loop() {
    std::vector<std::vector<uint8_t>> replies;
    uint8_t buf[2048];
    for (;;) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {master_, POLLIN, 0}};
        // The 200 ms timeout means present_ is checked at least that often even without a wake
        // byte.
        const int r = ::poll(fds, 2, 200);
        {
            std::lock_guard lock(mu_);
            if (!present_) return;
        }
        if (r < 0 && errno != EINTR) return;
        if (r <= 0 || !(fds[1].revents & POLLIN)) continue;
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) continue;
        {
            std::lock_guard lock(mu_);
            // Every byte of one read is handed over with the same arrival time.
            const auto now = SdpRom::Clock::now();
            for (ssize_t i = 0; i < n; ++i)
                rom_.receive(buf[i], now);
            rom_.takeReplies(replies);
        }
        // Replies are sent outside the lock, so send's waits for room never hold mu_.
        for (const auto& report : replies)
            send(report);
        replies.clear();
        changed_.notify_all();
    }
}

void SdpHidSim::hookLoop() {
    std::unique_lock lock(mu_);
    // Waiting releases mu_, and the loop's notify after each step re-checks jumped().
    changed_.wait(lock, [&] { return closing_ || rom_.jumped(); });
    if (closing_) return;
    // unplug takes mu_ itself, so the lock is dropped around it and taken again for
    // runHookWhenLoaderUp.
    lock.unlock();
    // The boot ROM has jumped: its device leaves the bus, then the loader comes up (or not).
    unplug();
    lock.lock();
    runHookWhenLoaderUp(lock);
}

bool SdpHidSim::waitUnplugged(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // This returns false only if the device is still present when the timeout runs out; unplug's
    // notify ends the wait early.
    return changed_.wait_for(lock, timeout, [&] { return !present_; });
}

} // namespace sim
