/*
 * Rewrites a JSON object's text into one fixed byte form by recursing over raw slices of the
 * input. CanonicalForm first proves that the text is a single object, then AppendObject and
 * AppendValue call each other, each container level rescanning its own slice and appending to one
 * shared string. A failure travels up as a Status, and the partly written output is dropped.
 */
#include "platform/json/canonical.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/json/json.h"

namespace talvenor::platform::json {
namespace {

Status AppendValue(std::string& out, std::string_view raw, size_t depth);

Status AppendObject(std::string& out, std::string_view raw, size_t depth, std::string_view omit) {
  auto members = ScanObject(raw);
  if (!members) return members.error();
  // Runs before the omitted member is filtered out, so a repeated omitted name is refused too.
  if (auto st = CheckUniqueNames(*members); !st) return st;
  std::vector<const Member*> order;
  order.reserve(members->size());
  for (const Member& m : *members) {
    if (omit.empty() || m.key != omit) order.push_back(&m);
  }
  // std::string compares as unsigned bytes (char_traits<char>::lt), which is the order wanted.
  std::sort(order.begin(), order.end(),
            [](const Member* a, const Member* b) { return a->key < b->key; });
  out += '{';
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) out += ',';
    AppendQuoted(out, order[i]->key, Escape::kCanonical);
    out += ':';
    if (auto st = AppendValue(out, order[i]->value, depth + 1); !st) return st;
  }
  out += '}';
  return Ok();
}

Status AppendValue(std::string& out, std::string_view raw, size_t depth) {
  // The top object is level 1 and its values level 2, so 99 nested arrays under a member reach 100
  // and pass. Scalars count as a level too.
  if (depth > kMaxCanonicalDepth) {
    return Errorf("json: canonical form nested deeper than %zu", kMaxCanonicalDepth);
  }
  switch (raw.front()) {
    case '{':
      // The empty omit keeps nested members that share the omitted name.
      return AppendObject(out, raw, depth, {});
    case '[': {
      auto elems = ScanArray(raw);
      if (!elems) return elems.error();
      out += '[';
      for (size_t i = 0; i < elems->size(); ++i) {
        if (i > 0) out += ',';
        if (auto st = AppendValue(out, (*elems)[i], depth + 1); !st) return st;
      }
      out += ']';
      return Ok();
    }
    case '"': {
      auto s = ParseString(raw);
      if (!s) return s.error();
      AppendQuoted(out, *s, Escape::kCanonical);
      return Ok();
    }
    case 't':
    case 'f':
    case 'n':
      // Validated already: the literal stands as it is.
      out += raw;
      return Ok();
    default: {
      auto v = ParseDouble(raw);
      if (!v) return v.error();
      out += FormatDouble(*v);
      return Ok();
    }
  }
}

}  // namespace

Result<std::string> CanonicalForm(std::string_view object_text, std::string_view omit) {
  auto members = ScanObject(object_text);
  if (!members) return members.error();
  std::string out;
  out.reserve(object_text.size());
  // ScanObject has allowed only whitespace around the object, so the first '{' and last '}' are
  // its own.
  size_t start = object_text.find('{');
  size_t end = object_text.rfind('}');
  if (auto st = AppendObject(out, object_text.substr(start, end - start + 1), 1, omit); !st) {
    return st.error();
  }
  return {boost::system::in_place_value, std::move(out)};
}

}  // namespace talvenor::platform::json
