/*
 * Builds a Config by laying config.yaml and then the environment over the built-in defaults.
 * ReadFile turns the file into a map from lower-cased key to YAML node, and a Resolver looks each
 * setting up, first in the environment and then in that map, converts it and checks it. LoadFrom
 * starts from a default Config, passes its fields through the Resolver one after another and stops
 * at the first error, so a caller gets either a complete Config or one message. Load is the same
 * with the working directory and the process environment.
 */
#include "config/config.h"

#include <arpa/inet.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace talvenor::config {
namespace {

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::Status;

constexpr char kFileName[] = "config.yaml";

// A decimal integer with an optional sign and nothing around it.
std::optional<int64_t> ParseInteger(std::string_view text) {
  // from_chars takes a minus sign but no plus, so one leading plus is removed here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Requiring ptr to reach the end refuses "80x" and "1.5", where from_chars would be content with
  // 80 and 1. A value beyond int64_t sets ec.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, which a plain char can hold for
  // non-ASCII bytes, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The file's top-level entries by lower-cased key (keys match without regard to case). Empty when
// the file is missing or cannot be read.
Result<std::map<std::string, YAML::Node>> ReadFile(const std::string& dir) {
  std::map<std::string, YAML::Node> entries;
  std::string path = (dir.empty() ? std::string(".") : dir) + "/" + kFileName;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // Inserting a stream buffer that yields no characters sets the fail bit, so an empty file and a
  // directory of this name also end here with no entries, leaving the defaults in force.
  if (!in || !(text << in.rdbuf())) return entries;
  YAML::Node root;
  try {
    // yaml-cpp reports malformed text by throwing; the exception is turned into an ordinary error
    // here so that callers see only Results.
    root = YAML::Load(text.str());
  } catch (const YAML::Exception& e) {
    return Errorf("%s: %s", kFileName, e.what());
  }
  // A document with nothing but comments or blank lines parses as null and counts as an empty
  // file.
  if (root.IsNull()) return entries;
  if (!root.IsMap())
    return Errorf("%s: the document is not a mapping of keys to values", kFileName);
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) continue;
    // Keys that differ only in case share one slot, and the one visited last wins. Unknown keys
    // are stored too, but nothing looks them up.
    entries[Lower(entry.first.Scalar())] = entry.second;
  }
  return entries;
}

// Where one setting's text came from, for the error message.
struct Source {
  std::string text;
  std::string origin;  // "environment variable PORT" or "config.yaml key \"port\""
};

// Looks up and converts single settings. Integer, Text, IpAddress and List leave out untouched
// when the setting is absent or refused, so the caller puts the default there beforehand. Keys
// must be given in lower case, since that is how the file's map is indexed.
class Resolver {
 public:
  Resolver(const std::map<std::string, YAML::Node>& file, const Getenv& getenv)
      : file_(file), getenv_(getenv) {}

  // The scalar text of a setting from the environment or the file, nullopt when neither has it.
  Result<std::optional<Source>> Scalar(const std::string& key) {
    std::string env_name = Upper(key);
    // A non-empty variable ends the search, so a malformed file entry for the same key goes
    // unnoticed. For "storage_gb" the variable is STORAGE_GB.
    if (auto env = getenv_(env_name); env && !env->empty()) {
      return std::optional<Source>(Source{*env, "environment variable " + env_name});
    }
    auto it = file_.find(key);
    // A key written without a value, such as "port:", is null and treated like a missing one.
    if (it == file_.end() || it->second.IsNull()) return std::optional<Source>();
    std::string origin = std::string(kFileName) + " key \"" + key + "\"";
    if (!it->second.IsScalar()) return Errorf("%s: want a single value", origin.c_str());
    return std::optional<Source>(Source{it->second.Scalar(), origin});
  }

  Status Integer(const std::string& key, int64_t min, int64_t max, int64_t& out) {
    auto source = Scalar(key);
    if (!source) return source.error();
    // There are two layers to unwrap: a failed Result means the entry had the wrong shape, while
    // an empty optional inside a good Result means nobody set it.
    if (!*source) return platform::Ok();
    const Source& s = **source;
    auto value = ParseInteger(s.text);
    if (!value)
      return Errorf("%s: cannot convert \"%s\" to an integer", s.origin.c_str(), s.text.c_str());
    if (*value < min || *value > max) {
      return Errorf("%s: %lld is out of range [%lld, %lld]", s.origin.c_str(),
                    static_cast<long long>(*value), static_cast<long long>(min),
                    static_cast<long long>(max));
    }
    out = *value;
    return platform::Ok();
  }

  Status Text(const std::string& key, std::string& out) {
    auto source = Scalar(key);
    if (!source) return source.error();
    if (*source) out = (*source)->text;
    return platform::Ok();
  }

  Status IpAddress(const std::string& key, std::string& out) {
    auto source = Scalar(key);
    if (!source) return source.error();
    if (!*source) return platform::Ok();
    const Source& s = **source;
    if (!IsIpAddress(s.text)) {
      return Errorf("%s: \"%s\" is not an IP address", s.origin.c_str(), s.text.c_str());
    }
    out = s.text;
    return platform::Ok();
  }

  // A list from the file only: a sequence of single values, or one value as a list of one.
  Status List(const std::string& key, std::vector<std::string>& out) {
    // The environment is not consulted for lists.
    auto it = file_.find(key);
    if (it == file_.end() || it->second.IsNull()) return platform::Ok();
    std::string origin = std::string(kFileName) + " key \"" + key + "\"";
    if (it->second.IsScalar()) {
      out = {it->second.Scalar()};
      return platform::Ok();
    }
    if (!it->second.IsSequence()) return Errorf("%s: want a list of values", origin.c_str());
    // Items are gathered in a local vector so that a bad one halfway through does not leave out
    // partly filled.
    std::vector<std::string> values;
    for (const auto& item : it->second) {
      if (!item.IsScalar()) return Errorf("%s: want a list of values", origin.c_str());
      values.push_back(item.Scalar());
    }
    out = std::move(values);
    return platform::Ok();
  }

 private:
  static std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }

  // Both members are references, so the map and the lookup function must outlive the Resolver; in
  // LoadFrom they do.
  const std::map<std::string, YAML::Node>& file_;
  const Getenv& getenv_;
};

}  // namespace

bool IsIpAddress(const std::string& text) {
  // Sixteen bytes hold an IPv6 address and therefore an IPv4 one too. The parsed bytes are
  // discarded; only the return value 1, meaning a valid literal, matters.
  unsigned char addr[16];
  return inet_pton(AF_INET, text.c_str(), addr) == 1 ||
         inet_pton(AF_INET6, text.c_str(), addr) == 1;
}

Result<Config> LoadFrom(const std::string& dir, const Getenv& getenv) {
  auto file = ReadFile(dir);
  if (!file) return file.error();
  Resolver resolve(*file, getenv);
  Config cfg;

  // Integer writes an int64_t while Port is an int, so the value passes through a local. The cast
  // back cannot lose anything because the range ends at kMaxPort.
  int64_t port = cfg.Port;
  if (auto s = resolve.Integer("port", 1, kMaxPort, port); !s) return s.error();
  cfg.Port = static_cast<int>(port);
  if (auto s = resolve.Text("storage_path", cfg.StoragePath); !s) return s.error();
  // The upper bound is 2^33 - 1, or 8589934591. Shifted left by 30 it gives 2^63 - 2^30, which
  // still fits in int64_t, while 2^33 would give 2^63 and overflow.
  if (auto s = resolve.Integer("storage_gb", 0, (int64_t{1} << 33) - 1, cfg.StorageGB); !s) {
    return s.error();
  }
  if (auto s = resolve.Integer("receive_budget_mb", 1, kMaxReceiveBudgetMB, cfg.ReceiveBudgetMB);
      !s) {
    return s.error();
  }
  if (auto s = resolve.Text("federation_auth", cfg.FederationAuth); !s) return s.error();
  // The comparison is exact, so "Require" is refused. Text does not pass on where the value came
  // from, so this message names the setting but not its source.
  if (cfg.FederationAuth != "check" && cfg.FederationAuth != "require" &&
      cfg.FederationAuth != "off") {
    return Errorf("federation_auth \"%s\": want check, require or off", cfg.FederationAuth.c_str());
  }
  if (auto s = resolve.IpAddress("listen_addr", cfg.ListenAddr); !s) return s.error();
  if (auto s = resolve.List("bootstrap_nodes", cfg.Bootstrap); !s) return s.error();
  return cfg;
}

Result<Config> Load() {
  return LoadFrom(".", [](std::string_view name) -> std::optional<std::string> {
    // A string_view need not end in a null character, which getenv requires, so the name is copied
    // into a string first.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace talvenor::config
