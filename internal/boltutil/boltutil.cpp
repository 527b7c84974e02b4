/*
 * Walks or deletes the keys of one bucket inside database transactions. An error returned from a
 * callback ends its transaction and reaches the caller, and the bucket is looked up inside the
 * transaction, so a missing one ends in success. Keys collected by one call can be handed to the
 * batched deletion, but the two run in separate transactions, so entries may change in between.
 */
#include "internal/boltutil/boltutil.h"

#include <algorithm>

namespace talvenor::boltutil {

namespace kv = platform::kv;
using platform::Ok;

Status DeleteByPrefix(kv::Db& db, std::string_view bucket, std::string_view prefix) {
  return db.Update([&](kv::Txn& txn) -> Status {
    if (!txn.HasBucket(bucket)) return Ok();
    auto cursor = txn.OpenCursor(bucket);
    if (!cursor) return cursor.error();
    // Collect first: deleting under a moving cursor would disturb the walk.
    std::vector<std::string> keys;
    // Keys are sorted by their bytes, so matches are adjacent and the first miss ends the walk:
    // with "abc/", Seek lands on "abc/1" and the loop stops at "abcd/1".
    for (bool ok = cursor->Seek(prefix); ok && cursor->Key().starts_with(prefix);
         ok = cursor->Next()) {
      keys.emplace_back(cursor->Key());
    }
    // A cursor failure ends the loop just as the last key does; checking here keeps a partial list
    // from being deleted as if it were complete.
    if (auto st = cursor->status(); !st) return st;
    for (const auto& k : keys) {
      if (auto st = txn.Delete(bucket, k); !st) return st;
    }
    return Ok();
  });
}

Result<std::vector<std::string>> CollectKeys(const kv::Db& db, std::string_view bucket,
                                             const KeySelector& select) {
  std::vector<std::string> keys;
  Status st = db.View([&](kv::Txn& txn) -> Status {
    if (!txn.HasBucket(bucket)) return Ok();
    return txn.ForEach(bucket, [&](std::string_view k, std::string_view v) {
      if (select(k, v)) keys.emplace_back(k);
      return Ok();
    });
  });
  if (!st) return st.error();
  return keys;
}

Status DeleteKeysBatched(kv::Db& db, std::string_view bucket, const std::vector<std::string>& keys,
                         int batch_size) {
  const size_t n = batch_size > 0 ? static_cast<size_t>(batch_size) : kDefaultBatchSize;
  // 1201 keys with n = 500 give the ranges [0, 500), [500, 1000) and [1000, 1201).
  for (size_t start = 0; start < keys.size(); start += n) {
    const size_t end = std::min(keys.size(), start + n);
    Status st = db.Update([&](kv::Txn& txn) -> Status {
      if (!txn.HasBucket(bucket)) return Ok();
      for (size_t i = start; i < end; ++i) {
        if (auto s = txn.Delete(bucket, keys[i]); !s) return s;
      }
      return Ok();
    });
    if (!st) return st;
  }
  return Ok();
}

}  // namespace talvenor::boltutil
