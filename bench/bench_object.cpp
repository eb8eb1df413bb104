// UEI get round trips per second through the whole object layer (SystemClass::getSerialNumber
// on a Module), beside a raw ping-pong of the same request and reply bytes on the same
// transport in the same run: loopback TCP, COBS frames on a pseudo-terminal, and an emulated
// USB device. The ratio object/raw is what the layers above the transport cost. Re-runs itself
// under umockdev-wrapper for the USB device.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libusb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "Module.h"
#include "SystemClass.h"
#include "aStream.h"
#include "aUSB.h"
#include "sim/module/SimulatedModule.h"
#include "sim/usb/EmulatedUsb.h"

namespace {

using namespace Quenlo::Vorlixane;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kGet[5] = {2, 3, 3, 0x49, 0x20}; // the serial number, by UEI get
constexpr size_t kReplySize = 9;                   // 2, 7, 3, 9, 0, serial
constexpr auto kRun = std::chrono::seconds(3);

template <class Exchange> double rate(Exchange exchange) {
    uint64_t n = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < kRun) {
        if (!exchange()) return 0;
        ++n;
    }
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

double objectRate(const linkSpec& spec) {
    Module module(2, 0);
    LanwireConfig config;
    module.getConfig(&config);
    config.enabled = false;
    module.setConfig(config);
    if (module.connectFromSpec(spec) != aErrNone) return 0;
    SystemClass sys(&module);
    const double r = rate([&] {
        uint32_t serial = 0;
        return sys.getSerialNumber(&serial) == aErrNone && serial == kSerial;
    });
    module.disconnect();
    return r;
}

bool readExactly(int fd, uint8_t* buffer, size_t length) {
    size_t got = 0;
    while (got < length) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1) return false;
        const ssize_t n = ::read(fd, buffer + got, length - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

double rawTcpRate(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint8_t reply[kReplySize];
    const double r = rate([&] {
        return ::write(fd, kGet, sizeof kGet) == sizeof kGet &&
               readExactly(fd, reply, sizeof reply);
    });
    ::close(fd);
    return r;
}

double rawPtyRate(const std::string& tty) {
    const int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return 0;
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    uint8_t body[sizeof kGet + 1];
    std::memcpy(body, kGet, sizeof kGet);
    body[sizeof kGet] = crc8_create(kGet, sizeof kGet);
    uint8_t frame[COBS_ENCODED_MAX(sizeof body) + 1];
    size_t length = cobs_encode(body, sizeof body, frame);
    frame[length++] = 0;
    const double r = rate([&] {
        if (::write(fd, frame, length) != static_cast<ssize_t>(length)) return false;
        // The reply frame ends at its zero byte; read whatever has come until then.
        uint8_t in[64];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1) return false;
            const ssize_t n = ::read(fd, in, sizeof in);
            if (n <= 0) return false;
            if (std::memchr(in, 0, static_cast<size_t>(n)) != nullptr) return true;
        }
    });
    ::close(fd);
    return r;
}

// Bulk transfers on the device's packet interface, claimed as the link would claim it. The IN
// transfer is submitted before the request goes out, as a reader that is always waiting would.
double rawUsbRate() {
    vxusb_device* record = vxusb_create_usb(kUSBModeLibusb);
    if (record == nullptr) return 0;
    char text[9];
    std::snprintf(text, sizeof text, "%08X", kSerial);
    double r = 0;
    libusb_transfer* in = libusb_alloc_transfer(0);
    if (in != nullptr && vxusb_open_vorlixane_USBlib_device(record, text) == aErrNone) {
        uint8_t buffer[512];
        struct Done {
            int completed = 0;
        } done;
        libusb_fill_bulk_transfer(
            in, record->handle, record->in_endpoint, buffer, sizeof buffer,
            [](libusb_transfer* t) { static_cast<Done*>(t->user_data)->completed = 1; }, &done,
            1000);
        libusb_context* context = Vorlixane_libusb_context();
        r = rate([&] {
            size_t got = 0;
            while (got < kReplySize) {
                done.completed = 0;
                if (libusb_submit_transfer(in) != 0) return false;
                int n = 0;
                if (got == 0 &&
                    libusb_bulk_transfer(record->handle, record->out_endpoint,
                                         const_cast<uint8_t*>(kGet), sizeof kGet, &n, 1000) != 0)
                    return false;
                while (!done.completed)
                    if (libusb_handle_events_completed(context, &done.completed) != 0) return false;
                if (in->status != LIBUSB_TRANSFER_COMPLETED) return false;
                got += static_cast<size_t>(in->actual_length);
            }
            return true;
        });
    }
    if (in != nullptr) libusb_free_transfer(in);
    vxusb_destroy(&record);
    return r;
}

sim::Description description() {
    sim::Description d;
    d.module.serial = kSerial;
    return d;
}

linkSpec spec(linkType type) {
    linkSpec s;
    std::memset(&s, 0, sizeof s);
    s.type = type;
    s.serial_num = kSerial;
    return s;
}

void report(const char* transport, double object, double raw) {
    std::printf("%-10s object %8.0f gets/s   raw %8.0f round trips/s   object/raw %.2f\n",
                transport, object, raw, raw > 0 ? object / raw : 0.0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (!(argc > 1 && std::string(argv[1]) == "--no-exec")) {
        char* args[] = {const_cast<char*>("umockdev-wrapper"), argv[0],
                        const_cast<char*>("--no-exec"), nullptr};
        execvp("umockdev-wrapper", args);
        std::perror("bench_object: umockdev-wrapper");
        return 1;
    }
    {
        sim::SimulatedModule dev(description());
        const uint16_t port = dev.listenTcp();
        const double raw = rawTcpRate(port);
        // The module serves one host at a time: the raw client has gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        linkSpec s = spec(TCPIP);
        s.ip_address = htonl(INADDR_LOOPBACK);
        s.port = port;
        report("tcp", objectRate(s), raw);
    }
    {
        sim::SimulatedModule dev(description());
        const std::string tty = dev.openPty();
        const double raw = rawPtyRate(tty);
        linkSpec s = spec(SERIAL);
        s.baudrate = 230400;
        std::strncpy(s.port_name, tty.c_str(), sizeof s.port_name - 1);
        report("cobs-pty", objectRate(s), raw);
    }
    {
        sim::SimulatedModule dev(description());
        Vorlixane_libusb_exit();
        auto bed = std::make_unique<sim::UsbTestbed>();
        if (!sim::UsbTestbed::available()) {
            std::fprintf(stderr, "bench_object: no USB emulation\n");
            return 1;
        }
        sim::UsbDevice& usb = bed->add({.serial = "40F5849A"});
        usb.attach(dev);
        Vorlixane_libusb_exit();
        const double raw = rawUsbRate();
        report("usb", objectRate(spec(USB)), raw);
        bed.reset();
        Vorlixane_libusb_exit();
    }
    return 0;
}
