// The value forms the flag set parses and prints, shared by its two files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace talvenor::platform::flags::detail {

// "parse error" and "value out of range": the causes of an "invalid value" refusal.
const Error& ErrParse();
const Error& ErrRange();

// An unsigned integer with its base taken from the prefix: 0x / 0o / 0b / a leading 0 (octal);
// underscores may separate digits.
Result<uint64_t> ParseUnsigned(std::string_view text);
// As ParseUnsigned, with an optional sign.
Result<int64_t> ParseSigned(std::string_view text);
Result<double> ParseFloat(std::string_view text);
// 1, 0, t, f, T, F, true, false, TRUE, FALSE, True, False.
Result<bool> ParseBool(std::string_view s);
// The shortest text that reads back as v.
std::string FormatFloat(double v);
// The quoted form used for string defaults in the usage text.
std::string QuoteText(std::string_view s);

}  // namespace talvenor::platform::flags::detail
