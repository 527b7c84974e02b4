/*
 * Runs a server function in a forked child and reports its port to the parent. The child binds its
 * listeners, sends the port through a pipe, then runs one thread per io_context, while the parent
 * blocks on the pipe. The port is sent only after every listener is listening, so early
 * connections wait in the backlog until the threads run. Each accept loop rearms itself and posts
 * the socket to its own context, where the server function takes it over.
 */
#include "bench/bare/server.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace talvenor::bench::bare {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

tcp::acceptor Listen(asio::io_context& ctx, uint16_t port, bool reuse_port) {
  tcp::acceptor a(ctx);
  a.open(tcp::v4());
  a.set_option(asio::socket_base::reuse_address(true));
  // Must be set before the bind, and on every socket that shares the port, the first included.
  if (reuse_port) {
    int one = 1;
    ::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  a.listen(asio::socket_base::max_listen_connections);
  return a;
}

struct Pool {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::atomic<size_t> next{0};
  bool shared = false;
  Serve serve = nullptr;
};

void AcceptLoop(tcp::acceptor& acceptor, asio::io_context& own, Pool& pool) {
  // A shared listener gives each connection to the next thread; a listener per thread keeps it.
  asio::io_context& target =
      pool.shared ? *pool.contexts[pool.next.fetch_add(1) % pool.contexts.size()] : own;
  acceptor.async_accept(
      target, [&acceptor, &own, &pool](boost::system::error_code ec, tcp::socket socket) {
        // An aborted accept ends the loop; after any other error it accepts again.
        if (ec == asio::error::operation_aborted) return;
        if (!ec) {
          boost::system::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
          auto ex = socket.get_executor();
          // The accept handler runs on the listener's context, which with a shared listener may
          // not be the socket's.
          asio::post(ex, [&pool, s = std::move(socket)]() mutable { pool.serve(std::move(s)); });
        }
        AcceptLoop(acceptor, own, pool);
      });
}

[[noreturn]] void RunChild(Serve serve, ServerOptions options, int ready_fd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  prctl(PR_SET_NAME, "bare_server");  // tells it apart from the load client in ps and perf
  signal(SIGPIPE, SIG_IGN);
  size_t n = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  Pool pool;
  pool.shared = options.shared_listener;
  pool.serve = serve;
  // The hint 1 tells Asio that a single thread runs each context.
  for (size_t i = 0; i < n; ++i) pool.contexts.push_back(std::make_unique<asio::io_context>(1));
  std::vector<std::unique_ptr<tcp::acceptor>> listeners;
  uint16_t port = 0;
  try {
    // Port 0 lets the kernel choose; the other listeners then bind the port it chose.
    listeners.push_back(
        std::make_unique<tcp::acceptor>(Listen(*pool.contexts[0], 0, !options.shared_listener)));
    port = listeners[0]->local_endpoint().port();
    if (!options.shared_listener) {
      for (size_t i = 1; i < n; ++i) {
        listeners.push_back(std::make_unique<tcp::acceptor>(Listen(*pool.contexts[i], port, true)));
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bare server: listen: %s\n", e.what());
    std::_Exit(1);
  }
  (void)!write(ready_fd, &port, sizeof port);
  close(ready_fd);
  for (size_t i = 0; i < listeners.size(); ++i) {
    AcceptLoop(*listeners[i], *pool.contexts[i], pool);
  }
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; ++i) {
    threads.emplace_back([ctx = pool.contexts[i].get()] {
      // With a shared listener only the first context has an accept pending; without the guard the
      // other threads would return at once.
      auto guard = asio::make_work_guard(*ctx);
      ctx->run();  // a fault in a connection ends the process: a twin that fails must be seen
    });
  }
  for (auto& t : threads) t.join();
  std::_Exit(0);
}

}  // namespace

Child StartChild(Serve serve, ServerOptions options) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    RunChild(serve, options, fds[1]);
  }
  // With the parent's write end closed, a child that dies before writing gives end of file, and
  // the port becomes 0.
  close(fds[1]);
  Child child;
  child.pid = pid;
  if (pid > 0 && read(fds[0], &child.port, sizeof child.port) != sizeof child.port) {
    child.port = 0;
  }
  close(fds[0]);
  return child;
}

void StopChild(Child& child) {
  if (child.pid <= 0) return;
  kill(child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);
  child.pid = -1;
}

}  // namespace talvenor::bench::bare
