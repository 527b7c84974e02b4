/*
 * Keeps the audit ledger in a key-value database, as JSON values under big-endian sequence keys,
 * so that the key order of a bucket is the order of recording. Record finds the bucket by the
 * entry's kind, takes the next number from the last key, then writes and trims in one update
 * transaction. List walks each bucket back from its end, divides the limit between them and merges
 * the shares by time. The kBuckets table drives these operations, and NewStore must have created
 * its buckets before they run.
 */
#include "internal/audit/audit.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "platform/json/json.h"

namespace talvenor::audit {

namespace kv = platform::kv;
namespace json = platform::json;
using platform::Error;

namespace {

struct Bucket {
  std::string_view name;
  std::string_view kind;
  uint64_t cap;
};
constexpr std::array<Bucket, 2> kBuckets{
    {{kActionsBucket, kKindAction, kActionCap}, {kAuthBucket, kKindAuth, kAuthCap}}};

// Big-endian, so that keys sorted by bytes are sorted by number: 255 ends in 00 ff and 256 in 01
// 00. Finding the newest entry with Last and the oldest with First depends on this.
std::string SeqKey(uint64_t seq) {
  std::string key(8, '\0');
  for (int i = 7; i >= 0; --i) {
    key[i] = static_cast<char>(seq & 0xff);
    seq >>= 8;
  }
  return key;
}

// The inverse of SeqKey. A key of another length reads as 0, below the 1 that numbering starts
// from. The unsigned loop variable matters: a signed byte from 0x80 up would be sign-extended and
// overwrite the higher bits.
uint64_t KeySeq(std::string_view key) {
  uint64_t seq = 0;
  if (key.size() != 8) return 0;
  for (unsigned char c : key) seq = (seq << 8) | c;
  return seq;
}

int64_t NowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string Encode(const Entry& e) {
  return json::Writer()
      .Uint("seq", e.seq)
      .Int("ts", e.ts)
      .String("kind", e.kind)
      .String("action", e.action)
      .StringOmitEmpty("target", e.target)
      .StringOmitEmpty("detail", e.detail)
      .String("result", e.result)
      .StringOmitEmpty("err", e.err)
      .StringOmitEmpty("remote", e.remote)
      .Text();
}

Result<Entry> Decode(std::string_view text) {
  auto r = json::Reader::Parse(text);
  if (!r) return r.error();
  Entry e;
  r->Uint64("seq", &e.seq);
  r->Int64("ts", &e.ts);
  r->String("kind", &e.kind);
  r->String("action", &e.action);
  r->String("target", &e.target);
  r->String("detail", &e.detail);
  r->String("result", &e.result);
  r->String("err", &e.err);
  r->String("remote", &e.remote);
  // One check after the reads covers all the fields. Fields that Encode left out keep their empty
  // defaults.
  if (!r->ok()) return r->status().error();
  return e;
}

Result<std::shared_ptr<Store>> Store::NewStore(std::shared_ptr<kv::Db> db) {
  if (!db) return Error("audit: no database");
  if (auto st = db->CreateBuckets({std::string(kActionsBucket), std::string(kAuthBucket)}); !st) {
    return Error::Wrap("audit: create buckets", st.error());
  }
  return std::make_shared<Store>(std::move(db));
}

Status Store::Record(Entry entry) {
  const Bucket* bucket = nullptr;
  for (const Bucket& b : kBuckets) {
    if (entry.kind == b.kind) bucket = &b;
  }
  // Checked before the transaction opens, so an unknown kind writes nothing.
  if (!bucket) return Error("audit: unknown kind " + json::Quote(entry.kind, json::Escape::kNone));
  if (entry.ts == 0) entry.ts = NowUnixMillis();
  return db_->Update([&](kv::Txn& txn) -> Status {
    auto cursor = txn.OpenCursor(bucket->name);
    if (!cursor) return Error::Wrap("audit: next seq", cursor.error());
    // The newest entry is never trimmed, so the last key carries the bucket's sequence forward.
    const uint64_t seq = cursor->Last() ? KeySeq(cursor->Key()) + 1 : 1;
    // Last() is false for an empty bucket but also after a failed read. Without this check a
    // failure would count as empty, and entry 1 could be overwritten.
    if (auto st = cursor->status(); !st) return Error::Wrap("audit: next seq", st.error());
    // Replaces whatever seq the caller passed, and must come before Encode so that the JSON and
    // the key agree.
    entry.seq = seq;
    if (auto st = txn.Put(bucket->name, SeqKey(seq), Encode(entry)); !st) {
      return Error::Wrap("audit: put", st.error());
    }
    auto trim = txn.OpenCursor(bucket->name);
    if (!trim) return Error::Wrap("audit: truncate", trim.error());
    // Counts the numbers from the oldest key to the new one, both included. With cap 1000 and seq
    // 1001, key 1 gives 1001 and is deleted; key 2 gives 1000 and the loop ends. The new entry
    // itself counts as 1, so it stays.
    while (trim->First() && seq - KeySeq(trim->Key()) + 1 > bucket->cap) {
      if (auto st = trim->Delete(); !st) return Error::Wrap("audit: truncate", st.error());
    }
    if (auto st = trim->status(); !st) return Error::Wrap("audit: truncate", st.error());
    return platform::Ok();
  });
}

Result<std::vector<Entry>> Store::List(int limit) {
  if (limit <= 0) limit = kDefaultLimit;
  const size_t want = static_cast<size_t>(limit);
  std::array<std::vector<Entry>, kBuckets.size()> newest;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    for (size_t i = 0; i < kBuckets.size(); ++i) {
      newest[i].clear();
      auto cursor = txn.OpenCursor(kBuckets[i].name);
      if (!cursor) return cursor.error();
      // Reads up to the whole limit from each bucket, as the other may hold nothing. Only decoded
      // entries count, so a damaged value does not use up a place.
      for (bool at = cursor->Last(); at && newest[i].size() < want; at = cursor->Prev()) {
        auto e = Decode(cursor->Value());
        if (e) newest[i].push_back(std::move(*e));
      }
      if (auto cst = cursor->status(); !cst) return cst.error();
    }
    return platform::Ok();
  });
  if (!st) return st.error();

  // Each bucket first gets its even share; what a bucket cannot use goes round the others one
  // entry at a time, so a busy bucket never crowds a quiet one out.
  std::array<size_t, kBuckets.size()> share{};
  size_t left = want;
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    // For a limit of 10 with 20 actions and 2 auth entries, the shares are 5 and 2, and 3 are
    // left; the rounds below give all 3 to actions, making 8 and 2.
    share[i] = std::min(newest[i].size(), want / kBuckets.size());
    left -= share[i];
  }
  // A round that gives nothing means both buckets are used up; without that test the loop would
  // not end when fewer entries exist than the limit.
  for (bool gave = true; left > 0 && gave;) {
    gave = false;
    for (size_t i = 0; i < kBuckets.size() && left > 0; ++i) {
      if (share[i] < newest[i].size()) {
        ++share[i];
        --left;
        gave = true;
      }
    }
  }

  std::vector<Entry> out;
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    std::move(newest[i].begin(), newest[i].begin() + static_cast<ptrdiff_t>(share[i]),
              std::back_inserter(out));
  }
  // Sequence numbers are per bucket, so they order entries of one bucket within a millisecond;
  // between buckets they only settle ties. If both values match, the stable sort keeps actions
  // first.
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.seq > b.seq;
  });
  return out;
}

Result<uint64_t> Store::Count() {
  uint64_t total = 0;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    total = 0;
    for (const Bucket& b : kBuckets) {
      auto n = txn.Count(b.name);
      if (!n) return n.error();
      total += *n;
    }
    return platform::Ok();
  });
  if (!st) return st.error();
  return total;
}

}  // namespace talvenor::audit
