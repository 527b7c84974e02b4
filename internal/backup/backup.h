// Encrypted backups (backup.db): each user keeps at most one backup blob, encrypted by the client.
// Only the owner's account key stores or reads it (Ed25519 signatures over domain-separated
// inputs), and an upload must carry a newer ts_ms than the stored backup.
//
// Bucket "backup": the 32 raw bytes of the owner's key -> the record, big-endian:
//   offset 0       8 bytes  ts_ms
//   offset 8       4 bytes  L, the length of sig_b64
//   offset 12      L bytes  sig_b64 (the upload signature as received, ASCII)
//   offset 12 + L  rest     the blob
//
// Threads: safe from any thread; each operation is one transaction of the database.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/protocol/protocol.h"
#include "platform/errors/errors.h"
#include "platform/kv/kv.h"

namespace talvenor::backup {

using platform::Result;
using platform::Status;

inline constexpr std::string_view kBucket = "backup";
inline constexpr size_t kMaxBlobBytes = 5242880;  // 5 MiB after decoding
inline constexpr std::string_view kUploadDomain = "talvenor/backup-upload/v1";
inline constexpr std::string_view kFetchDomain = "talvenor/backup-fetch/v1";

// A stored backup whose ts_ms is not older than the upload's ("backup: stale ts").
const platform::Error& ErrStaleTs();

struct Record {
  std::string owner_pub;  // 32 raw bytes
  std::string blob;
  int64_t ts_ms = 0;
  std::string sig_b64;

  bool operator==(const Record&) const = default;
};

// The stored form of a record (without its key) and back. Errors: "backup: short record" (fewer
// than 12 bytes), "backup: sigLen overflow" (L beyond the end).
std::string EncodeRecord(const Record& r);
Result<Record> DecodeRecord(std::string_view owner_pub, std::string_view value);

// The signing inputs: domain, the 32 key bytes, ts_ms as 8 bytes big-endian, and for uploads the
// SHA-256 of the decoded blob.
std::string UploadInput(std::string_view owner_pub, int64_t ts_ms, std::string_view blob);
std::string FetchInput(std::string_view owner_pub, int64_t ts_ms);

class Store {
 public:
  // Creates the bucket on db ("backup: create bucket: <cause>").
  static Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<platform::kv::Db> db);

  // Writes the record, replacing any previous backup of its owner.
  Status Put(const Record& r);
  // Writes the record only when no backup of its owner has a ts_ms at or after the record's
  // (ErrStaleTs otherwise), checked and written in one transaction so that of two concurrent
  // uploads the older never replaces the newer. A stored record that does not decode fails the
  // upload with its decode error.
  Status PutIfNewer(const Record& r);
  // The owner's backup, nullopt when there is none, or the decode error of a damaged record.
  Result<std::optional<Record>> Get(std::string_view owner_pub);
  // Deletes the owner's backup; none is not an error.
  Status Delete(std::string_view owner_pub);
  // Account deletion: deletes the backup of the account whose public key text (unpadded URL-safe
  // base64) is given. A text that does not decode to a key has no backup.
  Status DeleteAccount(std::string_view pubkey);

  explicit Store(std::shared_ptr<platform::kv::Db> db) : db_(std::move(db)) {}

 private:
  std::shared_ptr<platform::kv::Db> db_;
};

// The client requests. Each returns the frame to reply with (the caller adds the request ID):
// the success frame or "backup_error" {"reason"}.
//
// "backup_upload" {"ts_ms","blob_b64","sig_b64"}: "backup_ack" {"ts_ms"}, or "invalid_payload",
// "internal" (a session key or blob text that does not decode, a store failure), "too_large"
// (checked before the signature), "bad_sig", "stale_ts".
protocol::WireFrame HandleUpload(Store& store, std::string_view session_pubkey,
                                 std::string_view payload);
// "backup_fetch" {"ts_ms","sig_b64"}: "backup_blob" {"ts_ms","blob_b64"} (both null without a
// backup), or "invalid_payload", "internal", "bad_sig".
protocol::WireFrame HandleFetch(Store& store, std::string_view session_pubkey,
                                std::string_view payload);

}  // namespace talvenor::backup
