/*
 * Decides whether an envelope may be sent, from the one token that comes with it.
 * CheckAuthorization counts the tokens and passes the envelope to the check for the kind present.
 * Each check first compares the token with the envelope's parties, then tests its form, proof and
 * age. Proofs of work, claims and QR invites end by marking a replay key in UsedTokenCache, which
 * must stay the last step because a marked token counts as used. Accept receipts are reusable:
 * VerifiedReceiptCache spares them repeated signature checks, while revocation is looked up each
 * time.
 */
#include "internal/sendauth/sendauth.h"

#include <functional>

#include "internal/revocations/revocations.h"

namespace talvenor::sendauth {

namespace json = platform::json;
using platform::Error;

// ---- refusals ----

const Error& ErrInternal() {
  // A function-local static is built once, on first call, even with several threads calling, so
  // the returned reference stays valid for callers. The functions below work the same way.
  static const Error e = Error::Sentinel("internal_error");
  return e;
}

const Error& ErrMissingAuthorization() {
  static const Error e = Error::Sentinel("missing_authorization");
  return e;
}

const Error& ErrMultipleAuthorizations() {
  static const Error e = Error::Sentinel("multiple_authorizations");
  return e;
}

const Error& ErrPowBinding() {
  static const Error e = Error::Sentinel("pow_binding");
  return e;
}

const Error& ErrPowStale() {
  static const Error e = Error::Sentinel("pow_stale");
  return e;
}

const Error& ErrPowInsufficient() {
  static const Error e = Error::Sentinel("pow_insufficient");
  return e;
}

const Error& ErrPowReplay() {
  static const Error e = Error::Sentinel("pow_replay");
  return e;
}

const Error& ErrReceiptBinding() {
  static const Error e = Error::Sentinel("receipt_binding");
  return e;
}

const Error& ErrReceiptInvalid() {
  static const Error e = Error::Sentinel("receipt_invalid");
  return e;
}

const Error& ErrReceiptRevoked() {
  static const Error e = Error::Sentinel("receipt_revoked");
  return e;
}

const Error& ErrClaimBinding() {
  static const Error e = Error::Sentinel("claim_binding");
  return e;
}

const Error& ErrClaimInvalid() {
  static const Error e = Error::Sentinel("claim_invalid");
  return e;
}

const Error& ErrClaimStale() {
  static const Error e = Error::Sentinel("claim_stale");
  return e;
}

const Error& ErrClaimAlreadyConsumed() {
  static const Error e = Error::Sentinel("claim_already_consumed");
  return e;
}

const Error& ErrQrBinding() {
  static const Error e = Error::Sentinel("qr_binding");
  return e;
}

const Error& ErrQrInvalid() {
  static const Error e = Error::Sentinel("qr_invalid");
  return e;
}

const Error& ErrQrExpired() {
  static const Error e = Error::Sentinel("qr_expired");
  return e;
}

const Error& ErrQrAlreadyConsumed() {
  static const Error e = Error::Sentinel("qr_already_consumed");
  return e;
}

// ErrInternal is left out on purpose, since it reports a fault of the node and not of the token. A
// new refusal must be added to this list, or callers will take it for such a fault.
bool IsRefusal(const Error& err) {
  for (const Error& (*refusal)() :
       {&ErrMissingAuthorization, &ErrMultipleAuthorizations, &ErrPowBinding, &ErrPowStale,
        &ErrPowInsufficient, &ErrPowReplay, &ErrReceiptBinding, &ErrReceiptInvalid,
        &ErrReceiptRevoked, &ErrClaimBinding, &ErrClaimInvalid, &ErrClaimStale,
        &ErrClaimAlreadyConsumed, &ErrQrBinding, &ErrQrInvalid, &ErrQrExpired,
        &ErrQrAlreadyConsumed}) {
    if (err.Is(refusal())) return true;
  }
  return false;
}

namespace {

// a - b without overflow (times come from clients and may be any int64).
__int128 Diff(int64_t a, int64_t b) { return static_cast<__int128>(a) - b; }

// Keeps 16 raw digest bytes, so a cache key has the same size however long the token's texts are.
// The result is binary and may contain zero bytes.
std::string ReplayKey(const std::string& input) {
  crypto::Digest d = crypto::Sha256(input);
  return std::string(reinterpret_cast<const char*>(d.data()), 16);
}

Result<bool> CheckPow(const ValidatorDeps& deps, const protocol::Envelope& env,
                      const crypto::PowToken& pow, int64_t now, const CheckOptions& options) {
  // Keys that are not public keys can never be bound to this envelope's parties.
  if (pow.from != env.from || pow.to != env.to || pow.nonce.size() != 16 ||
      !crypto::DecodesToSize(pow.from, crypto::kPublicKeySize) ||
      !crypto::DecodesToSize(pow.to, crypto::kPublicKeySize)) {
    return ErrPowBinding();
  }
  // The window reaches both ways and includes its ends: with now at 10000, a ts from 6400 to 13600
  // passes, while 6399 gives 3601 and is stale.
  __int128 d = Diff(now, pow.ts);
  if (d < -kPowWindowSeconds || d > kPowWindowSeconds) return ErrPowStale();
  auto input = crypto::PowInput(pow.from, pow.to, pow.ts, pow.nonce);
  if (!input) return ErrPowBinding();
  int need = deps.required_pow_bits > 0 ? deps.required_pow_bits : kDefaultPowBits;
  if (crypto::LeadingZeroBits(crypto::Sha256(*input)) < need) return ErrPowInsufficient();
  // Looking up and marking are one call under the cache's lock, so of two threads bringing the
  // same untagged token only one gets through. It comes after the other checks so that a refused
  // token stays unmarked.
  if (deps.token_cache->SeenOrMark(PowReplayKey(pow), std::chrono::seconds(kPowWindowSeconds),
                                   options.replay_tag)) {
    return ErrPowReplay();
  }
  return true;
}

Result<bool> CheckAccept(const ValidatorDeps& deps, const protocol::Envelope& env,
                         const crypto::AcceptReceipt& receipt) {
  if (receipt.receiver != env.to || receipt.sender != env.from) return ErrReceiptBinding();
  // Only receipts that passed Verify are added, so a hit can replace both the key decoding and the
  // signature check. A failed receipt is not remembered and is verified again next time.
  if (!deps.receipt_cache || !deps.receipt_cache->Contains(receipt)) {
    auto receiver = crypto::DecodePublicKey(receipt.receiver);
    if (!receiver) return ErrReceiptInvalid();
    auto input = crypto::AcceptInput(receipt.sender, receipt.issued_at);
    if (!input || !crypto::Verify(*receiver, *input, receipt.sig)) {
      return ErrReceiptInvalid();
    }
    if (deps.receipt_cache) deps.receipt_cache->Add(receipt);
  }
  // Without a store the receipt cannot be shown to be unrevoked, so the check fails, with an error
  // that IsRefusal does not count.
  if (!deps.revocations) return Error("revocations: no revocation store configured");
  // Asked outside the cache branch, so a receipt verified earlier still stops working once it is
  // revoked.
  auto revoked = deps.revocations->IsRevoked(receipt.receiver, receipt.sender);
  if (!revoked) return Error::Wrap("revocations", revoked.error());
  if (*revoked) return ErrReceiptRevoked();
  // False means an ordinary message and not a failure; the other three checks return true for a
  // contact request.
  return false;
}

Result<bool> CheckClaim(const ValidatorDeps& deps, const protocol::Envelope& env,
                        const crypto::ClaimReceipt& claim, int64_t now,
                        const CheckOptions& options) {
  if (claim.owner != env.to || claim.claimer != env.from) return ErrClaimBinding();
  if (!crypto::DecodesToSize(claim.invite_id, 16) ||
      !crypto::DecodesToSize(claim.owner, crypto::kPublicKeySize) ||
      !crypto::DecodesToSize(claim.claimer, crypto::kPublicKeySize)) {
    return ErrClaimInvalid();
  }
  auto input = crypto::ClaimInput(claim.invite_id, claim.owner, claim.claimer, claim.claimed_at);
  if (!input) return ErrClaimInvalid();
  // Another node's signature cannot be verified here (nodes publish no signing keys); where that
  // is allowed, the claim is held to everything else.
  if (!crypto::Verify(deps.node_pub, *input, claim.node_sig) &&
      options.claim_signer == ClaimSigner::kThisNode) {
    return ErrClaimInvalid();
  }
  // A claim exactly 172800 seconds old still passes; at 172801 it is stale.
  if (Diff(now, claim.claimed_at) > kClaimLifetimeSeconds) return ErrClaimStale();
  if (deps.token_cache->SeenOrMark(
          ClaimReplayKey(claim), std::chrono::seconds(kClaimLifetimeSeconds), options.replay_tag)) {
    return ErrClaimAlreadyConsumed();
  }
  return true;
}

// The token does not name a sender, so only the owner can be compared with the envelope. The
// sender enters through the replay key instead.
Result<bool> CheckQr(const ValidatorDeps& deps, const protocol::Envelope& env,
                     const crypto::QrInviteToken& qr, int64_t now, const CheckOptions& options) {
  if (qr.owner != env.to) return ErrQrBinding();
  auto owner = crypto::DecodePublicKey(qr.owner);
  if (!owner || !crypto::DecodesToSize(qr.tid, 8)) return ErrQrInvalid();
  auto input = crypto::QrInput(qr.owner, qr.tid, qr.expiry);
  if (!input || !crypto::Verify(*owner, *input, qr.sig)) return ErrQrInvalid();
  // Also guarantees that the lifetime passed below is positive. With expiry 1000 and now 900 the
  // mark is kept for 100 seconds, as long as the token itself is valid.
  if (now >= qr.expiry) return ErrQrExpired();
  if (deps.token_cache->SeenOrMark(QrReplayKey(qr, env.from), std::chrono::seconds(qr.expiry - now),
                                   options.replay_tag)) {
    return ErrQrAlreadyConsumed();
  }
  return true;
}

}  // namespace

// ---- members ----

void ReadAuthorization(json::Reader& r, Authorization* auth) {
  // emplace() fills the optional before its fields are read, which is why a token with bad fields
  // still counts towards the limit of one.
  r.Object("pow", [&](json::Reader& t) { crypto::Read(t, &auth->pow.emplace()); });
  r.Object("accept_receipt",
           [&](json::Reader& t) { crypto::Read(t, &auth->accept_receipt.emplace()); });
  r.Object("invite_claim",
           [&](json::Reader& t) { crypto::Read(t, &auth->invite_claim.emplace()); });
  r.Object("qr_invite", [&](json::Reader& t) { crypto::Read(t, &auth->qr_invite.emplace()); });
}

void WriteAuthorization(json::Writer& w, const Authorization& auth) {
  if (auth.pow) w.Object("pow", crypto::Write(*auth.pow));
  if (auth.accept_receipt) w.Object("accept_receipt", crypto::Write(*auth.accept_receipt));
  if (auth.invite_claim) w.Object("invite_claim", crypto::Write(*auth.invite_claim));
  if (auth.qr_invite) w.Object("qr_invite", crypto::Write(*auth.qr_invite));
}

// ---- replay memory ----

UsedTokenCache::UsedTokenCache(WallClock now, size_t capacity)
    : now_(std::move(now)), cap_(capacity ? capacity : 1) {
  // The capacity is at least 1, because with 0 the eviction loop in SeenOrMark would call back()
  // on an empty list.
  index_.reserve(cap_);
}

bool UsedTokenCache::SeenOrMark(std::string_view key, std::chrono::seconds ttl,
                                std::string_view tag) {
  const int64_t now = UnixSeconds(now_);
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    // An entry marked with "envelope-a" answers false to "envelope-a" again, and true to
    // "envelope-b" or to no tag. An entry marked without a tag answers true to everyone until it
    // expires.
    if (it->second->expiry > now) return tag.empty() || it->second->tag != tag;
    auto entry = it->second;
    // The index key is a view into the entry's string, so the index must let go of it before the
    // entry is destroyed. The eviction loop below keeps the same order.
    index_.erase(it);
    entries_.erase(entry);
  }
  while (entries_.size() >= cap_) {
    index_.erase(entries_.back().key);
    entries_.pop_back();
  }
  // Added in 128 bits and capped, so a very long ttl cannot wrap to a negative time and make the
  // new mark look expired.
  __int128 expiry = static_cast<__int128>(now) + ttl.count();
  if (expiry > INT64_MAX) expiry = INT64_MAX;
  entries_.push_front(Entry{std::string(key), static_cast<int64_t>(expiry), std::string(tag)});
  // The view must point at the string inside the list node, not at the caller's key. List nodes do
  // not move, so views and iterators hold until their entry is erased.
  index_.emplace(entries_.front().key, entries_.begin());
  return false;
}

size_t UsedTokenCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

// ---- verified receipts ----

VerifiedReceiptCache::VerifiedReceiptCache(size_t capacity)
    : shard_cap_(capacity / kShards ? capacity / kShards : 1) {}

std::string VerifiedReceiptCache::Key(const crypto::AcceptReceipt& receipt) {
  // Every field the signature covers or is checked against, each preceded by its length so that
  // no two different receipts share a key.
  std::string key;
  key.reserve(receipt.receiver.size() + receipt.sender.size() + receipt.sig.size() + 48);
  for (std::string_view field : {std::string_view(receipt.receiver),
                                 std::string_view(receipt.sender), std::string_view(receipt.sig)}) {
    // The lengths keep field borders apart: "ab" and "c" give "2:ab1:c", while "a" and "bc" give
    // "1:a2:bc".
    key.append(std::to_string(field.size())).push_back(':');
    key.append(field);
  }
  key.append(std::to_string(receipt.issued_at));
  return key;
}

// The shard depends on the key alone, so Contains and Add meet at the same one and lock only that.
// With the default capacity each of the 16 shards holds 4096 receipts, and a full shard evicts
// even if others have room.
VerifiedReceiptCache::Shard& VerifiedReceiptCache::ShardFor(std::string_view key) const {
  return shards_[std::hash<std::string_view>()(key) % kShards];
}

// A hit does not move the receipt forward, so eviction follows the order of adding, not of use.
bool VerifiedReceiptCache::Contains(const crypto::AcceptReceipt& receipt) const {
  const std::string key = Key(receipt);
  Shard& s = ShardFor(key);
  std::lock_guard<std::mutex> lock(s.mu);
  return s.index.count(key) != 0;
}

void VerifiedReceiptCache::Add(const crypto::AcceptReceipt& receipt) {
  std::string key = Key(receipt);
  Shard& s = ShardFor(key);
  std::lock_guard<std::mutex> lock(s.mu);
  // Two threads may verify the same receipt at once and both add it. A second copy in order would
  // have no index entry of its own, and the two containers would no longer match.
  if (s.index.count(key)) return;
  while (s.order.size() >= shard_cap_) {
    s.index.erase(s.order.back());
    s.order.pop_back();
  }
  s.order.push_front(std::move(key));
  s.index.emplace(s.order.front(), s.order.begin());
}

// ---- validation ----

std::string PowReplayKey(const crypto::PowToken& pow) {
  return ReplayKey("pow|" + pow.from + "|" + pow.to + "|" + std::to_string(pow.ts) + "|" +
                   pow.nonce);
}

// Leaves out the claim time and signature, so a second receipt for the same invite and claimer
// counts as already used.
std::string ClaimReplayKey(const crypto::ClaimReceipt& claim) {
  return ReplayKey("claim|" + claim.invite_id + "|" + claim.claimer);
}

// Including the sender lets different people use one QR invite, each of them once.
std::string QrReplayKey(const crypto::QrInviteToken& qr, std::string_view from) {
  return ReplayKey("qr|" + qr.owner + "|" + qr.tid + "|" + std::string(from));
}

Result<bool> CheckAuthorization(const ValidatorDeps& deps, const protocol::Envelope& env,
                                const Authorization& auth, CheckOptions options) {
  const int tokens = auth.count();
  if (tokens == 0) return ErrMissingAuthorization();
  if (tokens > 1) return ErrMultipleAuthorizations();
  // Handled before the cache and clock are touched, since a receipt needs neither.
  if (auth.accept_receipt) return CheckAccept(deps, env, *auth.accept_receipt);
  if (!deps.token_cache) return ErrInternal();
  // Read once, so that a check's age test and the lifetime computed from it use the same instant.
  const int64_t now = UnixSeconds(deps.now);
  if (auth.pow) return CheckPow(deps, env, *auth.pow, now, options);
  if (auth.invite_claim) return CheckClaim(deps, env, *auth.invite_claim, now, options);
  // Exactly one token is present and the other three are ruled out, so qr_invite must hold a value
  // here.
  return CheckQr(deps, env, *auth.qr_invite, now, options);
}

}  // namespace talvenor::sendauth
