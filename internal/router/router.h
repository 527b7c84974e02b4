// The node's table of connected client devices, and the one place where an envelope for a user
// becomes a live delivery, a federated delivery, or an offline copy with a wake notification.
//
// Threads: every operation may be called from any thread or coroutine at once. The table lock is
// held only to read or change the table, never across a write, a store, federation or presence
// call. Writes go through Conn, whose implementation serialises frames per connection (writing
// from the caller's thread when it can), so the Router simply co_awaits them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/sendauth/sendauth.h"
#include "platform/asio/asio.h"
#include "platform/errors/errors.h"
#include "platform/runtime/runtime.h"

namespace talvenor::homenode {
class Store;
}

namespace talvenor::router {

using platform::Error;
using platform::Result;
using platform::Status;
using platform::Task;

// One client connection as the Router writes to it.
class Conn {
 public:
  virtual ~Conn() = default;
  // Queues one whole text message and completes with the outcome of that message's write
  // (including its write deadline). Callable from any executor.
  virtual Task<Status> WriteMessage(std::string frame) = 0;
  // Starts closing the connection without waiting; the session's read then fails and the
  // session ends itself. Callable from any thread, more than once.
  virtual void Close() = 0;
  // The executor the connection lives on, where a write needs no hop; empty when it has none.
  virtual platform::asio::any_io_executor executor() const { return {}; }
};

// Delivery to other nodes for recipients without a device here.
class Federation {
 public:
  virtual ~Federation() = default;
  // True when another node took the envelope (live or for storage). The sender's authorization
  // travels with it, so that the receiving node can check it again.
  virtual Task<Result<bool>> Deliver(protocol::Envelope env, bool is_request,
                                     sendauth::Authorization auth) = 0;
};

// Told when a user gets a first device here and when the last one leaves. Both must return
// quickly (start any network work on their own tasks).
class Presence {
 public:
  virtual ~Presence() = default;
  virtual void Online(std::string pubkey) = 0;
  virtual void Offline(std::string pubkey) = 0;
};

// One registered push token of a user.
struct PushTokenRecord {
  std::string token;
  std::string platform;
  int64_t ts_registered = 0;
};

// The push-token store as the wake task uses it.
class PushTokens {
 public:
  virtual ~PushTokens() = default;
  // The user's token records in key order.
  virtual Result<std::vector<PushTokenRecord>> ListByPubkey(std::string_view pubkey) = 0;
  // Deletes every record, of any user or device, holding this token.
  virtual Status DeleteToken(std::string_view token) = 0;
};

// What the wake task hands the notifier for one token.
struct Wake {
  std::string token;
  std::string platform;
  std::string kind;  // "request" or "message"
};

// Notifier refusals the wake task reacts to; a notifier returns these (or errors wrapping them).
const Error& ErrTokenInvalid();         // "push: token invalid (410)"
const Error& ErrPlatformUnavailable();  // "push: platform unavailable (503)"

// Sends one wake request. The wake task cancels it (Asio cancellation) after 10 seconds.
class WakeNotifier {
 public:
  virtual ~WakeNotifier() = default;
  virtual Task<Status> Wake(router::Wake wake) = 0;
};

// Admin view of one connected device (JSON keys "pubkey", "ip", "connectedAt").
struct ClientInfo {
  std::string pubkey;
  std::string ip;
  int64_t connected_at_ms = 0;
};

// Admin view of the delivery counters (JSON keys "deliveredLive", "queuedOffline").
struct MsgMetrics {
  uint64_t delivered_live = 0;
  uint64_t queued_offline = 0;
};

// The error of routing to a user with no device anywhere and no offline store.
const Error& ErrOfflineNoStore();  // "recipient offline and no store configured"

// Federation's refusal of an envelope too large for any other node to take. RouteTagged returns it
// instead of storing the envelope here, where its recipient would never fetch it.
const Error& ErrTooLarge();  // "too_large"

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Set-up, called once by start-up before serving; any of them may stay unset.
  void SetStore(std::shared_ptr<homenode::Store> store);
  // The wake path runs only when both are set.
  void SetPush(std::shared_ptr<PushTokens> store, std::shared_ptr<WakeNotifier> notifier);
  void SetFederation(std::shared_ptr<Federation> federation);
  void SetPresence(std::shared_ptr<Presence> presence);
  // How long one wake request may take before it is cancelled (10 seconds unless set).
  void SetWakeDeadline(std::chrono::steady_clock::duration deadline);
  // Wake tasks join this group (so shutdown cancels and awaits them); unset, they join the
  // router's own group, which ends with the router.
  void SetTaskGroup(platform::runtime::TaskGroup* group);

  // Adds the device's connection, replacing (without closing) an earlier one of the same device.
  void Register(std::string_view pubkey, std::string_view device_id, std::shared_ptr<Conn> conn,
                std::string_view ip);
  // Removes the device only while `conn` is still the registered connection, so a newer
  // registration of the same device survives the old session's clean-up.
  void Unregister(std::string_view pubkey, std::string_view device_id,
                  const std::shared_ptr<Conn>& conn);

  // Writes the envelope as "deliver_message" to the recipient's live targets (all devices, or
  // only `to_device`); true when at least one write succeeded. Never stores, wakes or counts.
  Task<bool> DeliverIfOnline(protocol::Envelope env);
  // Whether the user has any device connected here.
  bool HasDevice(std::string_view pubkey) const;
  // Writes a ready frame to every device of the user; true when any write succeeded.
  Task<bool> WriteTo(std::string pubkey, std::string frame);
  // Writes a ready frame to that one device; true when the write succeeded.
  Task<bool> WriteToDevice(std::string pubkey, std::string device_id, std::string frame);

  // RouteTagged with is_request false.
  Task<Status> Route(protocol::Envelope env);
  // A recipient without any device here is first offered to federation; unless another node
  // took the envelope, RouteLocal. A recipient with a device here is never offered. auth is the
  // sender's checked token, handed on to federation (node-made envelopes have none).
  Task<Status> RouteTagged(protocol::Envelope env, bool is_request,
                           sendauth::Authorization auth = {});
  // Whether RouteTagged would offer an envelope for this recipient to federation now (the answer
  // may change by the time it routes; RouteTagged decides again).
  bool Federates(std::string_view pubkey) const;
  // Live delivery; when no write succeeded, stores the envelope offline and starts the wake.
  Task<Status> RouteLocal(protocol::Envelope env, bool is_request);

  // The executor of one of the user's connections (empty when the user has none here or it names
  // none): work for the user started there writes to that connection without a hop.
  platform::asio::any_io_executor HomeExecutor(std::string_view pubkey) const;

  // One entry per connected device, in no fixed order.
  std::vector<ClientInfo> OnlineClients() const;
  // Drops and closes every device of the user; false when the user was not connected.
  bool Kick(std::string_view pubkey);
  // Drops and closes that device; false when it was not connected.
  bool KickDevice(std::string_view pubkey, std::string_view device_id);
  MsgMetrics Metrics() const;

 private:
  struct ClientEntry {
    std::shared_ptr<Conn> conn;
    std::string ip;
    int64_t connected_at_ms = 0;
  };
  struct Target {
    std::string device_id;
    std::shared_ptr<Conn> conn;
  };

  std::vector<Target> SelectTargets(std::string_view pubkey, std::string_view device_id) const;
  // A target whose write failed: logged when asked, and unregistered.
  void DropFailed(const std::string& pubkey, const Target& target, const Error& err,
                  bool log_failure);
  // Writes to each target; unregisters the ones whose write failed. True when any succeeded.
  Task<bool> WriteTargets(std::string pubkey, std::vector<Target> targets, std::string frame,
                          bool log_failures);

  // Looked up by the keys' text as callers hold it, without building a string per lookup.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  template <class V>
  using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

  mutable std::shared_mutex mu_;
  TextMap<TextMap<ClientEntry>> clients_;

  std::shared_ptr<homenode::Store> store_;
  std::shared_ptr<PushTokens> push_store_;
  std::shared_ptr<WakeNotifier> push_notifier_;
  std::shared_ptr<Federation> federation_;
  std::shared_ptr<Presence> presence_;
  platform::runtime::TaskGroup own_tasks_;
  platform::runtime::TaskGroup* tasks_ = &own_tasks_;
  std::chrono::steady_clock::duration wake_deadline_ = std::chrono::seconds(10);

  std::atomic<uint64_t> delivered_live_{0};
  std::atomic<uint64_t> queued_offline_{0};
};

}  // namespace talvenor::router
