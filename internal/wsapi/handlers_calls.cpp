// The call requests: TURN credentials, and joining, answering, trickling to and leaving the SFU,
// with the frames the SFU's callbacks push to the members of a call.
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "internal/router/router.h"
#include "internal/sfu/sfu.h"
#include "internal/turn/credentials.h"
#include "internal/wsapi/detail/handlers.h"
#include "platform/json/json.h"
#include "platform/kv/kv.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace talvenor::wsapi {
namespace {

namespace json = platform::json;
using platform::Error;

// "turn_credentials_result" {"turn_url","username","password","ttl_sec"}: no field is left out,
// so a client without TURN sees the empty values.
std::string CredentialsPayload(std::string_view url, const turn::Credentials& c) {
  return platform::json::Writer()
      .String("turn_url", url)
      .String("username", c.username)
      .String("password", c.password)
      .Int("ttl_sec", c.ttl_sec)
      .Text();
}

Task<void> OnGetTurnCredentials(const CallDeps& deps, Session& session, std::string payload) {
  (void)payload;  // the request has no fields
  const std::string& pubkey = session.pub_key();
  if (!deps.turn.Configured()) {
    platform::log::Printf("get_turn_credentials: turn not configured for %s",
                          std::string(LogPrefix(pubkey)).c_str());
    // Built before the co_await: GCC 12 destroys temporaries of a co_await's full expression
    // wrongly.
    const std::string empty = CredentialsPayload("", turn::Credentials{});
    Status st = co_await session.Reply("turn_credentials_result", empty);
    (void)st;  // a failed write ends the session at its next read
    co_return;
  }
  auto issued = turn::Issue(deps.turn.secret, pubkey, platform::UnixSeconds(deps.clock));
  if (!issued) {
    platform::log::Printf("get_turn_credentials: %s", issued.error().c_str());
    Status st = co_await session.ReplyError("internal_error");
    (void)st;
    co_return;
  }
  platform::log::Printf("get_turn_credentials: ok pubKey=%s url=%s",
                        std::string(LogPrefix(pubkey)).c_str(), deps.turn.url.c_str());
  const std::string payload_out = CredentialsPayload(deps.turn.url, *issued);
  Status st = co_await session.Reply("turn_credentials_result", payload_out);
  (void)st;
}

// ---- SFU requests ----

struct CallRequest {
  std::string call_id;
  std::string group_id;
  std::string sdp;
  std::string sdp_mid;
  int64_t sdp_mline_index = 0;
  std::string candidate;
};

// The request's fields, or ErrInvalidPayload when the payload is not an object of that shape: a
// call id outside sfu::ValidCallId, a group id longer than any group's (a group id is a key of
// the group store), or an m-line index that is no unsigned 16-bit value.
Result<CallRequest> ReadCallRequest(std::string_view payload) {
  auto r = json::Reader::Parse(payload);
  if (!r) return ErrInvalidPayload();
  CallRequest req;
  r->String("callId", &req.call_id);
  r->String("groupId", &req.group_id);
  r->String("sdp", &req.sdp);
  r->String("sdpMid", &req.sdp_mid);
  r->Int64("sdpMLineIndex", &req.sdp_mline_index);
  r->String("candidate", &req.candidate);
  if (!r->ok()) return ErrInvalidPayload();
  if (!sfu::ValidCallId(req.call_id) || req.group_id.size() > platform::kv::MaxKeySize() ||
      req.sdp_mline_index < 0 || req.sdp_mline_index > UINT16_MAX) {
    return ErrInvalidPayload();
  }
  return req;
}

std::string CallPayload(std::string_view call_id, std::string_view key, std::string_view value) {
  return json::Writer().String("callId", call_id).String(key, value).Text();
}

std::string JoinedPayload(std::string_view call_id, std::string_view pubkey) {
  return json::Writer()
      .String("callId", call_id)
      .String("pubkey", pubkey)
      .Uint("ssrcAudio", 0)
      .Uint("ssrcVideo", 0)
      .Text();
}

Task<void> ReplySfuError(Session& session, std::string call_id, std::string_view reason) {
  const std::string payload = CallPayload(call_id, "reason", reason);
  Status st = co_await session.Reply("sfu_error", payload);
  (void)st;  // a failed write ends the session at its next read
}

// The request, or nothing once "invalid_payload" was replied.
Task<std::optional<CallRequest>> ReadOrRefuse(Session& session, std::string payload) {
  auto req = ReadCallRequest(payload);
  if (req) co_return std::move(*req);
  Status st = co_await session.ReplyError("invalid_payload");
  (void)st;
  co_return std::nullopt;
}

// A refusal the request family knows is an "sfu_error" with its reason (non-empty); anything
// else is logged as "<request> <key>: <error>" and answered "internal_error".
Task<void> ReplyRefusal(Session& session, const char* request, std::string call_id, Error err,
                        std::string_view reason) {
  if (!reason.empty()) {
    co_await ReplySfuError(session, std::move(call_id), reason);
    co_return;
  }
  platform::log::Printf("%s %s: %s", request, std::string(LogPrefix(session.pub_key())).c_str(),
                        err.c_str());
  Status st = co_await session.ReplyError("internal_error");
  (void)st;
}

std::string_view JoinRefusal(const Error& err) {
  if (err.Is(sfu::ErrNotInGroup()) || err.Is(sfu::ErrUnknownGroup())) return "not_in_group";
  if (err.Is(sfu::ErrRoomFull())) return "room_full";
  if (err.Is(sfu::ErrAlreadyIn())) return "already_in_call";
  return "";
}

std::string_view AnswerRefusal(const Error& err) {
  if (err.Is(sfu::ErrNoPendingOffer())) return "no_pending_offer";
  if (err.Is(sfu::ErrBadAnswer())) return "bad_answer";
  if (err.Is(sfu::ErrUnknownCall()) || err.Is(sfu::ErrNotInCall())) return "unknown_call";
  return "";
}

Task<void> OnSfuJoin(const CallDeps& deps, Session& session, std::string payload) {
  std::optional<CallRequest> req = co_await ReadOrRefuse(session, std::move(payload));
  if (!req) co_return;
  const std::string& pubkey = session.pub_key();
  auto joined =
      deps.sfu->Join(req->call_id, req->group_id, pubkey, req->sdp, session.conn_ptr().get());
  if (!joined) {
    co_await ReplyRefusal(session, "sfu_join", req->call_id, joined.error(),
                          JoinRefusal(joined.error()));
    co_return;
  }
  session.joined_calls().Add(req->call_id);
  const std::string answer = CallPayload(req->call_id, "sdp", joined->answer);
  // The members already in the call leave in the answer's write. A client can react to the answer
  // (say, by leaving the call on another device) only once it has them too, so the SFU's
  // "sfu_participant_left" for one of them never arrives before its "sfu_participant_joined".
  std::vector<std::string> members;
  for (const std::string& member : deps.sfu->RoomMembers(req->call_id)) {
    if (member != pubkey) members.push_back(JoinedPayload(req->call_id, member));
  }
  Status st = co_await session.ReplyThenPush("sfu_answer", answer, "sfu_participant_joined",
                                             std::move(members));
  (void)st;
  deps.sfu->Backfill(req->call_id, pubkey);
}

Task<void> OnSfuAnswer(const CallDeps& deps, Session& session, std::string payload) {
  std::optional<CallRequest> req = co_await ReadOrRefuse(session, std::move(payload));
  if (!req) co_return;
  Status applied = deps.sfu->AnswerOffer(req->call_id, session.pub_key(), req->sdp);
  if (applied) co_return;
  co_await ReplyRefusal(session, "sfu_answer", req->call_id, applied.error(),
                        AnswerRefusal(applied.error()));
}

Task<void> OnSfuCandidate(const CallDeps& deps, Session& session, std::string payload) {
  std::optional<CallRequest> req = co_await ReadOrRefuse(session, std::move(payload));
  if (!req) co_return;
  sfu::IceCandidate candidate{.candidate = req->candidate,
                              .sdp_mid = req->sdp_mid,
                              .sdp_mline_index = static_cast<uint16_t>(req->sdp_mline_index)};
  (void)deps.sfu->AddICECandidate(req->call_id, session.pub_key(), candidate);
}

Task<void> OnSfuLeave(const CallDeps& deps, Session& session, std::string payload) {
  auto req = ReadCallRequest(payload);
  if (!req) co_return;
  deps.sfu->Leave(req->call_id, session.pub_key());
  session.joined_calls().Remove(req->call_id);
  co_return;
}

// ---- frames the SFU pushes ----

// The SFU's frames for each user leave in the order the SFU made them (a "sfu_participant_left"
// never overtakes the "sfu_participant_joined" before it), each user's on a writer task of its
// own, so a user whose connections stopped reading delays nobody else.
class CallPushes : public std::enable_shared_from_this<CallPushes> {
 public:
  // Frames waiting for one user beyond this are dropped: its connections are not reading, and
  // their write deadline is about to drop them.
  static constexpr size_t kMaxQueued = 256;

  explicit CallPushes(const CallDeps& deps)
      : router_(deps.router), background_(deps.background), events_(deps.events) {}

  void Push(const std::string& pubkey, std::string frame) {
    if (!router_ || !background_ || !events_) return;
    {
      std::lock_guard lock(mu_);
      Queue& q = queues_[pubkey];
      if (q.frames.size() >= kMaxQueued) {
        platform::log::Printf("sfu: frames for %s dropped, its queue is full",
                              std::string(LogPrefix(pubkey)).c_str());
        return;
      }
      q.frames.push_back(std::move(frame));
      if (q.writing) return;
      q.writing = true;
    }
    if (!background_->Spawn(events_, Drain(shared_from_this(), pubkey), "sfu-push")) {
      std::lock_guard lock(mu_);
      queues_.erase(pubkey);  // shutting down
    }
  }

 private:
  struct Queue {
    std::deque<std::string> frames;
    bool writing = false;
  };

  static Task<void> Drain(std::shared_ptr<CallPushes> self, std::string pubkey) {
    while (true) {
      std::string frame;
      {
        std::lock_guard lock(self->mu_);
        auto it = self->queues_.find(pubkey);
        if (it == self->queues_.end()) co_return;
        if (it->second.frames.empty()) {
          self->queues_.erase(it);
          co_return;
        }
        frame = std::move(it->second.frames.front());
        it->second.frames.pop_front();
      }
      // A user whose connections all failed has left; its clean-up follows.
      bool written = co_await self->router_->WriteTo(pubkey, std::move(frame));
      (void)written;
    }
  }

  const std::shared_ptr<router::Router> router_;
  platform::runtime::TaskGroup* const background_;
  const platform::asio::any_io_executor events_;
  std::mutex mu_;
  std::unordered_map<std::string, Queue> queues_;
};

void Broadcast(CallPushes& pushes, sfu::Manager& manager, const std::string& call_id,
               const std::string& subject, std::string_view type, const std::string& payload) {
  const std::string frame = ReplyFrame(type, payload, "");
  for (const std::string& member : manager.RoomMembers(call_id)) {
    if (member != subject) pushes.Push(member, frame);
  }
}

// The manager keeps these callbacks, so they reach it only weakly.
sfu::Callbacks CallEvents(const CallDeps& deps) {
  std::weak_ptr<sfu::Manager> weak = deps.sfu;
  auto pushes = std::make_shared<CallPushes>(deps);
  sfu::Callbacks cb;
  cb.on_offer = [pushes](const std::string& call_id, const std::string& pubkey,
                         const std::string& sdp) {
    pushes->Push(pubkey, ReplyFrame("sfu_offer", CallPayload(call_id, "sdp", sdp), ""));
  };
  cb.on_participant_joined = [pushes, weak](const std::string& call_id, const std::string& pubkey,
                                            uint32_t, uint32_t) {
    if (auto manager = weak.lock()) {
      Broadcast(*pushes, *manager, call_id, pubkey, "sfu_participant_joined",
                JoinedPayload(call_id, pubkey));
    }
  };
  cb.on_participant_left = [pushes, weak](const std::string& call_id, const std::string& pubkey) {
    if (auto manager = weak.lock()) {
      Broadcast(*pushes, *manager, call_id, pubkey, "sfu_participant_left",
                CallPayload(call_id, "pubkey", pubkey));
    }
  };
  return cb;
}

}  // namespace

void RegisterCallHandlers(const CallDeps& deps, HandlerTable& handlers) {
  if (!deps.turn.secret.empty()) {
    AddHandlers(deps, handlers, {{"get_turn_credentials", &OnGetTurnCredentials}});
  }
  if (!deps.sfu) return;
  AddHandlers(deps, handlers,
              {{"sfu_join", &OnSfuJoin},
               {"sfu_answer", &OnSfuAnswer},
               {"sfu_candidate", &OnSfuCandidate},
               {"sfu_leave", &OnSfuLeave}});
  deps.sfu->SetCallbacks(CallEvents(deps));
}

}  // namespace talvenor::wsapi
