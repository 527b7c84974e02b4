// The typed Reader over the members of one object text.
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding/encoding.h"
#include "platform/json/detail/scan.h"
#include "platform/json/json.h"

namespace talvenor::platform::json {

namespace {

// Folds ASCII letters and the two non-ASCII letters whose simple case folding reaches ASCII
// (KELVIN SIGN to 'k', LATIN SMALL LETTER LONG S to 's').
std::string FoldKey(std::string_view key) {
  // Substr clamps at the end of the key, so a multi-byte letter cut short there never matches and
  // its bytes are copied as they are.
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 3) == "\xe2\x84\xaa") {
      out += 'k';
      // The loop's own increment steps over the first byte of the sequence, so only the remaining
      // two are skipped here.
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

// Compares byte by byte with ASCII folding first, which allocates nothing, and builds folded
// copies only when that fails. Lengths may differ and still match: "key" spelled with a KELVIN
// SIGN takes five bytes against three, so unequal sizes alone don't settle the answer.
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
  // Two ASCII texts that get this far differ in length or in some folded letter, so folding them
  // again could not make them equal.
  if (ascii(a) && ascii(b)) return false;
  return FoldKey(a) == FoldKey(b);
}

}  // namespace

// Duplicate names are refused before the flag is set, and from then on lookups compare names byte
// for byte. Only the top level is checked here; Object and ObjectList pass the flag down and check
// each nested object when they open it.
Result<Reader> Reader::ParseStrict(std::string_view text, size_t max_bytes) {
  auto r = Parse(text, max_bytes);
  if (!r) return r;
  if (auto st = CheckUniqueNames(r->members_); !st) return st.error();
  r->strict_ = true;
  return r;
}

// A text that is just null gives a reader with no members and null_ set, so reads on it leave
// their targets alone. Member values are held as views, so the text must outlive the reader.
Result<Reader> Reader::Parse(std::string_view text, size_t max_bytes) {
  if (auto st = detail::CheckSize(text, max_bytes); !st) return st.error();
  Reader r;
  size_t pos = detail::SkipWs(text, 0);
  // The rest after null must be whitespace; otherwise the text goes on to ScanObject, which
  // decides what becomes of it.
  if (text.substr(pos, 4) == "null" && detail::SkipWs(text, pos + 4) == text.size()) {
    r.null_ = true;
    return r;
  }
  auto members = ScanObject(text, max_bytes);
  if (!members) return members.error();
  r.members_ = std::move(*members);
  return r;
}

// Returns null members too, which lets a caller tell an explicit null from an absent key. The
// pointer leads into members_ and lasts only as long as that vector is unchanged.
const std::string_view* Reader::Find(std::string_view key) const {
  // Members apply in text order and a key differing only in case still names the field, so the
  // last member matching either way wins.
  for (size_t i = members_.size(); i > 0; --i) {
    const std::string& name = members_[i - 1].key;
    if (strict_ ? name == key : EqualFold(name, key)) return &members_[i - 1].value;
  }
  return nullptr;
}

// For {"a":1,"A":null} a non-strict search for "a" gives 1 here, while Find gives null.
const std::string_view* Reader::FindValue(std::string_view key) const {
  // A null member changes nothing, so an earlier value of the same key stands.
  for (size_t i = members_.size(); i > 0; --i) {
    const Member& m = members_[i - 1];
    if ((strict_ ? m.key == key : EqualFold(m.key, key)) && !IsNull(m.value)) return &m.value;
  }
  return nullptr;
}

// Ignores the status, so it still answers after a failed read. A key whose members are all null
// counts as missing.
bool Reader::Has(std::string_view key) const { return FindValue(key) != nullptr; }

// Gives nullptr once any read has failed, so a caller can chain reads and check the status once at
// the end; the later ones leave their targets untouched.
const std::string_view* Reader::Lookup(std::string_view key) {
  return ok() ? FindValue(key) : nullptr;
}

// The first error wins. Later ones are dropped, so the status names the field that failed first.
void Reader::Fail(Error e) {
  if (ok()) status_ = std::move(e);
}

// For a nested reader the prefix already ends in a dot: key "b" inside object "a" becomes "a.b".
std::string Reader::Path(std::string_view key) const { return prefix_ + std::string(key); }

// The path uses the key the caller asked for, not the spelling found in the text. The type name is
// a view that need not end in a zero byte, hence the explicit length.
void Reader::TypeError(std::string_view key, std::string_view raw, std::string_view type) {
  Fail(Errorf("json: cannot unmarshal %s into field \"%s\" of type %.*s", detail::KindName(raw),
              Path(key).c_str(), static_cast<int>(type.size()), type.data()));
}

namespace {

// The caller passes the result of Lookup, so a null pointer covers an absent key, a null value and
// an earlier failure alike. The number is parsed into a local, and *out changes only on success.
template <class T>
void ReadInteger(Reader& r, const std::string_view* raw, T* out, const char* type,
                 const std::string& prefix, std::string_view key) {
  if (raw == nullptr) return;
  // Kept as a lambda so that the path string is built only when an error needs it.
  auto path_text = [&] { return prefix + std::string(key); };
  T v{};
  switch (detail::ParseIntegerToken(*raw, &v)) {
    case detail::NumError::kNone:
      *out = v;
      return;
    case detail::NumError::kType:
      r.Fail(Errorf("json: cannot unmarshal %s into field \"%s\" of type %s",
                    detail::KindName(*raw), path_text().c_str(), type));
      return;
    case detail::NumError::kRange:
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
  *out = detail::Unquote(*raw);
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

// In this and the following integer readers the type of out selects the template instance; the
// name string serves only the error text.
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

// As with the integers, *out keeps its old value when the token is not a number or is out of
// range.
void Reader::Double(std::string_view key, double* out) {
  const std::string_view* raw = Lookup(key);
  if (raw == nullptr) return;
  double v = 0;
  switch (detail::ParseDoubleToken(*raw, &v)) {
    case detail::NumError::kNone:
      *out = v;
      return;
    case detail::NumError::kType:
      return TypeError(key, *raw, "float64");
    case detail::NumError::kRange:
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
  // JSON allows a slash to be written as \/, and the slash is a Base64 character, so an escaped
  // text can still hold good data once unquoted.
  auto bytes = encoding::StdDecodeLenient(detail::Unquote(*raw));
  if (!bytes) {
    return Fail(Error::Wrap(Sprintf("json: field \"%s\"", Path(key).c_str()), bytes.error()));
  }
  *out = std::move(*bytes);
}

// Calls Find, not Lookup, to see nulls, and therefore has to test ok() itself. The list is built
// aside, so one bad element leaves *out as it was.
void Reader::StringList(std::string_view key, std::vector<std::string>* out) {
  if (!ok()) return;
  // Unlike a scalar, a list is emptied by null.
  const std::string_view* raw = Find(key);
  if (raw == nullptr) return;
  if (IsNull(*raw)) return out->clear();
  if (raw->front() != '[') return TypeError(key, *raw, "[]string");
  std::vector<std::string_view> elems;
  auto end = detail::ScanElements(*raw, 0, 1, &elems);
  if (!end) return Fail(end.error());
  std::vector<std::string> list;
  list.reserve(elems.size());
  for (std::string_view e : elems) {
    if (IsNull(e)) {
      // A null element becomes an empty string, which keeps the later elements at their positions.
      list.emplace_back();
    } else if (IsString(e)) {
      list.push_back(detail::Unquote(e));
    } else {
      return TypeError(key, e, "string");
    }
  }
  *out = std::move(list);
}

// A null member yields the text "null". The second Find is needed because an empty v alone would
// not show that the key was absent, in which case *out must stay as it is.
void Reader::Raw(std::string_view key, std::string* out) {
  std::string_view v;
  bool had = ok();
  RawView(key, &v);
  if (had && Find(key) != nullptr) *out = std::string(v);
}

// Nothing is copied: the view stays usable only while the text behind it lives.
void Reader::RawView(std::string_view key, std::string_view* out) {
  if (!ok()) return;
  const std::string_view* raw = Find(key);
  if (raw != nullptr) *out = *raw;
}

// Elements come out as raw text of any kind, nulls included; only the outer value is checked to be
// an array.
void Reader::RawList(std::string_view key, std::vector<std::string_view>* out) {
  if (!ok()) return;
  const std::string_view* raw = Find(key);
  if (raw == nullptr) return;
  if (IsNull(*raw)) return out->clear();
  if (raw->front() != '[') return TypeError(key, *raw, "array");
  std::vector<std::string_view> elems;
  auto end = detail::ScanElements(*raw, 0, 1, &elems);
  if (!end) return Fail(end.error());
  *out = std::move(elems);
}

// An absent or null member means fn is not called. The reader given to fn is a local, so fn must
// not keep a reference to it.
void Reader::Object(std::string_view key, const std::function<void(Reader&)>& fn) {
  const std::string_view* raw = Lookup(key);
  if (raw == nullptr) return;
  if (raw->front() != '{') return TypeError(key, *raw, "object");
  Reader sub;
  // Set before fn runs, so errors raised inside already carry the full path and can be passed up
  // unwrapped.
  sub.prefix_ = Path(key) + ".";
  sub.strict_ = strict_;
  auto end = detail::ScanMembers(*raw, 0, 1, &sub.members_);
  if (!end) return Fail(end.error());
  if (strict_) {
    if (auto st = CheckUniqueNames(sub.members_); !st) return Fail(st.error());
  }
  fn(sub);
  // The nested reader is about to go away; without this step its failure would be lost and the
  // outer read would look successful.
  if (!sub.ok()) Fail(sub.status().error());
}

// Elements are checked one at a time just before their call, so fn may already have handled
// earlier elements when a later one fails. StringList, by contrast, delivers all or nothing.
void Reader::ObjectList(std::string_view key, const std::function<void(size_t, Reader&)>& fn) {
  const std::string_view* raw = Lookup(key);
  if (raw == nullptr) return;
  if (raw->front() != '[') return TypeError(key, *raw, "array");
  std::vector<std::string_view> elems;
  auto end = detail::ScanElements(*raw, 0, 1, &elems);
  if (!end) return Fail(end.error());
  for (size_t i = 0; i < elems.size(); ++i) {
    Reader sub;
    // The path carries no index: a bad "b" in any element of "a" is reported as "a.b".
    sub.prefix_ = Path(key) + ".";
    sub.strict_ = strict_;
    if (IsNull(elems[i])) {
      // fn is still called for a null element, with a reader that has no members, so the indexes
      // match the array.
      sub.null_ = true;
    } else if (elems[i].front() != '{') {
      return TypeError(key, elems[i], "object");
    } else if (auto e = detail::ScanMembers(elems[i], 0, 2, &sub.members_); !e) {
      return Fail(e.error());
    } else if (strict_) {
      if (auto st = CheckUniqueNames(sub.members_); !st) return Fail(st.error());
    }
    fn(i, sub);
    if (!sub.ok()) return Fail(sub.status().error());
  }
}

// A null member counts as absent, so *out keeps its old value and does not become a JSON null.
void Reader::Value(std::string_view key, boost::json::value* out) {
  const std::string_view* raw = Lookup(key);
  if (raw == nullptr) return;
  auto v = json::Parse(*raw, raw->size());
  if (!v) return Fail(Error::Wrap(Sprintf("json: field \"%s\"", Path(key).c_str()), v.error()));
  *out = std::move(*v);
}

}  // namespace talvenor::platform::json
