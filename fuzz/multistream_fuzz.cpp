// multistream-select: messages cut from a hostile byte stream re-encode to the bytes they came
// from, and both sides of a negotiation take any message sequence without failing unsafely.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/p2p/multistream/multistream.h"

namespace ms = talvenor::platform::p2p::multistream;
using talvenor::fuzz::AsText;

// Cuts the input into messages first, then plays the same list to a fresh listener and a fresh
// dialer, each started before its first message. Cutting ends at the first failure or when no
// message comes back, and the messages found so far are still used.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string buf(AsText(data, size));

  std::vector<std::string> messages;
  for (;;) {
    size_t before = buf.size();
    auto msg = ms::TakeMessage(buf);
    // The result has two layers: a failed call, and a call that succeeds without a message. Both
    // end the loop.
    if (!msg || !msg->has_value()) break;
    FUZZ_CHECK((*msg)->size() < ms::kMaxMessage);
    std::string encoded = ms::Encode(**msg);
    FUZZ_CHECK(encoded.size() == before - buf.size());
    // TakeMessage removes bytes from the front of buf, so the message began at size - before: with
    // 30 input bytes and 20 left before the call, at offset 10.
    FUZZ_CHECK(std::string_view(AsText(data, size)).substr(size - before, encoded.size()) ==
               encoded);
    std::string copy = encoded;
    auto again = ms::TakeMessage(copy);
    FUZZ_CHECK(again && again->has_value() && **again == **msg && copy.empty());
    // Moved last, because the checks above still read the message.
    messages.push_back(std::move(**msg));
  }

  ms::Listener listener([](std::string_view p) { return p == "/noise" || p == "/yamux/1.0.0"; });
  (void)listener.Start();
  for (const std::string& m : messages) {
    auto step = listener.OnMessage(m);
    if (!step) break;
    if (step->done) {
      FUZZ_CHECK(step->protocol == "/noise" || step->protocol == "/yamux/1.0.0");
      break;
    }
  }

  ms::Dialer dialer({"/noise", "/tls/1.0.0"});
  (void)dialer.Start();
  for (const std::string& m : messages) {
    auto step = dialer.OnMessage(m);
    if (!step) break;
    if (step->done) {
      // The dialer may settle only on a protocol from its own list, whatever the other side names.
      FUZZ_CHECK(step->protocol == "/noise" || step->protocol == "/tls/1.0.0");
      break;
    }
  }
  return 0;
}
