// Key shapes of the shared channels file and the walks over one channel's entries.
//
//   posts          <channel>/<created_at_ms, 20 digits>-<post_id>
//   comments       <channel>/<parent_post_id>/<created_at_ms, 20 digits>-<comment_id>
//   subscriptions  <channel>/<subscriber key>
//
// Item IDs and subscriber keys hold no "/", so the rest of a key after "<channel>/" tells
// whether the key is that channel's or one of a channel whose ID merely starts with it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/kv/kv.h"

namespace talvenor::channels::detail {

using platform::Result;
using platform::Status;

// An ID that may stand in a key as one component.
bool IsKeyComponent(std::string_view id);

// "<prefix><created, 20 digits>-<id>"; created must not be negative.
std::string ItemKey(std::string_view prefix, int64_t created_at_ms, std::string_view id);
// "<a>/" and "<a>/<b>/".
std::string Prefix(std::string_view a);
std::string Prefix(std::string_view a, std::string_view b);

// The rest of an item key after its prefix: "<20 digits>-<id without '/'>".
struct ItemRest {
  int64_t created_at_ms = 0;
  std::string_view id;
};
std::optional<ItemRest> ParseItemRest(std::string_view rest);
// The rest of a comment key after "<channel>/": "<parent>/<item rest>".
bool IsCommentRest(std::string_view rest);
// The rest of a subscription key after "<channel>/": one non-empty component.
bool IsSubscriberRest(std::string_view rest);

using RestFilter = bool (*)(std::string_view rest);
bool IsItemRest(std::string_view rest);

// Visits, in key order from the first key not below `from` (the prefix itself when empty), every
// key under prefix whose rest passes belongs; fn returns false to stop.
Status Walk(platform::kv::Txn& txn, std::string_view bucket, std::string_view prefix,
            RestFilter belongs,
            const std::function<bool(std::string_view key, std::string_view value)>& fn,
            std::string_view from = {});

// The keys under prefix that pass belongs, in key order.
Result<std::vector<std::string>> Keys(platform::kv::Txn& txn, std::string_view bucket,
                                      std::string_view prefix, RestFilter belongs);

// Deletes the keys under prefix that pass belongs.
Status DeleteAll(platform::kv::Txn& txn, std::string_view bucket, std::string_view prefix,
                 RestFilter belongs);

// A page of item texts from since_ms on. A page never ends inside a run of items that share one
// creation time: a run that reaches past the limit is left for the next page when earlier items
// fill this one, and is returned whole when it starts the page, so every item is on exactly one
// page. next_since_ms is where the next page starts, 0 when nothing follows.
struct Page {
  std::vector<std::string> items;
  int64_t next_since_ms = 0;
};
Result<Page> ListPage(platform::kv::Txn& txn, std::string_view bucket, std::string_view prefix,
                      int64_t since_ms, size_t limit);

// The last `limit` item texts under prefix, in ascending key order.
Result<std::vector<std::string>> ListLast(platform::kv::Txn& txn, std::string_view bucket,
                                          std::string_view prefix, size_t limit);

// Whether sig_b64 (unpadded URL-safe base64) is an Ed25519 signature over message by signer
// (unpadded URL-safe base64 of 32 bytes).
bool VerifySignature(std::string_view signer, std::string_view sig_b64, std::string_view message);

// The signature check of posts and comments: over the canonical form of doc_text without
// "sig_b64". ErrBadJson when no canonical form exists, ErrBadSig when the signature fails.
Status VerifyDocument(std::string_view doc_text, std::string_view signer, std::string_view sig_b64);

}  // namespace talvenor::channels::detail
