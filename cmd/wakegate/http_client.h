// A blocking HTTPS client for the push services, on libcurl. A client keeps a pool of transfer
// handles per origin, so concurrent callers each get their own handle while idle connections are
// reused. With health pings on, a connection that has been silent for `ping_after` is probed, and
// when the probe is not answered within `ping_timeout` the connection is dropped, so the next
// request opens a fresh one instead of waiting on a dead peer. The probes are TCP keep-alive
// probes: libcurl 7.88 only queues its HTTP/2 PING (curl_easy_upkeep) until the next transfer,
// which cannot tell a dead connection from an idle one. A request whose connection broke before
// any answer (a GOAWAY, a reset) is sent once more on a fresh connection.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace talvenor::wakegate {

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bytes of the response body kept; the rest is read and dropped.
  size_t max_body = 1 << 20;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// The seam between the senders and the network; tests put a recorder in its place.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // A transport failure (no answer at all) is an error with libcurl's text; any HTTP status is a
  // response.
  virtual platform::Result<HttpResponse> Do(const HttpRequest& request) = 0;
};

struct HttpClientOptions {
  bool force_http2 = false;
  std::chrono::milliseconds connect_timeout{10000};  // TCP and TLS handshake
  std::chrono::milliseconds timeout{10000};          // the whole exchange
  // PEM bundle of the certificate authorities to trust instead of the system's (tests).
  std::string ca_file;
  bool health_pings = false;
  std::chrono::milliseconds ping_after{60000};
  std::chrono::milliseconds ping_timeout{15000};
};

class CurlHttpClient : public HttpTransport {
 public:
  explicit CurlHttpClient(HttpClientOptions options);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  platform::Result<HttpResponse> Do(const HttpRequest& request) override;

 private:
  struct Handle;
  std::unique_ptr<Handle> Acquire(const std::string& origin);
  void Release(std::unique_ptr<Handle> handle);

  const HttpClientOptions options_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Handle>>> idle_;
};

}  // namespace talvenor::wakegate
