// The start-up steps, in the order startup.cpp runs them. Each returns its fatal line as the error.
#pragma once

#include "cmd/node/node.h"
#include "platform/errors/errors.h"

namespace talvenor::node {

// 1: the log ring; the process logger writes to standard error, then to the ring.
platform::Status StepLogRing(NodeContext& ctx);
// 2: flags, ADMIN_TOKEN, the configuration ("config: ...").
platform::Status StepSettings(NodeContext& ctx);
// 3: the event loops, the root cancellation signal and the termination signals.
platform::Status StepRoot(NodeContext& ctx);
// 4: the storage directory ("mkdir storage: ...") and the default database paths.
platform::Status StepStorage(NodeContext& ctx);
// 5: the libp2p key ("libp2p key: ...") and the derived addresses.
platform::Status StepLibp2pKey(NodeContext& ctx);
// 6: the peer-to-peer host on P+1 ("dht: create host: ...").
platform::Status StepP2pHost(NodeContext& ctx);
// 6: the DHT node on that host ("dht: ..."); logs "DHT node id: <peer ID>".
platform::Status StepDhtNode(NodeContext& ctx);
// 7: relay_users.db ("user db: ..."), the user store ("user store: ..."), the registry, and the
// bootstrap peers parsed ("bootstrap-peer: bad multiaddr ..." for each bad one).
platform::Status StepRegistry(NodeContext& ctx);
// 8: the TURN secret ("turn secret: ...").
platform::Status StepTurnSecret(NodeContext& ctx);
// 9: the offline envelope store on messages.db ("store: ...") and its expiry task.
platform::Status StepOfflineStore(NodeContext& ctx);
// 10: the prekey store ("prekeys.NewStore: ...") and the device-list store ("devices.NewStore:
// ...").
platform::Status StepPrekeysAndDevices(NodeContext& ctx);
// 11: the node signing key ("node signer: ..."); logs its public key.
platform::Status StepNodeSigner(NodeContext& ctx);
// 12: the invite store ("invites: ...") and the revocation store ("revocations: ...").
platform::Status StepInvitesAndRevocations(NodeContext& ctx);
// 13: backup.db ("backup db: ...") and the backup store ("backup store: ...").
platform::Status StepBackups(NodeContext& ctx);
// 14: relay_push.db ("open push db: ..."), the push-token store ("init push store: ...") and the
// wake notifier.
platform::Status StepPush(NodeContext& ctx);
// 16: groups.db ("open group db: ...") and the group store ("init group store: ...").
platform::Status StepGroups(NodeContext& ctx);
// 17: channels.db ("open channel db: ...") with the channel store ("init channel store: ..."),
// reports.db ("open report db: ...") with the report store ("init report store: ..."), then on
// channels.db the post ("init post store: ..."), comment ("init comment store: ...") and
// subscription ("init channelsubs store: ...") stores.
platform::Status StepChannels(NodeContext& ctx);
// 18: the tombstone store on tombstones.db ("tombstones store: ...").
platform::Status StepTombstones(NodeContext& ctx);
// 15: relay_media.db ("open media db: ...") and the media store with its quota and the storage
// budget ("init media store: ...").
platform::Status StepMedia(NodeContext& ctx);
// 19: the channel handle and user republisher (started once the bootstrap peers are dialled).
platform::Status StepHandleRepublisher(NodeContext& ctx);
// 20: the used-token cache and the send-authorization dependencies.
platform::Status StepSendAuth(NodeContext& ctx);
// 25: the pairing rendezvous and its janitor every 30 seconds.
platform::Status StepPairing(NodeContext& ctx);
// 25: the hourly invite janitor ("invites janitor: ..." on failure).
platform::Status StepInviteJanitor(NodeContext& ctx);
// 21: the Router over the offline store.
platform::Status StepRouter(NodeContext& ctx);
// 21: presence on the Router and the registry; then the bootstrap peers are dialled, the stored
// user records re-seeded ("registry re-seed: ..." on failure) and the republisher started.
platform::Status StepPresence(NodeContext& ctx);
// 26: the TURN relay on UDP P+2 ("TURN server listening on :P+2 (url=...)"; a failure only logs
// "TURN server warning: ... (continuing without TURN)").
platform::Status StepTurnRelay(NodeContext& ctx);
// 27: relay_bans.db ("open ban db: ...") and the ban store ("init ban store: ...").
platform::Status StepBans(NodeContext& ctx);
// 28: the client connection service.
platform::Status StepClientService(NodeContext& ctx);
// 29: the six-hourly media expiry task.
platform::Status StepMediaExpiry(NodeContext& ctx);
// 30: the WebSocket service on :P ("WebSocket API listening on :P"; a listen failure only logs).
platform::Status StepServeWebSocket(NodeContext& ctx);
// 31: decides whether the admin service runs.
platform::Status StepAdmin(NodeContext& ctx);

}  // namespace talvenor::node
