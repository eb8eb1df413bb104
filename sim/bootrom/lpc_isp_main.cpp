// lpc-isp-sim: an LPC17xx boot ROM in serial ISP mode on a pseudo-terminal, until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include <unistd.h>

#include "sim/bootrom/FaultSpec.h"
#include "sim/bootrom/LpcIspSim.h"

namespace {

// Printed whole for -h or --help, and appended after the message of any argument error; the fault
// kind names listed here are the keys parseFault accepts.
const char* kUsage =
    "usage: lpc-isp-sim [--pace] [--serial W0,W1,W2,W3] [--flash FILE]\n"
    "                   [--fault KIND[,cmd=C][,nth=N][,code=N]]... [--dump FILE]\n"
    "\n"
    "Runs an LPC1768 boot ROM in serial in-system-programming mode on a pseudo-terminal and\n"
    "prints \"pty PATH\" when ready.\n"
    "  --pace      move bytes no faster than the line rate (ten bit times a byte), and take\n"
    "              the chip's own time to erase (100 ms) and program (1 ms per 256 bytes)\n"
    "  --serial    the four serial number words \"N\" answers (decimal or 0x hexadecimal)\n"
    "  --flash     flash content from address 0 (the rest erased)\n"
    "  --fault     silent, return-code, resend, copy-ignored, read-corrupt or baud-ignored;\n"
    "              cmd is the command letter ('?' for the sync, W for write checksums), nth\n"
    "              the occurrence from 1 (0: every one), code the return code answered\n"
    "  --dump      on SIGINT or SIGTERM, write the flash (512 KB) to FILE\n";

// Written only by the signal handler and polled by main every 100 ms; volatile sig_atomic_t is the
// type a handler may write so that main sees the change.
volatile std::sig_atomic_t gStop = 0;
void onSignal(int) {
    gStop = 1;
}

// Builds one IspFault from a --fault value; cmd must be exactly one character, and nth and code
// fall back to 1 and 0 when not given.
sim::IspFault parseFault(const std::string& text) {
    using K = sim::IspFault::Kind;
    static const std::map<std::string, K> kinds = {{"silent", K::Silent},
                                                   {"return-code", K::ReturnCode},
                                                   {"resend", K::Resend},
                                                   {"copy-ignored", K::CopyIgnored},
                                                   {"read-corrupt", K::ReadCorrupt},
                                                   {"baud-ignored", K::BaudIgnored}};
    const sim::FaultSpec spec = sim::parseFaultSpec(text);
    sim::IspFault f;
    f.kind = spec.kindIn(kinds);
    if (spec.items.count("cmd")) {
        if (spec.items.at("cmd").size() != 1) throw std::invalid_argument("cmd is one letter");
        f.command = spec.items.at("cmd")[0];
    }
    f.nth = static_cast<unsigned>(spec.number("nth", 1));
    f.code = static_cast<int>(spec.number("code", 0));
    return f;
}

} // namespace

int main(int argc, char** argv) {
    sim::LpcIspConfig config;
    std::string dump;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            // Consumes the argument after the option, advancing i so the loop does not read it
            // again as an option; throws when the option comes last.
            auto next = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
                return argv[++i];
            };
            if (a == "-h" || a == "--help") {
                std::cout << kUsage;
                return 0;
            } else if (a == "--pace") {
                config.pace = true;
            } else if (a == "--serial") {
                const std::string v = next();
                // Four words separated by any single character: stoul with base 0 takes decimal or
                // 0x hex, and pos skips the word plus one separator. For "1,0x10,3,4", word 0 uses
                // 1 character (pos 2) and word 1 uses 4 (pos 7). Fewer than four words makes
                // substr or stoul throw, which ends in the usage message.
                size_t pos = 0;
                for (int w = 0; w < 4; ++w) {
                    size_t used = 0;
                    config.serial[w] = static_cast<uint32_t>(std::stoul(v.substr(pos), &used, 0));
                    pos += used + 1;
                }
            } else if (a == "--flash") {
                // The whole file is read as raw bytes.
                std::ifstream in(next(), std::ios::binary);
                if (!in) throw std::invalid_argument("cannot read the flash file");
                config.flashImage.assign(std::istreambuf_iterator<char>(in), {});
            } else if (a == "--fault") {
                config.faults.push_back(parseFault(next()));
            } else if (a == "--dump") {
                dump = next();
            } else {
                throw std::invalid_argument("unknown argument " + a);
            }
        }
    } catch (const std::exception& e) {
        // Exit status 2 marks a usage error, 1 a failure while running.
        std::cerr << "lpc-isp-sim: " << e.what() << "\n" << kUsage;
        return 2;
    }
    // Handlers go in only after parsing, so a bad command line exits without them.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    try {
        sim::LpcIspSim rom(config);
        // Flushed at once because stdout is fully buffered when it is a pipe, and a parent waits
        // for this line to learn the path.
        std::printf("pty %s\n", rom.open().c_str());
        std::fflush(stdout);
        // The main thread only sleeps here until a signal sets gStop.
        while (!gStop)
            ::usleep(100000);
        if (!dump.empty()) {
            // The flash is taken only after the stop, so the file holds its state at interrupt
            // time.
            const std::vector<uint8_t> flash = rom.flash();
            std::ofstream out(dump, std::ios::binary);
            out.write(reinterpret_cast<const char*>(flash.data()),
                      static_cast<std::streamsize>(flash.size()));
            // The stream check covers both a file that could not be opened and a failed write.
            if (!out) throw std::runtime_error("cannot write " + dump);
        }
    } catch (const std::exception& e) {
        std::cerr << "lpc-isp-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
