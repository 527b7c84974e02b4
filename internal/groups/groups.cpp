/*
 * Keeps the signed snapshot of each group and decides which new one may replace it. Snapshot text
 * is decoded strictly, its signature is checked over the exact bytes received, and the stored
 * snapshot is compared inside the same transaction that writes the new one. Text and signature are
 * stored together, unchanged. Publish, Fetch and DeleteSigned bring in the tombstone store, where
 * a stored group is barred or hidden only by its own creator's tombstone; Publish looks for one
 * both before and after its write.
 */
#include "internal/groups/groups.h"

#include <algorithm>
#include <span>

#include "internal/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"

namespace talvenor::groups {

namespace kv = platform::kv;
namespace json = platform::json;
using platform::Error;

// Like the sentinels below, made on first use and kept until the program ends, so the returned
// reference stays valid and callers can compare with Is().
const Error& ErrBadJson() {
  static const Error e = Error::Sentinel("bad_json");
  return e;
}
const Error& ErrTooLarge() {
  static const Error e = Error::Sentinel("too_large");
  return e;
}
const Error& ErrTooManyMembers() {
  static const Error e = Error::Sentinel("too_many_members");
  return e;
}
const Error& ErrBadSig() {
  static const Error e = Error::Sentinel("bad_sig");
  return e;
}
const Error& ErrStaleVersion() {
  static const Error e = Error::Sentinel("stale_version");
  return e;
}
const Error& ErrNotAdmin() {
  static const Error e = Error::Sentinel("not_admin");
  return e;
}
const Error& ErrBadV0Creator() {
  static const Error e = Error::Sentinel("bad_v0_creator");
  return e;
}
// This and ErrNotFound are the tombstone module's own errors, so one Is() check matches whichever
// module refused.
const Error& ErrNotCreator() { return tombstones::ErrNotCreator(); }
const Error& ErrDeleted() {
  static const Error e = Error::Sentinel("deleted");
  return e;
}
const Error& ErrNotFound() { return tombstones::ErrNotFound(); }

namespace {

using Fields = std::span<const std::string_view>;

// A field that DecodeSnapshot starts to read must be added here as well, or a spelling such as
// "Version" beside "version" would get past KeysUnambiguous. The same holds for the member fields
// below.
constexpr std::string_view kSnapshotFields[] = {
    "group_id", "name",    "created_at_ms",           "created_by_pub_key",
    "version",  "members", "signed_by_admin_pub_key", "signed_at_ms"};
constexpr std::string_view kMemberFields[] = {"pub_key", "role", "added_at_ms", "added_by_pub_key"};

// Folds ASCII letters only ('A' is 65, plus 32 gives 'a'). Texts of different length are unequal,
// because std::equal gets both end iterators.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// A signed text must mean one thing to every reader: a repeated member name, or one that only a
// case-insensitive decoder would take for a field, could make two readers see two snapshots.
bool KeysUnambiguous(const json::Reader& r, Fields fields) {
  std::vector<std::string_view> keys;
  keys.reserve(r.members().size());
  for (const json::Member& m : r.members()) {
    for (std::string_view f : fields) {
      // The exact spelling passes and so does an unrelated name: "name" and "names" are fine,
      // "Name" is refused.
      if (m.key != f && EqualFold(m.key, f)) return false;
    }
    keys.push_back(m.key);
  }
  // Sorting puts repeated names side by side, so one pass over neighbours finds them. The views
  // point into the reader's members and are used only while it lives.
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

Result<Snapshot> DecodeSnapshot(std::string_view text) {
  auto r = json::Reader::Parse(text, kMaxSnapshotBytes);
  if (!r || r->is_null() || !KeysUnambiguous(*r, kSnapshotFields)) return ErrBadJson();
  Snapshot s;
  r->String("group_id", &s.group_id);
  r->String("name", &s.name);
  r->Int64("created_at_ms", &s.created_at_ms);
  r->String("created_by_pub_key", &s.created_by_pub_key);
  r->Int64("version", &s.version);
  r->String("signed_by_admin_pub_key", &s.signed_by_admin_pub_key);
  r->Int64("signed_at_ms", &s.signed_at_ms);
  // Each member object gets the same null and name checks as the outer one, since the signature
  // covers its text too.
  r->ObjectList("members", [&](size_t, json::Reader& m) {
    if (m.is_null() || !KeysUnambiguous(m, kMemberFields)) return m.Fail(ErrBadJson());
    Member member;
    m.String("pub_key", &member.pub_key);
    m.String("role", &member.role);
    m.Int64("added_at_ms", &member.added_at_ms);
    m.String("added_by_pub_key", &member.added_by_pub_key);
    s.members.push_back(std::move(member));
  });
  // The reads above are not checked one by one; a failure among them is picked up here and
  // answered as ErrBadJson.
  if (!r->ok()) return ErrBadJson();
  return s;
}

// The snapshot goes in as a JSON string, not as a nested object, so the very bytes that were
// signed come back on reading and the signature still verifies.
std::string EncodeStored(std::string_view snapshot_json, std::string_view sig_b64) {
  return json::Writer()
      .Reserve(snapshot_json.size() + sig_b64.size() + 64)
      .String("snapshot_json", snapshot_json)
      .String("sig_b64", sig_b64)
      .Text();
}

// Passes on the reader's own error instead of ErrBadJson, which is kept for what a client sent.
Result<Stored> DecodeStored(std::string_view text) {
  auto r = json::Reader::Parse(text);
  if (!r) return r.error();
  Stored s;
  r->String("snapshot_json", &s.snapshot_json);
  r->String("sig_b64", &s.sig_b64);
  if (!r->ok()) return r->status().error();
  return s;
}

// The snapshot of a stored group. It was accepted once, so a failure here is damage to the file,
// reported as an error of its own rather than as a client's refusal.
Result<Snapshot> StoredSnapshot(std::string_view snapshot_json) {
  auto snap = DecodeSnapshot(snapshot_json);
  if (!snap) return Error("stored group snapshot does not decode");
  return snap;
}

// The signature must cover text byte for byte; the same snapshot written out again with other
// spacing would not verify. A key or signature that does not decode counts as not signed, so the
// caller has one answer for every case.
bool SignedBy(std::string_view signer, std::string_view text, std::string_view sig_b64) {
  auto key = crypto::DecodePublicKey(signer);
  if (!key) return false;
  auto sig = platform::encoding::RawUrlDecode(sig_b64);
  if (!sig) return false;
  return crypto::Verify(*key, text, *sig);
}

// Key and role must match in the same member entry, and the role is compared with its case.
bool IsAdmin(const Snapshot& s, std::string_view pub_key) {
  return std::any_of(s.members.begin(), s.members.end(),
                     [&](const Member& m) { return m.pub_key == pub_key && m.role == "ADMIN"; });
}

// The tombstone the creator left for id, when there is a tombstone store.
Result<std::optional<tombstones::Record>> CreatorsTombstone(const tombstones::Store* tombstones,
                                                            std::string_view id,
                                                            std::string_view creator) {
  // A null store or an unknown creator means no tombstone, not an error, so callers need no branch
  // of their own.
  if (tombstones == nullptr || creator.empty()) return std::optional<tombstones::Record>();
  return tombstones->FindBy(id, creator);
}

}  // namespace

bool Snapshot::HasMember(std::string_view pub_key) const {
  return std::any_of(members.begin(), members.end(),
                     [&](const Member& m) { return m.pub_key == pub_key; });
}

Result<Snapshot> ParseSnapshot(std::string_view snapshot_json) {
  // Checked before decoding so that an oversized text gets its own error; DecodeSnapshot would
  // report it as bad JSON.
  if (snapshot_json.size() > kMaxSnapshotBytes) return ErrTooLarge();
  return DecodeSnapshot(snapshot_json);
}

Result<std::shared_ptr<Store>> Store::NewStore(std::shared_ptr<kv::Db> db) {
  if (auto st = db->CreateBuckets({std::string(kBucket)}); !st) return st.error();
  return std::make_shared<Store>(std::move(db));
}

// Applies the snapshot rules only and does not look at tombstones; Publish is the route that does.
Result<Snapshot> Store::Put(std::string_view snapshot_json, std::string_view sig_b64,
                            size_t max_members) {
  auto snap = ParseSnapshot(snapshot_json);
  if (!snap) return snap.error();
  return PutParsed(std::move(*snap), snapshot_json, sig_b64, max_members);
}

// snap must be the decoded form of snapshot_json: the signature is checked on the text, but the
// rules and the key are read from snap. Exactly max_members members are still accepted.
Result<Snapshot> Store::PutParsed(Snapshot snap, std::string_view snapshot_json,
                                  std::string_view sig_b64, size_t max_members) {
  if (snap.members.size() > max_members) return ErrTooManyMembers();
  if (!SignedBy(snap.signed_by_admin_pub_key, snapshot_json, sig_b64)) return ErrBadSig();
  const std::string value = EncodeStored(snapshot_json, sig_b64);
  // The previous snapshot is read and the new one written in one transaction, so the version
  // compared is the version replaced.
  auto st = db_->Update([&](kv::Txn& txn) -> Status {
    auto raw = txn.Get(kBucket, snap.group_id);
    if (!raw) return raw.error();
    if (raw->has_value()) {
      auto stored = DecodeStored(**raw);
      if (!stored) return stored.error();
      auto prev = StoredSnapshot(stored->snapshot_json);
      if (!prev) return prev.error();
      // The version must rise but may skip: over a stored 4, another 4 is refused while 5 or 9
      // passes.
      if (prev->version >= snap.version) return ErrStaleVersion();
      // The signer must be an admin in the stored snapshot, not the new one, or anybody could list
      // themselves and take over. Having created the group is not enough by itself.
      if (!IsAdmin(*prev, snap.signed_by_admin_pub_key)) return ErrNotAdmin();
      if (prev->created_by_pub_key != snap.created_by_pub_key) return ErrNotCreator();
    } else {
      // A first snapshot must have version 0 and be signed by the creator it names; one that
      // arrives with version 3 is refused as stale.
      if (snap.version != 0) return ErrStaleVersion();
      if (snap.signed_by_admin_pub_key != snap.created_by_pub_key) return ErrBadV0Creator();
    }
    return txn.Put(kBucket, snap.group_id, value);
  });
  if (!st) return st.error();
  return snap;
}

Result<std::optional<Stored>> Store::Get(std::string_view group_id) const {
  Result<std::optional<Stored>> out = std::optional<Stored>();
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    auto raw = txn.Get(kBucket, group_id);
    if (!raw) return raw.error();
    // An absent group is a success with an empty optional; errors are kept for failed reads and
    // damaged records.
    if (!raw->has_value()) return platform::Ok();
    auto stored = DecodeStored(**raw);
    if (!stored) return stored.error();
    out = std::optional<Stored>(std::move(*stored));
    return platform::Ok();
  });
  if (!st) return st.error();
  return out;
}

Status Store::Delete(std::string_view group_id) {
  return db_->Update([&](kv::Txn& txn) { return txn.Delete(kBucket, group_id); });
}

Result<uint64_t> Store::Count() const { return db_->Count(kBucket); }

Result<Snapshot> Publish(Store& store, const tombstones::Store* tombstones,
                         std::string_view request_group_id, std::string_view snapshot_json,
                         std::string_view sig_b64) {
  auto snap = ParseSnapshot(snapshot_json);
  // Only the size error is answered at once. Other decoding errors wait until after the tombstone
  // check, so bad text sent for a stored group with a creator's tombstone is answered as deleted.
  if (!snap && snap.error().Is(ErrTooLarge())) return snap.error();
  // The creator whose tombstone would bar this publish: the stored group's, else the snapshot's.
  std::string creator;
  auto stored = store.Get(request_group_id);
  if (!stored) return stored.error();
  // While a group is stored, its own creator counts, so a request cannot choose whose tombstone is
  // looked up by naming another one.
  if (stored->has_value()) {
    auto prev = StoredSnapshot((*stored)->snapshot_json);
    if (!prev) return prev.error();
    creator = std::move(prev->created_by_pub_key);
  } else if (snap) {
    creator = snap->created_by_pub_key;
  }
  auto tomb = CreatorsTombstone(tombstones, request_group_id, creator);
  if (!tomb) return tomb.error();
  if (tomb->has_value()) return ErrDeleted();

  if (!snap) return snap.error();
  if (!snap->group_id.empty() && snap->group_id != request_group_id) return ErrBadJson();
  auto put = store.PutParsed(std::move(*snap), snapshot_json, sig_b64, kMaxMembers);
  if (!put) return put.error();
  // A deletion that ran between the check above and the write has already removed the group it
  // found, but not this write: look again, so a deleted group cannot come back through the gap.
  tomb = CreatorsTombstone(tombstones, put->group_id, put->created_by_pub_key);
  if (!tomb) return tomb.error();
  if (tomb->has_value()) {
    // The publish had succeeded, so its write is taken back before the refusal. If that fails, the
    // caller gets the storage error instead, and Fetch still reports the group as deleted because
    // it checks the tombstone first.
    if (auto st = store.Delete(put->group_id); !st) return st.error();
    return ErrDeleted();
  }
  return put;
}

// On success exactly one of group and deleted is set. A stored group is returned only when its
// creator left no tombstone.
Result<Fetched> Fetch(const Store& store, const tombstones::Store* tombstones,
                      std::string_view group_id) {
  Fetched out;
  auto stored = store.Get(group_id);
  if (!stored) return stored.error();
  if (stored->has_value()) {
    auto snap = StoredSnapshot((*stored)->snapshot_json);
    if (!snap) return snap.error();
    auto tomb = CreatorsTombstone(tombstones, group_id, snap->created_by_pub_key);
    if (!tomb) return tomb.error();
    if (tomb->has_value()) {
      out.deleted = std::move(*tomb);
    } else {
      out.group = std::move(*stored);
    }
    return out;
  }
  if (tombstones != nullptr) {
    // With no stored group there is no creator to match, so the lookup goes by id alone.
    auto tomb = tombstones->Get(group_id);
    if (!tomb) return tomb.error();
    out.deleted = std::move(*tomb);
  }
  if (!out.deleted) return ErrNotFound();
  return out;
}

Result<std::optional<std::string>> DeleteSigned(Store& store, tombstones::Store* tombstones,
                                                std::string_view group_id, int64_t deleted_at_ms,
                                                std::string_view sig_b64) {
  auto stored = store.Get(group_id);
  if (!stored) return stored.error();
  // Stays empty when no group is stored, which tells the tombstone module that the creator is
  // unknown here. A stored snapshot that does not decode stops the deletion with an error.
  std::optional<std::string> creator;
  if (stored->has_value()) {
    auto snap = StoredSnapshot((*stored)->snapshot_json);
    if (!snap) return snap.error();
    creator = std::move(snap->created_by_pub_key);
  }
  // The removal is handed over as a callback, so the tombstone module decides if and when it runs.
  // It captures store and group_id by reference and must not outlive this call.
  return tombstones::DeleteSigned(tombstones, group_id, std::move(creator), deleted_at_ms, sig_b64,
                                  [&] { return store.Delete(group_id); });
}

}  // namespace talvenor::groups
