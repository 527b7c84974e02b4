// The node's three key files. Each is read when present and usable, otherwise created; every file
// written here has mode 0600 and is replaced atomically (written beside, then renamed), so a crash
// while writing never leaves a torn key behind.
#pragma once

#include <string>
#include <string_view>

#include "platform/crypto/crypto.h"
#include "platform/errors/errors.h"
#include "platform/p2p/keys/keys.h"

namespace talvenor::node {

inline constexpr char kLibp2pKeyFile[] = "libp2p_ed25519.key";
inline constexpr char kNodeKeyFile[] = "node_ed25519.key";
inline constexpr char kTurnSecretFile[] = "turn_auth_secret";

inline constexpr size_t kNodeKeyLen = platform::crypto::kEd25519PrivateKeySize;  // seed, public key
inline constexpr size_t kTurnSecretLen = 32;  // a shorter file is replaced by this many fresh bytes

// The peer identity of the peer-to-peer host, in the libp2p private-key encoding. A file that is
// missing, empty, unreadable or does not decode is replaced by a fresh key (and so a new peer ID).
// Errors: "generate libp2p key: ...", "marshal libp2p key: ...", "write libp2p key: ...".
platform::Result<platform::p2p::PrivateKey> LoadOrCreateLibp2pKey(const std::string& path);

struct NodeSigner {
  platform::crypto::Ed25519PublicKey public_key;    // bytes 32..63 of the file
  platform::crypto::Ed25519PrivateKey private_key;  // the whole file
};

// The node signing key: exactly 64 raw bytes, seed then public key, taken as they are. Created
// when the file does not exist. Errors: "read node key: ...", "node key len = N, want 64",
// "write node key: ...".
platform::Result<NodeSigner> LoadOrCreateNodeSigner(const std::string& path);

// The TURN relay's shared secret: the whole file when it holds at least 32 bytes, otherwise 32
// fresh random bytes written over it. Errors: "generate secret: ...", "write secret: ...".
platform::Result<std::string> LoadOrCreateTurnSecret(const std::string& path);

// Writes data to path with mode 0600, replacing any earlier file in one rename.
platform::Status WritePrivateFile(const std::string& path, std::string_view data);

}  // namespace talvenor::node
