// Text encodings of byte strings: base64 (standard and URL-safe alphabets, with and without
// padding), hex, base58btc, and the unsigned varint of multiformats. Decoders are strict (all but
// StdDecodeLenient): a text has exactly one accepted form, so two different texts never decode to
// the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace talvenor::platform::encoding {

// Base64, standard alphabet (+/), padded with '='.
std::string StdEncode(std::string_view data);
// The same text appended to out (no temporary string).
void AppendStdEncode(std::string& out, std::string_view data);
// Refuses characters outside the alphabet (whitespace included), missing, extra or misplaced
// padding, and a last character whose unused low bits are not zero.
Result<std::string> StdDecode(std::string_view text);

// Base64, standard alphabet, no padding.
std::string RawStdEncode(std::string_view data);
Result<std::string> RawStdDecode(std::string_view text);

// Base64, URL-safe alphabet (-_), padded with '='.
std::string UrlEncode(std::string_view data);
Result<std::string> UrlDecode(std::string_view text);

// Base64, URL-safe alphabet, no padding (the form of public keys in this system).
std::string RawUrlEncode(std::string_view data);
Result<std::string> RawUrlDecode(std::string_view text);

// Standard padded base64 as permissive decoders accept it: line feeds and carriage returns are
// skipped and non-zero unused bits in the last character are ignored. For byte fields of JSON
// records written by other implementations; everything else uses StdDecode.
Result<std::string> StdDecodeLenient(std::string_view text);

// Length of the padded / unpadded base64 text of n bytes.
constexpr size_t EncodedLen(size_t n) { return (n + 2) / 3 * 4; }
constexpr size_t RawEncodedLen(size_t n) { return (n * 8 + 5) / 6; }

// Lowercase hex.
std::string HexEncode(std::string_view data);
// Accepts either case; refuses an odd length or any other character.
Result<std::string> HexDecode(std::string_view text);

// Base58btc (the bitcoin alphabet). Each leading zero byte becomes a leading '1' and back.
std::string Base58Encode(std::string_view data);
// Texts longer than kMaxBase58Text are refused before any work (decoding is quadratic).
inline constexpr size_t kMaxBase58Text = 1024;
Result<std::string> Base58Decode(std::string_view text);

// Unsigned varint (LEB128, at most 9 bytes, so values up to 2^63-1).
inline constexpr size_t kMaxUvarintLen = 9;
inline constexpr uint64_t kMaxUvarint = (uint64_t{1} << 63) - 1;
// Appends the minimal encoding of v; v must not exceed kMaxUvarint (larger values are a caller
// fault and are refused with an error).
Status AppendUvarint(std::string& out, uint64_t v);
// The encoding of v as a new string; empty when v exceeds kMaxUvarint.
std::string Uvarint(uint64_t v);
// Number of bytes AppendUvarint writes for v.
size_t UvarintLen(uint64_t v);

struct UvarintRead {
  uint64_t value = 0;
  size_t length = 0;  // bytes consumed from the front of the input
};
// Reads one varint from the front of data. Errors: truncated input, more than 9 bytes, or a
// non-minimal encoding (a trailing zero byte). Distinguish truncation with
// Is(ErrUvarintTruncated()) so stream readers can wait for more bytes.
const Error& ErrUvarintTruncated();
Result<UvarintRead> ReadUvarint(std::string_view data);

}  // namespace talvenor::platform::encoding
