/*
 * Stores moderation reports and hidden marks in two buckets of one key-value database and builds
 * the moderators' grouped view from them. Put validates a report and writes it as JSON under a key
 * that ends in the reporter; List decodes these values again and joins them with the hidden marks,
 * while Dismiss works on the keys alone. The key builders are shared by writers and readers, so a
 * change to their layout cuts off the records already stored.
 */
#include "internal/reports/reports.h"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

#include "platform/json/json.h"

namespace talvenor::reports {

namespace json = platform::json;
namespace kv = platform::kv;

const Error& ErrBadTarget() {
  static const Error e = Error::Sentinel("bad_target");
  return e;
}

const Error& ErrBadReason() {
  static const Error e = Error::Sentinel("bad_reason");
  return e;
}

namespace {

constexpr std::array<std::string_view, 3> kKinds = {"channel", "post", "comment"};
constexpr std::array<std::string_view, 5> kReasons = {"spam", "fraud", "abuse", "illegal", "other"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The trailing "/" keeps "post/chan/p1/" from matching a target such as "p10". Put appends the
// reporter to it, and Dismiss seeks to it.
std::string TargetPrefix(std::string_view kind, std::string_view channel_id,
                         std::string_view target_id) {
  std::string p;
  p.reserve(kind.size() + channel_id.size() + target_id.size() + 3);
  p.append(kind).append("/").append(channel_id).append("/").append(target_id).append("/");
  return p;
}

// The key has no kind, so List shows the mark on every group with this channel and target,
// whatever its kind.
std::string HiddenKey(std::string_view channel_id, std::string_view target_id) {
  std::string k;
  k.reserve(channel_id.size() + 1 + target_id.size());
  k.append(channel_id).append("/").append(target_id);
  return k;
}

// The member names must stay the same as those in Read, which takes the record apart again.
std::string Encode(const Report& r) {
  return json::Writer()
      .String("target_kind", r.target_kind)
      .String("channel_id", r.channel_id)
      .String("target_id", r.target_id)
      .String("reason", r.reason)
      .String("reporter_pub", r.reporter_pub)
      .Int("created_at_ms", r.created_at_ms)
      .Text();
}

Result<Report> Decode(std::string_view text) {
  auto r = json::Reader::Parse(text);
  if (!r) return r.error();
  Report rep;
  // Read returns nothing; the reader keeps any failure, so ok() is checked once after all members.
  Read(*r, &rep);
  if (!r->ok()) return r->status().error();
  return rep;
}

}  // namespace

void Read(json::Reader& r, Report* rep) {
  r.String("target_kind", &rep->target_kind);
  r.String("channel_id", &rep->channel_id);
  r.String("target_id", &rep->target_id);
  r.String("reason", &rep->reason);
  r.String("reporter_pub", &rep->reporter_pub);
  r.Int64("created_at_ms", &rep->created_at_ms);
}

Result<std::shared_ptr<Store>> Store::NewStore(std::shared_ptr<kv::Db> db) {
  // Both buckets must exist before the store is handed out, as the other methods use them without
  // creating them.
  if (auto st = db->CreateBuckets({std::string(kReportsBucket), std::string(kHiddenBucket)}); !st) {
    return st.error();
  }
  return std::make_shared<Store>(std::move(db));
}

Status Store::Put(const Report& report) {
  // The "/" test on the reporter is what lets Dismiss tell a reporter from the rest of a longer
  // target ID.
  if (!OneOf(kKinds, report.target_kind) || report.channel_id.empty() || report.target_id.empty() ||
      report.reporter_pub.empty() || report.reporter_pub.find('/') != std::string::npos) {
    return ErrBadTarget();
  }
  if (!OneOf(kReasons, report.reason)) return ErrBadReason();
  // The same reporter and target give the same key, so a second report overwrites the first and
  // Count does not grow.
  const std::string key =
      TargetPrefix(report.target_kind, report.channel_id, report.target_id) + report.reporter_pub;
  const std::string value = Encode(report);
  return db_->Update([&](kv::Txn& txn) -> Status { return txn.Put(kReportsBucket, key, value); });
}

Result<std::vector<Group>> Store::List() {
  std::vector<Group> groups;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    // Maps a target to its position in groups. Positions stay valid when the vector grows, where
    // pointers would not.
    std::map<std::tuple<std::string, std::string, std::string>, size_t> index;
    auto walk = txn.ForEach(kReportsBucket, [&](std::string_view, std::string_view value) {
      auto rep = Decode(value);
      // Returning Ok here goes on with the walk, so one unreadable value does not fail the whole
      // list.
      if (!rep) return platform::Ok();
      // groups.size() is the position the group gets if it is new; for a known target try_emplace
      // changes nothing and returns the earlier position.
      auto [it, added] =
          index.try_emplace({rep->target_kind, rep->channel_id, rep->target_id}, groups.size());
      if (added) groups.push_back(Group{rep->target_kind, rep->channel_id, rep->target_id});
      // Taken after the push_back, which may move the elements.
      Group& g = groups[it->second];
      ++g.count;
      if (std::find(g.reasons.begin(), g.reasons.end(), rep->reason) == g.reasons.end()) {
        g.reasons.push_back(rep->reason);
      }
      g.last_at_ms = std::max(g.last_at_ms, rep->created_at_ms);
      return platform::Ok();
    });
    if (!walk) return walk;
    for (Group& g : groups) {
      std::sort(g.reasons.begin(), g.reasons.end());
      // Marks are read in the same transaction as the reports, so both come from one state of the
      // database. A failed read is an error; an absent key only means not hidden.
      auto mark = txn.Get(kHiddenBucket, HiddenKey(g.channel_id, g.target_id));
      if (!mark) return mark.error();
      g.hidden = mark->has_value();
    }
    return platform::Ok();
  });
  if (!st) return st.error();
  // Groups equal in both count and time keep the order in which the walk first met them.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.last_at_ms > b.last_at_ms;
  });
  return groups;
}

Status Store::Hide(std::string_view channel_id, std::string_view target_id) {
  const std::string key = HiddenKey(channel_id, target_id);
  return db_->Update([&](kv::Txn& txn) -> Status { return txn.Put(kHiddenBucket, key, "{}"); });
}

Status Store::Unhide(std::string_view channel_id, std::string_view target_id) {
  const std::string key = HiddenKey(channel_id, target_id);
  return db_->Update([&](kv::Txn& txn) -> Status { return txn.Delete(kHiddenBucket, key); });
}

Result<bool> Store::IsHidden(std::string_view channel_id, std::string_view target_id) {
  bool hidden = false;
  const std::string key = HiddenKey(channel_id, target_id);
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    auto mark = txn.Get(kHiddenBucket, key);
    if (!mark) return mark.error();
    hidden = mark->has_value();
    return platform::Ok();
  });
  if (!st) return st.error();
  return hidden;
}

// Collects the matching keys first and deletes them afterwards in the same transaction, so the
// cursor never walks a bucket that is changing. No match is a success.
Status Store::Dismiss(std::string_view kind, std::string_view channel_id,
                      std::string_view target_id) {
  const std::string prefix = TargetPrefix(kind, channel_id, target_id);
  return db_->Update([&](kv::Txn& txn) -> Status {
    std::vector<std::string> doomed;
    auto cursor = txn.OpenCursor(kReportsBucket);
    if (!cursor) return cursor.error();
    for (bool on = cursor->Seek(prefix); on; on = cursor->Next()) {
      std::string_view key = cursor->Key();
      // Keys come in order, so the first one without the prefix ends the range.
      if (key.substr(0, prefix.size()) != prefix) break;
      std::string_view reporter = key.substr(prefix.size());
      // For target "p1" the key "post/chan/p1/x/r3" leaves "x/r3", a report on target "p1/x". It
      // is skipped rather than ending the walk, as reporters of "p1" may still follow.
      if (reporter.empty() || reporter.find('/') != std::string_view::npos) continue;
      doomed.emplace_back(key);
    }
    // The loop also ends when the cursor fails; without this check a broken walk would pass for a
    // finished one.
    if (auto st = cursor->status(); !st) return st;
    for (const std::string& key : doomed) {
      if (auto st = txn.Delete(kReportsBucket, key); !st) return st;
    }
    return platform::Ok();
  });
}

Result<uint64_t> Store::Count() { return db_->Count(kReportsBucket); }

}  // namespace talvenor::reports
