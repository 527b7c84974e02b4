// Multihashes, CIDs and multibase base32: binary forms decode only when they re-encode to the same
// bytes, and text forms parse to CIDs that print and parse back unchanged.
#include <string>

#include "fuzz/fuzz.h"
#include "platform/encoding/encoding.h"
#include "platform/p2p/multiformats/multiformats.h"

namespace p2p = talvenor::platform::p2p;
using talvenor::fuzz::AsText;

// Hands the same input to the multihash, CID and base32 decoders in turn, so a refusal by one
// still leaves the others to run. A refused input is no finding; an accepted one has to meet the
// checks in its block. Base32 encoding has no such condition: it takes any bytes, so that round
// trip runs on every input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = AsText(data, size);

  if (auto mh = p2p::DecodeMultihash(in)) {
    FUZZ_CHECK(mh->digest.size() <= p2p::kMaxDigestLen);
    if (mh->code == p2p::kMhIdentity) FUZZ_CHECK(p2p::MultihashIdentity(mh->digest) == in);
    if (mh->code == p2p::kMhSha256) FUZZ_CHECK(mh->digest.size() == 32);
    // Code, length and digest are the whole binary form. A byte left over after the digest, or a
    // longer varint for the same number, would make this comparison fail.
    std::string rebuilt = talvenor::platform::encoding::Uvarint(mh->code) +
                          talvenor::platform::encoding::Uvarint(mh->digest.size()) + mh->digest;
    FUZZ_CHECK(rebuilt == in);
  }

  if (auto cid = p2p::DecodeCid(in)) {
    FUZZ_CHECK(cid->Bytes() == in);
    auto parsed = p2p::ParseCid(cid->ToString());
    FUZZ_CHECK(parsed && *parsed == *cid);
    FUZZ_CHECK(p2p::DecodeMultihash(cid->multihash).has_value());
  }
  // Other text can name the same CID, so the printed form is compared by value and not with the
  // input.
  if (auto cid = p2p::ParseCid(in)) {
    std::string text = cid->ToString();
    auto again = p2p::ParseCid(text);
    FUZZ_CHECK(again && *again == *cid);
    auto from_bytes = p2p::DecodeCid(cid->Bytes());
    FUZZ_CHECK(from_bytes && *from_bytes == *cid);
  }

  if (auto bytes = p2p::Base32Decode(in)) FUZZ_CHECK(p2p::Base32Encode(*bytes) == in);
  auto back = p2p::Base32Decode(p2p::Base32Encode(in));
  FUZZ_CHECK(back && *back == in);
  return 0;
}
