// The text forms of flag values: numbers with Go's prefixes and underscores, booleans, durations,
// and the quoted and shortest forms the usage text prints.
#include "platform/flags/detail/values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "platform/flags/flags.h"

namespace talvenor::platform::flags {

namespace detail {

// Malformed text gets this error; a well-formed number too large for its type gets ErrRange. Each
// is a function-local static, built once on first call even when threads race for it, and returned
// by reference.
const Error& ErrParse() {
  static const Error e = Error::Sentinel("parse error");
  return e;
}

const Error& ErrRange() {
  static const Error e = Error::Sentinel("value out of range");
  return e;
}

namespace {

// Folds ASCII letters only, whatever the locale, and passes every other byte through unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits (a base prefix counts as a digit).
bool UnderscoreOk(std::string_view s) {
  // The kind of the last character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. An underscore needs '0' just before it and a digit just
  // after, so "1_000" and "0x_ff" pass while "_1", "1__0", "1_" and "1_.5" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

// An unsigned integer with its base taken from the prefix: 0x / 0o / 0b / a leading 0 (octal).
Result<uint64_t> ParseUnsigned(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return ErrParse();
  int base = 10;
  if (s[0] == '0') {
    // The size of at least 3 demands a character after the prefix. A bare "0x" falls to the octal
    // branch, where x is no octal digit, so it is ErrParse.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      // For "0" itself this leaves nothing to scan and n stays 0; "010" is 8, and "08" fails
      // because 8 is not below the base.
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  bool overflow = false;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return ErrParse();
    }
    if (d >= base) return ErrParse();
    // Tests n * base + d against the 64-bit maximum without computing it, since that sum could
    // wrap. The scan goes on after an overflow so that a bad character further along still yields
    // ErrParse rather than ErrRange.
    if (n > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Judged on text, not s, because the prefix removed from s counts as a digit: "0x_1" is
  // accepted.
  if (underscores && !UnderscoreOk(text)) return ErrParse();
  if (overflow) return ErrRange();
  return n;
}

Result<int64_t> ParseSigned(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = ParseUnsigned(s);
  if (!u) return u.error();
  // The negative side reaches one further: "-9223372036854775808" has magnitude 2^63, and 0 - 2^63
  // in unsigned arithmetic has the bits of the int64_t minimum. ParseUnsigned takes no sign, so
  // "+-5" fails there.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (*u > limit) return ErrRange();
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

Result<double> ParseFloat(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string lower;
  for (char c : s) lower += Lower(c);
  if (lower == "inf" || lower == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan" && s.size() == text.size()) return std::numeric_limits<double>::quiet_NaN();
  if (s.find('_') != std::string_view::npos && !UnderscoreOk(text)) return ErrParse();
  std::string digits;
  for (char c : s) {
    if (c != '_') digits += c;
  }
  auto fmt = std::chars_format::general;
  if (digits.size() > 2 && digits[0] == '0' && Lower(digits[1]) == 'x') {
    // from_chars in hex format takes no 0x prefix; strtod below needs it, so it is put back there.
    digits.erase(0, 2);
    fmt = std::chars_format::hex;
    // Hexadecimal floats need their binary exponent.
    if (digits.find_first_of("pP") == std::string::npos) return ErrParse();
  }
  // The one permitted sign is already gone, and from_chars would itself take a leading minus, so
  // "--1" and "0x-1p4" have to be stopped here.
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return ErrParse();
  double v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, fmt);
  if (p != digits.data() + digits.size()) return ErrParse();
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports too large and too small alike and leaves v untouched. strtod tells them
    // apart: "1e400" becomes infinite and is ErrRange, while "1e-400" becomes 0 and is returned as
    // a value.
    v = std::strtod((fmt == std::chars_format::hex ? "0x" + digits : digits).c_str(), nullptr);
    if (std::isinf(v)) return ErrRange();
  } else if (ec != std::errc()) {
    return ErrParse();
  }
  return neg ? -v : v;
}

// Exact spellings only, with no case folding: "tRUE", "yes" and the empty string are ErrParse.
Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return ErrParse();
}

std::string FormatFloat(double v) {
  // Shortest digits; exponent form when the exponent is below -4 or at least 6 ("1e+06").
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  // The exponent is read back from the printed digits: 1000000 gives "1e+06", so atoi sees "+06"
  // and that text is returned; 100000 has exponent 5 and is printed again as "100000".
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return sci;
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// The quoted form used for string defaults in the usage text.
std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that bytes of 0x80 and above are not negative and taken for control characters;
    // UTF-8 text goes out unchanged.
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += Sprintf("\\x%02x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace detail

namespace {

std::string FormatFraction(uint64_t frac, int prec) {
  // frac has prec digits; trailing zeros are dropped, and so is the point when nothing is left.
  std::string digits;
  // Takes exactly prec digits from the low end, which keeps leading zeros: 50 with prec 3 gives
  // "050", then ".05".
  for (int i = 0; i < prec; ++i) {
    digits.insert(digits.begin(), static_cast<char>('0' + frac % 10));
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? std::string() : "." + digits;
}

}  // namespace

using detail::ErrParse;
using detail::ErrRange;
using detail::ParseSigned;
using detail::ParseUnsigned;

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  using std::chrono::nanoseconds;
  // Built from the whole text, sign included, because s is eaten away below.
  const Error invalid =
      Errorf("invalid duration \"%.*s\"", static_cast<int>(text.size()), text.data());
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that may stand without a unit, signed or not.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return invalid;
  // One above the int64_t maximum, so that a negative duration can reach the minimum; positive
  // ones are held to one less at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid;
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Past this test v * 10 + 9 is at most 2^63 + 1, which cannot wrap, so the comparison after
      // the step is sound.
      if (v > (kLimit - 1) / 10) return invalid;  // overflow
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction is f / scale: ".25" gives f = 25 and scale = 100. Digits beyond the range of f
    // change neither, but are still consumed.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        if (f > (std::numeric_limits<uint64_t>::max() >> 1) / 10) {
          overflow = true;  // further digits cannot change the result
          continue;
        }
        uint64_t next = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        f = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A point needs a digit on at least one side: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid;
    // The unit runs up to the next digit or point, so "1h30m" is read as 1 h, then 30 m. A space
    // or an inner sign becomes part of an unknown unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) {
      return Errorf("missing unit in duration \"%.*s\"", static_cast<int>(text.size()),
                    text.data());
    }
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unit_text == "ns") unit = 1;
    // Three spellings of one unit; the second is the one FormatDuration writes, so its output can
    // be read back.
    if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs") unit = 1000;
    if (unit_text == "ms") unit = 1000 * 1000;
    if (unit_text == "s") unit = 1000 * 1000 * 1000;
    if (unit_text == "m") unit = 60ull * 1000 * 1000 * 1000;
    if (unit_text == "h") unit = 3600ull * 1000 * 1000 * 1000;
    if (unit == 0) {
      return Errorf("unknown unit \"%.*s\" in duration \"%.*s\"",
                    static_cast<int>(unit_text.size()), unit_text.data(),
                    static_cast<int>(text.size()), text.data());
    }
    // Divides the limit so that the test itself cannot wrap; the largest whole number of hours is
    // 2562047.
    if (v > kLimit / unit) return invalid;
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale 10, which adds 1800000000000 ns. The cast drops anything below
      // a nanosecond: "1.5ns" is 1.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid;
    }
    total += v;
    if (total > kLimit) return invalid;
  }
  if (neg) return nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid;
  return nanoseconds(static_cast<int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negated as unsigned because the int64_t minimum has no positive counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Below a second a single unit is used: 1500 gives prec 3 and pow 1000, so the whole part 1 and
  // the fraction 500 become "1.5" before the unit.
  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xc2\xb5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t pow = 1;
    for (int i = 0; i < prec; ++i) pow *= 10;
    out = std::to_string(u / pow) + FormatFraction(u % pow, prec) + unit;
  } else {
    std::string secs =
        std::to_string(u / 1000000000 % 60) + FormatFraction(u % 1000000000, 9) + "s";
    uint64_t minutes = u / 1000000000 / 60;
    if (minutes > 0) {
      uint64_t hours = minutes / 60;
      std::string mins = std::to_string(minutes % 60) + "m";
      // Once there are hours, zero minutes and seconds stay: 3600 s is "1h0m0s", while 90.5 s is
      // "1m30.5s". Hours are not folded into days.
      out = (hours > 0 ? std::to_string(hours) + "h" : std::string()) + mins + secs;
    } else {
      out = secs;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace talvenor::platform::flags
