// The channel rate limiter, one per node, shared by comments and subscriptions. In memory only.
//
// Comments: one author may comment in one channel at most every max(slow mode, 10 s), and at most
// 50 times an hour in all channels. Subscriptions: 20 an hour per subscriber. A comment counts for
// its signer and also for the session that sent it, so a session cannot slip past the limits by
// signing with fresh keys. Entries whose windows have passed are dropped as time goes on, so the
// maps hold only keys that were active lately.
//
// Safe from any thread (one mutex, never held beyond a check).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/clock/clock.h"

namespace talvenor::channels {

inline constexpr std::chrono::seconds kCommentMinGap{10};
inline constexpr std::chrono::hours kLimitWindow{1};
inline constexpr size_t kCommentsPerWindow = 50;
inline constexpr size_t kSubscriptionsPerWindow = 20;

class Limiter {
 public:
  // unlimited: every check allows at once (off in the node).
  explicit Limiter(platform::WallClock clock = {}, bool unlimited = false);

  struct Decision {
    bool allowed = true;
    std::chrono::milliseconds retry_after{0};  // when refused: how long until a retry can pass
  };

  // Records and allows a comment of `author` (and of `session`, when it is another non-empty key)
  // in the channel, or refuses with the longest wait any of them still has to sit out.
  Decision AllowComment(std::string_view channel_id, std::string_view author,
                        int64_t slow_mode_seconds, std::string_view session = {});
  // Records and allows a subscription request of the subscriber, or refuses with its wait.
  Decision AllowSubscribe(std::string_view subscriber);

  // Keys held, for tests and diagnostics.
  size_t TrackedKeys() const;

 private:
  using Time = platform::WallTime;
  struct Gap {
    Time last;
    Time until;  // the end of the gap this comment imposes
  };

  std::chrono::milliseconds CommentWait(Time now, std::string_view channel_id, std::string_view who,
                                        std::chrono::milliseconds gap);
  void RecordComment(Time now, std::string_view channel_id, std::string_view who,
                     std::chrono::milliseconds gap);
  // Drops the entries whose windows ended; at most once a minute.
  void PruneLocked(Time now);

  platform::WallClock clock_;
  bool unlimited_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Gap> last_comment_;  // "<channel>|<key>"
  std::unordered_map<std::string, std::deque<Time>> comment_times_;
  std::unordered_map<std::string, std::deque<Time>> sub_times_;
  Time last_prune_{};
};

}  // namespace talvenor::channels
