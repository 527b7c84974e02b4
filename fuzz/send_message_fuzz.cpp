// The "send_message" payload and its authorization check: what decodes re-encodes to a fixed
// point, the check never fails unsafely on any request, and a token it accepted once is refused
// when it comes again.
#include <chrono>
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "fuzz/validator_deps.h"
#include "internal/crypto/crypto.h"
#include "internal/wsapi/send_auth.h"

namespace wsapi = talvenor::wsapi;
using talvenor::fuzz::AsText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = AsText(data, size);
  auto msg = wsapi::DecodeSendMessage(in);
  // Payloads in the clients' shape are read on their own road; it ends where the general one does.
  auto general = wsapi::DecodeSendMessageGeneral(in);
  FUZZ_CHECK(msg.has_value() == general.has_value());
  if (!msg) {
    FUZZ_CHECK(msg.error().message() == general.error().message());
    return 0;
  }
  FUZZ_CHECK(msg->envelope == general->envelope);
  FUZZ_CHECK(wsapi::EncodeSendMessage(*msg) == wsapi::EncodeSendMessage(*general));

  std::string encoded = wsapi::EncodeSendMessage(*msg);
  auto again = wsapi::DecodeSendMessage(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->envelope == msg->envelope);
  FUZZ_CHECK(again->pow.has_value() == msg->pow.has_value());
  FUZZ_CHECK(again->accept_receipt.has_value() == msg->accept_receipt.has_value());
  FUZZ_CHECK(again->invite_claim.has_value() == msg->invite_claim.has_value());
  FUZZ_CHECK(again->qr_invite.has_value() == msg->qr_invite.has_value());
  FUZZ_CHECK(wsapi::EncodeSendMessage(*again) == encoded);

  // Each input gets its own replay memory, so runs do not depend on each other.
  wsapi::ValidatorDeps deps = talvenor::fuzz::FixedValidatorDeps();
  deps.token_cache = std::make_shared<wsapi::UsedTokenCache>(deps.now, 16);
  deps.receipt_cache = std::make_shared<wsapi::VerifiedReceiptCache>(16);
  const std::string& from = msg->envelope.from;
  auto first = wsapi::ValidateSendMessage(deps, from, *msg);
  auto second = wsapi::ValidateSendMessage(deps, from, *msg);
  if (first && *first) {
    // A contact request's token is single use.
    FUZZ_CHECK(!second);
  }
  (void)wsapi::ValidateSendMessage(deps, "someone else", *msg);
  return 0;
}
