/*
 * Keeps the list of neighbouring nodes in step with what the operator and the peers themselves
 * want. An exchange is one line of JSON each way: the caller states whether it wants the other as
 * a neighbour, and the answer states whether the caller is kept. Add, Remove and the tick start
 * such exchanges as background tasks, Serve answers them, and the merge functions turn each event
 * into the new record inside a store update. Failure counts and the times of the last attempts
 * live in memory under a mutex and decide when a tick may try a peer again.
 */
#include "internal/fedpeers/manager.h"

#include <algorithm>

#include "internal/federation/frame.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::fedpeers {

namespace json = platform::json;

namespace {

// Wall time is for the stored fields; the spacing of retries is measured with deps_.now.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a peer may have us keep of the addresses it sends.
std::vector<std::string> CapAddrs(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const std::string& a : addrs) {
    // Only kept addresses count towards the cap, so an empty or overlong one costs no place.
    if (out.size() == kMaxAddrs) break;
    if (!a.empty() && a.size() <= kMaxAddrBytes) out.push_back(a);
  }
  return out;
}

// The stored neighbour (or a new one first recorded now) with a successful merge's direction: new
// addresses replace the old ones, and an earlier failure is forgotten.
Neighbor Merged(std::optional<Neighbor> existing, std::string peer_id,
                std::vector<std::string> addrs, int64_t now_ms, std::string_view direction) {
  Neighbor n;
  if (existing) {
    // A known neighbour keeps its ID, label, added_at and last_seen; the arguments for a new
    // record are ignored.
    n = std::move(*existing);
  } else {
    n.peer_id = std::move(peer_id);
    n.added_at = now_ms;
  }
  // An empty list means nothing new was said, and the known addresses stay.
  if (!addrs.empty()) n.addrs = std::move(addrs);
  n.direction = std::string(direction);
  // The state follows from the direction, which also replaces an error state left by an earlier
  // failure.
  n.state = std::string(StateOf(direction));
  n.last_error.clear();
  return n;
}

}  // namespace

const Error& ErrCannotAddSelf() {
  static const Error e = Error::Sentinel("cannot add self");
  return e;
}

std::string EncodeAnnounce(const PeerAnnounce& a) {
  json::Writer w;
  w.String("peerID", a.peer_id);
  w.StringList("addrs", a.addrs);
  w.StringOmitEmpty("label", a.label);
  w.Bool("want", a.want);
  return std::move(w).Text();
}

// Text beyond kMaxAnnounceBytes is refused by the parser. The reads that follow are checked
// together by the one ok() call.
Result<PeerAnnounce> DecodeAnnounce(std::string_view text) {
  auto r = json::Reader::Parse(text, kMaxAnnounceBytes);
  if (!r) return r.error();
  PeerAnnounce a;
  r->String("peerID", &a.peer_id);
  r->StringList("addrs", &a.addrs);
  r->String("label", &a.label);
  r->Bool("want", &a.want);
  if (!r->ok()) return r->status().error();
  return a;
}

// Anything but "in" and "both" counts as pending. The error state is never returned here;
// MarkFailure sets it directly.
std::string_view StateOf(std::string_view direction) {
  if (direction == kIn) return kIncoming;
  if (direction == kBoth) return kActive;
  return kPending;
}

Neighbor MergeAdd(std::optional<Neighbor> existing, std::string peer_id,
                  std::vector<std::string> addrs, std::string label, int64_t now_ms) {
  // Read before existing is moved from in the next statement.
  const bool they_asked = existing && (existing->direction == kIn || existing->direction == kBoth);
  Neighbor n = Merged(std::move(existing), std::move(peer_id), std::move(addrs), now_ms,
                      they_asked ? kBoth : kOut);
  if (!label.empty()) n.label = std::move(label);
  return n;
}

std::optional<Neighbor> MergeAnnounce(std::optional<Neighbor> existing, std::string peer_id,
                                      const PeerAnnounce& a, int64_t now_ms) {
  const bool asked = existing && (existing->direction == kOut || existing->direction == kBoth);
  if (!a.want) {
    // We never asked for this peer, so once it no longer wants us there is no reason for a record.
    // An empty result means not stored.
    if (!asked) return std::nullopt;
    // "both" falls back to "out" here: our own wish stands, and the addresses are kept for the
    // next try.
    existing->direction = std::string(kOut);
    existing->state = std::string(kPending);
    existing->last_seen = now_ms;
    return existing;
  }
  // Has to be taken before the move below, which leaves the optional engaged but its content used
  // up.
  const bool known = existing.has_value();
  Neighbor n = Merged(std::move(existing), std::move(peer_id), CapAddrs(a.addrs), now_ms,
                      asked ? kBoth : kIn);
  // The peer's label is only a first suggestion, cut to the same length as an address; later
  // announcements don't touch it.
  if (!known) n.label = a.label.substr(0, kMaxAddrBytes);
  n.last_seen = now_ms;
  return n;
}

Clock::duration Backoff(int failures) {
  // Doubles from 2 seconds after one failure to 16 after four. A count of 0 or less gives 1
  // second, and stopping at 5 also keeps the shift small.
  if (failures < 5) return std::chrono::seconds(1LL << std::max(failures, 0));
  return std::chrono::seconds(30);
}

Manager::Manager(ManagerDeps deps) : deps_(std::move(deps)) {
  if (!deps_.now) deps_.now = [] { return Clock::now(); };
  if (!deps_.now_ms) deps_.now_ms = WallMs;
  self_id_ = deps_.host->ID().ToString();
  // The host's executor is the default, so tasks can be spawned before Start, which replaces it.
  executor_ = deps_.host->context().get_executor();
}

// The tasks and the stream handler hold a bare pointer to this object, so they are shut down
// before its members go.
Manager::~Manager() { Stop(); }

void Manager::Spawn(Task<void> task, const char* name) {
  tasks_.Spawn(executor_, std::move(task), name);
}

void Manager::Start(platform::asio::any_io_executor executor) {
  executor_ = std::move(executor);
  // The handler captures this, which is why Stop has to take it off the host again.
  deps_.host->SetStreamHandler(std::string(kProtocol),
                               [this](p2p::StreamPtr s) { return Serve(std::move(s)); });
  Spawn(TickLoop(), "fedpeers-tick");
}

void Manager::Stop() {
  // The handler goes first, so that no new stream is taken on while the running tasks get up to
  // two seconds to end.
  deps_.host->RemoveStreamHandler(std::string(kProtocol));
  (void)tasks_.Shutdown(std::chrono::seconds(2));
}

PeerAnnounce Manager::Own(bool want) const {
  // The label stays empty and is then left out of the JSON.
  return PeerAnnounce{self_id_, deps_.self_addrs, "", want};
}

std::pair<std::string, std::vector<std::string>> Manager::Self() const {
  return {self_id_, deps_.self_addrs};
}

Status Manager::Add(std::string_view address, std::string_view label) {
  auto info = p2p::AddrInfoFromString(address);
  if (!info) return Error::Wrap("bad multiaddr", info.error());
  const std::string id = info->id.ToString();
  // The IDs are compared, not the addresses, so another address of this node is caught as well.
  if (id == self_id_) return ErrCannotAddSelf();
  const int64_t now = deps_.now_ms();
  Status st = deps_.store->Update(id, [&](std::optional<Neighbor>& n, size_t) {
    n = MergeAdd(std::move(n), id, {std::string(address)}, std::string(label), now);
    return platform::Ok();
  });
  if (!st) return st;
  // The addresses have to be known to the host before the announcement is spawned, as that task
  // dials by peer ID alone.
  deps_.host->peerstore().AddAddrs(info->id, info->addrs, p2p::addr_ttl::kOneHour);
  // Add returns without waiting for the peer. If it can't be reached, the record's state and
  // last_error tell, not this result.
  Spawn(Announce(info->id), "fedpeers-announce");
  return platform::Ok();
}

Status Manager::Remove(std::string_view peer_id) {
  // The record goes before the goodbye is sent. An announcement still under way can't bring it
  // back, because AnnounceTo merges only into a record that exists.
  if (Status st = deps_.store->Delete(peer_id); !st) return st;
  // An ID that doesn't parse can still be removed; there is just nobody to say goodbye to.
  if (auto peer = p2p::PeerId::Parse(peer_id)) Spawn(SayGoodbye(std::move(*peer)), "fedpeers-bye");
  return platform::Ok();
}

Result<std::vector<View>> Manager::List() {
  auto all = deps_.store->List();
  if (!all) return all.error();
  std::vector<View> out;
  out.reserve(all->size());
  for (Neighbor& n : *all) {
    auto peer = p2p::PeerId::Parse(n.peer_id);
    // Worked out before n is moved into the view. An ID that doesn't parse shows as not connected.
    const bool connected =
        peer && deps_.host->ConnectednessTo(*peer) == p2p::Connectedness::kConnected;
    out.push_back(View{std::move(n), connected});
  }
  return out;
}

std::vector<std::string> Manager::Suggestions() {
  std::vector<std::string> out;
  for (const p2p::PeerId& peer : deps_.host->Peers()) {
    const std::string id = peer.ToString();
    if (id == self_id_) continue;
    auto stored = deps_.store->Get(id);
    // Skips stored neighbours, and also a peer whose record can't be read, since it might be one.
    if (!stored || *stored) continue;
    auto addrs = deps_.host->peerstore().Addrs(peer);
    if (addrs.empty()) continue;
    out.push_back(addrs.front().ToString() + "/p2p/" + id);
  }
  return out;
}

int Manager::Failures(std::string_view peer_id) const {
  std::lock_guard lock(mu_);
  auto it = fails_.find(std::string(peer_id));
  return it == fails_.end() ? 0 : it->second;
}

// A peer without failures is due at every tick. After three failures it is due once 8 seconds have
// passed since the last attempt.
bool Manager::Due(const std::string& peer, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto f = fails_.find(peer);
  if (f == fails_.end() || f->second <= 0) return true;
  auto l = last_.find(peer);
  return l == last_.end() || now - l->second >= Backoff(f->second);
}

void Manager::MarkFailure(const std::string& peer, const std::string& error) {
  {
    // The mutex covers just the two maps and is released before the store is called.
    std::lock_guard lock(mu_);
    ++fails_[peer];
    last_[peer] = deps_.now();
  }
  (void)deps_.store->Update(peer, [&](std::optional<Neighbor>& n, size_t) {
    // A record removed in the meantime is not created again. The direction stays, so a later
    // success can restore the right state.
    if (n) {
      n->state = std::string(kError);
      n->last_error = error;
    }
    return platform::Ok();
  });
}

void Manager::ClearFailure(const std::string& peer) {
  std::lock_guard lock(mu_);
  // Dropping the count makes the peer due again at the next tick; the time alone doesn't hold it
  // back.
  fails_.erase(peer);
  last_[peer] = deps_.now();
}

void Manager::Tick() {
  auto all = deps_.store->List();
  if (!all) return;
  const Clock::time_point now = deps_.now();
  for (const Neighbor& n : *all) {
    auto peer = p2p::PeerId::Parse(n.peer_id);
    if (!peer || !Due(n.peer_id, now)) continue;
    if (!n.addrs.empty()) {
      // The stored text must name the same peer as the record, or its addresses would be filed
      // under the wrong ID. Without a usable address the announcement still runs, on whatever the
      // host already knows.
      if (auto info = p2p::AddrInfoFromString(n.addrs.front()); info && info->id == *peer) {
        deps_.host->peerstore().AddAddrs(*peer, info->addrs, p2p::addr_ttl::kOneHour);
      }
    }
    // Each peer gets its own task, so a slow one doesn't delay the others.
    Spawn(Announce(std::move(*peer)), "fedpeers-announce");
  }
}

Task<void> Manager::TickLoop() {
  // The first round comes at once, so stored neighbours are contacted right after a start.
  Tick();
  for (;;) {
    const bool elapsed = co_await platform::runtime::Sleep(deps_.tick);
    if (!elapsed) co_return;
    Tick();
  }
}

Task<void> Manager::Announce(p2p::PeerId peer) {
  Status st = co_await AnnounceTo(std::move(peer));
  (void)st;  // marked as a failure already
}

Task<Result<std::string>> Manager::Exchange(p2p::PeerId peer, bool want) {
  // One deadline covers opening, writing and reading together. It uses the real clock, not
  // deps_.now, so a clock set by a test can't stretch or cut it.
  const Clock::time_point deadline = Clock::now() + kStreamLimit;
  std::vector<std::string> protocols{std::string(kProtocol)};
  auto stream = co_await deps_.host->NewStream(peer, std::move(protocols), deadline);
  if (!stream) co_return Error::Wrap("open stream", stream.error());
  (*stream)->SetDeadline(deadline);
  std::string text = EncodeAnnounce(Own(want));
  text.push_back('\n');
  Status written = co_await (*stream)->Write(std::move(text));
  // Closes our direction only; the reply is still to be read from the same stream.
  if (written) written = co_await (*stream)->CloseWrite();
  if (!written) co_return Error::Wrap("write announce", written.error());
  auto reply = co_await federation::ReadJsonLine(*stream, kMaxAnnounceBytes);
  if (!reply) co_return Error::Wrap("read announce", reply.error());
  co_return reply;
}

Task<Status> Manager::AnnounceTo(p2p::PeerId peer) {
  const std::string id = peer.ToString();
  auto reply = co_await Exchange(std::move(peer), true);
  // A failed exchange and an unreadable reply end up as the same kind of error, so both are marked
  // as failures below.
  Result<PeerAnnounce> a = reply ? DecodeAnnounce(*reply) : Result<PeerAnnounce>(reply.error());
  Status st = a ? platform::Ok() : Status(a.error());
  if (a) {
    // A reply only updates a neighbour still stored: one the operator removed meanwhile stays
    // removed.
    const int64_t now = deps_.now_ms();
    st = deps_.store->Update(id, [&](std::optional<Neighbor>& n, size_t) {
      if (n) n = MergeAnnounce(std::move(n), id, *a, now);
      return platform::Ok();
    });
  }
  if (!st) {
    MarkFailure(id, st.error().message());
    co_return st;
  }
  // An answer with want=false also counts as success: the peer was reached, and the merge has
  // recorded its wish.
  ClearFailure(id);
  co_return platform::Ok();
}

Task<void> Manager::SayGoodbye(p2p::PeerId peer) {
  auto reply = co_await Exchange(std::move(peer), false);
  (void)reply;  // the peer learns of it at its next announcement otherwise
}

Task<void> Manager::Serve(p2p::StreamPtr stream) {
  stream->SetDeadline(Clock::now() + kStreamLimit);
  // The record is filed under the ID the connection gives, not under the peerID in the message,
  // which is never compared.
  const std::string remote = stream->remote_peer().ToString();
  auto text = co_await federation::ReadJsonLine(stream, kMaxAnnounceBytes);
  Result<PeerAnnounce> a = text ? DecodeAnnounce(*text) : Result<PeerAnnounce>(text.error());
  if (!a) {
    platform::log::Printf("fedpeers: decode announce from %s: %s", remote.c_str(),
                          a.error().c_str());
    stream->Reset();
    co_return;
  }
  bool stored = false;
  const int64_t now = deps_.now_ms();
  Status st = deps_.store->Update(remote, [&](std::optional<Neighbor>& n, size_t incoming) {
    // A stranger past the cap is not kept; it hears want=false.
    if (!n && a->want && incoming >= deps_.max_incoming) return platform::Ok();
    n = MergeAnnounce(std::move(n), remote, *a, now);
    // False when the merge left no record, as after want=false from a peer we never asked for. If
    // we did ask, the record stays and the reply still says want=true.
    stored = n.has_value();
    return platform::Ok();
  });
  // The function may have set stored before the update failed, so the peer must not be told it is
  // kept.
  if (!st) stored = false;
  std::string reply = EncodeAnnounce(Own(stored));
  reply.push_back('\n');
  Status written = co_await stream->Write(std::move(reply));
  if (written) written = co_await stream->CloseWrite();
  (void)written;
}

}  // namespace talvenor::fedpeers
