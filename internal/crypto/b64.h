/*
 * Unpadded URL-safe base64 for byte strings; decoding reports malformed text as an error.
 */
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace talvenor::crypto {

platform::Result<std::string> DecodeBase64Url(std::string_view text);
std::string EncodeBase64Url(std::string_view raw);

}  // namespace talvenor::crypto
