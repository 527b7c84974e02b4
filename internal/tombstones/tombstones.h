// Tombstones of deleted channels and groups (tombstones.db), kept so that a deleted object is not
// recreated and so that any later fetch can prove the deletion with the creator's signature.
// Channel IDs and group IDs share one key space.
//
// Bucket "tombstones": id -> Record (JSON) of the first deletion of that ID.
// Bucket "tombstones_by": SHA-256(id) (32 raw bytes) followed by the deleting key -> Record, for a
//   later deletion of the same ID by another key.
//
// A tombstone proves only that its deleting key deleted an object with that ID; it says nothing
// about another creator's object that carries the same ID. A caller therefore honours a tombstone
// only when it was left by the creator of the object concerned, which FindBy answers. Keeping one
// tombstone per deleting key means that a stranger who deleted a look-alike first cannot swallow
// the real creator's deletion.
//
// Each operation is one transaction; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/kv/kv.h"

namespace talvenor::tombstones {

using platform::Result;
using platform::Status;

inline constexpr std::string_view kBucket = "tombstones";
inline constexpr std::string_view kByDeleterBucket = "tombstones_by";

// {"deleted_by_pub_key","deleted_at_ms","sig_b64"}: the creator key, the deletion time and the
// creator's deletion signature (both texts unpadded URL-safe base64).
struct Record {
  std::string deleted_by_pub_key;
  int64_t deleted_at_ms = 0;
  std::string sig_b64;

  bool operator==(const Record&) const = default;
};
std::string EncodeRecord(const Record& rec);
Result<Record> DecodeRecord(std::string_view text);

// The bytes a deletion signs: id + "|delete|" + the decimal text of deleted_at_ms.
std::string DeletionInput(std::string_view id, int64_t deleted_at_ms);

// True when sig_b64 is creator_pub_key's Ed25519 signature over DeletionInput(id,
// deleted_at_ms); both texts unpadded URL-safe base64 (a 32-byte key, a 64-byte signature).
bool VerifyDeletion(std::string_view creator_pub_key, std::string_view id, int64_t deleted_at_ms,
                    std::string_view sig_b64);

// Refusals of a signed deletion, shared by channels and groups: nothing is stored under the ID and
// no tombstone proves a deletion ("not_found"); the signature is not the stored object's
// creator's ("not_creator").
const platform::Error& ErrNotFound();
const platform::Error& ErrNotCreator();

class Store;

// The creator's signed deletion of a stored channel or group. `creator` is the stored object's
// creator key, nullopt when nothing is stored under id. The signature must be the creator's
// (ErrNotCreator); then the tombstone is written (first write wins), `remove` deletes the object
// and the creator is returned. Without a stored object: nullopt when id has a tombstone (a
// repeated deletion succeeds), else ErrNotFound. A stored object without a creator, a missing
// tombstone store and every store failure (remove's included) are returned as errors.
Result<std::optional<std::string>> DeleteSigned(Store* tombstones, std::string_view id,
                                                std::optional<std::string> creator,
                                                int64_t deleted_at_ms, std::string_view sig_b64,
                                                const std::function<Status()>& remove);

class Store {
 public:
  // Opens (creating) the database file with mode 0600 and a 2-second lock wait ("open tombstones
  // db: <cause>").
  static Result<std::shared_ptr<Store>> NewStore(const std::string& path);

  // Records the deletion of id by rec.deleted_by_pub_key. The first write wins for each deleting
  // key: when that key already left a tombstone for id nothing changes and no error is returned.
  // The database refuses an empty id or one over 511 bytes.
  Status Put(std::string_view id, const Record& rec);
  // The first tombstone of id, whoever left it.
  Result<std::optional<Record>> Get(std::string_view id) const;
  // The tombstone deleted_by left for id, if any.
  Result<std::optional<Record>> FindBy(std::string_view id, std::string_view deleted_by) const;
  // The number of tombstoned IDs.
  Result<uint64_t> Count() const;
  void Close();

  explicit Store(std::unique_ptr<platform::kv::Db> db) : db_(std::move(db)) {}

 private:
  std::unique_ptr<platform::kv::Db> db_;
};

}  // namespace talvenor::tombstones
