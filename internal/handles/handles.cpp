/*
 * Checks, signs-over and converts the two messages about a channel handle: the record that claims
 * it and the release that gives it up. Decoding fills a struct from JSON without judging it, so a
 * caller must run Verify before relying on the content. Verify rebuilds the canonical text from
 * the fields and checks the creator's signature over that, not over the JSON received. The
 * canonical texts and the proof-of-work payload are therefore a fixed format: a changed byte makes
 * existing signatures or nonces fail.
 */
#include "internal/handles/handles.h"

#include "internal/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"

namespace talvenor::handles {

namespace json = platform::json;
using platform::encoding::RawUrlDecode;

// Each of these functions keeps its error in a local static, which is built once on first use,
// even with several threads, and is usable during the start-up of other files.
const Error& ErrBadFormat() {
  static const Error e = Error::Sentinel("bad_format");
  return e;
}
const Error& ErrEmptyMultiaddrs() {
  static const Error e = Error::Sentinel("empty_multiaddrs");
  return e;
}
const Error& ErrBadPow() {
  static const Error e = Error::Sentinel("bad_pow");
  return e;
}
const Error& ErrBadSig() {
  static const Error e = Error::Sentinel("bad_sig");
  return e;
}
const Error& ErrStale() {
  static const Error e = Error::Sentinel("stale");
  return e;
}

// Hashes the payload directly followed by the decoded nonce and counts zero bits from the front. A
// difficulty of 10 needs a first byte of 0 and the top two bits of the second clear. A difficulty
// of 0 would accept any hash, so the caller has to enforce a minimum.
bool CheckPOW(std::string_view payload, std::string_view nonce, int difficulty) {
  std::string input;
  input.reserve(payload.size() + nonce.size());
  input.append(payload).append(nonce);
  return crypto::LeadingZeroBits(crypto::Sha256(input)) >= difficulty;
}

// Lengths are in bytes and both bounds are inclusive. Upper-case letters and bytes outside ASCII
// are refused, not converted, so a name has one spelling.
bool MatchesNameRule(std::string_view name, size_t min_len, size_t max_len) {
  if (name.size() < min_len || name.size() > max_len) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

namespace {

constexpr size_t kHandleMin = 3;
constexpr size_t kHandleMax = 32;

// The channel ID and key are tested just for being non-empty; whether the key decodes is found out
// in SignedBy.
bool WellFormed(std::string_view handle, std::string_view channel_id,
                std::string_view creator_pub_key) {
  return MatchesNameRule(handle, kHandleMin, kHandleMax) && !channel_id.empty() &&
         !creator_pub_key.empty();
}

// A key or signature that does not decode gives false, like a wrong signature, so callers report
// ErrBadSig for all three.
bool SignedBy(std::string_view creator_pub_key, std::string_view sig_b64,
              const std::string& canonical) {
  auto key = crypto::DecodePublicKey(creator_pub_key);
  if (!key) return false;
  auto sig = RawUrlDecode(sig_b64);
  if (!sig) return false;
  return crypto::Verify(*key, canonical, *sig);
}

// The canonical object is written by hand: its keys are fixed and already in byte order, and
// json::Quote gives the standard encoder's escaping.
void AppendMember(std::string& out, std::string_view key, std::string_view raw_value) {
  // Expects out to begin with the opening brace: a size of 1 means no member has been written yet,
  // so no comma is due. The value must be valid JSON already, with strings quoted by the caller.
  if (out.size() > 1) out.push_back(',');
  json::AppendQuoted(out, key);
  out.push_back(':');
  out.append(raw_value);
}

}  // namespace

// The first failing check decides the error, so the order is visible to callers. The hash and the
// signature check come after the simple field checks.
Status ChannelHandleRecord::Verify() const {
  if (!WellFormed(handle, channel_id, creator_pub_key)) return ErrBadFormat();
  if (hn_multiaddrs.empty()) return ErrEmptyMultiaddrs();
  // The difficulty is the record's own claim, so it is held to the minimum before the nonce is
  // measured against it.
  if (pow_difficulty < kMinPowDifficulty) return ErrBadPow();
  auto nonce = RawUrlDecode(pow_nonce);
  if (!nonce) return ErrBadPow();
  if (!CheckPOW(PowPayload(), *nonce, pow_difficulty)) return ErrBadPow();
  if (!SignedBy(creator_pub_key, sig_b64, Canonical())) return ErrBadSig();
  return platform::Ok();
}

// Members must stay in byte order of their keys, so a new one has to be placed by name. The
// signature is left out, as it cannot cover itself.
std::string ChannelHandleRecord::Canonical() const {
  std::string out = "{";
  AppendMember(out, "channel_id", json::Quote(channel_id));
  AppendMember(out, "creator_pub_key", json::Quote(creator_pub_key));
  AppendMember(out, "handle", json::Quote(handle));
  // to_string promotes the 8-bit value to int, so 20 is written as the digits "20" and not as a
  // character.
  AppendMember(out, "pow_difficulty", std::to_string(pow_difficulty));
  AppendMember(out, "pow_nonce", json::Quote(pow_nonce));
  AppendMember(out, "ts", std::to_string(ts));
  out.push_back('}');
  return out;
}

// Joins the fields with bars, for example "abc|c1|K|5" for handle abc, channel c1, key K and ts 5.
// The nonce is absent because CheckPOW appends it.
std::string ChannelHandleRecord::PowPayload() const {
  std::string out;
  out.append(handle).append("|").append(channel_id).append("|").append(creator_pub_key);
  out.append("|").append(std::to_string(ts));
  return out;
}

std::string EncodeHandleRecord(const ChannelHandleRecord& rec) {
  json::Writer w;
  w.String("handle", rec.handle)
      .String("channel_id", rec.channel_id)
      .String("creator_pub_key", rec.creator_pub_key)
      .StringList("hn_multiaddrs", rec.hn_multiaddrs)
      .Int("ts", rec.ts)
      .Uint("pow_difficulty", rec.pow_difficulty)
      .String("pow_nonce", rec.pow_nonce)
      .String("sig_b64", rec.sig_b64);
  return std::move(w).Text();
}

Result<ChannelHandleRecord> DecodeHandleRecord(std::string_view text) {
  auto r = json::Reader::Parse(text);
  if (!r) return r.error();
  ChannelHandleRecord rec;
  r->String("handle", &rec.handle);
  r->String("channel_id", &rec.channel_id);
  r->String("creator_pub_key", &rec.creator_pub_key);
  r->StringList("hn_multiaddrs", &rec.hn_multiaddrs);
  r->Int64("ts", &rec.ts);
  r->Uint8("pow_difficulty", &rec.pow_difficulty);
  r->String("pow_nonce", &rec.pow_nonce);
  r->String("sig_b64", &rec.sig_b64);
  // The field reads above do not check their results; a failure is kept in the reader and tested
  // once here, before rec is handed out.
  if (!r->ok()) return r->status().error();
  return rec;
}

Status ChannelHandleRelease::Verify(std::chrono::system_clock::time_point now) const {
  if (!WellFormed(handle, channel_id, creator_pub_key)) return ErrBadFormat();
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const int64_t window_ms = std::chrono::milliseconds(kReleaseWindow).count();
  // Compared as a difference each way so that no sum of a hostile ts can overflow.
  if (ts < now_ms - window_ms || ts > now_ms + window_ms) return ErrStale();
  if (!SignedBy(creator_pub_key, sig_b64, Canonical())) return ErrBadSig();
  return platform::Ok();
}

std::string ChannelHandleRelease::Canonical() const {
  std::string out = "{";
  AppendMember(out, "channel_id", json::Quote(channel_id));
  AppendMember(out, "creator_pub_key", json::Quote(creator_pub_key));
  AppendMember(out, "handle", json::Quote(handle));
  // The value carries its own quotes because AppendMember writes it raw. This member sets the text
  // apart from a record's, so a signature on one cannot serve for the other.
  AppendMember(out, "op", "\"release\"");
  AppendMember(out, "ts", std::to_string(ts));
  out.push_back('}');
  return out;
}

// The "op" member of the signed text is not sent; Canonical adds it again when the receiver
// verifies.
std::string EncodeHandleRelease(const ChannelHandleRelease& rel) {
  json::Writer w;
  w.String("handle", rel.handle)
      .String("channel_id", rel.channel_id)
      .String("creator_pub_key", rel.creator_pub_key)
      .Int("ts", rel.ts)
      .String("sig_b64", rel.sig_b64);
  return std::move(w).Text();
}

Result<ChannelHandleRelease> DecodeHandleRelease(std::string_view text) {
  auto r = json::Reader::Parse(text);
  if (!r) return r.error();
  ChannelHandleRelease rel;
  r->String("handle", &rel.handle);
  r->String("channel_id", &rel.channel_id);
  r->String("creator_pub_key", &rel.creator_pub_key);
  r->Int64("ts", &rel.ts);
  r->String("sig_b64", &rel.sig_b64);
  // As with records, success means that the fields could be read; the time window and signature
  // are still unchecked.
  if (!r->ok()) return r->status().error();
  return rel;
}

}  // namespace talvenor::handles
