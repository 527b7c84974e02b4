/*
 * Checks what the media stack writes into its descriptions, and separately how a VP8 payload is
 * recognised as the start of a keyframe. The stack tests start a real stack on loopback, answer
 * one fixed client offer, then parse the resulting SDP text and compare its fields. No media or
 * ICE traffic is sent, so forwarding and encryption are not exercised. A connection has to answer
 * the client's offer before it adds tracks and creates offers of its own, and the tests follow
 * that order.
 */
#include "internal/sfu/media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "internal/sfu/vp8.h"
#include "platform/webrtc/sdp/sdp.h"

namespace talvenor::sfu {
namespace {

namespace sdp = platform::webrtc::sdp;

// An offer as aiortc writes one: audio and video sending, a data channel the node does not take,
// and one extension ID naming different URIs on the two m-lines.
std::string ClientOffer() {
  // Opus is type 96 and VP8 is type 97, the numbers the tests expect back. PCMU, PCMA and rtx are
  // listed so the tests can see them left out, and the m-lines use mids 0, 1 and 2.
  return "v=0\r\n"
         "o=- 3900000000 3900000000 IN IP4 0.0.0.0\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE 0 1 2\r\n"
         "a=msid-semantic:WMS *\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 96 0 8\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=sendrecv\r\n"
         "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
         "a=extmap:2 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
         "a=mid:0\r\n"
         "a=msid:s1 a1\r\n"
         "a=rtcp-mux\r\n"
         "a=ssrc:1001 cname:x\r\n"
         "a=rtpmap:96 opus/48000/2\r\n"
         "a=rtpmap:0 PCMU/8000\r\n"
         "a=rtpmap:8 PCMA/8000\r\n"
         "a=ice-ufrag:abcd\r\n"
         "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
         "a=fingerprint:sha-256 "
         "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:"
         "DD:EE:FF\r\n"
         "a=setup:actpass\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 97 98\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=sendrecv\r\n"
         "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
         "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
         "a=mid:1\r\n"
         "a=msid:s1 v1\r\n"
         "a=rtcp-mux\r\n"
         "a=ssrc:2002 cname:x\r\n"
         "a=rtpmap:97 VP8/90000\r\n"
         "a=rtcp-fb:97 nack\r\n"
         "a=rtcp-fb:97 nack pli\r\n"
         "a=rtcp-fb:97 goog-remb\r\n"
         "a=rtpmap:98 rtx/90000\r\n"
         "a=fmtp:98 apt=97\r\n"
         "a=ice-ufrag:abcd\r\n"
         "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
         "a=setup:actpass\r\n"
         "m=application 9 DTLS/SCTP 5000\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:2\r\n"
         "a=sctpmap:5000 webrtc-datachannel 65535\r\n"
         "a=ice-ufrag:abcd\r\n"
         "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
         "a=setup:actpass\r\n";
}

// Each test gets its own stack and media thread. The port is left at its default of 0, so a free
// one is picked and tests running side by side do not collide.
class MediaStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stack = MediaStack::New({.advertise_ip = "127.0.0.1", .include_loopback = true});
    ASSERT_TRUE(stack) << stack.error().message();
    stack_ = *stack;
  }
  void TearDown() override { stack_->Close(); }

  std::shared_ptr<PeerConnection> Connect() {
    // Tracks are ignored, as no test sends media.
    auto pc = stack_->NewPeerConnection([](RemoteTrack) {});
    EXPECT_TRUE(pc);
    return pc ? *pc : nullptr;
  }

  std::shared_ptr<MediaStack> stack_;
};

TEST_F(MediaStackTest, AnswerTakesOpusAndVp8OnLoopbackAndRejectsTheRest) {
  auto pc = Connect();
  auto answer_text = pc->Answer(ClientOffer());
  ASSERT_TRUE(answer_text) << answer_text.error().message();
  auto answer = sdp::Parse(*answer_text);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(answer->ice_lite);
  // The rejected data channel, mid 2, must stay out of the bundle, yet the next check wants all
  // three m-lines: an SDP answer keeps one for each offered, in the same order.
  EXPECT_EQ(answer->bundle, (std::vector<std::string>{"0", "1"}));
  ASSERT_EQ(answer->media.size(), 3u);

  const sdp::Media& audio = answer->media[0];
  ASSERT_EQ(audio.codecs.size(), 1u);
  EXPECT_EQ(audio.codecs[0].name, "opus");
  EXPECT_EQ(audio.codecs[0].payload_type, 96);
  // The client offered sendrecv, but the node only receives here; what it forwards goes out on
  // m-lines of its own.
  EXPECT_EQ(audio.direction, sdp::Direction::kRecvOnly);
  // The client offered actpass, so a passive answer makes the client start the DTLS handshake.
  EXPECT_EQ(answer->Setup(audio), "passive");
  EXPECT_TRUE(audio.extmaps.empty());
  ASSERT_EQ(audio.candidates.size(), 1u);
  // The surrounding spaces make the address and port match as whole fields, and the port must be
  // the one actually bound, not the configured 0.
  EXPECT_NE(audio.candidates[0].find(" 127.0.0.1 " + std::to_string(stack_->port()) + " typ host"),
            std::string::npos)
      << audio.candidates[0];

  const sdp::Media& video = answer->media[1];
  ASSERT_EQ(video.codecs.size(), 1u);
  EXPECT_EQ(video.codecs[0].name, "VP8");
  // Of the three feedback types offered for type 97, only the one that carries keyframe requests
  // is kept.
  EXPECT_EQ(video.codecs[0].feedback, (std::vector<std::string>{"nack pli"}));

  // Port 0 is how SDP marks a rejected m-line; it still repeats the client's format, 5000.
  EXPECT_EQ(answer->media[2].port, 0);
  EXPECT_EQ(answer->media[2].formats, (std::vector<std::string>{"5000"}));

  EXPECT_FALSE(pc->Answer(ClientOffer())) << "a connection answers one offer";
  pc->Close();
}

TEST_F(MediaStackTest, OffersCarryForwardedTracksInTheSubscribersTerms) {
  auto subscriber = Connect();
  ASSERT_TRUE(subscriber->Answer(ClientOffer()));
  // SSRC 7 and payload type 120 are the publisher's values and differ from the subscriber's own,
  // so the checks below can tell a translated offer from a copied one.
  RemoteTrack remote{.kind = "video",
                     .ssrc = 7,
                     .codec = {.payload_type = 120, .name = "VP8", .clock_rate = 90000}};
  auto track = stack_->NewLocalTrack(remote, "pub-video", "stream-pub");
  ASSERT_TRUE(track);
  auto sender = subscriber->AddTrack(*track, [] {});
  ASSERT_TRUE(sender);

  auto offer_text = subscriber->CreateOffer();
  ASSERT_TRUE(offer_text);
  EXPECT_EQ(subscriber->signaling(), PeerConnection::Signaling::kHaveLocalOffer);
  auto offer = sdp::Parse(*offer_text);
  ASSERT_TRUE(offer) << offer.error().message();
  // The three m-lines of the first exchange stay in place and the forwarded track is added as a
  // fourth. It takes mid 3, while the rejected mid 2 stays out of the bundle.
  ASSERT_EQ(offer->media.size(), 4u);
  EXPECT_EQ(offer->bundle, (std::vector<std::string>{"0", "1", "3"}));
  for (const sdp::Media& m : offer->media) {
    EXPECT_TRUE(m.extmaps.empty()) << m.mid;
    if (m.port != 0) {
      EXPECT_EQ(offer->Setup(m), "actpass") << m.mid;
    }
  }
  EXPECT_EQ(offer->media[2].port, 0);  // stays rejected
  const sdp::Media& forwarded = offer->media[3];
  EXPECT_EQ(forwarded.direction, sdp::Direction::kSendOnly);
  ASSERT_EQ(forwarded.codecs.size(), 1u);
  EXPECT_EQ(forwarded.codecs[0].payload_type, 97);  // the subscriber's own VP8 type
  ASSERT_EQ(forwarded.ssrcs.size(), 1u);
  // The track draws its own random SSRC, so 7 could turn up only by a chance of about one in four
  // billion.
  EXPECT_NE(forwarded.ssrcs[0], 7u);
  EXPECT_EQ(forwarded.msid, "stream-pub pub-video");

  // An answer that does not match the offer leaves it waiting; the removed track goes inactive.
  EXPECT_FALSE(subscriber->SetRemoteAnswer(ClientOffer()));
  EXPECT_EQ(subscriber->signaling(), PeerConnection::Signaling::kHaveLocalOffer);
  subscriber->RemoveTrack(*sender);
  auto again = sdp::Parse(*subscriber->CreateOffer());
  ASSERT_TRUE(again);
  // An m-line cannot be dropped from a later offer, so the removed track keeps index 3 and only
  // its direction and SSRC change.
  EXPECT_EQ(again->media[3].direction, sdp::Direction::kInactive);
  EXPECT_TRUE(again->media[3].ssrcs.empty());
  // Compared as numbers, because as text "10" would sort before "9".
  EXPECT_GT(std::stoull(again->session_version), std::stoull(offer->session_version));
  subscriber->Close();
  EXPECT_EQ(subscriber->signaling(), PeerConnection::Signaling::kClosed);
}

TEST_F(MediaStackTest, ForwardedTracksGetMidsTheClientDidNotUse) {
  std::string offer = ClientOffer();
  // The client numbers its m-lines 3, 4 and 5: the first forwarded tracks must not reuse them.
  for (auto [from, to] : {std::pair{"a=mid:0", "a=mid:3"},
                          {"a=mid:1", "a=mid:4"},
                          {"a=mid:2", "a=mid:5"},
                          {"BUNDLE 0 1 2", "BUNDLE 3 4 5"}}) {
    // Each search finds the first match. The new mids 3 to 5 never equal one still to be replaced,
    // so no edit undoes an earlier one. A text missing from the offer would make replace throw.
    offer.replace(offer.find(from), std::string(from).size(), to);
  }
  auto pc = Connect();
  ASSERT_TRUE(pc->Answer(offer));
  // Numbering by m-line position would give these three tracks mids 3, 4 and 5, exactly the ones
  // the client took.
  for (int i = 0; i < 3; ++i) {
    RemoteTrack remote{
        .kind = "audio",
        .ssrc = 9,
        .codec = {.payload_type = 111, .name = "opus", .clock_rate = 48000, .channels = 2}};
    auto track = stack_->NewLocalTrack(remote, "p" + std::to_string(i) + "-audio", "stream-p");
    ASSERT_TRUE(track);
    ASSERT_TRUE(pc->AddTrack(*track, [] {}));
  }
  auto parsed = sdp::Parse(*pc->CreateOffer());
  ASSERT_TRUE(parsed);
  std::vector<std::string> mids;
  for (const sdp::Media& m : parsed->media) mids.push_back(m.mid);
  std::vector<std::string> sorted = mids;
  std::sort(sorted.begin(), sorted.end());
  // unique finds only adjacent repeats, so it needs the sorted copy; mids itself keeps the offer's
  // order for the next check.
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end())
      << ::testing::PrintToString(mids);
  EXPECT_EQ(std::vector<std::string>(mids.begin(), mids.begin() + 3),
            (std::vector<std::string>{"3", "4", "5"}));
  pc->Close();
}

// The forwarding path's test of whether a subscriber has been sent its first picture.
TEST(Vp8, StartsKeyframe) {
  struct Case {
    const char* name;
    // A std::string, since the payloads contain zero bytes: with the s suffix a literal keeps its
    // full length, where a plain C string would end at the first zero.
    std::string payload;
    bool keyframe;
  };
  using std::string_literals::operator""s;
  // In VP8 the low bit of the frame header's first byte is 0 for a keyframe, so the test turns on
  // finding that byte behind a descriptor of varying length. The two 15-bit picture ID cases show
  // it: the one ending in 0x00 is a keyframe and the one ending in 0x01 is not. Payloads that end
  // before the header must give false instead of being read past their end.
  const Case cases[] = {
      {"empty", ""s, false},
      {"keyframe, no extensions", "\x10\x00\x9d"s, true},
      {"interframe, no extensions", "\x10\x01"s, false},
      {"not the start of a partition", "\x00\x00"s, false},
      {"start of partition 1", "\x11\x00"s, false},
      {"keyframe after a 7-bit picture ID", "\x90\x80\x12\x00"s, true},
      {"keyframe after a 15-bit picture ID", "\x90\x80\x92\x35\x00"s, true},
      // Reading the picture ID's second byte as the frame header would call this a keyframe.
      {"interframe after a 15-bit picture ID", "\x90\x80\x92\x34\x01"s, false},
      {"keyframe after picture ID, TL0PICIDX and TID", "\x90\xe0\x12\x05\x40\x00"s, true},
      {"interframe after picture ID, TL0PICIDX and TID", "\x90\xe0\x12\x04\x40\x01"s, false},
      {"keyframe after KEYIDX alone", "\x90\x10\x02\x00"s, true},
      {"extensions cut short", "\x90"s, false},
      {"picture ID cut short", "\x90\x80"s, false},
      {"no frame header after the 15-bit picture ID", "\x90\x80\x92\x34"s, false},
      {"no frame header after the descriptor", "\x10"s, false},
      {"filler bytes", "mmmm"s, false},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining cases run after a failure, and the name tells which one failed.
    EXPECT_EQ(StartsVp8Keyframe(c.payload), c.keyframe) << c.name;
  }
}

}  // namespace
}  // namespace talvenor::sfu
