// What a node checks of an envelope that another node hands it over the deliver protocol, before
// anything is stored or delivered: the sender's token travels in the frame, and the receiving node
// (the recipient's home, or the node where the recipient is online) checks it again with its own
// stores (sendauth::CheckAuthorization: binding, proof-of-work bits, age and replay, the accept
// receipt's signature and this node's revocations, the QR token; invite claims as sendauth.h
// says). The contact-request flag is the token's, never the frame's. A refusal is acknowledged
// with kAckRefused and costs nothing else.
//
// The setting `federation_auth` chooses what happens to a frame without a token:
//   "check" (default): a token is checked when present; a frame without one is taken as it says,
//     as a node that sends no tokens sends it;
//   "require": a user envelope without a valid token is refused; the node's own envelopes
//     ("delivered_notify", "channel_post_notify") pass only in their exact shapes and within a
//     per-peer budget. Invite claims must then be signed by this node;
//   "off": no checks, every frame is taken as it says.
// Call events never travel as envelopes, so there is nothing of them to admit.
//
// Revocations for live-only frames: a revocation is stored where the revoker published it, which
// is one of their homes, and the node where they are online may be another. Such a node, before it
// delivers a live-only envelope that an accept receipt admits, asks the recipient's homes over the
// "/talvenor/revoked/1.0.0" protocol whether the revoker has revoked the sender (one JSON line
// {"revoker","sender"} in, one byte out: 1 revoked, 0 not). A home that says so refuses the frame;
// when no home answers, the node answers 2 and the sender hands the envelope to the homes, which
// decide with their own store. Nothing is copied, so an "unpublish_revocation" at the home holds
// everywhere at once (a refusal is never kept). So that a conversation does not cost a lookup and a
// round trip per envelope, an answer that lets envelopes through is kept for kAnswerTtl: a
// revocation reaches the other nodes where the revoker is online within that time (at the home
// itself, at once).
//
// A node that checks replays with the envelope as the tag (sendauth.h) answers a retry of the same
// envelope as before, so a lost acknowledgement or a live try that found nobody never turns the
// envelope's own token into a replay.
//
// Threads: Admit may run on many streams at once; the per-peer budgets and the kept answers share
// one mutex, held only to read or change them (never across the homes' question).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/federation/frame.h"
#include "internal/sendauth/sendauth.h"
#include "platform/p2p/host/host.h"

namespace talvenor::revocations {
class Store;
}

namespace talvenor::federation {

namespace p2p = platform::p2p;

inline constexpr std::string_view kRevokedProtocol = "/talvenor/revoked/1.0.0";

// The `federation_auth` setting.
enum class AuthMode { kCheck, kRequire, kOff };
// "check", "require", "off"; anything else is an error naming the allowed values.
Result<AuthMode> ParseAuthMode(std::string_view text);
std::string_view AuthModeName(AuthMode mode);

// What the recipient's homes say of one revocation.
enum class HomeRevocation {
  kNotAsked,    // this node is a home (its own store answered), or no home is known
  kRevoked,     // a home holds the revocation
  kNotRevoked,  // a home answered, none holds it
  kUnknown,     // no home answered
};
using AskHomesFn = std::function<Task<HomeRevocation>(std::string revoker, std::string sender)>;

// How long an answer of the homes that lets envelopes through is kept, and for how many pairs.
inline constexpr std::chrono::seconds kAnswerTtl{10};
inline constexpr size_t kMaxAnswers = 65536;

// The node's own envelopes a peer may send without a token under "require": per peer a budget of
// kNodeMadeBurst that refills at kNodeMadePerSecond.
inline constexpr double kNodeMadeBurst = 2000;
inline constexpr double kNodeMadePerSecond = 100;

struct GateDeps {
  AuthMode mode = AuthMode::kCheck;
  // This node's checks and stores; required unless mode is kOff (without it every token is
  // refused).
  std::shared_ptr<const sendauth::ValidatorDeps> validator;
  // Optional: without it a live-only frame is checked against this node's revocations only.
  AskHomesFn ask_homes;
  double node_made_burst = kNodeMadeBurst;
  double node_made_per_second = kNodeMadePerSecond;
  // Steady time (tests move it); the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The gate's decision on one frame.
struct Verdict {
  // Set: answer this byte and route nothing (kAckRefused, or kAckNotHere when the recipient's
  // homes could not be asked). Unset: route with is_request.
  std::optional<uint8_t> ack;
  bool is_request = false;
  std::string reason;  // why it was refused, for the log
};

class Gate {
 public:
  explicit Gate(GateDeps deps);

  Task<Verdict> Admit(p2p::PeerId peer, const DeliverFrame& frame);
  AuthMode mode() const { return deps_.mode; }

 private:
  // Takes one from the peer's budget of node-made envelopes; false when it is spent.
  bool TakeNodeMade(const p2p::PeerId& peer);
  Verdict Check(const DeliverFrame& frame);
  // The homes' answer for the pair, from the cache when it is fresh.
  Task<HomeRevocation> AskHomesCached(std::string revoker, std::string sender);

  struct Budget {
    double tokens = 0;
    std::chrono::steady_clock::time_point at;
  };
  struct Answer {
    HomeRevocation answer;
    std::chrono::steady_clock::time_point until;
  };
  GateDeps deps_;
  std::mutex mu_;  // budgets_ and answers_
  std::map<p2p::PeerId, Budget> budgets_;
  std::unordered_map<std::string, Answer> answers_;  // "<revoker>/<sender>"
};

// True when the envelope is exactly what this node makes itself and sends without a token: a
// "delivered_notify" (no ID, no devices, a payload of just "envelope_id" and "to" naming its own
// sender) or a "channel_post_notify" (an ID, no devices, a payload of just the post's channel_id,
// post_id, post_version, author_pub_key and created_at_ms), between two public keys.
bool IsNodeMadeShape(const protocol::Envelope& env);

// Asking the homes takes at most this long in all, well inside the sender's kStreamLimit.
inline constexpr std::chrono::seconds kAskLimit{5};

// Asks one home before the deadline: true when it holds revoker's revocation of sender.
Task<Result<bool>> AskRevoked(std::shared_ptr<p2p::Host> host, p2p::PeerId peer,
                              std::string revoker, std::string sender,
                              std::chrono::steady_clock::time_point deadline);
// Asks each of the revoker's homes in turn, within kAskLimit (the host's own node among them:
// kNotAsked; no host, as at shutdown: kUnknown).
Task<HomeRevocation> AskHomes(std::shared_ptr<p2p::Host> host,
                              std::function<Task<std::vector<p2p::PeerId>>(std::string)> find_homes,
                              std::string revoker, std::string sender);
// Serves the revoked protocol from this node's revocation store.
void RegisterRevokedHandler(p2p::Host& host, std::shared_ptr<revocations::Store> store);

}  // namespace talvenor::federation
