// Signed group snapshots and deletions as a client writes them, for the tests of the group store
// and of the group requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/groups/groups.h"
#include "tests/support/client.h"

namespace talvenor::groups::testing {

using testsupport::Identity;

struct SignedSnapshot {
  std::string json;
  std::string sig_b64;
};

// The snapshot's JSON text in field order, each member written in full.
std::string SnapshotJson(const Snapshot& s);

// s written out and signed by signer (who should be s.signed_by_admin_pub_key).
SignedSnapshot Sign(const Snapshot& s, const Identity& signer);
// A signature over exactly text.
std::string SignText(std::string_view text, const Identity& signer);

// Version `version` of group_id created by creator and signed by signer, listing admins with role
// "ADMIN" and then plain members with role "MEMBER".
Snapshot MakeSnapshot(std::string group_id, int64_t version, const Identity& creator,
                      const Identity& signer, const std::vector<const Identity*>& admins,
                      const std::vector<std::string>& plain_members = {});

// n distinct member keys (not keys anyone holds).
std::vector<std::string> MemberKeys(size_t n);

// The deletion signature of id at deleted_at_ms.
std::string SignDeletion(std::string_view id, int64_t deleted_at_ms, const Identity& creator);

}  // namespace talvenor::groups::testing
