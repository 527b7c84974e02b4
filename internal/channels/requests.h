// The rules of the channel requests that are more than one store call: what a tombstone bars, and
// the creator's signed deletion. The request handlers (internal/wsapi/handlers_channels.cpp) only
// decode, call these and reply.
//
// Groups and channels share the tombstone key space, so a tombstone bars a channel only when the
// channel's creator left it (tombstones::Store::FindBy): a group's deletion, or a stranger's, of
// the same ID bars nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/channels/channels.h"
#include "internal/channels/comments.h"
#include "internal/channels/posts.h"
#include "internal/channels/subs.h"
#include "internal/tombstones/tombstones.h"

namespace talvenor::channels {

const Error& ErrDeleted();     // "deleted"
const Error& ErrNotFound();    // "not_found"
const Error& ErrNotCreator();  // "not_creator"
const Error& ErrTooLarge();    // "too_large"

// Texts longer than these are refused before they are parsed.
inline constexpr size_t kMaxPostBytes = 65536;
inline constexpr size_t kMaxCommentBytes = 65536;
inline constexpr size_t kMaxSnapshotBytes = 262144;

// The tombstone the channel's creator left for the ID, if any; null tombstones: none.
Result<std::optional<tombstones::Record>> CreatorTombstone(const tombstones::Store* tombstones,
                                                           std::string_view channel_id,
                                                           std::string_view creator);

// "channel_state_publish": ErrTooLarge; ErrDeleted when the creator (the stored channel's, else
// the snapshot's) left a tombstone; ErrBadJson when the snapshot names another channel than the
// request; then Store::Put.
Result<Snapshot> PublishState(Store& store, const tombstones::Store* tombstones,
                              std::string_view request_channel_id, std::string_view snapshot_json,
                              std::string_view sig_b64);

// What other nodes send (catch-up, gossip, a channel found by its handle) goes through these, so
// that it meets the same rules as a client's: the state through Store::Import, posts through
// PostStore::Import for a channel that is stored here (ErrUnknownChannel) and not deleted by its
// creator (ErrDeleted, checked in both), texts past the client limits refused (ErrTooLarge).
Result<Snapshot> ImportState(Store& store, const tombstones::Store* tombstones,
                             std::string_view channel_id, std::string_view snapshot_json,
                             std::string_view sig_b64);
Result<Post> ImportPost(Store& channels, PostStore& posts, const tombstones::Store* tombstones,
                        std::string_view post_json);

// "channel_state_fetch": the stored state unless its creator deleted it, or the tombstone that
// proves the deletion (any tombstone of the ID when no state is stored), else ErrNotFound.
struct Fetched {
  std::optional<Store::Stored> state;
  std::optional<tombstones::Record> deleted;
};
Result<Fetched> FetchState(Store& store, const tombstones::Store* tombstones,
                           std::string_view channel_id);

// "channel_delete": the stored channel's creator signed id|delete|deleted_at_ms (else
// ErrNotCreator); the tombstone is written (first write wins), then the state, posts, comments
// and subscriptions are removed (their failures ignored). Returns the creator. Without a stored
// channel: nullopt when the ID has a tombstone (a repeated deletion succeeds), else ErrNotFound.
// Without a tombstone store, a stored channel's deletion fails (a plain error: "internal").
struct ChannelStores {
  Store& channels;
  PostStore* posts;
  CommentStore* comments;
  SubStore* subs;
};
Result<std::optional<std::string>> DeleteSigned(const ChannelStores& stores,
                                                tombstones::Store* tombstones, std::string_view id,
                                                int64_t deleted_at_ms, std::string_view sig_b64);

}  // namespace talvenor::channels
