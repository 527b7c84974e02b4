/*
 * Derives keys and source addresses from an index, reads the clock, and builds and reads JSON
 * frames on a session. Keys and addresses depend on nothing but the index, so separate processes
 * agree on them without exchanging any. A failed read or an unparsable frame comes back as an
 * empty string.
 */
#include "bench/channels/detail/channel_load.h"

#include <sys/resource.h>

#include <boost/beast/core.hpp>
#include <chrono>
#include <cstdio>

#include "internal/crypto/crypto.h"
#include "platform/crypto/crypto.h"
#include "platform/json/json.h"

namespace talvenor::bench::channel_load {
namespace {

namespace beast = boost::beast;
namespace json = platform::json;
using platform::kUseTuple;
using platform::Task;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSources = 16;

}  // namespace

int64_t MonoNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

boost::asio::ip::address_v4 Source(size_t i) {
  return boost::asio::ip::address_v4(0x7f000001u + 1 + static_cast<uint32_t>(i % kSources));
}

Key SubscriberKey(size_t i) {
  std::string seed(platform::crypto::kEd25519SeedSize, '\0');
  // The text is cut to leave a terminating NUL and the rest stays zero, so the seed keeps the
  // exact size FromSeed gets.
  std::snprintf(seed.data(), seed.size(), "bench-subscriber-%zu", i);
  Key k;
  k.priv = platform::crypto::Ed25519PrivateKey::FromSeed(seed).value();
  k.pub = k.priv.Public();
  k.text = crypto::EncodePublicKey(k.pub);
  return k;
}

std::string Frame(std::string_view type, const std::string& payload, std::string_view req_id) {
  return json::Writer()
      .String("type", type)
      .Raw("payload", payload)
      .String("req_id", req_id)
      .Text();
}

std::string FrameType(std::string_view frame) {
  std::string type;
  if (auto r = json::Reader::Parse(frame)) r->String("type", &type);
  return type;
}

Task<std::string> ReadText(WsStream& ws) {
  beast::flat_buffer buf;
  auto [ec, n] = co_await ws.async_read(buf, kUseTuple);
  if (ec) co_return std::string();
  co_return beast::buffers_to_string(buf.data());
}

}  // namespace talvenor::bench::channel_load
