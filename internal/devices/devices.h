// Signed device lists (devices.db): the devices of one account agree on a list signed with the
// account key; the node keeps the newest list per user and enforces removals. A device that drops
// out of a newer list is marked revoked for good, told so, disconnected and loses its queued
// envelopes; the session refuses it at every later connect.
//
// Bucket "devices":
//   "<pubkey>/list"                the newest accepted DeviceListRecord as JSON
//   "<pubkey>/revoked/<device id>"  "1"; removed only by account deletion
//
// Each operation is one transaction; the store is safe from any thread. Two concurrent
// publications are ordered by the database, so the second of equal version fails as stale.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/errors/errors.h"
#include "platform/kv/kv.h"

namespace talvenor::homenode {
class Store;
}
namespace talvenor::router {
class Router;
}

namespace talvenor::devices {

using platform::Result;
using platform::Status;
using platform::Task;

inline constexpr std::string_view kBucket = "devices";
// Bounds of one list, so that a list always fits the store and every device of it can be marked.
inline constexpr size_t kMaxDevices = 100;
inline constexpr size_t kMaxLabelBytes = 256;
inline constexpr size_t kMaxDeviceIdBytes = 256;

// {"device_id","added_at_ms","label" (left out when empty)}.
struct DeviceEntry {
  std::string device_id;
  int64_t added_at_ms = 0;
  std::string label;
  bool operator==(const DeviceEntry&) const = default;
};

// {"pubkey","devices","version","ts_ms","sig_b64"}: the user's key as clients send it, and the
// standard base64 of the account key's Ed25519 signature over SigInput.
struct DeviceListRecord {
  std::string pubkey;
  std::vector<DeviceEntry> devices;
  int64_t version = 0;
  int64_t ts_ms = 0;
  std::string sig_b64;
  bool operator==(const DeviceListRecord&) const = default;
};

Result<DeviceListRecord> DecodeRecord(std::string_view text);
std::string EncodeRecord(const DeviceListRecord& rec);
// "fetch_device_list" {"pubkey"}: the pubkey asked for.
Result<std::string> DecodeFetchRequest(std::string_view text);
// "device_list" {"found","record" (left out when absent)}.
std::string EncodeResult(const std::optional<DeviceListRecord>& rec);

// What the account key signs, integers big-endian: "talvenor/device-list/v1", the 32 key bytes
// (nothing when pubkey is not a key), version (8), ts_ms (8), the device count (4), then per
// device in ascending byte order of device_id: its length (4) and bytes, added_at_ms (8), the
// label's length (4) and bytes. The order of devices in the record does not matter.
std::string SigInput(const DeviceListRecord& rec);
// True when pubkey is a key, sig_b64 is standard base64 and the signature verifies.
bool Verify(const DeviceListRecord& rec);

const platform::Error& ErrBadSignature();     // "device_list: bad signature"
const platform::Error& ErrStaleVersion();     // "device_list: stale version"
const platform::Error& ErrTooManyDevices();   // "device_list: too many devices"
const platform::Error& ErrLabelTooLong();     // "device_list: label too long"
const platform::Error& ErrDeviceIdTooLong();  // "device_list: device id too long"

class Store {
 public:
  // Opens (creating) the database file with mode 0600 and a 2-second lock wait ("open db: ..").
  static Result<std::shared_ptr<Store>> NewStore(const std::string& path);

  // Accepts a list within the bounds whose signature verifies and whose version is above the
  // stored one (any version when none is stored or the stored one does not decode). Returns the
  // devices of the previous list missing from this one, in the previous list's order, each now
  // marked revoked. A refusal changes nothing.
  Result<std::vector<std::string>> Put(const DeviceListRecord& rec);
  // The stored list; nullopt when there is none or it does not decode.
  Result<std::optional<DeviceListRecord>> Get(std::string_view pubkey) const;
  Result<bool> IsRevoked(std::string_view pubkey, std::string_view device_id) const;
  // Deletes the user's list and revocation marks (and nothing of a key that merely starts alike).
  Status DeleteAccount(std::string_view pubkey);
  void Close();

  explicit Store(std::unique_ptr<platform::kv::Db> db) : db_(std::move(db)) {}

 private:
  std::unique_ptr<platform::kv::Db> db_;
};

// The "device_revoked" push {"type":"device_revoked","payload":{"device_id":..}}.
std::string DeviceRevokedFrame(std::string_view device_id);

// Enforces the removals Put returned, one device after another: writes "device_revoked" to the
// device's connection and disconnects it (with a router), then deletes its queued envelopes
// (with an offline store; a failure there is ignored). Either may be null.
Task<void> EnforceRemovals(std::shared_ptr<router::Router> router,
                           std::shared_ptr<homenode::Store> offline, std::string pubkey,
                           std::vector<std::string> removed);

}  // namespace talvenor::devices
