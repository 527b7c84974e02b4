/*
 * Keeps signed invites in a key-value file from publication through claim to removal, and answers
 * the client requests that drive this. A request handler parses the JSON payload, ties it to the
 * session's key, calls one Store method and turns its sentinel error into a reason code. Store
 * methods do their reads and writes inside a single transaction, and the invite and its owner
 * index entry are added and deleted together. A background coroutine sweeps out dead invites
 * through the same store.
 */
#include "internal/invites/invites.h"

#include <optional>
#include <vector>

#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace talvenor::invites {

namespace json = platform::json;
namespace kv = platform::kv;
using platform::Error;

namespace {

// The value kept under an invite's identifier. Whether claim is set is the sole mark of a claimed
// invite.
struct StoredInvite {
  InviteDescriptor descriptor;
  std::optional<crypto::ClaimReceipt> claim;
};

std::string EncodeStored(const StoredInvite& s) {
  json::Writer w;
  w.Object("descriptor", Write(s.descriptor));
  // Left out while unclaimed, so that DecodeStored gives back an empty claim.
  if (s.claim) w.Object("claim", crypto::Write(*s.claim));
  return w.Text();
}

Result<StoredInvite> DecodeStored(std::string_view text) {
  auto r = json::Reader::Parse(text);
  if (!r) return r.error();
  StoredInvite s;
  r->Object("descriptor", [&](json::Reader& d) { Read(d, &s.descriptor); });
  // The receipt is created inside the callback, so a value without "claim" decodes as unclaimed.
  r->Object("claim", [&](json::Reader& c) { crypto::Read(c, &s.claim.emplace()); });
  // The reader gathers errors from the nested objects too, so one check after the last field
  // covers them all.
  if (!r->ok()) return r->status().error();
  return s;
}

// Owner "abc" and invite "xyz" give "abc/xyz". Publish, Cancel and Janitor must build the same
// key, or index entries would be left behind.
std::string OwnerKey(std::string_view owner, std::string_view invite_id) {
  std::string key;
  key.reserve(owner.size() + 1 + invite_id.size());
  key.append(owner).append("/").append(invite_id);
  return key;
}

}  // namespace

// Reports nothing itself: errors stay in the reader, and the caller must check ok() before using
// the descriptor.
void Read(json::Reader& r, InviteDescriptor* d) {
  r.String("invite_id", &d->invite_id);
  r.String("owner", &d->owner);
  r.Int64("expiry", &d->expiry);
  r.Bytes("sig", &d->sig);
}

// The field names must match Read, since stored values are written here and read back there.
json::Writer Write(const InviteDescriptor& d) {
  json::Writer w;
  w.String("invite_id", d.invite_id)
      .String("owner", d.owner)
      .Int("expiry", d.expiry)
      .Bytes("sig", d.sig);
  return w;
}

// Each function returns one lasting object, built on its first call, which callers match with
// Is().
#define INVITES_SENTINEL(name, text)              \
  const Error& name() {                           \
    static const Error e = Error::Sentinel(text); \
    return e;                                     \
  }
INVITES_SENTINEL(ErrInvalidSignature, "invites: invalid signature")
INVITES_SENTINEL(ErrAlreadyExists, "invites: already exists")
INVITES_SENTINEL(ErrNotFound, "invites: not found")
INVITES_SENTINEL(ErrAlreadyClaimed, "invites: already claimed")
INVITES_SENTINEL(ErrExpired, "invites: expired")
INVITES_SENTINEL(ErrNotOwner, "invites: not owner")
#undef INVITES_SENTINEL

Result<std::shared_ptr<Store>> Store::NewStore(const std::string& path,
                                               const crypto::PrivateKey& node_priv, WallClock now) {
  auto db = kv::Db::Open(path, 0600, std::chrono::seconds(2),
                         {std::string(kInvitesBucket), std::string(kByOwnerBucket)});
  if (!db) return Error::Wrap("open invites db", db.error());
  return std::make_shared<Store>(std::move(*db), node_priv, std::move(now));
}

// Claims and sweeps both take the time from here, in whole seconds, so an injected clock moves
// them together.
int64_t Store::Now() const { return platform::UnixSeconds(now_); }

Status Store::Publish(const InviteDescriptor& d) {
  auto owner = crypto::DecodePublicKey(d.owner);
  // Still matches ErrInvalidSignature through Is(), so a client gets "invalid_signature" for a
  // malformed owner key as well.
  if (!owner) return Error::Detail(ErrInvalidSignature(), "bad owner pub");
  // An identifier that is not 16 bytes cannot have been signed over the invite layout.
  if (!crypto::DecodesToSize(d.invite_id, 16)) return ErrInvalidSignature();
  // The signature covers identifier, owner and expiry; changing any one of them makes verification
  // fail. This runs before the transaction, which then holds just the lookup and the two puts.
  auto input = crypto::InviteInput(d.invite_id, d.owner, d.expiry);
  if (!input || !crypto::Verify(*owner, *input, d.sig)) return ErrInvalidSignature();
  const std::string value = EncodeStored(StoredInvite{d, std::nullopt});
  const std::string owner_key = OwnerKey(d.owner, d.invite_id);
  return db_->Update([&](kv::Txn& txn) -> Status {
    auto existing = txn.Get(kInvitesBucket, d.invite_id);
    // Two levels: a failed read is an error, while a missing key is a success holding no value.
    if (!existing) return existing.error();
    // Checked in the same transaction as the puts, so two publications of one identifier cannot
    // both find it free.
    if (existing->has_value()) return ErrAlreadyExists();
    if (auto st = txn.Put(kInvitesBucket, d.invite_id, value); !st) return st;
    return txn.Put(kByOwnerBucket, owner_key, "");
  });
}

Result<crypto::ClaimReceipt> Store::Claim(std::string_view invite_id, std::string_view claimer) {
  crypto::ClaimReceipt receipt;
  auto st = db_->Update([&](kv::Txn& txn) -> Status {
    auto raw = txn.Get(kInvitesBucket, invite_id);
    if (!raw) return raw.error();
    if (!raw->has_value()) return ErrNotFound();
    auto stored = DecodeStored(**raw);
    if (!stored) return stored.error();
    // Tested before expiry, so an invite that was claimed and has since expired is reported as
    // already claimed.
    if (stored->claim) return ErrAlreadyClaimed();
    // Read once: the expiry test, claimed_at and the signed input must agree on the same second.
    const int64_t now = Now();
    // With expiry 100, a claim at 99 succeeds and one at 100 is refused.
    if (now >= stored->descriptor.expiry) return ErrExpired();
    // The signature starts empty and is filled in once the input over the other fields has been
    // signed.
    receipt = crypto::ClaimReceipt{stored->descriptor.invite_id, stored->descriptor.owner,
                                   std::string(claimer), now, ""};
    auto input = crypto::ClaimInput(receipt.invite_id, receipt.owner, receipt.claimer, now);
    if (!input) return input.error();
    receipt.node_sig = crypto::Sign(node_priv_, *input);
    stored->claim = receipt;
    // Overwrites the invite in place. Owner and identifier are unchanged, so the index entry needs
    // no update.
    return txn.Put(kInvitesBucket, invite_id, EncodeStored(*stored));
  });
  // The receipt was filled inside the transaction; it is handed out only if the update as a whole
  // succeeded.
  if (!st) return st.error();
  return receipt;
}

Status Store::Cancel(std::string_view invite_id, std::string_view owner) {
  return db_->Update([&](kv::Txn& txn) -> Status {
    auto raw = txn.Get(kInvitesBucket, invite_id);
    if (!raw) return raw.error();
    if (!raw->has_value()) return ErrNotFound();
    auto stored = DecodeStored(**raw);
    if (!stored) return stored.error();
    // Compares the key text exactly as published. The value must decode first, so an unreadable
    // invite cannot be cancelled.
    if (stored->descriptor.owner != owner) return ErrNotOwner();
    if (auto del = txn.Delete(kInvitesBucket, invite_id); !del) return del;
    return txn.Delete(kByOwnerBucket, OwnerKey(stored->descriptor.owner, invite_id));
  });
}

Status Store::Janitor() {
  const int64_t now = Now();
  return db_->Update([&](kv::Txn& txn) -> Status {
    // Collected first and deleted after the walk, so the bucket does not change while it is being
    // iterated. The strings are copies of the keys.
    std::vector<std::pair<std::string, std::string>> doomed;  // invite id, owner key
    auto walk =
        txn.ForEach(kInvitesBucket, [&](std::string_view key, std::string_view value) -> Status {
          auto stored = DecodeStored(value);
          if (!stored) return platform::Ok();
          // A claimed invite is judged by the age of its claim alone, whatever its expiry: claimed
          // at 1000, it stays at 605799 (age 604799) and goes at 605800. The subtraction is done
          // in 128 bits so that an extreme stored claimed_at cannot overflow it.
          const bool dead = stored->claim
                                ? static_cast<__int128>(now) - stored->claim->claimed_at >=
                                      kClaimedRetentionSeconds
                                : stored->descriptor.expiry <= now;
          if (dead) doomed.emplace_back(key, OwnerKey(stored->descriptor.owner, key));
          return platform::Ok();
        });
    if (!walk) return walk;
    for (const auto& [id, owner_key] : doomed) {
      if (auto st = txn.Delete(kInvitesBucket, id); !st) return st;
      if (auto st = txn.Delete(kByOwnerBucket, owner_key); !st) return st;
    }
    return platform::Ok();
  });
}

void Store::Close() { db_->Close(); }

// Takes the shared pointer by value, so the store lives as long as the coroutine. It sleeps first,
// so the first sweep comes one period after the start, and a failed sweep is logged and tried
// again next period.
Task<void> RunJanitor(std::shared_ptr<Store> store, std::chrono::steady_clock::duration period) {
  for (;;) {
    bool go_on = co_await platform::runtime::Sleep(period);
    if (!go_on) co_return;
    if (auto st = store->Janitor(); !st) {
      platform::log::Printf("invites janitor: %s", st.error().c_str());
    }
  }
}

// ---- client requests ----

Result<protocol::WireFrame> HandlePublish(Store& store, std::string_view session_pubkey,
                                          std::string_view payload) {
  auto r = json::Reader::Parse(payload);
  if (!r) return Error("invalid_payload");
  InviteDescriptor d;
  r->Object("descriptor", [&](json::Reader& dr) { Read(dr, &d); });
  if (!r->ok()) return Error("invalid_payload");
  // Even a correctly signed invite is refused when it belongs to someone other than the session's
  // user.
  if (d.owner != session_pubkey) return Error("foreign_owner");
  if (auto st = store.Publish(d); !st) {
    if (st.error().Is(ErrAlreadyExists())) return Error("invite_exists");
    if (st.error().Is(ErrInvalidSignature())) return Error("invalid_signature");
    return Error("internal_error");
  }
  return protocol::WireFrame{"invite_published", "", ""};
}

Result<protocol::WireFrame> HandleClaim(Store& store, std::string_view session_pubkey,
                                        std::string_view payload) {
  auto r = json::Reader::Parse(payload);
  if (!r) return Error("invalid_payload");
  std::string invite_id, claimer;
  r->String("invite_id", &invite_id);
  r->String("claimer", &claimer);
  if (!r->ok()) return Error("invalid_payload");
  // The receipt names the claimer, so a session may claim only in its own name.
  if (claimer != session_pubkey) return Error("claimer_mismatch");
  auto receipt = store.Claim(invite_id, claimer);
  if (!receipt) {
    const Error& e = receipt.error();
    if (e.Is(ErrNotFound())) return Error("not_found");
    if (e.Is(ErrExpired())) return Error("expired");
    if (e.Is(ErrAlreadyClaimed())) return Error("already_claimed");
    // Database and decoding errors end here; their text is not passed to the client.
    return Error("internal_error");
  }
  return protocol::WireFrame{"invite_claimed", crypto::Write(*receipt).Text(), ""};
}

Result<protocol::WireFrame> HandleCancel(Store& store, std::string_view session_pubkey,
                                         std::string_view payload) {
  auto r = json::Reader::Parse(payload);
  if (!r) return Error("invalid_payload");
  std::string invite_id;
  r->String("invite_id", &invite_id);
  if (!r->ok()) return Error("invalid_payload");
  // The owner comes from the session, not the payload, so no separate identity check is needed
  // here.
  if (auto st = store.Cancel(invite_id, session_pubkey); !st) {
    if (st.error().Is(ErrNotFound())) return Error("not_found");
    if (st.error().Is(ErrNotOwner())) return Error("not_owner");
    return Error("internal_error");
  }
  return protocol::WireFrame{"invite_cancelled", "", ""};
}

}  // namespace talvenor::invites
