// Recovery over the simulated boot ROMs with their lines paced at the baud rate (ten bit times
// a byte): a 64 KiB image programmed into an LPC part (and read back) at 115200 and 230400, and
// a 64 KiB loader written to an i.MX RT boot ROM over its UART at 115200. Each figure is beside
// the line-rate bound of the same run: the bytes that crossed the line, both ways, at the baud
// rate. The client turns echo off while it writes.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "recovery/LpcFlashImage.h"
#include "recovery/NXPSerialClass.h"
#include "recovery/SDPLoader.h"
#include "sim/bootrom/LpcIspSim.h"
#include "sim/bootrom/SdpSim.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kImage = 64 * 1024;

std::vector<uint8_t> image() {
    std::vector<uint8_t> b(kImage);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    return b;
}

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

void line(const char* what, uint32_t baud, double took, uint64_t bytes) {
    const double bound = static_cast<double>(bytes) * 10.0 / baud;
    std::printf("  %-30s %6u baud  %8.3f s   %7llu bytes on the line  bound %8.3f s  ratio %.3f\n",
                what, baud, took, static_cast<unsigned long long>(bytes), bound, took / bound);
}

bool lpc(uint32_t baud) {
    sim::LpcIspConfig config;
    config.pace = true;
    sim::LpcIspSim rom(config);
    const std::string tty = rom.open();
    NXPSerialClass isp;
    LpcFlashImage flash;
    std::string error;
    if (!flash.Build({{0, image()}}, error)) return false;
    if (isp.Connect(tty, 115200) != aErrNone || isp.Sync() != aErrNone) return false;
    if (baud != 115200 && isp.ChangeBaudRate(baud) != aErrNone) return false;

    // Each chunk is read back from flash as soon as it is there.
    const uint64_t before = rom.bytesIn() + rom.bytesOut();
    const auto start = Clock::now();
    if (isp.ProgramFlash(flash) != aErrNone) return false;
    line("LPC program and read back 64 KiB", baud, seconds(start),
         rom.bytesIn() + rom.bytesOut() - before);
    return true;
}

bool sdp() {
    sim::SdpConfig config;
    config.pace = true;
    sim::SdpSerialSim rom(config);
    const std::string tty = rom.open();
    SDPLoader loader;
    std::unique_ptr<SDPLoader_Interface> t = std::make_unique<Serial_SDPLoader>(tty);
    if (!loader.setLoader(t) || loader.init() != SDPLoader::OK) return false;
    const uint64_t before = rom.bytesIn() + rom.bytesOut();
    const auto start = Clock::now();
    if (loader.writeLoader(image(), 0x20000000) != SDPLoader::OK) return false;
    const double took = seconds(start);
    line("i.MX loader 64 KiB over UART", sim::SdpSerialSim::RATE, took,
         rom.bytesIn() + rom.bytesOut() - before);
    return true;
}

} // namespace

int main() {
    std::printf("recovery over paced pseudo-terminals (ratio 1.000 = the line-rate bound)\n");
    bool ok = lpc(115200) && lpc(230400) && sdp();
    if (!ok) std::fprintf(stderr, "bench_recovery: a transfer failed\n");
    return ok ? 0 : 1;
}
