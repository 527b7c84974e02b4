// Signed user records: the check every node's DHT validator applies to them, their signing and
// proof-of-work inputs, the username rule, and the user store that keeps the records of users
// registered at this node across restarts (registry.h publishes and looks them up).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/protocol.h"
#include "platform/errors/errors.h"
#include "platform/kv/kv.h"

namespace talvenor::identity {

using platform::Error;
using platform::Result;
using platform::Status;
using protocol::UserRecord;

// "corrupt record": a value under a user key that does not decode or does not verify.
const Error& ErrCorruptRecord();
// "taken": the username belongs to another key.
const Error& ErrTaken();
// "stale_timestamp": the record kept for the username is at least as old as this one (the oldest
// record of a name wins, here as in the DHT).
const Error& ErrStaleTimestamp();

// "username|pubkey|x25519_pub|ts|pow_difficulty|pow_nonce": what "sig" signs. "home_nodes" is not
// covered, so a node may fill in its own address.
std::string SigningPayload(const UserRecord& rec);
// "username|pubkey|ts": what the proof of work is over.
std::string PowPayload(const UserRecord& rec);

// In this order: "invalid pubkey: ..", "signature verification failed", "pow difficulty %d < min
// 22", "bad pow nonce: ..", "pow check failed".
Status VerifyRecord(const UserRecord& rec);

// 3 to 20 characters of a-z, 0-9 and "_".
bool ValidUsername(std::string_view username);

inline constexpr std::string_view kUsersBucket = "users";

// relay_users.db, bucket "users": username -> the record's JSON as published. Each operation is
// one transaction; safe from any thread.
class Store {
 public:
  // Creates the bucket on the open file ("identity store: create bucket: <cause>").
  static Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<platform::kv::Db> db);
  explicit Store(std::shared_ptr<platform::kv::Db> db) : db_(std::move(db)) {}

  // Decides, in one update transaction, whether rec becomes the username's record: it does when
  // nothing (or nothing decodable) is stored, or when the stored record has the same key and a
  // later ts. Otherwise nothing is written and the refusal says why: ErrTaken() for another key,
  // ErrStaleTimestamp() for a record that is not older.
  Status Put(const UserRecord& rec);
  Result<std::optional<UserRecord>> Get(std::string_view username) const;
  Status Delete(std::string_view username);
  // Deletes the username's record only while it belongs to pubkey; true when it did.
  Result<bool> DeleteOwned(std::string_view username, std::string_view pubkey);
  Result<uint64_t> Count() const;
  // Every decodable record, in username order.
  Result<std::vector<UserRecord>> List() const;

 private:
  std::shared_ptr<platform::kv::Db> db_;
};

}  // namespace talvenor::identity
