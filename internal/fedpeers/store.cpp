/*
 * Stores each neighbour as a JSON value under its peer ID and runs each read or change as a single
 * transaction on the shared database handle. New creates the bucket before it hands out a store,
 * and the other methods rely on that. A value that does not decode is an error in Get, is skipped
 * by List, and counts as no neighbour in Update.
 */
#include "internal/fedpeers/store.h"

#include "platform/json/json.h"

namespace talvenor::fedpeers {

namespace json = platform::json;
namespace kv = platform::kv;
using platform::Error;

std::string EncodeNeighbor(const Neighbor& n) {
  json::Writer w;
  w.String("peerID", n.peer_id);
  w.StringList("addrs", n.addrs);
  w.String("label", n.label);
  w.String("direction", n.direction);
  w.String("state", n.state);
  w.Int("addedAt", n.added_at);
  w.Int("lastSeen", n.last_seen);
  w.StringOmitEmpty("lastError", n.last_error);
  return std::move(w).Text();
}

Result<Neighbor> DecodeNeighbor(std::string_view text) {
  auto r = json::Reader::Parse(text);
  if (!r) return r.error();
  Neighbor n;
  r->String("peerID", &n.peer_id);
  r->StringList("addrs", &n.addrs);
  r->String("label", &n.label);
  r->String("direction", &n.direction);
  r->String("state", &n.state);
  r->Int64("addedAt", &n.added_at);
  r->Int64("lastSeen", &n.last_seen);
  r->String("lastError", &n.last_error);
  // The field reads go unchecked one by one; the reader's status after the last of them decides,
  // so a partly filled neighbour is not returned.
  if (!r->ok()) return r->status().error();
  return n;
}

Result<std::shared_ptr<Store>> Store::New(std::shared_ptr<kv::Db> db) {
  Status st = db->CreateBuckets({std::string(kBucket)});
  if (!st) return Error::Wrap("fedpeers: create bucket", st.error());
  return std::make_shared<Store>(std::move(db));
}

Status Store::Put(const Neighbor& n) {
  const std::string value = EncodeNeighbor(n);
  return db_->Update([&](kv::Txn& txn) -> Status { return txn.Put(kBucket, n.peer_id, value); });
}

Result<std::optional<Neighbor>> Store::Get(std::string_view peer_id) {
  std::optional<Neighbor> out;
  Status st = db_->View([&](kv::Txn& txn) -> Status {
    auto v = txn.Get(kBucket, peer_id);
    if (!v) return v.error();
    out.reset();
    if (!*v) return platform::Ok();
    auto n = DecodeNeighbor(**v);
    if (!n) return n.error();
    out = std::move(*n);
    return platform::Ok();
  });
  if (!st) return st.error();
  return out;
}

Result<std::vector<Neighbor>> Store::List() {
  std::vector<Neighbor> out;
  Status st = db_->View([&](kv::Txn& txn) -> Status {
    out.clear();
    return txn.ForEach(kBucket, [&](std::string_view, std::string_view value) -> Status {
      // Returns Ok even for a value that does not decode, so one bad record does not hide the rest
      // of the list.
      if (auto n = DecodeNeighbor(value)) out.push_back(std::move(*n));
      return platform::Ok();
    });
  });
  if (!st) return st.error();
  return out;
}

Status Store::Delete(std::string_view peer_id) {
  return db_->Update([&](kv::Txn& txn) -> Status { return txn.Delete(kBucket, peer_id); });
}

Result<uint64_t> Store::Count() { return db_->Count(kBucket); }

Status Store::Update(std::string_view peer_id, const UpdateFn& fn) {
  return db_->Update([&](kv::Txn& txn) -> Status {
    auto v = txn.Get(kBucket, peer_id);
    if (!v) return v.error();
    std::optional<Neighbor> n;
    if (*v) {
      if (auto decoded = DecodeNeighbor(**v)) n = std::move(*decoded);
    }
    size_t incoming = 0;
    // Counting decodes the whole bucket, so it is done only for a peer ID with no value. It shares
    // the transaction with the write below, so a cap that fn checks against it still holds when
    // the new neighbour is stored.
    if (!*v) {
      Status counted = txn.ForEach(kBucket, [&](std::string_view, std::string_view value) {
        auto other = DecodeNeighbor(value);
        if (other && other->direction == kIn) ++incoming;
        return platform::Ok();
      });
      if (!counted) return counted;
    }
    if (Status st = fn(n, incoming); !st) return st;
    if (!n) return txn.Delete(kBucket, peer_id);
    // The key wins over whatever ID fn left in the neighbour, so key and value cannot disagree.
    n->peer_id = std::string(peer_id);
    return txn.Put(kBucket, peer_id, EncodeNeighbor(*n));
  });
}

}  // namespace talvenor::fedpeers
