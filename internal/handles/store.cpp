/*
 * Stores handle records as JSON under their handle, with a second bucket that leads from a channel
 * back to its current handle. Register and Release first ask BoundChannel who holds a handle and
 * then write within the same transaction. Put and Delete touch only the record bucket, so the
 * index can name a handle whose record is gone or now belongs to another channel. The other
 * methods therefore compare the record's own channel before acting on an index entry.
 */
#include "internal/handles/store.h"

#include "platform/log/log.h"

namespace talvenor::handles {

namespace kv = platform::kv;
using platform::Sprintf;

const Error& ErrHandleTaken() {
  static const Error e = Error::Sentinel("handles: handle taken by another channel");
  return e;
}
const Error& ErrHandleNotRegistered() {
  static const Error e = Error::Sentinel("handles: handle not registered to this channel");
  return e;
}

namespace {

// The channel a stored handle is bound to; nullopt when absent or undecodable.
Result<std::optional<std::string>> BoundChannel(kv::Txn& txn, std::string_view handle) {
  auto stored = txn.Get(kHandlesBucket, handle);
  if (!stored) return stored.error();
  if (!stored->has_value()) return std::optional<std::string>();
  auto rec = DecodeHandleRecord(**stored);
  // An undecodable record counts as unbound: Register may overwrite it, while Release reports the
  // handle as not registered.
  if (!rec) return std::optional<std::string>();
  return std::optional<std::string>(std::move(rec->channel_id));
}

}  // namespace

Result<std::shared_ptr<Store>> Store::NewStore(std::shared_ptr<kv::Db> db) {
  auto st = db->CreateBuckets({std::string(kHandlesBucket), std::string(kHandlesByIdBucket)});
  if (!st) return Error::Wrap("handles: create bucket", st.error());
  return std::make_shared<Store>(std::move(db));
}

Status Store::Register(const ChannelHandleRecord& rec) {
  // Verification needs nothing from the database, so the hashing and signature check stay outside
  // the write transaction.
  if (auto st = rec.Verify(); !st) return Error::Wrap("handles: register verify", st.error());
  const std::string value = EncodeHandleRecord(rec);
  return db_->Update([&](kv::Txn& txn) -> Status {
    auto holder = BoundChannel(txn, rec.handle);
    if (!holder) return holder.error();
    // The same channel may register its handle again, which replaces the stored record.
    if (holder->has_value() && **holder != rec.channel_id) return ErrHandleTaken();
    // The index finds the name to retire. If the channel held "alpha" and now registers "beta",
    // previous is "alpha", its record is deleted, and the index entry below is overwritten with
    // "beta".
    auto previous = txn.Get(kHandlesByIdBucket, rec.channel_id);
    if (!previous) return previous.error();
    if (previous->has_value() && **previous != rec.handle) {
      // The old handle goes only while it still names this channel: a record another channel
      // holds under that name is not this registration's to remove.
      auto old_holder = BoundChannel(txn, **previous);
      if (!old_holder) return old_holder.error();
      if (old_holder->has_value() && **old_holder == rec.channel_id) {
        if (auto st = txn.Delete(kHandlesBucket, **previous); !st) return st;
      }
    }
    if (auto st = txn.Put(kHandlesBucket, rec.handle, value); !st) return st;
    return txn.Put(kHandlesByIdBucket, rec.channel_id, rec.handle);
  });
}

Status Store::Put(const ChannelHandleRecord& rec) {
  if (auto st = rec.Verify(); !st) return Error::Wrap("handles: put verify", st.error());
  const std::string value = EncodeHandleRecord(rec);
  return db_->Update([&](kv::Txn& txn) { return txn.Put(kHandlesBucket, rec.handle, value); });
}

Result<std::optional<ChannelHandleRecord>> Store::Get(std::string_view handle) const {
  std::optional<std::string> raw;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    auto v = txn.Get(kHandlesBucket, handle);
    if (!v) return v.error();
    // Moved out so that decoding happens after the transaction has ended.
    raw = std::move(*v);
    return platform::Ok();
  });
  if (!st) return st.error();
  if (!raw) return std::optional<ChannelHandleRecord>();
  auto rec = DecodeHandleRecord(*raw);
  if (!rec) {
    return Error::Wrap(
        Sprintf("handles: get \"%.*s\"", static_cast<int>(handle.size()), handle.data()),
        rec.error());
  }
  return std::optional<ChannelHandleRecord>(std::move(*rec));
}

Result<std::vector<ChannelHandleRecord>> Store::ListAll() const {
  std::vector<ChannelHandleRecord> out;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    return txn.ForEach(kHandlesBucket, [&](std::string_view key, std::string_view value) {
      auto rec = DecodeHandleRecord(value);
      if (!rec) {
        platform::log::Printf("handles: ListAll: skipping corrupted entry \"%.*s\": %s",
                              static_cast<int>(key.size()), key.data(), rec.error().c_str());
        // Returning Ok lets the iteration go on past the bad entry.
        return platform::Ok();
      }
      out.push_back(std::move(*rec));
      return platform::Ok();
    });
  });
  if (!st) return Error::Wrap("handles: list_all", st.error());
  return out;
}

Status Store::Release(std::string_view channel_id, std::string_view handle) {
  return db_->Update([&](kv::Txn& txn) -> Status {
    auto holder = BoundChannel(txn, handle);
    if (!holder) return holder.error();
    // An absent handle and one held by another channel get the same answer.
    if (!holder->has_value() || **holder != channel_id) return ErrHandleNotRegistered();
    if (auto st = txn.Delete(kHandlesBucket, handle); !st) return st;
    auto current = txn.Get(kHandlesByIdBucket, channel_id);
    if (!current) return current.error();
    // The index may name a different handle. If the channel registered "beta" and Put stored
    // "alpha" for it, releasing "alpha" must leave the entry for "beta".
    if (current->has_value() && **current == handle) {
      return txn.Delete(kHandlesByIdBucket, channel_id);
    }
    return platform::Ok();
  });
}

Status Store::Delete(std::string_view handle) {
  // Register copes with the index entry left behind: it finds no record bound to the channel under
  // the old name, deletes nothing and overwrites the entry.
  return db_->Update([&](kv::Txn& txn) { return txn.Delete(kHandlesBucket, handle); });
}

}  // namespace talvenor::handles
