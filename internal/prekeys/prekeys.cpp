/*
 * Stores the public key bundles that devices publish and hands them out, giving away each one-time
 * key at most once. A bundle is spread over several keys in one bucket, all beginning with the
 * account and the device, so one device or a whole account is a contiguous range. Publish replaces
 * the fixed entries and adds one-time keys in one transaction. Fetch reads the entries and deletes
 * a randomly drawn one-time key in the transaction that returns it; calls that arrive while a
 * commit runs are gathered and share the next one. The same entry readers and writers serve the
 * JSON messages and the stored values.
 */
#include "internal/prekeys/prekeys.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <unordered_set>
#include <utility>

#include "internal/boltutil/boltutil.h"

namespace talvenor::prekeys {

namespace kv = platform::kv;
namespace json = platform::json;
using platform::Error;
using platform::Ok;

namespace {

constexpr std::chrono::seconds kLockWait{2};
constexpr std::string_view kIdentity = "identity";
constexpr std::string_view kSigned = "signed";
constexpr std::string_view kSignedTs = "signed_ts";
constexpr std::string_view kKyber = "kyber";
// One-time keys have this prefix of their own, so a cursor can walk them without meeting the
// device's identity or signed entries.
constexpr std::string_view kOneTime = "one/";
// The largest 32-bit id, 4294967295, has ten digits. Padding to that width makes the byte order of
// the keys the order of the ids, and gives every such key the same length.
constexpr size_t kKeyIdDigits = 10;

// Account "pk" and device "d" give "pk/d/". The closing separator keeps device "d" apart from
// device "d2".
std::string DevicePrefix(std::string_view pubkey, std::string_view device_id) {
  std::string p;
  p.reserve(pubkey.size() + device_id.size() + 2 + kOneTime.size() + kKeyIdDigits);
  p.append(pubkey).append("/").append(device_id).append("/");
  return p;
}

std::string Join(std::string_view prefix, std::string_view name) {
  std::string k;
  k.reserve(prefix.size() + name.size());
  k.append(prefix).append(name);
  return k;
}

std::string OneTimeKey(std::string_view prefix, uint32_t key_id) {
  // One byte more than the digits, for the terminator snprintf writes; the view below leaves it
  // out. Id 7 under "pk/d/" becomes "pk/d/one/0000000007".
  char digits[kKeyIdDigits + 1];
  std::snprintf(digits, sizeof digits, "%010u", static_cast<unsigned>(key_id));
  return Join(Join(prefix, kOneTime), std::string_view(digits, kKeyIdDigits));
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  // substr stops at the end of s, so a text shorter than the prefix compares unequal and does not
  // throw.
  return s.substr(0, prefix.size()) == prefix;
}

// Whether key is one of the device's own one-time keys, given "<device prefix>one/": keys of a
// device whose ID continues the prefix ("d/one/..") never end in exactly ten digits.
bool IsOwnOneTime(std::string_view key, std::string_view one_prefix) {
  // For prefix "pk/d/one/", a device called "d/one/x" stores "pk/d/one/x/identity" in the same
  // range. The length test turns it away before any digit is looked at.
  if (!HasPrefix(key, one_prefix) || key.size() != one_prefix.size() + kKeyIdDigits) return false;
  for (char c : key.substr(one_prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The key id of one of the device's own one-time keys.
uint64_t KeyIdOf(std::string_view key) {
  // Only for keys that passed IsOwnOneTime: nothing here checks the length or the digits. 64 bits
  // hold any ten digits, even those above the 32-bit range.
  uint64_t id = 0;
  for (char c : key.substr(key.size() - kKeyIdDigits))
    id = id * 10 + static_cast<uint64_t>(c - '0');
  return id;
}

// Counts the device's own one-time keys.
Result<size_t> CountOwn(kv::Cursor& cursor, std::string_view one_prefix) {
  size_t n = 0;
  // Keys are sorted, so the first one without the prefix ends the device's range. Keys of other
  // devices inside the range are stepped over, not taken as its end.
  for (bool ok = cursor.Seek(one_prefix); ok && HasPrefix(cursor.Key(), one_prefix);
       ok = cursor.Next()) {
    if (IsOwnOneTime(cursor.Key(), one_prefix)) ++n;
  }
  // The loop ends the same way at the end of the data and on a read error; only the status tells a
  // complete count from a broken one.
  if (auto st = cursor.status(); !st) return st.error();
  return n;
}

// Reports nothing itself: a missing or malformed field is kept in the reader, and callers ask ok()
// once they have read everything.
void ReadEntry(json::Reader& r, PreKeyEntry* e) {
  r.Uint32("key_id", &e->key_id);
  r.Bytes("blob", &e->blob);
}

void ReadKyber(json::Reader& r, SignedKyberPreKeyEntry* e) {
  r.Uint32("key_id", &e->key_id);
  r.Bytes("public_key", &e->public_key);
  r.Bytes("signature", &e->signature);
}

// Returns the writer and not its text, so that the entry can be nested in a larger object or
// turned into a stored value on its own.
json::Writer WriteEntry(const PreKeyEntry& e) {
  json::Writer w;
  w.Uint("key_id", e.key_id).Bytes("blob", e.blob);
  return w;
}

json::Writer WriteKyber(const SignedKyberPreKeyEntry& e) {
  json::Writer w;
  w.Uint("key_id", e.key_id).Bytes("public_key", e.public_key).Bytes("signature", e.signature);
  return w;
}

template <class T>
Result<T> DecodeStored(std::string_view text, void (*read)(json::Reader&, T*)) {
  auto r = json::Reader::Parse(text);
  if (!r) return r.error();
  T out;
  read(*r, &out);
  // Parsing only proves that the text is JSON; field errors show up here. A half-filled value is
  // dropped with the error.
  if (!r->ok()) return r->status().error();
  return out;
}

}  // namespace

const Error& ErrEmptyPubkey() {
  static const Error e = Error::Sentinel("prekeys: empty pubkey");
  return e;
}

const Error& ErrTooManyPrekeys() {
  static const Error e = Error::Sentinel("too_many_prekeys");
  return e;
}

Result<PreKeyBundlePublication> DecodePublication(std::string_view text) {
  auto r = json::Reader::Parse(text);
  if (!r) return r.error();
  PreKeyBundlePublication p;
  r->String("identity_pub", &p.identity_pub);
  r->Object("signed_prekey", [&](json::Reader& sub) { ReadEntry(sub, &p.signed_prekey); });
  // The optional is filled inside the callback, so it stays empty unless the reader finds such an
  // object to pass in.
  r->Object("signed_kyber_prekey",
            [&](json::Reader& sub) { ReadKyber(sub, &p.signed_kyber_prekey.emplace()); });
  r->ObjectList("one_time_prekeys", [&](size_t, json::Reader& sub) {
    ReadEntry(sub, &p.one_time_prekeys.emplace_back());
  });
  if (!r->ok()) return r->status().error();
  return p;
}

std::string EncodePublication(const PreKeyBundlePublication& p) {
  json::Writer w;
  w.String("identity_pub", p.identity_pub).Object("signed_prekey", WriteEntry(p.signed_prekey));
  // Left out entirely when absent, while the one-time list is written even when it is empty.
  if (p.signed_kyber_prekey) w.Object("signed_kyber_prekey", WriteKyber(*p.signed_kyber_prekey));
  std::vector<std::string> list;
  list.reserve(p.one_time_prekeys.size());
  for (const auto& e : p.one_time_prekeys) list.push_back(WriteEntry(e).Text());
  w.RawList("one_time_prekeys", list);
  return std::move(w).Text();
}

Result<FetchPreKeysRequest> DecodeFetchRequest(std::string_view text) {
  auto r = json::Reader::Parse(text);
  if (!r) return r.error();
  FetchPreKeysRequest req;
  r->String("pubkey", &req.pubkey);
  r->String("device_id", &req.device_id);
  if (!r->ok()) return r->status().error();
  return req;
}

// Optional parts that are unset leave no member behind, but found and remaining_one_time are
// written in every answer, so an unknown device still gets a complete reply.
std::string EncodeResponse(const PreKeyBundleResponse& resp) {
  json::Writer w;
  w.Bool("found", resp.found).StringOmitEmpty("identity_pub", resp.identity_pub);
  if (resp.signed_prekey) w.Object("signed_prekey", WriteEntry(*resp.signed_prekey));
  if (resp.signed_kyber_prekey) {
    w.Object("signed_kyber_prekey", WriteKyber(*resp.signed_kyber_prekey));
  }
  if (resp.one_time_prekey) w.Object("one_time_prekey", WriteEntry(*resp.one_time_prekey));
  w.Int("remaining_one_time", resp.remaining_one_time);
  return std::move(w).Text();
}

Result<PreKeyBundleResponse> DecodeResponse(std::string_view text) {
  auto r = json::Reader::Parse(text);
  if (!r) return r.error();
  PreKeyBundleResponse resp;
  r->Bool("found", &resp.found);
  r->String("identity_pub", &resp.identity_pub);
  r->Object("signed_prekey",
            [&](json::Reader& sub) { ReadEntry(sub, &resp.signed_prekey.emplace()); });
  r->Object("signed_kyber_prekey",
            [&](json::Reader& sub) { ReadKyber(sub, &resp.signed_kyber_prekey.emplace()); });
  r->Object("one_time_prekey",
            [&](json::Reader& sub) { ReadEntry(sub, &resp.one_time_prekey.emplace()); });
  r->Int64("remaining_one_time", &resp.remaining_one_time);
  if (!r->ok()) return r->status().error();
  return resp;
}

Store::Store(std::unique_ptr<kv::Db> db)
    : db_(std::move(db)),
      rng_(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())) {}

Result<std::shared_ptr<Store>> Store::NewStore(const std::string& path) {
  // The wait for the file's lock is limited to kLockWait, so a database held elsewhere gives an
  // "open db" error instead of a startup that hangs.
  auto db = kv::Db::Open(path, 0600, kLockWait, {std::string(kBucket)});
  if (!db) return Error::Wrap("open db", db.error());
  return std::make_shared<Store>(std::move(*db));
}

Status Store::Publish(std::string_view pubkey, std::string_view device_id,
                      const PreKeyBundlePublication& bundle, int64_t now) {
  if (pubkey.empty()) return ErrEmptyPubkey();
  const std::string prefix = DevicePrefix(pubkey, device_id);
  const std::string one_prefix = Join(prefix, kOneTime);
  // Encoded before the transaction opens, to keep the time spent inside the write transaction
  // short.
  const std::string signed_value = WriteEntry(bundle.signed_prekey).Text();
  std::string kyber_value;
  if (bundle.signed_kyber_prekey) kyber_value = WriteKyber(*bundle.signed_kyber_prekey).Text();
  char ts[8];
  // Lowest byte first: 258 is stored as 02 01 and six zero bytes. The cast makes the shift work on
  // an unsigned value, also for a negative time.
  for (int i = 0; i < 8; ++i) ts[i] = static_cast<char>(static_cast<uint64_t>(now) >> (8 * i));
  // A set, so an id repeated within one publication counts once against the limit. In the writes
  // below the later entry then replaces the earlier one.
  std::unordered_set<uint64_t> new_ids;
  for (const auto& e : bundle.one_time_prekeys) new_ids.insert(e.key_id);

  return db_->Update([&](kv::Txn& txn) -> Status {
    // Stored keys that this publication does not overwrite, plus the new ones, must fit.
    auto cursor = txn.OpenCursor(kBucket);
    if (!cursor) return cursor.error();
    size_t kept = 0;
    for (bool ok = cursor->Seek(one_prefix); ok && HasPrefix(cursor->Key(), one_prefix);
         ok = cursor->Next()) {
      if (!IsOwnOneTime(cursor->Key(), one_prefix)) continue;
      // An id that is published again will be overwritten and takes no extra room. With 1, 2 and 3
      // stored and 3 and 4 published, two are kept and two are new, which makes 4 and not 5.
      if (!new_ids.contains(KeyIdOf(cursor->Key()))) ++kept;
    }
    if (auto st = cursor->status(); !st) return st;
    // Tested before the first Put, so a refused publication changes nothing: the identity and
    // signed key stay as they were too.
    if (kept + new_ids.size() > kMaxStoredPerDevice) return ErrTooManyPrekeys();

    if (auto st = txn.Put(kBucket, Join(prefix, kIdentity), bundle.identity_pub); !st) return st;
    if (auto st = txn.Put(kBucket, Join(prefix, kSigned), signed_value); !st) return st;
    if (auto st = txn.Put(kBucket, Join(prefix, kSignedTs), std::string_view(ts, sizeof ts)); !st) {
      return st;
    }
    // A publication without this key leaves the one stored earlier in place.
    if (bundle.signed_kyber_prekey) {
      if (auto st = txn.Put(kBucket, Join(prefix, kKyber), kyber_value); !st) return st;
    }
    for (const auto& e : bundle.one_time_prekeys) {
      if (auto st = txn.Put(kBucket, OneTimeKey(prefix, e.key_id), WriteEntry(e).Text()); !st) {
        return st;
      }
    }
    return Ok();
  });
}

// count must be at least 1, since count - 1 would wrap around for 0; FetchIn asks only when it has
// counted a key. The bounds are inclusive, so 5 keys give 0 to 4. The mutex is there because
// drawing changes the generator's state.
size_t Store::Draw(size_t count) {
  std::lock_guard lock(rng_mu_);
  return std::uniform_int_distribution<size_t>(0, count - 1)(rng_);
}

namespace {

// One fetch inside a write transaction. A stored value that does not decode fails only this fetch
// (into *out, before it wrote anything); the returned status is a failure of the transaction.
Status FetchIn(kv::Txn& txn, std::string_view pubkey, std::string_view device_id,
               const std::function<size_t(size_t)>& draw, Result<PreKeyBundleResponse>* out) {
  const std::string prefix = DevicePrefix(pubkey, device_id);
  const std::string one_prefix = Join(prefix, kOneTime);
  PreKeyBundleResponse resp;
  auto identity = txn.Get(kBucket, Join(prefix, kIdentity));
  if (!identity) return identity.error();
  // Publish writes the identity with every bundle, so its absence means the device has published
  // nothing. The answer is then a success with found left false.
  if (!*identity) {
    *out = resp;
    return Ok();
  }
  resp.found = true;
  resp.identity_pub = std::move(**identity);

  auto signed_value = txn.Get(kBucket, Join(prefix, kSigned));
  if (!signed_value) return signed_value.error();
  if (*signed_value) {
    auto e = DecodeStored<PreKeyEntry>(**signed_value, ReadEntry);
    if (!e) {
      *out = Error::Wrap("decode signed prekey", e.error());
      // Ok, although this fetch failed: an error returned here would end the transaction and undo
      // the other fetches of the batch.
      return Ok();
    }
    resp.signed_prekey = std::move(*e);
  }
  auto kyber_value = txn.Get(kBucket, Join(prefix, kKyber));
  if (!kyber_value) return kyber_value.error();
  if (*kyber_value) {
    auto e = DecodeStored<SignedKyberPreKeyEntry>(**kyber_value, ReadKyber);
    if (!e) {
      *out = Error::Wrap("decode kyber prekey", e.error());
      return Ok();
    }
    resp.signed_kyber_prekey = std::move(*e);
  }

  // Count, draw, then walk to the drawn key: no key is copied out but the one handed over.
  auto cursor = txn.OpenCursor(kBucket);
  if (!cursor) return cursor.error();
  auto count = CountOwn(*cursor, one_prefix);
  if (!count) return count.error();
  if (*count > 0) {
    // Skips that many of the device's own keys. With 3 keys and a draw of 1, the first own key
    // lowers skip to 0 and the loop stops at the second.
    size_t skip = draw(*count);
    bool ok = cursor->Seek(one_prefix);
    for (; ok && HasPrefix(cursor->Key(), one_prefix); ok = cursor->Next()) {
      if (!IsOwnOneTime(cursor->Key(), one_prefix)) continue;
      if (skip == 0) break;
      --skip;
    }
    if (auto cst = cursor->status(); !cst) return cst;
    // Count and walk run in the same transaction, so running out of keys means the data
    // contradicts itself. That is returned as an error and fails the whole batch.
    if (!ok || skip != 0) return Error("prekeys: one-time key vanished during fetch");
    // Decoded while the cursor still stands on the entry and before it is deleted, so a value that
    // cannot be read is not used up.
    auto e = DecodeStored<PreKeyEntry>(cursor->Value(), ReadEntry);
    if (!e) {
      *out = Error::Wrap("decode one-time prekey", e.error());
      return Ok();
    }
    // The key is deleted in the transaction that hands it out; it reaches a caller only if that
    // deletion is committed.
    if (auto dst = cursor->Delete(); !dst) return dst;
    resp.one_time_prekey = std::move(*e);
    // The count included the key just taken: of 3, 2 remain. A device without one-time keys is
    // still answered, just without such a key.
    resp.remaining_one_time = static_cast<int64_t>(*count - 1);
  }
  *out = std::move(resp);
  return Ok();
}

}  // namespace

// Lives on the stack of the Fetch call that waits for it, and its views borrow that call's
// arguments; both last because Fetch does not return before done is set. The thread that commits
// fills in result, and done is read and written only under batch_mu_.
struct Store::PendingFetch {
  std::string_view pubkey;
  std::string_view device_id;
  Result<PreKeyBundleResponse> result = PreKeyBundleResponse{};
  bool done = false;
};

void Store::RunBatch(const std::vector<PendingFetch*>& batch) {
  const std::function<size_t(size_t)> draw = [this](size_t n) { return Draw(n); };
  auto st = db_->Update([&](kv::Txn& txn) -> Status {
    // The fetches run one after another in one transaction, so each sees the deletions before it:
    // two fetches for the same device cannot draw the same key.
    for (PendingFetch* f : batch) {
      if (auto fst = FetchIn(txn, f->pubkey, f->device_id, draw, &f->result); !fst) return fst;
    }
    return Ok();
  });
  // A failed transaction consumed nothing, for any fetch of the batch.
  if (!st) {
    // This also overwrites results that had succeeded. Their deletions were undone, so the keys in
    // them are still stored and could be handed out a second time.
    for (PendingFetch* f : batch) f->result = st.error();
  }
}

Result<PreKeyBundleResponse> Store::Fetch(std::string_view pubkey, std::string_view device_id) {
  PendingFetch me{pubkey, device_id};
  std::unique_lock lock(batch_mu_);
  pending_.push_back(&me);
  // Each caller either waits or becomes the one who commits. Its entry stays in pending_ until a
  // committer takes it, so a caller who is not done and finds nobody committing is sure to be part
  // of its own batch.
  while (!me.done) {
    if (committing_) {
      batch_cv_.wait(lock);
      continue;
    }
    // Nobody commits: this caller runs every fetch queued so far, its own among them.
    committing_ = true;
    std::vector<PendingFetch*> batch;
    // Leaves an empty queue for calls that arrive during the commit; they form the next batch.
    batch.swap(pending_);
    // The lock is not held during the commit, or no other caller could queue up and there would be
    // nothing to share.
    lock.unlock();
    std::exception_ptr fault;
    try {
      RunBatch(batch);
    } catch (...) {
      // The waiters must not hang on a commit that never ends.
      fault = std::current_exception();
      for (PendingFetch* f : batch) f->result = Error("prekeys: fetch failed");
    }
    lock.lock();
    // Done and committing_ change under one lock, so no waiter sees one without the other. Once
    // the lock is released the entries may be gone, as their callers return, and they are not
    // touched again.
    for (PendingFetch* f : batch) f->done = true;
    committing_ = false;
    // All are woken, since the waiters differ: some are done and leave, and one queued meanwhile
    // has to take over the next commit. Waking just one could pick a finished caller and leave the
    // others asleep.
    batch_cv_.notify_all();
    // Only the caller that ran the batch sees the exception, and only after the others have been
    // released with an error result.
    if (fault) std::rethrow_exception(fault);
  }
  return std::move(me.result);
}

// Walks the device's keys in a read-only transaction, so the cost grows with their number. An
// unknown device gives 0, not an error.
Result<uint64_t> Store::CountOneTime(std::string_view pubkey, std::string_view device_id) {
  const std::string one_prefix = Join(DevicePrefix(pubkey, device_id), kOneTime);
  size_t n = 0;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    auto cursor = txn.OpenCursor(kBucket);
    if (!cursor) return cursor.error();
    auto count = CountOwn(*cursor, one_prefix);
    if (!count) return count.error();
    n = *count;
    return Ok();
  });
  if (!st) return st.error();
  return static_cast<uint64_t>(n);
}

// Every key begins with the account and a separator, so one prefix covers all devices with their
// identity, signed and one-time entries.
Status Store::DeleteAccount(std::string_view pubkey) {
  // The separator keeps "abc" from matching the keys of "abcd".
  return boltutil::DeleteByPrefix(*db_, kBucket, std::string(pubkey) + "/");
}

void Store::Close() { db_->Close(); }

}  // namespace talvenor::prekeys
