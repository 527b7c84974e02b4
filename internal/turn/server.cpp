#include "internal/turn/server.h"

#include <array>
#include <unordered_map>
#include <vector>

#include "platform/runtime/runtime.h"

namespace talvenor::turn {

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::Task;
using udp = asio::ip::udp;

namespace {

// Room for the largest UDP payload, so no datagram is cut.
constexpr size_t kDatagramRoom = 65536;
// Datagrams read from one socket before the loop turns to the others.
constexpr int kBurst = 64;

// Opens socket bound on at, non-blocking.
boost::system::error_code OpenBound(udp::socket& socket, const udp::endpoint& at) {
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(at, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  return ec;
}

Task<void> ServeRelay(Server::Impl* self, uint64_t relay, std::shared_ptr<udp::socket> socket);

// Ends what has expired, every second, until cancelled.
Task<void> ExpireEverySecond(Core* core) {
  for (;;) {
    const bool slept = co_await platform::runtime::Sleep(std::chrono::seconds(1));
    if (!slept) co_return;
    core->Expire(Clock::now());
  }
}

}  // namespace

struct Server::Impl final : Io {
  Impl(asio::io_context& context, ServerConfig cfg, CoreConfig core_config)
      : executor(context.get_executor()),
        config(std::move(cfg)),
        listener(context),
        core(std::make_unique<Core>(std::move(core_config), this)),
        buffer(kDatagramRoom) {}

  // The core closes its relays as it goes, while the sockets are still here.
  ~Impl() override { core.reset(); }

  void SendToClient(const Endpoint& to, std::string_view head, std::string_view body) override {
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head.data(), head.size()),
                                                  asio::buffer(body.data(), body.size())};
    boost::system::error_code ec;
    listener.send_to(parts, to, 0, ec);
  }

  void SendToPeer(uint64_t relay, const Endpoint& to, std::string_view data) override {
    auto it = relays.find(relay);
    if (it == relays.end()) return;
    boost::system::error_code ec;
    it->second->send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
  }

  Result<uint16_t> OpenRelay(uint64_t relay, bool even) override {
    const int span = config.max_port - config.min_port + 1;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(config.listen_address, ec);
    if (ec) return Errorf("relay ports: %s", ec.message().c_str());
    // From where the last search ended, so a port just given up is not handed out again at once.
    for (int i = 0; i < span; ++i) {
      const int port = config.min_port + (next_port + i) % span;
      if (even && port % 2 != 0) continue;
      auto socket = std::make_shared<udp::socket>(executor);
      if (OpenBound(*socket, udp::endpoint(address, static_cast<uint16_t>(port)))) continue;
      next_port = (next_port + i + 1) % span;
      relays.emplace(relay, socket);
      tasks.Spawn(executor, ServeRelay(this, relay, socket), "turn-relay");
      return static_cast<uint16_t>(port);
    }
    return Errorf("relay ports: none free in %d-%d", config.min_port, config.max_port);
  }

  void CloseRelay(uint64_t relay) override {
    auto it = relays.find(relay);
    if (it == relays.end()) return;
    boost::system::error_code ec;
    it->second->close(ec);
    relays.erase(it);
  }

  // Reads whatever is ready on socket, handing each datagram to handle; false when the socket
  // failed or closed.
  template <class Handle>
  bool Drain(udp::socket& socket, Handle handle) {
    for (int i = 0; i < kBurst; ++i) {
      udp::endpoint from;
      boost::system::error_code ec;
      const size_t n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
      if (ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted) return false;
      // Anything else (an ICMP error of an earlier send) concerns one datagram only.
      if (ec) continue;
      handle(from, std::string_view(buffer.data(), n));
    }
    return true;
  }

  asio::any_io_executor executor;
  ServerConfig config;
  udp::socket listener;
  std::unordered_map<uint64_t, std::shared_ptr<udp::socket>> relays;
  std::unique_ptr<Core> core;
  std::vector<char> buffer;
  int next_port = 0;
  platform::runtime::TaskGroup tasks;
  bool closed = false;
};

namespace {

// The loops are free functions: GCC 12 miscompiles resuming static member coroutines of Impl.
Task<void> ServeClients(Server::Impl* self) {
  for (;;) {
    auto [ec] = co_await self->listener.async_wait(udp::socket::wait_read, platform::kUseTuple);
    if (ec) co_return;
    const bool open =
        self->Drain(self->listener, [self](const udp::endpoint& from, std::string_view data) {
          self->core->OnClientDatagram(Clock::now(), from, data);
        });
    if (!open) co_return;
  }
}

Task<void> ServeRelay(Server::Impl* self, uint64_t relay, std::shared_ptr<udp::socket> socket) {
  for (;;) {
    auto [ec] = co_await socket->async_wait(udp::socket::wait_read, platform::kUseTuple);
    if (ec || !socket->is_open()) co_return;
    const bool open =
        self->Drain(*socket, [self, relay](const udp::endpoint& from, std::string_view data) {
          self->core->OnPeerDatagram(Clock::now(), relay, from, data);
        });
    if (!open) co_return;
  }
}

}  // namespace

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

Result<std::unique_ptr<Server>> Server::NewServer(ServerConfig config, asio::io_context& context) {
  boost::system::error_code ec;
  const auto relay_ip = asio::ip::make_address(config.public_host, ec);
  if (ec || !relay_ip.is_v4()) {
    return Errorf("relay address: %s is not an IP address", config.public_host.c_str());
  }
  if (config.min_port < 1 || config.max_port > 65535 || config.min_port > config.max_port) {
    return Errorf("relay ports: %d-%d is not a port range", config.min_port, config.max_port);
  }
  const auto listen_ip = asio::ip::make_address(config.listen_address, ec);
  if (ec || !listen_ip.is_v4())
    return Errorf("listen UDP: bad address %s", config.listen_address.c_str());
  if (config.port < 0 || config.port > 65535) return Errorf("listen UDP: bad port %d", config.port);

  CoreConfig core;
  core.relay_ip = relay_ip.to_v4();
  core.secret = config.secret;
  core.allow_loopback_peers = config.allow_loopback_peers;
  core.limits = config.limits;
  core.wall_clock = config.wall_clock;
  auto impl = std::make_shared<Impl>(context, std::move(config), std::move(core));
  const udp::endpoint at(listen_ip, static_cast<uint16_t>(impl->config.port));
  if (auto failed = OpenBound(impl->listener, at)) {
    return Error::Wrap("listen UDP", Error(failed.message()));
  }
  impl->tasks.Spawn(impl->executor, ServeClients(impl.get()), "turn-clients");
  impl->tasks.Spawn(impl->executor, ExpireEverySecond(impl->core.get()), "turn-expiry");
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const {
  boost::system::error_code ec;
  const auto at = impl_->listener.local_endpoint(ec);
  return ec ? 0 : at.port();
}

void Server::Close() {
  if (!impl_ || impl_->closed) return;
  impl_->closed = true;
  // The tasks end on the cancellation; once they have, nothing runs on the loop for this server
  // and its sockets may be closed from here.
  (void)impl_->tasks.Shutdown(std::chrono::seconds(2));
  boost::system::error_code ec;
  impl_->listener.close(ec);
  for (auto& [relay, socket] : impl_->relays) socket->close(ec);
}

}  // namespace talvenor::turn
