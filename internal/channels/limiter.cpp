/*
 * Decides whether a comment or subscription may go ahead now and, if not, how long to wait. Each
 * check prunes old entries, works out the waits and records the event only when no wait is left,
 * all under one lock, so a refused try does not lengthen later waits. Comments face a gap per
 * channel and key as well as an hourly window per key over all channels.
 */
#include "internal/channels/limiter.h"

#include <algorithm>

namespace talvenor::channels {

namespace {

using std::chrono::milliseconds;

// Slow mode far beyond any sensible setting is held to this, so the arithmetic cannot overflow.
constexpr int64_t kMaxSlowModeSeconds = int64_t{10} * 365 * 24 * 3600;
constexpr std::chrono::minutes kPruneEvery{1};

std::string GapKey(std::string_view channel_id, std::string_view who) {
  std::string key;
  key.reserve(channel_id.size() + 1 + who.size());
  key.append(channel_id).append("|").append(who);
  return key;
}

// Times not later than now - window are dropped; with `cap` or more left, the wait until the
// oldest leaves the window.
milliseconds WindowWait(std::deque<platform::WallTime>& times, platform::WallTime now, size_t cap) {
  while (!times.empty() && times.front() <= now - kLimitWindow) times.pop_front();
  // With a cap of 50, 50 times left and the oldest 20 minutes old, the wait is 40 minutes.
  if (times.size() < cap) return milliseconds(0);
  return std::chrono::duration_cast<milliseconds>(kLimitWindow - (now - times.front()));
}

}  // namespace

Limiter::Limiter(platform::WallClock clock, bool unlimited)
    : clock_(std::move(clock)), unlimited_(unlimited) {}

milliseconds Limiter::CommentWait(Time now, std::string_view channel_id, std::string_view who,
                                  milliseconds gap) {
  if (auto it = last_comment_.find(GapKey(channel_id, who)); it != last_comment_.end()) {
    // The gap in force now is used, not the one at recording, so a changed slow mode also applies
    // to an entry still held. A comment 4 s ago with a 10 s gap leaves 6 s.
    auto wait = std::chrono::duration_cast<milliseconds>(gap - (now - it->second.last));
    if (wait > milliseconds(0)) return wait;
  }
  // A lookup by find adds no entry, so a check alone does not grow the map.
  if (auto it = comment_times_.find(std::string(who)); it != comment_times_.end()) {
    return WindowWait(it->second, now, kCommentsPerWindow);
  }
  return milliseconds(0);
}

void Limiter::RecordComment(Time now, std::string_view channel_id, std::string_view who,
                            milliseconds gap) {
  comment_times_[std::string(who)].push_back(now);
  last_comment_[GapKey(channel_id, who)] = Gap{now, now + gap};
}

Limiter::Decision Limiter::AllowComment(std::string_view channel_id, std::string_view author,
                                        int64_t slow_mode_seconds, std::string_view session) {
  if (unlimited_) return {};
  const Time now = platform::Now(clock_);
  // The clamp comes before the conversion to milliseconds. A slow mode of 0 or below ends up as
  // the 10 s minimum, and 60 gives 60 s.
  const milliseconds gap = std::max<milliseconds>(
      std::chrono::seconds(std::clamp<int64_t>(slow_mode_seconds, 0, kMaxSlowModeSeconds)),
      kCommentMinGap);
  // A session equal to the author is left out, or one comment would count twice.
  const bool both = !session.empty() && session != author;
  std::lock_guard lock(mu_);
  PruneLocked(now);
  // Both waits are known before anything is recorded, so a refusal because of the session leaves
  // the author's count alone.
  milliseconds wait = CommentWait(now, channel_id, author, gap);
  if (both) wait = std::max(wait, CommentWait(now, channel_id, session, gap));
  if (wait > milliseconds(0)) return {false, wait};
  RecordComment(now, channel_id, author, gap);
  if (both) RecordComment(now, channel_id, session, gap);
  return {};
}

Limiter::Decision Limiter::AllowSubscribe(std::string_view subscriber) {
  if (unlimited_) return {};
  const Time now = platform::Now(clock_);
  std::lock_guard lock(mu_);
  PruneLocked(now);
  // Taken after the prune, which could erase the entry and leave this reference dangling.
  auto& times = sub_times_[std::string(subscriber)];
  milliseconds wait = WindowWait(times, now, kSubscriptionsPerWindow);
  if (wait > milliseconds(0)) return {false, wait};
  times.push_back(now);
  return {};
}

void Limiter::PruneLocked(Time now) {
  // If the clock was set back, the second test prunes at once and restarts the minute; otherwise
  // pruning would stop until the clock caught up.
  if (now - last_prune_ < kPruneEvery && now >= last_prune_) return;
  last_prune_ = now;
  std::erase_if(last_comment_, [&](const auto& entry) { return entry.second.until <= now; });
  auto prune_times = [&](auto& map) {
    // The newest time is at the back, so once it has left the window the whole entry can go.
    std::erase_if(map, [&](auto& entry) {
      return entry.second.empty() || entry.second.back() <= now - kLimitWindow;
    });
  };
  prune_times(comment_times_);
  prune_times(sub_times_);
}

size_t Limiter::TrackedKeys() const {
  std::lock_guard lock(mu_);
  return last_comment_.size() + comment_times_.size() + sub_times_.size();
}

}  // namespace talvenor::channels
