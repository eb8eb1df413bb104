/*
 * CURVE keys in the user's runtime folder, and the process's ZAP handler for the servers.
 */
#include "aServerAccessPrivate.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "aLinkPrivate.h"
#include "aZmqPrivate.h"

namespace vxaccess {

namespace {

// Debug category passed to LINK_DEBUG for every server message in this file.
constexpr uint32_t kDebugServer = 0x04;
// The file holding the public half of the user's key pair; with kSecretSuffix appended it names
// the file holding both halves.
constexpr const char* kUserKey = "user.key";
constexpr const char* kSecretSuffix = "_secret";
// Subfolder of the key folder with one "ADDRESS.key" certificate per server on another machine.
constexpr const char* kServers = "servers";

/* A folder of this user's alone: made when missing, its mode narrowed when it is ours. */
bool sPrivateFolder(const std::string& path, bool make) {
    // EEXIST is tolerated, so an existing path then goes through the same checks as a fresh
    // folder.
    if (make && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat rather than stat, so a symbolic link at the path fails S_ISDIR and is refused instead
    // of followed; the folder must also belong to the effective user.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    // Only group and other bits are cleared, and chmod is called only when one of them is set.
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

/* A key file of this user's alone. */
bool sPrivateFile(const std::string& path) {
    struct stat st {};
    // Same rules as for the folder: no link, a regular file, owned by the effective user.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    // An already private file passes without a chmod; otherwise the result of narrowing it to 0600
    // decides.
    return (st.st_mode & 077) == 0 || ::chmod(path.c_str(), 0600) == 0;
}

/* A certificate file written whole under a temporary name, then linked to its name: false when
 * the name was taken meanwhile (by another process making the same key), or on failure. */
bool sSaveOnce(zcert_t* cert, const std::string& path, bool secret, bool replace) {
    // The temporary sits beside the target, so the later rename or link stays within one folder.
    std::string temporary = path + ".XXXXXX";
    // mkstemp fills in the XXXXXX in place and creates the file, reserving the name; the
    // descriptor is closed because czmq writes by name.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return false;
    ::close(fd);
    const int rc = secret ? zcert_save_secret(cert, temporary.c_str())
                          : zcert_save_public(cert, temporary.c_str());
    // The mode is narrowed before the file appears under its real name.
    bool ok = rc == 0 && ::chmod(temporary.c_str(), 0600) == 0;
    if (ok) {
        // rename replaces an existing file; link fails when the name exists, so the first process
        // to link wins.
        ok = replace ? ::rename(temporary.c_str(), path.c_str()) == 0
                     : ::link(temporary.c_str(), path.c_str()) == 0;
    }
    ::unlink(temporary.c_str());
    return ok;
}

// True for a null text or one made only of '0' characters, an empty text included; callers take it
// as no key.
bool sIsZeroKey(const char* text) {
    return text == nullptr || std::strspn(text, "0") == std::strlen(text);
}

/* A certificate's public key, or empty. */
std::string sPublicKeyOf(const std::string& path) {
    zcert_t* cert = zcert_load(path.c_str());
    std::string key;
    // Leaves key empty when the file is missing, unreadable or holds no usable public key.
    if (cert != nullptr && !sIsZeroKey(zcert_public_txt(cert))) key = zcert_public_txt(cert);
    zcert_destroy(&cert);
    return key;
}

/* ---- the ZAP handler ---------------------------------------------------------------------- */

struct Admission {
    // Guards every other member; admit and withdraw hold it for their whole run.
    std::mutex lock;
    zactor_t* handler = nullptr;
    // One key set per registered server, keyed by the token admit returned.
    std::map<uint64_t, std::set<std::string>> lists;
    // Starts at 1, so the first token issued is never 0.
    uint64_t nextToken = 1;

    /* A handler for the union of the lists. czmq's handler owns its store, and a store cannot
     * change under a running handler: a new list means a new handler. The servers' own check
     * of every frame covers the moment between the two. */
    void rebuild() {
        // The old handler goes first; when anything below fails, handler stays nullptr and the
        // next admit builds again.
        zactor_destroy(&handler);
        // With no server registered, no handler runs.
        if (lists.empty()) return;
        zcertstore_t* store = zcertstore_new(nullptr);
        if (store == nullptr) return;
        std::set<std::string> all;
        for (const auto& [token, keys] : lists)
            all.insert(keys.begin(), keys.end());
        for (const std::string& key : all) {
            uint8_t binary[32];
            // A valid Z85 key is 40 characters for 32 bytes; any other text is skipped, not fatal.
            if (key.size() != 40 || zmq_z85_decode(binary, key.c_str()) == nullptr) continue;
            const uint8_t none[32] = {};
            // The secret half is left blank; only the public key goes into the store for lookup.
            zcert_t* cert = zcert_new_from(binary, none);
            // The store takes the certificate and clears the local pointer.
            if (cert != nullptr) zcertstore_insert(store, &cert);
        }
        handler = zactor_new(zauth, store);
        if (handler == nullptr) {
            // The handler never took the store, so it is freed here.
            zcertstore_destroy(&store);
            LINK_DEBUG(kDebugServer, "no authentication handler\n");
        }
    }
};

Admission& sAdmission() {
    static Admission* admission = new Admission; // outlives every server, even at exit
    return *admission;
}

} // namespace

std::string keyFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder;
    // Only an absolute XDG_RUNTIME_DIR is used; unset or relative falls back to a per-user /tmp
    // folder, e.g. effective uid 1000 gives /tmp/vorlixane-1000.
    if (runtime != nullptr && runtime[0] == '/') {
        folder = std::string(runtime) + "/vorlixane";
    } else {
        folder = "/tmp/vorlixane-" + std::to_string(::geteuid());
    }
    if (!sPrivateFolder(folder, true)) {
        LINK_DEBUG(kDebugServer, "No private key folder: %s\n", folder.c_str());
        return {};
    }
    return folder;
}

bool userKeys(KeyPair* keys) {
    aZmq_Init();
    const std::string folder = keyFolder();
    if (folder.empty()) return false;
    const std::string path = folder + "/" + kUserKey;
    const std::string secretPath = path + kSecretSuffix;
    // A pair is made only when no secret file exists; an existing one is never replaced here.
    if (::access(secretPath.c_str(), F_OK) != 0) {
        zcert_t* fresh = zcert_new();
        if (fresh == nullptr) return false;
        // Two processes making the first key at once both end up with the one that was
        // linked first.
        sSaveOnce(fresh, secretPath, true, false);
        zcert_destroy(&fresh);
    }
    // Checked whether the file was just made or found, and whichever process's key ended up
    // linked.
    if (!sPrivateFile(secretPath)) return false;
    // Loading by the public name, czmq reads the "_secret" file beside it first, so both halves
    // come back.
    zcert_t* cert = zcert_load(path.c_str());
    if (cert == nullptr || sIsZeroKey(zcert_secret_txt(cert))) {
        zcert_destroy(&cert);
        return false;
    }
    // After this, the public file is rewritten by replacement when missing, not private, or
    // holding another key than the secret file's.
    keys->publicKey = zcert_public_txt(cert);
    keys->secretKey = zcert_secret_txt(cert);
    // The public half, for copying to the certificate folders of servers elsewhere.
    if (::access(path.c_str(), F_OK) != 0 || !sPrivateFile(path) ||
        sPublicKeyOf(path) != keys->publicKey)
        sSaveOnce(cert, path, false, true);
    zcert_destroy(&cert);
    return true;
}

std::vector<std::string> folderKeys(const std::string& folder) {
    std::vector<std::string> keys;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return keys;
    // Keys come back in the order the folder lists them, not sorted.
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Skips ".", ".." and hidden files.
        if (name.empty() || name[0] == '.') continue;
        // Names ending in "_secret" are skipped, e.g. "a.key_secret".
        if (name.size() >= std::strlen(kSecretSuffix) &&
            name.compare(name.size() - std::strlen(kSecretSuffix), std::string::npos,
                         kSecretSuffix) == 0)
            continue;
        const std::string path = folder + "/" + name;
        struct stat st {};
        // Unlike the key-file checks, stat follows links, so a link to a regular file is read.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // zcert_load would take a secret file beside it first: read the public half alone.
        zconfig_t* config = zconfig_load(path.c_str());
        const char* text =
            config != nullptr ? zconfig_get(config, "curve/public-key", nullptr) : nullptr;
        uint8_t binary[32];
        if (text != nullptr && std::strlen(text) == 40 && zmq_z85_decode(binary, text) != nullptr)
            keys.emplace_back(text);
        zconfig_destroy(&config);
    }
    ::closedir(dir);
    return keys;
}

bool applyServerKeys(_zsock_t* socket, KeyPair* keys) {
    // The caller's KeyPair is filled as well, for its own use.
    if (!userKeys(keys)) return false;
    zsock_set_curve_publickey(socket, keys->publicKey.c_str());
    zsock_set_curve_secretkey(socket, keys->secretKey.c_str());
    zsock_set_curve_server(socket, 1);
    return true;
}

bool applyClientKeys(_zsock_t* socket, const char* serverAddress) {
    KeyPair keys;
    if (!userKeys(&keys)) return false;
    // By default the server is expected to hold this user's own key, as a local server does.
    std::string server = keys.publicKey;
    const std::string folder = keyFolder();
    // A null address keeps the user's key; an address with '/' is never looked up, so the name
    // cannot leave the servers folder.
    if (serverAddress != nullptr && std::strchr(serverAddress, '/') == nullptr) {
        const std::string known =
            sPublicKeyOf(folder + "/" + kServers + "/" + serverAddress + ".key");
        if (!known.empty()) server = known;
    }
    zsock_set_curve_publickey(socket, keys.publicKey.c_str());
    zsock_set_curve_secretkey(socket, keys.secretKey.c_str());
    zsock_set_curve_serverkey(socket, server.c_str());
    return true;
}

std::vector<bool> probeServers(const std::vector<linkSpec>& servers, int timeoutMs) {
    // Every probe starts refused; one that fails setup or runs out of time stays so.
    std::vector<bool> admitted(servers.size(), false);
    aZmq_Init();
    struct Probe {
        zsock_t* dealer = nullptr;
        zsock_t* monitor = nullptr;
        bool done = false;
    };
    // Shared across calls and threads, so every monitor gets its own inproc endpoint.
    static std::atomic<unsigned> probes{0};
    std::vector<Probe> p(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) {
        char address[INET_ADDRSTRLEN] = {};
        in_addr a{};
        a.s_addr = servers[i].ip_address;
        ::inet_ntop(AF_INET, &a, address, sizeof address);
        char endpoint[64];
        std::snprintf(endpoint, sizeof endpoint, "inproc://vorlixane-probe-%u", ++probes);
        p[i].dealer = zsock_new(ZMQ_DEALER);
        p[i].monitor = zsock_new(ZMQ_PAIR);
        // A probe with no sockets is finished at once and counts as refused.
        if (p[i].dealer == nullptr || p[i].monitor == nullptr) {
            p[i].done = true;
            continue;
        }
        // Linger 0 lets the dealer close at once with nothing queued.
        zsock_set_linger(p[i].dealer, 0);
        // The monitor is set up and connected before the dealer connects, so the handshake event
        // cannot be missed; any failed step ends this probe as refused.
        if (!applyClientKeys(p[i].dealer, address) ||
            zmq_socket_monitor(zsock_resolve(p[i].dealer), endpoint,
                               ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH |
                                   ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                                   ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                                   ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_DISCONNECTED) != 0 ||
            zsock_connect(p[i].monitor, "%s", endpoint) != 0 ||
            zsock_connect(p[i].dealer, "tcp://%s:%u", address,
                          static_cast<unsigned>(servers[i].port)) != 0)
            p[i].done = true;
    }
    // One deadline for all probes, since they run side by side.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Rebuilt each pass from the probes still waiting.
        std::vector<zmq_pollitem_t> items;
        std::vector<size_t> which;
        for (size_t i = 0; i < p.size(); ++i) {
            if (p[i].done) continue;
            items.push_back({zsock_resolve(p[i].monitor), 0, ZMQ_POLLIN, 0});
            which.push_back(i);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - std::chrono::steady_clock::now())
                              .count();
        if (items.empty() || left <= 0) break;
        // A timeout or interrupted poll loops back; the recomputed time left then ends the wait.
        if (zmq_poll(items.data(), static_cast<int>(items.size()), static_cast<long>(left)) <= 0)
            continue;
        for (size_t k = 0; k < items.size(); ++k) {
            if (!(items[k].revents & ZMQ_POLLIN)) continue;
            Probe& probe = p[which[k]];
            zmsg_t* event = zmsg_recv(probe.monitor);
            zframe_t* head = event != nullptr ? zmsg_first(event) : nullptr;
            // A monitor event's first frame is six bytes: a 16-bit event number, then a 32-bit
            // value.
            if (head != nullptr && zframe_size(head) == 6) {
                uint16_t kind = 0;
                // Copied instead of cast, as the frame data need not be aligned.
                std::memcpy(&kind, zframe_data(head), sizeof kind);
                // Any listed event ends the probe; only a succeeded handshake admits, so a retried
                // connection or a disconnect counts as refused.
                probe.done = true;
                admitted[which[k]] = kind == ZMQ_EVENT_HANDSHAKE_SUCCEEDED;
            }
            zmsg_destroy(&event);
        }
    }
    for (Probe& probe : p) {
        // Monitoring stops before the sockets close.
        if (probe.dealer != nullptr) zmq_socket_monitor(zsock_resolve(probe.dealer), nullptr, 0);
        zsock_destroy(&probe.monitor);
        zsock_destroy(&probe.dealer);
    }
    return admitted;
}

uint64_t admit(const std::set<std::string>& keys) {
    aZmq_Init();
    Admission& a = sAdmission();
    std::lock_guard<std::mutex> guard(a.lock);
    const uint64_t token = a.nextToken++;
    // A rebuild is needed for the first list or for any key not already in the union; e.g. with
    // {A,B} registered, admitting {B} keeps the handler, admitting {C} rebuilds.
    bool changed = a.lists.empty();
    if (!changed) {
        std::set<std::string> all;
        for (const auto& [t, k] : a.lists)
            all.insert(k.begin(), k.end());
        for (const std::string& key : keys)
            changed = changed || all.count(key) == 0;
    }
    a.lists.emplace(token, keys);
    // A handler missing after a failed rebuild is retried even when the keys add nothing.
    if (changed || a.handler == nullptr) a.rebuild();
    return token;
}

void withdraw(uint64_t token) {
    Admission& a = sAdmission();
    std::lock_guard<std::mutex> guard(a.lock);
    auto it = a.lists.find(token);
    // An unknown or already withdrawn token changes nothing.
    if (it == a.lists.end()) return;
    // Moved out before the entry is erased.
    const std::set<std::string> gone = std::move(it->second);
    a.lists.erase(it);
    bool changed = a.lists.empty();
    // Rebuilds only when some withdrawn key is held by no other list; e.g. withdrawing {B} while
    // {A,B} stays changes nothing.
    for (const std::string& key : gone) {
        bool kept = false;
        for (const auto& [t, keys] : a.lists)
            kept = kept || keys.count(key) != 0;
        changed = changed || !kept;
    }
    // Keys no other server admits are refused from now on; the last server takes the handler
    // along.
    if (changed) a.rebuild();
}

} // namespace vxaccess
