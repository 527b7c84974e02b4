#include "internal/media/media.h"
#include "internal/wsapi/detail/handlers.h"

namespace talvenor::wsapi {
namespace {

Task<void> OnUpload(const MediaDeps& deps, Session& session, std::string payload) {
  protocol::WireFrame reply =
      media::HandleUpload(*deps.store, session.pub_key(), std::move(payload),
                          UnixSeconds(std::chrono::system_clock::now()));
  Status st = co_await session.Reply(reply.type, reply.payload);
  (void)st;  // a failed write ends the session at its next read
}

Task<void> OnFetch(const MediaDeps& deps, Session& session, std::string payload) {
  protocol::WireFrame reply = media::HandleFetch(*deps.store, session.pub_key(), payload,
                                                 UnixSeconds(std::chrono::system_clock::now()));
  std::string().swap(payload);
  Status st = co_await session.Reply(reply.type, reply.payload);
  (void)st;  // a failed write ends the session at its next read
}

}  // namespace

void RegisterMediaHandlers(const MediaDeps& deps, HandlerTable& handlers) {
  if (!deps.store) return;
  AddHandlers(deps, handlers, {{"media_upload", &OnUpload}, {"media_fetch", &OnFetch}});
}

}  // namespace talvenor::wsapi
