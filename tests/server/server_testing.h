// Fixtures for the update server client tests: a content folder, the simulated update server as a
// child process on 127.0.0.1.
#pragma once

#include "app/Log.h"
#include "sim/birdfile/BirdFileBuilder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace servertest {

namespace fs = std::filesystem;

// Keeps every test on this machine and independent of the caller's environment.
inline void isolate_environment() {
    // Clears proxy settings, CA bundle locations and the updater's time-out overrides, so that the
    // trust and limits each test sets in code are the ones in force.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "UPDATER_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE",
                             "SSL_CERT_DIR", "UPDATER_HTTP_CONNECT_TIMEOUT",
                             "UPDATER_HTTP_STALL_TIMEOUT", "UPDATER_HTTP_TOTAL_TIMEOUT"})
        unsetenv(name);
    // A no_proxy of "*" makes libcurl bypass proxies for every host, including any proxy set up
    // outside these variables.
    setenv("no_proxy", "*", 1);
    setenv("NO_PROXY", "*", 1);
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "server-test-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX inside the string's own buffer, so afterwards
        // pattern names the directory it created.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing; if removal fails, the
        // directory is simply left behind.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
    // Creating the parent first lets tests write straight into new subfolders such as
    // root/0012AB34.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A BIRD file as the update server would hold it.
inline std::vector<uint8_t> bird(uint32_t build, const std::string& version, uint32_t serial,
                                 size_t imageSize = 256) {
    birdfile::BirdFileBuilder b;
    b.add_loader(0x20000000, birdfile::pattern_image(64, build))
        .add_firmware(0x00000000, birdfile::pattern_image(imageSize, build + 1))
        .add_info(build, version, serial, "VX-Hub8");
    return b.bytes();
}

inline void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A port on 127.0.0.1 that refuses connections, as the port of a server that is down does: a
// socket bound to it without listening. The number stays reserved while the object lives.
class RefusingPort {
public:
    RefusingPort() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at 0, so bind picks a free one and getsockname reads back the number it
        // chose.
        socklen_t n = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw std::runtime_error("cannot bind a port");
        port = ntohs(a.sin_port);
        url = "http://127.0.0.1:" + std::to_string(port) + "/cgi/u";
    }
    ~RefusingPort() { close(fd); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int fd = -1;
    int port = 0;
    std::string url;
};

// update-server-sim serving root, started for the life of the object and stopped with SIGTERM.
class SimServer {
public:
    explicit SimServer(const fs::path& root, std::vector<std::string> extra = {})
        : log(root.parent_path() / (root.filename().string() + ".requests")) {
        std::vector<std::string> args{UPDATE_SERVER_SIM, "--root", root.string(), "--log",
                                      log.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        int out[2];
        // O_CLOEXEC keeps both pipe ends out of the exec'd server; dup2 gives fd 1 no
        // close-on-exec flag, so the server's stdout is the pipe's write end.
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid = fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            // Never outlive the test, whatever happens to it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(out[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            // If execv fails, _exit skips the test process's exit handlers. The parent then reads
            // an empty line and throws "did not start".
            _exit(127);
        }
        // The parent must close its write end, or read_line would never see EOF when the child
        // exits without writing.
        close(out[1]);
        std::string line = read_line(out[0]);
        close(out[0]);
        const std::string mark = "listening on ";
        size_t at = line.find(mark);
        if (at == std::string::npos) {
            // A constructor that throws runs no destructor, so the child must be stopped here or
            // it would be left running.
            stop();
            throw std::runtime_error("update-server-sim did not start: [" + line + "]");
        }
        url = line.substr(at + mark.size());
        size_t colon = url.rfind(':');
        port = std::stoi(url.substr(colon + 1));
        base = url.substr(0, url.find('/', colon));
    }
    ~SimServer() { stop(); }

    // Every request target the server has received, in order.
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        // The log is reread on every call, so it shows requests up to now; a missing file gives an
        // empty list.
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::string last_request() const {
        auto all = requests();
        return all.empty() ? "" : all.back();
    }

    std::string url;  // scheme://127.0.0.1:PORT/cgi/u
    std::string base; // scheme://127.0.0.1:PORT
    int port = 0;

private:
    static std::string read_line(int fd) {
        std::string line;
        char c;
        // Reads one byte at a time and stops at the first newline. It also stops at EOF, a read
        // error, 30 s without data, or 512 characters, and returns what it has so far.
        while (line.size() < 512) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0) break;
            if (read(fd, &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        return line;
    }
    // A server that ignores SIGTERM fails the test instead of hanging it.
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls with WNOHANG every 5 ms for up to 30 s; after SIGKILL, a blocking waitpid reaps
        // the child.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "update-server-sim did not stop on SIGTERM";
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Resetting pid makes any later call return at once.
        pid = -1;
    }

    fs::path log;
    pid_t pid = -1;
};

} // namespace servertest
