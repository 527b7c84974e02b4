#include "tests/interop/js_peer.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace talvenor::interop {

std::string Pattern(size_t offset, size_t length) {
  std::string b(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    size_t k = offset + i;
    b[i] = static_cast<char>((k * 7 + k / 4096) & 0xff);
  }
  return b;
}

JsPeer::JsPeer() {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) {
    error_ = "pipe failed";
    return;
  }
  std::string script = std::string(TALVENOR_SOURCE_DIR) + "/tests/interop/peer.mjs";
  pid_ = fork();
  if (pid_ == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    char* argv[] = {const_cast<char*>("node"), script.data(), nullptr};
    execvp("node", argv);
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  in_fd_ = to_child[1];
  out_fd_ = from_child[0];
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  bool ready = WaitEvent([](const boost::json::object& e) { return e.at("event") == "ready"; },
                         std::chrono::seconds(30));
  if (!ready) {
    error_ = "js peer did not start (is Node.js installed and npm ci run in tests/interop?)";
    return;
  }
  for (const auto& e : events_) {
    if (e.at("event") == "ready") {
      peer_id_ = e.at("peer").as_string().c_str();
      addr_ = e.at("addrs").as_array().at(0).as_string().c_str();
    }
  }
}

JsPeer::~JsPeer() {
  if (pid_ > 0) {
    if (in_fd_ >= 0) close(in_fd_);  // EOF on stdin stops the node
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
}

bool JsPeer::ReadLine(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      boost::system::error_code ec;
      auto v = boost::json::parse(line, ec);
      if (ec || !v.is_object()) continue;  // not ours (a warning printed by a dependency)
      auto& o = v.as_object();
      if (o.contains("event")) {
        events_.push_back(o);
      } else {
        replies_.push_back(o);
      }
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = read(out_fd_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

boost::json::object JsPeer::Call(boost::json::object cmd, std::chrono::milliseconds timeout) {
  int id = next_id_++;
  cmd["id"] = id;
  std::string line = boost::json::serialize(cmd) + "\n";
  if (write(in_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return {{"ok", false}, {"error", "write to js peer failed"}};
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = replies_.begin(); it != replies_.end(); ++it) {
      if (it->contains("id") && it->at("id").to_number<int>() == id) {
        auto r = *it;
        replies_.erase(it);
        return r;
      }
    }
    if (!ReadLine(deadline)) return {{"ok", false}, {"error", "no answer from js peer"}};
  }
}

bool JsPeer::WaitEvent(const std::function<bool(const boost::json::object&)>& pred,
                       std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t checked = 0;
  for (;;) {
    for (; checked < events_.size(); ++checked) {
      if (pred(events_[checked])) return true;
    }
    if (!ReadLine(deadline)) return false;
  }
}

}  // namespace talvenor::interop
