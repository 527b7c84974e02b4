#include "platform/encoding/encoding.h"

#include <array>

namespace talvenor::platform::encoding {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr uint8_t kInvalid = 0xff;

// std::string also converts to Error, so results holding text are built explicitly.
Result<std::string> Bytes(std::string s) { return {boost::system::in_place_value, std::move(s)}; }

using DecodeTable = std::array<uint8_t, 256>;

constexpr DecodeTable MakeTable(std::string_view alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return t;
}

constexpr DecodeTable kStdTable = MakeTable(kStdAlphabet);
constexpr DecodeTable kUrlTable = MakeTable(kUrlAlphabet);
constexpr DecodeTable kBase58Table = MakeTable(kBase58Alphabet);

std::string Base64Encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve(EncodedLen(data.size()));
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

Error IllegalAt(size_t pos) { return Errorf("illegal base64 data at input byte %zu", pos); }

// strict_bits: the unused low bits of the last character must be zero.
Result<std::string> Base64Decode(std::string_view text, const DecodeTable& table, bool pad,
                                 bool strict_bits) {
  size_t data_len = text.size();  // characters carrying data
  if (pad) {
    if (text.size() % 4 != 0) {
      // Report the first position that cannot belong to a complete quantum.
      for (size_t i = 0; i < text.size(); ++i) {
        if (table[static_cast<uint8_t>(text[i])] == kInvalid) return IllegalAt(i);
      }
      return IllegalAt(text.size() / 4 * 4);
    }
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    // "x===" or "===="-like leftovers: the quantum must keep at least two data characters.
    if (text.size() - data_len > 0 && data_len % 4 < 2) return IllegalAt(data_len);
  } else if (data_len % 4 == 1) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (table[static_cast<uint8_t>(text[i])] == kInvalid) return IllegalAt(i);
    }
    return IllegalAt(data_len - 1);
  }

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    uint8_t v = table[static_cast<uint8_t>(text[i])];
    if (v == kInvalid) return IllegalAt(i);
    acc = acc << 6 | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  if (strict_bits && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return IllegalAt(data_len - 1);
  return Bytes(std::move(out));
}

}  // namespace

std::string StdEncode(std::string_view data) { return Base64Encode(data, kStdAlphabet, true); }
std::string RawStdEncode(std::string_view data) { return Base64Encode(data, kStdAlphabet, false); }
std::string UrlEncode(std::string_view data) { return Base64Encode(data, kUrlAlphabet, true); }
std::string RawUrlEncode(std::string_view data) { return Base64Encode(data, kUrlAlphabet, false); }

Result<std::string> StdDecode(std::string_view text) {
  return Base64Decode(text, kStdTable, true, true);
}
Result<std::string> RawStdDecode(std::string_view text) {
  return Base64Decode(text, kStdTable, false, true);
}
Result<std::string> UrlDecode(std::string_view text) {
  return Base64Decode(text, kUrlTable, true, true);
}
Result<std::string> RawUrlDecode(std::string_view text) {
  return Base64Decode(text, kUrlTable, false, true);
}

Result<std::string> StdDecodeLenient(std::string_view text) {
  if (text.find_first_of("\r\n") == std::string_view::npos) {
    return Base64Decode(text, kStdTable, true, false);
  }
  std::string stripped;
  stripped.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') stripped += c;
  }
  return Base64Decode(stripped, kStdTable, true, false);
}

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) {
    auto b = static_cast<uint8_t>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = nibble(text[i]);
    if (hi < 0) return Errorf("invalid hex byte at position %zu", i);
    int lo = nibble(text[i + 1]);
    if (lo < 0) return Errorf("invalid hex byte at position %zu", i + 1);
    out += static_cast<char>(hi << 4 | lo);
  }
  if (text.size() % 2 != 0) {
    if (nibble(text.back()) < 0) return Errorf("invalid hex byte at position %zu", text.size() - 1);
    return Error("odd length hex string");
  }
  return Bytes(std::move(out));
}

std::string Base58Encode(std::string_view data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // log(256)/log(58) < 1.38: enough base-58 digits for the rest of the number.
  std::vector<uint8_t> digits((data.size() - zeros) * 138 / 100 + 1);
  size_t used = 0;  // digits in use, least significant first
  for (size_t i = zeros; i < data.size(); ++i) {
    uint32_t carry = static_cast<uint8_t>(data[i]);
    for (size_t j = 0; j < used; ++j) {
      carry += static_cast<uint32_t>(digits[j]) << 8;
      digits[j] = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits[used++] = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  out.reserve(zeros + used);
  for (size_t j = used; j > 0; --j) out += kBase58Alphabet[digits[j - 1]];
  return out;
}

Result<std::string> Base58Decode(std::string_view text) {
  if (text.size() > kMaxBase58Text) {
    return Errorf("base58 text of %zu characters exceeds %zu", text.size(), kMaxBase58Text);
  }
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<uint8_t> bytes(text.size() - ones);  // least significant first; 58 < 256
  size_t used = 0;
  for (size_t i = ones; i < text.size(); ++i) {
    uint8_t v = kBase58Table[static_cast<uint8_t>(text[i])];
    if (v == kInvalid) return Errorf("invalid base58 character at position %zu", i);
    uint32_t carry = v;
    for (size_t j = 0; j < used; ++j) {
      carry += static_cast<uint32_t>(bytes[j]) * 58;
      bytes[j] = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes[used++] = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
  }
  std::string out(ones, '\0');
  out.reserve(ones + used);
  for (size_t j = used; j > 0; --j) out += static_cast<char>(bytes[j - 1]);
  return Bytes(std::move(out));
}

const Error kUvarintTruncated = Error::Sentinel("varint: unexpected end of input");

Status AppendUvarint(std::string& out, uint64_t v) {
  if (v > kMaxUvarint)
    return Errorf("varint: value %llu exceeds 2^63-1", static_cast<unsigned long long>(v));
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return Ok();
}

std::string Uvarint(uint64_t v) {
  std::string out;
  (void)AppendUvarint(out, v);
  return out;
}

size_t UvarintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

Result<UvarintRead> ReadUvarint(std::string_view data) {
  uint64_t value = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i == kMaxUvarintLen) return Error("varint: longer than 9 bytes");
    auto b = static_cast<uint8_t>(data[i]);
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A last byte of zero after others adds nothing: a shorter encoding exists.
      if (b == 0 && i > 0) return Error("varint: not minimally encoded");
      return UvarintRead{value, i + 1};
    }
  }
  if (data.size() >= kMaxUvarintLen) return Error("varint: longer than 9 bytes");
  return kUvarintTruncated;
}

}  // namespace talvenor::platform::encoding
