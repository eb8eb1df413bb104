#include "sim/bootrom/SdpSim.h"

#include <algorithm>

namespace sim {

namespace {

constexpr uint32_t kWriteComplete = 0x88888888;
constexpr uint32_t kRegisterWritten = 0x128A8A12; // WRITE_REGISTER and DCD_WRITE
constexpr uint32_t kDcdSkipped = 0x900DD009;
constexpr uint32_t kStatusOk = 0xF0F0F0F0;
constexpr size_t kDataPerReport = 1024;
constexpr size_t kReadPerReport = 64;
// The most one READ_REGISTER hands out here: a simulator's bound, far beyond any register.
constexpr uint32_t kReadLimit = 1u << 20;
constexpr uint8_t kAssociation[] = {0x23, 0x45, 0x45, 0x23};
// A command's 16 bytes on the UART at 115200, ten bit times each: a silence this long ends
// whatever part of a command came before it.
constexpr auto kFrameTime = std::chrono::microseconds(16 * 10 * 1'000'000 / 115200);

uint32_t bigEndian(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void putLittleEndian(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

} // namespace

SdpRom::SdpRom(SdpConfig config, Framing framing) : config_(std::move(config)), framing_(framing) {
    for (int i = 0; i < 4; ++i) {
        poke(OCOTP_CFG0 + i, static_cast<uint8_t>(config_.cfg0 >> (8 * i)));
        poke(OCOTP_CFG1 + i, static_cast<uint8_t>(config_.cfg1 >> (8 * i)));
    }
}

uint8_t SdpRom::peek(uint32_t address) const {
    const auto page = memory_.find(address / kPage);
    return page == memory_.end() ? 0 : page->second[address % kPage];
}

void SdpRom::poke(uint32_t address, uint8_t value) {
    auto [page, added] = memory_.try_emplace(address / kPage);
    if (added) page->second.fill(0);
    page->second[address % kPage] = value;
}

const SdpFault* SdpRom::fault(SdpFault::Kind kind) {
    seen_.resize(config_.faults.size(), 0);
    for (size_t i = 0; i < config_.faults.size(); ++i) {
        const SdpFault& f = config_.faults[i];
        if (f.kind != kind) continue;
        ++seen_[i];
        if (f.nth == 0 || seen_[i] == f.nth) return &f;
    }
    return nullptr;
}

void SdpRom::replyHab() {
    uint32_t mode = config_.habMode;
    for (const SdpFault& f : config_.faults)
        if (f.kind == SdpFault::Kind::HabStatus) mode = f.value;
    std::vector<uint8_t> r;
    if (framing_ == Framing::Hid) r.push_back(3);
    putLittleEndian(r, mode);
    replies_.push_back(std::move(r));
}

void SdpRom::reply(uint32_t word) {
    replyHab();
    std::vector<uint8_t> r;
    if (framing_ == Framing::Hid) r.push_back(4);
    putLittleEndian(r, word);
    if (framing_ == Framing::Hid) r.resize(65, 0);
    replies_.push_back(std::move(r));
}

void SdpRom::replyMemory(uint32_t address, uint32_t count) {
    replyHab();
    // Over HID in reports of 64 bytes, the last padded; over the UART the bytes asked for.
    const bool hid = framing_ == Framing::Hid;
    std::vector<uint8_t> r;
    for (uint32_t i = 0; i < count; ++i) {
        if (hid && r.empty()) r.push_back(4);
        r.push_back(peek(address + i));
        if (hid && r.size() == kReadPerReport + 1) {
            replies_.push_back(std::move(r));
            r.clear();
        }
    }
    if (hid && !r.empty()) r.resize(kReadPerReport + 1, 0);
    if (!r.empty()) replies_.push_back(std::move(r));
}

void SdpRom::takeReplies(std::vector<std::vector<uint8_t>>& out) {
    for (auto& r : replies_)
        out.push_back(std::move(r));
    replies_.clear();
}

void SdpRom::receive(uint8_t byte, Clock::time_point arrived) {
    if (silent_ || jumped_) return;
    const bool hid = framing_ == Framing::Hid;
    // On the UART nothing marks where a command begins but the silence before it: a stray
    // byte or a command cut short is dropped once the line has been quiet for a frame.
    if (!hid && !inData_ && !packet_.empty() && arrived - lastByte_ > kFrameTime) {
        ++dropped_;
        packet_.clear();
    }
    lastByte_ = arrived;
    packet_.push_back(byte);
    if (inData_) {
        // Over HID each data report is id 2 and up to 1024 bytes; over a UART just the bytes.
        const size_t chunk = std::min<size_t>(kDataPerReport, dataRemaining_);
        const size_t want = hid ? chunk + 1 : chunk;
        if (packet_.size() < want) return;
        if (hid && packet_[0] != 2) { // not a data report: dropped, as the ROM would
            packet_.clear();
            return;
        }
        data_.insert(data_.end(), packet_.begin() + (hid ? 1 : 0), packet_.end());
        dataRemaining_ -= static_cast<uint32_t>(chunk);
        const size_t size = packet_.size();
        packet_.clear();
        dataReportDone(size);
        return;
    }
    // A host associates with the UART boot ROM by these four bytes, which it echoes.
    if (!hid && packet_.size() == sizeof kAssociation &&
        std::equal(packet_.begin(), packet_.end(), kAssociation)) {
        replies_.push_back(packet_);
        packet_.clear();
        ++associations_;
        return;
    }
    const size_t want = hid ? 17 : 16;
    if (packet_.size() < want) return;
    std::vector<uint8_t> c(packet_.begin() + (hid ? 1 : 0), packet_.end());
    const bool isCommand = !hid || packet_[0] == 1;
    packet_.clear();
    if (isCommand) command(c.data());
}

void SdpRom::dataReportDone(size_t size) {
    dataReports_.push_back(size);
    if (dataRemaining_ > 0 && fault(SdpFault::Kind::ReplyDuringData) != nullptr) replyHab();
    if (dataRemaining_ > 0) return;
    inData_ = false;
    for (size_t i = 0; i < data_.size(); ++i)
        poke(dataAddress_ + static_cast<uint32_t>(i), data_[i]);
    if (dataIsDcd_) {
        runDcd(data_);
        writes_.push_back({dataAddress_, std::move(data_)});
        data_.clear();
        reply(kRegisterWritten);
        return;
    }
    writes_.push_back({dataAddress_, std::move(data_)});
    data_.clear();
    const SdpFault* f = fault(SdpFault::Kind::WriteFails);
    reply(f != nullptr ? f->value : kWriteComplete);
}

void SdpRom::pokeWidth(uint32_t address, uint32_t value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i)
        poke(address + i, static_cast<uint8_t>(value >> (8 * i)));
}

void SdpRom::runDcd(const std::vector<uint8_t>& dcd) {
    // Header: tag 0xD2, big-endian length, version; then commands, each with a tag, a length
    // and a parameter byte. Write-data commands (0xCC) carry address and value pairs, written
    // 1, 2 or 4 bytes wide; the others (check, nop, unlock) change nothing here.
    if (dcd.size() < 4 || dcd[0] != 0xD2) return;
    const size_t end = std::min<size_t>(dcd.size(), (size_t{dcd[1]} << 8) | dcd[2]);
    for (size_t at = 4; at + 4 <= end;) {
        const uint8_t tag = dcd[at], parameter = dcd[at + 3];
        const size_t length = (size_t{dcd[at + 1]} << 8) | dcd[at + 2];
        if (length < 4 || at + length > end) return;
        const unsigned width = parameter & 7;
        if (tag == 0xCC && (width == 1 || width == 2 || width == 4) && (parameter & 0x18) == 0)
            for (size_t p = at + 4; p + 8 <= at + length; p += 8)
                pokeWidth(bigEndian(&dcd[p]), bigEndian(&dcd[p + 4]), width);
        at += length;
    }
}

void SdpRom::command(const uint8_t* c) {
    commands_.emplace_back(c, c + 16);
    if (fault(SdpFault::Kind::Silent) != nullptr) {
        silent_ = true;
        return;
    }
    const uint16_t code = static_cast<uint16_t>((c[0] << 8) | c[1]);
    const uint32_t address = bigEndian(c + 2);
    const uint8_t format = c[6];
    const uint32_t count = bigEndian(c + 7);
    const uint32_t value = bigEndian(c + 11);
    switch (code) {
    case 0x0505: // ERROR_STATUS
        reply(kStatusOk);
        return;
    case 0x0101: // READ_REGISTER: count bytes from memory, at least one register
        replyMemory(address, std::clamp<uint32_t>(count, 4, kReadLimit));
        return;
    case 0x0202: { // WRITE_REGISTER: the value, as wide as the format says
        const unsigned width = format == 0x08 ? 1 : format == 0x10 ? 2 : 4;
        pokeWidth(address, value, width);
        reply(kRegisterWritten);
        return;
    }
    case 0x0404: // WRITE_FILE
    case 0x0A0A: // DCD_WRITE: the table goes to the address and is carried out
        dataAddress_ = address;
        dataRemaining_ = count;
        dataIsDcd_ = code == 0x0A0A;
        data_.clear();
        inData_ = true;
        if (count == 0) dataReportDone(0);
        return;
    case 0x0C0C: // SKIP_DCD_HEADER
        reply(kDcdSkipped);
        return;
    case 0x0B0B: // JUMP_ADDRESS
        if (const SdpFault* f = fault(SdpFault::Kind::JumpRefused)) {
            reply(f->value);
            return;
        }
        replyHab();
        jumped_ = true;
        jumpAddress_ = address;
        loaderAppears_ = fault(SdpFault::Kind::LoaderAbsent) == nullptr;
        return;
    default:
        return; // unknown commands go unanswered
    }
}

// ---- shared by both faces ---------------------------------------------------------------

SdpSimBase::SdpSimBase(SdpConfig config, SdpRom::Framing framing)
    : rom_(std::move(config), framing) {}

void SdpSimBase::addFault(const SdpFault& fault) {
    std::lock_guard lock(mu_);
    rom_.addFault(fault);
}

void SdpSimBase::onJump(std::function<void(uint32_t)> hook) {
    {
        std::lock_guard lock(mu_);
        hook_ = std::move(hook);
    }
    changed_.notify_all();
}

bool SdpSimBase::waitLoaderStarted(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return hookDone_; });
}

void SdpSimBase::inspect(const std::function<void(const SdpRom&)>& f) {
    std::lock_guard lock(mu_);
    f(rom_);
}

bool SdpSimBase::waitFor(const std::function<bool(const SdpRom&)>& predicate,
                         std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(rom_); });
}

void SdpSimBase::runHookWhenLoaderUp(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [&] { return closing_ || (rom_.loaderAppears() && hook_); });
    if (closing_) return;
    const auto hook = hook_;
    const uint32_t address = rom_.jumpAddress();
    lock.unlock();
    hook(address);
    lock.lock();
    hookDone_ = true;
    changed_.notify_all();
}

void SdpSimBase::stopHook(std::thread& hookThread) {
    {
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    changed_.notify_all();
    if (hookThread.joinable()) hookThread.join();
}

// ---- on a UART ---------------------------------------------------------------------------

SdpSerialSim::SdpSerialSim(SdpConfig config)
    : SdpSimBase(config, SdpRom::Framing::Uart), pty_(*this, mu_, changed_) {
    pty_.setPacing(config.pace);
}

SdpSerialSim::~SdpSerialSim() {
    close();
}

std::string SdpSerialSim::open() {
    std::string path = pty_.open();
    closing_ = false;
    hookThread_ = std::thread([this] {
        std::unique_lock lock(mu_);
        runHookWhenLoaderUp(lock);
    });
    return path;
}

void SdpSerialSim::close() {
    stopHook(hookThread_);
    pty_.close();
}

void SdpSerialSim::receive(uint8_t byte, uint32_t, Clock::time_point arrived) {
    rom_.receive(byte, arrived);
}

void SdpSerialSim::takeOutput(std::vector<Out>& out) {
    rom_.takeReplies(replies_);
    for (const auto& r : replies_)
        for (uint8_t b : r)
            out.push_back({b, RATE});
    replies_.clear();
}

} // namespace sim
