/*
 * Drives HandleSendMessage and HandleEnvelopeAck against a real Router and an on-disk offline
 * store, with recording connections standing in for online devices. The fixture wires the store
 * into the Router, so a recipient registered there gets the envelope live and an unregistered one
 * gets it queued. Tests then compare the reply, the frames a connection kept and what the store
 * still lists. Each handler call runs to completion on its own event loop, so its effects can be
 * checked as soon as the helper returns.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/homenode/store.h"
#include "internal/router/router.h"
#include "internal/wsapi/detail/handlers.h"
#include "internal/wsapi/detail/send_auth_fixture.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"

namespace talvenor::wsapi {
namespace {

namespace asio = platform::asio;

// The result travels through an optional that the completion handler fills, and run() returns once
// the coroutine has nothing left to do. An exception inside the task is rethrown from the handler,
// leaves through run() and so fails the calling test.
template <class T>
T RunTask(platform::Task<T> task) {
  asio::io_context ctx;
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  ctx.run();
  return std::move(out.value());
}

// Separate from RunTask because a void task completes with an exception pointer alone, leaving no
// value to store.
void RunVoid(platform::Task<void> task) {
  asio::io_context ctx;
  asio::co_spawn(ctx, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
}

// A connection that keeps every frame written to it.
class RecordingConn : public router::Conn {
 public:
  platform::Task<platform::Status> WriteMessage(std::string frame) override {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.push_back(std::move(frame));
    co_return platform::Ok();
  }
  void Close() override {}
  // Decodes everything written since the connection was made and clears nothing, so counts are
  // cumulative across a test. A frame that is not a "deliver_message" fails the test here, and one
  // that cannot be decoded is left out of the result.
  std::vector<protocol::Envelope> Delivered() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<protocol::Envelope> out;
    for (const auto& f : frames_) {
      auto frame = protocol::DecodeWireFrame(f);
      EXPECT_TRUE(frame && frame->type == "deliver_message") << f;
      if (!frame) continue;
      auto env = protocol::DecodeEnvelope(frame->payload);
      EXPECT_TRUE(env) << frame->payload;
      if (env) out.push_back(*env);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> frames_;
};

class SendTest : public ValidateTest {
 protected:
  // The base fixture goes first. ASSERT_TRUE returns from SetUp on failure, so a store that did
  // not open is never dereferenced.
  void SetUp() override {
    ValidateTest::SetUp();
    auto store = homenode::Store::NewStore(dir_ + "/messages.db");
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    router_.SetStore(store_);
  }
  void TearDown() override {
    store_.reset();
    ValidateTest::TearDown();
  }
  // The reply type with its payload, or the error code.
  std::string Send(const User& session, const SendMessage& m) {
    return Send(session, EncodeSendMessage(m));
  }
  // A null deps means the fixture's own validator, so this helper cannot exercise a missing one;
  // that test calls HandleSendMessage directly. Taking raw text lets a test send a payload that
  // does not decode.
  std::string Send(const User& session, std::string payload, const ValidatorDeps* deps = nullptr) {
    auto r = RunTask(
        HandleSendMessage(deps ? deps : &deps_, &router_, session.pubkey, std::move(payload)));
    return r ? r->type + " " + r->payload : r.error().message();
  }
  // A message that passes validation: the recipient's acceptance of the sender goes with it.
  // Building it twice with the same arguments gives equal envelopes, which lets a test compare a
  // delivered one with a fresh copy.
  SendMessage Ordinary(const User& from, const User& to, std::string id) {
    auto m = Msg(from, to);
    m.envelope.id = std::move(id);
    m.accept_receipt = Accept(to, from);
    return m;
  }
  std::shared_ptr<homenode::Store> store_;
  router::Router router_;
};

TEST_F(SendTest, RoutesLiveOrStoresAndAcks) {
  auto bob_phone = std::make_shared<RecordingConn>();
  router_.Register(bob_.pubkey, "phone", bob_phone, "127.0.0.1:1");

  EXPECT_EQ(Send(alice_, Ordinary(alice_, bob_, "m1")), R"(send_ack {"envelope_id":"m1"})");
  auto got = bob_phone->Delivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Ordinary(alice_, bob_, "m1").envelope);

  // A refusal reaches nobody.
  auto forged = Ordinary(alice_, bob_, "m2");
  // Carol's acceptance does not cover a message to Bob, so the receipt is genuine in form but
  // bound to the wrong person.
  forged.accept_receipt = Accept(carol_, alice_);
  EXPECT_EQ(Send(alice_, forged), "receipt_binding");
  // The session is Carol's while the envelope says Alice.
  EXPECT_EQ(Send(carol_, Ordinary(alice_, bob_, "m3")), "from_mismatch");
  EXPECT_EQ(Send(alice_, "{\"envelope\":7}"), "invalid_payload");
  EXPECT_EQ(Send(alice_, EncodeSendMessage(Ordinary(alice_, bob_, "m4"))),
            R"(send_ack {"envelope_id":"m4"})");
  // m1 and m4 arrived; the three refused sends between them left no frame.
  EXPECT_EQ(bob_phone->Delivered().size(), 2u);

  // Carol is offline: stored for her, still acknowledged to the sender.
  EXPECT_EQ(Send(alice_, Ordinary(alice_, carol_, "m5")), R"(send_ack {"envelope_id":"m5"})");
  // The envelope names no device, so it waits in the queue listed under the empty device ID.
  auto queued = store_->List(carol_.pubkey, "");
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ((*queued)[0].id, "m5");
}

TEST_F(SendTest, FailedOfflineWriteIsNotAcknowledged) {
  // Carol has no connection, so the Router has to store, and the closed store makes that fail.
  // RouteChecked reports routing errors other than ErrTooLarge as "internal_error".
  ASSERT_TRUE(store_->Close());
  EXPECT_EQ(Send(alice_, Ordinary(alice_, carol_, "lost")), "internal_error");
  // A live recipient is unaffected by the broken store.
  auto bob_phone = std::make_shared<RecordingConn>();
  router_.Register(bob_.pubkey, "phone", bob_phone, "127.0.0.1:1");
  EXPECT_EQ(Send(alice_, Ordinary(alice_, bob_, "live")), R"(send_ack {"envelope_id":"live"})");
}

TEST_F(SendTest, UnconfiguredValidatorIsInternalError) {
  auto r = RunTask(HandleSendMessage(nullptr, &router_, alice_.pubkey,
                                     EncodeSendMessage(Ordinary(alice_, bob_, "x"))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "internal_error");
}

TEST_F(SendTest, AckDeletesBothQueuesAndNotifiesSender) {
  // Bob is offline: one envelope for his phone, one for any of his devices, one unrelated.
  for (const auto& [id, device] : {std::pair{"e1", "phone"}, {"e2", ""}, {"e3", ""}}) {
    auto m = Ordinary(alice_, bob_, id);
    m.envelope.to_device = device;
    ASSERT_EQ(Send(alice_, m), std::string("send_ack {\"envelope_id\":\"") + id + "\"}");
  }
  auto alice_phone = std::make_shared<RecordingConn>();
  // Alice comes online only after the sends, so the frames she records are delivery notices.
  router_.Register(alice_.pubkey, "a1", alice_phone, "127.0.0.1:2");

  auto ids = [&](const std::string& device) {
    std::vector<std::string> out;
    for (const auto& e : *store_->List(bob_.pubkey, device)) out.push_back(e.id);
    return out;
  };
  using Ids = std::vector<std::string>;
  // The ack time kT0 + 7 differs from the kT0 used elsewhere, so the check on ts shows that the
  // notice carries the time passed in.
  RunVoid(HandleEnvelopeAck(&router_, store_.get(), bob_.pubkey, "phone",
                            R"({"envelope_id":"e1","from":")" + alice_.pubkey + R"("})", kT0 + 7));
  EXPECT_EQ(ids("phone"), Ids{});
  auto notes = alice_phone->Delivered();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].kind, "delivered_notify");
  EXPECT_EQ(notes[0].from, bob_.pubkey);
  EXPECT_EQ(notes[0].to, alice_.pubkey);
  EXPECT_EQ(notes[0].ts, kT0 + 7);
  EXPECT_EQ(notes[0].id, "");
  EXPECT_EQ(notes[0].payload, R"({"envelope_id":"e1","to":")" + bob_.pubkey + R"("})");

  // Without "from": deleted (here from the shared queue), nobody told.
  RunVoid(HandleEnvelopeAck(&router_, store_.get(), bob_.pubkey, "phone", R"({"envelope_id":"e2"})",
                            kT0));
  // The ack came from "phone" but e2 was queued for any device: the handler's second Delete, with
  // an empty device ID, removes it.
  EXPECT_EQ(ids(""), Ids{"e3"});
  EXPECT_EQ(alice_phone->Delivered().size(), 1u);

  // A payload that does not decode, or no store: nothing happens.
  RunVoid(
      HandleEnvelopeAck(&router_, store_.get(), bob_.pubkey, "phone", R"({"envelope_id":3})", kT0));
  // This ack names a valid sender, yet the missing store ends the handler before the notice, so
  // Alice's count stays at one.
  RunVoid(HandleEnvelopeAck(&router_, nullptr, bob_.pubkey, "phone",
                            R"({"envelope_id":"e3","from":")" + alice_.pubkey + R"("})", kT0));
  EXPECT_EQ(ids(""), Ids{"e3"});
  EXPECT_EQ(alice_phone->Delivered().size(), 1u);
}

// Both limits are inclusive: one character over is refused, exactly the limit is accepted.
TEST_F(SendTest, IdentifiersBeyondTheirBoundsAreRefusedBeforeTheStore) {
  const std::string longest_id(kMaxEnvelopeIdLen, 'i'), longest_device(kMaxDeviceIdLen, 'd');
  struct Case {
    std::string id, to_device, want;
  } cases[] = {
      {"", "", "invalid_payload"},
      {longest_id + "i", "", "invalid_payload"},
      {"e1", longest_device + "d", "invalid_payload"},
      {longest_id, longest_device, "send_ack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.size());
    auto m = Ordinary(alice_, carol_, c.id);
    m.envelope.to_device = c.to_device;
    const std::string reply = Send(alice_, m);
    // An error code has no space, so find() gives npos and substr() keeps it whole; "send_ack
    // {...}" is cut to "send_ack".
    EXPECT_EQ(reply.substr(0, reply.find(' ')), c.want);
  }
  // Carol is offline: the longest accepted identifiers made a key the store takes.
  auto stored = store_->List(carol_.pubkey, longest_device);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].id, longest_id);
}

TEST_F(SendTest, SendersSharingAnIdAreKeptApartAndAckedApart) {
  // Alice and Carol pick the same ID at the same second for offline Bob.
  for (const User* from : {&alice_, &carol_}) {
    ASSERT_EQ(Send(*from, Ordinary(*from, bob_, "same")), R"(send_ack {"envelope_id":"same"})");
  }
  auto senders = [&] {
    std::vector<std::string> out;
    for (const auto& e : *store_->List(bob_.pubkey, "")) out.push_back(e.from);
    return out;
  };
  ASSERT_EQ(senders(), (std::vector<std::string>{alice_.pubkey, carol_.pubkey}));
  // With no Router the notice is skipped, but "from" still picks whose envelope is deleted.
  RunVoid(HandleEnvelopeAck(nullptr, store_.get(), bob_.pubkey, "phone",
                            R"({"envelope_id":"same","from":")" + carol_.pubkey + R"("})", kT0));
  EXPECT_EQ(senders(), std::vector<std::string>{alice_.pubkey});
}

TEST_F(SendTest, AckFromThatIsNotAKeyNotifiesNobody) {
  // Without the check the notice would be stored offline under whatever text "from" held.
  const std::string short_key = platform::encoding::RawUrlEncode(std::string(31, 'k'));
  const std::string padded = platform::encoding::RawUrlEncode(std::string(32, 'k')) + "=";
  for (const std::string& from : {std::string("not a key"), short_key, padded}) {
    SCOPED_TRACE(from);
    auto m = Ordinary(alice_, bob_, "e-" + from);
    ASSERT_EQ(Send(alice_, m).rfind("send_ack", 0), 0u);
    auto payload =
        platform::json::Writer().String("envelope_id", m.envelope.id).String("from", from).Text();
    RunVoid(HandleEnvelopeAck(&router_, store_.get(), bob_.pubkey, "phone", payload, kT0));
    // The unusable "from" is dropped rather than failing the ack, so Bob's envelope is still
    // deleted.
    EXPECT_TRUE(store_->List(bob_.pubkey, "")->empty());
    EXPECT_TRUE(store_->List(from, "")->empty());
  }
}

// Text shorter than eight characters comes back whole.
TEST(LogPrefixTest, CutsToEight) {
  EXPECT_EQ(LogPrefix("abcdefghijk"), "abcdefgh");
  EXPECT_EQ(LogPrefix("abc"), "abc");
  EXPECT_EQ(LogPrefix(""), "");
}

}  // namespace
}  // namespace talvenor::wsapi
