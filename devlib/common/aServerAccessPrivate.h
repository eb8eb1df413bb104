/*
 * Who may use a local packet server: CURVE keys and their admission.
 *
 * Every user has one key pair, kept in the user's runtime folder ($XDG_RUNTIME_DIR/vorlixane,
 * or /tmp/vorlixane-UID when the session has none): "user.key_secret" (both halves) and
 * "user.key" (the public half), mode 0600 in a folder of mode 0700, made on first use. A server
 * speaks CURVE with that pair; a client of the same user finds it there, so only processes that
 * can read the user's secret key get in. A client reaches a server on another machine with the
 * public key in "servers/ADDRESS.key" of the same folder, or with its user's own.
 *
 * Admission is checked twice: the process's ZAP handler (czmq's zauth) refuses the handshake of
 * a key no running server admits, and each server checks every frame's key against its own
 * list, so that two servers with different lists in one process keep them apart.
 */
#ifndef VORLIXANE_ASERVERACCESSPRIVATE_H
#define VORLIXANE_ASERVERACCESSPRIVATE_H

#ifndef __cplusplus
#error "aServerAccessPrivate.h is C++ only"
#endif

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "aLinkSpec.h"

struct _zsock_t;

namespace vxaccess {

struct KeyPair {
    std::string publicKey; /* Z85, 40 characters */
    std::string secretKey;
};

/* The folder of the user's keys, made when missing; empty when it cannot be made, or is not a
 * folder that only this user can reach. */
std::string keyFolder();

/* The user's key pair, made on first use; false when there is no usable folder or key file. */
bool userKeys(KeyPair* keys);

/* The public keys of the certificates in a folder (czmq certificate files; secret files are
 * skipped). */
std::vector<std::string> folderKeys(const std::string& folder);

/* Makes the socket a CURVE server with the user's keys; false without them. */
bool applyServerKeys(_zsock_t* socket, KeyPair* keys);

/* Makes the socket a CURVE client of the server at that dotted address; false without keys. */
bool applyClientKeys(_zsock_t* socket, const char* serverAddress);

/* Which of the servers (packet-server specifiers) let this process in: a CURVE handshake with
 * each, all at once, given the time. */
std::vector<bool> probeServers(const std::vector<linkSpec>& servers, int timeoutMs);

/* The keys a running server admits, for the process's ZAP handler; the handler runs while any
 * server is registered. The token goes back to unregister. */
uint64_t admit(const std::set<std::string>& keys);
void withdraw(uint64_t token);

} // namespace vxaccess

#endif
