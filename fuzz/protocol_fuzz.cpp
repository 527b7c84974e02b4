// The client frame, the envelope and the directory record: whatever decodes, re-encodes to a text
// that decodes to the same value; the envelope's two readers agree.
#include <string>

#include "fuzz/fuzz.h"
#include "internal/protocol/protocol.h"

namespace protocol = talvenor::protocol;
using talvenor::fuzz::AsText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);

  if (auto frame = protocol::DecodeWireFrame(text)) {
    std::string encoded = protocol::EncodeWireFrame(*frame);
    auto again = protocol::DecodeWireFrame(encoded);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->type == frame->type);
    FUZZ_CHECK(again->payload == frame->payload);
    FUZZ_CHECK(again->req_id == frame->req_id);
    FUZZ_CHECK(protocol::EncodeWireFrame(*again) == encoded);
  }
  // The one-pass envelope reader and the general one agree on every text, and a kept payload
  // text writes exactly what encoding the bytes afresh writes.
  auto env = protocol::DecodeEnvelope(text);
  auto general = protocol::DecodeEnvelopeGeneral(text);
  FUZZ_CHECK(env.has_value() == general.has_value());
  if (!env) FUZZ_CHECK(env.error().message() == general.error().message());
  if (env) {
    FUZZ_CHECK(*env == *general);
    protocol::Envelope fresh = *env;
    fresh.payload_text.clear();
    std::string encoded = protocol::EncodeEnvelope(*env);
    FUZZ_CHECK(protocol::EncodeEnvelope(fresh) == encoded);
    auto again = protocol::DecodeEnvelope(encoded);
    FUZZ_CHECK(again && *again == *env);
    FUZZ_CHECK(protocol::EncodeEnvelope(*again) == encoded);
  }
  if (auto rec = protocol::DecodeUserRecord(text)) {
    std::string encoded = protocol::EncodeUserRecord(*rec);
    auto again = protocol::DecodeUserRecord(encoded);
    FUZZ_CHECK(again && *again == *rec);
    FUZZ_CHECK(protocol::EncodeUserRecord(*again) == encoded);
  }
  return 0;
}
