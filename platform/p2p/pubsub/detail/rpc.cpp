/*
 * Turns RPC bytes into structs and back, and builds the checked messages the router relays.
 * Decoding runs one field walker at each nesting level, with a callback that picks out the known
 * fields, skips the rest and ends the whole decode at the first error or passed limit. Encoding
 * works inside out: a nested message goes into its own buffer first, because its length precedes
 * it. Validating and signing rebuild the signed bytes with the same function, then store the ID
 * and the encoded form beside the message.
 */
#include "platform/p2p/pubsub/detail/rpc.h"

#include "platform/p2p/pb/pb.h"

namespace talvenor::platform::p2p::pubsub::detail {

namespace {

constexpr std::string_view kSignPrefix = "libp2p-pubsub:";
constexpr size_t kSeqnoSize = 8;
constexpr size_t kSignatureSize = 64;

// RPC fields.
constexpr uint32_t kRpcSubscriptions = 1, kRpcPublish = 2, kRpcControl = 3;
// SubOpts.
constexpr uint32_t kSubSubscribe = 1, kSubTopic = 2;
// Message.
constexpr uint32_t kMsgFrom = 1, kMsgData = 2, kMsgSeqno = 3, kMsgTopic = 4, kMsgSignature = 5,
                   kMsgKey = 6;
// ControlMessage and its parts.
constexpr uint32_t kCtlIHave = 1, kCtlIWant = 2, kCtlGraft = 3, kCtlPrune = 4;
constexpr uint32_t kIHaveTopic = 1, kIHaveIds = 2;
constexpr uint32_t kIWantIds = 1;
constexpr uint32_t kGraftTopic = 1;
constexpr uint32_t kPruneTopic = 1, kPruneBackoff = 3;

Error Bad(std::string_view what) { return Error::Detail(ErrBadRpc(), what); }

// Calls f for every field of in; stops at the first error.
template <class F>
Status Fields(std::string_view in, F&& f) {
  pb::Reader r(in);
  for (;;) {
    // Next has three outcomes: an error, a success holding nothing at the end of the input, or a
    // field.
    auto next = r.Next();
    if (!next) return Bad("malformed protobuf");
    if (!*next) return Ok();
    auto st = f(**next);
    if (!st) return st;
  }
}

// Callers test this before reading f.bytes. A known field number with another wire type is skipped
// like an unknown field, not refused.
bool IsBytes(const pb::Field& f) { return f.type == pb::WireType::kBytes; }

// When a field is repeated the last one wins. Unknown fields are dropped here, so they are missing
// from the signing input and from what is forwarded.
Status DecodeMessage(std::string_view in, Message& m) {
  return Fields(in, [&](const pb::Field& f) -> Status {
    if (!IsBytes(f)) return Ok();
    switch (f.number) {
      case kMsgFrom:
        m.from = f.bytes;
        break;
      case kMsgData:
        m.data = f.bytes;
        // Tells empty data from absent data: empty data adds the bytes 12 00 (hex) to the signing
        // input, absent data adds nothing.
        m.has_data = true;
        break;
      case kMsgSeqno:
        m.seqno = f.bytes;
        break;
      case kMsgTopic:
        m.topic = f.bytes;
        break;
      case kMsgSignature:
        m.signature = f.bytes;
        break;
      case kMsgKey:
        m.key = f.bytes;
        break;
      default:
        break;
    }
    return Ok();
  });
}

// An RPC may hold several control fields, and each call adds to the same c. ihave_ids belongs to
// DecodeRpc for that reason: the ID limit spans all IHAVEs of the RPC, not one field.
Status DecodeControl(std::string_view in, const Limits& lim, size_t& ihave_ids, Control& c) {
  return Fields(in, [&](const pb::Field& f) -> Status {
    if (!IsBytes(f)) return Ok();
    switch (f.number) {
      case kCtlIHave: {
        if (c.ihave.size() >= lim.max_control) return Bad("too many ihave");
        IHave h;
        auto st = Fields(f.bytes, [&](const pb::Field& g) -> Status {
          if (!IsBytes(g)) return Ok();
          if (g.number == kIHaveTopic) {
            if (g.bytes.size() > lim.max_topic_length) return Bad("topic too long");
            h.topic = g.bytes;
          } else if (g.number == kIHaveIds) {
            // Counts before storing: with a limit of 5000 the 5000th ID passes and the next fails,
            // however the IDs are spread over IHAVEs.
            if (++ihave_ids > lim.max_ihave_ids) return Bad("too many ihave ids");
            if (g.bytes.size() > lim.max_id_length) return Bad("message id too long");
            h.ids.emplace_back(g.bytes);
          }
          return Ok();
        });
        if (!st) return st;
        c.ihave.push_back(std::move(h));
        return Ok();
      }
      case kCtlIWant:
        return Fields(f.bytes, [&](const pb::Field& g) -> Status {
          if (!IsBytes(g) || g.number != kIWantIds) return Ok();
          // IWANTs are flattened into one list, so its size is already the running total and needs
          // no separate counter.
          if (c.iwant.size() >= lim.max_iwant_ids) return Bad("too many iwant ids");
          if (g.bytes.size() > lim.max_id_length) return Bad("message id too long");
          c.iwant.emplace_back(g.bytes);
          return Ok();
        });
      case kCtlGraft: {
        if (c.graft.size() >= lim.max_control) return Bad("too many graft");
        std::string topic;
        auto st = Fields(f.bytes, [&](const pb::Field& g) -> Status {
          if (IsBytes(g) && g.number == kGraftTopic) topic = g.bytes;
          return Ok();
        });
        if (!st) return st;
        if (topic.size() > lim.max_topic_length) return Bad("topic too long");
        // A GRAFT that names no topic is kept with an empty one; only subscriptions are refused
        // for that.
        c.graft.push_back(std::move(topic));
        return Ok();
      }
      case kCtlPrune: {
        if (c.prune.size() >= lim.max_control) return Bad("too many prune");
        Prune p;
        auto st = Fields(f.bytes, [&](const pb::Field& g) -> Status {
          if (IsBytes(g) && g.number == kPruneTopic) p.topic = g.bytes;
          if (g.type == pb::WireType::kVarint && g.number == kPruneBackoff) {
            // Taken as sent, without a cap. An absent field leaves 0, which means none given.
            p.backoff_seconds = g.varint;
          }
          return Ok();  // peer exchange is off: the peers field is skipped
        });
        if (!st) return st;
        if (p.topic.size() > lim.max_topic_length) return Bad("topic too long");
        c.prune.push_back(std::move(p));
        return Ok();
      }
      default:
        return Ok();
    }
  });
}

// Writes tag, length and bytes; 2 is the wire type for length-delimited fields. Topic "ab" in
// field 4 gives 4 * 8 + 2 = 34, so the bytes are 22 02 61 62 in hex.
void AppendField(std::string& out, uint32_t field, std::string_view bytes) {
  pb::AppendVarint(out, (uint64_t{field} << 3) | 2);
  pb::AppendVarint(out, bytes.size());
  out.append(bytes);
}

// The signed part of a message: every field but signature and key, in field order, each only
// when the author encoded it (js leaves an empty topic out).
std::string SigningInput(const Message& m) {
  std::string out(kSignPrefix);
  // Keep these four lines in step with EncodeMessage, whose output begins with the same bytes. The
  // input is rebuilt from the fields, so a signature made over another field order does not
  // verify.
  if (!m.from.empty()) AppendField(out, kMsgFrom, m.from);
  if (m.has_data) AppendField(out, kMsgData, m.data);
  if (!m.seqno.empty()) AppendField(out, kMsgSeqno, m.seqno);
  if (!m.topic.empty()) AppendField(out, kMsgTopic, m.topic);
  return out;
}

// The author and its key, with the StrictSign structure checks.
Result<std::pair<PeerId, PublicKey>> Author(const Message& m) {
  // The fixed length also keeps IDs unambiguous: the last 8 bytes are the seqno, everything before
  // them the key.
  if (m.seqno.size() != kSeqnoSize) return Error::Detail(ErrInvalidMessage(), "seqno");
  if (m.topic.empty()) return Error::Detail(ErrInvalidMessage(), "no topic");
  if (m.from.empty()) return Error::Detail(ErrInvalidMessage(), "no author");
  auto id = PeerId::FromBytes(m.from);
  if (!id) return Error::Detail(ErrInvalidMessage(), "author");
  PublicKey key;
  if (!m.key.empty()) {
    auto k = PublicKey::Unmarshal(m.key);
    // Without the match, a message could name one peer, carry another's key and still have a
    // signature that verifies.
    if (!k || !id->Matches(*k)) return Error::Detail(ErrInvalidMessage(), "key");
    key = *k;
  } else {
    // With no key field, only a peer ID that contains its key will do; an ID that is a hash of the
    // key fails here.
    auto k = id->ExtractPublicKey();
    if (!k) return Error::Detail(ErrInvalidMessage(), "no key");
    key = *k;
  }
  return std::make_pair(std::move(*id), std::move(key));
}

}  // namespace

const Error& ErrBadRpc() {
  static const Error e = Error::Sentinel("bad rpc");
  return e;
}

const Error& ErrInvalidMessage() {
  static const Error e = Error::Sentinel("invalid message");
  return e;
}

Result<Rpc> DecodeRpc(std::string_view in, const Limits& lim) {
  Rpc rpc;
  size_t ihave_ids = 0;
  auto st = Fields(in, [&](const pb::Field& f) -> Status {
    if (!IsBytes(f)) return Ok();
    switch (f.number) {
      case kRpcSubscriptions: {
        if (rpc.subscriptions.size() >= lim.max_subscriptions) return Bad("too many subscriptions");
        SubOpt s;
        auto sub = Fields(f.bytes, [&](const pb::Field& g) -> Status {
          // Any nonzero value subscribes. A missing field leaves false, so the entry counts as an
          // unsubscribe.
          if (g.number == kSubSubscribe && g.type == pb::WireType::kVarint) s.subscribe = g.varint;
          if (g.number == kSubTopic && IsBytes(g)) s.topic = g.bytes;
          return Ok();
        });
        if (!sub) return sub;
        if (s.topic.empty() || s.topic.size() > lim.max_topic_length) return Bad("subscription");
        rpc.subscriptions.push_back(std::move(s));
        return Ok();
      }
      case kRpcPublish: {
        if (rpc.publish.size() >= lim.max_messages) return Bad("too many messages");
        Message m;
        // Only broken protobuf fails the RPC here. A message lacking a seqno, say, decodes fine
        // and is refused on its own by Validate.
        auto msg = DecodeMessage(f.bytes, m);
        if (!msg) return msg;
        rpc.publish.push_back(std::move(m));
        return Ok();
      }
      case kRpcControl:
        return DecodeControl(f.bytes, lim, ihave_ids, rpc.control);
      default:
        return Ok();
    }
  });
  // One bad field discards everything decoded before it; callers never get a partial RPC.
  if (!st) return st.error();
  return rpc;
}

std::string EncodeMessage(const Message& m) {
  std::string out;
  // Only a size hint; the string grows if the output is longer.
  out.reserve(m.from.size() + m.data.size() + m.topic.size() + m.key.size() + 96);
  if (!m.from.empty()) AppendField(out, kMsgFrom, m.from);
  if (m.has_data) AppendField(out, kMsgData, m.data);
  if (!m.seqno.empty()) AppendField(out, kMsgSeqno, m.seqno);
  if (!m.topic.empty()) AppendField(out, kMsgTopic, m.topic);
  if (!m.signature.empty()) AppendField(out, kMsgSignature, m.signature);
  if (!m.key.empty()) AppendField(out, kMsgKey, m.key);
  return out;
}

// Takes encoded bytes, such as Checked::encoded, so one encoding can serve the RPCs of many peers.
void AppendPublished(std::string& rpc, std::string_view encoded_message) {
  AppendField(rpc, kRpcPublish, encoded_message);
}

void AppendSubscriptions(std::string& rpc, const std::vector<SubOpt>& subs) {
  for (const auto& s : subs) {
    pb::Writer w;
    w.Varint(kSubSubscribe, s.subscribe ? 1 : 0);
    w.Bytes(kSubTopic, s.topic);
    AppendField(rpc, kRpcSubscriptions, w.data());
  }
}

void AppendControl(std::string& rpc, const Control& c) {
  // Without this, an empty control would still add a zero-length field to the RPC.
  if (c.Empty()) return;
  pb::Writer w;
  for (const auto& h : c.ihave) {
    pb::Writer g;
    g.Bytes(kIHaveTopic, h.topic);
    for (const auto& id : h.ids) g.Bytes(kIHaveIds, id);
    w.Bytes(kCtlIHave, g.data());
  }
  // All IDs go into a single IWANT, whereas each IHAVE, GRAFT and PRUNE gets its own entry.
  if (!c.iwant.empty()) {
    pb::Writer g;
    for (const auto& id : c.iwant) g.Bytes(kIWantIds, id);
    w.Bytes(kCtlIWant, g.data());
  }
  for (const auto& t : c.graft) {
    pb::Writer g;
    g.Bytes(kGraftTopic, t);
    w.Bytes(kCtlGraft, g.data());
  }
  for (const auto& p : c.prune) {
    pb::Writer g;
    g.Bytes(kPruneTopic, p.topic);
    if (p.backoff_seconds > 0) g.Varint(kPruneBackoff, p.backoff_seconds);
    w.Bytes(kCtlPrune, g.data());
  }
  AppendField(rpc, kRpcControl, w.data());
}

std::string EncodeRpc(const Rpc& rpc) {
  std::string out;
  AppendSubscriptions(out, rpc.subscriptions);
  for (const auto& m : rpc.publish) AppendPublished(out, EncodeMessage(m));
  AppendControl(out, rpc.control);
  return out;
}

Result<std::string> MessageId(const Message& m) {
  auto author = Author(m);
  if (!author) return author.error();
  // Built from the resolved key, not m.key, so the ID is the same whether the key was sent or
  // taken from the peer ID. Validate and Sign must use the same formula, or lookups by this ID
  // would miss.
  std::string id = author->second.Marshal() + m.seqno;
  return Result<std::string>(boost::system::in_place_value, std::move(id));
}

Result<CheckedPtr> Validate(Message m) {
  auto author = Author(m);
  if (!author) return author.error();
  // Signatures of any other length are refused before the costlier Verify.
  if (m.signature.size() != kSignatureSize) return Error::Detail(ErrInvalidMessage(), "signature");
  if (!author->second.Verify(SigningInput(m), m.signature)) {
    return Error::Detail(ErrInvalidMessage(), "signature");
  }
  auto c = std::make_shared<Checked>();
  // The ID and the encoding read m, so both must come before m is moved into the result.
  c->id = author->second.Marshal() + m.seqno;
  c->author = std::move(author->first);
  c->encoded = EncodeMessage(m);
  c->msg = std::move(m);
  return CheckedPtr(std::move(c));
}

// The caller must give a fresh seqno for each message: the same key and seqno give the same ID,
// which the router would take for a message already seen.
Result<CheckedPtr> Sign(const PrivateKey& key, std::string topic, std::string data,
                        std::string seqno) {
  // A plain error, not ErrInvalidMessage: the key is missing, whatever the message holds.
  if (key.Empty()) return Error("pubsub: no signing key");
  if (seqno.size() != kSeqnoSize) return Error::Detail(ErrInvalidMessage(), "seqno");
  if (topic.empty()) return Error::Detail(ErrInvalidMessage(), "no topic");
  auto c = std::make_shared<Checked>();
  const PublicKey pub = key.Public();
  c->author = PeerId::FromPublicKey(pub);
  Message& m = c->msg;
  m.from = c->author.Bytes();
  m.data = std::move(data);
  m.has_data = true;
  m.seqno = std::move(seqno);
  m.topic = std::move(topic);
  // Every signed field must be set by now. The key may follow, since the signature does not cover
  // it.
  m.signature = key.Sign(SigningInput(m));
  m.key = pub.Marshal();
  // m.key holds the marshalled public key, so this equals the ID that Validate computes at the
  // receiver.
  c->id = m.key + m.seqno;
  c->encoded = EncodeMessage(m);
  return CheckedPtr(std::move(c));
}

}  // namespace talvenor::platform::p2p::pubsub::detail
