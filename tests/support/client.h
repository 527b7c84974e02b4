// A WebSocket client of the node for tests: connects, answers the challenge with an Ed25519 key,
// sends frames, waits for the reply with a given req_id and collects everything else as pushes.
// Every call is synchronous with a timeout; one client belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/crypto.h"
#include "platform/errors/errors.h"

namespace talvenor::testsupport {

using platform::Result;
using platform::Status;
using Millis = std::chrono::milliseconds;

inline constexpr Millis kDefaultTimeout{5000};

// An Ed25519 identity of a test user.
struct Identity {
  crypto::PublicKey pub{};
  crypto::PrivateKey priv{};
  std::string pubkey;  // unpadded URL-safe base64, as clients send it

  static Identity Generate();
  std::string Sign(std::string_view message) const;
};

// One received frame.
struct Frame {
  std::string text;                   // the message exactly as received
  std::string type;                   // "type"
  std::string payload;                // "payload" as raw JSON, empty when absent
  std::optional<std::string> req_id;  // "req_id" when present as a string
  bool has_req_id_key = false;        // whether the key appeared at all

  // A string member of the payload object ("" when absent or not a string).
  std::string PayloadString(std::string_view key) const;
};

// Parses a frame; fails when the text is not a JSON object.
Result<Frame> ParseFrame(std::string text);

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // TCP connection and WebSocket upgrade on 127.0.0.1:port (or host), from the source address
  // when one is given (another loopback address stands for another client machine).
  static Result<std::unique_ptr<Client>> Dial(uint16_t port, std::string path = "/ws",
                                              std::string host = "127.0.0.1",
                                              Millis timeout = kDefaultTimeout,
                                              std::string source = "");
  // Dial, then Authenticate; fails unless the node answered "ack".
  static Result<std::unique_ptr<Client>> Connect(uint16_t port, const Identity& id,
                                                 std::string device_id,
                                                 Millis timeout = kDefaultTimeout,
                                                 std::string source = "");

  // Reads "auth_challenge", signs its nonce, sends "auth" and returns the node's answer ("ack" or
  // the error frame).
  Result<Frame> Authenticate(const Identity& id, std::string_view device_id,
                             Millis timeout = kDefaultTimeout);
  // The nonce of the "auth_challenge" frame.
  Result<std::string> ReadChallenge(Millis timeout = kDefaultTimeout);

  Status SendText(std::string_view text, Millis timeout = kDefaultTimeout);
  Status SendBinary(std::string_view data, Millis timeout = kDefaultTimeout);
  // One frame of a text message: the first call starts the message, fin ends it. Between two
  // fragments other frames may go out (SendPong), but no other message.
  Status SendFragment(std::string_view text, bool fin, Millis timeout = kDefaultTimeout);
  // An unsolicited pong.
  Status SendPong(Millis timeout = kDefaultTimeout);
  // {"type":..,"payload":..,"req_id":..}; payload is raw JSON, empty ones are left out.
  Status Send(std::string_view type, std::string_view payload = {}, std::string_view req_id = {},
              Millis timeout = kDefaultTimeout);

  // The next frame in arrival order (pushes collected earlier first).
  Result<Frame> Next(Millis timeout = kDefaultTimeout);
  // Sends a frame with req_id and waits for the frame carrying that req_id; frames without it
  // are kept as pushes.
  Result<Frame> Request(std::string_view type, std::string_view payload, std::string_view req_id,
                        Millis timeout = kDefaultTimeout);
  Result<Frame> AwaitReply(std::string_view req_id, Millis timeout = kDefaultTimeout);
  // The first collected or arriving frame of this type; others are kept.
  Result<Frame> AwaitPush(std::string_view type, Millis timeout = kDefaultTimeout);
  // Reads for `window` and returns every frame that arrived (together with collected ones).
  std::vector<Frame> Drain(Millis window);

  // True when the node closed the connection within timeout. Frames arriving meanwhile are kept.
  bool WaitClosed(Millis timeout = kDefaultTimeout);
  bool closed() const;
  // Why the connection ended, once closed() (the read error text).
  std::string close_reason() const;

  // Stops reading from the socket, so the node's writes pile up and pings go unanswered. Between
  // calls no read is pending, so this takes effect at once.
  void StopReading();
  void Close();

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A plain HTTP/1.1 GET on 127.0.0.1:port.
struct HttpResponse {
  int status = 0;
  std::string body;
};
Result<HttpResponse> HttpGet(uint16_t port, std::string_view target,
                             Millis timeout = kDefaultTimeout);

}  // namespace talvenor::testsupport
