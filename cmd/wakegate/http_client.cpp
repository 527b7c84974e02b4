/*
 * Sends HTTP requests through libcurl and pools the handles per origin, so that a later request
 * can reuse a live connection. Do takes a handle out of the pool, sets it up from scratch,
 * performs the transfer and puts it back; while it is out, no other thread touches it. A
 * background thread, started on request, takes out handles that have been silent for a while,
 * pings their HTTP/2 connections and shuts down those that do not answer. mu_ guards the pool, the
 * counters and the stop flag, and is not held during transfers or pings.
 */
#include "cmd/wakegate/http_client.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

namespace talvenor::wakegate {

using platform::Error;
using platform::Result;
using Clock = std::chrono::steady_clock;

namespace {

void GlobalInit() {
  // curl's global setup must come before the first handle and run once, however many clients are
  // created.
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
  // A body longer than max is cut off there without an error. Returning less than n would make
  // curl abort the transfer.
  if (sink->out->size() < sink->max) {
    sink->out->append(data, std::min(n, sink->max - sink->out->size()));
  }
  return n;  // the rest is read and dropped, so the connection stays usable
}

}  // namespace

struct CurlHttpClient::Handle {
  CURL* easy = nullptr;
  // The pool key under which the handle is put back.
  std::string origin;
  Clock::time_point last_activity = Clock::now();
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

CurlHttpClient::CurlHttpClient(HttpClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  // Started last, when the members and curl itself are ready for the thread.
  if (options_.health_pings) pinger_ = std::thread([this] { PingLoop(); });
}

CurlHttpClient::~CurlHttpClient() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so the ping thread cannot miss it between testing the flag and starting
    // to wait.
    stopping_ = true;
  }
  cv_.notify_all();
  // The thread uses the pool and the lock, so it must end before they are destroyed.
  if (pinger_.joinable()) pinger_.join();
}

CurlHttpClient::PingStats CurlHttpClient::ping_stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

// Takes the most recently returned handle, or creates one when none is idle. Null means curl could
// not create a handle.
std::unique_ptr<CurlHttpClient::Handle> CurlHttpClient::Acquire(const std::string& origin) {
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

void CurlHttpClient::Release(std::unique_ptr<Handle> handle) {
  handle->last_activity = Clock::now();
  std::lock_guard lock(mu_);
  // push_back binds its argument by reference, so handle still owns the object while its origin is
  // read.
  idle_[handle->origin].push_back(std::move(handle));
}

Result<HttpResponse> CurlHttpClient::Do(const HttpRequest& request) {
  std::unique_ptr<Handle> h = Acquire(OriginOf(request.url));
  if (h == nullptr) return Error("curl: cannot create a transfer handle");
  CURL* c = h->easy;
  // Reset keeps the handle's live connections; every option is set again below.
  curl_easy_reset(c);

  HttpResponse response;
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
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  // Limits the whole transfer, connecting included.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  // Idle connections are kept for reuse however long they wait; the health pings keep them honest.
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 24L * 3600);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   options_.force_http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_NONE);
  curl_easy_setopt(c, CURLOPT_UPKEEP_INTERVAL_MS, static_cast<long>(options_.ping_after.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    // With an explicit size, zero bytes in the body do not end it. curl does not copy the data, so
    // request must live until the transfer is over.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Other methods are sent like a POST with just the verb replaced.
    if (request.method != "POST")
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The handle stays pooled even after a failure: curl closes a broken connection itself.
  Release(std::move(h));
  if (rc != CURLE_OK) {
    // The error buffer has the more specific text but can be empty; the generic text for the code
    // then stands in.
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return Error(request.method + " " + request.url + ": " + detail);
  }
  response.status = static_cast<int>(status);
  return response;
}

void CurlHttpClient::PingLoop() {
  // A quarter of ping_after, kept between 10 ms and 1 s: 2 s gives 500 ms, while 20 ms would give
  // 5 and is raised to 10.
  auto period = std::clamp(options_.ping_after / 4, std::chrono::milliseconds(10),
                           std::chrono::milliseconds(1000));
  std::unique_lock lock(mu_);
  while (!stopping_) {
    cv_.wait_for(lock, period);
    if (stopping_) break;
    // Take the silent handles out of the pool, so no request uses them while they are checked.
    std::vector<std::unique_ptr<Handle>> silent;
    auto now = Clock::now();
    for (auto& [origin, handles] : idle_) {
      for (auto it = handles.begin(); it != handles.end();) {
        if (now - (*it)->last_activity >= options_.ping_after) {
          silent.push_back(std::move(*it));
          it = handles.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (silent.empty()) continue;
    // Pinging can take up to ping_timeout, and requests must be able to use the pool meanwhile.
    // They find the silent handles gone and open new ones if needed.
    lock.unlock();

    struct Probe {
      Handle* handle;
      int fd;
      int unread_before;
      bool answered;
    };
    std::vector<Probe> probes;
    int pings = 0;
    for (auto& h : silent) {
      long version = 0;
      curl_socket_t fd = CURL_SOCKET_BAD;
      curl_easy_getinfo(h->easy, CURLINFO_HTTP_VERSION, &version);
      curl_easy_getinfo(h->easy, CURLINFO_ACTIVESOCKET, &fd);
      h->last_activity = Clock::now();
      // PING exists only in HTTP/2. Handles skipped here stay in silent and return to the pool
      // unchecked.
      if (version != CURL_HTTP_VERSION_2_0 || fd == CURL_SOCKET_BAD) continue;
      int unread = 0;
      // Taken before the ping, as the baseline that an answer has to exceed.
      ioctl(fd, FIONREAD, &unread);
      if (curl_easy_upkeep(h->easy) != CURLE_OK) continue;
      ++pings;
      probes.push_back(Probe{h.get(), fd, unread, false});
    }
    // curl reads the answer only at the next request; until then the PING ACK waits in the
    // socket's receive buffer, so a growing unread count means the peer answered.
    auto deadline = Clock::now() + options_.ping_timeout;
    size_t open = probes.size();
    while (open > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      for (auto& p : probes) {
        if (p.answered) continue;
        int unread = 0;
        pollfd pfd{p.fd, POLLIN, 0};
        ::poll(&pfd, 1, 0);
        ioctl(p.fd, FIONREAD, &unread);
        // A hang-up or error settles the probe too: there is nothing left to wait for, and it is
        // not counted as dropped.
        if (unread > p.unread_before || (pfd.revents & (POLLHUP | POLLERR)) != 0) {
          p.answered = true;
          --open;
        }
      }
      if (open > 0) {
        // Possible only because lock was released above. Waiting on cv_ in slices of at most 20 ms
        // lets the destructor cut the round short.
        std::unique_lock wait_lock(mu_);
        cv_.wait_for(wait_lock, std::min(left, std::chrono::milliseconds(20)),
                     [this] { return stopping_; });
        if (stopping_) break;
      }
    }
    int dropped = 0;
    for (auto& p : probes) {
      if (p.answered) continue;
      // Shutting the socket down makes curl see the connection as dead and open a new one.
      ::shutdown(p.fd, SHUT_RDWR);
      ++dropped;
    }

    lock.lock();
    stats_.pings += pings;
    stats_.dropped += dropped;
    // All handles go back, even those just shut down: the handle remains usable and only its
    // connection is lost.
    for (auto& h : silent) {
      h->last_activity = Clock::now();
      idle_[h->origin].push_back(std::move(h));
    }
  }
}

}  // namespace talvenor::wakegate
