/*
 * Exercises signed device lists from their byte layout up to enforcement on live connections. The
 * first tests build records with Signed and check the signing input, the signature and the JSON
 * form without storage. The DeviceStoreTest cases then give each test a database in a temporary
 * directory and check which versions are taken, which devices become revoked and what an account
 * deletion removes. The last test leaves the device store out: it runs EnforceRemovals against a
 * router with recording connections and an offline message store. Store handles are released
 * before their directory is deleted.
 */
#include "internal/devices/devices.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/homenode/store.h"
#include "internal/router/router.h"
#include "platform/encoding/encoding.h"
#include "tests/support/client.h"

namespace talvenor::devices {
namespace {

namespace fs = std::filesystem;
namespace kv = platform::kv;
using testsupport::Identity;

// Signs with sig_b64 still empty and fills it in afterwards. The time follows the version, so
// version 3 gives 1700000000003 and two versions differ in both signed numbers.
DeviceListRecord Signed(const Identity& id, int64_t version, std::vector<DeviceEntry> devices) {
  DeviceListRecord rec{id.pubkey, std::move(devices), version, 1700000000000 + version, ""};
  rec.sig_b64 = platform::encoding::StdEncode(id.Sign(SigInput(rec)));
  return rec;
}

// Copies each id into the entry, so callers may pass pointers to temporary strings. The label is
// derived from the id, which makes it non-empty, as the label change in VerifyTest needs.
std::vector<DeviceEntry> Devices(std::initializer_list<const char*> ids) {
  std::vector<DeviceEntry> out;
  for (const char* d : ids) out.push_back({d, 1000, std::string("label of ") + d});
  return out;
}

// Builds the expected bytes by hand, so a change of layout that signer and verifier share still
// fails here, although a sign-and-verify round trip would pass.
TEST(SigInputTest, LayoutIsFixedAndIgnoresTheRecordOrder) {
  Identity id = Identity::Generate();
  DeviceListRecord rec{id.pubkey, {{"b", 2, ""}, {"a", 1, "L"}}, 5, 6, ""};
  std::string want = "talvenor/device-list/v1";
  want.append(id.pub.Bytes());
  // Version and time are 8-byte big-endian numbers. The explicit lengths are needed because a
  // std::string built from a plain literal would stop at its first zero byte.
  want.append(std::string("\0\0\0\0\0\0\0\x05", 8)).append(std::string("\0\0\0\0\0\0\0\x06", 8));
  want.append(std::string("\0\0\0\x02", 4));
  // The record lists b before a, yet a comes first here: entries are sorted by id. Each one is a
  // 4-byte length and the id, the 8-byte added time, then a 4-byte length and the label. An empty
  // label still writes its zero length.
  want.append(std::string("\0\0\0\x01", 4) + "a" + std::string("\0\0\0\0\0\0\0\x01", 8) +
              std::string("\0\0\0\x01", 4) + "L");
  want.append(std::string("\0\0\0\x01", 4) + "b" + std::string("\0\0\0\0\0\0\0\x02", 8) +
              std::string("\0\0\0\0", 4));
  EXPECT_EQ(SigInput(rec), want);

  DeviceListRecord reordered = rec;
  std::swap(reordered.devices[0], reordered.devices[1]);
  EXPECT_EQ(SigInput(reordered), want);

  // Byte order, not signed char order: 0xff sorts after 'a'.
  DeviceListRecord high{id.pubkey, {{"\xff", 0, ""}, {"a", 0, ""}}, 0, 0, ""};
  // The index skips 23 bytes of leading text, 32 of key, 8 of version, 8 of time, 4 of count and 4
  // of id length, so 79 is the first byte of the first id.
  EXPECT_EQ(SigInput(high)[23 + 32 + 8 + 8 + 4 + 4], 'a');

  // A key that is not a key contributes nothing.
  DeviceListRecord no_key{"not a key", {}, 0, 0, ""};
  // With no devices, what remains is 23 + 8 + 8 + 4 = 43 bytes; the 32 key bytes are left out and
  // nothing is padded in their place.
  EXPECT_EQ(SigInput(no_key).size(), 23u + 8 + 8 + 4);
}

TEST(VerifyTest, AnyChangedFieldBreaksTheSignature) {
  Identity id = Identity::Generate();
  const DeviceListRecord good = Signed(id, 3, Devices({"phone", "laptop"}));
  EXPECT_TRUE(Verify(good));
  // Each change starts from a fresh copy of the good record, so a failure names one field. The
  // last three cover another valid key, a signature that is not base64 and the same key text with
  // padding added, which must not pass as an equal spelling.
  std::vector<std::function<void(DeviceListRecord&)>> changes = {
      [](auto& r) { r.version++; },
      [](auto& r) { r.ts_ms++; },
      [](auto& r) { r.devices[0].device_id = "tablet"; },
      [](auto& r) { r.devices[1].added_at_ms++; },
      [](auto& r) { r.devices[1].label.clear(); },
      [](auto& r) { r.devices.pop_back(); },
      [](auto& r) { r.pubkey = Identity::Generate().pubkey; },
      [](auto& r) { r.sig_b64 = "!!"; },
      [](auto& r) { r.pubkey += "="; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    DeviceListRecord r = good;
    changes[i](r);
    EXPECT_FALSE(Verify(r)) << "change " << i;
  }
}

// Compares exact text because field order and omission are part of the wire form: the empty label
// of a is left out, while that of b is written. Decoding must bring the missing label back as
// empty for the records to be equal.
TEST(WireTest, RecordRoundTripAndResult) {
  DeviceListRecord rec{"k", {{"a", 1, ""}, {"b", 2, "x"}}, 3, 4, "c2ln"};
  const std::string text = EncodeRecord(rec);
  EXPECT_EQ(
      text,
      R"({"pubkey":"k","devices":[{"device_id":"a","added_at_ms":1},)"
      R"({"device_id":"b","added_at_ms":2,"label":"x"}],"version":3,"ts_ms":4,"sig_b64":"c2ln"})");
  auto back = DecodeRecord(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rec);
  EXPECT_EQ(EncodeResult(std::nullopt), R"({"found":false})");
  EXPECT_EQ(EncodeResult(rec), R"({"found":true,"record":)" + text + "}");
  // Wrong JSON types fail the whole decode instead of falling back to defaults: a version given as
  // text, and devices given as an object.
  EXPECT_FALSE(DecodeRecord(R"({"version":"3"})"));
  EXPECT_FALSE(DecodeRecord(R"({"devices":{}})"));
}

class DeviceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/devices_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = Store::NewStore(dir_ + "/devices.db");
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }
  void TearDown() override {
    // The store is let go first so that its database file is no longer in use when the directory
    // is removed.
    store_.reset();
    fs::remove_all(dir_);
  }

  // Returns the ids the new list dropped. A refused put also returns an empty list, but the
  // expectation has then already failed the test, so an empty() check in a caller cannot hide it.
  std::vector<std::string> Put(const DeviceListRecord& rec) {
    auto removed = store_->Put(rec);
    EXPECT_TRUE(removed) << removed.error().message();
    return removed ? *removed : std::vector<std::string>{};
  }
  bool Revoked(const Identity& id, std::string_view device) {
    auto r = store_->IsRevoked(id.pubkey, device);
    EXPECT_TRUE(r);
    return r && *r;
  }
  // Gives -1 both for no stored list and for a failed read; the failed read also fails the test.
  // Tests that store negative versions must therefore avoid -1.
  int64_t StoredVersion(const Identity& id) {
    auto got = store_->Get(id.pubkey);
    EXPECT_TRUE(got);
    return got && *got ? (*got)->version : -1;
  }

  std::string dir_;
  std::shared_ptr<Store> store_;
  Identity alice_ = Identity::Generate();
};

TEST_F(DeviceStoreTest, NewerListsRevokeWhatTheyDropForGood) {
  EXPECT_TRUE(Put(Signed(alice_, 7, Devices({"phone", "laptop", "tablet", "watch"}))).empty());
  // Version 8 lacks laptop and tablet, and Put reports just those two, in this order. The
  // different order of the kept devices does not matter.
  EXPECT_EQ(Put(Signed(alice_, 8, Devices({"watch", "phone"}))),
            (std::vector<std::string>{"laptop", "tablet"}));
  EXPECT_TRUE(Revoked(alice_, "laptop"));
  EXPECT_TRUE(Revoked(alice_, "tablet"));
  EXPECT_FALSE(Revoked(alice_, "phone"));

  // Back in a newer list, a revoked device stays revoked.
  EXPECT_TRUE(Put(Signed(alice_, 9, Devices({"watch", "phone", "laptop"}))).empty());
  EXPECT_TRUE(Revoked(alice_, "laptop"));
  EXPECT_EQ(StoredVersion(alice_), 9);
}

// Each refused list lacks laptop, so a put that recorded removals before it checked the list would
// show up as a revoked laptop at the end.
TEST_F(DeviceStoreTest, RefusalsChangeNothing) {
  Put(Signed(alice_, 5, Devices({"phone", "laptop"})));
  std::vector<DeviceEntry> too_many;
  // The <= makes one entry more than the limit, kMaxDevices + 1.
  for (size_t i = 0; i <= kMaxDevices; ++i) too_many.push_back({"d" + std::to_string(i), 0, ""});
  auto forged = Signed(alice_, 9, Devices({"phone"}));
  // A well-formed signature from another identity, so the refusal comes from the key mismatch and
  // not from text that fails to decode.
  forged.sig_b64 = Signed(Identity::Generate(), 9, Devices({"phone"})).sig_b64;
  struct Case {
    const char* name;
    DeviceListRecord rec;
    const platform::Error& want;
  } cases[] = {
      {"equal version", Signed(alice_, 5, Devices({"phone"})), ErrStaleVersion()},
      {"older version", Signed(alice_, 4, Devices({"phone"})), ErrStaleVersion()},
      {"other key's signature", forged, ErrBadSignature()},
      {"too many devices", Signed(alice_, 9, too_many), ErrTooManyDevices()},
      {"long label", Signed(alice_, 9, {{"phone", 0, std::string(kMaxLabelBytes + 1, 'l')}}),
       ErrLabelTooLong()},
      {"long device id", Signed(alice_, 9, {{std::string(kMaxDeviceIdBytes + 1, 'd'), 0, ""}}),
       ErrDeviceIdTooLong()},
  };
  for (const auto& c : cases) {
    auto r = store_->Put(c.rec);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(c.want)) << c.name << ": " << r.error().message();
  }
  EXPECT_EQ(StoredVersion(alice_), 5);
  EXPECT_FALSE(Revoked(alice_, "laptop"));

  // At the bounds a list is taken.
  std::vector<DeviceEntry> full;
  for (size_t i = 0; i < kMaxDevices; ++i) {
    // Numbers from 1000 up have four digits for the first 9000 entries, so each id is exactly
    // kMaxDeviceIdBytes long and still unique.
    full.push_back({std::string(kMaxDeviceIdBytes - 4, 'd') + std::to_string(1000 + i), 0,
                    std::string(kMaxLabelBytes, 'l')});
  }
  // Version 6 follows the stored 5, and the two reported ids are phone and laptop, neither of
  // which is in the full list.
  EXPECT_EQ(Put(Signed(alice_, 6, full)).size(), 2u);
}

TEST_F(DeviceStoreTest, AStoredListThatDoesNotDecodeCountsAsNone) {
  // The fixture's handle is given up before the same file is opened directly, and the inner scope
  // ends the direct handle before the store opens again.
  store_.reset();
  {
    auto db =
        kv::Db::Open(dir_ + "/devices.db", 0600, std::chrono::seconds(2), {std::string(kBucket)});
    ASSERT_TRUE(db);
    // Writes under the list key without going through Put, which is how an undecodable record gets
    // in: its version is text.
    ASSERT_TRUE((*db)->Update([&](kv::Txn& txn) {
      return txn.Put(kBucket, alice_.pubkey + "/list", R"({"version":"x"})");
    }));
  }
  store_ = *Store::NewStore(dir_ + "/devices.db");
  auto got = store_->Get(alice_.pubkey);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // With no readable list there is no version to compare against, so even -3 is accepted, and
  // nothing counts as removed.
  EXPECT_TRUE(Put(Signed(alice_, -3, Devices({"phone"}))).empty());
  EXPECT_EQ(StoredVersion(alice_), -3);
}

// Version check and write must be one atomic step. If they were separate, several writers could
// all read version 1 and then all store version 2.
TEST_F(DeviceStoreTest, ConcurrentPublicationsOfOneVersionAcceptOne) {
  Put(Signed(alice_, 1, Devices({"phone"})));
  std::atomic<int> accepted{0}, stale{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs; the
    // counters are shared by reference and hence atomic.
    writers.emplace_back([&, i] {
      auto r =
          store_->Put(Signed(alice_, 2, Devices({"phone", ("new" + std::to_string(i)).c_str()})));
      if (r) ++accepted;
      if (!r && r.error().Is(ErrStaleVersion())) ++stale;
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(accepted.load(), 1);
  // Counting the stale errors as well shows that the seven losers were refused for their version
  // and not by some other failure.
  EXPECT_EQ(stale.load(), 7);
}

TEST_F(DeviceStoreTest, DeleteAccountWipesOnlyThatUser) {
  DeviceListRecord a = Signed(alice_, 1, Devices({"phone", "laptop"}));
  Put(a);
  Put(Signed(alice_, 2, Devices({"phone"})));
  ASSERT_TRUE(Revoked(alice_, "laptop"));
  // Keys are unpadded base64url texts, so one can be another's prefix only as a raw text here.
  ASSERT_TRUE(store_->DeleteAccount(alice_.pubkey.substr(0, 20)));
  EXPECT_EQ(StoredVersion(alice_), 2);
  ASSERT_TRUE(store_->DeleteAccount(alice_.pubkey));
  EXPECT_EQ(StoredVersion(alice_), -1);
  // Revocations go with the account, so a device revoked before the deletion is no longer reported
  // as such.
  EXPECT_FALSE(Revoked(alice_, "laptop"));
}

// A connection that records its frames and whether it was closed.
class RecordingConn : public router::Conn {
 public:
  platform::Task<Status> WriteMessage(std::string frame) override {
    frames.push_back(std::move(frame));
    co_return platform::Ok();
  }
  // Sets only a flag, so frames written before or after the close remain readable to the test.
  void Close() override { closed = true; }
  std::vector<std::string> frames;
  bool closed = false;
};

TEST(EnforceRemovalsTest, TellsKicksAndEmptiesOnlyTheRemovedDevice) {
  char tmpl[] = "/tmp/devices_enforce_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto offline = homenode::Store::NewStore(dir + "/messages.db");
  ASSERT_TRUE(offline);
  auto router = std::make_shared<router::Router>();
  auto phone = std::make_shared<RecordingConn>();
  auto other = std::make_shared<RecordingConn>();
  router->Register("alice", "phone", phone, "127.0.0.1:1");
  // The id phone/2 begins with phone and a slash, so removing phone by an unfinished prefix match
  // would hit this device too.
  router->Register("alice", "phone/2", other, "127.0.0.1:2");
  // All three envelopes share the id e1 and differ only in device, the last having none. The lists
  // checked below therefore show whether emptying is limited to one device.
  for (const char* device : {"phone", "phone/2", ""}) {
    protocol::Envelope env{"e1", "bob", "", "alice", device, "c", 1700000000, 0, ""};
    ASSERT_TRUE((*offline)->Put(env, false));
  }

  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, EnforceRemovals(router, *offline, "alice", {"phone"}),
                        boost::asio::use_future);
  // Runs the coroutine on this thread and returns when no work is left, so the recorded fields can
  // be read afterwards without a lock.
  ctx.run();

  EXPECT_EQ(
      phone->frames,
      (std::vector<std::string>{R"({"type":"device_revoked","payload":{"device_id":"phone"}})"}));
  EXPECT_TRUE(phone->closed);
  EXPECT_TRUE(other->frames.empty());
  EXPECT_FALSE(other->closed);
  EXPECT_EQ((*offline)->List("alice", "phone")->size(), 0u);
  EXPECT_EQ((*offline)->List("alice", "phone/2")->size(), 1u);
  EXPECT_EQ((*offline)->List("alice", "")->size(), 1u);
  ASSERT_EQ(router->OnlineClients().size(), 1u);
  offline->reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace talvenor::devices
