/*
 * Fills directory records with fixed test values, mines the proof of work where a record carries
 * one, and signs the result with a test identity. The record builders set every field the proof
 * covers, mine, and sign last. The two Resign functions redo only the signature, so an altered
 * copy costs no new mining. The handle record of a client is built from a finished signed one.
 */
#include "tests/support/directory/records.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/identity/identity.h"
#include "platform/encoding/encoding.h"

namespace talvenor::testsupport {

using platform::encoding::RawUrlEncode;

std::string MineNonce(std::string_view payload, int bits) {
  // Sanitizer builds hash slowly, so a few threads share the search: thread t tries the
  // counters t, t + n, t + 2n, ...
  const unsigned n = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u);
  // Ends the search in all threads once one has a match, so with several threads the nonce
  // returned can differ from run to run.
  std::atomic<bool> found{false};
  std::mutex mu;
  std::string nonce;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      std::string input(payload);
      const size_t at = input.size();
      input.resize(at + 8);
      for (uint64_t c = t; !found.load(std::memory_order_relaxed); c += n) {
        // Writes the counter low byte first: c = 258 becomes the bytes 2, 1, 0, 0, 0, 0, 0, 0.
        for (int i = 0; i < 8; ++i) input[at + i] = static_cast<char>(c >> (8 * i));
        if (crypto::LeadingZeroBits(crypto::Sha256(input)) < bits) continue;
        std::lock_guard lock(mu);
        // Two threads can match at nearly the same time; exchange lets only the first one store
        // its nonce.
        if (!found.exchange(true)) nonce = input.substr(at);
      }
    });
  }
  // Joining also makes the winner's write to nonce visible here, which the relaxed loads of found
  // would not do.
  for (auto& th : threads) th.join();
  return nonce;
}

protocol::UserRecord SignedUserRecord(const Identity& id, std::string username, int64_t ts,
                                      int pow_bits, int difficulty) {
  protocol::UserRecord rec;
  rec.username = std::move(username);
  rec.pubkey = id.pubkey;
  rec.x25519_pub = RawUrlEncode(std::string(32, 'x'));
  rec.ts = ts;
  rec.pow_difficulty = static_cast<uint8_t>(difficulty);
  // The proof payload is taken from the record, so the fields above must be set first. Mining uses
  // pow_bits, not the claimed difficulty, so a test can claim 22 and prove fewer.
  rec.pow_nonce = RawUrlEncode(MineNonce(identity::PowPayload(rec), pow_bits));
  ResignUserRecord(id, rec);
  return rec;
}

void ResignUserRecord(const Identity& id, protocol::UserRecord& rec) {
  rec.sig = id.Sign(identity::SigningPayload(rec));
}

handles::ChannelHandleRecord SignedHandleRecord(const Identity& id, std::string handle,
                                                std::string channel_id, int64_t ts) {
  handles::ChannelHandleRecord rec;
  rec.handle = std::move(handle);
  rec.channel_id = std::move(channel_id);
  rec.creator_pub_key = id.pubkey;
  rec.hn_multiaddrs = {"/ip4/127.0.0.1/tcp/4001"};
  rec.ts = ts;
  rec.pow_difficulty = handles::kMinPowDifficulty;
  rec.pow_nonce = RawUrlEncode(MineNonce(rec.PowPayload(), handles::kMinPowDifficulty));
  ResignHandleRecord(id, rec);
  return rec;
}

void ResignHandleRecord(const Identity& id, handles::ChannelHandleRecord& rec) {
  rec.sig_b64 = RawUrlEncode(id.Sign(rec.Canonical()));
}

handles::ChannelHandleRelease SignedRelease(const Identity& id, std::string handle,
                                            std::string channel_id, int64_t ts_ms) {
  handles::ChannelHandleRelease rel{std::move(handle), std::move(channel_id), id.pubkey, ts_ms, ""};
  rel.sig_b64 = RawUrlEncode(id.Sign(rel.Canonical()));
  return rel;
}

const std::vector<std::string>& ClientHandleAddrs() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> addrs = {"/ip4/203.0.113.9/tcp/4001/p2p/QmClientChosen"};
  return addrs;
}

handles::ChannelHandleRecord ClientHandleRecord(const Identity& creator, std::string handle,
                                                std::string channel_id) {
  handles::ChannelHandleRecord rec =
      SignedHandleRecord(creator, std::move(handle), std::move(channel_id), 1700000000);
  rec.hn_multiaddrs = ClientHandleAddrs();  // not signed
  return rec;
}

channels::testing::SnapshotFields HandleChannelState(std::string channel_id,
                                                     const Identity& creator, std::string handle,
                                                     int64_t version) {
  channels::testing::SnapshotFields f;
  f.channel_id = std::move(channel_id);
  f.created_by = creator.pubkey;
  f.admins = {creator.pubkey};
  f.handle = std::move(handle);
  f.version = version;
  return f;
}

}  // namespace talvenor::testsupport
