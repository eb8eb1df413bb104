/*
 * Wraps one simulated module core behind threads and the faces a host can reach it by: an
 * in-process byte stream through a shared Pipe, a TCP listener, a pseudo-terminal carrying COBS
 * frames, and a multicast discovery responder. Every touch of the core happens under mu_, and each
 * change is followed by flushLocked, which logs new received frames, routes output bytes to
 * whichever face has a host, and publishes link changes to the pipe, the listener and the clock
 * thread. The worker thread run() ticks the core toward its next deadline, shifted by the skew
 * that advance() adds. The wake pipe rouses the polling threads on shutdown or link change; the
 * destructor closes the pipe, waits out host writes, then stops and joins every thread before
 * closing descriptors.
 */
#include "sim/module/SimulatedModule.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <stdexcept>

namespace sim {

namespace {

// How long pipeGet waits for a byte before answering aErrNotReady, so a host read never blocks for
// long.
constexpr int kInProcessWaitMs = 20;
// Requests arrive on this port in the multicast group below; the reply goes to the requester's
// address on the reply port.
constexpr uint16_t kDiscoveryPort = 9888;
constexpr uint16_t kDiscoveryReplyPort = 9889;
constexpr const char* kDiscoveryGroup = "232.2.2.2";

// Upper-case two-digit hex with single spaces between bytes, e.g. {0x0A, 0xFF} gives "0A FF"; an
// empty buffer gives an empty string.
std::string hex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

// Setting -1 makes a second call a no-op, so the destructor can close descriptors the threads may
// already have closed.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Closes a TCP connection with a reset instead of the orderly close.
void resetFd(int& fd) {
    if (fd < 0) return;
    // Linger on with a zero time-out makes close discard unsent data and send a reset.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    closeFd(fd);
}

// Reads errno at the call, so callers that close a descriptor first must restore errno, as
// openListener does.
std::runtime_error sysError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

// ---- the in-process pair -------------------------------------------------------------------

// Shared between the simulated module and every host stream made from it, so that either
// may go first.
struct SimulatedModule::Pipe {
    // Guards every field below; flushLocked takes it while holding mu_, so code holding it must
    // never wait for mu_.
    std::mutex m;
    std::condition_variable cv;
    std::deque<uint8_t> toHost;
    bool down = false;
    bool busy = false;
    bool closed = false; // the simulated module is gone
    // Lets the destructor wait until no host write is using owner before it clears owner.
    int writers = 0;     // host writes inside the module right now
    SimulatedModule* owner = nullptr;
};

namespace {

// One per aStream; holding the shared_ptr keeps the pipe alive after the module is gone, and
// pipeDelete frees it.
struct StreamRef {
    std::shared_ptr<SimulatedModule::Pipe> pipe;
};

// Busy holds back queued bytes: with busy set, a non-empty queue still answers aErrBusy; otherwise
// queued bytes come first, then aErrIO for closed or down, then aErrNotReady on the time-out.
aErr pipeGet(uint8_t* byte, void* ref) {
    auto& p = *static_cast<StreamRef*>(ref)->pipe;
    std::unique_lock lock(p.m);
    p.cv.wait_for(lock, std::chrono::milliseconds(kInProcessWaitMs),
                  [&] { return !p.toHost.empty() || p.down || p.closed || p.busy; });
    // Bytes sent before the link dropped are still delivered, as a wire would.
    if (!p.toHost.empty() && !p.busy) {
        *byte = p.toHost.front();
        p.toHost.pop_front();
        return aErrNone;
    }
    if (p.closed || p.down) return aErrIO;
    if (p.busy) return aErrBusy;
    return aErrNotReady;
}

// Checks state and counts itself in writers under p.m, then calls hostWrite with p.m released,
// because hostWrite takes mu_ and flushLocked then takes p.m; holding both the other way round
// could deadlock.
aErr pipeWrite(const uint8_t* data, size_t length, void* ref) {
    auto& p = *static_cast<StreamRef*>(ref)->pipe;
    SimulatedModule* owner;
    {
        std::lock_guard lock(p.m);
        if (p.closed || p.down) return aErrIO;
        if (p.busy) return aErrBusy;
        owner = p.owner;
        ++p.writers;
    }
    bool ok = owner->hostWrite(data, length);
    {
        std::lock_guard lock(p.m);
        --p.writers;
    }
    // Wakes the destructor if it is waiting for writers to reach zero.
    p.cv.notify_all();
    return ok ? aErrNone : aErrIO;
}

aErr pipePut(const uint8_t* byte, void* ref) {
    return pipeWrite(byte, 1, ref);
}

// Frees only this stream's reference; the pipe lives on while the module or another stream holds
// it.
aErr pipeDelete(void* ref) {
    delete static_cast<StreamRef*>(ref);
    return aErrNone;
}

} // namespace

// ---- life ----------------------------------------------------------------------------------

SimulatedModule::SimulatedModule(Description description)
    : core_(std::move(description), Clock::now()), pipe_(std::make_shared<Pipe>()) {
    // Pipe state is seeded from the core before the worker starts, so a module created busy
    // refuses host bytes from the first read.
    address_ = core_.address();
    pipe_->owner = this;
    pipe_->busy = core_.busy();
    // Non-blocking, so the wake write never stalls and the drain loop in tcpLoop ends when the
    // pipe is empty.
    if (::pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) != 0) throw sysError("pipe");
    worker_ = std::thread([this] { run(); });
}

SimulatedModule::~SimulatedModule() {
    {
        // This comes before stopping_: once no write is inside hostWrite, clearing owner is safe,
        // and later writes see closed and return aErrIO.
        std::unique_lock lock(pipe_->m);
        pipe_->closed = true;
        pipe_->cv.wait(lock, [&] { return pipe_->writers == 0; });
        pipe_->owner = nullptr;
    }
    pipe_->cv.notify_all();
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
    clockWake_.notify_all();
    uint8_t b = 1;
    if (::write(wakeFd_[1], &b, 1) < 0) { /* the threads also poll with a time-out */
    }
    // Threads are joined before their descriptors are closed, since each polls them until it sees
    // stopping_.
    for (auto* t : {&worker_, &tcpThread_, &ptyThread_, &discoveryThread_})
        if (t->joinable()) t->join();
    closeFd(listenFd_);
    closeFd(holdFd_);
    closeFd(clientFd_);
    closeFd(staleFd_);
    closeFd(ptyFd_);
    closeFd(ptySlaveFd_);
    closeFd(discoveryFd_);
    closeFd(wakeFd_[0]);
    closeFd(wakeFd_[1]);
}

// Callers hold mu_, which guards log_.
void SimulatedModule::log(const std::string& line) {
    if (log_) log_(line);
}

void SimulatedModule::setLog(std::function<void(const std::string&)> log) {
    std::lock_guard lock(mu_);
    log_ = std::move(log);
}

// While TCP has not caught up after a link drop, the clock is frozen: the thread waits with no
// deadline, and the minimum deadline makes flushLocked wake it on any change. Otherwise it ticks,
// flushes, and sleeps until the earlier of the core's next deadline or one second ahead; the wait
// subtracts skew_, the time advance() has moved the module forward.
void SimulatedModule::run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        if (!tcpCaughtUp_) {
            clockDeadline_ = Clock::time_point::min(); // any change wakes it
            clockWake_.wait(lock);
            continue;
        }
        auto t = now();
        core_.tick(t);
        flushLocked(lock);
        auto deadline = std::min(core_.nextDeadline(), t + std::chrono::seconds(1));
        clockDeadline_ = deadline;
        // Remembered so flushLocked can tell that advance() changed the skew after this wait
        // began.
        clockSkew_ = skew_;
        clockWake_.wait_until(lock, deadline - skew_);
    }
    clockDeadline_ = Clock::time_point::min();
}

// Waits until TCP has caught up so no time is skipped while tcpLoop still has a restart to handle;
// the tick then runs at once, not at the worker's next wake.
void SimulatedModule::advance(std::chrono::milliseconds by) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return tcpCaughtUp_ || stopping_; });
    skew_ += by;
    core_.tick(now());
    flushLocked(lock);
}

// Called with mu_ held after every change of the core.
void SimulatedModule::flushLocked(std::unique_lock<std::mutex>&) {
    if (log_) {
        for (size_t i = loggedRx_; i < core_.received().size(); ++i)
            log("rx " + hex(core_.received()[i]));
    }
    // Advanced even with no log set, so a log set later does not replay older frames.
    loggedRx_ = core_.received().size();
    auto out = core_.takeOutput();
    bool linkChange = false;
    for (auto& o : out) {
        switch (o.kind) {
        case Output::Frame:
        case Output::Raw: {
            if (log_) log((o.kind == Output::Raw ? "tx noise " : "tx ") + hex(o.bytes));
            // The module answers on the face its host is on: a host on TCP or on the serial
            // line leaves nobody to take the bytes of the in-process and USB face, where they
            // would pile up with every reply.
            if (clientFd_ < 0 && ptyFd_ < 0) {
                {
                    std::lock_guard pl(pipe_->m);
                    pipe_->toHost.insert(pipe_->toHost.end(), o.bytes.begin(), o.bytes.end());
                }
                pipe_->cv.notify_all();
            }
            // Partial sends continue from the offset; the one-second send time-out set at accept
            // bounds how long a stuck host stalls this.
            if (clientFd_ >= 0) {
                size_t off = 0;
                while (off < o.bytes.size()) {
                    ssize_t n =
                        ::send(clientFd_, o.bytes.data() + off, o.bytes.size() - off, MSG_NOSIGNAL);
                    if (n <= 0) break; // the host is gone or stuck: the bytes are lost
                    off += size_t(n);
                }
            }
            // Frame output gets a CRC-8 appended, is COBS encoded and ends with a 0x00 delimiter;
            // Raw output goes out unframed as line noise.
            if (ptyFd_ >= 0) {
                Bytes wire;
                if (o.kind == Output::Frame) {
                    Bytes body = o.bytes;
                    body.push_back(crc8_create(o.bytes.data(), o.bytes.size()));
                    wire.resize(COBS_ENCODED_MAX(body.size()) + 1);
                    size_t n = cobs_encode(body.data(), body.size(), wire.data());
                    wire.resize(n);
                    wire.push_back(0);
                } else {
                    wire = o.bytes;
                }
                // Nobody reading the line loses the bytes instead of stalling the device.
                if (::write(ptyFd_, wire.data(), wire.size()) < 0) { /* lost */
                }
            }
            break;
        }
        case Output::LinkDown:
        case Output::LinkUp: {
            bool down = o.kind == Output::LinkDown;
            log(down ? "link down" : "link up");
            // With the TCP service running, a link drop freezes the clock until tcpLoop parks the
            // client connection and sets tcpCaughtUp_ again.
            if (down && tcpPort_ != 0) tcpCaughtUp_ = false;
            {
                std::lock_guard pl(pipe_->m);
                pipe_->down = down;
            }
            pipe_->cv.notify_all();
            if (linkListener_) linkListener_(!down);
            linkChange = true;
            break;
        }
        }
    }
    // Wakes tcpLoop so it acts on the link change now, not at its next 200 ms poll time-out.
    if (linkChange) {
        uint8_t b = 1;
        if (::write(wakeFd_[1], &b, 1) < 0) { /* already awake */
        }
    }
    changed_.notify_all();
    // The clock thread is woken only when its wait may be stale: a link change, a new skew, an
    // earlier deadline, or a wait with no deadline.
    if (linkChange || skew_ != clockSkew_ || core_.nextDeadline() < clockDeadline_ ||
        clockDeadline_ == Clock::time_point::min())
        clockWake_.notify_all();
}

// Unlike hostWrite, passes bytes to the core whatever the link or busy state; tcpLoop calls it
// with mu_ released.
void SimulatedModule::feed(const uint8_t* data, size_t length) {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    core_.receive(data, length, now());
    flushLocked(lock);
}

// False while stopping, with the link down or while busy, which pipeWrite reports as aErrIO.
bool SimulatedModule::hostWrite(const uint8_t* data, size_t length) {
    std::unique_lock lock(mu_);
    if (stopping_ || !core_.linkUp() || core_.busy()) return false;
    core_.receive(data, length, now());
    flushLocked(lock);
    return true;
}

// Reads the pipe directly, ignoring the down and busy flags; returns 0 if the time-out passes, or
// the module closes, with nothing queued.
size_t SimulatedModule::hostRead(uint8_t* buffer, size_t capacity,
                                 std::chrono::milliseconds timeout) {
    auto& p = *pipe_;
    std::unique_lock lock(p.m);
    p.cv.wait_for(lock, timeout, [&] { return !p.toHost.empty() || p.closed; });
    size_t n = 0;
    while (n < capacity && !p.toHost.empty()) {
        buffer[n++] = p.toHost.front();
        p.toHost.pop_front();
    }
    return n;
}

size_t SimulatedModule::hostPending() {
    std::lock_guard lock(pipe_->m);
    return pipe_->toHost.size();
}

void SimulatedModule::dropHostBytes() {
    std::lock_guard lock(pipe_->m);
    pipe_->toHost.clear();
}

void SimulatedModule::setLinkListener(std::function<void(bool up)> listener) {
    std::lock_guard lock(mu_);
    linkListener_ = std::move(listener);
}

// Each stream gets its own reference to the one pipe; if aStream_Create fails, the reference is
// freed and null returned.
aStream* SimulatedModule::openInProcess() {
    {
        std::lock_guard lock(pipe_->m);
        pipe_->toHost.clear(); // a new host starts from a quiet line
    }
    auto* ref = new StreamRef{pipe_};
    aStream* s = aStream_Create(pipeGet, pipePut, pipeWrite, pipeDelete, ref);
    if (!s) delete ref;
    return s;
}

// ---- control and observation ---------------------------------------------------------------

void SimulatedModule::addFault(const Fault& fault) {
    std::unique_lock lock(mu_);
    core_.addFault(fault);
    // A Busy fault also marks the pipe busy so in-process reads and writes answer aErrBusy.
    if (fault.kind == FaultKind::Busy) {
        std::lock_guard pl(pipe_->m);
        pipe_->busy = true;
    }
    flushLocked(lock);
}

void SimulatedModule::setBusy(bool busy) {
    std::unique_lock lock(mu_);
    core_.setBusy(busy);
    {
        std::lock_guard pl(pipe_->m);
        pipe_->busy = busy;
    }
    // Wakes a waiting pipeGet so it returns aErrBusy, or resumes delivery, at once.
    pipe_->cv.notify_all();
    flushLocked(lock);
}

bool SimulatedModule::busy() {
    std::lock_guard lock(mu_);
    return core_.busy();
}

size_t SimulatedModule::burstSamples(size_t count, uint8_t address) {
    std::unique_lock lock(mu_);
    size_t sent = core_.burstSamples(address, count, Clock::now());
    flushLocked(lock);
    return sent;
}

void SimulatedModule::setNextFirmware(uint32_t version, uint32_t build) {
    std::lock_guard lock(mu_);
    core_.setNextFirmware(version, build);
}

// The fifth field is true only for a link drop that tcpLoop has already acted on.
SimulatedModule::View SimulatedModule::viewLocked() const {
    return View{core_.received(),
                core_.sent(),
                core_.stats(),
                core_.linkUp(),
                !core_.linkUp() && tcpCaughtUp_,
                core_};
}

// Re-checks the predicate after every changed_ notification, sent by flushLocked and tcpLoop;
// spurious wake-ups just loop. At the deadline it checks once more, so a change that races the
// time-out still counts.
bool SimulatedModule::waitFor(const std::function<bool(const View&)>& predicate,
                              std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    auto deadline = Clock::now() + timeout;
    for (;;) {
        View v = viewLocked();
        if (predicate(v)) return true;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            View last = viewLocked();
            return predicate(last);
        }
    }
}

void SimulatedModule::inspect(const std::function<void(const View&)>& f) {
    std::lock_guard lock(mu_);
    View v = viewLocked();
    f(v);
}

std::vector<Bytes> SimulatedModule::received() {
    std::lock_guard lock(mu_);
    return core_.received();
}

std::vector<Bytes> SimulatedModule::sent() {
    std::lock_guard lock(mu_);
    return core_.sent();
}

LinkStats SimulatedModule::stats() {
    std::lock_guard lock(mu_);
    return core_.stats();
}

bool SimulatedModule::linkUp() {
    std::lock_guard lock(mu_);
    return core_.linkUp();
}

ModuleState SimulatedModule::module(uint8_t address) {
    std::lock_guard lock(mu_);
    // Address 0 stands for this module's own address.
    const ModuleState* m = core_.module(address ? address : address_);
    if (!m) throw std::out_of_range("no simulated module at that address");
    return *m;
}

// Builds an image of length bytes starting at from, 0xFF where no segment lies, clipping each
// segment to the window. Example: a 0x20-byte segment at 0x100 with from 0x110 and length 0x40
// gives lo 0x110, hi 0x120, filling image[0..0x10). Sums are taken in 64 bits so a + size cannot
// wrap.
bool SimulatedModule::dumpFlash(const std::string& path, uint32_t from, uint32_t length,
                                uint8_t address) {
    ModuleState m = module(address);
    Bytes image(length, 0xFF);
    for (auto& [a, b] : m.flash.segments()) {
        uint64_t lo = std::max<uint64_t>(a, from),
                 hi = std::min<uint64_t>(uint64_t(a) + b.size(), uint64_t(from) + length);
        for (uint64_t x = lo; x < hi; ++x)
            image[x - from] = b[x - a];
    }
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    return bool(f);
}

// Each file is prefix plus "-", the segment address as eight hex digits, and ".bin"; only files
// whose write succeeded are returned.
std::vector<std::string> SimulatedModule::dumpFlashSegments(const std::string& prefix,
                                                            uint8_t address) {
    ModuleState m = module(address);
    std::vector<std::string> files;
    for (auto& [a, b] : m.flash.segments()) {
        char name[16];
        std::snprintf(name, sizeof name, "-%08X.bin", a);
        std::string path = prefix + name;
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        if (f) files.push_back(path);
    }
    return files;
}

// ---- TCP -----------------------------------------------------------------------------------

namespace {

// A TCP socket bound to address:port that listens, or (listening false) only holds the port
// and so refuses connections. Both share the port with SO_REUSEPORT.
int openListener(const std::string& address, uint16_t port, uint16_t* bound,
                 bool listening = true) {
    // Port 0 takes an ephemeral port, which bound reports; errno is saved around close so the
    // error names the bind or listen failure. The listen backlog is 4.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw sysError("socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        (listening && ::listen(fd, 4) != 0)) {
        int e = errno;
        ::close(fd);
        errno = e;
        throw sysError("cannot listen on " + address + ":" + std::to_string(port));
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (bound) *bound = ntohs(sa.sin_port);
    return fd;
}

} // namespace

// The holder keeps the port bound when tcpLoop closes the listener during a restart, so
// connections are refused, not taken by another process; if the holder fails, the listener is
// closed again.
uint16_t SimulatedModule::listenTcp(const std::string& address, uint16_t port) {
    std::lock_guard lock(mu_);
    if (listenFd_ >= 0 || tcpThread_.joinable()) throw std::runtime_error("already listening");
    listenFd_ = openListener(address, port, &tcpPort_);
    try {
        holdFd_ = openListener(address, tcpPort_, nullptr, false);
    } catch (...) {
        closeFd(listenFd_);
        throw;
    }
    tcpAddress_ = address;
    tcpThread_ = std::thread([this] { tcpLoop(); });
    return tcpPort_;
}

// Owns the listening and client sockets: only this thread opens or closes them, under mu_.
void SimulatedModule::tcpLoop() {
    Bytes buf(4096);
    for (;;) {
        int lfd, cfd, sfd;
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            // Across a restart the module is off the network and closes nothing: its host's
            // connection just goes silent, and no listener takes new ones (the holder keeps
            // the port, refusing).
            if (!core_.linkUp()) {
                if (clientFd_ >= 0) {
                    log("tcp: connection silent (restarting)");
                    // Only one stale connection is kept: an older one is reset to make room.
                    resetFd(staleFd_);
                    staleFd_ = clientFd_;
                    clientFd_ = -1;
                }
                closeFd(listenFd_);
                if (!tcpCaughtUp_) {
                    // Releases run() and advance(), which wait for the TCP side to act on the link
                    // drop.
                    tcpCaughtUp_ = true;
                    changed_.notify_all();
                    clockWake_.notify_all();
                }
            } else if (listenFd_ < 0) {
                try {
                    // Reopens on the same port once the link is back; on failure it logs and
                    // retries on the next pass.
                    listenFd_ = openListener(tcpAddress_, tcpPort_, nullptr);
                } catch (const std::exception& e) {
                    log(std::string("tcp: ") + e.what());
                }
            }
            lfd = listenFd_;
            cfd = clientFd_;
            // The connection from before a restart is only looked at once the module is back.
            sfd = core_.linkUp() ? staleFd_ : -1;
        }
        // poll ignores negative descriptors, so absent sockets need no special case; the 200 ms
        // time-out bounds how long stopping_ goes unseen.
        pollfd fds[4] = {
            {wakeFd_[0], POLLIN, 0}, {lfd, POLLIN, 0}, {cfd, POLLIN, 0}, {sfd, POLLIN, 0}};
        int r = ::poll(fds, 4, 200);
        if (r < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            uint8_t drain[64];
            while (::read(wakeFd_[0], drain, sizeof drain) > 0) {
            }
        }
        if (lfd >= 0 && (fds[1].revents & POLLIN)) {
            int nfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (nfd >= 0) {
                std::lock_guard lock(mu_);
                // While busy a new connection is closed as soon as it is accepted.
                if (core_.busy()) {
                    log("tcp: refused a host (busy)");
                    ::close(nfd);
                } else {
                    int one = 1;
                    ::setsockopt(nfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    timeval tv{1, 0};
                    ::setsockopt(nfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                    // The newest host wins: a reconnecting host replaces a dead connection.
                    if (clientFd_ >= 0) log("tcp: replaced by a new connection");
                    closeFd(clientFd_);
                    clientFd_ = nfd;
                    log("tcp: host connected");
                }
            }
        }
        if (sfd >= 0 && (fds[3].revents & (POLLIN | POLLHUP | POLLERR))) {
            // The restarted module knows nothing of that connection: whatever the host sends
            // on it is answered with a reset, as a fresh network stack does.
            std::lock_guard lock(mu_);
            // Re-checked under mu_ in case the stale descriptor was replaced since it was read
            // above. Data waiting on it earns a reset; a hang-up or error with nothing to read
            // just closes it.
            if (staleFd_ == sfd) {
                uint8_t b;
                if (::recv(sfd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
                    log("tcp: reset the connection from before the restart");
                    resetFd(staleFd_);
                } else {
                    closeFd(staleFd_);
                }
            }
        }
        if (cfd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            // recv runs with mu_ released because feed takes it; on end of stream or a hard error,
            // the client is closed only if it is still the current one.
            ssize_t n = ::recv(cfd, buf.data(), buf.size(), 0);
            if (n > 0) {
                feed(buf.data(), size_t(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                std::lock_guard lock(mu_);
                if (clientFd_ == cfd) {
                    log("tcp: host disconnected");
                    closeFd(clientFd_);
                }
            }
        }
    }
}

// ---- pseudo-terminal -----------------------------------------------------------------------

std::string SimulatedModule::openPty() {
    std::lock_guard lock(mu_);
    if (ptyFd_ >= 0) throw std::runtime_error("pseudo-terminal already open");
    int master, slave;
    char name[256];
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw sysError("openpty");
    // Raw mode stops the terminal layer from changing bytes such as the 0x00 delimiter or line
    // endings.
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    // Keeping our own slave descriptor open keeps the master readable while no host has the
    // line open (the master would otherwise report a hang-up on every read).
    ptySlaveFd_ = slave;
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    ptyFd_ = master;
    ptyThread_ = std::thread([this] { ptyLoop(); });
    return name;
}

// Frames on the line: COBS of (address, length, data, CRC-8), then a 0x00 delimiter.
void SimulatedModule::ptyLoop() {
    // Non-zero bytes collect until a 0x00 delimiter; more than 32 marks overflow and the whole
    // frame is dropped at the delimiter.
    Bytes encoded;
    bool overflow = false;
    uint8_t buf[512];
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
        }
        pollfd fds[2] = {{wakeFd_[0], POLLIN, 0}, {ptyFd_, POLLIN, 0}};
        int r = ::poll(fds, 2, 200);
        if (r < 0 && errno != EINTR) return;
        if (!(fds[1].revents & POLLIN)) continue;
        ssize_t n = ::read(ptyFd_, buf, sizeof buf);
        if (n <= 0) continue;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != 0) {
                // A largest frame (address, length, 28 data bytes, CRC) is 31 bytes, which COBS
                // encodes in at most 32.
                if (encoded.size() < 32)
                    encoded.push_back(buf[i]);
                else
                    overflow = true;
                continue;
            }
            if (encoded.empty()) continue;
            Bytes frame(encoded.size());
            size_t m = overflow ? 0 : cobs_decode(encoded.data(), encoded.size(), frame.data());
            encoded.clear();
            overflow = false;
            // Decoded length must be the length byte plus 3 and the CRC must match; e.g. frame[1]
            // = 2 needs m = 5. The core gets the frame without its CRC; while busy, valid frames
            // are dropped unlogged.
            if (m > 2 && m == size_t(frame[1]) + 3 &&
                crc8_check(frame.data(), m - 1, frame[m - 1])) {
                std::unique_lock lock(mu_);
                if (core_.busy()) continue;
                core_.receive(frame.data(), m - 1, now());
                flushLocked(lock);
            } else {
                std::lock_guard lock(mu_);
                log("pty: corrupt frame dropped");
            }
        }
    }
}

// ---- discovery -----------------------------------------------------------------------------

namespace {

// True only inside a namespace made by scripts/netns-run: nothing else may see our replies.
bool inPrivateNamespace(std::string* seen) {
    // Every interface name goes into *seen for the error message; a getifaddrs failure counts as
    // not private, and any name but lo, v0 or v1 fails the check.
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    std::set<std::string> names;
    for (auto* a = list; a; a = a->ifa_next)
        names.insert(a->ifa_name);
    ::freeifaddrs(list);
    bool ok = true;
    for (auto& n : names) {
        *seen += n + " ";
        if (n != "lo" && n != "v0" && n != "v1") ok = false;
    }
    return ok;
}

} // namespace

// Needs a private namespace, a running TCP service whose port the replies carry, and no earlier
// responder. It binds the discovery port on every address and joins the group on the given
// interface.
void SimulatedModule::startDiscoveryResponder(const std::string& interfaceAddress) {
    std::string seen;
    if (!inPrivateNamespace(&seen))
        throw std::runtime_error("discovery answers only inside a private network namespace "
                                 "(scripts/netns-run); interfaces here: " +
                                 seen);
    std::lock_guard lock(mu_);
    if (tcpPort_ == 0) throw std::runtime_error("discovery needs the TCP service first");
    if (discoveryFd_ >= 0) throw std::runtime_error("discovery already answering");
    in_addr ifa{};
    if (::inet_pton(AF_INET, interfaceAddress.c_str(), &ifa) != 1)
        throw std::runtime_error("not an IPv4 address: " + interfaceAddress);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw sysError("socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kDiscoveryPort);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq mreq{};
    ::inet_pton(AF_INET, kDiscoveryGroup, &mreq.imr_multiaddr);
    mreq.imr_interface = ifa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        throw sysError("cannot join the discovery group");
    }
    discoveryFd_ = fd;
    discoveryThread_ = std::thread([this] { discoveryLoop(); });
}

// A request counts only if it is exactly 16 bytes, 0x01 then fifteen zeros. The 16-byte reply
// holds the address at 1, the port little-endian at 2 and 3 (0x1234 gives 0x34, 0x12), the serial
// little-endian at 4 to 7 and the model at 12, zero elsewhere. Nothing is sent while the link is
// down or the module is busy.
void SimulatedModule::discoveryLoop() {
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
        }
        pollfd fds[2] = {{wakeFd_[0], POLLIN, 0}, {discoveryFd_, POLLIN, 0}};
        int r = ::poll(fds, 2, 200);
        if (r < 0 && errno != EINTR) return;
        if (!(fds[1].revents & POLLIN)) continue;
        uint8_t req[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n =
            ::recvfrom(discoveryFd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len);
        bool valid = n == 16 && req[0] == 0x01;
        for (ssize_t i = 1; valid && i < n; ++i)
            valid = req[i] == 0;
        if (!valid) continue;
        uint8_t reply[16] = {};
        {
            std::lock_guard lock(mu_);
            if (!core_.linkUp() || core_.busy()) continue;
            const ModuleState* m = core_.module(address_);
            reply[1] = address_;
            reply[2] = uint8_t(tcpPort_);
            reply[3] = uint8_t(tcpPort_ >> 8);
            uint32_t sn = m->identity.serial;
            for (int i = 0; i < 4; ++i)
                reply[4 + i] = uint8_t(sn >> (8 * i));
            reply[12] = m->identity.model;
            log("discovery: answered " + std::string(inet_ntoa(from.sin_addr)));
        }
        sockaddr_in to = from;
        to.sin_port = htons(kDiscoveryReplyPort);
        ::sendto(discoveryFd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
}

} // namespace sim
