/*
 * Drives a Core through raw datagrams, with a fake Io in place of sockets and two clocks that the
 * tests move by hand. A test speaks as a client through Send or Authed, or as a peer through
 * OnPeerDatagram, then checks the parsed answer, the datagrams the fake recorded and the relay
 * ports it holds open. An authenticated request takes two datagrams, one to fetch a nonce and one
 * to use it. Send empties the list of datagrams to clients but not the list to peers, so checks on
 * peers see everything gathered since the last clear.
 */
#include "internal/turn/core.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "internal/turn/credentials.h"
#include "internal/turn/detail/test_client.h"

namespace talvenor::turn {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // NOLINT: the test client's helpers
using stun::Message;

constexpr int64_t kNow = 1700000000;
const std::string kSecret(32, 'k');

Endpoint Ep(const char* ip, uint16_t port) { return Endpoint(asio::ip::make_address(ip), port); }

// Records what the core sends and hands out relay ports from a counter, so a test can name the
// port it expects.
class FakeIo : public Io {
 public:
  struct Sent {
    // Stays 0 for a datagram to a client.
    uint64_t relay = 0;
    Endpoint to;
    std::string bytes;
  };
  void SendToClient(const Endpoint& to, std::string_view head, std::string_view body) override {
    // Joined, so that a test compares the whole datagram however the core split it.
    to_clients.push_back({0, to, std::string(head) + std::string(body)});
  }
  void SendToPeer(uint64_t relay, const Endpoint& to, std::string_view data) override {
    to_peers.push_back({relay, to, std::string(data)});
  }
  platform::Result<uint16_t> OpenRelay(uint64_t relay, bool even) override {
    if (ports_left == 0) return platform::Error("no ports");
    --ports_left;
    // With next_port at 50001, an even request moves on to 50002 and leaves 50003 for the next
    // call. Ports are not reused after CloseRelay, so a port found in an answer belongs to one
    // relay only.
    if (even && next_port % 2 != 0) ++next_port;
    open[relay] = next_port;
    return next_port++;
  }
  void CloseRelay(uint64_t relay) override { open.erase(relay); }

  std::vector<Sent> to_clients;
  std::vector<Sent> to_peers;
  // The relays open at this moment, from the id the core chose to the port given for it.
  std::map<uint64_t, uint16_t> open;
  // Counts down with each relay opened and is not raised by CloseRelay. At 0, OpenRelay fails.
  int ports_left = 1000;
  uint16_t next_port = 50000;
};

class CoreTest : public ::testing::Test {
 protected:
  CoreTest() { Make({}, false); }

  // Replaces the core, and with it every allocation, permission and channel made so far. The fake
  // stays, so its port counter and recorded datagrams carry over.
  void Make(Limits limits, bool allow_loopback) {
    CoreConfig config;
    config.relay_ip = asio::ip::make_address_v4("198.51.100.7");
    config.secret = kSecret;
    config.allow_loopback_peers = allow_loopback;
    config.limits = limits;
    // Reads unix_now at each call, so a test moves the core's wall clock by changing the field.
    config.wall_clock = [this] { return platform::WallTime(std::chrono::seconds(unix_now)); };
    // The assignment alone would build the new core while the old one was still alive on the same
    // io.
    core.reset();
    core = std::make_unique<Core>(std::move(config), &io);
  }

  // The expiry counts from kNow, not from unix_now, so moving the clock does not move it.
  // LoginFor("alice") gives the username 1700000300:alice, and an expires_in of 0 or less gives a
  // login that is already refused.
  Login LoginFor(std::string_view user, int64_t expires_in = 300) const {
    Login l;
    l.username = std::to_string(kNow + expires_in) + ":" + std::string(user);
    l.password = *Password(kSecret, l.username);
    return l;
  }

  // What the core answered to one datagram from `from` ("" when nothing).
  std::string Send(const Endpoint& from, const std::string& datagram) {
    // Cleared first, so what is returned can only be the answer to this datagram.
    io.to_clients.clear();
    core->OnClientDatagram(now, from, datagram);
    if (io.to_clients.empty()) return "";
    EXPECT_EQ(io.to_clients.size(), 1u);
    EXPECT_EQ(io.to_clients.back().to, from);
    return io.to_clients.back().bytes;
  }

  // Provokes the 401 challenge with a request that has no credentials and takes the nonce out of
  // it. The nonce is good for `from` only, hence the parameter. A reply without one gives an empty
  // string.
  std::string NonceFor(const Endpoint& from) {
    const std::string reply = Send(from, Request(stun::kAllocate, stun::NewTransactionId(), {}));
    return std::string(Message::Parse(reply).value().Find(stun::attr::kNonce).value_or(""));
  }

  // An authenticated request after the usual 401 round.
  std::string Authed(uint16_t method, const Attrs& attrs, const Login& login, const Endpoint& from,
                     Integrity integrity = Integrity::kSha1,
                     const stun::TransactionId& tid = stun::NewTransactionId()) {
    return Send(from, Request(method, tid, attrs, &login, NonceFor(from), integrity));
  }

  // A reply that does not parse gives -1, which no test expects, so silence is not mistaken for
  // success.
  int Code(const std::string& reply) {
    auto m = Message::Parse(reply);
    return m ? CodeOf(*m) : -1;
  }

  // Allocates for `login` from `from`; the relayed port, or 0.
  uint16_t AllocateFrom(const Endpoint& from, const Login& login) {
    auto reply = Authed(stun::kAllocate, AllocateUdp(), login, from);
    auto m = Message::Parse(reply);
    if (!m || CodeOf(*m) != 0) return 0;
    return m->XorAddress(stun::attr::kXorRelayedAddress)->port();
  }

  // Clients see only the relayed port, while OnPeerDatagram takes the core's own relay id, so
  // tests look the id up here. Gives 0 when the port is not open.
  uint64_t RelayOf(uint16_t port) const {
    for (const auto& [relay, p] : io.open) {
      if (p == port) return relay;
    }
    return 0;
  }

  // Declared before core and so destroyed after it: the core keeps a pointer to it and must not
  // outlive it.
  FakeIo io;
  // Unix seconds behind the core's wall clock, against which credentials and nonces expire.
  int64_t unix_now = kNow;
  // The time handed over with each datagram and to Expire, which ages allocations, permissions and
  // channels. It moves independently of unix_now.
  Clock::time_point now = Clock::time_point(1h);
  std::unique_ptr<Core> core;
  const Endpoint client = Ep("192.0.2.10", 40000);
  const Endpoint peer = Ep("203.0.113.5", 6000);
};

TEST_F(CoreTest, UnauthenticatedRequestsAreChallenged) {
  // Complete except for the credentials, so the refusal cannot be put down to a missing transport.
  auto reply = Send(client, Request(stun::kAllocate, stun::NewTransactionId(), AllocateUdp()));
  auto m = Message::Parse(reply);
  ASSERT_TRUE(m);
  EXPECT_EQ(CodeOf(*m), 401);
  EXPECT_EQ(m->Find(stun::attr::kRealm), "talvenor");
  EXPECT_TRUE(m->Has(stun::attr::kNonce));
  EXPECT_FALSE(m->HasIntegrity());
  EXPECT_TRUE(m->HasFingerprint()) << "the request had one";
  EXPECT_EQ(core->allocation_count(), 0u);
  EXPECT_TRUE(io.open.empty());
}

TEST_F(CoreTest, CredentialRule) {
  // The malformed usernames come with the password that matches them, so only the username rule
  // can refuse them. The last case differs in its realm alone, which changes both the REALM
  // attribute and the key.
  const struct {
    const char* name;
    Login login;
    int code;
  } cases[] = {
      {"valid", LoginFor("alice"), 0},
      {"expires one second from now", LoginFor("bob", 1), 0},
      {"expires this second", LoginFor("carol", 0), 401},
      {"expired", LoginFor("dave", -60), 401},
      {"no colon", {"1700000300alice", *Password(kSecret, "1700000300alice")}, 401},
      {"empty expiry", {":alice", *Password(kSecret, ":alice")}, 401},
      {"empty user", {"1700000300:", *Password(kSecret, "1700000300:")}, 401},
      {"wrong password", {LoginFor("erin").username, "not-the-password"}, 401},
      {"other realm", {LoginFor("frank").username, LoginFor("frank").password, "example.org"}, 401},
  };
  // Each case gets its own client port: a second Allocate from one that already holds an
  // allocation would answer 437 whatever the credential.
  uint16_t port = 41000;
  for (const auto& c : cases) {
    const Endpoint from = Ep("192.0.2.20", port++);
    auto reply = Authed(stun::kAllocate, AllocateUdp(), c.login, from);
    EXPECT_EQ(Code(reply), c.code) << c.name;
  }
  EXPECT_EQ(core->allocation_count(), 2u);
}

TEST_F(CoreTest, NoncesAreBoundToTheClientAndExpire) {
  // Valid for 3600 s, so that moving the clock by 601 s outdates the nonce but not the credential.
  // With the usual 300 s the login itself would have expired.
  const Login login = LoginFor("alice", 3600);
  const std::string nonce = NonceFor(client);
  auto request = [&](std::string_view n) {
    return Request(stun::kAllocate, stun::NewTransactionId(), AllocateUdp(), &login, n);
  };
  const std::string stale_reply = Send(client, request("0123456789abcdef0123456789abcdef"));
  auto stale = Message::Parse(stale_reply);
  ASSERT_TRUE(stale);
  EXPECT_EQ(CodeOf(*stale), 438);
  EXPECT_TRUE(stale->Has(stun::attr::kNonce)) << "a fresh nonce to retry with";
  EXPECT_EQ(Code(Send(Ep("192.0.2.10", 40001), request(nonce))), 438) << "another port";
  // Only the wall clock moves here; `now` stays, so this is the nonce's age and not that of an
  // allocation.
  unix_now += 601;
  EXPECT_EQ(Code(Send(client, request(nonce))), 438) << "expired";
  EXPECT_EQ(Code(Send(client, request(NonceFor(client)))), 0);
}

TEST_F(CoreTest, AllocateAnswersAndRetransmissions) {
  const Login login = LoginFor("alice");
  const auto tid = stun::NewTransactionId();
  const std::string nonce = NonceFor(client);
  // The bytes are kept so that they can be sent twice, with the same transaction id and nonce.
  const std::string request = Request(
      stun::kAllocate, tid,
      [](stun::Builder& b) {
        b.AddRequestedTransport(stun::kTransportUdp).AddU32(stun::attr::kLifetime, 7200);
      },
      &login, nonce);
  const std::string reply = Send(client, request);
  auto m = Message::Parse(reply);
  ASSERT_TRUE(m);
  ASSERT_EQ(CodeOf(*m), 0);
  // The address is the relay_ip set in Make and the port is the first one the fake hands out.
  EXPECT_EQ(*m->XorAddress(stun::attr::kXorRelayedAddress), Ep("198.51.100.7", 50000));
  EXPECT_EQ(*m->XorAddress(stun::attr::kXorMappedAddress), client);
  EXPECT_EQ(*m->U32(stun::attr::kLifetime), 3600u) << "capped";
  EXPECT_TRUE(
      m->CheckIntegrity(stun::KeyView(stun::LongTermKey(login.username, kRealm, login.password))));
  EXPECT_TRUE(m->HasFingerprint());

  EXPECT_EQ(Send(client, request), reply) << "a retransmission gets the same answer";
  // Authed draws a new transaction id, so unlike the resend above this is a second Allocate from a
  // client that already has one.
  EXPECT_EQ(Code(Authed(stun::kAllocate, AllocateUdp(), login, client)), 437);
  EXPECT_EQ(core->allocation_count(), 1u);
  EXPECT_EQ(io.open.size(), 1u);

  // EVEN-PORT gets an even port (the fake hands out 50001 next).
  const std::string even_bytes = Authed(
      stun::kAllocate,
      [](stun::Builder& b) {
        // The value is a single zero byte. It is built as a string because the literal "\0" would
        // be read as a C string of length zero.
        b.AddRequestedTransport(stun::kTransportUdp)
            .Add(stun::attr::kEvenPort, std::string(1, '\0'));
      },
      login, Ep("192.0.2.10", 40002));
  auto even = Message::Parse(even_bytes);
  ASSERT_TRUE(even);
  ASSERT_EQ(CodeOf(*even), 0);
  EXPECT_EQ(even->XorAddress(stun::attr::kXorRelayedAddress)->port(), 50002);

  // A short lifetime is raised to the default.
  const std::string second_bytes = Authed(
      stun::kAllocate,
      [](stun::Builder& b) {
        b.AddRequestedTransport(stun::kTransportUdp).AddU32(stun::attr::kLifetime, 10);
      },
      login, Ep("192.0.2.10", 40001));
  auto second = Message::Parse(second_bytes);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->U32(stun::attr::kLifetime), 600u);
}

TEST_F(CoreTest, AllocateRefusals) {
  const Login login = LoginFor("alice");
  const struct {
    const char* name;
    Attrs attrs;
    int code;
    // The attribute type that a 420 answer must name; 0 where no such list is expected.
    uint16_t unknown = 0;
  } cases[] = {
      {"no transport", {}, 400},
      {"TCP", [](stun::Builder& b) { b.AddRequestedTransport(6); }, 442},
      {"IPv6 relay",
       [](stun::Builder& b) {
         // The family belongs in the first byte of the four-byte value, and the shift puts it
         // there.
         b.AddRequestedTransport(stun::kTransportUdp)
             .AddU32(stun::attr::kRequestedAddressFamily, uint32_t{stun::kFamilyIPv6} << 24);
       },
       440},
      {"even port with the next one held",
       [](stun::Builder& b) {
         // The top bit of the EVEN-PORT byte asks for the following port to be reserved too.
         b.AddRequestedTransport(stun::kTransportUdp).Add(stun::attr::kEvenPort, "\x80");
       },
       508},
      {"reservation token",
       [](stun::Builder& b) {
         b.AddRequestedTransport(stun::kTransportUdp)
             .Add(stun::attr::kReservationToken, "12345678");
       },
       420, stun::attr::kReservationToken},
      {"dont fragment",
       [](stun::Builder& b) {
         b.AddRequestedTransport(stun::kTransportUdp).Add(stun::attr::kDontFragment, "");
       },
       420, stun::attr::kDontFragment},
  };
  // All cases can share one client because a refusal leaves no allocation behind; one that did
  // would turn the next answer into 437.
  for (const auto& c : cases) {
    const std::string m_bytes = Authed(stun::kAllocate, c.attrs, login, client);
    auto m = Message::Parse(m_bytes);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(CodeOf(*m), c.code) << c.name;
    EXPECT_TRUE(
        m->CheckIntegrity(stun::KeyView(stun::LongTermKey(login.username, kRealm, login.password))))
        << c.name << ": refusals of an authenticated request carry its integrity";
    if (c.unknown != 0) {
      // The list holds 16-bit types, high byte first: 0x001A becomes the bytes 00 1A.
      std::string want = {static_cast<char>(c.unknown >> 8), static_cast<char>(c.unknown)};
      EXPECT_EQ(m->Find(stun::attr::kUnknownAttributes), want) << c.name;
    }
  }
  EXPECT_EQ(core->allocation_count(), 0u);

  // Now OpenRelay itself fails, so a request that is in order gets 508 as well.
  io.ports_left = 0;
  EXPECT_EQ(Code(Authed(stun::kAllocate, AllocateUdp(), login, client)), 508);
}

TEST_F(CoreTest, AllocationsAreBoundedPerUserAndPerAddress) {
  Make({.allocations_per_user = 2, .allocations_per_address = 3}, false);
  const Login alice = LoginFor("alice");
  EXPECT_NE(AllocateFrom(Ep("192.0.2.1", 1000), alice), 0);
  EXPECT_NE(AllocateFrom(Ep("192.0.2.1", 1001), alice), 0);
  EXPECT_EQ(Code(Authed(stun::kAllocate, AllocateUdp(), alice, Ep("192.0.2.2", 1000))), 486);
  // A fresher credential of the same user buys nothing.
  EXPECT_EQ(AllocateFrom(Ep("192.0.2.2", 1001), LoginFor("alice", 250)), 0);

  const Login bob = LoginFor("bob");
  EXPECT_NE(AllocateFrom(Ep("192.0.2.1", 1002), bob), 0);
  EXPECT_EQ(Code(Authed(stun::kAllocate, AllocateUdp(), bob, Ep("192.0.2.1", 1003))), 486)
      << "the address holds three";
  EXPECT_NE(AllocateFrom(Ep("192.0.2.3", 1000), bob), 0);

  // Giving one back makes room again.
  auto refresh = [](stun::Builder& b) { b.AddU32(stun::attr::kLifetime, 0); };
  EXPECT_EQ(Code(Authed(stun::kRefresh, refresh, alice, Ep("192.0.2.1", 1000))), 0);
  EXPECT_NE(AllocateFrom(Ep("192.0.2.2", 1002), alice), 0);
  EXPECT_EQ(core->allocation_count(), 4u);
}

TEST_F(CoreTest, RefreshAndExpiry) {
  const Login login = LoginFor("alice", 3600);
  const uint16_t port = AllocateFrom(client, login);
  ASSERT_NE(port, 0);
  const uint64_t relay = RelayOf(port);
  ASSERT_EQ(Code(Authed(stun::kCreatePermission, PeerAttr(peer), login, client)), 0);

  // Time since the allocation is now 500 s, within its first 600 s. The refresh for 1200 s moves
  // its end to 1700 s.
  now += 500s;
  const std::string m_bytes = Authed(
      stun::kRefresh, [](stun::Builder& b) { b.AddU32(stun::attr::kLifetime, 1200); }, login,
      client);
  auto m = Message::Parse(m_bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(CodeOf(*m), 0);
  EXPECT_EQ(*m->U32(stun::attr::kLifetime), 1200u);
  // At 1200 s the first lifetime is long over and the refreshed one still runs.
  now += 700s;
  core->Expire(now);
  EXPECT_EQ(core->allocation_count(), 1u) << "refreshed past its first lifetime";
  // The permission of 300 s was not refreshed: the peer is no longer let through.
  io.to_clients.clear();
  core->OnPeerDatagram(now, relay, peer, "late");
  EXPECT_TRUE(io.to_clients.empty());
  EXPECT_EQ(Send(client, SendIndication(peer, "late")), "");
  EXPECT_TRUE(io.to_peers.empty());

  // At 1701 s the refreshed lifetime has ended too.
  now += 501s;
  core->Expire(now);
  EXPECT_EQ(core->allocation_count(), 0u);
  EXPECT_TRUE(io.open.empty()) << "the relay port is given back";
  EXPECT_EQ(Code(Authed(stun::kRefresh, {}, login, client)), 437);
}

TEST_F(CoreTest, RequestsOnAnotherUsersAllocationAreRefused) {
  ASSERT_NE(AllocateFrom(client, LoginFor("alice")), 0);
  // Mallory's credential is valid in itself, so 441 comes from the allocation belonging to someone
  // else and not from a failed login.
  EXPECT_EQ(Code(Authed(stun::kRefresh, {}, LoginFor("mallory"), client)), 441);
  EXPECT_EQ(Code(Authed(stun::kCreatePermission, PeerAttr(peer), LoginFor("mallory"), client)),
            441);
  EXPECT_EQ(
      Code(Authed(stun::kCreatePermission, PeerAttr(peer), LoginFor("alice"), Ep("192.0.2.10", 1))),
      437)
      << "no allocation on that 5-tuple";
}

TEST_F(CoreTest, PermissionsGateBothDirections) {
  const Login login = LoginFor("alice");
  const uint16_t port = AllocateFrom(client, login);
  const uint64_t relay = RelayOf(port);
  const Endpoint stranger = Ep("203.0.113.99", 6000);

  // An indication is never answered, so a drop shows only in what did not reach the peer.
  EXPECT_EQ(Send(client, SendIndication(peer, "early")), "");
  EXPECT_TRUE(io.to_peers.empty()) << "no permission yet";
  ASSERT_EQ(Code(Authed(stun::kCreatePermission, PeerAttr(peer), login, client)), 0);

  Send(client, SendIndication(peer, "hello"));
  Send(client, SendIndication(stranger, "hello"));
  // The list was not cleared since the start, so one entry also proves that neither the early
  // datagram nor the one to the stranger went out.
  ASSERT_EQ(io.to_peers.size(), 1u);
  EXPECT_EQ(io.to_peers[0].relay, relay);
  EXPECT_EQ(io.to_peers[0].to, peer);
  EXPECT_EQ(io.to_peers[0].bytes, "hello");

  // From the peer's IP on any port: a Data indication; from anyone else: nothing.
  io.to_clients.clear();
  // Permissions hold for an address without its port, so 7000 passes although 6000 was named.
  const Endpoint peer_other_port = Ep("203.0.113.5", 7000);
  core->OnPeerDatagram(now, relay, peer_other_port, "back");
  core->OnPeerDatagram(now, relay, stranger, "spam");
  ASSERT_EQ(io.to_clients.size(), 1u);
  EXPECT_EQ(io.to_clients[0].to, client);
  auto data = Message::Parse(io.to_clients[0].bytes);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->method(), stun::kData);
  EXPECT_EQ(data->cls(), stun::Class::kIndication);
  // The indication names the port the datagram really came from, not the one in the permission.
  EXPECT_EQ(*data->XorAddress(stun::attr::kXorPeerAddress), peer_other_port);
  EXPECT_EQ(data->Find(stun::attr::kData), "back");
}

TEST_F(CoreTest, RefusedPeers) {
  const struct {
    const char* ip;
    int code;           // by default
    int with_loopback;  // with loopback peers allowed
  } cases[] = {
      {"127.0.0.1", 403, 0},     {"127.255.0.9", 403, 0}, {"0.0.0.0", 403, 403},
      {"0.1.2.3", 403, 403},     {"224.0.0.1", 403, 403}, {"239.255.255.250", 403, 403},
      {"169.254.1.1", 403, 403}, {"10.0.0.1", 0, 0},      {"192.168.1.1", 0, 0},
      {"2001:db8::1", 443, 443}, {"::1", 443, 443},
  };
  for (bool allow : {false, true}) {
    // The new core knows no allocations, so the same client can allocate again in the second
    // round.
    Make({}, allow);
    const Login login = LoginFor("alice");
    ASSERT_NE(AllocateFrom(client, login), 0);
    // Goes up with every case, so no bind is refused merely because its channel is taken.
    uint16_t channel = stun::kMinChannel;
    for (const auto& c : cases) {
      const int want = allow ? c.with_loopback : c.code;
      const Endpoint target = Ep(c.ip, 5000);
      EXPECT_EQ(Code(Authed(stun::kCreatePermission, PeerAttr(target), login, client)), want)
          << c.ip << " allow=" << allow;
      EXPECT_EQ(Code(Authed(stun::kChannelBind, ChannelAttrs(channel++, target), login, client)),
                want)
          << c.ip << " allow=" << allow;
      // The checks below hold for refused peers only. They also rely on nothing having been sent
      // to an allowed one, since to_peers is not cleared in the loop.
      if (want == 0) continue;
      EXPECT_TRUE(PeerRefused(target.address(), allow)) << c.ip;
      Send(client, SendIndication(target, "x"));
      EXPECT_TRUE(io.to_peers.empty()) << c.ip;
    }
  }
  // One refused address fails the whole request: nothing is installed.
  Make({}, false);
  const Login login = LoginFor("alice");
  ASSERT_NE(AllocateFrom(client, login), 0);
  // The acceptable peer comes first, so installing permissions while still reading the list would
  // leave it let through, which the Send below would reveal.
  auto both = [this](stun::Builder& b) {
    b.AddXorAddress(stun::attr::kXorPeerAddress, peer)
        .AddXorAddress(stun::attr::kXorPeerAddress, Ep("127.0.0.1", 22));
  };
  EXPECT_EQ(Code(Authed(stun::kCreatePermission, both, login, client)), 403);
  Send(client, SendIndication(peer, "x"));
  EXPECT_TRUE(io.to_peers.empty());
}

TEST_F(CoreTest, ChannelBinding) {
  const Login login = LoginFor("alice");
  const uint64_t relay = RelayOf(AllocateFrom(client, login));
  const Endpoint other = Ep("203.0.113.6", 6000);
  // The steps run in order on one allocation, and later ones lean on earlier ones. The
  // out-of-range numbers are tried with `other`, which has no channel yet, so only the number can
  // be at fault.
  const struct {
    const char* name;
    uint16_t channel;
    Endpoint peer;
    int code;
  } steps[] = {
      {"bind", 0x4000, peer, 0},
      {"refresh the same binding", 0x4000, peer, 0},
      {"the channel to another peer", 0x4000, other, 400},
      {"another channel to the peer", 0x4001, peer, 400},
      {"below the range", 0x3FFF, other, 400},
      {"beyond the range", 0x7FFF, other, 400},
      {"a second binding", 0x4FFF, other, 0},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(Code(Authed(stun::kChannelBind, ChannelAttrs(s.channel, s.peer), login, client)),
              s.code)
        << s.name;
  }
  EXPECT_EQ(Code(Authed(stun::kChannelBind, PeerAttr(peer), login, client)), 400) << "no number";

  // Client to peer over the channel, and back as ChannelData (the binding installed the
  // permission).
  Send(client, ChannelDataMessage(0x4000, "to peer"));
  // Dropped without an answer: no peer is bound to 0x4002, so there is nowhere to send it.
  Send(client, ChannelDataMessage(0x4002, "unbound"));
  ASSERT_EQ(io.to_peers.size(), 1u);
  EXPECT_EQ(io.to_peers[0].to, peer);
  EXPECT_EQ(io.to_peers[0].bytes, "to peer");
  io.to_clients.clear();
  core->OnPeerDatagram(now, relay, peer, "to client");
  ASSERT_EQ(io.to_clients.size(), 1u);
  EXPECT_EQ(io.to_clients[0].bytes, ChannelDataMessage(0x4000, "to client"));

  // After 600 s without a refresh, the channel is gone: data comes as a Data indication again
  // once a permission is there.
  now += 500s;
  ASSERT_EQ(Code(Authed(
                stun::kRefresh, [](stun::Builder& b) { b.AddU32(stun::attr::kLifetime, 1200); },
                login, client)),
            0);
  now += 101s;
  core->Expire(now);
  // The permission that came with the binding has lapsed too, so without a new one the peer's
  // datagram would be dropped.
  ASSERT_EQ(Code(Authed(stun::kCreatePermission, PeerAttr(peer), login, client)), 0);
  io.to_clients.clear();
  core->OnPeerDatagram(now, relay, peer, "again");
  ASSERT_EQ(io.to_clients.size(), 1u);
  auto data = Message::Parse(io.to_clients[0].bytes);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->method(), stun::kData);
  io.to_peers.clear();
  // The peer has a permission again, so the drop is due to the missing channel alone.
  Send(client, ChannelDataMessage(0x4000, "stale channel"));
  EXPECT_TRUE(io.to_peers.empty());
}

TEST_F(CoreTest, PermissionsAndChannelsAreBounded) {
  Make({.permissions_per_allocation = 2, .channels_per_allocation = 1}, false);
  const Login login = LoginFor("alice");
  ASSERT_NE(AllocateFrom(client, login), 0);
  // The binding takes the only channel and, through the permission it installs, one of the two
  // permissions.
  EXPECT_EQ(
      Code(Authed(stun::kChannelBind, ChannelAttrs(0x4000, Ep("203.0.113.1", 1)), login, client)),
      0);
  EXPECT_EQ(
      Code(Authed(stun::kChannelBind, ChannelAttrs(0x4001, Ep("203.0.113.2", 1)), login, client)),
      508);
  // Fills the second permission, which shows that the refused bind did not use one up.
  EXPECT_EQ(Code(Authed(stun::kCreatePermission, PeerAttr(Ep("203.0.113.2", 1)), login, client)),
            0);
  EXPECT_EQ(Code(Authed(stun::kCreatePermission, PeerAttr(Ep("203.0.113.3", 1)), login, client)),
            508);
  // Port 9 instead of 1 makes no difference, as the permission is held for the address.
  EXPECT_EQ(Code(Authed(stun::kCreatePermission, PeerAttr(Ep("203.0.113.1", 9)), login, client)), 0)
      << "refreshing one held is not a new one";
}

TEST_F(CoreTest, IntegritySha256IsAnsweredInKind) {
  const Login login = LoginFor("alice");
  const std::string m_bytes =
      Authed(stun::kAllocate, AllocateUdp(), login, client, Integrity::kSha256);
  auto m = Message::Parse(m_bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(CodeOf(*m), 0);
  const auto key = stun::LongTermKey(login.username, kRealm, login.password);
  EXPECT_TRUE(m->CheckIntegritySha256(stun::KeyView(key)));
  // The answer carries the SHA-256 integrity instead of the SHA-1 one, not both.
  EXPECT_FALSE(m->HasIntegrity());
}

TEST_F(CoreTest, BindingAnswersTheMappedAddress) {
  // Sent without credentials: Binding is answered without a 401 round.
  const std::string m_bytes = Send(client, Request(stun::kBinding, stun::NewTransactionId(), {}));
  auto m = Message::Parse(m_bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(CodeOf(*m), 0);
  EXPECT_EQ(*m->XorAddress(stun::attr::kXorMappedAddress), client);
}

TEST_F(CoreTest, HostileDatagramsGetNothing) {
  const Login login = LoginFor("alice");
  const uint64_t relay = RelayOf(AllocateFrom(client, login));
  const std::string valid = Request(stun::kCreatePermission, stun::NewTransactionId(),
                                    PeerAttr(peer), &login, NonceFor(client));
  // Fetching the nonce left a challenge in the list, which would spoil the checks below.
  io.to_clients.clear();
  // Covers every proper prefix, from empty to one byte short. The whole request is never sent, so
  // the peer gets no permission and its datagrams must be dropped as well.
  for (size_t n = 0; n < valid.size(); ++n) {
    core->OnClientDatagram(now, client, valid.substr(0, n));
    core->OnPeerDatagram(now, relay, peer, valid.substr(0, n));
  }
  for (const char* junk : {"", "\x40", "\x40\x00\x00\x10", "\x17\xfe\xfd", "GET / HTTP/1.1"}) {
    core->OnClientDatagram(now, client, junk);
  }
  EXPECT_TRUE(io.to_clients.empty());
  EXPECT_TRUE(io.to_peers.empty());
  // Only one relay was opened, so this id matches none.
  core->OnPeerDatagram(now, relay + 100, peer, "unknown relay");
  EXPECT_TRUE(io.to_clients.empty());
}

}  // namespace
}  // namespace talvenor::turn
