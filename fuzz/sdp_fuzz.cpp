// sdp: a description that parses writes back to one that parses to the same value.
#include <string>

#include "fuzz/fuzz.h"
#include "platform/webrtc/sdp/sdp.h"

namespace sdp = talvenor::platform::webrtc::sdp;
using talvenor::fuzz::AsText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = sdp::Parse(AsText(data, size));
  if (!parsed) return 0;
  std::string written = sdp::Write(*parsed);
  auto again = sdp::Parse(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(sdp::Write(*again) == written);
  return 0;
}
