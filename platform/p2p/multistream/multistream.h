// multistream-select 1.0.0: length-prefixed, newline-terminated protocol messages and the two
// sides of a negotiation as state machines. No I/O: the caller sends what a step returns and feeds
// each received message back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace talvenor::platform::p2p::multistream {

inline constexpr std::string_view kHeader = "/multistream/1.0.0";
inline constexpr std::string_view kNa = "na";
// Protocol ids are short texts; a longer message is refused before it is buffered.
inline constexpr size_t kMaxMessage = 1024;
// Proposals a listener answers with "na" before it gives up on the dialer.
inline constexpr int kMaxRounds = 32;

// The listener answered "na" to every protocol the dialer proposed ("protocols not supported").
const Error& ErrProtocolsNotSupported();

// varint(len(msg)+1) msg '\n'.
std::string Encode(std::string_view msg);
// The same, appended to out.
void AppendEncoded(std::string& out, std::string_view msg);

// A complete message at the front of a buffer: its text without the newline, and how many bytes
// of the buffer it takes.
struct Message {
  std::string_view text;
  size_t length = 0;
};
// The message at the front of buf when it is complete: std::nullopt when more bytes are needed,
// an error for an oversized or malformed one. The text points into buf.
Result<std::optional<Message>> PeekMessage(std::string_view buf);
// Takes one message off the front of buf when it is complete, as PeekMessage finds it.
Result<std::optional<std::string>> TakeMessage(std::string& buf);

struct Step {
  std::string send;      // bytes to write now (may be empty)
  bool done = false;     // negotiation finished
  std::string protocol;  // the agreed protocol when done
};

// The side that proposes. It sends the header with its first proposal in one write and moves to
// the next proposal after "na"; "na" to the last one fails with ErrProtocolsNotSupported().
class Dialer {
 public:
  explicit Dialer(std::vector<std::string> protocols);
  std::string Start();
  Result<Step> OnMessage(std::string_view msg);

 private:
  std::vector<std::string> protocols_;
  size_t next_ = 0;
  bool header_seen_ = false;
};

// The side that answers. Start() returns its header, sent without waiting for the dialer's.
class Listener {
 public:
  explicit Listener(std::function<bool(std::string_view)> supported);
  std::string Start();
  Result<Step> OnMessage(std::string_view msg);

 private:
  std::function<bool(std::string_view)> supported_;
  bool header_seen_ = false;
  int rounds_ = 0;
};

}  // namespace talvenor::platform::p2p::multistream
