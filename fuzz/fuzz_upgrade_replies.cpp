// The boot loader's replies to the upgrade command, as the update drives it: init, prepare, the
// data packets with their byte counts, the sum check, the write and the reboot, each fed
// arbitrary replies. Whatever the device answers, a call ends, reads nothing beyond its block,
// sends the block's bytes in order in packets of 1 to 26 (a packet again, unchanged, only after
// a reply that did not take it whole), commits a chunk only after its sum was confirmed, and
// succeeds only on replies that confirm it: every byte taken, the device's sum equal to the sum
// of the bytes, every status 0, every reply of the size its request is answered with.
//
// Input: operation, a block length (2 bytes), a block size (2 bytes), a flags byte, then the
// device's replies as [size][data...]: a receive takes the first reply whose data begin with
// the bytes it waits for, passing the others over as other traffic; the input's end is a
// time-out.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "aError.h"
#include "aPacket.h"
#include "property.h"
#include "updater/UpdaterEntity.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kUpgrade = UpdaterEntity::cmdUPGRADE;

class NoDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double fraction, const char*) override {
        check(fraction >= 0.0 && fraction <= 1.0);
    }
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};

struct Exchange {
    Bytes request;              // sub-command and bytes, as sent
    std::vector<Bytes> replies; // every reply handed out for it, in order
};

class Device : public UpdaterEntity::Exchange {
public:
    Device(const uint8_t* d, size_t n) : data(d), size(n) {}

    aErr send(uint8_t count, const uint8_t* bytes) override {
        check(count >= 1 && count <= aPACKET_MAX_DATA - 1);
        check(log.size() < kMaxRequests); // every call ends
        log.push_back({Bytes(bytes, bytes + count), {}});
        return aErrNone;
    }
    aErr receive(const uint8_t match[2], uint8_t* length, uint8_t* out) override {
        check(!log.empty() && match[0] == kUpgrade);
        while (at < size) {
            const uint8_t n = data[at++] % (aPACKET_MAX_DATA + 1);
            if (size - at < n) {
                at = size;
                break;
            }
            Bytes reply(data + at, data + at + n);
            at += n;
            if (n < 2 || reply[0] != match[0] || reply[1] != match[1]) continue;
            *length = n;
            std::copy(reply.begin(), reply.end(), out);
            log.back().replies.push_back(reply);
            return aErrNone;
        }
        return aErrTimeout;
    }

    std::vector<::Exchange> log;
    static constexpr size_t kMaxRequests = 20000;

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

// The reply the entity acted on: the last one handed out, when it is of the size awaited.
const Bytes* taken(const ::Exchange& e, size_t size) {
    if (e.replies.empty() || e.replies.back().size() != size) return nullptr;
    return &e.replies.back();
}

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Data packets and the sum check of one block transfer of `payload` from log[i]: the bytes in
// order, a packet sent again only when its reply did not take it whole. Returns the index after
// it and whether its replies confirm it.
size_t checkTransfer(const std::vector<::Exchange>& log, size_t i, const uint8_t* payload,
                     uint32_t length, bool* confirmed) {
    *confirmed = false;
    uint32_t position = 0, sum = 0;
    bool broken = false;
    while (i < log.size() && log[i].request[0] == UpdaterEntity::val_UPGRADE_DATA) {
        check(!broken);
        const Bytes& r = log[i].request;
        const uint32_t n = static_cast<uint32_t>(r.size() - 1);
        check(n >= 1 && n <= UpdaterEntity::DATA_PACKET_PAYLOAD &&
              n == std::min(length - position, 26u));
        check(std::equal(r.begin() + 1, r.end(), payload + position));
        const Bytes* reply = taken(log[i], 3);
        if (reply == nullptr) {
            broken = true; // no reply of its size: the transfer ends here
        } else if ((*reply)[2] == n) {
            for (uint32_t k = 0; k < n; ++k)
                sum += payload[position + k];
            position += n;
        }
        ++i;
    }
    if (broken || position != length) return i;
    if (i < log.size() && log[i].request == Bytes{UpdaterEntity::val_UPGRADE_SUM}) {
        const Bytes* reply = taken(log[i], 7);
        *confirmed = reply != nullptr && (*reply)[2] == 0 && be32(reply->data() + 3) == sum;
        ++i;
    }
    return i;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const uint8_t op = data[0] % 6;
    const uint32_t length = (uint32_t(data[1]) << 8 | data[2]) % 1200;
    const uint16_t block_size = static_cast<uint16_t>((data[3] << 8 | data[4]) % 600);
    const uint8_t flags = data[5] % 8;
    Device device(data + 6, size - 6);
    NoDisplay display;
    UpdaterEntity entity;
    entity.init(nullptr, 0, true, true);
    entity.setExchange(&device);

    // Exactly the block on the heap: a read past it is caught. Its first 4 bytes are the address.
    Bytes* block = new Bytes(length);
    for (uint32_t k = 0; k < length; ++k)
        (*block)[k] = static_cast<uint8_t>(k * 37 + 11);
    const auto& log = device.log;
    aErr result = aErrNone;
    switch (op) {
    case 0: {
        result = entity.LoaderInit();
        check(log.size() == 1 && log[0].request == Bytes{UpdaterEntity::val_UPGRADE_INIT});
        const Bytes* reply = log[0].replies.empty() ? nullptr : &log[0].replies.back();
        if (result == aErrNone) check(reply != nullptr && reply->size() >= 6);
        break;
    }
    case 1: {
        uint16_t got = 0xBEEF;
        result = entity.TransferPrepare(block->data(), length, flags, got);
        if (length < 4) {
            check(result == aErrSize && log.empty() && got == 0xBEEF);
            break;
        }
        check(log.size() == 1);
        check(log[0].request == (Bytes{UpdaterEntity::val_UPGRADE_PREPARE, flags, (*block)[0],
                                       (*block)[1], (*block)[2], (*block)[3]}));
        const Bytes* reply = taken(log[0], 5);
        if (result == aErrNone) {
            check(reply != nullptr && (*reply)[2] == 0);
            check(got == ((*reply)[3] << 8 | (*reply)[4]));
        } else {
            check(got == 0xBEEF);
        }
        break;
    }
    case 2: {
        result = entity.LoaderTransfer(block->data(), length);
        if (length < 4) {
            check(result == aErrSize && log.empty());
            break;
        }
        bool confirmed = false;
        const size_t end = checkTransfer(log, 0, block->data() + 4, length - 4, &confirmed);
        check(end == log.size()); // nothing else is sent
        check((result == aErrNone) == confirmed);
        break;
    }
    case 3: {
        result = entity.FirmwareTransfer(block->data(), length, block_size, display);
        if (length < 4 || block_size == 0) {
            check(result == aErrSize && log.empty());
            break;
        }
        // Chunks of at most the block size, each transferred, checked and then written.
        const uint8_t* image = block->data() + 4;
        const uint32_t total = length - 4;
        uint32_t done = 0;
        size_t i = 0;
        bool failed = false;
        while (i < log.size()) {
            check(!failed);
            const uint32_t n = std::min<uint32_t>(total - done, block_size);
            bool confirmed = false;
            i = checkTransfer(log, i, image + done, n, &confirmed);
            if (!confirmed) {
                check(i == log.size()); // nothing is written after a failed check
                failed = true;
                break;
            }
            check(i < log.size()); // a confirmed chunk is written
            check(log[i].request ==
                  (Bytes{UpdaterEntity::val_UPGRADE_WRITE, uint8_t(n >> 8), uint8_t(n)}));
            const Bytes* reply = taken(log[i], 3);
            ++i;
            if (reply == nullptr || (*reply)[2] != 0) {
                failed = true;
                check(i == log.size());
                break;
            }
            done += n;
        }
        check((result == aErrNone) == (!failed && done == total));
        break;
    }
    case 4: {
        const uint16_t count = static_cast<uint16_t>(length);
        result = entity.FirmwareWrite(count);
        check(log.size() == 1);
        check(log[0].request ==
              (Bytes{UpdaterEntity::val_UPGRADE_WRITE, uint8_t(count >> 8), uint8_t(count)}));
        const Bytes* reply = taken(log[0], 3);
        check((result == aErrNone) == (reply != nullptr && (*reply)[2] == 0));
        break;
    }
    case 5:
        result = entity.LoaderReboot(display);
        check(result == aErrNone && log.size() == 1 &&
              log[0].request == Bytes{UpdaterEntity::val_UPGRADE_REBOOT});
        check(log[0].replies.empty()); // nothing is awaited
        break;
    }
    delete block;
    return 0;
}
