// The admin audit ledger (relay_audit.db): every state-changing admin operation and every notable
// authentication event, in two capped buckets so a flood of failed sign-ins cannot push the
// operator's actions out of the record.
//
// Buckets: "actions" (kind "action", the newest 5000 kept) and "auth" (kind "auth", the newest
// 1000 kept). Key: the entry's sequence number in its own bucket, 8 bytes big-endian, counting
// 1, 2, 3, ...; value: the entry as JSON with "seq" set to that number.
//
// Threads: safe from any thread; each operation is one transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/kv/kv.h"

namespace talvenor::audit {

using platform::Result;
using platform::Status;

inline constexpr std::string_view kActionsBucket = "actions";
inline constexpr std::string_view kAuthBucket = "auth";
inline constexpr uint64_t kActionCap = 5000;
inline constexpr uint64_t kAuthCap = 1000;
// List's limit when the caller gives none (0 or less).
inline constexpr int kDefaultLimit = 200;

inline constexpr std::string_view kKindAction = "action";
inline constexpr std::string_view kKindAuth = "auth";

// JSON keys in this order: seq, ts, kind, action, target, detail, result, err, remote (the last
// four and target left out when empty).
struct Entry {
  uint64_t seq = 0;
  int64_t ts = 0;  // Unix milliseconds
  std::string kind;
  std::string action;
  std::string target;
  std::string detail;
  std::string result;  // "ok" or "error"
  std::string err;
  std::string remote;
};

std::string Encode(const Entry& e);
Result<Entry> Decode(std::string_view text);

// What the admin service needs of a ledger.
class AuditStore {
 public:
  virtual ~AuditStore() = default;
  virtual Result<std::vector<Entry>> List(int limit) = 0;
  virtual Status Record(Entry entry) = 0;
};

class Store : public AuditStore {
 public:
  // Creates both buckets when missing ("audit: create buckets: <cause>").
  static Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<platform::kv::Db> db);
  explicit Store(std::shared_ptr<platform::kv::Db> db) : db_(std::move(db)) {}

  // Appends the entry to its kind's bucket (a zero ts is stamped now) and drops the oldest entries
  // beyond the cap, in one transaction. Another kind fails with "audit: unknown kind \"<kind>\"".
  Status Record(Entry entry) override;
  // The newest entries of both buckets, newest first, the limit shared fairly between them (each
  // bucket gets half when it has that many, the rest goes to whichever has more).
  Result<std::vector<Entry>> List(int limit) override;
  // Entries in both buckets together.
  Result<uint64_t> Count();

 private:
  std::shared_ptr<platform::kv::Db> db_;
};

}  // namespace talvenor::audit
