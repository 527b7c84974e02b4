// Group state (groups.db): the newest accepted signed snapshot of each group, stored exactly as
// the client sent it, and the group requests' rules around it (publishing, fetching, and the
// creator's signed deletion that leaves a tombstone).
//
// Bucket "groups": group_id -> {"snapshot_json","sig_b64"}, both texts exactly as received.
//
// A snapshot is signed JSON, so it is decoded strictly: a member name that occurs twice, or one
// that differs from a field's name only in letter case, refuses the whole text, and an integer
// field must hold an integer. Its signature is checked over the bytes received.
//
// The creator of a group is the created_by_pub_key of its version 0; later versions keep it, so
// the creator's right to delete cannot pass to anyone else. A tombstone bars a group only when the
// group's creator left it: groups share the tombstone key space with channels, and a stranger's
// deletion of a look-alike with the same ID proves nothing about this group.
//
// Each store operation is one transaction; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tombstones/tombstones.h"
#include "platform/errors/errors.h"
#include "platform/kv/kv.h"

namespace talvenor::groups {

using platform::Result;
using platform::Status;

inline constexpr std::string_view kBucket = "groups";
// The member bound of client requests: 200 members are accepted, 201 are not.
inline constexpr size_t kMaxMembers = 200;
// A snapshot of 200 members takes about 30 KiB; anything past this is refused unread.
inline constexpr size_t kMaxSnapshotBytes = 128 << 10;

// Refusals; each text is the reason code sent to clients.
const platform::Error& ErrBadJson();         // "bad_json"
const platform::Error& ErrTooLarge();        // "too_large": a text over its size bound
const platform::Error& ErrTooManyMembers();  // "too_many_members"
const platform::Error& ErrBadSig();          // "bad_sig"
const platform::Error& ErrStaleVersion();    // "stale_version"
const platform::Error& ErrNotAdmin();        // "not_admin"
const platform::Error& ErrBadV0Creator();    // "bad_v0_creator"
const platform::Error& ErrNotCreator();      // "not_creator": not the group's creator
const platform::Error& ErrDeleted();         // "deleted"
const platform::Error& ErrNotFound();        // "not_found"

struct Member {
  std::string pub_key;
  std::string role;  // "ADMIN" or "MEMBER"
  int64_t added_at_ms = 0;
  std::string added_by_pub_key;
};

struct Snapshot {
  std::string group_id;
  std::string name;
  int64_t created_at_ms = 0;
  std::string created_by_pub_key;
  int64_t version = 0;
  std::vector<Member> members;
  std::string signed_by_admin_pub_key;
  int64_t signed_at_ms = 0;

  // Whether pub_key is listed, whatever its role (the group call service's membership test).
  bool HasMember(std::string_view pub_key) const;
};

// Decodes a snapshot text strictly (ErrBadJson, or ErrTooLarge past kMaxSnapshotBytes).
Result<Snapshot> ParseSnapshot(std::string_view snapshot_json);

// A stored group: the texts as received.
struct Stored {
  std::string snapshot_json;
  std::string sig_b64;
};

class Store {
 public:
  // Creates the bucket on db, which start-up opened (groups.db, mode 0600, 1-second lock wait).
  static Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<platform::kv::Db> db);

  // Checks and stores a snapshot, in this order: ErrTooLarge, ErrBadJson; more than max_members
  // members ErrTooManyMembers; sig_b64 is not signed_by_admin_pub_key's signature over the text
  // ErrBadSig. Then, in one transaction, against the stored version: a version not above it
  // ErrStaleVersion; a signer not listed with role "ADMIN" there ErrNotAdmin; another
  // created_by_pub_key ErrNotCreator. Without a stored version: a version other than 0
  // ErrStaleVersion, a signer other than created_by_pub_key ErrBadV0Creator (the creator need not
  // be a member). The database refuses an empty group_id. Returns the parsed snapshot.
  Result<Snapshot> Put(std::string_view snapshot_json, std::string_view sig_b64,
                       size_t max_members);
  // Put for a caller that parsed snapshot_json already (into snap).
  Result<Snapshot> PutParsed(Snapshot snap, std::string_view snapshot_json,
                             std::string_view sig_b64, size_t max_members);
  Result<std::optional<Stored>> Get(std::string_view group_id) const;
  // Removes the group; a missing one is not an error.
  Status Delete(std::string_view group_id);
  Result<uint64_t> Count() const;

  explicit Store(std::shared_ptr<platform::kv::Db> db) : db_(std::move(db)) {}

 private:
  std::shared_ptr<platform::kv::Db> db_;
};

// ---- the group requests' rules; tombstones may be null (nothing is then judged deleted)

// "group_state_publish": request_group_id is the request's own group_id. A tombstone of the
// group's creator (the stored group's, else the snapshot's) gives ErrDeleted; a snapshot whose
// non-empty group_id differs from request_group_id ErrBadJson; then Store::Put with kMaxMembers.
Result<Snapshot> Publish(Store& store, const tombstones::Store* tombstones,
                         std::string_view request_group_id, std::string_view snapshot_json,
                         std::string_view sig_b64);

// "group_state_fetch": the stored group, or the tombstone that proves its deletion, or
// ErrNotFound. A stored group is hidden only by its own creator's tombstone; without a stored
// group any tombstone of the ID answers.
struct Fetched {
  std::optional<Stored> group;
  std::optional<tombstones::Record> deleted;
};
Result<Fetched> Fetch(const Store& store, const tombstones::Store* tombstones,
                      std::string_view group_id);

// "group_delete": the stored group's creator signed the deletion (tombstones::VerifyDeletion,
// else ErrNotCreator); the tombstone is written (first write wins) and the group removed; returns
// the creator. Without a stored group: nullopt when the ID has a tombstone (a repeated deletion
// succeeds), else ErrNotFound. Any other failure (no tombstone store, a store error) is returned
// as it is.
Result<std::optional<std::string>> DeleteSigned(Store& store, tombstones::Store* tombstones,
                                                std::string_view group_id, int64_t deleted_at_ms,
                                                std::string_view sig_b64);

}  // namespace talvenor::groups
