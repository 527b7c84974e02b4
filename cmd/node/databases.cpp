/*
 * Opens a database file and registers its close with the node's clean-ups, which a failed open
 * leaves untouched.
 */
#include "cmd/node/databases.h"

namespace talvenor::node {

namespace kv = platform::kv;

platform::Result<std::shared_ptr<kv::Db>> OpenStartupDb(NodeContext& ctx, const std::string& path,
                                                        std::chrono::milliseconds lock_wait,
                                                        std::string_view fatal_context) {
  auto db = kv::Db::Open(path, 0600, lock_wait, {});
  if (!db) return platform::Error::Wrap(fatal_context, db.error());
  std::shared_ptr<kv::Db> shared = std::move(*db);
  // The captured pointer keeps the database object alive until this clean-up is gone.
  ctx.cleanups.Push("close " + path, [shared] { shared->Close(); });
  return shared;
}

}  // namespace talvenor::node
