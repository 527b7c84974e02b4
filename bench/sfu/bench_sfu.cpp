// Forwarded packets per second per core, and the latency forwarding adds, through the SFU
// (internal/sfu's Manager on its own media plane): an 8-participant room of synthetic
// participants on loopback, each a real ICE, DTLS and SRTP peer of the node's shared UDP port,
// each joining the call, publishing audio and video, and answering the SFU's offers.
//
// Throughput: the publishers send 1200-byte video packets at paced rates; the subscribers count
// what arrives. Forwarded per core is forwarded packets per CPU second of the media plane (the
// process's CPU time less the bench's own sender and receiver threads).
// Latency: at a light load each packet carries its send time in the RTP timestamp, which the
// forwarding keeps; arrival minus send is the added latency with the two loopback hops, shown
// beside the latency of one direct loopback hop.
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/groups/groups.h"
#include "internal/groups/groups_testing.h"
#include "internal/sfu/media.h"
#include "internal/sfu/sfu.h"
#include "platform/kv/kv.h"
#include "platform/stun/stun.h"
#include "platform/webrtc/dtls/dtls.h"
#include "platform/webrtc/sdp/sdp.h"
#include "platform/webrtc/srtp/srtp.h"

namespace talvenor::bench {
namespace {

namespace dtls = platform::webrtc::dtls;
namespace sdp = platform::webrtc::sdp;
namespace srtp = platform::webrtc::srtp;
namespace stun = platform::stun;
using Clock = std::chrono::steady_clock;

constexpr int kParticipants = 8;
constexpr uint8_t kOpus = 111;
constexpr uint8_t kVp8 = 96;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_sfu: %s\n", what.c_str());
  std::exit(1);
}

uint32_t NowMicros32() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
          .count());
}

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string RtpPacket(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc, size_t size) {
  std::string p(size, 'm');
  p[0] = '\x80';
  p[1] = static_cast<char>(pt);
  p[2] = static_cast<char>(seq >> 8);
  p[3] = static_cast<char>(seq);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(ts >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
  return p;
}

// One synthetic participant: a UDP socket on loopback that speaks ICE, DTLS and SRTP to the
// node's shared port.
struct Participant {
  int index = 0;
  int fd = -1;
  sockaddr_in node{};
  std::string ufrag, pwd;
  std::optional<dtls::Certificate> cert;
  std::unique_ptr<dtls::Session> dtls;
  std::optional<srtp::Context> out;
  uint32_t audio_ssrc = 0, video_ssrc = 0;
  uint16_t audio_seq = 0, video_seq = 0;

  void Send(std::string_view d) const {
    (void)::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&node),
                   sizeof node);
  }
  std::optional<std::string> Receive(int timeout_ms) const {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    std::string buf(2048, '\0');
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  std::string Offer() const {
    std::string fp = cert->fingerprint();
    auto media = [&](const char* kind, uint8_t pt, const char* codec, const char* mid,
                     uint32_t ssrc) {
      return std::string("m=") + kind + " 9 UDP/TLS/RTP/SAVPF " + std::to_string(pt) +
             "\r\nc=IN IP4 0.0.0.0\r\na=sendrecv\r\na=mid:" + mid + "\r\na=msid:p" +
             std::to_string(index) + " " + kind +
             "\r\na=rtcp-mux\r\na=ssrc:" + std::to_string(ssrc) + " cname:p" +
             std::to_string(index) + "\r\na=rtpmap:" + std::to_string(pt) + " " + codec +
             "\r\na=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\na=fingerprint:" + fp +
             "\r\na=setup:actpass\r\n";
    };
    return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
           "a=msid-semantic:WMS *\r\n" +
           media("audio", kOpus, "opus/48000/2", "0", audio_ssrc) +
           media("video", kVp8, "VP8/90000", "1", video_ssrc);
  }

  // Our answer to one of the node's offers: we receive what it sends and keep sending our own.
  std::string AnswerTo(const std::string& offer_text) const {
    auto offer = sdp::Parse(offer_text);
    if (!offer) Fail("node offer: " + offer.error().message());
    sdp::Session a = *offer;
    a.ice_lite = false;
    a.ice_ufrag = ufrag;
    a.ice_pwd = pwd;
    a.fingerprint = cert->fingerprint();
    a.setup = "active";
    for (sdp::Media& m : a.media) {
      m.candidates.clear();
      m.end_of_candidates = false;
      m.other.clear();
      m.ice_ufrag = ufrag;
      m.ice_pwd = pwd;
      m.fingerprint = cert->fingerprint();
      m.setup = "active";
      m.ssrcs.clear();
      m.msid.clear();
      m.cname.clear();
      switch (m.direction) {
        case sdp::Direction::kSendOnly:
          m.direction = sdp::Direction::kRecvOnly;
          break;
        case sdp::Direction::kRecvOnly:
          m.direction = sdp::Direction::kSendOnly;
          m.ssrcs = {m.kind == "audio" ? audio_ssrc : video_ssrc};
          m.cname = "p" + std::to_string(index);
          break;
        default:
          break;
      }
    }
    return sdp::Write(a);
  }

  // ICE: one nominating check, answered; then the DTLS handshake as the client.
  void Connect(const sdp::Session& answer) {
    const sdp::Media& first = answer.media.front();
    const std::string user = answer.IceUfrag(first) + ":" + ufrag;
    bool checked = false;
    for (int attempt = 0; attempt < 10 && !checked; ++attempt) {
      std::string req;
      stun::Builder b(&req, stun::kBinding, stun::Class::kRequest, stun::NewTransactionId());
      b.Add(stun::attr::kUsername, user)
          .AddU32(stun::attr::kPriority, 0x6e7f00ff)
          .Add(stun::attr::kIceControlling, std::string(8, '\x01'))
          .Add(stun::attr::kUseCandidate, "")
          .AddIntegrity(answer.IcePwd(first))
          .AddFingerprint();
      Send(req);
      while (auto d = Receive(200)) {
        if (stun::Classify(*d) == stun::Kind::kStun) {
          checked = true;
          break;
        }
      }
    }
    if (!checked) Fail("no answer to the ICE check");
    auto session = dtls::Session::New(*cert, dtls::Role::kClient, answer.Fingerprint(first));
    if (!session) Fail("dtls: " + session.error().message());
    dtls = std::move(*session);
    if (!dtls->Start()) Fail("dtls start");
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!dtls->connected()) {
      if (Clock::now() > deadline) Fail("dtls handshake timed out");
      std::string d;
      while (dtls->NextOutgoing(&d)) Send(d);
      auto wait = dtls->RetransmitIn().value_or(std::chrono::microseconds(100000));
      auto in = Receive(static_cast<int>(std::max<int64_t>(1, wait.count() / 1000)));
      if (!in) {
        (void)dtls->OnRetransmitTimer();
        continue;
      }
      if (!dtls->Feed(*in)) Fail("dtls feed");
    }
    std::string d;
    while (dtls->NextOutgoing(&d)) Send(d);
    auto keys = dtls->Keys();
    if (!keys) Fail("dtls keys");
    auto ctx = srtp::Context::New(keys->profile, keys->local, srtp::Direction::kOutbound);
    if (!ctx) Fail("srtp");
    out.emplace(std::move(*ctx));
  }

  void SendMedia(bool video, uint32_t ts, size_t size, std::string* buf) {
    *buf = video ? RtpPacket(kVp8, ++video_seq, ts, video_ssrc, size)
                 : RtpPacket(kOpus, ++audio_seq, ts, audio_ssrc, size);
    if (out->ProtectRtp(buf)) Send(*buf);
  }
};

int BoundSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("bind");
  return fd;
}

// Receives on every subscriber socket until stopped: counts RTP and, when asked, takes the
// latency from the send time in the RTP timestamp.
class Receiver {
 public:
  explicit Receiver(std::vector<int> fds) : fds_(std::move(fds)), ssrcs_(fds_.size()) {
    thread_ = std::thread([this] { Run(); });
    pthread_getcpuclockid(thread_.native_handle(), &cpu_clock_);
  }
  ~Receiver() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t count() const { return count_.load(); }
  // True once every socket has received RTP from at least n SSRCs.
  bool AllReceiving(size_t n) {
    std::lock_guard lock(mu_);
    for (const auto& s : ssrcs_) {
      if (s.size() < n) return false;
    }
    return true;
  }
  void SetSampling(bool on) { sampling_ = on; }
  std::vector<uint32_t> TakeLatencies() {
    std::lock_guard lock(mu_);
    return std::move(latencies_);
  }
  // Its CPU time so far.
  double cpu() const {
    timespec ts{};
    clock_gettime(cpu_clock_, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

 private:
  void Run() {
    std::vector<pollfd> p;
    for (int fd : fds_) p.push_back({.fd = fd, .events = POLLIN, .revents = 0});
    constexpr int kBatch = 64;
    std::vector<std::array<char, 2048>> bufs(kBatch);
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    while (!stop_) {
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      for (size_t k = 0; k < p.size(); ++k) {
        const pollfd& f = p[k];
        if (!(f.revents & POLLIN)) continue;
        for (int i = 0; i < kBatch; ++i) {
          iov[i] = {bufs[i].data(), bufs[i].size()};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = ::recvmmsg(f.fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        const uint32_t now = NowMicros32();
        for (int i = 0; i < n; ++i) {
          const auto* b = reinterpret_cast<const uint8_t*>(bufs[i].data());
          // RTP, not RTCP (payload types 72..79 with the marker bit are RTCP's range).
          if (msgs[i].msg_len < 12 || (b[0] & 0xc0) != 0x80 || (b[1] >= 192 && b[1] <= 223)) {
            continue;
          }
          count_.fetch_add(1, std::memory_order_relaxed);
          if (!complete_) {
            const uint32_t ssrc =
                uint32_t{b[8]} << 24 | uint32_t{b[9]} << 16 | uint32_t{b[10]} << 8 | b[11];
            std::lock_guard lock(mu_);
            ssrcs_[k].insert(ssrc);
            complete_ = std::all_of(ssrcs_.begin(), ssrcs_.end(), [&](const auto& s) {
              return s.size() >= 2 * (kParticipants - 1);
            });
          }
          if (sampling_) {
            const uint32_t ts =
                uint32_t{b[4]} << 24 | uint32_t{b[5]} << 16 | uint32_t{b[6]} << 8 | b[7];
            std::lock_guard lock(mu_);
            latencies_.push_back(now - ts);
          }
        }
      }
    }
  }

  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, sampling_{false};
  bool complete_ = false;                  // receiver thread only
  std::vector<std::set<uint32_t>> ssrcs_;  // under mu_
  std::atomic<uint64_t> count_{0};
  clockid_t cpu_clock_ = CLOCK_THREAD_CPUTIME_ID;
  std::mutex mu_;
  std::vector<uint32_t> latencies_;
};

uint32_t Percentile(std::vector<uint32_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One direct loopback hop's latency, for comparison with the two hops through the node.
std::pair<uint32_t, uint32_t> DirectHop() {
  int a = BoundSocket(), b = BoundSocket();
  sockaddr_in to{};
  socklen_t len = sizeof to;
  ::getsockname(b, reinterpret_cast<sockaddr*>(&to), &len);
  std::vector<uint32_t> lat;
  std::string buf(1200, 'x'), in(2048, '\0');
  for (int i = 0; i < 2000; ++i) {
    const uint32_t t = NowMicros32();
    ::sendto(a, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{.fd = b, .events = POLLIN, .revents = 0};
    ::poll(&p, 1, 100);
    ::recv(b, in.data(), in.size(), 0);
    lat.push_back(NowMicros32() - t);
  }
  ::close(a);
  ::close(b);
  return {Percentile(lat, 0.5), Percentile(lat, 0.99)};
}

// An offer the SFU sent to one participant.
struct PendingOffer {
  std::string pubkey, sdp;
};

int Main() {
  // The group whose members may call, in a store of its own.
  char tmpl[] = "/tmp/bench_sfu_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Fail("temporary directory");
  const std::string dir = tmpl;
  auto db = platform::kv::Db::Open(dir + "/groups.db", 0600, std::chrono::seconds(1), {});
  if (!db) Fail("groups db: " + db.error().message());
  std::shared_ptr<platform::kv::Db> groups_db = std::move(*db);
  auto store = groups::Store::NewStore(groups_db);
  if (!store) Fail("groups store: " + store.error().message());
  std::vector<testsupport::Identity> users;
  std::vector<std::string> keys;
  for (int i = 0; i < kParticipants; ++i) {
    users.push_back(testsupport::Identity::Generate());
    keys.push_back(users.back().pubkey);
  }
  const auto admin = testsupport::Identity::Generate();
  const auto snapshot = groups::testing::Sign(
      groups::testing::MakeSnapshot("bench-group", 0, admin, admin, {&admin}, keys), admin);
  if (!(*store)->Put(snapshot.json, snapshot.sig_b64, 64)) Fail("group");

  auto stack_or = sfu::MediaStack::New({.advertise_ip = "127.0.0.1", .include_loopback = true});
  if (!stack_or) Fail("media stack: " + stack_or.error().message());
  std::shared_ptr<sfu::MediaStack> stack = *stack_or;
  sfu::Manager manager(sfu::ManagerDeps{.groups = *store, .stack = stack});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PendingOffer> offers;
  sfu::Callbacks callbacks;
  callbacks.on_offer = [&](const std::string&, const std::string& pubkey, const std::string& sdp) {
    std::lock_guard lock(mu);
    offers.push_back({pubkey, sdp});
    cv.notify_all();
  };
  manager.SetCallbacks(callbacks);
  const std::string call = "bench-call";

  std::vector<std::unique_ptr<Participant>> ps;
  for (int i = 0; i < kParticipants; ++i) {
    auto p = std::make_unique<Participant>();
    p->index = i;
    p->fd = BoundSocket();
    p->node.sin_family = AF_INET;
    p->node.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    p->node.sin_port = htons(stack->port());
    p->ufrag = "bench" + std::to_string(i);
    p->pwd = "benchpasswordbenchpassword" + std::to_string(i);
    auto cert = dtls::Certificate::Generate();
    if (!cert) Fail("certificate");
    p->cert.emplace(std::move(*cert));
    p->audio_ssrc = 0x1000 + static_cast<uint32_t>(i);
    p->video_ssrc = 0x2000 + static_cast<uint32_t>(i);
    auto joined =
        manager.Join(call, "bench-group", keys[static_cast<size_t>(i)], p->Offer(), p.get());
    if (!joined) Fail("join: " + joined.error().message());
    auto answer = sdp::Parse(joined->answer);
    if (!answer) Fail("parse answer");
    p->Connect(*answer);
    manager.Backfill(call, keys[static_cast<size_t>(i)]);
    ps.push_back(std::move(p));
  }

  std::vector<int> fds;
  for (auto& p : ps) fds.push_back(p->fd);
  Receiver receiver(fds);

  // Media makes each publisher's tracks known; the SFU adds them to the others and offers; each
  // offer is answered. Done once every subscriber receives all 14 forwarded streams.
  std::string buf;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!receiver.AllReceiving(2 * (kParticipants - 1))) {
    if (Clock::now() > deadline) Fail("the room never forwarded every stream to everyone");
    for (auto& p : ps) {
      p->SendMedia(false, 0, 100, &buf);
      p->SendMedia(true, 0, 1200, &buf);
    }
    std::vector<PendingOffer> todo;
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return !offers.empty(); });
      todo.swap(offers);
    }
    for (const PendingOffer& o : todo) {
      for (size_t i = 0; i < ps.size(); ++i) {
        if (keys[i] != o.pubkey) continue;
        if (auto st = manager.AnswerOffer(call, o.pubkey, ps[i]->AnswerTo(o.sdp)); !st) {
          Fail("answer: " + st.error().message());
        }
      }
    }
  }

  // Forwarding under load: video packets from every publisher at a paced rate the loopback
  // sockets take without dropping (what arrives is counted, so drops would show as a shortfall),
  // for 3 seconds each at two rates. The media plane's CPU per forwarded packet is the figure.
  struct Run {
    double rate, sent_rate, forwarded_rate, cores, per_core;
  };
  std::vector<Run> runs;
  for (double rate : {8000.0, 16000.0}) {
    const double process_before = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double main_before = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double receiver_before = receiver.cpu();
    const uint64_t received_before = receiver.count();
    const auto start = Clock::now();
    const auto every = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(kParticipants / rate));
    uint64_t sent = 0;
    for (auto next = start; Clock::now() - start < std::chrono::seconds(3); next += every) {
      std::this_thread::sleep_until(next);
      for (auto& p : ps) {
        p->SendMedia(true, 0, 1200, &buf);
        ++sent;
      }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // What was in flight arrives within a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t forwarded = receiver.count() - received_before;
    const double main_cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - main_before;
    const double receiver_cpu = receiver.cpu() - receiver_before;
    const double sfu_cpu = std::max(
        1e-6, CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process_before - main_cpu - receiver_cpu);
    runs.push_back({rate, static_cast<double>(sent) / wall, static_cast<double>(forwarded) / wall,
                    sfu_cpu / wall, static_cast<double>(forwarded) / sfu_cpu});
  }

  // Latency at a light load: one publisher packet a millisecond, round the room, each carrying
  // its send time.
  receiver.SetSampling(true);
  const auto light = Clock::now();
  size_t turn = 0;
  for (auto next = light; Clock::now() - light < std::chrono::seconds(2);
       next += std::chrono::milliseconds(1)) {
    std::this_thread::sleep_until(next);
    Participant& p = *ps[turn++ % ps.size()];
    p.SendMedia(turn % 2 == 0, NowMicros32(), turn % 2 == 0 ? 1200 : 160, &buf);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  receiver.SetSampling(false);
  receiver.Stop();
  std::vector<uint32_t> lat = receiver.TakeLatencies();
  const auto [hop50, hop99] = DirectHop();

  std::printf("8-participant room, 1200-byte video, 7 subscribers per publisher packet\n");
  for (const Run& r : runs) {
    std::printf(
        "  %6.0f publisher packets/s: forwarded %7.0f/s (%.0f%% of 7x), media plane %.2f cores, "
        "%7.0f forwarded/s per core (anchor ~75000 for mature SFUs)\n",
        r.sent_rate, r.forwarded_rate, 100.0 * r.forwarded_rate / (7 * r.sent_rate), r.cores,
        r.per_core);
  }
  std::printf(
      "  added latency, %zu forwarded packets at 1000 publisher packets/s: p50 %u us, "
      "p99 %u us\n",
      lat.size(), Percentile(lat, 0.5), Percentile(lat, 0.99));
  std::printf(
      "  (one direct loopback hop: p50 %u us, p99 %u us; the path through the node has "
      "two)\n",
      hop50, hop99);

  for (size_t i = 0; i < ps.size(); ++i) {
    manager.Leave(call, keys[i]);
    ::close(ps[i]->fd);
  }
  manager.Close();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace talvenor::bench

int main() { return talvenor::bench::Main(); }
