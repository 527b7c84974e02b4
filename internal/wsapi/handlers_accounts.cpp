/*
 * Answers the account frames: claiming a username, looking a user up by name or by key, and wiping
 * an account. The handlers that take a payload decode and check it first, then await the registry
 * under a deadline and reply through the session. A registration, or a lookup that finds the
 * session's own record, also ties the username to the session and marks it connected in the
 * registry. Dependencies may be null, and each handler has its own answer for that.
 */
#include "internal/homenode/store.h"
#include "internal/identity/registry.h"
#include "internal/push/push.h"
#include "internal/revocations/revocations.h"
#include "internal/router/router.h"
#include "internal/wsapi/detail/handlers.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::wsapi {
namespace {

namespace json = platform::json;
using Clock = std::chrono::steady_clock;
using protocol::UserRecord;

// Each limit becomes an absolute steady-clock deadline when a handler runs, so wall-clock changes
// do not move it. The session's next frame waits while the handler does.
constexpr auto kRegisterLimit = std::chrono::seconds(10);
constexpr auto kLookupLimit = std::chrono::seconds(10);
constexpr auto kLookupByKeyLimit = std::chrono::seconds(5);
constexpr auto kDeleteLimit = std::chrono::seconds(10);

// LookupResult: {"found":..,"record":..}, the record left out when absent.
std::string LookupResult(const UserRecord* rec) {
  json::Writer w;
  w.Bool("found", rec != nullptr);
  // Raw, because the record is already encoded JSON; written as a string it would arrive quoted.
  if (rec) w.Raw("record", protocol::EncodeUserRecord(*rec));
  return std::move(w).Text();
}

// The one text member of a lookup's payload; nullopt when the payload does not decode.
std::optional<std::string> TextMember(std::string_view payload, std::string_view key) {
  auto r = json::Reader::Parse(payload);
  if (!r) return std::nullopt;
  std::string out;
  r->String(key, &out);
  if (!r->ok()) return std::nullopt;
  return out;
}

// The local checks (decoding, username, signature) come before the registry call, so a bad record
// is refused without it.
Task<void> OnRegisterUser(const AccountDeps& deps, Session& session, std::string payload) {
  const std::string who(LogPrefix(session.pub_key()));
  auto rec = protocol::DecodeUserRecord(payload);
  if (!rec) {
    platform::log::Printf("register: invalid_payload from %s: %s", who.c_str(),
                          rec.error().c_str());
    co_await session.ReplyError("invalid_payload");
    co_return;
  }
  if (!identity::ValidUsername(rec->username)) {
    platform::log::Printf("register: invalid_username \"%s\" from %s", rec->username.c_str(),
                          who.c_str());
    co_await session.ReplyError("invalid_username");
    co_return;
  }
  const std::string pub(LogPrefix(rec->pubkey));
  if (Status st = identity::VerifyRecord(*rec); !st) {
    platform::log::Printf("register: invalid_signature user=\"%s\" pubKey=%s err=%s",
                          rec->username.c_str(), pub.c_str(), st.error().c_str());
    co_await session.ReplyError("invalid_signature");
    co_return;
  }
  if (!deps.registry) {
    co_await session.ReplyError("dht_unavailable");
    co_return;
  }
  // Copied before the record is moved into Register; the log lines and the session need it
  // afterwards.
  const std::string username = rec->username;
  Status st = co_await deps.registry->Register(std::move(*rec), Clock::now() + kRegisterLimit);
  if (!st) {
    // These two outcomes reach the client under their own codes. Any other failure, a missed
    // deadline included, becomes dht_unavailable, with the detail only in the log.
    if (st.error().Is(identity::ErrTaken()) || st.error().Is(identity::ErrStaleTimestamp())) {
      co_await session.ReplyError(st.error().message());
      co_return;
    }
    platform::log::Printf("register: dht_unavailable user=\"%s\" err=%s", username.c_str(),
                          st.error().c_str());
    co_await session.ReplyError("dht_unavailable");
    co_return;
  }
  session.set_username(username);
  deps.registry->MarkConnected(username);
  platform::log::Printf("register: ok user=\"%s\" pubKey=%s", username.c_str(), pub.c_str());
  co_await session.Reply("ack");
}

Task<void> OnLookupUser(const AccountDeps& deps, Session& session, std::string payload) {
  auto username = TextMember(payload, "username");
  if (!username) {
    co_await session.ReplyError("invalid_payload");
    co_return;
  }
  if (!identity::ValidUsername(*username)) {
    co_await session.ReplyError("invalid_username");
    co_return;
  }
  // Without a registry a lookup answers "not found", whereas a registration is refused with an
  // error.
  if (!deps.registry) {
    co_await session.Reply("lookup_result", LookupResult(nullptr));
    co_return;
  }
  auto rec = co_await deps.registry->Lookup(*username, Clock::now() + kLookupLimit);
  if (!rec) {
    if (rec.error().Is(identity::ErrCorruptRecord())) {
      co_await session.ReplyError("corrupt_record");
    } else {
      co_await session.Reply("lookup_result", LookupResult(nullptr));
    }
    co_return;
  }
  // A client that looks itself up gets its username back on this session without registering
  // again.
  if (rec->pubkey == session.pub_key()) {
    session.set_username(rec->username);
    deps.registry->MarkConnected(rec->username);
  }
  co_await session.Reply("lookup_result", LookupResult(&*rec));
}

Task<void> OnLookupByPubKey(const AccountDeps& deps, Session& session, std::string payload) {
  auto pubkey = TextMember(payload, "pub_key");
  if (!pubkey || pubkey->empty()) {
    co_await session.ReplyError("invalid_payload");
    co_return;
  }
  // Starts as an error, so a missing registry and any failed lookup share the "not found" reply
  // below; unlike lookup_user, a corrupt record is not told apart.
  Result<UserRecord> rec = platform::Error("no registry");
  if (deps.registry) {
    rec = co_await deps.registry->LookupByPubKey(*pubkey, Clock::now() + kLookupByKeyLimit);
  }
  co_await session.Reply("lookup_by_pubkey_result", LookupResult(rec ? &*rec : nullptr));
}

// The payload is ignored: the key comes from the session, so a client can wipe only the account it
// is connected as.
Task<void> OnDeleteAccount(const AccountDeps& deps, Session& session, std::string) {
  const std::string key = session.pub_key();
  // Fixed before the store wipes, so the time they take counts against the registry's 10 seconds.
  const auto deadline = Clock::now() + kDeleteLimit;
  // Each wipe is on its own: one store that fails leaves the others to be wiped.
  if (deps.offline_store) (void)deps.offline_store->DeleteAccount(key);
  if (deps.push_store) (void)deps.push_store->DeleteAccount(key);
  if (deps.revocations) (void)deps.revocations->DeleteByRevoker(key);
  if (deps.registry) co_await deps.registry->DeleteUser(key, deadline);
  const std::string who(LogPrefix(key));
  platform::log::Printf("delete_account: wiped %s", who.c_str());
  // Replies before Kick, since the key being kicked is this session's own.
  co_await session.Reply("ack");
  if (deps.router) deps.router->Kick(key);
}

}  // namespace

void RegisterAccountHandlers(const AccountDeps& deps, HandlerTable& handlers) {
  AddHandlers(deps, handlers,
              {{"register_user", &OnRegisterUser},
               {"lookup_user", &OnLookupUser},
               {"lookup_by_pubkey", &OnLookupByPubKey},
               {"delete_account", &OnDeleteAccount}});
}

}  // namespace talvenor::wsapi
