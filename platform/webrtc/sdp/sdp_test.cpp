/*
 * Exercises the SDP code through its public functions: descriptions as peers send them go through
 * Parse, Write and Parse again, and offers built from parameters go through BuildOffer, Write and
 * Parse. Two fixed peer texts supply the input for the parsing and ID-mapping tests, while the
 * refusal table adds one defect at a time to a small good prefix. The offer tests share a
 * parameter builder and pass an ExtensionIds table that has to outlive a single BuildOffer call,
 * because stable IDs across re-offers depend on it. Nothing else is shared between tests.
 */
#include "platform/webrtc/sdp/sdp.h"

#include <gtest/gtest.h>

#include <map>

namespace talvenor::platform::webrtc::sdp {
namespace {

// The shape of a browser's first offer: session-level BUNDLE, per-section credentials, rtx with
// its apt, an ssrc-group and a trickled candidate.
constexpr std::string_view kBrowserOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS stream-a\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:UfRg\r\n"
    "a=ice-pwd:PasswordPasswordPassword\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:"
    "89\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=sendrecv\r\n"
    "a=msid:stream-a track-a\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=ssrc:1001 cname:c1\r\n"
    "a=ssrc:1001 msid:stream-a track-a\r\n"
    "a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:UfRg\r\n"
    "a=ice-pwd:PasswordPasswordPassword\r\n"
    "a=setup:actpass\r\n"
    "a=mid:1\r\n"
    "a=extmap:3 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
    "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=extmap:5/sendonly urn:3gpp:video-orientation extra\r\n"
    "a=sendrecv\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=rtcp-fb:96 ccm fir\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=ssrc-group:FID 2001 2002\r\n"
    "a=ssrc:2001 cname:c1\r\n"
    "a=ssrc:2002 cname:c1\r\n";

// aiortc's offers: LF line ends, session-level fingerprint absent, and extmap ID 2 naming
// audio-level on the audio m-line but abs-send-time on the video m-line.
constexpr std::string_view kAiortcOffer =
    "v=0\n"
    "o=- 3910000000 3910000000 IN IP4 0.0.0.0\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE 0 1\n"
    "a=msid-semantic:WMS *\n"
    "m=audio 50001 UDP/TLS/RTP/SAVPF 96 0\n"
    "c=IN IP4 127.0.0.1\n"
    "a=sendrecv\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\n"
    "a=extmap:2 urn:ietf:params:rtp-hdrext:ssrc-audio-level\n"
    "a=mid:0\n"
    "a=msid:s1 t1\n"
    "a=rtcp:9 IN IP4 0.0.0.0\n"
    "a=rtcp-mux\n"
    "a=ssrc:3001 cname:aio\n"
    "a=rtpmap:96 opus/48000/2\n"
    "a=rtpmap:0 PCMU/8000\n"
    "a=candidate:abc 1 udp 2130706431 127.0.0.1 50001 typ host\n"
    "a=end-of-candidates\n"
    "a=ice-ufrag:aiou\n"
    "a=ice-pwd:aiortcpasswordaiortcpass\n"
    "a=fingerprint:sha-256 00:11\n"
    "a=setup:actpass\n"
    "m=video 50001 UDP/TLS/RTP/SAVPF 97\n"
    "c=IN IP4 127.0.0.1\n"
    "a=sendrecv\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\n"
    "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\n"
    "a=mid:1\n"
    "a=rtcp-mux\n"
    "a=rtcp-fb:97 nack pli\n"
    "a=rtpmap:97 VP8/90000\n"
    "a=ice-ufrag:aiou\n"
    "a=ice-pwd:aiortcpasswordaiortcpass\n"
    "a=fingerprint:sha-256 00:11\n"
    "a=setup:actpass\n";

// The comparison is between parsed values, not with the peer's own text: Write uses CRLF and its
// own line order, so the LF fixture could not come back byte for byte.
TEST(SdpTest, PeerDescriptionsRoundTrip) {
  for (std::string_view text : {kBrowserOffer, kAiortcOffer}) {
    auto parsed = Parse(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    std::string written = Write(*parsed);
    auto again = Parse(written);
    ASSERT_TRUE(again) << again.error().message();
    // The defaulted equality covers every field, the unknown lines in `other` included, so a
    // parsed line that Write drops or changes fails here. A line that Parse itself loses would be
    // absent on both sides and has to be caught by the field tests.
    EXPECT_EQ(*again, *parsed) << written;
    // Writing must settle after one pass: a second Write of the same content gives identical
    // bytes.
    EXPECT_EQ(Write(*again), written);
  }
}

TEST(SdpTest, BrowserOfferFields) {
  auto s = Parse(kBrowserOffer);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bundle, (std::vector<std::string>{"0", "1"}));
  ASSERT_EQ(s->media.size(), 2u);
  const Media& audio = s->media[0];
  EXPECT_EQ(audio.kind, "audio");
  // Payload type 0 has no rtpmap line in this section, yet it must stay in the format list, which
  // is read from the m-line and not from the codecs.
  EXPECT_EQ(audio.formats, (std::vector<std::string>{"111", "0"}));
  // FindCodec returns a pointer, so the test has to stop here on null before the next lines
  // dereference it.
  ASSERT_NE(audio.FindCodec(111), nullptr);
  EXPECT_EQ(audio.FindCodec(111)->name, "opus");
  EXPECT_EQ(audio.FindCodec(111)->channels, 2);
  EXPECT_EQ(audio.FindCodec(111)->fmtp, "minptime=10;useinbandfec=1");
  EXPECT_EQ(audio.FindCodec(111)->feedback, (std::vector<std::string>{"transport-cc"}));
  // Two a=ssrc lines name 1001, one for cname and one for msid; the SSRC is listed once.
  EXPECT_EQ(audio.ssrcs, (std::vector<uint32_t>{1001}));
  EXPECT_EQ(audio.cname, "c1");
  EXPECT_EQ(audio.msid, "stream-a track-a");
  EXPECT_EQ(audio.candidates.size(), 1u);
  EXPECT_TRUE(audio.rtcp_mux);
  EXPECT_FALSE(audio.rtcp_rsize);
  EXPECT_EQ(s->Setup(audio), "actpass");
  EXPECT_EQ(s->Fingerprint(audio).substr(0, 11), "sha-256 AB:");
  const Media& video = s->media[1];
  // The order is that of the a=ssrc lines, 2001 before 2002.
  EXPECT_EQ(video.ssrcs, (std::vector<uint32_t>{2001, 2002}));
  // "nack", "nack pli" and "ccm fir" count as three separate entries; the longer value does not
  // replace the plain "nack".
  EXPECT_EQ(video.FindCodec(96)->feedback.size(), 3u);
  EXPECT_EQ(video.FindCodec(97)->fmtp, "apt=96");
  // "5/sendonly urn:3gpp:video-orientation extra" splits into ID, direction, URI and trailing
  // attributes. It is the section's third extmap line, hence index 2.
  EXPECT_EQ(video.extmaps[2], (Extmap{5, "sendonly", "urn:3gpp:video-orientation", "extra"}));
  // No fingerprint on the video section: the session's (empty) one stands.
  EXPECT_EQ(s->Fingerprint(video), "");
}

TEST(SdpTest, OneExtensionIdMayNameTwoUrisAcrossTheBundle) {
  auto s = Parse(kAiortcOffer);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->media[0].ExtensionUri(2), "urn:ietf:params:rtp-hdrext:ssrc-audio-level");
  EXPECT_EQ(s->media[1].ExtensionUri(2),
            "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time");
  // 50001 differs from the default port of 9, so this shows that the value came from the m-line.
  EXPECT_EQ(s->media[0].port, 50001);
  EXPECT_EQ(s->IceUfrag(s->media[1]), "aiou");
  EXPECT_TRUE(s->media[0].end_of_candidates);
}

TEST(SdpTest, ExtensionIdMapFollowsUrisNotIds) {
  auto aiortc = Parse(kAiortcOffer);
  auto browser = Parse(kBrowserOffer);
  ASSERT_TRUE(aiortc && browser);
  // aiortc's video ID 2 is abs-send-time, which the browser's video m-line calls 3; its ID 1
  // (mid) is the browser's 4. The browser's audio m-line has no abs-send-time.
  auto video = ExtensionIdMap(aiortc->media[1], browser->media[1]);
  EXPECT_EQ(video[1], 4);
  EXPECT_EQ(video[2], 3);
  auto to_audio = ExtensionIdMap(aiortc->media[1], browser->media[0]);
  EXPECT_EQ(to_audio[2], 0);
  auto audio = ExtensionIdMap(aiortc->media[0], browser->media[0]);
  // ID 2 on aiortc's audio m-line and ID 1 on the browser's name the same URI.
  EXPECT_EQ(audio[2], 1);  // ssrc-audio-level
  // The source m-line uses only IDs 1 and 2, so the slots from 3 up have no URI to follow and must
  // read 0, which means the element is dropped.
  for (int id = 3; id < 256; ++id) EXPECT_EQ(audio[id], 0) << id;
}

TEST(SdpTest, RefusesMalformedDescriptions) {
  // A good session part, so that a case built on it fails because of what is appended.
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
  // Keyed by case name, which the failure messages print. Names must be unique: a map silently
  // discards a second entry with the same key, and that case would never run.
  const std::map<std::string, std::string> cases = {
      {"empty", ""},
      {"no version", "o=- 1 1 IN IP4 0.0.0.0\r\n"},
      {"version 1", "v=1\r\n"},
      {"line without =", head + "garbage\r\n"},
      {"upper-case type", head + "A=rtcp-mux\r\n"},
      {"port not a number", head + "m=audio x UDP/TLS/RTP/SAVPF 111\r\n"},
      {"port too large", head + "m=audio 70000 UDP/TLS/RTP/SAVPF 111\r\n"},
      {"m-line without proto", head + "m=audio 9\r\n"},
      {"rtpmap pt not a number", head + audio + "a=rtpmap:x opus/48000\r\n"},
      {"rtpmap pt too large", head + audio + "a=rtpmap:300 opus/48000\r\n"},
      {"rtpmap without rate", head + audio + "a=rtpmap:111 opus\r\n"},
      {"rtpmap bad channels", head + audio + "a=rtpmap:111 opus/48000/x\r\n"},
      {"extmap id 0", head + audio + "a=extmap:0 urn:x\r\n"},
      {"extmap id 256", head + audio + "a=extmap:256 urn:x\r\n"},
      {"extmap without uri", head + audio + "a=extmap:1\r\n"},
      {"one id two uris in one m-line", head + audio + "a=extmap:1 urn:x\r\na=extmap:1 urn:y\r\n"},
      {"ssrc not a number", head + audio + "a=ssrc:abc cname:x\r\n"},
      {"bundle names unknown mid", head + "a=group:BUNDLE 0 1\r\n" + audio + "a=mid:0\r\n"},
      {"mid twice", head + audio + "a=mid:0\r\n" + audio + "a=mid:0\r\n"},
      {"origin without address", "v=0\r\no=- 1 1\r\n"},
  };
  for (const auto& [name, text] : cases) {
    auto s = Parse(text);
    // An accepted case ends the whole test here, because the next line needs an error to inspect;
    // the cases sorted after it by name are then not tried.
    ASSERT_FALSE(s) << name;
    // Matches by error identity and not by text, since the message also carries the line that
    // broke the description.
    EXPECT_TRUE(s.error().Is(ErrMalformed())) << name;
  }
}

// Repeating an ID with the same URI is harmless and collapses to one entry; the same ID with a
// different URI is refused, as the table above checks.
TEST(SdpTest, RepeatedExtmapLineIsKeptOnce) {
  auto s = Parse(
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=extmap:1 urn:x\r\na=extmap:1 urn:x\r\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->media[0].extmaps.size(), 1u);
}

// Parameters for four m-lines: two receive-only ones with SSRC 0, then two send-only ones with
// their own SSRC and stream. The tracks list their URIs in differing orders on purpose, so IDs
// handed out by position within a track would clash across the bundle.
OfferParams TwoPublishers() {
  // Designated initializers must follow the declaration order of Codec's fields, so reordering
  // that struct breaks these two lines.
  Codec opus{.payload_type = 111, .name = "opus", .clock_rate = 48000, .channels = 2};
  Codec vp8{.payload_type = 96, .name = "VP8", .clock_rate = 90000, .feedback = {"nack pli"}};
  const std::string mid = "urn:ietf:params:rtp-hdrext:sdes:mid";
  const std::string level = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
  const std::string abs = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
  OfferParams p;
  p.session_id = "77";
  p.session_version = 3;
  p.ice_ufrag = "sfuU";
  p.ice_pwd = "sfupasswordsfupasswordsf";
  p.fingerprint = "sha-256 01:02";
  p.candidates = {"1 1 udp 2130706431 127.0.0.1 40000 typ host"};
  // These values are positional, in TrackOffer's field order. The last three are all strings
  // (cname, stream, track), so swapping them would still compile.
  p.tracks = {
      {"audio", "0", Direction::kRecvOnly, {opus}, {mid, level}, 0, "", "", ""},
      {"video", "1", Direction::kRecvOnly, {vp8}, {mid, abs}, 0, "", "", ""},
      {"audio",
       "2",
       Direction::kSendOnly,
       {opus},
       {level, mid},
       5001,
       "sfu",
       "stream-P",
       "P-audio"},
      {"video", "3", Direction::kSendOnly, {vp8}, {abs, mid}, 5002, "sfu", "stream-P", "P-video"},
  };
  return p;
}

TEST(SdpTest, OffersWeSend) {
  ExtensionIds ids;
  Session offer = BuildOffer(TwoPublishers(), ids);
  auto parsed = Parse(Write(offer));
  ASSERT_TRUE(parsed) << parsed.error().message();
  // BuildOffer must yield exactly what Parse reads back, with no field set that the written text
  // cannot carry.
  EXPECT_EQ(*parsed, offer);
  EXPECT_TRUE(parsed->ice_lite);
  EXPECT_EQ(parsed->bundle, (std::vector<std::string>{"0", "1", "2", "3"}));
  std::map<int, std::string> uri_of_id;
  for (const Media& m : parsed->media) {
    EXPECT_EQ(parsed->Setup(m), "actpass") << m.mid;
    EXPECT_TRUE(m.rtcp_mux) << m.mid;
    EXPECT_EQ(parsed->IceUfrag(m), "sfuU");
    EXPECT_EQ(parsed->Fingerprint(m), "sha-256 01:02");
    for (const Extmap& e : m.extmaps) {
      // emplace leaves an existing entry alone and returns it, so it->second is the first URI seen
      // for this ID, and the comparison catches a later m-line that reuses the ID for another URI.
      auto [it, fresh] = uri_of_id.emplace(e.id, e.uri);
      EXPECT_EQ(it->second, e.uri) << "id " << e.id << " names two URIs in one bundle";
      EXPECT_GE(e.id, 1);
      EXPECT_LE(e.id, 14);
    }
  }
  // The four tracks list eight extensions but only three distinct URIs. A URI given two different
  // IDs would push this count above three, so with the loop above the mapping is one to one.
  EXPECT_EQ(uri_of_id.size(), 3u);
  EXPECT_EQ(parsed->media[0].candidates.size(), 1u);
  EXPECT_TRUE(parsed->media[1].candidates.empty());
  EXPECT_EQ(parsed->media[2].ssrcs, (std::vector<uint32_t>{5001}));
  // The stream and track IDs are joined by one space.
  EXPECT_EQ(parsed->media[2].msid, "stream-P P-audio");
  EXPECT_EQ(parsed->media[3].direction, Direction::kSendOnly);
  EXPECT_EQ(parsed->session_version, "3");

  // A re-offer through the same table keeps every ID, whatever order the tracks list URIs in.
  OfferParams again = TwoPublishers();
  // The first track now lists audio-level before mid. A fresh table filled in that order would
  // give them IDs 1 and 2, the reverse of the first offer, so the check below passes only if the
  // table's earlier IDs are reused.
  std::swap(again.tracks[0].extension_uris[0], again.tracks[0].extension_uris[1]);
  Session re = BuildOffer(again, ids);
  for (size_t i = 0; i < re.media.size(); ++i) {
    for (const Extmap& e : re.media[i].extmaps) {
      // Looks up by URI because positions may have moved. A URI absent from the first offer gives
      // 0, which matches no assigned ID.
      EXPECT_EQ(offer.media[i].ExtensionId(e.uri), e.id);
    }
  }
}

TEST(SdpTest, OfferLeavesOutUrisPastTheOneByteRange) {
  ExtensionIds ids;
  OfferParams p = TwoPublishers();
  p.tracks.resize(1);
  p.tracks[0].extension_uris.clear();
  // Sixteen URIs are two more than the IDs 1..14 can hold. From an empty table, "urn:x:" followed
  // by i gets ID i + 1 as long as one is left.
  for (int i = 0; i < 16; ++i) p.tracks[0].extension_uris.push_back("urn:x:" + std::to_string(i));
  Session offer = BuildOffer(p, ids);
  ASSERT_EQ(offer.media[0].extmaps.size(), 14u);
  EXPECT_EQ(offer.media[0].extmaps.back().id, 14);
  // i = 14 is the fifteenth URI and gets no ID, while i = 13 is the fourteenth and takes the last
  // one.
  EXPECT_EQ(ids.Find("urn:x:14"), 0);
  EXPECT_EQ(ids.Find("urn:x:13"), 14);
}

}  // namespace
}  // namespace talvenor::platform::webrtc::sdp
