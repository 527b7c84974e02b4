/*
 * Verifies signed user records and keeps one record per username in a key-value bucket.
 * SigningPayload and PowPayload rebuild, from a record's fields, the exact strings that
 * VerifyRecord tests the signature and the proof of work against. Put, Get and DeleteOwned read
 * through GetIn inside their own transaction, so they agree that an undecodable value counts as no
 * record. Store does not verify what it is given; a caller runs VerifyRecord first.
 */
#include "internal/identity/identity.h"

#include "internal/crypto/crypto.h"
#include "internal/handles/handles.h"
#include "platform/encoding/encoding.h"

namespace talvenor::identity {

namespace kv = platform::kv;

// The function-local static is built once, on first use, so every caller gets the same object to
// compare with Error::Is.
const Error& ErrCorruptRecord() {
  static const Error e = Error::Sentinel("corrupt record");
  return e;
}
const Error& ErrTaken() {
  static const Error e = Error::Sentinel("taken");
  return e;
}
const Error& ErrStaleTimestamp() {
  static const Error e = Error::Sentinel("stale_timestamp");
  return e;
}

// Field order and separators must match what the signer used, or existing signatures stop
// verifying. As the nonce is part of the text, the proof has to be found before signing.
std::string SigningPayload(const UserRecord& rec) {
  std::string out;
  out.append(rec.username).append("|").append(rec.pubkey).append("|").append(rec.x25519_pub);
  out.append("|").append(std::to_string(rec.ts)).append("|");
  out.append(std::to_string(rec.pow_difficulty)).append("|").append(rec.pow_nonce);
  return out;
}

// Leaves out x25519_pub, so that field can change under a new signature with the old proof, while
// a new ts needs new work.
std::string PowPayload(const UserRecord& rec) {
  std::string out;
  out.append(rec.username).append("|").append(rec.pubkey).append("|");
  out.append(std::to_string(rec.ts));
  return out;
}

Status VerifyRecord(const UserRecord& rec) {
  auto key = crypto::DecodePublicKey(rec.pubkey);
  if (!key) return Error::Wrap("invalid pubkey", key.error());
  if (!crypto::Verify(*key, SigningPayload(rec), rec.sig)) {
    return Error("signature verification failed");
  }
  // CheckPOW below measures against the difficulty the record itself claims, so without this floor
  // a record claiming 1 would only have to meet 1.
  if (rec.pow_difficulty < handles::kMinPowDifficulty) {
    return platform::Errorf("pow difficulty %d < min %d", rec.pow_difficulty,
                            handles::kMinPowDifficulty);
  }
  auto nonce = platform::encoding::RawUrlDecode(rec.pow_nonce);
  if (!nonce) return Error::Wrap("bad pow nonce", nonce.error());
  if (!handles::CheckPOW(PowPayload(rec), *nonce, rec.pow_difficulty)) {
    return Error("pow check failed");
  }
  return platform::Ok();
}

bool ValidUsername(std::string_view username) { return handles::MatchesNameRule(username, 3, 20); }

Result<std::shared_ptr<Store>> Store::NewStore(std::shared_ptr<kv::Db> db) {
  auto st = db->CreateBuckets({std::string(kUsersBucket)});
  if (!st) return Error::Wrap("identity store: create bucket", st.error());
  return std::make_shared<Store>(std::move(db));
}

namespace {

// Three outcomes: an error when the read fails, an empty optional when there is no usable record,
// or the record.
Result<std::optional<UserRecord>> GetIn(kv::Txn& txn, std::string_view username) {
  auto raw = txn.Get(kUsersBucket, username);
  if (!raw) return raw.error();
  if (!raw->has_value()) return std::optional<UserRecord>();
  auto rec = protocol::DecodeUserRecord(**raw);
  if (!rec) return std::optional<UserRecord>();
  return std::optional<UserRecord>(std::move(*rec));
}

}  // namespace

Status Store::Put(const UserRecord& rec) {
  const std::string value = protocol::EncodeUserRecord(rec);
  return db_->Update([&](kv::Txn& txn) -> Status {
    auto stored = GetIn(txn, rec.username);
    if (!stored) return stored.error();
    // Reading and writing in one transaction keeps another Put from claiming the name between the
    // check and the write.
    if (stored->has_value()) {
      if ((*stored)->pubkey != rec.pubkey) return ErrTaken();
      // With 200 stored, a ts of 300 or 200 is refused and 150 replaces it.
      if ((*stored)->ts <= rec.ts) return ErrStaleTimestamp();
    }
    return txn.Put(kUsersBucket, rec.username, value);
  });
}

Result<std::optional<UserRecord>> Store::Get(std::string_view username) const {
  std::optional<UserRecord> out;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    auto rec = GetIn(txn, username);
    if (!rec) return rec.error();
    out = std::move(*rec);
    return platform::Ok();
  });
  if (!st) return st.error();
  return out;
}

Status Store::Delete(std::string_view username) {
  return db_->Update([&](kv::Txn& txn) { return txn.Delete(kUsersBucket, username); });
}

Result<bool> Store::DeleteOwned(std::string_view username, std::string_view pubkey) {
  bool deleted = false;
  auto st = db_->Update([&](kv::Txn& txn) -> Status {
    deleted = false;
    auto stored = GetIn(txn, username);
    if (!stored) return stored.error();
    if (!stored->has_value() || (*stored)->pubkey != pubkey) return platform::Ok();
    // Set before the delete has succeeded, so the flag counts only once st has been checked below.
    deleted = true;
    return txn.Delete(kUsersBucket, username);
  });
  if (!st) return st.error();
  return deleted;
}

// Includes entries that do not decode, so it can exceed the size of List().
Result<uint64_t> Store::Count() const { return db_->Count(kUsersBucket); }

Result<std::vector<UserRecord>> Store::List() const {
  std::vector<UserRecord> out;
  auto st = db_->View([&](kv::Txn& txn) {
    return txn.ForEach(kUsersBucket, [&](std::string_view, std::string_view value) {
      auto rec = protocol::DecodeUserRecord(value);
      if (rec) out.push_back(std::move(*rec));
      return platform::Ok();
    });
  });
  if (!st) return st.error();
  return out;
}

}  // namespace talvenor::identity
