// Addresses the node derives from its settings and identity and hands to its components.
#pragma once

#include <string>
#include <vector>

namespace talvenor::node {

// "/ip4/<public_host>/tcp/<port+1>/p2p/<peer_id>": this node's home-node address. public_host is
// used as it stands, so the address is only usable when it is an IPv4 literal.
std::string HomeNodeAddress(const std::string& public_host, int port, const std::string& peer_id);

// This node's dialable peer-to-peer addresses as channel handle records carry them: each listen
// address (wildcard listeners already expanded to the machine's addresses) followed by
// "/p2p/<peer_id>", then the announced home-node address when it is not among them; each once.
std::vector<std::string> DialableAddresses(const std::vector<std::string>& listen_addrs,
                                           const std::string& peer_id,
                                           const std::string& home_node_addr);

// "turn:<public_host>:<port+2>", handed to clients even when the TURN relay did not start.
std::string TurnUrl(const std::string& public_host, int port);

// Where each listener binds, from the listen address (an IP literal, or empty for every
// interface) and the base port:
//   WebSocket  ":P", "127.0.0.1:P" or "[::1]:P" (":P" is every interface, IPv6 and IPv4);
//   libp2p     "/ip4/0.0.0.0/tcp/P+1", "/ip4/127.0.0.1/tcp/P+1" or "/ip6/::1/tcp/P+1";
//   TURN       "0.0.0.0" or the address itself (the relay serves IPv4 only).
std::string WebSocketListenAddress(const std::string& listen_addr, int port);
std::string P2pListenAddress(const std::string& listen_addr, int port);
std::string TurnListenAddress(const std::string& listen_addr);

// sfu_advertise_ip when non-empty; otherwise public_host when it is an IPv4 address that is global
// unicast and neither private, loopback, link-local nor unspecified; otherwise empty.
std::string SfuAdvertiseAddress(const std::string& sfu_advertise_ip,
                                const std::string& public_host);

}  // namespace talvenor::node
