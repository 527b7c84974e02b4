// The admin web interface (web/admin/dist), embedded into the binary at build time.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "internal/adminapi/adminapi.h"

namespace talvenor::node {

// Path ("/index.html", "/assets/app.js", ...) → the file.
std::map<std::string, adminapi::StaticFile, std::less<>> AdminFiles();

}  // namespace talvenor::node
