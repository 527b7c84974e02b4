#include "platform/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace talvenor::platform::log {
namespace {

std::mutex mu;
Sink sink;
bool stderr_enabled = true;

std::string VFormat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A signal arriving while standard error is a full pipe must not cut the record short.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void SetSink(Sink s) {
  std::lock_guard lock(mu);
  sink = std::move(s);
}

void SetStderrEnabled(bool enabled) {
  std::lock_guard lock(mu);
  stderr_enabled = enabled;
}

std::string FormatRecord(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string record(prefix);
  record += message;
  if (record.empty() || record.back() != '\n') record += '\n';
  return record;
}

void Print(std::string_view message) {
  std::string record = FormatRecord(message);
  std::lock_guard lock(mu);
  if (stderr_enabled) WriteAll(STDERR_FILENO, record);
  if (sink) sink(record);
}

void Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = VFormat(format, args);
  va_end(args);
  Print(message);
}

void Fatal(std::string_view message) {
  Print(message);
  std::exit(1);
}

void Fatalf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = VFormat(format, args);
  va_end(args);
  Fatal(message);
}

}  // namespace talvenor::platform::log
