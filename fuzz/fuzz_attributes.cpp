// The attribute file reader on arbitrary text, the typed getters, then a save and a second load:
// the getters never change a value that is there, and every entry saved reads back as it was.
// Files live on a memory file system when there is one.
//
// Below 10,000 executions a second (about 5,800 a processor second): each input is written to a
// file, loaded, saved (the save syncs and renames, as it must for the store) and loaded again.
// Loading has no form that reads from memory, and the file handling is part of what is fuzzed;
// most of the time goes to the map of entries, which a memory path would not save.
#include "store/KeyValueStore.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// A folder of this process's own on a memory file system when there is one: every save scans
// its folder for stale temporary files, which a shared folder would make slower run by run.
std::string scratchFolder() {
    std::string pattern = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                          "/fuzz-attributes-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

struct Scratch {
    std::string folder = scratchFolder();
    std::string in = folder + "/in", out = folder + "/out";
    ~Scratch() {
        std::remove(in.c_str());
        std::remove(out.c_str());
        rmdir(folder.c_str());
    }
};

// The getters parse values with the C library; a few keys a file exercise them fully.
constexpr size_t kKeysWalked = 32;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Scratch scratch;
    const std::string &in = scratch.in, &out = scratch.out;
    FILE* f = std::fopen(in.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    KeyValueStore kv(in.c_str());
    size_t walked = 0;
    for (const auto& [key, value] : kv.Entries()) {
        if (++walked > kKeysWalked) break;
        // Present keys are not inserted again, so the map being walked does not change.
        kv.GetInt(key);
        kv.GetHex(key);
        kv.GetBOOL(key);
        kv.GetDouble(key);
        require(kv.GetString(key) == value && kv[key] != nullptr);
    }
    const bool had = kv["ABSENT"] != nullptr;
    require(kv.GetInt("ABSENT", 1) == 1 || had);
    require(kv["ABSENT"] != nullptr);
    kv.Add("LATEST_DOWNLOAD", "1234.bird");
    require(kv.Save(out.c_str()));

    // Everything reads back whole, however long its line, except a key that begins with "#"
    // (read from a line with leading blanks), which is written as a comment line.
    std::map<std::string, std::string> expected;
    for (const auto& [key, value] : kv.Entries())
        if (key[0] != '#') expected.emplace(key, value);
    KeyValueStore again(out.c_str());
    require(again.Entries() == expected);
    return 0;
}
