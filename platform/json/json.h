// JSON records: a typed reader and one writer.
//
// Reading follows the strict-decoder conventions every peer of this system uses: unknown keys are
// ignored, a value of the wrong type fails the decode with an error naming the field, byte fields
// are standard padded base64, null or a missing key leaves the zero value, an integer that is
// fractional or does not fit its type fails. When a key occurs twice the last occurrence wins; a
// key that matches no field exactly matches one that differs only in ASCII letter case.
//
// The reader works on the text itself, so any member's value can also be taken byte for byte as it
// was received (signed texts, forwarded payloads are never re-serialised).
//
// Writing builds an object in insertion order, with "left out when empty" forms, raw members copied
// as they stand, and the standard string escaping (HTML characters and U+2028/U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD).
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace talvenor::platform::json {

// Texts longer than this are refused unless the caller gives its own bound.
inline constexpr size_t kDefaultMaxBytes = 64 << 20;
// Deeper nesting of arrays and objects is refused.
inline constexpr size_t kMaxDepth = 10000;

// Checks that text is exactly one JSON value (surrounding whitespace allowed).
Status Validate(std::string_view text, size_t max_bytes = kDefaultMaxBytes);

// Document trees are built and destroyed recursively, so they get a smaller nesting bound that
// keeps hostile input far from the end of a thread's stack.
inline constexpr size_t kMaxTreeDepth = 1000;

// Parses one JSON value with Boost.JSON, for callers that want a document tree.
Result<boost::json::value> Parse(std::string_view text, size_t max_bytes = kDefaultMaxBytes);

// One top-level member of an object text: the key unescaped, the value as its exact source bytes
// (a view into the scanned text, without surrounding whitespace).
struct Member {
  std::string key;
  std::string_view value;
};
// Validates that text is one JSON object and returns its members in text order, duplicates kept.
Result<std::vector<Member>> ScanObject(std::string_view text, size_t max_bytes = kDefaultMaxBytes);
// Validates that text is one JSON array and returns its elements' raw values in order.
Result<std::vector<std::string_view>> ScanArray(std::string_view text,
                                                size_t max_bytes = kDefaultMaxBytes);
// Fails when two members share one name (compared exactly, after unescaping).
Status CheckUniqueNames(const std::vector<Member>& members);

// Decoders of a single raw JSON value (as a Member holds it). Same rules as the Reader.
Result<std::string> ParseString(std::string_view raw);  // a JSON string (null: "")
Result<int64_t> ParseInt64(std::string_view raw);
Result<uint64_t> ParseUint64(std::string_view raw);
Result<bool> ParseBool(std::string_view raw);
Result<double> ParseDouble(std::string_view raw);
// True when raw is the literal null.
bool IsNull(std::string_view raw);
// True when raw is a JSON string.
inline bool IsString(std::string_view raw) { return !raw.empty() && raw.front() == '"'; }

// Reads the members of one object text into typed fields. Each getter leaves its output alone when
// the key is absent or null, and on the first failure records it: later getters do nothing and
// status() returns that failure ("json: cannot unmarshal string into field \"ts\" of type int64").
// A Reader keeps views into the text, which must outlive it.
class Reader {
 public:
  // An object text. The literal null reads as an object without members; any other non-object
  // value fails.
  static Result<Reader> Parse(std::string_view text, size_t max_bytes = kDefaultMaxBytes);
  // The strict form for signed documents, so that every reader takes the same values out of the
  // same bytes: a key names a field only when it is spelt exactly so, and an object (this one or
  // a nested one read through Object/ObjectList) that names one member twice fails.
  static Result<Reader> ParseStrict(std::string_view text, size_t max_bytes = kDefaultMaxBytes);

  Reader() = default;

  void String(std::string_view key, std::string* out);
  void Bool(std::string_view key, bool* out);
  void Int64(std::string_view key, int64_t* out);
  void Int32(std::string_view key, int32_t* out);
  void Int(std::string_view key, int* out);
  void Uint64(std::string_view key, uint64_t* out);
  void Uint32(std::string_view key, uint32_t* out);
  void Uint8(std::string_view key, uint8_t* out);
  void Double(std::string_view key, double* out);
  // Standard padded base64 text decoded to bytes.
  void Bytes(std::string_view key, std::string* out);
  // A list of strings; null elements read as "".
  void StringList(std::string_view key, std::vector<std::string>* out);
  // The value's exact source bytes; null is kept as the text "null".
  void Raw(std::string_view key, std::string* out);
  void RawView(std::string_view key, std::string_view* out);
  // The raw elements of an array.
  void RawList(std::string_view key, std::vector<std::string_view>* out);
  // A nested object: fn reads it with its own Reader (called only when the value is an object;
  // errors inside name the path "outer.inner").
  void Object(std::string_view key, const std::function<void(Reader&)>& fn);
  // An array of objects: fn is called once per element, with its index (null elements included,
  // as readers without members).
  void ObjectList(std::string_view key, const std::function<void(size_t, Reader&)>& fn);
  // The value as a document tree.
  void Value(std::string_view key, boost::json::value* out);

  // True when the key is present with a value other than null (in any of its occurrences).
  bool Has(std::string_view key) const;
  // The raw value of the key's last occurrence (exact or case-folded match), or nullptr.
  const std::string_view* Find(std::string_view key) const;
  // True when the text was the literal null.
  bool is_null() const { return null_; }
  // Every member in text order.
  const std::vector<Member>& members() const { return members_; }

  // Records a failure of the caller's own checks (kept only when no earlier failure exists).
  void Fail(Error e);
  const Status& status() const { return status_; }
  bool ok() const { return !status_.has_error(); }

 private:
  std::string Path(std::string_view key) const;
  void TypeError(std::string_view key, std::string_view raw, std::string_view type);
  const std::string_view* Lookup(std::string_view key);
  const std::string_view* FindValue(std::string_view key) const;

  std::vector<Member> members_;
  std::string prefix_;  // "outer." for nested readers
  bool null_ = false;
  bool strict_ = false;
  Status status_;
};

// How strings are escaped when written.
enum class Escape {
  kHtml,  // '<', '>', '&' as \u003c, \u003e, \u0026 (the standard encoder's default)
  kNone,  // those three characters as they are
  // As kHtml, with backspace and form feed as \b and \f (the canonical signing form's table).
  kCanonical,
};

// Appends s as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view s, Escape escape = Escape::kHtml);
std::string Quote(std::string_view s, Escape escape = Escape::kHtml);
// A number the way the standard encoder prints a float64 (shortest form; exponent form below 1e-6
// and from 1e21). NaN and infinities have no JSON form: the result is empty.
std::string FormatDouble(double v);

// Builds one object text, members in call order. "OmitEmpty" forms leave the member out when the
// value is empty text, zero, false, empty bytes, an empty list or empty raw text.
class Writer {
 public:
  explicit Writer(Escape escape = Escape::kHtml) : escape_(escape) {}

  Writer& String(std::string_view key, std::string_view v);
  Writer& StringOmitEmpty(std::string_view key, std::string_view v);
  Writer& Int(std::string_view key, int64_t v);
  Writer& IntOmitEmpty(std::string_view key, int64_t v);
  Writer& Uint(std::string_view key, uint64_t v);
  Writer& UintOmitEmpty(std::string_view key, uint64_t v);
  Writer& Bool(std::string_view key, bool v);
  Writer& BoolOmitEmpty(std::string_view key, bool v);
  // NaN and infinities are written as null (they have no JSON form).
  Writer& Double(std::string_view key, double v);
  Writer& DoubleOmitEmpty(std::string_view key, double v);
  // Standard padded base64.
  Writer& Bytes(std::string_view key, std::string_view data);
  Writer& BytesOmitEmpty(std::string_view key, std::string_view data);
  // A JSON value copied as it stands (it must be valid JSON; empty raw text is written as null).
  Writer& Raw(std::string_view key, std::string_view raw);
  Writer& RawOmitEmpty(std::string_view key, std::string_view raw);
  // An empty list is written as [].
  Writer& StringList(std::string_view key, const std::vector<std::string>& v);
  Writer& StringListOmitEmpty(std::string_view key, const std::vector<std::string>& v);
  // A list of raw JSON values (for example nested Writers' texts).
  Writer& RawList(std::string_view key, const std::vector<std::string>& v);
  Writer& RawListOmitEmpty(std::string_view key, const std::vector<std::string>& v);
  Writer& Object(std::string_view key, const Writer& nested);
  Writer& Null(std::string_view key);

  // Room for a text of about this many bytes, for callers that know it.
  Writer& Reserve(size_t bytes);

  // The object text so far, closed: "{...}". The rvalue form hands over the buffer and leaves the
  // writer empty.
  std::string Text() const&;
  std::string Text() &&;
  // Whether any member was written.
  bool empty() const { return body_.size() == 1; }

 private:
  void Key(std::string_view key);

  Escape escape_;
  std::string body_ = "{";  // the open text, without its closing brace
};

}  // namespace talvenor::platform::json
