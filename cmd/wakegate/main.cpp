// wakegate: accepts signed wake requests from allowed nodes and pushes them through FCM or APNs.
#include <cstdlib>

#include "cmd/wakegate/allowlist.h"
#include "cmd/wakegate/gateway.h"
#include "cmd/wakegate/http_server.h"
#include "cmd/wakegate/limiter.h"
#include "cmd/wakegate/senders.h"
#include "cmd/wakegate/settings.h"
#include "platform/flags/flags.h"
#include "platform/log/log.h"

namespace wg = talvenor::wakegate;
namespace logging = talvenor::platform::log;

int main(int argc, char** argv) {
  wg::Settings settings;
  talvenor::platform::flags::FlagSet fs("wakegate");
  wg::Getenv getenv = [](const char* name) -> const char* { return std::getenv(name); };
  wg::DefineFlags(fs, &settings, getenv);
  fs.ParseOrExit(argc, argv);

  wg::WallClock clock = wg::SystemWallClock();
  talvenor::platform::Result<wg::Senders> senders =
      wg::BuildSenders(settings, wg::EndpointsFromEnv(getenv), clock);
  if (!senders) logging::Fatalf("init: %s", senders.error().c_str());

  wg::Allowlist allowlist;
  if (!settings.allowlist.empty()) {
    if (auto st = allowlist.LoadFile(settings.allowlist); !st) {
      logging::Fatalf("load allowlist: %s", st.error().c_str());
    }
  }

  wg::Limiter limiter(settings.rate_limit_per_token, clock);
  wg::Gateway gateway(std::move(*senders), &allowlist, &limiter, settings.admin_key, clock);
  logging::Printf("wakegate listening on %s", settings.listen.c_str());
  auto server = wg::HttpServer::Listen(
      settings.listen, [&gateway](const wg::GatewayRequest& r) { return gateway.Handle(r); });
  if (!server) logging::Fatal(server.error().message());
  auto served = (*server)->Run(/*stop_on_signals=*/true);
  if (!served) logging::Fatal(served.error().message());
  logging::Print("wakegate stopped");
  return 0;
}
