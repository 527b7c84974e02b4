// pubsub RPCs: whatever decodes stays within the decoder's limits and re-encodes to an RPC that
// decodes to the same value; a message's cheap ID agrees with the ID of its full check; and the
// gossipsub core fed the RPC (its messages signed by a peer, so that they get past StrictSign)
// answers only RPCs that decode, only to its peers, delivers each message once, and relays nothing
// its application refused.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/p2p/pubsub/detail/core.h"
#include "platform/p2p/pubsub/detail/rpc.h"

namespace p2p = talvenor::platform::p2p;
namespace ps = talvenor::platform::p2p::pubsub::detail;
using talvenor::fuzz::AsText;

namespace {

bool SameMessage(const ps::Message& a, const ps::Message& b) {
  return a.from == b.from && a.data == b.data && a.seqno == b.seqno && a.topic == b.topic &&
         a.signature == b.signature && a.key == b.key && a.has_data == b.has_data;
}

bool SameRpc(const ps::Rpc& a, const ps::Rpc& b) {
  if (a.subscriptions.size() != b.subscriptions.size()) return false;
  for (size_t i = 0; i < a.subscriptions.size(); ++i) {
    if (a.subscriptions[i].subscribe != b.subscriptions[i].subscribe ||
        a.subscriptions[i].topic != b.subscriptions[i].topic) {
      return false;
    }
  }
  if (a.publish.size() != b.publish.size()) return false;
  for (size_t i = 0; i < a.publish.size(); ++i) {
    if (!SameMessage(a.publish[i], b.publish[i])) return false;
  }
  const ps::Control &x = a.control, &y = b.control;
  if (x.ihave.size() != y.ihave.size() || x.iwant != y.iwant || x.graft != y.graft ||
      x.prune.size() != y.prune.size()) {
    return false;
  }
  for (size_t i = 0; i < x.ihave.size(); ++i) {
    if (x.ihave[i].topic != y.ihave[i].topic || x.ihave[i].ids != y.ihave[i].ids) return false;
  }
  for (size_t i = 0; i < x.prune.size(); ++i) {
    if (x.prune[i].topic != y.prune[i].topic ||
        x.prune[i].backoff_seconds != y.prune[i].backoff_seconds) {
      return false;
    }
  }
  return true;
}

struct Peers {
  Peers() {
    for (int i = 0; i < 3; ++i) {
      keys.push_back(*p2p::PrivateKey::Generate());
      ids.push_back(p2p::PeerId::FromPublicKey(keys.back().Public()));
    }
  }
  std::vector<p2p::PrivateKey> keys;
  std::vector<p2p::PeerId> ids;  // ids[0] is the core itself
};

void CheckLimits(const ps::Rpc& rpc, const ps::Limits& lim) {
  FUZZ_CHECK(rpc.subscriptions.size() <= lim.max_subscriptions);
  FUZZ_CHECK(rpc.publish.size() <= lim.max_messages);
  for (const auto& s : rpc.subscriptions) {
    FUZZ_CHECK(!s.topic.empty() && s.topic.size() <= lim.max_topic_length);
  }
  const ps::Control& c = rpc.control;
  FUZZ_CHECK(c.ihave.size() <= lim.max_control && c.graft.size() <= lim.max_control &&
             c.prune.size() <= lim.max_control);
  size_t ihave_ids = 0;
  for (const auto& h : c.ihave) {
    FUZZ_CHECK(h.topic.size() <= lim.max_topic_length);
    for (const auto& id : h.ids) FUZZ_CHECK(id.size() <= lim.max_id_length);
    ihave_ids += h.ids.size();
  }
  FUZZ_CHECK(ihave_ids <= lim.max_ihave_ids);
  FUZZ_CHECK(c.iwant.size() <= lim.max_iwant_ids);
  for (const auto& id : c.iwant) FUZZ_CHECK(id.size() <= lim.max_id_length);
  for (const auto& t : c.graft) FUZZ_CHECK(t.size() <= lim.max_topic_length);
  for (const auto& p : c.prune) FUZZ_CHECK(p.topic.size() <= lim.max_topic_length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Peers peers;
  std::string_view in = AsText(data, size);
  if (in.empty()) return 0;
  // The first byte: the peer's protocol, who signs its messages, small limits or not, and whether
  // the core waits for verdicts on what it delivers and which verdict it gets.
  const uint8_t mode = static_cast<uint8_t>(in[0]);
  in.remove_prefix(1);

  ps::Limits lim;
  if (mode & 0x10) {
    lim.max_subscriptions = lim.max_messages = lim.max_control = 3;
    lim.max_ihave_ids = lim.max_iwant_ids = 4;
    lim.max_topic_length = lim.max_id_length = 8;
  }
  auto rpc = ps::DecodeRpc(in, lim);
  if (!rpc) return 0;
  CheckLimits(*rpc, lim);
  const std::string encoded = ps::EncodeRpc(*rpc);
  auto again = ps::DecodeRpc(encoded, lim);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(SameRpc(*rpc, *again));
  FUZZ_CHECK(ps::EncodeRpc(*again) == encoded);

  ps::Inbound inbound;
  for (const auto& m : rpc->publish) {
    auto id = ps::MessageId(m);
    auto checked = ps::Validate(m);
    if (checked) {
      FUZZ_CHECK(id.has_value() && *id == (*checked)->id);
      FUZZ_CHECK(ps::EncodeMessage((*checked)->msg) == (*checked)->encoded);
    }
    // Signed by one of the peers, the fuzzed topic, data and seqno reach the core's rules.
    const p2p::PrivateKey& signer = peers.keys[(mode & 0x20) ? 2 : 1];
    std::string seqno = m.seqno;
    seqno.resize(8, '\0');
    if (m.topic.empty()) continue;
    auto signed_msg = ps::Sign(signer, m.topic, m.data, std::move(seqno));
    FUZZ_CHECK(signed_msg.has_value());
    inbound.messages.push_back(*signed_msg);
  }
  inbound.subscriptions = rpc->subscriptions;
  inbound.control = rpc->control;

  const ps::Protocol protocols[] = {ps::Protocol::kMeshsub11, ps::Protocol::kMeshsub10,
                                    ps::Protocol::kFloodsub, ps::Protocol::kMeshsub11};
  ps::Params params;
  params.d = 1;
  params.d_lo = 1;
  params.d_hi = 2;
  params.d_lazy = 1;
  params.validate = mode & 0x40;
  params.max_validating = 2;
  ps::Core core(peers.ids[0], params, mode);
  auto now = ps::Clock::time_point{} + std::chrono::hours(1);
  std::set<std::string> delivered;
  auto check = [&](const ps::Output& out) {
    for (const auto& o : out.send) {
      FUZZ_CHECK(o.to == peers.ids[1] || o.to == peers.ids[2]);
      FUZZ_CHECK(ps::DecodeRpc(o.rpc).has_value());
    }
    for (const auto& m : out.deliver) FUZZ_CHECK(delivered.insert(m->id).second);
  };
  // With validation on, every delivered message gets a verdict the mode's top bit picks.
  auto decide = [&](const ps::Output& delivered_now) {
    if (!params.validate) return;
    for (const auto& m : delivered_now.deliver) {
      ps::Output relayed;
      core.Validated(m->id, mode & 0x80, now, relayed);
      check(relayed);
      FUZZ_CHECK(relayed.deliver.empty());
      if (!(mode & 0x80)) FUZZ_CHECK(relayed.send.empty());
    }
    FUZZ_CHECK(core.Validating() == 0);
  };
  ps::Output out;
  core.AddPeer(peers.ids[1], protocols[mode & 3], out);
  core.AddPeer(peers.ids[2], ps::Protocol::kMeshsub11, out);
  core.Join("a", now, out);
  for (const auto& s : rpc->subscriptions) core.Join(s.topic, now, out);
  check(out);
  // The same RPC twice, around a heartbeat: the second time every message is a duplicate.
  for (int round = 0; round < 2; ++round) {
    out = ps::Output{};
    core.HandleRpc(peers.ids[1], inbound, now, out);
    check(out);
    decide(out);
    now += params.heartbeat;
    out = ps::Output{};
    core.Heartbeat(now, out);
    check(out);
  }
  FUZZ_CHECK(core.SeenSize() <= inbound.messages.size());
  return 0;
}
