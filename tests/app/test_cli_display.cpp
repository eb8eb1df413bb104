/*
 * Tests two things. The first is CLI_Display: where its messages go, the progress bar and spinner
 * it draws, how those frames are erased, and its JSON mode. The second is Log's process-wide
 * package mask and output file. Each test opens a Capture on standard output or standard error
 * before making its calls, then reads the bytes back with Take. Capture::Terminal makes standard
 * output look like a terminal, with a width when one is passed. Drawing happens only there: a
 * Capture::File output gets messages alone. Screen replays captured bytes so a test can check what
 * a terminal of a given width would finally show.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/CLI_Display.h"
#include "app/Log.h"
#include "capture.h"
#include "support/screen.h"

namespace {

using Level = UpdaterDisplayInterface::Level;

// Builds one expected bar frame: a return, then " (label) " if there is a label, then '[', the '='
// signs, '>', the blanks, and the percentage. The label takes its room from the bar. Without a
// label a half bar is 34 + 1 + 34 = 69 cells. With "dl" the 6 characters of " (dl) " leave 31 + 1
// + 31 = 63.
std::string bar(const std::string& label, int filled, int blanks, const char* percent) {
    std::string line = "\r";
    if (!label.empty()) line.append(" (").append(label).append(") ");
    line.append("[").append(filled, '=').append(">").append(blanks, ' ');
    line.append("] (").append(percent).append("% ) ");
    return line;
}

// Expected erase after the bar or spinner is taken down: a return, 88 blanks, and a return, so the
// cursor ends at column 0 of a blank line. It applies when the Capture is given no width.
const std::string kErase = "\r" + std::string(88, ' ') + "\r";

TEST(CliDisplay, MessagesGoToTheirStreamWithOneNewline) {
    CLI_Display display;
    Capture out(STDOUT_FILENO, Capture::File);
    Capture err(STDERR_FILENO, Capture::File);
    display.message(Level::INFO, "info %d", 1);
    display.message(Level::ERROR, "error %s", "two");
    // Every message gets exactly one newline, so an empty text yields "\n" on its own.
    display.message(static_cast<Level>(7), "other level"); // anything but ERROR is information
    display.message(Level::INFO, "%s", "");
    std::string errors = err.Take();
    EXPECT_EQ(out.Take(), "info 1\nother level\n\n");
    EXPECT_EQ(errors, "error two\n");
}

TEST(CliDisplay, MutedMessagesWriteNothingButTheSpinnerStillDraws) {
    CLI_Display display;
    // Muting is set before any capture, and it lasts until switched off below.
    display.mute_messages(true);
    Capture err(STDERR_FILENO, Capture::File);
    // Standard output is a terminal here, so the spinner draws even while messages are muted.
    Capture term(STDOUT_FILENO, Capture::Terminal);
    display.message(Level::INFO, "hidden");
    display.message(Level::ERROR, "hidden");
    display.update_spinner(true, nullptr);
    display.update_spinner(false, nullptr);
    std::string drawn = term.Take();
    EXPECT_EQ(err.Take(), "");
    // The captured bytes must end with the erase written by update_spinner(false).
    ASSERT_EQ(drawn.rfind(kErase), drawn.size() - kErase.size()) << drawn;
    EXPECT_EQ(drawn.find("hidden"), std::string::npos);
    // A spinner frame with no label starts with a return and a blank, with no label part.
    EXPECT_EQ(drawn.substr(0, 2), "\r ");
    // Unmuting restores ordinary output on the same display object.
    display.mute_messages(false);
    Capture out(STDOUT_FILENO, Capture::File);
    display.message(Level::INFO, "shown");
    EXPECT_EQ(out.Take(), "shown\n");
}

TEST(CliDisplay, ProgressBarOnATerminal) {
    const std::string label66(66, 'L'); // leaves no room for a bar
    struct Case {
        double fraction;
        const char* label;
        std::string expected;
    } cases[] = {
        {0.5, nullptr, bar("", 34, 34, " 50")},
        {0.0, nullptr, bar("", 0, 68, "  0")},
        {0.999, nullptr, bar("", 68, 0, " 99")},
        {1.0, nullptr, bar("", 69, 1, "100")}, // field width -1 still prints one blank
        {0.5, "dl", bar("dl", 31, 31, " 50")},
        {1.0, label66.c_str(), bar(label66, 0, 1, "100")},
        // Out-of-range fractions are held to the ends of the bar.
        {-0.25, nullptr, bar("", 0, 68, "  0")},
        {7.5, nullptr, bar("", 69, 1, "100")},
        {std::nan(""), nullptr, bar("", 0, 68, "  0")},
    };
    // One display serves every row. Each update_progress call writes a single frame beginning with
    // "\r" and never a newline, so each row's capture holds exactly its own frame.
    CLI_Display display;
    for (const Case& c : cases) {
        Capture term(STDOUT_FILENO, Capture::Terminal);
        display.update_progress(c.fraction, c.label);
        EXPECT_EQ(term.Take(), c.expected) << "fraction " << c.fraction;
    }
    Capture term(STDOUT_FILENO, Capture::Terminal);
    // Showing and then hiding the bar, with no update in between, writes only the erase.
    display.display_progress(true);
    display.display_progress(false);
    EXPECT_EQ(term.Take(), kErase);
}

// On a terminal that tells its width, every frame of the bar and its erase fit one line: the
// screen, replayed, shows the last frame alone on its line while the bar is up, and nothing of
// it once erased. Down to a width with room for the percentage only.
TEST(CliDisplay, ProgressBarFitsTheTerminalWidth) {
    CLI_Display display;
    // Widths shrink to 8 columns, where the rows below only require the percentage to be present.
    for (unsigned short columns : {80, 60, 40, 20, 8}) {
        for (const char* label : {static_cast<const char*>(nullptr), "Transferring"}) {
            SCOPED_TRACE(std::to_string(columns) + " columns" + (label ? ", a label" : ""));
            // Screen is sized 24 rows by the width being tested, matching the width the Capture
            // reports.
            Screen screen(24, columns);
            {
                Capture term(STDOUT_FILENO, Capture::Terminal, columns);
                display.message(Level::INFO, "before");
                display.display_progress(true);
                // 101 frames, from 0% to 100% in steps of one hundredth.
                for (int i = 0; i <= 100; ++i)
                    display.update_progress(i / 100.0, label);
                screen.feed(term.Take());
            }
            const std::vector<std::string> drawn = screen.lines();
            // Exactly two lines on the screen means no frame ran past the last column and wrapped
            // onto a new row.
            ASSERT_EQ(drawn.size(), 2u) << "a frame wrapped: " << ::testing::PrintToString(drawn);
            EXPECT_EQ(drawn[0], "before");
            // Strictly shorter than the width: a frame leaves the last column free.
            EXPECT_LT(drawn[1].size(), columns);
            EXPECT_NE(drawn[1].find("100%"), std::string::npos) << drawn[1];
            // Below 60 columns the bar and label may be dropped to fit, so only the percentage is
            // checked there.
            if (columns >= 60) {
                EXPECT_NE(drawn[1].find("=>"), std::string::npos) << drawn[1];
                if (label) {
                    EXPECT_NE(drawn[1].find("(Transferring)"), std::string::npos);
                }
            }
            {
                Capture term(STDOUT_FILENO, Capture::Terminal, columns);
                display.display_progress(false);
                display.message(Level::INFO, "after");
                screen.feed(term.Take());
            }
            // "after" must land on the bar's own row, so the erase blanked that row without
            // wrapping.
            EXPECT_EQ(screen.lines(), (std::vector<std::string>{"before", "after"}));
        }
    }
}

// The spinner's label is cut to the terminal's line, and its erase fits the line too.
TEST(CliDisplay, SpinnerFitsTheTerminalWidth) {
    CLI_Display display;
    for (unsigned short columns : {80, 20}) {
        SCOPED_TRACE(columns);
        Screen screen(24, columns);
        Capture term(STDOUT_FILENO, Capture::Terminal, columns);
        display.message(Level::INFO, "before");
        // Nine calls, one more than the spinner's eight-frame cycle.
        for (int i = 0; i < 9; ++i)
            display.update_spinner(true, "Waiting for the device to come back");
        const std::string frames = term.Take();
        screen.feed(frames);
        const std::vector<std::string> drawn = screen.lines();
        ASSERT_EQ(drawn.size(), 2u) << ::testing::PrintToString(drawn);
        EXPECT_LT(drawn[1].size(), columns);
        // rfind with position 0 tests for a prefix. At 20 columns the label is cut to "Wait".
        EXPECT_EQ(drawn[1].rfind(
                      columns >= 60 ? " (Waiting for the device to come back) " : " (Wait) ", 0),
                  0u)
            << drawn[1];
        // A fresh capture keeps the erase apart from the frames checked above.
        Capture again(STDOUT_FILENO, Capture::Terminal, columns);
        display.update_spinner(false, "Waiting for the device to come back");
        display.message(Level::INFO, "after");
        screen.feed(again.Take());
        EXPECT_EQ(screen.lines(), (std::vector<std::string>{"before", "after"}));
    }
}

TEST(CliDisplay, SpinnerCyclesThroughEightFrames) {
    const std::vector<std::string> frames = {".",     "..",   "...", "....",
                                             ".....", "....", "...", ".."};
    CLI_Display display;
    // The frame counter is process-wide: find where this test starts from.
    std::vector<std::string> drawn;
    // Calls alternate between no label and a label, so both frame forms are seen.
    for (int i = 0; i < 10; ++i) {
        Capture term(STDOUT_FILENO, Capture::Terminal);
        display.update_spinner(true, i % 2 ? "Downloading" : nullptr);
        drawn.push_back(term.Take());
    }
    // start stays equal to frames.size() until a starting frame is found.
    size_t start = frames.size();
    // A single frame is ambiguous: ".." is index 1 or 7. The second call settles it. If call 0
    // shows ".." and call 1 shows "...", then s is 1. Had s been 7, call 1 would show ".".
    for (size_t s = 0; s < frames.size() && start == frames.size(); ++s)
        if (drawn[0] == "\r " + frames[s] + "      \r" &&
            drawn[1] == "\r (Downloading) " + frames[(s + 1) % 8] + "      \r")
            start = s;
    ASSERT_LT(start, frames.size()) << drawn[0];
    // From the starting frame on, each call advances the cycle by one, wrapping after index 7.
    for (size_t i = 0; i < drawn.size(); ++i) {
        const std::string& frame = frames[(start + i) % 8];
        std::string expected =
            i % 2 ? "\r (Downloading) " + frame + "      \r" : "\r " + frame + "      \r";
        EXPECT_EQ(drawn[i], expected) << "call " << i;
    }
    // Stopping the spinner writes the same fixed erase as hiding the bar.
    Capture term(STDOUT_FILENO, Capture::Terminal);
    display.update_spinner(false, "Downloading");
    EXPECT_EQ(term.Take(), kErase);
}

// In JSON mode standard output is the document's alone: messages go to standard error and
// nothing is drawn, on a terminal too. Errors are kept for the document either way.
TEST(CliDisplay, JsonModeLeavesStandardOutputToTheDocument) {
    CLI_Display display;
    display.set_json_mode(true);
    Capture err(STDERR_FILENO, Capture::File);
    // The output is a terminal with a width, so any drawing would be captured rather than
    // suppressed by redirection.
    Capture term(STDOUT_FILENO, Capture::Terminal, 80);
    display.message(Level::INFO, "Searching for Vorlixane devices");
    display.display_progress(true);
    display.update_progress(0.5, nullptr);
    display.update_spinner(true, "Downloading");
    display.update_spinner(false, "Downloading");
    display.display_progress(false);
    display.message(Level::ERROR, "Download failed");
    EXPECT_EQ(term.Take(), "");
    EXPECT_EQ(err.Take(), "Searching for Vorlixane devices\nDownload failed\n");
    // After JSON mode is switched off, errors go back to standard error (held by quiet) and
    // information goes to standard output.
    display.set_json_mode(false);
    Capture out(STDOUT_FILENO, Capture::File);
    Capture quiet(STDERR_FILENO, Capture::File);
    display.message(Level::ERROR, "\x1b[2Jagain");
    display.message(Level::INFO, "shown");
    EXPECT_EQ(out.Take(), "shown\n");
    // errors() keeps every ERROR text whether JSON mode was on or off. The escape byte is stored
    // as '?'.
    EXPECT_EQ(display.errors(), (std::vector<std::string>{"Download failed", "?[2Jagain"}));
}

TEST(CliDisplay, RedirectedOutputCarriesMessagesOnly) {
    CLI_Display display;
    // Standard output is a plain file, so no frame or erase may reach it.
    Capture out(STDOUT_FILENO, Capture::File);
    display.display_progress(true);
    display.message(Level::INFO, "Transferring loader to device");
    // Steps of 0.25 are exact in binary, so this makes five calls: 0, 0.25, 0.5, 0.75 and 1.0.
    for (double f = 0; f <= 1.0; f += 0.25)
        display.update_progress(f, nullptr);
    display.update_progress(0.5, "label");
    display.display_progress(false);
    for (int i = 0; i < 9; ++i)
        display.update_spinner(true, "Downloading");
    display.update_spinner(false, "Downloading");
    display.message(Level::INFO, "Update time: %.4f sec", 1.5);
    std::string text = out.Take();
    EXPECT_EQ(text, "Transferring loader to device\nUpdate time: 1.5000 sec\n");
    // No carriage return or escape byte appears anywhere in redirected output.
    EXPECT_EQ(text.find_first_of("\r\x1b"), std::string::npos);
}

// Log keeps process-wide state; every case starts from an empty mask and no output.
class LogTest : public ::testing::Test {
protected:
    // Log's mask and output are process-wide, so both are cleared before and after each case.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        Log::DeactivatePackage(0xFFFFFFFF);
        Log::SetOutput(nullptr);
    }
    // Flushes Log's writes, goes back to the start of the file, and reads it to the end.
    static std::string read_all(FILE* f) {
        fflush(f);
        rewind(f);
        std::string text;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
            text.append(buffer, n);
        return text;
    }
};

TEST_F(LogTest, PackageMask) {
    struct Case {
        uint32_t mask;
        unsigned package;
        bool written;
    } cases[] = {
        {0, 0, true}, // package 0 ignores the mask
        {0xFFFFFFFF, 0, true},
        {0, DEBUG_Network_FIRM, false},
        {0x400, DEBUG_Network_FIRM, true},
        {0x401, DEBUG_Network_FIRM, true},
        {DEBUG_APP, DEBUG_Network_FIRM, false},
        {DEBUG_Updater, DEBUG_Updater | DEBUG_APP, true}, // one shared bit is enough
        {0xFFFFFFFF, DEBUG_iMXSerial, true},
        {0x0FFFFFFF, DEBUG_iMXSerial, false},
    };
    // Each row gets its own temporary file and a cleared mask, so one row's output cannot leak
    // into another's.
    for (const Case& c : cases) {
        FILE* f = tmpfile();
        ASSERT_NE(f, nullptr);
        reset();
        Log::SetOutput(f);
        // ActivatePackage ORs the row's mask into the cleared mask. A nonzero package is written
        // only if it shares a bit with that mask.
        Log::ActivatePackage(c.mask);
        Log::log(c.package, "line %u\n", c.package);
        EXPECT_EQ(read_all(f), c.written ? "line " + std::to_string(c.package) + "\n" : "")
            << std::hex << "mask " << c.mask << " package " << c.package;
        fclose(f);
    }
}

// ActivatePackage sets bits, DeactivatePackage clears only the bits it is given, and
// package_bitmask shows the result.
TEST_F(LogTest, ActivateAndDeactivateCombineBits) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    Log::SetOutput(f);
    Log::ActivatePackage(DEBUG_Updater | DEBUG_Attributes);
    Log::ActivatePackage(DEBUG_APP);
    Log::DeactivatePackage(DEBUG_Updater);
    EXPECT_EQ(Log::package_bitmask, uint32_t(DEBUG_Attributes | DEBUG_APP));
    // The Updater bit was cleared above, so this line must not appear.
    Log::log(DEBUG_Updater, "updater\n");
    Log::log(DEBUG_Attributes, "attributes\n");
    Log::log(DEBUG_APP, "app\n");
    EXPECT_EQ(read_all(f), "attributes\napp\n");
    fclose(f);
}

TEST_F(LogTest, NothingIsWrittenBeforeAnOutputIsSet) {
    // Written before any output is set: it is dropped, not held for later.
    Log::log(0, "lost\n");
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    Log::SetOutput(f);
    // Log adds no newline of its own.
    Log::log(0, "kept %s", "without newline");
    EXPECT_EQ(read_all(f), "kept without newline");
    fclose(f);
}

TEST_F(LogTest, LongLineIsCutTo2047Bytes) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    Log::SetOutput(f);
    std::string text(3000, 'y');
    // The formatted line is 3001 bytes. Only the first 2047 are written, so the trailing newline
    // is lost too.
    Log::log(0, "%s\n", text.c_str());
    EXPECT_EQ(read_all(f), std::string(2047, 'y'));
    fclose(f);
}

} // namespace
