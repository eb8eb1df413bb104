// Text from a server, a file or a device as the console shows it.
#include <gtest/gtest.h>

#include <string>

#include "app/CLI_Display.h"
#include "app/SafeText.h"
#include "capture.h"

namespace {

using Level = UpdaterDisplayInterface::Level;

TEST(SafeText, ControlCharactersAndBrokenUtf8BecomeQuestionMarks) {
    struct Case {
        const char* name;
        std::string in, out, layout; // layout: with keep_layout
    } cases[] = {
        {"plain", "eyJh.eyJm.c2ln 2.10.4", "eyJh.eyJm.c2ln 2.10.4", "eyJh.eyJm.c2ln 2.10.4"},
        {"window title", "a\x1b]0;pwned\x07z", "a?]0;pwned?z", "a?]0;pwned?z"},
        {"clear screen", "\x1b[2J\x1b[H", "?[2J?[H", "?[2J?[H"},
        {"clipboard", "\x1b]52;c;cm0gLXJmIH4=\x1b\\", "?]52;c;cm0gLXJmIH4=?\\",
         "?]52;c;cm0gLXJmIH4=?\\"},
        {"line layout", "a\nb\tc\rd", "a?b?c?d", "a\nb\tc?d"},
        {"zero and delete", std::string("a\0b\x7f", 4), "a?b?", "a?b?"},
        {"C1 as a raw byte (CSI)",
         "\x9b"
         "2J",
         "?2J", "?2J"},
        {"C1 in UTF-8 (CSI, OSC)",
         "\xc2\x9b"
         "2J\xc2\x9d",
         "??2J??", "??2J??"},
        {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
        {"line and paragraph separators", "a\xe2\x80\xa8z\xe2\x80\xa9", "a???z???", "a???z???"},
        {"overlong forms", "\xc0\x9b\xe0\x80\x9b", "?????", "?????"},
        {"surrogate, beyond U+10FFFF", "\xed\xa0\x80\xf4\x90\x80\x80", "???????", "???????"},
        {"cut short at the end", "ok\xe2\x82", "ok??", "ok??"},
        {"stray continuation bytes", "\x80\xbfx", "??x", "??x"},
        {"Latin-1", "Z\xfcrich", "Z?rich", "Z?rich"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SafeText(c.in), c.out);
        // With keep_layout set, newline and tab survive but carriage return still becomes ?, as
        // the line layout case shows.
        EXPECT_EQ(SafeText(c.in, true), c.layout);
    }
}

// Whatever a message carries reaches the console without its escape sequences; its own lines
// and tabs stay.
TEST(SafeText, EveryMessageReachesTheConsoleWithoutControlCharacters) {
    CLI_Display display;
    Capture out(STDOUT_FILENO, Capture::File);
    Capture err(STDERR_FILENO, Capture::File);
    // The display adds a newline after each message even when the format already ends in one,
    // which gives the blank line in the expected output.
    display.message(Level::INFO, "Build List for device [%08X]:\n", 10u);
    // The tab written by the format stays, while the argument's escape and bell bytes become ?.
    display.message(Level::INFO, "%-6s\t%s", "1200", "2.10\x1b]0;title\x07");
    // ERROR messages go to standard error and INFO messages to standard output, each captured on
    // its own.
    display.message(Level::ERROR, "Failed (%s)", "\x1b[2J\x1b]52;c;eA==\x07");
    const std::string errors = err.Take();
    EXPECT_EQ(out.Take(), "Build List for device [0000000A]:\n\n1200  \t2.10?]0;title?\n");
    EXPECT_EQ(errors, "Failed (?[2J?]52;c;eA==?)\n");
}

// A message longer than any buffer of the display, a feature token of 3,300 characters for
// one, is shown whole.
TEST(SafeText, LongMessagesAreShownWhole) {
    // Parts of 1100, 1100 and 1098 characters plus two dots make 3,300.
    std::string token =
        std::string(1100, 'h') + "." + std::string(1100, 'p') + "." + std::string(1098, 's');
    ASSERT_EQ(token.size(), 3300u);
    CLI_Display display;
    Capture out(STDOUT_FILENO, Capture::File);
    Capture err(STDERR_FILENO, Capture::File);
    display.message(Level::INFO, "%s", token.c_str());
    // A 5,000-character argument with a formatted integer after it reaches standard error whole,
    // with the 42 intact.
    display.message(Level::ERROR, "<%s|%d>", std::string(5000, 'x').c_str(), 42);
    display.message(Level::INFO, "%s", std::string(2047, 'e').c_str());
    // Lengths of 2047 and 2048 check both sides of 2,048; each is printed whole with one newline.
    display.message(Level::INFO, "%s", std::string(2048, 'f').c_str());
    const std::string errors = err.Take();
    EXPECT_EQ(out.Take(),
              token + "\n" + std::string(2047, 'e') + "\n" + std::string(2048, 'f') + "\n");
    EXPECT_EQ(errors, "<" + std::string(5000, 'x') + "|42>\n");
}

} // namespace
