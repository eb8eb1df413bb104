// The attribute file reader on arbitrary text, the typed getters, then a save and a second load:
// the getters never change a value that is there, and every entry saved reads back as it was.
// Files live on a memory file system when there is one.
//
// Below 10,000 executions a second (about 5,000 a processor second): each input is written to a
// file, loaded, saved and loaded again, and the save does what it must for the store: it scans
// its folder for stale temporaries, writes a temporary, syncs it and the folder, and renames.
// Those file system calls take about a third of the time, parsing and the maps of entries under
// the sanitizers the rest. Loading has no form that reads from memory, and reading lines of any
// length from a file is part of what is fuzzed.
#include "store/KeyValueStore.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    KeyValueStore again(out.c_str());
    auto read = again.Entries().begin();
    const auto end = again.Entries().end();
    for (const auto& [key, value] : kv.Entries()) {
        if (key[0] == '#') continue;
        require(read != end && read->first == key && read->second == value);
        ++read;
    }
    require(read == end);
    return 0;
}
