// Noise length-prefix framing: the frames cut from a hostile byte stream lie inside it and write
// back to the very bytes they came from, and feeding the stream in pieces of any size cuts the
// same frames as taking them from the whole.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/p2p/noise/noise.h"

namespace noise = talvenor::platform::p2p::noise;
using talvenor::fuzz::AsText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = AsText(data, size);
  if (in.empty()) return 0;
  // The first byte picks the size of the pieces the rest arrives in.
  size_t piece = static_cast<uint8_t>(in[0]) + 1;
  in.remove_prefix(1);

  std::vector<std::string_view> whole;
  std::string rewritten;
  std::string_view rest = in;
  for (;;) {
    noise::Frame f = noise::TakeFrame(rest);
    if (!f.complete) {
      FUZZ_CHECK(f.consumed == 0 && f.body.empty());
      break;
    }
    FUZZ_CHECK(f.consumed == noise::kLengthPrefix + f.body.size());
    FUZZ_CHECK(f.body.size() <= noise::kMaxMessage);
    FUZZ_CHECK(f.body.data() == rest.data() + noise::kLengthPrefix);
    FUZZ_CHECK(noise::AppendFrame(f.body, rewritten).has_value());
    whole.push_back(f.body);
    rest.remove_prefix(f.consumed);
  }
  // What is left cannot be a whole frame: less than a prefix, or less than its prefix announces.
  FUZZ_CHECK(rest.size() < noise::kLengthPrefix ||
             rest.size() - noise::kLengthPrefix <
                 (static_cast<size_t>(static_cast<uint8_t>(rest[0])) << 8 |
                  static_cast<uint8_t>(rest[1])));
  FUZZ_CHECK(rewritten == in.substr(0, in.size() - rest.size()));

  std::string buf;
  size_t next = 0;
  for (size_t at = 0; at < in.size(); at += piece) {
    buf.append(in.substr(at, piece));
    for (;;) {
      noise::Frame f = noise::TakeFrame(buf);
      if (!f.complete) break;
      FUZZ_CHECK(next < whole.size() && f.body == whole[next]);
      ++next;
      buf.erase(0, f.consumed);
    }
  }
  FUZZ_CHECK(next == whole.size());
  FUZZ_CHECK(buf == rest);
  return 0;
}
