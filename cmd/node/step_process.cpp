// Steps 1 to 4: logging, settings, the process's loops and signals, storage.
#include <signal.h>

#include <cstdlib>
#include <ctime>

#include "cmd/node/steps.h"
#include "platform/flags/flags.h"
#include "platform/log/log.h"

namespace talvenor::node {

using platform::Error;
using platform::Status;
namespace asio = platform::asio;
namespace runtime = platform::runtime;

Status StepLogRing(NodeContext& ctx) {
  ctx.log_ring = std::make_shared<logbuf::Ring>(logbuf::kDefaultSize);
  std::weak_ptr<logbuf::Ring> ring = ctx.log_ring;
  platform::log::SetSink([ring](std::string_view record) {
    if (auto r = ring.lock()) r->Write(record);
  });
  // Every I/O thread logs a line per relayed message: none of them waits on standard error.
  platform::log::StartWriter();
  return platform::Ok();
}

Status StepSettings(NodeContext& ctx) {
  platform::flags::FlagSet set("node");
  DefineFlags(set, &ctx.flags);
  std::vector<const char*> argv{"node"};
  for (const auto& a : ctx.args) argv.push_back(a.c_str());
  // -h exits 0, a bad flag exits 2, both before anything was started.
  set.ParseOrExit(static_cast<int>(argv.size()), argv.data());

  config::Getenv getenv = ctx.getenv;
  if (!getenv) {
    getenv = [](std::string_view name) -> std::optional<std::string> {
      const char* v = std::getenv(std::string(name).c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
  }
  ctx.admin_token = getenv("ADMIN_TOKEN").value_or("");
  auto cfg = config::LoadFrom(".", getenv);
  if (!cfg) return Error::Wrap("config", cfg.error());
  ctx.config = *cfg;
  auto listen = ListenAddress(ctx.flags, ctx.config.ListenAddr);
  if (!listen) return Error::Wrap("config", listen.error());
  ctx.listen_addr = *listen;
  ctx.start_time_unix = static_cast<int64_t>(std::time(nullptr));
  return platform::Ok();
}

Status StepRoot(NodeContext& ctx) {
  // A peer that closes its end must not end the process; writes report EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  ctx.pool = std::make_unique<runtime::IoPool>();
  ctx.root = std::make_unique<runtime::TaskGroup>();
  ctx.signals = std::make_unique<asio::signal_set>(ctx.pool->At(0), SIGINT, SIGTERM);
  ctx.pool->Start();
  runtime::TaskGroup* root = ctx.root.get();
  ctx.cleanups.Push("cancel the root cancellation signal", [root] {
    if (!root->Shutdown(std::chrono::seconds(5))) {
      platform::log::Printf("shutdown: %zu tasks did not stop in time", root->Active());
    }
  });
  return platform::Ok();
}

Status StepStorage(NodeContext& ctx) {
  if (auto s = CreateStorageDir(ctx.StoragePath()); !s) {
    return Error::Wrap("mkdir storage", s.error());
  }
  FillDefaultPaths(ctx.flags, ctx.StoragePath());
  return platform::Ok();
}

}  // namespace talvenor::node
