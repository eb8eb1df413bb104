// sdp-sim: an i.MX RT1050 boot ROM speaking the serial download protocol, on a pseudo-terminal
// (its UART) or as its USB HID device for a command run under it.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "sim/bootrom/FaultSpec.h"
#include "sim/bootrom/SdpHidSim.h"
#include "sim/bootrom/SdpSim.h"
#include "sim/usb/EmulatedUsb.h"

namespace {

// Printed whole for -h or --help, and appended after any argument error; the fault names listed
// match the keys of parseFault.
const char* kUsage =
    "usage: sdp-sim [--pace] [--cfg0 N] [--cfg1 N] [--hab N] [--fault KIND[,nth=N][,value=N]]...\n"
    "       sdp-sim --hid [options] -- COMMAND [ARG]...\n"
    "\n"
    "Runs an i.MX RT1050 boot ROM in serial download mode. Without --hid it listens on a\n"
    "pseudo-terminal at 115200 (its UART), prints \"pty PATH\" and runs until interrupted.\n"
    "With --hid it is the boot ROM's USB HID device (1FC9:0130) for COMMAND, which runs as its\n"
    "child; sdp-sim must itself run under umockdev-wrapper, and exits with COMMAND's status.\n"
    "  --pace    move UART bytes no faster than 115200 baud allows\n"
    "  --cfg0, --cfg1  the unique-id fuse words read as the fingerprint\n"
    "  --hab     the HAB mode replies carry (0x56787856 open, 0x12343412 closed)\n"
    "  --fault   silent, reply-during-data, hab-status, write-fails, jump-refused or\n"
    "            loader-absent; nth is the occurrence from 1 (0: every one), value the word\n"
    "A jump to a loader is reported as \"jump 0xADDRESS\" on standard output.\n";

// Only the UART mode installs the handlers; with --hid the process ends when COMMAND exits.
volatile std::sig_atomic_t gStop = 0;
void onSignal(int) {
    gStop = 1;
}

// Builds one SdpFault from a --fault value; nth falls back to 1 and value to 0 when not given.
sim::SdpFault parseFault(const std::string& text) {
    using K = sim::SdpFault::Kind;
    static const std::map<std::string, K> kinds = {{"silent", K::Silent},
                                                   {"reply-during-data", K::ReplyDuringData},
                                                   {"hab-status", K::HabStatus},
                                                   {"write-fails", K::WriteFails},
                                                   {"jump-refused", K::JumpRefused},
                                                   {"loader-absent", K::LoaderAbsent}};
    const sim::FaultSpec spec = sim::parseFaultSpec(text);
    sim::SdpFault f;
    f.kind = spec.kindIn(kinds);
    f.nth = static_cast<unsigned>(spec.number("nth", 1));
    f.value = static_cast<uint32_t>(spec.number("value", 0));
    return f;
}

} // namespace

int main(int argc, char** argv) {
    sim::SdpConfig config;
    bool hid = false;
    std::vector<char*> command;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            // Consumes the following argument and advances i past it; throws when the option is
            // last.
            auto next = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
                return argv[++i];
            };
            // Base 0 accepts decimal and 0x hexadecimal, so --hab 0x12343412 works as written.
            auto number = [&]() { return static_cast<uint32_t>(std::stoul(next(), nullptr, 0)); };
            if (a == "-h" || a == "--help") {
                std::cout << kUsage;
                return 0;
            } else if (a == "--pace") {
                config.pace = true;
            } else if (a == "--cfg0") {
                config.cfg0 = number();
            } else if (a == "--cfg1") {
                config.cfg1 = number();
            } else if (a == "--hab") {
                config.habMode = number();
            } else if (a == "--fault") {
                config.faults.push_back(parseFault(next()));
            } else if (a == "--hid") {
                hid = true;
            } else if (a == "--") {
                for (++i; i < argc; ++i)
                    command.push_back(argv[i]);
            } else {
                throw std::invalid_argument("unknown argument " + a);
            }
        }
        // The two checks make --hid and a COMMAND required together.
        if (hid && command.empty()) throw std::invalid_argument("--hid needs -- COMMAND");
        if (!hid && !command.empty()) throw std::invalid_argument("a COMMAND needs --hid");
    } catch (const std::exception& e) {
        std::cerr << "sdp-sim: " << e.what() << "\n" << kUsage;
        return 2;
    }
    // The simulator runs this hook on its own thread once the loader comes up; the flush makes the
    // line reach a reader on a pipe when the jump happens, not at exit.
    auto reportJump = [](uint32_t address) {
        std::printf("jump 0x%08X\n", address);
        std::fflush(stdout);
    };
    try {
        if (hid) {
            if (!sim::UsbTestbed::available())
                throw std::runtime_error("run under umockdev-wrapper");
            sim::UsbTestbed bed;
            sim::SdpHidSim rom(bed, config);
            rom.onJump(reportJump);
            // execvp needs an argument array that ends in a null pointer.
            command.push_back(nullptr);
            const pid_t child = ::fork();
            // In the child, _exit(127) after a failed exec ends it without running the destructors
            // of its copies of rom and bed or flushing stdio buffers shared with the parent.
            if (child == 0) {
                ::execvp(command[0], command.data());
                std::perror("sdp-sim: exec");
                ::_exit(127);
            }
            int status = 0;
            // Retries until waitpid reports the child, for example when a signal interrupts the
            // call.
            while (::waitpid(child, &status, 0) < 0) {
            }
            // A normal exit passes the child's code on; death by a signal gives 128 plus its
            // number, so SIGKILL (9) gives 137. rom and bed are torn down only after this value is
            // computed.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // Installed only in UART mode, where the loop below waits for them.
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        sim::SdpSerialSim rom(config);
        rom.onJump(reportJump);
        std::printf("pty %s\n", rom.open().c_str());
        std::fflush(stdout);
        while (!gStop)
            ::usleep(100000);
    } catch (const std::exception& e) {
        std::cerr << "sdp-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
