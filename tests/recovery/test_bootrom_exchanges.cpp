// The simulated boot ROMs against a client of our own that writes the chips' exchanges out byte
// for byte: each command as the chips' manuals give it, and the exact bytes the chip answers.
// The project's own clients are not used here, so that the simulators are held to the chips and
// not to what those clients happen to send.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "recovery/recovery_testing.h"
#include "sim/bootrom/LpcIspSim.h"
#include "sim/bootrom/SdpSim.h"

namespace {

using recovery_testing::Bytes;
using recovery_testing::bytesOf;
using recovery_testing::RawLine;

struct Exchange {
    std::string sent;
    std::string answer; // every byte the chip sends back, echo included
};

// Sends each line and takes exactly its answer; then the line is quiet.
void play(RawLine& line, const std::vector<Exchange>& exchanges) {
    for (const Exchange& e : exchanges) {
        SCOPED_TRACE(e.sent);
        line.send(e.sent);
        const Bytes got = line.take(e.answer.size());
        EXPECT_EQ(std::string(got.begin(), got.end()), e.answer);
        EXPECT_TRUE(line.quiet(50));
    }
}

// An LPC1768 in ISP mode, sector 0 and half of sector 1 holding 0x11 bytes, the rest erased.
TEST(LpcIspExchanges, TheWholeCommandSetWithItsReturnCodes) {
    sim::LpcIspConfig config;
    config.flashImage.assign(0x1800, 0x11);
    sim::LpcIspSim rom(config);
    RawLine line(rom.open());
    const std::string words = "504314385\r\n1387579096\r\n12648430\r\n2373610332\r\n";
    play(line,
         {
             // Synchronising, echo on: every character comes back as it arrives.
             {"?", "Synchronized\r\n"},
             {"Synchronized\r\n", "Synchronized\r\nOK\r\n"},
             {"14746\r\n", "14746\r\nOK\r\n"},
             {"J\r\n", "J\r\n0\r\n637615927\r\n"},
             {"A 0\r\n", "A 0\r\n0\r\n"},
             // Echo off from here.
             {"A 2\r\n", "12\r\n"},
             {"K\r\n", "0\r\n4\r\n1\r\n"},
             {"N\r\n", "0\r\n" + words},
             {"X\r\n", "1\r\n"},
             {"E 0 0\r\n", "15\r\n"}, // CMD_LOCKED before the unlock
             {"C 8192 268439552 256\r\n", "15\r\n"},
             {"G 0 T\r\n", "15\r\n"},
             {"U 23131\r\n", "16\r\n"}, // INVALID_CODE
             {"U 23130\r\n", "0\r\n"},
             {"B 4800 1\r\n", "17\r\n"},   // INVALID_BAUD_RATE
             {"B 115200 3\r\n", "18\r\n"}, // INVALID_STOP_BIT
             {"P 2 1\r\n", "7\r\n"},       // INVALID_SECTOR
             {"P 0 30\r\n", "7\r\n"},
             {"P 0 x\r\n", "12\r\n"}, // PARAM_ERROR
             {"E 2 2\r\n",
              "9\r\n"}, // SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION
                        // Blank check: offset and contents of the first word that is not erased;
                        // sector 0 never reads blank, its first 64 bytes being the ROM's vectors.
             {"I 2 3\r\n", "0\r\n"},
             {"I 1 2\r\n", "8\r\n0\r\n286331153\r\n"},
             {"I 0 0\r\n", "8\r\n0\r\n3317610416\r\n"},
             // Write to RAM: aligned, a multiple of four, into RAM only.
             {"W 268439553 8\r\n", "13\r\n"}, // ADDR_ERROR
             {"W 268439552 6\r\n", "6\r\n"},  // COUNT_ERROR
             {"W 4096 8\r\n", "14\r\n"},      // ADDR_NOT_MAPPED
             {"W 268439552 8\r\n", "0\r\n"},
             {"(`0(#!`4&!P@`\r\n35\r\n", "RESEND\r\n"},
             {"(`0(#!`4&!P@`\r\n36\r\n", "OK\r\n"},
             // Read memory: lines, the checksum, and the block again until "OK".
             {"R 268439552 8\r\n", "0\r\n(`0(#!`4&!P@`\r\n36\r\n"},
             {"RESEND\r\n", "(`0(#!`4&!P@`\r\n36\r\n"},
             {"OK\r\n", ""},
             // Compare: the offset of the first word that differs.
             {"M 268439552 4096 8\r\n", "10\r\n0\r\n"},
             {"M 6136 4096 12\r\n", "10\r\n8\r\n"},
             {"M 4096 4100 8\r\n", "0\r\n"},
             {"M 268439553 4096 8\r\n", "13\r\n"},
             {"M 268439552 4096 6\r\n", "6\r\n"},
             {"M 268439552 1048576 8\r\n", "14\r\n"},
             // Copy RAM to flash: prepared sectors, 256-byte boundaries, a copy size.
             {"C 8192 268439552 256\r\n", "9\r\n"},
             {"P 2 2\r\n", "0\r\n"},
             {"C 8193 268439552 256\r\n", "3\r\n"}, // DST_ADDR_ERROR
             {"C 8192 268439554 256\r\n", "2\r\n"}, // SRC_ADDR_ERROR
             {"C 8192 268439552 100\r\n", "6\r\n"},
             {"C 8192 1073741824 256\r\n", "4\r\n"}, // SRC_ADDR_NOT_MAPPED
             {"C 8192 268439552 256\r\n", "0\r\n"},
             {"M 8192 268439552 8\r\n", "0\r\n"},
             {"I 2 2\r\n", "8\r\n0\r\n67305985\r\n"},
             {"P 2 2\r\n", "0\r\n"},
             {"E 2 2\r\n", "0\r\n"},
             {"I 2 2\r\n", "0\r\n"},
             // Go: Thumb mode; then the part runs its code and the ROM is gone.
             {"G 0 X\r\n", "12\r\n"},
             {"G 0 T\r\n", "0\r\n"},
             {"J\r\n", ""},
         });
    rom.inspect([](const sim::LpcIspRom& r) {
        EXPECT_TRUE(r.running());
        EXPECT_EQ(r.flash()[0x2000], 0xFF);
        EXPECT_EQ(r.flash()[0x1000], 0x11);
    });
}

// A changed rate takes effect after the answer, which still comes at the old rate.
TEST(LpcIspExchanges, RateChangeAnsweredAtTheOldRate) {
    sim::LpcIspSim rom;
    const std::string tty = rom.open();
    {
        RawLine line(tty);
        play(line, {{"?", "Synchronized\r\n"},
                    {"Synchronized\r\n", "Synchronized\r\nOK\r\n"},
                    {"14746\r\n", "14746\r\nOK\r\n"},
                    {"B 230400 1\r\n", "B 230400 1\r\n0\r\n"}});
    }
    RawLine fast(tty, B230400);
    play(fast, {{"J\r\n", "J\r\n0\r\n637615927\r\n"}});
}

std::string hex(const std::string& spaced) {
    std::string out;
    for (size_t i = 0; i < spaced.size(); i += 3)
        out += static_cast<char>(std::stoi(spaced.substr(i, 2), nullptr, 16));
    return out;
}

// An i.MX RT1050 on its UART: commands of 16 bytes, the HAB mode (open: 56 78 78 56) before
// every answer, status words and memory little-endian.
TEST(SdpExchanges, TheWholeCommandSetOnTheUart) {
    sim::SdpSerialSim rom;
    RawLine line(rom.open());
    const std::string hab = hex("56 78 78 56");
    const std::string written = hex("12 8A 8A 12");
    play(line,
         {
             {hex("23 45 45 23"), hex("23 45 45 23")}, // association
             // ERROR_STATUS
             {hex("05 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), hab + hex("F0 F0 F0 F0")},
             // READ_REGISTER of the unique-id fuse words, one and two registers' worth
             {hex("01 01 40 1F 44 10 20 00 00 00 04 00 00 00 00 00"), hab + hex("71 5E 3C 9A")},
             {hex("01 01 40 1F 44 20 20 00 00 00 08 00 00 00 00 00"),
              hab + hex("68 4F 2B 0D 00 00 00 00")},
             // WRITE_REGISTER, 32 and 8 bits wide, read back
             {hex("02 02 20 00 00 10 20 00 00 00 00 11 22 33 44 00"), hab + written},
             {hex("02 02 20 00 00 11 08 00 00 00 00 00 00 00 99 00"), hab + written},
             {hex("01 01 20 00 00 10 20 00 00 00 04 00 00 00 00 00"), hab + hex("44 99 22 11")},
             // WRITE_FILE: six bytes of data after the command, then the completion word
             {hex("04 04 20 00 01 00 20 00 00 00 06 00 00 00 00 00"), ""},
             {hex("AA BB CC DD EE FF"), hab + hex("88 88 88 88")},
             {hex("01 01 20 00 01 00 20 00 00 00 06 00 00 00 00 00"),
              hab + hex("AA BB CC DD EE FF")},
             // DCD_WRITE: a table whose one command writes 0xCAFEF00D to 0x20000020
             {hex("0A 0A 20 00 02 00 00 00 00 00 10 00 00 00 00 00"), ""},
             {hex("D2 00 10 41 CC 00 0C 04 20 00 00 20 CA FE F0 0D"), hab + written},
             {hex("01 01 20 00 00 20 20 00 00 00 04 00 00 00 00 00"), hab + hex("0D F0 FE CA")},
             // SKIP_DCD_HEADER
             {hex("0C 0C 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), hab + hex("09 D0 0D 90")},
             // An unknown command goes unanswered.
             {hex("09 09 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), ""},
         });

    // A stray byte, then a frame's silence: the next command is answered whole.
    const uint64_t before = rom.bytesIn();
    line.send(hex("00"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rom.bytesIn() == before && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(rom.bytesIn(), before + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the silence itself
    play(line,
         {{hex("05 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), hab + hex("F0 F0 F0 F0")}});
    rom.inspect([](const sim::SdpRom& r) { EXPECT_EQ(r.dropped(), 1u); });

    // JUMP_ADDRESS: the HAB mode, then the boot ROM is gone.
    play(line, {{hex("0B 0B 20 00 04 00 00 00 00 00 00 00 00 00 00 00"), hab},
                {hex("05 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), ""}});
}

} // namespace
