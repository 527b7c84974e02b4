// The text scanner: validation, the object and array scans, and the decoders of one raw value.
#include "platform/json/json.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/json/detail/scan.h"

namespace talvenor::platform::json {

using detail::CheckSize;
using detail::DecodeRune;
using detail::IsNumberToken;
using detail::KindName;
using detail::NumError;
using detail::ParseDoubleToken;
using detail::ParseIntegerToken;
using detail::ScanElements;
using detail::ScanMembers;
using detail::SkipPlain;
using detail::SkipWs;
using detail::Unquote;

namespace {

// std::string also converts to Error, so results holding text are built explicitly.
Result<std::string> Text(std::string s) { return {boost::system::in_place_value, std::move(s)}; }

// Renders one byte for an error message: a printable one in quotes, any other as hex, so a newline
// gives '\x0a'. The unsigned cast keeps bytes from 0x80 up from turning into negative numbers in
// the format.
std::string Printable(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b == '\'') return "'\\''";
  if (b >= 0x20 && b < 0x7f) return std::string("'") + c + "'";
  return Sprintf("'\\x%02x'", b);
}

// A position at or past the end means that the text ran out, and the context is then ignored;
// callers pass s.size() with "" to report just that. The offset counts from the start of s, which
// may itself be a slice of a larger text.
Error SyntaxError(std::string_view s, size_t pos, const char* context) {
  if (pos >= s.size()) return Error("json: unexpected end of JSON input");
  return Errorf("json: invalid character %s %s (offset %zu)", Printable(s[pos]).c_str(), context,
                pos);
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// pos is at the opening quote; returns the position after the closing quote.
Result<size_t> SkipString(std::string_view s, size_t pos) {
  size_t i = pos + 1;
  while (i < s.size()) {
    // Bytes from 0x80 up are passed over unchecked here; Unquote replaces invalid UTF-8 later.
    // SkipPlain may also stop at an ordinary byte near the end, which the ++i at the bottom of the
    // loop steps over.
    i = SkipPlain(s, i, false);
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (i + 1 >= s.size()) break;
      char e = s[i + 1];
      if (e == 'u') {
        // Only the four hex digits are checked. Whether surrogates pair up does not matter to the
        // scan, since Unquote settles it.
        for (size_t k = 2; k < 6; ++k) {
          if (i + k >= s.size()) return SyntaxError(s, s.size(), "");
          if (!IsHex(s[i + k])) return SyntaxError(s, i + k, "in \\u hexadecimal character escape");
        }
        i += 6;
        continue;
      }
      // strchr also finds the terminating NUL of its list, so a NUL byte after the backslash has
      // to be refused separately.
      if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
        return SyntaxError(s, i + 1, "in string escape code");
      }
      // Both bytes go at once, so an escaped quote cannot end the string, nor an escaped backslash
      // start another escape.
      i += 2;
      continue;
    }
    if (c < 0x20) return SyntaxError(s, i, "in string literal");
    ++i;
  }
  return SyntaxError(s, s.size(), "");
}

// Walks the JSON number grammar and returns the position of the first byte that does not belong to
// it. What follows is left to the caller: "12x" returns 2.
Result<size_t> SkipNumber(std::string_view s, size_t pos) {
  size_t i = pos;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return SyntaxError(s, i, "");
  // Nothing may follow a leading zero within the integer part: for "01" the scan stops after the
  // 0, and the caller meets the 1 as an unexpected byte.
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
  // One byte per open container takes the place of a call frame; the top byte tells which closer
  // and which separator rules apply.
  std::string stack;  // open containers: '{' or '['
  for (;;) {
    // A value is expected here.
    pos = SkipWs(s, pos);
    if (pos >= s.size()) return SyntaxError(s, pos, "");
    char c = s[pos];
    // An empty container is already a finished value. Since c still holds its opening bracket,
    // this flag keeps it out of the scalar branch below, which would refuse that bracket as the
    // start of a value.
    bool closed_empty = false;
    if (c == '{' || c == '[') {
      // depth counts the containers the caller has already opened, so with depth 1 only kMaxDepth
      // - 1 more may be open at once.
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
        // Back to the top of the outer loop, where the member's value is expected.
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
        // Compared byte by byte so that the error points at the first wrong one: "trux" fails at
        // its fourth byte, not at the start of the word.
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
      // With nothing open, the value asked for is complete. Text after it is not looked at;
      // callers check it themselves.
      if (stack.empty()) return pos;
      pos = SkipWs(s, pos);
      if (pos >= s.size()) return SyntaxError(s, pos, "");
      char open = stack.back();
      char close = open == '{' ? '}' : ']';
      if (s[pos] == close) {
        stack.pop_back();
        ++pos;
        // The container just closed is itself a finished value of its parent, so the check
        // repeats; "]]}" unwinds three levels here without reaching the outer loop.
        continue;
      }
      if (s[pos] != ',') {
        return SyntaxError(s, pos,
                           open == '{' ? "after object key:value pair" : "after array element");
      }
      ++pos;
      // The key is read here because the outer loop expects a value. A trailing comma fails either
      // way: {"a":1,} at this quote check, [1,] in the outer loop, where ']' starts no value.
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

// Writes a code point as one to four UTF-8 bytes. The shift binds tighter than the or: U+00E9
// gives 0xc0 | 3 = 0xc3, then 0x80 | 0x29 = 0xa9. Surrogates are not caught here, so the caller
// must have combined or replaced them.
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

// The caller must have checked c with IsHex; other characters yield a meaningless number.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The code unit of a \uXXXX escape at s[i] ('\\'), or -1 when there is none.
int32_t U4(std::string_view s, size_t i) {
  // The length test comes first, so callers may ask about a position at the very end of the text.
  // A code unit lies in 0 to 0xffff and never collides with -1.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t k = 2; k < 6; ++k) {
    if (!IsHex(s[i + k])) return -1;
    v = v << 4 | HexVal(s[i + k]);
  }
  return v;
}

}  // namespace

namespace detail {

Status CheckSize(std::string_view text, size_t max_bytes) {
  if (text.size() > max_bytes) {
    return Errorf("json: text of %zu bytes exceeds the limit of %zu", text.size(), max_bytes);
  }
  return Ok();
}

std::string Unquote(std::string_view token) {
  std::string_view s = token.substr(1, token.size() - 2);
  std::string out;
  // A starting size only. Escapes shrink, but an invalid byte grows from one byte to the three of
  // U+FFFD.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Stops at bytes from 0x80 up as well, because these must be decoded to find invalid
    // sequences. When nothing can be skipped, the byte at i is handled below.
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
          // i is already past the first escape, so this looks at whatever directly follows it.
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
    // The length tells an invalid byte from a genuine U+FFFD, which takes three bytes and is
    // copied. Invalid input advances one byte at a time, so the truncated sequence e6 97 becomes
    // two replacement characters.
    if (r == 0xfffd && n == 1) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Keys are unescaped copies, but values are views into s, so the text must outlive the members.
// After a failure the vector keeps the members read so far, and the caller has to discard it.
Result<size_t> ScanMembers(std::string_view s, size_t pos, size_t depth,
                           std::vector<Member>* members) {
  ++pos;
  pos = SkipWs(s, pos);
  if (pos < s.size() && s[pos] == '}') return pos + 1;
  for (;;) {
    // Reached again after each comma, where a '}' is refused, so a trailing comma is an error.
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
    // The slice starts and ends exactly at the value, without whitespace. Decoders depend on this:
    // the first byte tells the kind, and IsNull compares the whole slice.
    members->push_back(Member{std::move(key), s.substr(start, *end - start)});
    pos = SkipWs(s, *end);
    if (pos >= s.size()) return SyntaxError(s, pos, "");
    if (s[pos] == '}') return pos + 1;
    if (s[pos] != ',') return SyntaxError(s, pos, "after object key:value pair");
    ++pos;
  }
}

// Keeps the elements in text order as views into s, under the same lifetime rule as ScanMembers.
// SkipValue checks each element fully, nested containers included, though only the outer slice is
// recorded.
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

// Judges by the first byte alone, so it fits values that were scanned before; anything
// unrecognised is called a number.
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
  // The scan must use up the whole view: "12x" and "1 " are not number tokens.
  return end && *end == raw.size();
}

NumError ParseDoubleToken(std::string_view raw, double* out) {
  // The grammar check has to come first, since from_chars by itself also takes spellings such as
  // "inf" and "nan" that JSON lacks.
  if (!IsNumberToken(raw)) return NumError::kType;
  double v = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // from_chars gives this one code for both 1e400 and 1e-400 and leaves v untouched. strtod tells
  // them apart, returning infinity for the first; it needs a terminated string, hence the copy.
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

}  // namespace detail

namespace {

Error ValueTypeError(std::string_view raw, std::string_view type) {
  return Errorf("json: cannot unmarshal %s into %.*s", KindName(raw), static_cast<int>(type.size()),
                type.data());
}

Error RangeError(std::string_view raw, std::string_view type) {
  return Errorf("json: cannot unmarshal number %.*s into %.*s", static_cast<int>(raw.size()),
                raw.data(), static_cast<int>(type.size()), type.data());
}

// Shared by the signed and unsigned decoders. Null reads as zero. A number written with a fraction
// or exponent, even 1.0 or 1e2, is a range error rather than a type error, and so is -1 for an
// unsigned type, where from_chars accepts no minus sign.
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

// Checks the text without building or keeping anything. Nesting starts at 0 because no container
// is open yet, whereas the object and array scans start at 1 for the one they have entered.
Status Validate(std::string_view text, size_t max_bytes) {
  if (auto st = CheckSize(text, max_bytes); !st) return st.error();
  auto end = SkipValue(text, 0, 0);
  if (!end) return end.error();
  size_t pos = SkipWs(text, *end);
  // Exactly one value is allowed, with whitespace around it: "{} x" fails at offset 3.
  if (pos != text.size()) return SyntaxError(text, pos, "after top-level value");
  return Ok();
}

namespace {

// Boost.JSON refuses a \uXXXX escape of a surrogate without its partner, which the reader (like
// the decoders of the other implementations) takes as U+FFFD. Returns the text with each such
// escape written as \ufffd, or an empty string when it has none.
std::string MendLoneSurrogates(std::string_view text) {
  std::string out;
  // End of the input already carried over into out. It doubles as the sign that something was
  // mended: an escape sits inside a string, so after the first one this is at least 7.
  size_t copied = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      // An escaped quote never gets here, since the backslash branch steps over it, so each quote
      // seen opens or closes a string.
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
        // With the loop's own ++i this passes the 12 bytes of both escapes; the 5 at the bottom
        // likewise passes the 6 of one.
        i += 11;
        continue;
      }
      out.append(text.substr(copied, i - copied));
      // Six bytes replace six, so offsets in the mended text match those in the original.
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
  // Otherwise Boost.JSON would refuse strings holding invalid UTF-8, which the scanner accepts.
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  std::string mended;
  if (text.find("\\u") != std::string_view::npos) mended = MendLoneSurrogates(text);
  boost::json::value v = boost::json::parse(mended.empty() ? text : mended, ec, {}, opts);
  if (ec) return Errorf("json: %s", ec.message().c_str());
  return v;
}

// Splits the top level only: member values stay raw views into text, which must outlive the
// result. Nested values are checked for syntax, but duplicate names are let through; callers who
// care run CheckUniqueNames.
Result<std::vector<Member>> ScanObject(std::string_view text, size_t max_bytes) {
  if (auto st = CheckSize(text, max_bytes); !st) return st.error();
  size_t pos = SkipWs(text, 0);
  if (pos >= text.size() || text[pos] != '{') {
    // A syntax error takes precedence over the wrong kind of value.
    if (auto st = Validate(text, max_bytes); !st) return st.error();
    // Validate has passed, so pos is at the first byte of a real value and KindName can name it.
    return ValueTypeError(text.substr(pos), "object");
  }
  std::vector<Member> members;
  auto end = ScanMembers(text, pos, 1, &members);
  if (!end) return end.error();
  pos = SkipWs(text, *end);
  if (pos != text.size()) return SyntaxError(text, pos, "after top-level value");
  return members;
}

// An exact comparison, so raw must be a slice without surrounding whitespace, as the scans
// produce.
bool IsNull(std::string_view raw) { return raw == "null"; }

// Null reads as the empty string, in line with the zero and false of the other decoders. The token
// is scanned again because Unquote does no checking of its own.
Result<std::string> ParseString(std::string_view raw) {
  if (IsNull(raw)) return Text("");
  if (!IsString(raw)) return ValueTypeError(raw, "value of type string");
  auto end = SkipString(raw, 0);
  if (!end) return end.error();
  // The closing quote must be the last byte; "a"b fails at offset 3.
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

// The counterpart of ScanObject for arrays, with the same order of errors: bad syntax is reported
// before a wrong kind of value.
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
    // Each key is compared with those before it, at most 16 * 15 / 2 = 120 comparisons.
    for (size_t i = 1; i < members.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (members[i].key == members[j].key) {
          return Errorf("json: duplicate member \"%s\"", members[i].key.c_str());
        }
      }
    }
    return Ok();
  }
  // Sorting views leaves the members in their order and copies no key text.
  std::vector<std::string_view> names;
  names.reserve(members.size());
  for (const Member& m : members) names.push_back(m.key);
  std::sort(names.begin(), names.end());
  // Sorting puts equal names side by side, so neighbours are enough. The name reported is the
  // smallest duplicate in byte order, while the loop above reports the first repeat in text order.
  auto dup = std::adjacent_find(names.begin(), names.end());
  if (dup != names.end()) return Errorf("json: duplicate member \"%s\"", std::string(*dup).c_str());
  return Ok();
}

}  // namespace talvenor::platform::json
