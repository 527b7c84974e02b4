/*
 * Stores signed comments under keys that order them by channel, parent post and creation time. Put
 * parses and verifies a text, then either admits a first version through moderation, limiter and
 * parent checks or looks up the signer's admin rights, and last compares it with the stored
 * version and writes it in one update transaction. Reads and deletions walk a key prefix with a
 * filter from the detail helpers, since the prefix of one channel can also begin the keys of
 * another. The channel lookup and the post store are consulted before the transaction opens.
 */
#include "internal/channels/comments.h"

#include <algorithm>

#include "internal/channels/detail/keys.h"
#include "platform/json/json.h"

namespace talvenor::channels {

namespace json = platform::json;
namespace kv = platform::kv;

// The reads of the single fields are not checked one by one; the reader's status is tested once
// after the last of them, before a value is used.
Result<Comment> ParseComment(std::string_view comment_json) {
  auto r = json::Reader::ParseStrict(comment_json);
  if (!r) return Error::Detail(ErrBadJson(), r.error().message());
  Comment c;
  r->String("comment_id", &c.comment_id);
  r->String("channel_id", &c.channel_id);
  r->String("parent_post_id", &c.parent_post_id);
  r->String("author_pub_key", &c.author_pub_key);
  r->Int64("version", &c.version);
  r->String("text", &c.text);
  r->Int64("created_at_ms", &c.created_at_ms);
  r->Int64("edited_at_ms", &c.edited_at_ms);
  r->Bool("deleted", &c.deleted);
  r->String("signed_by_pub_key", &c.signed_by_pub_key);
  r->Int64("signed_at_ms", &c.signed_at_ms);
  r->String("sig_b64", &c.sig_b64);
  if (!r->ok()) return Error::Detail(ErrBadJson(), r->status().error().message());
  // Both IDs become parts of the key, where "/" separates. channel_id may hold one: the rest
  // filters tell "chan" and "chan/post" apart, which works only while the other two parts are free
  // of it.
  if (!detail::IsKeyComponent(c.comment_id) || !detail::IsKeyComponent(c.parent_post_id)) {
    return Error::Detail(ErrBadJson(), "comment_id or parent_post_id holds '/'");
  }
  // A negative time would put a minus sign among the 20 digits of the key, and ParseItemRest would
  // then pass over the entry in every walk.
  if (c.created_at_ms < 0) return Error::Detail(ErrBadJson(), "negative created_at_ms");
  return c;
}

Result<std::shared_ptr<CommentStore>> CommentStore::NewStore(
    std::shared_ptr<kv::Db> db, std::shared_ptr<ChannelLookup> channels,
    std::shared_ptr<PostStore> posts) {
  if (auto st = db->CreateBuckets({std::string(kCommentsBucket)}); !st) return st.error();
  return std::make_shared<CommentStore>(std::move(db), std::move(channels), std::move(posts));
}

void CommentStore::SetLimiter(std::shared_ptr<Limiter> limiter) {
  // Ignoring null keeps limiter_ set from the constructor on, so the Allow methods can use it
  // unchecked.
  if (limiter) limiter_ = std::move(limiter);
}

Limiter::Decision CommentStore::AllowComment(std::string_view channel_id, std::string_view author,
                                             int64_t slow_mode_seconds, std::string_view session) {
  return limiter_->AllowComment(channel_id, author, slow_mode_seconds, session);
}

Limiter::Decision CommentStore::AllowSubscribe(std::string_view subscriber) {
  return limiter_->AllowSubscribe(subscriber);
}

// The order matters: a comment refused for a closed channel or a ban returns before the limiter is
// asked and so uses no slot.
Status CommentStore::AdmitNew(const Comment& c, std::string_view session,
                              std::chrono::milliseconds* retry_after) {
  auto enabled = channels_->CommentsEnabled(c.channel_id);
  if (!enabled) return enabled.error();
  // An empty optional means the channel is not known, which differs from a failed lookup and from
  // comments being off.
  if (!enabled->has_value()) return ErrUnknownChannel();
  if (!**enabled) return ErrCommentsDisabled();
  auto moderation = channels_->GetModeration(c.channel_id);
  if (!moderation) return moderation.error();
  if (!moderation->has_value()) return ErrUnknownChannel();
  const auto& banned = (*moderation)->banned_pub_keys;
  // The session too: a banned user signing with a fresh key is still the banned user.
  for (std::string_view who : {std::string_view(c.signed_by_pub_key), session}) {
    // An empty session must be skipped, as it names nobody.
    if (!who.empty() && std::find(banned.begin(), banned.end(), who) != banned.end()) {
      return ErrBannedInChannel();
    }
  }
  const int64_t slow = (*moderation)->slow_mode_seconds;
  auto decision = AllowComment(c.channel_id, c.signed_by_pub_key, slow, session);
  if (!decision.allowed) {
    if (retry_after != nullptr) *retry_after = decision.retry_after;
    // Only the length of the wait picks the error. With slow mode at 60 s and 9 s gone, 51 s
    // remain and the answer is ErrSlowMode; at 12 s with 11 s gone, 1 s remains and it is
    // ErrRateLimited.
    return slow > 0 && decision.retry_after > kCommentMinGap ? ErrSlowMode() : ErrRateLimited();
  }
  auto parent = posts_->GetActive(c.channel_id, c.parent_post_id);
  if (!parent) return parent.error();
  if (!parent->found || parent->deleted) return ErrUnknownPost();
  return platform::Ok();
}

Result<Comment> CommentStore::Put(std::string_view comment_json, std::string_view session,
                                  std::chrono::milliseconds* retry_after) {
  auto c = ParseComment(comment_json);
  if (!c) return c.error();
  if (auto st = detail::VerifyDocument(comment_json, c->signed_by_pub_key, c->sig_b64); !st) {
    return st.error();
  }
  bool is_admin = false;
  if (c->version == 1) {
    if (auto st = AdmitNew(*c, session, retry_after); !st) return st.error();
  } else {
    // Versions below 1 come this way too and end in ErrStaleVersion, whether or not the comment is
    // stored. An unknown channel gives no admin rights rather than an error of its own.
    auto admin = channels_->IsAdmin(c->channel_id, c->signed_by_pub_key);
    if (!admin) return admin.error();
    is_admin = admin->value_or(false);
  }
  const std::string prefix = detail::Prefix(c->channel_id, c->parent_post_id);
  const std::string key = detail::ItemKey(prefix, c->created_at_ms, c->comment_id);
  auto st = db_->Update([&](kv::Txn& txn) -> Status {
    std::optional<Comment> stored;
    std::string stored_key;
    // The ID stands after the time in the key, so a stored version cannot be fetched by ID alone.
    // Walking the parent's items also finds it when the new text claims another created_at_ms,
    // which is then refused as a changed field.
    auto walk =
        detail::Walk(txn, kCommentsBucket, prefix, detail::IsItemRest,
                     [&](std::string_view k, std::string_view v) {
                       // The dereference relies on IsItemRest, which has already parsed this same
                       // rest.
                       if (detail::ParseItemRest(k.substr(prefix.size()))->id != c->comment_id) {
                         return true;
                       }
                       auto parsed = ParseComment(v);
                       if (!parsed) return true;
                       // Both are copied out because they are used after the walk, when its cursor
                       // is gone.
                       stored = std::move(*parsed);
                       stored_key = k;
                       return false;
                     });
    if (!walk) return walk;
    if (stored) {
      // An equal version is stale as well, so sending the same text twice does not rewrite it.
      if (stored->version >= c->version) return ErrStaleVersion();
      if (stored->channel_id != c->channel_id || stored->parent_post_id != c->parent_post_id ||
          stored->author_pub_key != c->author_pub_key ||
          stored->created_at_ms != c->created_at_ms) {
        return ErrImmutableFieldChanged();
      }
      // The author is taken from the stored version, not from the new text.
      if (c->signed_by_pub_key != stored->author_pub_key && !is_admin) {
        return ErrNotAuthorOrAdmin();
      }
      if (auto del = txn.Delete(kCommentsBucket, stored_key); !del) return del;
    } else {
      if (c->version != 1) return ErrStaleVersion();
      // Admin rights do not help here: nobody can open a comment in another author's name.
      if (c->signed_by_pub_key != c->author_pub_key) return ErrNotAuthorOrAdmin();
    }
    return txn.Put(kCommentsBucket, key, comment_json);
  });
  if (!st) return st.error();
  return c;
}

Result<CommentStore::Page> CommentStore::List(std::string_view channel_id,
                                              std::string_view parent_post_id, int64_t since_ms,
                                              size_t limit) {
  Page out;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    auto page = detail::ListPage(txn, kCommentsBucket, detail::Prefix(channel_id, parent_post_id),
                                 since_ms, limit);
    if (!page) return page.error();
    out.comments = std::move(page->items);
    out.next_since_ms = page->next_since_ms;
    return platform::Ok();
  });
  if (!st) return st.error();
  return out;
}

// The parent post is not given, so this walks the comments of the whole channel until the ID
// matches. It returns the text field, not the JSON, and does not look at the deleted flag.
Result<std::optional<std::string>> CommentStore::TextByID(std::string_view channel_id,
                                                          std::string_view comment_id) {
  std::optional<std::string> text;
  const std::string prefix = detail::Prefix(channel_id);
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    return detail::Walk(txn, kCommentsBucket, prefix, detail::IsCommentRest,
                        [&](std::string_view k, std::string_view v) {
                          std::string_view rest = k.substr(prefix.size());
                          // The rest reads "<parent>/<digits>-<id>". IsCommentRest has accepted
                          // it, so the slash is there and the parse succeeds.
                          auto item = detail::ParseItemRest(rest.substr(rest.find('/') + 1));
                          if (item->id != comment_id) return true;
                          auto parsed = ParseComment(v);
                          if (!parsed) return true;
                          text = std::move(parsed->text);
                          return false;
                        });
  });
  if (!st) return st.error();
  return text;
}

Status CommentStore::DeleteChannel(std::string_view channel_id) {
  return db_->Update([&](kv::Txn& txn) -> Status {
    // The filter keeps the comments of a channel "chan/post" when "chan" is deleted, although
    // their keys begin with "chan/" too.
    return detail::DeleteAll(txn, kCommentsBucket, detail::Prefix(channel_id),
                             detail::IsCommentRest);
  });
}

Result<uint64_t> CommentStore::Count() { return db_->Count(kCommentsBucket); }

}  // namespace talvenor::channels
