// A js-libp2p node in a child process (peer.mjs beside this file), driven by JSON lines.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process/process.h"

namespace talvenor::interop {

class JsPeer {
 public:
  // Starts `node <script> <args...>` (a script beside this file); check ok() and error()
  // afterwards.
  explicit JsPeer(std::string script = "peer.mjs", std::vector<std::string> args = {});
  ~JsPeer();  // asks the peer to quit, then kills it if it lingers

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& peer_id() const { return peer_id_; }
  // Its listen address with /p2p/<id>.
  const std::string& addr() const { return addr_; }
  // The "ready" event the script printed.
  const boost::json::object& ready() const { return ready_; }

  // Sends a command (an "id" is added) and waits for its answer.
  boost::json::object Call(boost::json::object cmd,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits for an event line for which pred holds (events seen earlier count too).
  bool WaitEvent(const std::function<bool(const boost::json::object&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  bool ReadLine(std::chrono::steady_clock::time_point deadline);
  std::unique_ptr<tests::process::Process> node_;
  std::vector<boost::json::object> events_;
  std::vector<boost::json::object> replies_;
  int next_id_ = 1;
  std::string error_, peer_id_, addr_;
  boost::json::object ready_;
};

// Byte i of every test transfer (peer.mjs computes the same).
std::string Pattern(size_t offset, size_t length);

}  // namespace talvenor::interop
