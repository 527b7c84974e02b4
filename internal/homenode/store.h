// The offline envelope store: envelopes for recipients whose devices were not connected, kept in
// messages.db until a device acknowledges them or they expire.
//
// Keys are "<to>/<to_device>/<class>/<time as 20 digits>-<id>" with class "C" for ordinary
// envelopes and "R" for contact requests, so one device's queue lists ordinary envelopes oldest
// first, then requests oldest first. An empty to_device is the queue shared by every device of the
// recipient.
//
// The key's time is the envelope's ts, but never later than the node's clock when it was stored:
// the ts is the sender's to choose, and a queue keeps its newest envelopes, so a ts far in the
// future would otherwise outlive everyone else's envelopes. The stored envelope keeps its own ts.
//
// The key holds no sender, and senders choose their IDs: when the key is taken by another
// sender's envelope, the new one is stored under that key followed by "\0" and its sender, which
// sorts right after it and before any longer ID. So no envelope replaces another sender's, and
// a sender that sends the same envelope again replaces its own.
//
// Each operation is one transaction of the database; the store holds no lock of its own and is
// safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/protocol/protocol.h"
#include "platform/asio/asio.h"
#include "platform/clock/clock.h"
#include "platform/errors/errors.h"
#include "platform/kv/kv.h"

namespace talvenor::homenode {

using platform::Result;
using platform::Status;
using platform::Task;

inline constexpr std::string_view kBucket = "envelopes";
// A class queue holds at most this many envelopes; the oldest are evicted on insert.
inline constexpr size_t kMaxRequests = 100;
inline constexpr size_t kMaxOthers = 1000;
inline constexpr int kPurgeBatch = 500;

inline constexpr std::chrono::hours kExpiryPeriod{6};
inline constexpr std::chrono::hours kMaxAge{24 * 30};

class Store {
 public:
  // Opens (creating) the database file with mode 0600 and a 2-second lock wait. `now` is the
  // node's clock (the system clock when empty).
  static Result<std::shared_ptr<Store>> NewStore(const std::string& path,
                                                 platform::WallClock now = {});

  // Stores the envelope as it stands, evicting the oldest of its class queue beyond the limit.
  Status Put(const protocol::Envelope& env, bool is_request);
  // The queue of (recipient, device) in key order; undecodable values are skipped.
  Result<std::vector<protocol::Envelope>> List(std::string_view recipient,
                                               std::string_view device_id);
  // Deletes the first envelope of the queue whose id matches and, when `sender` is given, whose
  // from is the sender; no match is not an error.
  Status Delete(std::string_view recipient, std::string_view device_id,
                std::string_view envelope_id, std::string_view sender = {});
  // Deletes the whole queue of (recipient, device).
  Status DeleteDevice(std::string_view recipient, std::string_view device_id);
  // Deletes every queue of the recipient (and of no other key that merely starts alike).
  Status DeleteAccount(std::string_view recipient);
  // Deletes every decodable envelope whose ts is below cutoff (Unix seconds), in batches.
  Status PurgeExpired(int64_t cutoff);
  // The number of stored envelopes.
  Result<uint64_t> Count();
  // Stored envelopes per recipient key.
  Result<std::unordered_map<std::string, uint64_t>> CountByRecipient();
  Status Close();

  // The storage key of an envelope stored at `now` (Unix seconds) when the key is free (exposed for
  // tests and tools); without `now`, at the system clock's time.
  static std::string Key(const protocol::Envelope& env, bool is_request, int64_t now);
  static std::string Key(const protocol::Envelope& env, bool is_request);

  explicit Store(std::unique_ptr<platform::kv::Db> db, platform::WallClock now = {});

 private:
  std::unique_ptr<platform::kv::Db> db_;
  platform::WallClock now_;
};

// The expiry task: every `period` (first run one period after start), purges envelopes older than
// max_age and logs "homenode purge expired: %v" on failure. Ends when cancelled.
Task<void> RunExpiry(std::shared_ptr<Store> store,
                     std::chrono::steady_clock::duration period = kExpiryPeriod,
                     std::chrono::seconds max_age = kMaxAge);

}  // namespace talvenor::homenode
