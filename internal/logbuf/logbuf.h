// The ring of the most recent log lines that the admin interface shows. The process logger writes
// every record to it after standard error.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::logbuf {

// The ring the node creates at start-up holds this many lines.
inline constexpr size_t kDefaultSize = 1000;

// Safe for concurrent writers and readers.
class Ring {
 public:
  explicit Ring(size_t size = kDefaultSize);

  // Splits p at every line feed and stores each non-empty piece as one line (so a record with line
  // feeds inside becomes several lines), dropping the oldest lines beyond the capacity. Always
  // reports the whole block as written.
  size_t Write(std::string_view p);

  // A copy of the stored lines, oldest first, each without its line feed.
  std::vector<std::string> Lines() const;

  size_t size() const { return size_; }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  const size_t size_;
};

}  // namespace talvenor::logbuf
