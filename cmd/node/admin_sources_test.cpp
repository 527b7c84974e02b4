#include "cmd/node/admin_sources.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/federation/forward.h"
#include "internal/protocol/protocol.h"
#include "platform/log/log.h"
#include "platform/p2p/host/host_testing.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::node {
namespace {

namespace asio = platform::asio;
namespace hosttest = platform::p2p::hosttest;
using platform::Task;

// Transfers to peers that are gone are counted as failed, and the scrape shows each peer's pair
// of samples in peer order so that one name's samples stay adjacent.
TEST(FederationMetrics, ShowsEachPeersSentAndFailedInPeerOrder) {
  federation::PruneForwardStats({});
  platform::log::SetStderrEnabled(false);
  asio::io_context io, other;
  auto a = hosttest::NewHost(io);
  std::vector<std::string> gone;
  for (int i = 0; i < 2; ++i) {
    auto c = hosttest::NewHost(other);
    gone.push_back(c->ID().ToString());
    hosttest::CloseAll(other, {c});
  }
  std::sort(gone.begin(), gone.end());
  hosttest::RunBody(
      io, [](std::shared_ptr<platform::p2p::Host> a, std::vector<std::string> gone) -> Task<void> {
        // The later peer fails twice, the earlier once.
        for (const std::string& id : {gone[1], gone[0], gone[1]}) {
          auto peer = platform::p2p::PeerId::Parse(id);
          EXPECT_TRUE(peer);
          if (!peer) co_return;
          protocol::Envelope env;
          env.id = "e";
          env.to = "bob";
          auto r = co_await federation::ForwardLive(a, *peer, env);
          EXPECT_FALSE(r);
        }
      }(a, gone));
  hosttest::CloseAll(io, {a});
  platform::log::SetStderrEnabled(true);

  std::vector<adminapi::Metric> out;
  FederationMetrics()->AppendMetrics(out);
  std::vector<std::string> got;
  for (const auto& m : out) {
    ASSERT_EQ(m.name, "talvenor_federation_forwards_total");
    ASSERT_EQ(m.labels.size(), 2u);
    got.push_back(m.labels[0].second + " " + m.labels[1].second + " " +
                  std::to_string(static_cast<int>(m.value)));
  }
  EXPECT_EQ(got, (std::vector<std::string>{gone[0] + " sent 0", gone[0] + " failed 1",
                                           gone[1] + " sent 0", gone[1] + " failed 2"}));
  federation::PruneForwardStats({});
}

// A peer that refuses envelopes as not authorized answers every frame with a refusal.
Task<void> RefuseEvery(platform::p2p::StreamPtr s) {
  s->SetDeadline(platform::p2p::Clock::now() + std::chrono::seconds(10));
  auto frame = co_await s->ReadAll(1 << 20);
  if (!frame) co_return;
  auto w = co_await s->Write(std::string(1, static_cast<char>(federation::kAckRefused)));
  if (w) co_await s->CloseWrite();
}

// Refusals are a result of their own, beside the peer's sent and failed transfers.
TEST(FederationMetrics, ShowsRefusalsBesideSentAndFailed) {
  federation::PruneForwardStats({});
  asio::io_context io;
  auto a = hosttest::NewHost(io), b = hosttest::NewHost(io);
  b->SetStreamHandler(std::string(federation::kDeliverProtocol), RefuseEvery);
  a->peerstore().AddAddrs(b->ID(), b->Addrs(), platform::p2p::addr_ttl::kOneHour);
  hosttest::RunBody(
      io, [](std::shared_ptr<platform::p2p::Host> a, platform::p2p::PeerId b) -> Task<void> {
        protocol::Envelope env;
        env.id = "e";
        env.to = "bob";
        for (int i = 0; i < 2; ++i) {
          auto r = co_await federation::ForwardLive(a, b, env);
          EXPECT_TRUE(!r && r.error().Is(federation::ErrRefused()));
        }
      }(a, b->ID()));
  hosttest::CloseAll(io, {a, b});

  std::vector<adminapi::Metric> out;
  FederationMetrics()->AppendMetrics(out);
  std::vector<std::string> got;
  for (const auto& m : out) {
    ASSERT_EQ(m.labels.size(), 2u);
    got.push_back(m.labels[0].second + " " + m.labels[1].second + " " +
                  std::to_string(static_cast<int>(m.value)));
  }
  const std::string peer = b->ID().ToString();
  EXPECT_EQ(got,
            (std::vector<std::string>{peer + " sent 0", peer + " failed 0", peer + " refused 2"}));
  federation::PruneForwardStats({});
}

TEST(SfuMetrics, GaugesShowTheCallsInProgress) {
  sfu::Gauges now{.rooms = 2, .participants = 5};
  auto source = SfuMetrics([&] { return now; });
  auto scrape = [&] {
    std::vector<adminapi::Metric> out;
    source->AppendMetrics(out);
    std::vector<std::string> got;
    for (const auto& m : out) {
      EXPECT_EQ(m.type, "gauge");
      EXPECT_TRUE(m.labels.empty());
      got.push_back(m.name + " " + std::to_string(static_cast<int>(m.value)));
    }
    return got;
  };
  EXPECT_EQ(scrape(),
            (std::vector<std::string>{"talvenor_sfu_rooms 2", "talvenor_sfu_participants 5"}));
  now = {};  // read at each scrape, not once
  EXPECT_EQ(scrape(),
            (std::vector<std::string>{"talvenor_sfu_rooms 0", "talvenor_sfu_participants 0"}));
}

}  // namespace
}  // namespace talvenor::node
