/*
 * Answers kad requests from local state. Handle switches on the message type and builds a reply
 * from three members: the routing table gives the peers nearest a key, the record store gives
 * values, and the provider store gives who offers a key. Both the write and read paths for records
 * run the configured validator, so a value is checked when it arrives and again whenever it is
 * looked up. Expiry works from the time the caller passes in, which means calls should share one
 * clock.
 */
#include "platform/p2p/kad/detail/core.h"

#include <algorithm>

namespace talvenor::platform::p2p::kad::detail {

const Error& ErrRecordRefused() {
  static const Error e = Error::Sentinel("record refused");
  return e;
}

const Error& ErrStoreFull() {
  static const Error e = Error::Sentinel("store full");
  return e;
}

WirePeer ToWire(const PeerId& id, const std::vector<Multiaddr>& addrs, ConnectionType connection) {
  WirePeer p;
  p.id = id.Bytes();
  p.connection = connection;
  p.addrs.reserve(std::min(addrs.size(), kMaxWireAddrs));
  for (const auto& a : addrs) {
    if (p.addrs.size() >= kMaxWireAddrs) break;
    p.addrs.push_back(a.Bytes());
  }
  return p;
}

// A bad ID fails the whole peer, while an address that does not decode is just skipped. The result
// can therefore carry an empty address list, which callers have to check for themselves.
Result<AddrInfo> FromWire(const WirePeer& p) {
  auto id = PeerId::FromBytes(p.id);
  if (!id) return id.error();
  AddrInfo info{std::move(*id), {}};
  for (const auto& a : p.addrs) {
    auto ma = Multiaddr::FromBytes(a);
    // A peer's own /p2p suffix is left off: the ID travels beside the addresses.
    if (ma) info.addrs.push_back(ma->SplitPeer().second);
  }
  return info;
}

// The parameter is moved into config_ first, so the other members read config_ and not config.
// This relies on config_ being declared before them in the class.
Core::Core(CoreConfig config)
    : config_(std::move(config)),
      table_(config_.self, config_.k),
      records_(config_.max_records),
      providers_(config_.max_provider_keys, config_.max_providers_per_key) {}

Status Core::PutRecord(std::string_view key, std::string value, Clock::time_point now) {
  if (!config_.validator) return Error::Wrap("no validator", ErrRecordRefused());
  auto ok = config_.validator->Validate(key, value);
  if (!ok) return Error::Wrap(ok.error().message(), ErrRecordRefused());
  // GetRecord validates the held value again and erases it if it fails, so a stale record cannot
  // compete with the new one. An equal value skips the contest and is stored again, which renews
  // its expiry.
  if (auto held = GetRecord(key, now); held && *held != value) {
    // The new value is at index 0 and the held one at index 1, so a pick of 1 means the held
    // record won. The new value is copied here because it is still needed for the Put below.
    std::vector<std::string> both{value, std::move(*held)};
    auto pick = config_.validator->Select(key, both);
    if (pick && *pick == 1) {
      // The record held wins; its clock is left alone so that it still ages out.
      return Error::Wrap("a better record is held", ErrRecordRefused());
    }
  }
  if (!records_.Put(key, std::move(value), Rfc3339Now(), now + config_.record_ttl, now)) {
    return ErrStoreFull();
  }
  return Ok();
}

// The pointer refers to the store's own entry, so use it before anything changes the store. A
// lookup can erase: a record that fails validation is removed here, which is why this method is
// not const.
const RecordStore::Entry* Core::ValidRecord(std::string_view key, Clock::time_point now) {
  const auto* e = records_.Get(key, now);
  if (!e) return nullptr;
  if (!config_.validator || !config_.validator->Validate(key, e->value)) {
    records_.Erase(key);
    return nullptr;
  }
  return e;
}

std::optional<std::string> Core::GetRecord(std::string_view key, Clock::time_point now) {
  const auto* e = ValidRecord(key, now);
  if (!e) return std::nullopt;
  return e->value;
}

Status Core::AddProvider(std::string_view key, AddrInfo provider, Clock::time_point now) {
  if (!DecodeMultihash(key)) return Error("provider key is not a multihash");
  if (provider.addrs.empty()) return Error("provider without addresses");
  if (!providers_.Add(key, provider.id, std::move(provider.addrs), now + config_.provider_ttl,
                      now)) {
    return ErrStoreFull();
  }
  return Ok();
}

std::vector<AddrInfo> Core::Providers(std::string_view key, Clock::time_point now) {
  return providers_.Get(key, now);
}

void Core::RemoveProvider(std::string_view key, const PeerId& provider) {
  providers_.Remove(key, provider);
}

void Core::Expire(Clock::time_point now) {
  records_.Expire(now);
  providers_.Expire(now);
}

std::vector<WirePeer> Core::CloserPeers(std::string_view key, const PeerId& requester) const {
  // One more than k, so that leaving the requester out still leaves k.
  auto ids = table_.Closest(KeyOf(key), config_.k + 1);
  std::vector<WirePeer> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    // With k = 20 up to 21 IDs come back. If the requester is among them, the other 20 go out; if
    // not, the 21st is dropped by the size check.
    if (id == requester || out.size() >= config_.k) continue;
    out.push_back(config_.describe ? config_.describe(id)
                                   : ToWire(id, {}, ConnectionType::kNotConnected));
  }
  return out;
}

Result<std::optional<Message>> Core::Handle(const PeerId& from, const Message& request,
                                            Clock::time_point now) {
  Message reply;
  reply.type = request.type;
  reply.key = request.key;
  switch (request.type) {
    case MessageType::kPing:
      break;
    case MessageType::kFindNode:
      reply.closer_peers = CloserPeers(request.key, from);
      break;
    case MessageType::kGetValue:
      if (const auto* e = ValidRecord(request.key, now)) {
        reply.record = WireRecord{request.key, e->value, e->time_received};
      }
      reply.closer_peers = CloserPeers(request.key, from);
      break;
    case MessageType::kPutValue: {
      if (!request.record) return Error("put without a record");
      // PutRecord sees only the message key, so a record made out to another key has to be stopped
      // here.
      if (request.record->key != request.key) {
        return Error::Wrap("record key differs from the message key", ErrRecordRefused());
      }
      auto st = PutRecord(request.key, request.record->value, now);
      if (!st) return st.error();
      // The echo of the request is the acknowledgement.
      reply.record = request.record;
      break;
    }
    case MessageType::kGetProviders: {
      for (const auto& p : Providers(request.key, now)) {
        reply.provider_peers.push_back(ToWire(p.id, p.addrs, ConnectionType::kNotConnected));
      }
      reply.closer_peers = CloserPeers(request.key, from);
      break;
    }
    case MessageType::kAddProvider: {
      // Only the sender may name itself as a provider; entries for anyone else are ignored.
      for (const auto& wp : request.provider_peers) {
        auto info = FromWire(wp);
        if (!info || info->id != from) continue;
        auto st = AddProvider(request.key, std::move(*info), now);
        // An error ends the request at once, but entries added earlier in the loop stay stored.
        if (!st) return st.error();
      }
      // Success with an empty optional tells the caller to send nothing, which differs from the
      // error returns above.
      return std::optional<Message>();
    }
  }
  return std::optional<Message>(std::move(reply));
}

}  // namespace talvenor::platform::p2p::kad::detail
