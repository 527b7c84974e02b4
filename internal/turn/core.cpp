/*
 * Answers TURN clients on one side and peers on the other, leaving socket work to Io. Client
 * datagrams are sorted into ChannelData, Send indications and requests; a request other than
 * Binding must pass Authenticate before a handler acts on it, and data is relayed only under an
 * unexpired permission. Peer datagrams find their allocation by relay id and go back as
 * ChannelData or Data indications. allocations_ owns the records, while by_relay_ and the per-user
 * and per-address counts mirror it, so Allocate and Remove change them together. Replies are built
 * in the shared out_, which the next reply overwrites.
 */
#include "internal/turn/core.h"

#include <algorithm>
#include <cstring>

#include "internal/turn/credentials.h"
#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"

namespace talvenor::turn {

namespace stun = platform::stun;
using stun::Class;
using stun::Message;

// One client's allocation, owned by allocations_ under the client's endpoint; by_relay_ holds a
// plain pointer to the same object, so Remove has to drop both.
struct Core::Allocation {
  uint64_t relay = 0;
  Endpoint client;
  Endpoint relayed;
  // The full username of the Allocate; Authenticate compares later requests with it and answers
  // 441 when they differ.
  std::string username;
  std::string user;  // the public-key half of username, the quota's key
  Clock::time_point expires;
  stun::TransactionId allocate_tid{};
  std::string allocate_response;  // resent to a retransmitted Allocate
  // Keyed by the peer's IPv4 address: a permission covers every port of it.
  std::unordered_map<uint32_t, Clock::time_point> permissions;
  // A binding lapses at its own time, apart from the permission for its peer, so relaying over a
  // channel checks both.
  struct Channel {
    Endpoint peer;
    Clock::time_point expires;
  };
  // channels and channel_of_peer are inverses of each other: ChannelBind writes both and Expire
  // erases from both. The reverse map is keyed by address and port, so two ports of one peer can
  // have two channels.
  std::unordered_map<uint16_t, Channel> channels;
  std::unordered_map<Endpoint, uint16_t, EndpointHash> channel_of_peer;

  // An entry counts as expired from the very instant it names, and one that Expire has not swept
  // yet already fails here. The peer must be IPv4, since to_v4() throws on other addresses.
  bool Permitted(Clock::time_point now, const Endpoint& peer) const {
    auto it = permissions.find(peer.address().to_v4().to_uint());
    return it != permissions.end() && now < it->second;
  }
};

// What Authenticate learned about a request, kept for its handler and for protecting the reply
// with the same key. The two views borrow the request's bytes, so Allocate copies them into
// strings before storing them.
struct Core::Auth {
  std::array<uint8_t, 16> key{};
  // Whether the request used the SHA-256 integrity; Finish answers with the same kind.
  bool sha256 = false;
  std::string_view username;
  std::string_view user;
};

namespace {

// A nonce is 16 hex digits of expiry followed by 8 MAC bytes as hex, 32 characters in total.
// NewNonce and NonceValid must agree on this layout.
constexpr size_t kNonceTimeHex = 16;
constexpr size_t kNonceMacBytes = 8;

// Names the attributes a request may carry without a 420. kData, kPriority and kUseCandidate pass
// although no request handler reads them, while kDontFragment is accepted in Send indications
// alone.
bool KnownRequestAttribute(uint16_t type) {
  switch (type) {
    case stun::attr::kUsername:
    case stun::attr::kMessageIntegrity:
    case stun::attr::kMessageIntegritySha256:
    case stun::attr::kRealm:
    case stun::attr::kNonce:
    case stun::attr::kLifetime:
    case stun::attr::kXorPeerAddress:
    case stun::attr::kData:
    case stun::attr::kRequestedTransport:
    case stun::attr::kRequestedAddressFamily:
    case stun::attr::kEvenPort:
    case stun::attr::kChannelNumber:
    case stun::attr::kPriority:
    case stun::attr::kUseCandidate:
      return true;
    default:
      return false;
  }
}

// The default is also the floor: asking for 60 s gives 600, 1200 gives 1200 and 7200 gives 3600. A
// zero would become 600 too, which is why Refresh handles zero before calling this.
Clock::duration LifetimeOf(const Message& msg) {
  auto requested = msg.U32(stun::attr::kLifetime);
  if (!requested) return kDefaultLifetime;
  const auto want = std::chrono::seconds(*requested);
  return std::clamp<Clock::duration>(want, kDefaultLifetime, kMaxLifetime);
}

// The code an Allocate is refused with for what it asks, 0 when nothing is; *even tells whether
// it asked for an even port.
int AllocateRefusal(const Message& msg, bool* even) {
  auto transport = msg.FirstByte(stun::attr::kRequestedTransport);
  if (!transport) return 400;
  if (*transport != stun::kTransportUdp) return 442;
  // A missing family means IPv4; one that is present but has no first byte is malformed, hence 400
  // rather than 440.
  if (msg.Has(stun::attr::kRequestedAddressFamily)) {
    auto family = msg.FirstByte(stun::attr::kRequestedAddressFamily);
    if (!family) return 400;
    if (*family != stun::kFamilyIPv4) return 440;
  }
  if (auto even_port = msg.Find(stun::attr::kEvenPort)) {
    // The R bit asks to hold the next port for a second allocation, which this relay does not do.
    if (!even_port->empty() && (static_cast<uint8_t>((*even_port)[0]) & 0x80) != 0) return 508;
    *even = true;
  }
  return 0;
}

// Drops fractions of a second. The lifetimes passed here are at most 3600 s, so the narrowing
// loses nothing.
uint32_t Seconds(Clock::duration d) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string Hex16(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(kNonceTimeHex, '0');
  // Fills from the last digit to the first, so 0x1a3 becomes 00000000000001a3. The fixed width
  // lets NonceValid split the nonce by position.
  for (size_t i = kNonceTimeHex; i-- > 0; v >>= 4) s[i] = kDigits[v & 0xF];
  return s;
}

}  // namespace

bool PeerRefused(const asio::ip::address& peer, bool allow_loopback) {
  if (!peer.is_v4()) return true;
  const uint32_t a = peer.to_v4().to_uint();
  const uint32_t first = a >> 24;
  if (first == 127) return !allow_loopback;
  if (first == 0) return true;                         // unspecified, "this network"
  if ((a >> 28) == 0xE) return true;                   // multicast 224.0.0.0/4
  if ((a >> 16) == ((169u << 8) | 254u)) return true;  // link-local 169.254.0.0/16
  return false;
}

// Multiplying spreads the address over the high bits before the port is mixed in, so clients
// behind one address still hash apart by port. The temporary IPv6 bytes live until the end of the
// full expression, long enough for the hash to read them.
size_t Core::EndpointHash::operator()(const Endpoint& e) const {
  const auto address = e.address();
  size_t h = address.is_v4()
                 ? address.to_v4().to_uint()
                 : std::hash<std::string_view>()(std::string_view(
                       reinterpret_cast<const char*>(address.to_v6().to_bytes().data()), 16));
  return h * 0x9E3779B97F4A7C15ull ^ e.port();
}

Core::Core(CoreConfig config, Io* io) : config_(std::move(config)), io_(io) {
  auto key = platform::crypto::RandomBytes(32);
  // Without randomness every nonce this core makes is refused (a MAC under an empty key would be
  // forgeable), so clients see 438 rather than a relay anyone can feed nonces to.
  nonce_key_ = key ? std::move(*key) : std::string();
}

// Closes the relay sockets still open; the records go with the map. This calls io_, so the Io must
// outlive the core.
Core::~Core() {
  for (auto& [client, a] : allocations_) io_->CloseRelay(a->relay);
}

size_t Core::allocation_count() const { return allocations_.size(); }

int64_t Core::UnixNow() const { return platform::UnixSeconds(config_.wall_clock); }

// The MAC covers the expiry, the address and the port, so a nonce works just for the endpoint it
// was given to. At Unix time 1700000000 the expiry is 1700000600, written 000000006553f358.
std::string Core::NewNonce(const Endpoint& client) const {
  std::string nonce = Hex16(static_cast<uint64_t>(UnixNow() + kNonceLifetime.count()));
  const auto ip = client.address().to_string();
  const std::string port = std::to_string(client.port());
  auto mac = platform::crypto::HmacSha1Parts(nonce_key_, {nonce, ip, ":", port});
  // Without its MAC the nonce is 16 characters long, which NonceValid rejects by length.
  if (!mac) return nonce;
  nonce += platform::encoding::HexEncode(
      std::string_view(reinterpret_cast<const char*>(mac->data()), kNonceMacBytes));
  return nonce;
}

// Recomputes the MAC from the nonce's own expiry digits and the sender's endpoint, so no record of
// issued nonces is needed.
bool Core::NonceValid(std::string_view nonce, const Endpoint& client) const {
  if (nonce_key_.empty() || nonce.size() != kNonceTimeHex + 2 * kNonceMacBytes) return false;
  uint64_t expiry = 0;
  for (char c : nonce.substr(0, kNonceTimeHex)) {
    // Takes lowercase digits alone, as Hex16 writes them. Sixteen digits of four bits fill the
    // 64-bit expiry exactly, so the shift cannot push out a digit that counts.
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) return false;
    expiry = (expiry << 4) | static_cast<uint64_t>(v);
  }
  const auto ip = client.address().to_string();
  const std::string port = std::to_string(client.port());
  auto mac =
      platform::crypto::HmacSha1Parts(nonce_key_, {nonce.substr(0, kNonceTimeHex), ip, ":", port});
  if (!mac) return false;
  const std::string want = platform::encoding::HexEncode(
      std::string_view(reinterpret_cast<const char*>(mac->data()), kNonceMacBytes));
  if (!platform::crypto::ConstantTimeEqual(nonce.substr(kNonceTimeHex), want)) return false;
  // The expiry is trusted once the MAC has matched. The comparison is strict: a nonce made at
  // second T with a 600 s life is refused from T + 600 on.
  return static_cast<int64_t>(expiry) > UnixNow();
}

void Core::OnClientDatagram(Clock::time_point now, const Endpoint& from,
                            std::string_view datagram) {
  // Dropping other address families here is what lets the code behind it call to_v4() on the
  // client's address without a check.
  if (!from.address().is_v4()) return;
  switch (stun::Classify(datagram)) {
    case stun::Kind::kChannelData:
      HandleChannelData(now, from, datagram);
      return;
    case stun::Kind::kStun: {
      auto msg = Message::Parse(datagram);
      if (!msg) return;
      // Requests get answers; Send indications are relayed or dropped silently. Messages of other
      // classes, and other indications, are ignored.
      if (msg->cls() == Class::kRequest) {
        HandleRequest(now, from, *msg);
      } else if (msg->cls() == Class::kIndication && msg->method() == stun::kSend) {
        HandleSend(now, from, *msg);
      }
      return;
    }
    case stun::Kind::kOther:
      return;
  }
}

void Core::HandleRequest(Clock::time_point now, const Endpoint& from, const Message& msg) {
  if (msg.method() == stun::kBinding) {
    Binding(from, msg);
    return;
  }
  if (msg.method() != stun::kAllocate && msg.method() != stun::kRefresh &&
      msg.method() != stun::kCreatePermission && msg.method() != stun::kChannelBind) {
    ReplyError(from, msg, 400, nullptr);
    return;
  }
  auto it = allocations_.find(from);
  Allocation* existing = it == allocations_.end() ? nullptr : it->second.get();
  // Expire runs only now and then, so an allocation past its time may still be in the map.
  // Removing it here frees its relay and counts, and the request is then judged as if there were
  // none.
  if (existing != nullptr && !(now < existing->expires)) {
    Remove(it);
    existing = nullptr;
  }
  Auth auth;
  if (!Authenticate(from, msg, existing, &auth)) return;
  // Runs after Authenticate so that the 420 can carry integrity under the request's key. It names
  // just the first unknown attribute.
  if (auto unknown = msg.FirstUnknown(KnownRequestAttribute)) {
    const uint16_t types[] = {*unknown};
    stun::Builder b(&out_, msg.method(), Class::kError, msg.transaction_id());
    b.AddErrorCode(420).AddUnknownAttributes(types);
    Finish(b, from, msg, &auth);
    return;
  }
  if (msg.method() == stun::kAllocate) {
    if (existing != nullptr) {
      // A retransmission gets the answer the first one got; another Allocate on a live
      // allocation is a mismatch.
      if (existing->allocate_tid == msg.transaction_id()) {
        io_->SendToClient(from, existing->allocate_response, {});
      } else {
        ReplyError(from, msg, 437, &auth);
      }
      return;
    }
    Allocate(now, from, msg, auth);
    return;
  }
  // Refresh, CreatePermission and ChannelBind all need a live allocation; Allocate was dealt with
  // above.
  if (existing == nullptr) {
    ReplyError(from, msg, 437, &auth);
    return;
  }
  switch (msg.method()) {
    case stun::kRefresh:
      Refresh(now, *existing, msg, auth);
      return;
    case stun::kCreatePermission:
      CreatePermission(now, *existing, msg, auth);
      return;
    default:
      ChannelBind(now, *existing, msg, auth);
      return;
  }
}

// Sends the error reply itself when it returns false, so the caller must just stop. The nonce is
// checked before the password is derived and the integrity computed, and auth's username and user
// are set only on success.
bool Core::Authenticate(const Endpoint& from, const Message& msg, const Allocation* existing,
                        Auth* auth) {
  if (!msg.HasIntegrity() && !msg.HasIntegritySha256()) {
    ReplyChallenge(from, msg, 401);
    return false;
  }
  auto username = msg.Find(stun::attr::kUsername);
  auto realm = msg.Find(stun::attr::kRealm);
  auto nonce = msg.Find(stun::attr::kNonce);
  if (!username || !realm || !nonce) {
    ReplyError(from, msg, 400, nullptr);
    return false;
  }
  // 438 comes with a fresh nonce, so a client whose nonce ran out can retry with the same
  // credentials.
  if (!NonceValid(*nonce, from)) {
    ReplyChallenge(from, msg, 438);
    return false;
  }
  std::string_view user;
  if (*realm != kRealm || !UsernameAccepted(*username, UnixNow(), &user)) {
    ReplyChallenge(from, msg, 401);
    return false;
  }
  auto password = Password(config_.secret, *username);
  if (!password) {
    ReplyError(from, msg, 500, nullptr);
    return false;
  }
  auth->key = stun::LongTermKey(*username, kRealm, *password);
  // With both integrity attributes present the SHA-256 one decides, and the other is not checked.
  auth->sha256 = msg.HasIntegritySha256();
  const auto key = stun::KeyView(auth->key);
  if (auth->sha256 ? !msg.CheckIntegritySha256(key) : !msg.CheckIntegrity(key)) {
    ReplyChallenge(from, msg, 401);
    return false;
  }
  // Comes after the integrity check, so only a sender that holds a valid password gets as far as
  // 441.
  if (existing != nullptr && existing->username != *username) {
    ReplyError(from, msg, 441, nullptr);
    return false;
  }
  auth->username = *username;
  auth->user = user;
  return true;
}

// HandleRequest has made sure that no live allocation exists for this endpoint, so the insertion
// at the end finds its key free. The counts are raised after the relay has opened; the refusals
// above leave nothing to undo.
void Core::Allocate(Clock::time_point now, const Endpoint& from, const Message& msg,
                    const Auth& auth) {
  bool even = false;
  if (const int refusal = AllocateRefusal(msg, &even); refusal != 0) {
    ReplyError(from, msg, refusal, &auth);
    return;
  }
  const std::string user(auth.user);
  const uint32_t address = from.address().to_v4().to_uint();
  // Looked up with find rather than operator[], so a refused request leaves no zero entry behind.
  // With a limit of 10, the user's eleventh allocation gets 486.
  auto user_count = per_user_.find(user);
  auto address_count = per_address_.find(address);
  if ((user_count != per_user_.end() &&
       user_count->second >= config_.limits.allocations_per_user) ||
      (address_count != per_address_.end() &&
       address_count->second >= config_.limits.allocations_per_address)) {
    ReplyError(from, msg, 486, &auth);
    return;
  }
  // Ids count upward and are not reused, so a late datagram for a closed relay finds no entry in
  // by_relay_ instead of someone else's allocation.
  const uint64_t relay = next_relay_++;
  auto port = io_->OpenRelay(relay, even);
  if (!port) {
    ReplyError(from, msg, 508, &auth);
    return;
  }
  auto a = std::make_unique<Allocation>();
  a->relay = relay;
  a->client = from;
  a->relayed = Endpoint(config_.relay_ip, *port);
  a->username = std::string(auth.username);
  a->user = user;
  const Clock::duration lifetime = LifetimeOf(msg);
  a->expires = now + lifetime;
  a->allocate_tid = msg.transaction_id();

  stun::Builder b(&out_, stun::kAllocate, Class::kSuccess, msg.transaction_id());
  b.AddXorAddress(stun::attr::kXorRelayedAddress, a->relayed)
      .AddU32(stun::attr::kLifetime, Seconds(lifetime))
      .AddXorAddress(stun::attr::kXorMappedAddress, from);
  Finish(b, from, msg, &auth);
  // Copied after Finish, so the stored answer includes its integrity and fingerprint, and before
  // another reply overwrites out_.
  a->allocate_response = out_;

  ++per_user_[user];
  ++per_address_[address];
  // The pointer has to be taken before the move below empties a. Moving the unique_ptr leaves the
  // Allocation where it is, so the pointer stays good.
  by_relay_.emplace(relay, a.get());
  allocations_.emplace(from, std::move(a));
}

void Core::Refresh(Clock::time_point now, Allocation& a, const Message& msg, const Auth& auth) {
  if (msg.Has(stun::attr::kRequestedAddressFamily)) {
    auto family = msg.FirstByte(stun::attr::kRequestedAddressFamily);
    if (!family || *family != stun::kFamilyIPv4) {
      ReplyError(a.client, msg, 443, &auth);
      return;
    }
  }
  // A copy, because Remove destroys a and the reply still needs the address.
  const Endpoint client = a.client;
  auto requested = msg.U32(stun::attr::kLifetime);
  Clock::duration lifetime{};
  // Zero ends the allocation, and the reply then reports a lifetime of 0. A missing LIFETIME
  // instead extends it by the default 600 s.
  if (requested && *requested == 0) {
    Remove(allocations_.find(client));
  } else {
    lifetime = LifetimeOf(msg);
    a.expires = now + lifetime;
  }
  stun::Builder b(&out_, stun::kRefresh, Class::kSuccess, msg.transaction_id());
  b.AddU32(stun::attr::kLifetime, Seconds(lifetime));
  Finish(b, client, msg, &auth);
}

void Core::CreatePermission(Clock::time_point now, Allocation& a, const Message& msg,
                            const Auth& auth) {
  // Every address is checked before any is installed: the request succeeds or fails whole.
  size_t peers = 0, added = 0;
  int refusal = 0;
  for (const stun::Attribute& at : msg.attributes()) {
    if (at.type != stun::attr::kXorPeerAddress) continue;
    ++peers;
    auto peer = msg.DecodeXorAddress(at.value);
    if (!peer) {
      refusal = 400;
      break;
    }
    if (!peer->address().is_v4()) {
      refusal = 443;
      break;
    }
    if (PeerRefused(peer->address(), config_.allow_loopback_peers)) {
      refusal = 403;
      break;
    }
    // Addresses already held, even expired ones not yet swept, add nothing to the total. With 60
    // held and a limit of 64, renewing five of them passes, but five new ones make 65 and get 508.
    if (!a.permissions.contains(peer->address().to_v4().to_uint())) ++added;
  }
  if (refusal == 0 && peers == 0) refusal = 400;
  if (refusal == 0 && a.permissions.size() + added > config_.limits.permissions_per_allocation) {
    refusal = 508;
  }
  if (refusal != 0) {
    ReplyError(a.client, msg, refusal, &auth);
    return;
  }
  for (const stun::Attribute& at : msg.attributes()) {
    if (at.type != stun::attr::kXorPeerAddress) continue;
    // The decode result is used unchecked because the first pass decoded the same attributes. An
    // existing permission gets a new expiry; a new address gets an entry.
    a.permissions[msg.DecodeXorAddress(at.value)->address().to_v4().to_uint()] =
        now + kPermissionLifetime;
  }
  stun::Builder b(&out_, stun::kCreatePermission, Class::kSuccess, msg.transaction_id());
  Finish(b, a.client, msg, &auth);
}

// Repeating a binding with the same channel and peer renews it. It also installs or renews the
// peer's permission, which lasts 300 s against the channel's 600, so a client must renew sooner to
// keep data flowing.
void Core::ChannelBind(Clock::time_point now, Allocation& a, const Message& msg, const Auth& auth) {
  auto channel = msg.ChannelNumber();
  auto peer = msg.XorAddress(stun::attr::kXorPeerAddress);
  if (!channel || !stun::ValidChannel(*channel) || !peer) {
    ReplyError(a.client, msg, 400, &auth);
    return;
  }
  if (!peer->address().is_v4()) {
    ReplyError(a.client, msg, 443, &auth);
    return;
  }
  if (PeerRefused(peer->address(), config_.allow_loopback_peers)) {
    ReplyError(a.client, msg, 403, &auth);
    return;
  }
  auto bound = a.channels.find(*channel);
  auto peer_bound = a.channel_of_peer.find(*peer);
  // A channel stays with its peer, and a peer with its channel, for the binding's life.
  if ((bound != a.channels.end() && bound->second.peer != *peer) ||
      (peer_bound != a.channel_of_peer.end() && peer_bound->second != *channel)) {
    ReplyError(a.client, msg, 400, &auth);
    return;
  }
  const uint32_t ip = peer->address().to_v4().to_uint();
  const bool new_permission = !a.permissions.contains(ip);
  // Both limits apply to new entries alone, so a full allocation can still renew what it has.
  // Everything is checked before the three maps are written, which keeps them in step.
  if ((bound == a.channels.end() && a.channels.size() >= config_.limits.channels_per_allocation) ||
      (new_permission && a.permissions.size() >= config_.limits.permissions_per_allocation)) {
    ReplyError(a.client, msg, 508, &auth);
    return;
  }
  a.channels[*channel] = {*peer, now + kChannelLifetime};
  a.channel_of_peer[*peer] = *channel;
  a.permissions[ip] = now + kPermissionLifetime;
  stun::Builder b(&out_, stun::kChannelBind, Class::kSuccess, msg.transaction_id());
  Finish(b, a.client, msg, &auth);
}

void Core::Binding(const Endpoint& from, const Message& msg) {
  stun::Builder b(&out_, stun::kBinding, Class::kSuccess, msg.transaction_id());
  b.AddXorAddress(stun::attr::kXorMappedAddress, from);
  Finish(b, from, msg, nullptr);
}

// An indication has no reply, so failures end in silence. PeerRefused is not repeated here: a
// refused address could not have received a permission.
void Core::HandleSend(Clock::time_point now, const Endpoint& from, const Message& msg) {
  auto it = allocations_.find(from);
  if (it == allocations_.end() || !(now < it->second->expires)) return;
  if (msg.FirstUnknown([](uint16_t t) {
        return t == stun::attr::kXorPeerAddress || t == stun::attr::kData ||
               t == stun::attr::kDontFragment;
      })) {
    return;
  }
  auto peer = msg.XorAddress(stun::attr::kXorPeerAddress);
  auto data = msg.Find(stun::attr::kData);
  if (!peer || !data || !peer->address().is_v4()) return;
  const Allocation& a = *it->second;
  if (!a.Permitted(now, *peer)) return;
  io_->SendToPeer(a.relay, *peer, *data);
}

void Core::HandleChannelData(Clock::time_point now, const Endpoint& from,
                             std::string_view datagram) {
  auto cd = stun::ParseChannelData(datagram);
  if (!cd) return;
  auto it = allocations_.find(from);
  if (it == allocations_.end() || !(now < it->second->expires)) return;
  const Allocation& a = *it->second;
  auto channel = a.channels.find(cd->channel);
  if (channel == a.channels.end() || !(now < channel->second.expires)) return;
  // A live channel is not enough: its peer's permission may have lapsed first.
  if (!a.Permitted(now, channel->second.peer)) return;
  io_->SendToPeer(a.relay, channel->second.peer, cd->data);
}

// The socket layer names the relay and by_relay_ leads to its client. Datagrams from addresses
// without a permission are dropped.
void Core::OnPeerDatagram(Clock::time_point now, uint64_t relay, const Endpoint& from,
                          std::string_view datagram) {
  auto it = by_relay_.find(relay);
  if (it == by_relay_.end() || !from.address().is_v4()) return;
  const Allocation& a = *it->second;
  if (!(now < a.expires) || !a.Permitted(now, from)) return;
  auto bound = a.channel_of_peer.find(from);
  // ChannelData has a 16-bit length field, so a larger payload cannot go that way. That case, and
  // a channel past its time, fall through to the Data indication.
  if (bound != a.channel_of_peer.end() && datagram.size() <= 0xFFFF) {
    auto channel = a.channels.find(bound->second);
    if (channel != a.channels.end() && now < channel->second.expires) {
      const auto head =
          stun::ChannelDataHeader(bound->second, static_cast<uint16_t>(datagram.size()));
      // Header and payload are handed over separately, so the payload need not be copied into
      // out_.
      io_->SendToClient(a.client, {reinterpret_cast<const char*>(head.data()), head.size()},
                        datagram);
      return;
    }
  }
  stun::Builder b(&out_, stun::kData, Class::kIndication, stun::NewTransactionId());
  b.AddXorAddress(stun::attr::kXorPeerAddress, from).Add(stun::attr::kData, datagram);
  if (b.ok()) io_->SendToClient(a.client, out_, {});
}

// Gives the client what it needs to try again: the realm and a nonce bound to its endpoint. It
// carries no integrity, as no key has been verified at this point.
void Core::ReplyChallenge(const Endpoint& to, const Message& req, int code) {
  stun::Builder b(&out_, req.method(), Class::kError, req.transaction_id());
  b.AddErrorCode(code).Add(stun::attr::kRealm, kRealm).Add(stun::attr::kNonce, NewNonce(to));
  Finish(b, to, req, nullptr);
}

void Core::ReplyError(const Endpoint& to, const Message& req, int code, const Auth* auth) {
  stun::Builder b(&out_, req.method(), Class::kError, req.transaction_id());
  b.AddErrorCode(code);
  Finish(b, to, req, auth);
}

void Core::Finish(stun::Builder& b, const Endpoint& to, const Message& req, const Auth* auth) {
  if (auth != nullptr) {
    const auto key = stun::KeyView(auth->key);
    if (auth->sha256) {
      b.AddIntegritySha256(key);
    } else {
      b.AddIntegrity(key);
    }
  }
  // The fingerprint has to come last because it covers the message before it, integrity included.
  // It is added only for clients that sent one.
  if (req.HasFingerprint()) b.AddFingerprint();
  if (b.ok()) io_->SendToClient(to, out_, {});
}

// Undoes what Allocate recorded. a lives inside the map entry, so the erase from allocations_ must
// stay last; counts that reach zero are erased, which keeps the two maps to current holders.
void Core::Remove(
    std::unordered_map<Endpoint, std::unique_ptr<Allocation>, EndpointHash>::iterator it) {
  Allocation& a = *it->second;
  io_->CloseRelay(a.relay);
  by_relay_.erase(a.relay);
  if (auto u = per_user_.find(a.user); u != per_user_.end() && --u->second == 0) per_user_.erase(u);
  const uint32_t address = a.client.address().to_v4().to_uint();
  if (auto s = per_address_.find(address); s != per_address_.end() && --s->second == 0) {
    per_address_.erase(s);
  }
  allocations_.erase(it);
}

void Core::Expire(Clock::time_point now) {
  for (auto it = allocations_.begin(); it != allocations_.end();) {
    Allocation& a = *it->second;
    if (!(now < a.expires)) {
      // Erasing from an unordered_map invalidates only the erased entry's iterator, so the next
      // one is taken first and stays usable after Remove.
      auto next = std::next(it);
      Remove(it);
      it = next;
      continue;
    }
    std::erase_if(a.permissions, [now](const auto& p) { return !(now < p.second); });
    for (auto c = a.channels.begin(); c != a.channels.end();) {
      if (!(now < c->second.expires)) {
        // The reverse entry goes first because its key is read from the channel about to be
        // erased.
        a.channel_of_peer.erase(c->second.peer);
        c = a.channels.erase(c);
      } else {
        ++c;
      }
    }
    ++it;
  }
}

}  // namespace talvenor::turn
