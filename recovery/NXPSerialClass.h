// Client of the LPC17xx boot ROM's serial in-system-programming protocol: a text protocol of
// command lines, decimal return codes, uuencoded data lines and checksum handshakes.
//
// Every read is bounded by time and by size, so a silent, slow or babbling boot ROM ends a
// call with an error instead of holding it. Return codes are parsed whole: "10" is
// COMPARE_ERROR, never a success.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "aError.h"
#include "aStream.h"
#include "recovery/LpcFlashImage.h"

// Time to move `bytes` characters at nine bits each, plus two more characters, at `baud`.
uint32_t WAIT_TIME_MS(uint32_t bytes, uint32_t baud);

class NXPSerialClass {
public:
    static constexpr uint32_t MAX_BYTES_PER_LINE = 45;
    static constexpr uint32_t LINES_PER_CHECKSUM = 20;
    static constexpr uint32_t MAX_READ_RETRY = 3;
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000;
    static constexpr float CRYSTAL_DEFAULT = 14.7456f; // MHz
    static constexpr int MAX_ERROR = 20;
    static const char* const ERROR_TEXT[MAX_ERROR + 1];

    struct Sector {
        uint32_t start;
        uint32_t size;
        uint32_t number;
    };
    // LPC1768 flash: sixteen 4 KB sectors, then fourteen of 32 KB; ended by start 0xFFFFFFFF.
    static const Sector NXP_LPC17XX_sectors[];
    static constexpr uint32_t SECTOR_COUNT = 30; // also the number given to any other address
    static constexpr uint32_t FLASH_SIZE = 0x80000;

    // Longest waits for a reply line; erasing waits longer per sector erased.
    static constexpr uint32_t REPLY_TIMEOUT_MS = 2000;
    static constexpr uint32_t CHECKSUM_TIMEOUT_MS = 2000;
    static constexpr uint32_t ERASE_MS_PER_SECTOR = 100;

    NXPSerialClass() = default;
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    // ---- connection and low-level exchange ---------------------------------------------

    // The rate a port is opened at for `baud`: the first supported rate not below it, 9600
    // above the highest.
    static uint32_t SupportedRate(uint32_t baud);
    // Opens the port at SupportedRate(baud).
    aErr Connect(const std::string& port, uint32_t baud);
    // Takes over an open byte stream running at `baud` (closing any open one): another
    // transport to the same boot ROM.
    aErr Attach(aStream* byteStream, uint32_t baud);
    aErr Disconnect();
    // Writes the text; with consumeEcho, reads back its echo (all but the last character).
    aErr Send(std::string_view text, bool consumeEcho);
    // Writes a command line, waits waitMs when positive and consumes its echo while the boot
    // ROM echoes. An echo that does not come back whole is an error: the exchange is out of
    // step.
    aErr SendCommand(std::string_view text, int waitMs);
    // Reads until `count` bytes of `expected` have been seen, skipping bytes that differ;
    // bounded in time and in the number of bytes skipped.
    aErr GetEcho(const uint8_t* expected, size_t count, size_t& received);
    // One line ending in "\r\n" (kept in `line`), at most size - 1 bytes, within timeoutMs.
    // A "\n" before anything else is dropped (the tail of a consumed echo).
    aErr GetLine(std::string& line, size_t size, uint32_t timeoutMs);
    // Up to expected.size() bytes (or size - 1 without `expected`) or up to "\r\n",
    // dropping leading "\r", "\n" and stray zero bytes; waiting for them the line time and
    // patienceMs more.
    aErr Response(std::string& reply, size_t size, std::string_view expected,
                  uint32_t patienceMs = REPLY_TIMEOUT_MS);

    // The text of a return code line; "Unknown error" for codes out of range or no number.
    static const char* GetErrorText(std::string_view line);
    // A reply line of decimal digits ended by "\r\n": its code; -1 for anything else.
    static int ParseReturnCode(std::string_view line);
    // A reply line holding one number (decimal, or 0x hexadecimal) ended by "\r\n".
    static bool ParseNumberLine(std::string_view line, uint32_t& value);
    // Text for the debug log: control characters shown, "\r" and "\n" as such.
    static std::string Printable(std::string_view text);
    // Whether a debug package's lines are written: the text of a line is only built when so.
    static bool Logging(unsigned package);

    // ---- ISP commands ------------------------------------------------------------------

    // Synchronises with a boot ROM fresh from reset ("?", "Synchronized", the crystal), or
    // brings one synchronised earlier back to its command prompt: one that waits in the middle
    // of a command line, of a write (for data lines or a checksum, which it is given until the
    // write is complete) or of a read (for the host's answer to a block, which it gets until
    // the read is complete). The echo flag then follows the boot ROM's. aErrNone when it
    // answers commands; aErrTimeout when nothing on the line answered like a boot ROM (within a
    // few tenths of a second); aErrIO when one did but could not be brought back.
    aErr Sync();
    // Whether the last Sync heard anything only a boot ROM in ISP mode says, and whether it
    // heard bytes that are no text at all (a line at another rate, or another device).
    bool AnsweredLikeBootRom() const { return heardBootRom; }
    bool HeardNoise() const { return heardNoise; }
    aErr Unlock();
    // Asks the boot ROM for another rate; the local port keeps its rate.
    aErr SetBaudRate(uint32_t rate);
    // Moves both ends to another rate: the boot ROM first, then the port, then a command that
    // must be answered at the new rate. A refusal (aErrParam) leaves both at the old rate. When
    // the part is not understood at the new rate it is asked back and found again at the old
    // one: aErrConfiguration, connected at the old rate. Anything else: the part is lost.
    aErr ChangeBaudRate(uint32_t rate);
    aErr SetEcho(bool on);
    aErr Prepare(uint32_t first, uint32_t last);
    aErr Erase(uint32_t first, uint32_t last);
    aErr CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count);
    // "G address T"; the boot ROM answers with its return code before it jumps.
    aErr ExecuteFrom(uint32_t address);
    // "M dst src count": aErrNone when equal; a COMPARE_ERROR is aErrParam with `offset` the
    // first word that differs, from the addresses given.
    aErr Compare(uint32_t dst, uint32_t src, uint32_t count, uint32_t& offset);
    // "I first last": aErrNone when erased; SECTOR_NOT_BLANK is aErrParam with the offset (from
    // the first sector's start) and contents of the first word that is not.
    aErr BlankCheck(uint32_t first, uint32_t last, uint32_t& offset, uint32_t& contents);
    aErr GetPartNumber(int64_t& partNumber);
    aErr GetBootLoaderVersion(uint8_t& major, uint8_t& minor);
    // Reads the chip's four serial number words (the fingerprint).
    aErr GetDeviceID();
    aErr Write(uint32_t address, uint32_t count, const uint8_t* data);
    aErr Read(uint32_t address, uint32_t count, uint8_t* data);

    // ---- flash programming --------------------------------------------------------------

    // Called after each chunk reached flash: the bytes of the image done and in all.
    using Progress = std::function<void(size_t done, size_t total)>;
    // The steps of ProgramFlash. Write includes the check of the vector table in RAM, Verify is
    // the boot ROM's compare of the chunk in flash with RAM.
    enum class FlashStep { Unlock, PrepareAll, EraseAll, EchoOff, Write, Prepare, Copy, Verify };
    // Told before each step with aErrNone, and once more with the error when the step fails;
    // chunk is null for the steps before the first chunk.
    using StepHook = std::function<void(FlashStep, const LpcFlashImage::Chunk*, aErr)>;
    // Unlocks, erases sectors 0 to 29 and copies the image chunk by chunk through RAM with
    // echo off, the boot ROM comparing each chunk in flash with RAM once it is there; the chunk
    // holding the vector table comes last, so that the part only ever boots a whole image, each
    // chunk of it compared. The first 64 bytes of flash read as the boot ROM's own vectors while
    // it runs, so those are read back from RAM just before their copy instead. The image was
    // checked whole when it was made, so nothing is erased for an image the part cannot take.
    // A chunk that does not compare equal ends it with aErrIO, and badAddress (when given) gets
    // the first flash address that differs.
    aErr ProgramFlash(const LpcFlashImage& image, const Progress& progress = {},
                      const StepHook& step = {}, uint32_t* badAddress = nullptr);

    // Why the last Write or Read failed, beyond its result: the boot ROM asked for a block again
    // (RESEND) until the tries ran out, or what it sent failed its checksum as often.
    enum class Failure { None, Resent, BadChecksum };
    Failure LastFailure() const { return failure; }
    // The return code of the last command answered with one; -1 before any.
    int LastReturnCode() const { return lastCode; }

    // ---- utilities ---------------------------------------------------------------------

    static char uuchar(uint8_t value);
    // One line: the length character, then four characters per group of three bytes.
    // out must hold 1 + 4 * ceil(count / 3) + 1 bytes; returns the bytes consumed.
    static size_t uuencode(char* out, const uint8_t* data, size_t count);
    // Decodes one line into buffer; returns the line's declared count (0 when it exceeds size).
    static size_t uudecode(uint8_t* buffer, size_t size, std::string_view line);
    // True when a data line (before "\r\n") holds exactly the characters its count needs.
    static bool uulineComplete(std::string_view line);
    static uint32_t sum(const uint8_t* data, size_t count);
    // count rounded up to a copy size (256, 512, 1024, 4096); larger counts are kept.
    static uint32_t CopyLength(uint32_t count);
    static uint32_t SectorFromAddress(uint32_t address);

    const std::array<uint32_t, 4>& SerialNumber() const { return serialNumber; }
    bool Echo() const { return echo; }
    uint32_t BaudRate() const { return baudRate; }
    bool Connected() const { return stream != nullptr; }

private:
    // A command answered by one return code line; `logText` also logs a refusal's text.
    aErr Command(const std::string& text, bool logText, const char* prefix = "",
                 uint32_t timeoutMs = REPLY_TIMEOUT_MS);
    aErr ReadReturnCode(bool logText, const char* prefix, uint32_t timeoutMs);
    // The boot ROM's compare of a chunk in flash with the copy in RAM; aErrIO and badAddress
    // when they differ.
    aErr VerifyChunk(const LpcFlashImage::Chunk& chunk, uint32_t& badAddress);
    aErr ReadNumbers(uint32_t* values, size_t count);
    // "J": answered at the current rate with a success and the part id, echoed or not (the echo
    // flag follows what came back). timeoutMs bounds each line.
    aErr Confirm(uint32_t timeoutMs);
    // The rest of the synchronisation after "Synchronized" came back.
    aErr Handshake();
    // What the boot ROM sent until the line was quiet for quietMs, the first byte awaited
    // firstMs; at most `limit` bytes.
    aErr Collect(std::string& got, uint32_t firstMs, uint32_t quietMs, size_t limit);
    // Sends text and collects what comes back until the line is quiet again.
    aErr Exchange(std::string_view text, std::string& got);
    // Ends a write or read the boot ROM is in the middle of, and confirms the prompt.
    // atBlockStart: a RESEND was the last thing heard, nothing sent after the line it answered.
    aErr FinishWrite(bool atBlockStart);
    aErr FinishRead();
    class Deadline {
    public:
        explicit Deadline(uint32_t ms);
        bool passed() const;

    private:
        std::chrono::steady_clock::time_point end;
    };
    aErr ReadByte(uint8_t& byte);
    // One byte, waiting for it until the deadline (aErrTimeout); `idle` is logged per empty read.
    aErr ReadByteBefore(uint8_t& byte, const Deadline& deadline, const char* idle);
    aErr WriteRaw(std::string_view text);

    aStream* stream = nullptr;
    bool echo = true;
    uint32_t baudRate = 0;
    std::array<uint32_t, 4> serialNumber{};
    std::string port;
    int lastCode = -1;
    Failure failure = Failure::None;
    bool heardBootRom = false;
    bool heardNoise = false;
};
