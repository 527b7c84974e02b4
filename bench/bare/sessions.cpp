// The bare session server: Beast's upgrade and messages, as the node uses them, without the
// node's session. A "/signin" session does the sign-in's own work: a fresh challenge, the parse
// of the answer and one Ed25519 verify.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <string>

#include "bench/bare/server.h"
#include "internal/crypto/crypto.h"
#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"

namespace talvenor::bench::bare {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = platform::json;
using asio::ip::tcp;
using platform::kUseTuple;
using platform::Task;

// The answer to a challenge verifies: the node's steps 4 to 8 of a sign-in, without the
// refusal frames.
bool Answers(std::string_view text, std::string_view nonce) {
  auto frame = json::Reader::Parse(text);
  if (!frame) return false;
  std::string type, pubkey, device, echoed, sig;
  frame->String("type", &type);
  frame->Object("payload", [&](json::Reader& p) {
    p.String("pubkey", &pubkey);
    p.String("device_id", &device);
    p.String("nonce", &echoed);
    p.Bytes("sig", &sig);
  });
  // The device id has no part in the signature check, but an answer without one is refused.
  if (!frame->ok() || type != "auth" || device.empty()) return false;
  auto key = crypto::DecodePublicKey(pubkey);
  if (!key) return false;
  // The signature is checked over the nonce this session sent, and the costly verify comes last.
  if (!platform::crypto::ConstantTimeEqual(echoed, nonce)) return false;
  return crypto::Verify(*key, nonce, sig);
}

// Every failed step returns, which destroys the stream that owns the socket and so closes the
// connection.
Task<void> Session(tcp::socket socket) {
  beast::flat_buffer buffer;
  http::request<http::empty_body> req;
  auto [rec, rn] = co_await http::async_read(socket, buffer, req, kUseTuple);
  if (rec) co_return;
  websocket::stream<tcp::socket> ws(std::move(socket));
  auto [aec] = co_await ws.async_accept(req, kUseTuple);
  if (aec) co_return;
  // Reads append to this buffer, so it must be empty before the first message.
  buffer.clear();
  if (req.target() == "/signin") {
    auto random = platform::crypto::RandomBytes(16);
    if (!random) co_return;
    const std::string nonce = platform::encoding::RawUrlEncode(*random);
    // Lives in the coroutine's frame, so it outlasts the write that refers to it.
    const std::string challenge =
        R"({"type":"auth_challenge","payload":{"nonce":")" + nonce + R"("}})";
    ws.text(true);
    auto [cec, cn] = co_await ws.async_write(asio::buffer(challenge), kUseTuple);
    if (cec) co_return;
    auto [aec2, an] = co_await ws.async_read(buffer, kUseTuple);
    if (aec2) co_return;
    // A flat_buffer is contiguous, so one view covers the whole answer; it points into the buffer
    // and ends with the clear below.
    std::string_view answer(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (!Answers(answer, nonce)) co_return;
    static const std::string kAck = R"({"type":"ack"})";
    auto [kec, kn] = co_await ws.async_write(asio::buffer(kAck), kUseTuple);
    if (kec) co_return;
    buffer.clear();
  }
  while (true) {
    auto [ec, n] = co_await ws.async_read(buffer, kUseTuple);
    if (ec) break;
    // Echoes in the kind received, text or binary.
    ws.text(ws.got_text());
    auto [wec, wn] = co_await ws.async_write(buffer.data(), kUseTuple);
    if (wec) break;
    // Without this, "ab" followed by "cd" would be echoed as "abcd" the second time.
    buffer.clear();
  }
}

}  // namespace

void ServeSessions(tcp::socket socket) {
  // Taken first, because the socket is moved from in the next call.
  auto ex = socket.get_executor();
  asio::co_spawn(ex, Session(std::move(socket)), [](std::exception_ptr e) {
    // Rethrown out of the context's run(), where nothing catches it, so the process ends.
    if (e) std::rethrow_exception(e);
  });
}

}  // namespace talvenor::bench::bare
