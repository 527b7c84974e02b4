// The node's ban list (relay_bans.db, bucket "bans"): one record per banned user, keyed by the
// user's public key. The client endpoint asks it at every connect; the admin service edits it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/wsapi/server.h"
#include "platform/errors/errors.h"
#include "platform/kv/kv.h"

namespace talvenor::banlist {

using platform::Result;
using platform::Status;

inline constexpr std::string_view kBucket = "bans";

// Stored as JSON {"pubkey","reason","bannedAt"}.
struct Record {
  std::string pubkey;
  std::string reason;
  int64_t banned_at = 0;  // Unix milliseconds
};

// Each operation is one transaction; safe from any thread.
class Store : public wsapi::BanChecker {
 public:
  // Creates the bucket on the database when it is missing ("banlist: create bucket: <cause>").
  static Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<platform::kv::Db> db);

  // Bans the user with the reason, stamped now; a ban already there is replaced.
  Status Ban(std::string_view pubkey, std::string_view reason);
  // Lifts the ban; lifting one that does not exist is not an error.
  Status Unban(std::string_view pubkey);
  // Whether a ban is stored under the key.
  Result<bool> IsBanned(std::string_view pubkey) override;
  // Every record that decodes, in key order; undecodable values are skipped.
  Result<std::vector<Record>> List();
  // The number of stored bans.
  Result<uint64_t> Count();

  explicit Store(std::shared_ptr<platform::kv::Db> db) : db_(std::move(db)) {}

 private:
  std::shared_ptr<platform::kv::Db> db_;
};

}  // namespace talvenor::banlist
