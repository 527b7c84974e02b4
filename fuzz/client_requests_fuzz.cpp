// The invite and revocation requests of a signed-in client, against real stores in a temporary
// folder. Every refusal is one of the request's reason codes, and a claim receipt the node hands
// out verifies with the node key and cannot be had twice.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/crypto/crypto.h"
#include "internal/crypto/tokens.h"
#include "internal/invites/invites.h"
#include "internal/revocations/revocations.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace crypto = talvenor::crypto;
namespace invites = talvenor::invites;
namespace revocations = talvenor::revocations;
using talvenor::fuzz::AsText;

namespace {

// Drives five request handlers, chosen by the first input byte, with the remaining bytes as the
// payload. The stores and keys sit in one World that is built on first use and kept for the whole
// process, so what a request meets depends on the inputs before it. The invite store reads this
// constant as its clock, which keeps expiry independent of the day of the run. A claim that
// succeeds is checked, repeated and then cancelled, so the invite does not stay claimed.
constexpr int64_t kNow = 1767000000;

struct Key {
  // The text field is the encoded form of pub; the handlers receive it as the identity of the
  // caller.
  crypto::PublicKey pub;
  crypto::PrivateKey priv;
  std::string text;
};

// Ed25519 from a seed of one repeated byte; the seeds are signed with the same keys.
Key MakeKey(int b) {
  Key k;
  // MakeKey(1) uses 32 bytes of value 1, so the keys are the same in every run and signatures in
  // saved inputs stay valid. The result is dereferenced unchecked because the seed always has 32
  // bytes.
  k.priv = *crypto::PrivateKey::FromSeed(std::string(32, static_cast<char>(b)));
  k.pub = k.priv.Public();
  k.text = crypto::EncodePublicKey(k.pub);
  return k;
}

struct World {
  std::filesystem::path dir;
  Key node = MakeKey(5);
  Key users[2] = {MakeKey(1), MakeKey(2)};
  std::shared_ptr<invites::Store> invites;
  std::shared_ptr<revocations::Store> revocations;
};

World& GetWorld() {
  // The static initializer runs once. The World is never deleted, so its stores stay usable until
  // the process ends.
  static World* w = [] {
    auto* w = new World;
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvenor-fuzz-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the template must be a writable string and
    // holds the real folder name afterwards.
    FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr);
    w->dir = tmpl;
    talvenor::platform::WallClock clock = [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
    };
    auto inv = invites::Store::NewStore((w->dir / "invites.db").string(), w->node.priv, clock);
    FUZZ_CHECK(inv.has_value());
    w->invites = *inv;
    auto rev = revocations::Store::NewStore((w->dir / "revocations.db").string());
    FUZZ_CHECK(rev.has_value());
    w->revocations = *rev;
    // By the time this handler runs the static is set, so GetWorld returns the existing World. The
    // error_code overload keeps a failed removal from throwing during exit.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(GetWorld().dir, ec);
    });
    return w;
  }();
  return *w;
}

void CheckRefusal(const talvenor::platform::Result<talvenor::protocol::WireFrame>& reply,
                  std::string_view ok_type, const std::set<std::string>& reasons) {
  if (reply) {
    FUZZ_CHECK(reply->type == ok_type);
  } else {
    // Reasons are compared as whole strings, so a known code with extra text added counts as
    // unexpected.
    if (reasons.count(reply.error().c_str()) == 0) {
      std::fprintf(stderr, "unexpected reason: %s\n", reply.error().c_str());
      __builtin_trap();
    }
  }
}

}  // namespace

// Refusals are logged; the log would only slow the run down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  talvenor::platform::log::SetStderrEnabled(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = GetWorld();
  std::string_view in = AsText(data, size);
  // The mode byte has to exist before in[0] is read; the payload after it may be empty.
  if (in.empty()) return 0;
  uint8_t mode = static_cast<uint8_t>(in[0]);
  std::string_view payload = in.substr(1);
  // The remainder by 5 picks the handler and the low bit of the quotient picks the user: byte 7
  // gives case 2 with users[1], byte 10 gives case 0 with users[0].
  const Key& user = w.users[(mode / 5) & 1];

  switch (mode % 5) {
    case 0:
      CheckRefusal(invites::HandlePublish(*w.invites, user.text, payload), "invite_published",
                   {"invalid_payload", "foreign_owner", "invite_exists", "invalid_signature",
                    "internal_error"});
      break;
    case 1: {
      auto reply = invites::HandleClaim(*w.invites, user.text, payload);
      CheckRefusal(reply, "invite_claimed",
                   {"invalid_payload", "claimer_mismatch", "not_found", "expired",
                    "already_claimed", "internal_error"});
      if (reply) {
        auto r = talvenor::platform::json::Reader::Parse(reply->payload);
        FUZZ_CHECK(r.has_value());
        crypto::ClaimReceipt receipt;
        crypto::Read(*r, &receipt);
        // The reader gathers errors while the fields are read, so it is asked only after Read has
        // run.
        FUZZ_CHECK(r->ok());
        FUZZ_CHECK(receipt.claimer == user.text);
        auto input = crypto::ClaimInput(receipt.invite_id, receipt.owner, receipt.claimer,
                                        receipt.claimed_at);
        FUZZ_CHECK(input && crypto::Verify(w.node.pub, *input, receipt.node_sig));
        // The repeat has to come before the cancel, while the claimed invite is still in the
        // store. The fixed clock means it cannot expire between the two claims.
        auto second = invites::HandleClaim(*w.invites, user.text, payload);
        FUZZ_CHECK(!second && second.error().c_str() == std::string("already_claimed"));
        // Cancel it, so that a later publish input can offer it again.
        (void)invites::HandleCancel(
            *w.invites, receipt.owner,
            "{\"invite_id\":" + talvenor::platform::json::Quote(receipt.invite_id) + "}");
      }
      break;
    }
    case 2:
      CheckRefusal(invites::HandleCancel(*w.invites, user.text, payload), "invite_cancelled",
                   {"invalid_payload", "not_found", "not_owner", "internal_error"});
      break;
    case 3:
      CheckRefusal(revocations::HandlePublish(*w.revocations, user.text, payload), "revocation_ack",
                   {"invalid_payload", "revoker_mismatch", "invalid_signature", "internal_error"});
      break;
    // Remainder 4 is the only value left for this branch.
    default:
      CheckRefusal(revocations::HandleUnpublish(*w.revocations, user.text, payload),
                   "unrevocation_ack", {"invalid_payload", "revoker_mismatch", "internal_error"});
      break;
  }
  return 0;
}
