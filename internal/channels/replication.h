// What the channel requests ask of the node's replication between nodes (the gossip host). The
// node runs without one until gossip is built; every caller treats a null Replication as "no
// other nodes".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/errors/errors.h"

namespace talvenor::channels {

// Deadlines the callers give each call.
inline constexpr std::chrono::seconds kPublishDeadline{5};
inline constexpr std::chrono::seconds kJoinDeadline{5};
inline constexpr std::chrono::seconds kCatchupDeadline{30};

// One catch-up answer from another node: its state (both texts empty when it has none) and its
// latest posts.
struct CatchupResponse {
  std::string state_json;
  std::string state_sig_b64;
  std::vector<std::string> posts;
  int64_t next_since_ms = 0;
};

// Every call completes on the caller's executor and may be cancelled (Asio cancellation) when the
// caller's deadline passes.
class Replication {
 public:
  virtual ~Replication() = default;
  // Joins the channel's topics once; later calls return at once.
  virtual platform::Task<platform::Status> Join(std::string channel_id) = 0;
  virtual platform::Task<platform::Status> PublishState(std::string channel_id,
                                                        std::string snapshot_json,
                                                        std::string sig_b64) = 0;
  virtual platform::Task<platform::Status> PublishPost(std::string channel_id,
                                                       std::string post_json) = 0;
  virtual platform::Task<platform::Status> PublishComment(std::string channel_id,
                                                          std::string comment_json) = 0;
  // A peer that carries the channel, as its peer ID text.
  virtual platform::Task<platform::Result<std::string>> PickCatchupPeer(std::string channel_id) = 0;
  // Every peer that claims to carry the channel, PickCatchupPeer's choice first: a claim may be
  // stale (a provider record outlives the channel's deletion there), so a catch-up goes on to the
  // next peer when one has no state to give.
  virtual platform::Task<platform::Result<std::vector<std::string>>> CatchupPeers(
      std::string channel_id) {
    auto peer = co_await PickCatchupPeer(std::move(channel_id));
    if (!peer) co_return peer.error();
    co_return std::vector<std::string>{std::move(*peer)};
  }
  // This node no longer holds the channel: it stops announcing itself as one of its providers.
  // The topics stay joined.
  virtual void Dropped(std::string_view channel_id) { (void)channel_id; }
  // Dials the given addresses (each ending in "/p2p/<peer ID>") in turn and returns the first
  // peer that connects: how a channel is fetched from the home nodes its handle names.
  virtual platform::Task<platform::Result<std::string>> ConnectAndPickPeer(
      std::vector<std::string> multiaddrs) = 0;
  virtual platform::Task<platform::Result<CatchupResponse>> Catchup(std::string peer,
                                                                    std::string channel_id,
                                                                    int64_t since_ms,
                                                                    int64_t limit) = 0;
};

// The error of a call that outran its deadline ("deadline exceeded").
const platform::Error& ErrDeadline();

// Runs op until it ends or `deadline` passes; op is cancelled at the deadline. T = void for a
// Status.
template <class T>
platform::Task<platform::Result<T>> WithDeadline(platform::Task<platform::Result<T>> op,
                                                 std::chrono::steady_clock::duration deadline) {
  using namespace platform::asio::experimental::awaitable_operators;
  platform::asio::steady_timer timer(co_await platform::asio::this_coro::executor, deadline);
  std::variant<platform::Result<T>, std::tuple<boost::system::error_code>> outcome =
      co_await (std::move(op) || timer.async_wait(platform::kUseTuple));
  if (outcome.index() == 1) co_return ErrDeadline();
  co_return std::get<0>(std::move(outcome));
}

}  // namespace talvenor::channels
