// Pairing, media blobs and backups through one real node, driven by real clients: a pairing
// session relays between its two connections and limits joins per address; a 32 MiB blob goes up
// and comes back byte for byte; the per-uploader quota holds to the byte; a backup is stored and
// read back and an upload of the same ts is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "internal/backup/backup.h"
#include "internal/crypto/crypto.h"
#include "internal/media/media.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"
#include "platform/kv/kv.h"
#include "tests/support/client.h"
#include "tests/support/process/node.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
using testsupport::Client;
using testsupport::Frame;
using testsupport::Identity;
namespace proc = tests::process;
namespace json = platform::json;
namespace encoding = platform::encoding;

// Starts one node process for the whole suite and talks to it over real client connections. The
// payload helpers build signed requests, and Ask sends one and boils the reply down to a short
// string, leaving the full frame in last_ for closer checks. The node and its storage are shared
// by the tests, so they generate fresh identities, except the quota test, whose user is seeded on
// disk before the node starts. Join counts are kept per address on that same node, so another test
// that sent pairing_join would upset the pairing test's count.
constexpr int64_t kGiB = int64_t{1} << 30;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Repeatable content: byte i is the low eight bits of seed + 31 * i + i / 2048. The last term
// shifts the pattern from one 2048-byte block to the next, so misplaced blocks show up. With seed
// 'a' (97), byte 0 is 'a' and byte 2048 is 'b', because 2048 * 31 is a multiple of 256.
std::string Blob(size_t n, char seed) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(seed + i * 31 + (i >> 11));
  return b;
}

// The media code chooses the bytes to be signed and hands them to the callback; only the signing
// key comes from here.
std::string UploadPayload(const Identity& id, const std::string& blob) {
  return media::UploadRequest(blob, [&](std::string_view input) { return id.Sign(input); });
}

// ts is the caller's, so a test can build a correctly signed request for a moment in the past.
std::string FetchPayload(const Identity& id, const std::string& media_id, int64_t ts) {
  return media::FetchRequest(media_id, ts, [&](std::string_view input) { return id.Sign(input); });
}

// One node for the suite; the quota user's record is seeded at 1 GiB - 10 bytes before it starts.
class BlobsE2E : public ::testing::Test {
 protected:
  // Order matters: the seeded database has to be written and closed before the node opens the same
  // file. A failed ASSERT returns early with node_ still null, which SetUp then reports for each
  // test.
  static void SetUpTestSuite() {
    dir_ = new proc::TempDir();
    quota_user_ = new Identity(Identity::Generate());
    std::filesystem::create_directories(dir_->Path("data"));
    std::filesystem::permissions(dir_->Path("data"), std::filesystem::perms::owner_all);
    {
      // The node's default media-db path in its storage directory.
      auto db = platform::kv::Db::Open(dir_->Path("data") + "/relay_media.db", 0600, 2s,
                                       {std::string(media::kQuotaBucket)});
      ASSERT_TRUE(db) << db.error().message();
      // Leaves the user at 1073741814 bytes used, ten short of 1073741824.
      ASSERT_TRUE((*db)->Update([](platform::kv::Txn& txn) {
        return txn.Put(media::kQuotaBucket, quota_user_->pubkey,
                       json::Writer().Int("used_bytes", kGiB - 10).Int("count", 1).Text());
      }));
      (*db)->Close();
    }
    auto node = proc::StartNode(TALVENOR_NODE_BIN, dir_->path(),
                                {.env = {{"STORAGE_PATH", dir_->Path("data")}}});
    ASSERT_NE(node.process, nullptr) << node.error;
    port_ = node.port;
    // Ownership moves to the static pointer, since the process must outlive this function;
    // TearDownTestSuite deletes it.
    node_ = node.process.release();
  }
  // The node is stopped before its storage directory goes away. After a failed set-up node_ is
  // null, and deleting null pointers does nothing.
  static void TearDownTestSuite() {
    if (node_ != nullptr) node_->Stop(30s);
    delete node_;
    delete quota_user_;
    delete dir_;
  }
  // A fatal failure here keeps the test body from running, so the tests need not check node_
  // themselves.
  void SetUp() override { ASSERT_NE(node_, nullptr); }

  // Returns null after a non-fatal failure, because ASSERT needs a void function. Callers must
  // check the pointer before using it.
  std::unique_ptr<Client> Connect(const Identity& id, const std::string& device) {
    auto c = Client::Connect(static_cast<uint16_t>(port_), id, device, 10s);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }

  // The reply's type; for errors of any family also the reason.
  std::string Ask(Client& c, const std::string& type, const std::string& payload,
                  std::chrono::milliseconds timeout = 10s) {
    // Request ids run r1, r2 and so on across all clients of one test; each test gets a new
    // fixture object and starts again.
    const std::string req = "r" + std::to_string(++req_);
    auto f = c.Request(type, payload, req, timeout);
    // Without a reply last_ keeps the previous frame, but the returned text matches no expected
    // result.
    if (!f) return "no reply: " + f.error().message();
    last_ = *f;
    // A frame of type "error" with reason "no_target" becomes "error no_target"; a plain "ack"
    // stays "ack".
    const std::string reason = f->PayloadString("reason");
    return reason.empty() ? f->type : f->type + " " + reason;
  }

  static std::string SessionPayload(const std::string& id) {
    return json::Writer().String("session_id", id).Text();
  }
  static std::string RelayPayload(const std::string& id, const std::string& nonce,
                                  const std::string& ciphertext) {
    return json::Writer()
        .String("session_id", id)
        .Bytes("nonce", nonce)
        .Bytes("ciphertext", ciphertext)
        .Text();
  }

  static proc::TempDir* dir_;
  static Identity* quota_user_;
  static proc::Process* node_;
  static int port_;
  int req_ = 0;
  Frame last_;
};

proc::TempDir* BlobsE2E::dir_ = nullptr;
Identity* BlobsE2E::quota_user_ = nullptr;
proc::Process* BlobsE2E::node_ = nullptr;
int BlobsE2E::port_ = 0;

TEST_F(BlobsE2E, PairingRelaysBetweenItsTwoConnectionsAndLimitsJoins) {
  // Both devices belong to one user, so the node has to tell the two sides apart by connection,
  // not by key.
  const Identity user = Identity::Generate(), stranger = Identity::Generate();
  auto old_device = Connect(user, "old");
  auto new_device = Connect(user, "new");
  auto third = Connect(stranger, "x");
  ASSERT_TRUE(old_device && new_device && third);
  const std::string id = "00112233445566778899aabbccddeeff";

  // The same digits as id in upper case. The refusal must leave no session behind, or the next
  // begin could not succeed.
  EXPECT_EQ(Ask(*old_device, "pairing_begin", SessionPayload("00112233445566778899AABBCCDDEEFF")),
            "error invalid_session_id");
  EXPECT_EQ(Ask(*old_device, "pairing_begin", SessionPayload(id)), "ack");
  EXPECT_EQ(Ask(*third, "pairing_begin", SessionPayload(id)), "error already_exists");
  // Nobody has joined yet, so the initiator has no other side to relay to.
  EXPECT_EQ(Ask(*old_device, "pairing_relay", RelayPayload(id, "n", "c")), "error no_target");

  EXPECT_EQ(Ask(*new_device, "pairing_join", SessionPayload(id)), "ack");  // join 1
  auto joined = old_device->AwaitPush("pairing_peer_joined", 10s);
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(joined->PayloadString("session_id"), id);
  // A push answers no request, hence no request id.
  EXPECT_FALSE(joined->req_id);

  // Both ways, the node passes the bytes through unchanged, to the other connection only.
  EXPECT_EQ(Ask(*old_device, "pairing_relay", RelayPayload(id, "nonce-1", "sealed hello")), "ack");
  auto delivered = new_device->AwaitPush("pairing_deliver", 10s);
  ASSERT_TRUE(delivered) << delivered.error().message();
  EXPECT_EQ(delivered->PayloadString("nonce"), encoding::StdEncode("nonce-1"));
  EXPECT_EQ(delivered->PayloadString("ciphertext"), encoding::StdEncode("sealed hello"));
  EXPECT_EQ(Ask(*new_device, "pairing_relay", RelayPayload(id, "nonce-2", "sealed reply")), "ack");
  auto back = old_device->AwaitPush("pairing_deliver", 10s);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->PayloadString("ciphertext"), encoding::StdEncode("sealed reply"));

  // A third connection can neither relay nor take the joined place.
  EXPECT_EQ(Ask(*third, "pairing_relay", RelayPayload(id, "n", "c")), "error not_member");
  // This refused join still counts towards the address's limit.
  EXPECT_EQ(Ask(*third, "pairing_join", SessionPayload(id)), "error already_joined");  // join 2
  // One byte more than 64 KiB (65536).
  EXPECT_EQ(Ask(*new_device, "pairing_relay", RelayPayload(id, "n", std::string(65537, 'c'))),
            "error too_large");
  EXPECT_TRUE(third->Drain(300ms).empty()) << "nothing reached the third connection";

  // A cancel by the target tells the initiator and ends the session.
  ASSERT_TRUE(new_device->Send("pairing_cancel", SessionPayload(id)));
  auto cancelled = old_device->AwaitPush("error", 10s);
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(cancelled->PayloadString("reason"), "peer_cancelled");
  // The session itself is gone, so the answer is not_found rather than no_target.
  EXPECT_EQ(Ask(*old_device, "pairing_relay", RelayPayload(id, "n", "c")), "error not_found");

  // The initiator's disconnect ends its sessions.
  const std::string id2 = "ffeeddccbbaa99887766554433221100";
  EXPECT_EQ(Ask(*old_device, "pairing_begin", SessionPayload(id2)), "ack");
  EXPECT_EQ(Ask(*new_device, "pairing_join", SessionPayload(id2)), "ack");  // join 3
  old_device->Close();
  old_device.reset();
  // The session ends once the node has seen the close; until then a relay may still pass or find
  // the initiator's connection failing.
  std::string after_close;
  // Up to 100 tries 50 ms apart, so at least five seconds for the node to notice. Any answer other
  // than the two tolerated ones fails at once.
  for (int i = 0; i < 100; ++i) {
    after_close = Ask(*new_device, "pairing_relay", RelayPayload(id2, "n", "c"));
    if (after_close == "error not_found") break;
    ASSERT_TRUE(after_close == "ack" || after_close == "error peer_gone") << after_close;
    std::this_thread::sleep_for(50ms);
  }
  // Also catches the loop running out of tries.
  EXPECT_EQ(after_close, "error not_found");

  // Failed guesses count too: the sixth join within 60 s is refused, even for a live session.
  const std::string id3 = "0000000000000000000000000000000a";
  EXPECT_EQ(Ask(*third, "pairing_begin", SessionPayload(id3)), "ack");
  EXPECT_EQ(Ask(*new_device, "pairing_join", SessionPayload(std::string(32, 'e'))),
            "error not_found");  // join 4
  EXPECT_EQ(Ask(*new_device, "pairing_join", SessionPayload(std::string(32, 'd'))),
            "error not_found");  // join 5
  auto fresh = Connect(user, "another");
  ASSERT_TRUE(fresh);
  // id3 is live and nobody has joined it, so only the limit can be what refuses this join.
  EXPECT_EQ(Ask(*fresh, "pairing_join", SessionPayload(id3)), "error rate_limited")
      << "a new connection from the same address shares the limit";
}

TEST_F(BlobsE2E, A32MiBBlobGoesUpAndComesBackByteForByte) {
  // The reader is a different user from the uploader: a blob can be fetched by someone who knows
  // its id.
  const Identity user = Identity::Generate(), reader = Identity::Generate();
  auto up = Connect(user, "d");
  auto down = Connect(reader, "d");
  ASSERT_TRUE(up && down);
  const std::string blob = Blob(media::kMaxBlobBytes, 'q');
  // The id is computed from the content, so the client can predict what the node will answer.
  const std::string media_id = media::MediaId(blob);
  EXPECT_EQ(Ask(*up, "media_upload", UploadPayload(user, blob), 120s), "media_upload_ack");
  EXPECT_EQ(last_.PayloadString("media_id"), media_id);

  EXPECT_EQ(Ask(*down, "media_fetch", FetchPayload(reader, media_id, Now()), 120s), "media_blob");
  auto fetched = encoding::RawStdDecode(last_.PayloadString("blob_b64"));
  ASSERT_TRUE(fetched) << fetched.error().message();
  // Compared inside EXPECT_TRUE so that a mismatch prints a size and not two 32 MiB strings.
  EXPECT_TRUE(*fetched == blob) << "fetched " << fetched->size() << " bytes";
  // Drops the reply, which holds about 44.7 million base64 characters, before the next large
  // upload.
  last_ = Frame{};

  // One byte over the largest size allowed.
  EXPECT_EQ(Ask(*up, "media_upload", UploadPayload(user, blob + "!"), 120s),
            "media_error too_large");
  // Signed with the right key but 301 seconds old; an outdated request is reported as bad_sig too.
  EXPECT_EQ(Ask(*down, "media_fetch", FetchPayload(reader, media_id, Now() - 301)),
            "media_error bad_sig");
  const std::string unknown = media::MediaId("never uploaded");
  // An unknown id is no error: the reply has the usual type but carries only the id, without
  // blob_b64.
  EXPECT_EQ(Ask(*down, "media_fetch", FetchPayload(reader, unknown, Now())), "media_blob");
  EXPECT_EQ(last_.payload, R"({"media_id":")" + unknown + "\"}");
}

TEST_F(BlobsE2E, TheQuotaHoldsAtOneGiBMinusTenBytes) {
  auto c = Connect(*quota_user_, "d");
  ASSERT_TRUE(c);
  // Eleven bytes would end one byte over 1 GiB. The refusal must charge nothing, or the ten-byte
  // upload below would not fit.
  EXPECT_EQ(Ask(*c, "media_upload", UploadPayload(*quota_user_, Blob(11, 'a'))),
            "media_error quota_exceeded");
  // Lands exactly on 1 GiB, which is still allowed; after it a single new byte is too much.
  EXPECT_EQ(Ask(*c, "media_upload", UploadPayload(*quota_user_, Blob(10, 'b'))),
            "media_upload_ack");
  EXPECT_EQ(Ask(*c, "media_upload", UploadPayload(*quota_user_, Blob(1, 'c'))),
            "media_error quota_exceeded");
  // The same blob again is charged once, so it still fits.
  EXPECT_EQ(Ask(*c, "media_upload", UploadPayload(*quota_user_, Blob(10, 'b'))),
            "media_upload_ack");
}

TEST_F(BlobsE2E, ABackupIsStoredReadBackAndTheSameTsIsStale) {
  const Identity user = Identity::Generate();
  auto c = Connect(user, "d");
  ASSERT_TRUE(c);
  const std::string raw_key(user.pub.Bytes());
  // The signature covers the raw key, the ts and the unencoded blob, so changing any of them needs
  // a new signature.
  auto upload = [&](int64_t ts, const std::string& blob) {
    return json::Writer()
        .Int("ts_ms", ts)
        .Bytes("blob_b64", blob)
        .Bytes("sig_b64", user.Sign(backup::UploadInput(raw_key, ts, blob)))
        .Text();
  };
  auto fetch = [&](int64_t ts) {
    return json::Writer()
        .Int("ts_ms", ts)
        .Bytes("sig_b64", user.Sign(backup::FetchInput(raw_key, ts)))
        .Text();
  };
  const int64_t ts = Now() * 1000;
  // With nothing stored the fetch still succeeds, with both fields null.
  EXPECT_EQ(Ask(*c, "backup_fetch", fetch(ts)), "backup_blob");
  EXPECT_EQ(last_.payload, R"({"ts_ms":null,"blob_b64":null})");
  const std::string blob = Blob(300000, 'k');
  EXPECT_EQ(Ask(*c, "backup_upload", upload(ts, blob)), "backup_ack");
  EXPECT_EQ(last_.payload, "{\"ts_ms\":" + std::to_string(ts) + "}");
  // The request's ts only dates the request; the reply carries the ts the backup was stored under.
  EXPECT_EQ(Ask(*c, "backup_fetch", fetch(ts + 5)), "backup_blob");
  EXPECT_EQ(last_.payload, "{\"ts_ms\":" + std::to_string(ts) + ",\"blob_b64\":\"" +
                               encoding::StdEncode(blob) + "\"}");
  // Different content does not help: the ts has to be newer than the stored one, and one
  // millisecond more is enough.
  EXPECT_EQ(Ask(*c, "backup_upload", upload(ts, "other")), "backup_error stale_ts");
  EXPECT_EQ(Ask(*c, "backup_upload", upload(ts + 1, "newer")), "backup_ack");

  // Deleting the account deletes its backup.
  EXPECT_EQ(Ask(*c, "delete_account", "{}"), "ack");
  // The node closes the connection after the deletion, so the check needs a new one. The same key
  // may connect again and finds no backup.
  EXPECT_TRUE(c->WaitClosed(10s));
  auto again = Connect(user, "d");
  ASSERT_TRUE(again);
  EXPECT_EQ(Ask(*again, "backup_fetch", fetch(ts + 6)), "backup_blob");
  EXPECT_EQ(last_.payload, R"({"ts_ms":null,"blob_b64":null})");
}

}  // namespace
}  // namespace talvenor
