/*
 * Answers a session's channel requests: subscribing and unsubscribing, listing and counting
 * subscribers, and publishing, fetching and deleting a channel's state. Each handler decodes its
 * payload under a size bound, works on the local stores and sends either its result or a
 * "channel_error" with a reason. Replication with other nodes is optional: a subscribe may first
 * pull an unknown channel from peers and then joins it, a publish is passed on in the background
 * after its ack, and a delete reports the channel as dropped.
 */
#include <string>

#include "internal/channels/channels.h"
#include "internal/channels/comments.h"
#include "internal/channels/limiter.h"
#include "internal/channels/posts.h"
#include "internal/channels/replication.h"
#include "internal/channels/requests.h"
#include "internal/channels/subs.h"
#include "internal/reports/reports.h"
#include "internal/safetask/safetask.h"
#include "internal/tombstones/tombstones.h"
#include "internal/wsapi/detail/handlers.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::wsapi {

namespace json = platform::json;
using platform::Error;

namespace channel_detail {

// Returns the message of the listed code that err matches, not err's own text, so added context
// stays out of the reply. An error outside the list becomes "internal", so a new refusal has to be
// added here before clients can tell it apart.
std::string ReasonOf(const Error& err) {
  for (const Error* code :
       {&channels::ErrBadJson(), &channels::ErrBadSig(), &channels::ErrStaleVersion(),
        &channels::ErrNotAdmin(), &channels::ErrBadV0Creator(), &channels::ErrUnknownChannel(),
        &channels::ErrImmutableFieldChanged(), &channels::ErrNotAuthorOrAdmin(),
        &channels::ErrUnknownPost(), &channels::ErrCommentsDisabled(),
        &channels::ErrBannedInChannel(), &channels::ErrSlowMode(), &channels::ErrRateLimited(),
        &channels::ErrDeleted(), &channels::ErrNotFound(), &channels::ErrNotCreator(),
        &channels::ErrTooLarge()}) {
    if (err.Is(*code)) return code->message();
  }
  return "internal";
}

// The strings are taken by value so that the coroutine's frame owns them across the co_await. The
// wait goes out as a count of milliseconds: 2s is sent as 2000.
Task<void> ReplyChannelError(Session& session, std::string channel_id, std::string reason,
                             std::chrono::milliseconds retry_after) {
  Status st = co_await session.Reply("channel_error",
                                     json::Writer()
                                         .String("channel_id", channel_id)
                                         .String("reason", reason)
                                         .IntOmitEmpty("retry_after_ms", retry_after.count())
                                         .Text());
  (void)st;  // a failed write ends the session at its next read
}

Task<void> AckSubscription(Session& session, channels::SubStore& subs, std::string channel_id,
                           std::string log_context) {
  // A failed count is sent as 0 instead of an error, because OnSubscribe has already stored the
  // subscription this ack confirms.
  auto count = subs.CountChannel(channel_id);
  const uint64_t total = count ? *count : 0;
  platform::log::Printf("%s: ch=%s sub=%s total=%llu", log_context.c_str(),
                        std::string(LogPrefix(channel_id)).c_str(),
                        std::string(LogPrefix(session.pub_key())).c_str(),
                        static_cast<unsigned long long>(total));
  Status st = co_await session.Reply(
      "channel_subscribe_ack",
      json::Writer().String("channel_id", channel_id).Uint("subscriber_count", total).Text());
  (void)st;  // a failed write ends the session at its next read
}

namespace {

// Nobody waits for this result, so a failure or a missed deadline ends in the log. The arguments
// are held by value because the task can outlive the request that started it.
Task<void> RunPublication(std::string log_context, std::string channel_id, Task<Status> publish) {
  Status st = co_await channels::WithDeadline<void>(std::move(publish), channels::kPublishDeadline);
  if (!st) {
    platform::log::Printf("%s ch=%s: %s", log_context.c_str(),
                          std::string(LogPrefix(channel_id)).c_str(), st.error().c_str());
  }
}

}  // namespace

// Hands the publication to the background group on the caller's executor, so the request behind it
// does not wait for other nodes. Without replication or a background group, the publish task is
// destroyed here and nothing is started.
void StartPublication(const ChannelDeps& deps, platform::asio::any_io_executor executor,
                      std::string name, std::string log_context, std::string channel_id,
                      Task<Status> publish) {
  if (!deps.replication || deps.background == nullptr) return;
  (void)safetask::Start(
      *deps.background, executor, std::move(name),
      RunPublication(std::move(log_context), std::move(channel_id), std::move(publish)));
}

}  // namespace channel_detail

namespace {

using channel_detail::kMaxSmallPayload;
using channel_detail::ReasonOf;
using channel_detail::ReplyChannelError;

// The request's payload as a Reader, or the refusal (sent with an empty channel_id).
Result<json::Reader> ReadPayload(std::string_view payload, size_t max_bytes) {
  // The size is checked first, so an oversized payload is refused without being parsed.
  if (payload.size() > max_bytes) return channels::ErrTooLarge();
  auto r = json::Reader::Parse(payload);
  if (!r) return channels::ErrBadJson();
  return r;
}

// Reads {"channel_id"} (and whatever `more` reads); on failure replies and returns false.
struct ChannelRequest {
  // Kept beside the id so that a caller can read further fields of the same object, as
  // OnStatePublish does; after that it has to check ok() again.
  json::Reader reader;
  std::string channel_id;
};
Result<ChannelRequest> ReadChannelRequest(std::string_view payload, size_t max_bytes) {
  auto r = ReadPayload(payload, max_bytes);
  if (!r) return r.error();
  ChannelRequest req{std::move(*r), {}};
  req.reader.String("channel_id", &req.channel_id);
  if (!req.reader.ok()) return channels::ErrBadJson();
  return req;
}

// Makes an owning, NUL-terminated copy for the printf-style log calls; the temporary lives until
// the call ends.
std::string Short(std::string_view s) { return std::string(LogPrefix(s)); }

// Asks other nodes for a channel this node does not have: its state (unless its creator deleted
// it here) and latest posts, from the first peer that has the state. A peer without it (its
// provider record outlived the channel there) sends the catch-up on to the next.
Task<Status> CatchupSteps(const ChannelDeps& deps, std::string channel_id) {
  auto peers = co_await deps.replication->CatchupPeers(channel_id);
  if (!peers) {
    platform::log::Printf("gossip catchup pick peer ch=%s: %s", Short(channel_id).c_str(),
                          peers.error().c_str());
    // Every path returns Ok, failures included, so the caller learns the outcome only by reading
    // the store again.
    co_return platform::Ok();
  }
  for (const std::string& peer : *peers) {
    auto resp = co_await deps.replication->Catchup(peer, channel_id, 0, 50);
    if (!resp) {
      platform::log::Printf("gossip catchup ch=%s peer=%s: %s", Short(channel_id).c_str(),
                            peer.c_str(), resp.error().c_str());
      continue;
    }
    // ImportState takes the state together with its signature, so a peer that sends just one of
    // them counts as having neither.
    if (resp->state_json.empty() || resp->state_sig_b64.empty()) {
      platform::log::Printf("gossip catchup ch=%s peer=%s: no state", Short(channel_id).c_str(),
                            peer.c_str());
      continue;
    }
    auto put = channels::ImportState(*deps.channels, deps.tombstones.get(), channel_id,
                                     resp->state_json, resp->state_sig_b64);
    // The refusal comes from this node's own tombstones, so another peer's copy would meet it too.
    // The catch-up ends here, before any post is imported.
    if (!put && put.error().Is(channels::ErrDeleted())) {
      platform::log::Printf("gossip catchup ch=%s: skipped — tombstoned",
                            Short(channel_id).c_str());
      co_return platform::Ok();
    }
    if (!put) {
      platform::log::Printf("gossip catchup state Put ch=%s: %s", Short(channel_id).c_str(),
                            put.error().c_str());
    }
    if (deps.posts) {
      // Posts are imported one by one, so a refused post is logged and the ones after it still get
      // their turn.
      for (const std::string& post : resp->posts) {
        auto put = channels::ImportPost(*deps.channels, *deps.posts, deps.tombstones.get(), post);
        if (!put) {
          platform::log::Printf("gossip catchup post Put ch=%s: %s", Short(channel_id).c_str(),
                                put.error().c_str());
        }
      }
    }
    co_return platform::Ok();
  }
  co_return platform::Ok();
}

Task<void> OnSubscribe(const ChannelDeps& deps, Session& session, std::string payload) {
  auto req = ReadChannelRequest(payload, kMaxSmallPayload);
  if (!req) {
    co_await ReplyChannelError(session, "", ReasonOf(req.error()));
    co_return;
  }
  // Refers into req, which lives in the coroutine's frame, so it stays valid across the co_awaits
  // below.
  const std::string& ch = req->channel_id;
  // Comes before the store lookup and the catch-up, so a client over its limit cannot make this
  // node query its peers.
  auto allowed = deps.limiter->AllowSubscribe(session.pub_key());
  if (!allowed.allowed) {
    {
      co_await ReplyChannelError(session, ch, "rate_limited", allowed.retry_after);
      co_return;
    }
  }
  auto state = deps.channels->Get(ch);
  // The outer result tells whether the store could be read, the inner optional whether the channel
  // is there. Only a successful read that found nothing starts a catch-up; a failed read goes
  // straight to "internal" below.
  if (state && !state->has_value() && deps.replication) {
    Status caught =
        co_await channels::WithDeadline<void>(CatchupSteps(deps, ch), channels::kCatchupDeadline);
    (void)caught;  // each step logged its own failure; the deadline only ends the wait
    // CatchupSteps reports no outcome, so the store is asked again. This also finds a channel
    // whose state was imported before the deadline cut off the rest.
    state = deps.channels->Get(ch);
  }
  if (!state) {
    co_await ReplyChannelError(session, ch, "internal");
    co_return;
  }
  if (!state->has_value()) {
    co_await ReplyChannelError(session, ch, "not_found");
    co_return;
  }
  // The subscription is stored before the join below, so neither a slow nor a failed join can lose
  // it.
  if (!deps.subs || !deps.subs->Subscribe(ch, session.pub_key())) {
    {
      co_await ReplyChannelError(session, ch, "internal");
      co_return;
    }
  }
  if (deps.replication) {
    Status joined =
        co_await channels::WithDeadline<void>(deps.replication->Join(ch), channels::kJoinDeadline);
    // A failed join is only logged: the local subscription stands, and the client still gets its
    // ack.
    if (!joined) {
      platform::log::Printf("gossip Join ch=%s: %s", Short(ch).c_str(), joined.error().c_str());
    }
  }
  co_await channel_detail::AckSubscription(session, *deps.subs, ch, "channel_subscribe");
}

Task<void> OnUnsubscribe(const ChannelDeps& deps, Session& session, std::string payload) {
  auto req = ReadChannelRequest(payload, kMaxSmallPayload);
  if (!req) {
    co_await ReplyChannelError(session, "", ReasonOf(req.error()));
    co_return;
  }
  // The result is ignored and the ack is sent either way, so the client gets the same answer even
  // when the store fails or there is none.
  if (deps.subs) (void)deps.subs->Unsubscribe(req->channel_id, session.pub_key());
  Status st = co_await session.Reply("channel_unsubscribe_ack",
                                     json::Writer().String("channel_id", req->channel_id).Text());
  (void)st;
}

Task<void> OnSubsFetch(const ChannelDeps& deps, Session& session, std::string payload) {
  auto req = ReadChannelRequest(payload, kMaxSmallPayload);
  if (!req) {
    co_await ReplyChannelError(session, "", ReasonOf(req.error()));
    co_return;
  }
  const std::string& ch = req->channel_id;
  // Three layers are unwrapped in turn: a failed read gives "internal", an empty optional means
  // the channel is unknown and gives "not_found", and a stored false gives "not_admin".
  auto admin = deps.channels->IsAdmin(ch, session.pub_key());
  if (!admin) {
    co_await ReplyChannelError(session, ch, "internal");
    co_return;
  }
  if (!admin->has_value()) {
    co_await ReplyChannelError(session, ch, "not_found");
    co_return;
  }
  if (!**admin) {
    co_await ReplyChannelError(session, ch, "not_admin");
    co_return;
  }
  // A missing store is turned into an error result, so it shares the "internal" reply with a
  // failed read.
  auto subs = deps.subs ? deps.subs->List(ch) : Result<std::vector<std::string>>(Error("no store"));
  if (!subs) {
    co_await ReplyChannelError(session, ch, "internal");
    co_return;
  }
  json::Writer w;
  w.String("channel_id", ch);
  // An empty list goes out as null and not as [], so clients have to accept both null and an
  // array.
  if (subs->empty()) {
    w.Null("subscribers");
  } else {
    w.StringList("subscribers", *subs);
  }
  Status st = co_await session.Reply("channel_subs_list", std::move(w).Text());
  (void)st;
}

// Unlike OnSubsFetch, this does not ask whether the caller is an admin: the reply carries a number
// and no subscriber's key.
Task<void> OnSubsCount(const ChannelDeps& deps, Session& session, std::string payload) {
  auto req = ReadChannelRequest(payload, kMaxSmallPayload);
  if (!req) {
    co_await ReplyChannelError(session, "", ReasonOf(req.error()));
    co_return;
  }
  const std::string& ch = req->channel_id;
  auto count = deps.subs ? deps.subs->CountChannel(ch) : Result<uint64_t>(Error("no store"));
  if (!count) {
    co_await ReplyChannelError(session, ch, "internal");
    co_return;
  }
  Status st =
      co_await session.Reply("channel_subs_count_result",
                             json::Writer().String("channel_id", ch).Uint("count", *count).Text());
  (void)st;
}

Task<void> OnStatePublish(const ChannelDeps& deps, Session& session, std::string payload) {
  // The snapshot travels as a string inside the JSON payload, so the bound is derived from
  // kMaxSnapshotBytes and not taken from kMaxSmallPayload.
  auto req =
      ReadChannelRequest(payload, channel_detail::MaxDocumentPayload(channels::kMaxSnapshotBytes));
  std::string snapshot_json, sig_b64;
  if (req) {
    req->reader.String("snapshot_json", &snapshot_json);
    req->reader.String("sig_b64", &sig_b64);
  }
  // Two failures meet here. Without req, the payload was too large or unreadable and ReasonOf
  // names which; with req, one of the two fields just read was malformed, which the ok() check
  // inside ReadChannelRequest came too early to see.
  if (!req || !req->reader.ok()) {
    {
      co_await ReplyChannelError(session, "", req ? "bad_json" : ReasonOf(req.error()));
      co_return;
    }
  }
  const std::string& ch = req->channel_id;
  // Both strings are passed without std::move because the replication step at the end still needs
  // them.
  auto snap =
      channels::PublishState(*deps.channels, deps.tombstones.get(), ch, snapshot_json, sig_b64);
  if (!snap) {
    co_await ReplyChannelError(session, ch, ReasonOf(snap.error()));
    co_return;
  }
  platform::log::Printf("channel_state_publish: ch=%s v=%lld from=%s",
                        Short(snap->channel_id).c_str(), static_cast<long long>(snap->version),
                        Short(session.pub_key()).c_str());
  // The ack goes out once the local store has accepted the state and before other nodes are
  // involved, so the client does not wait for them.
  Status st = co_await session.Reply(
      "channel_state_publish_ack",
      json::Writer().String("channel_id", snap->channel_id).Int("version", snap->version).Text());
  (void)st;
  if (deps.replication) {
    // StartPublication is a plain function and cannot ask for the current executor, so it is
    // fetched here; the background task then runs on the executor of this request.
    auto executor = co_await platform::asio::this_coro::executor;
    channel_detail::StartPublication(
        deps, executor, "gossip-channel-state", "gossip PublishState", snap->channel_id,
        deps.replication->PublishState(snap->channel_id, std::move(snapshot_json),
                                       std::move(sig_b64)));
  }
}

std::string DeletedPayload(std::string_view id, const tombstones::Record& t) {
  return json::Writer()
      .String("id", id)
      .String("deleted_by_pub_key", t.deleted_by_pub_key)
      .Int("deleted_at_ms", t.deleted_at_ms)
      .String("sig_b64", t.sig_b64)
      .Text();
}

Task<void> OnStateFetch(const ChannelDeps& deps, Session& session, std::string payload) {
  auto req = ReadChannelRequest(payload, kMaxSmallPayload);
  if (!req) {
    co_await ReplyChannelError(session, "", ReasonOf(req.error()));
    co_return;
  }
  const std::string& ch = req->channel_id;
  auto fetched = channels::FetchState(*deps.channels, deps.tombstones.get(), ch);
  if (!fetched) {
    co_await ReplyChannelError(session, ch, ReasonOf(fetched.error()));
    co_return;
  }
  // A deletion has a reply type of its own, with the tombstone's fields, so a client can tell a
  // deleted channel from a failed fetch.
  if (fetched->deleted) {
    Status st = co_await session.Reply("channel_deleted", DeletedPayload(ch, *fetched->deleted));
    (void)st;
    co_return;
  }
  // Relies on FetchState filling in state whenever it succeeds without deleted.
  const auto& state = *fetched->state;
  // Space for the snapshot is reserved up front with 256 bytes on top for the rest: a 10000-byte
  // snapshot reserves 10256. Escaping can still make the text longer than that.
  Status st = co_await session.Reply("channel_state_snapshot",
                                     json::Writer()
                                         .Reserve(state.snapshot_json.size() + 256)
                                         .String("channel_id", ch)
                                         .String("snapshot_json", state.snapshot_json)
                                         .String("sig_b64", state.sig_b64)
                                         .Text());
  (void)st;
}

Task<void> OnDelete(const ChannelDeps& deps, Session& session, std::string payload) {
  // ReadDeleteRequest reports failure through its refusal text, which is empty when the request is
  // usable.
  DeleteRequest req = ReadDeleteRequest(payload, kMaxSmallPayload);
  if (!req.refusal.empty()) {
    co_await ReplyChannelError(session, "", std::string(req.refusal));
    co_return;
  }
  const std::string& id = req.id;
  // The pointers are borrowed from deps, which keeps ownership; a store this node does not have
  // goes in as null.
  channels::ChannelStores stores{*deps.channels, deps.posts.get(), deps.comments.get(),
                                 deps.subs.get()};
  auto deleted =
      channels::DeleteSigned(stores, deps.tombstones.get(), id, req.deleted_at_ms, req.sig_b64);
  if (!deleted) {
    co_await ReplyChannelError(session, id, ReasonOf(deleted.error()));
    co_return;
  }
  // A success may come without a key. Then nothing is logged, but replication is still told and
  // the client still gets its ack.
  if (deleted->has_value()) {
    platform::log::Printf("channel_delete: ch=%s by=%s", Short(id).c_str(),
                          Short(**deleted).c_str());
  }
  // Reached only after the delete succeeded, so a refused request leaves replication untouched.
  if (deps.replication) deps.replication->Dropped(id);
  Status st = co_await session.Reply("channel_delete_ack", json::Writer().String("id", id).Text());
  (void)st;
}

}  // namespace

void RegisterChannelHandlers(const ChannelDeps& deps, HandlerTable& handlers) {
  // The handlers dereference deps.channels without checking it, so none of them may be registered
  // without that store. The subscriber store, the post store and replication may be absent and are
  // checked where they are used.
  if (!deps.channels) return;
  AddHandlers(deps, handlers,
              {{"channel_subscribe", &OnSubscribe},
               {"channel_unsubscribe", &OnUnsubscribe},
               {"channel_subs_fetch", &OnSubsFetch},
               {"channel_subs_count", &OnSubsCount},
               {"channel_state_publish", &OnStatePublish},
               {"channel_state_fetch", &OnStateFetch},
               {"channel_delete", &OnDelete}});
}

}  // namespace talvenor::wsapi
