/*
 * Answers ICE Binding requests for one peer, makes the local credentials, and works out which
 * addresses to offer as host candidates. Agent::Handle takes a parsed request through format
 * checks, then authentication, then semantic checks, and changes the agent's state only after the
 * success reply is built. That state is the list of proven addresses with the time of their last
 * check, plus the selected address. ConsentFresh and Known read it without changing it, so their
 * answers depend on Handle having run. Time is passed in by the caller, never read here.
 */
#include "platform/webrtc/ice/ice.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "platform/crypto/crypto.h"

namespace talvenor::platform::webrtc::ice {
namespace {

// Draws n random bytes and maps them in place to n characters. The low six bits of a byte pick the
// symbol, so byte 0x41 (65) gives index 1, which is 'B'.
Result<std::string> IceChars(size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto bytes = crypto::RandomBytes(n);
  if (!bytes) return bytes.error();
  // 64 symbols divide 256 evenly, so every symbol is equally likely.
  for (char& c : *bytes) c = kAlphabet[static_cast<uint8_t>(c) & 63];
  return bytes;
}

// Lists the attributes a request may carry without being refused with 420. Handle passes it to
// FirstUnknown as the predicate, so support for a further mandatory attribute has to be declared
// here too.
bool KnownAttribute(uint16_t type) {
  switch (type) {
    case stun::attr::kUsername:
    case stun::attr::kMessageIntegrity:
    case stun::attr::kMessageIntegritySha256:
    case stun::attr::kPriority:
    case stun::attr::kUseCandidate:
      return true;
    default:
      return false;
  }
}

// An error response; those after a failed authentication carry no integrity (RFC 8489 section
// 9.1.3), those after a good one do.
void ErrorResponse(const stun::Message& request, int code, std::string_view integrity_key,
                   std::string* reply, const uint16_t* unknown = nullptr) {
  // The transaction ID is copied from the request because the peer matches a response to its check
  // by it.
  stun::Builder b(reply, stun::kBinding, stun::Class::kError, request.transaction_id());
  b.AddErrorCode(code);
  if (unknown) b.AddUnknownAttributes({unknown, 1});
  // Integrity goes in before the fingerprint, since STUN requires FINGERPRINT to be the last
  // attribute. An empty key leaves integrity out.
  if (!integrity_key.empty()) b.AddIntegrity(integrity_key);
  b.AddFingerprint();
}

}  // namespace

Result<Credentials> NewCredentials() {
  auto ufrag = IceChars(8);
  if (!ufrag) return ufrag.error();
  auto pwd = IceChars(24);
  if (!pwd) return pwd.error();
  return Credentials{std::move(*ufrag), std::move(*pwd)};
}

// For "sfuUfrag:peer" this gives "sfuUfrag". A missing USERNAME and one without a colon both give
// an empty view, the same as a USERNAME that starts with the colon, so callers must treat empty as
// no target.
std::string_view TargetUfrag(const stun::Message& request) {
  auto username = request.Find(stun::attr::kUsername);
  if (!username) return {};
  size_t colon = username->find(':');
  return colon == std::string_view::npos ? std::string_view() : username->substr(0, colon);
}

std::string HostCandidate(const Endpoint& at, int index) {
  // RFC 8445 section 5.1.2.1: type preference 126 for host candidates, local preference falling
  // with the index, component 1.
  uint32_t priority = (126u << 24) | (static_cast<uint32_t>(65535 - index) << 8) | 255u;
  // With index 0 the priority is 2113929216 + 16776960 + 255 = 2130706431, and each further index
  // lowers it by 256. The foundation is index + 1, so candidates with different indexes never
  // share one.
  return std::to_string(index + 1) + " 1 udp " + std::to_string(priority) + " " +
         at.address().to_string() + " " + std::to_string(at.port()) + " typ host";
}

std::vector<Endpoint> CandidateAddresses(std::span<const asio::ip::address_v4> interfaces,
                                         uint16_t port,
                                         std::optional<asio::ip::address_v4> advertise,
                                         bool include_loopback) {
  std::vector<Endpoint> out;
  auto add = [&](const asio::ip::address_v4& a) {
    Endpoint e(a, port);
    // Two interfaces can map to the same advertised address, so duplicates are dropped here while
    // first-seen order is kept.
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  };
  for (const auto& a : interfaces) {
    if (a.is_unspecified()) continue;
    if (a.is_loopback()) {
      if (include_loopback) add(a);
    } else {
      add(advertise.value_or(a));
    }
  }
  // Behind the NAT the advertised address is the way in, whatever the interfaces say.
  if (advertise) add(*advertise);
  return out;
}

std::vector<asio::ip::address_v4> InterfaceAddresses() {
  std::vector<asio::ip::address_v4> out;
  ifaddrs* list = nullptr;
  // A failed lookup looks the same to the caller as a host with no IPv4 interface: an empty list.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // ifa_addr may be null for an interface without an address, so it is tested before the family
    // is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    // The kernel gives the address in network byte order, while address_v4 takes its integer in
    // host order.
    out.emplace_back(ntohl(sin->sin_addr.s_addr));
  }
  freeifaddrs(list);
  return out;
}

// The prefix is built from local_, not from the parameter, which has already been moved from. This
// relies on local_ being declared before expected_username_prefix_.
Agent::Agent(Credentials local, std::string remote_ufrag)
    : local_(std::move(local)),
      remote_ufrag_(std::move(remote_ufrag)),
      expected_username_prefix_(local_.ufrag + ":") {}

Outcome Agent::Handle(const stun::Message& m, const Endpoint& source, Clock::time_point now,
                      std::string* reply) {
  reply->clear();
  if (m.method() != stun::kBinding || m.cls() != stun::Class::kRequest) return {};
  Outcome out;
  out.respond = true;
  auto username = m.Find(stun::attr::kUsername);
  if (!username || !m.HasIntegrity() || !m.HasFingerprint()) {
    ErrorResponse(m, 400, {}, reply);
    return out;
  }
  std::string_view rest;
  // The colon is part of the comparison, so a USERNAME that is only "sfuUfrag", or whose ufrag is
  // merely a longer or shorter relative of ours, does not match.
  bool ours = username->substr(0, expected_username_prefix_.size()) == expected_username_prefix_;
  if (ours) rest = username->substr(expected_username_prefix_.size());
  if (!ours || (!remote_ufrag_.empty() && rest != remote_ufrag_) || !m.CheckIntegrity(local_.pwd)) {
    ErrorResponse(m, 401, {}, reply);
    return out;
  }
  // From here on the sender has proven it knows the password, so the error replies are signed with
  // it.
  if (auto unknown = m.FirstUnknown(KnownAttribute)) {
    uint16_t type = *unknown;
    ErrorResponse(m, 420, local_.pwd, reply, &type);
    return out;
  }
  if (!m.Has(stun::attr::kPriority)) {
    ErrorResponse(m, 400, local_.pwd, reply);
    return out;
  }
  if (m.Has(stun::attr::kIceControlled)) {
    ErrorResponse(m, 487, local_.pwd, reply);
    return out;
  }
  stun::Builder b(reply, stun::kBinding, stun::Class::kSuccess, m.transaction_id());
  b.AddXorAddress(stun::attr::kXorMappedAddress, source);
  b.AddIntegrity(local_.pwd);
  b.AddFingerprint();
  // The source is recorded before it can become selected_, because ConsentFresh looks the selected
  // address up in seen_.
  Remember(source, now);
  out.valid = true;
  if (m.Has(stun::attr::kUseCandidate)) {
    // Reports a change, not the mere presence of USE-CANDIDATE: a repeated nomination of the same
    // address leaves it false.
    out.nominated = !selected_ || *selected_ != source;
    selected_ = source;
  }
  return out;
}

void Agent::Remember(const Endpoint& source, Clock::time_point now) {
  for (Seen& s : seen_) {
    if (s.address == source) {
      s.last_check = now;
      return;
    }
  }
  if (seen_.size() >= kMaxAddresses) {
    // The address heard from longest ago makes room, unless it carries the media.
    auto oldest = seen_.end();
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      if (selected_ && it->address == *selected_) continue;
      if (oldest == seen_.end() || it->last_check < oldest->last_check) oldest = it;
    }
    // There is always an entry to erase: the list is full with 16 distinct addresses and at most
    // one of them is skipped as selected.
    seen_.erase(oldest);
  }
  seen_.push_back({source, now});
}

bool Agent::ConsentFresh(Clock::time_point now) const {
  if (!selected_) return false;
  for (const Seen& s : seen_) {
    // The comparison is strict, so a check exactly 30 seconds old no longer counts.
    if (s.address == *selected_) return now - s.last_check < kConsentTimeout;
  }
  return false;
}

bool Agent::Known(const Endpoint& source) const {
  return std::any_of(seen_.begin(), seen_.end(),
                     [&](const Seen& s) { return s.address == source; });
}

}  // namespace talvenor::platform::webrtc::ice
