/*
 * Supplies the record rule and the raw peer request used to test the DHT. Writing and judging
 * values meet in the "ts" field: TsValue puts it in, and TsOf reads it back for both Validate and
 * Select, so the two agree on which values count. RawRequest bypasses the Dht class and its
 * validator, so a test can send records that PutValue would refuse.
 */
#include "platform/p2p/kad/kad_testing.h"

#include <boost/json.hpp>
#include <optional>

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::platform::p2p::kad::testing {
namespace {

// Gives nullopt for malformed JSON, a non-object, a missing "ts" or one that is not an integer:
// 1.5 parses as a double and is refused.
std::optional<int64_t> TsOf(std::string_view value) {
  boost::system::error_code ec;
  auto v = boost::json::parse(value, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* ts = v.as_object().if_contains("ts");
  if (!ts) return std::nullopt;
  if (ts->is_int64()) return ts->as_int64();
  if (ts->is_uint64() && ts->as_uint64() <= INT64_MAX) return static_cast<int64_t>(ts->as_uint64());
  return std::nullopt;
}

}  // namespace

Status TsValidator::Validate(std::string_view, std::string_view value) const {
  if (!TsOf(value)) return Error("value without a ts");
  return Ok();
}

// The index refers to the full input, unreadable values included: for ts 200, garbage, ts 100 it
// returns 2.
Result<size_t> TsValidator::Select(std::string_view, const std::vector<std::string>& values) const {
  std::optional<size_t> best;
  int64_t best_ts = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    auto ts = TsOf(values[i]);
    if (!ts) continue;
    // Both comparisons are strict, so among identical values the first index stays.
    if (!best || *ts < best_ts || (*ts == best_ts && values[i] < values[*best])) {
      best = i;
      best_ts = *ts;
    }
  }
  if (!best) return Error("no valid values to select from");
  return *best;
}

std::shared_ptr<const Validator> TestValidator() {
  auto v = std::make_shared<NamespacedValidator>();
  v->Add("talvenor", std::make_shared<TsValidator>());
  return v;
}

Task<Result<detail::Message>> RawRequest(std::shared_ptr<Host> h, PeerId to, std::string protocol,
                                         detail::Message m, bool want_reply) {
  // One absolute deadline spans opening, writing and reading, so the steps share five seconds.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::vector<std::string> protocols{std::move(protocol)};
  auto s = co_await h->NewStream(to, std::move(protocols), deadline);
  if (!s) co_return s.error();
  (*s)->SetDeadline(deadline);
  auto w = co_await (*s)->WriteMessage(detail::Encode(m));
  if (!w) co_return w.error();
  if (!want_reply) {
    co_await (*s)->CloseWrite();
    // The server answers nothing; EOF after our close says it took the request.
    auto rest = co_await (*s)->ReadAll(1024);
    if (!rest) co_return rest.error();
    // An empty message here means only success; it holds no reply.
    co_return detail::Message{};
  }
  auto data = co_await (*s)->ReadMessage(64 * 1024);
  if (!data) co_return data.error();
  co_return detail::Decode(*data);
}

std::string TsValue(int64_t ts, std::string_view payload) {
  boost::json::object o;
  o["ts"] = ts;
  o["data"] = payload;
  return boost::json::serialize(o);
}

}  // namespace talvenor::platform::p2p::kad::testing
