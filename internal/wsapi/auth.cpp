#include <string>
#include <string_view>

#include "internal/crypto/crypto.h"
#include "internal/protocol/protocol.h"
#include "internal/wsapi/detail/core.h"
#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"

namespace talvenor::wsapi {
namespace {

using platform::Error;

constexpr size_t kNonceBytes = 16;
constexpr std::string_view kChallengeHead = R"({"type":"auth_challenge","payload":{"nonce":")";
constexpr std::string_view kChallengeTail = R"("}})";
constexpr std::string_view kAck = R"({"type":"ack"})";

Task<Result<AuthResult>> Refuse(std::shared_ptr<SafeConn> conn, const char* reason) {
  std::string frame = ErrorFrame("auth failed");
  Status st = co_await conn->WriteMessage(std::move(frame));
  (void)st;
  co_return Error(reason);
}

}  // namespace

Task<Result<AuthResult>> AuthHandshake(std::shared_ptr<SafeConn> conn,
                                       std::chrono::steady_clock::duration read_deadline) {
  uint8_t raw[kNonceBytes];
  if (!platform::crypto::FillRandom(raw)) co_return Error("auth: random source failed");
  const std::string nonce =
      platform::encoding::RawUrlEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));

  // The nonce is URL-safe base64, which JSON carries without escapes: the frame is put together
  // as it stands rather than through the writer.
  std::string challenge_frame;
  challenge_frame.reserve(kChallengeHead.size() + nonce.size() + kChallengeTail.size());
  challenge_frame.append(kChallengeHead).append(nonce).append(kChallengeTail);
  Status sent = co_await conn->WriteMessage(std::move(challenge_frame));
  if (!sent) co_return Error::Wrap("auth: send challenge", sent.error());

  conn->SetReadDeadline(std::chrono::steady_clock::now() + read_deadline);
  Result<std::string> message = co_await conn->ReadMessage();
  conn->ClearReadDeadline();
  if (!message) co_return Error::Wrap("auth: read", message.error());

  Result<protocol::WireFrame> frame = protocol::DecodeWireFrame(*message);
  if (!frame || frame->type != "auth") {
    auto refused = co_await Refuse(conn, "auth: invalid frame");
    co_return refused;
  }

  std::string pubkey, device_id, answered_nonce, sig;
  bool decoded = false;
  if (auto reader = platform::json::Reader::Parse(frame->payload)) {
    reader->String("pubkey", &pubkey);
    reader->String("device_id", &device_id);
    reader->String("nonce", &answered_nonce);
    reader->Bytes("sig", &sig);
    decoded = reader->ok();
  }
  if (!decoded) {
    auto refused = co_await Refuse(conn, "auth: invalid payload");
    co_return refused;
  }
  if (device_id.empty()) {
    auto refused = co_await Refuse(conn, "auth: missing device_id");
    co_return refused;
  }
  if (device_id.size() > kMaxDeviceIdLen) {
    auto refused = co_await Refuse(conn, "auth: device_id too long");
    co_return refused;
  }
  Result<crypto::PublicKey> key = crypto::DecodePublicKey(pubkey);
  if (!key) {
    auto refused = co_await Refuse(conn, "auth: invalid public key");
    co_return refused;
  }
  if (!platform::crypto::ConstantTimeEqual(answered_nonce, nonce)) {
    auto refused = co_await Refuse(conn, "auth: nonce mismatch");
    co_return refused;
  }
  // The signature covers the nonce text as sent, not the random bytes behind it.
  if (!crypto::Verify(*key, nonce, sig)) {
    auto refused = co_await Refuse(conn, "auth: invalid signature");
    co_return refused;
  }
  // Before the ack, so that a client that has it finds the connection counted as authenticated.
  conn->Authenticated();
  // The ack leaves with what the session writes first, at the latest when it waits for the client:
  // a client that has it finds itself registered, and no write is spent on it alone.
  if (!conn->Defer(kAck)) {
    Status acked = co_await conn->WriteMessage(std::string(kAck));
    if (!acked) co_return Error::Wrap("auth: send ack", acked.error());
  }
  co_return AuthResult{std::move(pubkey), std::move(device_id)};
}

}  // namespace talvenor::wsapi
