#include "platform/flags/flags.h"

namespace talvenor::platform::flags {

struct FlagSet::Flag {};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
FlagSet::~FlagSet() = default;

}  // namespace talvenor::platform::flags
