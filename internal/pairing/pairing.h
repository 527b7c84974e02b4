// The pairing rendezvous: a short-lived, in-memory meeting point where a user's existing device
// (the initiator) and a new one (the target) exchange opaque encrypted messages through the node.
// The initiator opens a session under an id of its choice (32 lower-case hex characters), exactly
// one other connection joins it, and the node relays between those two connections only. Nothing
// is stored on disk; a session lives at most its ttl (5 minutes) from creation, whatever the
// activity.
//
// Joins are rate-limited per client host: at most 5 attempts within any 60 seconds (refused
// attempts are not counted), checked before the session lookup so that guessing ids costs
// attempts too.
//
// Threads: every Store operation takes the store's mutex and returns at once; nothing writes to a
// connection under it. OwnedSessions belongs to one connection's session task.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/router/router.h"
#include "platform/asio/asio.h"
#include "platform/errors/errors.h"

namespace talvenor::pairing {

using platform::Result;
using platform::Status;
using platform::Task;
// A client connection as the rendezvous holds it; the client service's connections are these.
using Conn = router::Conn;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::minutes kSessionTtl{5};
inline constexpr std::chrono::seconds kJoinWindow{60};
inline constexpr size_t kMaxJoinsPerWindow = 5;
inline constexpr std::chrono::seconds kJanitorPeriod{30};
// Live sessions one connection may have opened at a time; a user pairs one device at a time.
inline constexpr size_t kMaxOwnedSessions = 8;
// Bounds of one relayed message (decoded bytes): key-agreement messages are small.
inline constexpr size_t kMaxNonceBytes = 64;
inline constexpr size_t kMaxCiphertextBytes = 64 * 1024;

const platform::Error& ErrAlreadyExists();  // "session already exists"
const platform::Error& ErrNotFound();       // "session not found"
const platform::Error& ErrRateLimited();    // "rate limited"
// Another live connection already joined, or the initiator tried to join itself.
const platform::Error& ErrAlreadyJoined();  // "session already joined"

// Exactly 32 characters of 0-9 and a-f.
bool ValidSessionId(std::string_view id);

// The host part of a remote address: "1.2.3.4:5678" gives "1.2.3.4", "[::1]:80" gives "::1"; a
// text without a port is returned as it stands. Joins are counted per host, so reconnecting from
// another port does not reset the limit.
std::string_view HostOf(std::string_view remote_address);

struct Session {
  std::string id;
  std::weak_ptr<Conn> initiator;
  std::weak_ptr<Conn> target;  // meaningful once joined
  bool joined = false;
  std::chrono::steady_clock::time_point created_at;

  bool IsInitiator(const std::shared_ptr<Conn>& conn) const;
  bool IsTarget(const std::shared_ptr<Conn>& conn) const;
};

class Store {
 public:
  // clock: the steady clock when empty.
  explicit Store(std::chrono::steady_clock::duration ttl = kSessionTtl, SteadyClock clock = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A new session created now. ErrAlreadyExists when the id is present, also when it expired but
  // was not yet collected.
  Status Create(std::string_view id, const std::shared_ptr<Conn>& initiator);
  // Counts the attempt of client_ip's host (ErrRateLimited when over the limit), then attaches
  // target to the live session (ErrNotFound when absent or expired; an expired one is removed)
  // and returns the initiator (null when its connection is gone). A second join of the same
  // target is allowed; another connection may take the place of a target whose connection is
  // gone, never of a live one (ErrAlreadyJoined).
  Result<std::shared_ptr<Conn>> Join(std::string_view id, std::string_view client_ip,
                                     const std::shared_ptr<Conn>& target);
  // The live session, or nullopt when missing or expired (an expired one is removed).
  std::optional<Session> Lookup(std::string_view id);
  void Delete(std::string_view id);
  // Deletes the session only when `initiator` opened it: an id its owner no longer holds may have
  // been opened again by someone else.
  void DeleteOwned(std::string_view id, const std::shared_ptr<Conn>& initiator);
  // True when the live session `id` was opened by `initiator`.
  bool Owns(std::string_view id, const std::shared_ptr<Conn>& initiator);
  // Removes expired sessions and join attempts older than the window (and hosts left with none).
  void GC();

  size_t SessionCount() const;
  size_t TrackedHosts() const;

 private:
  std::chrono::steady_clock::time_point Now() const;
  bool Expired(const Session& s, std::chrono::steady_clock::time_point now) const;
  // Under mu_: prunes the host's attempts and counts this one unless over the limit.
  bool AllowJoin(std::string_view host, std::chrono::steady_clock::time_point now);

  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const std::chrono::steady_clock::duration ttl_;
  const SteadyClock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Session, StringHash, std::equal_to<>> sessions_;
  std::unordered_map<std::string, std::vector<std::chrono::steady_clock::time_point>, StringHash,
                     std::equal_to<>>
      join_attempts_;
};

// The sessions one connection opened and has not seen end, so that its disconnect deletes them.
// Empty costs nothing; it never holds more than kMaxOwnedSessions ids.
class OwnedSessions {
 public:
  // True when another session may be opened: ids the store no longer holds for `self` (expired,
  // cancelled, ended by a failed write) are forgotten first.
  bool HasRoom(Store& store, const std::shared_ptr<Conn>& self);
  void Add(std::string id);
  void Remove(std::string_view id);
  // Deletes every session still opened by `self` and forgets them all.
  void DeleteAll(Store& store, const std::shared_ptr<Conn>& self);
  size_t size() const { return ids_.size(); }
  bool Contains(std::string_view id) const;

 private:
  std::vector<std::string> ids_;
};

// Runs GC every interval until the task's group is cancelled.
Task<void> RunJanitor(std::shared_ptr<Store> store,
                      std::chrono::steady_clock::duration interval = kJanitorPeriod);

}  // namespace talvenor::pairing
