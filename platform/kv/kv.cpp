/*
 * Wraps an LMDB environment so that callers work with named buckets and short functions instead of
 * raw handles. Open takes a lock on the data file, opens the environment and creates the buckets.
 * View and Update then enter through a count of running transactions, run the caller's function on
 * a Txn, close its cursors, end the LMDB transaction and leave, in that order. That count and the
 * resizing and closed flags share one mutex, which lets Grow, Exclusive and Close wait until no
 * transaction runs. A put that finds the map full makes Update roll back, grow the map and run the
 * function again.
 */
#include "platform/kv/kv.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace talvenor::platform::kv {

namespace {

// The map starts small (it only reserves address space) and doubles, then grows in steps of 1 GiB.
constexpr uint64_t kInitialMapSize = 16ull << 20;
// From 16 MiB, six doublings reach 1 GiB; after that the sizes are 2 GiB, 3 GiB and so on.
constexpr uint64_t kMaxGrowStep = 1ull << 30;
// A transaction that still does not fit after this many growths fails instead of looping forever.
constexpr int kMaxGrowAttempts = 24;
constexpr std::chrono::milliseconds kLockPoll{20};
// Room for buckets added after open (stores sharing one file each add their own).
constexpr size_t kSpareBuckets = 128;

Error LmdbError(const char* op, int rc) { return Errorf("%s: %s", op, mdb_strerror(rc)); }

// MDB_val has no const pointer, hence the cast. Nothing is copied, so the bytes behind s must
// outlive the LMDB call.
MDB_val ToVal(std::string_view s) {
  MDB_val v;
  v.mv_size = s.size();
  v.mv_data = const_cast<char*>(s.data());
  return v;
}

// The view points at memory LMDB owns, so whoever keeps the bytes past the transaction must copy
// them, as Txn::Get does.
std::string_view FromVal(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

bool KeyAcceptable(std::string_view key) { return !key.empty() && key.size() <= MaxKeySize(); }

// LMDB takes bucket names as C strings.
bool BucketNameOk(std::string_view name) {
  // LMDB stores a bucket's name as a key of its main database, so the key size limits hold for
  // names too. A name with a NUL inside would be cut short by c_str() and open a different bucket.
  return KeyAcceptable(name) && name.find('\0') == std::string_view::npos;
}

}  // namespace

const Error& ErrTimeout() {
  static const Error e = Error::Sentinel("timeout");
  return e;
}

const Error& ErrBucketNotFound() {
  static const Error e = Error::Sentinel("bucket not found");
  return e;
}

const Error& ErrKeyRefused() {
  static const Error e = Error::Sentinel("key refused");
  return e;
}

const Error& ErrClosed() {
  static const Error e = Error::Sentinel("database not open");
  return e;
}

size_t MaxKeySize() {
  // Fixed when LMDB is built (MDB_MAXKEYSIZE); 511 with the default build.
  static const size_t n = [] {
    // The limit can only be asked of an environment, so one is created, never opened, and closed
    // again. This happens once, on the first call.
    MDB_env* env = nullptr;
    if (mdb_env_create(&env) != 0) return size_t{511};
    size_t size = static_cast<size_t>(mdb_env_get_maxkeysize(env));
    mdb_env_close(env);
    return size;
  }();
  return n;
}

struct Db::Impl {
  std::string path;
  std::vector<std::string> bucket_names;
  // std::less<> lets Dbi look up a string_view without building a std::string.
  std::map<std::string, MDB_dbi, std::less<>> dbis;
  int lock_fd = -1;
  MDB_env* env = nullptr;

  // Transactions register here so that a map resize (which LMDB allows only while this process
  // has no transaction) and Close can wait for them.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // The number of transactions between Enter and Leave. The environment may be remapped or closed
  // only while it is 0.
  mutable int active = 0;
  // Holds back new transactions while those already running finish. Grow and Exclusive both set
  // it, and each waits for it to clear first, so the two cannot overlap.
  bool resizing = false;
  bool closed = false;
  uint64_t map_size = 0;
  uint64_t page_size = 4096;
  std::atomic<uint64_t> commits{0};

  // Each successful call must be paired with one Leave after the LMDB transaction has ended; a
  // missing Leave makes Grow, Exclusive and Close wait forever.
  Status Enter() const {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed || !resizing; });
    if (closed) return ErrClosed();
    ++active;
    return Ok();
  }

  void Leave() const {
    std::lock_guard lock(mu);
    --active;
    if (active == 0) cv.notify_all();
  }

  // Grows the map unless another thread already grew it past `seen`.
  Status Grow(uint64_t seen) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed || !resizing; });
    if (closed) return ErrClosed();
    // Two writers can both find a 16 MiB map full. The first grows it to 32 MiB; the second
    // arrives with seen still at 16 MiB and returns here to retry at the new size instead of
    // growing again.
    if (map_size != seen) return Ok();
    resizing = true;
    // The wait gives up mu, so Leave can run. Close may set closed meanwhile, but it also waits
    // for resizing to clear, so env stays open until this is done.
    cv.wait(lock, [&] { return active == 0; });
    uint64_t next = map_size + std::min(map_size, kMaxGrowStep);
    int rc = mdb_env_set_mapsize(env, next);
    if (rc == 0) map_size = next;
    resizing = false;
    cv.notify_all();
    if (rc != 0) return LmdbError("grow map", rc);
    return Ok();
  }

  uint64_t CurrentMapSize() const {
    std::lock_guard lock(mu);
    return map_size;
  }

  // Creates the missing buckets in one write transaction. Runs with no other transaction of this
  // process (at open, or inside Exclusive), because the bucket table is read without a lock.
  Status CreateBuckets(const std::vector<std::string>& names) {
    for (const auto& b : names) {
      if (!BucketNameOk(b)) return Errorf("invalid bucket name %s", b.c_str());
    }
    for (int attempt = 0;; ++attempt) {
      MDB_txn* txn = nullptr;
      int rc = mdb_txn_begin(env, nullptr, 0, &txn);
      if (rc != 0) return LmdbError("begin", rc);
      // Handles are collected here and published only after the commit, because LMDB discards
      // handles opened in an aborted transaction.
      std::vector<std::pair<std::string, MDB_dbi>> opened;
      for (const auto& b : names) {
        MDB_dbi dbi;
        rc = mdb_dbi_open(txn, b.c_str(), MDB_CREATE, &dbi);
        if (rc != 0) break;
        opened.emplace_back(b, dbi);
      }
      if (rc == 0) {
        // A commit ends the transaction even when it fails, so only the other branch aborts.
        rc = mdb_txn_commit(txn);
      } else {
        mdb_txn_abort(txn);
      }
      if (rc == 0) {
        std::lock_guard lock(mu);
        for (auto& [name, dbi] : opened) {
          // A bucket that is already in the table, or named twice in names, gives the same handle;
          // emplace then inserts nothing and the name is listed once.
          if (dbis.emplace(name, dbi).second) bucket_names.push_back(name);
        }
        return Ok();
      }
      // Attempts count from 0, so the map can grow 24 times before a full map is returned as an
      // error.
      if (rc != MDB_MAP_FULL || attempt >= kMaxGrowAttempts) return LmdbError("create bucket", rc);
      uint64_t next = map_size + std::min(map_size, kMaxGrowStep);
      if ((rc = mdb_env_set_mapsize(env, next)) != 0) return LmdbError("grow map", rc);
      std::lock_guard lock(mu);
      map_size = next;
    }
  }

  // Runs fn while no other transaction of this process runs or starts.
  Status Exclusive(const std::function<Status()>& fn) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return closed || !resizing; });
      if (closed) return ErrClosed();
      resizing = true;
      cv.wait(lock, [&] { return active == 0; });
    }
    // Runs without mu, because fn locks it itself to publish its results. The resizing flag alone
    // keeps transactions out here.
    Status st = fn();
    std::lock_guard lock(mu);
    resizing = false;
    cv.notify_all();
    return st;
  }

  // Reads the table without mu, so call it only between Enter and Leave: the table changes only at
  // open or inside Exclusive, when no transaction runs.
  Result<MDB_dbi> Dbi(std::string_view bucket) const {
    auto it = dbis.find(bucket);
    if (it == dbis.end()) return ErrBucketNotFound();
    return it->second;
  }

  // The environment goes first, since closing lock_fd drops the file lock and could let another
  // opener in while this one still has the file mapped. Impl has no destructor, so failure paths
  // in Open must call this. Calling it again does nothing.
  void Release() {
    if (env != nullptr) {
      mdb_env_close(env);
      env = nullptr;
    }
    if (lock_fd >= 0) {
      ::close(lock_fd);
      lock_fd = -1;
    }
  }
};

namespace detail {

// Shared by a Cursor and its TxnState, so that whichever ends first can close the LMDB cursor and
// the other sees a null pointer instead of a freed one.
struct CursorState {
  MDB_cursor* cursor = nullptr;
  bool writable = false;
  bool valid = false;
  // The current entry was just deleted; the cursor still knows its place.
  bool deleted = false;
  MDB_val key{};
  MDB_val value{};
  std::optional<Error> error;

  // May run twice, from ~Cursor and from CloseCursors. The error is kept, so status() still
  // reports it after the transaction ended.
  void Close() {
    if (cursor != nullptr) {
      mdb_cursor_close(cursor);
      cursor = nullptr;
    }
    valid = false;
    deleted = false;
  }

  bool Move(MDB_cursor_op op, MDB_val* k = nullptr) {
    if (cursor == nullptr) {
      valid = false;
      return false;
    }
    // LMDB overwrites kk with the stored key, so after a seek the state refers to LMDB's memory
    // and not to the caller's key.
    MDB_val kk = k != nullptr ? *k : MDB_val{};
    MDB_val vv{};
    deleted = false;
    int rc = mdb_cursor_get(cursor, &kk, &vv, op);
    if (rc == 0) {
      key = kk;
      value = vv;
      valid = true;
      return true;
    }
    valid = false;
    // Only the first failure is kept. Reaching an end is normal, and so is a move on a closed
    // cursor, which records nothing.
    if (rc != MDB_NOTFOUND && !error) error = LmdbError("cursor", rc);
    return false;
  }
};

struct TxnState {
  const Db::Impl* impl = nullptr;
  MDB_txn* txn = nullptr;
  bool writable = false;
  bool map_full = false;
  std::vector<std::shared_ptr<CursorState>> cursors;

  // Notes a full map so that Update retries even when fn swallowed the failure.
  Error Fail(const char* op, int rc) {
    if (rc == MDB_MAP_FULL) map_full = true;
    return LmdbError(op, rc);
  }

  // Must run before the commit or abort: LMDB frees the cursors of a write transaction when it
  // ends, and closing them later would free them twice.
  void CloseCursors() {
    for (auto& c : cursors) c->Close();
    cursors.clear();
  }
};

}  // namespace detail

// ---- Cursor

Cursor::Cursor(std::shared_ptr<detail::CursorState> state) : state_(std::move(state)) {}
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;
Cursor::~Cursor() {
  // A moved-from cursor has no state left to close.
  if (state_) state_->Close();
}

bool Cursor::First() { return state_->Move(MDB_FIRST); }
bool Cursor::Last() { return state_->Move(MDB_LAST); }

// A step needs a position: LMDB would start an unpositioned cursor at an end, and a cursor that
// fell off one end would step back in from it.
bool Cursor::Next() {
  // After Delete the entry is gone but the place is not: with keys a, b and c, deleting b and
  // calling Next gives c.
  if (!state_->valid && !state_->deleted) return false;
  return state_->Move(MDB_NEXT);
}

bool Cursor::Prev() {
  if (!state_->valid && !state_->deleted) return false;
  return state_->Move(MDB_PREV);
}

bool Cursor::Seek(std::string_view key) {
  if (key.empty()) return First();
  if (key.size() <= MaxKeySize()) {
    MDB_val k = ToVal(key);
    return state_->Move(MDB_SET_RANGE, &k);
  }
  // No stored key is this long. Every stored key at or after its longest storable prefix is
  // greater than the whole key, except that prefix itself.
  std::string_view head = key.substr(0, MaxKeySize());
  // With a limit of 3 bytes, seeking "abcd" looks for "abc". A stored "abc" sorts before "abcd"
  // and is skipped, while "abd" is already past it and is the answer.
  MDB_val k = ToVal(head);
  if (!state_->Move(MDB_SET_RANGE, &k)) return false;
  if (FromVal(state_->key) == head) return Next();
  return true;
}

bool Cursor::Valid() const { return state_->valid; }

std::string_view Cursor::Key() const {
  return state_->valid ? FromVal(state_->key) : std::string_view();
}

std::string_view Cursor::Value() const {
  return state_->valid ? FromVal(state_->value) : std::string_view();
}

Status Cursor::Delete() {
  if (state_->cursor == nullptr) return Error("cursor: transaction ended");
  if (!state_->writable) return Error("cursor delete: read-only transaction");
  if (!state_->valid) return Error("cursor delete: no current entry");
  int rc = mdb_cursor_del(state_->cursor, 0);
  // Key() and Value() return empty views from here until the next successful move.
  state_->valid = false;
  state_->deleted = rc == 0;
  if (rc != 0) return LmdbError("cursor delete", rc);
  return Ok();
}

Status Cursor::status() const {
  if (state_->error) return *state_->error;
  return Ok();
}

// ---- Txn

Txn::Txn(detail::TxnState* state) : state_(state) {}
Txn::~Txn() = default;

bool Txn::writable() const { return state_->writable; }

bool Txn::HasBucket(std::string_view bucket) const { return state_->impl->Dbi(bucket).has_value(); }

Result<std::optional<std::string>> Txn::Get(std::string_view bucket, std::string_view key) {
  auto dbi = state_->impl->Dbi(bucket);
  if (!dbi) return dbi.error();
  // LMDB would answer such a key with an error. Since Put refuses it, it cannot be stored, and the
  // answer is simply no value.
  if (!KeyAcceptable(key)) return std::optional<std::string>();
  MDB_val k = ToVal(key);
  MDB_val v{};
  int rc = mdb_get(state_->txn, *dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string>();
  if (rc != 0) return state_->Fail("get", rc);
  // Copies the value, so the result stays usable after later writes and after the transaction.
  return std::optional<std::string>(std::string(FromVal(v)));
}

Status Txn::Put(std::string_view bucket, std::string_view key, std::string_view value) {
  auto dbi = state_->impl->Dbi(bucket);
  if (!dbi) return dbi.error();
  if (!state_->writable) return Error("put: read-only transaction");
  if (!KeyAcceptable(key)) return ErrKeyRefused();
  MDB_val k = ToVal(key);
  MDB_val v = ToVal(value);
  int rc = mdb_put(state_->txn, *dbi, &k, &v, 0);
  if (rc != 0) return state_->Fail("put", rc);
  return Ok();
}

Status Txn::Delete(std::string_view bucket, std::string_view key) {
  auto dbi = state_->impl->Dbi(bucket);
  if (!dbi) return dbi.error();
  if (!state_->writable) return Error("delete: read-only transaction");
  if (!KeyAcceptable(key)) return Ok();
  MDB_val k = ToVal(key);
  int rc = mdb_del(state_->txn, *dbi, &k, nullptr);
  if (rc == MDB_NOTFOUND) return Ok();
  if (rc != 0) return state_->Fail("delete", rc);
  return Ok();
}

Status Txn::Clear(std::string_view bucket) {
  auto dbi = state_->impl->Dbi(bucket);
  if (!dbi) return dbi.error();
  if (!state_->writable) return Error("clear: read-only transaction");
  // The 0 empties the bucket and keeps its handle. With 1, LMDB would delete the bucket and close
  // the handle that the shared table still holds.
  int rc = mdb_drop(state_->txn, *dbi, 0);
  if (rc != 0) return state_->Fail("clear", rc);
  return Ok();
}

Result<uint64_t> Txn::Count(std::string_view bucket) {
  auto dbi = state_->impl->Dbi(bucket);
  if (!dbi) return dbi.error();
  MDB_stat st;
  // LMDB keeps the entry count with the bucket, so nothing is scanned.
  int rc = mdb_stat(state_->txn, *dbi, &st);
  if (rc != 0) return state_->Fail("stat", rc);
  return static_cast<uint64_t>(st.ms_entries);
}

Result<Cursor> Txn::OpenCursor(std::string_view bucket) {
  auto dbi = state_->impl->Dbi(bucket);
  if (!dbi) return dbi.error();
  auto cs = std::make_shared<detail::CursorState>();
  cs->writable = state_->writable;
  int rc = mdb_cursor_open(state_->txn, *dbi, &cs->cursor);
  if (rc != 0) return state_->Fail("open cursor", rc);
  // Keeping a second reference lets the transaction close a cursor that fn moved somewhere longer
  // lived.
  state_->cursors.push_back(cs);
  return Cursor(std::move(cs));
}

Status Txn::ForEach(std::string_view bucket,
                    const std::function<Status(std::string_view, std::string_view)>& fn) {
  auto cursor = OpenCursor(bucket);
  if (!cursor) return cursor.error();
  for (bool ok = cursor->First(); ok; ok = cursor->Next()) {
    Status st = fn(cursor->Key(), cursor->Value());
    if (!st) return st;
  }
  // The loop ends the same way at the last entry and on a failed move; status() tells them apart.
  return cursor->status();
}

// ---- Db

Db::Db(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Db::~Db() { Close(); }

Result<std::unique_ptr<Db>> Db::Open(const std::string& path, mode_t mode,
                                     std::chrono::milliseconds lock_wait,
                                     const std::vector<std::string>& buckets) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  for (const auto& b : buckets) {
    if (!BucketNameOk(b)) return Errorf("invalid bucket name %s", b.c_str());
  }

  bool created = false;
  // Creating with O_EXCL first shows whether the file is new, so that an existing file keeps its
  // mode. O_CLOEXEC keeps the descriptor, and the lock with it, from a program started by exec.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) {
    created = true;
  } else if (errno == EEXIST) {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) return Errorf("open %s: %s", path.c_str(), std::strerror(errno));
  impl->lock_fd = fd;
  // The process umask must not loosen or tighten the mode a new file was asked for.
  if (created && ::fchmod(fd, mode) != 0) {
    Error e = Errorf("chmod %s: %s", path.c_str(), std::strerror(errno));
    impl->Release();
    return e;
  }

  // flock locks belong to the open file description, so a second Db in this process conflicts
  // exactly like another process does.
  auto deadline = std::chrono::steady_clock::now() + lock_wait;
  for (;;) {
    // flock has no timeout, so it is polled. With a lock wait of 50 ms the tries come at about 0,
    // 20, 40 and 50 ms, the last nap being cut to the time left.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      Error e = Errorf("lock %s: %s", path.c_str(), std::strerror(errno));
      impl->Release();
      return e;
    }
    auto now = std::chrono::steady_clock::now();
    // The "no limit" value is zero, which makes the deadline already past, so both the give-up
    // test and the nap must check for it.
    if (lock_wait != kNoLockWaitLimit && now >= deadline) {
      impl->Release();
      return ErrTimeout();
    }
    auto nap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLockPoll);
    if (lock_wait != kNoLockWaitLimit) nap = std::min(nap, deadline - now);
    std::this_thread::sleep_for(nap);
  }

  int rc = mdb_env_create(&impl->env);
  if (rc != 0) {
    impl->env = nullptr;
    impl->Release();
    return LmdbError("create env", rc);
  }
  auto fail = [&](const char* op, int code) {
    Error e = LmdbError(op, code);
    impl->Release();
    return e;
  };
  // LMDB takes this limit, and the reader limit below, only before the environment is opened. Five
  // buckets at open give 133 handles in all.
  if ((rc = mdb_env_set_maxdbs(impl->env, static_cast<MDB_dbi>(buckets.size() + kSpareBuckets))) !=
      0) {
    return fail("set max buckets", rc);
  }
  if ((rc = mdb_env_set_maxreaders(impl->env, 1024)) != 0) return fail("set max readers", rc);
  if ((rc = mdb_env_set_mapsize(impl->env, kInitialMapSize)) != 0) return fail("set map size", rc);
  // MDB_NOSUBDIR makes path the data file itself instead of a directory. MDB_NOTLS ties a reader
  // slot to its transaction instead of to the thread.
  if ((rc = mdb_env_open(impl->env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, mode)) != 0) {
    return fail("open env", rc);
  }
  MDB_envinfo info;
  mdb_env_info(impl->env, &info);
  // Read back because LMDB maps at least the used part of an existing file, which can be more than
  // the initial size. Grow compares against this figure.
  impl->map_size = info.me_mapsize;
  MDB_stat stat;
  mdb_env_stat(impl->env, &stat);
  impl->page_size = stat.ms_psize;

  if (auto st = impl->CreateBuckets(buckets); !st) {
    impl->Release();
    return st.error();
  }
  return std::unique_ptr<Db>(new Db(std::move(impl)));
}

void Db::Close() {
  if (!impl_) return;
  std::unique_lock lock(impl_->mu);
  if (impl_->closed) return;
  // Set before waiting, so that no new transaction enters and threads waiting in Enter wake and
  // fail. Calling Close from a transaction's function would wait for that same transaction
  // forever.
  impl_->closed = true;
  impl_->cv.notify_all();
  impl_->cv.wait(lock, [&] { return impl_->active == 0 && !impl_->resizing; });
  impl_->Release();
}

// Runs fn on the transaction. An exception out of fn (a programming fault) must not leave the
// transaction open: a stuck write transaction would block every later writer and Close.
Status Db::RunFn(const TxnFn& fn, detail::TxnState& state) const {
  try {
    Txn txn(&state);
    return fn(txn);
  } catch (...) {
    // The same order as the normal path. Leave comes last because it may let Close unmap the file.
    // View and Update do no cleanup of their own when this rethrows.
    state.CloseCursors();
    mdb_txn_abort(state.txn);
    impl_->Leave();
    throw;
  }
}

Status Db::View(const TxnFn& fn) const {
  auto entered = impl_->Enter();
  if (!entered) return entered;
  detail::TxnState state;
  state.impl = impl_.get();
  int rc = mdb_txn_begin(impl_->env, nullptr, MDB_RDONLY, &state.txn);
  if (rc != 0) {
    impl_->Leave();
    return LmdbError("begin", rc);
  }
  Status st = RunFn(fn, state);
  state.CloseCursors();
  // A read-only transaction has nothing to commit, so abort is its normal end.
  mdb_txn_abort(state.txn);
  impl_->Leave();
  return st;
}

Status Db::Update(const TxnFn& fn) {
  for (int attempt = 0;; ++attempt) {
    auto entered = impl_->Enter();
    if (!entered) return entered;
    // Read after Enter, so the size cannot change before Leave, and Grow can tell whether another
    // thread has grown the map since.
    uint64_t seen = impl_->CurrentMapSize();
    detail::TxnState state;
    state.impl = impl_.get();
    state.writable = true;
    int rc = mdb_txn_begin(impl_->env, nullptr, 0, &state.txn);
    if (rc != 0) {
      impl_->Leave();
      return LmdbError("begin", rc);
    }
    // Grow before the map is nearly full, so that fn rarely has to run twice. The writer lock
    // held by this transaction keeps the usage figure still while it is read.
    MDB_envinfo info;
    // The last page number plus one, times the page size, is the space used so far. A 16 MiB map
    // grows once that exceeds 12 MiB.
    if (mdb_env_info(impl_->env, &info) == 0 &&
        (static_cast<uint64_t>(info.me_last_pgno) + 1) * impl_->page_size > seen / 4 * 3) {
      mdb_txn_abort(state.txn);
      impl_->Leave();
      if (auto grown = impl_->Grow(seen); !grown) return grown;
      // Cancels the loop's increment, because growing ahead of need is not a failed attempt. It
      // may repeat: 5 GiB used in a 6 GiB map is over 4.5 GiB, and only at 7 GiB does it fit under
      // the limit.
      --attempt;
      continue;
    }
    Status st = RunFn(fn, state);
    state.CloseCursors();
    bool full = state.map_full;
    // A full map rolls back even when fn returned Ok, since one of its writes is missing.
    if (st && !full) {
      rc = mdb_txn_commit(state.txn);
      if (rc == 0) {
        impl_->commits.fetch_add(1, std::memory_order_relaxed);
      } else if (rc == MDB_MAP_FULL) {
        full = true;
      } else if (rc != 0) {
        st = LmdbError("commit", rc);
      }
    } else {
      mdb_txn_abort(state.txn);
    }
    // Must come before Grow, which waits for the count to reach 0 and would otherwise wait for
    // this very call.
    impl_->Leave();
    if (!full) return st;
    // When fn itself reported success there is no failure of its own to return, so one is made
    // here.
    if (attempt >= kMaxGrowAttempts) return st ? Status(Error("commit: map full")) : st;
    auto grown = impl_->Grow(seen);
    if (!grown) return grown;
  }
}

const std::string& Db::path() const { return impl_->path; }

std::vector<std::string> Db::buckets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bucket_names;
}

Status Db::CreateBuckets(const std::vector<std::string>& buckets) {
  {
    // Nothing to do (the common case) needs no exclusive section.
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return ErrClosed();
    bool missing = false;
    for (const auto& b : buckets) missing = missing || impl_->dbis.find(b) == impl_->dbis.end();
    if (!missing) return Ok();
  }
  // Another thread may create the same buckets between the check and this call. That does no harm,
  // as opening an existing bucket returns its handle.
  return impl_->Exclusive([&] { return impl_->CreateBuckets(buckets); });
}

uint64_t Db::MapSize() const { return impl_->CurrentMapSize(); }

Result<uint64_t> Db::Count(std::string_view bucket) const {
  uint64_t n = 0;
  auto st = View([&](Txn& txn) -> Status {
    auto c = txn.Count(bucket);
    if (!c) return c.error();
    n = *c;
    return Ok();
  });
  if (!st) return st.error();
  return n;
}

// Relaxed order is enough for a plain counter that guards no other data.
uint64_t Db::Commits() const { return impl_->commits.load(std::memory_order_relaxed); }

}  // namespace talvenor::platform::kv
