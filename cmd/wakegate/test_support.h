// Doubles shared by the gateway's unit tests: a clock the test moves, an HTTP transport that
// records requests and answers from a script, and throwaway keys.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/wakegate/clock.h"
#include "cmd/wakegate/jws.h"
#include "platform/http/client.h"

namespace talvenor::wakegate::testing {

class FakeClock {
 public:
  explicit FakeClock(int64_t unix_seconds = 1'700'000'000)
      : now_(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds))) {}
  WallClock clock() {
    return [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
  }
  void Advance(std::chrono::system_clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  int64_t unix() {
    std::lock_guard lock(mu_);
    return UnixSeconds(now_);
  }

 private:
  std::mutex mu_;
  WallTime now_;
};

class FakeTransport : public platform::http::Transport {
 public:
  platform::Result<platform::http::Response> Do(const platform::http::Request& request) override {
    std::lock_guard lock(mu_);
    requests.push_back(request);
    if (replies.empty()) return platform::http::Response{200, ""};
    platform::Result<platform::http::Response> r = replies.front();
    replies.pop_front();
    return r;
  }
  void Reply(int status, std::string body = "") {
    replies.push_back(platform::http::Response{status, std::move(body)});
  }
  void Fail(std::string text) { replies.push_back(platform::Error(std::move(text))); }
  std::string Header(size_t i, const std::string& name) const {
    for (const auto& [k, v] : requests.at(i).headers) {
      if (k == name) return v;
    }
    return "<absent>";
  }

  std::mutex mu_;
  std::vector<platform::http::Request> requests;
  std::deque<platform::Result<platform::http::Response>> replies;
};

// A fresh key ("ec" for P-256, "rsa" for RSA 2048, "ec384" for P-384).
PrivateKey NewKey(const std::string& type);
// PKCS #8 PEM text of a key.
std::string Pkcs8Pem(const PrivateKey& key);
// True when the compact JWT's signature verifies with key (ES256 as r||s, or RS256).
bool VerifyJwt(const std::string& jwt, const PrivateKey& key, bool es256);
// The decoded header and claims texts of a compact JWT.
std::string JwtPart(const std::string& jwt, int index);

}  // namespace talvenor::wakegate::testing
