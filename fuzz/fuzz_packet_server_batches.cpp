// Packets from the device on their way through the local packet server's streaming filter.
// Input: packets ([address][size][data], packet_input.h).
//
// Checked against a model: every streaming packet, and nothing else, goes out in a batch, whole
// and in order; a batch never outgrows its buffer; it goes on each heartbeat and whenever the
// next packet might not fit, and never empty. Runs below 10,000 executions a second (about
// 4,000 on a loaded machine): an input is up to three batches of packets, each packet taken
// into the model's copy and every batch parsed back.
#include <cstdint>
#include <vector>

#include "aServerBrokerPrivate.h"
#include "aUEI.h"
#include "packet_input.h"
#include "property.h"

using namespace vxserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PacketInput in{data, size};
    StreamBatcher batcher;
    std::vector<uint8_t> expected; // streaming packets not yet sent, in wire form
    std::vector<uint8_t> sent, model;
    aPacket p{};
    while (in.packet(&p)) {
        const bool stream = aUEI_isStreamPacket(&p);
        const size_t held = batcher.size();
        const bool taken = batcher.take(&p);
        check(taken == stream);
        if (taken) {
            model.push_back(p.address);
            model.push_back(p.dataSize);
            model.insert(model.end(), p.data, p.data + p.dataSize);
            check(batcher.size() == held + p.dataSize + 2u);
        }
        const bool heartbeat = p.dataSize == 2 && p.data[0] == 0;
        const bool due = batcher.due(&p);
        check(due ==
              (batcher.size() > 0 && (heartbeat || batcher.size() > StreamBatcher::kFlushAbove)));
        check(batcher.size() <= StreamBatcher::kCapacity);
        if (!due) continue;
        // The batch parses back into whole packets.
        size_t at = 0;
        while (at < batcher.size()) {
            check(at + 2 <= batcher.size());
            at += batcher.data()[at + 1] + 2u;
        }
        check(at == batcher.size());
        sent.insert(sent.end(), batcher.data(), batcher.data() + batcher.size());
        batcher.clear();
        check(sent == model);
    }
    sent.insert(sent.end(), batcher.data(), batcher.data() + batcher.size());
    check(sent == model);
    return 0;
}
