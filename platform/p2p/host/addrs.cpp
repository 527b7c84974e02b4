// Addresses: peer addresses as text, and the listen addresses as others can dial them.
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/p2p/host/detail/conn.h"

namespace talvenor::platform::p2p {

Result<AddrInfo> AddrInfoFromMultiaddr(const Multiaddr& addr) {
  auto [peer, rest] = addr.SplitPeer();
  if (peer.empty()) return Error("address has no /p2p/ peer id");
  auto id = PeerId::FromBytes(peer);
  if (!id) return id.error();
  AddrInfo info{*id, {}};
  // An address that is nothing but a peer id still succeeds, with an empty addrs, so a caller must
  // not count on having something to dial.
  if (!rest.Empty()) info.addrs.push_back(rest);
  return info;
}

Result<AddrInfo> AddrInfoFromString(std::string_view text) {
  auto ma = Multiaddr::Parse(text);
  if (!ma) return ma.error();
  return AddrInfoFromMultiaddr(*ma);
}

namespace detail {

Multiaddr EndpointAddr(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return Multiaddr::FromTcp(a.to_string(), ep.port());
}

std::vector<Multiaddr> ListenAddrs(const std::vector<tcp::endpoint>& endpoints) {
  std::vector<Multiaddr> out;
  for (const auto& ep : endpoints) {
    if (!ep.address().is_unspecified()) {
      out.push_back(EndpointAddr(ep));
      continue;
    }
    // A wildcard listener is reachable at every address of this machine.
    ifaddrs* ifs = nullptr;
    // On failure this endpoint adds nothing and the next one is still tried.
    if (getifaddrs(&ifs) != 0) continue;
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      // getifaddrs also returns entries for interfaces that carry no address.
      if (!i->ifa_addr) continue;
      if (ep.address().is_v4() && i->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
        out.push_back(Multiaddr::FromTcp(a.to_string(), ep.port()));
      } else if (ep.address().is_v6() && i->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        asio::ip::address_v6 a(b);
        // A link-local address means nothing without its interface's scope id, which the 16 copied
        // bytes lack. Loopback addresses stay in the list.
        if (a.is_link_local()) continue;
        out.push_back(Multiaddr::FromTcp(a.to_string(), ep.port()));
      }
    }
    freeifaddrs(ifs);
  }
  return out;
}

}  // namespace detail
}  // namespace talvenor::platform::p2p
