// The local subscribers of each channel: bucket "channel_subs" of the shared channels file,
// "<channel>/<subscriber key>" -> {"subscribed_at_ms"} of the first subscription. Used for
// subscriber counts, the admins' subscriber list and post notifications.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/channels/channels.h"
#include "platform/clock/clock.h"
#include "platform/kv/kv.h"

namespace talvenor::channels {

inline constexpr std::string_view kSubsBucket = "channel_subs";

class SubStore {
 public:
  // Creates the bucket on the shared file when missing; now stamps subscriptions (the system
  // clock when empty).
  static Result<std::shared_ptr<SubStore>> NewStore(std::shared_ptr<platform::kv::Db> db,
                                                    platform::WallClock now = {});

  // Subscribes once: a second subscription keeps the first time. The key is a session key, which
  // never holds "/" (anything else is refused by the database key check or here).
  Status Subscribe(std::string_view channel_id, std::string_view pub_key);
  Status Unsubscribe(std::string_view channel_id, std::string_view pub_key);
  // The subscriber keys in ascending order.
  Result<std::vector<std::string>> List(std::string_view channel_id);
  Result<uint64_t> CountChannel(std::string_view channel_id);
  Status DeleteChannel(std::string_view channel_id);
  Result<uint64_t> Count();

  SubStore(std::shared_ptr<platform::kv::Db> db, platform::WallClock now)
      : db_(std::move(db)), now_(std::move(now)) {}

 private:
  std::shared_ptr<platform::kv::Db> db_;
  platform::WallClock now_;
};

}  // namespace talvenor::channels
