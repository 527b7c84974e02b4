/*
 * Puts the tombstone rules in front of the channel and post stores. Publishing and importing check
 * the size first, then find the channel's creator and stop if that creator left a tombstone, and
 * only then hand the text to the store. Fetching lets such a tombstone win over a stored state,
 * and deletion passes the creator and a cleanup step to the tombstone code. No state is kept here;
 * the stores come in with each call.
 */
#include "internal/channels/requests.h"

#include "platform/json/json.h"

namespace talvenor::channels {

namespace json = platform::json;

const Error& ErrDeleted() {
  static const Error e = Error::Sentinel("deleted");
  return e;
}
// These two are the tombstone module's own errors under a local name, so a comparison matches
// whichever module returned the error.
const Error& ErrNotFound() { return tombstones::ErrNotFound(); }
const Error& ErrNotCreator() { return tombstones::ErrNotCreator(); }
const Error& ErrTooLarge() {
  static const Error e = Error::Sentinel("too_large");
  return e;
}

Result<std::optional<tombstones::Record>> CreatorTombstone(const tombstones::Store* tombstones,
                                                           std::string_view channel_id,
                                                           std::string_view creator) {
  // An unknown creator counts as no tombstone, so a snapshot that names none is left for the store
  // to judge.
  if (tombstones == nullptr || creator.empty()) return std::optional<tombstones::Record>();
  return tombstones->FindBy(channel_id, creator);
}

namespace {

// The creator a tombstone must come from: the stored channel's, else the one the snapshot names.
Result<std::string> CreatorOf(Store& store, std::string_view channel_id,
                              std::string_view snapshot_json) {
  // The stored creator goes first: a new snapshot naming somebody else would otherwise steer the
  // lookup past the real creator's tombstone.
  auto stored = store.GetSnapshot(channel_id);
  if (!stored) return stored.error();
  if (stored->has_value()) {
    return Result<std::string>(boost::system::in_place_value, (*stored)->created_by_pub_key);
  }
  // A text that does not parse gives an empty creator rather than an error here.
  auto r = json::Reader::ParseStrict(snapshot_json);
  std::string creator;
  if (r) r->String("created_by_pub_key", &creator);
  return Result<std::string>(boost::system::in_place_value, std::move(creator));
}

}  // namespace

Result<Snapshot> PublishState(Store& store, const tombstones::Store* tombstones,
                              std::string_view request_channel_id, std::string_view snapshot_json,
                              std::string_view sig_b64) {
  if (snapshot_json.size() > kMaxSnapshotBytes) return ErrTooLarge();
  // Without a tombstone store there is nothing to look up, so the read of the stored channel is
  // skipped too.
  if (tombstones != nullptr) {
    auto creator = CreatorOf(store, request_channel_id, snapshot_json);
    if (!creator) return creator.error();
    auto tomb = CreatorTombstone(tombstones, request_channel_id, *creator);
    if (!tomb) return tomb.error();
    if (tomb->has_value()) return ErrDeleted();
  }
  // Store::Put is not given the requested ID, so the comparison has to happen here: a request for
  // "a" carrying a snapshot of "b" ends in ErrBadJson. A text that does not parse, or has an empty
  // ID, goes on to Put.
  if (auto r = json::Reader::ParseStrict(snapshot_json)) {
    std::string id;
    r->String("channel_id", &id);
    if (r->ok() && !id.empty() && id != request_channel_id) return ErrBadJson();
  }
  return store.Put(snapshot_json, sig_b64);
}

Result<Snapshot> ImportState(Store& store, const tombstones::Store* tombstones,
                             std::string_view channel_id, std::string_view snapshot_json,
                             std::string_view sig_b64) {
  if (snapshot_json.size() > kMaxSnapshotBytes) return ErrTooLarge();
  if (tombstones != nullptr) {
    auto creator = CreatorOf(store, channel_id, snapshot_json);
    if (!creator) return creator.error();
    auto tomb = CreatorTombstone(tombstones, channel_id, *creator);
    if (!tomb) return tomb.error();
    if (tomb->has_value()) return ErrDeleted();
  }
  // Unlike Put, Import is given the expected channel ID, so no comparison is made here.
  return store.Import(channel_id, snapshot_json, sig_b64);
}

Result<Post> ImportPost(Store& channels, PostStore& posts, const tombstones::Store* tombstones,
                        std::string_view post_json) {
  if (post_json.size() > kMaxPostBytes) return ErrTooLarge();
  // Parsed here only to learn the channel; Import below gets the original text and does its own
  // checks, the signature among them.
  auto post = ParsePost(post_json);
  if (!post) return post.error();
  auto snap = channels.GetSnapshot(post->channel_id);
  if (!snap) return snap.error();
  if (!snap->has_value()) return ErrUnknownChannel();
  // A post does not name the channel's creator, so it is taken from the stored snapshot, which is
  // why the channel must be looked up first.
  auto tomb = CreatorTombstone(tombstones, post->channel_id, (*snap)->created_by_pub_key);
  if (!tomb) return tomb.error();
  if (tomb->has_value()) return ErrDeleted();
  return posts.Import(post_json);
}

Result<Fetched> FetchState(Store& store, const tombstones::Store* tombstones,
                           std::string_view channel_id) {
  Fetched out;
  auto stored = store.Get(channel_id);
  if (!stored) return stored.error();
  if (tombstones != nullptr) {
    std::optional<tombstones::Record> tomb;
    // With a state stored, only its creator's tombstone counts, so a group's tombstone under the
    // same ID does not hide the channel. With none stored there is no creator to compare, and any
    // tombstone of the ID is returned.
    if (stored->has_value()) {
      auto snap = ParseSnapshot((*stored)->snapshot_json);
      if (!snap) return snap.error();
      auto found = CreatorTombstone(tombstones, channel_id, snap->created_by_pub_key);
      if (!found) return found.error();
      tomb = std::move(*found);
    } else {
      auto found = tombstones->Get(channel_id);
      if (!found) return found.error();
      tomb = std::move(*found);
    }
    // Checked before the state is returned, because DeleteSigned ignores failed removals and a
    // state may outlive its tombstone.
    if (tomb) {
      out.deleted = std::move(tomb);
      return out;
    }
  }
  if (!stored->has_value()) return ErrNotFound();
  out.state = std::move(*stored);
  return out;
}

Result<std::optional<std::string>> DeleteSigned(const ChannelStores& stores,
                                                tombstones::Store* tombstones, std::string_view id,
                                                int64_t deleted_at_ms, std::string_view sig_b64) {
  // The creator must be read before the cleanup removes the snapshot; it stays nullopt when no
  // channel is stored.
  auto snap = stores.channels.GetSnapshot(id);
  if (!snap) return snap.error();
  std::optional<std::string> creator;
  if (snap->has_value()) creator = std::move((*snap)->created_by_pub_key);
  // Once the tombstone stands, what is left of the channel goes as far as it can.
  return tombstones::DeleteSigned(tombstones, id, std::move(creator), deleted_at_ms, sig_b64,
                                  [&]() -> Status {
                                    (void)stores.channels.Delete(id);
                                    // Posts, comments and subscriptions are optional stores, and a
                                    // null one is skipped. Each result is dropped so that one
                                    // failure does not keep the next store from being cleared.
                                    if (stores.posts) (void)stores.posts->DeleteChannel(id);
                                    if (stores.comments) (void)stores.comments->DeleteChannel(id);
                                    if (stores.subs) (void)stores.subs->DeleteChannel(id);
                                    return platform::Ok();
                                  });
}

}  // namespace talvenor::channels
