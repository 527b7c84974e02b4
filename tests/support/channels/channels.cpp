/*
 * Signs a channel snapshot, sends it as one request and folds the outcome into a single string
 * that a test can compare.
 */
#include "tests/support/channels/channels.h"

#include "platform/json/json.h"

namespace talvenor::testsupport {

std::string PublishState(Client& c, const channels::testing::SnapshotFields& fields,
                         const Identity& signer, std::string_view req_id, Millis timeout) {
  // The signer is separate from the identity c logged in with, so the two can differ.
  auto s = channels::testing::SignSnapshot(fields, signer);
  auto f = c.Request("channel_state_publish",
                     platform::json::Writer()
                         .String("channel_id", fields.channel_id)
                         .String("snapshot_json", s.snapshot_json)
                         .String("sig_b64", s.sig_b64)
                         .Text(),
                     req_id, timeout);
  if (!f) return "no reply: " + f.error().message();
  return f->type == "channel_error" ? f->PayloadString("reason") : f->type;
}

}  // namespace talvenor::testsupport
