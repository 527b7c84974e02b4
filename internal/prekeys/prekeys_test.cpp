#include "internal/prekeys/prekeys.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace talvenor::prekeys {
namespace {

namespace fs = std::filesystem;

PreKeyBundlePublication Bundle(uint32_t first_id, size_t one_times, std::string identity = "id") {
  PreKeyBundlePublication b;
  b.identity_pub = std::move(identity);
  b.signed_prekey = {7, "signed-blob"};
  b.signed_kyber_prekey = SignedKyberPreKeyEntry{9, "kyber-pub", "kyber-sig"};
  for (size_t i = 0; i < one_times; ++i) {
    const uint32_t id = first_id + static_cast<uint32_t>(i);
    b.one_time_prekeys.push_back({id, "otk-" + std::to_string(id)});
  }
  return b;
}

class PrekeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/prekeys_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = Store::NewStore(dir_ + "/prekeys.db");
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }

  void Publish(std::string_view pub, std::string_view dev, const PreKeyBundlePublication& b) {
    auto st = store_->Publish(pub, dev, b, 1700000000);
    ASSERT_TRUE(st) << st.error().message();
  }
  PreKeyBundleResponse Fetch(std::string_view pub, std::string_view dev) {
    auto r = store_->Fetch(pub, dev);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : PreKeyBundleResponse{};
  }
  uint64_t Count(std::string_view pub, std::string_view dev) {
    auto n = store_->CountOneTime(pub, dev);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : 0;
  }

  std::string dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(PrekeyStoreTest, EachOneTimeKeyIsHandedOutOnceThenTheBundleStaysWithout) {
  Publish("alice", "phone", Bundle(100, 3));
  std::set<uint32_t> seen;
  for (int64_t remaining : {2, 1, 0}) {
    auto r = Fetch("alice", "phone");
    ASSERT_TRUE(r.found);
    ASSERT_TRUE(r.one_time_prekey);
    EXPECT_EQ(r.one_time_prekey->blob, "otk-" + std::to_string(r.one_time_prekey->key_id));
    EXPECT_TRUE(seen.insert(r.one_time_prekey->key_id).second) << r.one_time_prekey->key_id;
    EXPECT_EQ(r.remaining_one_time, remaining);
  }
  EXPECT_EQ(seen, (std::set<uint32_t>{100, 101, 102}));

  auto empty = Fetch("alice", "phone");
  EXPECT_TRUE(empty.found);
  EXPECT_EQ(empty.identity_pub, "id");
  EXPECT_EQ(empty.signed_prekey, (PreKeyEntry{7, "signed-blob"}));
  EXPECT_EQ(empty.signed_kyber_prekey, (SignedKyberPreKeyEntry{9, "kyber-pub", "kyber-sig"}));
  EXPECT_FALSE(empty.one_time_prekey);
  EXPECT_EQ(empty.remaining_one_time, 0);

  for (auto [pub, dev] : {std::pair{"alice", "laptop"}, std::pair{"bob", "phone"}}) {
    auto none = Fetch(pub, dev);
    EXPECT_FALSE(none.found);
    EXPECT_TRUE(none.identity_pub.empty());
    EXPECT_FALSE(none.signed_prekey);
  }
}

TEST_F(PrekeyStoreTest, ConcurrentFetchersNeverShareAKey) {
  constexpr size_t kKeys = 300;
  Publish("alice", "phone", Bundle(1, 200));
  Publish("alice", "phone", Bundle(201, kKeys - 200));
  std::mutex mu;
  std::vector<uint32_t> taken;
  std::vector<std::thread> fetchers;
  for (int t = 0; t < 20; ++t) {
    fetchers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = store_->Fetch("alice", "phone");
        if (!r || !r->one_time_prekey) continue;
        std::lock_guard lock(mu);
        taken.push_back(r->one_time_prekey->key_id);
      }
    });
  }
  for (auto& f : fetchers) f.join();
  std::set<uint32_t> distinct(taken.begin(), taken.end());
  EXPECT_EQ(taken.size(), kKeys);
  EXPECT_EQ(distinct.size(), kKeys);
  EXPECT_EQ(Count("alice", "phone"), 0u);
}

TEST_F(PrekeyStoreTest, RepublishingReplacesEqualIdsAndKeepsTheRest) {
  Publish("alice", "phone", Bundle(1, 3, "old-id"));
  auto again = Bundle(3, 2, "new-id");  // ids 3 and 4
  again.one_time_prekeys[0].blob = "replaced";
  Publish("alice", "phone", again);
  EXPECT_EQ(Count("alice", "phone"), 4u);
  std::map<uint32_t, std::string> got;
  for (int i = 0; i < 4; ++i) {
    auto r = Fetch("alice", "phone");
    ASSERT_TRUE(r.one_time_prekey);
    EXPECT_EQ(r.identity_pub, "new-id");
    got[r.one_time_prekey->key_id] = r.one_time_prekey->blob;
  }
  EXPECT_EQ(got, (std::map<uint32_t, std::string>{
                     {1, "otk-1"}, {2, "otk-2"}, {3, "replaced"}, {4, "otk-4"}}));
}

TEST_F(PrekeyStoreTest, StoredOneTimeKeysPerDeviceAreCapped) {
  for (uint32_t i = 0; i < kMaxStoredPerDevice / 200; ++i) {
    Publish("alice", "phone", Bundle(i * 200, 200));
  }
  ASSERT_EQ(Count("alice", "phone"), kMaxStoredPerDevice);

  // Replacing stored ids does not grow the device.
  Publish("alice", "phone", Bundle(0, 200));
  EXPECT_EQ(Count("alice", "phone"), kMaxStoredPerDevice);

  // One more key is refused whole: the identity is not replaced either.
  auto st = store_->Publish("alice", "phone", Bundle(5000, 1, "other-id"), 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrTooManyPrekeys()));
  EXPECT_EQ(Count("alice", "phone"), kMaxStoredPerDevice);
  auto r = Fetch("alice", "phone");
  EXPECT_EQ(r.identity_pub, "id");
  EXPECT_EQ(r.remaining_one_time, static_cast<int64_t>(kMaxStoredPerDevice - 1));

  // Once a key was taken, one new one fits again.
  Publish("alice", "phone", Bundle(5000, 1));
  EXPECT_EQ(Count("alice", "phone"), kMaxStoredPerDevice);
  // The cap is per device.
  Publish("alice", "laptop", Bundle(0, 200));
}

TEST_F(PrekeyStoreTest, DeviceIdsWithSlashesDoNotOverlap) {
  // "d/one" keeps its one-time keys under "alice/d/one/one/..", inside the range of "alice/d/one/"
  // that holds d's own; "d/one/0000000009" even ends in digits.
  Publish("alice", "d", Bundle(1, 2));
  Publish("alice", "d/one", Bundle(10, 3, "id-of-d/one"));
  Publish("alice", "d/one/0000000009", Bundle(20, 4));
  EXPECT_EQ(Count("alice", "d"), 2u);
  EXPECT_EQ(Count("alice", "d/one"), 3u);
  for (int i = 0; i < 3; ++i) {
    auto r = Fetch("alice", "d");
    EXPECT_EQ(r.identity_pub, "id");
    if (i < 2) {
      ASSERT_TRUE(r.one_time_prekey);
      EXPECT_LT(r.one_time_prekey->key_id, 10u);
    } else {
      EXPECT_FALSE(r.one_time_prekey);
    }
  }
  EXPECT_EQ(Count("alice", "d/one"), 3u);
  EXPECT_EQ(Count("alice", "d/one/0000000009"), 4u);
}

TEST_F(PrekeyStoreTest, DeleteAccountWipesOnlyThatUser) {
  Publish("abc", "phone", Bundle(1, 2));
  Publish("abc", "laptop", Bundle(1, 2));
  Publish("abcd", "phone", Bundle(1, 2));
  ASSERT_TRUE(store_->DeleteAccount("abc"));
  EXPECT_FALSE(Fetch("abc", "phone").found);
  EXPECT_FALSE(Fetch("abc", "laptop").found);
  EXPECT_EQ(Count("abcd", "phone"), 2u);
}

TEST(PrekeyWireTest, ResponseLeavesOutWhatIsAbsent) {
  struct Case {
    PreKeyBundleResponse resp;
    std::string want;
  } cases[] = {
      {{}, R"({"found":false,"remaining_one_time":0})"},
      {{true, "id", PreKeyEntry{1, "ab"}, std::nullopt, std::nullopt, 0},
       R"({"found":true,"identity_pub":"id","signed_prekey":{"key_id":1,"blob":"YWI="},"remaining_one_time":0})"},
      {{true, "id", std::nullopt, SignedKyberPreKeyEntry{2, "k", "s"}, PreKeyEntry{3, ""}, 5},
       R"({"found":true,"identity_pub":"id","signed_kyber_prekey":{"key_id":2,"public_key":"aw==","signature":"cw=="},"one_time_prekey":{"key_id":3,"blob":""},"remaining_one_time":5})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeResponse(c.resp), c.want);
    auto back = DecodeResponse(c.want);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(EncodeResponse(*back), c.want);
  }
}

TEST(PrekeyWireTest, PublicationDecoding) {
  auto with = DecodePublication(EncodePublication(Bundle(4, 2)));
  ASSERT_TRUE(with) << with.error().message();
  EXPECT_TRUE(with->signed_kyber_prekey);
  EXPECT_EQ(with->one_time_prekeys, (std::vector<PreKeyEntry>{{4, "otk-4"}, {5, "otk-5"}}));

  auto without = DecodePublication(R"({"identity_pub":"x","signed_kyber_prekey":null})");
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->signed_kyber_prekey);

  for (const char* bad : {"", "[]", R"({"one_time_prekeys":[{"key_id":-1}]})",
                          R"({"one_time_prekeys":[{"key_id":4294967296}]})",
                          R"({"signed_prekey":{"blob":"not base64!"}})"}) {
    EXPECT_FALSE(DecodePublication(bad)) << bad;
  }
}

}  // namespace
}  // namespace talvenor::prekeys
