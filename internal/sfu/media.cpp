// The media plane's loop: the one shared UDP socket, its thread, and the stack built on them.
#include "internal/sfu/media.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "internal/sfu/detail/media_loop.h"
#include "internal/sfu/sfu.h"
#include "platform/log/log.h"

namespace talvenor::sfu {
namespace detail {
namespace {

class AsioTimer : public Timer {
 public:
  explicit AsioTimer(asio::io_context& io) : timer_(io) {}
  // May be called from any thread. The flag takes effect at once, while the timer itself, which is
  // not thread-safe, is cancelled on the loop. A wait that has already completed but whose handler
  // is still queued carries no error code, so only the flag keeps its function from running.
  void Cancel() override {
    cancelled_ = true;
    asio::post(timer_.get_executor(), [self = shared_from_this_timer()] { self->timer_.cancel(); });
  }
  std::shared_ptr<AsioTimer> shared_from_this_timer() { return self_.lock(); }

  asio::steady_timer timer_;
  std::atomic<bool> cancelled_{false};
  // Weak, since a strong pointer to itself would keep the timer alive forever. After must set it
  // before Cancel can be used.
  std::weak_ptr<AsioTimer> self_;
};

}  // namespace

uint32_t RandomSsrc() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  // The generator is shared by all callers and is not thread-safe, hence the lock.
  std::lock_guard lock(mu);
  uint32_t v = 0;
  while (v == 0) v = gen();
  return v;
}

// The handler holds the timer, so it still fires if the caller drops the returned pointer; keeping
// that pointer matters only for cancelling.
std::shared_ptr<Timer> MediaLoop::After(Clock::duration delay, std::function<void()> fn) {
  auto t = std::make_shared<AsioTimer>(io_);
  t->self_ = t;
  t->timer_.expires_after(delay);
  t->timer_.async_wait([t, fn = std::move(fn)](boost::system::error_code ec) {
    if (!ec && !t->cancelled_) fn();
  });
  return t;
}

// An exception thrown by a handler leaves io_.run(), which may be entered again without a restart,
// so the handlers still queued are served. A normal return means the loop was stopped or ran out
// of work.
void MediaLoop::Run() {
  while (true) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      platform::log::Printf("sfu: media loop: %s", e.what());
    }
  }
}

// The connection keeps a plain reference to this loop, so the loop must outlive it.
Result<std::shared_ptr<PeerConnection>> MediaLoop::NewPeerConnection(
    std::function<void(RemoteTrack)> on_track) {
  auto creds = ice::NewCredentials();
  if (!creds) return creds.error();
  return std::shared_ptr<PeerConnection>(
      std::make_shared<Peer>(*this, std::move(on_track), std::move(*creds)));
}

void MediaLoop::Close() {
  std::call_once(closed_, [this] {
    // Let the work queued so far run first: the connections closed just before (the calls
    // ending at shutdown) drop their hold on one another only on the loop.
    if (thread_.joinable()) {
      // Shared with the posted handler, because the wait below may give up after two seconds and
      // leave the handler to run later.
      auto drained = std::make_shared<std::promise<void>>();
      std::future<void> done = drained->get_future();
      asio::post(io_, [drained] { drained->set_value(); });
      (void)done.wait_for(std::chrono::seconds(2));
    }
    if (mux_) mux_->Close();
    work_.reset();
    // Dropping the work guard alone would leave run() waiting for pending timers; stop makes it
    // return without them.
    io_.stop();
    // There is no thread to join when New failed before starting one and the destructor calls
    // Close.
    if (thread_.joinable()) thread_.join();
  });
}

}  // namespace detail

using detail::Endpoint;
using detail::MediaLoop;
namespace asio = detail::asio;
namespace ice = detail::ice;
namespace dtls = detail::dtls;
using platform::Error;

namespace {

// Room for the largest datagram plus what SRTP appends.
constexpr size_t kPacketRoom = 65536 + detail::srtp::kMaxTrailer;

}  // namespace

MediaStack::~MediaStack() = default;

// The cast relies on MediaLoop being the concrete type, which is what New builds.
uint16_t MediaStack::port() const { return static_cast<const MediaLoop*>(this)->port_; }

// The thread starts last, so all the set-up before it needs no lock. An early error return
// destroys the loop, whose destructor closes whatever was already opened.
Result<std::shared_ptr<MediaStack>> MediaStack::New(MediaConfig config) {
  auto loop = std::make_shared<MediaLoop>();
  auto cert = dtls::Certificate::Generate();
  if (!cert) return cert.error();
  loop->cert_.emplace(std::move(*cert));
  loop->in_.reserve(kPacketRoom);
  loop->out_.reserve(kPacketRoom);

  std::optional<asio::ip::address_v4> advertise;
  if (!config.advertise_ip.empty()) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address_v4(config.advertise_ip, ec);
    if (ec) return Error("sfu: advertise address is not an IPv4 address");
    advertise = a;
  }
  std::vector<asio::ip::address_v4> interfaces = ice::InterfaceAddresses();
  // The addresses first with port 0, to pick the bind address: loopback alone when that is all
  // the node announces, so a loopback-only set-up listens nowhere else.
  std::vector<Endpoint> planned =
      ice::CandidateAddresses(interfaces, 0, advertise, config.include_loopback);
  // all_of is true for an empty range, so without the first test a node with no addresses would
  // bind to loopback.
  bool loopback_only = !planned.empty() && std::all_of(planned.begin(), planned.end(), [](auto& e) {
    return e.address().is_loopback();
  });
  Endpoint bind_at(loopback_only ? asio::ip::address(asio::ip::address_v4::loopback())
                                 : asio::ip::address(asio::ip::address_v4::any()),
                   static_cast<uint16_t>(config.udp_port));
  auto mux = ice::UdpMux::Listen(loop->io_, bind_at);
  if (!mux) {
    const Error* cause = mux.error().Cause();
    return Error::Wrap(platform::Sprintf("listen udp4 :%d", config.udp_port),
                       cause ? *cause : mux.error());
  }
  loop->mux_ = std::move(*mux);
  // Read back from the socket because a configured port of 0 lets the system choose. The
  // candidates are then built again, since the planned ones carry port 0.
  loop->port_ = loop->mux_->local_endpoint().port();
  std::vector<Endpoint> addresses =
      ice::CandidateAddresses(interfaces, loop->port_, advertise, config.include_loopback);
  for (size_t i = 0; i < addresses.size(); ++i) {
    loop->candidates_.push_back(ice::HostCandidate(addresses[i], static_cast<int>(i)));
  }
  // Without the guard run() could return as soon as the loop had nothing pending.
  loop->work_.emplace(loop->io_.get_executor());
  // A shared pointer here would keep the loop alive for as long as its thread ran, and the
  // destructor that stops the thread would never be reached.
  MediaLoop* raw = loop.get();
  loop->thread_ = std::thread([raw] { raw->Run(); });
  return std::shared_ptr<MediaStack>(loop);
}

Result<std::unique_ptr<Manager>> NewManagerWithNetwork(std::shared_ptr<groups::Store> groups,
                                                       std::string advertise_ip, int udp_port,
                                                       bool include_loopback) {
  auto stack = MediaStack::New(MediaConfig{.advertise_ip = std::move(advertise_ip),
                                           .udp_port = udp_port,
                                           .include_loopback = include_loopback});
  if (!stack) return Error::Wrap("sfu", stack.error());
  std::shared_ptr<MediaStack> media = *stack;
  // The close function holds the stack too, and Manager::Close calls it after the rooms have shut
  // down.
  ManagerDeps deps{
      .groups = std::move(groups), .stack = media, .close = [media] { media->Close(); }};
  return std::make_unique<Manager>(std::move(deps));
}

}  // namespace talvenor::sfu
