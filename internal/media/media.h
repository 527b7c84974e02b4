// Encrypted media blobs (relay_media.db): a sender uploads a ciphertext once, recipients fetch it
// by its id, the SHA-256 of the ciphertext in unpadded URL-safe base64. Each uploader is charged
// against a per-uploader quota, all media together against the node's storage budget, and blobs
// are purged 30 days after their upload.
//
// Bucket "media": media id -> {"uploader_pub","ciphertext" (standard base64),"ts_uploaded",
//                               "size_bytes"}.
// Bucket "media_quota": uploader public key -> {"used_bytes","count"}.
//
// Accounting: a stored blob is charged once, to the uploader of its entry. An upload of a blob
// already stored refreshes its upload time and moves the charge to the new uploader, so each
// uploader's quota is always the sum of the entries charged to it and the purge's one subtraction
// per entry leaves it exact. The running total over all uploaders is kept in memory (started from
// TotalUsed at open), reserved inside Put's transaction and lowered by the purge.
//
// Threads: safe from any thread; every operation is one transaction of the database, except the
// purge, which reads in one and deletes in batches.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/protocol/protocol.h"
#include "platform/asio/asio.h"
#include "platform/clock/clock.h"
#include "platform/errors/errors.h"
#include "platform/kv/kv.h"

namespace talvenor::media {

using platform::Result;
using platform::Status;
using platform::Task;

inline constexpr std::string_view kMediaBucket = "media";
inline constexpr std::string_view kQuotaBucket = "media_quota";
inline constexpr int64_t kMaxBlobBytes = 33554432;         // 32 MiB of ciphertext
inline constexpr int64_t kDefaultMaxPerUser = 1073741824;  // 1 GiB
inline constexpr int kPurgeBatch = 500;
inline constexpr std::chrono::hours kExpiryPeriod{6};
inline constexpr std::chrono::hours kMaxAge{24 * 30};
// A fetch signed further from the node's clock than this is refused.
inline constexpr int64_t kFetchSkewSeconds = 300;

const platform::Error& ErrQuotaExceeded();  // "media: per-uploader quota exceeded"
const platform::Error& ErrStorageFull();    // "media: storage budget exceeded"

// The id of a ciphertext: unpadded URL-safe base64 of its SHA-256 (43 characters).
std::string MediaId(std::string_view ciphertext);
// What an upload signs: the media id's bytes, then size_bytes as 8 bytes big-endian.
std::string UploadInput(std::string_view media_id, int64_t size_bytes);
// What a fetch signs: the media id's bytes, then ts as 8 bytes big-endian.
std::string FetchInput(std::string_view media_id, int64_t ts);

// The client's side of the two requests, as tools and tests send them: "media_upload" with the
// blob in padded standard base64 and "media_fetch". Each signs with `sign` (the signature over
// the input, as raw bytes), which the text carries in unpadded URL-safe base64.
std::string UploadRequest(std::string_view blob,
                          const std::function<std::string(std::string_view input)>& sign);
std::string FetchRequest(std::string_view media_id, int64_t ts,
                         const std::function<std::string(std::string_view input)>& sign);

struct Quota {
  int64_t used_bytes = 0;
  int64_t count = 0;
};

class Store {
 public:
  // Creates both buckets on db. max_per_user bounds each uploader; max_total (<= 0: no bound)
  // bounds all media together. Reads TotalUsed to start the running total.
  static Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<platform::kv::Db> db,
                                                 int64_t max_per_user, int64_t max_total);

  // Stores the ciphertext under media_id with uploaded_at (Unix seconds), charging uploader, in
  // one write transaction. ErrQuotaExceeded or ErrStorageFull (nothing written) when the charge
  // does not fit. The ciphertext is taken so that it can be released once encoded.
  Status Put(std::string_view uploader, std::string_view media_id, std::string ciphertext,
             int64_t uploaded_at);
  // The ciphertext, or nullopt when not stored.
  Result<std::optional<std::string>> Get(std::string_view media_id);
  // The ciphertext as standard base64 without padding (the form a fetch sends), taken from the
  // stored text without decoding it; nullopt when not stored.
  Result<std::optional<std::string>> GetRawBase64(std::string_view media_id);
  // Deletes the entries uploaded before cutoff (Unix seconds) in batches of kPurgeBatch and gives
  // their charge back. An entry uploaded again since the read phase keeps its fresh upload.
  Status PurgeExpired(int64_t cutoff);
  // The sum of used_bytes over all quota records.
  Result<int64_t> TotalUsed();
  // The number of stored blobs.
  Result<uint64_t> Count();
  Result<int64_t> QuotaUsed(std::string_view uploader);
  Result<Quota> QuotaOf(std::string_view uploader);
  // The running total the storage budget is checked against.
  int64_t Used() const { return used_.load(); }

  // For tests: runs between the purge's read and delete phases.
  void SetPurgeReadHook(std::function<void()> hook) { purge_read_hook_ = std::move(hook); }

  Store(std::shared_ptr<platform::kv::Db> db, int64_t max_per_user, int64_t max_total,
        int64_t used);

 private:
  bool Reserve(int64_t bytes);

  std::shared_ptr<platform::kv::Db> db_;
  const int64_t max_per_user_;
  const int64_t max_total_;
  std::atomic<int64_t> used_;
  std::function<void()> purge_read_hook_;
};

// The expiry task: every period (the first one a period after start) purges blobs older than
// max_age by `clock` (the system clock when empty), logging "media purge: %v" on failure. Ends
// when its group is cancelled.
Task<void> RunExpiry(std::shared_ptr<Store> store,
                     std::chrono::steady_clock::duration period = kExpiryPeriod,
                     std::chrono::seconds max_age = kMaxAge, platform::WallClock clock = {});

// The client requests. Each returns the frame to reply with (the caller adds the request ID):
// the success frame or "media_error" {"media_id","reason"}.
//
// "media_upload" {"media_id","blob_b64","size_bytes","sig"}: "media_upload_ack" {"media_id"}, or
// the reasons "bad_json", "bad_pubkey", "bad_sig", "bad_blob_b64", "too_large", "hash_mismatch",
// "quota_exceeded", "store_error". The payload is taken so that at most the payload, then the
// decoded blob, then the stored entry are held at once.
protocol::WireFrame HandleUpload(Store& store, std::string_view session_pubkey, std::string payload,
                                 int64_t now);
// "media_fetch" {"media_id","sig","ts"}: "media_blob" {"media_id","blob_b64" (left out when not
// stored)}, or "bad_json", "bad_sig" (also for a ts more than 300 s from now), "bad_pubkey",
// "store_error".
protocol::WireFrame HandleFetch(Store& store, std::string_view session_pubkey,
                                std::string_view payload, int64_t now);

}  // namespace talvenor::media
