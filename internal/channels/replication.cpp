/*
 * Defines the one shared error that WithDeadline returns when time runs out.
 */
#include "internal/channels/replication.h"

namespace talvenor::channels {

const platform::Error& ErrDeadline() {
  static const platform::Error e = platform::Error::Sentinel("deadline exceeded");
  return e;
}

}  // namespace talvenor::channels
