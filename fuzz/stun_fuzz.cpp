// STUN messages and TURN ChannelData from a hostile datagram: whatever parses lies inside the
// datagram, its addresses re-encode to their bytes, and a message rebuilt from its attributes
// parses back to the same attributes.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/stun/stun.h"

namespace stun = talvenor::platform::stun;
using talvenor::fuzz::AsText;

namespace {

// Both bounds are inclusive, so an empty part may sit at the very end of whole.
bool Inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool IsAddress(uint16_t type) {
  return type == stun::attr::kXorMappedAddress || type == stun::attr::kXorPeerAddress ||
         type == stun::attr::kXorRelayedAddress;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(AsText(data, size));
  const std::string_view d = input;
  (void)stun::Classify(d);

  if (auto cd = stun::ParseChannelData(d)) {
    FUZZ_CHECK(stun::ValidChannel(cd->channel));
    FUZZ_CHECK(Inside(cd->data, d));
    // Channel 0x4000 with five data bytes gives the header 40 00 00 05, which must equal the first
    // four bytes of the datagram.
    const auto head = stun::ChannelDataHeader(cd->channel, static_cast<uint16_t>(cd->data.size()));
    FUZZ_CHECK(std::memcmp(head.data(), d.data(), head.size()) == 0);
  }

  auto m = stun::Message::Parse(d);
  if (!m) return 0;
  FUZZ_CHECK(m->bytes().size() == d.size());
  (void)m->CheckIntegrity("key");
  (void)m->CheckIntegritySha256("key");
  (void)m->GetErrorCode();
  (void)m->ChannelNumber();

  std::string rebuilt;
  stun::Builder b(&rebuilt, m->method(), m->cls(), m->transaction_id());
  std::vector<stun::Attribute> kept;
  for (const stun::Attribute& a : m->attributes()) {
    FUZZ_CHECK(Inside(a.value, d));
    if (IsAddress(a.type)) {
      if (auto ep = m->DecodeXorAddress(a.value)) {
        std::string one;
        stun::Builder(&one, m->method(), m->cls(), m->transaction_id()).AddXorAddress(a.type, *ep);
        // The value starts after the message header and four bytes of attribute type and length.
        // Its first byte is reserved and written as zero, so a received value starting ff 01 is
        // compared as 00 01. The builder needs the received transaction ID because IPv6 addresses
        // are XORed with it.
        FUZZ_CHECK(one.substr(stun::kHeaderSize + 4) ==
                   std::string(a.value).replace(0, 1, 1, '\0'));
      }
    }
    // These values are computed over the message bytes before them, so copies could stop matching
    // once an earlier attribute is dropped. Leaving them out of kept as well keeps its indexes in
    // step with the rebuilt message.
    if (a.type == stun::attr::kMessageIntegrity || a.type == stun::attr::kMessageIntegritySha256 ||
        a.type == stun::attr::kFingerprint) {
      continue;
    }
    b.Add(a.type, a.value);
    kept.push_back(a);
  }
  FUZZ_CHECK(b.ok());
  auto again = stun::Message::Parse(rebuilt);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->method() == m->method() && again->cls() == m->cls());
  // The counts are compared first because the loop indexes both lists by position, which also
  // checks order and duplicates.
  FUZZ_CHECK(again->attributes().size() == kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    FUZZ_CHECK(again->attributes()[i].type == kept[i].type);
    FUZZ_CHECK(again->attributes()[i].value == kept[i].value);
  }
  return 0;
}
