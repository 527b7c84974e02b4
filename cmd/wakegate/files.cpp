/*
 * Reads a file whole into memory in 8 KiB chunks, closing the descriptor before each return that
 * follows a successful open.
 */
#include "cmd/wakegate/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvenor::wakegate {

using platform::Errorf;

platform::Result<std::string> ReadFile(const std::string& path) {
  constexpr size_t kMax = 16 << 20;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path.c_str(), strerror(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is kept first.
      int err = errno;
      ::close(fd);
      return Errorf("read %s: %s", path.c_str(), strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after the append, so out exceeds kMax by at most one chunk; exactly 16 MiB still
    // passes.
    if (out.size() > kMax) {
      ::close(fd);
      return Errorf("read %s: file too large", path.c_str());
    }
  }
  ::close(fd);
  return {boost::system::in_place_value, std::move(out)};
}

}  // namespace talvenor::wakegate
