/*
 * Checks what Verify accepts and in which order it refuses, the exact canonical text, the release
 * window, the proof-of-work count, and how the validator matches keys to values and picks among
 * them. Most cases start from one properly mined and signed record, change a copy of it and
 * compare the resulting reason code. Because the change comes after signing, a broken field
 * usually fails several checks at once, and the expected code shows which check runs first. The
 * validator tests inherit the same fixture and add user records built in place.
 */
#include "internal/handles/handles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/handles/validator.h"
#include "internal/protocol/protocol.h"
#include "platform/encoding/encoding.h"
#include "tests/support/directory/records.h"

namespace talvenor::handles {
namespace {

using testsupport::Identity;
using namespace std::chrono_literals;

// One mined record serves every case that changes no field under the proof of work.
class HandleRecordTest : public ::testing::Test {
 protected:
  // ValidatorTest inherits these hooks, so they run once for each of the two suites on the same
  // static pointers. Each suite mines its own record, and the second setup replaces the pointers
  // that the first teardown deleted.
  static void SetUpTestSuite() {
    creator_ = new Identity(Identity::Generate());
    // 32 characters is the longest handle the name rule allows, so adding a single letter crosses
    // the limit.
    long_ = new ChannelHandleRecord(
        testsupport::SignedHandleRecord(*creator_, std::string(32, 'h'), "chan-1", 1000));
  }
  static void TearDownTestSuite() {
    delete long_;
    delete creator_;
  }
  static Identity* creator_;
  static ChannelHandleRecord* long_;
};
Identity* HandleRecordTest::creator_ = nullptr;
ChannelHandleRecord* HandleRecordTest::long_ = nullptr;

TEST_F(HandleRecordTest, VerifyChecksInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(ChannelHandleRecord&);
    const char* want;  // empty: passes
  };
  // Difficulty is not part of PowPayload, so at 21 the mined hash still holds and the refusal
  // comes from the minimum of 22. The ts is part of it, so moving 1000 to 1001 invalidates the
  // nonce. "abc" as creator passes the format check, which an empty creator does not, and then
  // fails because the key is in the payload too. Flipping a bit in the fourth signature character
  // either alters the decoded bytes or leaves the base64url alphabet, and both give "bad_sig".
  const Case cases[] = {
      {"32 characters", [](ChannelHandleRecord&) {}, ""},
      {"33 characters", [](ChannelHandleRecord& r) { r.handle += "h"; }, "bad_format"},
      {"upper case", [](ChannelHandleRecord& r) { r.handle[0] = 'H'; }, "bad_format"},
      {"2 characters", [](ChannelHandleRecord& r) { r.handle = "ab"; }, "bad_format"},
      {"no channel", [](ChannelHandleRecord& r) { r.channel_id.clear(); }, "bad_format"},
      {"no creator", [](ChannelHandleRecord& r) { r.creator_pub_key.clear(); }, "bad_format"},
      // Reported before the broken signature it also has.
      {"no addresses, bad signature",
       [](ChannelHandleRecord& r) {
         r.hn_multiaddrs.clear();
         r.sig_b64 = "AAAA";
       },
       "empty_multiaddrs"},
      {"difficulty 21", [](ChannelHandleRecord& r) { r.pow_difficulty = 21; }, "bad_pow"},
      {"nonce not base64url", [](ChannelHandleRecord& r) { r.pow_nonce = "%%"; }, "bad_pow"},
      {"proof of another ts", [](ChannelHandleRecord& r) { r.ts += 1; }, "bad_pow"},
      {"bad signature", [](ChannelHandleRecord& r) { r.sig_b64[3] ^= 1; }, "bad_sig"},
      {"creator not a key", [](ChannelHandleRecord& r) { r.creator_pub_key = "abc"; }, "bad_pow"},
      {"other addresses keep the signature",
       [](ChannelHandleRecord& r) { r.hn_multiaddrs = {"/ip4/10.0.0.9/tcp/1/p2p/Qm"}; }, ""},
  };
  for (const Case& c : cases) {
    // Each case changes its own copy, so no change leaks into the next case or into the shared
    // record.
    ChannelHandleRecord rec = *long_;
    c.change(rec);
    Status st = rec.Verify();
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want) << c.name;
  }
}

// Equality covers every member, including the address list and signature that the signing input
// leaves out. Verifying the decoded record then shows that the signed text can be rebuilt from the
// JSON.
TEST_F(HandleRecordTest, RoundTripsThroughJson) {
  auto back = DecodeHandleRecord(EncodeHandleRecord(*long_));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *long_);
  EXPECT_TRUE(back->Verify());
}

// The record carries an address and a signature, and neither may appear in the expected text. The
// difficulty is stored in a uint8_t but has to print as the number 22, not as a character. In the
// release, "op" is a constant of the text and not a field.
TEST(HandleCanonical, SortedKeysAndStandardEscaping) {
  ChannelHandleRecord rec{"h_1", "c<&>", "key", {"/x"}, 42, 22, "n", "sig"};
  EXPECT_EQ(rec.Canonical(),
            R"({"channel_id":"c\u003c\u0026\u003e","creator_pub_key":"key","handle":"h_1",)"
            R"("pow_difficulty":22,"pow_nonce":"n","ts":42})");
  ChannelHandleRelease rel{"h_1", "c", "key", -5, "sig"};
  EXPECT_EQ(rel.Canonical(),
            R"({"channel_id":"c","creator_pub_key":"key","handle":"h_1","op":"release","ts":-5})");
}

// Both edges are inclusive: 600,000 ms away from now passes and 600,001 ms is stale. The two INT64
// extremes must be refused as well, although now minus INT64_MIN does not fit in 64 bits.
TEST(HandleRelease, WindowOfTenMinutesEachWay) {
  const Identity id = Identity::Generate();
  const auto now = std::chrono::system_clock::time_point(1'700'000'000'000ms);
  const int64_t now_ms = 1'700'000'000'000;
  const int64_t window = 10 * 60 * 1000;
  struct Case {
    int64_t ts;
    const char* want;
  } cases[] = {
      {now_ms, ""},          {now_ms - window, ""},          {now_ms - window - 1, "stale"},
      {now_ms + window, ""}, {now_ms + window + 1, "stale"}, {INT64_MIN, "stale"},
      {INT64_MAX, "stale"},
  };
  for (const Case& c : cases) {
    auto rel = testsupport::SignedRelease(id, "myhandle", "chan", c.ts);
    Status st = rel.Verify(now);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want) << c.ts;
  }
  auto rel = testsupport::SignedRelease(id, "myhandle", "chan", now_ms);
  // The channel is signed, so changing it breaks the signature while the handle and ts still pass.
  rel.channel_id = "other";
  EXPECT_TRUE(rel.Verify(now).error().Is(ErrBadSig()));
  // The signature is still broken here, but the handle is checked first, so the reason changes to
  // "bad_format".
  rel.handle = "NO";
  EXPECT_TRUE(rel.Verify(now).error().Is(ErrBadFormat()));
}

TEST(CheckPOW, PassesAtItsCountAndNotOneBitMore) {
  const std::string nonce = testsupport::MineNonce("payload", 12);
  // Mining for 12 bits may happen to find more, so the real count is measured and the boundary
  // tested there: a hash with 14 zero bits must pass at 14 and fail at 15.
  const int bits = crypto::LeadingZeroBits(crypto::Sha256("payload" + nonce));
  ASSERT_GE(bits, 12);
  EXPECT_TRUE(CheckPOW("payload", nonce, bits));
  EXPECT_FALSE(CheckPOW("payload", nonce, bits + 1));
  EXPECT_TRUE(CheckPOW("anything", "", 0));
}

// ---- the validator ----

class ValidatorTest : public HandleRecordTest {
 protected:
  static protocol::UserRecord User(std::string name, std::string pubkey, int64_t ts) {
    protocol::UserRecord rec;
    rec.username = std::move(name);
    rec.pubkey = std::move(pubkey);
    rec.ts = ts;
    return rec;
  }
};

TEST_F(ValidatorTest, ValidateByNamespace) {
  int user_checks = 0;
  // The check stands in for the caller's own. It counts its calls through a reference, so the
  // counter is declared before the validator and outlives it.
  RecordValidator v([&user_checks](const protocol::UserRecord& rec) -> Status {
    ++user_checks;
    if (rec.x25519_pub == "refuse") return Error("refused by check");
    return platform::Ok();
  });
  const std::string alice = protocol::EncodeUserRecord(User("alice", "KEY", 5));
  protocol::UserRecord refused = User("alice", "KEY", 5);
  refused.x25519_pub = "refuse";
  const std::string handle = EncodeHandleRecord(*long_);
  const std::string hkey = std::string(kChannelHandlePrefix) + long_->handle;
  // The rest of the key must equal the record's field in full, so "alicex" does not match alice.
  // The "users" row shows that a namespace is matched as a whole segment, not as a leading string.
  struct Case {
    std::string key, value, want;
  } cases[] = {
      {"/talvenor/user/alice", alice, ""},
      {"/talvenor/user/bob", alice, "user record key mismatch"},
      {"/talvenor/user/alicex", alice, "user record key mismatch"},
      {"/talvenor/user/alice", protocol::EncodeUserRecord(refused), "refused by check"},
      {"/talvenor/user-by-pubkey/KEY", alice, ""},
      {"/talvenor/user-by-pubkey/alice", alice, "user-by-pub key mismatch"},
      {hkey, handle, ""},
      {hkey + "x", handle, "channel-handle key mismatch"},
      {"/talvenor/other/alice", alice, "unknown_namespace"},
      {"/talvenor/users/alice", alice, "unknown_namespace"},
  };
  for (const Case& c : cases) {
    Status st = v.Validate(c.key, c.value);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want) << c.key;
  }
  // The three are alice under her name, the refused record under the same key, and alice under her
  // public key.
  EXPECT_EQ(user_checks, 3);  // only values whose key matched reach the record check
  EXPECT_TRUE(v.Validate("/talvenor/x", "{}").error().Is(ErrUnknownNamespace()));

  // Undecodable values name their namespace.
  EXPECT_EQ(
      v.Validate("/talvenor/user/a", "[1]").error().message().rfind("decode user record: ", 0), 0u);
  // rfind with position 0 tests for a prefix, which leaves the decoder's own wording after it
  // open.
  EXPECT_EQ(v.Validate("/talvenor/user-by-pubkey/a", "x")
                .error()
                .message()
                .rfind("decode user-by-pub record: ", 0),
            0u);
  EXPECT_EQ(v.Validate(hkey, R"({"ts":"x"})")
                .error()
                .message()
                .rfind("decode channel-handle record: ", 0),
            0u);

  // A handle record that matches its key still has to verify.
  ChannelHandleRecord forged = *long_;
  // The handle is untouched, so the key still matches and only the signature can fail.
  forged.sig_b64[2] ^= 1;
  EXPECT_EQ(v.Validate(hkey, EncodeHandleRecord(forged)).error().message(), "bad_sig");

  // Without a record check the key check alone decides.
  RecordValidator bare;
  // This is the record that the check refused above.
  EXPECT_TRUE(bare.Validate("/talvenor/user/alice", protocol::EncodeUserRecord(refused)));
}

TEST_F(ValidatorTest, SelectKeepsTheOldest) {
  RecordValidator v;
  auto user = [](int64_t ts, std::string x = "") {
    protocol::UserRecord rec = User("alice", "KEY", ts);
    rec.x25519_pub = std::move(x);
    return protocol::EncodeUserRecord(rec);
  };
  ChannelHandleRecord old_handle = *long_, new_handle = *long_;
  // Changing ts after signing breaks the proof of work, and the key used below does not name this
  // handle either. Select still returns an index, so it relies on neither verification nor a key
  // match.
  old_handle.ts = 7;
  new_handle.ts = 9;
  const std::string tie_a = user(100, "a"), tie_b = user(100, "b");
  // With equal ts the smaller encoded value wins, so the tie rows depend on this order. Both
  // arrangements are listed to show that position does not decide.
  ASSERT_LT(tie_a, tie_b);
  // The result is an index into the values as given, with undecodable ones counted: in the mixed
  // row ts 400 beats 500 and sits at index 3.
  struct Case {
    std::string key;
    std::vector<std::string> values;
    size_t want;
  } cases[] = {
      {"/talvenor/user/alice", {user(200), user(100)}, 1},
      {"/talvenor/user/alice", {user(100), user(200)}, 0},
      {"/talvenor/user-by-pubkey/KEY", {user(300), user(200), user(250)}, 1},
      {"/talvenor/user/alice", {tie_b, tie_a}, 1},
      {"/talvenor/user/alice", {tie_a, tie_b}, 0},
      {"/talvenor/user/alice", {"not json", user(500), "{", user(400)}, 3},
      {std::string(kChannelHandlePrefix) + "h",
       {EncodeHandleRecord(new_handle), EncodeHandleRecord(old_handle)},
       1},
  };
  for (const Case& c : cases) {
    auto got = v.Select(c.key, c.values);
    ASSERT_TRUE(got) << c.key << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.key;
  }
  EXPECT_EQ(v.Select("/talvenor/user/alice", {}).error().message(), "no values to select from");
  EXPECT_EQ(v.Select("/talvenor/user/alice", {"x", "[]"}).error().message(),
            "no valid values to select from");
  // An unknown namespace is reported here as having no valid values, unlike in Validate, which
  // returns ErrUnknownNamespace.
  EXPECT_EQ(v.Select("/talvenor/other/a", {user(1)}).error().message(),
            "no valid values to select from");
}

}  // namespace
}  // namespace talvenor::handles
