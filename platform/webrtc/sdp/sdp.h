// Session descriptions (RFC 8866) as JSEP (RFC 8829) peers exchange them, reduced to what an
// ICE-lite SFU negotiates: one BUNDLE group, rtcp-mux, one m-line per track, codecs, RTP header
// extensions (RFC 8285), ICE credentials, the DTLS fingerprint and setup role, SSRCs and host
// candidates. Lines this model does not know are kept per section, as they stand, so a parsed
// description writes back without losing them.
//
// Parsing never throws and never reads past the text; a description that is not one is
// ErrMalformed() wrapped with the line that broke it. Peers differ in what they send: aiortc may
// give one extmap ID two URIs on different m-lines, which is accepted (each m-line keeps its own
// map); within one m-line an ID names one URI.
//
// Thread-safety: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace talvenor::platform::webrtc::sdp {

const Error& ErrMalformed();  // "sdp: malformed description"

enum class Direction { kSendRecv, kSendOnly, kRecvOnly, kInactive };
std::string_view DirectionName(Direction d);

struct Codec {
  int payload_type = 0;
  std::string name;  // "opus", "VP8", "rtx", ...
  int clock_rate = 0;
  int channels = 0;                   // 0 when the rtpmap gives none
  std::string fmtp;                   // the parameters after "a=fmtp:<pt> ", empty when none
  std::vector<std::string> feedback;  // "nack", "nack pli", "transport-cc", ...
  bool operator==(const Codec&) const = default;
};

struct Extmap {
  int id = 0;             // 1..255
  std::string direction;  // "sendonly", ... after the ID's "/", usually empty
  std::string uri;
  std::string attributes;  // what follows the URI, usually empty
  bool operator==(const Extmap&) const = default;
};

struct Media {
  std::string kind;  // "audio", "video", "application"
  uint16_t port = 9;
  std::string proto = "UDP/TLS/RTP/SAVPF";
  // The m-line's formats in order: payload types for RTP, "webrtc-datachannel" for SCTP.
  std::vector<std::string> formats;
  std::string mid;
  Direction direction = Direction::kSendRecv;
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint;  // "sha-256 AB:CD:..."
  std::string setup;        // "actpass", "active", "passive"
  std::vector<Codec> codecs;
  std::vector<Extmap> extmaps;
  std::vector<uint32_t> ssrcs;          // in order of first appearance in a=ssrc lines
  std::string cname;                    // of the first SSRC
  std::string msid;                     // "<stream> <track>"
  std::vector<std::string> candidates;  // the values after "a=candidate:"
  bool end_of_candidates = false;
  std::vector<std::string> other;  // unknown lines as they stand ("a=ssrc-group:FID 1 2")
  bool operator==(const Media&) const = default;

  // The extension URI of this m-line's ID, or empty.
  std::string_view ExtensionUri(int id) const;
  // The ID this m-line gives the URI, or 0.
  int ExtensionId(std::string_view uri) const;
  const Codec* FindCodec(int payload_type) const;
};

struct Session {
  std::string origin_user = "-";
  std::string session_id = "0";
  std::string session_version = "0";
  std::string origin_address = "127.0.0.1";
  std::string name = "-";
  std::vector<std::string> bundle;  // the mids of the BUNDLE group, in order
  bool ice_lite = false;
  // Session-level defaults; a section's own value, when given, overrides them.
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint;
  std::string setup;
  std::string msid_semantic;  // the value after "a=msid-semantic:"
  std::vector<std::string> other;
  std::vector<Media> media;
  bool operator==(const Session&) const = default;

  // The section's value, or the session's when the section gives none.
  const std::string& IceUfrag(const Media& m) const;
  const std::string& IcePwd(const Media& m) const;
  const std::string& Fingerprint(const Media& m) const;
  const std::string& Setup(const Media& m) const;
};

// For forwarding one m-line's packets on another's: the ID `from` gives each URI -> the ID `to`
// gives the same URI, 0 where `to` has none (the element is dropped). IDs are 1..255.
std::array<uint8_t, 256> ExtensionIdMap(const Media& from, const Media& to);

// Lines may end in CRLF or LF.
Result<Session> Parse(std::string_view text);
// CRLF line endings, sections in a fixed order of lines.
std::string Write(const Session& session);

// ---- Offers the SFU sends ----

struct TrackOffer {
  std::string kind;  // "audio" or "video"
  std::string mid;
  Direction direction = Direction::kSendOnly;
  std::vector<Codec> codecs;
  std::vector<std::string> extension_uris;
  uint32_t ssrc = 0;  // 0: the section sends nothing (a receive-only or inactive m-line)
  std::string cname;
  std::string stream_id;
  std::string track_id;
};

struct OfferParams {
  std::string session_id;
  uint64_t session_version = 0;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint;
  std::vector<std::string> candidates;  // put on the first m-line, which carries the bundle
  std::vector<TrackOffer> tracks;
};

// IDs the offer gives extension URIs: one per URI across the whole bundle, so a subscriber that
// parses every packet of the bundle with one map reads each ID the same way. The one-byte header
// form carries IDs 1..14; URIs past the fourteenth get none and are left out of the offer.
class ExtensionIds {
 public:
  // The URI's ID, assigning the next free one on first sight; 0 when none is left.
  int Assign(std::string_view uri);
  int Find(std::string_view uri) const;
  std::span<const std::string> uris() const { return uris_; }  // uris()[id - 1]

 private:
  std::vector<std::string> uris_;
};

// A description of type offer: ICE-lite, one BUNDLE group of every track's mid, rtcp-mux and
// rtcp-rsize on each m-line, a=setup:actpass (a re-offer that names a role is refused by some
// peers), extension IDs from `ids`, which the caller keeps for the session so re-offers keep them.
Session BuildOffer(const OfferParams& params, ExtensionIds& ids);

}  // namespace talvenor::platform::webrtc::sdp
