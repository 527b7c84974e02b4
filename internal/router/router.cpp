/*
 * Keeps a locked table of users and their connected devices, and moves envelopes through it.
 * RouteTagged may offer an envelope to federation first; RouteLocal then tries live writes and, if
 * none succeeds, stores the envelope and starts a separate task that wakes the recipient's push
 * tokens. Senders copy their targets out of the table under the lock and write after releasing it,
 * so a target may be replaced or removed meanwhile; removal after a failed write therefore checks
 * that the connection is still the registered one. A user's entry is erased along with its last
 * device, and presence calls and HasDevice rely on that.
 */
#include "internal/router/router.h"

#include <boost/asio/experimental/parallel_group.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "internal/homenode/store.h"
#include "internal/protocol/protocol.h"
#include "internal/safetask/safetask.h"
#include "platform/log/log.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::router {

namespace asio = platform::asio;

namespace {

// Wall-clock time for the admin view; it can jump, so it is no use for measuring durations.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The live form of an envelope: a "deliver_message" push carrying it as payload.
std::string LiveFrame(const protocol::Envelope& env) {
  return protocol::EncodeEnvelopeFrame(protocol::kDeliverMessage, env);
}

// One wake request, cancelled when it outlasts the deadline.
Task<Status> WakeWithDeadline(std::shared_ptr<WakeNotifier> notifier, Wake wake,
                              std::chrono::steady_clock::duration deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The first side to finish cancels the other, but the await returns only when both have ended,
  // so a notifier that ignores cancellation holds this past the deadline. The tuple token makes a
  // cancelled timer return its error code instead of throwing.
  auto outcome =
      co_await (notifier->Wake(std::move(wake)) || timer.async_wait(platform::kUseTuple));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  // The timer ends early only when the whole wake task is being cancelled (shutdown).
  auto [ec] = std::get<1>(outcome);
  if (ec == asio::error::operation_aborted) co_return platform::Errorf("wake cancelled");
  co_return platform::Errorf("wake deadline exceeded");
}

// Runs as its own task after RouteLocal has returned, so it takes everything by value and reports
// only to the log. The envelope is already stored by then, so giving up here loses no message.
Task<void> WakeRecipient(std::shared_ptr<PushTokens> tokens, std::shared_ptr<WakeNotifier> notifier,
                         std::string recipient, std::string kind,
                         std::chrono::steady_clock::duration deadline) {
  auto records = tokens->ListByPubkey(recipient);
  if (!records) {
    platform::log::Printf("push: list tokens for %s: %s", recipient.c_str(),
                          records.error().c_str());
    co_return;
  }
  if (records->empty()) {
    platform::log::Printf("push: no tokens for offline recipient %s — no wake sent",
                          recipient.c_str());
    co_return;
  }
  // One token after another, each with a full deadline of its own: three stalled tokens at 10
  // seconds each take about 30 seconds. The token is copied into the wake because DeleteToken may
  // still need it.
  for (auto& rec : *records) {
    // A named record: GCC 12 mishandles braced temporaries passed to a co_awaited call.
    Wake wake{rec.token, rec.platform, kind};
    Status st = co_await WakeWithDeadline(notifier, std::move(wake), deadline);
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    // Checked before the status is read, so that a wake cut short by shutdown is not logged as a
    // failure and no further token is tried.
    if (cancel_state.cancelled() != asio::cancellation_type::none) co_return;
    if (st) {
      platform::log::Printf("push: wake sent for %s", recipient.c_str());
    } else if (st.error().Is(ErrTokenInvalid())) {
      platform::log::Printf("push: token invalid for %s — removing", recipient.c_str());
      // A failed removal is retried by the next wake that meets the same token.
      (void)tokens->DeleteToken(rec.token);
    } else if (st.error().Is(ErrPlatformUnavailable())) {
      platform::log::Printf("push: no %s credentials on the wakegate — %s not woken",
                            rec.platform.c_str(), recipient.c_str());
    } else {
      platform::log::Printf("push: wake FAILED for %s: %s", recipient.c_str(), st.error().c_str());
    }
  }
}

}  // namespace

// Here and in the three functions below, the function-local static gives one instance, built
// thread-safely on first use, so other static initialisers may call these too.
const Error& ErrTokenInvalid() {
  static const Error e = Error::Sentinel("push: token invalid (410)");
  return e;
}

const Error& ErrPlatformUnavailable() {
  static const Error e = Error::Sentinel("push: platform unavailable (503)");
  return e;
}

const Error& ErrOfflineNoStore() {
  static const Error e = Error::Sentinel("recipient offline and no store configured");
  return e;
}

const Error& ErrTooLarge() {
  static const Error e = Error::Sentinel("too_large");
  return e;
}

Router::Router() = default;
Router::~Router() = default;

// This and the other setters write plain members without taking mu_, and routing reads them
// without it too, so they must all run before the first route.
void Router::SetStore(std::shared_ptr<homenode::Store> store) { store_ = std::move(store); }

void Router::SetPush(std::shared_ptr<PushTokens> store, std::shared_ptr<WakeNotifier> notifier) {
  push_store_ = std::move(store);
  push_notifier_ = std::move(notifier);
}

void Router::SetFederation(std::shared_ptr<Federation> federation) {
  federation_ = std::move(federation);
}

void Router::SetPresence(std::shared_ptr<Presence> presence) { presence_ = std::move(presence); }

void Router::SetWakeDeadline(std::chrono::steady_clock::duration deadline) {
  wake_deadline_ = deadline;
}

void Router::SetTaskGroup(platform::runtime::TaskGroup* group) {
  // The group is not owned and must outlive the routes that start wakes in it; null goes back to
  // the router's own group.
  tasks_ = group ? group : &own_tasks_;
}

void Router::Register(std::string_view pubkey, std::string_view device_id,
                      std::shared_ptr<Conn> conn, std::string_view ip) {
  bool first_device = false;
  // Built before the lock, which every sign-in and every routed frame takes; so is the replaced
  // entry released after it.
  std::string key(pubkey);
  std::string device(device_id);
  ClientEntry entry{std::move(conn), std::string(ip), NowMs()};
  {
    std::unique_lock lock(mu_);
    // Inserted is true only for a user with no device yet, because Unregister and KickDevice erase
    // a user whose last device goes. A second device, or a reconnect of the same one, thus
    // announces nothing.
    auto [it, inserted] = clients_.try_emplace(std::move(key));
    first_device = inserted;
    // After the swap, entry holds the replaced registration, or an empty one for a new device, and
    // is destroyed when the function returns.
    std::swap(it->second[std::move(device)], entry);
  }
  if (first_device && presence_) presence_->Online(std::string(pubkey));
}

void Router::Unregister(std::string_view pubkey, std::string_view device_id,
                        const std::shared_ptr<Conn>& conn) {
  bool now_offline = false;
  // The removed entry's connection is released after the lock.
  std::shared_ptr<Conn> removed;
  {
    std::unique_lock lock(mu_);
    auto user = clients_.find(pubkey);
    if (user == clients_.end()) return;
    auto dev = user->second.find(device_id);
    // Suppose a device reconnects and Register swaps connection B in for A. The old session then
    // calls this with A, finds B, and leaves both the entry and the presence state alone.
    if (dev == user->second.end() || dev->second.conn != conn) return;
    removed = std::move(dev->second.conn);
    user->second.erase(dev);
    if (user->second.empty()) {
      clients_.erase(user);
      now_offline = true;
    }
  }
  if (now_offline && presence_) presence_->Offline(std::string(pubkey));
}

// Returns a snapshot whose shared pointers keep the connections alive after the lock is gone, even
// if a device is removed before its write. An empty device_id selects every device; an unknown one
// selects none, even when the user has others online.
std::vector<Router::Target> Router::SelectTargets(std::string_view pubkey,
                                                  std::string_view device_id) const {
  std::vector<Target> targets;
  std::shared_lock lock(mu_);
  auto user = clients_.find(pubkey);
  if (user == clients_.end()) return targets;
  if (device_id.empty()) {
    targets.reserve(user->second.size());
    for (const auto& [id, entry] : user->second) targets.push_back(Target{id, entry.conn});
  } else if (auto dev = user->second.find(device_id); dev != user->second.end()) {
    targets.push_back(Target{dev->first, dev->second.conn});
  }
  return targets;
}

asio::any_io_executor Router::HomeExecutor(std::string_view pubkey) const {
  std::shared_lock lock(mu_);
  auto user = clients_.find(pubkey);
  if (user == clients_.end() || user->second.empty()) return {};
  // With several devices, whichever the hash map lists first is used. executor() runs under the
  // shared lock, so an implementation must not call back into the Router.
  return user->second.begin()->second.conn->executor();
}

bool Router::HasDevice(std::string_view pubkey) const {
  std::shared_lock lock(mu_);
  // Finding the user is enough, since an entry without devices never outlasts the lock that
  // emptied it.
  return clients_.contains(pubkey);
}

std::vector<ClientInfo> Router::OnlineClients() const {
  std::vector<ClientInfo> out;
  // Held while the whole list is built, so registrations wait for it; a user with two devices
  // yields two entries.
  std::shared_lock lock(mu_);
  for (const auto& [pubkey, devices] : clients_) {
    for (const auto& [id, entry] : devices) {
      out.push_back(ClientInfo{pubkey, entry.ip, entry.connected_at_ms});
    }
  }
  return out;
}

bool Router::Kick(std::string_view pubkey) {
  TextMap<ClientEntry> devices;
  {
    std::unique_lock lock(mu_);
    auto user = clients_.find(pubkey);
    if (user == clients_.end()) return false;
    // The devices are moved out so that closing and releasing the connections happens without the
    // lock. When a closed session later calls Unregister, it finds no entry for its connection and
    // does not announce Offline again.
    devices = std::move(user->second);
    clients_.erase(user);
  }
  for (auto& [id, entry] : devices) entry.conn->Close();
  if (presence_) presence_->Offline(std::string(pubkey));
  return true;
}

bool Router::KickDevice(std::string_view pubkey, std::string_view device_id) {
  std::shared_ptr<Conn> conn;
  bool now_offline = false;
  {
    std::unique_lock lock(mu_);
    auto user = clients_.find(pubkey);
    if (user == clients_.end()) return false;
    auto dev = user->second.find(device_id);
    if (dev == user->second.end()) return false;
    // Taken out before the erase, because Close must be called after the lock is released.
    conn = std::move(dev->second.conn);
    user->second.erase(dev);
    if (user->second.empty()) {
      clients_.erase(user);
      now_offline = true;
    }
  }
  conn->Close();
  if (now_offline && presence_) presence_->Offline(std::string(pubkey));
  return true;
}

void Router::DropFailed(const std::string& pubkey, const Target& target, const Error& err,
                        bool log_failure) {
  if (log_failure) {
    platform::log::Printf("route: %s/%s disconnected mid-send: %s", pubkey.c_str(),
                          target.device_id.c_str(), err.c_str());
  }
  // Passes the connection that failed, so a device that reconnected during the write keeps its new
  // registration. The failed connection is not closed here.
  Unregister(pubkey, target.device_id, target.conn);
}

// Targets must not be empty; each caller checks that first. A single target is written directly,
// which moves the frame and needs no extra coroutine, while several targets each get a copy.
Task<bool> Router::WriteTargets(std::string pubkey, std::vector<Target> targets, std::string frame,
                                bool log_failures) {
  if (targets.size() == 1) {
    Status st = co_await targets[0].conn->WriteMessage(std::move(frame));
    if (!st) DropFailed(pubkey, targets[0], st.error(), log_failures);
    co_return bool(st);
  }
  // Written side by side, so a device that stopped reading does not hold up the others until
  // its write deadline.
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<Task<Status>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(targets.size());
  for (const auto& t : targets) {
    ops.push_back(asio::co_spawn(ex, t.conn->WriteMessage(frame), asio::deferred));
  }
  // Exceptions and statuses are indexed like targets, whereas order gives the sequence of
  // completion and is not needed. The targets vector stays in this frame until every write has
  // ended, which keeps the connections alive.
  auto [order, exceptions, statuses] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  bool any = false;
  for (size_t i = 0; i < targets.size(); ++i) {
    // After an exception the status slot holds no real outcome, so a failure is put in its place
    // and the device is dropped like any other.
    Status st = exceptions[i] ? Status(platform::Errorf("write failed unexpectedly"))
                              : std::move(statuses[i]);
    if (st) {
      // One success is enough: if two of three devices fail, those two are unregistered, the
      // result is still true, and RouteLocal stores nothing.
      any = true;
    } else {
      DropFailed(pubkey, targets[i], st.error(), log_failures);
    }
  }
  co_return any;
}

Task<bool> Router::DeliverIfOnline(protocol::Envelope env) {
  auto targets = SelectTargets(env.to, env.to_device);
  if (targets.empty()) co_return false;
  std::string frame = LiveFrame(env);
  bool ok = co_await WriteTargets(env.to, std::move(targets), std::move(frame), false);
  co_return ok;
}

Task<bool> Router::WriteTo(std::string pubkey, std::string frame) {
  auto targets = SelectTargets(pubkey, "");
  if (targets.empty()) co_return false;
  bool ok = co_await WriteTargets(std::move(pubkey), std::move(targets), std::move(frame), false);
  co_return ok;
}

Task<bool> Router::WriteToDevice(std::string pubkey, std::string device_id, std::string frame) {
  // An empty device would select every device; this names exactly one.
  if (device_id.empty()) co_return false;
  auto targets = SelectTargets(pubkey, device_id);
  if (targets.empty()) co_return false;
  bool ok = co_await WriteTargets(std::move(pubkey), std::move(targets), std::move(frame), false);
  co_return ok;
}

Task<Status> Router::Route(protocol::Envelope env) {
  Status st = co_await RouteTagged(std::move(env), false);
  co_return st;
}

// Must stay the same test as the one that opens RouteTagged.
bool Router::Federates(std::string_view pubkey) const { return federation_ && !HasDevice(pubkey); }

Task<Status> Router::RouteTagged(protocol::Envelope env, bool is_request,
                                 sendauth::Authorization auth) {
  // The test is per user, not per device: an envelope for a disconnected device skips federation
  // while another device of that user is connected here.
  if (federation_ && !HasDevice(env.to)) {
    // The envelope is copied, because a refusal or an error still leaves it to be routed locally.
    // Only ErrTooLarge ends the route with an error; other errors are logged and treated like a
    // plain false.
    auto delivered = co_await federation_->Deliver(env, is_request, std::move(auth));
    if (!delivered) {
      if (delivered.error().Is(ErrTooLarge())) co_return delivered.error();
      platform::log::Printf("route: federation deliver %s: %s", env.to.c_str(),
                            delivered.error().c_str());
    } else if (*delivered) {
      co_return platform::Ok();
    }
  }
  Status st = co_await RouteLocal(std::move(env), is_request);
  co_return st;
}

// Each step is reached only when the one before did not settle the envelope: live write, store,
// wake. The counters rise once per envelope, however many devices took it.
Task<Status> Router::RouteLocal(protocol::Envelope env, bool is_request) {
  auto targets = SelectTargets(env.to, env.to_device);
  if (!targets.empty()) {
    std::string frame = LiveFrame(env);
    bool ok = co_await WriteTargets(env.to, std::move(targets), std::move(frame), true);
    if (ok) {
      delivered_live_.fetch_add(1, std::memory_order_relaxed);
      co_return platform::Ok();
    }
  }
  // Also reached when devices were connected but every write failed, so the error does not prove
  // that the user was offline at the start.
  if (!store_) co_return ErrOfflineNoStore();
  // Stored before the wake starts, so a device that wakes and connects can find the envelope. If
  // storing fails, nothing is counted and nobody is woken.
  if (Status st = store_->Put(env, is_request); !st) co_return st;
  queued_offline_.fetch_add(1, std::memory_order_relaxed);
  if (push_store_ && push_notifier_) {
    // The wake gets its own task so that the route completes without waiting for a notifier; its
    // outcome does not change the Ok returned here.
    auto ex = co_await asio::this_coro::executor;
    auto wake = WakeRecipient(push_store_, push_notifier_, env.to,
                              std::string(is_request ? "request" : "message"), wake_deadline_);
    // Refused only once shutdown began; the envelope is stored and is replayed on reconnect.
    (void)safetask::Start(*tasks_, ex, "push-wake", std::move(wake));
  }
  co_return platform::Ok();
}

MsgMetrics Router::Metrics() const {
  // Two separate relaxed loads, so the pair may not belong to one instant. Only RouteLocal counts;
  // federated deliveries and direct writes do not appear.
  return MsgMetrics{delivered_live_.load(std::memory_order_relaxed),
                    queued_offline_.load(std::memory_order_relaxed)};
}

}  // namespace talvenor::router
