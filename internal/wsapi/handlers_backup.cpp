/*
 * Wires the two backup requests to one coroutine template, which passes the store, the session's
 * public key and the payload to the given handler and replies with the frame it returns.
 */
#include "internal/backup/backup.h"
#include "internal/wsapi/detail/handlers.h"

namespace talvenor::wsapi {
namespace {

template <auto kHandle>
Task<void> AnswerBackup(const BackupDeps& deps, Session& session, std::string payload) {
  protocol::WireFrame reply = kHandle(*deps.store, session.pub_key(), payload);
  Status st = co_await session.Reply(reply.type, reply.payload);
  (void)st;  // a failed write ends the session at its next read
}

}  // namespace

void RegisterBackupHandlers(const BackupDeps& deps, HandlerTable& handlers) {
  // The check lets AnswerBackup dereference the store unconditionally.
  if (!deps.store) return;
  AddHandlers(deps, handlers,
              {{"backup_upload", &AnswerBackup<&backup::HandleUpload>},
               {"backup_fetch", &AnswerBackup<&backup::HandleFetch>}});
}

}  // namespace talvenor::wsapi
