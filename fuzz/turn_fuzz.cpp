// The relay's rules under hostile datagrams from both sides of an allocation that exists (with a
// permission and a channel): the relay sends only to refused-free peers, answers only the address
// a datagram came from or the allocation's client, and everything it sends to a client is STUN or
// ChannelData that parses.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/turn/core.h"
#include "internal/turn/credentials.h"
#include "internal/turn/detail/test_client.h"

namespace turn = talvenor::turn;
namespace stun = talvenor::platform::stun;
using talvenor::fuzz::AsText;

namespace {

const std::string kSecret(32, 'k');
constexpr int64_t kNow = 1700000000;

turn::Endpoint Ep(const char* ip, uint16_t port) {
  return turn::Endpoint(boost::asio::ip::make_address(ip), port);
}

class RecordingIo : public turn::Io {
 public:
  void SendToClient(const turn::Endpoint& to, std::string_view head,
                    std::string_view body) override {
    last_to = to;
    last = std::string(head) + std::string(body);
    ++client_sends;
  }
  void SendToPeer(uint64_t, const turn::Endpoint& to, std::string_view) override {
    FUZZ_CHECK(!turn::PeerRefused(to.address(), false));
    ++peer_sends;
  }
  talvenor::platform::Result<uint16_t> OpenRelay(uint64_t relay, bool) override {
    last_relay = relay;
    return static_cast<uint16_t>(50000 + relay);
  }
  void CloseRelay(uint64_t) override {}

  turn::Endpoint last_to;
  std::string last;
  int client_sends = 0;
  int peer_sends = 0;
  uint64_t last_relay = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RecordingIo io;
  turn::CoreConfig config;
  config.relay_ip = boost::asio::ip::make_address_v4("198.51.100.7");
  config.secret = kSecret;
  config.wall_clock = [] { return talvenor::platform::WallTime(std::chrono::seconds(kNow)); };
  turn::Core core(config, &io);
  auto now = turn::Clock::time_point(std::chrono::hours(1));

  const turn::Endpoint clients[] = {Ep("192.0.2.10", 40000), Ep("192.0.2.10", 40001),
                                    Ep("192.0.2.11", 40000)};
  const turn::Endpoint peers[] = {Ep("203.0.113.5", 6000), Ep("203.0.113.5", 6001),
                                  Ep("127.0.0.1", 6000), Ep("203.0.113.9", 1)};

  // The allocation of clients[0], with a permission and a channel for peers[0].
  namespace tc = turn::testing;
  tc::Login login;
  login.username = std::to_string(kNow + 300) + ":alice";
  login.password = *turn::Password(kSecret, login.username);
  core.OnClientDatagram(now, clients[0],
                        tc::Request(stun::kAllocate, stun::NewTransactionId(), {}));
  auto challenge = stun::Message::Parse(io.last);
  FUZZ_CHECK(challenge);
  const std::string nonce(challenge->Find(stun::attr::kNonce).value_or(""));
  core.OnClientDatagram(
      now, clients[0],
      tc::Request(stun::kAllocate, stun::NewTransactionId(), tc::AllocateUdp(), &login, nonce));
  core.OnClientDatagram(now, clients[0],
                        tc::Request(stun::kChannelBind, stun::NewTransactionId(),
                                    tc::ChannelAttrs(0x4000, peers[0]), &login, nonce));
  FUZZ_CHECK(core.allocation_count() == 1);
  const uint64_t relay = io.last_relay;

  // Records: one byte picks the side, the sender and whether time moves; two bytes of length.
  std::string_view in = AsText(data, size);
  while (in.size() >= 3) {
    const uint8_t pick = static_cast<uint8_t>(in[0]);
    const size_t len = (static_cast<uint8_t>(in[1]) << 8) | static_cast<uint8_t>(in[2]);
    in.remove_prefix(3);
    const std::string_view datagram = in.substr(0, len);
    in.remove_prefix(datagram.size());
    if (pick & 0x80) now += std::chrono::seconds(pick & 0x3F);
    const int before = io.client_sends;
    if (pick & 0x40) {
      core.OnPeerDatagram(now, relay + ((pick >> 4) & 1), peers[pick % 4], datagram);
      if (io.client_sends != before) FUZZ_CHECK(io.last_to == clients[0]);
    } else {
      const turn::Endpoint& from = clients[pick % 3];
      core.OnClientDatagram(now, from, datagram);
      if (io.client_sends != before) FUZZ_CHECK(io.last_to == from);
    }
    if (io.client_sends != before) {
      FUZZ_CHECK(stun::Message::Parse(io.last) || stun::ParseChannelData(io.last));
    }
    if (pick & 0x20) core.Expire(now);
  }
  return 0;
}
