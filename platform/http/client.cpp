// The only place that includes libcurl.
#include "platform/http/client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

namespace talvenor::platform::http {

const Error& ErrCancelled() {
  static const Error e = Error::Sentinel("cancelled");
  return e;
}

const Error& ErrNoHandle() {
  static const Error e = Error::Sentinel("curl: cannot create a transfer handle");
  return e;
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "https://host:port" of a URL: connections are pooled per origin.
std::string OriginOf(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  return url.substr(0, end);
}

struct Sink {
  std::string* out;
  size_t max;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->out->size() < sink->max) {
    sink->out->append(data, std::min(n, sink->max - sink->out->size()));
  }
  return n;  // the rest is read and dropped, so the connection stays usable
}

// libcurl calls this while a transfer runs (about once a second when nothing moves).
int AbortWhenCancelled(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

struct KeepAlive {
  int idle_s;
  int timeout_ms;
};

// Health probes: after idle_s of silence the kernel sends one keep-alive probe, and a connection
// whose probe (or any data) stays unanswered for timeout_ms is closed.
int SetKeepAlive(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const auto* k = static_cast<const KeepAlive*>(user);
  int one = 1;
  int idle = k->idle_s;
  int interval = std::max(1, k->timeout_ms / 1000);
  unsigned int timeout = static_cast<unsigned int>(k->timeout_ms);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
  return CURL_SOCKOPT_OK;
}

// The connection broke before any response header arrived.
bool RefusedBeforeAnswer(CURL* c, CURLcode rc) {
  bool broken = rc == CURLE_HTTP2 || rc == CURLE_HTTP2_STREAM || rc == CURLE_GOT_NOTHING ||
                rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return broken && status == 0;
}

}  // namespace

struct Client::Handle {
  CURL* easy = nullptr;
  std::string origin;
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

Client::Client(ClientOptions options) : options_(std::move(options)) { GlobalInit(); }

Client::~Client() = default;

std::unique_ptr<Client::Handle> Client::Acquire(const std::string& origin) {
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(origin);
    if (it != idle_.end() && !it->second.empty()) {
      std::unique_ptr<Handle> h = std::move(it->second.back());
      it->second.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->easy = curl_easy_init();
  h->origin = origin;
  if (h->easy == nullptr) return nullptr;
  return h;
}

void Client::Release(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(mu_);
  idle_[handle->origin].push_back(std::move(handle));
}

Result<Response> Client::Do(const Request& request) { return Send(request, request.body, nullptr); }

Result<Response> Client::Send(const Request& request, std::string_view body,
                              const std::atomic<bool>* cancelled) {
  if (cancelled != nullptr && cancelled->load()) return ErrCancelled();
  std::unique_ptr<Handle> h = Acquire(OriginOf(request.url));
  if (h == nullptr) return ErrNoHandle();
  CURL* c = h->easy;
  // Reset keeps the handle's live connections; every option is set again below.
  curl_easy_reset(c);

  Response response;
  Sink sink{&response.body, request.max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // Large bodies must not wait for a "100 Continue" that the push services never send.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  if (options_.max_idle.count() > 0) {
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.max_idle.count()));
  }
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   options_.force_http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_NONE);
  KeepAlive keep_alive{
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::seconds>(options_.ping_after).count()),
      static_cast<int>(options_.ping_timeout.count())};
  if (options_.health_pings) {
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, SetKeepAlive);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &keep_alive);
  }
  if (cancelled != nullptr) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, AbortWhenCancelled);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, cancelled);
  }
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (request.method != "POST")
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (options_.retry_unanswered && RefusedBeforeAnswer(c, rc)) {
    // The connection went away under the request (a GOAWAY, a reset, a peer that closed an idle
    // connection): it is sent once more on a fresh connection, as HTTP/2 clients do with streams
    // the server never took up.
    response.body.clear();
    errbuf[0] = '\0';
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    rc = curl_easy_perform(c);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The pooled handle must not keep pointers into this call's frame: closing its connection later
  // may still write an error text.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, nullptr);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, nullptr);
  curl_slist_free_all(headers);
  // The handle stays pooled even after a failure: curl closes a broken connection itself.
  Release(std::move(h));
  if (rc == CURLE_ABORTED_BY_CALLBACK) return ErrCancelled();
  if (rc != CURLE_OK) {
    std::string detail =
        options_.detailed_errors && errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return Error(detail);
  }
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace talvenor::platform::http
