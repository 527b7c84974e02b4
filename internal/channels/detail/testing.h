// Signed channel documents for tests, built as a client builds them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/channels/comments.h"
#include "internal/channels/posts.h"
#include "internal/channels/subs.h"
#include "tests/support/client.h"
#include "tests/support/process/process.h"

namespace talvenor::channels::testing {

using testsupport::Identity;

// A snapshot text and its signature (over the exact text).
struct SignedSnapshot {
  std::string snapshot_json;
  std::string sig_b64;
};

struct SnapshotFields {
  std::string channel_id = "chan";
  int64_t version = 0;
  std::string created_by;  // the creator's key
  std::vector<std::string> admins;
  bool comments_enabled = true;
  int64_t slow_mode_seconds = 0;
  std::vector<std::string> banned;
  std::string name = "Channel";
  std::string handle;  // left out when empty
};
SignedSnapshot SignSnapshot(const SnapshotFields& fields, const Identity& signer);

struct ItemFields {
  std::string id = "p1";  // post_id or comment_id
  std::string channel_id = "chan";
  std::string parent_post_id;  // comments only
  std::string author;          // the author's key
  int64_t version = 1;
  std::string text = "hello";
  int64_t created_at_ms = 1700000000000;
  bool deleted = false;
};
// Post and comment texts signed by signer in the canonical form.
std::string SignPost(const ItemFields& fields, const Identity& signer);
std::string SignComment(const ItemFields& fields, const Identity& signer);

// "sig_b64" added as the last member of an object text, signed over its canonical form.
std::string SignDocument(std::string doc, const Identity& signer);

// Every store on one fresh channels file in a temporary directory, the comment store with a
// limiter on the given clock.
struct Stores {
  explicit Stores(platform::WallClock clock = {}, size_t max_posts = kNodeMaxPostsPerChannel);

  tests::process::TempDir dir;
  std::shared_ptr<platform::kv::Db> db;
  std::shared_ptr<Store> channels;
  std::shared_ptr<PostStore> posts;
  std::shared_ptr<CommentStore> comments;
  std::shared_ptr<SubStore> subs;
  std::shared_ptr<Limiter> limiter;
};

}  // namespace talvenor::channels::testing
