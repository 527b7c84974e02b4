/*
 * Runs a real server on a loopback port to show that a device whose revocation lands during
 * registration is refused and kept out of the router. The fake device list says no once and yes
 * afterwards, so a single early check would let the session in. A message is stored before the
 * client connects, giving a wrongly accepted session something to replay.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "internal/homenode/store.h"
#include "internal/router/router.h"
#include "internal/wsapi/server.h"
#include "platform/runtime/runtime.h"
#include "tests/support/client.h"

namespace talvenor::wsapi {
namespace {

using namespace std::chrono_literals;
using testsupport::Client;
using testsupport::Identity;

// Not revoked when first asked, revoked from the second question on: the revocation lands while
// the session registers.
class RevokedMidway : public DeviceRevocations {
 public:
  // Incremented before the comparison: the first call gives 1 and answers false, the second gives
  // 2 and answers true.
  Result<bool> IsRevoked(std::string_view, std::string_view) override { return ++asked > 1; }
  std::atomic<int> asked{0};
};

TEST(DeviceCheckTest, ADeviceRevokedWhileItRegistersIsClosedUnregistered) {
  char tmpl[] = "/tmp/wsapi_devices_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto store = homenode::Store::NewStore(dir + "/messages.db");
  ASSERT_TRUE(store);
  auto router = std::make_shared<router::Router>();
  auto revocations = std::make_shared<RevokedMidway>();
  Identity id = Identity::Generate();
  // Addressed to the same pubkey and device name the client connects with, so the empty drain
  // below means the replay was withheld.
  ASSERT_TRUE((*store)->Put({"e1", "sender", "", id.pubkey, "phone", "c", 100, 0, ""}, false));

  platform::runtime::IoPool pool(2);
  pool.Start();
  ServerConfig config;
  config.router = router;
  config.offline_store = *store;
  config.device_lists = revocations;
  auto server = Server::NewServerWithConfig(config);
  ASSERT_TRUE(server);
  auto ep = (*server)->Listen("127.0.0.1:0", pool);
  ASSERT_TRUE(ep);

  auto c = Client::Connect(ep->port(), id, "phone");
  ASSERT_TRUE(c) << c.error().message();
  auto refusal = (*c)->Next();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->text, R"({"type":"error","payload":{"message":"device_revoked"}})");
  EXPECT_TRUE((*c)->WaitClosed());
  EXPECT_TRUE((*c)->Drain(0ms).empty());  // nothing replayed
  EXPECT_EQ(revocations->asked.load(), 2);
  EXPECT_TRUE(router->OnlineClients().empty());

  (*server)->Shutdown();
  pool.Stop();
  pool.Join();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace talvenor::wsapi
