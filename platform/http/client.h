// The one HTTP(S) client of the process, on libcurl; blocking, so callers run it on threads of
// their own. A client keeps a pool of transfer handles per origin, so concurrent callers each get
// their own handle while idle connections are reused. With health pings on, a connection that has
// been silent for `ping_after` is probed, and when the probe is not answered within
// `ping_timeout` the connection is dropped, so the next request opens a fresh one instead of
// waiting on a dead peer. The probes are TCP keep-alive probes: libcurl 7.88 only queues its
// HTTP/2 PING (curl_easy_upkeep) until the next transfer, which cannot tell a dead connection
// from an idle one. A request whose connection broke before any answer (a GOAWAY, a reset) is
// sent once more on a fresh connection, unless the options say otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace talvenor::platform::http {

// "cancelled": the request's cancel flag turned true before or during the transfer.
const Error& ErrCancelled();
// "curl: cannot create a transfer handle" (out of memory).
const Error& ErrNoHandle();

struct Request {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bytes of the response body kept; the rest is read and dropped.
  size_t max_body = 1 << 20;
};

struct Response {
  int status = 0;
  std::string body;
};

// The seam between a client's users and the network; tests put a recorder in its place.
class Transport {
 public:
  virtual ~Transport() = default;
  // A transport failure (no answer at all) is an error with libcurl's text; any HTTP status is a
  // response.
  virtual Result<Response> Do(const Request& request) = 0;
};

struct ClientOptions {
  bool force_http2 = false;
  // TCP and TLS handshake; zero leaves libcurl's own (300 seconds, within `timeout`).
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{10000};  // the whole exchange
  // PEM bundle of the certificate authorities to trust instead of the system's (tests).
  std::string ca_file;
  bool health_pings = false;
  std::chrono::milliseconds ping_after{60000};
  std::chrono::milliseconds ping_timeout{15000};
  // How long an idle connection is kept for reuse; zero leaves libcurl's own (118 seconds). The
  // default keeps them however long they wait: the health pings keep them honest.
  std::chrono::seconds max_idle{24 * 3600};
  // The one retry on a fresh connection of a request whose connection broke before any answer.
  bool retry_unanswered = true;
  // A transport failure reads libcurl's error buffer (what failed, and where) rather than the
  // one-line text of its code.
  bool detailed_errors = true;
};

class Client : public Transport {
 public:
  explicit Client(ClientOptions options);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Safe from any thread.
  Result<Response> Do(const Request& request) override;
  // As Do, with `body` in place of the request's own, so that a request prepared once serves
  // every call. When `cancelled` is given the transfer ends with ErrCancelled once it turns true
  // (libcurl looks about once a second while nothing moves).
  Result<Response> Send(const Request& prepared, std::string_view body,
                        const std::atomic<bool>* cancelled);

 private:
  struct Handle;
  std::unique_ptr<Handle> Acquire(const std::string& origin);
  void Release(std::unique_ptr<Handle> handle);

  const ClientOptions options_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Handle>>> idle_;
};

}  // namespace talvenor::platform::http
