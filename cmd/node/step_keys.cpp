// Steps 5, 8 and 11: the three key files, and the addresses that need the peer identity.
#include "cmd/node/addresses.h"
#include "cmd/node/steps.h"
#include "platform/encoding/encoding.h"
#include "platform/log/log.h"

namespace talvenor::node {

using platform::Error;
using platform::Status;
namespace p2p = platform::p2p;

// Loads or creates the node's long-lived secrets under the storage path and puts them into the
// context, stopping at the first error. The flags and the port must be settled beforehand, because
// the first step also derives the addresses from them.
Status StepLibp2pKey(NodeContext& ctx) {
  auto key = LoadOrCreateLibp2pKey(JoinPath(ctx.StoragePath(), kLibp2pKeyFile));
  if (!key) return Error::Wrap("libp2p key", key.error());
  ctx.libp2p_key = *key;
  // The ID follows from the key alone, so replacing the key file changes both it and the home
  // address built from it below.
  ctx.peer_id = p2p::PeerId::FromPublicKey(ctx.libp2p_key.Public());
  const Flags& f = ctx.flags;
  ctx.home_node_addr = HomeNodeAddress(f.public_host, ctx.config.Port, ctx.peer_id.ToString());
  ctx.turn_url = TurnUrl(f.public_host, ctx.config.Port);
  ctx.sfu_advertise_ip = SfuAdvertiseAddress(f.sfu_advertise_ip, f.public_host);
  return platform::Ok();
}

Status StepTurnSecret(NodeContext& ctx) {
  auto secret = LoadOrCreateTurnSecret(JoinPath(ctx.StoragePath(), kTurnSecretFile));
  if (!secret) return Error::Wrap("turn secret", secret.error());
  ctx.turn_secret = std::move(*secret);
  return platform::Ok();
}

Status StepNodeSigner(NodeContext& ctx) {
  auto signer = LoadOrCreateNodeSigner(FixedPath(ctx.StoragePath(), kNodeKeyFile));
  if (!signer) return Error::Wrap("node signer", signer.error());
  ctx.signer = std::move(*signer);
  // Only the public half is logged, in the encoding StepPush also uses for the notifier's
  // node_pub.
  platform::log::Printf("node signer pubkey: %s",
                        platform::encoding::RawUrlEncode(ctx.signer.public_key.Bytes()).c_str());
  return platform::Ok();
}

}  // namespace talvenor::node
