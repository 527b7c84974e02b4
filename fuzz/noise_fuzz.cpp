// Noise handshake input: hostile handshake messages on both sides, the identity payload decoder,
// and the transport cipher. A payload this side encodes must verify with the same muxers.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/p2p/keys/keys.h"
#include "platform/p2p/noise/noise.h"

namespace p2p = talvenor::platform::p2p;
namespace noise = p2p::noise;
using talvenor::fuzz::AsText;

namespace {

const p2p::PrivateKey& Identity() {
  static const p2p::PrivateKey key = *p2p::PrivateKey::FromSeed(std::string(32, '\x07'));
  return key;
}

void Fixed(noise::Handshake& h) {
  h.SetStaticForTest(std::string(32, '\x11'));
  h.SetEphemeralForTest(std::string(32, '\x22'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = AsText(data, size);
  if (in.empty()) return 0;
  uint8_t mode = static_cast<uint8_t>(in[0]);
  in.remove_prefix(1);

  switch (mode % 5) {
    case 0: {
      // The responder's view: message one, then (after its own reply) message three.
      size_t cut =
          in.size() >= 2 ? (static_cast<uint8_t>(in[0]) << 8 | static_cast<uint8_t>(in[1])) : 0;
      in.remove_prefix(std::min<size_t>(2, in.size()));
      cut = std::min(cut, in.size());
      noise::Handshake h(false, Identity(), {"/yamux/1.0.0"});
      Fixed(h);
      if (!h.ReadMessage(in.substr(0, cut))) break;
      // A low-order remote ephemeral is refused only when the reply computes its DH.
      auto reply = h.WriteMessage();
      if (!reply) break;
      FUZZ_CHECK(reply->size() <= noise::kMaxMessage);
      if (h.ReadMessage(in.substr(cut))) FUZZ_CHECK(h.Complete());
      break;
    }
    case 1: {
      // The initiator's view of message two.
      noise::Handshake h(true, Identity());
      Fixed(h);
      auto first = h.WriteMessage();
      FUZZ_CHECK(first.has_value());
      if (h.ReadMessage(in)) {
        FUZZ_CHECK(!h.remote().peer.Empty());
        FUZZ_CHECK(h.WriteMessage().has_value());
      }
      break;
    }
    case 2: {
      std::string_view remote_static = in.substr(0, std::min<size_t>(32, in.size()));
      if (auto info = noise::VerifyPayload(in.substr(remote_static.size()), remote_static)) {
        FUZZ_CHECK(info->peer.Matches(info->identity));
      }
      break;
    }
    case 3: {
      // Muxer names cut from the input at each newline.
      std::vector<std::string> muxers;
      std::string_view rest = in.substr(32 < in.size() ? 32 : in.size());
      std::string_view st = in.substr(0, std::min<size_t>(32, in.size()));
      while (!rest.empty() && muxers.size() < 16) {
        size_t nl = rest.find('\n');
        muxers.emplace_back(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      }
      std::string payload = noise::EncodePayload(Identity(), st, muxers);
      auto info = noise::VerifyPayload(payload, st);
      if (payload.size() <= 4096) {
        FUZZ_CHECK(info.has_value());
        FUZZ_CHECK(info->identity == Identity().Public());
        FUZZ_CHECK(info->stream_muxers == muxers);
      }
      break;
    }
    default: {
      noise::CipherState cs;
      uint8_t key[32] = {1, 2, 3};
      cs.SetKey(key);
      std::string out;
      (void)cs.DecryptWithAd(in.substr(0, std::min<size_t>(8, in.size())), in, out);
      FUZZ_CHECK(out.empty());
      noise::CipherState enc;
      enc.SetKey(key);
      noise::CipherState dec;
      dec.SetKey(key);
      std::string ct, pt;
      if (in.size() <= noise::kMaxPlaintext) {
        FUZZ_CHECK(enc.Encrypt(in, ct).has_value());
        FUZZ_CHECK(ct.size() == in.size() + noise::kTagLen);
        FUZZ_CHECK(dec.Decrypt(ct, pt).has_value() && pt == in);
      }
      break;
    }
  }
  return 0;
}
