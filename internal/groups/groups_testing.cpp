/*
 * Builds the signed texts that a client would send, so that tests can vary one property at a time.
 * A Snapshot from MakeSnapshot is written out by SnapshotJson and signed by SignText, and Sign
 * returns text and signature together. Nothing here checks the rules of a group, so invalid
 * snapshots can be made on purpose.
 */
#include "internal/groups/groups_testing.h"

#include "internal/crypto/crypto.h"
#include "internal/tombstones/tombstones.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"

namespace talvenor::groups::testing {

namespace json = platform::json;

std::string SnapshotJson(const Snapshot& s) {
  std::vector<std::string> members;
  for (const Member& m : s.members) {
    members.push_back(json::Writer()
                          .String("pub_key", m.pub_key)
                          .String("role", m.role)
                          .Int("added_at_ms", m.added_at_ms)
                          .String("added_by_pub_key", m.added_by_pub_key)
                          .Text());
  }
  // The member texts are complete JSON objects already, so they go in through RawList, which must
  // not quote them again.
  return json::Writer()
      .String("group_id", s.group_id)
      .String("name", s.name)
      .Int("created_at_ms", s.created_at_ms)
      .String("created_by_pub_key", s.created_by_pub_key)
      .Int("version", s.version)
      .RawList("members", members)
      .String("signed_by_admin_pub_key", s.signed_by_admin_pub_key)
      .Int("signed_at_ms", s.signed_at_ms)
      .Text();
}

std::string SignText(std::string_view text, const Identity& signer) {
  return platform::encoding::RawUrlEncode(signer.Sign(text));
}

SignedSnapshot Sign(const Snapshot& s, const Identity& signer) {
  std::string text = SnapshotJson(s);
  // Signed before the text is moved out, and over the very string returned, because the store
  // checks the received bytes.
  std::string sig = SignText(text, signer);
  return {std::move(text), std::move(sig)};
}

Snapshot MakeSnapshot(std::string group_id, int64_t version, const Identity& creator,
                      const Identity& signer, const std::vector<const Identity*>& admins,
                      const std::vector<std::string>& plain_members) {
  Snapshot s;
  s.group_id = std::move(group_id);
  // Reads s.group_id because the parameter was moved from on the line before.
  s.name = "group " + s.group_id;
  s.created_at_ms = 1700000000000;
  s.created_by_pub_key = creator.pubkey;
  s.version = version;
  for (const Identity* a : admins) {
    s.members.push_back({a->pubkey, "ADMIN", 1700000000000, creator.pubkey});
  }
  for (const std::string& key : plain_members) {
    s.members.push_back({key, "MEMBER", 1700000000001, creator.pubkey});
  }
  s.signed_by_admin_pub_key = signer.pubkey;
  // The time follows the version, so version 5 is signed at 1700000000005 and equal arguments
  // repeat the same text.
  s.signed_at_ms = 1700000000000 + version;
  return s;
}

std::vector<std::string> MemberKeys(size_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string raw(crypto::kPublicKeySize, '\0');
    // Writes the index into the leading bytes, lowest byte first, so different indexes give
    // different keys: 258 becomes the bytes 2, 1 and then zeros.
    for (size_t b = 0; b < sizeof(i); ++b) raw[b] = static_cast<char>(i >> (8 * b));
    keys.push_back(platform::encoding::RawUrlEncode(raw));
  }
  return keys;
}

std::string SignDeletion(std::string_view id, int64_t deleted_at_ms, const Identity& creator) {
  return SignText(tombstones::DeletionInput(id, deleted_at_ms), creator);
}

}  // namespace talvenor::groups::testing
