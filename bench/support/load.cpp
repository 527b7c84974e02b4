/*
 * Runs client io_contexts on their own threads, opens source-bound sockets for them, and turns
 * Linux /proc readings into CPU, memory and load figures. CpuMeter takes a baseline of both
 * processes' CPU time at construction, and each Read divides the growth since then by wall time,
 * giving cores. Trials keeps those cores beside each rate and reduces them with Median.
 */
#include "bench/support/load.h"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace talvenor::bench {

namespace asio = boost::asio;
using asio::ip::tcp;

Loaders::Loaders(size_t threads) {
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // The guard keeps run() from returning while its context has no work yet.
    guards_.emplace_back(contexts_.back()->get_executor());
  }
  for (auto& ctx : contexts_) threads_.emplace_back([c = ctx.get()] { c->run(); });
}

Loaders::~Loaders() {
  guards_.clear();
  // Stopping abandons handlers still queued, so the joins below don't wait for open connections to
  // finish.
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) t.join();
}

boost::system::error_code BindSource(tcp::socket& socket, size_t i) {
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (ec) return ec;
  // Defers the port choice to connect, where a port need only be unique per source and destination
  // pair.
  int one = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  socket.bind(tcp::endpoint(asio::ip::address_v4(0x7f000002u + uint32_t(i % kSources)), 0), ec);
  return ec;
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name is in parentheses and may itself hold spaces or ')', so fields are counted
  // from the last one.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

CpuMeter::CpuMeter(pid_t server)
    : server_(server),
      start_(std::chrono::steady_clock::now()),
      client0_(CpuSeconds(getpid())),
      server0_(CpuSeconds(server)) {}

CpuMeter::Use CpuMeter::Read() const {
  Use u;
  u.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  if (u.seconds <= 0) return u;
  u.client = (CpuSeconds(getpid()) - client0_) / u.seconds;
  u.server = (CpuSeconds(server_) - server0_) / u.seconds;
  return u;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void Trials::Add(double rate, const CpuMeter::Use& cpu) {
  rates_.push_back(rate);
  client_.push_back(cpu.client);
  server_.push_back(cpu.server);
  // CPU seconds per second over things per second: 2 cores at 50000/s is 40 us each.
  client_us_.push_back(rate > 0 ? cpu.client * 1e6 / rate : 0);
  server_us_.push_back(rate > 0 ? cpu.server * 1e6 / rate : 0);
}

std::string Trials::List() const {
  std::string out;
  char one[32];
  for (double r : rates_) {
    std::snprintf(one, sizeof one, "%s%.1fk", out.empty() ? "" : " ", r / 1000);
    out += one;
  }
  return out;
}

}  // namespace talvenor::bench
