// Bulk key operations over one bucket of a database: prefix deletion, selective key collection and
// deletion in batches. A missing bucket is never an error here: there is simply nothing to do.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/kv/kv.h"

namespace talvenor::boltutil {

using platform::Result;
using platform::Status;

// Batches of DeleteKeysBatched when the caller gives no positive size.
inline constexpr int kDefaultBatchSize = 500;

// Chooses the entries CollectKeys returns.
using KeySelector = std::function<bool(std::string_view key, std::string_view value)>;

// Deletes, in one transaction, every key that begins with prefix (as raw bytes: "abc" also matches
// "abcd"; pass a prefix ending in the separator for an exact owner). All or nothing.
Status DeleteByPrefix(platform::kv::Db& db, std::string_view bucket, std::string_view prefix);

// Copies, in one read transaction and in key order, the keys of the entries select accepts.
Result<std::vector<std::string>> CollectKeys(const platform::kv::Db& db, std::string_view bucket,
                                             const KeySelector& select);

// Deletes keys in consecutive batches of batch_size (<= 0: kDefaultBatchSize), one transaction per
// batch, so a large purge never holds the write lock for long. The first failure ends it: that
// batch is rolled back, earlier batches stay deleted, later ones are not tried. Keys already gone
// are not an error.
Status DeleteKeysBatched(platform::kv::Db& db, std::string_view bucket,
                         const std::vector<std::string>& keys, int batch_size);

}  // namespace talvenor::boltutil
