// The relay's per-datagram cost without sockets: ChannelData from the client to its peer, and the
// peer's datagrams back as ChannelData (bound) or as Data indications (permission only).
#include <benchmark/benchmark.h>

#include "internal/turn/core.h"
#include "internal/turn/credentials.h"
#include "internal/turn/detail/test_client.h"

namespace talvenor::turn {
namespace {

namespace tc = testing;
namespace stun = platform::stun;
// Serves both as the core's wall clock and as the base of the login's expiry, so the credentials
// stay valid whenever the benchmark runs.
constexpr int64_t kNow = 1700000000;

// Stands in for the sockets by counting bytes. last keeps a copy of the head, where handshake
// replies arrive whole; for Data indications that copy includes the payload, for ChannelData just
// the header.
class CountingIo : public Io {
 public:
  void SendToClient(const Endpoint&, std::string_view head, std::string_view body) override {
    last = head;
    bytes += head.size() + body.size();
  }
  void SendToPeer(uint64_t, const Endpoint&, std::string_view data) override {
    bytes += data.size();
  }
  platform::Result<uint16_t> OpenRelay(uint64_t relay, bool) override {
    // Remembers the id the core chose, which the peer benchmarks pass back to OnPeerDatagram.
    this->relay = relay;
    return uint16_t{50000};
  }
  void CloseRelay(uint64_t) override {}
  std::string last;
  size_t bytes = 0;
  uint64_t relay = 0;
};

// Runs the handshake once in the constructor: challenge, Allocate, ChannelBind, then
// CreatePermission. The loops then measure relaying alone.
struct Relay {
  Relay() : core(Config(), &io) {
    tc::Login login;
    login.username = std::to_string(kNow + 300) + ":bench";
    login.password = *Password(std::string(32, 'k'), login.username);
    // Sent without credentials to draw the 401, whose nonce the later requests reuse.
    core.OnClientDatagram(now, client, tc::Request(stun::kAllocate, stun::NewTransactionId(), {}));
    const std::string challenge = io.last;
    const std::string nonce(
        stun::Message::Parse(challenge).value().Find(stun::attr::kNonce).value_or(""));
    core.OnClientDatagram(
        now, client,
        tc::Request(stun::kAllocate, stun::NewTransactionId(), tc::AllocateUdp(), &login, nonce));
    core.OnClientDatagram(now, client,
                          tc::Request(stun::kChannelBind, stun::NewTransactionId(),
                                      tc::ChannelAttrs(0x4000, bound), &login, nonce));
    // Gives the second peer a permission but no channel, so its datagrams come back as Data
    // indications.
    core.OnClientDatagram(now, client,
                          tc::Request(stun::kCreatePermission, stun::NewTransactionId(),
                                      tc::PeerAttr(unbound), &login, nonce));
  }
  static CoreConfig Config() {
    CoreConfig c;
    c.relay_ip = asio::ip::make_address_v4("198.51.100.7");
    c.secret = std::string(32, 'k');
    c.wall_clock = [] { return platform::WallTime(std::chrono::seconds(kNow)); };
    return c;
  }
  // Declared before core, so it is built first and destroyed last; Core's destructor still calls
  // CloseRelay on it.
  CountingIo io;
  Core core;
  // Read once and passed to each call, so the permissions and the channel do not run out however
  // long a loop lasts.
  Clock::time_point now = Clock::now();
  Endpoint client{asio::ip::make_address("192.0.2.10"), 40000};
  Endpoint bound{asio::ip::make_address("203.0.113.5"), 6000};
  Endpoint unbound{asio::ip::make_address("203.0.113.6"), 6000};
};

// An audio-sized RTP packet (about 160 bytes) and a video-sized one (about 1200).
void ClientToPeerChannelData(benchmark::State& state) {
  Relay r;
  const std::string datagram = tc::ChannelDataMessage(0x4000, std::string(state.range(0), 'x'));
  // Goes through OnClientDatagram, so the cost covers classifying, parsing and the allocation,
  // channel and permission lookups.
  for (auto _ : state) r.core.OnClientDatagram(r.now, r.client, datagram);
  state.SetBytesProcessed(static_cast<int64_t>(r.io.bytes));
}
BENCHMARK(ClientToPeerChannelData)->Arg(160)->Arg(1200);

void PeerToClientChannelData(benchmark::State& state) {
  Relay r;
  const std::string payload(state.range(0), 'x');
  // The bound peer takes the ChannelData branch, which builds a short header and passes the
  // payload through.
  for (auto _ : state) r.core.OnPeerDatagram(r.now, r.io.relay, r.bound, payload);
  state.SetBytesProcessed(static_cast<int64_t>(r.io.bytes));
}
BENCHMARK(PeerToClientChannelData)->Arg(160)->Arg(1200);

void PeerToClientDataIndication(benchmark::State& state) {
  Relay r;
  const std::string payload(state.range(0), 'x');
  // With no channel for this peer, OnPeerDatagram builds a whole STUN message with a new
  // transaction id each time.
  for (auto _ : state) r.core.OnPeerDatagram(r.now, r.io.relay, r.unbound, payload);
  state.SetBytesProcessed(static_cast<int64_t>(r.io.bytes));
}
BENCHMARK(PeerToClientDataIndication)->Arg(160)->Arg(1200);

}  // namespace
}  // namespace talvenor::turn

BENCHMARK_MAIN();
