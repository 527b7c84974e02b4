/*
 * Drives the store through its public calls against a real file in a temporary directory. The
 * fixture makes the directory, opens the database and offers whole-transaction reads, so a test
 * writes with Update and then checks the committed state through Read or Keys. The tests cover
 * persistence, buckets, error identity, rollback, cursor movement, file locking within and between
 * processes, and growth of the map under load. Several tests close and reopen the same path, which
 * works only once the previous holder has let go of the file.
 */
#include "platform/kv/kv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace talvenor::platform::kv {
namespace {

using namespace std::chrono_literals;

// gtest builds a new fixture for each test, so tests share no directory, while repeated MustOpen
// calls within one test reach the same file.
class KvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kv_test_XXXXXX";
    // mkdtemp overwrites the X characters in tmpl with the name it picked, which is why tmpl is
    // read afterwards. A fatal failure here keeps the test body from running.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/test.db";
  }
  // Runs after the test body has returned, when the body's local Db objects are already destroyed.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed open is
  // recorded as a test failure and gives null.
  std::unique_ptr<Db> MustOpen(std::vector<std::string> buckets = {"a", "b"}) {
    auto db = Db::Open(path_, 0600, 1s, buckets);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
    return db ? std::move(*db) : nullptr;
  }

  // Reads one key in a transaction of its own and copies the value out before that transaction
  // ends. A missing key gives nullopt; a failed transaction also fails the test.
  std::optional<std::string> Read(Db& db, std::string_view bucket, std::string_view key) {
    std::optional<std::string> out;
    Status st = db.View([&](Txn& txn) -> Status {
      auto v = txn.Get(bucket, key);
      if (!v) return v.error();
      out = *v;
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }

  // Collects keys in the order ForEach visits them, so comparing the result checks order as well
  // as content. A missing bucket fails the test here and is not taken for an empty one.
  std::vector<std::string> Keys(Db& db, std::string_view bucket) {
    std::vector<std::string> keys;
    Status st = db.View([&](Txn& txn) {
      return txn.ForEach(bucket, [&](std::string_view k, std::string_view) {
        keys.emplace_back(k);
        return Ok();
      });
    });
    EXPECT_TRUE(st);
    return keys;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(KvTest, WritesPersistAcrossReopenAndBucketsAreSeparate) {
  {
    auto db = MustOpen();
    ASSERT_TRUE(db->Update([](Txn& txn) -> Status {
      if (auto st = txn.Put("a", "k1", "v1"); !st) return st;
      // The length is given because construction from a plain literal would stop at the NUL: 3 + 1
      // + 3 = 7 bytes.
      if (auto st = txn.Put("a", "k2", std::string("bin\0ary", 7)); !st) return st;
      if (auto st = txn.Put("b", "k1", "other"); !st) return st;
      // Puts the same key a second time within one transaction; the later value must win.
      return txn.Put("a", "k1", "replaced");
    }));
    EXPECT_EQ(Read(*db, "a", "k1"), "replaced");
    EXPECT_EQ(Read(*db, "a", "k2"), std::string("bin\0ary", 7));
    EXPECT_EQ(Read(*db, "b", "k1"), "other");
    EXPECT_EQ(Read(*db, "b", "k2"), std::nullopt);
    // An empty value is a value, not an absence.
    ASSERT_TRUE(db->Update([](Txn& txn) { return txn.Put("b", "empty", ""); }));
    EXPECT_EQ(Read(*db, "b", "empty"), "");
  }
  // Reopening with an extra bucket keeps the data and adds the bucket.
  auto db = MustOpen({"a", "b", "c"});
  EXPECT_EQ(Read(*db, "a", "k1"), "replaced");
  EXPECT_EQ(Read(*db, "c", "k1"), std::nullopt);
  ASSERT_TRUE(db->Update([](Txn& txn) -> Status {
    if (auto st = txn.Delete("a", "k1"); !st) return st;
    // Deleting an absent key must succeed, or the whole update, including the delete of k1, would
    // be rolled back.
    return txn.Delete("a", "never-there");
  }));
  EXPECT_EQ(Keys(*db, "a"), std::vector<std::string>{"k2"});
  ASSERT_TRUE(db->View([](Txn& txn) -> Status {
    auto n = txn.Count("b");
    EXPECT_TRUE(n.has_value());
    // Bucket b holds k1 and the key with the empty value.
    EXPECT_EQ(*n, 2u);
    EXPECT_FALSE(txn.writable());
    return Ok();
  }));
  ASSERT_TRUE(db->Update([](Txn& txn) { return txn.Clear("b"); }));
  // Clear removes the entries but keeps the bucket, since Keys would report a missing bucket as a
  // failure.
  EXPECT_TRUE(Keys(*db, "b").empty());
}

// Creates buckets while another thread keeps opening read transactions, none of which may fail or
// miss the committed key.
TEST_F(KvTest, BucketsAddedAfterOpenWhileOthersRead) {
  auto db = MustOpen({"a"});
  ASSERT_TRUE(db->Update([](Txn& txn) { return txn.Put("a", "k", "v"); }));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    while (!stop) {
      if (!Read(*db, "a", "k")) ++failures;
    }
  });
  for (int i = 0; i < 20; ++i) {
    // Each call names one bucket that exists and one that does not, so creation must pass over the
    // first and add the second.
    std::vector<std::string> names = {"a", "extra" + std::to_string(i)};
    ASSERT_TRUE(db->CreateBuckets(names));
    ASSERT_TRUE(db->Update([&](Txn& txn) { return txn.Put(names[1], "k", "v"); }));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  // Bucket a plus extra0 to extra19.
  EXPECT_EQ(db->buckets().size(), 21u);
  EXPECT_EQ(Read(*db, "extra19", "k"), "v");
  EXPECT_TRUE(db->CreateBuckets({"a"}));  // nothing missing
  // Three refused names: empty, one with a NUL inside (3 + 1 + 4 = 8 bytes), and one of 512 bytes,
  // a byte over the key limit of 511.
  for (const std::string& bad :
       {std::string(), std::string("nul\0name", 8), std::string(512, 'b')}) {
    EXPECT_FALSE(db->CreateBuckets({bad})) << bad.size();
    // Uses another path because path_ is still held by db: opening that would fail with a timeout
    // whatever the bucket name.
    EXPECT_FALSE(Db::Open(dir_ + "/other.db", 0600, 1s, {bad}).has_value()) << bad.size();
  }
  db->Close();
  EXPECT_TRUE(db->CreateBuckets({"late"}).error().Is(ErrClosed()));
}

TEST_F(KvTest, NewFileGetsTheRequestedModeDespiteUmask) {
  // With this umask a plain create would turn 0640 into 0600, so the final mode shows whether the
  // requested one was really applied.
  mode_t old = umask(077);
  auto db = Db::Open(path_, 0640, 1s, {"a"});
  // The umask belongs to the whole process, so it is restored before any assertion can leave the
  // test early.
  umask(old);
  ASSERT_TRUE(db.has_value());
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // Masks off the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ((*db)->path(), path_);
}

TEST_F(KvTest, MissingBucketIsAnErrorEverywhere) {
  auto db = MustOpen();
  using Op = std::function<Status(Txn&)>;
  // Each entry reduces one operation to a Status. Operations that return a value give Ok on
  // success, so an unexpected success is caught by the same check as the rest.
  const std::vector<std::pair<const char*, Op>> ops = {
      {"get",
       [](Txn& t) -> Status {
         auto r = t.Get("nope", "k");
         return r ? Ok() : Status(r.error());
       }},
      {"put", [](Txn& t) { return t.Put("nope", "k", "v"); }},
      {"delete", [](Txn& t) { return t.Delete("nope", "k"); }},
      {"clear", [](Txn& t) { return t.Clear("nope"); }},
      {"count",
       [](Txn& t) -> Status {
         auto r = t.Count("nope");
         return r ? Ok() : Status(r.error());
       }},
      {"cursor",
       [](Txn& t) -> Status {
         auto r = t.OpenCursor("nope");
         return r ? Ok() : Status(r.error());
       }},
      {"foreach", [](Txn& t) { return t.ForEach("nope", [](auto, auto) { return Ok(); }); }},
  };
  for (const auto& [name, op] : ops) {
    // Uses Update even for the reads, so that put, delete and clear fail because of the bucket and
    // not because the transaction is read-only.
    Status st = db->Update([&](Txn& txn) {
      EXPECT_FALSE(txn.HasBucket("nope"));
      EXPECT_TRUE(txn.HasBucket("a"));
      return op(txn);
    });
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().Is(ErrBucketNotFound())) << name << ": " << st.error().message();
    EXPECT_EQ(st.error().message(), "bucket not found") << name;
  }
}

// Checks both sides of the size limit: 511 bytes is stored, 512 is refused. For a key that can
// never be stored, a read finds nothing and a delete succeeds, so only Put reports an error.
TEST_F(KvTest, EmptyAndOversizedKeysAreRefusedNotFatal) {
  auto db = MustOpen();
  // The lengths below are written for this limit; if it changes, they must change with it.
  ASSERT_EQ(MaxKeySize(), 511u);
  const std::string longest(511, 'k');
  const std::string too_long(512, 'k');
  for (const std::string& key : {std::string(), too_long}) {
    Status st = db->Update([&](Txn& txn) { return txn.Put("a", key, "v"); });
    ASSERT_FALSE(st) << key.size();
    EXPECT_TRUE(st.error().Is(ErrKeyRefused())) << st.error().message();
    EXPECT_EQ(Read(*db, "a", key), std::nullopt);
    EXPECT_TRUE(db->Update([&](Txn& txn) { return txn.Delete("a", key); }));
  }
  ASSERT_TRUE(db->Update([&](Txn& txn) { return txn.Put("a", longest, "v"); }));
  EXPECT_EQ(Read(*db, "a", longest), "v");
}

TEST_F(KvTest, FailedUpdateRollsBackAndReturnsTheFailure) {
  auto db = MustOpen();
  ASSERT_TRUE(db->Update([](Txn& txn) { return txn.Put("a", "keep", "1"); }));
  const Error boom = Error::Sentinel("boom");
  Status st = db->Update([&](Txn& txn) -> Status {
    // Both writes succeed inside the transaction, so the check afterwards proves a rollback and
    // not merely that the writes failed.
    EXPECT_TRUE(txn.Put("a", "lost", "x"));
    EXPECT_TRUE(txn.Delete("a", "keep"));
    return boom;
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(boom));
  // One comparison covers both undone writes: "lost" is absent and "keep" is back.
  EXPECT_EQ(Keys(*db, "a"), std::vector<std::string>{"keep"});
  // A read transaction cannot write.
  EXPECT_FALSE(db->View([](Txn& txn) { return txn.Put("a", "k", "v"); }));
  // ForEach ends at the first failure of its function and returns it.
  ASSERT_TRUE(db->Update([](Txn& txn) { return txn.Put("a", "later", "2"); }));
  int visits = 0;
  st = db->View([&](Txn& txn) {
    return txn.ForEach("a", [&](std::string_view, std::string_view) -> Status {
      ++visits;
      return boom;
    });
  });
  EXPECT_TRUE(!st && st.error().Is(boom));
  // The bucket holds "keep" and "later" by now, so a count of 1 means the walk stopped early and
  // did not simply run out of entries.
  EXPECT_EQ(visits, 1);
}

TEST_F(KvTest, ExceptionInTransactionLeavesTheDbUsable) {
  auto db = MustOpen();
  EXPECT_THROW((void)db->Update([](Txn& txn) -> Status {
    EXPECT_TRUE(txn.Put("a", "half", "done"));
    // Left open on purpose: the throw destroys the cursor during unwinding, before the exception
    // leaves this function and reaches Update.
    auto c = txn.OpenCursor("a");
    throw std::runtime_error("fault");
  }),
               std::runtime_error);
  EXPECT_THROW((void)db->View([](Txn&) -> Status { throw std::runtime_error("fault"); }),
               std::runtime_error);
  // The write was rolled back and the write lock released.
  EXPECT_EQ(Read(*db, "a", "half"), std::nullopt);
  EXPECT_TRUE(db->Update([](Txn& txn) { return txn.Put("a", "after", "ok"); }));
  db->Close();
}

TEST_F(KvTest, CursorSeeksAndWalksInByteOrder) {
  auto db = MustOpen();
  const std::string big(511, 'm');
  // Listed in byte order already, so the list doubles as the expected result of a full walk. The
  // explicit length keeps "b\xff" at two bytes.
  const std::vector<std::string> keys = {"a", "ab", "abc", "b", "ba", std::string("b\xff", 2),
                                         big, "n"};
  ASSERT_TRUE(db->Update([&](Txn& txn) -> Status {
    for (const auto& k : keys) {
      if (auto st = txn.Put("a", k, "v:" + k); !st) return st;
    }
    return Ok();
  }));
  EXPECT_EQ(Keys(*db, "a"), keys);

  // want is the first key at or after seek, or nullopt when Seek must return false.
  struct Case {
    std::string seek;
    std::optional<std::string> want;
  };
  // Seek need not match exactly: "aba" falls between "ab" and "abc" and lands on "abc". The 600
  // m's sort after the stored 511 because a prefix sorts before anything that extends it, so the
  // next key is "n".
  const std::vector<Case> cases = {
      {"", "a"},
      {"ab", "ab"},
      {"aba", "abc"},
      {"abd", "b"},
      {std::string("b\x80", 2), std::string("b\xff", 2)},  // bytes compare unsigned
      {std::string(600, 'm'), "n"},                        // longer than any key, past its prefix
      {"abc" + std::string(600, 'x'), "b"},
      {"z", std::nullopt},
  };
  ASSERT_TRUE(db->View([&](Txn& txn) -> Status {
    auto c = txn.OpenCursor("a");
    if (!c) return c.error();
    for (const auto& tc : cases) {
      bool found = c->Seek(tc.seek);
      // Only the first 10 bytes go into the message, as some seeks are over 600 bytes long.
      EXPECT_EQ(found, tc.want.has_value()) << tc.seek.substr(0, 10);
      if (found && tc.want) {
        EXPECT_EQ(c->Key(), *tc.want);
        // Values were written as "v:" plus the key, so this catches a cursor that pairs a key with
        // another entry's value.
        EXPECT_EQ(c->Value(), "v:" + *tc.want);
      }
    }
    // Backwards from the end.
    std::vector<std::string> rev;
    for (bool ok = c->Last(); ok; ok = c->Prev()) rev.emplace_back(c->Key());
    EXPECT_EQ(rev, std::vector<std::string>(keys.rbegin(), keys.rend()));
    // The loop ended by stepping off the first entry, which must leave no current entry.
    EXPECT_FALSE(c->Valid());
    // Running off either end is not an error, so status must still be good and let the View
    // succeed.
    return c->status();
  }));
}

TEST_F(KvTest, CursorDeleteKeepsTheWalkGoing) {
  auto db = MustOpen();
  ASSERT_TRUE(db->Update([](Txn& txn) -> Status {
    for (const char* k : {"k1", "k2", "k3", "k4", "k5"}) {
      if (auto st = txn.Put("a", k, "v"); !st) return st;
    }
    return Ok();
  }));
  // Delete every odd key and the last key while walking forward.
  std::vector<std::string> seen;
  ASSERT_TRUE(db->Update([&](Txn& txn) -> Status {
    auto c = txn.OpenCursor("a");
    if (!c) return c.error();
    // Next after Delete must move to the entry right after the deleted one. If it skipped one, k2
    // would be missing from seen once k1 was gone.
    for (bool ok = c->First(); ok; ok = c->Next()) {
      std::string k(c->Key());
      seen.push_back(k);
      if (k == "k1" || k == "k3" || k == "k5") {
        if (auto st = c->Delete(); !st) return st;
      }
    }
    return c->status();
  }));
  // Deleted keys appear too, since each is recorded before its Delete.
  EXPECT_EQ(seen, (std::vector<std::string>{"k1", "k2", "k3", "k4", "k5"}));
  EXPECT_EQ(Keys(*db, "a"), (std::vector<std::string>{"k2", "k4"}));
  // Deleting in a read transaction is refused.
  EXPECT_FALSE(db->View([](Txn& txn) -> Status {
    auto c = txn.OpenCursor("a");
    if (!c) return c.error();
    // Puts the cursor on an entry, so the refusal below comes from the read transaction and not
    // from a missing position.
    EXPECT_TRUE(c->First());
    return c->Delete();
  }));
}

// Pins down what a step does when the cursor stands on no entry. Leaving either end, or a failed
// Seek, loses the position and later steps fail. A Delete keeps the place, so Next and Prev reach
// the neighbours of the removed entry.
TEST_F(KvTest, CursorStepsNeedAPosition) {
  auto db = MustOpen();
  ASSERT_TRUE(db->Update([](Txn& txn) -> Status {
    for (const char* k : {"k1", "k2", "k3"}) {
      if (auto st = txn.Put("a", k, "v"); !st) return st;
    }
    return Ok();
  }));
  // Each case: the moves made, then whether the last one stands on an entry and which.
  struct Case {
    const char* name;
    // The moves are chained with &&, so the last one runs only if those before it went as
    // expected. In "delete twice" the cursor deletes k1, the second Delete is refused, and Next
    // still reaches k2.
    std::function<bool(Cursor&)> moves;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"next before any position", [](Cursor& c) { return c.Next(); }, std::nullopt},
      {"prev before any position", [](Cursor& c) { return c.Prev(); }, std::nullopt},
      {"past the end stays out", [](Cursor& c) { return c.Last() && !c.Next() && c.Prev(); },
       std::nullopt},
      {"before the start stays out", [](Cursor& c) { return c.First() && !c.Prev() && c.Next(); },
       std::nullopt},
      {"seek past the end stays out", [](Cursor& c) { return !c.Seek("z") && c.Prev(); },
       std::nullopt},
      {"prev after deleting", [](Cursor& c) { return c.Seek("k2") && c.Delete() && c.Prev(); },
       "k1"},
      {"next after deleting the first",
       [](Cursor& c) { return c.First() && c.Delete() && c.Next(); }, "k2"},
      {"next after deleting the last", [](Cursor& c) { return c.Last() && c.Delete() && c.Next(); },
       std::nullopt},
      {"delete twice", [](Cursor& c) { return c.First() && c.Delete() && !c.Delete() && c.Next(); },
       "k2"},
  };
  for (const auto& tc : cases) {
    // Rolled back each time, so every case starts from k1, k2, k3.
    const Error rollback = Error::Sentinel("rollback");
    // A writing transaction, because some cases delete.
    Status st = db->Update([&](Txn& txn) -> Status {
      auto c = txn.OpenCursor("a");
      if (!c) return c.error();
      bool on = tc.moves(*c);
      EXPECT_EQ(on, tc.want.has_value()) << tc.name;
      EXPECT_EQ(c->Valid(), on) << tc.name;
      if (on && tc.want) {
        EXPECT_EQ(c->Key(), *tc.want) << tc.name;
      }
      // A refused step or a second Delete only returns false; it must not leave an error in the
      // cursor.
      EXPECT_TRUE(c->status()) << tc.name;
      return rollback;
    });
    // Also shows that the function reached its end, because a failed OpenCursor would have
    // returned a different error.
    EXPECT_TRUE(st.error().Is(rollback)) << tc.name;
  }
  // This one commits, unlike the cases above, so the next transaction sees an empty bucket.
  ASSERT_TRUE(db->Update([](Txn& txn) { return txn.Clear("a"); }));
  ASSERT_TRUE(db->View([](Txn& txn) -> Status {
    auto c = txn.OpenCursor("a");
    EXPECT_FALSE(c->First());
    EXPECT_FALSE(c->Last());
    // The empty key seeks to the first entry when there is one, so here it must fail like First
    // and Last.
    EXPECT_FALSE(c->Seek(""));
    return c->status();
  }));
}

// The lock also holds between two Db objects of one process, and a waiting opener must be woken by
// a close and not only by its deadline.
TEST_F(KvTest, SecondOpenInThisProcessTimesOutUntilClosed) {
  auto first = MustOpen();
  auto start = std::chrono::steady_clock::now();
  auto second = Db::Open(path_, 0600, 200ms, {"a"});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrTimeout()));
  EXPECT_EQ(second.error().message(), "timeout");
  // Only a lower bound is checked, as a busy machine may take longer.
  EXPECT_GE(waited, 200ms);

  // An opener that is still waiting gets the file as soon as the holder closes it.
  std::thread closer([&] {
    // Gives the third open time to start waiting; its limit of 10s leaves ample room for the
    // close.
    std::this_thread::sleep_for(100ms);
    first->Close();
  });
  auto third = Db::Open(path_, 0600, 10s, {"a"});
  // Joined before the assertion, because leaving the test with a joinable thread would end the
  // process.
  closer.join();
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_TRUE((*third)->Update([](Txn& txn) { return txn.Put("a", "k", "v"); }));
  first->Close();  // closing twice is harmless
  EXPECT_TRUE(first->View([](Txn&) { return Ok(); }).error().Is(ErrClosed()));
}

TEST_F(KvTest, OtherProcessTimesOutOnLockedFile) {
  auto db = MustOpen();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child reports only through its exit code, since gtest failures recorded in its copy of
  // memory would not reach the parent.
  if (pid == 0) {
    auto other = Db::Open(path_, 0600, 300ms, {"a"});
    int code = 3;
    if (!other.has_value()) code = other.error().Is(ErrTimeout()) ? 0 : 2;
    // _exit skips destructors and exit handlers. Returning from the test instead would run
    // TearDown in the child and delete the directory the parent is using.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so that is ruled out before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: other error, 3: opened a locked file";

  // Once closed, another process opens it and sees the data.
  ASSERT_TRUE(db->Update([](Txn& txn) { return txn.Put("a", "from", "parent"); }));
  // Closed before the fork, so the lock is free by the time the child tries to open the file.
  db->Close();
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto other = Db::Open(path_, 0600, 300ms, {"a"});
    if (!other.has_value()) _exit(2);
    std::optional<std::string> v;
    Status st = (*other)->View([&](Txn& txn) -> Status {
      auto r = txn.Get("a", "from");
      if (r) v = *r;
      return Ok();
    });
    // If the key is missing, v stays empty and differs from "parent", so that also exits with 3.
    _exit(st && v == "parent" ? 0 : 3);
  }
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Forces the map to grow while two threads keep read transactions coming, then checks that nothing
// was lost and that no reader failed.
TEST_F(KvTest, MapGrowsUnderLargeWritesWithConcurrentReaders) {
  auto db = MustOpen();
  const uint64_t initial = db->MapSize();
  // 64 KiB, so the 400 puts of the first transaction come to 25 MiB and the four later ones add
  // the same again.
  const std::string value(64 << 10, 'x');
  std::atomic<bool> stop{false};
  std::atomic<int> reader_failures{0};
  std::atomic<int> reads{0};
  // Readers keep transactions open while the writer forces resizes.
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        Status st = db->View([&](Txn& txn) -> Status {
          auto n = txn.Count("a");
          if (!n) return n.error();
          return Ok();
        });
        if (!st) ++reader_failures;
        ++reads;
      }
    });
  }
  // One transaction larger than the initial map, then several ordinary ones.
  int runs = 0;
  Status st = db->Update([&](Txn& txn) -> Status {
    // Counts calls of the function, not commits: when the map is too small, Update runs the
    // function again from the start. It must therefore be repeatable, and it is, because i begins
    // at 0 and the keys are the same.
    ++runs;
    for (int i = 0; i < 400; ++i) {
      if (auto s = txn.Put("a", "big/" + std::to_string(i), value); !s) return s;
    }
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  // Ordinary transactions find the map grown ahead of them and run once each.
  for (int t = 0; t < 4; ++t) {
    int ordinary_runs = 0;
    ASSERT_TRUE(db->Update([&](Txn& txn) -> Status {
      ++ordinary_runs;
      for (int i = 0; i < 100; ++i) {
        if (auto s = txn.Put("b", std::to_string(t) + "/" + std::to_string(i), value); !s) {
          return s;
        }
      }
      return Ok();
    }));
    EXPECT_EQ(ordinary_runs, 1) << t;
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(reader_failures, 0);
  EXPECT_GT(reads, 0);
  EXPECT_GT(runs, 1) << "the first transaction should not have fit the initial map";
  EXPECT_GT(db->MapSize(), initial);
  EXPECT_EQ(Read(*db, "a", "big/399"), value);
  ASSERT_TRUE(db->View([](Txn& txn) -> Status {
    // Still 400 although the function ran more than once: a repeated run leaves no extra entries.
    // Bucket b gets 4 * 100.
    EXPECT_EQ(*txn.Count("a"), 400u);
    EXPECT_EQ(*txn.Count("b"), 400u);
    return Ok();
  }));
  // The grown file reopens with all of it.
  db->Close();
  // MustOpen runs before the assignment destroys the old Db, so without the Close above it would
  // wait on its own lock and time out after 1s.
  db = MustOpen();
  EXPECT_EQ(Read(*db, "b", "3/99"), value);
}

}  // namespace
}  // namespace talvenor::platform::kv
