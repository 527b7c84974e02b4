// Push tokens of each user's devices (relay_push.db) and the notifiers that send a signed wake
// request to the wake gateway when an envelope is stored for an offline user.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/protocol/protocol.h"
#include "internal/push/wake.h"
#include "internal/router/router.h"
#include "platform/asio/asio.h"
#include "platform/errors/errors.h"
#include "platform/kv/kv.h"

namespace talvenor::push {

using platform::Result;
using platform::Status;
using platform::Task;
using router::ErrPlatformUnavailable;  // "push: platform unavailable (503)"
using router::ErrTokenInvalid;         // "push: token invalid (410)"
using router::Wake;
using TokenRecord = router::PushTokenRecord;

inline constexpr std::string_view kBucket = "pushtokens";

// Records are keyed "<pubkey>/<device tag>"; the device tag is the client's own label and may be
// empty. Each operation is one transaction; safe from any thread.
class Store : public router::PushTokens {
 public:
  // Creates the bucket on the database when it is missing.
  static Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<platform::kv::Db> db);

  // Stores the record, replacing an earlier one of the same device.
  Status Register(std::string_view pubkey, std::string_view device_tag, const TokenRecord& rec);
  Status Unregister(std::string_view pubkey, std::string_view device_tag);
  // The user's records in key order; undecodable values are skipped.
  Result<std::vector<TokenRecord>> ListByPubkey(std::string_view pubkey) override;
  // Deletes every record (of any user or device) holding this token, in one transaction.
  Status DeleteToken(std::string_view token) override;
  // Deletes every record of the user (and of no other key that merely starts alike).
  Status DeleteAccount(std::string_view pubkey);

  explicit Store(std::shared_ptr<platform::kv::Db> db) : db_(std::move(db)) {}

 private:
  std::shared_ptr<platform::kv::Db> db_;
};

// Posts signed wake requests to the gateway's "/wake" URL. libcurl is blocking, so each request
// runs on one of a few worker threads, bounded by the overall timeout; the awaiting coroutine
// resumes on its own executor. Cancelling the awaiting coroutine ends its transfer within about a
// second. Destruction waits for requests in flight (at most the timeout).
class HTTPNotifier : public router::WakeNotifier {
 public:
  struct Options {
    std::string url;               // the gateway's "/wake" endpoint, used as given
    crypto::PrivateKey node_priv;  // the node signing key (seed and public key)
    std::string node_pub;          // its public key, unpadded URL-safe base64
    std::chrono::milliseconds timeout{5000};
    size_t workers = 2;
    std::function<int64_t()> now;  // Unix seconds; the system clock when empty
  };
  explicit HTTPNotifier(Options options);
  ~HTTPNotifier() override;

  // 202: success; 410: ErrTokenInvalid; 503: ErrPlatformUnavailable; any other status: "wakegate
  // unexpected status <n>"; a transport failure is returned with libcurl's text.
  Task<Status> Wake(router::Wake wake) override;

  // The request body for a wake signed at ts: keys in alphabetical order, "platform" and "kind"
  // only for the APNs platforms, "sig" unpadded URL-safe base64. An empty kind is "message".
  std::string Body(const router::Wake& wake, int64_t ts) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Sends nothing and always succeeds: the notifier of a node without a wake gateway.
class NoopNotifier : public router::WakeNotifier {
 public:
  Task<Status> Wake(router::Wake wake) override;
};

// The client requests. Each returns the reply to send (type and payload; the caller adds the
// request ID), or an error whose text is the reason code.
// "register_push_token" {"token","platform","device_tag"}: "ack", or "push_unavailable" (no
// store), "invalid_payload", "internal_error". The record is stamped with `now` (Unix seconds).
Result<protocol::WireFrame> HandleRegister(Store* store, std::string_view session_pubkey,
                                           std::string_view payload, int64_t now);
// "unregister_push_token" {"device_tag"}: deletes the session user's record of that device; no
// reply in any case.
void HandleUnregister(Store* store, std::string_view session_pubkey, std::string_view payload);

}  // namespace talvenor::push
