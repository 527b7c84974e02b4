// The embedded key-value store: one LMDB file per Db, named buckets created at open, ordered byte
// keys, read (View) and read-write (Update) transactions that each run one function, and cursors.
//
// An open Db holds an exclusive lock on its file, so a second opener (another process, or another
// Db in this process) waits up to its lock wait and then fails with ErrTimeout(). The map grows on
// demand. Transactions are synchronous and short: never hold one across a co_await, and never start
// a transaction inside another transaction's function (on any Db) — the inner one can deadlock
// against a map resize.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace talvenor::platform::kv {

// Opening gave up waiting for the file lock ("timeout").
const Error& ErrTimeout();
// A transaction named a bucket this Db has not created ("bucket not found").
const Error& ErrBucketNotFound();
// The store refuses the key: empty, or longer than MaxKeySize() ("key refused").
const Error& ErrKeyRefused();
// The Db was closed ("database not open").
const Error& ErrClosed();

// The longest key the store accepts (511 bytes).
size_t MaxKeySize();

// Lock wait meaning "wait as long as it takes".
inline constexpr std::chrono::milliseconds kNoLockWaitLimit{0};

namespace detail {
struct CursorState;
struct TxnState;
}  // namespace detail

// A position in one bucket of a transaction. Key() and Value() are valid until the cursor moves,
// the entry is written, or the transaction ends. A cursor must not outlive its transaction's
// function; when it does, it is closed with the transaction and every move reports false.
// Every move returns true when the cursor now stands on an entry; false at either end (or on a
// failure, which status() then reports). Next and Prev step from the current entry: on a cursor
// that stands nowhere (never placed, or past an end) they report false.
class Cursor {
 public:
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor();

  bool First();
  bool Last();
  bool Next();
  bool Prev();
  // The first entry whose key is equal to or greater than key (any length; empty is First()).
  bool Seek(std::string_view key);

  bool Valid() const;
  std::string_view Key() const;
  std::string_view Value() const;

  // Deletes the entry under the cursor (writable transactions only). Next() then moves to the
  // entry that followed the deleted one.
  Status Delete();

  // The first failure of a move, if any (reaching an end is not a failure).
  Status status() const;

 private:
  friend class Txn;
  explicit Cursor(std::shared_ptr<detail::CursorState> state);
  std::shared_ptr<detail::CursorState> state_;
};

// One transaction, handed to the function of View or Update; used by one thread only. Every bucket
// operation fails with ErrBucketNotFound() when the Db has not created the bucket.
class Txn {
 public:
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  ~Txn();

  bool writable() const;
  bool HasBucket(std::string_view bucket) const;

  // The value stored under key, or nullopt when there is none (an empty or oversized key has none).
  Result<std::optional<std::string>> Get(std::string_view bucket, std::string_view key);
  // Stores value under key, replacing any value; ErrKeyRefused() for an empty or oversized key.
  Status Put(std::string_view bucket, std::string_view key, std::string_view value);
  // Deletes key; a missing key is not an error.
  Status Delete(std::string_view bucket, std::string_view key);
  // Removes every entry of the bucket; the bucket itself stays.
  Status Clear(std::string_view bucket);
  // The number of entries in the bucket.
  Result<uint64_t> Count(std::string_view bucket);

  Result<Cursor> OpenCursor(std::string_view bucket);

  // Visits every entry in key order until fn fails; that failure is returned. fn must not write
  // to the bucket being visited.
  Status ForEach(std::string_view bucket,
                 const std::function<Status(std::string_view key, std::string_view value)>& fn);

 private:
  friend class Db;
  explicit Txn(detail::TxnState* state);
  detail::TxnState* state_;
};

using TxnFn = std::function<Status(Txn&)>;

class Db {
 public:
  // Opens (creating when missing, with file mode `mode`) the database file at path and creates the
  // buckets it lacks. The LMDB lock file "<path>-lock" lives beside it. Waits up to lock_wait for
  // the exclusive file lock (kNoLockWaitLimit: no limit), then fails with ErrTimeout().
  static Result<std::unique_ptr<Db>> Open(const std::string& path, mode_t mode,
                                          std::chrono::milliseconds lock_wait,
                                          const std::vector<std::string>& buckets);

  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  // Closes when still open.
  ~Db();

  // Waits for running transactions, closes the file and releases its lock. Later transactions fail
  // with ErrClosed(). Closing twice is harmless.
  void Close();

  // Runs fn in a read-only transaction; returns fn's result.
  Status View(const TxnFn& fn) const;

  // Runs fn in a read-write transaction that commits when fn returns Ok and is rolled back when fn
  // fails (fn's failure is returned). When the map fills up, the transaction is rolled back, the
  // map grows and fn runs again from the start: fn's effects outside the transaction must be
  // repeatable.
  Status Update(const TxnFn& fn);

  // The number of entries of bucket, read in its own read-only transaction.
  Result<uint64_t> Count(std::string_view bucket) const;

  const std::string& path() const;
  // Creates the buckets that do not exist yet (for stores that share a file opened elsewhere).
  // Waits until no transaction of this Db runs. Not from inside a transaction's function.
  Status CreateBuckets(const std::vector<std::string>& buckets);

  // The names of the buckets created so far.
  std::vector<std::string> buckets() const;
  // The current map size in bytes (grows on demand).
  uint64_t MapSize() const;
  // The number of Update transactions committed since open (for tests and diagnostics).
  uint64_t Commits() const;

  struct Impl;

 private:
  explicit Db(std::unique_ptr<Impl> impl);
  Status RunFn(const TxnFn& fn, detail::TxnState& state) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvenor::platform::kv
