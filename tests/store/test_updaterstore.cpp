// The store: root and device folders, substring searches, local builds and file writes.
#include "sim/birdfile/BirdFileBuilder.h"
#include "store/AtomicFile.h"
#include "store/UpdaterStore.h"
#include "store_testing.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <sys/wait.h>

namespace fs = std::filesystem;
using store_test::Names;
using store_test::ReadText;
using store_test::WriteText;
using testlog::LogCapture;

namespace {

// Root lies three folders below the scratch path, so building a store there also has to create the
// missing parents.
class UpdaterStoreTest : public store_test::ScratchDir {
protected:
    std::string Root() const { return Path("home/.quenlo/updater"); }
};

// Returns the message of a std::runtime_error thrown by f, or a fixed text when nothing is thrown,
// so a comparison with the expected message shows a plain mismatch instead of aborting; other
// exception types still escape and fail the test.
std::string thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

TEST_F(UpdaterStoreTest, RootIsCreatedWithItsParentsOrRefused) {
    LogCapture log(DEBUG_Updater);
    UpdaterStore store(Root());
    EXPECT_TRUE(fs::is_directory(Root()));
    EXPECT_EQ(store.BasePath(), Root());
    // The first construction logs that it made the folder; the second, on the same path, only logs
    // that it is already there.
    EXPECT_TRUE(log.has("UpdaterStore: Created directory [" + Root() + "].\n"));
    UpdaterStore again(Root());
    EXPECT_TRUE(log.has("UpdaterStore: [" + Root() + "] already exists.\n"));

    // A regular file where the root should be is refused rather than used or replaced.
    WriteText(Path("plain"), "x");
    EXPECT_EQ(thrown([&] { UpdaterStore s(Path("plain")); }),
              "UpdaterStore: " + Path("plain") + " exists and is a file");
    EXPECT_EQ(thrown([&] { UpdaterStore s(Path("plain/below")); }),
              "UpdaterStore: Could not create directory " + Path("plain/below") + " error 12");
    // The device name is joined to the root unchanged: from scratch/home/.quenlo/updater, three
    // ".." steps lead back to the scratch folder, so the target is the file "plain" written above,
    // and AddDevice refuses it the same way the constructor does.
    EXPECT_EQ(thrown([&] { store.AddDevice("../../../plain"); }),
              "UpdaterStore: " + Root() + "/../../../plain exists and is a file");
}

TEST_F(UpdaterStoreTest, AddDeviceMakesTheFolderAndItsAttributeFileOnce) {
    UpdaterStore store(Root());
    // The serial becomes eight upper-case hex digits, zero-padded: 0x12AB gives "000012AB".
    UpdaterStoreItem item = store.AddDevice(0x12AB);
    const std::string folder = Root() + "/000012AB";
    EXPECT_EQ(item.BasePath(), Root());
    EXPECT_EQ(item.Name(), "000012AB");
    EXPECT_EQ(item.Kind(), STORE_ITEM_FOLDER);
    EXPECT_EQ(item.Path(), folder);
    EXPECT_TRUE(item.IsValid());
    EXPECT_EQ(Names(Root()), std::vector<std::string>{"000012AB"});
    EXPECT_EQ(Names(folder), std::vector<std::string>{".settings"});
    const std::string settings = ReadText(folder + "/.settings");
    EXPECT_TRUE(std::regex_match(settings, std::regex("CREATED_TIME=.+\nUPDATED_TIME=.+\n")));
    // "CREATED_TIME=" is 13 characters long, so the text from index 13 up to the first newline is
    // the stored value, which the returned item must already hold.
    EXPECT_STREQ(item.attributes["CREATED_TIME"],
                 settings.substr(13, settings.find('\n') - 13).c_str());

    // The inode is compared because replacing the file with a new one would change it even if the
    // text came out identical.
    struct stat before {
    }, after{};
    ASSERT_EQ(stat((folder + "/.settings").c_str(), &before), 0);
    // A second AddDevice for the same serial reuses the folder and must leave its attribute file
    // untouched.
    UpdaterStoreItem second = store.AddDevice(0x12AB);
    ASSERT_EQ(stat((folder + "/.settings").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the attribute file was rewritten";
    EXPECT_EQ(ReadText(folder + "/.settings"), settings);
    EXPECT_EQ(Names(Root()), std::vector<std::string>{"000012AB"});
    // The second item reads back the same attributes that the first one wrote.
    EXPECT_EQ(second.attributes.Entries(), item.attributes.Entries());
}

TEST_F(UpdaterStoreTest, FindDeviceIsASubstringSearchOverEntryPaths) {
    UpdaterStore store(Root());
    struct Case {
        const char* name;
        std::vector<std::string> folders; // made before the search, in this order
        uint32_t serial;
        bool found;
        std::string foundName;
    };
    // FindDevice looks for the serial name as a substring of entry paths: "000012AB.old" contains
    // "000012AB" and matches, while "40f5849a" does not contain the upper-case "40F5849A".
    const Case cases[] = {
        {"exact", {"000012AB"}, 0x12AB, true, "000012AB"},
        {"suffixed_name_matches", {"000012AB.old"}, 0x12AB, true, "000012AB.old"},
        {"upper_case_digits", {"40F5849A"}, 0x40F5849A, true, "40F5849A"},
        {"lower_case_does_not", {"40f5849a"}, 0x40F5849A, false, ""},
        {"other_device", {"00001234"}, 0x12AB, false, ""},
        {"empty_root", {}, 0x12AB, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty root so that folders left by an earlier case cannot
        // match.
        fs::remove_all(Root());
        fs::create_directories(Root());
        for (const std::string& f : c.folders)
            fs::create_directory(Root() + "/" + f);
        UpdaterStoreItem item;
        LogCapture log(DEBUG_Updater);
        EXPECT_EQ(store.FindDevice(c.serial, &item), c.found);
        EXPECT_TRUE(log.has(std::string("UpdaterStore: FindDevice ") +
                            (c.found ? "Found" : "Not Found") + " " +
                            UpdaterStore::SerialName(c.serial) + ".\n"));
        if (!c.folders.empty()) {
            // The log shows that the first folder in the root was looked at, whether or not it
            // matched.
            EXPECT_TRUE(log.has("_find_item([" + Root() + "/" + c.folders[0] + "], 1, "));
        }
        EXPECT_EQ(item.Name(), c.foundName);
        EXPECT_EQ(item.Kind(), c.found ? STORE_ITEM_FOLDER : STORE_ITEM_INVALID);
        if (c.found) {
            EXPECT_EQ(item.BasePath(), Root());
            // The folders were made bare by create_directory, so a successful FindDevice must be
            // what created the ".settings" file here.
            EXPECT_TRUE(fs::exists(Root() + "/" + c.foundName + "/.settings"));
        }
        EXPECT_EQ(store.FindDevice(c.serial), c.found); // without an item to fill in
    }
    // The root is removed after the store is built; the search then reports not found instead of
    // throwing.
    UpdaterStore missing(Path("gone"));
    fs::remove_all(Path("gone"));
    EXPECT_FALSE(missing.FindDevice(0x12AB));
}

TEST_F(UpdaterStoreTest, FileExistsMatchesPartsOfNames) {
    UpdaterStore store(Root());
    UpdaterStoreItem item = store.AddDevice(0x40F5849A);
    WriteText(item.Path() + "/1234.bird", "x");
    struct Case {
        const char* file;
        bool found;
    };
    // FileExists is a substring match too: "234.bird" and ".bird" both occur in "1234.bird", while
    // "12345.bird" does not.
    const Case cases[] = {{"1234.bird", true},
                          {"234.bird", true},
                          {".bird", true},
                          {"999.bird", false},
                          {"12345.bird", false}};
    for (const Case& c : cases) {
        LogCapture log(DEBUG_Updater);
        EXPECT_EQ(item.FileExists(c.file), c.found) << c.file;
        // This check uses the same "FindDevice" log prefix, followed by the file name.
        EXPECT_TRUE(log.has(std::string("UpdaterStore: FindDevice ") +
                            (c.found ? "Found " : "Not Found ") + c.file + ".\n"));
    }
}

TEST_F(UpdaterStoreTest, TemporaryFilesNeverMatchAndLeftoversGoWithTheNextWrite) {
    EXPECT_TRUE(store_io::IsTemporaryName(".1234.bird.tmp-17-0"));
    EXPECT_TRUE(store_io::IsTemporaryName("..settings.tmp-4194304-12"));
    // The accepted shape is a dot, a non-empty name, ".tmp-", digits, "-", digits. Each rejected
    // name breaks one part: no leading dot, an empty name, a missing or non-numeric field,
    // trailing letters.
    for (const char* name : {"1234.bird", ".1234.bird", ".tmp-1-2", ".x.tmp-1", ".x.tmp-a-1",
                             ".x.tmp-1-", ".x.tmp-1-2z", "x.tmp-1-2"})
        EXPECT_FALSE(store_io::IsTemporaryName(name)) << name;

    // A process that is gone: its temporaries are leftovers of a crash.
    std::fflush(nullptr);
    // The child exits at once and is reaped, which leaves a pid whose process has ended, for
    // temporaries that pose as crash leftovers.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    auto temp = [](const std::string& name, long pid) {
        return "." + name + ".tmp-" + std::to_string(pid) + "-0";
    };

    UpdaterStore store(Root());
    UpdaterStoreItem item = store.AddDevice(0x12AB);
    const std::string crashed = temp("1234.bird", gone);
    const std::string mine = temp("1240.bird", getpid());     // a write of this process
    const std::string parents = temp("1250.bird", getppid()); // a write of a live process
    // This name carries this live process's pid, but its file is aged two hours below, so it is
    // old enough to count as a leftover anyway.
    const std::string ancient = temp("1260.bird", getpid());  // too old for any write
    for (const std::string& name : {crashed, mine, parents, ancient})
        WriteText(item.Path() + "/" + name, "partial");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    fs::last_write_time(item.Path() + "/" + ancient, old);
    // This leftover sits in the root, not in the device folder, and is used to check where the
    // cleaning reaches.
    WriteText(Root() + "/" + temp("0000ABCD", gone), "partial");

    // A temporary is never a match, even though "1234.bird" occurs inside the crashed write's
    // name.
    EXPECT_FALSE(item.FileExists("1234.bird"));
    EXPECT_FALSE(item.FileExists("1240.bird"));
    EXPECT_FALSE(store.FindDevice(0xABCD));

    const uint8_t data[] = {1, 2, 3};
    // The write removes the crashed and the ancient temporaries but keeps those of live processes,
    // which may still be writing.
    ASSERT_EQ(item.WriteFile("1270.bird", data, sizeof data), aErrNone);
    EXPECT_EQ(Names(item.Path()),
              (std::vector<std::string>{mine, parents, ".settings", "1270.bird"}));
    EXPECT_TRUE(item.FileExists("1270.bird"));
    // Cleaning covers only the folder being written to, so the root's leftover stays.
    EXPECT_TRUE(fs::exists(Root() + "/" + temp("0000ABCD", gone))) << "another folder";
}

TEST_F(UpdaterStoreTest, LocalBuildsComeFromTheDevicesOwnFolderOnly) {
    UpdaterStore store(Root());
    fs::create_directories(Root() + "/000012AB.old");
    WriteText(Root() + "/000012AB.old/1.bird", "x");
    std::vector<UpdaterStoreItem> items;
    // Although "000012AB.old" would satisfy FindDevice's substring search, builds are listed only
    // from the exact device folder. If that folder is missing, the call still returns true and
    // lists nothing.
    EXPECT_TRUE(store.FindLocalBuilds(0x12AB, items));
    EXPECT_TRUE(items.empty());
    UpdaterStoreItem device = store.AddDevice(0x12AB);
    WriteText(device.Path() + "/2.bird", "y");
    EXPECT_TRUE(store.FindLocalBuilds(0x12AB, items));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Name(), "2.bird");
    EXPECT_EQ(items[0].BasePath(), device.Path());
}

TEST_F(UpdaterStoreTest, FindLocalBuildsListsEveryEntryNotBeginningWithADotAndWritesNothing) {
    UpdaterStore store(Root());
    UpdaterStoreItem device = store.AddDevice(0x12AB);
    WriteText(device.Path() + "/1234.bird", "a");
    WriteText(device.Path() + "/1240.bird", "bb");
    WriteText(device.Path() + "/.1250.bird.tmp-1-0", "partial");
    fs::create_directory(device.Path() + "/sub");
    fs::create_directory(device.Path() + "/kept");
    WriteText(device.Path() + "/kept/.settings", "NOTE=kept\n");
    // A folder elsewhere, listed through a link: nothing may be written there either.
    fs::create_directory(Path("elsewhere"));
    // A link to a folder outside the store is used to check that the listing writes nothing
    // through it.
    fs::create_directory_symlink(Path("elsewhere"), device.Path() + "/linked");
    // The walk does not follow directory links, so the link's target is walked separately. Paths
    // and contents are sorted so that two snapshots can be compared directly.
    const auto tree = [&] {
        std::vector<std::string> paths;
        for (const std::string& top : {device.Path(), Path("elsewhere")})
            for (const auto& e : fs::recursive_directory_iterator(top))
                paths.push_back(e.path().string() + "=" +
                                (e.is_regular_file() ? ReadText(e.path().string()) : ""));
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    const std::vector<std::string> before = tree();

    // Results are appended, so the one default item stays at index 0 and the five found entries
    // follow it.
    std::vector<UpdaterStoreItem> items(1); // what was there stays
    LogCapture log(DEBUG_Updater);
    EXPECT_TRUE(store.FindLocalBuilds(0x12AB, items));
    // The five entries are 1234.bird, 1240.bird, sub, kept and linked; the dot-named temporary and
    // .settings are left out.
    ASSERT_EQ(items.size(), 6u);
    EXPECT_FALSE(items[0].IsValid());
    EXPECT_EQ(tree(), before);
    // Listing order is the system's: compare with it.
    std::vector<std::string> listed;
    for (const auto& e : fs::directory_iterator(device.Path()))
        if (e.path().filename().string()[0] != '.') listed.push_back(e.path().filename());
    for (size_t i = 0; i < listed.size(); ++i) {
        const UpdaterStoreItem& it = items[i + 1];
        EXPECT_EQ(it.Name(), listed[i]);
        EXPECT_EQ(it.BasePath(), device.Path());
        // "linked" is reported as a folder, so an entry's kind follows its link.
        const bool folder = listed[i] == "sub" || listed[i] == "kept" || listed[i] == "linked";
        EXPECT_EQ(it.Kind(), folder ? STORE_ITEM_FOLDER : STORE_ITEM_FILE);
        // The attributes an entry holds; none made up for the others.
        if (listed[i] == "kept")
            EXPECT_EQ(it.attributes.Entries(),
                      (std::map<std::string, std::string>{{"NOTE", "kept"}}));
        else
            EXPECT_TRUE(it.attributes.Entries().empty()) << listed[i];
    }
    EXPECT_TRUE(log.has("_find_items([" + device.Path() + "/1240.bird], 0, 2)\n"));
    EXPECT_TRUE(log.has("_find_items([" + device.Path() + "/sub], 1, "));
    // Dot-named entries are skipped before they are looked at, so none of them shows up in the
    // log.
    EXPECT_FALSE(log.has(".settings]"));

    std::vector<UpdaterStoreItem> none;
    EXPECT_TRUE(store.FindLocalBuilds(0x99, none));
    EXPECT_TRUE(none.empty());
}

TEST_F(UpdaterStoreTest, WriteFileReplacesTheWholeFile) {
    UpdaterStore store(Root());
    UpdaterStoreItem item = store.AddDevice(0x12AB);
    const std::vector<uint8_t> big(5000, 0xAB), small{1, 2, 3};
    EXPECT_EQ(item.WriteFile("1234.bird", big.data(), big.size()), aErrNone);
    EXPECT_EQ(store_test::ReadBytes(item.Path() + "/1234.bird"), big);
    // The shorter write leaves exactly three bytes, not the new bytes followed by the rest of the
    // 5000-byte file.
    EXPECT_EQ(item.WriteFile("1234.bird", small.data(), small.size()), aErrNone);
    EXPECT_EQ(store_test::ReadBytes(item.Path() + "/1234.bird"), small);
    // A zero size with a non-null pointer produces an empty file.
    EXPECT_EQ(item.WriteFile("empty.bird", small.data(), 0), aErrNone);
    EXPECT_EQ(fs::file_size(item.Path() + "/empty.bird"), 0u);
    EXPECT_EQ(Names(item.Path()),
              (std::vector<std::string>{".settings", "1234.bird", "empty.bird"}));

    // A null buffer with a non-zero size is rejected before any file is made.
    EXPECT_EQ(item.WriteFile("null.bird", nullptr, 10), aErrNotFound);
    EXPECT_FALSE(fs::exists(item.Path() + "/null.bird"));
    // An item whose folder does not exist fails the write and does not create that folder.
    UpdaterStoreItem elsewhere(Path("no"), "such", STORE_ITEM_FOLDER);
    EXPECT_EQ(elsewhere.WriteFile("1.bird", small.data(), small.size()), aErrNotFound);
    EXPECT_FALSE(fs::exists(Path("no")));
}

TEST_F(UpdaterStoreTest, FailedOrInterruptedWriteLeavesTheOldBirdFile) {
    UpdaterStore store(Root());
    UpdaterStoreItem item = store.AddDevice(0x12AB);
    const std::vector<uint8_t> old =
        birdfile::BirdFileBuilder().add_info(1, "1.0", 0x12AB, "M").bytes();
    const std::vector<uint8_t> next = birdfile::BirdFileBuilder()
                                          .add_firmware(0, birdfile::pattern_image(4000))
                                          .add_info(1, "2.0", 0x12AB, "M")
                                          .bytes();
    const std::string path = item.Path() + "/1.bird";
    store_test::WriteBytes(path, old);
    {
        // The new file is larger than the 1000-byte limit, so writing the temporary fails part
        // way. The test then checks that the old file and the folder listing are as before, with
        // no temporary left behind.
        store_test::FileSizeLimit limit(1000); // the disk fills up part way
        EXPECT_EQ(item.WriteFile("1.bird", next.data(), next.size()), aErrIO);
    }
    EXPECT_EQ(store_test::ReadBytes(path), old);
    EXPECT_EQ(Names(item.Path()), (std::vector<std::string>{".settings", "1.bird"}));

    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The hook ends the child after the temporary is fully written but before the rename. Exit
        // code 3 would mean the hook never ran.
        store_io::g_before_rename = [](const char*) { _exit(0); };
        item.WriteFile("1.bird", next.data(), next.size());
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // With the rename never done, the old file must still be in place and readable as version 1.0.
    EXPECT_EQ(store_test::ReadBytes(path), old);
    EXPECT_EQ(item.ReadBirdFile("1.bird").GetVersion(), "1.0");

    // A later write from this process still replaces the file, even though the dead child left a
    // temporary next to it.
    EXPECT_EQ(item.WriteFile("1.bird", next.data(), next.size()), aErrNone);
    EXPECT_EQ(item.ReadBirdFile("1.bird").GetVersion(), "2.0");
    // The stray temporary of the interrupted write is hidden from the build listing.
    std::vector<UpdaterStoreItem> builds;
    store.FindLocalBuilds(0x12AB, builds);
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_EQ(builds[0].Name(), "1.bird");
}

TEST_F(UpdaterStoreTest, ItemsAreValuesWithTheirOwnAttributes) {
    UpdaterStoreItem empty;
    EXPECT_FALSE(empty.IsValid());
    EXPECT_EQ(empty.Kind(), STORE_ITEM_INVALID);
    EXPECT_TRUE(empty.attributes.Entries().empty());

    UpdaterStore store(Root());
    UpdaterStoreItem item = store.AddDevice(0x12AB);
    item.attributes.Add("LATEST_DOWNLOAD", "1234.bird");
    // Copying an item copies its attributes: a change made through the copy does not reach the
    // original.
    UpdaterStoreItem copy = item;
    copy.attributes.Add("LATEST_DOWNLOAD", "1240.bird");
    EXPECT_STREQ(item.attributes["LATEST_DOWNLOAD"], "1234.bird");
    // Saving writes the attributes to the item's .settings, which a fresh FindDevice then reads
    // back. GetInt reads the leading digits of "1234.bird" as 1234.
    ASSERT_TRUE(item.attributes.Save());
    UpdaterStoreItem found;
    ASSERT_TRUE(store.FindDevice(0x12AB, &found));
    EXPECT_EQ(found.attributes.GetInt("LATEST_DOWNLOAD", 0), 1234);
    EXPECT_EQ(found.attributes.Path(), item.Path() + "/.settings");
}

} // namespace
