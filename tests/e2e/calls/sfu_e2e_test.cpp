// A group call through the real node: two aiortc peers (aiortc_peer.py, Debian's python3-aiortc)
// join one call and decode each other's audio and video, a full room refuses its ninth joiner,
// and a participant leaving renegotiates the one that stays, once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/groups/groups_testing.h"
#include "platform/json/json.h"
#include "tests/support/client.h"
#include "tests/support/process/node.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
namespace proc = tests::process;
using platform::Result;
using platform::Status;
using testsupport::Client;
using testsupport::Frame;
using testsupport::Identity;

constexpr char kCall[] = "call-1";
constexpr char kGroup[] = "team-1";

struct Participant {
  Identity id = Identity::Generate();
  std::unique_ptr<Client> client;
  std::unique_ptr<proc::Process> peer;  // none for a participant that only signals
  int offers = 0;
  std::vector<std::string> joined;  // "sfu_participant_joined" pubkeys, in order
  std::vector<std::string> left;
  std::string failure;  // the first thing that went wrong while serving
};

std::string CallPayload(std::string_view key, std::string_view value) {
  return json::Writer().String("callId", kCall).String(key, value).Text();
}

// The peer's next line (a JSON object); an error with what it wrote to stderr when none came.
Result<std::string> ReadPeer(Participant& p, std::chrono::milliseconds timeout = 20s) {
  auto line = p.peer->ReadStdoutLine(timeout);
  if (!line) return platform::Error("peer said nothing: " + p.peer->Stderr());
  return Result<std::string>(boost::system::in_place_value, std::move(*line));
}

bool WritePeer(Participant& p, const std::string& type, const std::string& sdp = "") {
  json::Writer w;
  w.String("type", type);
  if (!sdp.empty()) w.String("sdp", sdp);
  return p.peer->WriteStdin(w.Text() + "\n");
}

// Handles what reached p within `window`: renegotiation offers are answered through its peer.
void Serve(Participant& p, std::chrono::milliseconds window) {
  for (const Frame& f : p.client->Drain(window)) {
    if (f.type == "sfu_offer") {
      ++p.offers;
      if (!p.peer) continue;
      WritePeer(p, "offer", f.PayloadString("sdp"));
      auto line = ReadPeer(p);
      std::string type, sdp;
      if (line) {
        if (auto answer = json::Reader::Parse(*line)) {
          answer->String("type", &type);
          answer->String("sdp", &sdp);
        }
      }
      if (type != "answer") {
        if (p.failure.empty()) p.failure = "no answer to an offer: " + f.text;
        continue;
      }
      Status sent = p.client->Send("sfu_answer", CallPayload("sdp", sdp));
      if (!sent && p.failure.empty()) p.failure = sent.error().message();
    } else if (f.type == "sfu_participant_joined") {
      p.joined.push_back(f.PayloadString("pubkey"));
    } else if (f.type == "sfu_participant_left") {
      p.left.push_back(f.PayloadString("pubkey"));
    } else if (f.type == "sfu_error" || f.type == "error") {
      if (p.failure.empty()) p.failure = f.text;
    }
  }
}

struct Received {
  int audio = 0;  // frames decoded from the named publisher's tracks
  int video = 0;
};

// Frames p's peer decoded from `publisher`'s tracks, by the track ids the node gives.
Received Report(Participant& p, const std::string& publisher) {
  Received r;
  if (!WritePeer(p, "report")) return r;
  auto line = ReadPeer(p);
  if (!line) return r;
  auto report = json::Reader::Parse(*line);
  if (!report) return r;
  report->ObjectList("tracks", [&](size_t, json::Reader& t) {
    std::string id, kind;
    int64_t frames = 0;
    t.String("id", &id);
    t.String("kind", &kind);
    t.Int64("frames", &frames);
    if (id == publisher + "-audio" && kind == "audio") r.audio += static_cast<int>(frames);
    if (id == publisher + "-video" && kind == "video") r.video += static_cast<int>(frames);
  });
  return r;
}

// kGroup, created by `creator` as its admin, with `members` besides.
void PublishGroup(Client& client, const Identity& creator, std::vector<std::string> members) {
  auto snap = groups::testing::MakeSnapshot(kGroup, 0, creator, creator, {&creator}, members);
  auto signed_snap = groups::testing::Sign(snap, creator);
  auto published = client.Request("group_state_publish",
                                  json::Writer()
                                      .String("group_id", kGroup)
                                      .String("snapshot_json", signed_snap.json)
                                      .String("sig_b64", signed_snap.sig_b64)
                                      .Text(),
                                  "g1");
  ASSERT_TRUE(published);
  ASSERT_EQ(published->type, "group_state_publish_ack") << published->text;
}

Frame Join(Participant& p, const std::string& sdp, const std::string& req_id) {
  std::string payload =
      json::Writer().String("callId", kCall).String("groupId", kGroup).String("sdp", sdp).Text();
  auto reply = p.client->Request("sfu_join", payload, req_id, 30s);
  EXPECT_TRUE(reply) << reply.error().message();
  return reply ? *reply : Frame{};
}

TEST(GroupCall, AiortcPeersExchangeMediaAFullRoomRefusesAndALeaveRenegotiatesOnce) {
  proc::TempDir dir;
  auto node = proc::StartNode(
      TALVENOR_NODE_BIN, dir.path(),
      proc::NodeOptions{.args = {"-sfu-loopback", "-sfu-advertise-ip", "127.0.0.1"}});
  ASSERT_TRUE(node.process) << node.error;

  std::vector<Participant> people(9);
  std::vector<std::string> keys;
  for (const Participant& p : people) keys.push_back(p.id.pubkey);
  // Connected when they are needed: a client that reads nothing answers no keep-alive ping.
  auto connect = [&](Participant& p) {
    auto c = Client::Connect(static_cast<uint16_t>(node.port), p.id, "dev1");
    ASSERT_TRUE(c) << c.error().message();
    p.client = std::move(*c);
  };
  for (int i : {0, 1}) connect(people[i]);
  ASSERT_NO_FATAL_FAILURE(PublishGroup(*people[0].client, people[0].id,
                                       std::vector<std::string>(keys.begin() + 1, keys.end())));

  // Two aiortc peers join and see each other.
  Participant& a = people[0];
  Participant& b = people[1];
  std::string join_offer;
  for (int i : {0, 1}) {
    Participant& p = people[i];
    std::string error;
    p.peer = proc::Process::Start(
        {.binary = "/usr/bin/python3",
         .args = {std::string(TALVENOR_SOURCE_DIR) + "/tests/e2e/calls/aiortc_peer.py"},
         .stdin_pipe = true},
        &error);
    ASSERT_TRUE(p.peer) << error;
    auto line = ReadPeer(p, 60s);
    ASSERT_TRUE(line) << line.error().message();
    auto offer = json::Reader::Parse(*line);
    ASSERT_TRUE(offer) << *line;
    std::string sdp;
    offer->String("sdp", &sdp);
    ASSERT_FALSE(sdp.empty());
    if (join_offer.empty()) join_offer = sdp;
    Frame answer = Join(p, sdp, "join" + std::to_string(i));
    ASSERT_EQ(answer.type, "sfu_answer") << answer.text;
    EXPECT_EQ(answer.PayloadString("callId"), kCall);
    ASSERT_TRUE(WritePeer(p, "answer", answer.PayloadString("sdp")));
  }
  Serve(a, 200ms);
  Serve(b, 200ms);
  EXPECT_EQ(b.joined, (std::vector<std::string>{a.id.pubkey}));  // the member already there
  EXPECT_EQ(a.joined, (std::vector<std::string>{b.id.pubkey}));  // the newcomer

  // Each decodes the other's audio and video.
  Received at_a, at_b;
  const auto media_deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < media_deadline) {
    Serve(a, 250ms);
    Serve(b, 250ms);
    at_a = Report(a, b.id.pubkey);
    at_b = Report(b, a.id.pubkey);
    if (at_a.audio >= 20 && at_a.video >= 20 && at_b.audio >= 20 && at_b.video >= 20) break;
  }
  EXPECT_GE(at_a.audio, 20);
  EXPECT_GE(at_a.video, 20);
  EXPECT_GE(at_b.audio, 20);
  EXPECT_GE(at_b.video, 20);
  EXPECT_EQ(a.failure, "");
  EXPECT_EQ(b.failure, "");

  // Six more fill the room (signalling only); the ninth is refused.
  for (size_t i = 2; i < people.size(); ++i) connect(people[i]);
  for (size_t i = 2; i < 8; ++i) {
    Frame answer = Join(people[i], join_offer, "join" + std::to_string(i));
    EXPECT_EQ(answer.type, "sfu_answer") << i << ": " << answer.text;
  }
  Frame refused = Join(people[8], join_offer, "join8");
  EXPECT_EQ(refused.type, "sfu_error") << refused.text;
  EXPECT_EQ(refused.PayloadString("reason"), "room_full");
  EXPECT_EQ(refused.PayloadString("callId"), kCall);

  // Their connections end: each one's clean-up takes it out of the call.
  for (size_t i = 2; i < 8; ++i) people[i].client->Close();
  const auto left_deadline = std::chrono::steady_clock::now() + 20s;
  while (a.left.size() < 6 && std::chrono::steady_clock::now() < left_deadline) {
    Serve(a, 200ms);
    Serve(b, 200ms);
  }
  EXPECT_EQ(a.left.size(), 6u);

  // b leaves: a gets exactly one offer without b's tracks, and answers it.
  a.offers = 0;
  b.offers = 0;
  ASSERT_TRUE(b.client->Send("sfu_leave", json::Writer().String("callId", kCall).Text()));
  Serve(a, 5s);
  EXPECT_EQ(a.offers, 1);
  EXPECT_EQ(a.left.back(), b.id.pubkey);
  EXPECT_EQ(a.failure, "");
  Serve(b, 200ms);
  EXPECT_EQ(b.offers, 0) << "nothing is sent to a participant that left";

  for (int i : {0, 1}) {
    WritePeer(people[i], "quit");
    people[i].peer->CloseStdin();
    EXPECT_TRUE(people[i].peer->Wait(20s));
  }
  // A call still in progress ends with the node, which stops cleanly.
  EXPECT_EQ(node.process->Stop(30s), 0) << node.process->Stderr();
}

// An offer of one Opus track, enough for the signalling of a join.
std::string AudioOffer() {
  return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=sendrecv\r\na=mid:0\r\n"
         "a=rtcp-mux\r\na=ssrc:1 cname:c\r\na=rtpmap:111 opus/48000/2\r\n"
         "a=ice-ufrag:uf01\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\n"
         "a=fingerprint:sha-256 "
         "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:"
         "DD:EE:FF\r\na=setup:actpass\r\n";
}

TEST(GroupCall, RequestsAnsweredAsTheirOutcomeSays) {
  proc::TempDir dir;
  auto node = proc::StartNode(
      TALVENOR_NODE_BIN, dir.path(),
      proc::NodeOptions{.args = {"-sfu-loopback", "-sfu-advertise-ip", "127.0.0.1"}});
  ASSERT_TRUE(node.process) << node.error;
  const Identity alice = Identity::Generate(), bob = Identity::Generate(),
                 outsider = Identity::Generate();
  auto connect = [&](const Identity& id, const char* device) {
    auto c = Client::Connect(static_cast<uint16_t>(node.port), id, device);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  };
  auto alice1 = connect(alice, "dev1"), alice2 = connect(alice, "dev2"), bob1 = connect(bob, "d"),
       out1 = connect(outsider, "d");
  ASSERT_TRUE(alice1 && alice2 && bob1 && out1);
  ASSERT_NO_FATAL_FAILURE(PublishGroup(*alice1, alice, {bob.pubkey}));

  auto join = [](std::string_view group, std::string_view sdp) {
    return json::Writer()
        .String("callId", kCall)
        .String("groupId", group)
        .String("sdp", sdp)
        .Text();
  };
  const std::string offer = AudioOffer();
  struct Step {
    const char* name;
    Client* from;
    const char* type;
    std::string payload;
    const char* reply;   // the reply's type; empty: none comes
    const char* reason;  // its "reason"
  };
  const std::vector<Step> steps = {
      {"join not an object", alice1.get(), "sfu_join", "[1]", "error", "invalid_payload"},
      {"answer of the wrong shape", alice1.get(), "sfu_answer", R"({"callId":5})", "error",
       "invalid_payload"},
      {"candidate of the wrong shape", alice1.get(), "sfu_candidate", R"("x")", "error",
       "invalid_payload"},
      {"leave of the wrong shape", alice1.get(), "sfu_leave", "[]", "", ""},
      {"leave of a call never joined", alice1.get(), "sfu_leave", CallPayload("x", ""), "", ""},
      {"answer in no call", alice1.get(), "sfu_answer", CallPayload("sdp", "v=0"), "sfu_error",
       "unknown_call"},
      {"join by a non-member", out1.get(), "sfu_join", join(kGroup, offer), "sfu_error",
       "not_in_group"},
      {"join of an unknown group", alice1.get(), "sfu_join", join("nope", offer), "sfu_error",
       "not_in_group"},
      {"join with no usable description", bob1.get(), "sfu_join", join(kGroup, "v=0"), "error",
       "internal_error"},
      {"join", alice1.get(), "sfu_join", join(kGroup, offer), "sfu_answer", ""},
      {"second join of the user, other device", alice2.get(), "sfu_join", join(kGroup, offer),
       "sfu_error", "already_in_call"},
      {"answer with no offer pending", alice1.get(), "sfu_answer", CallPayload("sdp", "v=0"),
       "sfu_error", "no_pending_offer"},
      {"candidate", alice1.get(), "sfu_candidate",
       json::Writer()
           .String("callId", kCall)
           .String("sdpMid", "0")
           .Int("sdpMLineIndex", 0)
           .String("candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host")
           .Text(),
       "", ""},
      {"bob joins", bob1.get(), "sfu_join", join(kGroup, offer), "sfu_answer", ""},
      // Leave is the user's: alice's other device takes her out of the call, and joins itself.
      {"leave from alice's other device", alice2.get(), "sfu_leave", CallPayload("x", ""), "", ""},
      {"join from alice's other device", alice2.get(), "sfu_join", join(kGroup, offer),
       "sfu_answer", ""},
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string req_id = "r" + std::to_string(++n);
    if (*step.reply == '\0') {
      ASSERT_TRUE(step.from->Send(step.type, step.payload, req_id));
      for (const Frame& f : step.from->Drain(500ms)) {
        EXPECT_NE(f.req_id.value_or(""), req_id) << f.text;
      }
      continue;
    }
    auto reply = step.from->Request(step.type, step.payload, req_id, 20s);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->type, step.reply) << reply->text;
    EXPECT_EQ(reply->PayloadString("reason"), step.reason) << reply->text;
  }

  // Bob saw alice join, leave and join again.
  // The last of them is the SFU's, written on its own thread after the join's answer.
  std::vector<std::string> seen;
  for (int round = 0; round < 20 && seen.size() < 3; ++round) {
    for (const Frame& f : bob1->Drain(500ms)) {
      if (f.type.starts_with("sfu_participant_"))
        seen.push_back(f.type + " " + f.PayloadString("pubkey"));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"sfu_participant_joined " + alice.pubkey,
                                            "sfu_participant_left " + alice.pubkey,
                                            "sfu_participant_joined " + alice.pubkey}));
  // Alice's first connection ends: its clean-up must not take out the participant her other
  // device made since. Her other device's end does.
  alice1->Close();
  for (const Frame& f : bob1->Drain(1500ms)) {
    EXPECT_NE(f.type, "sfu_participant_left") << f.text;
  }
  alice2->Close();
  auto left = bob1->AwaitPush("sfu_participant_left", 10s);
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_EQ(left->PayloadString("pubkey"), alice.pubkey);
  EXPECT_EQ(node.process->Stop(30s), 0) << node.process->Stderr();
}

}  // namespace
}  // namespace talvenor
