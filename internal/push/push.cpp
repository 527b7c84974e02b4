#include "internal/push/push.h"

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <mutex>

#include "internal/boltutil/boltutil.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"

namespace talvenor::push {

namespace asio = platform::asio;
namespace kv = platform::kv;
namespace json = platform::json;
using platform::Error;
using platform::Errorf;

namespace {

std::string EncodeRecord(const TokenRecord& rec) {
  return json::Writer()
      .String("token", rec.token)
      .String("platform", rec.platform)
      .Int("ts_registered", rec.ts_registered)
      .Text();
}

bool DecodeRecord(std::string_view text, TokenRecord* rec) {
  auto r = json::Reader::Parse(text);
  if (!r) return false;
  r->String("token", &rec->token);
  r->String("platform", &rec->platform);
  r->Int64("ts_registered", &rec->ts_registered);
  return r->ok();
}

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
  for (bool ok = cur->Seek(prefix); ok && cur->Key().substr(0, prefix.size()) == prefix;
       ok = cur->Next()) {
    if (auto st = fn(cur->Key(), cur->Value()); !st) return st;
  }
  return cur->status();
}

}  // namespace

Result<std::shared_ptr<Store>> Store::NewStore(std::shared_ptr<kv::Db> db) {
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
    out.clear();
    return WalkPrefix(txn, prefix, [&](std::string_view, std::string_view value) -> Status {
      TokenRecord rec;
      if (DecodeRecord(value, &rec)) out.push_back(std::move(rec));
      return platform::Ok();
    });
  });
  if (!st) return st.error();
  return out;
}

Status Store::DeleteToken(std::string_view token) {
  return db_->Update([&](kv::Txn& txn) -> Status {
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

size_t DiscardBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// libcurl calls this while a transfer runs (about once a second when nothing moves).
int AbortWhenCancelled(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

void GlobalCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct HTTPNotifier::Impl {
  Options options;
  asio::thread_pool pool;

  explicit Impl(Options o) : options(std::move(o)), pool(options.workers ? options.workers : 1) {}

  int64_t Now() const {
    if (options.now) return options.now();
    return static_cast<int64_t>(std::time(nullptr));
  }

  // Runs on a worker thread. Each worker keeps one easy handle, so connections to the gateway
  // are reused between requests. The transfer ends early once *cancelled turns true.
  Status Post(const std::string& body, const std::atomic<bool>* cancelled) const {
    if (cancelled->load()) return Error("wakegate post: cancelled");
    thread_local std::unique_ptr<CURL, EasyFree> easy;
    if (!easy) easy.reset(curl_easy_init());
    if (!easy) return Error("wakegate: curl init failed");
    CURL* c = easy.get();
    curl_easy_reset(c);
    struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, options.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DiscardBody);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, AbortWhenCancelled);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, cancelled);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Error("wakegate post: cancelled");
    if (rc != CURLE_OK) return Errorf("wakegate post: %s", curl_easy_strerror(rc));
    switch (status) {
      case 202:
        return platform::Ok();
      case 410:
        return ErrTokenInvalid();
      case 503:
        return ErrPlatformUnavailable();
      default:
        return Errorf("wakegate unexpected status %ld", status);
    }
  }
};

HTTPNotifier::HTTPNotifier(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  GlobalCurlInit();
}

HTTPNotifier::~HTTPNotifier() { impl_->pool.join(); }

std::string HTTPNotifier::Body(const router::Wake& wake, int64_t ts) const {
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
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(impl->pool, [impl, cancelled, body = std::move(body),
                                handler = std::move(handler), work = std::move(work)]() mutable {
          Status result = impl->Post(body, cancelled.get());
          auto ex = work.get_executor();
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
  if (!store->Register(session_pubkey, device_tag, rec)) return Error("internal_error");
  return protocol::WireFrame{"ack", "", ""};
}

void HandleUnregister(Store* store, std::string_view session_pubkey, std::string_view payload) {
  if (store == nullptr) return;
  auto r = json::Reader::Parse(payload);
  if (!r) return;
  std::string device_tag;
  r->String("device_tag", &device_tag);
  if (!r->ok()) return;
  (void)store->Unregister(session_pubkey, device_tag);
}

}  // namespace talvenor::push
