/*
 * Shares one UDP socket among many peer connections. Demux sends a Binding request to the session
 * whose ufrag it names and other datagrams to the session that has proven the source address. Its
 * three maps, by ufrag, by address and by session, must change together, which Add, Remove and
 * Bind take care of. UdpMux owns the socket and a Serve task that reads datagrams and hands them
 * to Dispatch. Sessions are held as raw pointers, so one must be removed before it is destroyed.
 */
#include "platform/webrtc/ice/mux.h"

#include <algorithm>

#include "platform/webrtc/ice/ice.h"

namespace talvenor::platform::webrtc::ice {

using udp = asio::ip::udp;

size_t Demux::EndpointHash::operator()(const Endpoint& e) const {
  size_t h = std::hash<uint16_t>()(e.port());
  // Shifting the address hash by one bit keeps it from lining up exactly with the port hash in the
  // XOR.
  if (e.address().is_v4()) return h ^ (std::hash<uint32_t>()(e.address().to_v4().to_uint()) << 1);
  auto bytes = e.address().to_v6().to_bytes();
  return h ^ (std::hash<std::string_view>()(
                  std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
              << 1);
}

bool Demux::Add(std::string ufrag, MuxSession* session) {
  // An empty ufrag is refused because TargetUfrag returns empty for a malformed USERNAME, and such
  // requests would otherwise find a session. A session can be registered under one ufrag only.
  if (ufrag.empty() || by_ufrag_.contains(ufrag) || owned_.contains(session)) return false;
  // The name is copied here first, since the next line moves it away. Remove needs this copy to
  // find the by_ufrag_ entry.
  owned_[session].ufrag = ufrag;
  by_ufrag_.emplace(std::move(ufrag), session);
  return true;
}

void Demux::Remove(MuxSession* session) {
  auto it = owned_.find(session);
  if (it == owned_.end()) return;
  by_ufrag_.erase(it->second.ufrag);
  for (const Endpoint& a : it->second.addresses) by_address_.erase(a);
  owned_.erase(it);
}

// Keeps the rule that an address in by_address_ stands in the list of exactly one session, the one
// it points to. The session must already be in owned_.
void Demux::Bind(const Endpoint& from, MuxSession* session) {
  auto [at, fresh] = by_address_.try_emplace(from, session);
  if (!fresh) {
    if (at->second == session) return;
    // The address passed another session's check: a peer reconnected from the same port.
    auto& before = owned_[at->second].addresses;
    before.erase(std::remove(before.begin(), before.end(), from), before.end());
    at->second = session;
  }
  auto& mine = owned_[session].addresses;
  // The front is the address bound longest ago. A repeated check returns early above and does not
  // move its address back, so the order is that of binding, not of last use.
  if (mine.size() >= kMaxAddressesPerSession) {
    by_address_.erase(mine.front());
    mine.erase(mine.begin());
  }
  mine.push_back(from);
}

void Demux::Dispatch(std::string_view datagram, const Endpoint& from) {
  if (datagram.empty()) return;
  if (stun::Classify(datagram) == stun::Kind::kStun) {
    auto m = stun::Message::Parse(datagram);
    if (!m) return;
    if (m->method() == stun::kBinding && m->cls() == stun::Class::kRequest) {
      auto it = by_ufrag_.find(TargetUfrag(*m));
      if (it == by_ufrag_.end()) return;
      MuxSession* session = it->second;
      // OnCheck may remove the session, and Bind would then create a new owned_ entry for it. The
      // lookup uses only the pointer's value, so it works even if the session is gone.
      if (session->OnCheck(*m, from) && owned_.contains(session)) Bind(from, session);
      return;
    }
  }
  // STUN messages other than Binding requests also come this way and go to the session that holds
  // the address.
  auto it = by_address_.find(from);
  if (it != by_address_.end()) it->second->OnDatagram(datagram, from);
}

struct UdpMux::Impl {
  // 65536 bytes exceed the largest UDP payload, so no datagram is cut short.
  explicit Impl(asio::io_context& context) : socket(context), buffer(65536) {}
  udp::socket socket;
  Demux demux;
  std::vector<char> buffer;
  runtime::TaskGroup tasks;
  bool closed = false;
};

namespace {

// Datagrams read in one go before the loop lets other work of the event loop run.
constexpr int kBurst = 64;

// Waits until the socket is readable, then reads without waiting until it is empty or the burst is
// used up. Leftover datagrams make the next wait complete at once.
Task<void> Serve(UdpMux::Impl* self) {
  for (;;) {
    auto [ec] = co_await self->socket.async_wait(udp::socket::wait_read, kUseTuple);
    if (ec) co_return;
    for (int i = 0; i < kBurst; ++i) {
      Endpoint from;
      boost::system::error_code rec;
      size_t n = self->socket.receive_from(asio::buffer(self->buffer), from, 0, rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      if (rec == asio::error::bad_descriptor || rec == asio::error::operation_aborted) co_return;
      // Any other error (an ICMP report of an earlier send) concerns that datagram only.
      if (rec) continue;
      // The view points into the shared buffer, which the next read overwrites, so a session must
      // copy what it wants to keep.
      self->demux.Dispatch(std::string_view(self->buffer.data(), n), from);
    }
  }
}

}  // namespace

UdpMux::UdpMux(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpMux::~UdpMux() { Close(); }

Result<std::unique_ptr<UdpMux>> UdpMux::Listen(asio::io_context& context, const Endpoint& at) {
  auto impl = std::make_unique<Impl>(context);
  boost::system::error_code ec;
  impl->socket.open(at.protocol(), ec);
  if (!ec) impl->socket.bind(at, ec);
  // Serve's receive_from depends on this: on a blocking socket, reading past the last datagram
  // would stall the whole event loop.
  if (!ec) impl->socket.non_blocking(true, ec);
  if (ec) {
    return Error::Wrap(Sprintf("listen udp4 %s:%u", at.address().to_string().c_str(), at.port()),
                       Error(ec.message()));
  }
  // The Impl stays at the same heap address when its unique_ptr is moved into the UdpMux, so the
  // pointer given to Serve remains good.
  Impl* raw = impl.get();
  raw->tasks.Spawn(context, Serve(raw), "webrtc-udp-mux");
  return std::unique_ptr<UdpMux>(new UdpMux(std::move(impl)));
}

Endpoint UdpMux::local_endpoint() const {
  boost::system::error_code ec;
  Endpoint at = impl_->socket.local_endpoint(ec);
  // After Listen with port 0 this gives the port the system picked. A failed query, as on a closed
  // socket, gives a default endpoint.
  return ec ? Endpoint() : at;
}

asio::any_io_executor UdpMux::executor() const { return impl_->socket.get_executor(); }

Demux& UdpMux::demux() { return impl_->demux; }

// The error is dropped on purpose of the signature: callers get no report and must treat a failed
// send like a packet lost on the way.
void UdpMux::Send(std::string_view datagram, const Endpoint& to) {
  boost::system::error_code ec;
  impl_->socket.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
}

void UdpMux::Close() {
  // Makes a second call harmless, as when the destructor runs after an explicit Close.
  if (!impl_ || impl_->closed) return;
  impl_->closed = true;
  (void)impl_->tasks.Shutdown(std::chrono::seconds(2));
  boost::system::error_code ec;
  impl_->socket.close(ec);
}

}  // namespace talvenor::platform::webrtc::ice
