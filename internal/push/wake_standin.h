// A local HTTP server standing in for the wake gateway in tests: it accepts POSTs on 127.0.0.1,
// records each request and answers with the status the test chose. Header-only, plain sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvenor::push::testing {

// What Serve keeps of one request. The content type is empty when the header is missing, and the
// body holds just the bytes that Content-Length announced.
struct ReceivedRequest {
  std::string method, target, content_type, body;
};

class WakeStandIn {
 public:
  // The socket is listening and the port is known before the thread starts, so a test can use
  // url() as soon as the constructor returns.
  WakeStandIn() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 64);
    // sin_port was left at zero, so the kernel picks a free port and getsockname reads back which
    // one.
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // The order matters: the flag ends the loops at their next check, the join waits for that, and
  // only then is the socket closed, so Run never polls a closed descriptor.
  ~WakeStandIn() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/wake"; }
  // The status later requests get; 0 means "never answer" (the client must time out).
  void set_status(int status) { status_ = status; }

  // Returns a copy made under the lock, since the server thread may append at any moment.
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Waits until at least n requests arrived; false after the timeout.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ even when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }

  // One request per connection; the answer closes it.
  void Serve(int c) {
    std::string data;
    char buf[4096];
    size_t header_end = std::string::npos;
    size_t want = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline && !stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      // A client that closes before its whole request came leaves no record.
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end == std::string::npos) continue;
        // The total number of bytes to collect: a 100-byte head with a Content-Length of 20 gives
        // 100 + 4 + 20 = 124, the 4 being the two CRLFs that end the head.
        want = header_end + 4 + ContentLength(data.substr(0, header_end));
      }
      if (data.size() >= want) break;
    }
    // Also reached when the deadline or stop_ ended the loop, so a partial request is neither
    // recorded nor answered.
    if (header_end == std::string::npos || data.size() < want) return;
    ReceivedRequest req;
    const std::string head = data.substr(0, header_end);
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    req.method = head.substr(0, sp1);
    req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    req.content_type = Header(head, "content-type");
    req.body = data.substr(header_end + 4, want - header_end - 4);
    // Taken before the request becomes visible, so a test that returns from WaitFor and then calls
    // set_status changes only later answers, not this one.
    const int status = status_;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(std::move(req));
    }
    cv_.notify_all();
    if (status == 0) {
      // Hold the connection open without answering until the client gives up.
      while (!stop_) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::recv(c, buf, sizeof(buf), 0) <= 0) return;
      }
      return;
    }
    const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                              " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  static std::string Lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }
  static std::string Header(const std::string& head, const std::string& name) {
    const std::string lower = Lower(head);
    // The leading CRLF ties the match to the start of a header line. The name must be given in
    // lower case; lowering keeps the length, so offsets found here also fit the original head.
    size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    // Skips the CRLF (2), the name and the colon (1).
    size_t start = at + 3 + name.size();
    size_t end = head.find("\r\n", start);
    // For the last header end is npos; the length is then larger than what is left, and substr
    // stops at the end of head.
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    return v;
  }
  static size_t ContentLength(const std::string& head) {
    std::string v = Header(head, "content-length");
    return v.empty() ? 0 : std::stoul(v);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> status_{202};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
};

}  // namespace talvenor::push::testing
