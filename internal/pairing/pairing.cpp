/*
 * Keeps pairing sessions by id and recent join attempts by host in two maps under one mutex. A
 * connection's task asks OwnedSessions for room, creates a session in the Store and notes its id;
 * the other device then joins by id, and relaying code can look the session up to tell the two
 * sides apart. Connections are held weakly, so a session does not keep either of them open.
 * Expired sessions are dropped when Join or Lookup meets them, and GC, run by the janitor, clears
 * those nobody asks for.
 */
#include "internal/pairing/pairing.h"

#include <algorithm>

#include "platform/runtime/runtime.h"

namespace talvenor::pairing {

using platform::Error;
using platform::Ok;
using TimePoint = std::chrono::steady_clock::time_point;

namespace {

// Owner-based identity: stays exact after the connection is gone and its address reused.
bool Same(const std::weak_ptr<Conn>& held, const std::shared_ptr<Conn>& conn) {
  // Two pointers share an owner when neither orders before the other. The null check matters
  // because an empty weak_ptr and a null shared_ptr would also compare as the same owner.
  return conn && !held.owner_before(conn) && !conn.owner_before(held);
}

}  // namespace

const Error& ErrAlreadyExists() {
  static const Error e = Error::Sentinel("session already exists");
  return e;
}
const Error& ErrNotFound() {
  static const Error e = Error::Sentinel("session not found");
  return e;
}
const Error& ErrRateLimited() {
  static const Error e = Error::Sentinel("rate limited");
  return e;
}
const Error& ErrAlreadyJoined() {
  static const Error e = Error::Sentinel("session already joined");
  return e;
}

// Upper-case digits are refused and not folded, as the map compares ids byte by byte and two
// spellings would be two sessions.
bool ValidSessionId(std::string_view id) {
  if (id.size() != 32) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The result is a view into the argument and lives no longer than that text.
std::string_view HostOf(std::string_view remote_address) {
  if (remote_address.starts_with('[')) {
    const size_t close = remote_address.find(']');
    // In "[::1]:80" the bracket closes at 4, so three characters from position 1 give "::1".
    // Without a closing bracket the whole text counts as the host.
    if (close != std::string_view::npos) return remote_address.substr(1, close - 1);
    return remote_address;
  }
  const size_t colon = remote_address.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon == std::string_view::npos || remote_address.find(':') != colon) return remote_address;
  return remote_address.substr(0, colon);
}

bool Session::IsInitiator(const std::shared_ptr<Conn>& conn) const { return Same(initiator, conn); }
bool Session::IsTarget(const std::shared_ptr<Conn>& conn) const {
  return joined && Same(target, conn);
}

Store::Store(std::chrono::steady_clock::duration ttl, SteadyClock clock)
    : ttl_(ttl), clock_(std::move(clock)) {}

// Callers read the time before they take mu_, so an injected clock does not run under the lock. A
// session created while a caller waits may thus be slightly newer than its now, which simply reads
// as not expired.
TimePoint Store::Now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

// A session exactly ttl_ old is still live; it ends just after that.
bool Store::Expired(const Session& s, TimePoint now) const { return now - s.created_at > ttl_; }

Status Store::Create(std::string_view id, const std::shared_ptr<Conn>& initiator) {
  const TimePoint now = Now();
  std::lock_guard lock(mu_);
  if (sessions_.contains(id)) return ErrAlreadyExists();
  Session s;
  s.id = std::string(id);
  s.initiator = initiator;
  s.created_at = now;
  // The pair builds its key first, so s.id is copied before s is moved from.
  sessions_.emplace(s.id, std::move(s));
  return Ok();
}

bool Store::AllowJoin(std::string_view host, TimePoint now) {
  auto it = join_attempts_.find(host);
  if (it == join_attempts_.end()) {
    it = join_attempts_.emplace(std::string(host), std::vector<TimePoint>{}).first;
  }
  auto& attempts = it->second;
  // With attempts at 0, 10, 20, 30 and 40 s, one at 50 s is refused, and so is one at exactly 60
  // s, since the first is not yet older than the window. Just after that one slot opens.
  std::erase_if(attempts, [&](TimePoint t) { return now - t > kJoinWindow; });
  // Returning before the push keeps a refusal from extending the wait, and bounds each host's list
  // at kMaxJoinsPerWindow entries.
  if (attempts.size() >= kMaxJoinsPerWindow) return false;
  attempts.push_back(now);
  return true;
}

Result<std::shared_ptr<Conn>> Store::Join(std::string_view id, std::string_view client_ip,
                                          const std::shared_ptr<Conn>& target) {
  const TimePoint now = Now();
  std::lock_guard lock(mu_);
  if (!AllowJoin(HostOf(client_ip), now)) return ErrRateLimited();
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return ErrNotFound();
  Session& s = it->second;
  if (Expired(s, now)) {
    sessions_.erase(it);
    return ErrNotFound();
  }
  if (s.IsInitiator(target)) return ErrAlreadyJoined();
  // Refuses only when all three hold: someone joined, it was a different connection, and that one
  // still exists. Otherwise the place is free, or the same target is joining again.
  if (s.joined && !Same(s.target, target) && !s.target.expired()) return ErrAlreadyJoined();
  s.target = target;
  s.joined = true;
  return s.initiator.lock();
}

std::optional<Session> Store::Lookup(std::string_view id) {
  const TimePoint now = Now();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  if (Expired(it->second, now)) {
    sessions_.erase(it);
    return std::nullopt;
  }
  // A copy, so the caller can use it after the mutex is released; changes to it do not reach the
  // store.
  return it->second;
}

void Store::Delete(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) sessions_.erase(it);
}

void Store::DeleteOwned(std::string_view id, const std::shared_ptr<Conn>& initiator) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  // Expiry is not looked at: an owner's expired session may go as well.
  if (it != sessions_.end() && it->second.IsInitiator(initiator)) sessions_.erase(it);
}

// Only answers; an expired session gives false but stays in the map for Join, Lookup or GC to
// remove.
bool Store::Owns(std::string_view id, const std::shared_ptr<Conn>& initiator) {
  const TimePoint now = Now();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it != sessions_.end() && !Expired(it->second, now) && it->second.IsInitiator(initiator);
}

void Store::GC() {
  const TimePoint now = Now();
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const auto& entry) { return Expired(entry.second, now); });
  for (auto it = join_attempts_.begin(); it != join_attempts_.end();) {
    std::erase_if(it->second, [&](TimePoint t) { return now - t > kJoinWindow; });
    // erase returns the next valid iterator, so removing a host does not break the walk.
    it = it->second.empty() ? join_attempts_.erase(it) : std::next(it);
  }
}

size_t Store::SessionCount() const {
  // Expired sessions that nothing has removed yet are counted too.
  std::lock_guard lock(mu_);
  return sessions_.size();
}

size_t Store::TrackedHosts() const {
  std::lock_guard lock(mu_);
  return join_attempts_.size();
}

bool OwnedSessions::HasRoom(Store& store, const std::shared_ptr<Conn>& self) {
  if (ids_.size() < kMaxOwnedSessions) return true;
  // The ids are checked against the store only once the list is full, as each check takes the
  // store's mutex. With 8 ids of which 2 have expired, 6 remain and there is room.
  std::erase_if(ids_, [&](const std::string& id) { return !store.Owns(id, self); });
  return ids_.size() < kMaxOwnedSessions;
}

// Does not check the limit itself; HasRoom has to be asked first.
void OwnedSessions::Add(std::string id) { ids_.push_back(std::move(id)); }

void OwnedSessions::Remove(std::string_view id) {
  std::erase_if(ids_, [&](const std::string& held) { return held == id; });
}

bool OwnedSessions::Contains(std::string_view id) const {
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

void OwnedSessions::DeleteAll(Store& store, const std::shared_ptr<Conn>& self) {
  for (const std::string& id : ids_) store.DeleteOwned(id, self);
  ids_.clear();
}

// The store is taken by value, so the coroutine keeps it alive between ticks. The sleep comes
// first: GC first runs one interval after the start, and a cancelled sleep ends the task without
// another run.
Task<void> RunJanitor(std::shared_ptr<Store> store, std::chrono::steady_clock::duration interval) {
  for (;;) {
    const bool elapsed = co_await platform::runtime::Sleep(interval);
    if (!elapsed) co_return;
    store->GC();
  }
}

}  // namespace talvenor::pairing
