/*
 * Stores ciphertexts as JSON entries in a key-value database and keeps two tallies in step with
 * them: a quota record per uploader, changed in the same transaction as the entry, and an
 * in-memory total, raised inside Put's transaction and lowered once a commit has freed bytes. Put
 * and the purge first read the head of the stored entry, because its uploader and size decide what
 * is charged or given back. Fetches read the entry in place through ViewEntry. A store should come
 * from NewStore, which creates the buckets and starts the total from the quota records.
 */
#include "internal/media/media.h"

#include "internal/boltutil/boltutil.h"
#include "platform/clock/clock.h"
#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace talvenor::media {

namespace kv = platform::kv;
namespace json = platform::json;
namespace encoding = platform::encoding;
using platform::Error;
using platform::Ok;

// Built on the first call and then shared, so each caller gets a reference to the same object to
// test against with Is.
const Error& ErrQuotaExceeded() {
  static const Error e = Error::Sentinel("media: per-uploader quota exceeded");
  return e;
}
const Error& ErrStorageFull() {
  static const Error e = Error::Sentinel("media: storage budget exceeded");
  return e;
}

namespace {

// An entry of the largest blob, with room for its other members.
constexpr size_t kMaxEntryText = encoding::EncodedLen(kMaxBlobBytes) + 4096;

void AppendBigEndian(std::string& out, int64_t v) {
  // Shifting an unsigned copy gives the most significant byte first: 300 becomes six zero bytes,
  // then 0x01 and 0x2C. A negative value goes out in two's complement.
  const auto u = static_cast<uint64_t>(v);
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(u >> shift);
}

// The number takes exactly the last 8 bytes, so two different pairs of id and number cannot give
// the same input.
std::string SignedInput(std::string_view media_id, int64_t v) {
  std::string input;
  input.reserve(media_id.size() + 8);
  input.append(media_id);
  AppendBigEndian(input, v);
  return input;
}

// The members of an entry other than the ciphertext.
struct EntryHead {
  std::string uploader;
  int64_t ts_uploaded = 0;
  int64_t size_bytes = 0;
};

// An entry that does not decode gives nullopt, which LoadHead's callers cannot tell from no entry:
// Put then stores as if the id were new, and the purge passes over it.
std::optional<EntryHead> DecodeHead(std::string_view value) {
  auto r = json::Reader::Parse(value, kMaxEntryText);
  if (!r) return std::nullopt;
  EntryHead head;
  r->String("uploader_pub", &head.uploader);
  r->Int64("ts_uploaded", &head.ts_uploaded);
  r->Int64("size_bytes", &head.size_bytes);
  if (!r->ok()) return std::nullopt;
  return head;
}

Quota DecodeQuota(std::string_view value) {
  Quota q;
  auto r = json::Reader::Parse(value);
  if (!r) return q;
  r->Int64("used_bytes", &q.used_bytes);
  r->Int64("count", &q.count);
  // Returns a fresh Quota rather than q, which may already hold one member of a record that failed
  // on the other.
  if (!r->ok()) return Quota{};
  return q;
}

// An uploader without a record has a zero quota; only a failed read is an error.
Result<Quota> LoadQuota(kv::Txn& txn, std::string_view uploader) {
  auto value = txn.Get(kQuotaBucket, uploader);
  if (!value) return value.error();
  if (!*value) return Quota{};
  return DecodeQuota(**value);
}

Status SaveQuota(kv::Txn& txn, std::string_view uploader, const Quota& q) {
  return txn.Put(kQuotaBucket, uploader,
                 json::Writer().Int("used_bytes", q.used_bytes).Int("count", q.count).Text());
}

// Gives an entry's charge back to its uploader, never below zero.
Status Uncharge(kv::Txn& txn, const EntryHead& head) {
  auto q = LoadQuota(txn, head.uploader);
  if (!q) return q.error();
  // With 100 bytes charged and an entry of 150, this leaves 0 rather than -50, which would let the
  // uploader store more than the limit.
  q->used_bytes = std::max<int64_t>(0, q->used_bytes - head.size_bytes);
  q->count = std::max<int64_t>(0, q->count - 1);
  return SaveQuota(txn, head.uploader, *q);
}

// The head of the stored entry, read in place in the database's map (an entry is tens of MiB);
// nullopt when there is none or it does not decode.
Result<std::optional<EntryHead>> LoadHead(kv::Txn& txn, std::string_view media_id) {
  auto cursor = txn.OpenCursor(kMediaBucket);
  if (!cursor) return cursor.error();
  // Seek can stop on a different key, so the key is compared as well. The cursor's status then
  // separates a failed read from an entry that is not there.
  if (!cursor->Seek(media_id) || cursor->Key() != media_id) {
    if (auto st = cursor->status(); !st) return st.error();
    return std::optional<EntryHead>();
  }
  return DecodeHead(cursor->Value());
}

// Runs fn on the stored text of the entry, in place in the database's map.
Status ViewEntry(const kv::Db& db, std::string_view media_id,
                 const std::function<Status(std::string_view)>& fn) {
  return db.View([&](kv::Txn& txn) -> Status {
    auto cursor = txn.OpenCursor(kMediaBucket);
    if (!cursor) return cursor.error();
    // For an absent key without a cursor error this is success and fn does not run, so the
    // callers' result stays nullopt.
    if (!cursor->Seek(media_id) || cursor->Key() != media_id) return cursor->status();
    return fn(cursor->Value());
  });
}

Error Undecodable() { return Error("media: stored entry does not decode"); }

}  // namespace

std::string MediaId(std::string_view ciphertext) {
  const auto digest = platform::crypto::Sha256(ciphertext);
  return encoding::RawUrlEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string UploadInput(std::string_view media_id, int64_t size_bytes) {
  return SignedInput(media_id, size_bytes);
}

std::string FetchInput(std::string_view media_id, int64_t ts) { return SignedInput(media_id, ts); }

Store::Store(std::shared_ptr<kv::Db> db, int64_t max_per_user, int64_t max_total, int64_t used)
    : db_(std::move(db)), max_per_user_(max_per_user), max_total_(max_total), used_(used) {}

Result<std::shared_ptr<Store>> Store::NewStore(std::shared_ptr<kv::Db> db, int64_t max_per_user,
                                               int64_t max_total) {
  if (auto st = db->CreateBuckets({std::string(kMediaBucket), std::string(kQuotaBucket)}); !st) {
    return st.error();
  }
  // Starts at 0 because TotalUsed needs a store to run on; the real total is set before the store
  // is handed to anyone.
  auto store = std::make_shared<Store>(db, max_per_user, max_total, 0);
  auto total = store->TotalUsed();
  if (!total) return total.error();
  store->used_.store(*total);
  return store;
}

bool Store::Reserve(int64_t bytes) {
  int64_t current = used_.load();
  do {
    // A failed exchange reloads current, so the bound is tested again on the newest total. With a
    // bound of 100 and 90 used, two racing reservations of 10 cannot both pass: one makes it 100,
    // the other then sees 110 and is refused.
    if (max_total_ > 0 && current + bytes > max_total_) return false;
  } while (!used_.compare_exchange_weak(current, current + bytes));
  return true;
}

Status Store::Put(std::string_view uploader, std::string_view media_id, std::string ciphertext,
                  int64_t uploaded_at) {
  // Taken now because the ciphertext is released before the transaction that charges this size.
  const auto size = static_cast<int64_t>(ciphertext.size());
  json::Writer w;
  w.Reserve(encoding::EncodedLen(ciphertext.size()) + uploader.size() + 96);
  w.String("uploader_pub", uploader)
      .Bytes("ciphertext", ciphertext)
      .Int("ts_uploaded", uploaded_at)
      .Int("size_bytes", size);
  std::string().swap(ciphertext);
  const std::string value = std::move(w).Text();

  // The budget is reserved inside the transaction, so concurrent uploads never overshoot it; a
  // rerun of the function (the map grew) or a failed commit gives the reservation back.
  int64_t reserved = 0;
  int64_t growth = 0;
  Status st = db_->Update([&](kv::Txn& txn) -> Status {
    if (reserved != 0) used_.fetch_sub(reserved);
    reserved = 0;
    auto loaded = LoadHead(txn, media_id);
    if (!loaded) return loaded.error();
    const std::optional<EntryHead>& old = *loaded;
    const bool same_uploader = old && old->uploader == uploader;
    auto quota = LoadQuota(txn, uploader);
    if (!quota) return quota.error();
    // Renewing one's own entry replaces its charge: 500 used, with a 30-byte blob sent again,
    // stays 500. If another uploader held the entry, the new one goes to 530 and Uncharge below
    // takes 30 from the old one.
    const int64_t used_after = quota->used_bytes + size - (same_uploader ? old->size_bytes : 0);
    // Landing exactly on the limit is allowed. Zero does not mean unbounded here, unlike
    // max_total_.
    if (used_after > max_per_user_) return ErrQuotaExceeded();
    // The total counts a stored blob once whoever is charged, so a change of uploader alone gives
    // a growth of 0.
    growth = size - (old ? old->size_bytes : 0);
    if (growth > 0) {
      if (!Reserve(growth)) return ErrStorageFull();
      // Noted only after Reserve has succeeded, so that a rerun or failure returns exactly what
      // was taken and nothing after a refusal.
      reserved = growth;
    }
    if (auto s = txn.Put(kMediaBucket, media_id, value); !s) return s;
    // Needed only when the charge changes hands; for the same uploader used_after has already
    // dropped the old size.
    if (old && !same_uploader) {
      if (auto s = Uncharge(txn, *old); !s) return s;
    }
    return SaveQuota(txn, uploader, {used_after, quota->count + (same_uploader ? 0 : 1)});
  });
  if (!st) {
    if (reserved != 0) used_.fetch_sub(reserved);
    return st;
  }
  // A smaller replacement lowers the total only after the commit, since a failed one leaves the
  // larger entry stored. Positive growth is already in the total through the reservation.
  if (growth < 0) used_.fetch_add(growth);
  return Ok();
}

Result<std::optional<std::string>> Store::Get(std::string_view media_id) {
  std::optional<std::string> out;
  Status st = ViewEntry(*db_, media_id, [&](std::string_view value) -> Status {
    auto r = json::Reader::Parse(value, kMaxEntryText);
    if (!r) return Undecodable();
    std::string ciphertext;
    r->Bytes("ciphertext", &ciphertext);
    if (!r->ok()) return Undecodable();
    out = std::move(ciphertext);
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

Result<std::optional<std::string>> Store::GetRawBase64(std::string_view media_id) {
  std::optional<std::string> out;
  Status st = ViewEntry(*db_, media_id, [&](std::string_view value) -> Status {
    auto r = json::Reader::Parse(value, kMaxEntryText);
    if (!r) return Undecodable();
    std::string_view raw;
    r->RawView("ciphertext", &raw);
    if (!r->ok() || !json::IsString(raw)) return Undecodable();
    // The raw value still has its quotes, so one character is cut from each end.
    std::string_view text = raw.substr(1, raw.size() - 2);
    if (text.find('\\') != std::string_view::npos) {
      // Written elsewhere with escapes: take the slow, exact path.
      auto bytes = json::ParseString(raw);
      if (!bytes) return Undecodable();
      auto decoded = encoding::StdDecodeLenient(*bytes);
      if (!decoded) return Undecodable();
      // Encoded again without padding, so both paths return the same form.
      out = encoding::RawStdEncode(*decoded);
      return Ok();
    }
    while (text.ends_with('=')) text.remove_suffix(1);
    // The text is a view into the database's map, so it is copied while the transaction is open. A
    // stored "YWI=" has become "YWI" by now.
    out.emplace(text);
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

Status Store::PurgeExpired(int64_t cutoff) {
  auto victims =
      boltutil::CollectKeys(*db_, kMediaBucket, [cutoff](std::string_view, std::string_view v) {
        auto head = DecodeHead(v);
        // An entry uploaded exactly at the cutoff stays, as in the second check below.
        return head && head->ts_uploaded < cutoff;
      });
  if (!victims) return victims.error();
  if (purge_read_hook_) purge_read_hook_();
  const std::vector<std::string>& keys = *victims;
  // Each batch commits by itself: 1200 keys go as 500, 500 and 200. If one fails, the earlier
  // batches stay deleted and the rest wait for a later purge.
  for (size_t start = 0; start < keys.size(); start += kPurgeBatch) {
    const size_t end = std::min(keys.size(), start + kPurgeBatch);
    int64_t freed = 0;
    Status st = db_->Update([&](kv::Txn& txn) -> Status {
      // The database may run this function again, and a sum kept from the first run would count
      // the same entries twice.
      freed = 0;
      for (size_t i = start; i < end; ++i) {
        // Read again here: an upload since the read phase renewed the entry, which then stays.
        auto loaded = LoadHead(txn, keys[i]);
        if (!loaded) return loaded.error();
        const std::optional<EntryHead>& head = *loaded;
        if (!head || head->ts_uploaded >= cutoff) continue;
        if (auto s = txn.Delete(kMediaBucket, keys[i]); !s) {
          return Error::Wrap(platform::Sprintf("purge delete \"%s\"", keys[i].c_str()), s.error());
        }
        if (auto s = Uncharge(txn, *head); !s) return s;
        freed += head->size_bytes;
      }
      return Ok();
    });
    if (!st) return st;
    // Lowered only after the batch has committed, so a failed batch leaves its bytes counted.
    used_.fetch_sub(freed);
  }
  return Ok();
}

// Adds up the quota records instead of the entries, which avoids reading the blobs; a record that
// does not decode adds 0.
Result<int64_t> Store::TotalUsed() {
  int64_t total = 0;
  Status st = db_->View([&](kv::Txn& txn) -> Status {
    return txn.ForEach(kQuotaBucket, [&](std::string_view, std::string_view v) {
      total += DecodeQuota(v).used_bytes;
      return Ok();
    });
  });
  if (!st) return st.error();
  return total;
}

Result<uint64_t> Store::Count() { return db_->Count(kMediaBucket); }

Result<Quota> Store::QuotaOf(std::string_view uploader) {
  Quota q;
  Status st = db_->View([&](kv::Txn& txn) -> Status {
    auto loaded = LoadQuota(txn, uploader);
    if (!loaded) return loaded.error();
    q = *loaded;
    return Ok();
  });
  if (!st) return st.error();
  return q;
}

Result<int64_t> Store::QuotaUsed(std::string_view uploader) {
  auto q = QuotaOf(uploader);
  if (!q) return q.error();
  return q->used_bytes;
}

Task<void> RunExpiry(std::shared_ptr<Store> store, std::chrono::steady_clock::duration period,
                     std::chrono::seconds max_age, platform::WallClock clock) {
  for (;;) {
    // A sleep that is cut short returns false and ends the task without another purge.
    const bool elapsed = co_await platform::runtime::Sleep(period);
    if (!elapsed) co_return;
    // Worked out anew each round: at 10000000 seconds with the default age of 2592000, entries
    // from before 7408000 go.
    const int64_t cutoff = platform::UnixSeconds(platform::Now(clock) - max_age);
    // A failure is logged and the loop goes on, so the next period tries again.
    if (auto st = store->PurgeExpired(cutoff); !st) {
      platform::log::Printf("media purge: %s", st.error().c_str());
    }
  }
}

}  // namespace talvenor::media
