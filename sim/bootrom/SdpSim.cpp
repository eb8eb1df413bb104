#include "sim/bootrom/SdpSim.h"

#include <algorithm>

namespace sim {

namespace {

constexpr uint32_t kWriteComplete = 0x88888888;
constexpr uint32_t kStatusOk = 0xF0F0F0F0;
constexpr size_t kDataPerReport = 1024;

uint32_t bigEndian(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void putLittleEndian(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

} // namespace

SdpRom::SdpRom(SdpConfig config, Framing framing) : config_(std::move(config)), framing_(framing) {}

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

void SdpRom::takeReplies(std::vector<std::vector<uint8_t>>& out) {
    for (auto& r : replies_)
        out.push_back(std::move(r));
    replies_.clear();
}

void SdpRom::receive(uint8_t byte) {
    if (silent_ || jumped_) return;
    const bool hid = framing_ == Framing::Hid;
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
    writes_.push_back({dataAddress_, std::move(data_)});
    data_.clear();
    const SdpFault* f = fault(SdpFault::Kind::WriteFails);
    reply(f != nullptr ? f->value : kWriteComplete);
}

void SdpRom::command(const uint8_t* c) {
    commands_.emplace_back(c, c + 16);
    if (fault(SdpFault::Kind::Silent) != nullptr) {
        silent_ = true;
        return;
    }
    const uint16_t code = static_cast<uint16_t>((c[0] << 8) | c[1]);
    const uint32_t address = bigEndian(c + 2);
    const uint32_t count = bigEndian(c + 7);
    switch (code) {
    case 0x0505:
        reply(kStatusOk);
        return;
    case 0x0101: {
        uint32_t value = 0;
        if (address == OCOTP_CFG0) value = config_.cfg0;
        if (address == OCOTP_CFG1) value = config_.cfg1;
        reply(value);
        return;
    }
    case 0x0404:
        dataAddress_ = address;
        dataRemaining_ = count;
        data_.clear();
        inData_ = true;
        if (count == 0) dataReportDone(0);
        return;
    case 0x0B0B:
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

void SdpSerialSim::receive(uint8_t byte, uint32_t) {
    rom_.receive(byte);
}

void SdpSerialSim::takeOutput(std::vector<Out>& out) {
    rom_.takeReplies(replies_);
    for (const auto& r : replies_)
        for (uint8_t b : r)
            out.push_back({b, RATE});
    replies_.clear();
}

} // namespace sim
