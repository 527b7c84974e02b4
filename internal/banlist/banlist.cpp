/*
 * Keeps bans as JSON records in one key-value bucket, keyed by public key. Writes build the record
 * first and then run in an update transaction; reads copy what they need out of a view transaction
 * before it ends. A lookup asks whether the key exists, while listing decodes the values, so a
 * damaged record drops out of the list but still bans its user.
 */
#include "internal/banlist/banlist.h"

#include <chrono>

#include "platform/json/json.h"

namespace talvenor::banlist {

namespace kv = platform::kv;
namespace json = platform::json;
using platform::Error;

namespace {

int64_t NowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Encode(const Record& rec) {
  return json::Writer()
      .String("pubkey", rec.pubkey)
      .String("reason", rec.reason)
      .Int("bannedAt", rec.banned_at)
      .Text();
}

// The member reads are not checked one by one: the reader remembers a failure, so the single check
// after the last read covers all three and a half-filled record is not returned. A bannedAt
// holding text such as "yesterday" ends in that error.
Result<Record> Decode(std::string_view text) {
  auto reader = json::Reader::Parse(text);
  if (!reader) return reader.error();
  Record rec;
  reader->String("pubkey", &rec.pubkey);
  reader->String("reason", &rec.reason);
  reader->Int64("bannedAt", &rec.banned_at);
  if (!reader->ok()) return reader->status().error();
  return rec;
}

}  // namespace

Result<std::shared_ptr<Store>> Store::NewStore(std::shared_ptr<kv::Db> db) {
  if (!db) return Error("banlist: no database");
  if (auto st = db->CreateBuckets({std::string(kBucket)}); !st) {
    return Error::Wrap("banlist: create bucket", st.error());
  }
  return std::make_shared<Store>(std::move(db));
}

Status Store::Ban(std::string_view pubkey, std::string_view reason) {
  Record rec{std::string(pubkey), std::string(reason), NowUnixMillis()};
  // The writer replaces what JSON cannot carry (invalid UTF-8) instead of failing, so encoding
  // has no error to report.
  const std::string value = Encode(rec);
  return db_->Update([&](kv::Txn& txn) { return txn.Put(kBucket, pubkey, value); });
}

Status Store::Unban(std::string_view pubkey) {
  return db_->Update([&](kv::Txn& txn) { return txn.Delete(kBucket, pubkey); });
}

Result<bool> Store::IsBanned(std::string_view pubkey) {
  bool found = false;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    auto v = txn.Get(kBucket, pubkey);
    // A failed read leaves as an error, so a caller can tell it from "not banned".
    if (!v) return v.error();
    found = v->has_value();
    return platform::Ok();
  });
  if (!st) return st.error();
  return found;
}

Result<std::vector<Record>> Store::List() {
  std::vector<Record> out;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    // Starting from empty means a repeated run of the callback could not list records twice.
    out.clear();
    return txn.ForEach(kBucket, [&](std::string_view, std::string_view value) -> Status {
      auto rec = Decode(value);
      if (rec) out.push_back(std::move(*rec));
      return platform::Ok();
    });
  });
  if (!st) return st.error();
  return out;
}

Result<uint64_t> Store::Count() { return db_->Count(kBucket); }

}  // namespace talvenor::banlist
