#include "cmd/wakegate/jws.h"

#include "platform/encoding/encoding.h"

namespace talvenor::wakegate {

using platform::Result;

Result<std::string> Compact(std::string_view header_json, std::string_view claims_json,
                            Result<std::string> (*sign)(const PrivateKey&, std::string_view),
                            const PrivateKey& key) {
  std::string text = platform::encoding::RawUrlEncode(header_json);
  text.push_back('.');
  text += platform::encoding::RawUrlEncode(claims_json);
  Result<std::string> sig = sign(key, text);
  if (!sig) return sig.error();
  text.push_back('.');
  text += platform::encoding::RawUrlEncode(*sig);
  return {boost::system::in_place_value, std::move(text)};
}

}  // namespace talvenor::wakegate
