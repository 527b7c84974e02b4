// Group calls through the real node with peers we did not write: Debian's chromium pages with a
// fake camera and microphone and an aiortc peer (call_peer.mjs drives both), each a real client
// of the node. Every participant decodes the others' audio and video, a leave renegotiates once
// with each one left, and the ninth joiner is refused.
#include <gtest/gtest.h>

#include <boost/algorithm/hex.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/groups/groups_testing.h"
#include "platform/json/json.h"
#include "tests/interop/js_peer.h"
#include "tests/support/client.h"
#include "tests/support/process/node.h"

namespace talvenor::interop {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
namespace proc = tests::process;
using testsupport::Client;
using testsupport::Frame;
using testsupport::Identity;

std::string SeedHex(const Identity& id) {
  return boost::algorithm::hex_lower(std::string(id.priv.Bytes().substr(0, 32)));
}

std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
int64_t Int(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_number() ? v->to_number<int64_t>() : -1;
}

// What a page counted from one publisher.
struct Received {
  int64_t frames = 0;
  int64_t audio = 0;  // samples, or packets where the page plays nothing
};
Received From(const json::object& stats, const std::string& publisher) {
  Received r;
  const json::value* all = stats.if_contains("publishers");
  if (!all || !all->is_object()) return r;
  const json::value* e = all->as_object().if_contains(publisher);
  if (!e || !e->is_object()) return r;
  r.frames = Int(e->as_object(), "framesDecoded");
  r.audio = std::max(Int(e->as_object(), "audioSamples"), Int(e->as_object(), "audioPackets"));
  return r;
}

// The counting the call test relies on, checked with no node in between: two pages connected
// to each other each decode the other's fake camera and microphone, and only that one stream.
TEST(ChromiumParticipants, CountWhatEachDecodesFromTheOther) {
  JsPeer pages("call_peer.mjs");
  ASSERT_TRUE(pages.ok()) << pages.error();
  auto r = pages.Call({{"cmd", "pair"}, {"ms", 30000}}, 60s);
  ASSERT_TRUE(r.at("ok").as_bool()) << json::serialize(r);
  for (const char* side : {"a", "b"}) {
    SCOPED_TRACE(side);
    const auto& stats = r.at(side).as_object();
    EXPECT_EQ(Str(stats, "connection"), "connected");
    const auto& publishers = stats.at("publishers").as_object();
    ASSERT_EQ(publishers.size(), 1u) << json::serialize(stats);
    const Received got = From(stats, std::string(publishers.begin()->key()));
    EXPECT_GT(got.frames, 0);
    EXPECT_GT(got.audio, 0);
  }
}

class CallsInterop : public ::testing::Test {
 protected:
  static constexpr const char* kGroup = "call-group";
  static constexpr const char* kCall = "standup";

  void SetUp() override {
    for (auto& id : ids_) id = Identity::Generate();
    auto node = proc::StartNode(TALVENOR_NODE_BIN, dir_.path(),
                                {.args = {"-sfu-loopback", "-sfu-advertise-ip", "127.0.0.1"}});
    ASSERT_NE(node.process, nullptr) << node.error;
    node_ = std::move(node.process);
    port_ = node.port;

    // One group whose members are all nine users, the first its admin.
    std::vector<std::string> plain;
    for (size_t i = 1; i < ids_.size(); ++i) plain.push_back(ids_[i].pubkey);
    const auto snapshot = groups::testing::Sign(
        groups::testing::MakeSnapshot(kGroup, 0, ids_[0], ids_[0], {&ids_[0]}, plain), ids_[0]);
    Client& admin = Connect(0);
    auto ack = admin.Request("group_state_publish",
                             platform::json::Writer()
                                 .String("group_id", kGroup)
                                 .String("snapshot_json", snapshot.json)
                                 .String("sig_b64", snapshot.sig_b64)
                                 .Text(),
                             "g1", 10s);
    ASSERT_TRUE(ack) << ack.error().message();
    ASSERT_EQ(ack->type, "group_state_publish_ack") << ack->text;

    // A node that runs an SFU answers an answer for a call nobody joined with "unknown_call";
    // one without call requests leaves the frame unanswered.
    auto probe = admin.Request(
        "sfu_answer", platform::json::Writer().String("callId", "probe").String("sdp", "").Text(),
        "p1", 5s);
    if (!probe) {
      sfu_missing_ = "the node runs no SFU: an answer to no call got no reply";
    } else if (probe->type != "sfu_error" || probe->PayloadString("reason") != "unknown_call") {
      sfu_missing_ = "the node runs no SFU: an answer to no call got " + probe->text;
    }
  }

  void TearDown() override {
    clients_.clear();
    if (node_) node_->Stop(30s);
  }

  Client& Connect(size_t i) {
    auto c = Client::Connect(static_cast<uint16_t>(port_), ids_[i], "phone", 10s);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (!c) throw std::runtime_error("connect failed");
    clients_.push_back(std::move(*c));
    return *clients_.back();
  }

  json::object Call(JsPeer& peer, json::object cmd, std::chrono::milliseconds timeout = 60s) {
    auto r = peer.Call(std::move(cmd), timeout);
    EXPECT_TRUE(r.at("ok").as_bool()) << json::serialize(r);
    return r;
  }

  // Participant i as a chromium page, or as an aiortc peer; its name is its index.
  void AddPage(JsPeer& pages, size_t i, bool aiortc = false) {
    json::object cmd{{"cmd", "add"},
                     {"name", std::to_string(i)},
                     {"port", port_},
                     {"seed", SeedHex(ids_[i])},
                     {"device", aiortc ? "aiortc" : "browser"}};
    if (aiortc)
      cmd["aiortc"] = std::string(TALVENOR_SOURCE_DIR) + "/tests/e2e/calls/aiortc_peer.py";
    auto r = Call(pages, std::move(cmd));
    EXPECT_EQ(Str(r, "pubkey"), ids_[i].pubkey) << "the page signs in as the same user";
  }

  proc::TempDir dir_;
  std::unique_ptr<proc::Process> node_;
  int port_ = 0;
  std::array<Identity, 9> ids_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::string sfu_missing_;
};

// A page's client passes the node's challenge as the user of its seed: the TURN credentials the
// node hands it name that user.
TEST_F(CallsInterop, PagesSignInAsTheirUsers) {
  JsPeer pages("call_peer.mjs");
  ASSERT_TRUE(pages.ok()) << pages.error();
  for (size_t i : {3, 4}) {
    SCOPED_TRACE(i);
    AddPage(pages, i);
    auto r = Call(pages, {{"cmd", "request"},
                          {"name", std::to_string(i)},
                          {"type", "get_turn_credentials"},
                          {"payload", json::object{}}});
    const auto& reply = r.at("reply").as_object();
    ASSERT_EQ(Str(reply, "type"), "turn_credentials_result") << json::serialize(reply);
    const std::string username = Str(reply.at("payload").as_object(), "username");
    const size_t colon = username.find(':');
    ASSERT_NE(colon, std::string::npos) << username;
    EXPECT_EQ(username.substr(colon + 1), ids_[i].pubkey);
  }
}

// The order in which participants 0 and 1 (chromium pages) and 2 (the aiortc peer) join. aiortc
// asks for no keyframe of its own and chromium sends one only when asked, so a late aiortc peer
// sees chromium's video only if the node asks for it when forwarding to it starts.
class CallsInteropOrder : public CallsInterop,
                          public ::testing::WithParamInterface<std::vector<size_t>> {};

TEST_P(CallsInteropOrder, ThreeParticipantsHearAndSeeEachOtherAndTheNinthIsRefused) {
  if (!sfu_missing_.empty()) GTEST_SKIP() << sfu_missing_;
  JsPeer pages("call_peer.mjs");
  ASSERT_TRUE(pages.ok()) << pages.error();

  // Two pages and an aiortc peer join one after the other; each gets the node's answer, and
  // hears of those before it.
  const std::vector<size_t> callers = {0, 1, 2};
  const std::vector<size_t>& join_order = GetParam();
  for (size_t pos = 0; pos < join_order.size(); ++pos) {
    const size_t i = join_order[pos];
    SCOPED_TRACE(i);
    AddPage(pages, i, /*aiortc=*/i == 2);
    auto r = Call(
        pages,
        {{"cmd", "join"}, {"name", std::to_string(i)}, {"callId", kCall}, {"groupId", kGroup}});
    const auto& reply = r.at("reply").as_object();
    ASSERT_EQ(Str(reply, "type"), "sfu_answer") << json::serialize(reply);
    for (size_t before = 0; before < pos; ++before) {
      auto f = Call(pages, {{"cmd", "take"},
                            {"name", std::to_string(i)},
                            {"type", "sfu_participant_joined"},
                            {"ms", 10000}});
      EXPECT_EQ(Str(f.at("frame").as_object().at("payload").as_object(), "callId"), kCall);
    }
  }

  // Each decodes video and audio from both others.
  for (size_t i : callers) {
    SCOPED_TRACE(i);
    json::array from;
    for (size_t j : callers) {
      if (j != i) from.emplace_back(ids_[j].pubkey);
    }
    auto r = Call(
        pages, {{"cmd", "wait_media"}, {"name", std::to_string(i)}, {"from", from}, {"ms", 45000}},
        90s);
    for (size_t j : callers) {
      if (j == i) continue;
      const Received got = From(r.at("stats").as_object(), ids_[j].pubkey);
      EXPECT_GT(got.frames, 0) << "video from " << j;
      EXPECT_GT(got.audio, 0) << "audio from " << j;
    }
  }

  // The aiortc peer leaves: each one left is told, and gets one offer without its tracks.
  std::vector<int64_t> offers_before;
  for (size_t i : {0, 1}) {
    offers_before.push_back(
        Int(Call(pages, {{"cmd", "counts"}, {"name", std::to_string(i)}}), "offers"));
  }
  Call(pages, {{"cmd", "leave"}, {"name", "2"}, {"callId", kCall}});
  for (size_t i : {0, 1}) {
    SCOPED_TRACE(i);
    auto left = Call(pages, {{"cmd", "take"},
                             {"name", std::to_string(i)},
                             {"type", "sfu_participant_left"},
                             {"ms", 10000}});
    EXPECT_EQ(Str(left.at("frame").as_object().at("payload").as_object(), "pubkey"),
              ids_[2].pubkey);
    // Media from the one still there keeps flowing after the renegotiation; by then its offer
    // has long been answered.
    Call(pages,
         {{"cmd", "wait_media"},
          {"name", std::to_string(i)},
          {"from", json::array{json::value(ids_[1 - i].pubkey)}},
          {"ms", 20000}},
         60s);
    auto counts = Call(pages, {{"cmd", "counts"}, {"name", std::to_string(i)}});
    EXPECT_EQ(Int(counts, "offers"), offers_before[i] + 1);
    EXPECT_EQ(Int(counts, "answered"), Int(counts, "offers"));
    EXPECT_TRUE(counts.at("offerErrors").as_array().empty()) << json::serialize(counts);
  }

  // Six more fill the room to eight (with an offer from a page, no media needed); the ninth
  // is refused.
  const std::string offer = Str(Call(pages, {{"cmd", "offer_sdp"}}), "sdp");
  ASSERT_FALSE(offer.empty());
  for (size_t i = 2; i < ids_.size(); ++i) {
    SCOPED_TRACE(i);
    Client& c = Connect(i);
    auto reply = c.Request("sfu_join",
                           platform::json::Writer()
                               .String("callId", kCall)
                               .String("groupId", kGroup)
                               .String("sdp", offer)
                               .Text(),
                           "j" + std::to_string(i), 30s);
    ASSERT_TRUE(reply) << reply.error().message();
    if (i < 8) {
      EXPECT_EQ(reply->type, "sfu_answer") << reply->text;
    } else {
      EXPECT_EQ(reply->type, "sfu_error") << reply->text;
      EXPECT_EQ(reply->PayloadString("reason"), "room_full");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(JoinOrders, CallsInteropOrder,
                         ::testing::Values(std::vector<size_t>{2, 0, 1},
                                           std::vector<size_t>{0, 1, 2},
                                           std::vector<size_t>{0, 2, 1}),
                         [](const ::testing::TestParamInfo<std::vector<size_t>>& info) {
                           std::string name = "Join";
                           for (size_t i : info.param) name += std::to_string(i);
                           return name;
                         });

}  // namespace
}  // namespace talvenor::interop
