/*
 * Encodes and decodes the self-describing formats libp2p addresses are made of: multihashes, CIDs
 * and multiaddrs, with the base32 code CID texts need. The layers build on each other: a CID wraps
 * a multihash, and a /p2p component of a multiaddr holds one. A Multiaddr stores only its binary
 * form. Parse and FromBytes check their input against the protocol table before storing it, and
 * the accessors walk those bytes again through Components. That walk and the code using its
 * results rely on the earlier checks, so a new way of filling bytes_ must keep to the same rules.
 */
#include "platform/p2p/multiformats/multiformats.h"

#include <arpa/inet.h>

#include <charconv>

#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"

namespace talvenor::platform::p2p {
namespace {

// Reads a varint from the front of in and advances it.
Result<uint64_t> TakeUvarint(std::string_view& in) {
  auto r = encoding::ReadUvarint(in);
  if (!r) return r.error();
  // Reached only on success, so a failed read leaves the caller's view where it was.
  in.remove_prefix(r->length);
  return r->value;
}

void Put(std::string& out, uint64_t v) { (void)encoding::AppendUvarint(out, v); }

Result<std::string> Bytes(std::string s) { return {boost::system::in_place_value, std::move(s)}; }

}  // namespace

// ---------------------------------------------------------------- multihash

std::string MultihashIdentity(std::string_view data) {
  std::string out;
  // Layout is code, length, data: "abc" becomes 00 03 61 62 63.
  Put(out, kMhIdentity);
  Put(out, data.size());
  out.append(data);
  return out;
}

std::string MultihashSha256(std::string_view data) {
  const crypto::Sha256Digest digest = crypto::Sha256(data);
  std::string out;
  // The result is 34 bytes: 0x12 for the hash, 0x20 for the length, then the 32-byte digest.
  Put(out, kMhSha256);
  Put(out, digest.size());
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return out;
}

Result<Multihash> DecodeMultihash(std::string_view bytes) {
  auto code = TakeUvarint(bytes);
  if (!code) return Error::Wrap("multihash code", code.error());
  auto len = TakeUvarint(bytes);
  if (!len) return Error::Wrap("multihash length", len.error());
  if (*len > kMaxDigestLen)
    return Errorf("multihash: digest of %llu bytes is too long",
                  static_cast<unsigned long long>(*len));
  // By now bytes holds only what follows the two varints. Requiring an exact match refuses
  // trailing bytes as well as a short digest.
  if (*len != bytes.size()) return Error("multihash: digest length does not match");
  if (*code == kMhSha256 && *len != 32) return Error("multihash: sha2-256 digest must be 32 bytes");
  return Multihash{*code, std::string(bytes)};
}

// Only these two print as the base58 forms ("1..." and "Qm...") that text readers accept.
Status CheckPeerIdMultihash(std::string_view multihash) {
  auto d = DecodeMultihash(multihash);
  if (!d) return d.error();
  if (d->code != kMhIdentity && d->code != kMhSha256) {
    return Error("multihash is neither identity nor sha2-256");
  }
  // PeerId::FromPublicKey hashes an encoded key above this length, so accepting it inlined would
  // give one key two different IDs.
  if (d->code == kMhIdentity && d->digest.size() > kMaxInlineKeyLength) {
    return Error("inlined key too long");
  }
  return Ok();
}

// ---------------------------------------------------------------- base32

namespace {
constexpr char kB32[] = "abcdefghijklmnopqrstuvwxyz234567";
}

std::string Base32Encode(std::string_view data) {
  std::string out;
  // Rounds the bit count up to whole characters: 2 bytes are 16 bits, so (16 + 4) / 5 = 4
  // characters.
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t buf = 0;
  int bits = 0;
  for (unsigned char c : data) {
    // Old bits are never cleared but shift out at the top. At most 4 unread bits are carried over,
    // so 12 are pending at most, and the mask of 31 hides the stale ones.
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kB32[(buf >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The last bits are padded with zeros on the right. The byte 0x66 gives 01100 and then 110,
  // padded to 11000, which are 12 and 24 and print as "my".
  if (bits > 0) out.push_back(kB32[(buf << (5 - bits)) & 31]);
  return out;
}

Result<std::string> Base32Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 5 / 8);
  uint32_t buf = 0;
  int bits = 0;
  for (char ch : text) {
    int v;
    // Only the lowercase alphabet is accepted; uppercase letters and '=' padding are errors.
    if (ch >= 'a' && ch <= 'z') {
      v = ch - 'a';
    } else if (ch >= '2' && ch <= '7') {
      v = ch - '2' + 26;
    } else {
      return Error("base32: invalid character");
    }
    buf = (buf << 5) | static_cast<uint32_t>(v);
    bits += 5;
    // One test is enough: at most 7 bits are carried over and 5 are added, so no more than one
    // byte is ready.
    if (bits >= 8) {
      out.push_back(static_cast<char>((buf >> (bits - 8)) & 0xff));
      bits -= 8;
    }
    // Clears the bits already written out, so that buf holds just the unread ones. The check after
    // the loop depends on this.
    buf &= (1u << bits) - 1;
  }
  // Leftover bits must be padding zeros, and no whole character may be left over.
  if (bits >= 5 || buf != 0) return Error("base32: invalid trailing bits");
  return Bytes(std::move(out));
}

// ---------------------------------------------------------------- CID

std::string Cid::Bytes() const {
  // Version 0 has no version or codec prefix; its bytes are the bare multihash.
  if (version == 0) return multihash;
  std::string out;
  Put(out, version);
  Put(out, codec);
  out += multihash;
  return out;
}

std::string Cid::ToString() const {
  if (version == 0) return encoding::Base58Encode(multihash);
  // 'b' is the multibase prefix for lowercase base32 without padding.
  std::string out = "b";
  out += Base32Encode(Bytes());
  return out;
}

// The data is carried inside the CID itself instead of being hashed.
Cid RawIdentityCid(std::string_view data) { return Cid{1, kCodecRaw, MultihashIdentity(data)}; }

Result<Cid> DecodeCid(std::string_view bytes) {
  // A v0 CID is a bare sha2-256 multihash, which starts 0x12 0x20.
  if (bytes.size() == 34 && bytes[0] == 0x12 && bytes[1] == 0x20) {
    return Cid{0, kCodecDagPb, std::string(bytes)};
  }
  std::string_view in = bytes;
  auto version = TakeUvarint(in);
  if (!version) return Error::Wrap("cid version", version.error());
  if (*version != 1) return Error("cid: unsupported version");
  auto codec = TakeUvarint(in);
  if (!codec) return Error::Wrap("cid codec", codec.error());
  // DecodeMultihash takes its view by value, so in still spans the whole multihash and can be
  // stored below. It also refuses bytes after the digest.
  auto mh = DecodeMultihash(in);
  if (!mh) return Error::Wrap("cid", mh.error());
  return Cid{1, *codec, std::string(in)};
}

Result<Cid> ParseCid(std::string_view text) {
  // Checked before decoding so that the work spent on a long text stays bounded.
  if (text.size() > encoding::kMaxBase58Text) return Error("cid: text too long");
  // 46 characters starting with "Qm" are the base58 form of a 34-byte sha2-256 multihash, written
  // without a multibase prefix.
  if (text.size() == 46 && text.substr(0, 2) == "Qm") {
    auto raw = encoding::Base58Decode(text);
    if (!raw) return Error::Wrap("cid", raw.error());
    return DecodeCid(*raw);
  }
  if (text.empty()) return Error("cid: empty text");
  // Starts as the error, so a prefix other than 'b' or 'z' falls through to the check below.
  Result<std::string> raw = Error("cid: unsupported multibase");
  if (text[0] == 'b') {
    raw = Base32Decode(text.substr(1));
  } else if (text[0] == 'z') {
    raw = encoding::Base58Decode(text.substr(1));
  }
  if (!raw) return Error::Wrap("cid", raw.error());
  auto cid = DecodeCid(*raw);
  // DecodeCid recognises version 0 by its bytes alone, so 'z' followed by a "Qm" text would
  // otherwise pass. Version 0 has only the bare form.
  if (cid && cid->version == 0) return Error("cid: v0 inside a multibase text");
  return cid;
}

// ---------------------------------------------------------------- multiaddr

namespace {

// The kind decides how a value is parsed, checked, stored and printed. A new kind needs attention
// in each switch below: the default branches treat it as length-prefixed and accept its binary
// value unchecked.
enum class Kind { kFlag, kIp4, kIp6, kPort, kText, kP2p };

struct Protocol {
  uint64_t code;
  std::string_view name;
  Kind kind;
};

constexpr Protocol kProtocols[] = {
    {proto::kIp4, "ip4", Kind::kIp4},         {proto::kTcp, "tcp", Kind::kPort},
    {proto::kIp6, "ip6", Kind::kIp6},         {proto::kIp6Zone, "ip6zone", Kind::kText},
    {proto::kDns, "dns", Kind::kText},        {proto::kDns4, "dns4", Kind::kText},
    {proto::kDns6, "dns6", Kind::kText},      {proto::kDnsaddr, "dnsaddr", Kind::kText},
    {proto::kUdp, "udp", Kind::kPort},        {proto::kP2pCircuit, "p2p-circuit", Kind::kFlag},
    {proto::kP2p, "p2p", Kind::kP2p},         {proto::kTls, "tls", Kind::kFlag},
    {proto::kNoise, "noise", Kind::kFlag},    {proto::kQuic, "quic", Kind::kFlag},
    {proto::kQuicV1, "quic-v1", Kind::kFlag}, {proto::kWebtransport, "webtransport", Kind::kFlag},
    {proto::kWs, "ws", Kind::kFlag},          {proto::kWss, "wss", Kind::kFlag},
};

// Text values (DNS names, zones) are bounded so that a hostile binary address cannot carry a
// megabyte-long name.
constexpr size_t kMaxTextValue = 255;
// Both forms share one bound on their text, so that every binary address we accept can also be
// printed and read back.
constexpr size_t kMaxText = 4096;
constexpr size_t kMaxBinary = 4096;

// Returns a pointer into the static table, so it stays valid for the life of the program; null
// means an unknown code.
const Protocol* ByCode(uint64_t code) {
  for (const auto& p : kProtocols) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

const Protocol* ByName(std::string_view name) {
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  if (name == "ipfs") return ByCode(proto::kP2p);  // the old name of /p2p
  return nullptr;
}

Result<std::string> ValueFromText(const Protocol& p, std::string_view text) {
  switch (p.kind) {
    case Kind::kFlag:
      return Bytes(std::string());
    case Kind::kIp4: {
      in_addr a;
      // inet_pton needs a terminated string, which a string_view does not promise.
      std::string t(text);
      if (inet_pton(AF_INET, t.c_str(), &a) != 1)
        return Errorf("invalid ip4 address %s", t.c_str());
      // inet_pton already writes network byte order, so the bytes are copied without swapping.
      return Bytes(std::string(reinterpret_cast<const char*>(&a), 4));
    }
    case Kind::kIp6: {
      in6_addr a;
      std::string t(text);
      if (inet_pton(AF_INET6, t.c_str(), &a) != 1)
        return Errorf("invalid ip6 address %s", t.c_str());
      return Bytes(std::string(reinterpret_cast<const char*>(&a), 16));
    }
    case Kind::kPort: {
      unsigned v = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text must be digits and in range, so "80x" and "65536" fail. Leading zeros are
      // refused, as in "080", to leave one spelling for each port; a lone "0" is allowed.
      if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v > 65535 ||
          (text.size() > 1 && text[0] == '0')) {
        return Errorf("invalid port %.*s", static_cast<int>(text.size()), text.data());
      }
      std::string out(2, '\0');
      // High byte first: 4001 is 0x0FA1 and is stored as 0F A1.
      out[0] = static_cast<char>(v >> 8);
      out[1] = static_cast<char>(v & 0xff);
      return Bytes(std::move(out));
    }
    case Kind::kText:
      if (text.empty() || text.size() > kMaxTextValue) return Error("invalid name value");
      return Bytes(std::string(text));
    case Kind::kP2p: {
      Result<std::string> mh = Error("invalid peer id");
      // The same split as in PeerId::Parse: base58 multihash for '1' or 'Q', CID text otherwise.
      // Both paths meet at CheckPeerIdMultihash.
      if (!text.empty() && (text[0] == '1' || text[0] == 'Q')) {
        mh = encoding::Base58Decode(text);
      } else {
        auto cid = ParseCid(text);
        if (!cid) return Error::Wrap("invalid peer id", cid.error());
        if (cid->codec != kCodecLibp2pKey)
          return Error("invalid peer id: cid codec is not libp2p-key");
        mh = Bytes(cid->multihash);
      }
      if (!mh) return Error::Wrap("invalid peer id", mh.error());
      auto ok = CheckPeerIdMultihash(*mh);
      if (!ok) return Error::Wrap("invalid peer id", ok.error());
      return mh;
    }
  }
  return Error("unreachable");
}

Status CheckBinaryValue(const Protocol& p, std::string_view v) {
  switch (p.kind) {
    case Kind::kText:
      // A slash inside a name would print as a component separator and read back as a different
      // address. Parse cannot produce one because it splits at slashes.
      if (v.empty() || v.size() > kMaxTextValue || v.find('/') != std::string_view::npos) {
        return Error("multiaddr: invalid name value");
      }
      return Ok();
    case Kind::kP2p: {
      auto ok = CheckPeerIdMultihash(v);
      if (!ok) return Error::Wrap("multiaddr: invalid peer id", ok.error());
      return Ok();
    }
    // Flags, IP addresses and ports accept every bit pattern of the right size, and FromBytes
    // checks the size before calling.
    default:
      return Ok();
  }
}

std::string ValueToText(const Protocol& p, std::string_view v) {
  switch (p.kind) {
    case Kind::kFlag:
      return std::string();
    case Kind::kIp4: {
      char buf[INET_ADDRSTRLEN];
      // Reads exactly 4 bytes from v whatever its size, so the caller must have checked the
      // length; the ip6 case reads 16 in the same way.
      inet_ntop(AF_INET, v.data(), buf, sizeof buf);
      return buf;
    }
    case Kind::kIp6: {
      char buf[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, v.data(), buf, sizeof buf);
      return buf;
    }
    case Kind::kPort:
      // The casts to uint8_t stop bytes of 0x80 and above from being sign-extended where char is
      // signed.
      return std::to_string((static_cast<uint8_t>(v[0]) << 8) | static_cast<uint8_t>(v[1]));
    case Kind::kText:
      return std::string(v);
    case Kind::kP2p:
      return encoding::Base58Encode(v);
  }
  return std::string();
}

size_t FixedSize(Kind k) {
  switch (k) {
    case Kind::kFlag:
      return 0;
    case Kind::kIp4:
      return 4;
    case Kind::kIp6:
      return 16;
    case Kind::kPort:
      return 2;
    default:
      return SIZE_MAX;  // length-prefixed
  }
}

void AppendComponent(std::string& out, const Protocol& p, std::string_view value) {
  Put(out, p.code);
  // Fixed-size values carry no length since the code implies it: a port is the code followed by
  // two bytes, while a DNS name gets its length first.
  if (FixedSize(p.kind) == SIZE_MAX) Put(out, value.size());
  out.append(value);
}

}  // namespace

Result<Multiaddr> Multiaddr::Parse(std::string_view text) {
  if (text.empty() || text[0] != '/') return Error("multiaddr: must begin with /");
  if (text.size() > kMaxText) return Error("multiaddr: too long");
  std::string_view rest = text.substr(1);
  // One trailing slash is tolerated; a lone "/" becomes empty and is refused next.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return Error("multiaddr: empty");
  Multiaddr ma;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    // The npos test is essential: npos + 1 wraps to 0, and substr(0) would start over on the same
    // text. The value split below needs it for the same reason.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    const Protocol* p = ByName(name);
    if (!p)
      return Errorf("multiaddr: unknown protocol %.*s", static_cast<int>(name.size()), name.data());
    std::string_view value_text;
    // A flag takes no value, so the segment after "p2p-circuit" is read as the next protocol name.
    if (p->kind != Kind::kFlag) {
      if (rest.empty())
        return Errorf("multiaddr: protocol %s needs a value", std::string(name).c_str());
      size_t s = rest.find('/');
      value_text = rest.substr(0, s);
      rest = s == std::string_view::npos ? std::string_view() : rest.substr(s + 1);
    }
    auto value = ValueFromText(*p, value_text);
    if (!value) return Error::Wrap("multiaddr", value.error());
    AppendComponent(ma.bytes_, *p, *value);
  }
  return ma;
}

Result<Multiaddr> Multiaddr::FromBytes(std::string_view bytes) {
  if (bytes.empty()) return Error("multiaddr: empty");
  if (bytes.size() > kMaxBinary) return Error("multiaddr: too long");
  std::string_view in = bytes;
  size_t text_size = 0;
  while (!in.empty()) {
    auto code = TakeUvarint(in);
    if (!code) return Error::Wrap("multiaddr: protocol code", code.error());
    const Protocol* p = ByCode(*code);
    if (!p)
      return Errorf("multiaddr: unknown protocol code %llu",
                    static_cast<unsigned long long>(*code));
    size_t size = FixedSize(p->kind);
    if (size == SIZE_MAX) {
      auto len = TakeUvarint(in);
      if (!len) return Error::Wrap("multiaddr: value length", len.error());
      // Compared as a 64-bit number before it is assigned to size.
      if (*len > in.size()) return Error("multiaddr: value past end");
      size = *len;
    }
    // Catches cut-off fixed-size values, such as an ip4 component with 3 bytes left, before
    // anything reads them.
    if (size > in.size()) return Error("multiaddr: value past end");
    auto ok = CheckBinaryValue(*p, in.substr(0, size));
    if (!ok) return ok.error();
    // Adds up the length ToString would give: "/tcp" is 4 and "/4001" is 5, so 9 together. Text
    // can be longer than binary, so the size check on the input is not enough.
    text_size += 1 + p->name.size();
    if (p->kind != Kind::kFlag) text_size += 1 + ValueToText(*p, in.substr(0, size)).size();
    if (text_size > kMaxText) return Error("multiaddr: text form too long");
    in.remove_prefix(size);
  }
  Multiaddr ma;
  ma.bytes_.assign(bytes);
  return ma;
}

Multiaddr Multiaddr::FromTcp(const std::string& ip, uint16_t port) {
  // A colon occurs in IPv6 texts but not in IPv4 ones, so it picks the protocol.
  auto ma = Parse((ip.find(':') != std::string::npos ? "/ip6/" : "/ip4/") + ip + "/tcp/" +
                  std::to_string(port));
  // A bad ip gives an empty address rather than an error, so callers have to test for that.
  return ma ? *ma : Multiaddr();
}

std::vector<MaComponent> Multiaddr::Components() const {
  // bytes_ was validated on construction, so this walk cannot fail.
  std::vector<MaComponent> out;
  std::string_view in = bytes_;
  while (!in.empty()) {
    auto code = TakeUvarint(in);
    if (!code) break;
    const Protocol* p = ByCode(*code);
    if (!p) break;
    size_t size = FixedSize(p->kind);
    if (size == SIZE_MAX) {
      auto len = TakeUvarint(in);
      if (!len) break;
      size = *len;
    }
    if (size > in.size()) break;
    // The value is stored without its length prefix; AppendComponent puts the prefix back when a
    // component is written again.
    out.push_back({*code, std::string(in.substr(0, size))});
    in.remove_prefix(size);
  }
  return out;
}

std::string Multiaddr::ToString() const {
  std::string out;
  for (const auto& c : Components()) {
    // Not null, because Components stops at a code that is not in the table.
    const Protocol* p = ByCode(c.code);
    out += '/';
    out += p->name;
    if (p->kind != Kind::kFlag) {
      out += '/';
      out += ValueToText(*p, c.value);
    }
  }
  return out;
}

Multiaddr Multiaddr::Encapsulate(const Multiaddr& other) const {
  Multiaddr ma;
  // Each component marks its own end by fixed size or length prefix, so the bytes can be joined
  // without a separator.
  ma.bytes_ = bytes_ + other.bytes_;
  return ma;
}

std::optional<std::string> Multiaddr::Value(uint64_t code) const {
  for (auto& c : Components()) {
    // Returns the first match as raw bytes, not text: a port comes back as two bytes. A flag that
    // is present gives an empty string, which differs from nullopt.
    if (c.code == code) return c.value;
  }
  return std::nullopt;
}

std::pair<std::string, Multiaddr> Multiaddr::SplitPeer() const {
  auto comps = Components();
  // Only a final /p2p counts. In "/p2p/A/p2p-circuit/p2p/B" the result is B, and the relay A stays
  // in the remaining address.
  if (comps.empty() || comps.back().code != proto::kP2p) return {std::string(), *this};
  Multiaddr rest;
  for (size_t i = 0; i + 1 < comps.size(); ++i) {
    AppendComponent(rest.bytes_, *ByCode(comps[i].code), comps[i].value);
  }
  return {comps.back().value, rest};
}

std::optional<std::pair<std::string, uint16_t>> Multiaddr::TcpHostPort() const {
  auto comps = Components();
  // TCP must come directly after the host, so an address with another component between them gives
  // nullopt.
  if (comps.size() < 2 || comps[1].code != proto::kTcp) return std::nullopt;
  const Protocol* p = ByCode(comps[0].code);
  if (p->kind != Kind::kIp4 && p->kind != Kind::kIp6 && comps[0].code != proto::kDns &&
      comps[0].code != proto::kDns4 && comps[0].code != proto::kDns6) {
    return std::nullopt;
  }
  // Both index reads are in range because Components cuts a port value to exactly two bytes.
  uint16_t port = static_cast<uint16_t>((static_cast<uint8_t>(comps[1].value[0]) << 8) |
                                        static_cast<uint8_t>(comps[1].value[1]));
  // The host is plain text, with no brackets around an IPv6 address. Components after the port are
  // ignored.
  return std::make_pair(ValueToText(*p, comps[0].value), port);
}

}  // namespace talvenor::platform::p2p
