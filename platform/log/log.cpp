#include "platform/log/log.h"

#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace talvenor::platform::log {
namespace {

std::atomic<bool> stderr_enabled{true};

// The sink is called by one thread at a time; SetSink swaps it under the same lock.
std::mutex sink_mu;
Sink sink;

constexpr size_t kPrefixLen = 20;  // "YYYY/MM/DD HH:MM:SS "

// Writes the date-time prefix of now. localtime_r takes a process-wide lock, so each thread keeps
// the prefix of the second it last formatted.
void AppendPrefix(std::string& out) {
  struct Cache {
    std::time_t second = -1;
    char text[32] = {};
    size_t len = 0;
  };
  thread_local Cache cache;
  std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    std::tm local{};
    localtime_r(&now, &local);
    cache.len = std::strftime(cache.text, sizeof cache.text, "%Y/%m/%d %H:%M:%S ", &local);
    cache.second = now;
  }
  out.append(cache.text, cache.len);
}

void EndRecord(std::string& record) {
  if (record.empty() || record.back() != '\n') record += '\n';
}

// Formats "prefix + formatted message + line feed" into record, in one pass when it fits.
void VFormatInto(std::string& record, const char* format, va_list args) {
  record.clear();
  if (record.capacity() < 256) record.reserve(256);
  AppendPrefix(record);
  size_t prefix = record.size();
  size_t room = record.capacity() - prefix;
  record.resize(record.capacity());
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(record.data() + prefix, room + 1, format, copy);
  va_end(copy);
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) > room) {
    record.resize(prefix + static_cast<size_t>(n));
    std::vsnprintf(record.data() + prefix, static_cast<size_t>(n) + 1, format, args);
  }
  record.resize(prefix + static_cast<size_t>(n));
  EndRecord(record);
}

// Set while this thread runs the sink: a record it logs then must not take sink_mu again.
thread_local bool in_sink = false;

// Each thread formats into its own buffer, so a record costs no allocation once it has grown. A
// sink that logs while its caller's record still lives in that buffer gets a buffer of its own.
class Scratch {
 public:
  Scratch() : nested_(busy_), text_(nested_ ? own_ : shared_) { busy_ = true; }
  ~Scratch() { busy_ = nested_; }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string& text() { return text_; }

 private:
  static thread_local bool busy_;
  static thread_local std::string shared_;
  bool nested_;
  std::string own_;
  std::string& text_;
};
thread_local bool Scratch::busy_ = false;
thread_local std::string Scratch::shared_;

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A signal arriving while standard error is a full pipe must not cut the record short.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Records laid end to end, with where each ends.
struct Batch {
  std::string bytes;
  std::vector<size_t> ends;

  std::string_view Record(size_t i) const {
    size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(begin, ends[i] - begin);
  }
  void Add(std::string_view record) {
    bytes.append(record);
    ends.push_back(bytes.size());
  }
  void Clear() {
    bytes.clear();
    ends.clear();
    // One burst of huge records should not pin its memory for the life of the process.
    if (bytes.capacity() > 4 * kPendingLimit) std::string().swap(bytes);
  }
};

// Writes the batch to standard error. A pipe keeps a write of up to PIPE_BUF bytes whole, so there
// each write carries whole records up to that size; a file takes the batch in one write.
void WriteStderr(const Batch& batch) {
  if (batch.bytes.empty()) return;
  struct stat st {};
  bool pipe = ::fstat(STDERR_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  if (!pipe) {
    WriteAll(STDERR_FILENO, batch.bytes);
    return;
  }
  std::string_view out = batch.bytes;
  size_t chunk_begin = 0, chunk_end = 0;
  for (size_t end : batch.ends) {
    if (chunk_end > chunk_begin && end - chunk_begin > PIPE_BUF) {
      WriteAll(STDERR_FILENO, out.substr(chunk_begin, chunk_end - chunk_begin));
      chunk_begin = chunk_end;
    }
    chunk_end = end;
  }
  WriteAll(STDERR_FILENO, out.substr(chunk_begin, chunk_end - chunk_begin));
}

void CallSink(const Batch& batch) {
  std::lock_guard lock(sink_mu);
  if (!sink) return;
  in_sink = true;
  for (size_t i = 0; i < batch.ends.size(); ++i) sink(batch.Record(i));
  in_sink = false;
}

// The queue between callers and the writer thread. Until Start and after Stop each caller writes
// its own record. It is never destroyed: threads may still log while the process runs its exit
// handlers, after which each caller writes its own record again.
class Logger {
 public:
  static Logger& Get() {
    static Logger* logger = [] {
      auto* l = new Logger;
      pthread_atfork([] { Get().BeforeFork(); }, [] { Get().AfterForkInParent(); },
                     [] { Get().AfterForkInChild(); });
      std::atexit([] { Get().Stop(/*for_good=*/true); });
      return l;
    }();
    return *logger;
  }

  void Submit(std::string_view record) {
    if (!stderr_enabled.load(std::memory_order_relaxed)) {
      // Nothing to wait for without standard error: the caller hands the record to the sink
      // itself, after what was queued before, so the sink has it when Print returns.
      Flush();
      DeliverToSink(record);
      return;
    }
    std::unique_lock lock(mu_);
    if (direct_) {
      lock.unlock();
      Deliver(record);
      return;
    }
    // The writer itself (a sink that logs) must never wait for room only it can make.
    if (!OnWriter()) {
      while (!pending_.ends.empty() && pending_.bytes.size() + record.size() > kPendingLimit) {
        ++room_waiters_;
        room_cv_.wait(lock);
        --room_waiters_;
        if (direct_) {
          lock.unlock();
          Deliver(record);
          return;
        }
      }
    }
    bool was_empty = pending_.ends.empty();
    pending_.Add(record);
    ++submitted_;
    if (was_empty) work_cv_.notify_one();
  }

  void Flush() {
    std::unique_lock lock(mu_);
    if (direct_ || writer_ == nullptr || OnWriter()) return;
    uint64_t target = submitted_;
    ++flush_waiters_;
    done_cv_.wait(lock, [&] { return written_ >= target || direct_; });
    --flush_waiters_;
  }

  void Start() {
    std::lock_guard lock(mu_);
    if (exited_ || !direct_ || writer_ != nullptr) return;
    try {
      writer_ = new std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return;  // no thread to be had: callers go on writing their own records
    }
    writer_id_ = writer_->get_id();
    direct_ = false;
  }

  // Everything queued goes out, the writer ends, and later records are written by their callers;
  // for_good (at exit) keeps Start from starting another writer.
  void Stop(bool for_good) {
    std::unique_lock lock(mu_);
    exited_ = exited_ || for_good;
    if (writer_ == nullptr) {
      direct_ = true;
      return;
    }
    if (OnWriter()) {
      // exit was called from the sink, which holds sink_mu up this thread's stack: the rest of
      // the queue goes to standard error only.
      direct_ = true;
      exited_ = true;
      Batch rest;
      std::swap(rest, pending_);
      written_ += rest.ends.size();
      room_cv_.notify_all();
      done_cv_.notify_all();
      lock.unlock();
      WriteStderr(rest);
      writer_->detach();
      return;
    }
    stopping_ = true;
    work_cv_.notify_one();
    std::thread* writer = writer_;
    lock.unlock();
    writer->join();
    lock.lock();
    delete writer;
    writer_ = nullptr;
    stopping_ = false;
  }

  size_t CallersWaitingForRoom() {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(room_waiters_);
  }

 private:
  bool OnWriter() const { return writer_ != nullptr && writer_id_ == std::this_thread::get_id(); }

  static void Deliver(std::string_view record) {
    WriteAll(STDERR_FILENO, record);
    DeliverToSink(record);
  }

  static void DeliverToSink(std::string_view record) {
    if (in_sink) return;
    std::lock_guard lock(sink_mu);
    if (!sink) return;
    in_sink = true;
    sink(record);
    in_sink = false;
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return !pending_.ends.empty() || stopping_; });
      if (pending_.ends.empty()) {
        // From here on callers write their own records, so none is left in a queue nobody reads.
        direct_ = true;
        room_cv_.notify_all();
        done_cv_.notify_all();
        return;
      }
      DrainLocked(lock);
    }
  }

  // Takes everything queued, delivers it with mu_ released, and counts it written.
  void DrainLocked(std::unique_lock<std::mutex>& lock) {
    std::swap(pending_, in_hand_);
    if (room_waiters_ > 0) room_cv_.notify_all();
    lock.unlock();
    WriteStderr(in_hand_);
    CallSink(in_hand_);
    size_t n = in_hand_.ends.size();
    in_hand_.Clear();
    lock.lock();
    written_ += n;
    if (flush_waiters_ > 0) done_cv_.notify_all();
  }

  // A child gets a copy of the queue but no writer thread: what was queued is the parent's to
  // write, and the child writes its own records until it starts a writer of its own.
  void BeforeFork() {
    sink_mu.lock();
    mu_.lock();
  }
  void AfterForkInParent() {
    mu_.unlock();
    sink_mu.unlock();
  }
  void AfterForkInChild() {
    writer_ = nullptr;  // the parent's thread object; it has no thread here
    direct_ = true;
    stopping_ = false;
    pending_.Clear();
    written_ = submitted_;
    room_waiters_ = flush_waiters_ = 0;
    new (&work_cv_) std::condition_variable;
    new (&room_cv_) std::condition_variable;
    new (&done_cv_) std::condition_variable;
    mu_.unlock();
    sink_mu.unlock();
  }

  std::mutex mu_;
  std::condition_variable work_cv_, room_cv_, done_cv_;
  Batch pending_;
  uint64_t submitted_ = 0, written_ = 0;
  int room_waiters_ = 0, flush_waiters_ = 0;
  bool stopping_ = false;
  bool direct_ = true;
  bool exited_ = false;
  std::thread* writer_ = nullptr;
  std::thread::id writer_id_;
  // Owned by the writer thread.
  Batch in_hand_;
};

}  // namespace

void SetSink(Sink s) {
  Logger::Get().Flush();
  std::lock_guard lock(sink_mu);
  sink = std::move(s);
}

void SetStderrEnabled(bool enabled) { stderr_enabled.store(enabled, std::memory_order_relaxed); }

std::string FormatRecord(std::string_view message) {
  std::string record;
  record.reserve(kPrefixLen + message.size() + 1);
  AppendPrefix(record);
  record += message;
  EndRecord(record);
  return record;
}

void Print(std::string_view message) {
  Scratch scratch;
  std::string& record = scratch.text();
  record.clear();
  AppendPrefix(record);
  record += message;
  EndRecord(record);
  Logger::Get().Submit(record);
}

void Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Scratch scratch;
  std::string& record = scratch.text();
  VFormatInto(record, format, args);
  va_end(args);
  Logger::Get().Submit(record);
}

void StartWriter() { Logger::Get().Start(); }

void StopWriter() { Logger::Get().Stop(/*for_good=*/false); }

void Flush() { Logger::Get().Flush(); }

size_t CallersWaitingForRoom() { return Logger::Get().CallersWaitingForRoom(); }

void Fatal(std::string_view message) {
  Print(message);
  Flush();
  std::exit(1);
}

void Fatalf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Scratch scratch;
  std::string& record = scratch.text();
  VFormatInto(record, format, args);
  va_end(args);
  Logger::Get().Submit(record);
  Flush();
  std::exit(1);
}

}  // namespace talvenor::platform::log
