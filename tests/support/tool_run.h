// Runs the built tool (UPDATER_BINARY) as a child process and collects its standard output,
// standard error and exit status. Standard input is /dev/null; standard output may be a
// pseudo-terminal, for what the tool draws only on a terminal.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tooltest {

struct Result {
    std::string out;
    std::string err;
    int status = -1; // the exit status; -1 when the child did not exit normally
};

struct Launch {
    std::string home;                   // HOME; removed from the environment when empty
    uid_t uid = static_cast<uid_t>(-1); // when set, the child's user and group id
    std::vector<std::string> env = {};  // NAME=value entries added, replacing equal names
    bool terminal = false;              // standard output on a pseudo-terminal (raw mode)
    unsigned short columns = 0;         // the terminal's width; 0: it tells none
    int timeout_s = 60;                 // a child silent this long is killed
    bool one_stream = false;            // standard error joins standard output, in order written
    // Called with the child's pid once it runs (on the caller's thread), e.g. to signal it.
    std::function<void(pid_t)> started = {};
    // Standard output is closed after this many lines were read (0: never), as a reader that
    // has what it wants does (`| head -1`).
    size_t stdout_lines = 0;
    // The child's address space limit in bytes (0: none), for runs short of memory.
    size_t address_space = 0;
    // Root's child without the capabilities that pass over file permissions (CAP_DAC_OVERRIDE,
    // CAP_DAC_READ_SEARCH): a file's mode then binds it as it binds a user, while it keeps its
    // user id, and so the files a test made.
    bool file_permissions_bind = false;
};

inline Result run(const std::vector<std::string>& args, const Launch& launch) {
    int out_pipe[2] = {-1, -1}, err_pipe[2], term = -1, term_child = -1;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (launch.terminal) {
        winsize size{};
        size.ws_row = launch.columns > 0 ? 24 : 0;
        size.ws_col = launch.columns;
        if (openpty(&term, &term_child, nullptr, nullptr, &size) != 0)
            throw std::runtime_error("openpty");
        termios raw{};
        tcgetattr(term_child, &raw);
        cfmakeraw(&raw); // bytes as written, no "\n" to "\r\n"
        tcsetattr(term_child, TCSANOW, &raw);
        fcntl(term, F_SETFD, FD_CLOEXEC);
        fcntl(term_child, F_SETFD, FD_CLOEXEC);
    } else if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }

    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = name_of(entry) == "HOME";
        for (const std::string& extra : launch.env)
            replaced = replaced || name_of(extra) == name_of(entry);
        if (!replaced) env_text.push_back(entry);
    }
    if (!launch.home.empty()) env_text.push_back("HOME=" + launch.home);
    env_text.insert(env_text.end(), launch.env.begin(), launch.env.end());
    std::vector<char*> env;
    for (std::string& e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);

    std::vector<std::string> argv_text = {UPDATER_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const int child_out = launch.terminal ? term_child : out_pipe[1];
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(child_out, STDOUT_FILENO) < 0 ||
            dup2(launch.one_stream ? child_out : err_pipe[1], STDERR_FILENO) < 0)
            _exit(127);
        const rlimit memory{launch.address_space, launch.address_space};
        if (launch.address_space > 0 && setrlimit(RLIMIT_AS, &memory) != 0) _exit(125);
        if (launch.file_permissions_bind &&
            (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
             prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0) &&
            geteuid() == 0)
            _exit(125);
        if (launch.uid != static_cast<uid_t>(-1) &&
            (setgroups(0, nullptr) != 0 || setgid(launch.uid) != 0 || setuid(launch.uid) != 0))
            _exit(126);
        execve(UPDATER_BINARY, argv.data(), env.data());
        _exit(127);
    }
    close(child_out);
    close(err_pipe[1]);
    if (launch.started) launch.started(pid);

    Result r;
    pollfd fds[2] = {{launch.terminal ? term : out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, launch.timeout_s * 1000) <= 0) break; // a hung child fails the test
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
                if (i == 0 && launch.stdout_lines > 0 &&
                    static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')) >=
                        launch.stdout_lines) {
                    close(fds[0].fd); // the reader goes away: the next write meets no one
                    fds[0].fd = -1;
                    --open_count;
                }
            } else {
                // A pseudo-terminal whose other side closed reads as an error (EIO).
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) {
            kill(pid, SIGKILL);
            close(p.fd);
        }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return r;
}

} // namespace tooltest
