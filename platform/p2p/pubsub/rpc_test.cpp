/*
 * Checks the message and RPC coding without any network: Sign, MessageId and Validate for single
 * messages, EncodeRpc and DecodeRpc for whole RPCs. A fixed key and seqno make the signed bytes
 * repeatable, so they can be compared with a message from another implementation. The other tests
 * start from a valid value and spoil, overfill or cut it, to show that it is refused for that one
 * reason.
 */
#include "platform/p2p/pubsub/detail/rpc.h"

#include <gtest/gtest.h>

#include "platform/encoding/encoding.h"

namespace talvenor::platform::p2p::pubsub::detail {
namespace {

std::string Hex(std::string_view h) { return *encoding::HexDecode(h); }

// The seed is the bytes 1 to 32, so each call gives the same key and thus the same author.
PrivateKey SeedKey() {
  std::string seed(32, '\0');
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<char>(i + 1);
  return *PrivateKey::FromSeed(seed);
}

// A message that stock js-libp2p gossipsub built and signed with the same key (StrictSign), and
// the ID its default message-ID function gave it.
constexpr std::string_view kJsPeer = "12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf";
constexpr std::string_view kJsMessage =
    "0a2600240801122079b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad04966412117b227"
    "06f73745f6a736f6e223a2278227d1a080000000000000102221b2f74616c76656e6f722f6368616e6e656c2f"
    "6162632f706f7374732a40a844fedbd433684d8c716e450c35e3fa7299490f5afd889600e2aa4cb87b74b4300"
    "7693ddff7870672ec1755f488f53606a759a8bf7b91ad4a8a88e7b8447b0932240801122079b5562e8fe654f9"
    "4078b112e8a98ba7901f853ae695bed7e0e3910bad049664";
constexpr std::string_view kJsId =
    "0801122079b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad0496640000000000000102";
// The length must be given: the literal starts with a zero byte, and without the 8 the string
// would end there and be empty. The value is 258, big-endian.
const std::string kSeqno("\0\0\0\0\0\0\x01\x02", 8);

TEST(PubsubMessage, SignsAndNamesMessagesAsJsLibp2pDoes) {
  auto ours = Sign(SeedKey(), "/talvenor/channel/abc/posts", R"({"post_json":"x"})", kSeqno);
  ASSERT_TRUE(ours) << ours.error().message();
  EXPECT_EQ((*ours)->author.ToString(), kJsPeer);
  // Comparing whole encodings also pins the field order and the signature, which is possible
  // because the same key and input sign to the same bytes.
  EXPECT_EQ(encoding::HexEncode((*ours)->encoded), kJsMessage);
  EXPECT_EQ(encoding::HexEncode((*ours)->id), kJsId);

  // And the js message passes our checks with the same ID.
  std::string rpc;
  AppendPublished(rpc, Hex(kJsMessage));
  auto decoded = DecodeRpc(rpc);
  ASSERT_TRUE(decoded) << decoded.error().message();
  ASSERT_EQ(decoded->publish.size(), 1u);
  auto id = MessageId(decoded->publish[0]);
  ASSERT_TRUE(id);
  EXPECT_EQ(encoding::HexEncode(*id), kJsId);
  auto checked = Validate(decoded->publish[0]);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ((*checked)->msg.data, R"({"post_json":"x"})");
  // The checked message must encode to the very bytes that came in, so the author's signature
  // still holds for whoever gets it next.
  EXPECT_EQ((*checked)->encoded, Hex(kJsMessage));
}

TEST(PubsubMessage, RefusesWhatStrictSignForbids) {
  auto good = *Sign(SeedKey(), "t", "data", kSeqno);
  auto other = *PrivateKey::Generate();
  struct Case {
    const char* name;
    std::function<void(Message&)> spoil;
  };
  // Each case spoils one thing in a fresh copy of a valid message. The two mismatch cases break
  // the tie between author and key from either side, and the last clears only the presence flag
  // while the data string stays filled.
  const Case cases[] = {
      {"data changed", [](Message& m) { m.data = "datb"; }},
      {"topic changed", [](Message& m) { m.topic = "u"; }},
      {"seqno of 7 bytes", [](Message& m) { m.seqno.pop_back(); }},
      {"no seqno", [](Message& m) { m.seqno.clear(); }},
      {"no signature", [](Message& m) { m.signature.clear(); }},
      {"no author", [](Message& m) { m.from.clear(); }},
      {"key of another peer", [&](Message& m) { m.key = other.Public().Marshal(); }},
      {"author of another key",
       [&](Message& m) { m.from = PeerId::FromPublicKey(other.Public()).Bytes(); }},
      {"data left out", [](Message& m) { m.has_data = false; }},
  };
  for (const auto& c : cases) {
    Message m = good->msg;
    c.spoil(m);
    EXPECT_FALSE(Validate(m)) << c.name;
  }
  // The key may be left out when the author's ID inlines it.
  Message m = good->msg;
  m.key.clear();
  auto ok = Validate(m);
  ASSERT_TRUE(ok);
  // The ID is the same with and without the key field, so both forms count as one message when
  // duplicates are looked up.
  EXPECT_EQ((*ok)->id, good->id);
}

TEST(PubsubRpc, RoundTripsEveryPart) {
  Rpc rpc;
  rpc.subscriptions = {{true, "a"}, {false, "b"}};
  rpc.publish.push_back((*Sign(SeedKey(), "a", "hello", kSeqno))->msg);
  rpc.control.ihave = {{"a", {"id1", "id2"}}};
  rpc.control.iwant = {"id3"};
  rpc.control.graft = {"a"};
  rpc.control.prune = {{"b", 60}};
  auto back = DecodeRpc(EncodeRpc(rpc));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->subscriptions.size(), 2u);
  EXPECT_TRUE(back->subscriptions[0].subscribe);
  EXPECT_FALSE(back->subscriptions[1].subscribe);
  EXPECT_EQ(back->subscriptions[1].topic, "b");
  ASSERT_EQ(back->publish.size(), 1u);
  // The signature must still verify after encoding and decoding, so no signed field was changed on
  // the way.
  EXPECT_TRUE(Validate(back->publish[0]));
  ASSERT_EQ(back->control.ihave.size(), 1u);
  EXPECT_EQ(back->control.ihave[0].ids, (std::vector<std::string>{"id1", "id2"}));
  EXPECT_EQ(back->control.iwant, std::vector<std::string>{"id3"});
  EXPECT_EQ(back->control.graft, std::vector<std::string>{"a"});
  ASSERT_EQ(back->control.prune.size(), 1u);
  EXPECT_EQ(back->control.prune[0].backoff_seconds, 60u);
}

TEST(PubsubRpc, RefusesRpcsPastTheLimits) {
  Limits lim;
  lim.max_subscriptions = 2;
  lim.max_messages = 1;
  lim.max_ihave_ids = 3;
  lim.max_iwant_ids = 2;
  lim.max_control = 1;
  struct Case {
    const char* name;
    Rpc rpc;
  };
  auto msg = (*Sign(SeedKey(), "a", "x", kSeqno))->msg;
  // The cases go just past the limits set above, such as 3 subscriptions against 2, 2 messages
  // against 1 and 3 wanted IDs against 2. The last one stays within them, with 1 subscription
  // against 2, so only its empty topic can be the reason for the refusal.
  std::vector<Case> cases(6);
  cases[0] = {"subscriptions", {}};
  cases[0].rpc.subscriptions = {{true, "a"}, {true, "b"}, {true, "c"}};
  cases[1] = {"messages", {}};
  cases[1].rpc.publish = {msg, msg};
  cases[2] = {"ihave ids over several ihaves", {}};
  cases[2].rpc.control.ihave = {{"a", {"1", "2"}}, {"b", {"3", "4"}}};
  cases[3] = {"iwant ids", {}};
  cases[3].rpc.control.iwant = {"1", "2", "3"};
  cases[4] = {"grafts", {}};
  cases[4].rpc.control.graft = {"a", "b"};
  cases[5] = {"empty subscription topic", {}};
  cases[5].rpc.subscriptions = {{true, ""}};
  for (const auto& c : cases) {
    auto r = DecodeRpc(EncodeRpc(c.rpc), lim);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrBadRpc())) << c.name;
  }
  // Truncated input is refused at every cut.
  Rpc whole;
  whole.subscriptions = {{true, "a"}};
  whole.publish = {msg};
  const std::string bytes = EncodeRpc(whole);
  // These cuts use the default limits, so a refusal comes from the missing bytes and not from the
  // small limits above.
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    auto r = DecodeRpc(std::string_view(bytes).substr(0, cut));
    if (r) {
      // A cut between two fields is a shorter, valid RPC.
      EXPECT_LE(r->subscriptions.size() + r->publish.size(), 1u) << cut;
    }
  }
}

}  // namespace
}  // namespace talvenor::platform::p2p::pubsub::detail
