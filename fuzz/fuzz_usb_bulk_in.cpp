// What a device sends on its bulk IN endpoint, transfer by transfer, read by the USB transport
// in reads of any size. Input: records of [kind][length][bytes]: kind bit 2 clear, the next
// transfer (bits 0-1: completed, timed out with what had come, failed, interrupted with what had
// come), carrying its bytes; set, a read of (length + 1) bytes. A transfer with none scripted
// times out empty.
//
// Checked against a model: the bytes read are the transfers' bytes, in order and whole; a read
// never gets more than it asked for and reports success exactly when it got something; a
// transfer is made only once every byte of the last one has been read; failures are forgiven up
// to the transport's count, then the device is failed and no transfer is made any more.
#include <libusb.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "aUSBPrivate.h"
#include "property.h"

namespace {

struct Transfer {
    int rc = LIBUSB_ERROR_TIMEOUT;
    std::vector<uint8_t> bytes;
};
// The run's script, owned by the run: nothing is kept from one input to the next.
std::deque<Transfer>* gScript = nullptr;
size_t gMade = 0;

// The transfer's contract: never more than the read buffer holds.
int fakeBulkIn(vxusb_device* record, int* transferred) {
    ++gMade;
    Transfer t;
    if (!gScript->empty()) {
        t = gScript->front();
        gScript->pop_front();
    }
    const int n = std::min<int>(aUSB_READ_BUFFER_SIZE, static_cast<int>(t.bytes.size()));
    if (n > 0) std::memcpy(record->read_buffer, t.bytes.data(), static_cast<size_t>(n));
    *transferred = n;
    return t.rc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int kOutcomes[] = {LIBUSB_SUCCESS, LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_IO,
                                    LIBUSB_ERROR_INTERRUPTED};
    std::deque<Transfer> fake;
    gScript = &fake;
    vxusb_bulk_in = fakeBulkIn;
    gMade = 0;
    // An open device as the transport holds it, without libusb behind it.
    vxusb_device device{};
    device.mode = kUSBModeLibusb;
    device.node_fd = -1;
    device.state = kUSBStateReady;
    device.read_position = device.read_buffer;
    vxusb_device* record = &device;

    std::deque<Transfer> script;  // the model's copy of what the fake will hand out
    std::deque<uint8_t> buffered; // bytes of the last transfer not read yet
    size_t made = 0, errors = 0;
    bool failed = false;
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t kind = data[at];
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        const uint8_t* bytes = data + at + 2;
        at += 2 + length;
        if (!(kind & 4)) {
            Transfer t{kOutcomes[kind & 3], std::vector<uint8_t>(bytes, bytes + length)};
            fake.push_back(t);
            script.push_back(t);
            continue;
        }
        // The model's read.
        aErr expected = aErrNone;
        bool ioError = failed;
        if (buffered.empty()) {
            if (failed) {
                expected = aErrIO;
            } else {
                ++made;
                Transfer t;
                if (!script.empty()) {
                    t = script.front();
                    script.pop_front();
                }
                if (t.rc == LIBUSB_ERROR_IO) {
                    ioError = true;
                    if (errors++ >= aUSB_FORGIVEN_IO_ERRORS) failed = true;
                    expected = failed ? aErrIO : aErrNotReady;
                } else {
                    const size_t n = std::min<size_t>(t.bytes.size(), aUSB_READ_BUFFER_SIZE);
                    buffered.assign(t.bytes.begin(), t.bytes.begin() + n);
                    if (buffered.empty()) expected = aErrNotReady;
                }
            }
        }
        std::vector<uint8_t> want;
        if (expected == aErrNone) {
            const size_t n = std::min(length + 1, buffered.size());
            want.assign(buffered.begin(), buffered.begin() + n);
            buffered.erase(buffered.begin(), buffered.begin() + n);
        }
        if (!ioError) errors = 0; // only an error in a row counts

        std::vector<uint8_t> buffer(length + 1);
        size_t got = 0;
        const aErr err = vxusb_read_from_device(record, buffer.data(), buffer.size(), &got);
        check(err == expected);
        check(gMade == made);
        check(got == want.size() && std::equal(want.begin(), want.end(), buffer.begin()));
        check((err == aErrNone) == (got > 0));
    }
    vxusb_bulk_in = nullptr;
    gScript = nullptr;
    return 0;
}
