/*
 * Decides whether a deliver frame from another node may be routed, and implements both ends of the
 * revoked protocol. Admit settles the mode and frames without a token first, then has Check
 * validate the token, and only for a live-only frame with an accept receipt goes on to the homes'
 * answer. AskHomes and AskRevoked put that question over the network, and ServeRevoked answers it
 * from the local store. Budgets and kept answers share one mutex, which is released before a
 * coroutine waits on the homes.
 */
#include "internal/federation/gate.h"

#include <algorithm>

#include "internal/crypto/crypto.h"
#include "internal/federation/forward.h"
#include "internal/federation/queue.h"
#include "internal/revocations/revocations.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::federation {

namespace json = platform::json;
using Clock = std::chrono::steady_clock;

namespace {

// Past this many peers the budgets start over; a peer can only ever spend one full budget.
constexpr size_t kMaxBudgets = 4096;
// A revoked question is two keys.
constexpr size_t kMaxQuestionBytes = 1024;
constexpr size_t kMaxNotifyPayload = 2048;
// Bounds a string after its JSON escapes are decoded, and also a post notice's envelope ID.
constexpr size_t kMaxNotifyField = 256;

bool IsPublicKey(std::string_view text) {
  return crypto::DecodesToSize(text, crypto::kPublicKeySize);
}

// The payload's members, when it is one object naming each of `names` exactly once and nothing
// else; empty otherwise.
std::vector<json::Member> ExactMembers(std::string_view payload,
                                       std::initializer_list<std::string_view> names) {
  if (payload.size() > kMaxNotifyPayload) return {};
  auto members = json::ScanObject(payload, kMaxNotifyPayload);
  // Equal count, unique names and known names together mean that each name occurs exactly once.
  // Two "envelope_id" members match the count for a delivery notice, and only the uniqueness check
  // stops them.
  if (!members || members->size() != names.size() || !json::CheckUniqueNames(*members)) return {};
  for (const json::Member& m : *members) {
    if (std::find(names.begin(), names.end(), m.key) == names.end()) return {};
  }
  return std::move(*members);
}

std::string_view Value(const std::vector<json::Member>& members, std::string_view key) {
  for (const json::Member& m : members) {
    if (m.key == key) return m.value;
  }
  return {};
}

// Writes out only on success, so a caller may read it only after true is returned.
bool ShortString(std::string_view raw, std::string* out = nullptr) {
  if (!json::IsString(raw)) return false;
  auto s = json::ParseString(raw);
  if (!s || s->empty() || s->size() > kMaxNotifyField) return false;
  if (out != nullptr) *out = std::move(*s);
  return true;
}

// Null is ruled out separately, so the result does not depend on how ParseInt64 treats it.
bool Integer(std::string_view raw) { return !json::IsNull(raw) && json::ParseInt64(raw); }

// The comparison with the sender comes last because to is filled only once ShortString has
// succeeded.
bool IsDeliveredNotify(const protocol::Envelope& env) {
  if (!env.id.empty()) return false;
  auto m = ExactMembers(env.payload, {"envelope_id", "to"});
  std::string to;
  return !m.empty() && ShortString(Value(m, "envelope_id")) && ShortString(Value(m, "to"), &to) &&
         to == env.from;
}

// The author key is checked only as a short string, so a value such as "k" passes.
bool IsChannelPostNotify(const protocol::Envelope& env) {
  if (env.id.empty() || env.id.size() > kMaxNotifyField) return false;
  auto m = ExactMembers(
      env.payload, {"channel_id", "post_id", "post_version", "author_pub_key", "created_at_ms"});
  return !m.empty() && ShortString(Value(m, "channel_id")) && ShortString(Value(m, "post_id")) &&
         Integer(Value(m, "post_version")) && ShortString(Value(m, "author_pub_key")) &&
         Integer(Value(m, "created_at_ms"));
}

Verdict Refuse(std::string reason) {
  return Verdict{.ack = kAckRefused, .reason = std::move(reason)};
}

}  // namespace

Result<AuthMode> ParseAuthMode(std::string_view text) {
  if (text == "check") return AuthMode::kCheck;
  if (text == "require") return AuthMode::kRequire;
  if (text == "off") return AuthMode::kOff;
  // The view need not end in a zero byte, so its length is passed as the precision, which printf
  // takes as an int.
  return platform::Errorf("\"%.*s\": want check, require or off", static_cast<int>(text.size()),
                          text.data());
}

std::string_view AuthModeName(AuthMode mode) {
  switch (mode) {
    case AuthMode::kRequire:
      return "require";
    case AuthMode::kOff:
      return "off";
    case AuthMode::kCheck:
      break;
  }
  return "check";
}

// The cheap envelope fields are tested first; the payload is scanned only for one of the two known
// kinds.
bool IsNodeMadeShape(const protocol::Envelope& env) {
  if (!env.from_device.empty() || !env.to_device.empty() || env.ttl != 0 ||
      !IsPublicKey(env.from) || !IsPublicKey(env.to)) {
    return false;
  }
  if (env.kind == protocol::kKindDeliveredNotify) return IsDeliveredNotify(env);
  if (env.kind == protocol::kKindChannelPostNotify) return IsChannelPostNotify(env);
  return false;
}

Gate::Gate(GateDeps deps) : deps_(std::move(deps)) {
  // Filling in the clock here lets the other methods call deps_.now without testing it.
  if (!deps_.now) deps_.now = [] { return Clock::now(); };
}

// A token bucket refilled on use, with no timer: at 100 per second, a peer that comes back half a
// second after emptying its budget finds 50.
bool Gate::TakeNodeMade(const p2p::PeerId& peer) {
  const Clock::time_point now = deps_.now();
  std::lock_guard lock(mu_);
  // Only a new peer can trigger the clearing; one already in the map keeps its entry and its spent
  // budget.
  if (budgets_.size() >= kMaxBudgets && !budgets_.contains(peer)) budgets_.clear();
  auto [it, fresh] = budgets_.try_emplace(peer, Budget{deps_.node_made_burst, now});
  Budget& b = it->second;
  if (!fresh) {
    const double elapsed = std::chrono::duration<double>(now - b.at).count();
    b.tokens = std::min(deps_.node_made_burst, b.tokens + elapsed * deps_.node_made_per_second);
    b.at = now;
  }
  // A refusal takes nothing, so fractions add up: 0.4 left becomes 1.4 after 10 ms at 100 per
  // second.
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

Verdict Gate::Check(const DeliverFrame& frame) {
  const sendauth::Authorization& auth = frame.auth;
  if (!deps_.validator) return Refuse("no send authorization configured");
  // The replay memory takes a retry of the same envelope (after a lost acknowledgement, or a live
  // try that found nobody) for what it is, and another envelope with the same token as a replay.
  const bool replayable = auth.pow || auth.invite_claim || auth.qr_invite;
  const std::string tag = replayable ? EnvelopeRef(frame.envelope) : std::string();
  sendauth::CheckOptions options;
  // Admit has already returned for kOff, so the other branch here means kCheck.
  options.claim_signer = deps_.mode == AuthMode::kRequire ? sendauth::ClaimSigner::kThisNode
                                                          : sendauth::ClaimSigner::kAnyNode;
  options.replay_tag = tag;
  // This is a Result holding a bool: the test below asks whether the check failed, not whether the
  // envelope is a contact request.
  auto is_request = sendauth::CheckAuthorization(*deps_.validator, frame.envelope, auth, options);
  if (!is_request) {
    // A store that cannot be read refuses nothing: the sender tries again later.
    if (!sendauth::IsRefusal(is_request.error())) {
      return Verdict{.ack = kAckRejected, .reason = is_request.error().message()};
    }
    return Refuse(is_request.error().message());
  }
  return Verdict{.is_request = *is_request};
}

// The frame is held by reference across the wait for the homes, so the caller must keep it alive
// until the task completes.
Task<Verdict> Gate::Admit(p2p::PeerId peer, const DeliverFrame& frame) {
  if (deps_.mode == AuthMode::kOff) co_return Verdict{.is_request = frame.is_request};
  // Must come before the test for an empty auth: the decoder empties auth for a malformed token,
  // and under "check" the frame would otherwise pass as one without a token.
  if (frame.auth_malformed) co_return Refuse("malformed token");
  if (frame.auth.empty()) {
    if (deps_.mode == AuthMode::kCheck) co_return Verdict{.is_request = frame.is_request};
    if (!IsNodeMadeShape(frame.envelope)) co_return Refuse("missing_authorization");
    // Taken only after the shape has matched, so other envelopes do not use up the budget.
    if (!TakeNodeMade(peer)) co_return Refuse("node-made envelopes over budget");
    co_return Verdict{.is_request = false};
  }
  Verdict verdict = Check(frame);
  // The homes are asked last, so a refused token costs no network round trip.
  if (verdict.ack || !frame.live_only || !frame.auth.accept_receipt || !deps_.ask_homes) {
    co_return verdict;
  }
  const crypto::AcceptReceipt& receipt = *frame.auth.accept_receipt;
  const HomeRevocation answer = co_await AskHomesCached(receipt.receiver, receipt.sender);
  if (answer == HomeRevocation::kRevoked) co_return Refuse("receipt_revoked at the home");
  // The answer is not final: the sender can still hand the envelope to the homes. The remaining
  // two answers leave the verdict as it is.
  if (answer == HomeRevocation::kUnknown) verdict.ack = kAckNotHere;
  co_return verdict;
}

Task<HomeRevocation> Gate::AskHomesCached(std::string revoker, std::string sender) {
  std::string key = revoker + '/' + sender;
  {
    // The block ends the lock before the co_await below; a mutex held there would block other
    // streams and might be unlocked on another thread.
    const Clock::time_point now = deps_.now();
    std::lock_guard lock(mu_);
    auto it = answers_.find(key);
    if (it != answers_.end()) {
      if (it->second.until > now) co_return it->second.answer;
      answers_.erase(it);
    }
  }
  const HomeRevocation answer = co_await deps_.ask_homes(std::move(revoker), std::move(sender));
  // A refusal is asked again each time, so that lifting it holds at once.
  if (answer == HomeRevocation::kNotAsked || answer == HomeRevocation::kNotRevoked) {
    // The clock is read again because asking can take seconds; the lifetime counts from the
    // answer.
    const Clock::time_point now = deps_.now();
    std::lock_guard lock(mu_);
    if (answers_.size() >= kMaxAnswers) answers_.clear();
    answers_.insert_or_assign(std::move(key), Answer{answer, now + kAnswerTtl});
  }
  co_return answer;
}

// ---- the revoked protocol ----

Task<Result<bool>> AskRevoked(std::shared_ptr<p2p::Host> host, p2p::PeerId peer,
                              std::string revoker, std::string sender, Clock::time_point deadline) {
  std::vector<std::string> protocols{std::string(kRevokedProtocol)};
  auto stream = co_await host->NewStream(peer, std::move(protocols), deadline);
  if (!stream) co_return Error::Wrap("open revoked stream", stream.error());
  (*stream)->SetDeadline(deadline);
  std::string question = json::Writer().String("revoker", revoker).String("sender", sender).Text();
  question.push_back('\n');
  Status written = co_await (*stream)->Write(std::move(question));
  // The half-close follows only a successful write, so written holds the first failure.
  if (written) written = co_await (*stream)->CloseWrite();
  if (!written) {
    (*stream)->Reset();
    co_return Error::Wrap("write question", written.error());
  }
  auto answer = co_await (*stream)->ReadFull(1);
  (*stream)->Reset();
  if (!answer) co_return Error::Wrap("read answer", answer.error());
  // A byte other than 1 reads as not revoked; a home that gives no answer yields an error instead.
  co_return (*answer)[0] == 1;
}

Task<HomeRevocation> AskHomes(std::shared_ptr<p2p::Host> host,
                              std::function<Task<std::vector<p2p::PeerId>>(std::string)> find_homes,
                              std::string revoker, std::string sender) {
  if (!host) co_return HomeRevocation::kUnknown;
  // Set before the lookup, so a lookup of 3 s leaves 2 s for all the homes together.
  const Clock::time_point deadline = Clock::now() + kAskLimit;
  auto homes = co_await find_homes(revoker);
  if (homes.empty() || std::find(homes.begin(), homes.end(), host->ID()) != homes.end()) {
    co_return HomeRevocation::kNotAsked;
  }
  bool answered = false;
  for (p2p::PeerId& home : homes) {
    if (Clock::now() >= deadline) break;
    auto revoked = co_await AskRevoked(host, std::move(home), revoker, sender, deadline);
    if (!revoked) continue;
    // One revocation decides at once, but a "no" does not end the loop, since another home may
    // hold it. "No" then "yes" gives kRevoked; "no" then a failure gives kNotRevoked.
    if (*revoked) co_return HomeRevocation::kRevoked;
    answered = true;
  }
  co_return answered ? HomeRevocation::kNotRevoked : HomeRevocation::kUnknown;
}

namespace {

Task<void> ServeRevoked(p2p::StreamPtr stream, std::shared_ptr<revocations::Store> store) {
  stream->SetDeadline(Clock::now() + kStreamLimit);
  auto text = co_await ReadJsonLine(stream, kMaxQuestionBytes);
  // Both stay empty when reading or parsing fails, so the one test below covers each kind of bad
  // question.
  std::string revoker, sender;
  if (text) {
    if (auto r = json::Reader::Parse(*text, kMaxQuestionBytes)) {
      r->String("revoker", &revoker);
      r->String("sender", &sender);
      if (!r->ok()) revoker.clear();
    }
  }
  if (revoker.empty() || sender.empty()) {
    stream->Reset();
    co_return;
  }
  auto revoked = store->IsRevoked(revoker, sender);
  if (!revoked) {
    // No answer: the asking node then leaves the decision to the store-forward.
    platform::log::Printf("federation revoked: %s", revoked.error().c_str());
    stream->Reset();
    co_return;
  }
  Status written = co_await stream->Write(std::string(1, *revoked ? '\x01' : '\x00'));
  if (written) written = co_await stream->CloseWrite();
  (void)written;
}

}  // namespace

void RegisterRevokedHandler(p2p::Host& host, std::shared_ptr<revocations::Store> store) {
  host.SetStreamHandler(std::string(kRevokedProtocol),
                        [store = std::move(store)](p2p::StreamPtr stream) {
                          // The coroutine gets its own shared pointer, so the store outlives
                          // streams still being served after the handler is gone.
                          return ServeRevoked(std::move(stream), store);
                        });
}

}  // namespace talvenor::federation
