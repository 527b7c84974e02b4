/*
 * Splits log text into lines held in a deque, with one mutex covering the appending and trimming
 * as well as the copy.
 */
#include "internal/logbuf/logbuf.h"

namespace talvenor::logbuf {

Ring::Ring(size_t size) : size_(size) {}

size_t Ring::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  size_t start = 0;
  while (start < p.size()) {
    size_t end = p.find('\n', start);
    if (end == std::string_view::npos) end = p.size();
    if (end > start) lines_.emplace_back(p.substr(start, end - start));
    // With no line feed left, this passes p.size() and ends the loop.
    start = end + 1;
  }
  while (lines_.size() > size_) lines_.pop_front();
  return p.size();
}

std::vector<std::string> Ring::Lines() const {
  std::lock_guard lock(mu_);
  return std::vector<std::string>(lines_.begin(), lines_.end());
}

}  // namespace talvenor::logbuf
