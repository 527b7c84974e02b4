/*
 * Builds the address strings that the node binds to and gives out, from its host settings, base
 * port P and peer ID. The ports are fixed offsets from P: WebSocket on P, libp2p on P+1, TURN on
 * P+2, so an offset changed in an announced address must change in the listener too. The functions
 * keep no state and look up no host names.
 */
#include "cmd/node/addresses.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>

#include "platform/errors/errors.h"

namespace talvenor::node {

using platform::Sprintf;

std::string HomeNodeAddress(const std::string& public_host, int port, const std::string& peer_id) {
  return Sprintf("/ip4/%s/tcp/%d/p2p/%s", public_host.c_str(), port + 1, peer_id.c_str());
}

std::vector<std::string> DialableAddresses(const std::vector<std::string>& listen_addrs,
                                           const std::string& peer_id,
                                           const std::string& home_node_addr) {
  std::vector<std::string> out;
  auto add = [&out](std::string addr) {
    // A linear search instead of a set, because the order of first appearance has to survive.
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
  };
  // The suffix goes on before the comparison, since home_node_addr already carries it and could
  // not match a bare listen address.
  for (const std::string& a : listen_addrs) add(a + "/p2p/" + peer_id);
  if (!home_node_addr.empty()) add(home_node_addr);
  return out;
}

std::string TurnUrl(const std::string& public_host, int port) {
  return Sprintf("turn:%s:%d", public_host.c_str(), port + 2);
}

namespace {

// A colon is enough to decide: IPv6 literals contain one and IPv4 literals do not.
bool IsIPv6(const std::string& address) { return address.find(':') != std::string::npos; }

}  // namespace

std::string WebSocketListenAddress(const std::string& listen_addr, int port) {
  if (IsIPv6(listen_addr)) return Sprintf("[%s]:%d", listen_addr.c_str(), port);
  return Sprintf("%s:%d", listen_addr.c_str(), port);
}

std::string P2pListenAddress(const std::string& listen_addr, int port) {
  if (listen_addr.empty()) return Sprintf("/ip4/0.0.0.0/tcp/%d", port + 1);
  return Sprintf("/%s/%s/tcp/%d", IsIPv6(listen_addr) ? "ip6" : "ip4", listen_addr.c_str(),
                 port + 1);
}

std::string TurnListenAddress(const std::string& listen_addr) {
  return listen_addr.empty() ? "0.0.0.0" : listen_addr;
}

namespace {

// True for an address a peer elsewhere on the internet can reach: not unspecified, loopback,
// private (10/8, 172.16/12, 192.168/16), link-local (169.254/16), multicast (224/4) or the
// limited broadcast address.
bool IsPublicIPv4(uint32_t a) {
  uint8_t b0 = a >> 24, b1 = (a >> 16) & 0xff;
  if (a == 0 || a == 0xffffffffu) return false;
  if (b0 == 127 || b0 == 10) return false;
  // The mask keeps the upper four bits, so 16 to 31 match: 20 & 0xf0 is 16, but 32 & 0xf0 is 32.
  if (b0 == 172 && (b1 & 0xf0) == 16) return false;
  if (b0 == 192 && b1 == 168) return false;
  if (b0 == 169 && b1 == 254) return false;
  if (b0 >= 224 && b0 <= 239) return false;
  return true;
}

}  // namespace

std::string SfuAdvertiseAddress(const std::string& sfu_advertise_ip,
                                const std::string& public_host) {
  // An explicit setting wins and is not checked, so a private address can be advertised on
  // purpose.
  if (!sfu_advertise_ip.empty()) return sfu_advertise_ip;
  in_addr addr{};
  // inet_pton takes only the dotted-quad form, so host names never qualify.
  if (inet_pton(AF_INET, public_host.c_str(), &addr) != 1) return "";
  // ntohl puts the first octet in the top byte, where IsPublicIPv4 looks for it.
  return IsPublicIPv4(ntohl(addr.s_addr)) ? public_host : "";
}

}  // namespace talvenor::node
