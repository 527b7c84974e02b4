/*
 * Converts Ed25519 keys to and from the libp2p protobuf encoding and derives peer IDs from the
 * encoded public key. Both Unmarshal methods decode the message, check the key type and then go
 * through FromRaw, so raw and encoded keys meet the same checks. A peer ID is a multihash over the
 * output of PublicKey::Marshal, so changing that encoding would change the IDs. Text peer IDs are
 * decoded to bytes and end in PeerId::FromBytes, which validates the multihash before storing it.
 */
#include "platform/p2p/keys/keys.h"

#include "platform/encoding/encoding.h"
#include "platform/p2p/multiformats/multiformats.h"
#include "platform/p2p/pb/pb.h"

namespace talvenor::platform::p2p {
namespace {

constexpr size_t kPublicLen = crypto::kEd25519PublicKeySize;
constexpr size_t kSecretLen = crypto::kEd25519PrivateKeySize;
constexpr size_t kSeedLen = crypto::kEd25519SeedSize;

// data is a view and owns nothing, so the buffer behind it must stay alive while it is read. A
// type of -1 means that no type field has been seen.
struct KeyMessage {
  int64_t type = -1;
  std::string_view data;
};

Result<KeyMessage> DecodeKeyMessage(std::string_view encoded) {
  KeyMessage m;
  bool have_data = false;
  pb::Reader r(encoded);
  // Fields are accepted in either order, other field numbers and wire types are skipped, and a
  // repeated field overwrites the earlier one.
  for (;;) {
    auto f = r.Next();
    if (!f) return f.error();
    if (!*f) break;
    if ((*f)->number == 1 && (*f)->type == pb::WireType::kVarint) {
      m.type = static_cast<int64_t>((*f)->varint);
    } else if ((*f)->number == 2 && (*f)->type == pb::WireType::kBytes) {
      m.data = (*f)->bytes;
      have_data = true;
    }
  }
  if (m.type < 0) return Error("key: missing key type");
  if (!have_data) return Error("key: missing key data");
  return m;
}

std::string EncodeKeyMessage(std::string_view data) {
  pb::Writer w;
  // Type goes before data. Peer IDs inline or hash these exact bytes, so the order is part of the
  // identity.
  w.Varint(1, static_cast<uint64_t>(KeyType::kEd25519));
  w.Bytes(2, data);
  return w.Take();
}

// Called only after the Ed25519 comparison has failed, which is why type 1 has no case here.
Error UnsupportedType(int64_t type) {
  switch (type) {
    case 0:
      return Error("key: unsupported key type RSA");
    case 2:
      return Error("key: unsupported key type Secp256k1");
    case 3:
      return Error("key: unsupported key type ECDSA");
    default:
      return Errorf("key: unknown key type %lld", static_cast<long long>(type));
  }
}

}  // namespace

Result<PublicKey> PublicKey::FromRaw(std::string_view raw) {
  auto key = crypto::Ed25519PublicKey::FromBytes(raw);
  if (!key) return key.error();
  return PublicKey(*key);
}

Result<PublicKey> PublicKey::Unmarshal(std::string_view encoded) {
  auto m = DecodeKeyMessage(encoded);
  if (!m) return m.error();
  if (m->type != static_cast<int64_t>(KeyType::kEd25519)) return UnsupportedType(m->type);
  return FromRaw(m->data);
}

std::string PublicKey::Marshal() const { return EncodeKeyMessage(Raw()); }

bool PublicKey::Verify(std::string_view message, std::string_view signature) const {
  return key_ && crypto::Verify(*key_, message, signature);
}

Result<PrivateKey> PrivateKey::Generate() {
  auto key = crypto::Ed25519PrivateKey::Generate();
  if (!key) return key.error();
  return PrivateKey(*key);
}

Result<PrivateKey> PrivateKey::FromSeed(std::string_view seed) {
  auto key = crypto::Ed25519PrivateKey::FromSeed(seed);
  if (!key) return key.error();
  return PrivateKey(*key);
}

Result<PrivateKey> PrivateKey::FromRaw(std::string_view raw) {
  auto key = crypto::Ed25519PrivateKey::FromBytes(raw);
  if (!key) return key.error();
  // A key file whose public half does not belong to its seed would sign with one identity and
  // announce another.
  if (!key->MatchesSeed()) return Error("ed25519 private key: public half does not match the seed");
  return PrivateKey(*key);
}

Result<PrivateKey> PrivateKey::Unmarshal(std::string_view encoded) {
  auto m = DecodeKeyMessage(encoded);
  if (!m) return m.error();
  if (m->type != static_cast<int64_t>(KeyType::kEd25519)) return UnsupportedType(m->type);
  // Old encoders appended a redundant copy of the public key (96 bytes); accept and check it.
  if (m->data.size() == kSecretLen + kPublicLen) {
    // In the 96-byte form, bytes 64 to 95 must repeat bytes 32 to 63, the public half of the
    // private key.
    if (m->data.substr(kSecretLen) != m->data.substr(kSeedLen, kPublicLen)) {
      return Error("ed25519 private key: redundant public key does not match");
    }
    // The extra copy is dropped here, and FromRaw still checks the public half against the seed.
    return FromRaw(m->data.substr(0, kSecretLen));
  }
  return FromRaw(m->data);
}

std::string PrivateKey::Marshal() const { return EncodeKeyMessage(Raw()); }

PublicKey PrivateKey::Public() const { return key_ ? PublicKey(key_->Public()) : PublicKey(); }

std::string PrivateKey::Sign(std::string_view message) const {
  return key_ ? crypto::Sign(*key_, message) : std::string();
}

}  // namespace talvenor::platform::p2p

namespace talvenor::platform::p2p {

PeerId PeerId::FromPublicKey(const PublicKey& key) {
  std::string encoded = key.Marshal();
  PeerId id;
  // An Ed25519 key encodes to 36 bytes: 2 for the type, 2 for the data tag and length, and 32 of
  // key. That fits the inline limit, so the ID contains the key itself.
  id.bytes_ =
      encoded.size() <= kMaxInlineKeyLength ? MultihashIdentity(encoded) : MultihashSha256(encoded);
  return id;
}

Result<PeerId> PeerId::FromBytes(std::string_view multihash) {
  auto ok = CheckPeerIdMultihash(multihash);
  if (!ok) return Error::Wrap("peer id", ok.error());
  PeerId id;
  id.bytes_.assign(multihash);
  return id;
}

Result<PeerId> PeerId::Parse(std::string_view text) {
  if (text.empty()) return Error("peer id: empty text");
  // An identity multihash starts with a zero byte, which base58 writes as '1', and a sha2-256 one
  // starts "Qm". Neither clashes with the 'b' or 'z' that opens a CID text.
  if (text[0] == '1' || text[0] == 'Q') {
    auto raw = encoding::Base58Decode(text);
    if (!raw) return Error::Wrap("peer id", raw.error());
    return FromBytes(*raw);
  }
  auto cid = ParseCid(text);
  if (!cid) return Error::Wrap("peer id", cid.error());
  // A CID of other content can hold an equally valid multihash, so the codec is what marks it as a
  // peer ID.
  if (cid->codec != kCodecLibp2pKey) return Error("peer id: cid codec is not libp2p-key");
  return FromBytes(cid->multihash);
}

std::string PeerId::ToString() const { return encoding::Base58Encode(bytes_); }

Result<PublicKey> PeerId::ExtractPublicKey() const {
  auto mh = DecodeMultihash(bytes_);
  if (!mh) return Error::Wrap("peer id", mh.error());
  if (mh->code != kMhIdentity) return Error("peer id: key is hashed, not inlined");
  return PublicKey::Unmarshal(mh->digest);
}

bool PeerId::Matches(const PublicKey& key) const {
  // Recomputes the ID instead of extracting the key, so hashed IDs can be matched too.
  return !bytes_.empty() && FromPublicKey(key).bytes_ == bytes_;
}

}  // namespace talvenor::platform::p2p
