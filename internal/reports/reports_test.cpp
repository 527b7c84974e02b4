/*
 * Runs the report store against a real database file in a temporary directory, with a new store
 * for each test. One test covers which error a refused report gets, the other follows reports and
 * a hidden mark through grouping, dismissal and unhiding.
 */
#include "internal/reports/reports.h"

#include <gtest/gtest.h>

#include "tests/support/process/process.h"

namespace talvenor::reports {
namespace {

class ReportStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = platform::kv::Db::Open(dir_.Path("reports.db"), 0600, std::chrono::seconds(2), {});
    ASSERT_TRUE(db);
    // value() is enough here: a failed NewStore cannot yield a store to test.
    store_ = Store::NewStore(std::move(*db)).value();
  }
  // The channel is fixed to "chan", so targets differ only by kind and ID.
  static Report Rep(std::string kind, std::string target, std::string reporter, std::string reason,
                    int64_t at = 1) {
    return Report{std::move(kind),     "chan", std::move(target), std::move(reason),
                  std::move(reporter), at};
  }

  tests::process::TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(ReportStoreTest, ValidationNamesTheTargetFirst) {
  struct Case {
    Report report;
    const platform::Error* want;
  };
  // The last row has both a bad kind and a bad reason and must report the target.
  const std::vector<Case> cases = {
      {Rep("user", "t", "r", "spam"), &ErrBadTarget()},
      {Rep("post", "t", "", "spam"), &ErrBadTarget()},
      {Rep("post", "", "r", "spam"), &ErrBadTarget()},
      {Rep("post", "t", "a/b", "spam"), &ErrBadTarget()},
      {Rep("post", "t", "r", "boring"), &ErrBadReason()},
      {Rep("user", "t", "r", "boring"), &ErrBadTarget()},
  };
  for (const Case& c : cases) {
    Status st = store_->Put(c.report);
    ASSERT_FALSE(st) << c.report.target_kind << "/" << c.report.reason;
    EXPECT_TRUE(st.error().Is(*c.want)) << st.error().message();
  }
  // A refused report must leave nothing behind in the bucket.
  EXPECT_EQ(store_->Count().value(), 0u);
}

TEST_F(ReportStoreTest, GroupsPerTargetAndHiddenMarksOutliveDismissal) {
  ASSERT_TRUE(store_->Put(Rep("post", "p1", "r1", "spam", 10)));
  ASSERT_TRUE(store_->Put(Rep("post", "p1", "r1", "abuse", 11)));  // replaces r1's report
  ASSERT_TRUE(store_->Put(Rep("post", "p2", "r1", "fraud", 5)));
  ASSERT_TRUE(store_->Put(Rep("post", "p2", "r2", "other", 7)));
  // A target whose ID extends p1's: its reports must survive p1's dismissal.
  ASSERT_TRUE(store_->Put(Rep("post", "p1/x", "r3", "spam", 3)));
  ASSERT_TRUE(store_->Hide("chan", "p1"));

  auto groups = store_->List().value();
  // Five reports give three groups, because r1's second report on p1 took the place of the first.
  ASSERT_EQ(groups.size(), 3u);
  // p2 leads with two reports although its latest time, 7, is older than p1's 11: count goes
  // before time. p1 and "p1/x" have one each, so 11 beats 3.
  EXPECT_EQ(groups[0].target_id, "p2");
  EXPECT_EQ(groups[0].count, 2u);
  EXPECT_EQ(groups[0].reasons, (std::vector<std::string>{"fraud", "other"}));
  EXPECT_EQ(groups[0].last_at_ms, 7);
  EXPECT_EQ(groups[1].target_id, "p1");  // one report, the latest
  EXPECT_EQ(groups[1].reasons, std::vector<std::string>{"abuse"});
  EXPECT_TRUE(groups[1].hidden);
  EXPECT_FALSE(groups[2].hidden);

  ASSERT_TRUE(store_->Dismiss("post", "chan", "p1"));
  // Left are the two reports on p2 and the one on "p1/x".
  EXPECT_EQ(store_->Count().value(), 3u);
  EXPECT_TRUE(store_->IsHidden("chan", "p1").value());
  ASSERT_TRUE(store_->Unhide("chan", "p1"));
  EXPECT_FALSE(store_->IsHidden("chan", "p1").value());
}

}  // namespace
}  // namespace talvenor::reports
