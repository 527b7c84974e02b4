/*
 * Builds the exact bytes that tokens are signed or hashed over, and converts and measures keys and
 * digests. Each builder decodes its base64 texts through AppendKey or AppendId, which append raw
 * bytes only once the length is right, and then adds the integer as eight big-endian bytes. The
 * first field that fails ends the build, and its error is returned instead of the partial string.
 * No separators are written between fields, so the fixed lengths are what keeps each layout
 * unambiguous.
 */
#include "internal/crypto/crypto.h"

#include "platform/encoding/encoding.h"

namespace talvenor::crypto {
namespace {

using platform::Error;
using platform::Errorf;
using platform::Result;

// Writes the most significant byte first. The unsigned cast keeps the two's complement bits of a
// negative value: -2 becomes seven ff bytes and then fe.
void AppendInt64(std::string& out, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(u >> shift));
}

// Appends the decoded key; the texts of these failures are part of the builders' contract.
platform::Status AppendKey(std::string& out, std::string_view text) {
  auto raw = platform::encoding::RawUrlDecode(text);
  if (!raw) return Errorf("canonical: bad pubkey b64: %s", raw.error().c_str());
  if (raw->size() != kPublicKeySize) {
    return Errorf("canonical: pubkey len = %zu, want %zu", raw->size(), kPublicKeySize);
  }
  out.append(*raw);
  return platform::Ok();
}

// Makes the same checks as AppendKey, with the field name and the length given by the caller. A
// string_view need not end in a NUL, so the name is printed through %.*s with its length.
platform::Status AppendId(std::string& out, std::string_view field, std::string_view text,
                          size_t want) {
  auto raw = platform::encoding::RawUrlDecode(text);
  if (!raw) {
    return Errorf("canonical: bad %.*s b64: %s", static_cast<int>(field.size()), field.data(),
                  raw.error().c_str());
  }
  if (raw->size() != want) {
    return Errorf("canonical: %.*s len = %zu, want %zu", static_cast<int>(field.size()),
                  field.data(), raw->size(), want);
  }
  out.append(*raw);
  return platform::Ok();
}

}  // namespace

Result<PublicKey> DecodePublicKey(std::string_view text) {
  auto raw = platform::encoding::RawUrlDecode(text);
  if (!raw) return Error::Wrap("decode pubkey", raw.error());
  if (raw->size() != kPublicKeySize) return Errorf("invalid pubkey size: %zu", raw->size());
  return PublicKey::FromBytes(*raw);
}

std::string EncodePublicKey(const PublicKey& key) {
  return platform::encoding::RawUrlEncode(key.Bytes());
}

bool DecodesToSize(std::string_view text, size_t size) {
  auto raw = platform::encoding::RawUrlDecode(text);
  return raw && raw->size() == size;
}

Result<std::string> PowInput(std::string_view from, std::string_view to, int64_t ts,
                             std::string_view nonce) {
  // The nonce comes as raw bytes, not base64, so its length can be checked before anything is
  // decoded.
  if (nonce.size() != 16) return Errorf("canonical: pow nonce len = %zu, want 16", nonce.size());
  std::string out;
  out.reserve(88);
  if (auto st = AppendKey(out, from); !st) return st.error();
  if (auto st = AppendKey(out, to); !st) return st.error();
  AppendInt64(out, ts);
  out.append(nonce);
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Result<std::string> AcceptInput(std::string_view sender, int64_t issued_at) {
  std::string out;
  out.reserve(46);
  if (auto st = AppendKey(out, sender); !st) return st.error();
  AppendInt64(out, issued_at);
  // The closing text differs between the builders that add one, so a signature over one kind of
  // input does not fit another.
  out.append("accept");
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Result<std::string> InviteInput(std::string_view invite_id, std::string_view owner,
                                int64_t expiry) {
  std::string out;
  out.reserve(62);
  if (auto st = AppendId(out, "invite_id", invite_id, 16); !st) return st.error();
  if (auto st = AppendKey(out, owner); !st) return st.error();
  AppendInt64(out, expiry);
  out.append("invite");
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

// Swapping owner and claimer would still pass the length checks but produce different bytes, so
// the argument order matters.
Result<std::string> ClaimInput(std::string_view invite_id, std::string_view owner,
                               std::string_view claimer, int64_t claimed_at) {
  std::string out;
  out.reserve(95);
  if (auto st = AppendId(out, "invite_id", invite_id, 16); !st) return st.error();
  if (auto st = AppendKey(out, owner); !st) return st.error();
  if (auto st = AppendKey(out, claimer); !st) return st.error();
  AppendInt64(out, claimed_at);
  out.append("claimed");
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Result<std::string> QrInput(std::string_view owner, std::string_view tid, int64_t expiry) {
  std::string out;
  out.reserve(57);
  if (auto st = AppendKey(out, owner); !st) return st.error();
  if (auto st = AppendId(out, "token_id", tid, 8); !st) return st.error();
  AppendInt64(out, expiry);
  out.append("qr_invite");
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

void GenerateKeyPair(PublicKey& pub, PrivateKey& priv) {
  auto key = PrivateKey::Generate();
  priv = key ? *key : PrivateKey();
  // Reading the public half back from the stored private key keeps the two outputs matching on the
  // failure path too.
  pub = priv.Public();
}

// Each zero byte adds 8; the first non-zero byte is scanned from bit 7 downwards and ends the
// count. A digest starting 00 00 3f gives 8 + 8 + 2 = 18.
int LeadingZeroBits(const Digest& digest) {
  int bits = 0;
  for (uint8_t b : digest) {
    if (b == 0) {
      bits += 8;
      continue;
    }
    for (int i = 7; i >= 0 && !(b & (1u << i)); --i) ++bits;
    break;
  }
  return bits;
}

}  // namespace talvenor::crypto
