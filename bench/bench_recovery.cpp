// Recovery over the simulated boot ROMs with their lines paced at the baud rate (ten bit times
// a byte, both ways) and the chip's own erase and programming times: a 64 KiB image programmed
// into an LPC part, each chunk verified by the boot ROM's compare, at 115200 and at 230400
// after the rate change, and a 64 KiB loader written to an i.MX RT boot ROM over its UART.
// Each time is beside the bound of the same run: the bytes the host sent, at the line rate;
// the chip's own time (erasing, programming) is shown apart, and the ratio to the bound with
// it; so is the simulator's own lateness (its thread woken late on a busy machine, which no
// chip is), and the ratio without it. Last, how long the LPC probe takes to give up on a port where
// no LPC part answers: an i.MX RT boot ROM on its UART, and a silent line.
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

void line(const char* what, uint32_t baud, double took, uint64_t bytes, double chip, double late) {
    const double bound = static_cast<double>(bytes) * 10.0 / baud;
    std::printf("  %s, %u baud: %.3f s for %llu bytes sent; bound %.3f s, ratio %.3f\n", what, baud,
                took, static_cast<unsigned long long>(bytes), bound, took / bound);
    std::printf("      simulator late %.3f s in all: ratio without it %.3f", late,
                (took - late) / bound);
    if (chip > 0)
        std::printf("; chip's own time %.3f s: ratio with it %.3f", chip,
                    (took - late) / (bound + chip));
    std::printf("\n");
}

double lateSeconds(std::chrono::nanoseconds late) {
    return std::chrono::duration<double>(late).count();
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

    // The chip erases once and programs every chunk's copy, 1 ms per 256 bytes.
    const double chip = 0.100 + static_cast<double>(flash.CopyBytes()) / 256 * 0.001;
    const uint64_t before = rom.bytesIn();
    const auto lateBefore = rom.late();
    const auto start = Clock::now();
    if (isp.ProgramFlash(flash) != aErrNone) return false;
    line("LPC program and verify 64 KiB", baud, seconds(start), rom.bytesIn() - before, chip,
         lateSeconds(rom.late() - lateBefore));
    return rom.flash() == [&] {
        std::vector<uint8_t> expected = image();
        expected.resize(NXPSerialClass::FLASH_SIZE, 0xFF);
        return expected;
    }();
}

bool sdp() {
    sim::SdpConfig config;
    config.pace = true;
    sim::SdpSerialSim rom(config);
    const std::string tty = rom.open();
    SDPLoader loader;
    std::unique_ptr<SDPLoader_Interface> t = std::make_unique<Serial_SDPLoader>(tty);
    if (!loader.setLoader(t) || loader.init() != SDPLoader::OK) return false;
    const uint64_t before = rom.bytesIn();
    const auto lateBefore = rom.late();
    const auto start = Clock::now();
    if (loader.writeLoader(image(), 0x20000000) != SDPLoader::OK) return false;
    const double took = seconds(start);
    line("i.MX loader 64 KiB over UART", sim::SdpSerialSim::RATE, took, rom.bytesIn() - before, 0,
         lateSeconds(rom.late() - lateBefore));
    return true;
}

// How long the LPC probe takes to decide that no LPC part is on the line.
bool probe(const char* what, const std::string& tty) {
    NXPSerialClass isp;
    const auto start = Clock::now();
    if (isp.Connect(tty, 115200) != aErrNone || isp.Sync() != aErrTimeout) return false;
    std::printf("  LPC probe gives up on %s after %.3f s\n", what, seconds(start));
    return true;
}

bool probes() {
    sim::SdpConfig config;
    config.pace = true;
    sim::SdpSerialSim imx(config);
    sim::LpcIspConfig silentConfig;
    silentConfig.pace = true;
    silentConfig.faults.push_back({sim::IspFault::Kind::Silent, 0, 0});
    sim::LpcIspSim silent(silentConfig);
    return probe("an i.MX RT boot ROM", imx.open()) && probe("a silent line", silent.open());
}

} // namespace

int main() {
    std::printf("recovery over paced pseudo-terminals (ratio 1.000 = the line-rate bound)\n");
    const bool ok = lpc(115200) && lpc(230400) && sdp() && probes();
    if (!ok) std::fprintf(stderr, "bench_recovery: a transfer failed\n");
    return ok ? 0 : 1;
}
