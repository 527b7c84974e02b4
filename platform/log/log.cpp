#include "platform/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace talvenor::platform::log {
namespace {

// Only the sink is guarded: standard error is written without any lock, so threads logging at
// the same time never wait on each other's write.
std::mutex sink_mu;
Sink sink;
std::atomic<bool> stderr_enabled{true};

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

// The record "prefix + formatted message + line feed", formatted in one pass when it fits.
std::string VFormatRecord(const char* format, va_list args) {
  std::string record;
  record.reserve(256);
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
  return record;
}

// One write(2) for the whole record: the kernel keeps a single write of up to PIPE_BUF bytes to a
// pipe, and any single write to a regular file, from mixing with other writers. Only a short
// write (a full disk, a signal after part of a long record went out) takes a second call.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A signal arriving while standard error is a full pipe must not cut the record short.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void Emit(const std::string& record) {
  // Standard error first: a record the ring shows has already gone out.
  if (stderr_enabled.load(std::memory_order_relaxed)) WriteAll(STDERR_FILENO, record);
  std::lock_guard lock(sink_mu);
  if (sink) sink(record);
}

}  // namespace

void SetSink(Sink s) {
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

void Print(std::string_view message) { Emit(FormatRecord(message)); }

void Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string record = VFormatRecord(format, args);
  va_end(args);
  Emit(record);
}

void Fatal(std::string_view message) {
  Print(message);
  std::exit(1);
}

void Fatalf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string record = VFormatRecord(format, args);
  va_end(args);
  Emit(record);
  std::exit(1);
}

}  // namespace talvenor::platform::log
