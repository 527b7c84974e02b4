/*
 * Keeps signed deletion records in a two-bucket key-value database and runs the creator-checked
 * deletion that writes them. DeleteSigned verifies the signature, stores the record through Put
 * and only then calls the caller's removal. Put and FindBy share one layout rule: the first
 * deleter's record sits under the plain ID, a later deleter's under the key ByDeleterKey builds.
 * Changing that rule in one of them hides records from the other.
 */
#include "internal/tombstones/tombstones.h"

#include <chrono>

#include "internal/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"

namespace talvenor::tombstones {

namespace kv = platform::kv;
namespace json = platform::json;
using platform::Error;

namespace {

// The hash gives every ID a fixed 32-byte prefix, so the boundary with the deleting key is
// unambiguous and a 511-byte ID adds no more to the key than a short one.
std::string ByDeleterKey(std::string_view id, std::string_view deleted_by) {
  const crypto::Digest digest = crypto::Sha256(id);
  std::string key(digest.begin(), digest.end());
  key.append(deleted_by);
  return key;
}

// Keeps three outcomes apart: a failed read or decode is an error, an absent key is an empty
// optional, and anything else is the decoded record.
Result<std::optional<Record>> Decoded(Result<std::optional<std::string>> raw) {
  if (!raw) return raw.error();
  if (!raw->has_value()) return std::optional<Record>();
  auto rec = DecodeRecord(**raw);
  if (!rec) return rec.error();
  return std::optional<Record>(std::move(*rec));
}

}  // namespace

std::string EncodeRecord(const Record& rec) {
  return json::Writer()
      .String("deleted_by_pub_key", rec.deleted_by_pub_key)
      .Int("deleted_at_ms", rec.deleted_at_ms)
      .String("sig_b64", rec.sig_b64)
      .Text();
}

Result<Record> DecodeRecord(std::string_view text) {
  auto r = json::Reader::Parse(text);
  if (!r) return r.error();
  Record rec;
  r->String("deleted_by_pub_key", &rec.deleted_by_pub_key);
  r->Int64("deleted_at_ms", &rec.deleted_at_ms);
  r->String("sig_b64", &rec.sig_b64);
  // The field reads above are not checked one by one; the reader's state is examined once, so this
  // must stay after the last of them.
  if (!r->ok()) return r->status().error();
  return rec;
}

std::string DeletionInput(std::string_view id, int64_t deleted_at_ms) {
  std::string input;
  // 28 is 8 bytes for "|delete|" plus 20 for the longest int64 text, "-9223372036854775808".
  input.reserve(id.size() + 28);
  input.append(id).append("|delete|").append(std::to_string(deleted_at_ms));
  return input;
}

bool VerifyDeletion(std::string_view creator_pub_key, std::string_view id, int64_t deleted_at_ms,
                    std::string_view sig_b64) {
  auto key = crypto::DecodePublicKey(creator_pub_key);
  // An undecodable key or signature counts as a failed verification, so DeleteSigned answers it
  // with ErrNotCreator too.
  if (!key) return false;
  auto sig = platform::encoding::RawUrlDecode(sig_b64);
  if (!sig) return false;
  return crypto::Verify(*key, DeletionInput(id, deleted_at_ms), *sig);
}

const platform::Error& ErrNotFound() {
  static const platform::Error e = platform::Error::Sentinel("not_found");
  return e;
}

const platform::Error& ErrNotCreator() {
  static const platform::Error e = platform::Error::Sentinel("not_creator");
  return e;
}

Result<std::optional<std::string>> DeleteSigned(Store* tombstones, std::string_view id,
                                                std::optional<std::string> creator,
                                                int64_t deleted_at_ms, std::string_view sig_b64,
                                                const std::function<Status()>& remove) {
  // Without a tombstone store a repeated deletion cannot be told from an unknown ID, so both get
  // ErrNotFound.
  if (!creator) {
    if (tombstones != nullptr) {
      auto tomb = tombstones->Get(id);
      if (!tomb) return tomb.error();
      if (tomb->has_value()) return std::optional<std::string>();
    }
    return ErrNotFound();
  }
  if (creator->empty()) return platform::Error("stored object has no creator");
  if (!VerifyDeletion(*creator, id, deleted_at_ms, sig_b64)) return ErrNotCreator();
  if (tombstones == nullptr) return platform::Error("no tombstone store");
  // The tombstone comes before the removal so that no object vanishes without its proof. If
  // `remove` fails, the same call can be repeated: Put accepts the existing record unchanged and
  // `remove` runs again.
  if (auto st = tombstones->Put(id, Record{*creator, deleted_at_ms, std::string(sig_b64)}); !st) {
    return st.error();
  }
  if (auto st = remove(); !st) return st.error();
  return creator;
}

Result<std::shared_ptr<Store>> Store::NewStore(const std::string& path) {
  auto db = kv::Db::Open(path, 0600, std::chrono::seconds(2),
                         {std::string(kBucket), std::string(kByDeleterBucket)});
  if (!db) return Error::Wrap("open tombstones db", db.error());
  return std::make_shared<Store>(std::move(*db));
}

Status Store::Put(std::string_view id, const Record& rec) {
  const std::string value = EncodeRecord(rec);
  // The lookups and the write share one transaction, so two deleters cannot both find the first
  // slot empty.
  return db_->Update([&](kv::Txn& txn) -> Status {
    auto first = txn.Get(kBucket, id);
    if (!first) return first.error();
    if (!first->has_value()) return txn.Put(kBucket, id, value);
    auto existing = DecodeRecord(**first);
    if (!existing) return existing.error();
    if (existing->deleted_by_pub_key == rec.deleted_by_pub_key) return platform::Ok();
    // Example: A deletes at 10, B at 20, B again at 30. A's record is in the first bucket, B's
    // from 20 goes here, and B's from 30 is dropped.
    const std::string key = ByDeleterKey(id, rec.deleted_by_pub_key);
    auto other = txn.Get(kByDeleterBucket, key);
    if (!other) return other.error();
    if (other->has_value()) return platform::Ok();
    return txn.Put(kByDeleterBucket, key, value);
  });
}

Result<std::optional<Record>> Store::Get(std::string_view id) const {
  Result<std::optional<Record>> out = std::optional<Record>();
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    // A read or decode error travels in `out`; the status of View covers only the transaction
    // itself.
    out = Decoded(txn.Get(kBucket, id));
    return platform::Ok();
  });
  if (!st) return st.error();
  return out;
}

Result<std::optional<Record>> Store::FindBy(std::string_view id,
                                            std::string_view deleted_by) const {
  Result<std::optional<Record>> out = std::optional<Record>();
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    out = Decoded(txn.Get(kBucket, id));
    // With no first tombstone the second bucket need not be searched, since Put writes there only
    // after finding a first one by another key.
    if (!out || !out->has_value() || (*out)->deleted_by_pub_key == deleted_by) {
      return platform::Ok();
    }
    out = Decoded(txn.Get(kByDeleterBucket, ByDeleterKey(id, deleted_by)));
    return platform::Ok();
  });
  if (!st) return st.error();
  return out;
}

// Later deleters of an ID live in the other bucket and so do not raise this number.
Result<uint64_t> Store::Count() const { return db_->Count(kBucket); }

void Store::Close() { db_->Close(); }

}  // namespace talvenor::tombstones
