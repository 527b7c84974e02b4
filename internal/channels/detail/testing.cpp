#include "internal/channels/detail/testing.h"

#include "platform/encoding/encoding.h"
#include "platform/json/canonical.h"
#include "platform/json/json.h"

namespace talvenor::channels::testing {

namespace json = platform::json;

SignedSnapshot SignSnapshot(const SnapshotSpec& spec, const Identity& signer) {
  json::Writer w;
  w.String("channel_id", spec.channel_id)
      .String("name", spec.name)
      .String("description", "")
      .Int("created_at_ms", 1700000000000)
      .String("created_by_pub_key", spec.created_by)
      .Int("version", spec.version)
      .StringList("admins", spec.admins)
      .Bool("comments_enabled", spec.comments_enabled)
      .String("signed_by_admin_pub_key", signer.pubkey)
      .Int("signed_at_ms", 1700000000000 + spec.version)
      .IntOmitEmpty("slow_mode_seconds", spec.slow_mode_seconds)
      .StringListOmitEmpty("banned_pub_keys", spec.banned);
  SignedSnapshot out;
  out.snapshot_json = std::move(w).Text();
  out.sig_b64 = platform::encoding::RawUrlEncode(signer.Sign(out.snapshot_json));
  return out;
}

std::string SignDocument(std::string doc, const Identity& signer) {
  auto canonical = json::CanonicalForm(doc, "sig_b64");
  std::string sig = platform::encoding::RawUrlEncode(signer.Sign(canonical ? *canonical : doc));
  doc.insert(doc.size() - 1, ",\"sig_b64\":" + json::Quote(sig));
  return doc;
}

namespace {

std::string SignItem(const ItemSpec& spec, const Identity& signer, bool comment) {
  json::Writer w;
  if (comment) {
    w.String("comment_id", spec.id).String("parent_post_id", spec.parent_post_id);
  } else {
    w.String("post_id", spec.id);
  }
  w.String("channel_id", spec.channel_id)
      .String("author_pub_key", spec.author)
      .Int("version", spec.version)
      .String("text", spec.text)
      .Int("created_at_ms", spec.created_at_ms)
      .IntOmitEmpty("edited_at_ms", spec.version > 1 ? spec.created_at_ms + spec.version : 0)
      .BoolOmitEmpty("deleted", spec.deleted)
      .String("signed_by_pub_key", signer.pubkey)
      .Int("signed_at_ms", spec.created_at_ms + spec.version);
  return SignDocument(std::move(w).Text(), signer);
}

}  // namespace

std::string SignPost(const ItemSpec& spec, const Identity& signer) {
  return SignItem(spec, signer, false);
}

std::string SignComment(const ItemSpec& spec, const Identity& signer) {
  return SignItem(spec, signer, true);
}

Stores::Stores(platform::WallClock clock, size_t max_posts) {
  auto opened = platform::kv::Db::Open(dir.Path("channels.db"), 0600, std::chrono::seconds(2), {});
  if (!opened) throw platform::BadResultAccess(opened.error());
  db = std::move(*opened);
  channels = Store::NewStore(db).value();
  posts = PostStore::NewStore(db, channels, max_posts).value();
  comments = CommentStore::NewStore(db, channels, posts).value();
  limiter = std::make_shared<Limiter>(std::move(clock));
  comments->SetLimiter(limiter);
  subs = SubStore::NewStore(db).value();
}

}  // namespace talvenor::channels::testing
