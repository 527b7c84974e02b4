// Signed directory records for tests: user records and channel handle records with a real proof
// of work, signed by a test identity. Mining 22 bits takes a few million hashes, so tests build
// each record they need once and vary copies of it for the cases that need no new proof.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/channels/detail/testing.h"
#include "internal/handles/handles.h"
#include "internal/protocol/protocol.h"
#include "tests/support/client.h"

namespace talvenor::testsupport {

// A nonce (8 bytes, a little-endian counter) for which SHA-256(payload || nonce) has at least
// `bits` leading zero bits.
std::string MineNonce(std::string_view payload, int bits);

// A user record of id for username at ts, with a proof of `pow_bits` zero bits and claimed
// difficulty `difficulty` (normally the same), signed.
protocol::UserRecord SignedUserRecord(const Identity& id, std::string username, int64_t ts,
                                      int pow_bits = 22, int difficulty = 22);
// Signs the record again after a test changed a signed field.
void ResignUserRecord(const Identity& id, protocol::UserRecord& rec);

// A handle record of id for handle and channel at ts with a 22-bit proof, signed.
handles::ChannelHandleRecord SignedHandleRecord(const Identity& id, std::string handle,
                                                std::string channel_id, int64_t ts);
// Signs the record (or release) again after a test changed a signed field.
void ResignHandleRecord(const Identity& id, handles::ChannelHandleRecord& rec);
handles::ChannelHandleRelease SignedRelease(const Identity& id, std::string handle,
                                            std::string channel_id, int64_t ts_ms);

// The home addresses a client writes into a handle record it registers; the registering node puts
// its own in their place.
const std::vector<std::string>& ClientHandleAddrs();
// A handle record as a client registers it: SignedHandleRecord at 1700000000, with the (unsigned)
// home addresses ClientHandleAddrs().
handles::ChannelHandleRecord ClientHandleRecord(const Identity& creator, std::string handle,
                                                std::string channel_id);
// The state of creator's channel that names handle ("" for none), creator its only admin.
channels::testing::SnapshotFields HandleChannelState(std::string channel_id,
                                                     const Identity& creator, std::string handle,
                                                     int64_t version = 0);

}  // namespace talvenor::testsupport
