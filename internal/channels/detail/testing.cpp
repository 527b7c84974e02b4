/*
 * Builds signed snapshots, posts and comments for tests and opens the stores that take them. Two
 * signing schemes are used. A snapshot is signed over its exact text and its signature travels
 * beside it, while a post or comment is signed over its canonical form and carries the signature
 * inside.
 */
#include "internal/channels/detail/testing.h"

#include "platform/encoding/encoding.h"
#include "platform/json/canonical.h"
#include "platform/json/json.h"

namespace talvenor::channels::testing {

namespace json = platform::json;

SignedSnapshot SignSnapshot(const SnapshotFields& fields, const Identity& signer) {
  json::Writer w;
  // The signing time grows with the version, so version 6 is signed at 1700000000006.
  w.String("channel_id", fields.channel_id)
      .String("name", fields.name)
      .String("description", "")
      .Int("created_at_ms", 1700000000000)
      .String("created_by_pub_key", fields.created_by)
      .Int("version", fields.version)
      .StringList("admins", fields.admins)
      .Bool("comments_enabled", fields.comments_enabled)
      .String("signed_by_admin_pub_key", signer.pubkey)
      .Int("signed_at_ms", 1700000000000 + fields.version)
      .IntOmitEmpty("slow_mode_seconds", fields.slow_mode_seconds)
      .StringListOmitEmpty("banned_pub_keys", fields.banned)
      .StringOmitEmpty("handle", fields.handle);
  SignedSnapshot out;
  out.snapshot_json = std::move(w).Text();
  out.sig_b64 = platform::encoding::RawUrlEncode(signer.Sign(out.snapshot_json));
  return out;
}

std::string SignDocument(std::string doc, const Identity& signer) {
  // The signature cannot cover itself, so "sig_b64" is kept out of the signed form. A text with no
  // canonical form is signed as it stands.
  auto canonical = json::CanonicalForm(doc, "sig_b64");
  std::string sig = platform::encoding::RawUrlEncode(signer.Sign(canonical ? *canonical : doc));
  // The text must end in its closing brace and already hold a member, as the insert starts with a
  // comma: {"a":1} becomes {"a":1,"sig_b64":"..."}.
  doc.insert(doc.size() - 1, ",\"sig_b64\":" + json::Quote(sig));
  return doc;
}

namespace {

std::string SignItem(const ItemFields& fields, const Identity& signer, bool comment) {
  json::Writer w;
  if (comment) {
    w.String("comment_id", fields.id).String("parent_post_id", fields.parent_post_id);
  } else {
    w.String("post_id", fields.id);
  }
  // Version 1 passes 0 as edited_at_ms, which leaves it out; version 3 gives created_at_ms + 3.
  w.String("channel_id", fields.channel_id)
      .String("author_pub_key", fields.author)
      .Int("version", fields.version)
      .String("text", fields.text)
      .Int("created_at_ms", fields.created_at_ms)
      .IntOmitEmpty("edited_at_ms", fields.version > 1 ? fields.created_at_ms + fields.version : 0)
      .BoolOmitEmpty("deleted", fields.deleted)
      .String("signed_by_pub_key", signer.pubkey)
      .Int("signed_at_ms", fields.created_at_ms + fields.version);
  return SignDocument(std::move(w).Text(), signer);
}

}  // namespace

std::string SignPost(const ItemFields& fields, const Identity& signer) {
  return SignItem(fields, signer, false);
}

std::string SignComment(const ItemFields& fields, const Identity& signer) {
  return SignItem(fields, signer, true);
}

Stores::Stores(platform::WallClock clock, size_t max_posts) {
  auto opened = platform::kv::Db::Open(dir.Path("channels.db"), 0600, std::chrono::seconds(2), {});
  if (!opened) throw platform::BadResultAccess(opened.error());
  db = std::move(*opened);
  // The order is fixed: posts need the channel store, and comments need both.
  channels = Store::NewStore(db).value();
  posts = PostStore::NewStore(db, channels, max_posts).value();
  comments = CommentStore::NewStore(db, channels, posts).value();
  limiter = std::make_shared<Limiter>(std::move(clock));
  comments->SetLimiter(limiter);
  subs = SubStore::NewStore(db).value();
}

}  // namespace talvenor::channels::testing
