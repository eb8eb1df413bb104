#include "store/KeyValueStore.h"

#include "aError.h"
#include "app/Log.h"
#include "store/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Closes a descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The file's bytes, at most KeyValueStore::kMaxFile of them; *cut tells whether there were
// more. Only a regular file: it is opened without waiting, as a FIFO would wait for a writer
// and a device may never end. False with errno set otherwise. The platform file layer opens
// and reads only blocking, hence POSIX here.
bool read_regular_file(const char* path, std::string& bytes, bool* cut) {
    Descriptor file{::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) return false;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    bytes.clear();
    *cut = false;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        const size_t room = KeyValueStore::kMaxFile - bytes.size();
        if (static_cast<size_t>(n) > room) {
            bytes.append(chunk, room);
            *cut = true;
            return true;
        }
        bytes.append(chunk, static_cast<size_t>(n));
    }
}

// The entries of the file's lines into entries (a later line replacing an earlier value).
// False when the file cannot be read.
bool read_entries(const char* path, std::map<std::string, std::string>& entries) {
    std::string bytes;
    bool cut = false;
    if (!read_regular_file(path, bytes, &cut)) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
                 path, errno);
        return false;
    }
    std::string_view rest(bytes);
    while (!rest.empty()) {
        const size_t newline = rest.find('\n');
        // A last line cut by the size limit is not a line.
        if (newline == std::string_view::npos && cut) break;
        const size_t length = newline == std::string_view::npos ? rest.size() : newline + 1;
        if (length > KeyValueStore::kMaxLine) {
            Log::log(DEBUG_Attributes,
                     "Attibutes: a line of '%s' is longer than %zu bytes; the rest is ignored\n",
                     path, KeyValueStore::kMaxLine);
            break;
        }
        std::string_view text = rest.substr(0, length);
        rest.remove_prefix(length);
        if (text.size() < 3 || text.front() == '#') continue;
        while (!text.empty() && is_space(text.front()))
            text.remove_prefix(1);
        const size_t eq = text.find('=');
        const std::string_view key = trim(text.substr(0, eq));
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : trim(text.substr(eq + 1));
        // A line with no key ("=value", or blanks only) cannot be written back; drop it.
        if (key.empty()) continue;
        entries[std::string(key)] = std::string(value);
    }
    if (cut)
        Log::log(DEBUG_Attributes,
                 "Attibutes: '%s' is longer than %zu bytes; the rest is ignored\n", path,
                 KeyValueStore::kMaxFile);
    return true;
}

bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

} // namespace

KeyValueStore::KeyValueStore(const char* path) {
    if (path != nullptr) Load(path);
}

std::string KeyValueStore::Timestamp() {
    const std::time_t now = std::time(nullptr);
    char text[32] = "";
    if (ctime_r(&now, text) == nullptr) return {};
    std::string stamp(text);
    if (!stamp.empty() && stamp.back() == '\n') stamp.pop_back();
    return stamp;
}

bool KeyValueStore::Read(const char* path) {
    if (path == nullptr || !read_entries(path, entries_)) return false;
    path_ = path;
    source_ = path;
    modified_ = false;
    changed_.clear();
    cleared_ = false;
    return true;
}

void KeyValueStore::Load(const char* path) {
    if (path == nullptr || Read(path)) return;
    Add(KEY_CREATED_TIME, Timestamp());
    // The file is this store's from now on: a save merges with whatever another process put
    // there meanwhile, its creation stamp included.
    changed_.erase(KEY_CREATED_TIME);
    source_ = path;
    // An unreadable file must not pass its mode on, or every later run would find it
    // unreadable again and wipe the history once more.
    Write(path, store_io::Permissions::Fresh);
}

bool KeyValueStore::Save(const char* path) {
    return Write(path, store_io::Permissions::KeepExisting);
}

bool KeyValueStore::Write(const char* path, store_io::Permissions permissions) {
    if (path != nullptr && *path != '\0') {
        path_ = path;
    } else if (path_.empty()) {
        path_ = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes,
                 "Attibutes: no filename given for attributes, using default:[%s]\n",
                 path_.c_str());
    }
    const bool merge = !cleared_ && !source_.empty() && path_ == source_;
    // Another process may save the same file: from the re-read to the rename, one at a time.
    std::optional<store_io::FolderLock> lock;
    if (merge) {
        lock.emplace(store_io::FolderOf(path_), store_io::kFolderLockWait);
        if (lock->timedOut()) {
            Log::log(DEBUG_Attributes, "Attibutes: Error - '%s' stayed locked by another writer\n",
                     path_.c_str());
            save_error_ = lock->error();
            return false;
        }
        if (!lock->held())
            Log::log(DEBUG_Attributes, "Attibutes: saving '%s' without a lock (%d)\n",
                     path_.c_str(), lock->error());
    }
    std::map<std::string, std::string> entries = entries_;
    if (merge) {
        std::map<std::string, std::string> disk;
        if (read_entries(path_.c_str(), disk)) {
            // The file's values stand, but for the keys this store set and the ones it holds
            // that the file lacks.
            for (const auto& [key, value] : entries_)
                if (changed_.count(key) != 0 || disk.count(key) == 0) disk[key] = value;
            entries = std::move(disk);
        }
    }
    if (modified_) {
        const std::string now = Timestamp();
        entries[KEY_UPDATED_TIME] = now;
        entries_[KEY_UPDATED_TIME] = now;
    }

    std::string text;
    for (const auto& [key, value] : entries) {
        text += key;
        text += '=';
        text += value;
        text += '\n';
    }
    const store_io::WriteResult written =
        store_io::ReplaceFile(path_, text.data(), text.size(), permissions);
    if (written.stage == store_io::WriteStage::Create) {
        Log::log(DEBUG_Attributes,
                 "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 path_.c_str(), written.error);
        save_error_ = written.error;
        return false;
    }
    if (!written) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot write attributes file: '%s' (%d)\n",
                 path_.c_str(), written.error);
        save_error_ = written.error;
        return false;
    }
    entries_ = std::move(entries);
    modified_ = false;
    changed_.clear();
    cleared_ = false;
    source_ = path_;
    save_error_ = 0;
    return true;
}

bool KeyValueStore::Clear() {
    entries_.clear();
    changed_.clear();
    cleared_ = true;
    modified_ = true;
    return true;
}

const char* KeyValueStore::operator[](const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.c_str();
}

std::string KeyValueStore::GetString(const std::string& key, const char* default_value) const {
    auto it = entries_.find(key);
    if (it != entries_.end()) return it->second;
    return default_value ? default_value : "";
}

int32_t KeyValueStore::GetInt(const std::string& key, int32_t default_value) {
    const std::string& v = entries_[key];
    return v.empty() ? default_value : std::atoi(v.c_str());
}

uint32_t KeyValueStore::GetHex(const std::string& key, uint32_t default_value) {
    const std::string& v = entries_[key];
    return v.empty() ? default_value : static_cast<uint32_t>(std::strtol(v.c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const std::string& key, bool default_value) {
    const std::string& v = entries_[key];
    return v.empty() ? default_value : std::atoi(v.c_str()) != 0;
}

double KeyValueStore::GetDouble(const std::string& key, double default_value) {
    const std::string& v = entries_[key];
    return v.empty() ? default_value : std::atof(v.c_str());
}

bool KeyValueStore::Store(const std::string& key, std::string text) {
    if (key.empty() || key.find('=') != std::string::npos || has_line_break(key) ||
        has_line_break(text)) {
        Log::log(DEBUG_Attributes, "Attibutes: refused an entry with a line break or no key\n");
        return false;
    }
    auto it = entries_.find(key);
    const bool changed = it == entries_.end() ? !text.empty() : it->second != text;
    if (changed) {
        modified_ = true;
        changed_.insert(key);
    }
    entries_[key] = std::move(text);
    return true;
}

bool KeyValueStore::Add(const std::string& key, int value) {
    return Store(key, std::to_string(value));
}

bool KeyValueStore::Add(const std::string& key, unsigned value) {
    return Store(key, std::to_string(value));
}

bool KeyValueStore::Add(const std::string& key, double value) {
    char text[512];
    std::snprintf(text, sizeof text, "%f", value);
    return Store(key, text);
}

bool KeyValueStore::Add(const std::string& key, const char* value) {
    return Store(key, value ? value : "");
}

bool KeyValueStore::Add(const std::string& key, const std::string& value) {
    return Store(key, value);
}

bool KeyValueStore::AddHex(const std::string& key, uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return Store(key, text);
}

bool KeyValueStore::Add(const KeyValueStore& other) {
    for (const auto& [key, value] : other.entries_) {
        entries_[key] = value;
        changed_.insert(key);
        modified_ = true;
    }
    return true;
}
