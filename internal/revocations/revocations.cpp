/*
 * Keeps signed block records per pair of users and answers the client requests that set and lift
 * them. A handler parses the payload, checks that the session's own key is the revoker, calls the
 * store and turns its outcome into a reply frame or a reason code. The store checks the signature
 * itself before it writes.
 */
#include "internal/revocations/revocations.h"

#include <chrono>

#include "internal/boltutil/boltutil.h"
#include "internal/crypto/crypto.h"
#include "platform/json/json.h"

namespace talvenor::revocations {

namespace kv = platform::kv;
namespace json = platform::json;
using platform::Error;

namespace {

// The order of the two keys gives the direction: the block of a on b is another record than that
// of b on a.
std::string PairKey(std::string_view revoker, std::string_view sender) {
  std::string key;
  key.reserve(revoker.size() + 1 + sender.size());
  key.append(revoker).append("/").append(sender);
  return key;
}

}  // namespace

const Error& ErrInvalidSignature() {
  static const Error e = Error::Sentinel("revocations: invalid signature");
  return e;
}

Result<std::string> RevocationInput(std::string_view sender) {
  auto key = crypto::DecodePublicKey(sender);
  if (!key) return key.error();
  // The signature covers the 32 decoded key bytes, not their text form, plus the 6 bytes of
  // "revoke".
  std::string out(key->begin(), key->end());
  out.append("revoke");
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Result<std::shared_ptr<Store>> Store::NewStore(const std::string& path) {
  auto db = kv::Db::Open(path, 0600, std::chrono::seconds(2), {std::string(kBucket)});
  if (!db) return Error::Wrap("open revocations db", db.error());
  return std::make_shared<Store>(std::move(*db));
}

// A key that does not decode gives the same error as a wrong signature, so callers have one
// refusal to match; database errors come through as they are.
Status Store::Publish(std::string_view revoker, std::string_view sender, std::string_view sig) {
  auto revoker_key = crypto::DecodePublicKey(revoker);
  if (!revoker_key) return ErrInvalidSignature();
  auto input = RevocationInput(sender);
  if (!input) return ErrInvalidSignature();
  if (!crypto::Verify(*revoker_key, *input, sig)) return ErrInvalidSignature();
  const std::string key = PairKey(revoker, sender);
  return db_->Update([&](kv::Txn& txn) { return txn.Put(kBucket, key, sig); });
}

Result<bool> Store::IsRevoked(std::string_view revoker, std::string_view sender) const {
  const std::string key = PairKey(revoker, sender);
  bool found = false;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    auto v = txn.Get(kBucket, key);
    if (!v) return v.error();
    found = v->has_value();
    return platform::Ok();
  });
  if (!st) return st.error();
  return found;
}

Status Store::Unblock(std::string_view revoker, std::string_view sender) {
  const std::string key = PairKey(revoker, sender);
  return db_->Update([&](kv::Txn& txn) { return txn.Delete(kBucket, key); });
}

Status Store::DeleteByRevoker(std::string_view revoker) {
  // An empty sender gives the prefix "<revoker>/", whose slash keeps out keys that merely start
  // with the same text.
  return boltutil::DeleteByPrefix(*db_, kBucket, PairKey(revoker, ""));
}

void Store::Close() { db_->Close(); }

Result<protocol::WireFrame> HandlePublish(Store& store, std::string_view session_pubkey,
                                          std::string_view payload) {
  auto r = json::Reader::Parse(payload);
  if (!r) return Error("invalid_payload");
  std::string revoker, sender, sig;
  int64_t revoked_at = 0;
  r->String("revoker", &revoker);
  r->String("sender", &sender);
  r->Int64("revoked_at", &revoked_at);
  r->Bytes("sig", &sig);
  // The reader keeps any failure from the reads above, so one check covers all members.
  if (!r->ok()) return Error("invalid_payload");
  // Checked before the store is touched, so a session can publish only for its own key, even if it
  // holds a valid signature of another user.
  if (revoker != session_pubkey) return Error("revoker_mismatch");
  if (auto st = store.Publish(revoker, sender, sig); !st) {
    return Error(st.error().Is(ErrInvalidSignature()) ? "invalid_signature" : "internal_error");
  }
  return protocol::WireFrame{"revocation_ack", "", ""};
}

Result<protocol::WireFrame> HandleUnpublish(Store& store, std::string_view session_pubkey,
                                            std::string_view payload) {
  auto r = json::Reader::Parse(payload);
  if (!r) return Error("invalid_payload");
  std::string revoker, sender;
  r->String("revoker", &revoker);
  r->String("sender", &sender);
  if (!r->ok()) return Error("invalid_payload");
  // Unblock takes no signature, so this comparison is what limits the request to the revoker's own
  // session.
  if (revoker != session_pubkey) return Error("revoker_mismatch");
  if (!store.Unblock(revoker, sender)) return Error("internal_error");
  return protocol::WireFrame{"unrevocation_ack", "", ""};
}

}  // namespace talvenor::revocations
