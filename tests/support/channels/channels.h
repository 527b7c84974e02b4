// Channel requests for tests that drive a real node: a signed state published over a client.
#pragma once

#include <string>
#include <string_view>

#include "internal/channels/detail/testing.h"
#include "tests/support/client.h"

namespace talvenor::testsupport {

// Publishes fields signed by signer ("channel_state_publish") and waits up to timeout for the
// reply: its type ("channel_state_publish_ack"), the reason of a "channel_error", or
// "no reply: <why>".
std::string PublishState(Client& c, const channels::testing::SnapshotFields& fields,
                         const Identity& signer, std::string_view req_id, Millis timeout);

}  // namespace talvenor::testsupport
