// The handle records registered at this node, in two buckets of channels.db (shared with the
// channel stores, which open the file):
//   "handles_channel"        handle     -> record JSON
//   "handles_channel_by_id"  channel_id -> the channel's current handle (at most one per channel)
//
// Each operation is one transaction, so the checks of Register and Release and their writes are
// one atomic step: of two registrations of one handle for different channels, one wins and the
// other is told the handle is taken. Safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/handles/handles.h"
#include "platform/kv/kv.h"

namespace talvenor::handles {

inline constexpr std::string_view kHandlesBucket = "handles_channel";
inline constexpr std::string_view kHandlesByIdBucket = "handles_channel_by_id";

// "handles: handle taken by another channel"
const Error& ErrHandleTaken();
// "handles: handle not registered to this channel"
const Error& ErrHandleNotRegistered();

class Store {
 public:
  // Creates the two buckets on the open file ("handles: create bucket: <cause>").
  static Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<platform::kv::Db> db);
  explicit Store(std::shared_ptr<platform::kv::Db> db) : db_(std::move(db)) {}

  // Verifies ("handles: register verify: <cause>"), then binds the handle to the record's channel:
  // ErrHandleTaken() when another channel holds it; a different handle the channel held before is
  // removed.
  Status Register(const ChannelHandleRecord& rec);
  // Verifies ("handles: put verify: <cause>") and stores the record under its handle alone,
  // without the taken check or the channel index.
  Status Put(const ChannelHandleRecord& rec);
  // nullopt when the handle is not stored; "handles: get \"<handle>\": <cause>" when it does not
  // decode.
  Result<std::optional<ChannelHandleRecord>> Get(std::string_view handle) const;
  // Every decodable record in handle order; undecodable ones are logged and skipped
  // ("handles: list_all: <cause>" when the store fails).
  Result<std::vector<ChannelHandleRecord>> ListAll() const;
  // Removes the handle when it is bound to channel_id (else ErrHandleNotRegistered()), and the
  // channel's index entry when it names this handle.
  Status Release(std::string_view channel_id, std::string_view handle);
  // Removes the handle's record (administration); the channel index entry stays.
  Status Delete(std::string_view handle);

 private:
  std::shared_ptr<platform::kv::Db> db_;
};

}  // namespace talvenor::handles
