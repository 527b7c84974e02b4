/*
 * Builds and reads the keys of the channel buckets, walks, lists and deletes entries under a
 * prefix, and checks signatures. Times are written as fixed-width digits, so the byte order of the
 * keys is the order of time and a cursor walk yields items oldest first. Since a channel ID may
 * hold "/", a matching prefix does not prove that an entry belongs to it; a filter on the rest of
 * the key settles that. The walks run inside the caller's transaction.
 */
#include "internal/channels/detail/keys.h"

#include <algorithm>
#include <cstdio>

#include "internal/channels/channels.h"
#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/json/canonical.h"

namespace talvenor::channels::detail {

namespace kv = platform::kv;

namespace {

// Must agree with the width in ItemKey's format string. The largest int64 has 19 digits, so
// non-negative times fit.
constexpr size_t kDigits = 20;

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool IsKeyComponent(std::string_view id) { return id.find('/') == std::string_view::npos; }

// For the prefix "chan/post/", time 1700 and ID "c1" the key is
// "chan/post/00000000000000001700-c1". created_at_ms must not be negative, or the sign takes the
// place of a digit.
std::string ItemKey(std::string_view prefix, int64_t created_at_ms, std::string_view id) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%020lld", static_cast<long long>(created_at_ms));
  std::string key;
  key.reserve(prefix.size() + kDigits + 1 + id.size());
  key.append(prefix).append(digits).append("-").append(id);
  return key;
}

std::string Prefix(std::string_view a) {
  // The closing slash keeps "chan" from matching the keys of "chan2".
  std::string p(a);
  p += '/';
  return p;
}

std::string Prefix(std::string_view a, std::string_view b) {
  std::string p;
  p.reserve(a.size() + b.size() + 2);
  p.append(a).append("/").append(b).append("/");
  return p;
}

std::optional<ItemRest> ParseItemRest(std::string_view rest) {
  // An empty ID passes: 20 digits and the dash are enough.
  if (rest.size() < kDigits + 1 || rest[kDigits] != '-') return std::nullopt;
  std::string_view digits = rest.substr(0, kDigits);
  std::string_view id = rest.substr(kDigits + 1);
  if (!AllDigits(digits) || !IsKeyComponent(id)) return std::nullopt;
  ItemRest out;
  // 20 digits can exceed int64; such a key was never written by this store.
  uint64_t v = 0;
  for (char c : digits) {
    // Tests before multiplying, so v never passes INT64_MAX. With v at 922337203685477580 a next
    // digit 7 still fits and gives exactly INT64_MAX, while 8 is refused.
    if (v > (static_cast<uint64_t>(INT64_MAX) - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out.created_at_ms = static_cast<int64_t>(v);
  out.id = id;
  return out;
}

bool IsItemRest(std::string_view rest) { return ParseItemRest(rest).has_value(); }

bool IsCommentRest(std::string_view rest) {
  // The parent holds no slash, so the first one ends it. For channel "chan", the rest
  // "post/x/<digits>-t1" of a key of "chan/post" leaves "x/<digits>-t1", which has no dash at
  // position 20 and is refused.
  size_t slash = rest.find('/');
  return slash != std::string_view::npos && IsItemRest(rest.substr(slash + 1));
}

bool IsSubscriberRest(std::string_view rest) { return !rest.empty() && IsKeyComponent(rest); }

// Calls fn for each entry that belongs, in key order, until fn returns false; stopping that way is
// not an error. A non-empty from must itself start with the prefix, or the first key found may end
// the walk.
Status Walk(kv::Txn& txn, std::string_view bucket, std::string_view prefix, RestFilter belongs,
            const std::function<bool(std::string_view, std::string_view)>& fn,
            std::string_view from) {
  auto cursor = txn.OpenCursor(bucket);
  if (!cursor) return cursor.error();
  for (bool on = cursor->Seek(from.empty() ? prefix : from); on; on = cursor->Next()) {
    std::string_view key = cursor->Key();
    if (key.substr(0, prefix.size()) != prefix) break;
    // Entries of other channels can lie between those that belong, so they are skipped rather than
    // ending the walk.
    if (!belongs(key.substr(prefix.size()))) continue;
    if (!fn(key, cursor->Value())) break;
  }
  return cursor->status();
}

Result<std::vector<std::string>> Keys(kv::Txn& txn, std::string_view bucket,
                                      std::string_view prefix, RestFilter belongs) {
  std::vector<std::string> keys;
  auto st = Walk(txn, bucket, prefix, belongs, [&](std::string_view key, std::string_view) {
    keys.emplace_back(key);
    return true;
  });
  if (!st) return st.error();
  return keys;
}

Status DeleteAll(kv::Txn& txn, std::string_view bucket, std::string_view prefix,
                 RestFilter belongs) {
  // The keys are copied out first, so that nothing is deleted while a cursor is still moving over
  // the bucket.
  auto keys = Keys(txn, bucket, prefix, belongs);
  if (!keys) return keys.error();
  for (const std::string& key : *keys) {
    if (auto st = txn.Delete(bucket, key); !st) return st;
  }
  return platform::Ok();
}

// The next page is asked for by time alone, so items of one millisecond must stay together. With
// limit 2, times 5, 7, 7 give a page of just 5 and next 6. Times 5, 5, 5, 9 give all three 5s,
// over the limit, and next 6. next_since_ms keeps its initial value when the walk reaches the end.
Result<Page> ListPage(kv::Txn& txn, std::string_view bucket, std::string_view prefix,
                      int64_t since_ms, size_t limit) {
  Page page;
  // With a limit of 0 the first item would already find the page full and read created.back() from
  // an empty vector.
  limit = std::max<size_t>(limit, 1);
  std::vector<int64_t> created;  // of each item in page.items
  size_t run_start = 0;          // index of the first item of the page's last run
  // The empty ID sorts before any other at the same time, so items at since_ms itself are
  // included.
  const std::string from = ItemKey(prefix, std::max<int64_t>(since_ms, 0), "");
  auto st = Walk(
      txn, bucket, prefix, IsItemRest,
      [&](std::string_view key, std::string_view value) {
        int64_t at = ParseItemRest(key.substr(prefix.size()))->created_at_ms;
        const bool same_run = !created.empty() && at == created.back();
        if (page.items.size() >= limit && !same_run) {
          page.next_since_ms = created.back() + 1;
          return false;
        }
        if (page.items.size() >= limit && run_start > 0) {
          // The run began after earlier items: it goes whole to the next page.
          page.items.resize(run_start);
          page.next_since_ms = created[run_start - 1] + 1;
          return false;
        }
        if (!same_run) run_start = page.items.size();
        page.items.emplace_back(value);
        created.push_back(at);
        return true;
      },
      from);
  if (!st) return st.error();
  return page;
}

// Walks backwards from the end of the prefix, so the newest items are read without passing the
// older ones. The prefix must not be empty, as its last byte is changed.
Result<std::vector<std::string>> ListLast(kv::Txn& txn, std::string_view bucket,
                                          std::string_view prefix, size_t limit) {
  std::vector<std::string> items;
  if (limit == 0) return items;
  auto cursor = txn.OpenCursor(bucket);
  if (!cursor) return cursor.error();
  // Keys under the prefix sort below the prefix with its "/" raised by one.
  std::string end(prefix);
  end.back() = static_cast<char>(end.back() + 1);
  // Seek lands on the first key at or after end, one step past the range. If there is none, the
  // range can only end at the last key of the bucket.
  bool on = cursor->Seek(end) ? cursor->Prev() : cursor->Last();
  for (; on && items.size() < limit; on = cursor->Prev()) {
    std::string_view key = cursor->Key();
    if (key.substr(0, prefix.size()) != prefix) break;
    if (!IsItemRest(key.substr(prefix.size()))) continue;
    items.emplace_back(cursor->Value());
  }
  if (auto st = cursor->status(); !st) return st.error();
  // Collected newest first; callers get them oldest first, as from ListPage.
  std::reverse(items.begin(), items.end());
  return items;
}

// A malformed key or signature counts as a failed check and gives false, not an error of its own.
bool VerifySignature(std::string_view signer, std::string_view sig_b64, std::string_view message) {
  auto key_bytes = platform::encoding::RawUrlDecode(signer);
  if (!key_bytes || key_bytes->size() != platform::crypto::kEd25519PublicKeySize) return false;
  auto key = platform::crypto::Ed25519PublicKey::FromBytes(*key_bytes);
  if (!key) return false;
  auto sig = platform::encoding::RawUrlDecode(sig_b64);
  if (!sig) return false;
  return platform::crypto::Verify(*key, message, *sig);
}

// The signature is left out of the signed form because it cannot cover itself. The callers here
// take the signer from the document, so success proves only that the named key signed it; what
// that key may do is for them to check.
Status VerifyDocument(std::string_view doc_text, std::string_view signer,
                      std::string_view sig_b64) {
  auto canonical = platform::json::CanonicalForm(doc_text, "sig_b64");
  if (!canonical) return platform::Error::Detail(ErrBadJson(), canonical.error().message());
  if (!VerifySignature(signer, sig_b64, *canonical)) return ErrBadSig();
  return platform::Ok();
}

}  // namespace talvenor::channels::detail
