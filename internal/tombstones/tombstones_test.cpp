/*
 * Exercises the tombstone store on a real database file in a temporary directory, and the deletion
 * signatures with freshly generated identities. The helpers sign through the same DeletionInput
 * that the verifier uses, so one test pins that text literally. The store tests check which record
 * wins per deleter, and the last one follows a signed deletion through refusal, failed removal,
 * retry and repetition.
 */
#include "internal/tombstones/tombstones.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/encoding/encoding.h"
#include "tests/support/client.h"

namespace talvenor::tombstones {
namespace {

using testsupport::Identity;

std::string SignDeletion(const Identity& who, std::string_view id, int64_t at_ms) {
  return platform::encoding::RawUrlEncode(who.Sign(DeletionInput(id, at_ms)));
}

// Tests compare stored records with ones built again here, which relies on Ed25519 giving the same
// signature for the same key and input.
Record DeletionBy(const Identity& who, std::string_view id, int64_t at_ms) {
  return Record{who.pubkey, at_ms, SignDeletion(who, id, at_ms)};
}

class TombstonesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tombstones_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/tombstones.db";
    Open();
  }
  void TearDown() override {
    if (store_) store_->Close();
    std::filesystem::remove_all(dir_);
  }
  // Separate from SetUp so that a test can close the store and open the same file again.
  void Open() {
    auto s = Store::NewStore(path_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }
  std::optional<Record> Get(std::string_view id) {
    auto r = store_->Get(id);
    // ASSERT macros cannot be used in a function that returns a value, so a failed read is
    // recorded here and then reads as nullopt.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
  std::optional<Record> FindBy(std::string_view id, const Identity& who) {
    auto r = store_->FindBy(id, who.pubkey);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
  std::string dir_, path_;
  std::shared_ptr<Store> store_;
};

TEST_F(TombstonesTest, FirstWriteWinsAndSurvivesReopen) {
  Identity creator = Identity::Generate();
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(Get("g1"), std::nullopt);
  const Record first = DeletionBy(creator, "g1", 1000);
  ASSERT_TRUE(store_->Put("g1", first));
  // The second deletion by the same key reports success, yet the record from 1000 must stay.
  ASSERT_TRUE(store_->Put("g1", DeletionBy(creator, "g1", 2000)));
  EXPECT_EQ(Get("g1"), first);
  EXPECT_EQ(FindBy("g1", creator), first);
  EXPECT_EQ(Get("g2"), std::nullopt);
  EXPECT_EQ(*store_->Count(), 1u);

  EXPECT_FALSE(store_->Put("", first)) << "the database refuses the empty key";

  // Closing first means the next read comes from the reopened file and not from the old handle.
  store_->Close();
  Open();
  EXPECT_EQ(Get("g1"), first);
}

TEST_F(TombstonesTest, EachDeleterKeepsItsOwnTombstone) {
  Identity stranger = Identity::Generate(), creator = Identity::Generate(),
           bystander = Identity::Generate();
  // A stranger deletes a look-alike first; the real creator's later deletion must not be lost.
  const Record by_stranger = DeletionBy(stranger, "shared-id", 10);
  const Record by_creator = DeletionBy(creator, "shared-id", 20);
  ASSERT_TRUE(store_->Put("shared-id", by_stranger));
  // The stranger's tombstone must not answer for the creator, even though it is the only one under
  // this ID.
  EXPECT_EQ(FindBy("shared-id", creator), std::nullopt);
  ASSERT_TRUE(store_->Put("shared-id", by_creator));
  // A repeat by the second deleter meets first-write-wins in the other bucket: the record from 20
  // stays and 30 is dropped.
  ASSERT_TRUE(store_->Put("shared-id", DeletionBy(creator, "shared-id", 30)));

  EXPECT_EQ(Get("shared-id"), by_stranger);
  EXPECT_EQ(FindBy("shared-id", stranger), by_stranger);
  EXPECT_EQ(FindBy("shared-id", creator), by_creator);
  // The bystander's lookup passes the stranger's record and misses in the second bucket; the next
  // one ends at the first bucket, where the ID is unknown.
  EXPECT_EQ(FindBy("shared-id", bystander), std::nullopt);
  EXPECT_EQ(FindBy("other-id", creator), std::nullopt);
  // Three accepted writes by two deleters still count as one ID.
  EXPECT_EQ(*store_->Count(), 1u);

  // An ID longer than any composite key could hold still takes a second deleter.
  const std::string long_id(511, 'x');
  // 511 bytes is the longest ID the database takes, so the second deleter's key fits only because
  // it holds the ID's hash.
  ASSERT_TRUE(store_->Put(long_id, DeletionBy(stranger, long_id, 1)));
  ASSERT_TRUE(store_->Put(long_id, DeletionBy(creator, long_id, 2)));
  EXPECT_EQ(FindBy(long_id, creator), DeletionBy(creator, long_id, 2));
}

TEST(DeletionSignatureTest, VerifiesOnlyTheCreatorsSignatureOverTheExactInput) {
  Identity creator = Identity::Generate(), other = Identity::Generate();
  EXPECT_EQ(DeletionInput("abc", 1700000000123), "abc|delete|1700000000123");
  const std::string good = SignDeletion(creator, "abc", 42);
  // The same 64 signature bytes in the padded alphabet: 86 characters plus "==", which the
  // unpadded decoder must refuse.
  const std::string padded = platform::encoding::UrlEncode(creator.Sign(DeletionInput("abc", 42)));
  // The first row is the accepted one; each later row departs from it in a single field, so a
  // wrong result points at that field.
  struct Case {
    const char* name;
    std::string key, id;
    int64_t at_ms;
    std::string sig;
    bool want;
  } cases[] = {
      {"creator's signature", creator.pubkey, "abc", 42, good, true},
      {"another id", creator.pubkey, "abd", 42, good, false},
      {"another time", creator.pubkey, "abc", 43, good, false},
      {"another signer", other.pubkey, "abc", 42, good, false},
      {"padded signature", creator.pubkey, "abc", 42, padded, false},
      {"key is not a key", "creator", "abc", 42, good, false},
      {"no signature", creator.pubkey, "abc", 42, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyDeletion(c.key, c.id, c.at_ms, c.sig), c.want) << c.name;
  }
}

TEST_F(TombstonesTest, SignedDeletionRemovesOnlyAfterTheCreatorsTombstone) {
  Identity creator = Identity::Generate(), other = Identity::Generate();
  int removed = 0;
  Status remove_outcome = platform::Ok();
  // Captures by reference, so the test can switch the outcome between calls and count how often
  // removal was reached.
  auto remove = [&] {
    ++removed;
    return remove_outcome;
  };
  // ID and time are fixed; only the stored creator and the signer vary between calls.
  auto del = [&](std::optional<std::string> stored_creator, const Identity& signer) {
    return DeleteSigned(store_.get(), "obj", std::move(stored_creator), 7,
                        SignDeletion(signer, "obj", 7), remove);
  };

  auto none = del(std::nullopt, creator);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNotFound()));
  auto stranger = del(creator.pubkey, other);
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(stranger.error().Is(ErrNotCreator()));
  // Neither refusal may reach the removal or leave a tombstone.
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(Get("obj"), std::nullopt);

  // A removal that fails is reported, with the tombstone already standing.
  static const platform::Error disk_full = platform::Error::Sentinel("disk full");
  remove_outcome = disk_full;
  auto failed = del(creator.pubkey, creator);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(disk_full));
  EXPECT_EQ(Get("obj"), DeletionBy(creator, "obj", 7));

  // The retry finds its tombstone already standing, which Put accepts, and so reaches the removal
  // a second time.
  remove_outcome = platform::Ok();
  auto done = del(creator.pubkey, creator);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, std::optional<std::string>(creator.pubkey));
  EXPECT_EQ(removed, 2);
  // Once removed, a repeated deletion of the ID is acknowledged without a creator.
  auto again = del(std::nullopt, other);
  ASSERT_TRUE(again);
  // Success with an empty optional is what sets a repeated deletion apart from the first, which
  // returned the creator's key.
  EXPECT_EQ(*again, std::nullopt);
}

}  // namespace
}  // namespace talvenor::tombstones
