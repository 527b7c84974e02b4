// The canonical signing form of posts and comments: the document's members, less the signature
// member, written with keys in ascending byte order, no whitespace, strings escaped by one fixed
// table and every number as the float64 it denotes. Signers produce these bytes from their own
// object; the node rebuilds them from the text it received and checks the signature over them.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace talvenor::platform::json {

// Nesting deeper than this is refused: the form is built recursively, and every level rescans the
// text below it. Signed documents of this system are nearly flat.
inline constexpr size_t kMaxCanonicalDepth = 100;

// The canonical text of the JSON object `object_text` without its top-level member named `omit`
// (nothing is left out when omit is empty).
//   objects  {"k":v,...}, members sorted by the bytes of their unescaped keys, nested ones too;
//   arrays   [v,...] in order;
//   strings  '"' and '\' backslash-escaped; '<', '>', '&' as \u003c, \u003e, \u0026; U+2028 and
//            U+2029 as \u2028, \u2029; control characters as \b, \f, \n, \r, \t or \u00xx; all
//            else, non-ASCII included, as it is (invalid UTF-8 and lone surrogate escapes read as
//            U+FFFD);
//   numbers  the float64 value in its shortest round-trip form, plain for 1e-6 <= |x| < 1e21 and
//            otherwise as d[.ddd]e±n (1e+21, 1e-7); so integers above 2^53 lose precision;
//   true, false, null as such.
// Fails on text that is not one JSON object, on a name given twice in any object (two readers
// must never take different values out of one signed text), on a number beyond float64's range
// and on nesting beyond kMaxCanonicalDepth.
Result<std::string> CanonicalForm(std::string_view object_text, std::string_view omit);

}  // namespace talvenor::platform::json
