// Two honest yamux sessions wired to each other, driven by the input: opening, writing, reading,
// half-closing and resetting streams, and delivering each side's frames in arbitrary pieces.
// Honest peers never see a protocol violation, and every stream delivers exactly the bytes that
// were written to it, in order.
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/p2p/yamux/yamux.h"

namespace yamux = talvenor::platform::p2p::yamux;

namespace {

// The byte at offset i of stream id's data, the same on both sides.
char Byte(uint32_t id, size_t i) { return static_cast<char>((id * 31 + i * 7) & 0xff); }

struct Side {
  explicit Side(bool client, yamux::Config c) : s(client, c) {}
  yamux::Session s;
  std::map<uint32_t, size_t> written;  // bytes written per live stream
  std::map<uint32_t, size_t> read;     // bytes read per live stream
  std::map<uint32_t, bool> closed;     // our write half closed
};

class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool more() const { return i_ < n_; }
  uint8_t Next() { return i_ < n_ ? d_[i_++] : 0; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
};

void Deliver(Side& from, Side& to, size_t piece) {
  std::string bytes = std::move(from.s.outbox());
  from.s.outbox().clear();
  std::vector<yamux::Event> events;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    events.clear();
    auto st = to.s.Feed(std::string_view(bytes).substr(at, piece), events);
    FUZZ_CHECK(st.has_value());
    for (const yamux::Event& e : events) {
      if (e.kind == yamux::EventKind::kIncomingStream) {
        to.written.emplace(e.stream_id, 0);
        to.read.emplace(e.stream_id, 0);
      }
    }
  }
}

uint32_t Pick(const Side& side, uint8_t b) {
  if (side.written.empty()) return 0;
  auto it = side.written.begin();
  std::advance(it, b % side.written.size());
  return it->first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  yamux::Config config;
  config.max_streams = 8;
  config.max_frame = 64 + in.Next() * 256;
  config.receive_window = yamux::kInitialWindow + (in.Next() & 1) * yamux::kInitialWindow;
  Side sides[2] = {Side(true, config), Side(false, config)};

  int steps = 0;
  while (in.more() && ++steps < 400) {
    uint8_t op = in.Next();
    Side& me = sides[op >> 7];
    Side& peer = sides[1 - (op >> 7)];
    switch (op % 7) {
      case 0: {
        if (auto id = me.s.Open()) {
          me.written.emplace(*id, 0);
          me.read.emplace(*id, 0);
        }
        break;
      }
      case 1: {
        uint32_t id = Pick(me, in.Next());
        if (id == 0 || me.closed[id]) break;
        size_t len = in.Next() * 61u;
        std::string chunk(len, '\0');
        size_t& off = me.written[id];
        for (size_t i = 0; i < len; ++i) chunk[i] = Byte(id, off + i);
        size_t sendable = me.s.Sendable(id);
        if (auto n = me.s.Write(id, chunk)) {
          FUZZ_CHECK(*n <= sendable);
          off += *n;
        }
        break;
      }
      case 2:
        Deliver(me, peer, 1 + in.Next() * in.Next());
        break;
      case 3: {
        uint32_t id = Pick(me, in.Next());
        if (id == 0) break;
        std::string out;
        size_t got = me.s.Read(id, out, 1 + in.Next() * 997u);
        FUZZ_CHECK(got == out.size());
        size_t& off = me.read[id];
        for (size_t i = 0; i < got; ++i) FUZZ_CHECK(out[i] == Byte(id, off + i));
        off += got;
        break;
      }
      case 4: {
        uint32_t id = Pick(me, in.Next());
        if (id == 0 || me.closed[id]) break;
        // Only a stream the peer reset refuses the half-close.
        if (me.s.CloseWrite(id)) {
          me.closed[id] = true;
        } else {
          FUZZ_CHECK(me.s.IsReset(id));
        }
        break;
      }
      case 5: {
        // Resets are rare in practice; only one op value in 256 selects one.
        if (in.Next() != 0xa5) break;
        uint32_t id = Pick(me, in.Next());
        if (id == 0) break;
        me.s.Reset(id);
        me.s.Forget(id);
        me.written.erase(id);
        me.read.erase(id);
        break;
      }
      default:
        me.s.Ping(op);
        break;
    }
  }

  // Drain: deliver and read everything until both sides are quiet. Everything written must
  // arrive, and a stream whose writer closed reads to its end.
  for (int round = 0; round < 64; ++round) {
    bool moved = false;
    for (int k = 0; k < 2; ++k) {
      Side& me = sides[k];
      Side& peer = sides[1 - k];
      if (!me.s.outbox().empty()) {
        Deliver(me, peer, 4096);
        moved = true;
      }
      for (auto& [id, off] : peer.read) {
        std::string out;
        size_t got = peer.s.Read(id, out, 1 << 20);
        for (size_t i = 0; i < got; ++i) FUZZ_CHECK(out[i] == Byte(id, off + i));
        off += got;
        if (got) moved = true;
      }
    }
    if (!moved) break;
  }
  for (int k = 0; k < 2; ++k) {
    Side& me = sides[k];
    Side& peer = sides[1 - k];
    for (const auto& [id, n] : me.written) {
      auto it = peer.read.find(id);
      if (it == peer.read.end() || peer.s.IsReset(id)) continue;
      FUZZ_CHECK(it->second == n);
      if (me.closed[id]) FUZZ_CHECK(peer.s.ReadEof(id));
    }
  }
  return 0;
}
