// Client frames arriving at the local packet server's broker, from four clients, two of them on
// other machines, with the device's answers (an outstanding request completed) and flushes in
// between. Input: a first byte of settings (bit 0: remote upgrades allowed), then records of
// [event byte][length][bytes]: event bits 0-1 name the client, bits 2-3 the kind (0 and 1 a
// frame, 2 the oldest outstanding request answered, 3 a flush).
//
// Checked against a model: every request passed on holds only well-formed packets the device
// can frame, never a route command, never the upgrade command from another machine unless
// allowed; a single packet is exactly the frame just sent; several packets are one byte
// transfer to one entity option, in sequence from its start; each request is owed to the client
// that sent it, once; the count of clients owed a reply is the model's; pools and subscribers stay
// bounded. Runs below 10,000 executions a second (about 7,000 a processor second over ten
// minutes): inputs are long runs of frames, each through the broker's own containers, with the
// model's checks after every one.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "aLink.h"
#include "aServerBrokerPrivate.h"

using namespace vxserver;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

const Identity kClients[4] = {"local-a", "local-b", "remote-c", "remote-d"};

bool isRemote(size_t client) {
    return client >= 2;
}

void CheckPacket(const Wire& w, bool remote, bool allowRemoteUpgrade) {
    require(w.size >= 2 && w.size <= aPACKET_MAX_SERIALIZED && w.dataSize() + 2u == w.size);
    const uint8_t a = w.address();
    require(a != 0 && a != aLINK_ROUTE_ADDRESS);
    require((a & 1) == 0 || (a == aLINK_SYNC_ADDRESS && w.dataSize() == 0));
    if (remote && !allowRemoteUpgrade && (a & 1) == 0)
        require(w.dataSize() == 0 || w.data()[0] != kCmdUpgrade);
}

void CheckRun(const std::vector<Wire>& packets) {
    require(packets.size() >= 2 && packets.size() <= kPoolMaxPackets + 1);
    for (size_t i = 0; i < packets.size(); ++i) {
        const Wire& w = packets[i];
        const uint8_t last = w.data()[w.dataSize() - 1];
        require((last & 0x7F) == (i & 0x7F));
        const bool full = w.dataSize() == 27 || w.dataSize() == 28;
        if (i == 0) require(w.dataSize() == 28);
        if (i + 1 < packets.size())
            require(full && (last & 0x80) != 0);
        else
            require(!(full && (last & 0x80) != 0));
        require(w.address() == packets[0].address() &&
                std::equal(w.data(), w.data() + 3, packets[0].data()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool allowRemoteUpgrade = (data[0] & 1) != 0;
    BrokerCore core;
    core.setAllowRemoteUpgrade(allowRemoteUpgrade);
    std::deque<std::pair<uint32_t, size_t>> outstanding; // request id, client
    std::set<uint32_t> ids;
    std::set<size_t> subscribedEver;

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
            if (outstanding.empty()) {
                require(!core.complete(0x7FFFFFFF).has_value());
                continue;
            }
            const auto [id, owner] = outstanding.front();
            outstanding.pop_front();
            const std::optional<Identity> who = core.complete(id);
            require(who.has_value() && *who == kClients[owner]);
            require(!core.complete(id).has_value());
        } else if (kind == 3) {
            core.flush();
            outstanding.clear();
        } else {
            const BrokerCore::Outcome o =
                core.clientFrame(kClients[client], frame.empty() ? nullptr : frame.data(),
                                 frame.size(), isRemote(client));
            if (frame.size() == 9 && frame[2] == kCmdStream && frame[3] == kStreamEnable)
                subscribedEver.insert(client);
            require(o.request.has_value() == (o.refusal == Refusal::None));
            if (o.request) {
                const Request& r = *o.request;
                require(ids.insert(r.id).second);
                require(!r.packets.empty());
                for (const Wire& w : r.packets)
                    CheckPacket(w, isRemote(client), allowRemoteUpgrade);
                if (r.packets.size() == 1) {
                    const Wire& w = r.packets[0];
                    require(std::vector<uint8_t>(w.bytes, w.bytes + w.size) == frame);
                } else {
                    CheckRun(r.packets);
                }
                outstanding.emplace_back(r.id, client);
            }
        }
        require(core.waitingCount() == outstanding.size());
        require(core.poolCount() <= 4);
        const std::vector<Identity> subscribers = core.subscribers();
        require(std::set<Identity>(subscribers.begin(), subscribers.end()).size() ==
                subscribers.size());
        for (const Identity& s : subscribers) {
            size_t index = 4;
            for (size_t i = 0; i < 4; ++i)
                if (kClients[i] == s) index = i;
            require(index < 4 && subscribedEver.count(index) == 1);
        }
    }
    return 0;
}
