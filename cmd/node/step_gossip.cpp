// Step 23: channel replication. The gossip host shares the DHT node's host; what other nodes send
// is applied by the handler adapter through the same store rules as a client's request, and
// catch-up requests are answered from the channel and post stores.
#include <chrono>

#include "cmd/node/steps.h"
#include "internal/channels/requests.h"
#include "internal/dht/dht.h"
#include "internal/gossip/gossip.h"
#include "internal/router/fanout.h"
#include "internal/wsapi/server.h"
#include "platform/log/log.h"

namespace talvenor::node {

namespace {

using platform::Status;
using platform::Task;

// Joins channel gossip to the local stores in both directions: HandlerAdapter writes what other
// nodes send, and CatchupSource reads back what they ask for. StepGossip builds both from the
// context, and each copies the shared pointers it needs, so a store or fan-out put into the
// context later stays unseen by them. A handler answers true once the document is stored and false
// when it is dropped. After storing a post, OnPost also goes on to notify the subscribers.
std::string Short(std::string_view s) { return std::string(s.substr(0, 8)); }

// The ID is cut to eight characters for the log; substr from position 0 takes a shorter or empty
// one whole instead of throwing.
void LogFanoutFailure(const std::string& to, const platform::Error& err) {
  platform::log::Printf("gossip OnPost fanout to=%s: %s", Short(to).c_str(), err.c_str());
}

// gossipHandlerAdapter: documents from other nodes into the local stores, and a new or changed
// post to this node's subscribers of its channel.
class HandlerAdapter : public gossip::TopicHandler {
 public:
  explicit HandlerAdapter(NodeContext& ctx)
      : channels_(ctx.channels),
        posts_(ctx.posts),
        comments_(ctx.comments),
        subs_(ctx.channel_subs),
        tombstones_(ctx.tombstones),
        fanout_(ctx.fanout) {}

  Task<bool> OnState(std::string channel_id, std::string snapshot_json,
                     std::string sig_b64) override {
    auto put =
        channels::ImportState(*channels_, tombstones_.get(), channel_id, snapshot_json, sig_b64);
    if (!put) {
      platform::log::Printf("gossip OnState ch=%s drop: %s", Short(channel_id).c_str(),
                            put.error().c_str());
    }
    co_return bool(put);
  }

  Task<bool> OnComment(std::string channel_id, std::string comment_json) override {
    if (!comments_) co_return false;
    auto parsed = channels::ParseComment(comment_json);
    // Unparsable JSON passes this test on purpose of order: it goes on to the size check and Put,
    // whose error is logged. A comment naming channel B that arrives for channel A is dropped here
    // without a log line.
    if (parsed && parsed->channel_id != channel_id) co_return false;
    // The limit applies to the raw JSON, and exactly kMaxCommentBytes still passes. A longer
    // comment becomes an error result without reaching the store, so both kinds of refusal share
    // the log line below.
    auto put = comment_json.size() > channels::kMaxCommentBytes
                   ? platform::Result<channels::Comment>(channels::ErrTooLarge())
                   : comments_->Put(comment_json);
    if (!put) {
      platform::log::Printf("gossip OnComment ch=%s drop: %s", Short(channel_id).c_str(),
                            put.error().c_str());
    }
    co_return bool(put);
  }

  Task<bool> OnPost(std::string channel_id, std::string post_json) override {
    if (!posts_) co_return false;
    // A post travels on its own channel's topic only.
    auto parsed = channels::ParsePost(post_json);
    if (parsed && parsed->channel_id != channel_id) co_return false;
    auto put = channels::ImportPost(*channels_, *posts_, tombstones_.get(), post_json);
    if (!put) {
      platform::log::Printf("gossip OnPost ch=%s drop: %s", Short(channel_id).c_str(),
                            put.error().c_str());
      co_return false;
    }
    // The post is stored by now, so the answer stays true from here on, even with no fan-out or an
    // unreadable subscriber list.
    if (!subs_ || !fanout_) co_return true;
    auto subs = subs_->List(channel_id);
    if (!subs) co_return true;
    std::string from = put->author_pub_key;
    // The stored post stays in this coroutine's frame across the suspension; the subscriber list
    // and the sender's key are handed over by move.
    bool started = co_await wsapi::NotifyPost(*fanout_, std::move(*subs), *put, std::move(from),
                                              &LogFanoutFailure);
    (void)started;  // false only once shutdown began
    co_return true;
  }

 private:
  // Must be set, since OnState and OnPost dereference it untested. Posts, comments, subscribers
  // and fan-out may be null, which turns off just their part.
  std::shared_ptr<channels::Store> channels_;
  std::shared_ptr<channels::PostStore> posts_;
  std::shared_ptr<channels::CommentStore> comments_;
  std::shared_ptr<channels::SubStore> subs_;
  std::shared_ptr<tombstones::Store> tombstones_;
  std::shared_ptr<router::Fanout> fanout_;
};

// gossipCatchupSource: the stored state and posts; a read error is no state or no posts.
class CatchupSource : public gossip::CatchupSource {
 public:
  explicit CatchupSource(NodeContext& ctx) : channels_(ctx.channels), posts_(ctx.posts) {}

  std::optional<State> GetState(std::string_view channel_id) override {
    auto st = channels_->Get(channel_id);
    // Two cases end here: the read failed, or it succeeded and found no state for the channel.
    if (!st || !st->has_value()) return std::nullopt;
    return State{std::move((*st)->snapshot_json), std::move((*st)->sig_b64)};
  }
  std::vector<std::string> ListPostsLast(std::string_view channel_id, size_t limit) override {
    if (!posts_) return {};
    auto posts = posts_->ListLast(channel_id, limit);
    return posts ? std::move(*posts) : std::vector<std::string>();
  }
  std::pair<std::vector<std::string>, int64_t> ListPostsSince(std::string_view channel_id,
                                                              int64_t since_ms,
                                                              size_t limit) override {
    if (!posts_) return {};
    auto page = posts_->List(channel_id, since_ms, limit);
    // A failed read gives the same pair as a missing store: no posts and a next position of 0,
    // whatever since_ms was.
    if (!page) return {};
    return {std::move(page->posts), page->next_since_ms};
  }

 private:
  std::shared_ptr<channels::Store> channels_;
  std::shared_ptr<channels::PostStore> posts_;
};

// Both parameters are taken by value because the spawned task can outlive the StepGossip call that
// started it.
Task<void> BootstrapGossip(std::shared_ptr<gossip::Host> host, std::vector<std::string> peers) {
  Status st = co_await host->Bootstrap(std::move(peers));
  if (!st) platform::log::Printf("gossip bootstrap: %s", st.error().c_str());
}

}  // namespace

Status StepGossip(NodeContext& ctx) {
  gossip::HostDeps deps;
  deps.host = ctx.p2p_host;
  deps.dht = ctx.dht ? ctx.dht->DHT() : nullptr;
  deps.handler = std::make_shared<HandlerAdapter>(ctx);
  auto host = gossip::Host::NewHost(std::move(deps));
  if (!host) return platform::Errorf("init gossip host: %s", host.error().c_str());
  ctx.gossip = *host;
  ctx.gossip->SetCatchupSource(std::make_shared<CatchupSource>(ctx));
  ctx.cleanups.Push("close the gossip host", [g = ctx.gossip] { g->Close(); });
  // Bad addresses were logged when the flags were read.
  std::vector<std::string> peers;
  for (const auto& info : ctx.bootstrap_peers) {
    for (const auto& addr : info.addrs) {
      peers.push_back(addr.ToString() + "/p2p/" + info.id.ToString());
      // Only the first address of each peer is used: addresses a1 and a2 with ID X give the single
      // entry a1/p2p/X, and a peer without addresses gives none.
      break;
    }
  }
  if (!peers.empty()) {
    ctx.root->Spawn(ctx.pool->Next(), BootstrapGossip(ctx.gossip, std::move(peers)),
                    "gossip bootstrap");
  }
  return platform::Ok();
}

}  // namespace talvenor::node
