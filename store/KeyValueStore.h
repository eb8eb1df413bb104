// Attribute files: key=value text files kept in memory as a sorted map, read leniently and
// written back whole.
#pragma once

#include "store/AtomicFile.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

class KeyValueStore {
public:
    static constexpr const char* DEFAULT_FILENAME = ".settings";
    static constexpr const char* KEY_CREATED_TIME = "CREATED_TIME";
    static constexpr const char* KEY_UPDATED_TIME = "UPDATED_TIME";

    // An empty store; a non-null path is loaded at once.
    explicit KeyValueStore(const char* path = nullptr);
    KeyValueStore(const KeyValueStore&) = default;
    KeyValueStore& operator=(const KeyValueStore&) = default;

    // Adds the file's entries to the map (equal keys take the file's value). Only a regular
    // file is read, opened without waiting (a FIFO or a device is never read from); lines up
    // to kMaxLine bytes, kMaxFile bytes in all: reading stops at a longer line. A file that
    // cannot be read is replaced by a new one with the usual permission bits, holding only
    // its creation and update stamps.
    void Load(const char* path);
    // The same without ever creating or replacing the file: false when it cannot be read.
    bool Read(const char* path);
    // Writes the map in key order, replacing the file atomically. Without a path the store's
    // own path is used, or DEFAULT_FILENAME when it has none. Saving to the file the store
    // was loaded from takes an exclusive lock on its folder, reads the file again and changes
    // only the keys this store set since: another process's save in between is kept. False,
    // with the store left modified and the file on disk untouched, when the file cannot be
    // written (SaveError tells why).
    bool Save(const char* path = nullptr);
    // The errno of the last save that failed, 0 after one that succeeded.
    int SaveError() const { return save_error_; }
    // Empties the map; the next save replaces the file with what the store holds then.
    bool Clear();

    // The value, or null when the key is absent. Never adds a key.
    const char* operator[](const std::string& key) const;
    // The value (even an empty one) when present, else default_value (empty when null).
    std::string GetString(const std::string& key, const char* default_value = nullptr) const;

    // Typed reads. An absent key is added with an empty value (without marking the store
    // modified), so the next saved file lists it; an empty value yields default_value.
    int32_t GetInt(const std::string& key, int32_t default_value = 0);
    uint32_t GetHex(const std::string& key, uint32_t default_value = 0);
    bool GetBOOL(const std::string& key, bool default_value = false);
    double GetDouble(const std::string& key, double default_value = 0.0);

    // Stores the value as text; marks the store modified only when the text changes. A key
    // that is empty or holds "=", and a key or text that holds a line break, would not read
    // back as written (and could forge other entries): refused, false, nothing changed.
    bool Add(const std::string& key, int value);      // "%d"
    bool Add(const std::string& key, unsigned value); // "%u"
    bool Add(const std::string& key, double value);   // "%f"
    bool Add(const std::string& key, const char* value);
    bool Add(const std::string& key, const std::string& value);
    bool AddHex(const std::string& key, uint32_t value); // "0x%08X"
    // Copies every entry of other, replacing equal keys.
    bool Add(const KeyValueStore& other);

    const std::string& Path() const { return path_; }
    bool IsModified() const { return modified_; }
    const std::map<std::string, std::string>& Entries() const { return entries_; }

    // The local time as ctime writes it, without the newline.
    static std::string Timestamp();

    // Limits of what is read: an attribute file holds a handful of short lines.
    static constexpr size_t kMaxLine = 64 * 1024;
    static constexpr size_t kMaxFile = 1024 * 1024;

private:
    bool Store(const std::string& key, std::string text);
    bool Write(const char* path, store_io::Permissions permissions);

    std::string path_;
    std::map<std::string, std::string> entries_;
    bool modified_ = false;
    // What a save merges into the file it re-reads: the file this store was read from (or
    // created), and the keys set since. After a Clear the file is replaced whole.
    std::string source_;
    std::set<std::string> changed_;
    bool cleared_ = false;
    int save_error_ = 0;
};
