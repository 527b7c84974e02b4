#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/homenode/store.h"
#include "internal/router/router.h"
#include "internal/wsapi/detail/handlers.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::wsapi {

namespace json = platform::json;

namespace {

// The envelope's ID and device end up in the offline store's keys: one the store would refuse is
// refused here, before the sender is told anything else.
bool IdentifiersFit(const protocol::Envelope& env) {
  return !env.id.empty() && env.id.size() <= kMaxEnvelopeIdLen &&
         env.to_device.size() <= kMaxDeviceIdLen;
}

// Refusals are counted by their reason code; the codes are this file's own few, and a bound keeps
// the table small whatever an error says.
struct RefusalCounts {
  static constexpr size_t kMaxReasons = 64;
  std::mutex mu;
  std::map<std::string, uint64_t, std::less<>> by_reason;
};

RefusalCounts& Refusals() {
  static RefusalCounts counts;
  return counts;
}

void CountRefusal(std::string_view reason) {
  RefusalCounts& c = Refusals();
  std::lock_guard lock(c.mu);
  auto it = c.by_reason.find(reason);
  if (it != c.by_reason.end()) {
    ++it->second;
  } else if (c.by_reason.size() < RefusalCounts::kMaxReasons) {
    c.by_reason.emplace(std::string(reason), 1);
  }
}

}  // namespace

std::vector<std::pair<std::string, uint64_t>> SendRefusals() {
  RefusalCounts& c = Refusals();
  std::lock_guard lock(c.mu);
  return {c.by_reason.begin(), c.by_reason.end()};
}

namespace {

// An authorized envelope, ready to route.
struct CheckedSend {
  protocol::Envelope env;
  bool is_request = false;
  sendauth::Authorization auth;  // the sender's checked token, handed on to federation
};

// Decodes and authorizes a "send_message" payload; the refusal is the reason code to answer.
Result<CheckedSend> CheckSendMessage(const ValidatorDeps* deps, std::string_view session_pubkey,
                                     std::string_view payload) {
  if (deps == nullptr) return ErrInternal();
  auto req = DecodeSendMessage(payload);
  if (!req || !IdentifiersFit(req->envelope)) return ErrInvalidPayload();
  auto is_request = ValidateSendMessage(*deps, session_pubkey, *req);
  if (!is_request) {
    const std::string from(LogPrefix(req->envelope.from)), to(LogPrefix(req->envelope.to));
    platform::log::Printf("send_message rejected: from=%s to=%s reason=%s", from.c_str(),
                          to.c_str(), is_request.error().c_str());
    return is_request.error();
  }
  return CheckedSend{std::move(req->envelope), *is_request,
                     std::move(static_cast<sendauth::Authorization&>(*req))};
}

// Routes an authorized envelope: "send_ack" once the Router has placed it, or the refusal.
Task<Result<protocol::WireFrame>> RouteChecked(router::Router* router, CheckedSend send) {
  std::string envelope_id = send.env.id;
  if (router != nullptr) {
    const std::string from(LogPrefix(send.env.from)), to(LogPrefix(send.env.to));
    const size_t len = send.env.payload.size();
    const bool flag = send.is_request;
    Status st = co_await router->RouteTagged(std::move(send.env), flag, std::move(send.auth));
    if (!st) {
      platform::log::Printf("route error: %s", st.error().c_str());
      if (st.error().Is(router::ErrTooLarge())) co_return st.error();
      co_return ErrInternal();
    }
    platform::log::Printf("send_message: from=%s to=%s isRequest=%s len=%zu", from.c_str(),
                          to.c_str(), flag ? "true" : "false", len);
  }
  co_return protocol::WireFrame{"send_ack",
                                json::Writer().String("envelope_id", envelope_id).Text(), ""};
}

}  // namespace

Task<Result<protocol::WireFrame>> HandleSendMessage(const ValidatorDeps* deps,
                                                    router::Router* router,
                                                    std::string session_pubkey,
                                                    std::string payload) {
  auto checked = CheckSendMessage(deps, session_pubkey, payload);
  if (!checked) co_return checked.error();
  auto outcome = co_await RouteChecked(router, std::move(*checked));
  co_return outcome;
}

Task<void> HandleEnvelopeAck(router::Router* router, homenode::Store* store,
                             std::string session_pubkey, std::string device_id, std::string payload,
                             int64_t now) {
  if (store == nullptr) co_return;
  auto r = json::Reader::Parse(payload);
  if (!r) co_return;
  std::string envelope_id, from;
  r->String("envelope_id", &envelope_id);
  r->String("from", &from);
  if (!r->ok()) co_return;
  // The notice is routed (and may be stored or offered to other nodes) under "from", so only a
  // real public key may name its target, or the sender whose envelope is deleted.
  const bool names_sender = !from.empty() && crypto::DecodePublicKey(from).has_value();
  if (names_sender && router != nullptr) {
    protocol::Envelope notify;
    notify.from = session_pubkey;
    notify.to = from;
    notify.kind = std::string(protocol::kKindDeliveredNotify);
    notify.ts = now;
    notify.payload =
        json::Writer().String("envelope_id", envelope_id).String("to", session_pubkey).Text();
    Status st = co_await router->RouteTagged(std::move(notify), false);
    if (!st) {
      const std::string target(LogPrefix(from));
      platform::log::Printf("delivered_notify: route to %s err=%s", target.c_str(),
                            st.error().c_str());
    }
  }
  // Only the acknowledged sender's envelope goes: another sender's may carry the same ID.
  const std::string_view sender = names_sender ? std::string_view(from) : std::string_view();
  (void)store->Delete(session_pubkey, device_id, envelope_id, sender);
  (void)store->Delete(session_pubkey, "", envelope_id, sender);
}

namespace {

// Sends that wait on another node run beside the session's next frames, up to a bound per
// session and one for the node, which keeps the streams to one peer well inside its connection's
// stream limit. Each holds its envelope until it is placed, so only small ones go.
constexpr size_t kMaxSendsBesideNode = 256;
constexpr size_t kMaxPayloadBeside = 64 * 1024;

// One of the node's sends running beside a session; given back when its task ends or is dropped.
class SendSlot {
 public:
  static std::optional<SendSlot> Take() {
    if (Count().fetch_add(1, std::memory_order_relaxed) >= kMaxSendsBesideNode) {
      Count().fetch_sub(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    return SendSlot();
  }
  SendSlot(SendSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  SendSlot& operator=(SendSlot&&) = delete;
  ~SendSlot() {
    if (held_) Count().fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  SendSlot() = default;
  static std::atomic<size_t>& Count() {
    static std::atomic<size_t> count{0};
    return count;
  }
  bool held_ = true;
};

// Routes beside the session and answers with the request ID of the frame that asked; the answer
// still follows the routing, so an acknowledged envelope has been placed.
Task<void> RouteBeside(std::shared_ptr<router::Router> router, std::shared_ptr<SafeConn> conn,
                       std::string req_id, CheckedSend send, [[maybe_unused]] SendSlot slot) {
  auto outcome = co_await RouteChecked(router.get(), std::move(send));
  if (!outcome) CountRefusal(outcome.error().message());
  Status st = co_await conn->WriteMessage(AnswerFrame(outcome, req_id));
  (void)st;  // a failed write ends the session at its next read
}

Task<void> OnSendMessage(const MessageDeps& deps, Session& session, std::string payload) {
  auto checked = CheckSendMessage(deps.send_auth.get(), session.pub_key(), payload);
  std::string().swap(payload);
  // Asked once: the Router decides again as it routes.
  const bool federates = checked && deps.router && deps.router->Federates(checked->env.to);
  if (federates && deps.background != nullptr && checked->env.payload.size() <= kMaxPayloadBeside) {
    if (auto slot = SendSlot::Take()) {
      const bool started = co_await session.in_flight().Start(
          *deps.background,
          RouteBeside(deps.router, session.conn_ptr(), session.req_id(), std::move(*checked),
                      std::move(*slot)),
          "send-message");
      if (started) co_return;
      // Shutting down: the envelope went with the refused task, so the sender must send again.
      checked = ErrInternal();
    }
  }
  if (!checked) {
    CountRefusal(checked.error().message());
    Status st = co_await session.Answer(checked.error());
    (void)st;  // a failed write ends the session at its next read
    co_return;
  }
  // More frames of the client are already read, most likely more sends to the same recipient:
  // this one may wait in the kernel to leave with them (the session pushes it before it waits
  // for the client). Only a local delivery writes before anything can suspend it.
  const bool hold = session.conn().InputPending() && deps.router && !federates;
  if (hold) HoldNextWrite();
  auto outcome = co_await RouteChecked(deps.router.get(), std::move(*checked));
  if (hold) HoldNextWrite(false);
  if (!outcome) CountRefusal(outcome.error().message());
  Status st = co_await session.Answer(std::move(outcome));
  (void)st;
}

Task<void> OnEnvelopeAck(const MessageDeps& deps, Session& session, std::string payload) {
  co_await HandleEnvelopeAck(deps.router.get(), deps.offline_store.get(), session.pub_key(),
                             session.device_id(), std::move(payload),
                             UnixSeconds(std::chrono::system_clock::now()));
}

}  // namespace

void RegisterMessageHandlers(const MessageDeps& deps, HandlerTable& handlers) {
  AddHandlers(deps, handlers, {{"send_message", &OnSendMessage}, {"envelope_ack", &OnEnvelopeAck}});
}

}  // namespace talvenor::wsapi
