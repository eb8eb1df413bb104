// A simulated module running on real transports, with the API tests drive it through.
//
//     sim::Description d;
//     d.module.serial = 0x40F5849A;
//     sim::SimulatedModule dev(d);
//     aStream* s = dev.openInProcess();      // the host's end; the caller destroys it
//     uint16_t port = dev.listenTcp();       // 127.0.0.1, an ephemeral port
//     std::string tty = dev.openPty();       // COBS-framed serial on a pseudo-terminal
//     dev.waitFor([](const sim::SimulatedModule::View& v) { return v.received.size() >= 6; },
//                 std::chrono::seconds(5));
//
// A router and the modules behind it (Description::behind) share its link. Two things decide
// whether a module behind the router hears a request for its address and answers:
//   - routeToMe (system option 20) on the router: with 1 the router routes the whole device
//     network to its link, and every module behind it answers; 0 ends that, and so does a
//     restart of the router. A network scan sets it for the scan and clears it afterwards.
//   - the route frame (0xAF 0x01 F) every link sends with F = 1 when it starts and F = 0 when
//     it stops says whether the host is on this link. While it is on, a module behind the
//     router whose own router setting (option 2; every module behind starts with the router's
//     address) is the router's address answers without routeToMe; one set to another router
//     stays silent. A link dropping clears it.
// Neither changes what the router itself answers. Tests read the state through module(0):
// routeToMe now and routingChanges (every switch), and stats().forceRoute for the route frame.
//
// One worker thread runs the device's timers (heartbeats, late replies, stream samples, coming
// back after a restart); the transports feed received bytes into the same core under one lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aStream.h"
#include "sim/module/SimModuleCore.h"

namespace sim {

class SimulatedModule {
public:
    explicit SimulatedModule(Description description);
    ~SimulatedModule();
    SimulatedModule(const SimulatedModule&) = delete;
    SimulatedModule& operator=(const SimulatedModule&) = delete;

    // ---- transports ----------------------------------------------------------------------

    // The host's end of an in-process byte stream pair. Its get-byte waits up to 20 ms for a
    // byte and then answers aErrNotReady; while the device is off its link it answers aErrIO
    // (writes are lost), and while another client holds the device, aErrBusy. The stream
    // stays valid after the simulated module is gone (it then reads as aErrIO).
    aStream* openInProcess();

    // Raw access for transports that are not streams (an emulated USB device): bytes from the
    // host, and bytes to the host, waiting up to `timeout`. hostRead returns 0 when nothing
    // came; both report false/0 while the link is down. The in-process stream and this face
    // get the module's bytes only while no host is connected over TCP and no pseudo-terminal
    // is open: a module answers on the face its host is on.
    bool hostWrite(const uint8_t* data, size_t length);
    size_t hostRead(uint8_t* buffer, size_t capacity, std::chrono::milliseconds timeout);
    // Bytes sent that the host has not taken yet; dropping them, as a restarted device's
    // transport starts empty.
    size_t hostPending();
    void dropHostBytes();
    // Told (on whichever thread changed the device, under its lock: only record the event)
    // when the device drops off its link (false) and when it is back (true).
    void setLinkListener(std::function<void(bool up)> listener);

    // TCP service of the module: listens on address:port (port 0 picks one) and serves one
    // host at a time. Returns the port. Throws std::runtime_error on failure. A restarting
    // module goes silent, as a device does: its connection is neither read nor closed (no
    // FIN), new ones are refused, but the port stays bound (SO_REUSEPORT, so a test may hold it
    // the same way across the module's own life); once back, it resets the old connection as
    // soon as the host sends on it, and accepts new ones.
    uint16_t listenTcp(const std::string& address = "127.0.0.1", uint16_t port = 0);

    // COBS-framed serial on a pseudo-terminal; returns the slave's path.
    std::string openPty();

    // Answers the TCP/IP discovery request (UDP 232.2.2.2:9888) with the 16-byte reply to
    // the requester's port 9889. Needs listenTcp first. Refuses (std::runtime_error) unless
    // this process is in a private network namespace (only lo, v0 and v1 exist): it must
    // never answer on a real network.
    void startDiscoveryResponder(const std::string& interfaceAddress);

    // ---- control -------------------------------------------------------------------------

    void addFault(const Fault& fault);
    // Another client holds the device: TCP refuses the host, the in-process stream answers
    // aErrBusy, and an emulated USB device refuses the claim of its interface (EBUSY).
    void setBusy(bool busy);
    bool busy();
    // Moves the device's clock forward: what falls due within `by` happens now (late replies,
    // the return after a restart or a disconnect, heartbeats, stream samples). A test gives
    // such a window a length no scheduler delay can reach, then ends it with this once it has
    // seen what happens inside.
    void advance(std::chrono::milliseconds by);
    void setNextFirmware(uint32_t version, uint32_t build);
    // A burst of stream samples sent back to back (ModuleCore::burstSamples).
    size_t burstSamples(size_t count, uint8_t address = 0);
    // Trace of what the device does, one line per event, to this function (or nowhere).
    void setLog(std::function<void(const std::string&)> log);

    // ---- observation ---------------------------------------------------------------------

    // A consistent picture, taken under the device's lock.
    struct View {
        const std::vector<Bytes>& received; // every frame received, wire form
        const std::vector<Bytes>& sent;     // every frame (and noise) sent
        const LinkStats& stats;
        bool linkUp;
        bool offNetwork; // down, and its TCP service has caught up: no listener, host silenced
        const ModuleCore& core;
        const ModuleState* module(uint8_t address) const { return core.module(address); }
    };
    // Waits until the predicate holds (checked on every change); false on time-out.
    bool waitFor(const std::function<bool(const View&)>& predicate,
                 std::chrono::milliseconds timeout);
    // Calls f with a view (under the lock).
    void inspect(const std::function<void(const View&)>& f);

    std::vector<Bytes> received();
    std::vector<Bytes> sent();
    LinkStats stats();
    bool linkUp();
    // A copy of the module at that address (0: the link's own module).
    ModuleState module(uint8_t address = 0);
    uint8_t address() const { return address_; }

    // Writes `length` bytes of a module's committed flash from `from` into a binary file,
    // never-written bytes as 0xFF (erased flash). False on I/O error.
    bool dumpFlash(const std::string& path, uint32_t from, uint32_t length, uint8_t address = 0);
    // Writes every written range of a module's flash as "<prefix>-XXXXXXXX.bin" (its start
    // address in hexadecimal); returns the files written.
    std::vector<std::string> dumpFlashSegments(const std::string& prefix, uint8_t address = 0);

    struct Pipe;

private:
    void run();
    View viewLocked() const; // with mu_ held
    // The device's clock: steady time plus what advance() added. Called with mu_ held.
    Clock::time_point now() const { return Clock::now() + skew_; }
    // Hands the core's output to every transport; called with mu_ held.
    void flushLocked(std::unique_lock<std::mutex>& lock);
    void feed(const uint8_t* data, size_t length);
    void tcpLoop();
    void ptyLoop();
    void discoveryLoop();
    void log(const std::string& line);

    std::mutex mu_;
    std::condition_variable changed_;
    // The clock thread's own wake-up: only a change that moves its next deadline earlier (or
    // the clock's skew, or a stop) wakes it, not every frame the module handles.
    std::condition_variable clockWake_;
    Clock::time_point clockDeadline_ = Clock::time_point::min();
    Clock::duration clockSkew_{};
    ModuleCore core_;
    uint8_t address_;
    Clock::duration skew_{};
    // False from the link going down until the TCP thread has taken the service down too; the
    // module does not come back before, however short its restart.
    bool tcpCaughtUp_ = true;
    bool stopping_ = false;
    std::function<void(const std::string&)> log_;
    std::function<void(bool)> linkListener_;

    std::shared_ptr<Pipe> pipe_; // in-process pair and raw host access

    // TCP
    std::string tcpAddress_;
    uint16_t tcpPort_ = 0;
    int listenFd_ = -1;
    int holdFd_ = -1; // keeps the port number while the listener is away across a restart
    int clientFd_ = -1;
    int staleFd_ = -1;         // the host's connection from before a restart, until it is reset
    int wakeFd_[2] = {-1, -1}; // wakes the transport threads
    std::mutex sendMu_;

    // Pseudo-terminal
    int ptyFd_ = -1;
    int ptySlaveFd_ = -1;
    size_t loggedRx_ = 0;

    int discoveryFd_ = -1;

    std::thread worker_, tcpThread_, ptyThread_, discoveryThread_;
};

} // namespace sim
