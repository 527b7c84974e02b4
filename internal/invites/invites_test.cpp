/*
 * Exercises the invite store and its request handlers on a real database file, under a clock that
 * the tests set by hand. A fixture creates a fresh directory, node key and store for each test;
 * users sign their own invites, and claim receipts are checked against the node's public key. Time
 * moves only when a test assigns now_, so expiry and retention are tested to the exact second
 * without waiting.
 */
#include "internal/invites/invites.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/encoding/encoding.h"
#include "platform/runtime/runtime.h"
#include "tests/support/client.h"

namespace talvenor::invites {
namespace {

// Starting value of the test clock; expiries and claim times are written as offsets from it.
constexpr int64_t kT0 = 1700000000;

// Each User has a newly generated key pair, so two of them are different owners or claimers.
struct User : testsupport::Identity {
  User() : testsupport::Identity(Generate()) {}
  // Takes the raw identifier bytes and encodes them; 16 are needed for Publish to accept the
  // result. The signature is made last, over the three fields already set.
  InviteDescriptor Invite(std::string id_bytes, int64_t expiry) const {
    InviteDescriptor d{platform::encoding::RawUrlEncode(id_bytes), pubkey, expiry, ""};
    d.sig = crypto::Sign(priv, *crypto::InviteInput(d.invite_id, d.owner, d.expiry));
    return d;
  }
};

class InvitesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/invites_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Must come before the store is created, since the store is given this private key to sign
    // with.
    crypto::GenerateKeyPair(node_pub_, node_priv_);
    // Reads now_ on each call, so an assignment in a test takes effect at once. It captures the
    // fixture, which outlives the store.
    auto s = Store::NewStore(dir_ + "/invites.db", node_priv_, [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load()));
    });
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  crypto::PublicKey node_pub_;
  crypto::PrivateKey node_priv_;
  // Atomic because claim threads and the janitor's pool thread read it through the store's clock.
  std::atomic<int64_t> now_{kT0};
  std::shared_ptr<Store> store_;
};

// Gives the reply type on success and the reason code on failure, so one comparison covers either
// outcome.
std::string Code(const Result<protocol::WireFrame>& r) { return r ? r->type : r.error().message(); }

TEST_F(InvitesTest, PublishClaimReceiptVerifiesWithNodeKey) {
  User alice, bob;
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/invites.db").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto d = alice.Invite(std::string(16, 'i'), kT0 + 100);
  ASSERT_TRUE(store_->Publish(d));
  auto again = store_->Publish(d);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrAlreadyExists()));

  // Moved on after publishing, so claimed_at shows that the time is taken at the claim.
  now_ = kT0 + 5;
  auto receipt = store_->Claim(d.invite_id, bob.pubkey);
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_EQ(receipt->invite_id, d.invite_id);
  EXPECT_EQ(receipt->owner, alice.pubkey);
  EXPECT_EQ(receipt->claimer, bob.pubkey);
  EXPECT_EQ(receipt->claimed_at, kT0 + 5);
  // The input is rebuilt from the expected values, not from the receipt, so the signature is
  // proven to cover exactly these.
  EXPECT_TRUE(crypto::Verify(node_pub_,
                             *crypto::ClaimInput(d.invite_id, alice.pubkey, bob.pubkey, kT0 + 5),
                             receipt->node_sig));

  // A second claim, by anyone, is refused; the owner can still cancel.
  for (const auto* who : {&bob.pubkey, &alice.pubkey}) {
    auto second = store_->Claim(d.invite_id, *who);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(ErrAlreadyClaimed()));
  }
  auto foreign = store_->Cancel(d.invite_id, bob.pubkey);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(ErrNotOwner()));
  // The invite is already claimed here, so this also shows that a claim does not block cancelling.
  ASSERT_TRUE(store_->Cancel(d.invite_id, alice.pubkey));
  auto gone = store_->Claim(d.invite_id, bob.pubkey);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrNotFound()));
  // After cancelling, the identifier can be published again.
  EXPECT_TRUE(store_->Publish(d));
}

TEST_F(InvitesTest, RefusesBadDescriptors) {
  User alice, bob;
  auto good = alice.Invite(std::string(16, 'a'), kT0 + 100);
  auto other_sig = good;
  other_sig.expiry += 1;  // signature no longer covers the fields
  // Signed by alice but naming bob as owner, so it is checked against bob's key and fails.
  auto by_bob = good;
  by_bob.owner = bob.pubkey;
  auto short_id = good;
  // One byte short of the 16 that an identifier must decode to.
  short_id.invite_id = platform::encoding::RawUrlEncode(std::string(15, 'a'));
  auto bad_owner = good;
  bad_owner.owner = "abc";
  auto empty_id = good;
  empty_id.invite_id = "";
  // Whatever is wrong with the descriptor, the error is the same.
  for (const auto& d : {other_sig, by_bob, short_id, bad_owner, empty_id}) {
    auto st = store_->Publish(d);
    ASSERT_FALSE(st) << d.invite_id << " " << d.owner;
    EXPECT_TRUE(st.error().Is(ErrInvalidSignature())) << st.error().message();
  }
  // A past expiry is accepted at publication; only the claim refuses it.
  EXPECT_TRUE(store_->Publish(alice.Invite(std::string(16, 'p'), kT0 - 1)));
}

TEST_F(InvitesTest, ExpiryIsExclusive) {
  User alice, bob;
  auto d = alice.Invite(std::string(16, 'e'), kT0 + 10);
  ASSERT_TRUE(store_->Publish(d));
  now_ = kT0 + 10;
  auto at = store_->Claim(d.invite_id, bob.pubkey);
  ASSERT_FALSE(at);
  EXPECT_TRUE(at.error().Is(ErrExpired()));
  // The refused claim wrote nothing, so with the clock set back one second before the expiry the
  // same invite can still be claimed.
  now_ = kT0 + 9;
  EXPECT_TRUE(store_->Claim(d.invite_id, bob.pubkey));
}

TEST_F(InvitesTest, ConcurrentClaimsGiveOneReceipt) {
  User alice;
  auto d = alice.Invite(std::string(16, 'c'), kT0 + 100);
  ASSERT_TRUE(store_->Publish(d));
  std::vector<User> claimers(8);
  std::atomic<int> ok{0}, claimed{0};
  std::vector<std::thread> threads;
  for (auto& c : claimers) {
    // The claimer's key is copied into the thread; the store, the invite and the counters are
    // shared by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, text = c.pubkey] {
      auto r = store_->Claim(d.invite_id, text);
      if (r)
        ++ok;
      else if (r.error().Is(ErrAlreadyClaimed()))
        ++claimed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  // One success and seven refusals account for all eight threads, so none failed for another
  // reason.
  EXPECT_EQ(claimed.load(), 7);
}

TEST_F(InvitesTest, JanitorDropsExpiredAndOldClaims) {
  User alice, bob;
  auto expired = alice.Invite(std::string(16, '1'), kT0);    // expiry == now: goes
  auto alive = alice.Invite(std::string(16, '2'), kT0 + 1);  // stays
  // Both claimed invites expire long after kT0, so only the age of the claim can remove them.
  auto old_claim = alice.Invite(std::string(16, '3'), kT0 + 1000000);
  auto young_claim = alice.Invite(std::string(16, '4'), kT0 + 1000000);
  for (const auto& d : {expired, alive, old_claim, young_claim}) ASSERT_TRUE(store_->Publish(d));
  // The clock goes back so that at kT0 this claim is 604800 seconds old, which is just enough to
  // be dropped; the next one, at 604799, stays.
  now_ = kT0 - 604800;
  ASSERT_TRUE(store_->Claim(old_claim.invite_id, bob.pubkey));  // exactly 7 days before kT0
  now_ = kT0 - 604799;
  ASSERT_TRUE(store_->Claim(young_claim.invite_id, bob.pubkey));
  now_ = kT0;
  ASSERT_TRUE(store_->Janitor());

  // Asks by cancelling, which deletes an invite that is still there, so each invite can be asked
  // about only once.
  auto gone = [&](const InviteDescriptor& d) {
    auto st = store_->Cancel(d.invite_id, alice.pubkey);
    return !st && st.error().Is(ErrNotFound());
  };
  EXPECT_TRUE(gone(expired));
  EXPECT_TRUE(gone(old_claim));
  EXPECT_FALSE(gone(alive));  // Cancel succeeded, so it was still there
  EXPECT_FALSE(gone(young_claim));
  // The identifier is free again.
  EXPECT_TRUE(store_->Publish(expired));
}

TEST_F(InvitesTest, JanitorTaskRunsEachPeriodUntilCancelled) {
  User alice;
  auto d = alice.Invite(std::string(16, 'j'), kT0 + 1);
  ASSERT_TRUE(store_->Publish(d));
  // Puts the clock at the invite's expiry, so the first sweep should drop it.
  now_ = kT0 + 1;
  platform::runtime::IoPool pool(1);
  pool.Start();
  platform::runtime::TaskGroup group;
  ASSERT_TRUE(group.Spawn(pool.At(0), RunJanitor(store_, std::chrono::milliseconds(20)), "j"));
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {  // up to 10 s on a loaded machine
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A stranger's cancel probes without deleting: it gives ErrNotOwner while the invite exists
    // and ErrNotFound once the janitor has removed it.
    auto st = store_->Cancel(d.invite_id, "nobody");
    gone = !st && st.error().Is(ErrNotFound());
  }
  EXPECT_TRUE(gone);
  // The janitor loops until cancelled, so a clean shutdown within two seconds shows that it reacts
  // while sleeping.
  EXPECT_TRUE(group.Shutdown(std::chrono::seconds(2)));
  EXPECT_EQ(group.Active(), 0u);
}

TEST_F(InvitesTest, Requests) {
  User alice, bob;
  auto d = alice.Invite(std::string(16, 'r'), kT0 + 100);
  auto publish = [](const InviteDescriptor& d) {
    return "{\"descriptor\":" + Write(d).Text() + "}";
  };
  auto forged = d;
  // One flipped bit in a copy: the payload still parses and the owner matches, so the signature
  // check is what refuses it.
  forged.sig[0] ^= 1;
  // Valid JSON, but not an object; the next case is an object whose expiry has the wrong type.
  EXPECT_EQ(Code(HandlePublish(*store_, alice.pubkey, "[]")), "invalid_payload");
  EXPECT_EQ(Code(HandlePublish(*store_, alice.pubkey, "{\"descriptor\":{\"expiry\":\"x\"}}")),
            "invalid_payload");
  // Correctly signed by alice but sent in bob's session, so it stops at the owner check.
  EXPECT_EQ(Code(HandlePublish(*store_, bob.pubkey, publish(d))), "foreign_owner");
  EXPECT_EQ(Code(HandlePublish(*store_, alice.pubkey, publish(forged))), "invalid_signature");
  EXPECT_EQ(Code(HandlePublish(*store_, alice.pubkey, publish(d))), "invite_published");
  EXPECT_EQ(Code(HandlePublish(*store_, alice.pubkey, publish(d))), "invite_exists");

  // Joins the strings without escaping, which is enough for the identifiers and keys used here.
  auto claim = [&](const std::string& id, const std::string& claimer) {
    return "{\"invite_id\":\"" + id + "\",\"claimer\":\"" + claimer + "\"}";
  };
  EXPECT_EQ(Code(HandleClaim(*store_, bob.pubkey, "{\"invite_id\":1}")), "invalid_payload");
  EXPECT_EQ(Code(HandleClaim(*store_, bob.pubkey, claim(d.invite_id, alice.pubkey))),
            "claimer_mismatch");
  EXPECT_EQ(Code(HandleClaim(*store_, bob.pubkey, claim("nope", bob.pubkey))), "not_found");
  auto claimed = HandleClaim(*store_, bob.pubkey, claim(d.invite_id, bob.pubkey));
  ASSERT_EQ(Code(claimed), "invite_claimed");
  // Reads the receipt back from the reply, as a client would, and verifies it with the node's
  // public key alone.
  auto reader = platform::json::Reader::Parse(claimed->payload);
  ASSERT_TRUE(reader);
  crypto::ClaimReceipt receipt;
  crypto::Read(*reader, &receipt);
  ASSERT_TRUE(reader->ok());
  EXPECT_EQ(receipt.claimer, bob.pubkey);
  EXPECT_TRUE(crypto::Verify(
      node_pub_,
      *crypto::ClaimInput(receipt.invite_id, receipt.owner, receipt.claimer, receipt.claimed_at),
      receipt.node_sig));
  EXPECT_EQ(Code(HandleClaim(*store_, bob.pubkey, claim(d.invite_id, bob.pubkey))),
            "already_claimed");

  // The clock still stands at kT0, so this invite is expired from the start; publishing accepts it
  // and the claim does not.
  auto expiring = alice.Invite(std::string(16, 'x'), kT0);
  ASSERT_TRUE(store_->Publish(expiring));
  EXPECT_EQ(Code(HandleClaim(*store_, bob.pubkey, claim(expiring.invite_id, bob.pubkey))),
            "expired");

  const std::string cancel = "{\"invite_id\":\"" + d.invite_id + "\"}";
  EXPECT_EQ(Code(HandleCancel(*store_, alice.pubkey, "{\"invite_id\":[]}")), "invalid_payload");
  EXPECT_EQ(Code(HandleCancel(*store_, bob.pubkey, cancel)), "not_owner");
  EXPECT_EQ(Code(HandleCancel(*store_, alice.pubkey, cancel)), "invite_cancelled");
  EXPECT_EQ(Code(HandleCancel(*store_, alice.pubkey, cancel)), "not_found");

  // A closed database must show up as an internal error: the invite was cancelled above, yet
  // neither request may answer "not_found".
  store_->Close();
  EXPECT_EQ(Code(HandleCancel(*store_, alice.pubkey, cancel)), "internal_error");
  EXPECT_EQ(Code(HandleClaim(*store_, bob.pubkey, claim(d.invite_id, bob.pubkey))),
            "internal_error");
}

}  // namespace
}  // namespace talvenor::invites
