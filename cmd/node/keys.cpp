/*
 * Loads the node's three persistent secrets and creates them when needed. Each loader takes
 * contents and errno from ReadWholeFile and decides whether to use, refuse or replace the file.
 * Fresh material goes through WritePrivateFile before it is returned, so a caller never receives a
 * new key that could not be stored. The libp2p key and the TURN secret are regenerated over an
 * unusable file, while the signing key is written only when its file does not exist.
 */
#include "cmd/node/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvenor::node {

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::Status;
namespace p2p = platform::p2p;
namespace crypto = platform::crypto;

namespace {

Error OsError(const char* op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path.c_str(), std::strerror(err));
}

// The whole file, or the errno of the failure.
struct ReadOutcome {
  std::string data;
  // Zero means the file was read to its end; otherwise data may hold the part read before the
  // failure, so callers check this first.
  int err = 0;
};

ReadOutcome ReadWholeFile(const std::string& path) {
  ReadOutcome out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.err = errno;
    return out;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = errno;
      break;
    }
    if (n == 0) break;
    out.data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Status WritePrivateFile(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return OsError("open", tmp, errno);
  // A leftover temporary file from an earlier crash may carry a wider mode.
  if (::fchmod(fd, 0600) != 0) {
    // Saved at once, because the close and unlink that follow may change errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return OsError("chmod", tmp, err);
  }
  // A write may take only part of the data: if 40 of 64 bytes are taken, the next round writes the
  // remaining 24.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in to give the error a meaningful
      // cause.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return OsError("write", tmp, err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return OsError("write", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return OsError("rename", path, err);
  }
  // Make the rename itself durable.
  std::string dir =
      path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  // By now the new file is in place, so a directory that cannot be opened does not turn the result
  // into an error.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return platform::Ok();
}

Result<p2p::PrivateKey> LoadOrCreateLibp2pKey(const std::string& path) {
  ReadOutcome existing = ReadWholeFile(path);
  if (existing.err == 0 && !existing.data.empty()) {
    auto key = p2p::PrivateKey::Unmarshal(existing.data);
    if (key) return *key;
  }
  auto key = p2p::PrivateKey::Generate();
  if (!key) return Error::Wrap("generate libp2p key", key.error());
  std::string encoded = key->Marshal();
  // An empty file would count as unusable at the next load and silently change the peer ID, so it
  // is never written.
  if (encoded.empty()) return Errorf("marshal libp2p key: empty encoding");
  if (auto s = WritePrivateFile(path, encoded); !s) {
    return Error::Wrap("write libp2p key", s.error());
  }
  return *key;
}

Result<NodeSigner> LoadOrCreateNodeSigner(const std::string& path) {
  ReadOutcome existing = ReadWholeFile(path);
  // Only a missing file leads to a new key. A permission or read error is returned instead, so a
  // temporary problem cannot replace the node's signing identity.
  if (existing.err == ENOENT) {
    auto key = crypto::Ed25519PrivateKey::Generate();
    if (!key) return Error::Wrap("write node key", key.error());
    if (auto s = WritePrivateFile(path, key->Bytes()); !s) {
      return Error::Wrap("write node key", s.error());
    }
    return NodeSigner{key->Public(), *key};
  }
  if (existing.err != 0) return Error::Wrap("read node key", OsError("open", path, existing.err));
  if (existing.data.size() != kNodeKeyLen) {
    return Errorf("node key len = %zu, want %zu", existing.data.size(), kNodeKeyLen);
  }
  // Taken as it is: a file whose halves do not belong together is the operator's to replace.
  auto key = crypto::Ed25519PrivateKey::FromBytes(existing.data);
  if (!key) return key.error();
  return NodeSigner{key->Public(), *key};
}

Result<std::string> LoadOrCreateTurnSecret(const std::string& path) {
  ReadOutcome existing = ReadWholeFile(path);
  if (existing.err == 0 && existing.data.size() >= kTurnSecretLen) {
    // A copy: GCC 12 misreads moving the string out of the struct as an overread.
    return {boost::system::in_place_value, existing.data};
  }
  auto secret = crypto::RandomBytes(kTurnSecretLen);
  if (!secret) return Error::Wrap("generate secret", secret.error());
  if (auto s = WritePrivateFile(path, *secret); !s) return Error::Wrap("write secret", s.error());
  return secret;
}

}  // namespace talvenor::node
