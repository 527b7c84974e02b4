// The deliver frame another node writes, with its token members, and what a receiving node makes
// of it: whatever decodes re-encodes to a fixed point that keeps the envelope, the flags and the
// token; a bad token member leaves no token behind; the node-made shape test and the token check
// never fail unsafely on what a peer sent.
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "fuzz/validator_deps.h"
#include "internal/federation/frame.h"
#include "internal/federation/gate.h"
#include "internal/sendauth/sendauth.h"

namespace federation = talvenor::federation;
namespace sendauth = talvenor::sendauth;
using talvenor::fuzz::AsText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto frame = federation::DecodeDeliverFrame(AsText(data, size));
  if (!frame) return 0;
  if (frame->auth_malformed) FUZZ_CHECK(frame->auth.empty());

  const std::string encoded = federation::EncodeDeliverFrame(frame->envelope, frame->is_request,
                                                             frame->live_only, frame->auth);
  auto again = federation::DecodeDeliverFrame(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->envelope == frame->envelope);
  FUZZ_CHECK(again->is_request == frame->is_request);
  FUZZ_CHECK(again->live_only == frame->live_only);
  // Escaping may take a long member past the bound; otherwise the token comes back whole.
  if (!again->auth_malformed) {
    FUZZ_CHECK(again->auth.count() == frame->auth.count());
    FUZZ_CHECK(federation::EncodeDeliverFrame(again->envelope, again->is_request, again->live_only,
                                              again->auth) == encoded);
  }

  (void)federation::IsNodeMadeShape(frame->envelope);
  sendauth::ValidatorDeps deps = talvenor::fuzz::FixedValidatorDeps();
  deps.token_cache = std::make_shared<sendauth::UsedTokenCache>(deps.now, 16);
  sendauth::CheckOptions options;
  options.claim_signer = sendauth::ClaimSigner::kAnyNode;
  options.replay_tag = "fuzz";
  (void)sendauth::CheckAuthorization(deps, frame->envelope, frame->auth, options);
  return 0;
}
