// The wake gateway's requests: hostile bodies for each endpoint, with and without the admin key.
// The answer is always one of the gateway's own statuses, and a push goes out exactly when the
// gateway answers 202.
#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "cmd/wakegate/allowlist.h"
#include "cmd/wakegate/gateway.h"
#include "cmd/wakegate/limiter.h"
#include "cmd/wakegate/sender.h"
#include "cmd/wakegate/senders.h"
#include "fuzz/fuzz.h"
#include "internal/crypto/crypto.h"
#include "platform/log/log.h"

namespace wg = talvenor::wakegate;
using talvenor::fuzz::AsText;

namespace {

constexpr int64_t kNow = 1767000000;

class CountingSender : public wg::Sender {
 public:
  talvenor::platform::Status Send(std::string_view token, std::string_view kind) override {
    ++sends;
    // A token that says so is dead, so the 410 path is reachable.
    if (token.find("dead") != std::string_view::npos) return wg::ErrUnregistered();
    if (token.find("fail") != std::string_view::npos) {
      return talvenor::platform::Error("push service down");
    }
    FUZZ_CHECK(kind == "message" || kind == "request");
    return talvenor::platform::Ok();
  }
  int sends = 0;
};

// The node key of the seeds: Ed25519 from the seed bytes 0x06.
std::string NodeKey() {
  auto key = talvenor::crypto::PrivateKey::FromSeed(std::string(32, '\x06'));
  return talvenor::crypto::EncodePublicKey(key->Public());
}

}  // namespace

// Refusals are logged; the log would only slow the run down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  talvenor::platform::log::SetStderrEnabled(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string node_key = NodeKey();
  std::string_view in = AsText(data, size);
  if (in.empty()) return 0;
  uint8_t mode = static_cast<uint8_t>(in[0]);
  in.remove_prefix(1);

  wg::WallClock clock = [] { return wg::WallTime(std::chrono::seconds(kNow)); };
  auto sender = std::make_shared<CountingSender>();
  wg::Senders senders;
  senders.by_platform["fcm-android"] = sender;
  senders.by_platform["apns-ios"] = sender;
  wg::Allowlist allowlist;
  allowlist.Add(node_key);
  wg::Limiter limiter(2, clock);
  wg::Gateway gateway(senders, &allowlist, &limiter, "admin-secret", clock);

  wg::GatewayRequest req;
  static const char* const kPaths[] = {"/wake", "/admin/allowlist", "/healthz", "/other"};
  req.path = kPaths[mode % 4];
  if (mode & 4) req.admin_key = "admin-secret";
  if (mode & 8) req.admin_key = std::string(in.substr(0, 12));
  req.body = std::string(in);

  static const std::set<int> kStatuses = {200, 202, 204, 400, 401, 404, 410, 429, 502, 503};
  int sends_before = sender->sends;
  wg::Reply reply = gateway.Handle(req);
  FUZZ_CHECK(kStatuses.count(reply.status) == 1);
  FUZZ_CHECK((reply.status == 202 || reply.status == 410 || reply.status == 502) ==
             (sender->sends == sends_before + 1));
  if (reply.status == 202) {
    // The same wake again is still allowed once more by a limit of two per minute, then refused.
    (void)gateway.Handle(req);
    FUZZ_CHECK(gateway.Handle(req).status == 429);
  }
  return 0;
}
