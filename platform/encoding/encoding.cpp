#include "platform/encoding/encoding.h"

#include <array>
#include <cstring>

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

// A character's six bits already moved to their place in a quantum's 24, one table per place, so
// a quantum is four loads and three ORs. A character outside the alphabet sets bit 24 instead.
constexpr uint32_t kBadQuantum = 1u << 24;
struct PlacedTables {
  std::array<uint32_t, 256> at[4];
};

constexpr PlacedTables MakePlaced(const DecodeTable& t) {
  PlacedTables p{};
  for (size_t c = 0; c < 256; ++c) {
    for (int k = 0; k < 4; ++k) {
      p.at[k][c] = t[c] == kInvalid ? kBadQuantum : uint32_t{t[c]} << (18 - 6 * k);
    }
  }
  return p;
}

constexpr PlacedTables kStdPlaced = MakePlaced(kStdTable);
constexpr PlacedTables kUrlPlaced = MakePlaced(kUrlTable);
constexpr DecodeTable kBase58Table = MakeTable(kBase58Alphabet);

void AppendBase64(std::string& out, std::string_view data, std::string_view alphabet, bool pad) {
  size_t start = out.size();
  out.resize(start + (pad ? EncodedLen(data.size()) : RawEncodedLen(data.size())));
  char* o = out.data() + start;
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  const char* a = alphabet.data();
  size_t whole = data.size() / 3;
  for (size_t q = 0; q < whole; ++q, in += 3, o += 4) {
    uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    o[0] = a[v >> 18];
    o[1] = a[v >> 12 & 63];
    o[2] = a[v >> 6 & 63];
    o[3] = a[v & 63];
  }
  size_t rest = data.size() - whole * 3;
  if (rest == 0) return;
  uint32_t v = uint32_t{in[0]} << 16 | (rest == 2 ? uint32_t{in[1]} << 8 : 0);
  o[0] = a[v >> 18];
  o[1] = a[v >> 12 & 63];
  if (rest == 2) o[2] = a[v >> 6 & 63];
  if (pad) {
    if (rest == 1) o[2] = '=';
    o[3] = '=';
  }
}

std::string Base64Encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  AppendBase64(out, data, alphabet, pad);
  return out;
}

Error IllegalAt(size_t pos) { return Errorf("illegal base64 data at input byte %zu", pos); }

// The position of the first character of text[from..) outside the table; called only once a
// quantum is known to hold one.
size_t FirstIllegal(std::string_view text, const DecodeTable& table, size_t from) {
  while (from < text.size() && table[static_cast<uint8_t>(text[from])] != kInvalid) ++from;
  return from;
}

// strict_bits: the unused low bits of the last character must be zero.
Result<std::string> Base64Decode(std::string_view text, const DecodeTable& table, bool pad,
                                 bool strict_bits) {
  size_t data_len = text.size();  // characters carrying data
  if (pad) {
    if (text.size() % 4 != 0) {
      // Report the first position that cannot belong to a complete quantum.
      size_t bad = FirstIllegal(text, table, 0);
      return IllegalAt(bad < text.size() ? bad : text.size() / 4 * 4);
    }
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    // "x===" or "===="-like leftovers: the quantum must keep at least two data characters.
    if (text.size() - data_len > 0 && data_len % 4 < 2) return IllegalAt(data_len);
  } else if (data_len % 4 == 1) {
    size_t bad = FirstIllegal(text, table, 0);
    return IllegalAt(bad < text.size() ? bad : data_len - 1);
  }

  // Whole quanta of four characters become three bytes, with one test per quantum for a
  // character outside the alphabet. kInvalid is the only table value with its top bit set.
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  size_t quanta = data_len / 4;
  size_t rest = data_len % 4;  // 0, 2 or 3
  std::string out;
  out.resize(quanta * 3 + (rest == 0 ? 0 : rest - 1));
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  const PlacedTables& placed = &table == &kUrlTable ? kUrlPlaced : kStdPlaced;
  for (size_t q = 0; q < quanta; ++q, in += 4, o += 3) {
    uint32_t v =
        placed.at[0][in[0]] | placed.at[1][in[1]] | placed.at[2][in[2]] | placed.at[3][in[3]];
    if (v >= kBadQuantum) return IllegalAt(FirstIllegal(text, table, q * 4));
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }
  if (rest != 0) {
    uint32_t a = table[in[0]], b = table[in[1]], c = rest == 3 ? table[in[2]] : 0;
    if (((a | b | c) & 0x80) != 0) return IllegalAt(FirstIllegal(text, table, quanta * 4));
    uint32_t v = a << 18 | b << 12 | c << 6;
    o[0] = static_cast<uint8_t>(v >> 16);
    if (rest == 3) o[1] = static_cast<uint8_t>(v >> 8);
    // Two characters carry 12 bits for one byte, three carry 18 for two.
    uint32_t unused = rest == 3 ? (v >> 6 & 0x3) : (v >> 12 & 0xf);
    if (strict_bits && unused != 0) return IllegalAt(data_len - 1);
  }
  return Bytes(std::move(out));
}

}  // namespace

std::string StdEncode(std::string_view data) { return Base64Encode(data, kStdAlphabet, true); }
void AppendStdEncode(std::string& out, std::string_view data) {
  AppendBase64(out, data, kStdAlphabet, true);
}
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
  if (text.empty() || (std::memchr(text.data(), '\n', text.size()) == nullptr &&
                       std::memchr(text.data(), '\r', text.size()) == nullptr)) {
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

const Error& ErrUvarintTruncated() {
  static const Error e = Error::Sentinel("varint: unexpected end of input");
  return e;
}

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
  return ErrUvarintTruncated();
}

}  // namespace talvenor::platform::encoding
