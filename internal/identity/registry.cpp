/*
 * Moves user records between callers, the local store and the DHT. A new record goes from Register
 * through Publish, where the store may refuse it, to Announce, which puts it under the name and
 * key entries, then updates the reverse index and advertises the home. Lookups go through Fetch,
 * which verifies what the DHT returns, and then check that the record is the one asked for.
 * Republishing skips the store's decision, since Put would refuse a record with the ts it already
 * holds.
 */
#include "internal/identity/registry.h"

#include <mutex>

#include "internal/handles/validator.h"
#include "platform/log/log.h"

// GCC 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched once a
// coroutine is inlined into its caller; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvenor::identity {

namespace {

std::string UserKey(std::string_view username) {
  return std::string(handles::kUserPrefix).append(username);
}
std::string PubKeyKey(std::string_view pubkey) {
  return std::string(handles::kUserByPubKeyPrefix).append(pubkey);
}

}  // namespace

void Registry::SetHomeAdvertiser(std::shared_ptr<HomeAdvertiser> advertiser) {
  advertiser_.store(std::move(advertiser));
}

Task<Status> Registry::Register(UserRecord rec, Clock::time_point deadline) {
  // Checked before the lookup, so an invalid record costs no DHT request.
  if (auto st = VerifyRecord(rec); !st) co_return Error::Wrap("invalid record", st.error());
  // The DHT knows names registered at other nodes; the store below decides for this one.
  auto known = co_await Lookup(rec.username, deadline);
  // A failed lookup, whatever its cause, counts as no known record, and registration goes on to
  // Publish.
  if (known) {
    if (known->pubkey != rec.pubkey) co_return ErrTaken();
    if (known->ts <= rec.ts) co_return ErrStaleTimestamp();
  }
  Status st = co_await Publish(std::move(rec), deadline);
  co_return st;
}

Task<Status> Registry::Publish(UserRecord rec, Clock::time_point deadline) {
  if (auto st = VerifyRecord(rec); !st) co_return Error::Wrap("invalid record", st.error());
  // Filled in after verification and before the store's Put, so the stored copy carries the
  // address too. The signature does not cover this field and stays valid.
  if (!deps_.home_node_addr.empty() && rec.home_nodes.empty()) {
    rec.home_nodes.push_back(deps_.home_node_addr);
  }
  if (deps_.store) {
    Status kept = deps_.store->Put(rec);
    if (!kept) {
      // Only these two refusals stop publication. With another store error the record still
      // reaches the DHT but may not be there for a later RepublishAll.
      if (kept.error().Is(ErrTaken()) || kept.error().Is(ErrStaleTimestamp())) {
        co_return kept.error();
      }
      platform::log::Printf("registry: persist user %s failed: %s", rec.username.c_str(),
                            kept.error().c_str());
    }
  }
  Status st = co_await Announce(std::move(rec), deadline);
  co_return st;
}

Task<Status> Registry::Announce(UserRecord rec, Clock::time_point deadline) {
  Status st = co_await PutBoth(rec, protocol::EncodeUserRecord(rec), deadline);
  // When the name put fails, the index and the advertisement are left alone. A record Publish has
  // already stored stays there, and RepublishAll will try it again.
  if (!st) co_return st;
  {
    std::unique_lock lock(index_mu_);
    reverse_idx_[rec.pubkey] = rec.username;
  }
  // load() returns an owning copy, so the advertiser outlives this call even if SetHomeAdvertiser
  // swaps it meanwhile. It is null until one is installed.
  if (auto advertiser = advertiser_.load()) advertiser->AdvertiseHome(rec.pubkey);
  co_return platform::Ok();
}

// rec is held by reference across both awaits, so the caller must keep it alive until this task
// finishes; Announce and RepublishAll hold it in their own frames.
Task<Status> Registry::PutBoth(const UserRecord& rec, std::string value,
                               Clock::time_point deadline) {
  Status by_name = co_await deps_.node->PutValue(UserKey(rec.username), value, deadline);
  if (!by_name) co_return by_name;
  Status by_key = co_await deps_.node->PutValue(PubKeyKey(rec.pubkey), std::move(value), deadline);
  if (!by_key) {
    platform::log::Printf("registry: secondary index put failed for pub=%s: %s",
                          rec.pubkey.substr(0, 8).c_str(), by_key.error().c_str());
  }
  co_return platform::Ok();
}

// Proves only that the record is validly signed, not that it belongs under this key; Lookup and
// LookupByPubKey compare the name or key themselves.
Task<Result<UserRecord>> Registry::Fetch(std::string key, Clock::time_point deadline) {
  auto value = co_await deps_.node->GetValue(std::move(key), deadline);
  if (!value) co_return Error::Wrap("not found", value.error());
  auto rec = protocol::DecodeUserRecord(*value);
  if (!rec) co_return Error::Detail(ErrCorruptRecord(), "decode: " + rec.error().message());
  if (auto st = VerifyRecord(*rec); !st)
    co_return Error::Detail(ErrCorruptRecord(), st.error().message());
  co_return std::move(*rec);
}

Task<Result<UserRecord>> Registry::Lookup(std::string username, Clock::time_point deadline) {
  auto rec = co_await Fetch(UserKey(username), deadline);
  // A valid record of bob stored under alice's entry would pass Fetch, so the name has to be
  // compared here.
  if (rec && rec->username != username) {
    co_return Error::Detail(ErrCorruptRecord(), "record names another user");
  }
  co_return rec;
}

Task<Result<UserRecord>> Registry::LookupByPubKey(std::string pubkey, Clock::time_point deadline) {
  std::string username;
  {
    // The name is copied out so that the lock is released before the co_await, after which the
    // coroutine may resume on another thread.
    std::shared_lock lock(index_mu_);
    auto it = reverse_idx_.find(pubkey);
    if (it != reverse_idx_.end()) username = it->second;
  }
  if (!username.empty()) {
    auto rec = co_await Lookup(std::move(username), deadline);
    // The name may have gone to another key since (or never stayed with this one): then the key
    // index decides.
    if (rec && rec->pubkey == pubkey) co_return rec;
  }
  auto rec = co_await Fetch(PubKeyKey(pubkey), deadline);
  if (rec && rec->pubkey != pubkey) co_return Error("not found: record names another key");
  co_return rec;
}

Task<void> Registry::DeleteUser(std::string pubkey, Clock::time_point deadline) {
  std::string username;
  auto rec = co_await LookupByPubKey(pubkey, deadline);
  if (rec) {
    username = rec->username;
  } else {
    // When no record can be fetched, the name this node last announced for the key still allows
    // the local cleanup, so the index entry is erased only further down.
    std::shared_lock lock(index_mu_);
    auto it = reverse_idx_.find(pubkey);
    if (it != reverse_idx_.end()) username = it->second;
  }
  // DeleteOwned compares the key again, so an outdated name from the index cannot remove another
  // key's record.
  if (!username.empty() && deps_.store) (void)deps_.store->DeleteOwned(username, pubkey);
  {
    std::unique_lock lock(index_mu_);
    reverse_idx_.erase(pubkey);
  }
  if (!username.empty()) MarkDisconnected(username);
}

Task<Status> Registry::RepublishAll() {
  if (!deps_.store) co_return platform::Ok();
  auto records = deps_.store->List();
  if (!records) co_return records.error();
  for (const UserRecord& rec : *records) {
    // The deadline is taken anew for each record, so a slow one does not use up the next one's
    // time. PutBoth alone leaves the reverse index and the home advertisement untouched.
    Status st = co_await PutBoth(rec, protocol::EncodeUserRecord(rec),
                                 Clock::now() + deps_.republish_record_limit);
    if (!st) {
      platform::log::Printf("registry: republish %s: %s", rec.username.c_str(), st.error().c_str());
    }
  }
  co_return platform::Ok();
}

Task<Status> Registry::RepublishUser(std::string username, Clock::time_point deadline) {
  auto rec = co_await Lookup(std::move(username), deadline);
  if (!rec) co_return rec.error();
  // Announce rather than Publish: the record goes out as found, without being stored or given this
  // node's address.
  Status st = co_await Announce(std::move(*rec), deadline);
  co_return st;
}

void Registry::MarkConnected(std::string_view username) {
  std::unique_lock lock(connected_mu_);
  // A set, not a session count: a name marked twice is gone after one MarkDisconnected.
  connected_.emplace(username);
}

void Registry::MarkDisconnected(std::string_view username) {
  std::unique_lock lock(connected_mu_);
  connected_.erase(std::string(username));
}

// Returns a copy in no particular order, which may be outdated once the lock is released.
std::vector<std::string> Registry::ConnectedUsernames() const {
  std::shared_lock lock(connected_mu_);
  return {connected_.begin(), connected_.end()};
}

}  // namespace talvenor::identity
