/*
 * Stores posts as their signed JSON text, keyed by channel, creation time and ID, so that key
 * order within a channel is time order. Put and Import share one write path: parse, verify the
 * signature, look up the signer's rights, then apply the version and author rules and trim old
 * posts in a single transaction. A post ID alone does not give the key, so finding a post means
 * walking its channel's entries.
 */
#include "internal/channels/posts.h"

#include "internal/channels/detail/keys.h"
#include "platform/json/json.h"

namespace talvenor::channels {

namespace json = platform::json;
namespace kv = platform::kv;

Result<Post> ParsePost(std::string_view post_json) {
  auto r = json::Reader::ParseStrict(post_json);
  if (!r) return Error::Detail(ErrBadJson(), r.error().message());
  Post p;
  r->String("post_id", &p.post_id);
  r->String("channel_id", &p.channel_id);
  r->String("author_pub_key", &p.author_pub_key);
  r->Int64("version", &p.version);
  r->String("text", &p.text);
  r->String("attachment_json", &p.attachment_json);
  r->Int64("created_at_ms", &p.created_at_ms);
  r->Int64("edited_at_ms", &p.edited_at_ms);
  r->Bool("deleted", &p.deleted);
  r->String("signed_by_pub_key", &p.signed_by_pub_key);
  r->Int64("signed_at_ms", &p.signed_at_ms);
  r->String("sig_b64", &p.sig_b64);
  // The reads above do not report errors one by one; the reader keeps them and they are checked
  // once here, before any field is relied on.
  if (!r->ok()) return Error::Detail(ErrBadJson(), r->status().error().message());
  // A "/" in the ID would break the key shape by which a channel's own entries are told from those
  // of a channel whose ID starts with it.
  if (!detail::IsKeyComponent(p.post_id)) return Error::Detail(ErrBadJson(), "post_id holds '/'");
  // Keys hold the time as 20 digits, which has no form for a negative number.
  if (p.created_at_ms < 0) return Error::Detail(ErrBadJson(), "negative created_at_ms");
  return p;
}

namespace {

// A stored value whose post ID matches; values that do not parse are skipped.
std::optional<Post> MatchStored(std::string_view key, std::string_view prefix,
                                std::string_view value, std::string_view post_id) {
  auto rest = detail::ParseItemRest(key.substr(prefix.size()));
  // The ID is compared from the key first, so only the matching entry has its JSON parsed.
  if (!rest || rest->id != post_id) return std::nullopt;
  auto post = ParsePost(value);
  if (!post) return std::nullopt;
  return std::move(*post);
}

}  // namespace

Result<std::shared_ptr<PostStore>> PostStore::NewStore(std::shared_ptr<kv::Db> db,
                                                       std::shared_ptr<ChannelLookup> channels,
                                                       size_t max_per_channel) {
  if (auto st = db->CreateBuckets({std::string(kPostsBucket)}); !st) return st.error();
  return std::make_shared<PostStore>(std::move(db), std::move(channels), max_per_channel);
}

Result<Post> PostStore::Put(std::string_view post_json) { return Write(post_json, false); }

Result<Post> PostStore::Import(std::string_view post_json) { return Write(post_json, true); }

// The import flag matters only for a post that is not stored yet: it lets an admin's signature
// bring in a version above 1. Edits of stored posts follow the same rules either way.
Result<Post> PostStore::Write(std::string_view post_json, bool import) {
  auto post = ParsePost(post_json);
  if (!post) return post.error();
  // The signature is verified first, because the rights looked up next belong to the key that the
  // post merely names as its signer.
  if (auto st = detail::VerifyDocument(post_json, post->signed_by_pub_key, post->sig_b64); !st) {
    return st.error();
  }
  // Asked before the write transaction: no transaction may start inside another.
  auto signer_admin = channels_->IsAdmin(post->channel_id, post->signed_by_pub_key);
  if (!signer_admin) return signer_admin.error();
  // An empty answer means the channel is not known, which differs from a known channel where the
  // signer is no admin.
  if (!signer_admin->has_value()) return ErrUnknownChannel();
  const bool is_admin = **signer_admin;

  const std::string prefix = detail::Prefix(post->channel_id);
  const std::string key = detail::ItemKey(prefix, post->created_at_ms, post->post_id);
  auto st = db_->Update([&](kv::Txn& txn) -> Status {
    std::optional<Post> stored;
    std::string stored_key;
    // The whole channel is searched instead of reading the new key directly: a resent post with a
    // changed creation time has another key and would otherwise pass as a new post.
    auto walk = detail::Walk(txn, kPostsBucket, prefix, detail::IsItemRest,
                             [&](std::string_view k, std::string_view v) {
                               stored = MatchStored(k, prefix, v, post->post_id);
                               if (stored) stored_key = k;
                               return !stored;
                             });
    if (!walk) return walk;
    if (stored) {
      // An equal version is refused too. With 3 stored, 2 and 3 are stale, while 4 or 7 may
      // replace it.
      if (stored->version >= post->version) return ErrStaleVersion();
      if (stored->channel_id != post->channel_id ||
          stored->author_pub_key != post->author_pub_key ||
          stored->created_at_ms != post->created_at_ms) {
        return ErrImmutableFieldChanged();
      }
      // The author may still edit a post after losing admin rights; anyone else must be an admin
      // now.
      if (post->signed_by_pub_key != stored->author_pub_key && !is_admin) {
        return ErrNotAuthorOrAdmin();
      }
      // The old entry is removed by the key it was found under, so one copy remains even if that
      // key differs from the new one.
      if (auto del = txn.Delete(kPostsBucket, stored_key); !del) return del;
      return txn.Put(kPostsBucket, key, post_json);
    }
    if (import && post->version > 1) {
      // No earlier version is stored to compare with, so being the author is not enough here and
      // an admin must vouch for the post.
      if (!is_admin) return ErrNotAuthorOrAdmin();
    } else {
      // The order of these checks decides the error: a stranger's own version 1 passes the first
      // two and gets ErrNotAdmin.
      if (post->version != 1) return ErrStaleVersion();
      if (post->signed_by_pub_key != post->author_pub_key) return ErrNotAuthorOrAdmin();
      // The author is the signer here, so the signer's rights are the author's.
      if (!is_admin) return ErrNotAdmin();
    }
    if (auto put = txn.Put(kPostsBucket, key, post_json); !put) return put;
    // A maximum of 0 means no limit. Edits returned earlier, as they do not raise the number of
    // posts.
    if (max_per_channel_ == 0) return platform::Ok();
    auto keys = detail::Keys(txn, kPostsBucket, prefix, detail::IsItemRest);
    if (!keys) return keys.error();
    // Keys come oldest first and include the new post. With 5 keys and a maximum of 3, the first 2
    // go. Adding on the left avoids an unsigned wrap when there are fewer keys than the maximum.
    for (size_t i = 0; i + max_per_channel_ < keys->size(); ++i) {
      if (auto del = txn.Delete(kPostsBucket, (*keys)[i]); !del) return del;
    }
    return platform::Ok();
  });
  if (!st) return st.error();
  return post;
}

Result<PostStore::Page> PostStore::List(std::string_view channel_id, int64_t since_ms,
                                        size_t limit) {
  Page out;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    auto page = detail::ListPage(txn, kPostsBucket, detail::Prefix(channel_id), since_ms, limit);
    if (!page) return page.error();
    out.posts = std::move(page->items);
    out.next_since_ms = page->next_since_ms;
    return platform::Ok();
  });
  if (!st) return st.error();
  return out;
}

Result<std::vector<std::string>> PostStore::ListLast(std::string_view channel_id, size_t limit) {
  std::vector<std::string> out;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    auto items = detail::ListLast(txn, kPostsBucket, detail::Prefix(channel_id), limit);
    if (!items) return items.error();
    out = std::move(*items);
    return platform::Ok();
  });
  if (!st) return st.error();
  return out;
}

Result<std::optional<Post>> PostStore::Find(std::string_view channel_id, std::string_view post_id) {
  std::optional<Post> found;
  const std::string prefix = detail::Prefix(channel_id);
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    return detail::Walk(txn, kPostsBucket, prefix, detail::IsItemRest,
                        [&](std::string_view k, std::string_view v) {
                          // Each visit overwrites the result, and the walk stops at the first
                          // match, so a match is not lost to a later entry.
                          found = MatchStored(k, prefix, v, post_id);
                          return !found;
                        });
  });
  if (!st) return st.error();
  return found;
}

Result<PostStore::Active> PostStore::GetActive(std::string_view channel_id,
                                               std::string_view post_id) {
  auto post = Find(channel_id, post_id);
  if (!post) return post.error();
  if (!post->has_value()) return Active{};
  // A deleted post is still stored, as a version with its deleted flag set, so it counts as
  // existing.
  return Active{true, (*post)->deleted};
}

Result<std::optional<std::string>> PostStore::TextByID(std::string_view channel_id,
                                                       std::string_view post_id) {
  auto post = Find(channel_id, post_id);
  if (!post) return post.error();
  // No value means the post is not stored; a stored post with empty text gives an empty string
  // instead.
  if (!post->has_value()) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*post)->text));
}

Status PostStore::DeleteChannel(std::string_view channel_id) {
  return db_->Update([&](kv::Txn& txn) -> Status {
    // The filter spares channels that share the prefix. For channel "a", a key of channel "a/b"
    // also starts with "a/", but its rest holds another "/" and is kept.
    return detail::DeleteAll(txn, kPostsBucket, detail::Prefix(channel_id), detail::IsItemRest);
  });
}

// Counts the entries of the whole bucket, over all channels.
Result<uint64_t> PostStore::Count() { return db_->Count(kPostsBucket); }

}  // namespace talvenor::channels
