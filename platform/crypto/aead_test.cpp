/*
 * Checks the ChaCha20-Poly1305 class against a published test vector, then checks its two forms
 * against each other. The vector pins down the sequential Seal and Open, and a table of altered
 * inputs shows that Open refuses a change to the key, nonce, associated data, ciphertext or tag.
 * Sequential output without associated data then serves as the reference for SealOnThread, whose
 * contexts outlive a single call and so are exercised across key changes, failed opens and
 * parallel threads. The last test follows the key through move construction and move assignment.
 */
#include <gtest/gtest.h>

#include <boost/algorithm/hex.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.h"

namespace talvenor::platform::crypto {
namespace {

std::string Unhex(std::string_view h) { return boost::algorithm::unhex(std::string(h)); }
std::string Hex(std::string_view s) { return boost::algorithm::hex_lower(std::string(s)); }

// The key must hold at least 32 bytes: the span is built from the pointer with a fixed extent, so
// a shorter string would be read past its end. SetKey copies the bytes, so the string may go away
// afterwards.
ChaCha20Poly1305 Keyed(std::string_view key) {
  ChaCha20Poly1305 aead;
  aead.SetKey(std::span<const uint8_t, kChaCha20Poly1305KeySize>(
      reinterpret_cast<const uint8_t*>(key.data()), kChaCha20Poly1305KeySize));
  return aead;
}

// RFC 8439, appendix A.5. Its nonce, 00000000 0102030405060708, is the counter 0x0807060504030201
// in the 32-zero-bits-then-little-endian form.
struct A5 {
  const std::string key = Unhex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
  const uint64_t nonce = 0x0807060504030201;
  const std::string ad = Unhex("f33388860000000000004e91");
  // A hex escape runs on as long as hex digits follow. \x9c stops here because w is not one; a
  // letter from a to f in its place would be swallowed into the escape.
  const std::string plaintext =
      "Internet-Drafts are draft documents valid for a maximum of six months and may be updated, "
      "replaced, or obsoleted by other documents at any time. It is inappropriate to use "
      "Internet-Drafts as reference material or to cite them other than as /\xe2\x80\x9cwork in "
      "progress./\xe2\x80\x9d";
  // 265 bytes of ciphertext, as long as the plaintext, and on the last row the 16-byte tag: 281
  // bytes in all.
  const std::string sealed = Unhex(
      "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e38"
      "2d26b0bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f9"
      "82b1ff37c8559797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d"
      "46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04"
      "b3564eea1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a1049"
      "e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b"
      "eead9d67890cbb22392336fea1851f38");
};

TEST(ChaCha20Poly1305Test, Rfc8439VectorSealsAndOpensInPlace) {
  const A5 v;
  ChaCha20Poly1305 aead = Keyed(v.key);
  // Twice over, so that a reused context that kept state from the first message shows.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string out(v.sealed.size(), '\0');
    ASSERT_TRUE(aead.Seal(v.nonce, v.ad, v.plaintext, out.data()));
    EXPECT_EQ(Hex(out), Hex(v.sealed));

    // In place, the buffer needs 16 spare bytes behind the plaintext for the tag, and the view
    // passed in must leave them out or they would be sealed too.
    std::string buf = v.plaintext + std::string(kChaCha20Poly1305TagSize, '\0');
    ASSERT_TRUE(
        aead.Seal(v.nonce, v.ad, std::string_view(buf).substr(0, v.plaintext.size()), buf.data()));
    EXPECT_EQ(buf, v.sealed);
    ASSERT_TRUE(aead.Open(v.nonce, v.ad, buf, buf.data()));
    // Opening writes only the plaintext's length, so the old tag still sits at the end of the
    // buffer and is cut off before comparing.
    EXPECT_EQ(buf.substr(0, v.plaintext.size()), v.plaintext);
  }
}

TEST(ChaCha20Poly1305Test, EveryAlterationFailsToOpen) {
  const A5 v;
  struct Case {
    const char* name;
    std::string key;
    uint64_t nonce;
    std::string ad, sealed;
  };
  auto flip = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  std::string other_key = v.key;
  // Changes the last bit of the last byte, so a key that was only partly taken over would show.
  other_key[31] = static_cast<char>(other_key[31] ^ 0x80);
  // The first row is the control: without it, an Open that refused everything would pass. The two
  // nonce rows change opposite ends of the counter: adding 1 turns IV byte 4 from 01 to 02, and
  // flipping bit 63 changes IV byte 11, which a counter cut to 32 bits would miss. The truncated
  // row still has more than 16 bytes, so it passes the length check and fails on the tag, whereas
  // the 15-byte row is refused by its length alone.
  const Case cases[] = {
      {"as sealed", v.key, v.nonce, v.ad, v.sealed},
      {"first ciphertext byte", v.key, v.nonce, v.ad, flip(v.sealed, 0)},
      {"last ciphertext byte", v.key, v.nonce, v.ad, flip(v.sealed, v.plaintext.size() - 1)},
      {"tag", v.key, v.nonce, v.ad, flip(v.sealed, v.sealed.size() - 1)},
      {"associated data", v.key, v.nonce, flip(v.ad, 0), v.sealed},
      {"no associated data", v.key, v.nonce, "", v.sealed},
      {"next nonce", v.key, v.nonce + 1, v.ad, v.sealed},
      {"nonce's high byte", v.key, v.nonce ^ (uint64_t{1} << 63), v.ad, v.sealed},
      {"key", other_key, v.nonce, v.ad, v.sealed},
      {"truncated", v.key, v.nonce, v.ad, v.sealed.substr(0, v.sealed.size() - 1)},
      {"shorter than a tag", v.key, v.nonce, v.ad,
       v.sealed.substr(0, kChaCha20Poly1305TagSize - 1)},
  };
  for (const auto& c : cases) {
    ChaCha20Poly1305 aead = Keyed(c.key);
    std::string out(c.sealed.size(), '\0');
    const bool want = std::string_view(c.name) == "as sealed";
    EXPECT_EQ(aead.Open(c.nonce, c.ad, c.sealed, out.data()).has_value(), want) << c.name;
  }
  std::string out(v.sealed.size(), '\0');
  EXPECT_FALSE(ChaCha20Poly1305().Open(v.nonce, v.ad, v.sealed, out.data())) << "no key";
  EXPECT_FALSE(ChaCha20Poly1305().Seal(v.nonce, v.ad, v.plaintext, out.data())) << "no key";
  // With n at 0 the null parts pointer is not read; the missing key is what makes this fail.
  EXPECT_FALSE(ChaCha20Poly1305().SealOnThread(v.nonce, nullptr, 0, out.data())) << "no key";
}

// The thread form seals what the sequential form seals without associated data, whatever the
// cut of the plaintext into parts, and opens it in place.
TEST(ChaCha20Poly1305Test, ThreadFormMatchesSequentialForm) {
  const A5 v;
  ChaCha20Poly1305 aead = Keyed(v.key);
  std::string want(v.plaintext.size() + kChaCha20Poly1305TagSize, '\0');
  ASSERT_TRUE(aead.Seal(v.nonce, {}, v.plaintext, want.data()));
  const std::string_view pt = v.plaintext;
  // The cuts lie around ChaCha20's 64-byte block, where key stream left over from one part must
  // carry on into the next. Cuts at 0 and at the full size leave an outer part empty as well as
  // the middle one.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, pt.size()}) {
    SCOPED_TRACE(cut);
    const std::string_view parts[] = {pt.substr(0, cut), {}, pt.substr(cut)};
    std::string out(want.size(), '\0');
    ASSERT_TRUE(aead.SealOnThread(v.nonce, parts, 3, out.data()));
    EXPECT_EQ(out, want);
    ASSERT_TRUE(aead.OpenOnThread(v.nonce, out, out.data()));
    EXPECT_EQ(out.substr(0, pt.size()), pt);
  }
  std::string sealed = want;
  sealed[0] = static_cast<char>(sealed[0] ^ 0x01);
  EXPECT_FALSE(aead.OpenOnThread(v.nonce, sealed, sealed.data()));
  EXPECT_FALSE(
      aead.OpenOnThread(v.nonce, want.substr(0, kChaCha20Poly1305TagSize - 1), sealed.data()));
  // Sealed with a different key on this thread in between: the thread's context is keyed again.
  ChaCha20Poly1305 other = Keyed(std::string(32, 'k'));
  std::string scratch(want.size(), '\0');
  ASSERT_TRUE(other.SealOnThread(v.nonce, &pt, 1, scratch.data()));
  std::string again(want.size(), '\0');
  ASSERT_TRUE(aead.SealOnThread(v.nonce, &pt, 1, again.data()));
  EXPECT_EQ(again, want);
}

// A thread's context keeps the key it last served: a new key on the same object, and a failed
// open, must not leave it holding the wrong one.
TEST(ChaCha20Poly1305Test, ThreadFormFollowsANewKeyAndAFailedOpen) {
  const A5 v;
  const std::string_view pt = v.plaintext;
  ChaCha20Poly1305 aead = Keyed(v.key);
  std::string first(pt.size() + kChaCha20Poly1305TagSize, '\0');
  ASSERT_TRUE(aead.SealOnThread(v.nonce, &pt, 1, first.data()));
  const std::string other_key(32, 'n');
  // Same object, new key: SetKey draws a new key id, and this thread's context is keyed again
  // because the ids differ. Comparing object addresses instead would keep the old key.
  aead.SetKey(std::span<const uint8_t, kChaCha20Poly1305KeySize>(
      reinterpret_cast<const uint8_t*>(other_key.data()), kChaCha20Poly1305KeySize));
  std::string want(first.size(), '\0');
  ASSERT_TRUE(Keyed(other_key).Seal(v.nonce, {}, pt, want.data()));
  std::string out(first.size(), '\0');
  ASSERT_TRUE(aead.SealOnThread(v.nonce, &pt, 1, out.data()));
  EXPECT_EQ(out, want);
  // Opening in place overwrites its input even when it fails, so it works on a copy.
  std::string scratch = first;
  EXPECT_FALSE(aead.OpenOnThread(v.nonce, scratch, scratch.data())) << "sealed under the old key";
  ASSERT_TRUE(aead.OpenOnThread(v.nonce, out, out.data())) << "after a failed open";
  EXPECT_EQ(out.substr(0, pt.size()), pt);
}

TEST(ChaCha20Poly1305Test, OneObjectSealsOnSeveralThreadsAtOnce) {
  const A5 v;
  const ChaCha20Poly1305 aead = Keyed(v.key);
  const std::string_view pt = v.plaintext;
  constexpr uint64_t kPerThread = 500;
  std::vector<std::string> want(kPerThread);
  for (uint64_t n = 0; n < kPerThread; ++n) {
    want[n].resize(pt.size() + kChaCha20Poly1305TagSize);
    ASSERT_TRUE(aead.SealOnThread(n, &pt, 1, want[n].data()));
  }
  // One counter per thread, so the threads write to separate elements without a lock; the counts
  // are read only after the joins.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      std::string out(pt.size() + kChaCha20Poly1305TagSize, '\0');
      for (uint64_t i = 0; i < kPerThread; ++i) {
        // Each thread walks the nonces from a different start.
        const uint64_t n = (i + t * 125) % kPerThread;
        if (!aead.SealOnThread(n, &pt, 1, out.data()) || out != want[n]) ++wrong[t];
        if (!aead.OpenOnThread(n, out, out.data()) || out.compare(0, pt.size(), pt) != 0) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST(ChaCha20Poly1305Test, MovedObjectKeepsItsKey) {
  const A5 v;
  ChaCha20Poly1305 from = Keyed(v.key);
  ChaCha20Poly1305 to = std::move(from);
  std::string out(v.sealed.size(), '\0');
  ASSERT_TRUE(to.Seal(v.nonce, v.ad, v.plaintext, out.data()));
  EXPECT_EQ(out, v.sealed);
  // The move took the contexts and cleared has_key_, so the source refuses before writing to out.
  EXPECT_FALSE(
      from.Seal(v.nonce, v.ad, v.plaintext, out.data()));  // NOLINT(bugprone-use-after-move)
  ChaCha20Poly1305 assigned;
  assigned = std::move(to);
  // Opens rather than seals, so that the second context is also shown to have survived both moves.
  ASSERT_TRUE(assigned.Open(v.nonce, v.ad, v.sealed, out.data()));
  EXPECT_EQ(out.substr(0, v.plaintext.size()), v.plaintext);
}

}  // namespace
}  // namespace talvenor::platform::crypto
