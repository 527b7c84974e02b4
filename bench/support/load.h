// What the load tools share on the client side: the client threads, the spread of loopback source
// addresses, and the CPU and memory readings printed beside every figure.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/asio/asio.h"

namespace talvenor::bench {

// Client threads, one io_context each; work is spread over them by index. Destruction stops the
// contexts and joins the threads.
class Loaders {
 public:
  explicit Loaders(size_t threads);
  ~Loaders();
  Loaders(const Loaders&) = delete;
  Loaders& operator=(const Loaders&) = delete;
  boost::asio::io_context& At(size_t i) { return *contexts_[i % contexts_.size()]; }
  size_t size() const { return contexts_.size(); }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// How many loopback source addresses connection i may come from: tens of thousands of
// connections from one address to one port spend the client's time in the kernel's search for a
// free source port.
inline constexpr uint32_t kSources = 64;

// Opens `socket` and binds it to 127.0.0.(2 + i % kSources) with the port left to connect.
boost::system::error_code BindSource(boost::asio::ip::tcp::socket& socket, size_t i);

// Resident memory of a process in KiB (-1 when unreadable).
long RssKiB(pid_t pid);

// CPU time (user + system) a process has used so far, in seconds.
double CpuSeconds(pid_t pid);

// The one-minute load average, which says how busy the shared machine was around a figure.
double LoadAverage();

// CPU that the load client (this process) and a server used over an interval, in cores.
class CpuMeter {
 public:
  explicit CpuMeter(pid_t server);
  struct Use {
    double seconds = 0;  // wall time since construction
    double client = 0;   // cores used by this process
    double server = 0;   // cores used by the server
  };
  Use Read() const;

 private:
  pid_t server_;
  std::chrono::steady_clock::time_point start_;
  double client0_, server0_;
};

// a / b, or 0 when b is not positive (a figure that failed).
inline double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

// The median of a list of figures (0 for none).
double Median(std::vector<double> values);

// The trials of one figure (a rate: things per second) with the CPU each took, summed up by
// medians.
class Trials {
 public:
  void Add(double rate, const CpuMeter::Use& cpu);
  double rate() const { return Median(rates_); }
  double client_cores() const { return Median(client_); }
  double server_cores() const { return Median(server_); }
  // CPU time per thing, in microseconds.
  double client_us() const { return Median(client_us_); }
  double server_us() const { return Median(server_us_); }
  // Every trial's rate, "12.3k 12.9k".
  std::string List() const;

 private:
  std::vector<double> rates_, client_, server_, client_us_, server_us_;
};

}  // namespace talvenor::bench
