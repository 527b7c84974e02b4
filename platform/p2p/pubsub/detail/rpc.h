// The pubsub RPC protobuf (subscriptions, published messages and gossipsub control messages) and
// the StrictSign rules of a message: the signature over "libp2p-pubsub:" + the message without its
// signature and key, and the message ID of the js and go routers (the author's encoded public key
// followed by the 8-byte seqno).
//
// Decoding bounds every repeated field by Limits, so one RPC costs bounded memory whatever a peer
// sends. Peer exchange is off: the peers of a PRUNE are skipped, and no peer infos are encoded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/p2p/keys/keys.h"

namespace talvenor::platform::p2p::pubsub::detail {

// "bad rpc": the bytes are no RPC, or one past the limits.
const Error& ErrBadRpc();
// "invalid message": a message that fails StrictSign.
const Error& ErrInvalidMessage();

struct SubOpt {
  bool subscribe = false;
  std::string topic;
};

// A message as it travels. data is encoded whenever has_data is set, even when empty, because
// the signature covers exactly the fields the author encoded.
struct Message {
  std::string from, data, seqno, topic, signature, key;
  bool has_data = false;
};

struct IHave {
  std::string topic;
  std::vector<std::string> ids;
};
struct Prune {
  std::string topic;
  uint64_t backoff_seconds = 0;  // 0: none given
};
struct Control {
  std::vector<IHave> ihave;
  std::vector<std::string> iwant;  // the IDs of every IWANT, in order
  std::vector<std::string> graft;  // topics
  std::vector<Prune> prune;
  bool Empty() const { return ihave.empty() && iwant.empty() && graft.empty() && prune.empty(); }
};

struct Rpc {
  std::vector<SubOpt> subscriptions;
  std::vector<Message> publish;
  Control control;
};

struct Limits {
  size_t max_subscriptions = 1024;
  size_t max_messages = 256;
  size_t max_ihave_ids = 5000;  // over all IHAVEs of one RPC
  size_t max_iwant_ids = 5000;
  size_t max_control = 1024;  // GRAFTs, PRUNEs and IHAVEs each
  size_t max_topic_length = 1024;
  size_t max_id_length = 256;
};

Result<Rpc> DecodeRpc(std::string_view in, const Limits& limits = {});
std::string EncodeRpc(const Rpc& rpc);
// The Message protobuf alone.
std::string EncodeMessage(const Message& m);
// The RPC field that carries one encoded message; RPCs are concatenations of their fields, so
// an RPC can be assembled from these pieces.
void AppendPublished(std::string& rpc, std::string_view encoded_message);
// An RPC of subscriptions and control messages only, appended to rpc.
void AppendSubscriptions(std::string& rpc, const std::vector<SubOpt>& subs);
void AppendControl(std::string& rpc, const Control& control);

// A message that passed StrictSign, with what the router keeps of it. Only Validate and Sign make
// one, so the router never forwards a message that was not checked.
struct Checked {
  Message msg;
  PeerId author;
  std::string id;       // author's public key protobuf + seqno
  std::string encoded;  // the Message protobuf as forwarded
};
using CheckedPtr = std::shared_ptr<const Checked>;

// The ID the message would have, from its structure alone (no signature check): cheap enough to
// look up before paying for a verification.
Result<std::string> MessageId(const Message& m);
// Every StrictSign rule: an 8-byte seqno, an author whose key (given or inlined in the peer ID)
// matches, a topic, and a valid signature.
Result<CheckedPtr> Validate(Message m);
// Our own message, signed with key.
Result<CheckedPtr> Sign(const PrivateKey& key, std::string topic, std::string data,
                        std::string seqno);

}  // namespace talvenor::platform::p2p::pubsub::detail
