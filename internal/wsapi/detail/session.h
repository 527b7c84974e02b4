// One authenticated connection's session and the contract of its frame handlers.
//
// A session checks that the device is not revoked, registers with the Router, replays the
// device's offline envelopes, keeps the connection alive with pings, reads frames and dispatches
// them one after another by type, and cleans up when the connection ends. A handler runs on the
// connection's context; the session's next frame waits until it returns, except for work the
// handler hands to in_flight(), which the session waits for only before it ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/pairing/pairing.h"
#include "internal/protocol/protocol.h"
#include "internal/sfu/sfu.h"
#include "internal/wsapi/detail/in_flight.h"
#include "internal/wsapi/safe_conn.h"
#include "internal/wsapi/server.h"

namespace talvenor::wsapi {

class Session;

// Handles one frame: `payload` is the frame's raw payload text (empty when absent). A family's
// handlers hold its dependencies (detail/handlers.h), so the session knows nothing of them.
using FrameHandler = std::function<Task<void>(Session& session, std::string payload)>;
using HandlerTable =
    std::unordered_map<std::string, FrameHandler, std::hash<std::string_view>, std::equal_to<>>;

// The frame forms every handler uses.
// {"type":T,"payload":P,"req_id":R}; payload and req_id left out when empty.
std::string ReplyFrame(std::string_view type, std::string_view payload, std::string_view req_id);
// {"type":"error","payload":{"message":M}}: connection-level refusals, never with a req_id.
std::string ErrorFrame(std::string_view message);
// {"type":"error","payload":{"message":C,"reason":C},"req_id":R}.
std::string ErrorReasonFrame(std::string_view code, std::string_view req_id);

// A handler's outcome as the frame that answers request req_id: the reply, or the error reply
// whose code is the error's text.
std::string AnswerFrame(const Result<protocol::WireFrame>& outcome, std::string_view req_id);

// The request ID a frame is answered with: kept when it is 1 to 64 characters of A-Z, a-z, 0-9,
// "-" or "_", otherwise empty.
std::string AcceptedRequestId(std::string_view req_id);

class Session {
 public:
  Session(std::shared_ptr<const Server::Core> core, std::shared_ptr<SafeConn> conn,
          std::string pubkey, std::string device_id, std::string client_ip);
  // Unregisters when Run() never got to its clean-up (its task was destroyed unfinished).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the session until the connection ends; the caller closes the connection afterwards.
  Task<void> Run();

  // Handles one message exactly as the read loop does.
  Task<void> Dispatch(std::string message);

  SafeConn& conn() const { return *conn_; }
  const std::shared_ptr<SafeConn>& conn_ptr() const { return conn_; }
  const std::string& pub_key() const { return pub_key_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& client_ip() const { return client_ip_; }
  // The request ID of the frame being handled; empty between frames or when not accepted.
  const std::string& req_id() const { return req_id_; }
  // The pairing sessions this connection opened; deleted when it ends.
  pairing::OwnedSessions& owned_pairing() { return owned_pairing_; }
  // The calls this connection joined and has not left; left when it ends.
  sfu::JoinedCalls& joined_calls() { return joined_calls_; }
  // The username this session registered or looked itself up as; empty until then.
  const std::string& username() const { return username_; }
  void set_username(std::string username) { username_ = std::move(username); }
  // Handler tasks that go on beside the frames after theirs; the session ends after them.
  InFlight& in_flight() { return in_flight_; }

  // A reply to the frame being handled (carries its request ID). Write failures are ignored by
  // handlers: the next read fails and ends the session. While more frames of the client are
  // already read, a reply is queued at once (and reported Ok) to leave with the replies to those
  // frames in one write, before the session waits for the client again; a failure of that write
  // closes the connection.
  Task<Status> Reply(std::string_view type, std::string_view payload = {});
  // An error reply {"message":code,"reason":code} to the frame being handled.
  Task<Status> ReplyError(std::string_view code);
  // A handler's outcome: the reply, or the error reply whose code is the error's text.
  Task<Status> Answer(Result<protocol::WireFrame> outcome);
  // An unsolicited frame (no req_id).
  Task<Status> Push(std::string_view type, std::string_view payload);
  // A reply to the frame being handled and unsolicited frames after it, in one write where they
  // fit: the client sees none of them before it has them all.
  Task<Status> ReplyThenPush(std::string_view type, std::string_view payload,
                             std::string_view push_type, std::vector<std::string> push_payloads);

 private:
  // Whether the device-list store reports this device revoked (a failed check admits it).
  bool Revoked() const;
  Task<bool> Replay(std::string device_id);
  void CleanUp();
  Task<Status> SendReply(std::string frame);

  std::shared_ptr<const Server::Core> core_;
  std::shared_ptr<SafeConn> conn_;
  std::string pub_key_;
  std::string device_id_;
  std::string client_ip_;
  std::string req_id_;
  pairing::OwnedSessions owned_pairing_;
  sfu::JoinedCalls joined_calls_;
  std::string username_;
  InFlight in_flight_;
  bool registered_ = false;
};

}  // namespace talvenor::wsapi
