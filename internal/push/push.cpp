/*
 * Stores device push tokens as JSON values in one key-value bucket and posts signed wakes to an
 * HTTP gateway. RecordKey gives a user's records a common prefix, which listing and account
 * deletion walk, while deletion by token scans the whole bucket. A wake is signed on the caller's
 * side, sent by a blocking transfer on a worker pool, and its result is posted back to the
 * caller's executor. The client request handlers at the end check a JSON payload before they touch
 * the store.
 */
#include "internal/push/push.h"

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <mutex>

#include "internal/boltutil/boltutil.h"
#include "platform/encoding/encoding.h"
#include "platform/http/client.h"
#include "platform/json/json.h"

namespace talvenor::push {

namespace asio = platform::asio;
namespace kv = platform::kv;
namespace json = platform::json;
using platform::Error;
using platform::Errorf;

namespace {

// The field names must stay in step with DecodeRecord, since records already on disk are read back
// by these names.
std::string EncodeRecord(const TokenRecord& rec) {
  return json::Writer()
      .String("token", rec.token)
      .String("platform", rec.platform)
      .Int("ts_registered", rec.ts_registered)
      .Text();
}

bool DecodeRecord(std::string_view text, TokenRecord* rec) {
  auto r = json::Reader::Parse(text);
  // Field errors are not checked one by one; the reader remembers them and ok() reports them at
  // the end. The record may be partly filled when this returns false, so callers use it only after
  // true.
  if (!r) return false;
  r->String("token", &rec->token);
  r->String("platform", &rec->platform);
  r->Int64("ts_registered", &rec->ts_registered);
  return r->ok();
}

// An empty tag gives "abc/", which is both the key of the untagged device and the prefix of all of
// that user's keys. The slash keeps user "abcd" out of a walk over "abc/".
std::string RecordKey(std::string_view pubkey, std::string_view device_tag) {
  std::string key;
  key.reserve(pubkey.size() + 1 + device_tag.size());
  key.append(pubkey).append("/").append(device_tag);
  return key;
}

// Visits the keys that begin with prefix, in key order, while fn returns Ok.
Status WalkPrefix(kv::Txn& txn, std::string_view prefix,
                  const std::function<Status(std::string_view, std::string_view)>& fn) {
  auto cur = txn.OpenCursor(kBucket);
  if (!cur) return cur.error();
  // Keys are sorted, so the first one without the prefix ends the walk. With "abc/", the visit
  // covers "abc/" and "abc/phone" and stops at "abcd/phone".
  for (bool ok = cur->Seek(prefix); ok && cur->Key().substr(0, prefix.size()) == prefix;
       ok = cur->Next()) {
    if (auto st = fn(cur->Key(), cur->Value()); !st) return st;
  }
  // Seek and Next return a plain false, so a read failure has to be picked up from the cursor
  // afterwards.
  return cur->status();
}

}  // namespace

Result<std::shared_ptr<Store>> Store::NewStore(std::shared_ptr<kv::Db> db) {
  // The other methods dereference db_ without a check, so a null database is turned away here.
  if (!db) return Error("no database");
  if (auto st = db->CreateBuckets({std::string(kBucket)}); !st) {
    return Error::Wrap("create bucket", st.error());
  }
  return std::make_shared<Store>(std::move(db));
}

Status Store::Register(std::string_view pubkey, std::string_view device_tag,
                       const TokenRecord& rec) {
  const std::string key = RecordKey(pubkey, device_tag);
  const std::string value = EncodeRecord(rec);
  return db_->Update([&](kv::Txn& txn) { return txn.Put(kBucket, key, value); });
}

Status Store::Unregister(std::string_view pubkey, std::string_view device_tag) {
  const std::string key = RecordKey(pubkey, device_tag);
  return db_->Update([&](kv::Txn& txn) { return txn.Delete(kBucket, key); });
}

Result<std::vector<TokenRecord>> Store::ListByPubkey(std::string_view pubkey) {
  const std::string prefix = RecordKey(pubkey, "");
  std::vector<TokenRecord> out;
  auto st = db_->View([&](kv::Txn& txn) {
    // Emptied inside the callback so that records cannot double up if the transaction body runs
    // more than once.
    out.clear();
    return WalkPrefix(txn, prefix, [&](std::string_view, std::string_view value) -> Status {
      TokenRecord rec;
      // Returning an error for a bad value would end the walk and hide the user's remaining
      // devices.
      if (DecodeRecord(value, &rec)) out.push_back(std::move(rec));
      return platform::Ok();
    });
  });
  if (!st) return st.error();
  return out;
}

Status Store::DeleteToken(std::string_view token) {
  return db_->Update([&](kv::Txn& txn) -> Status {
    // Keys are copied out first and deleted after the walk, so the bucket does not change under
    // the iteration. Tokens have no index, hence the scan over every record.
    std::vector<std::string> keys;
    auto walk = txn.ForEach(kBucket, [&](std::string_view key, std::string_view value) -> Status {
      TokenRecord rec;
      if (DecodeRecord(value, &rec) && rec.token == token) keys.emplace_back(key);
      return platform::Ok();
    });
    if (!walk) return walk;
    for (const auto& key : keys) {
      if (auto st = txn.Delete(kBucket, key); !st) {
        return Error::Wrap(platform::Sprintf("delete %s", json::Quote(key).c_str()), st.error());
      }
    }
    return platform::Ok();
  });
}

Status Store::DeleteAccount(std::string_view pubkey) {
  return boltutil::DeleteByPrefix(*db_, kBucket, RecordKey(pubkey, ""));
}

// ---- HTTPNotifier ----

namespace {

// The gateway is reached the way libcurl does by default: no retry, its own idle connection age
// and connect timeout, and its one-line error texts.
platform::http::ClientOptions GatewayClient(std::chrono::milliseconds timeout) {
  platform::http::ClientOptions o;
  // Zero leaves this and max_idle at the library's defaults, so the overall timeout is the bound
  // set here.
  o.connect_timeout = std::chrono::milliseconds(0);
  o.timeout = timeout;
  o.max_idle = std::chrono::seconds(0);
  o.retry_unanswered = false;
  o.detailed_errors = false;
  return o;
}

platform::http::Request GatewayRequest(std::string url) {
  platform::http::Request r;
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/json"}};
  // Post decides by the status code and does not look at a response body.
  r.max_body = 0;
  return r;
}

}  // namespace

// Jobs on the pool hold a shared_ptr to this state. The options come first because the later
// members are initialised from them; the pool comes last, so it is destroyed first, while the
// client and request its threads use still exist.
struct HTTPNotifier::Impl {
  Options options;
  // Keeps a connection per worker to the gateway for reuse between requests.
  platform::http::Client client;
  // Every wake but its body.
  const platform::http::Request request;
  asio::thread_pool pool;

  explicit Impl(Options o)
      : options(std::move(o)),
        client(GatewayClient(options.timeout)),
        request(GatewayRequest(options.url)),
        pool(options.workers ? options.workers : 1) {}

  int64_t Now() const {
    if (options.now) return options.now();
    return static_cast<int64_t>(std::time(nullptr));
  }

  // Runs on a worker thread. The transfer ends early once *cancelled turns true.
  Status Post(const std::string& body, const std::atomic<bool>* cancelled) {
    Result<platform::http::Response> response = client.Send(request, body, cancelled);
    if (!response) {
      // A handle that could not be created gets a fixed text, apart from failures of the transfer
      // itself.
      if (response.error().Is(platform::http::ErrNoHandle())) {
        return Error("wakegate: curl init failed");
      }
      return Error::Wrap("wakegate post", response.error());
    }
    // The two sentinels are returned unwrapped. Success is 202 alone: even a 200 is an error.
    switch (response->status) {
      case 202:
        return platform::Ok();
      case 410:
        return ErrTokenInvalid();
      case 503:
        return ErrPlatformUnavailable();
      default:
        return Errorf("wakegate unexpected status %d", response->status);
    }
  }
};

HTTPNotifier::HTTPNotifier(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

HTTPNotifier::~HTTPNotifier() { impl_->pool.join(); }

std::string HTTPNotifier::Body(const router::Wake& wake, int64_t ts) const {
  // The default is applied before signing, so the signature and the body carry the same kind.
  const std::string kind = wake.kind.empty() ? std::string(kKindMessage) : wake.kind;
  const std::string sig =
      crypto::Sign(impl_->options.node_priv, WakeSigningInput(wake.token, ts, wake.platform, kind));
  const bool apns = IsApnsPlatform(wake.platform);
  json::Writer w;
  if (apns) w.String("kind", kind).String("platform", wake.platform);
  w.String("relay_pubkey", impl_->options.node_pub)
      .String("sig", platform::encoding::RawUrlEncode(sig))
      .String("token", wake.token)
      .Int("ts", ts);
  return w.Text();
}

Task<Status> HTTPNotifier::Wake(router::Wake wake) {
  // Signed before queueing, so ts is the time of the call and not the time a worker becomes free.
  std::string body = Body(wake, impl_->Now());
  Status st = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(
      [](auto handler, std::shared_ptr<Impl> impl, std::string body) {
        // The caller's cancellation (the Router's deadline, shutdown) reaches the blocking
        // transfer through a flag its progress callback reads.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([cancelled](asio::cancellation_type) { cancelled->store(true); });
        }
        // Keeps the caller's executor counted as busy while the transfer runs on another thread;
        // otherwise its run() could return before the result is posted.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(impl->pool, [impl, cancelled, body = std::move(body),
                                handler = std::move(handler), work = std::move(work)]() mutable {
          Status result = impl->Post(body, cancelled.get());
          auto ex = work.get_executor();
          // The handler goes back to its own executor instead of resuming on a pool thread. The
          // slot is cleared there too, because slots are not synchronised, and before the handler
          // runs, so a late cancellation no longer reaches this finished request.
          asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, impl_, std::move(body));
  co_return st;
}

Task<Status> NoopNotifier::Wake(router::Wake) { co_return platform::Ok(); }

// ---- client requests ----

Result<protocol::WireFrame> HandleRegister(Store* store, std::string_view session_pubkey,
                                           std::string_view payload, int64_t now) {
  if (store == nullptr) return Error("push_unavailable");
  auto r = json::Reader::Parse(payload);
  if (!r) return Error("invalid_payload");
  TokenRecord rec;
  std::string device_tag;
  r->String("token", &rec.token);
  r->String("platform", &rec.platform);
  r->String("device_tag", &device_tag);
  if (!r->ok() || !ValidRegistration(rec.token, rec.platform)) return Error("invalid_payload");
  rec.ts_registered = now;
  // The store's error text is dropped because the reply carries a reason code.
  if (!store->Register(session_pubkey, device_tag, rec)) return Error("internal_error");
  return protocol::WireFrame{"ack", "", ""};
}

void HandleUnregister(Store* store, std::string_view session_pubkey, std::string_view payload) {
  if (store == nullptr) return;
  auto r = json::Reader::Parse(payload);
  if (!r) return;
  std::string device_tag;
  r->String("device_tag", &device_tag);
  // Without this check a device_tag of the wrong type would leave the tag empty, and the record of
  // the user's untagged device would be deleted.
  if (!r->ok()) return;
  (void)store->Unregister(session_pubkey, device_tag);
}

}  // namespace talvenor::push
