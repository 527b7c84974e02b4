#pragma once

#include <string>

#include "platform/errors/errors.h"

namespace talvenor::wakegate {

// The whole file, or "open <path>: <reason>" / "read <path>: <reason>". Files over 16 MiB are
// refused: no key or list file of this program is that large.
platform::Result<std::string> ReadFile(const std::string& path);

}  // namespace talvenor::wakegate
