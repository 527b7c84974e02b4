/*
 * Queues envelopes in one key-value bucket whose key order is also the delivery order. Put builds
 * the key, makes room in the class queue and writes; List, Delete and DeleteDevice walk the keys
 * under a queue's prefix. A prefix match alone does not prove membership, so those walks test each
 * key's shape as well. Deleting an account and purging go through boltutil, and RunExpiry drives
 * the purge from a timer. Apart from the database, the store keeps only its clock, which Put reads
 * to limit the time in a key.
 */
#include "internal/homenode/store.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "internal/boltutil/boltutil.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace talvenor::homenode {

namespace kv = platform::kv;
using platform::Error;
using platform::Ok;

namespace {

// Bounds the wait for the file lock: opening a database that is still open elsewhere fails with a
// timeout instead of blocking for good.
constexpr std::chrono::seconds kLockWait{2};

// The closing "/" keeps "phone" from matching "phone2". An empty device gives "alice//", which is
// a queue of its own.
std::string QueuePrefix(std::string_view recipient, std::string_view device_id) {
  std::string p;
  p.reserve(recipient.size() + device_id.size() + 2);
  p.append(recipient).append("/").append(device_id).append("/");
  return p;
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Whether rest starts with the 20-character time field and its "-".
bool StartsWithTime(std::string_view rest) {
  constexpr size_t kTimeLen = 20;
  // The length test comes first because it makes the read at index 20 valid.
  if (rest.size() <= kTimeLen || rest[kTimeLen] != '-') return false;
  for (size_t i = 0; i < kTimeLen; ++i) {
    const char c = rest[i];
    // A minus sign is allowed only in front, since Key pads a negative time to the same 20
    // characters, sign included.
    if (!(c >= '0' && c <= '9') && !(i == 0 && c == '-')) return false;
  }
  return true;
}

// A device ID may itself hold "/": the keys of device "phone/2" (or of a recipient text "a/phone")
// begin with the prefix of device "phone" of "a" without belonging to its queue. A key is part of
// the queue only when what follows the queue's prefix is "<class>/<time>-<id>".
bool InQueue(std::string_view key, std::string_view queue_prefix) {
  if (!HasPrefix(key, queue_prefix)) return false;
  std::string_view rest = key.substr(queue_prefix.size());
  // The class letter alone is not enough. For device "phone/C" the text after "alice/phone/" is
  // "C/C/0000...", which passes the first tests and fails only because "C/0000..." is no time.
  return rest.size() > 2 && (rest[0] == 'C' || rest[0] == 'R') && rest[1] == '/' &&
         StartsWithTime(rest.substr(2));
}

// The same for a class queue, whose prefix already ends in "<class>/".
bool InClassQueue(std::string_view key, std::string_view class_prefix) {
  return HasPrefix(key, class_prefix) && StartsWithTime(key.substr(class_prefix.size()));
}

// Keys of the queue with that prefix, in key order.
Result<std::vector<std::string>> QueueKeys(kv::Txn& txn, std::string_view prefix) {
  std::vector<std::string> keys;
  auto cursor = txn.OpenCursor(kBucket);
  if (!cursor) return cursor.error();
  for (bool ok = cursor->Seek(prefix); ok && HasPrefix(cursor->Key(), prefix);
       ok = cursor->Next()) {
    if (InQueue(cursor->Key(), prefix)) keys.emplace_back(cursor->Key());
  }
  if (auto st = cursor->status(); !st) return st.error();
  return keys;
}

}  // namespace

Store::Store(std::unique_ptr<kv::Db> db, platform::WallClock now)
    : db_(std::move(db)), now_(std::move(now)) {}

Result<std::shared_ptr<Store>> Store::NewStore(const std::string& path, platform::WallClock now) {
  auto db = kv::Db::Open(path, 0600, kLockWait, {std::string(kBucket)});
  if (!db) return Error::Wrap("open db", db.error());
  return std::make_shared<Store>(std::move(*db), std::move(now));
}

std::string Store::Key(const protocol::Envelope& env, bool is_request, int64_t now) {
  std::string key = QueuePrefix(env.to, env.to_device);
  key.append(is_request ? "R" : "C");
  // Zero padding makes text order equal number order for times from zero up: 5 becomes
  // "00000000000000000005". With the clock at 1700000000, a later ts is written as
  // 00000000001700000000. StartsWithTime relies on this exact width, so change both together.
  key.append(platform::Sprintf("/%020" PRId64 "-", std::min<int64_t>(env.ts, now)));
  key.append(env.id);
  return key;
}

std::string Store::Key(const protocol::Envelope& env, bool is_request) {
  return Key(env, is_request, platform::UnixSeconds(platform::WallClock()));
}

// The limit applies to one class of one device's queue, so a flood of requests cannot push out
// ordinary envelopes. Key and count use the same recipient, device and class, and must stay in
// step.
Status Store::Put(const protocol::Envelope& env, bool is_request) {
  std::string value = protocol::EncodeEnvelope(env);
  std::string key = Key(env, is_request, platform::UnixSeconds(now_));
  std::string class_prefix = QueuePrefix(env.to, env.to_device) + (is_request ? "R/" : "C/");
  const size_t limit = is_request ? kMaxRequests : kMaxOthers;
  return db_->Update([&](kv::Txn& txn) -> Status {
    auto cursor = txn.OpenCursor(kBucket);
    if (!cursor) return cursor.error();
    size_t n = 0;
    for (bool ok = cursor->Seek(class_prefix); ok && HasPrefix(cursor->Key(), class_prefix);
         ok = cursor->Next()) {
      if (InClassQueue(cursor->Key(), class_prefix)) ++n;
    }
    if (auto st = cursor->status(); !st) return st;
    // Leaves limit - 1 envelopes so that the new one fits: 100 held with a limit of 100 evicts 1,
    // and 105 held would evict 6.
    if (n >= limit) {
      // Keys sort by time within the class queue, so the first ones are the oldest.
      size_t evict = n - limit + 1;
      for (bool ok = cursor->Seek(class_prefix); ok && evict > 0;) {
        // Keys of other devices can lie in this range, such as those of "phone/R" under
        // "alice/phone/R/". They are stepped over without lowering evict, as they were not counted
        // either.
        if (!InClassQueue(cursor->Key(), class_prefix)) {
          ok = cursor->Next();
          continue;
        }
        if (auto st = cursor->Delete(); !st) return st;
        --evict;
        ok = cursor->Next();
      }
      if (auto st = cursor->status(); !st) return st;
    }
    auto taken = txn.Get(kBucket, key);
    if (!taken) return taken.error();
    if (*taken) {
      auto held = protocol::DecodeEnvelope(**taken);
      // If alice holds key K, carol's envelope goes to K, "\0", "carol". When carol sends it
      // again, K is still alice's, so the same longer key results and her own copy is replaced. A
      // held value that does not decode is also left in place.
      if (!held || held->from != env.from) key.append(1, '\0').append(env.from);
    }
    return txn.Put(kBucket, key, value);
  });
}

Result<std::vector<protocol::Envelope>> Store::List(std::string_view recipient,
                                                    std::string_view device_id) {
  std::vector<protocol::Envelope> out;
  const std::string prefix = QueuePrefix(recipient, device_id);
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    auto cursor = txn.OpenCursor(kBucket);
    if (!cursor) return cursor.error();
    for (bool ok = cursor->Seek(prefix); ok && HasPrefix(cursor->Key(), prefix);
         ok = cursor->Next()) {
      // Skips rather than stops, because foreign keys can sort between the two classes:
      // "alice/phone/C/C/..." comes after the ordinary envelopes of "phone" and before its
      // requests.
      if (!InQueue(cursor->Key(), prefix)) continue;
      auto env = protocol::DecodeEnvelope(cursor->Value());
      if (env) out.push_back(std::move(*env));
    }
    return cursor->status();
  });
  if (!st) return st.error();
  return out;
}

Status Store::Delete(std::string_view recipient, std::string_view device_id,
                     std::string_view envelope_id, std::string_view sender) {
  const std::string prefix = QueuePrefix(recipient, device_id);
  return db_->Update([&](kv::Txn& txn) -> Status {
    auto cursor = txn.OpenCursor(kBucket);
    if (!cursor) return cursor.error();
    for (bool ok = cursor->Seek(prefix); ok && HasPrefix(cursor->Key(), prefix);
         ok = cursor->Next()) {
      if (!InQueue(cursor->Key(), prefix)) continue;
      auto env = protocol::DecodeEnvelope(cursor->Value());
      // The ID is compared in the decoded envelope because the caller does not know the time that
      // is part of the key. The walk ends at the first match, so an ordinary envelope goes before
      // a request with the same ID.
      if (env && env->id == envelope_id && (sender.empty() || env->from == sender)) {
        return cursor->Delete();
      }
    }
    return cursor->status();
  });
}

Status Store::DeleteDevice(std::string_view recipient, std::string_view device_id) {
  const std::string prefix = QueuePrefix(recipient, device_id);
  return db_->Update([&](kv::Txn& txn) -> Status {
    auto keys = QueueKeys(txn, prefix);
    if (!keys) return keys.error();
    for (const auto& k : *keys) {
      if (auto st = txn.Delete(kBucket, k); !st) return st;
    }
    return Ok();
  });
}

Status Store::DeleteAccount(std::string_view recipient) {
  // The separator keeps "abc" from matching the keys of "abcd".
  return boltutil::DeleteByPrefix(*db_, kBucket, std::string(recipient) + "/");
}

Status Store::PurgeExpired(int64_t cutoff) {
  // Age is judged by the envelope's own ts, not by the time in its key. A ts equal to cutoff
  // stays, and so does a value that does not decode.
  auto keys = boltutil::CollectKeys(*db_, kBucket, [cutoff](std::string_view, std::string_view v) {
    auto env = protocol::DecodeEnvelope(v);
    return env && env->ts < cutoff;
  });
  if (!keys) return keys.error();
  return boltutil::DeleteKeysBatched(*db_, kBucket, *keys, kPurgeBatch);
}

Result<uint64_t> Store::Count() { return db_->Count(kBucket); }

Result<std::unordered_map<std::string, uint64_t>> Store::CountByRecipient() {
  std::unordered_map<std::string, uint64_t> counts;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    auto cursor = txn.OpenCursor(kBucket);
    if (!cursor) return cursor.error();
    for (bool ok = cursor->First(); ok; ok = cursor->Next()) {
      std::string_view key = cursor->Key();
      const size_t slash = key.find('/');
      // The recipient is the text before the first "/". Keys with no "/" or with nothing before it
      // are left out here, though Count includes them.
      if (slash == std::string_view::npos || slash == 0) continue;
      ++counts[std::string(key.substr(0, slash))];
    }
    return cursor->status();
  });
  if (!st) return st.error();
  return counts;
}

Status Store::Close() {
  db_->Close();
  return Ok();
}

// The task holds its own shared_ptr, so the store outlives each sleep and purge.
Task<void> RunExpiry(std::shared_ptr<Store> store, std::chrono::steady_clock::duration period,
                     std::chrono::seconds max_age) {
  for (;;) {
    const bool elapsed = co_await platform::runtime::Sleep(period);
    // Sleep returning false means the wait was cancelled, which is the loop's only way out.
    if (!elapsed) co_return;
    // Worked out afresh each round so that it moves with the clock: at 1700000000 with the default
    // 30 days (2592000 seconds) it is 1697408000.
    const int64_t cutoff = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch() - max_age)
                               .count();
    // A failed purge does not end the task; the next period tries again.
    if (auto st = store->PurgeExpired(cutoff); !st) {
      platform::log::Printf("homenode purge expired: %s", st.error().c_str());
    }
  }
}

}  // namespace talvenor::homenode
