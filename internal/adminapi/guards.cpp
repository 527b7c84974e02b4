/*
 * Decides whether a request's Host header names this service and how long wrong tokens lock the
 * API. HostGuard builds its set of names once, in the constructor, and compares each header after
 * the same HostName reduction, so port, brackets and case do not matter. Limiter counts failures
 * under one mutex: Locked reports a running lock, Fail extends the series, and Succeed clears only
 * the mark used for auditing.
 */
#include "internal/adminapi/guards.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>

#include "platform/log/log.h"

namespace talvenor::adminapi {

namespace {

// The casts matter because isspace is undefined for negative char values. The result is a view
// into the caller's text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits "host:port", "[v6]:port"; nullopt when the text is not of that form.
std::optional<std::string_view> SplitHost(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    // The bracket must be followed directly by a colon, so "[::1]" without a port is not split
    // here; HostName trims its brackets instead.
    if (close == std::string_view::npos || close + 1 >= hostport.size() ||
        hostport[close + 1] != ':') {
      return std::nullopt;
    }
    if (hostport.find(']', close + 1) != std::string_view::npos) return std::nullopt;
    return hostport.substr(1, close - 1);
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // More than one colon without brackets is an IPv6 literal, not host and port.
  if (hostport.find(':') != colon) return std::nullopt;
  return hostport.substr(0, colon);
}

}  // namespace

std::string HostName(std::string_view host) {
  // Text that does not split is kept whole: "::1" stays as it is, while "localhost:9999" becomes
  // "localhost".
  std::string_view name = SplitHost(host).value_or(host);
  if (!name.empty() && name.front() == '[') name.remove_prefix(1);
  if (!name.empty() && name.back() == ']') name.remove_suffix(1);
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

HostGuard::HostGuard(std::string_view listen_addr, std::string_view allowed) {
  std::vector<std::string_view> parts;
  // Running while start <= size lets the last part through; with no comma left, start becomes size
  // + 1 and the loop ends. Blank parts are dropped.
  for (size_t start = 0; start <= allowed.size();) {
    size_t comma = allowed.find(',', start);
    if (comma == std::string_view::npos) comma = allowed.size();
    std::string_view part = Trim(allowed.substr(start, comma - start));
    if (!part.empty()) parts.push_back(part);
    start = comma + 1;
  }
  // Only a part that is exactly "*" counts; "*.example" would be stored as an ordinary name.
  if (std::find(parts.begin(), parts.end(), "*") != parts.end()) {
    enabled_ = false;
    platform::log::Printf("admin: Host validation disabled (--admin-allowed-hosts=\"%.*s\")",
                          static_cast<int>(allowed.size()), allowed.data());
    return;
  }
  if (!parts.empty()) {
    // A configured list replaces the defaults, so localhost is then refused unless listed.
    for (std::string_view part : parts) hosts_.insert(HostName(part));
  } else {
    hosts_ = {"127.0.0.1", "::1", "localhost"};
    std::string own = HostName(listen_addr);
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(own, ec);
    if (!own.empty() && (ec || !ip.is_unspecified())) hosts_.insert(own);
  }
  std::string joined;
  for (const std::string& h : hosts_) {
    if (!joined.empty()) joined += ", ";
    joined += h;
  }
  platform::log::Printf("admin: Host validation enabled, allowed hosts (any port): %s",
                        joined.c_str());
}

bool HostGuard::Allows(std::string_view host_header) const {
  return !enabled_ || hosts_.contains(HostName(host_header));
}

std::string DurationText(std::chrono::seconds d) {
  const auto s = d.count();
  if (s < 60) return std::to_string(s) + "s";
  return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
}

Limiter::Limiter(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

std::optional<Limiter::Clock::duration> Limiter::Locked() const {
  const auto now = Now();
  std::lock_guard lock(mu_);
  if (now < lock_until_) return lock_until_ - now;
  return std::nullopt;
}

std::optional<std::chrono::seconds> Limiter::Fail() {
  const auto now = Now();
  std::lock_guard lock(mu_);
  // The gap runs from the previous failure, not the first, and exactly five minutes still
  // continues the series.
  if (last_fail_ && now - *last_fail_ > kSeriesGap) {
    fails_ = 1;
  } else {
    ++fails_;
  }
  last_fail_ = now;
  failed_since_ok_ = true;
  if (fails_ <= kFreeFailures) return std::nullopt;
  // The fifth failure gives shift 0 and 1s, the tenth 32s, the eleventh 64s cut to 60s. The cap of
  // 6 keeps the shift in range however long the series gets.
  const int shift = std::min(fails_ - kFreeFailures - 1, 6);
  const std::chrono::seconds lock_for =
      std::min(std::chrono::seconds(int64_t{1} << shift), std::chrono::seconds(kMaxLock));
  lock_until_ = now + lock_for;
  return lock_for;
}

bool Limiter::Succeed() {
  std::lock_guard lock(mu_);
  // fails_ is left alone, so a correct token does not earn new free failures.
  return std::exchange(failed_since_ok_, false);
}

}  // namespace talvenor::adminapi
