// Moderation reports that users file against channels, posts and comments, and the moderators'
// "hidden" marks (reports.db).
//
// Bucket "reports": "<kind>/<channel>/<target>/<reporter>" -> {"target_kind","channel_id",
// "target_id","reason","reporter_pub","created_at_ms"}; one report per reporter and target, a new
// one replacing the old. Bucket "hidden": "<channel>/<target>" -> "{}"; the key is the mark.
// Kinds: "channel", "post", "comment". Reasons: "spam", "fraud", "abuse", "illegal", "other".
//
// Reporter keys never hold "/", so a walk under "<kind>/<channel>/<target>/" takes only the keys
// whose rest is one component: another target whose ID starts with "<target>/" is not swept in.
// Each operation is one transaction; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "platform/kv/kv.h"

namespace talvenor::reports {

using platform::Error;
using platform::Result;
using platform::Status;

inline constexpr std::string_view kReportsBucket = "reports";
inline constexpr std::string_view kHiddenBucket = "hidden";

const Error& ErrBadTarget();  // "bad_target"
const Error& ErrBadReason();  // "bad_reason"

struct Report {
  std::string target_kind;
  std::string channel_id;
  std::string target_id;
  std::string reason;
  std::string reporter_pub;
  int64_t created_at_ms = 0;
};

// Reads the members of a report (the stored record, or the fields of a request).
void Read(platform::json::Reader& r, Report* rep);

// The moderation view of one target.
struct Group {
  std::string target_kind;
  std::string channel_id;
  std::string target_id;
  uint64_t count = 0;
  std::vector<std::string> reasons;  // distinct, ascending
  int64_t last_at_ms = 0;
  bool hidden = false;
};

class Store {
 public:
  // Creates both buckets on the database when missing.
  static Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<platform::kv::Db> db);

  // ErrBadTarget for an unknown kind, an empty channel, target or reporter, or a reporter key
  // holding "/"; then ErrBadReason for an unknown reason. Replaces the reporter's earlier report
  // on the target.
  Status Put(const Report& report);
  // Every report, grouped per target, most reported first (ties: latest first). Values that do
  // not parse are skipped.
  Result<std::vector<Group>> List();
  Status Hide(std::string_view channel_id, std::string_view target_id);
  Status Unhide(std::string_view channel_id, std::string_view target_id);
  Result<bool> IsHidden(std::string_view channel_id, std::string_view target_id);
  // Deletes the target's reports; its hidden mark stays.
  Status Dismiss(std::string_view kind, std::string_view channel_id, std::string_view target_id);
  // The number of stored reports.
  Result<uint64_t> Count();

  explicit Store(std::shared_ptr<platform::kv::Db> db) : db_(std::move(db)) {}

 private:
  std::shared_ptr<platform::kv::Db> db_;
};

}  // namespace talvenor::reports
