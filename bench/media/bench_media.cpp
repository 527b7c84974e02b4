// Media blobs through a real node: upload and fetch throughput for 32 MiB blobs (one client, one
// blob after another), beside a bare WebSocket echo of the same upload frame in the same run, and
// the node's peak resident memory while several clients upload a 32 MiB blob each at once.
//
// The echo server runs in this process: it reads each message whole and writes it back, the least
// a server can do with such a frame. Throughputs are blob MiB per second of round trips.
//
//   bench_media [--node PATH] [--rounds 4] [--clients 8]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/media/media.h"
#include "platform/asio/asio.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"
#include "tests/support/client.h"
#include "tests/support/process/node.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace media = talvenor::media;
namespace json = talvenor::platform::json;
namespace encoding = talvenor::platform::encoding;
using asio::ip::tcp;
using talvenor::platform::kUseTuple;
using talvenor::platform::Task;
using talvenor::testsupport::Client;
using talvenor::testsupport::Identity;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kMiB = 1024.0 * 1024.0;
// The limit applies to each send and each wait for a reply, not to a phase or the whole run.
constexpr auto kTimeout = 300s;

// ---- the bare echo server ----

Task<void> EchoServe(tcp::socket socket) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  // A 32 MiB blob alone is over Beast's default message limit of 16 MiB, so without this line the
  // first upload frame would end the session.
  ws.read_message_max(64u << 20);
  // By default Beast splits an outgoing message into small frames; with this off, the echo goes
  // back as one frame.
  ws.auto_fragment(false);
  auto [aec] = co_await ws.async_accept(kUseTuple);
  if (aec) co_return;
  ws.text(true);
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buffer, kUseTuple);
    if (rec) co_return;
    auto [wec, m] = co_await ws.async_write(buffer.data(), kUseTuple);
    if (wec) co_return;
    // async_read appends to the buffer. Without this, the second echo would carry the first
    // message too, and the size check in main would fail. The capacity stays, so later rounds of
    // the same size need no new allocation.
    buffer.consume(buffer.size());
  }
}

// The acceptor is passed by pointer and must outlive this coroutine; main owns it. Each connection
// gets its own detached coroutine, so one open session does not hold up the next accept.
Task<void> EchoAccept(tcp::acceptor* acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kUseTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), EchoServe(std::move(socket)), asio::detached);
  }
}

// ---- frames ----

std::string Blob(size_t n, uint32_t seed) {
  std::string b(n, '\0');
  // Xorshift never leaves a zero state, so seed 0 must not map to it: the + 1 starts it at 1. The
  // multiplier is odd, so different seeds give different starting states.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the low byte of each state is kept. The same seed gives the same blob on every run.
    b[i] = static_cast<char>(x);
  }
  return b;
}

std::string UploadFrame(const Identity& id, const std::string& blob, const std::string& req) {
  std::string payload =
      media::UploadRequest(blob, [&](std::string_view input) { return id.Sign(input); });
  json::Writer frame;
  // The 64 spare bytes cover the keys and quotes around the payload: with a req_id such as "u0"
  // they come to 48, so the large text should not have to grow again.
  frame.Reserve(payload.size() + 64);
  frame.String("type", "media_upload").Raw("payload", payload).String("req_id", req);
  return std::move(frame).Text();
}

std::string FetchPayload(const Identity& id, const std::string& media_id) {
  // Wall-clock time, since the timestamp goes into the request; the measurements use the steady
  // clock instead.
  const int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return media::FetchRequest(media_id, ts, [&](std::string_view input) { return id.Sign(input); });
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// "VmHWM" or "VmRSS" of the process, in bytes (0 when unreadable).
int64_t ProcBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a longer field name with the same start from matching. stoll skips the
    // blanks and stops at the unit, so "VmHWM:   2048 kB" gives 2048 * 1024 = 2097152.
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Resets the kernel's peak resident size of the process to its current size.
bool ResetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  // The stream buffers the "5", so the kernel sees it only at the flush, and only the state after
  // the flush tells whether it was accepted.
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  std::string node_bin;
  int rounds = 4, clients = 8;
  // Flags are read in pairs with their values: an unknown flag is skipped together with its value,
  // and a last flag without one is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--node") node_bin = std::filesystem::absolute(value).string();
    if (flag == "--rounds") rounds = std::max(1, std::stoi(value));
    if (flag == "--clients") clients = std::max(1, std::stoi(value));
  }
  if (node_bin.empty()) {
    node_bin = (std::filesystem::absolute(argv[0]).parent_path() / "node").string();
  }
  signal(SIGPIPE, SIG_IGN);

  asio::io_context echo_ctx;
  // Port 0 lets the system pick a free port, which is read back below for the client.
  tcp::acceptor acceptor(echo_ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto echo_port = acceptor.local_endpoint().port();
  // Spawned before the thread starts, so that run() finds work and does not return at once.
  asio::co_spawn(echo_ctx, EchoAccept(&acceptor), asio::detached);
  std::thread echo_thread([&] { echo_ctx.run(); });

  // Declared before the node, and so destroyed after it: the directory is still there when the
  // node object goes away.
  talvenor::tests::process::TempDir dir;
  auto node = talvenor::tests::process::StartNode(node_bin, dir.path());
  if (!node.process) {
    std::fprintf(stderr, "node did not start: %s\n", node.error.c_str());
    echo_ctx.stop();
    echo_thread.join();
    return 1;
  }
  const auto port = static_cast<uint16_t>(node.port);
  const pid_t pid = node.process->pid();
  int rc = 0;

  // ---- peak memory: every client uploads one 32 MiB blob at the same moment ----
  std::vector<Identity> users;
  std::vector<std::unique_ptr<Client>> conns;
  std::vector<std::string> frames;
  for (int c = 0; c < clients; ++c) {
    users.push_back(Identity::Generate());
    auto conn = Client::Connect(port, users.back(), "bench", 10s);
    if (!conn) {
      std::fprintf(stderr, "connect failed\n");
      return 1;
    }
    conns.push_back(std::move(*conn));
    // Frames are built and signed before the start, so the uploads need no preparation. Seeds from
    // 1000 up keep these blobs apart from the throughput blobs, which count from 0. All can use
    // "m" because each client waits on its own connection.
    frames.push_back(UploadFrame(users.back(), Blob(media::kMaxBlobBytes, 1000 + c), "m"));
  }
  // Read once all clients are connected but before any frame is sent, so the sessions' own memory
  // counts as "before". The peak is reset next, which leaves startup out of it.
  const int64_t before = ProcBytes(pid, "VmRSS");
  const bool reset = ResetPeak(pid);
  // The count must equal the number of threads: each blocks until the last has arrived, and with
  // fewer threads none would ever start.
  std::latch start(clients);
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      start.arrive_and_wait();
      if (!conns[c]->SendText(frames[c], kTimeout)) {
        ++failed;
        return;
      }
      auto ack = conns[c]->AwaitReply("m", kTimeout);
      if (!ack || ack->type != "media_upload_ack") ++failed;
    });
  }
  for (auto& t : threads) t.join();
  // The high-water mark keeps the peak, so reading it after all replies are in is not too late.
  const int64_t peak = ProcBytes(pid, "VmHWM");
  // All blobs have the same size, so the first frame stands for the rest. This counts frame bytes,
  // not blob bytes; a ratio of 1 below means memory equal to one copy of every frame.
  const double in_flight = static_cast<double>(frames[0].size()) * clients;
  std::printf("%d clients uploading one 32 MiB blob each at once (%d failed)\n", clients,
              failed.load());
  std::printf("%-40s %8.1f MiB\n", "frames in flight", in_flight / kMiB);
  std::printf("%-40s %8.1f MiB\n", "node resident before", before / kMiB);
  std::printf("%-40s %8.1f MiB%s\n", "node peak resident", peak / kMiB,
              reset ? "" : " (peak since start: could not reset)");
  std::printf("%-40s %8.2f (goal <= 3)\n", "peak / frames in flight", peak / in_flight);
  std::printf("%-40s %8.2f\n", "(peak - before) / frames in flight", (peak - before) / in_flight);
  if (failed.load() != 0) rc = 1;
  // Closes the upload clients and frees their frames, over 256 MiB with eight clients, before
  // anything is timed.
  conns.clear();
  frames.clear();

  // ---- throughput: one client, one 32 MiB blob after another ----
  const Identity uploader = Identity::Generate();
  auto up = Client::Connect(port, uploader, "bench", 10s);
  auto echo = Client::Dial(echo_port);
  if (!up || !echo) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  Clock::duration upload_time{}, fetch_time{}, echo_time{};
  std::vector<std::string> ids;
  for (int r = 0; r < rounds; ++r) {
    const std::string blob = Blob(media::kMaxBlobBytes, static_cast<uint32_t>(r));
    ids.push_back(media::MediaId(blob));
    const std::string req = "u" + std::to_string(r);
    const std::string frame = UploadFrame(uploader, blob, req);

    // Blob, id and frame are ready by now, so only the round trip is timed. The echo carries the
    // whole frame both ways, while the node answers an upload with an ack; keep this in mind when
    // comparing the two figures.
    auto t0 = Clock::now();
    if (!(*echo)->SendText(frame, kTimeout)) rc = 1;
    auto echoed = (*echo)->Next(kTimeout);
    echo_time += Clock::now() - t0;
    if (!echoed || echoed->text.size() != frame.size()) rc = 1;

    t0 = Clock::now();
    if (!(*up)->SendText(frame, kTimeout)) rc = 1;
    auto ack = (*up)->AwaitReply(req, kTimeout);
    upload_time += Clock::now() - t0;
    if (!ack || ack->type != "media_upload_ack") {
      std::fprintf(stderr, "upload %d: %s\n", r,
                   ack ? ack->text.substr(0, 200).c_str() : "no reply");
      rc = 1;
    }
  }
  for (int r = 0; r < rounds; ++r) {
    // The request is built and signed after this point, so the fetch time includes one signature.
    const auto t0 = Clock::now();
    auto blob = (*up)->Request("media_fetch", FetchPayload(uploader, ids[r]),
                               "f" + std::to_string(r), kTimeout);
    fetch_time += Clock::now() - t0;
    if (!blob || blob->type != "media_blob" ||
        blob->text.size() < encoding::RawEncodedLen(media::kMaxBlobBytes)) {
      std::fprintf(stderr, "fetch %d failed\n", r);
      rc = 1;
    }
  }
  // Blob bytes, not frame bytes, for all three figures: 4 rounds make 128 MiB, and 2 s in total
  // would print 64 MiB/s. Failed rounds are counted too, so the figures hold only when the exit
  // code is 0.
  const double total_mib = rounds * (media::kMaxBlobBytes / kMiB);
  std::printf("32 MiB blobs, %d rounds, one client\n", rounds);
  std::printf("%-40s %8.1f MiB/s\n", "bare WebSocket echo of the upload frame",
              total_mib / Seconds(echo_time));
  std::printf("%-40s %8.1f MiB/s\n", "node media_upload", total_mib / Seconds(upload_time));
  std::printf("%-40s %8.1f MiB/s\n", "node media_fetch", total_mib / Seconds(fetch_time));
  (*up)->Close();
  (*echo)->Close();

  node.process->Stop(30s);
  // The pending accept keeps run() from returning by itself, so the stop must come before the
  // join.
  echo_ctx.stop();
  echo_thread.join();
  return rc;
}
