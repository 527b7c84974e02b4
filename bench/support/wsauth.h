// The client side of the node's sign-in, for the load tools: a user key and the answer to the
// node's challenge on an upgraded WebSocket.
#pragma once

#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "internal/crypto/crypto.h"
#include "platform/asio/asio.h"

namespace talvenor::bench {

using WsStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

struct Key {
  crypto::PublicKey pub;
  crypto::PrivateKey priv;
  std::string text;  // the public key as clients send it
  static Key Generate();
};

// How long the node took to send its challenge, and to acknowledge the answer.
struct AuthTimes {
  std::chrono::steady_clock::duration challenge{};
  std::chrono::steady_clock::duration ack{};
};

// Reads the challenge, answers it as `device_id` with `key` and reads the node's "ack". False on
// any failure or a different answer. `times`, when given, receives the two waits.
platform::Task<bool> Authenticate(WsStream& ws, const Key& key, std::string device_id,
                                  AuthTimes* times = nullptr);

// A signed-in session on the node at `node`, its TCP connection made from the loopback address
// `source` (tens of thousands of connections to one address and port from one source make the
// kernel's search for a free source port dominate the client). Null on any failure.
platform::Task<std::unique_ptr<WsStream>> OpenSession(boost::asio::ip::tcp::endpoint node,
                                                      boost::asio::ip::address_v4 source,
                                                      const Key& key, std::string device_id);

}  // namespace talvenor::bench
