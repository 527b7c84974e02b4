// Send authorization: every envelope a user sends carries exactly one token proving that the sender
// may write to the recipient. A proof of work, an invite claim or a QR invite makes the envelope a
// contact request; the recipient's accept receipt makes it an ordinary message.
//
// The checks here need no session, so the node that takes a client's "send_message" and the node
// that receives the envelope from another node (its home, or the node where the recipient is
// online) run the same code, each with its own stores: its own revocation store, its own replay
// memory and its own signing key.
//
// What a receiving node can check of an invite claim: a claim receipt is signed by the node where
// the invite was claimed, and nodes publish no signing keys, so only a claim this node signed can
// have its signature verified. A sending node passes only claims it signed itself, so a claim that
// reaches another node was signed by a key that node does not know. ClaimSigner::kAnyNode (what a
// receiver uses unless it requires full proof) still checks everything but the signature: the
// binding to both parties and to the envelope, the identifiers' form, the 48-hour age and the
// replay memory; the envelope stays a contact request, so such a claim can never pass a message
// off as coming from a contact. ClaimSigner::kThisNode refuses it ("claim_invalid").
//
// Threads: every function may be called from any thread at once; the caches lock themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/crypto/crypto.h"
#include "internal/crypto/tokens.h"
#include "internal/protocol/protocol.h"
#include "platform/clock/clock.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"

namespace talvenor::revocations {
class Store;
}

namespace talvenor::sendauth {

using platform::Result;
using platform::UnixSeconds;
using platform::WallClock;

// The authorization members, under the names and in the JSON form of the "send_message" payload;
// each is left out of the JSON when absent.
struct Authorization {
  std::optional<crypto::PowToken> pow;                  // "pow"
  std::optional<crypto::AcceptReceipt> accept_receipt;  // "accept_receipt"
  std::optional<crypto::ClaimReceipt> invite_claim;     // "invite_claim"
  std::optional<crypto::QrInviteToken> qr_invite;       // "qr_invite"

  // How many of the members are present.
  int count() const {
    return int(pow.has_value()) + int(accept_receipt.has_value()) + int(invite_claim.has_value()) +
           int(qr_invite.has_value());
  }
  bool empty() const { return count() == 0; }
};

// Reads the members from an object reader: a member present and not null counts as given, whatever
// its fields hold; a member of the wrong type fails the reader.
void ReadAuthorization(platform::json::Reader& r, Authorization* auth);
// Appends the present members to the writer.
void WriteAuthorization(platform::json::Writer& w, const Authorization& auth);

// Replay memory of used tokens, in memory only. Bounded: at capacity the oldest entry is dropped
// (and its token can be used again). Expired entries go only when their key comes again or when
// they reach the back of the list; there is no sweeper. Safe from any thread.
class UsedTokenCache {
 public:
  static constexpr size_t kCapacity = 300000;

  explicit UsedTokenCache(WallClock now = {}, size_t capacity = kCapacity);

  // True when the key is marked and not expired (the entry is left as it is); otherwise marks it
  // for ttl and returns false. A non-empty tag names what used the token: the same key with the
  // same tag again is not a replay (a node retrying one envelope), with another tag it is.
  bool SeenOrMark(std::string_view key, std::chrono::seconds ttl, std::string_view tag = {});
  size_t size() const;

 private:
  struct Entry {
    std::string key;
    int64_t expiry;  // Unix seconds
    std::string tag;
  };
  WallClock now_;
  const size_t cap_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;                                                // newest at the front
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views into entries_
};

// Accept receipts whose signature already verified, keyed by the receipt's exact fields, so that
// the Ed25519 check runs once per receipt instead of once per message. Revocation is still asked
// on every message. Bounded, oldest first out. Safe from any thread.
class VerifiedReceiptCache {
 public:
  static constexpr size_t kCapacity = 65536;
  explicit VerifiedReceiptCache(size_t capacity = kCapacity);

  bool Contains(const crypto::AcceptReceipt& receipt) const;
  void Add(const crypto::AcceptReceipt& receipt);

 private:
  static std::string Key(const crypto::AcceptReceipt& receipt);
  struct Shard {
    mutable std::mutex mu;
    std::list<std::string> order;  // newest at the front
    std::unordered_map<std::string_view, std::list<std::string>::iterator> index;
  };
  static constexpr size_t kShards = 16;
  Shard& ShardFor(std::string_view key) const;
  const size_t shard_cap_;
  mutable Shard shards_[kShards];
};

// Built once at start-up and shared by every session and by the deliver handler.
struct ValidatorDeps {
  crypto::PublicKey node_pub{};  // verifies claim receipts this node issued
  crypto::PrivateKey node_priv{};
  std::shared_ptr<UsedTokenCache> token_cache;
  std::shared_ptr<revocations::Store> revocations;
  WallClock now;  // system time when empty
  // Leading zero bits a proof of work needs; 0 or less means 18.
  int required_pow_bits = 0;
  // Optional; without it every accept receipt is verified.
  std::shared_ptr<VerifiedReceiptCache> receipt_cache;
};

inline constexpr int kDefaultPowBits = 18;
inline constexpr int64_t kPowWindowSeconds = 3600;
inline constexpr int64_t kClaimLifetimeSeconds = 172800;

// The refusals; each text is the reason code the client is answered with.
const platform::Error& ErrInternal();                // "internal_error"
const platform::Error& ErrMissingAuthorization();    // "missing_authorization"
const platform::Error& ErrMultipleAuthorizations();  // "multiple_authorizations"
const platform::Error& ErrPowBinding();              // "pow_binding"
const platform::Error& ErrPowStale();                // "pow_stale"
const platform::Error& ErrPowInsufficient();         // "pow_insufficient"
const platform::Error& ErrPowReplay();               // "pow_replay"
const platform::Error& ErrReceiptBinding();          // "receipt_binding"
const platform::Error& ErrReceiptInvalid();          // "receipt_invalid"
const platform::Error& ErrReceiptRevoked();          // "receipt_revoked"
const platform::Error& ErrClaimBinding();            // "claim_binding"
const platform::Error& ErrClaimInvalid();            // "claim_invalid"
const platform::Error& ErrClaimStale();              // "claim_stale"
const platform::Error& ErrClaimAlreadyConsumed();    // "claim_already_consumed"
const platform::Error& ErrQrBinding();               // "qr_binding"
const platform::Error& ErrQrInvalid();               // "qr_invalid"
const platform::Error& ErrQrExpired();               // "qr_expired"
const platform::Error& ErrQrAlreadyConsumed();       // "qr_already_consumed"

// True when the error is one of the token refusals above (not a store failure).
bool IsRefusal(const platform::Error& err);

// Whose signature an invite claim may carry (see the top of this file).
enum class ClaimSigner { kThisNode, kAnyNode };

struct CheckOptions {
  ClaimSigner claim_signer = ClaimSigner::kThisNode;
  // The replay tag (UsedTokenCache::SeenOrMark); empty for a client's own send.
  std::string_view replay_tag;
};

// Checks that the envelope carries exactly one token and that it passes. Returns whether the
// envelope is a contact request. Fails with one of the refusals above (ErrInternal() without a
// token cache for a token that needs it) or, when the revocation lookup fails, "revocations:
// <cause>". A token refused before its replay step is not marked, so a corrected token may be
// sent again.
Result<bool> CheckAuthorization(const ValidatorDeps& deps, const protocol::Envelope& env,
                                const Authorization& auth, CheckOptions options = {});

// The replay keys: the first 16 bytes of SHA-256 over the token texts as received.
std::string PowReplayKey(const crypto::PowToken& pow);
std::string ClaimReplayKey(const crypto::ClaimReceipt& claim);
std::string QrReplayKey(const crypto::QrInviteToken& qr, std::string_view from);

}  // namespace talvenor::sendauth
