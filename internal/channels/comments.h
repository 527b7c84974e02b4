// The comment store: bucket "comments" of the shared channels file,
// "<channel>/<parent_post_id>/<created_at_ms, 20 digits>-<comment_id>" -> the comment text exactly
// as received. Comments are signed like posts (canonical form without "sig_b64"). A first version
// passes the channel's moderation (comments on, signer not banned, slow mode) and the node's rate
// limiter, and needs a live parent post; later versions come from the author or an admin with
// channel, parent, author and creation time unchanged. Comments are not trimmed: the limiter bounds
// what one key and one session can add.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/channels/channels.h"
#include "internal/channels/limiter.h"
#include "internal/channels/posts.h"
#include "platform/kv/kv.h"

namespace talvenor::channels {

inline constexpr std::string_view kCommentsBucket = "comments";

struct Comment {
  std::string comment_id;  // no "/"
  std::string channel_id;
  std::string parent_post_id;  // no "/"
  std::string author_pub_key;
  int64_t version = 0;
  std::string text;
  int64_t created_at_ms = 0;  // not negative
  int64_t edited_at_ms = 0;
  bool deleted = false;
  std::string signed_by_pub_key;
  int64_t signed_at_ms = 0;
  std::string sig_b64;
};

// Reads a comment text strictly (ErrBadJson with the cause, as ParsePost).
Result<Comment> ParseComment(std::string_view comment_json);

class CommentStore {
 public:
  // Creates the bucket on the shared file when missing. The limiter starts as one of its own.
  static Result<std::shared_ptr<CommentStore>> NewStore(std::shared_ptr<platform::kv::Db> db,
                                                        std::shared_ptr<ChannelLookup> channels,
                                                        std::shared_ptr<PostStore> posts);

  // Checks in this order: ErrBadJson, ErrBadSig; for version 1 ErrUnknownChannel,
  // ErrCommentsDisabled, ErrBannedInChannel, the limiter (ErrSlowMode when slow mode is on and the
  // wait is over 10 s, else ErrRateLimited; *retry_after gets the wait), ErrUnknownPost (a missing
  // or deleted parent; the limiter slot stays used); then against the stored version
  // ErrStaleVersion, ErrImmutableFieldChanged, ErrNotAuthorOrAdmin, or for a new comment version 1
  // (ErrStaleVersion) by its author (ErrNotAuthorOrAdmin). session is the key of the client
  // session that sent the comment (empty for comments from other nodes).
  Result<Comment> Put(std::string_view comment_json, std::string_view session = {},
                      std::chrono::milliseconds* retry_after = nullptr);

  // Comment texts of one post from since_ms on (paged as PostStore::List).
  struct Page {
    std::vector<std::string> comments;
    int64_t next_since_ms = 0;
  };
  Result<Page> List(std::string_view channel_id, std::string_view parent_post_id, int64_t since_ms,
                    size_t limit);
  // The text of the channel's comment with this ID, nullopt when none is stored.
  Result<std::optional<std::string>> TextByID(std::string_view channel_id,
                                              std::string_view comment_id);
  Status DeleteChannel(std::string_view channel_id);
  Result<uint64_t> Count();

  // Replaces the limiter when not null (the node shares one between comments and subscriptions).
  // Set-up only: call before the store serves.
  void SetLimiter(std::shared_ptr<Limiter> limiter);
  Limiter::Decision AllowComment(std::string_view channel_id, std::string_view author,
                                 int64_t slow_mode_seconds, std::string_view session = {});
  Limiter::Decision AllowSubscribe(std::string_view subscriber);

  CommentStore(std::shared_ptr<platform::kv::Db> db, std::shared_ptr<ChannelLookup> channels,
               std::shared_ptr<PostStore> posts)
      : db_(std::move(db)),
        channels_(std::move(channels)),
        posts_(std::move(posts)),
        limiter_(std::make_shared<Limiter>()) {}

 private:
  // The moderation and limiter checks of a first version.
  Status AdmitNew(const Comment& c, std::string_view session,
                  std::chrono::milliseconds* retry_after);

  std::shared_ptr<platform::kv::Db> db_;
  std::shared_ptr<ChannelLookup> channels_;
  std::shared_ptr<PostStore> posts_;
  std::shared_ptr<Limiter> limiter_;
};

}  // namespace talvenor::channels
