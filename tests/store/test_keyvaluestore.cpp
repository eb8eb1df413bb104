// Attribute files: the lenient reader, typed getters and setters, the modified flag, time
// stamps, and saves that never leave a broken file behind.
#include "store/AtomicFile.h"
#include "store/KeyValueStore.h"
#include "store_testing.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>

using store_test::ReadText;
using store_test::WriteText;
using testlog::LogCapture;
using Map = std::map<std::string, std::string>;

namespace {

// Checks only the shape of a time stamp: a capitalised three-letter day and month, a day whose
// tens place is a space or 1 to 3, a colon-separated time and a four-digit year. The time itself
// is never compared.
const std::regex kStamp(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] \d\d:\d\d:\d\d \d{4})");

// Each test gets its own scratch folder; the tests build file names in it with Path(name) and list
// it through dir.
class KeyValueStoreTest : public store_test::ScratchDir {};

// name also becomes the gtest case name, so it may hold only letters, digits and underscores.
struct ReadCase {
    const char* name;
    std::string text;
    Map entries;
};

// Limit cases, counted with the newline: "L=" plus 2044 characters is 2047 with its newline. "L="
// plus kMaxLine-3 characters is exactly kMaxLine and still fits. "L=" plus kMaxLine characters is
// kMaxLine+3, which stops the reading, so only the earlier A=1 survives and B=2 after it is lost.
// Keys are split at the first '=', and both sides are trimmed of spaces, tabs and the CR of a
// CRLF.
const ReadCase kReadCases[] = {
    {"spaces_around_key_and_value", "  MODEL =  abc = d  \n", {{"MODEL", "abc = d"}}},
    {"comment_short_and_empty_lines", "#A=1\nx\n\n\r\nB=2\n", {{"B", "2"}}},
    {"number_sign_after_a_space_is_a_key", " #A=1\n", {{"#A", "1"}}},
    {"later_duplicate_wins", "K=1\nK=2\n", {{"K", "2"}}},
    {"tabs_and_crlf", "\tT\t=\tv w\t\r\n", {{"T", "v w"}}},
    {"empty_value", "E=\nF = \n", {{"E", ""}, {"F", ""}}},
    {"last_line_without_newline", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
    {"line_without_equals_is_a_key", "FLAG\n", {{"FLAG", ""}}},
    {"line_with_empty_key_is_dropped", "=orphan\n   \nA=1\n", {{"A", "1"}}},
    {"three_characters_are_enough", "A=\nAB\n", {{"A", ""}, {"AB", ""}}},
    {"overlong_lines_are_read_whole",
     "A=1\nL=" + std::string(3000, 'x') + "\nM = " + std::string(4094, 'z') + " \nB=2\n",
     {{"A", "1"}, {"L", std::string(3000, 'x')}, {"M", std::string(4094, 'z')}, {"B", "2"}}},
    {"overlong_last_line_without_newline",
     "A=1\nL=" + std::string(5000, 'x'),
     {{"A", "1"}, {"L", std::string(5000, 'x')}}},
    {"line_of_2047_characters_fits",
     "L=" + std::string(2044, 'y') + "\nB=2\n",
     {{"L", std::string(2044, 'y')}, {"B", "2"}}},
    {"byte_order_of_keys", "b=1\nB=2\na=3\n", {{"B", "2"}, {"a", "3"}, {"b", "1"}}},
    {"line_beyond_the_limit_ends_the_reading",
     "A=1\nL=" + std::string(KeyValueStore::kMaxLine, 'x') + "\nB=2\n",
     {{"A", "1"}}},
    {"line_at_the_limit_fits",
     "L=" + std::string(KeyValueStore::kMaxLine - 3, 'x') + "\nB=2\n",
     {{"L", std::string(KeyValueStore::kMaxLine - 3, 'x')}, {"B", "2"}}},
};

// Keeps test listings (and so CTest's test names) to the case name.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

// Mixing the fixture into the parameterised suite gives every table row a fresh scratch folder.
class ReadTable : public KeyValueStoreTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTable, Entries) {
    const std::string path = Path("a.settings");
    WriteText(path, GetParam().text);
    // A store built from a path loads it at once. An existing file is only read, and gets none of
    // the CREATED_TIME and UPDATED_TIME stamps that a missing file receives.
    KeyValueStore kv(path.c_str());
    EXPECT_EQ(kv.Entries(), GetParam().entries);
    EXPECT_FALSE(kv.IsModified());
    EXPECT_EQ(kv.Path(), path);
    EXPECT_EQ(ReadText(path), GetParam().text) << "loading must not touch an existing file";
}

// Pairs with PrintTo so that the generated test names and listings both show the case name.
INSTANTIATE_TEST_SUITE_P(Lines, ReadTable, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Load merges into what the store already holds. A stays because the file lacks it, Z takes the
// file's value, and K takes its later duplicate. Load also clears the modified flag set by the two
// Adds. Because the store is unmodified, Save adds no UPDATED_TIME, and the file comes back sorted
// with each key once.
TEST_F(KeyValueStoreTest, LoadingKeepsEarlierEntriesAndSavingWritesSortedOnce) {
    const std::string path = Path("s");
    WriteText(path, "K=1\nZ=z\nK=2\n");
    KeyValueStore kv;
    kv.Add("A", "a");
    kv.Add("Z", "old");
    kv.Load(path.c_str());
    EXPECT_EQ(kv.Entries(), (Map{{"A", "a"}, {"K", "2"}, {"Z", "z"}}));
    EXPECT_FALSE(kv.IsModified());
    EXPECT_TRUE(kv.Save());
    EXPECT_EQ(ReadText(path), "A=a\nK=2\nZ=z\n");
}

// A missing file is logged as an open error and then created at once, holding only the two stamps.
// The store still reports unmodified.
TEST_F(KeyValueStoreTest, MissingFileIsCreatedWithItsTwoStamps) {
    const std::string path = Path("new.settings");
    LogCapture log(DEBUG_Attributes);
    KeyValueStore kv(path.c_str());
    EXPECT_TRUE(log.has("Attibutes: Error - cannot open attributes file: '" + path + "' (2)\n"));
    EXPECT_FALSE(kv.IsModified());
    // Asserted first so that regex_match below is never handed a null pointer.
    ASSERT_NE(kv["CREATED_TIME"], nullptr);
    ASSERT_NE(kv["UPDATED_TIME"], nullptr);
    EXPECT_TRUE(std::regex_match(kv["CREATED_TIME"], kStamp)) << kv["CREATED_TIME"];
    EXPECT_TRUE(std::regex_match(kv["UPDATED_TIME"], kStamp));
    const std::regex file("CREATED_TIME=(.*)\nUPDATED_TIME=(.*)\n");
    std::smatch m;
    const std::string text = ReadText(path);
    ASSERT_TRUE(std::regex_match(text, m, file)) << text;
    EXPECT_EQ(m[1], kv["CREATED_TIME"]);
    EXPECT_EQ(m[2], kv["UPDATED_TIME"]);
}

// The 10000-character value sits between two short lines, so this also checks that Z=26 after it
// is still read and then written back.
TEST_F(KeyValueStoreTest, SavingAfterALongLineLosesNothing) {
    const std::string path = Path(".settings");
    const std::string text = "A=1\nLONG=" + std::string(10000, 'q') + "\nZ=26\n";
    WriteText(path, text);
    KeyValueStore kv(path.c_str());
    kv.Add("B", "2");
    ASSERT_TRUE(kv.Save());
    KeyValueStore again(path.c_str());
    EXPECT_STREQ(again["A"], "1");
    EXPECT_EQ(again.GetString("LONG"), std::string(10000, 'q'));
    EXPECT_STREQ(again["Z"], "26");
    EXPECT_STREQ(again["B"], "2");
}

TEST_F(KeyValueStoreTest, UnreadableFileIsReplacedByOneWithTheUsualMode) {
    // The replacement of a file its user cannot read must be readable, or every later load
    // would replace it again and the history would be lost on each run. Root reads anything,
    // so the loads run in a child as an unprivileged user.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    const std::string path = Path(".settings");
    WriteText(path, "LATEST_DOWNLOAD=1.bird\n");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    // Flushes stdio buffers so that output pending before the fork is not written a second time by
    // the child.
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only when running as root: the group is dropped before the user, because after setuid
        // the process may no longer change its group. Exit codes 10 to 13 tell the parent which
        // step failed.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
        // Fixes the umask so that the expected 0644 does not depend on the umask of the runner.
        umask(022);
        KeyValueStore first(path.c_str()); // unreadable: replaced
        // The old LATEST_DOWNLOAD must be gone and a fresh CREATED_TIME present, which shows the
        // file was replaced rather than merged.
        if (first["LATEST_DOWNLOAD"] != nullptr || first["CREATED_TIME"] == nullptr) _exit(11);
        first.Add("LATEST_DOWNLOAD", "2.bird");
        if (!first.Save()) _exit(12);
        KeyValueStore second(path.c_str());
        // An equal CREATED_TIME on the second load shows the replacement could be read, not
        // replaced once more.
        _exit(second.GetString("LATEST_DOWNLOAD") == "2.bird" &&
                      second.GetString("CREATED_TIME") == first.GetString("CREATED_TIME")
                  ? 0
                  : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A value that is present but not numeric yields 0: GetHex("S", 7) returns 0, not 7. An empty or
// absent value yields the default. GetString alone returns an empty present value as it is.
TEST_F(KeyValueStoreTest, TypedGettersAndSetters) {
    KeyValueStore kv;
    kv.AddHex("H", 255);
    kv.Add("D", 1.5);
    kv.Add("I", -42);
    kv.Add("U", 4000000000u);
    kv.Add("S", std::string("text"));
    kv.Add("T", "true");
    kv.Add("ONE", "1");
    kv.Add("BUILD", "1234.bird");
    // A null value is stored as an empty string, so N exists with "".
    kv.Add("N", static_cast<const char*>(nullptr));

    EXPECT_STREQ(kv["H"], "0x000000FF");
    EXPECT_STREQ(kv["D"], "1.500000");
    EXPECT_STREQ(kv["U"], "4000000000");
    EXPECT_EQ(kv.GetHex("H"), 255u);
    // The parse stops at the 'x' of "0x000000FF", leaving the leading "0". Likewise "1234.bird"
    // gives 1234.
    EXPECT_EQ(kv.GetInt("H"), 0);
    EXPECT_EQ(kv.GetInt("I"), -42);
    EXPECT_EQ(kv.GetInt("BUILD"), 1234); // leading digits count
    EXPECT_EQ(kv.GetHex("S", 7), 0u);    // present but not a number
    EXPECT_DOUBLE_EQ(kv.GetDouble("D"), 1.5);
    EXPECT_FALSE(kv.GetBOOL("T", true)); // a word reads as 0
    EXPECT_TRUE(kv.GetBOOL("ONE"));
    EXPECT_TRUE(kv.GetBOOL("N", true)); // empty value: the default
    EXPECT_EQ(kv.GetInt("N", 9), 9);
    EXPECT_EQ(kv.GetString("S"), "text");
    EXPECT_EQ(kv.GetString("N", "dflt"), ""); // present even when empty
    EXPECT_EQ(kv.GetString("absent", "dflt"), "dflt");
    EXPECT_EQ(kv.GetString("absent", nullptr), "");
    EXPECT_EQ(kv["absent"], nullptr);
}

// The numeric getters insert an absent key with an empty value, but GetString does not. Neither
// marks the store modified, yet Save writes the inserted keys sorted, with no UPDATED_TIME.
TEST_F(KeyValueStoreTest, TypedGetterOfAnAbsentKeyAddsItWithoutMarkingModified) {
    const std::string path = Path("g");
    WriteText(path, "A=1\n");
    KeyValueStore kv(path.c_str());
    // Pairs each key with a getter call on it, so the loop can check what every call left behind.
    struct Get {
        const char* key;
        std::function<void()> call;
    };
    const Get gets[] = {
        {"GI", [&] { EXPECT_EQ(kv.GetInt("GI", 5), 5); }},
        {"GH", [&] { EXPECT_EQ(kv.GetHex("GH", 6), 6u); }},
        {"GB", [&] { EXPECT_TRUE(kv.GetBOOL("GB", true)); }},
        {"GD", [&] { EXPECT_DOUBLE_EQ(kv.GetDouble("GD", 2.5), 2.5); }},
    };
    for (const Get& g : gets) {
        g.call();
        EXPECT_STREQ(kv[g.key], "") << g.key;
    }
    EXPECT_EQ(kv.GetString("GS", "x"), "x");
    EXPECT_EQ(kv["GS"], nullptr);
    EXPECT_FALSE(kv.IsModified());
    EXPECT_TRUE(kv.Save());
    EXPECT_EQ(ReadText(path), "A=1\nGB=\nGD=\nGH=\nGI=\n");
}

// Each step starts from the same file. Adding equal text, an empty value for an absent key, or an
// empty store changes nothing. A new value, a new key, merging a non-empty store (even with equal
// values) or Clear marks the store modified. Only a modified store gets a fresh UPDATED_TIME on
// Save; otherwise "then" is written back.
TEST_F(KeyValueStoreTest, ModifiedFlagDecidesWhetherSaveStampsTheUpdate) {
    const std::string path = Path("m");
    WriteText(path, "K=v\nUPDATED_TIME=then\n");
    struct Step {
        std::function<void(KeyValueStore&)> change;
        bool modified;
    };
    const Step steps[] = {
        {[](KeyValueStore& kv) { kv.Add("K", "v"); }, false}, // same text
        {[](KeyValueStore& kv) { kv.Add("K", std::string("v")); }, false},
        {[](KeyValueStore&) {}, false},
        {[](KeyValueStore& kv) { kv.Add("NEW", ""); }, false},       // absent counts as empty
        {[](KeyValueStore& kv) { kv.Add(KeyValueStore()); }, false}, // empty other
        {[](KeyValueStore& kv) { kv.Add("K", "w"); }, true},
        {[](KeyValueStore& kv) { kv.Add("X", 1); }, true},
        {[](KeyValueStore& kv) {
             KeyValueStore other;
             other.Add("K", "v");
             kv.Add(other); // copied even when equal
         },
         true},
        {[](KeyValueStore& kv) { kv.Clear(); }, true},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        // The previous step's save rewrote the file, so it is restored before each load.
        WriteText(path, "K=v\nUPDATED_TIME=then\n");
        KeyValueStore kv(path.c_str());
        steps[i].change(kv);
        EXPECT_EQ(kv.IsModified(), steps[i].modified);
        EXPECT_TRUE(kv.Save());
        EXPECT_FALSE(kv.IsModified());
        const std::string stamp = kv.GetString("UPDATED_TIME");
        if (steps[i].modified) {
            EXPECT_TRUE(std::regex_match(stamp, kStamp)) << stamp;
        } else {
            EXPECT_EQ(stamp, "then");
        }
        // The stamp held in memory after Save must be the one written to the file.
        EXPECT_NE(ReadText(path).find("UPDATED_TIME=" + stamp + "\n"), std::string::npos);
    }
}

// After the Add, both a and the copy b report modified. Changing b then leaves a alone, and
// assignment carries over the path as well as the entries.
TEST_F(KeyValueStoreTest, CopiesAreIndependent) {
    KeyValueStore a;
    a.Add("K", "1");
    KeyValueStore b(a);
    EXPECT_TRUE(b.IsModified());
    b.Add("K", "2");
    EXPECT_STREQ(a["K"], "1");
    KeyValueStore c;
    c = b;
    EXPECT_STREQ(c["K"], "2");
    EXPECT_EQ(c.Path(), b.Path());
}

// With no path given, Save writes ".settings" relative to the current folder, so the test moves
// into the scratch folder and restores the old one before checking the file.
TEST_F(KeyValueStoreTest, SaveWithoutAnyPathWritesDefaultFileInCurrentFolder) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    LogCapture log(DEBUG_Attributes);
    KeyValueStore kv;
    kv.Add("A", "1");
    EXPECT_TRUE(kv.Save());
    EXPECT_TRUE(
        log.has("Attibutes: no filename given for attributes, using default:[.settings]\n"));
    EXPECT_EQ(kv.Path(), ".settings");
    ASSERT_EQ(chdir(cwd), 0);
    // A modified store gains UPDATED_TIME but no CREATED_TIME when it is saved without ever having
    // been loaded.
    EXPECT_TRUE(
        std::regex_match(ReadText(Path(".settings")), std::regex("A=1\nUPDATED_TIME=.*\n")));
    EXPECT_EQ(store_test::Names(dir), std::vector<std::string>{".settings"}) << "no temporary left";
}

// Each case makes Save fail in a different way and checks the same results. Save returns false,
// the store stays modified, SaveError holds the errno, and the log names the target. The old file
// must be untouched and no temporary left beside it. A later save to the real path then succeeds
// and resets SaveError to 0.
TEST_F(KeyValueStoreTest, FailedSaveLeavesTheOldFileAndTheStoreModified) {
    const std::string path = Path("keep.settings");
    const std::string old = "A=1\nUPDATED_TIME=then\n";
    struct Case {
        const char* name;
        std::string target;
        std::function<bool(KeyValueStore&, const std::string&)> save;
        const char* logged;
        // The expected errno for the case, compared against SaveError().
        int error; // SaveError
    };
    const Case cases[] = {
        {"disk_full", path,
         [](KeyValueStore& kv, const std::string& p) {
             store_test::FileSizeLimit limit(8); // smaller than the new contents
             return kv.Save(p.c_str());
         },
         "Attibutes: Error - cannot write attributes file: '", EFBIG},
        {"missing_folder", Path("none/x.settings"),
         [](KeyValueStore& kv, const std::string& p) { return kv.Save(p.c_str()); },
         "Attibutes: Error - cannot open attributes file for writting: '", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteText(path, old);
        KeyValueStore kv(path.c_str());
        kv.Add("B", std::string(100, 'b'));
        LogCapture log(DEBUG_Attributes);
        // The missing_folder case saves to a different target, so the file at path is the old one
        // in both cases.
        EXPECT_FALSE(c.save(kv, c.target));
        EXPECT_TRUE(kv.IsModified());
        EXPECT_EQ(kv.SaveError(), c.error);
        EXPECT_TRUE(log.has(std::string(c.logged) + c.target + "' (")) << log.text();
        EXPECT_EQ(ReadText(path), old);
        EXPECT_EQ(store_test::Names(dir), std::vector<std::string>{"keep.settings"});
        EXPECT_TRUE(kv.Save(path.c_str())); // room again: the next save goes through
        EXPECT_EQ(kv.SaveError(), 0);
        EXPECT_NE(ReadText(path).find(std::string(100, 'b')), std::string::npos);
    }
}

// Runs f in a child process and reports whether it returned within a bound no wait of the
// code under test comes near; a child that hangs is killed.
::testing::AssertionResult EndsInAChild(const std::function<bool()>& f) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    // _exit keeps the child from running the parent's exit handlers and test teardown.
    if (pid == 0) _exit(f() ? 0 : 1);
    int status = 0;
    // Polls 3000 times at 10 ms, which gives the 30 s bound.
    for (int i = 0; i < 3000; ++i) { // 30 s
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0
                       ? ::testing::AssertionSuccess()
                       : ::testing::AssertionFailure() << "child status " << status;
        usleep(10000);
    }
    // The hung child is killed, then reaped so that it does not linger as a zombie.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return ::testing::AssertionFailure() << "the child was still waiting after 30 s";
}

// Each case is tried twice in children: a bare Read must return false, and a constructing load
// must still end with both stamps. A hang in either shows up as a failure instead of a stuck run.
TEST_F(KeyValueStoreTest, OnlyARegularFileIsReadAndNothingElseIsWaitedFor) {
    // A FIFO would hold an open for reading until a writer came; a device never ends.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
        {"link_to_an_endless_device",
         [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
        {"folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(std::string(c.name) + ".settings");
        c.make(path);
        KeyValueStore peek;
        // peek is used only in the child, so the parent's copy is never touched.
        EXPECT_TRUE(EndsInAChild([&] { return !peek.Read(path.c_str()); }));
        EXPECT_TRUE(EndsInAChild([&] {
            KeyValueStore kv(path.c_str());
            return kv["CREATED_TIME"] != nullptr && kv["UPDATED_TIME"] != nullptr;
        }));
    }
    // What could not be read was replaced by a file of its own; a folder stays a folder.
    struct stat st {};
    // lstat, not stat, so the check sees that the link itself became a regular file, not its
    // target.
    ASSERT_EQ(lstat(Path("fifo.settings").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(lstat(Path("link_to_an_endless_device.settings").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(ReadText(Path("fifo.settings")).find("CREATED_TIME="), std::string::npos);
}

// The keys carry the offset at which each line starts, so they are all distinct and no duplicate
// can hide a lost line.
TEST_F(KeyValueStoreTest, ALargeFileIsReadUpToItsLimit) {
    const std::string path = Path("large");
    std::string text = "A=1\n";
    while (text.size() < KeyValueStore::kMaxFile + 100) {
        const std::string at = std::to_string(text.size());
        text.append("K").append(at).append("=").append(40, 'v').append("\n");
    }
    WriteText(path, text);
    KeyValueStore kv;
    // Read still returns true when the file is cut off at kMaxFile.
    ASSERT_TRUE(kv.Read(path.c_str()));
    EXPECT_STREQ(kv["A"], "1");
    // Whole lines only: the one the limit cuts is not taken in part.
    size_t within = 0;
    // Counts the lines whose '\n' lies before offset kMaxFile. A line ending at kMaxFile-1 counts,
    // while one ending at kMaxFile or later does not.
    for (size_t at = 0;
         (at = text.find('\n', at)) != std::string::npos && at < KeyValueStore::kMaxFile; ++at)
        ++within;
    EXPECT_EQ(kv.Entries().size(), within);
    for (const auto& [key, value] : kv.Entries())
        EXPECT_TRUE(value == "1" || value == std::string(40, 'v')) << key;
}

// Anything that would split or shift a line on reading is refused. A value may not hold a newline
// or CR, and a key may not be empty or hold '=' or a newline. A refused Add returns false and
// changes neither the entries nor the flag.
TEST_F(KeyValueStoreTest, EntriesThatWouldNotReadBackAreRefused) {
    const std::string path = Path("r");
    WriteText(path, "LATEST_TRANSFER=1200.bird\n");
    KeyValueStore kv(path.c_str());
    // A path recorded as it was given must not add a line of its own.
    EXPECT_FALSE(kv.Add("LATEST_TRANSFER", "a\nLATEST_DOWNLOAD=9999.bird"));
    EXPECT_FALSE(kv.Add("LATEST_TRANSFER", std::string("a\rb")));
    EXPECT_FALSE(kv.Add("", "v"));
    EXPECT_FALSE(kv.Add("K=V", "v"));
    EXPECT_FALSE(kv.Add("K\nL", "v"));
    EXPECT_FALSE(kv.IsModified());
    EXPECT_EQ(kv.Entries(), (Map{{"LATEST_TRANSFER", "1200.bird"}}));
    // A space and '=' in the value are accepted, since reading splits only at the first '='.
    EXPECT_TRUE(kv.Add("LATEST_TRANSFER", "a b=c.bird"));
    ASSERT_TRUE(kv.Save());
    KeyValueStore again(path.c_str());
    EXPECT_EQ(again.GetString("LATEST_TRANSFER"), "a b=c.bird");
    EXPECT_EQ(again["LATEST_DOWNLOAD"], nullptr);
}

// Two runs of the tool on one device: each reads the record, one saves, then the other.
TEST_F(KeyValueStoreTest, ASaveKeepsWhatAnotherWriterSavedSinceTheLoad) {
    const std::string path = Path(".settings");
    WriteText(path, "CREATED_TIME=then\nLATEST_DOWNLOAD=1200.bird\nLATEST_TRANSFER=1100.bird\n");
    KeyValueStore update(path.c_str());   // a -U, reading the record at its start
    KeyValueStore download(path.c_str()); // a -G beside it
    EXPECT_EQ(update.GetInt("LATEST_DOWNLOAD"), 1200);
    // Reading an absent key through a numeric getter inserts it empty, which is why ABSENT later
    // appears in the file.
    EXPECT_EQ(update.GetInt("ABSENT"), 0); // read, so held empty
    download.Add("LATEST_DOWNLOAD", "1300.bird");
    download.Add("BOTH", "download");
    ASSERT_TRUE(download.Save());
    update.Add("LATEST_TRANSFER", "1200.bird");
    update.Add("BOTH", "update");
    ASSERT_TRUE(update.Save());

    KeyValueStore file(path.c_str());
    // update still held the 1200 it had read, unchanged, so its save did not overwrite the other
    // writer's value.
    EXPECT_STREQ(file["LATEST_DOWNLOAD"], "1300.bird"); // the other's, not the one read
    EXPECT_STREQ(file["LATEST_TRANSFER"], "1200.bird");
    EXPECT_STREQ(file["BOTH"], "update"); // set by both: the later save
    EXPECT_STREQ(file["CREATED_TIME"], "then");
    EXPECT_STREQ(file["ABSENT"], "");
    // After saving, the store holds the merged contents it wrote, not only its own entries.
    EXPECT_EQ(update.Entries(), file.Entries()); // the saver now holds what it wrote

    // A file that appeared after the load found none is merged with too.
    const std::string fresh = Path("fresh");
    // The file does not exist yet, so this load creates it with its own stamps. WriteText then
    // replaces it, and the merge keeps the other CREATED_TIME.
    KeyValueStore first(fresh.c_str());
    WriteText(fresh, "CREATED_TIME=other\nLATEST_DOWNLOAD=1.bird\n");
    first.Add("LATEST_TRANSFER", "2.bird");
    ASSERT_TRUE(first.Save());
    KeyValueStore merged(fresh.c_str());
    EXPECT_STREQ(merged["LATEST_DOWNLOAD"], "1.bird");
    EXPECT_STREQ(merged["CREATED_TIME"], "other");
    EXPECT_STREQ(merged["LATEST_TRANSFER"], "2.bird");

    // Cleared, a store replaces the file with what it holds.
    merged.Clear();
    merged.Add("ONLY", "1");
    ASSERT_TRUE(merged.Save());
    KeyValueStore cleared(fresh.c_str());
    EXPECT_EQ(cleared.Entries().count("LATEST_DOWNLOAD"), 0u);
    EXPECT_STREQ(cleared["ONLY"], "1");
}

// Pauses the first save just before its rename until the second one is seen waiting.
struct Turns {
    // All three flags are guarded by mu. paused is set by the first save at its rename, and
    // waiting is set when the second save finds the lock taken. resume is set by the test to
    // release the first save.
    std::mutex mu;
    std::condition_variable cv;
    bool paused = false, waiting = false, resume = false;
};
// The hooks take only a const char*, so they reach the shared state through this global.
Turns* g_turns = nullptr;

// Runs on the first save's thread. The 30 s bound keeps the thread from hanging if the test never
// sets resume.
void pause_before_rename(const char*) {
    std::unique_lock lock(g_turns->mu);
    g_turns->paused = true;
    g_turns->cv.notify_all();
    g_turns->cv.wait_for(lock, std::chrono::seconds(30), [] { return g_turns->resume; });
}

void note_busy(const char*) {
    std::lock_guard lock(g_turns->mu);
    g_turns->waiting = true;
    g_turns->cv.notify_all();
}

TEST_F(KeyValueStoreTest, TwoSavesOfOneFileTakeTurns) {
    const std::string path = Path(".settings");
    WriteText(path, "CREATED_TIME=then\n");
    KeyValueStore one(path.c_str()), two(path.c_str());
    one.Add("ONE", "1");
    two.Add("TWO", "2");
    Turns turns;
    g_turns = &turns;
    // Installed before the first thread starts, so its save is sure to pause.
    store_io::g_before_rename = pause_before_rename;
    std::thread first([&] { EXPECT_TRUE(one.Save()); });
    {
        std::unique_lock lock(turns.mu);
        ASSERT_TRUE(
            turns.cv.wait_for(lock, std::chrono::seconds(30), [&] { return turns.paused; }));
    }
    store_io::g_before_rename = nullptr; // the second save is not paused
    // Set once the first save holds its pause, so the second save reports when it finds the file
    // busy.
    store_io::g_on_lock_busy = note_busy;
    std::thread second([&] { EXPECT_TRUE(two.Save()) << two.SaveError(); });
    bool waited = false;
    {
        std::unique_lock lock(turns.mu);
        // Without the lock the second save would read the file before the first one's
        // rename, and one of the two keys would be lost.
        waited = turns.cv.wait_for(lock, std::chrono::seconds(10), [&] { return turns.waiting; });
        // resume is set even when waiting never came, so that the first thread is released and
        // both joins return.
        turns.resume = true;
        turns.cv.notify_all();
    }
    first.join();
    second.join();
    // The hooks are cleared only after both threads have joined, so neither save can see them
    // change partway.
    store_io::g_on_lock_busy = nullptr;
    g_turns = nullptr;
    EXPECT_TRUE(waited) << "the second save did not wait for the first";
    KeyValueStore file(path.c_str());
    EXPECT_STREQ(file["ONE"], "1");
    EXPECT_STREQ(file["TWO"], "2");
}

// Exit status 0 tells the parent the process stopped in the hook. If Save returned instead, the
// child exits with 3.
void exit_now(const char*) {
    _exit(0);
}

TEST_F(KeyValueStoreTest, CrashAfterTheTemporaryFileWasWrittenLeavesTheOldFile) {
    const std::string path = Path(".settings");
    const std::string old = "A=1\nCREATED_TIME=then\n";
    WriteText(path, old);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        KeyValueStore kv(path.c_str());
        kv.Add("A", "2");
        // Installed only in the child, so the parent's saves are not affected.
        store_io::g_before_rename = exit_now; // the process dies right before the rename
        kv.Save();
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child did not stop before the rename";
    EXPECT_EQ(ReadText(path), old);
    // The complete new contents sit in a hidden temporary beside it.
    const auto names = store_test::Names(dir);
    ASSERT_EQ(names.size(), 2u);
    // The temporary is the target's name with a dot before it and ".tmp-" after it, and it is
    // expected to be listed first.
    EXPECT_EQ(names[0].rfind("..settings.tmp-", 0), 0u) << names[0];
    EXPECT_NE(ReadText(Path(names[0])).find("A=2\n"), std::string::npos);
    // A load reads only the target file, so the leftover temporary does not affect what it sees.
    KeyValueStore again(path.c_str());
    EXPECT_STREQ(again["A"], "1");
}

TEST_F(KeyValueStoreTest, SaveKeepsTheFilePermissions) {
    const std::string path = Path("p");
    WriteText(path, "A=1\n");
    // A mode other than 0644 makes sure the check sees the file's own bits after the replacement
    // through a temporary.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    KeyValueStore kv(path.c_str());
    kv.Add("A", "2");
    ASSERT_TRUE(kv.Save());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

} // namespace
