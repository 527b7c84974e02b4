#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/channels/channels.h"
#include "internal/channels/posts.h"
#include "internal/channels/replication.h"
#include "internal/channels/requests.h"
#include "internal/channels/subs.h"
#include "internal/handles/handles.h"
#include "internal/handles/store.h"
#include "internal/handles/validator.h"
#include "internal/handles/values.h"
#include "internal/safetask/safetask.h"
#include "internal/wsapi/detail/handlers.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::wsapi {

namespace {

namespace json = platform::json;
using handles::ChannelHandleRecord;
using handles::ChannelHandleRelease;
using handles::Clock;
using platform::Error;

// Register and release payloads carry one small signed record.
constexpr size_t kMaxHandlePayload = 4096;
constexpr auto kLookupLimit = std::chrono::seconds(5);
constexpr auto kPutLimit = std::chrono::seconds(5);
// Subscribing by handle (lookup, fetch from a home node, subscribe, join) has this long in all.
constexpr auto kSubscribeLimit = std::chrono::seconds(30);
constexpr int64_t kCatchupPosts = 50;
constexpr size_t kMinHandleLen = 3;
constexpr size_t kMaxHandleLen = 32;

std::string Short(std::string_view s) { return std::string(LogPrefix(s)); }

Task<void> ReplyHandleError(Session& session, std::string handle, std::string reason) {
  Status st = co_await session.Reply(
      "handle_error", json::Writer().String("handle", handle).String("reason", reason).Text());
  (void)st;  // a failed write ends the session at its next read
}

// The reason a client is given for a record or release that failed its check.
std::string VerifyReason(const Error& err) {
  if (err.Is(handles::ErrBadFormat()) || err.Is(handles::ErrEmptyMultiaddrs()) ||
      err.Is(handles::ErrStale())) {
    return "bad_format";
  }
  if (err.Is(handles::ErrBadSig())) return "bad_sig";
  if (err.Is(handles::ErrBadPow())) return "bad_pow";
  return "internal";
}

// {"record": {...}} of a register or release request.
template <class T>
Result<T> ReadRecord(std::string_view payload, Result<T> (*decode)(std::string_view)) {
  auto r = json::Reader::Parse(payload);
  if (!r) return r.error();
  std::string_view raw;
  r->RawView("record", &raw);
  if (!r->ok()) return r->status().error();
  return decode(raw);
}

// The signed record of a register or release request, checked, or the refusal to send (with the
// record's handle, empty when it did not decode).
template <class T>
struct Checked {
  T value;
  std::string refusal;
};
template <class T, class Verify>
Checked<T> CheckSigned(std::string_view payload, Result<T> (*decode)(std::string_view),
                       Verify verify) {
  Checked<T> out;
  if (payload.size() > kMaxHandlePayload) {
    out.refusal = "too_large";
    return out;
  }
  auto rec = ReadRecord<T>(payload, decode);
  if (!rec) {
    out.refusal = "bad_format";
    return out;
  }
  out.value = std::move(*rec);
  if (Status st = verify(out.value); !st) out.refusal = VerifyReason(st.error());
  return out;
}

// {"handle"} of a lookup or subscribe request.
Result<std::string> ReadHandle(std::string_view payload) {
  auto r = json::Reader::Parse(payload);
  if (!r) return r.error();
  std::string handle;
  r->String("handle", &handle);
  if (!r->ok()) return r->status().error();
  return Result<std::string>(boost::system::in_place_value, std::move(handle));
}

// The time left before deadline, never negative.
Clock::duration Remaining(Clock::time_point deadline) {
  return std::max(deadline - Clock::now(), Clock::duration::zero());
}

// The record of a handle: this node's own registration as stored, else a DHT value that decodes,
// names this handle and verifies. A name outside the handle rule can have no valid record, so it
// costs no lookup.
Task<std::optional<ChannelHandleRecord>> LookupRecord(const HandleDeps& deps, std::string handle,
                                                      Clock::time_point deadline) {
  if (!handles::MatchesNameRule(handle, kMinHandleLen, kMaxHandleLen)) co_return std::nullopt;
  if (deps.store) {
    auto stored = deps.store->Get(handle);
    if (stored && stored->has_value()) co_return std::move(**stored);
  }
  if (!deps.dht) co_return std::nullopt;
  std::string key = std::string(handles::kChannelHandlePrefix) + handle;
  auto value = co_await channels::WithDeadline<std::string>(
      deps.dht->GetValue(std::move(key), deadline), Remaining(deadline));
  if (!value) co_return std::nullopt;
  auto rec = handles::DecodeHandleRecord(*value);
  if (!rec || rec->handle != handle || !rec->Verify()) co_return std::nullopt;
  co_return std::move(*rec);
}

// Whether the channel's state here agrees that the handle is its own. A channel not stored here
// (or that cannot be read) cannot contradict the record; a stored state names its handle itself,
// signed by the channel's admins.
bool StateClaims(const HandleDeps& deps, std::string_view channel_id, std::string_view handle) {
  if (!deps.channels) return true;
  auto stored = deps.channels->Get(channel_id);
  if (!stored || !stored->has_value()) return true;
  auto snapshot = channels::ParseSnapshot((*stored)->snapshot_json);
  return snapshot && snapshot->handle == handle;
}

// Empty when the channel is stored here and was created by creator; else the refusal.
std::string OwnerRefusal(channels::Store& store, std::string_view channel_id,
                         std::string_view creator) {
  auto stored = store.Get(channel_id);
  if (!stored) return "internal";
  if (!stored->has_value()) return "not_owner";
  auto snapshot = channels::ParseSnapshot((*stored)->snapshot_json);
  if (!snapshot || snapshot->created_by_pub_key != creator) return "not_owner";
  return {};
}

Task<void> PutRecord(std::shared_ptr<handles::DhtValues> dht, std::string handle,
                     std::string value) {
  std::string key = std::string(handles::kChannelHandlePrefix) + handle;
  Status st = co_await channels::WithDeadline<void>(
      dht->PutValue(std::move(key), std::move(value), Clock::now() + kPutLimit), kPutLimit);
  if (!st) {
    platform::log::Printf("dht put channel-handle %s: %s", handle.c_str(), st.error().c_str());
  }
}

Task<void> OnRegister(const HandleDeps& deps, Session& session, std::string payload) {
  auto checked = CheckSigned<ChannelHandleRecord>(payload, &handles::DecodeHandleRecord,
                                                  [](const auto& rec) { return rec.Verify(); });
  if (!checked.refusal.empty()) {
    co_await ReplyHandleError(session, checked.value.handle, checked.refusal);
    co_return;
  }
  ChannelHandleRecord& rec = checked.value;
  const std::string handle = rec.handle;
  if (!deps.channels) {
    co_await ReplyHandleError(session, handle, "internal");
    co_return;
  }
  if (std::string refusal = OwnerRefusal(*deps.channels, rec.channel_id, rec.creator_pub_key);
      !refusal.empty()) {
    co_await ReplyHandleError(session, handle, std::move(refusal));
    co_return;
  }
  // The addresses are not signed: the node that serves the channel names itself, so a client
  // cannot point others at a node of its choosing.
  if (deps.dht && deps.own_addrs) rec.hn_multiaddrs = deps.own_addrs();
  if (deps.store) {
    Status st = deps.store->Register(rec);
    if (!st) {
      co_await ReplyHandleError(session, handle,
                                st.error().Is(handles::ErrHandleTaken()) ? "taken" : "internal");
      co_return;
    }
  }
  platform::log::Printf("register_channel_handle: handle=%s ch=%s", handle.c_str(),
                        Short(rec.channel_id).c_str());
  Status st = co_await session.Reply("register_channel_handle_ack",
                                     json::Writer().String("handle", handle).Text());
  (void)st;
  if (deps.dht && deps.background != nullptr) {
    auto executor = co_await platform::asio::this_coro::executor;
    (void)safetask::Start(*deps.background, executor, "dht-channel-handle",
                          PutRecord(deps.dht, handle, handles::EncodeHandleRecord(rec)));
  }
}

Task<void> OnLookup(const HandleDeps& deps, Session& session, std::string payload) {
  auto handle = ReadHandle(payload);
  if (!handle) {
    co_await ReplyHandleError(session, "", "bad_format");
    co_return;
  }
  auto rec = co_await LookupRecord(deps, *handle, Clock::now() + kLookupLimit);
  if (rec && !StateClaims(deps, rec->channel_id, *handle)) rec.reset();
  json::Writer w;
  w.String("handle", *handle).Bool("found", rec.has_value());
  if (rec) w.Raw("record", handles::EncodeHandleRecord(*rec));
  Status st = co_await session.Reply("lookup_channel_handle_result", std::move(w).Text());
  (void)st;
}

// Fetches the channel of rec from one of its home nodes: its state, which must be the creator's
// channel the record names, and its latest posts. False when nothing could be stored.
Task<bool> FetchFromHome(const HandleDeps& deps, ChannelHandleRecord rec,
                         Clock::time_point deadline) {
  if (!deps.replication || !deps.channels) co_return false;
  const std::string& ch = rec.channel_id;
  auto peer = co_await channels::WithDeadline<std::string>(
      deps.replication->ConnectAndPickPeer(rec.hn_multiaddrs), Remaining(deadline));
  if (!peer) co_return false;
  auto resp = co_await channels::WithDeadline<channels::CatchupResponse>(
      deps.replication->Catchup(*peer, ch, 0, kCatchupPosts), Remaining(deadline));
  if (!resp || resp->state_json.empty() || resp->state_sig_b64.empty()) co_return false;
  // A home node is whoever the unsigned addresses name: the channel it hands over must be the one
  // the record's creator made, or anyone could answer a handle with a channel of their own.
  auto snapshot = channels::ParseSnapshot(resp->state_json);
  if (!snapshot || snapshot->created_by_pub_key != rec.creator_pub_key) co_return false;
  auto imported = channels::ImportState(*deps.channels, deps.tombstones.get(), ch, resp->state_json,
                                        resp->state_sig_b64);
  if (!imported) co_return false;
  if (deps.posts) {
    // Only as many posts as were asked for, whatever the peer sent.
    const size_t n = std::min(resp->posts.size(), static_cast<size_t>(kCatchupPosts));
    for (size_t i = 0; i < n; ++i) {
      auto put =
          channels::ImportPost(*deps.channels, *deps.posts, deps.tombstones.get(), resp->posts[i]);
      if (!put) {
        platform::log::Printf("subscribe_by_handle: post Put failed for ch=%s: %s",
                              Short(ch).c_str(), put.error().c_str());
      }
    }
  }
  co_return true;
}

Task<void> OnSubscribe(const HandleDeps& deps, Session& session, std::string payload) {
  const Clock::time_point deadline = Clock::now() + kSubscribeLimit;
  auto handle = ReadHandle(payload);
  if (!handle) {
    co_await ReplyHandleError(session, "", "bad_format");
    co_return;
  }
  auto rec = co_await LookupRecord(deps, *handle, deadline);
  if (!rec) {
    co_await ReplyHandleError(session, *handle, "not_found");
    co_return;
  }
  const std::string ch = rec->channel_id;
  bool stored = false;
  if (deps.channels) {
    auto state = deps.channels->Get(ch);
    if (!state) {
      co_await ReplyHandleError(session, *handle, "internal");
      co_return;
    }
    stored = state->has_value();
  }
  if (!stored) {
    bool fetched = co_await FetchFromHome(deps, *rec, deadline);
    if (!fetched) {
      co_await ReplyHandleError(session, *handle, "catchup_failed");
      co_return;
    }
  }
  if (!StateClaims(deps, ch, *handle)) {
    co_await ReplyHandleError(session, *handle, "not_found");
    co_return;
  }
  if (!deps.subs || !deps.subs->Subscribe(ch, session.pub_key())) {
    co_await ReplyHandleError(session, *handle, "subscribe_failed");
    co_return;
  }
  if (deps.replication) {
    Status joined =
        co_await channels::WithDeadline<void>(deps.replication->Join(ch), Remaining(deadline));
    if (!joined) {
      platform::log::Printf("subscribe_by_handle: gossip Join ch=%s: %s", Short(ch).c_str(),
                            joined.error().c_str());
    }
  }
  co_await channel_detail::AckSubscription(session, *deps.subs, ch, "subscribe_by_handle");
}

Task<void> OnRelease(const HandleDeps& deps, Session& session, std::string payload) {
  const platform::WallTime now = platform::Now(deps.clock);
  auto checked = CheckSigned<ChannelHandleRelease>(
      payload, &handles::DecodeHandleRelease, [now](const auto& rel) { return rel.Verify(now); });
  if (!checked.refusal.empty()) {
    co_await ReplyHandleError(session, checked.value.handle, checked.refusal);
    co_return;
  }
  const ChannelHandleRelease& rel = checked.value;
  const std::string handle = rel.handle;
  if (!deps.channels || !deps.store) {
    co_await ReplyHandleError(session, handle, "internal");
    co_return;
  }
  if (std::string refusal = OwnerRefusal(*deps.channels, rel.channel_id, rel.creator_pub_key);
      !refusal.empty()) {
    co_await ReplyHandleError(session, handle, std::move(refusal));
    co_return;
  }
  if (Status st = deps.store->Release(rel.channel_id, handle); !st) {
    co_await ReplyHandleError(
        session, handle,
        st.error().Is(handles::ErrHandleNotRegistered()) ? "not_found" : "internal");
    co_return;
  }
  platform::log::Printf("release_channel_handle: handle=%s ch=%s", handle.c_str(),
                        Short(rel.channel_id).c_str());
  Status st = co_await session.Reply("release_channel_handle_ack",
                                     json::Writer().String("handle", handle).Text());
  (void)st;
}

}  // namespace

void RegisterHandleHandlers(const HandleDeps& deps, HandlerTable& handlers) {
  if (!deps.channels && !deps.store && !deps.dht) return;
  AddHandlers(deps, handlers,
              {{"register_channel_handle", &OnRegister},
               {"lookup_channel_handle", &OnLookup},
               {"subscribe_by_handle", &OnSubscribe},
               {"release_channel_handle", &OnRelease}});
}

}  // namespace talvenor::wsapi
