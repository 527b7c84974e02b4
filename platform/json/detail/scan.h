// The text scanner's pieces that the reader and the writer share. Only platform/json includes it.
// The byte-skipping and UTF-8 helpers are inline: they run on every string read or written.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/errors/errors.h"
#include "platform/json/json.h"

namespace talvenor::platform::json::detail {

inline bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline size_t SkipWs(std::string_view s, size_t pos) {
  while (pos < s.size() && IsWs(s[pos])) ++pos;
  return pos;
}

// Sixteen or eight bytes at a time: a word with no quote, backslash or control character (and, as
// asked, no byte of a multi-byte sequence or HTML character) is plain string text whose bytes
// need no look of their own.
inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;

inline uint64_t Load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Non-zero when a byte of v is below 0x20, '"' or '\\' (bytes from 0x80 up never count).
inline uint64_t StringSpecials(uint64_t v) {
  uint64_t q = v ^ (kOnes * '"');
  uint64_t b = v ^ (kOnes * '\\');
  return ((v - kOnes * 0x20) | (q - kOnes) | (b - kOnes)) & ~v & kHighs;
}

// Non-zero when a byte of v is '<', '>' or '&'.
inline uint64_t HtmlSpecials(uint64_t v) {
  uint64_t lt = v ^ (kOnes * '<');
  uint64_t gt = v ^ (kOnes * '>');
  uint64_t amp = v ^ (kOnes * '&');
  return ((lt - kOnes) | (gt - kOnes) | (amp - kOnes)) & ~v & kHighs;
}

// The position of the first byte at or after i that may need a look (or one of the last seven).
inline size_t SkipPlain(std::string_view s, size_t i, bool stop_at_high,
                        bool stop_at_html = false) {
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

// Decodes one UTF-8 sequence at the front of p[0..n). Returns its length and stores the code
// point; an invalid or truncated sequence counts as one byte with *rune = 0xFFFD.
inline size_t DecodeRune(const unsigned char* p, size_t n, uint32_t* rune) {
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

// Fails when text is longer than max_bytes.
Status CheckSize(std::string_view text, size_t max_bytes);

// Unescapes a string token that the scanner accepted. Lone surrogates and invalid UTF-8 become
// U+FFFD, as the decoders of the other implementations do.
std::string Unquote(std::string_view token);

// Scans an object text whose '{' is at pos, containers starting at nesting `depth`; appends its
// members and returns the end position.
Result<size_t> ScanMembers(std::string_view s, size_t pos, size_t depth,
                           std::vector<Member>* members);
// Same for an array whose '[' is at pos.
Result<size_t> ScanElements(std::string_view s, size_t pos, size_t depth,
                            std::vector<std::string_view>* elems);

// The kind of a raw value, named as decode errors name it.
const char* KindName(std::string_view raw);

// Whether raw is exactly one JSON number.
bool IsNumberToken(std::string_view raw);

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

NumError ParseDoubleToken(std::string_view raw, double* out);

}  // namespace talvenor::platform::json::detail
