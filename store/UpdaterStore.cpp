/*
 * Maps the updater's store onto folders. The store makes sure its root exists, adds or finds
 * per-device folders named by SerialName, and returns UpdaterStoreItem values whose constructor
 * reads or loads base/name/.settings. Lookups go through aDirectory_List with callbacks that only
 * record what they see. Items are built only after the listing ends, so loading attributes, which
 * may create a .settings file, never writes into a folder while it is being listed. WriteFile
 * turns the errno from store_io::ReplaceFile into aErr codes.
 */
#include "store/UpdaterStore.h"

#include "BuildPath.h"
#include "aDirectory.h"
#include "aFile.h"
#include "app/Log.h"
#include "store/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace {

// Everything after the last '/', or the whole path when there is none: "root/0012AB34" gives
// "0012AB34".
std::string last_component(const char* path) {
    std::string p(path);
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Everything before the last '/', or empty when there is none; with last_component it splits
// "root/0012AB34" into "root" and "0012AB34".
std::string folder_part(const char* path) {
    std::string p(path);
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

// An existing folder is accepted as it is. A file of the same name throws rather than being
// replaced. Otherwise the folder is created with mode 0755, and a failure throws with the aErr
// code in the message.
void ensure_folder(const std::string& path) {
    if (aDirectory_Exists(path.c_str())) {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
        return;
    }
    if (aFile_Exists(path.c_str()))
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    const aErr err = aDirectory_Ensure(path.c_str(), 0755);
    if (err != aErrNone)
        throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                                 std::to_string(err));
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}

// The first entry found by a folder search, recorded during the listing and turned into an
// item after it, so that loading its attributes never writes into a folder being listed.
struct Search {
    result_t result;
    std::string base;
    std::string name;
    bool isFolder = false;
};

// Returning true continues the listing and false stops it at the first match. The match is a
// substring test on the entry's full path, so text that occurs in the listed folder's own path
// matches whichever entry comes first.
bool find_item(const aDirectoryListData* entry, void* ref) {
    Search& s = *static_cast<Search*>(ref);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
             static_cast<int>(entry->isDirectory != 0), static_cast<int>(entry->size),
             s.result.text.c_str());
    const std::string name = last_component(entry->path);
    // A crashed write's temporary ".1234.bird.tmp-..." holds "1234.bird" but is not that file.
    if (name == "." || name == ".." || store_io::IsTemporaryName(name)) return true;
    if (std::string_view(entry->path).find(s.result.text) == std::string_view::npos) return true;
    s.result.found = true;
    s.base = folder_part(entry->path);
    s.name = name;
    s.isFolder = entry->isDirectory != 0;
    return false;
}

// False both when the listing fails and when nothing matched. A non-null item is overwritten only
// on a match, and building it may create .settings inside the matched entry.
bool search_folder(const std::string& folder, const std::string& text, UpdaterStoreItem* item) {
    Search s;
    s.result.text = text;
    s.result.item = item;
    if (aDirectory_List(folder.c_str(), find_item, &s) != aErrNone) return false;
    if (s.result.found && s.result.item)
        *s.result.item =
            UpdaterStoreItem(s.base, s.name, s.isFolder ? STORE_ITEM_FOLDER : STORE_ITEM_FILE);
    return s.result.found;
}

struct Listing {
    std::vector<std::pair<std::string, bool>> entries; // name, folder flag
};

// Keeps every entry whose name is non-empty and does not start with '.', which also drops
// .settings and dot-prefixed temporaries; never stops the listing early.
bool find_items(const aDirectoryListData* entry, void* ref) {
    const std::string name = last_component(entry->path);
    if (name.empty() || name.front() == '.') return true;
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path,
             static_cast<int>(entry->isDirectory != 0), static_cast<int>(entry->size));
    static_cast<Listing*>(ref)->entries.emplace_back(name, entry->isDirectory != 0);
    return true;
}

} // namespace

UpdaterStoreItem::UpdaterStoreItem(const std::string& base, const std::string& name,
                                   store_item_t kind, Attributes mode)
    : base_(base), name_(name), kind_(kind) {
    // Read only reads, while Load replaces an unreadable attribute file, so LoadOrCreate items can
    // write to disk.
    const std::string path = BuildPath(base_, name_, KeyValueStore::DEFAULT_FILENAME);
    if (mode == Attributes::ReadOnly)
        attributes.Read(path.c_str());
    else
        attributes.Load(path.c_str());
}

std::string UpdaterStoreItem::Path() const {
    return BuildPath(base_, name_);
}

std::string UpdaterStoreItem::PathOf(const std::string& fileName) const {
    return BuildPath(base_, name_, fileName);
}

bool UpdaterStoreItem::FileExists(const std::string& fileName) const {
    const bool found = search_folder(Path(), fileName, nullptr);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", found ? "Found" : "Not Found",
             fileName.c_str());
    return found;
}

// EACCES, EPERM and EROFS give aErrPermission; ENOENT and ENOTDIR give aErrNotFound. Any other
// error gives aErrNotFound when the file could not even be created, and aErrIO otherwise.
aErr UpdaterStoreItem::WriteFile(const std::string& fileName, const uint8_t* data,
                                 size_t length) const {
    if (data == nullptr) return aErrNotFound;
    const std::string path = PathOf(fileName);
    const store_io::WriteResult written = store_io::ReplaceFile(path, data, length);
    if (written) return aErrNone;
    Log::log(DEBUG_Updater, "UpdaterStore: Error (%d) writing [%s].\n", written.error,
             path.c_str());
    switch (written.error) {
    case EACCES:
    case EPERM:
    case EROFS:
        return aErrPermission;
    case ENOENT:
    case ENOTDIR:
        return aErrNotFound;
    default:
        return written.stage == store_io::WriteStage::Create ? aErrNotFound : aErrIO;
    }
}

BirdFile UpdaterStoreItem::ReadBirdFile(const std::string& fileName) const {
    const std::string path = BuildPath(base_, name_, fileName);
    if (!BirdFile::VerifyFile(path)) throw std::runtime_error("Invalid bird " + path);
    return BirdFile(path);
}

UpdaterStore::UpdaterStore(const std::string& root) : root_(root) {
    ensure_folder(root_);
}

// Nine bytes: eight hex digits and the terminator; 0x12AB34 becomes "0012AB34".
std::string UpdaterStore::SerialName(uint32_t serial) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serial) {
    return AddDevice(SerialName(serial));
}

// The folder is ensured before the item is built, so the item's Load writes .settings into a
// folder that exists.
UpdaterStoreItem UpdaterStore::AddDevice(const std::string& name) {
    ensure_folder(BuildPath(root_, name));
    return UpdaterStoreItem(root_, name, STORE_ITEM_FOLDER);
}

bool UpdaterStore::FindDevice(uint32_t serial, UpdaterStoreItem* item) const {
    return FindDevice(SerialName(serial), item);
}

bool UpdaterStore::FindDevice(const std::string& name, UpdaterStoreItem* item) const {
    const bool found = search_folder(root_, name, item);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", found ? "Found" : "Not Found",
             name.c_str());
    return found;
}

bool UpdaterStore::HasDevice(uint32_t serial) const {
    const std::string name = SerialName(serial);
    // An exact path check, unlike the substring search in FindDevice.
    const bool found = aDirectory_Exists(BuildPath(root_, name).c_str());
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", found ? "Found" : "Not Found",
             name.c_str());
    return found;
}

bool UpdaterStore::FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) const {
    // A device with no folder leaves items untouched and still returns true; the listing's own
    // result is never checked.
    if (!HasDevice(serial)) return true;
    const std::string folder = BuildPath(root_, SerialName(serial));
    Listing listing;
    aDirectory_List(folder.c_str(), find_items, &listing);
    // Items are built after the listing and as ReadOnly, so no .settings file is created in any
    // listed entry.
    for (const auto& [name, isFolder] : listing.entries)
        items.emplace_back(folder, name, isFolder ? STORE_ITEM_FOLDER : STORE_ITEM_FILE,
                           UpdaterStoreItem::Attributes::ReadOnly);
    return true;
}
