// usb-host: plugs simulated modules in as emulated USB devices and runs a command, with its
// children, on the emulated bus; ends with the command's exit status.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "sim/module/SimulatedModule.h"
#include "sim/usb/EmulatedUsb.h"

namespace {

const char* kUsage =
    "usage: usb-host --config FILE [--config FILE]... -- COMMAND [ARG...]\n"
    "\n"
    "Each FILE describes one simulated module (the description files of module-sim); each is\n"
    "plugged in as a USB device that leaves the bus and comes back when its module restarts.\n"
    "COMMAND runs as this program's child and sees the devices; its exit status is ours.\n"
    "Runs only under umockdev-wrapper. SIGINT and SIGTERM are passed on to COMMAND.\n";

// Child pid for the signal handler. sig_atomic_t lets the handler read it whole, and it stays 0
// until the fork, so an early signal is dropped.
volatile std::sig_atomic_t gChild = 0;

void forward(int signal) {
    if (gChild > 0) ::kill(gChild, signal);
}

// Exit status 2 marks a problem with the command line.
int usage(const char* problem) {
    std::fprintf(stderr, "usb-host: %s\n%s", problem, kUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<sim::Description> descriptions;
    // When parsing ends, i indexes COMMAND in argv: the loop leaves it just past "--".
    int i = 1;
    try {
        for (; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--") {
                ++i;
                break;
            }
            if (a == "-h" || a == "--help") {
                std::fputs(kUsage, stdout);
                return 0;
            }
            // Any word other than --config, and a --config with no file after it, is refused.
            if (a != "--config" || i + 1 >= argc) return usage(("unexpected " + a).c_str());
            descriptions.push_back(sim::loadDescription(argv[++i]));
        }
    } catch (const std::exception& e) {
        return usage(e.what());
    }
    if (i >= argc) return usage("no command");

    // The modules outlive the testbed that follows them.
    std::vector<std::unique_ptr<sim::SimulatedModule>> modules;
    // Declared after modules, so it is destroyed before them at every return.
    auto bed = std::make_unique<sim::UsbTestbed>();
    // The testbed is made either way; only the preload makes it the bus others see.
    if (!sim::UsbTestbed::available()) return usage("not running under umockdev-wrapper");
    try {
        for (const sim::Description& d : descriptions) {
            modules.push_back(std::make_unique<sim::SimulatedModule>(d));
            bed->plug(*modules.back());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "usb-host: %s\n", e.what());
        return 1;
    }

    std::signal(SIGINT, forward);
    std::signal(SIGTERM, forward);
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("usb-host: fork");
        return 1;
    }
    if (child == 0) {
        // Makes a signal that arrives before exec end the child instead of being swallowed by
        // forward, which does nothing in the child because gChild is 0 there.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        ::execvp(argv[i], argv + i);
        std::perror("usb-host: exec");
        ::_exit(127);
    }
    gChild = child;
    int status = 0;
    // Forwarded signals interrupt waitpid with EINTR, so the wait is retried until the child has
    // really ended.
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) {
            std::perror("usb-host: waitpid");
            return 1;
        }
    // Tears the testbed down while the modules it follows still exist.
    bed.reset();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by a signal gives 128 plus the signal's number, as shells report it: SIGTERM
    // (15) gives 143.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
