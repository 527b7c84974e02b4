// ice: whatever a hostile check holds, the ICE-lite agent's response is a well-formed STUN
// message, and only a check carrying our password's integrity proves or nominates its source.
#include <string>

#include "fuzz/fuzz.h"
#include "platform/webrtc/ice/ice.h"

namespace ice = talvenor::platform::webrtc::ice;
namespace stun = talvenor::platform::stun;
using talvenor::fuzz::AsText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = stun::Message::Parse(AsText(data, size));
  if (!m) return 0;
  const ice::Credentials local{"fuzz", "fuzzpasswordfuzzpassword"};
  ice::Agent agent(local, "");
  const ice::Endpoint from(boost::asio::ip::make_address("127.0.0.1"), 5000);
  std::string reply;
  ice::Outcome out = agent.Handle(*m, from, ice::Clock::now(), &reply);
  FUZZ_CHECK(out.respond == !reply.empty());
  if (out.respond) FUZZ_CHECK(stun::Message::Parse(reply).has_value());
  if (out.valid) FUZZ_CHECK(m->CheckIntegrity(local.pwd) && agent.Known(from));
  FUZZ_CHECK(out.valid || !out.nominated);
  return 0;
}
