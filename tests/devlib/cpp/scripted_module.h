// A module whose replies a test scripts frame by frame, on loopback TCP: for the replies the
// simulated module would never send (wrong sizes, broken sequences, short packets). It answers
// the sync request with its address, ignores route frames, and hands every other frame the
// host sends to the test's responder, which returns the frames to send back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace objtest {

// One background thread accepts connections, splits the byte stream into frames, records each
// frame and answers it; every member the test calls goes through mu_, and changed_ wakes waiters
// on connect, on close and after each batch of frames.
class ScriptedModule {
public:
    using Frame = std::vector<uint8_t>;
    using Responder = std::function<std::vector<Frame>(const Frame& request)>;

    // The zeroed address asks for port 0, so the kernel picks a free loopback port, which
    // getsockname reads back; any failed step throws before the thread is started.
    explicit ScriptedModule(uint8_t address = 2) : address_(address) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 4) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("loopback listener");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // run() checks stop_ at least once per 20 ms poll timeout, so join returns promptly; the
    // sockets are closed only after the thread has ended, so it never polls a closed descriptor.
    ~ScriptedModule() {
        stop_ = true;
        thread_.join();
        if (conn_ >= 0) ::close(conn_);
        ::close(listen_);
    }
    ScriptedModule(const ScriptedModule&) = delete;
    ScriptedModule& operator=(const ScriptedModule&) = delete;

    uint16_t port() const { return port_; }
    // The thread reads responder_ under the same lock, so a new responder takes effect from the
    // next frame parsed.
    void respond(Responder r) {
        std::lock_guard<std::mutex> lock(mu_);
        responder_ = std::move(r);
    }
    // Sends frames on the open connection (the test's unsolicited traffic).
    void send(const std::vector<Frame>& frames) {
        std::lock_guard<std::mutex> lock(mu_);
        sendLocked(frames);
    }
    // Closes the connection without a word, as a module that went away.
    void drop() {
        std::lock_guard<std::mutex> lock(mu_);
        // shutdown, not close, leaves conn_ a valid descriptor; the thread's next read sees end of
        // stream and sets closed_.
        if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    }
    std::vector<Frame> frames() {
        std::lock_guard<std::mutex> lock(mu_);
        return frames_;
    }
    bool connected() {
        std::lock_guard<std::mutex> lock(mu_);
        return conn_ >= 0 && !closed_;
    }
    // Waits until the host has closed its connection.
    bool waitClosed(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        return changed_.wait_for(lock, timeout, [&] { return closed_; });
    }
    // This waits on conn_ alone, so it stays true after the host closes; connected() also checks
    // closed_.
    bool waitConnected(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        return changed_.wait_for(lock, timeout, [&] { return conn_ >= 0; });
    }

private:
    // A failed send abandons the rest of the batch without a report; MSG_NOSIGNAL keeps a peer
    // that closed from raising SIGPIPE.
    void sendLocked(const std::vector<Frame>& frames) {
        for (const Frame& f : frames)
            if (conn_ >= 0 && ::send(conn_, f.data(), f.size(), MSG_NOSIGNAL) < 0) return;
    }

    void run() {
        std::vector<uint8_t> pending;
        while (!stop_) {
            int fd = -1;
            {
                std::lock_guard<std::mutex> lock(mu_);
                // Once closed_ is set the thread polls the listener instead, so a host that
                // reconnects is accepted; the old descriptor stays in conn_ until then.
                fd = closed_ ? -1 : conn_;
            }
            pollfd p{fd >= 0 ? fd : listen_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if (fd < 0) {
                const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                std::lock_guard<std::mutex> lock(mu_);
                if (conn_ >= 0) ::close(conn_);
                conn_ = c;
                closed_ = false;
                // Clearing pending keeps half a frame from the old connection from being joined to
                // the new connection's bytes.
                pending.clear();
                changed_.notify_all();
                continue;
            }
            uint8_t buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            std::lock_guard<std::mutex> lock(mu_);
            // A return of 0 (end of stream) and -1 (read error) both mark the connection closed.
            if (n <= 0) {
                closed_ = true;
                changed_.notify_all();
                continue;
            }
            pending.insert(pending.end(), buffer, buffer + n);
            size_t at = 0;
            // Byte 1 is the data length, so a frame spans 2 plus that; for pending {2,3,a,b,c,2,0}
            // the loop takes 5 bytes, then 2, and erases all 7, while a trailing {2,4,a} waits for
            // more bytes.
            while (pending.size() - at >= 2 && pending.size() - at >= pending[at + 1] + 2u) {
                Frame f(pending.begin() + at, pending.begin() + at + pending[at + 1] + 2);
                at += f.size();
                frames_.push_back(f);
                // A frame whose first byte is 0xAD gets {address_, 0}, one starting 0xAF is only
                // recorded, and any other goes to the responder if one is set; replies go out
                // under mu_, so the responder must not call members that lock it.
                if (f[0] == 0xAD)
                    sendLocked({{address_, 0}});
                else if (f[0] != 0xAF && responder_)
                    sendLocked(responder_(f));
            }
            pending.erase(pending.begin(), pending.begin() + at);
            changed_.notify_all();
        }
    }

    uint8_t address_;
    int listen_ = -1;
    int conn_ = -1;
    bool closed_ = false;
    uint16_t port_ = 0;
    std::mutex mu_;
    std::condition_variable changed_;
    Responder responder_;
    std::vector<Frame> frames_;
    // stop_ is atomic because the destructor sets it from another thread without taking mu_.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace objtest
