/*
 * Checks the catch-up encoding by itself, then real nodes talking over loopback TCP. The encoding
 * test builds answers past the byte bound and reads back what was kept. The other tests share a
 * fixture that starts two nodes on one I/O pool and connects the first to the second; a Recorder
 * per node both takes received posts and answers catch-up. Work runs on the pool while the test
 * thread blocks in Await or polls with Eventually, and a test waits for the topic's mesh to form
 * before it publishes.
 */
#include "internal/gossip/gossip.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/json/json.h"
#include "platform/p2p/host/host_testing.h"

namespace talvenor::gossip {
namespace {

using namespace std::chrono_literals;
namespace p2p = platform::p2p;
namespace asio = platform::asio;

// Blocks the calling thread until the task ends and rethrows what it threw. Another thread has to
// be running the io_context, here one of the pool's, or this would wait for itself.
template <class T>
T Await(asio::io_context& io, Task<T> t) {
  return asio::co_spawn(io, std::move(t), asio::use_future).get();
}

std::string PostText(int i, size_t pad) {
  return platform::json::Writer()
      .String("post_id", "p" + std::to_string(i))
      .Int("created_at_ms", 1000 + i)
      .String("text", std::string(pad, 'x'))
      .Text();
}

TEST(CatchupResponse, StaysWithinTheReadersBound) {
  channels::CatchupResponse resp;
  resp.state_json = "{}";
  resp.state_sig_b64 = "sig";
  // Fifty texts of 65000 bytes come to 3250000, past the bound of 2097152, so at most 32 posts fit
  // and both encodings below have to drop some.
  for (int i = 0; i < 50; ++i) resp.posts.push_back(PostText(i, 65000));

  // The latest posts: the oldest are left out.
  auto latest = EncodeCatchupResponse(resp, true);
  EXPECT_LE(latest.size(), kMaxCatchupResponse);
  ASSERT_EQ(latest.back(), '\n');
  auto back = DecodeCatchupResponse(std::string_view(latest).substr(0, latest.size() - 1));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_FALSE(back->posts.empty());
  EXPECT_LT(back->posts.size(), 50u);
  EXPECT_EQ(back->posts.back(), resp.posts.back());
  EXPECT_EQ(back->state_json, "{}");

  // A page from since_ms: the newest are left out, and the next page starts at them.
  auto page = EncodeCatchupResponse(resp, false);
  EXPECT_LE(page.size(), kMaxCatchupResponse);
  back = DecodeCatchupResponse(std::string_view(page).substr(0, page.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->posts.front(), resp.posts.front());
  // Posts 0 to n-1 were kept, so the first one left out is post n, stamped 1000 + n: with 32 kept,
  // the next page starts at 1032.
  EXPECT_EQ(back->next_since_ms, 1000 + static_cast<int64_t>(back->posts.size()));

  // Small answers are untouched; posts are always present.
  EXPECT_EQ(EncodeCatchupResponse({}, true), "{\"posts\":[]}\n");
}

// Records what it is handed, and serves catch-up from a fixed set of posts.
struct Recorder : TopicHandler, CatchupSource {
  std::mutex mu;
  std::vector<std::string> posts_seen;
  // Posts whose text holds this are refused.
  std::string refuse = "refused";
  Task<bool> OnState(std::string, std::string, std::string) override { co_return true; }
  // Refused posts are recorded too, so Seen() counts deliveries, not acceptances. The lock is
  // never held across a co_await, and the search comes before the move that empties post_json.
  Task<bool> OnPost(std::string, std::string post_json) override {
    std::lock_guard lock(mu);
    const bool ok = post_json.find(refuse) == std::string::npos;
    posts_seen.push_back(std::move(post_json));
    co_return ok;
  }
  Task<bool> OnComment(std::string, std::string) override { co_return true; }
  size_t Seen() {
    std::lock_guard lock(mu);
    return posts_seen.size();
  }

  std::vector<std::string> stored;
  std::optional<State> GetState(std::string_view ch) override {
    if (ch != "known") return std::nullopt;
    return State{"{\"channel_id\":\"known\"}", "sig"};
  }
  std::vector<std::string> ListPostsLast(std::string_view ch, size_t limit) override {
    if (ch != "known") return {};
    // The newest posts, oldest of them first: a limit of 7 out of 300 gives indexes 293 to 299.
    // The min keeps the start from falling before begin() when fewer are stored.
    return {stored.end() - std::min(limit, stored.size()), stored.end()};
  }
  // Empty because the tests here request catch-up with since_ms 0 only.
  std::pair<std::vector<std::string>, int64_t> ListPostsSince(std::string_view, int64_t,
                                                              size_t) override {
    return {};
  }
};

class GossipHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_.Start();
    Add();
    Add();
    // One address that connects is enough for success, even beside one that is no address.
    ASSERT_TRUE(Await(pool_.At(0), gossip_[0]->Bootstrap({Addr(1), "not-an-address"})));
  }
  void Add() {
    p2p::HostConfig hc;
    hc.identity = *p2p::PrivateKey::Generate();
    // Port 0 lets the system choose a free port; Addr() reads the real one afterwards.
    hc.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    hc.workers = &p2p::hosttest::Workers();
    hosts_.push_back(*p2p::Host::New(pool_, std::move(hc)));
    handlers_.push_back(std::make_shared<Recorder>());
    // Well over the answer's limit of 50, so the counts a test sees come from the limit and not
    // from the store running out.
    for (int k = 0; k < 300; ++k) handlers_.back()->stored.push_back(PostText(k, 10));
    // Without a DHT, catch-up peers can come only from the posts topic.
    auto g = Host::NewHost({hosts_.back(), nullptr, handlers_.back(), {}});
    ASSERT_TRUE(g) << g.error().message();
    (*g)->SetCatchupSource(handlers_.back());
    gossip_.push_back(*g);
  }
  std::string Addr(size_t i) const {
    return hosts_[i]->Addrs().at(0).ToString() + "/p2p/" + hosts_[i]->ID().ToString();
  }
  void TearDown() override {
    // Gossip closes first, because its tasks use the hosts that are shut down next.
    for (auto& g : gossip_) g->Close();
    for (auto& h : hosts_) h->Shutdown(10s);
  }
  static bool Eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 100; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Declared first and so destroyed last, after the hosts and gossip objects that run on it.
  platform::runtime::IoPool pool_{2};
  std::vector<std::shared_ptr<p2p::Host>> hosts_;
  std::vector<std::shared_ptr<Recorder>> handlers_;
  std::vector<std::shared_ptr<Host>> gossip_;
};

TEST_F(GossipHosts, PostsReachTheOtherNodeOnceAndNotTheirAuthor) {
  // Two joins at once on one node make one set of subscriptions: each post arrives once.
  auto j1 = asio::co_spawn(pool_.At(0), gossip_[1]->Join("ch"), asio::use_future);
  auto j2 = asio::co_spawn(pool_.At(1), gossip_[1]->Join("ch"), asio::use_future);
  ASSERT_TRUE(j1.get());
  ASSERT_TRUE(j2.get());
  ASSERT_TRUE(Await(pool_.At(0), gossip_[0]->Join("ch")));
  ASSERT_TRUE(
      Eventually([&] { return !gossip_[0]->router()->MeshPeers(PostsTopic("ch")).empty(); }));
  ASSERT_TRUE(Await(pool_.At(0), gossip_[0]->PublishPost("ch", "{\"post_id\":\"a\"}")));
  ASSERT_TRUE(Eventually([&] { return handlers_[1]->Seen() == 1; }));
  // One copy has arrived; the wait gives a second one time to show up before the count is checked
  // again.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(handlers_[1]->Seen(), 1u);
  EXPECT_EQ(handlers_[1]->posts_seen.at(0), "{\"post_id\":\"a\"}");
  // Its own publication came back to the author's subscription and was skipped.
  EXPECT_EQ(handlers_[0]->Seen(), 0u);

  // The other node is picked for catch-up.
  auto peer = Await(pool_.At(0), gossip_[0]->PickCatchupPeer("ch"));
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(*peer, hosts_[1]->ID().ToString());
  // Without a DHT and unjoined, nobody is.
  auto none = Await(pool_.At(0), gossip_[0]->PickCatchupPeer("other"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoCatchupPeer()));
}

// A line 0 - 1 - 2: what node 1 refuses never reaches node 2, which hears of node 0 only through
// node 1.
TEST_F(GossipHosts, APostTheMiddleNodeRefusesGoesNoFurther) {
  Add();
  ASSERT_TRUE(Await(pool_.At(0), gossip_[2]->Bootstrap({Addr(1)})));
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(Await(pool_.At(0), gossip_[i]->Join("ch")));
  ASSERT_TRUE(Eventually([&] {
    auto mesh = gossip_[1]->router()->MeshPeers(PostsTopic("ch"));
    return mesh.size() == 2 && !gossip_[0]->router()->MeshPeers(PostsTopic("ch")).empty();
  }));
  // A direct link would let node 2 receive posts without node 1, and the test would prove nothing.
  ASSERT_EQ(hosts_[0]->ConnectednessTo(hosts_[2]->ID()), p2p::Connectedness::kNotConnected);

  ASSERT_TRUE(Await(pool_.At(0), gossip_[0]->PublishPost("ch", "{\"text\":\"refused\"}")));
  // Its arrival at node 2 shows that the path through node 1 works, so the missing post was held
  // back there and not lost on the way.
  ASSERT_TRUE(Await(pool_.At(0), gossip_[0]->PublishPost("ch", "{\"text\":\"fine\"}")));
  ASSERT_TRUE(Eventually([&] { return handlers_[2]->Seen() == 1; }));
  EXPECT_EQ(handlers_[1]->Seen(), 2u);
  // Gossip rounds do not offer the refused one either.
  std::this_thread::sleep_for(3500ms);
  std::lock_guard lock(handlers_[2]->mu);
  EXPECT_EQ(handlers_[2]->posts_seen, std::vector<std::string>{"{\"text\":\"fine\"}"});
}

TEST_F(GossipHosts, CatchupAnswersAtMostFiftyPostsWithTheState) {
  const std::string peer = hosts_[1]->ID().ToString();
  // No limit and one above the maximum both come to 50.
  for (int64_t limit : {0, 1000}) {
    auto r = Await(pool_.At(0), gossip_[0]->Catchup(peer, "known", 0, limit));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->posts.size(), 50u) << limit;
    EXPECT_EQ(r->posts.back(), handlers_[1]->stored.back());
    EXPECT_EQ(r->state_sig_b64, "sig");
  }
  auto r = Await(pool_.At(0), gossip_[0]->Catchup(peer, "known", 0, 7));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->posts.size(), 7u);

  // An unknown channel: only an empty posts array, then a newline.
  auto raw = [](std::shared_ptr<p2p::Host> h, p2p::PeerId to) -> Task<Result<std::string>> {
    std::vector<std::string> protocols{std::string(kCatchupProtocol)};
    auto s = co_await h->NewStream(to, std::move(protocols), p2p::Clock::now() + 10s);
    if (!s) co_return s.error();
    CatchupRequest req{"unknown", 0, 0};
    std::string line = EncodeCatchupRequest(req);
    co_await (*s)->Write(std::move(line));
    co_await (*s)->CloseWrite();
    // Read as raw text rather than through Catchup(), so that a stray state field would show.
    co_return co_await (*s)->ReadAll(1 << 16);
  };
  auto text = Await(pool_.At(0), raw(hosts_[0], hosts_[1]->ID()));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "{\"posts\":[]}\n");
}

}  // namespace
}  // namespace talvenor::gossip
