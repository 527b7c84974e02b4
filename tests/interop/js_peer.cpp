/*
 * Runs a Node.js script as a child process and exchanges JSON lines with it over stdin and stdout.
 * The constructor waits for a "ready" event before the peer is usable. Call and WaitEvent both
 * pull output through ReadLine, which sorts it into two shared queues, so either can collect lines
 * the other needs later.
 */
#include "tests/interop/js_peer.h"

#include <algorithm>

namespace talvenor::interop {

// Bytes depend on the absolute position, so chunks made at different offsets join seamlessly. The
// k / 4096 term makes neighbouring blocks differ: byte 0 is 0, byte 4096 is (28672 + 1) & 0xff =
// 1.
std::string Pattern(size_t offset, size_t length) {
  std::string b(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    size_t k = offset + i;
    b[i] = static_cast<char>((k * 7 + k / 4096) & 0xff);
  }
  return b;
}

JsPeer::JsPeer(std::string script, std::vector<std::string> args) {
  std::string start_error;
  args.insert(args.begin(), std::string(TALVENOR_SOURCE_DIR) + "/tests/interop/" + script);
  node_ = tests::process::Process::Start(
      {.binary = "node", .args = std::move(args), .stdin_pipe = true}, &start_error);
  if (!node_) {
    error_ = "js peer did not start: " + start_error;
    return;
  }
  bool ready = WaitEvent([](const boost::json::object& e) { return e.at("event") == "ready"; },
                         std::chrono::seconds(30));
  if (!ready) {
    error_ = "js peer did not start (is Node.js installed and npm ci run in tests/interop?)\n" +
             node_->Stderr();
    return;
  }
  // WaitEvent reports only success, so the event is looked up again here. at() throws if it lacks
  // "peer" or a first address.
  for (const auto& e : events_) {
    if (e.at("event") == "ready") {
      ready_ = e;
      peer_id_ = e.at("peer").as_string().c_str();
      addr_ = e.at("addrs").as_array().at(0).as_string().c_str();
    }
  }
}

JsPeer::~JsPeer() {
  if (!node_) return;
  // The end of its input stops the peer; one that lingers is killed with the Process.
  node_->CloseStdin();
  node_->Wait(std::chrono::seconds(5));
}

bool JsPeer::ReadLine(std::chrono::steady_clock::time_point deadline) {
  if (!node_) return false;
  for (;;) {
    // Clamped so that a passed deadline gives a zero wait, not a negative one.
    auto left = std::max(std::chrono::milliseconds(0),
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now()));
    auto line = node_->ReadStdoutLine(left);
    if (!line) return false;
    boost::system::error_code ec;
    auto v = boost::json::parse(*line, ec);
    if (ec || !v.is_object()) continue;  // not ours (a warning printed by a dependency)
    auto& o = v.as_object();
    if (o.contains("event")) {
      events_.push_back(o);
    } else {
      replies_.push_back(o);
    }
    return true;
  }
}

boost::json::object JsPeer::Call(boost::json::object cmd, std::chrono::milliseconds timeout) {
  int id = next_id_++;
  cmd["id"] = id;
  if (!node_ || !node_->WriteStdin(boost::json::serialize(cmd) + "\n")) {
    return {{"ok", false}, {"error", "write to js peer failed"}};
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = replies_.begin(); it != replies_.end(); ++it) {
      if (it->contains("id") && it->at("id").to_number<int>() == id) {
        // Copied out first, since erase invalidates the iterator.
        auto r = *it;
        replies_.erase(it);
        return r;
      }
    }
    // An answer arriving after this stays queued under its own id, so no later call takes it for
    // its own.
    if (!ReadLine(deadline)) return {{"ok", false}, {"error", "no answer from js peer"}};
  }
}

bool JsPeer::WaitEvent(const std::function<bool(const boost::json::object&)>& pred,
                       std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // An index, because ReadLine may grow events_ and invalidate iterators.
  size_t checked = 0;
  for (;;) {
    for (; checked < events_.size(); ++checked) {
      if (pred(events_[checked])) return true;
    }
    if (!ReadLine(deadline)) return false;
  }
}

}  // namespace talvenor::interop
