/*
 * Decides whether a client may send a message, carries out the send, and supplies the handlers
 * that Session::Dispatch calls for these requests. A send_message payload is decoded, must carry
 * exactly one of four authorizations, is checked by the function for that kind and is then routed
 * and acknowledged. A passed check yields whether the message is flagged as a request; a failed
 * one yields an error whose text goes back to the client. Two locked caches outlive single calls:
 * one remembers used tokens, the other accept receipts whose signature was already verified.
 */
#include "internal/wsapi/validate.h"

#include <functional>

#include "internal/homenode/store.h"
#include "internal/invites/invites.h"
#include "internal/push/push.h"
#include "internal/revocations/revocations.h"
#include "internal/router/router.h"
#include "internal/wsapi/core.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::wsapi {

namespace json = platform::json;
using platform::Error;

namespace {

int64_t UnixSeconds(const Clock& now) {
  auto t = now ? now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// a - b without overflow (times come from clients and may be any int64).
__int128 Diff(int64_t a, int64_t b) { return static_cast<__int128>(a) - b; }

// Keeps the first 16 of the digest's 32 bytes, so a key has the same small size however long the
// client's fields are. The result is raw bytes, not text.
std::string ReplayKey(const std::string& input) {
  crypto::Digest d = crypto::Sha256(input);
  return std::string(reinterpret_cast<const char*>(d.data()), 16);
}

Error Reason(const char* code) { return Error(code); }

// Success is true: a message backed by work is flagged as a request. The token is marked used
// last, so one refused by an earlier test is not spent by the attempt.
Result<bool> CheckPow(const ValidatorDeps& deps, const protocol::Envelope& env,
                      const crypto::PowToken& pow, int64_t now) {
  // Keys that are not public keys can never be bound to this envelope's parties.
  if (pow.from != env.from || pow.to != env.to || pow.nonce.size() != 16 ||
      !crypto::DecodesToSize(pow.from, crypto::kPublicKeySize) ||
      !crypto::DecodesToSize(pow.to, crypto::kPublicKeySize)) {
    return Reason("pow_binding");
  }
  // Both edges belong to the window: a gap of exactly kPowWindowSeconds passes, one second more is
  // stale.
  __int128 d = Diff(now, pow.ts);
  if (d < -kPowWindowSeconds || d > kPowWindowSeconds) return Reason("pow_stale");
  auto input = crypto::PowInput(pow.from, pow.to, pow.ts, pow.nonce);
  if (!input) return Reason("pow_binding");
  // A zero or negative setting means the default, not that no work is needed.
  int need = deps.required_pow_bits > 0 ? deps.required_pow_bits : kDefaultPowBits;
  if (crypto::LeadingZeroBits(crypto::Sha256(*input)) < need) return Reason("pow_insufficient");
  if (deps.token_cache->SeenOrMark(PowReplayKey(pow), std::chrono::seconds(kPowWindowSeconds))) {
    return Reason("pow_replay");
  }
  return true;
}

// Success is false: the receiver has already accepted this sender, so the message is not flagged
// as a request. A receipt is not marked used and can back many messages, which is why revocation
// is looked up for each one.
Result<bool> CheckAccept(const ValidatorDeps& deps, const protocol::Envelope& env,
                         const crypto::AcceptReceipt& receipt) {
  if (receipt.receiver != env.to || receipt.sender != env.from) return Reason("receipt_binding");
  // A cached receipt skips only the decoding and signature check. The cache key includes the
  // signature, so an altered receipt misses and is verified afresh.
  if (!deps.receipt_cache || !deps.receipt_cache->Contains(receipt)) {
    auto receiver = crypto::DecodePublicKey(receipt.receiver);
    if (!receiver) return Reason("receipt_invalid");
    auto input = crypto::AcceptInput(receipt.sender, receipt.issued_at);
    if (!input || !crypto::Verify(*receiver, *input, receipt.sig)) {
      return Reason("receipt_invalid");
    }
    if (deps.receipt_cache) deps.receipt_cache->Add(receipt);
  }
  // Without a store it cannot be known whether the receipt still stands, so the message is
  // refused, as it is when the lookup fails.
  if (!deps.revocations) return Error("revocations: no revocation store configured");
  auto revoked = deps.revocations->IsRevoked(receipt.receiver, receipt.sender);
  if (!revoked) return Error::Wrap("revocations", revoked.error());
  if (*revoked) return Reason("receipt_revoked");
  return false;
}

// The claim is signed by the node, not by either party, so it is verified with deps.node_pub. It
// is marked used only after the other checks pass.
Result<bool> CheckClaim(const ValidatorDeps& deps, const protocol::Envelope& env,
                        const crypto::ClaimReceipt& claim, int64_t now) {
  if (claim.owner != env.to || claim.claimer != env.from) return Reason("claim_binding");
  if (!crypto::DecodesToSize(claim.invite_id, 16) ||
      !crypto::DecodesToSize(claim.owner, crypto::kPublicKeySize) ||
      !crypto::DecodesToSize(claim.claimer, crypto::kPublicKeySize)) {
    return Reason("claim_invalid");
  }
  auto input = crypto::ClaimInput(claim.invite_id, claim.owner, claim.claimer, claim.claimed_at);
  if (!input || !crypto::Verify(deps.node_pub, *input, claim.node_sig)) {
    return Reason("claim_invalid");
  }
  if (Diff(now, claim.claimed_at) > kClaimLifetimeSeconds) return Reason("claim_stale");
  if (deps.token_cache->SeenOrMark(ClaimReplayKey(claim),
                                   std::chrono::seconds(kClaimLifetimeSeconds))) {
    return Reason("claim_already_consumed");
  }
  return true;
}

// The token names an owner but no sender, so only env.to is compared with it; the sender enters
// through the replay key. The signature is checked with the owner's key, taken from the token
// itself.
Result<bool> CheckQr(const ValidatorDeps& deps, const protocol::Envelope& env,
                     const crypto::QrInviteToken& qr, int64_t now) {
  if (qr.owner != env.to) return Reason("qr_binding");
  auto owner = crypto::DecodePublicKey(qr.owner);
  if (!owner || !crypto::DecodesToSize(qr.tid, 8)) return Reason("qr_invalid");
  auto input = crypto::QrInput(qr.owner, qr.tid, qr.expiry);
  if (!input || !crypto::Verify(*owner, *input, qr.sig)) return Reason("qr_invalid");
  if (now >= qr.expiry) return Reason("qr_expired");
  // The expiry test above keeps the lifetime positive. With now 940 and expiry 1000 the mark lasts
  // 60 seconds, to 1000, when the token itself starts being refused as expired.
  if (deps.token_cache->SeenOrMark(QrReplayKey(qr, env.from),
                                   std::chrono::seconds(qr.expiry - now))) {
    return Reason("qr_already_consumed");
  }
  return true;
}

}  // namespace

// ---- payload ----

Result<SendMessage> DecodeSendMessage(std::string_view payload) {
  auto r = json::Reader::Parse(payload);
  if (!r) return r.error();
  SendMessage msg;
  std::string_view env_raw;
  r->RawView("envelope", &env_raw);
  if (!r->ok()) return r->status().error();
  // An absent or null envelope is not an error at this point: msg keeps its default envelope, and
  // ValidateSendMessage compares that with the session's key.
  if (!env_raw.empty() && !json::IsNull(env_raw)) {
    auto env = protocol::DecodeEnvelope(env_raw);
    if (!env) return Error::Wrap("envelope", env.error());
    msg.envelope = std::move(*env);
  }
  // A token member that is present (and not null) counts as given, whatever its fields hold.
  r->Object("pow", [&](json::Reader& t) { crypto::Read(t, &msg.pow.emplace()); });
  r->Object("accept_receipt",
            [&](json::Reader& t) { crypto::Read(t, &msg.accept_receipt.emplace()); });
  r->Object("invite_claim", [&](json::Reader& t) { crypto::Read(t, &msg.invite_claim.emplace()); });
  r->Object("qr_invite", [&](json::Reader& t) { crypto::Read(t, &msg.qr_invite.emplace()); });
  if (!r->ok()) return r->status().error();
  return msg;
}

// Unset tokens are left out, so the decoder does not count them as given.
std::string EncodeSendMessage(const SendMessage& msg) {
  json::Writer w;
  w.Raw("envelope", protocol::EncodeEnvelope(msg.envelope));
  if (msg.pow) w.Object("pow", crypto::Write(*msg.pow));
  if (msg.accept_receipt) w.Object("accept_receipt", crypto::Write(*msg.accept_receipt));
  if (msg.invite_claim) w.Object("invite_claim", crypto::Write(*msg.invite_claim));
  if (msg.qr_invite) w.Object("qr_invite", crypto::Write(*msg.qr_invite));
  return w.Text();
}

// ---- replay memory ----

UsedTokenCache::UsedTokenCache(Clock now, size_t capacity)
    : now_(std::move(now)), cap_(capacity ? capacity : 1) {
  // cap_ is at least 1: with 0 the eviction loop in SeenOrMark would go on with an empty list.
  index_.reserve(cap_);
}

// Looks up and marks under one lock, so of two threads presenting a new key at once just one gets
// false. With ttl 60 at time 100 the entry expires at 160: a call at 159 returns true, one at 160
// replaces the entry and returns false. A repeat does not extend the first mark.
bool UsedTokenCache::SeenOrMark(std::string_view key, std::chrono::seconds ttl) {
  const int64_t now = UnixSeconds(now_);
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    if (it->second->expiry > now) return true;
    // The list position is copied out first, because erasing the index entry invalidates the
    // iterator it is read through.
    auto entry = it->second;
    index_.erase(it);
    entries_.erase(entry);
  }
  // Entries leave in the order they were added, expired or not. The key is read from the last
  // entry, so the index must be updated before that entry is popped.
  while (entries_.size() >= cap_) {
    index_.erase(entries_.back().key);
    entries_.pop_back();
  }
  // The sum is taken in 128 bits and capped, because a QR token expiring near INT64_MAX gives a
  // ttl that could overflow when added to the time.
  __int128 expiry = static_cast<__int128>(now) + ttl.count();
  if (expiry > INT64_MAX) expiry = INT64_MAX;
  entries_.push_front(Entry{std::string(key), static_cast<int64_t>(expiry)});
  index_.emplace(entries_.front().key, entries_.begin());
  return false;
}

// Counts expired entries too, since they are removed only when their key comes back or room is
// needed.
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
  // Receiver "ab", sender "c", signature "d" and issued_at 7 give "2:ab1:c1:d7". Without the
  // lengths, "a" with "bc" would give the same text as "ab" with "c".
  for (std::string_view field : {std::string_view(receipt.receiver),
                                 std::string_view(receipt.sender), std::string_view(receipt.sig)}) {
    key.append(std::to_string(field.size())).push_back(':');
    key.append(field);
  }
  key.append(std::to_string(receipt.issued_at));
  return key;
}

VerifiedReceiptCache::Shard& VerifiedReceiptCache::ShardFor(std::string_view key) const {
  return shards_[std::hash<std::string_view>()(key) % kShards];
}

// A hit does not move the entry, so eviction follows the order of adding, not of use.
bool VerifiedReceiptCache::Contains(const crypto::AcceptReceipt& receipt) const {
  const std::string key = Key(receipt);
  Shard& s = ShardFor(key);
  std::lock_guard<std::mutex> lock(s.mu);
  return s.index.count(key) != 0;
}

// Verifies nothing itself, so the caller must have checked the signature. The lookup is repeated
// here because two threads can both miss in Contains and then add the same receipt.
void VerifiedReceiptCache::Add(const crypto::AcceptReceipt& receipt) {
  std::string key = Key(receipt);
  Shard& s = ShardFor(key);
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.index.count(key)) return;
  // The limit holds per shard, so a full shard evicts while others still have room.
  while (s.order.size() >= shard_cap_) {
    s.index.erase(s.order.back());
    s.order.pop_back();
  }
  s.order.push_front(std::move(key));
  // key has been moved from by now, so the index takes its text from the list.
  s.index.emplace(s.order.front(), s.order.begin());
}

// ---- validation ----

std::string PowReplayKey(const crypto::PowToken& pow) {
  // The leading word keeps the three kinds of token apart in the one cache they share. The nonce
  // is not checked for '|', and stands last so that no field follows it.
  return ReplayKey("pow|" + pow.from + "|" + pow.to + "|" + std::to_string(pow.ts) + "|" +
                   pow.nonce);
}

// The claim time and signature are left out, so a second claim signed for the same invite and
// claimer counts as the same one.
std::string ClaimReplayKey(const crypto::ClaimReceipt& claim) {
  return ReplayKey("claim|" + claim.invite_id + "|" + claim.claimer);
}

// With the sender in the key, different senders can use the same QR token, each marked separately.
std::string QrReplayKey(const crypto::QrInviteToken& qr, std::string_view from) {
  return ReplayKey("qr|" + qr.owner + "|" + qr.tid + "|" + std::string(from));
}

// The first failing test decides the reason. A sender may write to its own key on another device,
// but not to the very device it sends from.
Result<bool> ValidateSendMessage(const ValidatorDeps& deps, std::string_view auth_pubkey,
                                 const SendMessage& req) {
  const protocol::Envelope& env = req.envelope;
  if (env.from != auth_pubkey) return Reason("from_mismatch");
  if (env.from == env.to && env.to_device == env.from_device) return Reason("self_message");
  const int tokens = int(req.pow.has_value()) + int(req.accept_receipt.has_value()) +
                     int(req.invite_claim.has_value()) + int(req.qr_invite.has_value());
  if (tokens == 0) return Reason("missing_authorization");
  if (tokens > 1) return Reason("multiple_authorizations");
  // Handled before the cache test because a receipt does not use token_cache; the other three
  // kinds cannot be checked without it.
  if (req.accept_receipt) return CheckAccept(deps, env, *req.accept_receipt);
  if (!deps.token_cache) return Error("internal_error");
  const int64_t now = UnixSeconds(deps.now);
  if (req.pow) return CheckPow(deps, env, *req.pow, now);
  if (req.invite_claim) return CheckClaim(deps, env, *req.invite_claim, now);
  return CheckQr(deps, env, *req.qr_invite, now);
}

// ---- sending and acknowledging ----

std::string_view LogPrefix(std::string_view text) { return text.substr(0, 8); }

// A payload that does not decode is answered with invalid_payload and a routing failure with
// internal_error, whose cause goes to the log alone. With no router the message is acknowledged
// without being routed.
platform::Task<Result<protocol::WireFrame>> HandleSendMessage(const ValidatorDeps* deps,
                                                              router::Router* router,
                                                              std::string session_pubkey,
                                                              std::string payload) {
  if (deps == nullptr) co_return Error("internal_error");
  auto req = DecodeSendMessage(payload);
  if (!req) co_return Error("invalid_payload");
  const protocol::Envelope& env = req->envelope;
  auto is_request = ValidateSendMessage(*deps, session_pubkey, *req);
  if (!is_request) {
    const std::string from(LogPrefix(env.from)), to(LogPrefix(env.to));
    platform::log::Printf("send_message rejected: from=%s to=%s reason=%s", from.c_str(),
                          to.c_str(), is_request.error().c_str());
    co_return is_request.error();
  }
  // Copied, like the prefixes and the length below, because env refers into req and the envelope
  // is moved to the router before they are used.
  std::string envelope_id = env.id;
  if (router != nullptr) {
    const std::string from(LogPrefix(env.from)), to(LogPrefix(env.to));
    const size_t len = env.payload.size();
    const bool flag = *is_request;
    platform::Status st = co_await router->RouteTagged(std::move(req->envelope), flag);
    if (!st) {
      platform::log::Printf("route error: %s", st.error().c_str());
      co_return Error("internal_error");
    }
    platform::log::Printf("send_message: from=%s to=%s isRequest=%s len=%zu", from.c_str(),
                          to.c_str(), flag ? "true" : "false", len);
  }
  co_return protocol::WireFrame{"send_ack",
                                json::Writer().String("envelope_id", envelope_id).Text(), ""};
}

// Tells the original sender of the delivery, then deletes the envelope from both queues
// Session::Replay reads, the device's own and the one without a device. The client gets no answer:
// a malformed acknowledgement ends quietly, and a failed notice is logged without stopping the
// deletion.
platform::Task<void> HandleEnvelopeAck(router::Router* router, homenode::Store* store,
                                       std::string session_pubkey, std::string device_id,
                                       std::string payload, int64_t now) {
  if (store == nullptr) co_return;
  auto r = json::Reader::Parse(payload);
  if (!r) co_return;
  std::string envelope_id, from;
  r->String("envelope_id", &envelope_id);
  r->String("from", &from);
  if (!r->ok()) co_return;
  // The notice is routed (and may be stored or offered to other nodes) under "from", so only a
  // real public key may name its target.
  if (!from.empty() && router != nullptr && crypto::DecodePublicKey(from)) {
    protocol::Envelope notify;
    notify.from = session_pubkey;
    notify.to = from;
    notify.kind = std::string(protocol::kKindDeliveredNotify);
    notify.ts = now;
    notify.payload =
        json::Writer().String("envelope_id", envelope_id).String("to", session_pubkey).Text();
    platform::Status st = co_await router->RouteTagged(std::move(notify), false);
    if (!st) {
      const std::string target(LogPrefix(from));
      platform::log::Printf("delivered_notify: route to %s err=%s", target.c_str(),
                            st.error().c_str());
    }
  }
  (void)store->Delete(session_pubkey, device_id, envelope_id);
  (void)store->Delete(session_pubkey, "", envelope_id);
}

// ---- dispatch ----

namespace {

int64_t SystemNow() { return UnixSeconds(Clock()); }

// Sends a handler's outcome: the reply, or the error reply with its code.
Task<void> Answer(Session& session, Result<protocol::WireFrame> outcome) {
  platform::Status st;
  if (outcome) {
    st = co_await session.Reply(outcome->type, outcome->payload);
  } else {
    st = co_await session.ReplyError(outcome.error().message());
  }
  (void)st;  // a failed write ends the session at its next read
}

Task<void> OnSendMessage(Session& session, std::string payload) {
  const ServerConfig& config = session.core().config;
  auto outcome = co_await HandleSendMessage(config.send_auth.get(), config.router.get(),
                                            session.pub_key(), std::move(payload));
  co_await Answer(session, std::move(outcome));
}

Task<void> OnEnvelopeAck(Session& session, std::string payload) {
  const ServerConfig& config = session.core().config;
  co_await HandleEnvelopeAck(config.router.get(), config.offline_store.get(), session.pub_key(),
                             session.device_id(), std::move(payload), SystemNow());
}

Task<void> OnRegisterPushToken(Session& session, std::string payload) {
  const ServerConfig& config = session.core().config;
  co_await Answer(session, push::HandleRegister(config.push_store.get(), session.pub_key(), payload,
                                                SystemNow()));
}

Task<void> OnUnregisterPushToken(Session& session, std::string payload) {
  push::HandleUnregister(session.core().config.push_store.get(), session.pub_key(), payload);
  // No reply is sent; the co_return makes this a coroutine, as returning a Task requires here.
  co_return;
}

Task<void> OnPublishInvite(Session& session, std::string payload) {
  co_await Answer(
      session, invites::HandlePublish(*session.core().config.invites, session.pub_key(), payload));
}

Task<void> OnClaimInvite(Session& session, std::string payload) {
  co_await Answer(session,
                  invites::HandleClaim(*session.core().config.invites, session.pub_key(), payload));
}

Task<void> OnCancelInvite(Session& session, std::string payload) {
  co_await Answer(
      session, invites::HandleCancel(*session.core().config.invites, session.pub_key(), payload));
}

Task<void> OnPublishRevocation(Session& session, std::string payload) {
  co_await Answer(session, revocations::HandlePublish(*session.core().config.revocations,
                                                      session.pub_key(), payload));
}

Task<void> OnUnpublishRevocation(Session& session, std::string payload) {
  co_await Answer(session, revocations::HandleUnpublish(*session.core().config.revocations,
                                                        session.pub_key(), payload));
}

}  // namespace

// Types left out of the table are ignored by Session::Dispatch without a reply. The invite and
// revocation handlers dereference their stores directly, so they may be registered only when the
// store is configured; the others hand their pointers on even when null.
void RegisterMessageHandlers(const ServerConfig& config, HandlerTable& handlers) {
  handlers.emplace("send_message", &OnSendMessage);
  handlers.emplace("envelope_ack", &OnEnvelopeAck);
  handlers.emplace("register_push_token", &OnRegisterPushToken);
  handlers.emplace("unregister_push_token", &OnUnregisterPushToken);
  if (config.invites) {
    handlers.emplace("publish_invite", &OnPublishInvite);
    handlers.emplace("cancel_invite", &OnCancelInvite);
    handlers.emplace("claim_invite", &OnClaimInvite);
  }
  if (config.revocations) {
    handlers.emplace("publish_revocation", &OnPublishRevocation);
    handlers.emplace("unpublish_revocation", &OnUnpublishRevocation);
  }
}

}  // namespace talvenor::wsapi
