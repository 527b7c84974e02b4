#include <string>

#include "internal/groups/groups.h"
#include "internal/tombstones/tombstones.h"
#include "internal/wsapi/detail/handlers.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::wsapi {
namespace {

namespace json = platform::json;
using platform::Error;

// A snapshot travels as a JSON string, where escaping can double it; the rest is a few short
// texts.
constexpr size_t kMaxPublishPayloadBytes = 2 * groups::kMaxSnapshotBytes + 4096;
// A group ID (at most the database's 511-byte key, even fully escaped), a time and a signature.
constexpr size_t kMaxSmallPayloadBytes = 4096;

// The reason sent for a failure: the store's refusal code, "internal" for anything else.
std::string_view ReasonOf(const Error& err) {
  for (const Error* code :
       {&groups::ErrBadJson(), &groups::ErrTooLarge(), &groups::ErrTooManyMembers(),
        &groups::ErrBadSig(), &groups::ErrStaleVersion(), &groups::ErrNotAdmin(),
        &groups::ErrBadV0Creator(), &groups::ErrNotCreator(), &groups::ErrDeleted(),
        &groups::ErrNotFound()}) {
    if (err.Is(*code)) return code->message();
  }
  return "internal";
}

Task<void> ReplyGroupError(Session& session, std::string group_id, std::string reason) {
  Status st = co_await session.Reply(
      "group_error", json::Writer().String("group_id", group_id).String("reason", reason).Text());
  (void)st;  // a failed write ends the session at its next read
}

// The request's payload as a Reader, or the refusal to send (with an empty group_id).
Result<json::Reader> ReadPayload(std::string_view payload, size_t max_bytes) {
  if (payload.size() > max_bytes) return groups::ErrTooLarge();
  auto r = json::Reader::Parse(payload);
  if (!r) return groups::ErrBadJson();
  return r;
}

Task<void> OnGroupStatePublish(const GroupDeps& deps, Session& session, std::string payload) {
  auto r = ReadPayload(payload, kMaxPublishPayloadBytes);
  std::string group_id, snapshot_json, sig_b64;
  if (r) {
    r->String("group_id", &group_id);
    r->String("snapshot_json", &snapshot_json);
    r->String("sig_b64", &sig_b64);
  }
  if (!r || !r->ok()) {
    co_await ReplyGroupError(session, "", std::string(r ? "bad_json" : ReasonOf(r.error())));
    co_return;
  }
  auto snap = groups::Publish(*deps.store, deps.tombstones.get(), group_id, snapshot_json, sig_b64);
  if (!snap) {
    co_await ReplyGroupError(session, group_id, std::string(ReasonOf(snap.error())));
    co_return;
  }
  const std::string gid(LogPrefix(snap->group_id)), from(LogPrefix(session.pub_key()));
  platform::log::Printf("group_state_publish: gid=%s v=%lld from=%s", gid.c_str(),
                        static_cast<long long>(snap->version), from.c_str());
  Status st = co_await session.Reply(
      "group_state_publish_ack",
      json::Writer().String("group_id", snap->group_id).Int("version", snap->version).Text());
  (void)st;
}

Task<void> OnGroupStateFetch(const GroupDeps& deps, Session& session, std::string payload) {
  auto r = ReadPayload(payload, kMaxSmallPayloadBytes);
  std::string group_id;
  if (r) r->String("group_id", &group_id);
  if (!r || !r->ok()) {
    co_await ReplyGroupError(session, "", std::string(r ? "bad_json" : ReasonOf(r.error())));
    co_return;
  }
  auto fetched = groups::Fetch(*deps.store, deps.tombstones.get(), group_id);
  if (!fetched) {
    co_await ReplyGroupError(session, group_id, std::string(ReasonOf(fetched.error())));
    co_return;
  }
  std::string type, reply;
  if (fetched->deleted) {
    const tombstones::Record& t = *fetched->deleted;
    type = "group_deleted";
    reply = json::Writer()
                .String("id", group_id)
                .String("deleted_by_pub_key", t.deleted_by_pub_key)
                .Int("deleted_at_ms", t.deleted_at_ms)
                .String("sig_b64", t.sig_b64)
                .Text();
  } else {
    type = "group_state_snapshot";
    reply = json::Writer()
                .Reserve(fetched->group->snapshot_json.size() + 256)
                .String("group_id", group_id)
                .String("snapshot_json", fetched->group->snapshot_json)
                .String("sig_b64", fetched->group->sig_b64)
                .Text();
  }
  Status st = co_await session.Reply(type, reply);
  (void)st;
}

Task<void> OnGroupDelete(const GroupDeps& deps, Session& session, std::string payload) {
  DeleteRequest req = ReadDeleteRequest(payload, kMaxSmallPayloadBytes);
  if (!req.refusal.empty()) {
    co_await ReplyGroupError(session, "", std::string(req.refusal));
    co_return;
  }
  const std::string& id = req.id;
  auto deleted =
      groups::DeleteSigned(*deps.store, deps.tombstones.get(), id, req.deleted_at_ms, req.sig_b64);
  if (!deleted) {
    co_await ReplyGroupError(session, id, std::string(ReasonOf(deleted.error())));
    co_return;
  }
  if (deleted->has_value()) {
    const std::string gid(LogPrefix(id)), by(LogPrefix(**deleted));
    platform::log::Printf("group_delete: gid=%s by=%s", gid.c_str(), by.c_str());
  }
  Status st = co_await session.Reply("group_delete_ack", json::Writer().String("id", id).Text());
  (void)st;
}

}  // namespace

void RegisterGroupHandlers(const GroupDeps& deps, HandlerTable& handlers) {
  if (!deps.store) return;
  AddHandlers(deps, handlers,
              {{"group_state_publish", &OnGroupStatePublish},
               {"group_state_fetch", &OnGroupStateFetch},
               {"group_delete", &OnGroupDelete}});
}

}  // namespace talvenor::wsapi
