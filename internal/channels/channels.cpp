/*
 * Keeps the current signed snapshot of each channel and decides whether a new one may take its
 * place. Put and Import share one write path: parse, check the signature, then compare with the
 * stored version and store within a single update transaction. Reads build on each other, from the
 * stored texts to the parsed snapshot to the single answers about admins, comments and moderation.
 * Nothing is cached, so each answer parses the stored text again and reflects the latest committed
 * write.
 */
#include "internal/channels/channels.h"

#include <algorithm>

#include "internal/channels/detail/keys.h"
#include "platform/json/json.h"

namespace talvenor::channels {

namespace json = platform::json;
namespace kv = platform::kv;

// Each function owns one error object, built on the first call and alive until the program ends,
// so the returned reference stays valid and does not depend on the initialization order of
// globals.
#define CHANNELS_SENTINEL(name, text)             \
  const Error& name() {                           \
    static const Error e = Error::Sentinel(text); \
    return e;                                     \
  }
CHANNELS_SENTINEL(ErrBadJson, "bad_json")
CHANNELS_SENTINEL(ErrBadSig, "bad_sig")
CHANNELS_SENTINEL(ErrStaleVersion, "stale_version")
CHANNELS_SENTINEL(ErrNotAdmin, "not_admin")
CHANNELS_SENTINEL(ErrBadV0Creator, "bad_v0_creator")
CHANNELS_SENTINEL(ErrUnknownChannel, "unknown_channel")
CHANNELS_SENTINEL(ErrImmutableFieldChanged, "immutable_field_changed")
CHANNELS_SENTINEL(ErrNotAuthorOrAdmin, "not_author_or_admin")
CHANNELS_SENTINEL(ErrUnknownPost, "unknown_post")
CHANNELS_SENTINEL(ErrCommentsDisabled, "comments_disabled")
CHANNELS_SENTINEL(ErrBannedInChannel, "banned_in_channel")
CHANNELS_SENTINEL(ErrSlowMode, "slow_mode")
CHANNELS_SENTINEL(ErrRateLimited, "rate_limited")
#undef CHANNELS_SENTINEL

bool Snapshot::IsAdmin(std::string_view pub_key) const {
  return std::find(admins.begin(), admins.end(), pub_key) != admins.end();
}

// Failures gather in the reader and are checked once after the last member, so a partly filled
// snapshot is never returned. Ranges are not checked here: a version of -1 parses, and it is Write
// that refuses it.
Result<Snapshot> ParseSnapshot(std::string_view snapshot_json) {
  auto r = json::Reader::ParseStrict(snapshot_json);
  if (!r) return Error::Detail(ErrBadJson(), r.error().message());
  Snapshot s;
  r->String("channel_id", &s.channel_id);
  r->String("name", &s.name);
  r->String("description", &s.description);
  r->String("avatar_ref", &s.avatar_ref);
  r->Int64("created_at_ms", &s.created_at_ms);
  r->String("created_by_pub_key", &s.created_by_pub_key);
  r->Int64("version", &s.version);
  r->StringList("admins", &s.admins);
  r->Bool("comments_enabled", &s.comments_enabled);
  r->String("signed_by_admin_pub_key", &s.signed_by_admin_pub_key);
  r->Int64("signed_at_ms", &s.signed_at_ms);
  r->String("rules", &s.rules);
  r->Int64("slow_mode_seconds", &s.slow_mode_seconds);
  r->StringList("banned_pub_keys", &s.banned_pub_keys);
  r->String("handle", &s.handle);
  if (!r->ok()) return Error::Detail(ErrBadJson(), r->status().error().message());
  return s;
}

namespace {

// The snapshot goes in as a JSON string, not as a nested object, because the signature covers its
// exact text: key order and spacing have to come back as they were.
std::string EncodeStored(std::string_view snapshot_json, std::string_view sig_b64) {
  return json::Writer().String("snapshot_json", snapshot_json).String("sig_b64", sig_b64).Text();
}

Result<Store::Stored> DecodeStored(std::string_view value) {
  auto r = json::Reader::Parse(value);
  if (!r) return r.error();
  Store::Stored s;
  r->String("snapshot_json", &s.snapshot_json);
  r->String("sig_b64", &s.sig_b64);
  if (!r->ok()) return r->status().error();
  return s;
}

}  // namespace

Result<std::shared_ptr<Store>> Store::NewStore(std::shared_ptr<kv::Db> db) {
  if (auto st = db->CreateBuckets({std::string(kChannelsBucket)}); !st) return st.error();
  return std::make_shared<Store>(std::move(db));
}

Result<Snapshot> Store::Put(std::string_view snapshot_json, std::string_view sig_b64) {
  return Write(snapshot_json, sig_b64, std::nullopt);
}

Result<Snapshot> Store::Import(std::string_view channel_id, std::string_view snapshot_json,
                               std::string_view sig_b64) {
  return Write(snapshot_json, sig_b64, channel_id);
}

// Does the work of Put and Import. What needs no stored state is checked first, outside the
// transaction; the version and the signer's rights are judged inside it. Without import_id an
// unknown channel must start at version 0, with it a later version is accepted. Once a channel is
// stored, both callers follow the same replacement rules. On success the parsed form of the stored
// text is returned.
Result<Snapshot> Store::Write(std::string_view snapshot_json, std::string_view sig_b64,
                              std::optional<std::string_view> import_id) {
  auto snap = ParseSnapshot(snapshot_json);
  if (!snap) return snap.error();
  // A correctly signed snapshot of another channel must not be stored in answer to a request for
  // this one.
  if (import_id && snap->channel_id != *import_id) return ErrBadJson();
  // Verifies the text as received, with the key the snapshot itself names. This proves who signed,
  // not that the signer has any rights; those are checked in the transaction below.
  if (!detail::VerifySignature(snap->signed_by_admin_pub_key, sig_b64, snapshot_json)) {
    return ErrBadSig();
  }
  const std::string value = EncodeStored(snapshot_json, sig_b64);
  // The read, the comparison and the Put share one transaction. Split apart, two writers could
  // both pass against the same old version, and the later Put could replace a newer snapshot with
  // an older one.
  auto st = db_->Update([&](kv::Txn& txn) -> Status {
    auto raw = txn.Get(kChannelsBucket, snap->channel_id);
    if (!raw) return raw.error();
    if (raw->has_value()) {
      auto stored = DecodeStored(**raw);
      // A stored value that cannot be read stops the write. Treating it as absent would let a new
      // version 0 take over the channel ID without the rights of a stored admin.
      if (!stored) return stored.error();
      auto prev = ParseSnapshot(stored->snapshot_json);
      if (!prev) return prev.error();
      // Equal versions are refused too, so sending the same snapshot again is stale. With version
      // 3 stored, 3 fails while 4 or 7 passes; gaps are allowed.
      if (prev->version >= snap->version) return ErrStaleVersion();
      // Rights come from the version being replaced, never from the one that grants them.
      if (!prev->IsAdmin(snap->signed_by_admin_pub_key)) return ErrNotAdmin();
    } else if (import_id) {
      // No earlier version is at hand to grant rights, so the snapshot's own admin list has to
      // include the signer. A first import at version 5 can be signed by any of its admins; at
      // version 0 the signer must also be the creator, as in Put.
      if (snap->version < 0) return ErrStaleVersion();
      if (!snap->IsAdmin(snap->signed_by_admin_pub_key)) return ErrNotAdmin();
      if (snap->version == 0 && (snap->signed_by_admin_pub_key != snap->created_by_pub_key ||
                                 !snap->IsAdmin(snap->created_by_pub_key))) {
        return ErrBadV0Creator();
      }
    } else {
      // A first Put at version 1 or higher is reported as stale, although nothing is stored to
      // compare it with.
      if (snap->version != 0) return ErrStaleVersion();
      if (snap->signed_by_admin_pub_key != snap->created_by_pub_key ||
          !snap->IsAdmin(snap->created_by_pub_key)) {
        return ErrBadV0Creator();
      }
    }
    return txn.Put(kChannelsBucket, snap->channel_id, value);
  });
  if (!st) return st.error();
  return snap;
}

Result<std::optional<Store::Stored>> Store::Get(std::string_view channel_id) {
  std::optional<Stored> out;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    auto raw = txn.Get(kChannelsBucket, channel_id);
    if (!raw) return raw.error();
    if (!raw->has_value()) return platform::Ok();
    auto stored = DecodeStored(**raw);
    if (!stored) return stored.error();
    out = std::move(*stored);
    return platform::Ok();
  });
  if (!st) return st.error();
  return out;
}

// Keeps three outcomes apart: an error when reading or parsing fails, an empty optional when the
// channel is not stored, and otherwise the snapshot. The lookups below pass on the same three, so
// callers must check the result before the optional inside it.
Result<std::optional<Snapshot>> Store::GetSnapshot(std::string_view channel_id) {
  auto stored = Get(channel_id);
  if (!stored) return stored.error();
  if (!stored->has_value()) return std::optional<Snapshot>();
  auto snap = ParseSnapshot((*stored)->snapshot_json);
  if (!snap) return snap.error();
  return std::optional<Snapshot>(std::move(*snap));
}

Result<std::optional<bool>> Store::IsAdmin(std::string_view channel_id, std::string_view pub_key) {
  auto snap = GetSnapshot(channel_id);
  if (!snap) return snap.error();
  if (!snap->has_value()) return std::optional<bool>();
  return std::optional<bool>((*snap)->IsAdmin(pub_key));
}

Result<std::optional<bool>> Store::CommentsEnabled(std::string_view channel_id) {
  auto snap = GetSnapshot(channel_id);
  if (!snap) return snap.error();
  if (!snap->has_value()) return std::optional<bool>();
  return std::optional<bool>((*snap)->comments_enabled);
}

Result<std::optional<ChannelLookup::Moderation>> Store::GetModeration(std::string_view channel_id) {
  auto snap = GetSnapshot(channel_id);
  if (!snap) return snap.error();
  if (!snap->has_value()) return std::optional<Moderation>();
  // The snapshot is a local copy, so its ban list can be moved out instead of copied.
  return std::optional<Moderation>(
      Moderation{(*snap)->slow_mode_seconds, std::move((*snap)->banned_pub_keys)});
}

// Removes the version along with the texts, so nothing remembers how far the channel had got.
// After deleting one at version 7, Put refuses version 8 and accepts a version 0 from its creator,
// while Import can take version 8 again.
Status Store::Delete(std::string_view channel_id) {
  return db_->Update(
      [&](kv::Txn& txn) -> Status { return txn.Delete(kChannelsBucket, channel_id); });
}

// Counts entries without parsing them, so a value that GetSnapshot would fail on is included.
Result<uint64_t> Store::Count() { return db_->Count(kChannelsBucket); }

}  // namespace talvenor::channels
