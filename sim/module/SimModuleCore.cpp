/*
 * Simulates one module on a host link. Host bytes arrive in receive, are cut into
 * address-length-data frames, and pass through onFrame and handleHostFrame to the entity handlers.
 * Replies go back through emit, where injected faults may drop, shorten, delay or prefix them with
 * noise, and then through emitFrame into out_, which takeOutput hands over in order. Heartbeats,
 * late replies, stream samples and the return of a dropped link or an offline module happen only
 * in tick, and nextDeadline says when tick next has work. Flash keeps a sparse image whose writes
 * merge into segments that never overlap or touch.
 */
#include <algorithm>

#include "sim/module/SimNode.h"

namespace sim {

using namespace wire;

namespace {
// Replies owed to older heartbeats are forgotten: a host that far behind is not answering.
constexpr size_t kUnansweredHeartbeatsKept = 4;
} // namespace

// ---- flash ---------------------------------------------------------------------------------

void Flash::write(uint32_t address, const uint8_t* data, size_t length) {
    // Returning here means an empty write never creates an empty segment.
    if (length == 0) return;
    uint64_t start = address;
    // Kept 64-bit because a write ending at the last 32-bit address gives an end of 2^32.
    uint64_t end = start + length; // exclusive; may reach 2^32
    // Merge with every segment that overlaps or touches [start, end).
    Bytes merged;
    uint64_t mergedStart = start;
    // upper_bound finds the first segment starting after address. The one before it may still
    // cover start or end exactly at it: a segment at 0x100 of 0x10 bytes ends at 0x110, so a write
    // at 0x110 joins it.
    auto it = segments_.upper_bound(address);
    if (it != segments_.begin()) {
        auto prev = std::prev(it);
        if (uint64_t(prev->first) + prev->second.size() >= start) it = prev;
    }
    std::vector<std::pair<uint64_t, Bytes>> absorbed;
    // The test is inclusive, so a segment starting exactly at end is absorbed too. This keeps
    // segments from ever being adjacent.
    while (it != segments_.end() && it->first <= end) {
        absorbed.emplace_back(it->first, std::move(it->second));
        it = segments_.erase(it);
    }
    uint64_t mergedEnd = end;
    for (auto& [s, b] : absorbed) {
        mergedStart = std::min(mergedStart, s);
        mergedEnd = std::max(mergedEnd, s + b.size());
    }
    // Each absorbed segment touches the new range, so their union has no gap and the 0xFF fill is
    // fully overwritten. Old bytes are copied first and the new data last, so new data wins where
    // they overlap.
    merged.assign(mergedEnd - mergedStart, 0xFF);
    for (auto& [s, b] : absorbed)
        std::copy(b.begin(), b.end(), merged.begin() + (s - mergedStart));
    std::copy(data, data + length, merged.begin() + (start - mergedStart));
    // mergedStart is never above address, so it fits back into 32 bits.
    segments_.emplace(uint32_t(mergedStart), std::move(merged));
}

// Only the segment starting at or before address is checked. Segments are never adjacent, so a
// range that runs past its end must cross an unwritten gap.
bool Flash::read(uint32_t address, uint8_t* out, size_t length) const {
    auto it = segments_.upper_bound(address);
    if (it == segments_.begin()) return length == 0;
    --it;
    uint64_t offset = uint64_t(address) - it->first;
    // Example: a segment at 0x100 of 16 bytes with a read at 0x10C of 8 bytes gives offset 12, and
    // 12 + 8 > 16, so the read returns false.
    if (offset + length > it->second.size()) return false;
    std::copy_n(it->second.begin() + offset, length, out);
    return true;
}

// Counts written bytes only, not the span from the lowest to the highest address.
size_t Flash::size() const {
    size_t n = 0;
    for (auto& [a, b] : segments_)
        n += b.size();
    return n;
}

// ---- construction --------------------------------------------------------------------------

namespace {

// Sets up a node's volatile values and its restorable copies. ownSerial keeps the serial from the
// description, separate from state.identity. The name is cut to the description's name capacity.
void initNode(ModuleCore::Node& n, const ModuleIdentity& id, const Description& d,
              Clock::time_point now) {
    n.state.identity = id;
    n.ownSerial = id.serial;
    n.booted = now;
    n.name.assign(id.name.begin(), id.name.end());
    if (n.name.size() > d.nameCapacity) n.name.resize(d.nameCapacity);
    // Plain stored values of the system entity, as a bench supply would read them.
    n.values = {{3, 0},      {4, 1},      {6, 0},       {12, 5020},  {13, 0},      {14, 0},
                {15, 0},     {16, 0},     {21, 312},    {23, 41000}, {25, 12010},  {26, 405},
                {27, 29500}, {28, 18000}, {29, 1},      {30, 0},     {33, 100000}, {34, 100000},
                {35, 0},     {38, 0},     {40, 0x0102}, {41, 0},     {42, 255}};
    // Value 3 holds the heartbeat period in tenths of a second, rounded up and capped at 255. For
    // example, 250 ms gives (250 + 99) / 100 = 3, and 30000 ms gives 300, capped to 255.
    if (d.heartbeatMs) n.values[3] = uint8_t(std::min<uint32_t>(255, (d.heartbeatMs + 99) / 100));
    // The saved and default copies are taken after the heartbeat adjustment, so both include it.
    n.saved = n.values;
    n.defaults = n.values;
    n.defaultName = n.name;
    // Slots are keyed by store and slot, and factory entries by block; a later duplicate replaces
    // an earlier one.
    for (auto& s : d.slots)
        n.slots[{s.store, s.slot}] = s;
    for (auto& f : d.factory)
        n.factory[f.block] = f;
}

} // namespace

// nodes_[0] is the link's own module. Every module behind it gets the router address set to that
// module's address, which is what routed() compares under a forced route.
ModuleCore::ModuleCore(Description description, Clock::time_point now)
    : desc_(std::move(description)), started_(now) {
    auto main = std::make_unique<Node>();
    initNode(*main, desc_.module, desc_, now);
    if (desc_.startInLoader) main->state.mode = UpgradeMode::Loader;
    nodes_.push_back(std::move(main));
    for (auto& b : desc_.behind) {
        auto n = std::make_unique<Node>();
        ModuleIdentity id = b;
        id.router = desc_.module.address;
        initNode(*n, id, desc_, now);
        nodes_.push_back(std::move(n));
    }
    // Faults go through addFault so that a Busy fault also sets busy_.
    for (auto& f : desc_.faults)
        addFault(f);
    // The first heartbeat is due one period after construction. With no heartbeatMs,
    // nextHeartbeat_ stays at max.
    if (desc_.heartbeatMs) nextHeartbeat_ = now + std::chrono::milliseconds(desc_.heartbeatMs);
}

ModuleCore::~ModuleCore() = default;

void ModuleCore::addFault(const Fault& fault) {
    // busy_ stays set until setBusy clears it. seen starts at 0.
    if (fault.kind == FaultKind::Busy) busy_ = true;
    faults_.push_back({fault, 0});
}

void ModuleCore::setNextFirmware(uint32_t version, uint32_t build) {
    nextFirmware_ = {version, build};
}

uint8_t ModuleCore::address() const {
    return nodes_[0]->state.identity.address;
}

const ModuleState* ModuleCore::module(uint8_t address) const {
    for (auto& n : nodes_)
        if (n->state.identity.address == address) return &n->state;
    return nullptr;
}

ModuleCore::Node* ModuleCore::nodeAt(uint8_t address) {
    for (auto& n : nodes_)
        if (n->state.identity.address == address) return n.get();
    return nullptr;
}

std::vector<Output> ModuleCore::takeOutput() {
    std::vector<Output> out;
    // Swapping leaves out_ empty, so each output is handed over exactly once.
    out.swap(out_);
    return out;
}

// ---- framing -------------------------------------------------------------------------------

// Host frames are address, length, data with no marker: the only way back into step after a
// broken frame is the host's own resynchronisation, so a hunt skips everything up to the next
// sync request 0xAD 0x00.
void ModuleCore::startHunt() {
    // Discards the partial frame. huntPrev_ is zeroed so a stale byte cannot complete a sync pair.
    ++stats_.framingErrors;
    frame_.clear();
    hunting_ = true;
    huntPrev_ = 0;
}

void ModuleCore::receive(const uint8_t* data, size_t length, Clock::time_point now) {
    if (!linkUp_) return;
    // linkUp_ is checked per byte because a frame can take the link down, for example through a
    // Disconnect fault; the rest of the buffer is then ignored.
    for (size_t i = 0; i < length && linkUp_; ++i) {
        uint8_t b = data[i];
        if (hunting_) {
            // Once sync address then 0 is seen, the hunt ends and that pair is handled as a sync
            // frame, so the host gets its address reply.
            if (huntPrev_ == kSyncAddress && b == 0) {
                hunting_ = false;
                onFrame(Bytes{kSyncAddress, 0}, now);
            }
            huntPrev_ = b;
            continue;
        }
        frame_.push_back(b);
        if (frame_.size() == 1) {
            bool control = b == kSyncAddress || b == kRouteAddress;
            // The first byte is the address: zero, or an odd value other than the two control
            // addresses, breaks framing.
            if (b == 0 || ((b & 1) && !control)) startHunt();
            continue;
        }
        if (frame_.size() == 2) {
            uint8_t addr = frame_[0];
            // Framing also breaks on a length over kMaxData, a sync frame with data, or a route
            // frame whose length is not 1.
            if (b > kMaxData || (addr == kSyncAddress && b != 0) ||
                (addr == kRouteAddress && b != 1)) {
                startHunt();
                continue;
            }
        }
        // A frame is complete at length + 2 bytes, so a zero-length frame completes at its second
        // byte. Swapping empties frame_ before onFrame runs, so the next byte starts a new frame.
        if (frame_.size() == size_t(frame_[1]) + 2) {
            Bytes f;
            f.swap(frame_);
            onFrame(f, now);
        }
    }
}

void ModuleCore::onFrame(const Bytes& frame, Clock::time_point now) {
    uint8_t addr = frame[0];
    const uint8_t* d = frame.data() + 2;
    size_t size = frame[1];
    bool control = addr == kSyncAddress || addr == kRouteAddress;
    // A lost request is discarded before it reaches received_, so received() never shows it.
    if (!control && hit(FaultKind::LostRequest, d, size)) return;
    received_.push_back(frame);
    if (addr == kSyncAddress) {
        // The sync request is also the address query: a zero-length frame from our address.
        ++stats_.syncRequests;
        emitFrame(Bytes{address(), 0});
        return;
    }
    if (addr == kRouteAddress) {
        stats_.forceRoute = d[0] != 0;
        return;
    }
    // The disconnecting frame is recorded but not handled. Its value is milliseconds until the
    // link returns; 0 leaves linkBack_ empty, and tick then never brings the link back.
    if (const Fault* f = hit(FaultKind::Disconnect, d, size)) {
        if (f->value)
            dropLink(now, std::chrono::milliseconds(f->value));
        else
            dropLink(now, std::nullopt);
        return;
    }
    handleHostFrame(addr, d, size, now);
}

void ModuleCore::handleHostFrame(uint8_t addr, const uint8_t* d, size_t size,
                                 Clock::time_point now) {
    Node* n = nodeAt(addr);
    if (!n) return; // nobody on this link has that address
    // A module behind the router hears the host only while routed and online.
    if (n != nodes_[0].get()) {
        if (!routed(*n) || !n->state.online) return;
    }
    // A two-byte heartbeat command to the link's own module is the host's answer to a heartbeat,
    // not a request.
    if (size == 2 && d[0] == kCmdHeartbeat && n == nodes_[0].get()) {
        heartbeatReply(d, size);
        return;
    }
    handleModulePacket(*n, d, size, now);
}

// When a module behind the router hears the host and answers (SimulatedModule.h): always
// while the router routes the network to its link, otherwise only on the host's route and
// only if the module's router setting is the link's module.
bool ModuleCore::routed(const Node& n) const {
    const Node& router = *nodes_[0];
    if (router.state.routeToMe) return true;
    return stats_.forceRoute && n.state.identity.router == router.state.identity.address;
}

// A host answers heartbeats in order, but may answer one only after the next went out: such a
// reply is right, and late. Only a value no unanswered heartbeat asked for is bad.
void ModuleCore::heartbeatReply(const uint8_t* d, size_t) {
    // Expected values alternate 2 and 3, so find takes the oldest match. With due [2, 3], a reply
    // of 2 is late and leaves [3]; a reply of 3 then empties due and resets heartbeatExpected_.
    // Erasing through the match also drops any older entries it passed over. A bad reply removes
    // nothing.
    auto& due = heartbeatsUnanswered_;
    auto match = std::find(due.begin(), due.end(), d[1]);
    if (match == due.end()) {
        ++stats_.heartbeatBadReplies;
        return;
    }
    ++stats_.heartbeatReplies;
    if (match + 1 != due.end())
        ++stats_.heartbeatLateReplies;
    else
        heartbeatExpected_.reset();
    due.erase(due.begin(), match + 1);
}

// ---- output and faults ---------------------------------------------------------------------

const Fault* ModuleCore::hit(FaultKind kind, const uint8_t* d, size_t size) {
    // A command of 255 matches any command, and a negative sub matches any sub. Every match raises
    // seen, even one that does not fire. nth 0 fires on every match; otherwise the fault fires
    // only on the nth match. The loop stops at the first fault that fires, so later faults of that
    // kind do not count that match.
    for (auto& a : faults_) {
        const Fault& f = a.fault;
        if (f.kind != kind) continue;
        if (f.command != 255 && (size < 1 || d[0] != f.command)) continue;
        if (f.sub >= 0 && (size < 2 || d[1] != f.sub)) continue;
        ++a.seen;
        if (f.nth == 0 || a.seen == f.nth) return &f;
    }
    return nullptr;
}

void ModuleCore::emitFrame(Bytes frame) {
    sent_.push_back(frame);
    out_.push_back({Output::Frame, std::move(frame)});
}

void ModuleCore::emit(Node& from, Bytes data, Clock::time_point now) {
    if (!linkUp_) return;
    // An unrouted module behind the router stays silent, and no fault counts its replies.
    if (&from != nodes_[0].get() && !routed(from)) return;
    // Every fault counts the replies it matches, whatever the others do with them.
    const uint8_t* d = data.data();
    const Fault* drop = hit(FaultKind::DropReply, d, data.size());
    const Fault* garbage = hit(FaultKind::Garbage, d, data.size());
    const Fault* late = hit(FaultKind::LateReply, d, data.size());
    const Fault* cut = hit(FaultKind::ShortReply, d, data.size());
    if (drop) return;
    // The length byte is written after the cut. For example, a value of 3 on a 10-byte reply sends
    // address, 3 and the first three bytes.
    if (cut && cut->value < data.size()) data.resize(cut->value);
    Bytes frame;
    frame.reserve(data.size() + 2);
    frame.push_back(from.state.identity.address);
    frame.push_back(uint8_t(data.size()));
    frame.insert(frame.end(), data.begin(), data.end());
    if (garbage) {
        // Noise that breaks the host's framing: a zero address byte, then odd bytes.
        Bytes noise(garbage->value ? garbage->value : 1);
        for (size_t i = 0; i < noise.size(); ++i)
            noise[i] = i == 0 ? 0x00 : uint8_t(0x3F + 2 * i);
        sent_.push_back(noise);
        out_.push_back({Output::Raw, std::move(noise)});
    }
    if (late) {
        // For equal due times, a multimap keeps insertion order, so late frames go out in the
        // order they were made. They enter sent_ only when tick releases them.
        late_.emplace(now + std::chrono::milliseconds(late->value), std::move(frame));
        return;
    }
    emitFrame(std::move(frame));
}

void ModuleCore::dropLink(Clock::time_point now, std::optional<Clock::duration> back) {
    // Nothing happens while the link is already down. Pending late frames and heartbeat
    // bookkeeping are lost. Without back, the link stays down for good.
    if (!linkUp_) return;
    linkUp_ = false;
    ++stats_.linkDrops;
    late_.clear();
    frame_.clear();
    hunting_ = false;
    heartbeatExpected_.reset();
    heartbeatsUnanswered_.clear();
    stats_.forceRoute = false;
    linkBack_ = back ? std::optional(now + *back) : std::nullopt;
    out_.push_back({Output::LinkDown, {}});
}

// A module restarting loses its volatile state; the link's own module takes the link down
// with it, a module behind a router just goes quiet.
void ModuleCore::restart(Node& n, Clock::time_point now, std::optional<Clock::duration> back) {
    ++n.state.restarts;
    // booted moves to the return time, so the uptime reading (option 22) counts from then.
    n.booted = now + back.value_or(Clock::duration::zero());
    n.blockActive = false;
    n.pending.clear();
    n.sum = 0;
    n.run.reset();
    n.openSlots.clear();
    n.factoryTransfer.reset();
    n.subscriptions.clear();
    n.state.routeToMe = false;
    if (&n == nodes_[0].get()) {
        dropLink(now, back);
    } else {
        n.state.online = false;
        n.offlineUntil = back ? std::optional(now + *back) : std::nullopt;
        n.neverBack = !back;
    }
}

// ---- time ----------------------------------------------------------------------------------

Clock::time_point ModuleCore::nextDeadline() const {
    auto t = Clock::time_point::max();
    // While the link is down, only its return matters; this is max when it never returns.
    if (!linkUp_) return linkBack_.value_or(t);
    t = std::min(t, nextHeartbeat_);
    t = std::min(t, nextSample_);
    if (!late_.empty()) t = std::min(t, late_.begin()->first);
    for (auto& n : nodes_)
        if (n->offlineUntil) t = std::min(t, *n->offlineUntil);
    return t;
}

void ModuleCore::tick(Clock::time_point now) {
    if (!linkUp_) {
        // On return, heartbeats restart one full period later.
        if (!linkBack_ || *linkBack_ > now) return;
        linkUp_ = true;
        linkBack_.reset();
        out_.push_back({Output::LinkUp, {}});
        if (desc_.heartbeatMs) nextHeartbeat_ = now + std::chrono::milliseconds(desc_.heartbeatMs);
    }
    for (auto& n : nodes_) {
        // A module whose offline time has passed comes back before late frames and samples are
        // handled, so it can be sampled in this same tick.
        if (n->offlineUntil && *n->offlineUntil <= now) {
            n->offlineUntil.reset();
            n->state.online = true;
        }
    }
    while (!late_.empty() && late_.begin()->first <= now) {
        Bytes f = std::move(late_.begin()->second);
        late_.erase(late_.begin());
        emitFrame(std::move(f));
    }
    if (nextHeartbeat_ <= now) {
        // The period in tenths is read on every beat, so a change to value 3 takes effect at the
        // next heartbeat. Zero stops heartbeats until the link next comes up.
        uint32_t tenths = nodes_[0]->values[3];
        if (tenths == 0) {
            nextHeartbeat_ = Clock::time_point::max();
        } else {
            // The newest heartbeat's reply never came before this one, so it counts as missed.
            if (heartbeatExpected_) ++stats_.heartbeatsMissed;
            emitFrame(Bytes{address(), 2, kCmdHeartbeat, heartbeatValue_});
            ++stats_.heartbeatsSent;
            // Example: value 0 expects 2, and value 1 expects 3. At most four replies stay due,
            // and the oldest is dropped first.
            heartbeatExpected_ = uint8_t(heartbeatValue_ + 2);
            heartbeatsUnanswered_.push_back(*heartbeatExpected_);
            if (heartbeatsUnanswered_.size() > kUnansweredHeartbeatsKept)
                heartbeatsUnanswered_.pop_front();
            heartbeatValue_ ^= 1;
            // For example, tenths 10 gives a 1000 ms period.
            nextHeartbeat_ = now + std::chrono::milliseconds(100 * tenths);
        }
    }
    if (nextSample_ <= now) {
        sendSamples(now);
        nextSample_ = now + std::chrono::milliseconds(desc_.streamPeriodMs);
    }
    // Samples run every streamPeriodMs while any node has a subscription. A new subscription
    // starts them one period after the next tick.
    bool streaming = false;
    for (auto& n : nodes_)
        streaming |= !n->subscriptions.empty();
    if (!streaming)
        nextSample_ = Clock::time_point::max();
    else if (nextSample_ == Clock::time_point::max())
        nextSample_ = now + std::chrono::milliseconds(desc_.streamPeriodMs);
}

// The values a module streams: its housekeeping readings, as 32-bit samples.
namespace {
constexpr uint8_t kStreamed[] = {12, 21, 22, 27};

// Each subscription matches on class, option and index, where 255 is a wildcard. Only index 0 is
// ever streamed.
bool wants(const ModuleCore::Node& n, uint8_t option) {
    for (auto& s : n.subscriptions)
        if ((s[0] == 255 || s[0] == kClassSystem) && (s[1] == 255 || s[1] == option) &&
            (s[2] == 255 || s[2] == 0))
            return true;
    return false;
}

// Type 3: eight timestamp bytes, the 32-bit value, sequence byte 0.
Bytes sample(uint8_t option, uint64_t timestamp, uint32_t value) {
    // The frame is 17 bytes: four header bytes, the timestamp high half first, the value, then the
    // sequence byte.
    Bytes d{kClassSystem, option, uint8_t(0 | kStream), 3};
    putBe32(d, uint32_t(timestamp >> 32));
    putBe32(d, uint32_t(timestamp));
    putBe32(d, value);
    d.push_back(0);
    return d;
}
} // namespace

uint64_t ModuleCore::micros(Clock::time_point now) const {
    // Counts from construction, not from the node's boot, so timestamps keep rising across
    // restarts.
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(now - started_).count());
}

void ModuleCore::sendSamples(Clock::time_point now) {
    for (auto& np : nodes_) {
        Node& n = *np;
        if (n.subscriptions.empty() || !n.state.online) continue;
        // Every reading in one round shares the same timestamp.
        uint64_t ts = micros(now);
        for (uint8_t opt : kStreamed) {
            if (!wants(n, opt)) continue;
            uint32_t value;
            if (opt == 22) {
                value = uint32_t(
                    std::chrono::duration_cast<std::chrono::seconds>(now - n.booted).count());
            } else {
                // Readings wander a little around their stored value.
                value = n.values[opt] + uint32_t((ts / 100000) % 7);
            }
            emit(n, sample(opt, ts, value), now);
        }
    }
}

size_t ModuleCore::burstSamples(uint8_t address, size_t count, Clock::time_point now) {
    Node* n = nodeAt(address ? address : this->address());
    if (!n || !n->state.online || !linkUp_) return 0;
    uint8_t option = 0;
    // Takes the first wanted option in kStreamed order.
    for (uint8_t opt : kStreamed)
        if (!option && wants(*n, opt)) option = opt;
    if (!option) return 0;
    // A fast-changing reading: one sample per microsecond, the value counting from 0.
    uint64_t ts = micros(now);
    // Samples go through emit, so routing and faults apply. The return value is count even when
    // emit drops some.
    for (size_t i = 0; i < count; ++i)
        emit(*n, sample(option, ts + i, uint32_t(i)), now);
    return count;
}

} // namespace sim
