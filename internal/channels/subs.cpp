/*
 * Keeps one entry per channel and subscriber in the shared database, with the subscriber key as
 * the end of the entry's key. Listing, counting and deleting a channel walk its prefix and filter
 * by IsSubscriberRest, the same test Subscribe applies before writing.
 */
#include "internal/channels/subs.h"

#include "internal/channels/detail/keys.h"
#include "platform/json/json.h"

namespace talvenor::channels {

namespace kv = platform::kv;

Result<std::shared_ptr<SubStore>> SubStore::NewStore(std::shared_ptr<kv::Db> db,
                                                     platform::WallClock now) {
  if (auto st = db->CreateBuckets({std::string(kSubsBucket)}); !st) return st.error();
  return std::make_shared<SubStore>(std::move(db), std::move(now));
}

Status SubStore::Subscribe(std::string_view channel_id, std::string_view pub_key) {
  // A key failing this test would be stored but then skipped by List, CountChannel and
  // DeleteChannel.
  if (!detail::IsSubscriberRest(pub_key)) return Error("channelsubs: bad subscriber key");
  const std::string key = detail::Prefix(channel_id) + std::string(pub_key);
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::Now(now_).time_since_epoch())
          .count();
  // The lookup and the write share one transaction, so two subscriptions at once cannot both find
  // the key missing and overwrite the first time.
  return db_->Update([&](kv::Txn& txn) -> Status {
    auto existing = txn.Get(kSubsBucket, key);
    if (!existing) return existing.error();
    if (existing->has_value()) return platform::Ok();
    return txn.Put(kSubsBucket, key,
                   platform::json::Writer().Int("subscribed_at_ms", now_ms).Text());
  });
}

Status SubStore::Unsubscribe(std::string_view channel_id, std::string_view pub_key) {
  const std::string key = detail::Prefix(channel_id) + std::string(pub_key);
  return db_->Update([&](kv::Txn& txn) -> Status { return txn.Delete(kSubsBucket, key); });
}

Result<std::vector<std::string>> SubStore::List(std::string_view channel_id) {
  std::vector<std::string> subs;
  const std::string prefix = detail::Prefix(channel_id);
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    return detail::Walk(txn, kSubsBucket, prefix, detail::IsSubscriberRest,
                        [&](std::string_view key, std::string_view) {
                          // Cuts off the prefix, so "chan/K" yields "K", and copies the rest,
                          // because the result outlives the transaction.
                          subs.emplace_back(key.substr(prefix.size()));
                          return true;
                        });
  });
  if (!st) return st.error();
  return subs;
}

// Walks the channel's entries on each call, so the cost grows with its subscribers.
Result<uint64_t> SubStore::CountChannel(std::string_view channel_id) {
  uint64_t n = 0;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    return detail::Walk(txn, kSubsBucket, detail::Prefix(channel_id), detail::IsSubscriberRest,
                        [&](std::string_view, std::string_view) {
                          ++n;
                          return true;
                        });
  });
  if (!st) return st.error();
  return n;
}

Status SubStore::DeleteChannel(std::string_view channel_id) {
  return db_->Update([&](kv::Txn& txn) -> Status {
    // The filter spares a channel such as "chan/x", whose keys also begin with "chan/".
    return detail::DeleteAll(txn, kSubsBucket, detail::Prefix(channel_id),
                             detail::IsSubscriberRest);
  });
}

Result<uint64_t> SubStore::Count() { return db_->Count(kSubsBucket); }

}  // namespace talvenor::channels
