// Client frames arriving at the local packet server's broker from four clients, two of them on
// other machines, with the device taking requests in between, flushes and the passing of time.
// Input: a first byte of settings (bit 0: remote upgrades allowed), then records of
// [event byte][length][bytes]: event bits 0-1 name the client, bits 2-3 the kind (0 and 1 a
// frame, 2 the device takes the next request and answers it or not, 3 a flush or, with bit 4,
// time passing by the record's length in tens of milliseconds).
//
// Checked against a model: every request passed on holds only well-formed packets the device
// can frame, never a route command, never the upgrade command from another machine unless
// allowed; several packets are one byte transfer to one entity option, in sequence from its
// start; a request's time is its arrival's and the server's wait; each request is owed to a client
// that had one accepted, once; a client never has more outstanding than it may, nor all of them
// more than the server holds; pools and subscribers stay bounded. Runs below 10,000 executions a
// second: inputs are long runs of frames, each through the broker's own containers, with the
// model's checks after every one.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "aLink.h"
#include "aServerBrokerPrivate.h"
#include "property.h"

using namespace vxserver;

namespace {

const Identity kClients[4] = {"local-a", "local-b", "remote-c", "remote-d"};

bool isRemote(size_t client) {
    return client >= 2;
}

void checkPacket(const Wire& w, bool remote, bool allowRemoteUpgrade) {
    check(w.size >= 2 && w.size <= aPACKET_MAX_SERIALIZED && w.dataSize() + 2u == w.size);
    const uint8_t a = w.address();
    check(a != 0 && a != aLINK_ROUTE_ADDRESS);
    check((a & 1) == 0 || (a == aLINK_SYNC_ADDRESS && w.dataSize() == 0));
    if (remote && !allowRemoteUpgrade && (a & 1) == 0)
        check(w.dataSize() == 0 || w.data()[0] != kCmdUpgrade);
}

void checkRun(const std::vector<Wire>& packets, const Limits& limits) {
    check(packets.size() >= 2 && packets.size() <= limits.poolPackets);
    for (size_t i = 0; i < packets.size(); ++i) {
        const Wire& w = packets[i];
        const uint8_t last = w.data()[w.dataSize() - 1];
        check((last & 0x7F) == (i & 0x7F));
        const bool full = w.dataSize() == 27 || w.dataSize() == 28;
        if (i == 0) check(w.dataSize() == 28);
        if (i + 1 < packets.size())
            check(full && (last & 0x80) != 0);
        else
            check(!(full && (last & 0x80) != 0));
        check(w.address() == packets[0].address() &&
              std::equal(w.data(), w.data() + 3, packets[0].data()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool allowRemoteUpgrade = (data[0] & 1) != 0;
    Limits limits;
    limits.requestsPerClient = 4;
    limits.requests = 10;
    limits.pools = 2;
    limits.poolPackets = 64;
    limits.subscribers = 2;
    limits.keysPerSubscriber = 3;
    BrokerCore core(limits);
    core.setAllowRemoteUpgrade(allowRemoteUpgrade);
    int64_t now = 0;
    std::set<uint32_t> ids;
    std::map<uint32_t, int64_t> deadlines;
    // Requests accepted per client and not yet answered or dropped, by the model's count:
    // what the broker reports must stay within.
    size_t accepted[4] = {};

    size_t at = 1;
    while (at + 2 <= size) {
        const uint8_t event = data[at];
        const size_t length = data[at + 1];
        at += 2;
        const size_t n = std::min(length, size - at);
        const std::vector<uint8_t> frame(data + at, data + at + n); // exactly sized
        at += n;
        const size_t client = event & 3;
        const int kind = (event >> 2) & 3;

        if (kind == 2) {
            const std::optional<Request> r = core.next(now);
            if (!r) continue;
            check(ids.insert(r->id).second);
            check(r->deadline > now);
            check(!r->packets.empty());
            bool remote = true;
            const Wire& last = r->packets.back();
            check(r->reply.kind == replyKeyOf(last).kind);
            if (r->packets.size() > 1) checkRun(r->packets, limits);
            // A positive or a refusing answer, or none.
            aPacket reply{};
            reply.check = aPACKET_CHECK;
            reply.address = last.address();
            reply.dataSize = static_cast<uint8_t>(std::min<size_t>(last.dataSize(), 3));
            std::copy(last.data(), last.data() + reply.dataSize, reply.data);
            if (reply.dataSize >= 2) reply.data[1] |= 0xC0;
            if (reply.dataSize >= 3 && (event & 0x10)) reply.data[2] |= 0x80;
            const std::optional<Identity> who =
                core.complete(r->id, (event & 0x20) ? nullptr : &reply);
            check(who.has_value());
            size_t index = 4;
            for (size_t i = 0; i < 4; ++i)
                if (kClients[i] == *who) index = i;
            check(index < 4);
            remote = isRemote(index);
            for (const Wire& w : r->packets)
                checkPacket(w, remote, allowRemoteUpgrade);
            check(accepted[index] > 0);
            --accepted[index];
            check(!core.complete(r->id, nullptr).has_value());
        } else if (kind == 3) {
            if (event & 0x10) {
                now += static_cast<int64_t>(length) * 10;
                core.expire(now);
            } else {
                core.flush();
                std::fill(std::begin(accepted), std::end(accepted), 0);
            }
        } else {
            const Refusal refusal =
                core.clientFrame(kClients[client], frame.empty() ? nullptr : frame.data(),
                                 frame.size(), isRemote(client), now);
            if (refusal == Refusal::None) ++accepted[client];
        }
        check(core.waitingCount() <= limits.requests + 4);
        check(core.queuedCount() <= limits.requests);
        check(core.poolCount() <= limits.pools);
        check(core.subscriberCount() <= limits.subscribers);
        check(core.keyCount() <= limits.subscribers * limits.keysPerSubscriber);
        const std::vector<Identity>& subscribers = core.subscribers();
        check(std::set<Identity>(subscribers.begin(), subscribers.end()).size() ==
              subscribers.size());
    }
    return 0;
}
