// Text encodings: every strict decoder accepts exactly one form per byte string, so re-encoding
// what it accepted gives back the input; every encoder's output decodes to its input.
#include <algorithm>
#include <cctype>
#include <string>

#include "fuzz/fuzz.h"
#include "platform/encoding/encoding.h"

namespace enc = talvenor::platform::encoding;
using talvenor::fuzz::AsText;

namespace {

template <typename Encode, typename Decode>
void StrictForm(std::string_view text, Encode encode, Decode decode) {
  auto decoded = decode(text);
  if (decoded) FUZZ_CHECK(encode(*decoded) == text);
  // The input as bytes.
  std::string encoded = encode(text);
  auto back = decode(encoded);
  FUZZ_CHECK(back && *back == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = AsText(data, size);

  StrictForm(in, enc::StdEncode, enc::StdDecode);
  StrictForm(in, enc::RawStdEncode, enc::RawStdDecode);
  StrictForm(in, enc::UrlEncode, enc::UrlDecode);
  StrictForm(in, enc::RawUrlEncode, enc::RawUrlDecode);
  FUZZ_CHECK(enc::EncodedLen(in.size()) == enc::StdEncode(in).size());
  FUZZ_CHECK(enc::RawEncodedLen(in.size()) == enc::RawStdEncode(in).size());

  // What the strict decoder takes, the lenient one takes the same way.
  if (auto strict = enc::StdDecode(in)) {
    auto lenient = enc::StdDecodeLenient(in);
    FUZZ_CHECK(lenient && *lenient == *strict);
  }
  if (auto lenient = enc::StdDecodeLenient(in)) {
    // Without line breaks, only the unused bits can differ from the strict form.
    std::string text(in);
    text.erase(
        std::remove_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }),
        text.end());
    FUZZ_CHECK(enc::StdEncode(*lenient).size() == text.size());
  }

  // Hex accepts either case; its output is lower case.
  if (auto bytes = enc::HexDecode(in)) {
    std::string lower(in);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(enc::HexEncode(*bytes) == lower);
  }
  auto hex_back = enc::HexDecode(enc::HexEncode(in));
  FUZZ_CHECK(hex_back && *hex_back == in);

  if (auto bytes = enc::Base58Decode(in)) FUZZ_CHECK(enc::Base58Encode(*bytes) == in);
  // Encoding is quadratic too; keep the work per input small.
  if (in.size() <= 256) {
    std::string text = enc::Base58Encode(in);
    auto back = enc::Base58Decode(text);
    FUZZ_CHECK(back && *back == in);
  }

  auto varint = enc::ReadUvarint(in);
  if (varint) {
    FUZZ_CHECK(varint->length >= 1 && varint->length <= enc::kMaxUvarintLen &&
               varint->length <= in.size());
    FUZZ_CHECK(varint->value <= enc::kMaxUvarint);
    FUZZ_CHECK(enc::Uvarint(varint->value) == in.substr(0, varint->length));
    FUZZ_CHECK(enc::UvarintLen(varint->value) == varint->length);
  }
  if (in.size() >= 8) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = v << 8 | static_cast<uint8_t>(in[i]);
    v &= enc::kMaxUvarint;
    std::string e = enc::Uvarint(v);
    auto r = enc::ReadUvarint(e);
    FUZZ_CHECK(r && r->value == v && r->length == e.size());
  }
  return 0;
}
