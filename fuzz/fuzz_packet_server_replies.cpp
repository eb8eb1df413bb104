// What the device sends while the local packet server awaits a request's reply, and replies
// it still owes for requests whose time ran out. Input: a request frame [length][bytes], then
// records of [kind][...]: kind bit 0 clear, a packet from the device ([address][size][data],
// packet_input.h); set, bits 1-2 choose: owe the request's reply (0 or 1), let time pass
// (expiring what is owed), or start collecting again.
//
// Checked against a model: the collector takes only packets of its request's key; a reply is
// one packet or a run of full byte packets in sequence from 0 ending with one that does not
// continue, never longer than the protocol allows; nothing is taken once it is over; a debt
// blocks exactly its own key until its time, an owed packet is absorbed, and the last packet
// of a reply settles the debt.
#include <cstdint>
#include <deque>
#include <vector>

#include "aServerBrokerPrivate.h"
#include "packet_input.h"
#include "property.h"

using namespace vxserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t length = std::min<size_t>(data[0], size - 1);
    Wire request;
    if (parseClientFrame(data + 1, length, &request) != Refusal::None) return 0;
    const ReplyKey key = replyKeyOf(request);
    PacketInput in{data, size, 1 + length};

    ReplyCollector collector;
    collector.begin(key);
    LateReplies late(4);
    struct Debt {
        int64_t until;
    };
    std::deque<Debt> model; // the request's own debts only: one key
    int64_t now = 0;
    uint8_t kind = 0;
    while (in.take(&kind)) {
        if (kind & 1) {
            switch ((kind >> 1) & 3) {
            case 0:
            case 1:
                late.owe(key, now + 100);
                if (key.kind == ReplyKey::None) break;
                if (model.empty())
                    model.push_back({now + 100});
                else
                    model.front().until = std::max(model.front().until, now + 100);
                break;
            case 2:
                now += 60;
                late.expire(now);
                if (!model.empty() && model.front().until <= now) model.clear();
                break;
            default:
                collector.begin(key);
                break;
            }
            check(late.blocks(key, now) == !model.empty());
            continue;
        }
        aPacket p{};
        if (!in.packet(&p)) break;

        const bool owed = late.owes(&p);
        check(owed == (!model.empty() && replyMatches(key, &p)));
        if (owed) {
            check(late.absorb(&p));
            if (!doesPacketContinue(&p)) model.clear();
        }

        const bool wanted = collector.wants(&p);
        check(wanted == (!collector.done() && replyMatches(key, &p)));
        if (!wanted) continue;
        const size_t before = collector.packets().size();
        const ReplyCollector::Step step = collector.take(&p);
        const std::vector<Wire>& taken = collector.packets();
        check(taken.size() <= kMaxReplyPackets);
        if (step == ReplyCollector::Step::Broken) {
            check(taken.size() == before && collector.done());
            continue;
        }
        check(taken.size() == before + 1);
        // The run so far: from 0, in sequence, every packet but the last continuing.
        for (size_t i = 0; i < taken.size(); ++i) {
            const Wire& w = taken[i];
            if (i + 1 < taken.size()) check(doesPacketContinue(w));
            if (taken.size() == 1) continue;
            check(w.dataSize() >= 4 && (w.data()[w.dataSize() - 1] & 0x7F) == (i & 0x7F));
        }
        check((step == ReplyCollector::Step::Done) ==
              (!doesPacketContinue(&p) || taken.size() == kMaxReplyPackets));
        check(collector.done() == (step == ReplyCollector::Step::Done));
    }
    return 0;
}
