/*
 * Parses, verifies and stores signed device lists, and acts on the devices that a newer list
 * leaves out. Put checks bounds and signature first, then uses one transaction to compare
 * versions, mark the missing devices revoked and write the list. It returns those devices, which
 * EnforceRemovals takes to notify and disconnect each one and clear its queue. Verify rebuilds the
 * signed bytes through SigInput, so the signing client and the node must agree on that layout to
 * the byte.
 */
#include "internal/devices/devices.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "internal/boltutil/boltutil.h"
#include "internal/homenode/store.h"
#include "internal/protocol/protocol.h"
#include "internal/router/router.h"
#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"

namespace talvenor::devices {

namespace kv = platform::kv;
namespace json = platform::json;
namespace encoding = platform::encoding;
using platform::Error;
using platform::Ok;

namespace {

constexpr std::chrono::seconds kLockWait{2};
// Starts the signed bytes, which ties a signature to this purpose and layout. Changing it makes
// stored and published signatures stop verifying.
constexpr std::string_view kDomain = "talvenor/device-list/v1";

std::string ListKey(std::string_view pubkey) { return std::string(pubkey) + "/list"; }

std::string RevokedKey(std::string_view pubkey, std::string_view device_id) {
  std::string k;
  // 9 is the length of "/revoked/".
  k.reserve(pubkey.size() + 9 + device_id.size());
  k.append(pubkey).append("/revoked/").append(device_id);
  return k;
}

// Writes the lowest bytes of v, most significant first: v = 258 with bytes = 4 gives 00 00 01 02.
void AppendBig(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Failures stay in the reader, so the record may be incomplete on return; DecodeRecord checks the
// status before handing it out.
void ReadRecord(json::Reader& r, DeviceListRecord* rec) {
  r.String("pubkey", &rec->pubkey);
  r.ObjectList("devices", [&](size_t, json::Reader& d) {
    DeviceEntry& e = rec->devices.emplace_back();
    d.String("device_id", &e.device_id);
    d.Int64("added_at_ms", &e.added_at_ms);
    d.String("label", &e.label);
  });
  r.Int64("version", &rec->version);
  r.Int64("ts_ms", &rec->ts_ms);
  r.String("sig_b64", &rec->sig_b64);
}

// Sizes count bytes, not characters, and the limits themselves are allowed: 100 devices pass, 101
// do not.
Status CheckBounds(const DeviceListRecord& rec) {
  if (rec.devices.size() > kMaxDevices) return ErrTooManyDevices();
  for (const auto& d : rec.devices) {
    if (d.device_id.size() > kMaxDeviceIdBytes) return ErrDeviceIdTooLong();
    if (d.label.size() > kMaxLabelBytes) return ErrLabelTooLong();
  }
  return Ok();
}

}  // namespace

// The function-local static is built on first use, so each call returns the same object; the other
// errors below work alike.
const Error& ErrBadSignature() {
  static const Error e = Error::Sentinel("device_list: bad signature");
  return e;
}
const Error& ErrStaleVersion() {
  static const Error e = Error::Sentinel("device_list: stale version");
  return e;
}
const Error& ErrTooManyDevices() {
  static const Error e = Error::Sentinel("device_list: too many devices");
  return e;
}
const Error& ErrLabelTooLong() {
  static const Error e = Error::Sentinel("device_list: label too long");
  return e;
}
const Error& ErrDeviceIdTooLong() {
  static const Error e = Error::Sentinel("device_list: device id too long");
  return e;
}

Result<DeviceListRecord> DecodeRecord(std::string_view text) {
  auto r = json::Reader::Parse(text);
  if (!r) return r.error();
  DeviceListRecord rec;
  ReadRecord(*r, &rec);
  if (!r->ok()) return r->status().error();
  return rec;
}

// Devices keep the record's order here; the sorting happens only in SigInput.
std::string EncodeRecord(const DeviceListRecord& rec) {
  std::vector<std::string> devices;
  devices.reserve(rec.devices.size());
  for (const auto& d : rec.devices) {
    devices.push_back(json::Writer()
                          .String("device_id", d.device_id)
                          .Int("added_at_ms", d.added_at_ms)
                          .StringOmitEmpty("label", d.label)
                          .Text());
  }
  return json::Writer()
      .String("pubkey", rec.pubkey)
      .RawList("devices", devices)
      .Int("version", rec.version)
      .Int("ts_ms", rec.ts_ms)
      .String("sig_b64", rec.sig_b64)
      .Text();
}

Result<std::string> DecodeFetchRequest(std::string_view text) {
  auto r = json::Reader::Parse(text);
  if (!r) return r.error();
  std::string pubkey;
  r->String("pubkey", &pubkey);
  if (!r->ok()) return r->status().error();
  return Result<std::string>(boost::system::in_place_value, std::move(pubkey));
}

std::string EncodeResult(const std::optional<DeviceListRecord>& rec) {
  json::Writer w;
  w.Bool("found", rec.has_value());
  if (rec) w.Raw("record", EncodeRecord(*rec));
  return std::move(w).Text();
}

std::string SigInput(const DeviceListRecord& rec) {
  // Sorting pointers leaves the record unchanged and copies no entries.
  std::vector<const DeviceEntry*> sorted;
  sorted.reserve(rec.devices.size());
  // Domain, key, version, time and device count. Each device adds two length prefixes, a time and
  // its texts: "phone" without a label takes 4 + 5 + 8 + 4 + 0 = 21 bytes.
  size_t size = kDomain.size() + 32 + 8 + 8 + 4;
  for (const auto& d : rec.devices) {
    sorted.push_back(&d);
    size += 4 + d.device_id.size() + 8 + 4 + d.label.size();
  }
  // Being stable, the sort leaves entries with equal ids in record order, so one record gives one
  // result.
  std::stable_sort(sorted.begin(), sorted.end(), [](const DeviceEntry* a, const DeviceEntry* b) {
    return a->device_id < b->device_id;  // char_traits<char> compares as unsigned bytes
  });

  std::string out;
  out.reserve(size);
  out.append(kDomain);
  auto key = encoding::RawUrlDecode(rec.pubkey);
  if (key && key->size() == platform::crypto::kEd25519PublicKeySize) out.append(*key);
  AppendBig(out, static_cast<uint64_t>(rec.version), 8);
  AppendBig(out, static_cast<uint64_t>(rec.ts_ms), 8);
  AppendBig(out, static_cast<uint32_t>(sorted.size()), 4);
  for (const DeviceEntry* d : sorted) {
    // The length shows where the text ends, so bytes cannot shift between it and the next field
    // unnoticed.
    AppendBig(out, static_cast<uint32_t>(d->device_id.size()), 4);
    out.append(d->device_id);
    AppendBig(out, static_cast<uint64_t>(d->added_at_ms), 8);
    AppendBig(out, static_cast<uint32_t>(d->label.size()), 4);
    out.append(d->label);
  }
  return out;
}

// A key or signature that does not decode gives a plain false, so Put reports it as a bad
// signature like any other mismatch.
bool Verify(const DeviceListRecord& rec) {
  auto raw = encoding::RawUrlDecode(rec.pubkey);
  if (!raw) return false;
  auto key = platform::crypto::Ed25519PublicKey::FromBytes(*raw);
  if (!key) return false;
  auto sig = encoding::StdDecode(rec.sig_b64);
  if (!sig) return false;
  return platform::crypto::Verify(*key, SigInput(rec), *sig);
}

Result<std::shared_ptr<Store>> Store::NewStore(const std::string& path) {
  auto db = kv::Db::Open(path, 0600, kLockWait, {std::string(kBucket)});
  if (!db) return Error::Wrap("open db", db.error());
  return std::make_shared<Store>(std::move(*db));
}

Result<std::vector<std::string>> Store::Put(const DeviceListRecord& rec) {
  // Running first, the bounds limit how much data the signature check has to sort and hash.
  if (auto st = CheckBounds(rec); !st) return st.error();
  if (!Verify(rec)) return ErrBadSignature();
  const std::string list_key = ListKey(rec.pubkey);
  const std::string value = EncodeRecord(rec);
  // The views point into rec.devices, so rec must stay unchanged until the transaction is over.
  std::unordered_set<std::string_view> kept;
  for (const auto& d : rec.devices) kept.insert(d.device_id);

  std::vector<std::string> removed;
  auto st = db_->Update([&](kv::Txn& txn) -> Status {
    // Should the body run more than once, the result still holds only the last run's devices.
    removed.clear();
    auto stored = txn.Get(kBucket, list_key);
    if (!stored) return stored.error();
    if (*stored) {
      // A stored list that does not decode counts as none: any version is taken, nothing revoked.
      auto prev = DecodeRecord(**stored);
      if (prev) {
        // An equal version is refused too: with 5 stored, 5 fails and 6 passes.
        if (prev->version >= rec.version) return ErrStaleVersion();
        for (auto& d : prev->devices) {
          // Only the id is compared, so a device with a new label or time counts as kept.
          if (kept.contains(d.device_id)) continue;
          // Sharing the list's transaction, the mark and the new list are stored together or not
          // at all. A later list that names the device again does not clear the mark.
          if (auto mst = txn.Put(kBucket, RevokedKey(rec.pubkey, d.device_id), "1"); !mst) {
            return mst;
          }
          // The id may be moved only now, after RevokedKey has used it.
          removed.push_back(std::move(d.device_id));
        }
      }
    }
    return txn.Put(kBucket, list_key, value);
  });
  if (!st) return st.error();
  return removed;
}

Result<std::optional<DeviceListRecord>> Store::Get(std::string_view pubkey) const {
  const std::string key = ListKey(pubkey);
  std::optional<DeviceListRecord> out;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    auto stored = txn.Get(kBucket, key);
    if (!stored) return stored.error();
    if (*stored) {
      auto rec = DecodeRecord(**stored);
      if (rec) out = std::move(*rec);
    }
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

Result<bool> Store::IsRevoked(std::string_view pubkey, std::string_view device_id) const {
  const std::string key = RevokedKey(pubkey, device_id);
  bool revoked = false;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    auto v = txn.Get(kBucket, key);
    if (!v) return v.error();
    // The presence of the key decides; its value is not looked at.
    revoked = v->has_value();
    return Ok();
  });
  if (!st) return st.error();
  return revoked;
}

Status Store::DeleteAccount(std::string_view pubkey) {
  // The separator keeps "abc" from matching the keys of "abcd".
  return boltutil::DeleteByPrefix(*db_, kBucket, std::string(pubkey) + "/");
}

void Store::Close() { db_->Close(); }

std::string DeviceRevokedFrame(std::string_view device_id) {
  return protocol::EncodeWireFrame(
      {"device_revoked", json::Writer().String("device_id", device_id).Text(), ""});
}

// The strings and pointers are taken by value because the coroutine can suspend, and references to
// a caller's locals might not outlive that.
Task<void> EnforceRemovals(std::shared_ptr<router::Router> router,
                           std::shared_ptr<homenode::Store> offline, std::string pubkey,
                           std::vector<std::string> removed) {
  for (const std::string& device_id : removed) {
    if (router) {
      // The notice has to be written before the kick, which ends the connection it travels on.
      bool written =
          co_await router->WriteToDevice(pubkey, device_id, DeviceRevokedFrame(device_id));
      (void)written;  // a device that is not connected simply has nothing to close
      router->KickDevice(pubkey, device_id);
    }
    // Only the device's own queue: the queue of device "phone/2" is not part of "phone"'s.
    if (offline) (void)offline->DeleteDevice(pubkey, device_id);
  }
}

}  // namespace talvenor::devices
