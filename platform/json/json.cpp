#include "platform/json/json.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/encoding/encoding.h"

namespace talvenor::platform::json {
namespace {

// std::string also converts to Error, so results holding text are built explicitly.
Result<std::string> Text(std::string s) { return {boost::system::in_place_value, std::move(s)}; }

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipWs(std::string_view s, size_t pos) {
  while (pos < s.size() && IsWs(s[pos])) ++pos;
  return pos;
}

std::string Printable(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b == '\'') return "'\\''";
  if (b >= 0x20 && b < 0x7f) return std::string("'") + c + "'";
  return Sprintf("'\\x%02x'", b);
}

Error SyntaxError(std::string_view s, size_t pos, const char* context) {
  if (pos >= s.size()) return Error("json: unexpected end of JSON input");
  return Errorf("json: invalid character %s %s (offset %zu)", Printable(s[pos]).c_str(), context,
                pos);
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Sixteen or eight bytes at a time: a word with no quote, backslash or control character (and, as
// asked, no byte of a multi-byte sequence or HTML character) is plain string text whose bytes
// need no look of their own.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

uint64_t Load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Non-zero when a byte of v is below 0x20, '"' or '\\' (bytes from 0x80 up never count).
uint64_t StringSpecials(uint64_t v) {
  uint64_t q = v ^ (kOnes * '"');
  uint64_t b = v ^ (kOnes * '\\');
  return ((v - kOnes * 0x20) | (q - kOnes) | (b - kOnes)) & ~v & kHighs;
}

// Non-zero when a byte of v is '<', '>' or '&'.
uint64_t HtmlSpecials(uint64_t v) {
  uint64_t lt = v ^ (kOnes * '<');
  uint64_t gt = v ^ (kOnes * '>');
  uint64_t amp = v ^ (kOnes * '&');
  return ((lt - kOnes) | (gt - kOnes) | (amp - kOnes)) & ~v & kHighs;
}

// The position of the first byte at or after i that may need a look (or one of the last seven).
size_t SkipPlain(std::string_view s, size_t i, bool stop_at_high, bool stop_at_html = false) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
  while (i + 16 <= s.size()) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v);
    __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    // movemask of v itself gives the top bit of every byte.
    if (stop_at_html) {
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                           _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    }
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)) |
                (stop_at_high ? static_cast<unsigned>(_mm_movemask_epi8(v)) : 0u);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i + 8 <= s.size()) {
    uint64_t v = Load8(s.data() + i);
    uint64_t hit = StringSpecials(v) | (stop_at_high ? v & kHighs : 0);
    if (stop_at_html) hit |= HtmlSpecials(v);
    if (hit != 0) break;
    i += 8;
  }
  return i;
}

// pos is at the opening quote; returns the position after the closing quote.
Result<size_t> SkipString(std::string_view s, size_t pos) {
  size_t i = pos + 1;
  while (i < s.size()) {
    i = SkipPlain(s, i, false);
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (i + 1 >= s.size()) break;
      char e = s[i + 1];
      if (e == 'u') {
        for (size_t k = 2; k < 6; ++k) {
          if (i + k >= s.size()) return SyntaxError(s, s.size(), "");
          if (!IsHex(s[i + k])) return SyntaxError(s, i + k, "in \\u hexadecimal character escape");
        }
        i += 6;
        continue;
      }
      if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
        return SyntaxError(s, i + 1, "in string escape code");
      }
      i += 2;
      continue;
    }
    if (c < 0x20) return SyntaxError(s, i, "in string literal");
    ++i;
  }
  return SyntaxError(s, s.size(), "");
}

Result<size_t> SkipNumber(std::string_view s, size_t pos) {
  size_t i = pos;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return SyntaxError(s, i, "");
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else {
    return SyntaxError(s, i, "in numeric literal");
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !IsDigit(s[i]))
      return SyntaxError(s, i, "after decimal point in numeric literal");
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return SyntaxError(s, i, "in exponent of numeric literal");
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i;
}

// Skips one value (leading whitespace allowed) whose containers start at nesting `depth`;
// returns the position just after it. Iterative, so hostile nesting cannot exhaust the stack.
Result<size_t> SkipValue(std::string_view s, size_t pos, size_t depth) {
  std::string stack;  // open containers: '{' or '['
  for (;;) {
    // A value is expected here.
    pos = SkipWs(s, pos);
    if (pos >= s.size()) return SyntaxError(s, pos, "");
    char c = s[pos];
    bool closed_empty = false;
    if (c == '{' || c == '[') {
      if (depth + stack.size() >= kMaxDepth) {
        return Errorf("json: exceeded max depth %zu (offset %zu)", kMaxDepth, pos);
      }
      stack += c;
      pos = SkipWs(s, pos + 1);
      char close = c == '{' ? '}' : ']';
      if (pos < s.size() && s[pos] == close) {
        stack.pop_back();
        ++pos;
        closed_empty = true;
      } else if (c == '{') {
        if (pos >= s.size() || s[pos] != '"') {
          return SyntaxError(s, pos, "looking for beginning of object key string");
        }
        auto end = SkipString(s, pos);
        if (!end) return end.error();
        pos = SkipWs(s, *end);
        if (pos >= s.size() || s[pos] != ':') return SyntaxError(s, pos, "after object key");
        ++pos;
        continue;
      } else {
        continue;
      }
    }
    if (!closed_empty) {
      if (c == '"') {
        auto end = SkipString(s, pos);
        if (!end) return end.error();
        pos = *end;
      } else if (c == '-' || IsDigit(c)) {
        auto end = SkipNumber(s, pos);
        if (!end) return end.error();
        pos = *end;
      } else {
        std::string_view word;
        if (c == 't') word = "true";
        if (c == 'f') word = "false";
        if (c == 'n') word = "null";
        if (word.empty()) return SyntaxError(s, pos, "looking for beginning of value");
        for (size_t k = 0; k < word.size(); ++k) {
          if (pos + k >= s.size() || s[pos + k] != word[k]) {
            return SyntaxError(s, pos + k, "in literal");
          }
        }
        pos += word.size();
      }
    }
    // After a value: close containers or move to the next element.
    for (;;) {
      if (stack.empty()) return pos;
      pos = SkipWs(s, pos);
      if (pos >= s.size()) return SyntaxError(s, pos, "");
      char open = stack.back();
      char close = open == '{' ? '}' : ']';
      if (s[pos] == close) {
        stack.pop_back();
        ++pos;
        continue;
      }
      if (s[pos] != ',') {
        return SyntaxError(s, pos,
                           open == '{' ? "after object key:value pair" : "after array element");
      }
      ++pos;
      if (open == '{') {
        pos = SkipWs(s, pos);
        if (pos >= s.size() || s[pos] != '"') {
          return SyntaxError(s, pos, "looking for beginning of object key string");
        }
        auto end = SkipString(s, pos);
        if (!end) return end.error();
        pos = SkipWs(s, *end);
        if (pos >= s.size() || s[pos] != ':') return SyntaxError(s, pos, "after object key");
        ++pos;
      }
      break;
    }
  }
}

Status CheckSize(std::string_view text, size_t max_bytes) {
  if (text.size() > max_bytes) {
    return Errorf("json: text of %zu bytes exceeds the limit of %zu", text.size(), max_bytes);
  }
  return Ok();
}

// Decodes one UTF-8 sequence at the front of p[0..n). Returns its length and stores the code
// point; an invalid or truncated sequence counts as one byte with *rune = 0xFFFD.
size_t DecodeRune(const unsigned char* p, size_t n, uint32_t* rune) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return k < n && p[k] >= lo && p[k] <= hi;
  };
  *rune = 0xfffd;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    if (!cont(1)) return 1;
    *rune = (b0 & 0x1fu) << 6 | (p[1] & 0x3fu);
    return 2;
  }
  if (b0 >= 0xe0 && b0 <= 0xef) {
    unsigned char lo = b0 == 0xe0 ? 0xa0 : 0x80;
    unsigned char hi = b0 == 0xed ? 0x9f : 0xbf;
    if (!cont(1, lo, hi) || !cont(2)) return 1;
    *rune = (b0 & 0x0fu) << 12 | (p[1] & 0x3fu) << 6 | (p[2] & 0x3fu);
    return 3;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    unsigned char lo = b0 == 0xf0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xf4 ? 0x8f : 0xbf;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 1;
    *rune = (b0 & 0x07u) << 18 | (p[1] & 0x3fu) << 12 | (p[2] & 0x3fu) << 6 | (p[3] & 0x3fu);
    return 4;
  }
  return 1;
}

void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The code unit of a \uXXXX escape at s[i] ('\\'), or -1 when there is none.
int32_t U4(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t k = 2; k < 6; ++k) {
    if (!IsHex(s[i + k])) return -1;
    v = v << 4 | HexVal(s[i + k]);
  }
  return v;
}

// Unescapes a string token that SkipString accepted. Lone surrogates and invalid UTF-8 become
// U+FFFD, as the decoders of the other implementations do.
std::string Unquote(std::string_view token) {
  std::string_view s = token.substr(1, token.size() - 2);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (size_t plain = SkipPlain(s, i, true); plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      if (i >= s.size()) break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      char e = s[i + 1];
      if (e == 'u') {
        int32_t r = U4(s, i);
        i += 6;
        if (r >= 0xd800 && r < 0xe000) {
          int32_t r2 = U4(s, i);
          if (r < 0xdc00 && r2 >= 0xdc00 && r2 < 0xe000) {
            AppendRune(out, 0x10000 + ((static_cast<uint32_t>(r) - 0xd800) << 10) +
                                (static_cast<uint32_t>(r2) - 0xdc00));
            i += 6;
            continue;
          }
          r = 0xfffd;
        }
        AppendRune(out, static_cast<uint32_t>(r));
        continue;
      }
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:
          out += e;
          break;  // '"', '\\', '/'
      }
      i += 2;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    uint32_t r;
    size_t n = DecodeRune(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, &r);
    if (r == 0xfffd && n == 1) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Scans an object text whose '{' is at pos; appends its members and returns the end position.
Result<size_t> ScanMembers(std::string_view s, size_t pos, size_t depth,
                           std::vector<Member>* members) {
  ++pos;
  pos = SkipWs(s, pos);
  if (pos < s.size() && s[pos] == '}') return pos + 1;
  for (;;) {
    pos = SkipWs(s, pos);
    if (pos >= s.size() || s[pos] != '"') {
      return SyntaxError(s, pos, "looking for beginning of object key string");
    }
    auto key_end = SkipString(s, pos);
    if (!key_end) return key_end.error();
    std::string key = Unquote(s.substr(pos, *key_end - pos));
    pos = SkipWs(s, *key_end);
    if (pos >= s.size() || s[pos] != ':') return SyntaxError(s, pos, "after object key");
    size_t start = SkipWs(s, pos + 1);
    auto end = SkipValue(s, start, depth);
    if (!end) return end.error();
    members->push_back(Member{std::move(key), s.substr(start, *end - start)});
    pos = SkipWs(s, *end);
    if (pos >= s.size()) return SyntaxError(s, pos, "");
    if (s[pos] == '}') return pos + 1;
    if (s[pos] != ',') return SyntaxError(s, pos, "after object key:value pair");
    ++pos;
  }
}

// Same for an array whose '[' is at pos.
Result<size_t> ScanElements(std::string_view s, size_t pos, size_t depth,
                            std::vector<std::string_view>* elems) {
  pos = SkipWs(s, pos + 1);
  if (pos < s.size() && s[pos] == ']') return pos + 1;
  for (;;) {
    size_t start = SkipWs(s, pos);
    auto end = SkipValue(s, start, depth);
    if (!end) return end.error();
    elems->push_back(s.substr(start, *end - start));
    pos = SkipWs(s, *end);
    if (pos >= s.size()) return SyntaxError(s, pos, "");
    if (s[pos] == ']') return pos + 1;
    if (s[pos] != ',') return SyntaxError(s, pos, "after array element");
    ++pos;
  }
}

// The kind of a raw value, named as decode errors name it.
const char* KindName(std::string_view raw) {
  if (raw.empty()) return "nothing";
  switch (raw.front()) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

bool IsNumberToken(std::string_view raw) {
  if (raw.empty() || !(raw.front() == '-' || IsDigit(raw.front()))) return false;
  auto end = SkipNumber(raw, 0);
  return end && *end == raw.size();
}

// Folds ASCII letters and the two non-ASCII letters whose simple case folding reaches ASCII
// (KELVIN SIGN to 'k', LATIN SMALL LETTER LONG S to 's').
std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 3) == "\xe2\x84\xaa") {
      out += 'k';
      i += 2;
    } else if (key.substr(i, 2) == "\xc5\xbf") {
      out += 's';
      i += 1;
    } else {
      out += c;
    }
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() == b.size()) {
    size_t i = 0;
    while (i < a.size() && lower(a[i]) == lower(b[i])) ++i;
    if (i == a.size()) return true;
  }
  // Only the non-ASCII letters that fold to ASCII can still make two texts match.
  auto ascii = [](std::string_view s) {
    for (char c : s) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  };
  if (ascii(a) && ascii(b)) return false;
  return FoldKey(a) == FoldKey(b);
}

enum class NumError { kNone, kType, kRange };

template <class T>
NumError ParseIntegerToken(std::string_view raw, T* out) {
  if (!IsNumberToken(raw)) return NumError::kType;
  if (raw.find_first_of(".eE") != std::string_view::npos) return NumError::kRange;
  T v{};
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || p != raw.data() + raw.size()) return NumError::kRange;
  *out = v;
  return NumError::kNone;
}

NumError ParseDoubleToken(std::string_view raw, double* out) {
  if (!IsNumberToken(raw)) return NumError::kType;
  double v = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero; only overflow is out of range.
    std::string copy(raw);
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return NumError::kRange;
  } else if (ec != std::errc() || p != raw.data() + raw.size()) {
    return NumError::kRange;
  }
  *out = v;
  return NumError::kNone;
}

Error ValueTypeError(std::string_view raw, std::string_view type) {
  return Errorf("json: cannot unmarshal %s into %.*s", KindName(raw), static_cast<int>(type.size()),
                type.data());
}

Error RangeError(std::string_view raw, std::string_view type) {
  return Errorf("json: cannot unmarshal number %.*s into %.*s", static_cast<int>(raw.size()),
                raw.data(), static_cast<int>(type.size()), type.data());
}

template <class T>
Result<T> ParseInteger(std::string_view raw, const char* type) {
  if (IsNull(raw)) return T{};
  T v{};
  switch (ParseIntegerToken(raw, &v)) {
    case NumError::kNone:
      return v;
    case NumError::kType:
      return ValueTypeError(raw, std::string("value of type ") + type);
    case NumError::kRange:
      return RangeError(raw, std::string("value of type ") + type);
  }
  return v;
}

}  // namespace

Status Validate(std::string_view text, size_t max_bytes) {
  if (auto st = CheckSize(text, max_bytes); !st) return st.error();
  auto end = SkipValue(text, 0, 0);
  if (!end) return end.error();
  size_t pos = SkipWs(text, *end);
  if (pos != text.size()) return SyntaxError(text, pos, "after top-level value");
  return Ok();
}

namespace {

// Boost.JSON refuses a \uXXXX escape of a surrogate without its partner, which the reader (like
// the decoders of the other implementations) takes as U+FFFD. Returns the text with each such
// escape written as \ufffd, or an empty string when it has none.
std::string MendLoneSurrogates(std::string_view text) {
  std::string out;
  size_t copied = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      in_string = !in_string;
      continue;
    }
    if (!in_string || c != '\\') continue;
    int32_t r = U4(text, i);
    if (r < 0) {
      ++i;  // the escaped character
      continue;
    }
    if (r >= 0xd800 && r < 0xe000) {
      int32_t r2 = U4(text, i + 6);
      if (r < 0xdc00 && r2 >= 0xdc00 && r2 < 0xe000) {
        i += 11;
        continue;
      }
      out.append(text.substr(copied, i - copied));
      out += "\\ufffd";
      copied = i + 6;
    }
    i += 5;
  }
  if (copied == 0) return {};
  out.append(text.substr(copied));
  return out;
}

}  // namespace

Result<boost::json::value> Parse(std::string_view text, size_t max_bytes) {
  if (auto st = CheckSize(text, max_bytes); !st) return st.error();
  boost::json::parse_options opts;
  opts.max_depth = kMaxTreeDepth;
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  std::string mended;
  if (text.find("\\u") != std::string_view::npos) mended = MendLoneSurrogates(text);
  boost::json::value v = boost::json::parse(mended.empty() ? text : mended, ec, {}, opts);
  if (ec) return Errorf("json: %s", ec.message().c_str());
  return v;
}

Result<std::vector<Member>> ScanObject(std::string_view text, size_t max_bytes) {
  if (auto st = CheckSize(text, max_bytes); !st) return st.error();
  size_t pos = SkipWs(text, 0);
  if (pos >= text.size() || text[pos] != '{') {
    // A syntax error takes precedence over the wrong kind of value.
    if (auto st = Validate(text, max_bytes); !st) return st.error();
    return ValueTypeError(text.substr(pos), "object");
  }
  std::vector<Member> members;
  auto end = ScanMembers(text, pos, 1, &members);
  if (!end) return end.error();
  pos = SkipWs(text, *end);
  if (pos != text.size()) return SyntaxError(text, pos, "after top-level value");
  return members;
}

bool IsNull(std::string_view raw) { return raw == "null"; }

Result<std::string> ParseString(std::string_view raw) {
  if (IsNull(raw)) return Text("");
  if (!IsString(raw)) return ValueTypeError(raw, "value of type string");
  auto end = SkipString(raw, 0);
  if (!end) return end.error();
  if (*end != raw.size()) return SyntaxError(raw, *end, "after top-level value");
  return Text(Unquote(raw));
}

Result<int64_t> ParseInt64(std::string_view raw) { return ParseInteger<int64_t>(raw, "int64"); }
Result<uint64_t> ParseUint64(std::string_view raw) { return ParseInteger<uint64_t>(raw, "uint64"); }

Result<bool> ParseBool(std::string_view raw) {
  if (raw == "true") return true;
  if (raw == "false" || IsNull(raw)) return false;
  return ValueTypeError(raw, "value of type bool");
}

Result<double> ParseDouble(std::string_view raw) {
  if (IsNull(raw)) return 0.0;
  double v = 0;
  switch (ParseDoubleToken(raw, &v)) {
    case NumError::kNone:
      return v;
    case NumError::kType:
      return ValueTypeError(raw, "value of type float64");
    case NumError::kRange:
      return RangeError(raw, "value of type float64");
  }
  return v;
}

Result<std::vector<std::string_view>> ScanArray(std::string_view text, size_t max_bytes) {
  if (auto st = CheckSize(text, max_bytes); !st) return st.error();
  size_t pos = SkipWs(text, 0);
  if (pos >= text.size() || text[pos] != '[') {
    if (auto st = Validate(text, max_bytes); !st) return st.error();
    return ValueTypeError(text.substr(pos), "array");
  }
  std::vector<std::string_view> elems;
  auto end = ScanElements(text, pos, 1, &elems);
  if (!end) return end.error();
  pos = SkipWs(text, *end);
  if (pos != text.size()) return SyntaxError(text, pos, "after top-level value");
  return elems;
}

Status CheckUniqueNames(const std::vector<Member>& members) {
  // Objects of signed documents are small; past a handful of members a sorted copy is cheaper.
  if (members.size() <= 16) {
    for (size_t i = 1; i < members.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (members[i].key == members[j].key) {
          return Errorf("json: duplicate member \"%s\"", members[i].key.c_str());
        }
      }
    }
    return Ok();
  }
  std::vector<std::string_view> names;
  names.reserve(members.size());
  for (const Member& m : members) names.push_back(m.key);
  std::sort(names.begin(), names.end());
  auto dup = std::adjacent_find(names.begin(), names.end());
  if (dup != names.end()) return Errorf("json: duplicate member \"%s\"", std::string(*dup).c_str());
  return Ok();
}

// ---- Reader

Result<Reader> Reader::ParseStrict(std::string_view text, size_t max_bytes) {
  auto r = Parse(text, max_bytes);
  if (!r) return r;
  if (auto st = CheckUniqueNames(r->members_); !st) return st.error();
  r->strict_ = true;
  return r;
}

Result<Reader> Reader::Parse(std::string_view text, size_t max_bytes) {
  if (auto st = CheckSize(text, max_bytes); !st) return st.error();
  Reader r;
  size_t pos = SkipWs(text, 0);
  if (text.substr(pos, 4) == "null" && SkipWs(text, pos + 4) == text.size()) {
    r.null_ = true;
    return r;
  }
  auto members = ScanObject(text, max_bytes);
  if (!members) return members.error();
  r.members_ = std::move(*members);
  return r;
}

const std::string_view* Reader::Find(std::string_view key) const {
  // Members apply in text order and a key differing only in case still names the field, so the
  // last member matching either way wins.
  for (size_t i = members_.size(); i > 0; --i) {
    const std::string& name = members_[i - 1].key;
    if (strict_ ? name == key : EqualFold(name, key)) return &members_[i - 1].value;
  }
  return nullptr;
}

const std::string_view* Reader::FindValue(std::string_view key) const {
  // A null member changes nothing, so an earlier value of the same key stands.
  for (size_t i = members_.size(); i > 0; --i) {
    const Member& m = members_[i - 1];
    if ((strict_ ? m.key == key : EqualFold(m.key, key)) && !IsNull(m.value)) return &m.value;
  }
  return nullptr;
}

bool Reader::Has(std::string_view key) const { return FindValue(key) != nullptr; }

const std::string_view* Reader::Lookup(std::string_view key) {
  return ok() ? FindValue(key) : nullptr;
}

void Reader::Fail(Error e) {
  if (ok()) status_ = std::move(e);
}

std::string Reader::Path(std::string_view key) const { return prefix_ + std::string(key); }

void Reader::TypeError(std::string_view key, std::string_view raw, std::string_view type) {
  Fail(Errorf("json: cannot unmarshal %s into field \"%s\" of type %.*s", KindName(raw),
              Path(key).c_str(), static_cast<int>(type.size()), type.data()));
}

namespace {

template <class T>
void ReadInteger(Reader& r, const std::string_view* raw, T* out, const char* type,
                 const std::string& prefix, std::string_view key) {
  if (raw == nullptr) return;
  auto path_text = [&] { return prefix + std::string(key); };
  T v{};
  switch (ParseIntegerToken(*raw, &v)) {
    case NumError::kNone:
      *out = v;
      return;
    case NumError::kType:
      r.Fail(Errorf("json: cannot unmarshal %s into field \"%s\" of type %s", KindName(*raw),
                    path_text().c_str(), type));
      return;
    case NumError::kRange:
      r.Fail(Errorf("json: cannot unmarshal number %.*s into field \"%s\" of type %s",
                    static_cast<int>(raw->size()), raw->data(), path_text().c_str(), type));
      return;
  }
}

}  // namespace

void Reader::String(std::string_view key, std::string* out) {
  const std::string_view* raw = Lookup(key);
  if (raw == nullptr) return;
  if (!IsString(*raw)) return TypeError(key, *raw, "string");
  *out = Unquote(*raw);
}

void Reader::Bool(std::string_view key, bool* out) {
  const std::string_view* raw = Lookup(key);
  if (raw == nullptr) return;
  if (*raw == "true") {
    *out = true;
  } else if (*raw == "false") {
    *out = false;
  } else {
    TypeError(key, *raw, "bool");
  }
}

void Reader::Int64(std::string_view key, int64_t* out) {
  ReadInteger(*this, Lookup(key), out, "int64", prefix_, key);
}
void Reader::Int32(std::string_view key, int32_t* out) {
  ReadInteger(*this, Lookup(key), out, "int32", prefix_, key);
}
void Reader::Int(std::string_view key, int* out) {
  ReadInteger(*this, Lookup(key), out, "int", prefix_, key);
}
void Reader::Uint64(std::string_view key, uint64_t* out) {
  ReadInteger(*this, Lookup(key), out, "uint64", prefix_, key);
}
void Reader::Uint32(std::string_view key, uint32_t* out) {
  ReadInteger(*this, Lookup(key), out, "uint32", prefix_, key);
}
void Reader::Uint8(std::string_view key, uint8_t* out) {
  ReadInteger(*this, Lookup(key), out, "uint8", prefix_, key);
}

void Reader::Double(std::string_view key, double* out) {
  const std::string_view* raw = Lookup(key);
  if (raw == nullptr) return;
  double v = 0;
  switch (ParseDoubleToken(*raw, &v)) {
    case NumError::kNone:
      *out = v;
      return;
    case NumError::kType:
      return TypeError(key, *raw, "float64");
    case NumError::kRange:
      return Fail(Errorf("json: cannot unmarshal number %.*s into field \"%s\" of type float64",
                         static_cast<int>(raw->size()), raw->data(), Path(key).c_str()));
  }
}

void Reader::Bytes(std::string_view key, std::string* out) {
  const std::string_view* raw = Lookup(key);
  if (raw == nullptr) return;
  if (!IsString(*raw)) return TypeError(key, *raw, "[]byte");
  // Base64 text has no escapes, so the text between the quotes is decoded where it stands; an
  // escaped or refused text takes the full path, which also words the error.
  std::string_view inner = raw->substr(1, raw->size() - 2);
  if (std::memchr(inner.data(), '\\', inner.size()) == nullptr) {
    if (auto bytes = encoding::StdDecodeLenient(inner)) {
      *out = std::move(*bytes);
      return;
    }
  }
  auto bytes = encoding::StdDecodeLenient(Unquote(*raw));
  if (!bytes) {
    return Fail(Error::Wrap(Sprintf("json: field \"%s\"", Path(key).c_str()), bytes.error()));
  }
  *out = std::move(*bytes);
}

void Reader::StringList(std::string_view key, std::vector<std::string>* out) {
  if (!ok()) return;
  // Unlike a scalar, a list is emptied by null.
  const std::string_view* raw = Find(key);
  if (raw == nullptr) return;
  if (IsNull(*raw)) return out->clear();
  if (raw->front() != '[') return TypeError(key, *raw, "[]string");
  std::vector<std::string_view> elems;
  auto end = ScanElements(*raw, 0, 1, &elems);
  if (!end) return Fail(end.error());
  std::vector<std::string> list;
  list.reserve(elems.size());
  for (std::string_view e : elems) {
    if (IsNull(e)) {
      list.emplace_back();
    } else if (IsString(e)) {
      list.push_back(Unquote(e));
    } else {
      return TypeError(key, e, "string");
    }
  }
  *out = std::move(list);
}

void Reader::Raw(std::string_view key, std::string* out) {
  std::string_view v;
  bool had = ok();
  RawView(key, &v);
  if (had && Find(key) != nullptr) *out = std::string(v);
}

void Reader::RawView(std::string_view key, std::string_view* out) {
  if (!ok()) return;
  const std::string_view* raw = Find(key);
  if (raw != nullptr) *out = *raw;
}

void Reader::RawList(std::string_view key, std::vector<std::string_view>* out) {
  if (!ok()) return;
  const std::string_view* raw = Find(key);
  if (raw == nullptr) return;
  if (IsNull(*raw)) return out->clear();
  if (raw->front() != '[') return TypeError(key, *raw, "array");
  std::vector<std::string_view> elems;
  auto end = ScanElements(*raw, 0, 1, &elems);
  if (!end) return Fail(end.error());
  *out = std::move(elems);
}

void Reader::Object(std::string_view key, const std::function<void(Reader&)>& fn) {
  const std::string_view* raw = Lookup(key);
  if (raw == nullptr) return;
  if (raw->front() != '{') return TypeError(key, *raw, "object");
  Reader sub;
  sub.prefix_ = Path(key) + ".";
  sub.strict_ = strict_;
  auto end = ScanMembers(*raw, 0, 1, &sub.members_);
  if (!end) return Fail(end.error());
  if (strict_) {
    if (auto st = CheckUniqueNames(sub.members_); !st) return Fail(st.error());
  }
  fn(sub);
  if (!sub.ok()) Fail(sub.status().error());
}

void Reader::ObjectList(std::string_view key, const std::function<void(size_t, Reader&)>& fn) {
  const std::string_view* raw = Lookup(key);
  if (raw == nullptr) return;
  if (raw->front() != '[') return TypeError(key, *raw, "array");
  std::vector<std::string_view> elems;
  auto end = ScanElements(*raw, 0, 1, &elems);
  if (!end) return Fail(end.error());
  for (size_t i = 0; i < elems.size(); ++i) {
    Reader sub;
    sub.prefix_ = Path(key) + ".";
    sub.strict_ = strict_;
    if (IsNull(elems[i])) {
      sub.null_ = true;
    } else if (elems[i].front() != '{') {
      return TypeError(key, elems[i], "object");
    } else if (auto e = ScanMembers(elems[i], 0, 2, &sub.members_); !e) {
      return Fail(e.error());
    } else if (strict_) {
      if (auto st = CheckUniqueNames(sub.members_); !st) return Fail(st.error());
    }
    fn(i, sub);
    if (!sub.ok()) return Fail(sub.status().error());
  }
}

void Reader::Value(std::string_view key, boost::json::value* out) {
  const std::string_view* raw = Lookup(key);
  if (raw == nullptr) return;
  auto v = json::Parse(*raw, raw->size());
  if (!v) return Fail(Error::Wrap(Sprintf("json: field \"%s\"", Path(key).c_str()), v.error()));
  *out = std::move(*v);
}

// ---- Writer

void AppendQuoted(std::string& out, std::string_view s, Escape escape) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  const bool escape_html = escape != Escape::kNone;
  while (i < s.size()) {
    if (size_t plain = SkipPlain(s, i, true, escape_html); plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      if (i >= s.size()) break;
    }
    unsigned char c = p[i];
    if (c < 0x80) {
      bool html = c == '<' || c == '>' || c == '&';
      if (c >= 0x20 && c != '"' && c != '\\' && !(html && escape_html)) {
        out += static_cast<char>(c);
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (escape == Escape::kCanonical && (c == '\b' || c == '\f')) {
        out += c == '\b' ? "\\b" : "\\f";
      } else {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      ++i;
      continue;
    }
    uint32_t r;
    size_t n = DecodeRune(p + i, s.size() - i, &r);
    if (r == 0xfffd && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // Valid JSON, but line terminators in JavaScript source.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string Quote(std::string_view s, Escape escape) {
  std::string out;
  AppendQuoted(out, s, escape);
  return out;
}

std::string FormatDouble(double v) {
  if (std::isnan(v) || std::isinf(v)) return {};
  // The shortest digits that read back to v come from the scientific form; the plain form is laid
  // out from them, since a fixed-notation conversion prints every digit of a large integer's
  // binary value (1.2345678901234568e20 as ...683968 instead of ...680000).
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exp = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp);
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  double abs = std::fabs(v);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    out += digits[0];
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  const int n = static_cast<int>(digits.size());
  if (exp < 0) {
    out.append("0.").append(static_cast<size_t>(-exp - 1), '0').append(digits);
  } else if (exp + 1 >= n) {
    out.append(digits).append(static_cast<size_t>(exp + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp + 1)).append(".").append(digits, exp + 1);
  }
  return out;
}

void Writer::Key(std::string_view key) {
  if (body_.size() > 1) body_ += ',';
  AppendQuoted(body_, key, escape_);
  body_ += ':';
}

Writer& Writer::Reserve(size_t bytes) {
  body_.reserve(bytes);
  return *this;
}

Writer& Writer::String(std::string_view key, std::string_view v) {
  Key(key);
  AppendQuoted(body_, v, escape_);
  return *this;
}
Writer& Writer::StringOmitEmpty(std::string_view key, std::string_view v) {
  return v.empty() ? *this : String(key, v);
}

Writer& Writer::Int(std::string_view key, int64_t v) {
  Key(key);
  body_ += std::to_string(v);
  return *this;
}
Writer& Writer::IntOmitEmpty(std::string_view key, int64_t v) {
  return v == 0 ? *this : Int(key, v);
}

Writer& Writer::Uint(std::string_view key, uint64_t v) {
  Key(key);
  body_ += std::to_string(v);
  return *this;
}
Writer& Writer::UintOmitEmpty(std::string_view key, uint64_t v) {
  return v == 0 ? *this : Uint(key, v);
}

Writer& Writer::Bool(std::string_view key, bool v) {
  Key(key);
  body_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::BoolOmitEmpty(std::string_view key, bool v) { return v ? Bool(key, v) : *this; }

Writer& Writer::Double(std::string_view key, double v) {
  Key(key);
  std::string text = FormatDouble(v);
  body_ += text.empty() ? "null" : text;
  return *this;
}
Writer& Writer::DoubleOmitEmpty(std::string_view key, double v) {
  return v == 0 ? *this : Double(key, v);
}

Writer& Writer::Bytes(std::string_view key, std::string_view data) {
  Key(key);
  body_ += '"';
  encoding::AppendStdEncode(body_, data);
  body_ += '"';
  return *this;
}
Writer& Writer::BytesOmitEmpty(std::string_view key, std::string_view data) {
  return data.empty() ? *this : Bytes(key, data);
}

Writer& Writer::Raw(std::string_view key, std::string_view raw) {
  Key(key);
  body_ += raw.empty() ? std::string_view("null") : raw;
  return *this;
}
Writer& Writer::RawOmitEmpty(std::string_view key, std::string_view raw) {
  return raw.empty() ? *this : Raw(key, raw);
}

Writer& Writer::StringList(std::string_view key, const std::vector<std::string>& v) {
  Key(key);
  body_ += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) body_ += ',';
    AppendQuoted(body_, v[i], escape_);
  }
  body_ += ']';
  return *this;
}
Writer& Writer::StringListOmitEmpty(std::string_view key, const std::vector<std::string>& v) {
  return v.empty() ? *this : StringList(key, v);
}

Writer& Writer::RawList(std::string_view key, const std::vector<std::string>& v) {
  Key(key);
  body_ += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) body_ += ',';
    body_ += v[i].empty() ? std::string_view("null") : std::string_view(v[i]);
  }
  body_ += ']';
  return *this;
}
Writer& Writer::RawListOmitEmpty(std::string_view key, const std::vector<std::string>& v) {
  return v.empty() ? *this : RawList(key, v);
}

Writer& Writer::Object(std::string_view key, const Writer& nested) {
  Key(key);
  body_ += nested.body_;
  body_ += '}';
  return *this;
}

Writer& Writer::Null(std::string_view key) {
  Key(key);
  body_ += "null";
  return *this;
}

std::string Writer::Text() && {
  std::string out;
  out.swap(body_);
  out.push_back('}');
  body_.push_back('{');
  return out;
}

std::string Writer::Text() const& {
  std::string out;
  out.reserve(body_.size() + 1);
  out += body_;
  out += '}';
  return out;
}

}  // namespace talvenor::platform::json
