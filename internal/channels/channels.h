// Broadcast channels on one node: the signed channel state (this header), posts (posts.h),
// comments with the channel rate limiter (comments.h, limiter.h) and local subscriptions
// (subs.h), all in the shared channels database file. Replication to other nodes goes through
// replication.h.
//
// Channel state: bucket "channels", channel ID -> {"snapshot_json","sig_b64"}, both texts exactly
// as the client sent them. A snapshot is signed over its exact bytes; the node never rewrites one.
// Version 0 comes from its creator, who must be one of its admins; every later version is higher
// than the stored one and signed by an admin of the version it replaces.
//
// Keys of the shared file put the channel ID first and "/" after it. A channel ID may itself hold
// "/", so every walk under a channel's prefix takes only the keys whose rest has the exact shape
// of that channel's entries (detail/keys.h); the IDs of posts and comments never hold "/", so a
// key has one reading.
//
// Every store here is safe from any thread: each operation is one transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/kv/kv.h"

namespace talvenor::channels {

using platform::Error;
using platform::Result;
using platform::Status;

inline constexpr std::string_view kChannelsBucket = "channels";

// Refusals. Their texts are the reason codes sent to clients.
const Error& ErrBadJson();                // "bad_json"
const Error& ErrBadSig();                 // "bad_sig"
const Error& ErrStaleVersion();           // "stale_version"
const Error& ErrNotAdmin();               // "not_admin"
const Error& ErrBadV0Creator();           // "bad_v0_creator"
const Error& ErrUnknownChannel();         // "unknown_channel"
const Error& ErrImmutableFieldChanged();  // "immutable_field_changed"
const Error& ErrNotAuthorOrAdmin();       // "not_author_or_admin"
const Error& ErrUnknownPost();            // "unknown_post"
const Error& ErrCommentsDisabled();       // "comments_disabled"
const Error& ErrBannedInChannel();        // "banned_in_channel"
const Error& ErrSlowMode();               // "slow_mode"
const Error& ErrRateLimited();            // "rate_limited"

// The signed settings of a channel. Public keys are unpadded URL-safe base64 and compared as
// text.
struct Snapshot {
  std::string channel_id;
  std::string name;
  std::string description;
  std::string avatar_ref;  // left out when empty
  int64_t created_at_ms = 0;
  std::string created_by_pub_key;
  int64_t version = 0;
  std::vector<std::string> admins;
  bool comments_enabled = false;
  std::string signed_by_admin_pub_key;
  int64_t signed_at_ms = 0;
  std::string rules;                         // left out when empty
  int64_t slow_mode_seconds = 0;             // left out when 0
  std::vector<std::string> banned_pub_keys;  // left out when empty
  std::string handle;                        // left out when empty

  bool IsAdmin(std::string_view pub_key) const;
};

// Reads a snapshot text strictly (exact key names, no member twice, integers as integers); the
// error is ErrBadJson() wrapping the cause.
Result<Snapshot> ParseSnapshot(std::string_view snapshot_json);

// What posts and comments ask of the channel state. A channel that is not stored is nullopt.
class ChannelLookup {
 public:
  virtual ~ChannelLookup() = default;
  virtual Result<std::optional<bool>> IsAdmin(std::string_view channel_id,
                                              std::string_view pub_key) = 0;
  virtual Result<std::optional<bool>> CommentsEnabled(std::string_view channel_id) = 0;
  struct Moderation {
    int64_t slow_mode_seconds = 0;
    std::vector<std::string> banned_pub_keys;
  };
  virtual Result<std::optional<Moderation>> GetModeration(std::string_view channel_id) = 0;
};

class Store : public ChannelLookup {
 public:
  // Creates the bucket on the shared file when missing.
  static Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<platform::kv::Db> db);

  // Checks, in this order: the text parses (ErrBadJson); sig_b64 is an Ed25519 signature over the
  // exact bytes by signed_by_admin_pub_key (ErrBadSig); against the stored version, the new one is
  // higher (ErrStaleVersion) and its signer an admin of the stored one (ErrNotAdmin); without one,
  // the version is 0 (ErrStaleVersion) and the signer is the creator, who is among the admins
  // (ErrBadV0Creator). Then stores both texts. An empty channel ID is refused by the database.
  Result<Snapshot> Put(std::string_view snapshot_json, std::string_view sig_b64);
  // A channel another node sent (catch-up, gossip, a channel found by its handle): as Put, except
  // that a channel not stored yet may come at any version, because other nodes keep only the
  // current one. Such a first snapshot is taken when its signer is among its own admins (the trust
  // a version 0 gets) and it is the channel asked for (ErrBadJson otherwise).
  Result<Snapshot> Import(std::string_view channel_id, std::string_view snapshot_json,
                          std::string_view sig_b64);

  struct Stored {
    std::string snapshot_json;
    std::string sig_b64;
  };
  // The stored texts unchanged; nullopt when the channel is not stored.
  Result<std::optional<Stored>> Get(std::string_view channel_id);
  // The stored snapshot, parsed.
  Result<std::optional<Snapshot>> GetSnapshot(std::string_view channel_id);

  Result<std::optional<bool>> IsAdmin(std::string_view channel_id,
                                      std::string_view pub_key) override;
  Result<std::optional<bool>> CommentsEnabled(std::string_view channel_id) override;
  Result<std::optional<Moderation>> GetModeration(std::string_view channel_id) override;

  // Removes the channel's state; absent is not an error.
  Status Delete(std::string_view channel_id);
  // The number of stored channels.
  Result<uint64_t> Count();

  explicit Store(std::shared_ptr<platform::kv::Db> db) : db_(std::move(db)) {}

 private:
  // Put, or Import of the channel import_id when it is set.
  Result<Snapshot> Write(std::string_view snapshot_json, std::string_view sig_b64,
                         std::optional<std::string_view> import_id);

  std::shared_ptr<platform::kv::Db> db_;
};

}  // namespace talvenor::channels
