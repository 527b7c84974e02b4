// libsodium's one initialisation, shared by the files of this component that call into it.
#pragma once

namespace talvenor::platform::crypto::detail {

// True once sodium_init has succeeded; the first call, from whichever thread, performs it.
bool SodiumReady();

}  // namespace talvenor::platform::crypto::detail
