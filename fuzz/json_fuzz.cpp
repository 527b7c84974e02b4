// JSON texts: the hand-written scanner, Boost.JSON and the typed reader must agree on what is
// JSON, and members copied through the writer must scan back byte for byte.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz/fuzz.h"
#include "platform/json/json.h"

namespace json = talvenor::platform::json;
using talvenor::fuzz::AsText;

namespace {

// What a text already known to be valid JSON holds outside its strings: its deepest nesting, and
// whether a number's exponent has ten digits or more. Boost.JSON refuses an exponent beyond its
// integer range although the text is JSON; Go's decoder refuses such numbers as well.
struct Shape {
  size_t depth = 0;
  bool huge_exponent = false;
};

Shape Measure(std::string_view s) {
  Shape shape;
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      shape.depth = std::max(shape.depth, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == 'e' || c == 'E') {
      size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      size_t digits = 0;
      while (j + digits < s.size() && s[j + digits] >= '0' && s[j + digits] <= '9') ++digits;
      if (digits >= 10) shape.huge_exponent = true;
    }
  }
  return shape;
}

void CheckScalars(std::string_view raw) {
  if (json::IsString(raw)) {
    auto s = json::ParseString(raw);
    FUZZ_CHECK(s.has_value());
    // Unescaping yields valid UTF-8, which quoting keeps as it is in either escape form.
    for (json::Escape e : {json::Escape::kHtml, json::Escape::kNone}) {
      auto back = json::ParseString(json::Quote(*s, e));
      FUZZ_CHECK(back && *back == *s);
    }
  }
  if (auto v = json::ParseInt64(raw)) {
    auto back = json::ParseInt64(std::to_string(*v));
    FUZZ_CHECK(back && *back == *v);
  }
  if (auto v = json::ParseUint64(raw)) {
    auto back = json::ParseUint64(std::to_string(*v));
    FUZZ_CHECK(back && *back == *v);
  }
  if (auto v = json::ParseDouble(raw)) {
    FUZZ_CHECK(std::isfinite(*v));
    std::string text = json::FormatDouble(*v);
    FUZZ_CHECK(!text.empty());
    auto back = json::ParseDouble(text);
    FUZZ_CHECK(back && std::memcmp(&*back, &*v, sizeof(double)) == 0);
  }
  (void)json::ParseBool(raw);
  if (json::IsNull(raw)) FUZZ_CHECK(raw == "null");
}

void Read(json::Reader& r, int depth) {
  std::string s;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double d = 0;
  bool b = false;
  std::vector<std::string> list;
  std::vector<std::string_view> raws;
  boost::json::value v;
  // A few of the text's own keys, so the getters meet the values that are there.
  size_t n = std::min<size_t>(r.members().size(), 4);
  for (size_t k = 0; k < n; ++k) {
    std::string key = r.members()[k].key;
    switch (k) {
      case 0:
        r.String(key, &s);
        r.Bytes(key, &s);
        break;
      case 1:
        r.Int64(key, &i64);
        r.Uint64(key, &u64);
        r.Double(key, &d);
        r.Bool(key, &b);
        break;
      case 2:
        r.StringList(key, &list);
        r.RawList(key, &raws);
        break;
      default:
        r.Value(key, &v);
        break;
    }
    FUZZ_CHECK(r.Find(key) != nullptr);
    if (depth < 3) {
      r.Object(key, [&](json::Reader& inner) { Read(inner, depth + 1); });
      r.ObjectList(key, [&](size_t, json::Reader& inner) { Read(inner, depth + 1); });
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);

  bool valid = json::Validate(text).has_value();
  auto tree = json::Parse(text);
  if (tree) FUZZ_CHECK(valid);
  if (valid) {
    Shape shape = Measure(text);
    if (shape.depth <= json::kMaxTreeDepth && !shape.huge_exponent) FUZZ_CHECK(tree.has_value());
  }
  if (valid)
    CheckScalars(
        text.substr(text.find_first_not_of(" \t\r\n"),
                    text.find_last_not_of(" \t\r\n") - text.find_first_not_of(" \t\r\n") + 1));

  auto members = json::ScanObject(text);
  if (members) {
    FUZZ_CHECK(valid);
    if (tree) FUZZ_CHECK(tree->is_object());
    json::Writer w;
    for (const json::Member& m : *members) {
      FUZZ_CHECK(json::Validate(m.value).has_value());
      CheckScalars(m.value);
      w.Raw(m.key, m.value);
    }
    std::string copy = w.Text();
    auto again = json::ScanObject(copy);
    FUZZ_CHECK(again && again->size() == members->size());
    for (size_t i = 0; i < members->size(); ++i) {
      FUZZ_CHECK((*again)[i].key == (*members)[i].key);
      FUZZ_CHECK((*again)[i].value == (*members)[i].value);
    }
  } else if (valid && tree) {
    FUZZ_CHECK(!tree->is_object());
  }

  auto reader = json::Reader::Parse(text);
  if (reader) {
    FUZZ_CHECK(members.has_value() || reader->is_null());
    Read(*reader, 0);
  } else {
    FUZZ_CHECK(!members.has_value());
  }
  return 0;
}
