#include "platform/p2p/kad/kad_testing.h"

#include <boost/json.hpp>
#include <optional>

namespace talvenor::platform::p2p::kad::testing {
namespace {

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

Result<size_t> TsValidator::Select(std::string_view, const std::vector<std::string>& values) const {
  std::optional<size_t> best;
  int64_t best_ts = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    auto ts = TsOf(values[i]);
    if (!ts) continue;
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

std::string TsValue(int64_t ts, std::string_view payload) {
  boost::json::object o;
  o["ts"] = ts;
  o["data"] = payload;
  return boost::json::serialize(o);
}

}  // namespace talvenor::platform::p2p::kad::testing
