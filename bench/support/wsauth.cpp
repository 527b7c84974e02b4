/*
 * Signs a load-tool client in to a node over a WebSocket. OpenSession makes the TCP connection and
 * the upgrade, then hands the stream to Authenticate, which reads the challenge, signs its nonce
 * and compares the answer. A failed step is reported only as false or a null pointer, without
 * saying which step it was.
 */
#include "bench/support/wsauth.h"

#include <netinet/in.h>

#include <boost/beast/core.hpp>

#include "platform/json/json.h"

namespace talvenor::bench {

namespace beast = boost::beast;
namespace json = platform::json;
using Clock = std::chrono::steady_clock;
using platform::kUseTuple;

Key Key::Generate() {
  Key k;
  crypto::GenerateKeyPair(k.pub, k.priv);
  // Derived from pub, so the two must change together: Authenticate sends this text and signs with
  // priv.
  k.text = crypto::EncodePublicKey(k.pub);
  return k;
}

platform::Task<bool> Authenticate(WsStream& ws, const Key& key, std::string device_id,
                                  AuthTimes* times) {
  beast::flat_buffer buffer;
  auto t0 = Clock::now();
  auto [rec, rn] = co_await ws.async_read(buffer, kUseTuple);
  if (rec) co_return false;
  // Written as soon as this wait ends, so a later failure leaves challenge set and ack untouched.
  if (times) times->challenge = Clock::now() - t0;
  std::string challenge = beast::buffers_to_string(buffer.data());
  // async_read appends to the buffer. Without this the ack would follow the challenge in it and
  // the comparison at the end would fail.
  buffer.consume(buffer.size());
  std::string nonce;
  auto frame = json::Reader::Parse(challenge);
  if (!frame) co_return false;
  frame->Object("payload", [&](json::Reader& p) { p.String("nonce", &nonce); });
  if (nonce.empty()) co_return false;
  std::string payload = json::Writer()
                            .String("pubkey", key.text)
                            .String("device_id", device_id)
                            .String("nonce", nonce)
                            .Bytes("sig", crypto::Sign(key.priv, nonce))
                            .Text();
  std::string auth = json::Writer().String("type", "auth").Raw("payload", payload).Text();
  auto [wec, wn] = co_await ws.async_write(boost::asio::buffer(auth), kUseTuple);
  if (wec) co_return false;
  auto t1 = Clock::now();
  auto [aec, an] = co_await ws.async_read(buffer, kUseTuple);
  if (aec) co_return false;
  if (times) times->ack = Clock::now() - t1;
  // Compared byte for byte: an ack with another space or field counts as a refusal.
  co_return beast::buffers_to_string(buffer.data()) == R"({"type":"ack"})";
}

platform::Task<std::unique_ptr<WsStream>> OpenSession(boost::asio::ip::tcp::endpoint node,
                                                      boost::asio::ip::address_v4 source,
                                                      const Key& key, std::string device_id) {
  using boost::asio::ip::tcp;
  auto ws = std::make_unique<WsStream>(co_await boost::asio::this_coro::executor);
  auto& sock = ws->next_layer();
  boost::system::error_code ec;
  // Opened by hand, because the socket option must be set after the open and before the bind.
  sock.open(tcp::v4(), ec);
  int one = 1;
  // The port is chosen at connect, per destination, instead of at bind for every destination.
  if (!ec)
    ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  if (!ec) sock.bind(tcp::endpoint(source, 0), ec);
  if (ec) co_return nullptr;
  auto [cec] = co_await sock.async_connect(node, kUseTuple);
  if (cec) co_return nullptr;
  sock.set_option(tcp::no_delay(true), ec);
  auto [hec] = co_await ws->async_handshake("127.0.0.1", "/ws", kUseTuple);
  if (hec) co_return nullptr;
  ws->text(true);
  bool ok = co_await Authenticate(*ws, key, std::move(device_id));
  if (!ok) co_return nullptr;
  co_return ws;
}

}  // namespace talvenor::bench
