#include "internal/pairing/pairing.h"
#include "internal/wsapi/detail/handlers.h"
#include "platform/json/json.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::wsapi {
namespace {

namespace json = platform::json;
using platform::Error;

// The session id of a pairing request, or the code of its refusal.
Result<std::string> SessionId(json::Reader& r) {
  std::string id;
  r.String("session_id", &id);
  if (!r.ok()) return ErrInvalidPayload();
  if (!pairing::ValidSessionId(id)) return Error("invalid_session_id");
  return Result<std::string>(boost::system::in_place_value, std::move(id));
}

Result<std::string> SessionIdOf(std::string_view payload) {
  auto r = json::Reader::Parse(payload);
  if (!r) return ErrInvalidPayload();
  return SessionId(*r);
}

std::string_view JoinRefusal(const Error& err) {
  if (err.Is(pairing::ErrNotFound())) return "not_found";
  if (err.Is(pairing::ErrRateLimited())) return "rate_limited";
  if (err.Is(pairing::ErrAlreadyJoined())) return "already_joined";
  return "internal_error";
}

Task<void> OnBegin(const PairingDeps& deps, Session& session, std::string payload) {
  auto id = SessionIdOf(payload);
  Status st;
  if (!id) {
    st = co_await session.ReplyError(id.error().message());
    co_return;
  }
  pairing::OwnedSessions& owned = session.owned_pairing();
  std::shared_ptr<router::Conn> self = session.conn_ptr();
  if (!owned.HasRoom(*deps.store, self)) {
    st = co_await session.ReplyError("too_many_sessions");
    co_return;
  }
  if (!deps.store->Create(*id, self)) {
    st = co_await session.ReplyError("already_exists");
    co_return;
  }
  owned.Add(std::move(*id));
  st = co_await session.Reply("ack");
}

Task<void> OnJoin(const PairingDeps& deps, Session& session, std::string payload) {
  auto id = SessionIdOf(payload);
  Status st;
  if (!id) {
    st = co_await session.ReplyError(id.error().message());
    co_return;
  }
  auto initiator = deps.store->Join(*id, session.client_ip(), session.conn_ptr());
  if (!initiator) {
    st = co_await session.ReplyError(JoinRefusal(initiator.error()));
    co_return;
  }
  Status written = Error("initiator connection gone");
  if (*initiator) {
    std::string frame =
        ReplyFrame("pairing_peer_joined", json::Writer().String("session_id", *id).Text(), "");
    written = co_await (*initiator)->WriteMessage(std::move(frame));
  }
  if (!written) {
    deps.store->Delete(*id);
    st = co_await session.ReplyError("initiator_gone");
    co_return;
  }
  st = co_await session.Reply("ack");
}

Task<void> OnRelay(const PairingDeps& deps, Session& session, std::string payload) {
  std::string nonce, ciphertext;
  Result<std::string> id = ErrInvalidPayload();
  if (auto r = json::Reader::Parse(payload)) {
    r->Bytes("nonce", &nonce);
    r->Bytes("ciphertext", &ciphertext);
    id = SessionId(*r);
  }
  Status st;
  if (!id) {
    st = co_await session.ReplyError(id.error().message());
    co_return;
  }
  if (nonce.size() > pairing::kMaxNonceBytes || ciphertext.size() > pairing::kMaxCiphertextBytes) {
    st = co_await session.ReplyError("too_large");
    co_return;
  }
  auto s = deps.store->Lookup(*id);
  if (!s) {
    st = co_await session.ReplyError("not_found");
    co_return;
  }
  std::shared_ptr<router::Conn> self = session.conn_ptr();
  std::shared_ptr<router::Conn> peer;
  if (s->IsInitiator(self)) {
    if (!s->joined) {
      st = co_await session.ReplyError("no_target");
      co_return;
    }
    peer = s->target.lock();
  } else if (s->IsTarget(self)) {
    peer = s->initiator.lock();
  } else {
    st = co_await session.ReplyError("not_member");
    co_return;
  }
  if (!peer) {
    st = co_await session.ReplyError("no_peer");
    co_return;
  }
  std::string frame =
      ReplyFrame("pairing_deliver",
                 json::Writer().Bytes("nonce", nonce).Bytes("ciphertext", ciphertext).Text(), "");
  Status written = co_await peer->WriteMessage(std::move(frame));
  if (!written) {
    deps.store->Delete(*id);
    session.owned_pairing().Remove(*id);
    st = co_await session.ReplyError("peer_gone");
    co_return;
  }
  st = co_await session.Reply("ack");
}

// Never replies.
Task<void> OnCancel(const PairingDeps& deps, Session& session, std::string payload) {
  auto id = SessionIdOf(payload);
  if (!id) co_return;
  auto s = deps.store->Lookup(*id);
  if (!s) co_return;
  std::shared_ptr<router::Conn> self = session.conn_ptr();
  std::shared_ptr<router::Conn> other;
  if (s->IsInitiator(self)) {
    if (s->joined) other = s->target.lock();
  } else if (s->IsTarget(self)) {
    other = s->initiator.lock();
  } else {
    co_return;
  }
  deps.store->Delete(*id);
  session.owned_pairing().Remove(*id);
  if (other) {
    Status st = co_await other->WriteMessage(ErrorReasonFrame("peer_cancelled", ""));
    (void)st;  // the other side's session ends on its own when its connection failed
  }
}

}  // namespace

void RegisterPairingHandlers(const PairingDeps& deps, HandlerTable& handlers) {
  if (!deps.store) return;
  AddHandlers(deps, handlers,
              {{"pairing_begin", &OnBegin},
               {"pairing_join", &OnJoin},
               {"pairing_relay", &OnRelay},
               {"pairing_cancel", &OnCancel}});
}

}  // namespace talvenor::wsapi
