/*
 * Keeps queued envelopes in three buckets that have to agree: the entry itself, an index key
 * ordered by time, and a per-target count. Each path that removes an entry ends in DeleteEntry,
 * which drops the index key, the entry and one from the count in the caller's transaction. Put
 * removes an equal entry first, evicts while the target is full, then writes all three parts. The
 * state lives in the database, so methods share nothing in memory but its handle and the cap.
 */
#include "internal/federation/queue.h"

#include <charconv>
#include <cstdio>
#include <utility>

#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"

namespace talvenor::federation {

namespace json = platform::json;
namespace kv = platform::kv;
using platform::Error;

namespace {

// The ref has a fixed width, so the splitters can count back from the end of a key. EnvelopeRef
// cuts its digest to this length, and the two have to change together.
constexpr size_t kRefLen = 32;
// Twenty characters hold any int64_t: the largest has 19 digits, the smallest 19 and a minus sign.
constexpr size_t kTsLen = 20;

std::string MainKey(std::string_view target, std::string_view ref) {
  std::string key(target);
  key.push_back('\0');
  key.append(ref);
  return key;
}

std::string AgeKey(std::string_view target, int64_t enqueued_at, std::string_view ref) {
  char ts[kTsLen + 1];
  // The zero padding makes byte order equal time order for times from 0 up: 100 becomes
  // 00000000000000000100 and sorts before 200. EvictOldest relies on this to find the oldest entry
  // first.
  std::snprintf(ts, sizeof ts, "%020lld", static_cast<long long>(enqueued_at));
  std::string key(target);
  key.push_back('\0');
  key.append(ts, kTsLen);
  key.push_back('\0');
  key.append(ref);
  return key;
}

// (target, ref) of a main key; false for a key of another form.
bool SplitMainKey(std::string_view key, std::string_view* target, std::string_view* ref) {
  // The separator is located from the end, so a target that itself holds a zero byte still splits
  // correctly. For target "peerB" the key has 5 + 1 + 32 = 38 bytes and the separator sits at
  // index 5. The views handed back point into key and last only as long as it does.
  if (key.size() < kRefLen + 1 || key[key.size() - kRefLen - 1] != '\0') return false;
  *target = key.substr(0, key.size() - kRefLen - 1);
  *ref = key.substr(key.size() - kRefLen);
  return true;
}

// (target, enqueued_at, ref) of an age key.
bool SplitAgeKey(std::string_view key, std::string_view* target, int64_t* ts,
                 std::string_view* ref) {
  // The part behind the target is 1 + 20 + 1 + 32 = 54 bytes. A "peerB" key has 59, so the
  // separators are at 5 and 26 with the digits between them.
  const size_t tail = kTsLen + 1 + kRefLen + 1;
  if (key.size() < tail || key[key.size() - tail] != '\0' ||
      key[key.size() - kRefLen - 1] != '\0') {
    return false;
  }
  std::string_view digits = key.substr(key.size() - tail + 1, kTsLen);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *ts);
  // from_chars stops at the first character it can't use, so the end check rejects a field that is
  // only partly a number.
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  *target = key.substr(0, key.size() - tail);
  *ref = key.substr(key.size() - kRefLen);
  return true;
}

// A target without a stored count reads as 0, and so does a text that yields no number, because
// from_chars then leaves n alone.
Result<uint64_t> ReadCount(kv::Txn& txn, std::string_view target) {
  auto v = txn.Get(kQueueCountBucket, target);
  if (!v) return v.error();
  uint64_t n = 0;
  if (*v) std::from_chars((*v)->data(), (*v)->data() + (*v)->size(), n);
  return n;
}

Status WriteCount(kv::Txn& txn, std::string_view target, uint64_t n) {
  // A count of zero is stored as no row, so targets that have drained leave nothing behind in this
  // bucket.
  if (n == 0) return txn.Delete(kQueueCountBucket, target);
  return txn.Put(kQueueCountBucket, target, std::to_string(n));
}

// The age key of a stored entry: from its value, or (for a value that does not decode) found by
// walking the target's index.
Result<std::optional<std::string>> FindAgeKey(kv::Txn& txn, std::string_view target,
                                              std::string_view ref, std::string_view value) {
  // The usual path rebuilds the key from enqueued_at without searching. The key has to match byte
  // for byte what Put wrote, so both go through AgeKey.
  if (auto p = DecodePending(value)) {
    return std::optional<std::string>(AgeKey(target, p->enqueued_at, ref));
  }
  auto cursor = txn.OpenCursor(kQueueAgeBucket);
  if (!cursor) return cursor.error();
  const std::string prefix = std::string(target) + '\0';
  for (bool ok = cursor->Seek(prefix); ok && cursor->Key().starts_with(prefix);
       ok = cursor->Next()) {
    std::string_view t, r;
    int64_t ts = 0;
    // The prefix also matches a longer target that continues after a zero byte, hence the
    // comparison of the split target as well as the ref.
    if (SplitAgeKey(cursor->Key(), &t, &ts, &r) && t == target && r == ref) {
      return std::optional<std::string>(std::string(cursor->Key()));
    }
  }
  return std::optional<std::string>();
}

// Removes one entry with its index and count; false when there was none.
Result<bool> DeleteEntry(kv::Txn& txn, std::string_view target, std::string_view ref) {
  const std::string key = MainKey(target, ref);
  auto value = txn.Get(kQueueBucket, key);
  if (!value) return value.error();
  // Leaving here keeps the count untouched when nothing was stored, so a repeated delete can't
  // lower it twice.
  if (!*value) return false;
  auto age = FindAgeKey(txn, target, ref, **value);
  if (!age) return age.error();
  // An entry without an index key is still removed, together with its share of the count.
  if (*age) {
    if (Status st = txn.Delete(kQueueAgeBucket, **age); !st) return st.error();
  }
  if (Status st = txn.Delete(kQueueBucket, key); !st) return st.error();
  auto n = ReadCount(txn, target);
  if (!n) return n.error();
  // The count is unsigned: taking one from 0 would wrap to the largest value and make the target
  // look full.
  if (Status st = WriteCount(txn, target, *n > 0 ? *n - 1 : 0); !st) return st.error();
  return true;
}

// Evicts the target's oldest entry.
Status EvictOldest(kv::Txn& txn, std::string_view target) {
  auto cursor = txn.OpenCursor(kQueueAgeBucket);
  if (!cursor) return cursor.error();
  const std::string prefix = std::string(target) + '\0';
  for (bool ok = cursor->Seek(prefix); ok && cursor->Key().starts_with(prefix);
       ok = cursor->Next()) {
    std::string_view t, ref;
    int64_t ts = 0;
    if (!SplitAgeKey(cursor->Key(), &t, &ts, &ref) || t != target) continue;
    // The ref is a view into the cursor's key, and DeleteEntry removes that very key, so it is
    // copied first.
    const std::string r(ref);
    auto gone = DeleteEntry(txn, target, r);
    if (!gone) return gone.error();
    // The walk ends at the first real removal, since the bucket under the cursor has just changed.
    // An index key with no entry behind it gives false, and the next oldest is tried.
    if (*gone) return platform::Ok();
  }
  return cursor->status();
}

}  // namespace

std::string EncodePending(const Pending& p) {
  std::string env = protocol::EncodeEnvelope(p.envelope);
  json::Writer w;
  w.Reserve(env.size() + p.target.size() + 64);
  w.String("target", p.target);
  w.Raw("envelope", env);
  w.Bool("is_request", p.is_request);
  w.Int("enqueued_at", p.enqueued_at);
  sendauth::WriteAuthorization(w, p.auth);
  return std::move(w).Text();
}

Result<Pending> DecodePending(std::string_view text) {
  auto r = json::Reader::Parse(text);
  if (!r) return r.error();
  Pending p;
  std::string_view env;
  r->String("target", &p.target);
  r->RawView("envelope", &env);
  r->Bool("is_request", &p.is_request);
  r->Int64("enqueued_at", &p.enqueued_at);
  sendauth::ReadAuthorization(*r, &p.auth);
  // The reads above return nothing that is checked one by one; the reader is asked once, after the
  // last of them.
  if (!r->ok()) return r->status().error();
  // A text without an envelope member is decoded as an empty object instead of failing on empty
  // input.
  auto e = protocol::DecodeEnvelope(env.empty() ? std::string_view("{}") : env);
  if (!e) return Error::Wrap("envelope", e.error());
  p.envelope = std::move(*e);
  return p;
}

// The lengths keep the parts from running together: "ab" with "c" gives 2:ab1:c, while "a" with
// "bc" gives 1:a2:bc. Recipient bob with no device and ID e1 is hashed as 3:bob0:2:e1.
std::string EnvelopeRef(const protocol::Envelope& env) {
  std::string input;
  for (std::string_view part :
       {std::string_view(env.to), std::string_view(env.to_device), std::string_view(env.id)}) {
    input.append(std::to_string(part.size())).push_back(':');
    input.append(part);
  }
  const auto digest = platform::crypto::Sha256(input);
  std::string hex = platform::encoding::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  // SHA-256 gives 64 hex digits; the first 32 are kept, which is 128 bits.
  hex.resize(kRefLen);
  return hex;
}

Queue::Queue(std::shared_ptr<kv::Db> db, size_t max_per_target)
    : db_(std::move(db)), max_per_target_(max_per_target) {}

Result<std::shared_ptr<Queue>> Queue::New(std::shared_ptr<kv::Db> db, size_t max_per_target) {
  Status st = db->CreateBuckets(
      {std::string(kQueueBucket), std::string(kQueueAgeBucket), std::string(kQueueCountBucket)});
  if (!st) return Error::Wrap("federation queue: create bucket", st.error());
  // With a cap of 0 the loop test in Put would hold even for an empty target, so the smallest cap
  // is 1.
  return std::make_shared<Queue>(std::move(db), max_per_target == 0 ? 1 : max_per_target);
}

Status Queue::Put(const Pending& p) {
  const std::string ref = EnvelopeRef(p.envelope);
  const std::string key = MainKey(p.target, ref);
  const std::string value = EncodePending(p);
  return db_->Update([&](kv::Txn& txn) -> Status {
    // Removing the equal entry first also drops its index key, which may carry another time. It
    // lowers the count too, so replacing one of 3 entries under a cap of 3 goes to 2 and evicts
    // nothing.
    auto replaced = DeleteEntry(txn, p.target, ref);
    if (!replaced) return replaced.error();
    auto n = ReadCount(txn, p.target);
    if (!n) return n.error();
    uint64_t count = *n;
    // More than one eviction is needed when the cap was larger before: with 5 stored and a cap of
    // 3, three entries go, and the new one makes 3.
    while (count >= max_per_target_) {
      if (Status st = EvictOldest(txn, p.target); !st) return st;
      auto after = ReadCount(txn, p.target);
      if (!after) return after.error();
      if (*after >= count) break;  // nothing left to evict: the count was stale
      count = *after;
    }
    if (Status st = txn.Put(kQueueBucket, key, value); !st) return st;
    if (Status st = txn.Put(kQueueAgeBucket, AgeKey(p.target, p.enqueued_at, ref), ""); !st) {
      return st;
    }
    return WriteCount(txn, p.target, count + 1);
  });
}

Result<std::vector<Pending>> Queue::List() {
  std::vector<Pending> out;
  Status st = db_->View([&](kv::Txn& txn) -> Status {
    out.clear();
    return txn.ForEach(kQueueBucket, [&](std::string_view, std::string_view value) -> Status {
      // An entry that doesn't decode is passed over without failing the list, yet CountFor still
      // includes it.
      if (auto p = DecodePending(value)) out.push_back(std::move(*p));
      return platform::Ok();
    });
  });
  if (!st) return st.error();
  return out;
}

Result<std::vector<std::string>> Queue::Keys() {
  std::vector<std::string> out;
  Status st = db_->View([&](kv::Txn& txn) -> Status {
    out.clear();
    return txn.ForEach(kQueueBucket, [&](std::string_view key, std::string_view) -> Status {
      out.emplace_back(key);
      return platform::Ok();
    });
  });
  if (!st) return st.error();
  return out;
}

Result<std::optional<Pending>> Queue::Get(std::string_view key) {
  std::optional<Pending> out;
  Status st = db_->View([&](kv::Txn& txn) -> Status {
    auto v = txn.Get(kQueueBucket, key);
    if (!v) return v.error();
    out.reset();
    if (*v) {
      if (auto p = DecodePending(**v)) out = std::move(*p);
    }
    return platform::Ok();
  });
  if (!st) return st.error();
  return out;
}

Status Queue::Delete(std::string_view target, std::string_view ref) {
  return db_->Update([&](kv::Txn& txn) -> Status {
    auto gone = DeleteEntry(txn, target, ref);
    if (!gone) return gone.error();
    return platform::Ok();
  });
}

// Keys begin with the target, so a ref can't be sought directly and the whole bucket is walked.
// The targets are gathered first and deleted afterwards, which keeps the bucket unchanged during
// the walk.
Status Queue::DeleteAllForEnv(std::string_view ref) {
  return db_->Update([&](kv::Txn& txn) -> Status {
    std::vector<std::string> targets;
    Status walked =
        txn.ForEach(kQueueBucket, [&](std::string_view key, std::string_view) -> Status {
          std::string_view target, r;
          if (SplitMainKey(key, &target, &r) && r == ref) targets.emplace_back(target);
          return platform::Ok();
        });
    if (!walked) return walked;
    for (const std::string& target : targets) {
      auto gone = DeleteEntry(txn, target, ref);
      if (!gone) return gone.error();
    }
    return platform::Ok();
  });
}

Status Queue::PurgeExpired(int64_t cutoff) {
  std::vector<std::pair<std::string, std::string>> expired;  // (target, ref)
  Status st = db_->View([&](kv::Txn& txn) -> Status {
    expired.clear();
    return txn.ForEach(kQueueAgeBucket, [&](std::string_view key, std::string_view) -> Status {
      std::string_view target, ref;
      int64_t ts = 0;
      // The comparison is strict: an entry queued exactly at the cutoff stays.
      if (SplitAgeKey(key, &target, &ts, &ref) && ts < cutoff) expired.emplace_back(target, ref);
      return platform::Ok();
    });
  });
  if (!st) return st;
  // Short transactions keep a large purge from being one long write: 1001 entries run as 500, 500
  // and 1. A failing batch ends the purge, and the batches before it were separate updates.
  for (size_t at = 0; at < expired.size(); at += kPurgeBatch) {
    const size_t end = std::min(expired.size(), at + kPurgeBatch);
    Status batch = db_->Update([&](kv::Txn& txn) -> Status {
      for (size_t i = at; i < end; ++i) {
        auto gone = DeleteEntry(txn, expired[i].first, expired[i].second);
        if (!gone) return gone.error();
      }
      return platform::Ok();
    });
    if (!batch) return batch;
  }
  return platform::Ok();
}

// Reads the stored number and doesn't walk the entries, so the cost is the same for a full target.
Result<uint64_t> Queue::CountFor(std::string_view target) {
  uint64_t n = 0;
  Status st = db_->View([&](kv::Txn& txn) -> Status {
    auto c = ReadCount(txn, target);
    if (!c) return c.error();
    n = *c;
    return platform::Ok();
  });
  if (!st) return st.error();
  return n;
}

}  // namespace talvenor::federation
