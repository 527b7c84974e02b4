/*
 * Runs one client connection from registration to teardown. Run refuses revoked or banned devices,
 * registers the connection, replays queued messages and then reads frames one at a time; Dispatch
 * decodes each, looks up its type in the core's handler table and awaits the handler, which
 * answers through the reply methods. Those stamp frames with the request id Dispatch stored, while
 * pushes go out without it. Replies may be held on the connection to share a write, so slower
 * paths release held frames before they wait.
 */
#include "internal/wsapi/detail/session.h"

#include <exception>
#include <utility>

#include "internal/homenode/store.h"
#include "internal/identity/registry.h"
#include "internal/protocol/protocol.h"
#include "internal/router/router.h"
#include "internal/wsapi/detail/core.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace talvenor::wsapi {
namespace {

using platform::kUseTuple;

constexpr size_t kMaxRequestIdLen = 64;

bool RequestIdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string ReplyFrame(std::string_view type, std::string_view payload, std::string_view req_id) {
  return protocol::EncodeWireFrame({std::string(type), std::string(payload), std::string(req_id)});
}

std::string ErrorFrame(std::string_view message) {
  return ReplyFrame("error", platform::json::Writer().String("message", message).Text(), "");
}

std::string ErrorReasonFrame(std::string_view code, std::string_view req_id) {
  return ReplyFrame("error",
                    platform::json::Writer().String("message", code).String("reason", code).Text(),
                    req_id);
}

std::string AnswerFrame(const Result<protocol::WireFrame>& outcome, std::string_view req_id) {
  return outcome ? ReplyFrame(outcome->type, outcome->payload, req_id)
                 : ErrorReasonFrame(outcome.error().message(), req_id);
}

// An id that is empty, longer than 64 characters or has a character outside letters, digits, '-'
// and '_' yields an empty string. The request is still dispatched; its replies just carry no id to
// match.
std::string AcceptedRequestId(std::string_view req_id) {
  if (req_id.empty() || req_id.size() > kMaxRequestIdLen) return {};
  for (char c : req_id) {
    if (!RequestIdChar(c)) return {};
  }
  return std::string(req_id);
}

Session::Session(std::shared_ptr<const Server::Core> core, std::shared_ptr<SafeConn> conn,
                 std::string pubkey, std::string device_id, std::string client_ip)
    : core_(std::move(core)),
      conn_(std::move(conn)),
      pub_key_(std::move(pubkey)),
      device_id_(std::move(device_id)),
      client_ip_(std::move(client_ip)) {}

Task<Status> Session::Reply(std::string_view type, std::string_view payload) {
  Status st = co_await SendReply(ReplyFrame(type, payload, req_id_));
  co_return st;
}

Task<Status> Session::ReplyError(std::string_view code) {
  Status st = co_await SendReply(ErrorReasonFrame(code, req_id_));
  co_return st;
}

Task<Status> Session::Answer(Result<protocol::WireFrame> outcome) {
  std::string frame = AnswerFrame(outcome, req_id_);
  Status st = co_await SendReply(std::move(frame));
  co_return st;
}

// A reply sent with no input pending is written straight away and takes the held ones with it.
Task<Status> Session::SendReply(std::string frame) {
  // More frames of the client are already read: this reply leaves with theirs, in one write.
  if (conn_->InputPending() && conn_->Defer(frame)) co_return platform::Ok();
  Status st = co_await conn_->WriteMessage(std::move(frame));
  co_return st;
}

Task<Status> Session::Push(std::string_view type, std::string_view payload) {
  std::string frame = ReplyFrame(type, payload, "");
  Status st = co_await conn_->WriteMessage(std::move(frame));
  co_return st;
}

// With two pushes, the reply and the first push are deferred and the second push is written, so
// all three leave in that order in one write. A frame Defer declines is written on the spot, which
// keeps the order, and a failed write drops the rest.
Task<Status> Session::ReplyThenPush(std::string_view type, std::string_view payload,
                                    std::string_view push_type,
                                    std::vector<std::string> push_payloads) {
  std::string frame = ReplyFrame(type, payload, req_id_);
  for (const std::string& push : push_payloads) {
    // Deferred frames leave at the front of the connection's next write.
    if (!conn_->Defer(frame)) {
      Status st = co_await conn_->WriteMessage(std::move(frame));
      if (!st) co_return st;
    }
    frame = ReplyFrame(push_type, push, "");
  }
  Status st = co_await conn_->WriteMessage(std::move(frame));
  co_return st;
}

// Without device lists nothing counts as revoked. A failed lookup is logged and lets the device
// in.
bool Session::Revoked() const {
  const auto& device_lists = core_->config.device_lists;
  if (!device_lists) return false;
  Result<bool> revoked = device_lists->IsRevoked(pub_key_, device_id_);
  if (!revoked) {
    platform::log::Printf("handler: device revocation check failed: %s", revoked.error().c_str());
    return false;
  }
  return *revoked;
}

Task<void> Session::Run() {
  const ServerConfig& config = core_->config;
  bool revoked = Revoked();
  bool banned = false;
  if (!revoked) {
    if (config.router) config.router->Register(pub_key_, device_id_, conn_, client_ip_);
    // Set even when there is no router, since CleanUp also releases pairings, calls and the
    // registry entry.
    registered_ = true;
    // A revocation or a ban written between its check and the registration found nothing to
    // kick; asked again now, neither can slip past both.
    revoked = Revoked();
    banned = !revoked && core_->IsBanned(pub_key_);
    if (revoked || banned) CleanUp();
  }
  if (revoked || banned) {
    std::string refusal = ErrorFrame(revoked ? "device_revoked" : "banned");
    Status st = co_await conn_->WriteMessage(std::move(refusal));
    (void)st;
    co_return;
  }

  bool keepalive = false;
  // co_await is not allowed inside a catch block, so the exception is kept here and rethrown once
  // draining and CleanUp are done.
  std::exception_ptr failure;
  try {
    // The device's own queue goes first, then the one listed without a device id. A false result
    // means a write failed, and the session goes to teardown without reading.
    bool replayed = co_await Replay(device_id_);
    if (replayed) {
      std::string any_device;
      replayed = co_await Replay(std::move(any_device));
    }
    if (replayed) {
      const Timing& timing = config.timing;
      conn_->StartKeepalive(timing.ping_interval, timing.pong_window);
      keepalive = true;
      while (true) {
        Result<std::string> message = co_await conn_->ReadMessage();
        if (!message) break;
        co_await Dispatch(std::move(*message));
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The read that ended the session may have come after sends that held their frames.
  PushHeldWrites();
  if (in_flight_.running() > 0) co_await in_flight_.Drain();

  if (keepalive) conn_->StopKeepalive();
  CleanUp();
  if (failure) std::rethrow_exception(failure);
}

// Covers a Run that registered but never reached its own CleanUp. CleanUp clears registered_
// first, so the teardown does not run twice.
Session::~Session() {
  if (registered_) CleanUp();
}

void Session::CleanUp() {
  registered_ = false;
  const ServerConfig& config = core_->config;
  if (config.pairing) owned_pairing_.DeleteAll(*config.pairing, conn_);
  if (config.sfu) joined_calls_.LeaveAll(*config.sfu, pub_key_, conn_.get());
  if (!username_.empty() && config.registry) config.registry->MarkDisconnected(username_);
  if (config.router) {
    std::shared_ptr<router::Conn> as_router_conn = conn_;
    config.router->Unregister(pub_key_, device_id_, as_router_conn);
  }
}

// Queued envelopes are sent but not deleted here; HandleEnvelopeAck deletes them once the client
// confirms, so a connection lost halfway can replay them next time. A failed listing is logged and
// counts as success, while a failed write returns false.
Task<bool> Session::Replay(std::string device_id) {
  const auto& store = core_->config.offline_store;
  if (!store) co_return true;
  auto queued = store->List(pub_key_, device_id);
  if (!queued) {
    platform::log::Printf("handler: list queued messages failed: %s", queued.error().c_str());
    co_return true;
  }
  for (const protocol::Envelope& env : *queued) {
    std::string frame = ReplyFrame("deliver_message", protocol::EncodeEnvelope(env), "");
    Status st = co_await conn_->WriteMessage(std::move(frame));
    if (!st) {
      platform::log::Printf("handler: deliver queued message failed: %s", st.error().c_str());
      co_return false;
    }
  }
  co_return true;
}

// An undecodable frame is logged and dropped, and a type with no handler is ignored; neither gets
// a reply or ends the session.
Task<void> Session::Dispatch(std::string message) {
  Result<protocol::WireFrame> frame = protocol::DecodeWireFrame(message);
  if (!frame) {
    platform::log::Printf("dispatch: unmarshal error: %s", frame.error().c_str());
    co_return;
  }
  // A media upload's frame is tens of MiB; from here on only its payload is needed.
  std::string().swap(message);
  // Set before the handler runs because Reply, ReplyError and Answer read it, and cleared
  // afterwards so that it does not mark frames sent later.
  req_id_ = AcceptedRequestId(frame->req_id);
  // Any other request may take long: what the sends before it held in the kernel goes now.
  if (frame->type != "send_message") PushHeldWrites();
  auto it = core_->handlers.find(frame->type);
  if (it != core_->handlers.end()) {
    std::string payload = std::move(frame->payload);
    co_await it->second(*this, std::move(payload));
  }
  req_id_.clear();
}

}  // namespace talvenor::wsapi
