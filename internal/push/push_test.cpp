#include "internal/push/push.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "internal/push/wake_standin.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"

namespace talvenor::push {
namespace {

namespace asio = platform::asio;
namespace json = platform::json;

class PushStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/push_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Opened the way start-up opens it: no buckets; the store creates its own.
    auto db = platform::kv::Db::Open(dir_ + "/relay_push.db", 0600, std::chrono::seconds(2), {});
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto s = Store::NewStore(db_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }
  void TearDown() override {
    // The store and the fixture release their shares of the database before its directory is
    // removed.
    store_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  // A failed listing is recorded as a test failure before the empty list is returned, so it cannot
  // pass for a user without tokens.
  std::vector<std::string> Tokens(std::string_view pubkey) {
    auto list = store_->ListByPubkey(pubkey);
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    if (list)
      for (const auto& r : *list) out.push_back(r.token);
    return out;
  }
  std::string dir_;
  std::shared_ptr<platform::kv::Db> db_;
  std::shared_ptr<Store> store_;
};

using List = std::vector<std::string>;

TEST_F(PushStoreTest, RegisterReplaceListAndDelete) {
  ASSERT_TRUE(store_->Register("abc", "phone", {"t1", "fcm-android", 10}));
  ASSERT_TRUE(store_->Register("abc", "phone", {"t2", "fcm-android", 11}));  // replaces
  ASSERT_TRUE(store_->Register("abc", "", {"t0", "", 12}));
  ASSERT_TRUE(store_->Register("abc", "tablet", {"shared", "fcm-android", 13}));
  ASSERT_TRUE(store_->Register("abcd", "phone", {"other", "fcm-android", 14}));
  ASSERT_TRUE(store_->Register("zed", "x", {"shared", "fcm-android", 15}));
  // An undecodable value is skipped by the listing.
  ASSERT_TRUE(db_->Update(
      [](platform::kv::Txn& txn) { return txn.Put(kBucket, "abc/broken", "{not json"); }));

  EXPECT_EQ(Tokens("abc"), (List{"t0", "t2", "shared"}));  // key order: "", "phone", "tablet"
  auto list = store_->ListByPubkey("abc");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[1].platform, "fcm-android");
  EXPECT_EQ((*list)[1].ts_registered, 11);
  // "ab" begins the key "abc/phone", but the walk looks for "ab/", which no key has.
  EXPECT_EQ(Tokens("ab"), List{});

  // A token registered under several users goes from all of them.
  ASSERT_TRUE(store_->DeleteToken("shared"));
  EXPECT_EQ(Tokens("abc"), (List{"t0", "t2"}));
  EXPECT_EQ(Tokens("zed"), List{});

  ASSERT_TRUE(store_->Unregister("abc", "phone"));
  EXPECT_EQ(Tokens("abc"), List{"t0"});
  // By now "abc/" and the undecodable "abc/broken" remain; both go, since deletion works by key
  // and does not decode values.
  ASSERT_TRUE(store_->DeleteAccount("abc"));
  EXPECT_EQ(Tokens("abc"), List{});
  EXPECT_EQ(Tokens("abcd"), List{"other"});  // another user whose key merely starts alike
}

TEST_F(PushStoreTest, Requests) {
  // A token of 64 characters is accepted for "apns-ios"; the substr(1) below makes it 63, which is
  // refused.
  const std::string apns(64, 'a');
  struct Case {
    std::string payload, want;
  };
  // The two accepted payloads leave the records "me/p" and "me/i", which the checks after the loop
  // rely on. The token "a|b" contains the separator used in the signed text, as SignedBodies
  // shows.
  const Case cases[] = {
      {R"({"token":"t","platform":"fcm-android","device_tag":"p"})", "ack"},
      {R"({"token":"a|b","platform":"fcm-android"})", "invalid_payload"},
      {R"({"token":"t","platform":"webpush"})", "invalid_payload"},
      {R"({"token":")" + apns.substr(1) + R"(","platform":"apns-ios"})", "invalid_payload"},
      {R"({"token":")" + apns + R"(","platform":"apns-ios","device_tag":"i"})", "ack"},
      {R"({"token":7})", "invalid_payload"},
      {"nope", "invalid_payload"},
  };
  for (const auto& c : cases) {
    auto r = HandleRegister(store_.get(), "me", c.payload, 1234);
    // The reply type and the error text are compared through one string, so a case needs no
    // separate success flag.
    EXPECT_EQ(r ? r->type : r.error().message(), c.want) << c.payload;
  }
  auto list = store_->ListByPubkey("me");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].token, apns);  // "me/i" sorts before "me/p"
  EXPECT_EQ((*list)[1].ts_registered, 1234);

  auto none = HandleRegister(nullptr, "me", cases[0].payload, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "push_unavailable");

  HandleUnregister(store_.get(), "me", "garbage");  // ignored
  HandleUnregister(nullptr, "me", R"({"device_tag":"p"})");
  // Neither the unreadable payload nor the missing store removed anything.
  EXPECT_EQ(Tokens("me").size(), 2u);
  HandleUnregister(store_.get(), "me", R"({"device_tag":"p"})");
  EXPECT_EQ(Tokens("me"), List{apns});

  // Closing the database makes the write fail although the payload is valid, which is how
  // "internal_error" is reached. It comes last because the store is of no use afterwards.
  db_->Close();
  auto failed = HandleRegister(store_.get(), "me", cases[0].payload, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "internal_error");
}

// Runs the wake on an event loop of its own and blocks until it is done. The loop returns once it
// has no work left, so the status is set by then; value() throws if the coroutine never completed.
Status RunWake(router::WakeNotifier& n, router::Wake w) {
  asio::io_context ctx;
  std::optional<Status> out;
  asio::co_spawn(ctx, n.Wake(std::move(w)), [&](std::exception_ptr e, Status st) {
    // Rethrown out of ctx.run(), so an exception in the coroutine fails the calling test.
    if (e) std::rethrow_exception(e);
    out = st;
  });
  ctx.run();
  return out.value();
}

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override { crypto::GenerateKeyPair(pub_, priv_); }
  HTTPNotifier::Options Options(std::string url) {
    HTTPNotifier::Options o;
    o.url = std::move(url);
    o.node_priv = priv_;
    o.node_pub = crypto::EncodePublicKey(pub_);
    // A fixed clock makes "ts" predictable in both the body and the signed text.
    o.now = [] { return int64_t{1700000000}; };
    return o;
  }
  crypto::PublicKey pub_;
  crypto::PrivateKey priv_;
  testing::WakeStandIn gate_;
};

TEST_F(NotifierTest, SignedBodies) {
  HTTPNotifier n(Options(gate_.url()));
  const std::string apns(64, 'b');
  ASSERT_TRUE(RunWake(n, {"fcm-token", "fcm-android", "request"}));
  ASSERT_TRUE(RunWake(n, {apns, "apns-ios-sandbox", "request"}));
  ASSERT_TRUE(RunWake(n, {apns, "apns-ios", ""}));  // empty kind means "message"
  auto reqs = gate_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::string pub = crypto::EncodePublicKey(pub_);
  // "S" takes the place of the signature, which depends on a key pair generated afresh for each
  // test. Exact text is compared so that key order is checked as well.
  const std::string want[] = {
      R"({"relay_pubkey":")" + pub + R"(","sig":"S","token":"fcm-token","ts":1700000000})",
      R"({"kind":"request","platform":"apns-ios-sandbox","relay_pubkey":")" + pub +
          R"(","sig":"S","token":")" + apns + R"(","ts":1700000000})",
      R"({"kind":"message","platform":"apns-ios","relay_pubkey":")" + pub +
          R"(","sig":"S","token":")" + apns + R"(","ts":1700000000})",
  };
  // An FCM wake signs the token and time alone; an APNs wake adds the platform and kind. The third
  // entry shows that an empty kind is signed as "message", matching the body.
  const std::string signed_input[] = {
      "fcm-token|1700000000",
      apns + "|1700000000|apns-ios-sandbox|request",
      apns + "|1700000000|apns-ios|message",
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/wake");
    EXPECT_EQ(reqs[i].content_type, "application/json");
    auto r = json::Reader::Parse(reqs[i].body);
    ASSERT_TRUE(r);
    std::string sig_text;
    r->String("sig", &sig_text);
    auto sig = platform::encoding::RawUrlDecode(sig_text);
    ASSERT_TRUE(sig) << reqs[i].body;
    // The signature is checked over the raw decoded bytes, with the public key of the pair the
    // notifier signed with.
    EXPECT_TRUE(crypto::Verify(pub_, signed_input[i], *sig)) << i;
    std::string body = reqs[i].body;
    // Swapped only after the signature has been verified, so the rest of the body can be compared
    // literally.
    body.replace(body.find(sig_text), sig_text.size(), "S");
    EXPECT_EQ(body, want[i]);
  }
}

TEST_F(NotifierTest, StatusMapping) {
  HTTPNotifier n(Options(gate_.url()));
  struct Case {
    int status;
    const platform::Error* sentinel;
    std::string text;
  };
  // An empty text marks the success case. The rows without a sentinel but with a text are statuses
  // reported by number, among them 200.
  const Case cases[] = {
      {202, nullptr, ""},
      {410, &ErrTokenInvalid(), "push: token invalid (410)"},
      {503, &ErrPlatformUnavailable(), "push: platform unavailable (503)"},
      {200, nullptr, "wakegate unexpected status 200"},
      {500, nullptr, "wakegate unexpected status 500"},
  };
  for (const auto& c : cases) {
    gate_.set_status(c.status);
    Status st = RunWake(n, {"tok", "fcm-android", "message"});
    if (c.text.empty()) {
      EXPECT_TRUE(st) << c.status;
      continue;
    }
    ASSERT_FALSE(st) << c.status;
    EXPECT_EQ(st.error().message(), c.text);
    if (c.sentinel) {
      EXPECT_TRUE(st.error().Is(*c.sentinel));
    }
  }
}

TEST_F(NotifierTest, TransportFailures) {
  gate_.set_status(0);  // never answers
  auto o = Options(gate_.url());
  o.timeout = std::chrono::milliseconds(300);
  HTTPNotifier slow(o);
  auto started = std::chrono::steady_clock::now();
  Status st = RunWake(slow, {"tok", "fcm-android", "message"});
  ASSERT_FALSE(st);
  // The limit is 300 ms; three seconds leaves room for a slow machine while still showing that the
  // limit took effect.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // A timeout says nothing about the token, so it must not look like the gateway's 410.
  EXPECT_FALSE(st.error().Is(ErrTokenInvalid()));

  // Only http and https are spoken.
  HTTPNotifier file(Options("file:///etc/passwd"));
  Status local = RunWake(file, {"tok", "fcm-android", "message"});
  ASSERT_FALSE(local);
  // The prefix comes from the wrapping in Post, and the rest is libcurl's one-line text for the
  // error.
  EXPECT_EQ(local.error().message(), "wakegate post: Unsupported protocol");
}

// Follows a cancellation from the signal through the coroutine's slot to the flag that the
// blocking transfer reads. With a 60 second timeout, the expected text can come only from that
// path.
TEST_F(NotifierTest, CancellationEndsTheTransfer) {
  gate_.set_status(0);  // never answers
  auto o = Options(gate_.url());
  o.timeout = std::chrono::seconds(60);  // far beyond the test's own timeout
  HTTPNotifier n(o);
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  std::optional<Status> out;
  asio::co_spawn(ctx, n.Wake({"tok", "fcm-android", "message"}),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Status st) {
                   if (e) std::rethrow_exception(e);
                   out = st;
                 }));
  std::thread canceller([&] {
    // Waits until the request has reached the gateway, so the cancellation hits a transfer in
    // progress and not one still queued.
    ASSERT_TRUE(gate_.WaitFor(1));
    // Emitted on the event loop's thread, because signals and slots are not synchronised and the
    // coroutine uses the same slot there.
    asio::post(ctx, [&] { cancel.emit(asio::cancellation_type::terminal); });
  });
  ctx.run();
  // The thread refers to locals of this test, so it is joined before they go out of scope.
  canceller.join();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().message(), "wakegate post: cancelled");
}

TEST(NoopNotifierTest, AlwaysSucceeds) {
  NoopNotifier n;
  // "tok" is far shorter than the APNs token used above, yet it succeeds, since this notifier does
  // not look at the wake.
  EXPECT_TRUE(RunWake(n, {"tok", "apns-ios", "request"}));
}

}  // namespace
}  // namespace talvenor::push
