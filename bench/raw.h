// The raw side of the benchmarks that set a layer beside the transport under it: one
// hand-written client per transport, sending the same request and taking the same reply as the
// layer does, against a far end of its own.
#pragma once

#include <libusb.h>
#include <sched.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "aUSB.h"
#include "aUSBPrivate.h"
#include "interleave.h"
#include "loopback.h"
#include "rawpty.h"

namespace bench {

// Every thread of the process, and of the processes it starts, on the first processor.
inline void pinToFirstProcessor(const char* who) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) std::perror(who);
}

// Loopback TCP: a blocking send, then blocking receives of exactly the reply's bytes.
inline Exchange rawTcp(uint16_t port, const uint8_t* request, size_t requestSize,
                       size_t replySize) {
    auto fd = std::make_shared<int>(-1);
    auto bytes = std::make_shared<std::vector<uint8_t>>(request, request + requestSize);
    return {[fd, port] { return (*fd = connectLoopback(port)) >= 0; },
            [fd, bytes, replySize] {
                uint8_t reply[64];
                return replySize <= sizeof reply &&
                       pingPong(*fd, bytes->data(), bytes->size(), reply, replySize);
            },
            [fd] { ::close(*fd); }};
}

// The request as a COBS frame with CRC-8 on a pseudo-terminal; asTheStream as for ptyPingPong.
inline Exchange rawPty(const std::string& tty, const uint8_t* request, size_t requestSize,
                       bool asTheStream = false) {
    auto fd = std::make_shared<int>(-1);
    auto frame = std::make_shared<std::vector<uint8_t>>(cobsFrame(request, requestSize));
    return {[fd, tty] { return (*fd = openRawPty(tty.c_str())) >= 0; },
            [fd, frame, asTheStream] { return ptyPingPong(*fd, *frame, asTheStream); },
            [fd] { ::close(*fd); }};
}

// Bulk transfers on the packet interface of the device with this serial number text, claimed as
// the link claims it. The IN transfer is submitted before the request goes out, as a reader
// that is always waiting is; a transfer still in flight when a trip fails is cancelled and
// reaped before it is freed.
inline Exchange rawUsb(const char* serialText, const uint8_t* request, size_t requestSize,
                       size_t replySize) {
    struct State {
        vxusb_device* record = nullptr;
        libusb_transfer* in = nullptr;
        std::vector<uint8_t> request;
        uint8_t buffer[aUSB_READ_BUFFER_SIZE];
        int completed = 1; // no transfer in flight
    };
    auto st = std::make_shared<State>();
    st->request.assign(request, request + requestSize);
    const auto reap = [](State& s) {
        if (s.completed) return;
        libusb_cancel_transfer(s.in);
        while (!s.completed)
            if (libusb_handle_events_completed(Vorlixane_libusb_context(), &s.completed) != 0)
                break;
    };
    return {[st, serialText] {
                st->record = vxusb_create_usb(kUSBModeLibusb);
                st->in = libusb_alloc_transfer(0);
                if (st->record == nullptr || st->in == nullptr ||
                    vxusb_open_vorlixane_USBlib_device(st->record, serialText) != aErrNone)
                    return false;
                libusb_fill_bulk_transfer(
                    st->in, st->record->handle, st->record->in_endpoint, st->buffer,
                    sizeof st->buffer,
                    [](libusb_transfer* t) { static_cast<State*>(t->user_data)->completed = 1; },
                    st.get(), 1000);
                return true;
            },
            [st, replySize, reap] {
                libusb_context* context = Vorlixane_libusb_context();
                size_t got = 0;
                while (got < replySize) {
                    st->completed = 0;
                    if (libusb_submit_transfer(st->in) != 0) {
                        st->completed = 1;
                        return false;
                    }
                    int n = 0;
                    if (got == 0 &&
                        libusb_bulk_transfer(st->record->handle, st->record->out_endpoint,
                                             st->request.data(),
                                             static_cast<int>(st->request.size()), &n, 1000) != 0) {
                        reap(*st);
                        return false;
                    }
                    while (!st->completed)
                        if (libusb_handle_events_completed(context, &st->completed) != 0) {
                            reap(*st);
                            return false;
                        }
                    if (st->in->status != LIBUSB_TRANSFER_COMPLETED) return false;
                    got += static_cast<size_t>(st->in->actual_length);
                }
                return true;
            },
            [st, reap] {
                if (st->in != nullptr) {
                    reap(*st);
                    libusb_free_transfer(st->in);
                }
                st->in = nullptr;
                vxusb_destroy(&st->record);
            }};
}

} // namespace bench
