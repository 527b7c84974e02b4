// The Writer and the string escaping it shares with other encoders.
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding/encoding.h"
#include "platform/json/detail/scan.h"
#include "platform/json/json.h"

namespace talvenor::platform::json {

using detail::DecodeRune;
using detail::SkipPlain;

// Copies runs of plain bytes in one go and handles the rest one character at a time. Every mode
// but kNone also escapes <, > and &. The view s must not point into out, since growing out may
// move its buffer.
void AppendQuoted(std::string& out, std::string_view s, Escape escape) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the two quotes and the unescaped text; escapes can make the result longer.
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
    // A length of one marks a byte that is not valid UTF-8. A genuine U+FFFD in the input takes
    // three bytes and is copied unchanged below.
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

// NaN and infinities give an empty string, which Double turns into null. Zero keeps its sign, so
// -0.0 gives "-0".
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
  // from_chars takes a minus sign but no plus sign, so a plus is stepped over: "1e+21" is read
  // from the "21".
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
  // Zero is below the lower bound but belongs in plain form, hence the separate test. 1.5e-7 has
  // digits "15" and exponent -7 and gives "1.5e-7"; going through an int drops the padding zero of
  // "e-07".
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    out += digits[0];
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  const int n = static_cast<int>(digits.size());
  // Three layouts, by where the point falls. 1.5e-4 gets three zeros after "0." and gives 0.00015;
  // 1.5e3 is padded with two zeros to 1500; 1.25e1 is split after two digits into 12.5.
  if (exp < 0) {
    out.append("0.").append(static_cast<size_t>(-exp - 1), '0').append(digits);
  } else if (exp + 1 >= n) {
    out.append(digits).append(static_cast<size_t>(exp + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp + 1)).append(".").append(digits, exp + 1);
  }
  return out;
}

// The body begins with its opening brace, so a size above one means a member is already there and
// a comma is due. One value must follow each call. Repeated keys are not detected.
void Writer::Key(std::string_view key) {
  if (body_.size() > 1) body_ += ',';
  AppendQuoted(body_, key, escape_);
  body_ += ':';
}

// The size is the total for the body, not room added to what it already holds.
Writer& Writer::Reserve(size_t bytes) {
  body_.reserve(bytes);
  return *this;
}

Writer& Writer::String(std::string_view key, std::string_view v) {
  Key(key);
  AppendQuoted(body_, v, escape_);
  return *this;
}
// Returns before Key runs, so an omitted member leaves neither a comma nor a name behind; the
// other OmitEmpty methods work the same way.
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
// -0.0 equals zero and is left out. NaN does not, so it is written as null.
Writer& Writer::DoubleOmitEmpty(std::string_view key, double v) {
  return v == 0 ? *this : Double(key, v);
}

// Base64 output contains no character that JSON must escape, so it goes between the quotes
// directly.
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

// The text goes in verbatim and must already be one complete JSON value. An empty one becomes
// null, because the key needs a value after it.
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

// Empty elements become null, so the array keeps its length: "1" and "" give [1,null].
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

// A writer's body lacks its closing brace until it is used, so the brace is added here. The nested
// writer is unchanged and can take more members afterwards.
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

// Hands the buffer over without copying and puts the opening brace back, so the writer starts
// again as an empty object.
std::string Writer::Text() && {
  std::string out;
  out.swap(body_);
  out.push_back('}');
  body_.push_back('{');
  return out;
}

// Copies the body and closes only the copy, so members can still be added and the text taken
// again.
std::string Writer::Text() const& {
  std::string out;
  out.reserve(body_.size() + 1);
  out += body_;
  out += '}';
  return out;
}

}  // namespace talvenor::platform::json
