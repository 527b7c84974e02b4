// The post store: bucket "posts" of the shared channels file,
// "<channel>/<created_at_ms, 20 digits>-<post_id>" -> the post text exactly as received, so a
// channel's posts sort by creation time, then ID. Only the newest version of a post is kept, and a
// channel keeps at most max_per_channel posts (the oldest go when a new post arrives).
//
// A post is signed by signed_by_pub_key over the canonical form of its text without "sig_b64"
// (platform/json/canonical.h). Version 1 comes from its author, an admin of the channel; later
// versions (edits, deletions) from the author or any admin, with channel, author and creation time
// unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/channels/channels.h"
#include "platform/kv/kv.h"

namespace talvenor::channels {

inline constexpr std::string_view kPostsBucket = "posts";
inline constexpr size_t kNodeMaxPostsPerChannel = 10000;

struct Post {
  std::string post_id;  // no "/"
  std::string channel_id;
  std::string author_pub_key;
  int64_t version = 0;
  std::string text;
  std::string attachment_json;  // left out when empty
  int64_t created_at_ms = 0;    // not negative
  int64_t edited_at_ms = 0;     // left out when 0
  bool deleted = false;         // left out when false
  std::string signed_by_pub_key;
  int64_t signed_at_ms = 0;
  std::string sig_b64;
};

// Reads a post text strictly; ErrBadJson (with the cause) when it does not parse, or when its
// post_id holds "/" or its created_at_ms is negative (neither could be stored under one key).
Result<Post> ParsePost(std::string_view post_json);

class PostStore {
 public:
  // Creates the bucket on the shared file when missing. max_per_channel 0 keeps every post.
  static Result<std::shared_ptr<PostStore>> NewStore(std::shared_ptr<platform::kv::Db> db,
                                                     std::shared_ptr<ChannelLookup> channels,
                                                     size_t max_per_channel);

  // Checks in this order: ErrBadJson, ErrBadSig, ErrUnknownChannel; then against the stored
  // version ErrStaleVersion, ErrImmutableFieldChanged, ErrNotAuthorOrAdmin; for a new post
  // version 1 (ErrStaleVersion), signed by its author (ErrNotAuthorOrAdmin), who is an admin
  // (ErrNotAdmin). A new post trims the channel to max_per_channel; edits never trim.
  Result<Post> Put(std::string_view post_json);
  // A post another node sent: as Put, except that a post not stored yet may come at any version
  // (other nodes keep only the newest). A later version is then taken when its signer is an admin
  // of the channel, the rights an edit by an admin has; version 1 keeps Put's rule.
  Result<Post> Import(std::string_view post_json);

  // Post texts from since_ms on, at most about limit (see detail::ListPage: a run of one
  // creation time is never split); next_since_ms 0 when nothing follows.
  struct Page {
    std::vector<std::string> posts;
    int64_t next_since_ms = 0;
  };
  Result<Page> List(std::string_view channel_id, int64_t since_ms, size_t limit);
  // The last `limit` post texts in ascending order.
  Result<std::vector<std::string>> ListLast(std::string_view channel_id, size_t limit);

  struct Active {
    bool found = false;
    bool deleted = false;
  };
  Result<Active> GetActive(std::string_view channel_id, std::string_view post_id);
  // The post's text, nullopt when the post is not stored.
  Result<std::optional<std::string>> TextByID(std::string_view channel_id,
                                              std::string_view post_id);

  Status DeleteChannel(std::string_view channel_id);
  // The number of posts of all channels.
  Result<uint64_t> Count();

  PostStore(std::shared_ptr<platform::kv::Db> db, std::shared_ptr<ChannelLookup> channels,
            size_t max_per_channel)
      : db_(std::move(db)), channels_(std::move(channels)), max_per_channel_(max_per_channel) {}

 private:
  Result<Post> Write(std::string_view post_json, bool import);
  // The stored post with this ID, parsed.
  Result<std::optional<Post>> Find(std::string_view channel_id, std::string_view post_id);

  std::shared_ptr<platform::kv::Db> db_;
  std::shared_ptr<ChannelLookup> channels_;
  size_t max_per_channel_;
};

}  // namespace talvenor::channels
