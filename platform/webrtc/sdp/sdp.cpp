/*
 * Turns SDP text into a Session with its media sections and back, and builds offers. Parse cuts
 * the text into lines and hands each attribute to the place it stands in: to the session before
 * the first m= line, to the newest section after it. Attributes without a field of their own are
 * kept as whole lines in other. Write emits the fields in a fixed order, so reading and writing a
 * text can reorder its lines. BuildOffer fills a Session for Write and draws extension IDs from
 * the ExtensionIds passed in.
 */
#include "platform/webrtc/sdp/sdp.h"

#include <algorithm>
#include <charconv>

namespace talvenor::platform::webrtc::sdp {
namespace {

Error Bad(std::string_view line) {
  // Descriptions come from clients; cut what is quoted back so a log line stays a line.
  return Error::Detail(ErrMalformed(), line.substr(0, 80));
}

template <class T>
bool ParseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  // from_chars takes no leading space or plus sign and reports overflow. The test on end refuses a
  // tail, so "96x" fails as a whole.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Splits off the text up to the first `sep` (all of it when there is none).
std::string_view Take(std::string_view& s, char sep) {
  size_t at = s.find(sep);
  std::string_view head = s.substr(0, at);
  // A missing separator and one at the very end look the same to the caller: "opus" and "opus/"
  // both give "opus" and an empty rest.
  s = at == std::string_view::npos ? std::string_view() : s.substr(at + 1);
  return head;
}

bool StartsWith(std::string_view s, std::string_view prefix, std::string_view& rest) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  rest = s.substr(prefix.size());
  return true;
}

bool ParseDirection(std::string_view a, Direction& d) {
  if (a == "sendrecv") {
    d = Direction::kSendRecv;
  } else if (a == "sendonly") {
    d = Direction::kSendOnly;
  } else if (a == "recvonly") {
    d = Direction::kRecvOnly;
  } else if (a == "inactive") {
    d = Direction::kInactive;
  } else {
    return false;
  }
  return true;
}

// Finds or creates the entry, so the rtpmap, fmtp and rtcp-fb lines of one payload type may come
// in any order. The reference holds only until the next codec is added, which may move the vector.
Codec& CodecFor(Media& m, int pt) {
  for (Codec& c : m.codecs) {
    if (c.payload_type == pt) return c;
  }
  m.codecs.push_back(Codec{.payload_type = pt});
  return m.codecs.back();
}

// "<pt> <rest>" of rtpmap, fmtp and rtcp-fb; false when the payload type is not a number.
bool SplitPayloadType(std::string_view value, int& pt, std::string_view& rest) {
  std::string_view head = Take(value, ' ');
  rest = value;
  return ParseNumber(head, pt) && pt >= 0 && pt <= 127;
}

// The ICE and DTLS attributes, which a session and each of its sections may carry.
template <class T>
bool ParseTransport(std::string_view a, T& x) {
  std::string_view v;
  if (StartsWith(a, "ice-ufrag:", v)) {
    x.ice_ufrag = v;
  } else if (StartsWith(a, "ice-pwd:", v)) {
    x.ice_pwd = v;
  } else if (StartsWith(a, "fingerprint:", v)) {
    x.fingerprint = v;
  } else if (StartsWith(a, "setup:", v)) {
    x.setup = v;
  } else {
    return false;
  }
  return true;
}

// The chain ends at the first match. The ParseTransport branch is empty because the call in its
// condition has already stored the value. A line that matches nothing is kept whole, and
// WriteMedia prints it again.
Status ParseMediaAttribute(std::string_view line, std::string_view a, Media& m) {
  std::string_view v;
  Direction d;
  if (StartsWith(a, "mid:", v)) {
    m.mid = v;
  } else if (ParseDirection(a, d)) {
    m.direction = d;
  } else if (a == "rtcp-mux") {
    m.rtcp_mux = true;
  } else if (a == "rtcp-rsize") {
    m.rtcp_rsize = true;
  } else if (ParseTransport(a, m)) {
  } else if (StartsWith(a, "rtpmap:", v)) {
    int pt;
    std::string_view enc;
    if (!SplitPayloadType(v, pt, enc)) return Bad(line);
    // Example: "111 opus/48000/2" gives the name opus and the rate 48000 and leaves "2" for the
    // channels; "96 VP8/90000" leaves nothing, and channels is not touched.
    std::string_view name = Take(enc, '/');
    std::string_view rate = Take(enc, '/');
    Codec& c = CodecFor(m, pt);
    c.name = name;
    if (name.empty() || !ParseNumber(rate, c.clock_rate)) return Bad(line);
    if (!enc.empty() && !ParseNumber(enc, c.channels)) return Bad(line);
  } else if (StartsWith(a, "fmtp:", v)) {
    int pt;
    std::string_view params;
    if (!SplitPayloadType(v, pt, params)) return Bad(line);
    CodecFor(m, pt).fmtp = params;
  } else if (StartsWith(a, "rtcp-fb:", v) && v.substr(0, 1) != "*") {
    // The wildcard form "*" names no payload type to attach to, so the condition above lets it
    // pass on to other.
    int pt;
    std::string_view fb;
    if (!SplitPayloadType(v, pt, fb) || fb.empty()) return Bad(line);
    CodecFor(m, pt).feedback.emplace_back(fb);
  } else if (StartsWith(a, "extmap:", v)) {
    Extmap e;
    // Example: "3/sendonly urn:x abc" splits into ID 3, direction sendonly, URI urn:x and
    // attributes "abc".
    std::string_view id_dir = Take(v, ' ');
    std::string_view id = Take(id_dir, '/');
    e.direction = id_dir;
    e.uri = Take(v, ' ');
    e.attributes = v;
    // The upper bound keeps the ID a valid index into the 256 entries that ExtensionIdMap fills.
    if (!ParseNumber(id, e.id) || e.id < 1 || e.id > 255 || e.uri.empty()) return Bad(line);
    auto same = std::find_if(m.extmaps.begin(), m.extmaps.end(),
                             [&](const Extmap& x) { return x.id == e.id; });
    // A repeat with the same URI adds nothing and is dropped. The same ID for another URI is an
    // error, since ExtensionUri could return only one of them.
    if (same == m.extmaps.end()) {
      m.extmaps.push_back(std::move(e));
    } else if (same->uri != e.uri) {
      return Bad(line);
    }
  } else if (StartsWith(a, "ssrc:", v)) {
    uint32_t ssrc;
    std::string_view attr_part = v;
    if (!ParseNumber(Take(attr_part, ' '), ssrc)) return Bad(line);
    if (std::find(m.ssrcs.begin(), m.ssrcs.end(), ssrc) == m.ssrcs.end()) m.ssrcs.push_back(ssrc);
    std::string_view cname;
    if (StartsWith(attr_part, "cname:", cname)) {
      // The first cname serves the whole section: WriteMedia prints it for each SSRC. Other
      // attributes of an SSRC stay as whole lines.
      if (m.cname.empty()) m.cname = cname;
    } else {
      m.other.emplace_back(line);
    }
  } else if (StartsWith(a, "msid:", v)) {
    m.msid = v;
  } else if (StartsWith(a, "candidate:", v)) {
    m.candidates.emplace_back(v);
  } else if (a == "end-of-candidates") {
    m.end_of_candidates = true;
  } else {
    m.other.emplace_back(line);
  }
  return Ok();
}

Status ParseSessionAttribute(std::string_view line, std::string_view a, Session& s) {
  std::string_view v;
  if (StartsWith(a, "group:BUNDLE", v)) {
    // v starts with the space after BUNDLE, so the first piece is empty and skipped. A later group
    // line replaces an earlier one.
    s.bundle.clear();
    while (!v.empty()) {
      std::string_view mid = Take(v, ' ');
      if (!mid.empty()) s.bundle.emplace_back(mid);
    }
  } else if (a == "ice-lite") {
    s.ice_lite = true;
  } else if (ParseTransport(a, s)) {
  } else if (StartsWith(a, "msid-semantic:", v)) {
    s.msid_semantic = v;
  } else {
    s.other.emplace_back(line);
  }
  return Ok();
}

Status ParseMediaLine(std::string_view line, std::string_view v, Media& m) {
  m.kind = Take(v, ' ');
  std::string_view port = Take(v, ' ');
  // "9/2" gives a port count, which BUNDLE has no use for.
  if (!ParseNumber(Take(port, '/'), m.port)) return Bad(line);
  m.proto = Take(v, ' ');
  if (m.kind.empty() || m.proto.empty()) return Bad(line);
  // What is left are the formats, kept as text since they need not be numbers: a data channel
  // section names "webrtc-datachannel".
  while (!v.empty()) {
    std::string_view f = Take(v, ' ');
    if (!f.empty()) m.formats.emplace_back(f);
  }
  return Ok();
}

void Line(std::string& out, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  out.append(a).append(b).append(c).append("\r\n");
}

template <class T>
void WriteTransport(std::string& out, const T& x) {
  if (!x.ice_ufrag.empty()) Line(out, "a=ice-ufrag:", x.ice_ufrag);
  if (!x.ice_pwd.empty()) Line(out, "a=ice-pwd:", x.ice_pwd);
  if (!x.fingerprint.empty()) Line(out, "a=fingerprint:", x.fingerprint);
  if (!x.setup.empty()) Line(out, "a=setup:", x.setup);
}

void WriteMedia(std::string& out, const Media& m) {
  out.append("m=").append(m.kind).append(" ").append(std::to_string(m.port)).append(" ");
  out.append(m.proto);
  for (const std::string& f : m.formats) out.append(" ").append(f);
  out.append("\r\n");
  Line(out, "c=IN IP4 0.0.0.0");
  if (!m.mid.empty()) Line(out, "a=mid:", m.mid);
  WriteTransport(out, m);
  Line(out, "a=", DirectionName(m.direction));
  if (m.rtcp_mux) Line(out, "a=rtcp-mux");
  if (m.rtcp_rsize) Line(out, "a=rtcp-rsize");
  for (const Extmap& e : m.extmaps) {
    out.append("a=extmap:").append(std::to_string(e.id));
    if (!e.direction.empty()) out.append("/").append(e.direction);
    out.append(" ").append(e.uri);
    if (!e.attributes.empty()) out.append(" ").append(e.attributes);
    out.append("\r\n");
  }
  for (const Codec& c : m.codecs) {
    std::string pt = std::to_string(c.payload_type);
    // A codec known only from fmtp or rtcp-fb has no name. It gets no rtpmap line, because Parse
    // refuses one with an empty name.
    if (!c.name.empty()) {
      out.append("a=rtpmap:").append(pt).append(" ").append(c.name).append("/");
      out.append(std::to_string(c.clock_rate));
      if (c.channels > 0) out.append("/").append(std::to_string(c.channels));
      out.append("\r\n");
    }
    if (!c.fmtp.empty()) Line(out, "a=fmtp:", pt + " ", c.fmtp);
    for (const std::string& fb : c.feedback) Line(out, "a=rtcp-fb:", pt + " ", fb);
  }
  if (!m.msid.empty()) Line(out, "a=msid:", m.msid);
  for (uint32_t ssrc : m.ssrcs) {
    if (!m.cname.empty()) Line(out, "a=ssrc:", std::to_string(ssrc), " cname:" + m.cname);
  }
  for (const std::string& o : m.other) Line(out, o);
  for (const std::string& c : m.candidates) Line(out, "a=candidate:", c);
  if (m.end_of_candidates) Line(out, "a=end-of-candidates");
}

}  // namespace

const Error& ErrMalformed() {
  static const Error e = Error::Sentinel("sdp: malformed description");
  return e;
}

std::string_view DirectionName(Direction d) {
  switch (d) {
    case Direction::kSendRecv:
      return "sendrecv";
    case Direction::kSendOnly:
      return "sendonly";
    case Direction::kRecvOnly:
      return "recvonly";
    case Direction::kInactive:
      return "inactive";
  }
  return "inactive";
}

std::string_view Media::ExtensionUri(int id) const {
  for (const Extmap& e : extmaps) {
    if (e.id == id) return e.uri;
  }
  return {};
}

// 0 means that the section lacks the URI; ParseMediaAttribute accepts no extmap with that ID, so
// the two cannot be confused.
int Media::ExtensionId(std::string_view uri) const {
  for (const Extmap& e : extmaps) {
    if (e.uri == uri) return e.id;
  }
  return 0;
}

const Codec* Media::FindCodec(int payload_type) const {
  for (const Codec& c : codecs) {
    if (c.payload_type == payload_type) return &c;
  }
  return nullptr;
}

// A section's own value wins and the session's fills the gap. The four getters decide this field
// by field, so a section may take its ufrag from one level and its fingerprint from the other.
const std::string& Session::IceUfrag(const Media& m) const {
  return m.ice_ufrag.empty() ? ice_ufrag : m.ice_ufrag;
}
const std::string& Session::IcePwd(const Media& m) const {
  return m.ice_pwd.empty() ? ice_pwd : m.ice_pwd;
}
const std::string& Session::Fingerprint(const Media& m) const {
  return m.fingerprint.empty() ? fingerprint : m.fingerprint;
}
const std::string& Session::Setup(const Media& m) const {
  return m.setup.empty() ? setup : m.setup;
}

// Joins the two sections by URI. If from has a URI at ID 3 and to has it at 5, map[3] is 5. A URI
// that to lacks gives 0, the mark rtp::Rewrite uses for dropping an element.
std::array<uint8_t, 256> ExtensionIdMap(const Media& from, const Media& to) {
  std::array<uint8_t, 256> map{};
  for (const Extmap& e : from.extmaps) map[e.id] = static_cast<uint8_t>(to.ExtensionId(e.uri));
  return map;
}

Result<Session> Parse(std::string_view text) {
  Session s;
  bool first = true;
  while (!text.empty()) {
    std::string_view line = Take(text, '\n');
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') return Bad(line);
    char type = line[0];
    std::string_view v = line.substr(2);
    if (first) {
      if (line != "v=0") return Bad(line);
      first = false;
      continue;
    }
    // Null until the first m= line. The m case below may move the vector, so it goes through
    // back() and not through this pointer.
    Media* m = s.media.empty() ? nullptr : &s.media.back();
    Status st = Ok();
    switch (type) {
      case 'm':
        s.media.emplace_back();
        st = ParseMediaLine(line, v, s.media.back());
        break;
      case 'a':
        st = m ? ParseMediaAttribute(line, v, *m) : ParseSessionAttribute(line, v, s);
        break;
      case 'o': {
        s.origin_user = Take(v, ' ');
        s.session_id = Take(v, ' ');
        s.session_version = Take(v, ' ');
        Take(v, ' ');  // net type
        Take(v, ' ');  // address type
        s.origin_address = v;
        // The address is the last of six fields, so a line with too few leaves it empty.
        if (s.origin_address.empty()) return Bad(line);
        break;
      }
      case 's':
        if (!m) s.name = v;
        break;
      case 'c':
      case 't':
        break;  // written back in their fixed forms
      default:
        (m ? m->other : s.other).emplace_back(line);
        break;
    }
    if (!st) return st.error();
  }
  if (first) return Bad("empty description");
  // A mid must name one section, or a BUNDLE entry would be ambiguous. Sections without a mid are
  // skipped and may repeat.
  for (size_t i = 0; i < s.media.size(); ++i) {
    const std::string& mid = s.media[i].mid;
    if (mid.empty()) continue;
    for (size_t j = i + 1; j < s.media.size(); ++j) {
      if (s.media[j].mid == mid) return Bad("a=mid:" + mid + " twice");
    }
  }
  // The group line stands above the m-lines it names, so it can be checked only after the whole
  // text is read.
  for (const std::string& mid : s.bundle) {
    auto it =
        std::find_if(s.media.begin(), s.media.end(), [&](const Media& m) { return m.mid == mid; });
    if (it == s.media.end()) return Bad("a=group:BUNDLE names no m-line " + mid);
  }
  return s;
}

std::string Write(const Session& s) {
  std::string out;
  out.reserve(1024 + 1024 * s.media.size());
  Line(out, "v=0");
  out.append("o=").append(s.origin_user).append(" ").append(s.session_id).append(" ");
  out.append(s.session_version).append(" IN IP4 ").append(s.origin_address).append("\r\n");
  // SDP wants some text after s=, and "-" is the customary filler.
  Line(out, "s=", s.name.empty() ? "-" : s.name);
  Line(out, "t=0 0");
  if (!s.bundle.empty()) {
    out.append("a=group:BUNDLE");
    for (const std::string& mid : s.bundle) out.append(" ").append(mid);
    out.append("\r\n");
  }
  if (s.ice_lite) Line(out, "a=ice-lite");
  WriteTransport(out, s);
  if (!s.msid_semantic.empty()) Line(out, "a=msid-semantic:", s.msid_semantic);
  for (const std::string& o : s.other) Line(out, o);
  for (const Media& m : s.media) WriteMedia(out, m);
  return out;
}

int ExtensionIds::Assign(std::string_view uri) {
  // The ID is the position plus one: the first URI gets 1, the second 2, and asking again for the
  // first returns 1. Assign only appends, so a URI keeps its ID over all offers built with the
  // same object.
  if (int id = Find(uri)) return id;
  // One-byte elements carry IDs 1 to 14, so a fifteenth URI gets 0, and BuildOffer leaves that
  // extension out.
  if (uris_.size() >= 14) return 0;
  uris_.emplace_back(uri);
  return static_cast<int>(uris_.size());
}

int ExtensionIds::Find(std::string_view uri) const {
  auto it = std::find(uris_.begin(), uris_.end(), uri);
  return it == uris_.end() ? 0 : static_cast<int>(it - uris_.begin()) + 1;
}

Session BuildOffer(const OfferParams& p, ExtensionIds& ids) {
  Session s;
  s.session_id = p.session_id.empty() ? "0" : p.session_id;
  s.session_version = std::to_string(p.session_version);
  s.ice_lite = true;
  // The leading space belongs to the value, as it does in a parsed one: the line written is
  // "a=msid-semantic: WMS *".
  s.msid_semantic = " WMS *";
  for (const TrackOffer& t : p.tracks) {
    Media m;
    m.kind = t.kind;
    m.mid = t.mid;
    m.direction = t.direction;
    m.rtcp_mux = true;
    m.rtcp_rsize = true;
    m.ice_ufrag = p.ice_ufrag;
    m.ice_pwd = p.ice_pwd;
    m.fingerprint = p.fingerprint;
    m.setup = "actpass";
    m.codecs = t.codecs;
    for (const Codec& c : t.codecs) m.formats.push_back(std::to_string(c.payload_type));
    for (const std::string& uri : t.extension_uris) {
      if (int id = ids.Assign(uri)) m.extmaps.push_back(Extmap{.id = id, .uri = uri});
    }
    // SSRC 0 marks a section that announces no stream, so it gets neither a cname nor an msid.
    if (t.ssrc != 0) {
      m.ssrcs.push_back(t.ssrc);
      m.cname = t.cname;
      if (!t.stream_id.empty()) m.msid = t.stream_id + " " + t.track_id;
    }
    // The bundled sections share one transport, so the candidates are listed once, in the first.
    if (s.media.empty()) {
      m.candidates = p.candidates;
      m.end_of_candidates = true;
    }
    s.bundle.push_back(t.mid);
    s.media.push_back(std::move(m));
  }
  return s;
}

}  // namespace talvenor::platform::webrtc::sdp
