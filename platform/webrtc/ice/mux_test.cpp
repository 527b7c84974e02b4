/*
 * Runs a UdpMux on a real loopback socket, with its event loop on a second thread and plain UDP
 * sockets in the test thread as the remote side. EchoSession answers a check through ice::Agent,
 * and the agent's verdict decides whether the sender's later datagrams are echoed. The test sends
 * media, then a check, then media again, and tells from the replies which of them got through. A
 * second socket never checks and must hear nothing.
 */
#include "platform/webrtc/ice/mux.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <optional>
#include <thread>

#include "platform/webrtc/ice/ice.h"

namespace talvenor::platform::webrtc::ice {
namespace {

using udp = asio::ip::udp;

std::optional<std::string> Receive(udp::socket& s, int timeout_ms = 5000) {
  pollfd p{s.native_handle(), POLLIN, 0};
  // poll gives the blocking receive a deadline: 0 on a timeout and -1 on an error both end as
  // nullopt, and after 1 there is something to read.
  if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
  std::string buf(65536, '\0');
  udp::endpoint from;
  boost::system::error_code ec;
  size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
  if (ec) return std::nullopt;
  buf.resize(n);
  return buf;
}

// Answers checks through the socket and echoes whatever else reaches it.
struct EchoSession : MuxSession {
  EchoSession(Credentials c, UdpMux* m) : agent(std::move(c), ""), mux(m) {}
  bool OnCheck(const stun::Message& request, const Endpoint& from) override {
    Outcome out = agent.Handle(request, from, Clock::now(), &reply);
    if (out.respond) mux->Send(reply, from);
    return out.valid;
  }
  void OnDatagram(std::string_view d, const Endpoint& from) override {
    mux->Send("echo:" + std::string(d), from);
  }
  Agent agent;
  UdpMux* mux;
  std::string reply;
};

std::string Check(const Credentials& c) {
  std::string out;
  stun::Builder b(&out, stun::kBinding, stun::Class::kRequest, stun::NewTransactionId());
  b.Add(stun::attr::kUsername, c.ufrag + ":peer");
  b.AddU32(stun::attr::kPriority, 1);
  b.Add(stun::attr::kIceControlling, "tiebreak");
  b.Add(stun::attr::kUseCandidate, "");
  // The order is fixed by STUN: the integrity HMAC covers what was added before it, and the
  // fingerprint comes last.
  b.AddIntegrity(c.pwd);
  b.AddFingerprint();
  return out;
}

TEST(UdpMuxTest, AnswersChecksAndCarriesMediaOfProvenPeersOnLoopback) {
  const auto loopback = asio::ip::make_address("127.0.0.1");
  asio::io_context io;
  auto mux = UdpMux::Listen(io, Endpoint(loopback, 0));
  ASSERT_TRUE(mux) << mux.error().message();
  const Endpoint at = (*mux)->local_endpoint();
  ASSERT_NE(at.port(), 0);
  EXPECT_EQ(at.address(), loopback);

  // Binding the same port again fails with the listen error.
  asio::io_context other;
  auto again = UdpMux::Listen(other, at);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("listen udp4 127.0.0.1:"), std::string::npos);

  auto creds = NewCredentials();
  ASSERT_TRUE(creds);
  EchoSession session(*creds, mux->get());
  // The demux belongs to the loop, so the session is added before the thread that runs the loop
  // exists.
  ASSERT_TRUE((*mux)->demux().Add(creds->ufrag, &session));
  std::thread loop([&io] { io.run(); });

  udp::socket peer(io, udp::endpoint(loopback, 0));
  udp::socket stranger(io, udp::endpoint(loopback, 0));
  // Media before the check, and from an address that never checks, are dropped.
  peer.send_to(asio::buffer(std::string("\x80\x60 early")), at);
  stranger.send_to(asio::buffer(std::string("\x80\x60 stranger")), at);

  peer.send_to(asio::buffer(Check(*creds)), at);
  // Had the early media been echoed, that echo would arrive first here and fail to parse as STUN.
  auto response = Receive(peer);
  ASSERT_TRUE(response);
  auto m = stun::Message::Parse(*response);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cls(), stun::Class::kSuccess);
  EXPECT_TRUE(m->CheckIntegrity(creds->pwd));
  auto mapped = m->XorAddress(stun::attr::kXorMappedAddress);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, peer.local_endpoint());

  peer.send_to(asio::buffer(std::string("\x16\xfe\xfd hello")), at);
  auto echo = Receive(peer);
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, "echo:\x16\xfe\xfd hello");
  EXPECT_FALSE(Receive(stranger, 100).has_value());

  (*mux)->Close();
  // Stopped only after Close, which waits for the loop to let go of the socket.
  io.stop();
  loop.join();
}

}  // namespace
}  // namespace talvenor::platform::webrtc::ice
