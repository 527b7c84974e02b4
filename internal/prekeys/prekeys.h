// Prekey bundles (prekeys.db): each device publishes its identity key, a signed prekey, a signed
// Kyber prekey and one-time prekeys; a sender fetches a device's bundle and takes one one-time
// prekey, which is then gone. The node never interprets the key blobs.
//
// Bucket "prekeys"; every key of one device starts with "<pubkey>/<device id>/":
//   "identity"         the identity_pub text as raw bytes
//   "signed"           JSON of the signed PreKeyEntry
//   "signed_ts"        publication time, Unix seconds, 8 bytes little-endian signed
//   "kyber"            JSON of the SignedKyberPreKeyEntry (only when published)
//   "one/%010u"        JSON of that one-time PreKeyEntry (10 digits, so they sort by key id)
// A device ID may hold "/", so the keys of device "d/one" lie under the prefix of device "d"; a
// key counts as one of d's one-time keys only when exactly ten digits follow "<prefix>one/".
//
// Each operation is one transaction; the store is safe from any thread. Fetch takes its one-time
// key in a write transaction, so concurrent fetchers never get the same key. Every such commit
// waits for the disk, so fetches that arrive while one commits are taken together in the next
// write transaction (each still sees the keys the ones before it took).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "platform/kv/kv.h"

namespace talvenor::prekeys {

using platform::Result;
using platform::Status;

inline constexpr std::string_view kBucket = "prekeys";
// One-time prekeys one publication may carry.
inline constexpr size_t kMaxPerPublication = 200;
// One-time prekeys stored per device; a publication that would go beyond is refused whole.
inline constexpr size_t kMaxStoredPerDevice = 1000;

// {"key_id","blob"}; blob is bytes.
struct PreKeyEntry {
  uint32_t key_id = 0;
  std::string blob;
  bool operator==(const PreKeyEntry&) const = default;
};

// {"key_id","public_key","signature"}; both bytes.
struct SignedKyberPreKeyEntry {
  uint32_t key_id = 0;
  std::string public_key;
  std::string signature;
  bool operator==(const SignedKyberPreKeyEntry&) const = default;
};

// The payload of "publish_prekeys".
struct PreKeyBundlePublication {
  std::string identity_pub;                                   // "identity_pub"
  PreKeyEntry signed_prekey;                                  // "signed_prekey"
  std::optional<SignedKyberPreKeyEntry> signed_kyber_prekey;  // "signed_kyber_prekey", optional
  std::vector<PreKeyEntry> one_time_prekeys;                  // "one_time_prekeys"
};

// The payload of "prekey_bundle". Absent members are left out; remaining_one_time is always
// written.
struct PreKeyBundleResponse {
  bool found = false;
  std::string identity_pub;
  std::optional<PreKeyEntry> signed_prekey;
  std::optional<SignedKyberPreKeyEntry> signed_kyber_prekey;
  std::optional<PreKeyEntry> one_time_prekey;
  int64_t remaining_one_time = 0;
};

// The payload of "fetch_prekeys" {"pubkey","device_id"}.
struct FetchPreKeysRequest {
  std::string pubkey;
  std::string device_id;
};

Result<PreKeyBundlePublication> DecodePublication(std::string_view text);
std::string EncodePublication(const PreKeyBundlePublication& p);
Result<FetchPreKeysRequest> DecodeFetchRequest(std::string_view text);
std::string EncodeResponse(const PreKeyBundleResponse& r);
Result<PreKeyBundleResponse> DecodeResponse(std::string_view text);

const platform::Error& ErrEmptyPubkey();  // "prekeys: empty pubkey"
// The device would hold more than kMaxStoredPerDevice one-time prekeys ("too_many_prekeys").
const platform::Error& ErrTooManyPrekeys();

class Store {
 public:
  // Opens (creating) the database file with mode 0600 and a 2-second lock wait ("open db: ..").
  static Result<std::shared_ptr<Store>> NewStore(const std::string& path);

  // Writes identity, signed prekey, publication time (now, Unix seconds), Kyber prekey when
  // present and every one-time prekey, overwriting equal key ids and keeping the others. Refused
  // with ErrTooManyPrekeys() (nothing written) when the device would then hold more than
  // kMaxStoredPerDevice one-time prekeys.
  Status Publish(std::string_view pubkey, std::string_view device_id,
                 const PreKeyBundlePublication& bundle, int64_t now);
  // The device's bundle with one one-time prekey chosen at random and deleted; found is false
  // (and nothing changes) when the device never published.
  Result<PreKeyBundleResponse> Fetch(std::string_view pubkey, std::string_view device_id);
  // The number of one-time prekeys the device holds.
  Result<uint64_t> CountOneTime(std::string_view pubkey, std::string_view device_id);
  // Deletes every device of the user (and nothing of a key that merely starts alike).
  Status DeleteAccount(std::string_view pubkey);
  void Close();

  explicit Store(std::unique_ptr<platform::kv::Db> db);

 private:
  struct PendingFetch;
  size_t Draw(size_t count);
  // Runs the queued fetches in one write transaction.
  void RunBatch(const std::vector<PendingFetch*>& batch);

  std::unique_ptr<platform::kv::Db> db_;
  std::mutex rng_mu_;
  std::mt19937_64 rng_;

  // Fetches waiting for the next write transaction, and whether one is being committed.
  std::mutex batch_mu_;
  std::condition_variable batch_cv_;
  std::vector<PendingFetch*> pending_;
  bool committing_ = false;
};

}  // namespace talvenor::prekeys
